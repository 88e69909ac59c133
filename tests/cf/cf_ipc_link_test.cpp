// Framing, ordering and buffer reuse of the length-prefixed IPC link, on a
// real socketpair with the link's end driven by an io_service in this thread.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "cf_ipc_link.h"
#include "configd_peer.h"
#include "list.pb.h"
#include "upd_utils.h"

namespace {

// Records what the link reports: messages, errors and output_drained calls. It can also throw or
// close the socket inside handle_message to show how reading stops. shared_link returns this
// object's own shared_ptr, so an instance must be owned by a boost::shared_ptr, as make_shared
// gives in every test.
class test_link_t : public cf_local_ipc_link_t, public boost::enable_shared_from_this<test_link_t> {
public:
    test_link_t(boost::asio::io_service& io, uint32_t max) : cf_local_ipc_link_t(max), io(io) {}

    void install(int fd)
    {
        // Wraps the existing descriptor, and start_read begins the first read of a size field.
        socket = boost::make_shared<cf_local_stream_socket_t>(io, boost::asio::local::stream_protocol(), fd);
        start_read();
    }
    void cancel() { socket->cancel(); }
    // FIONREAD counts bytes received on the link's end that nobody has read yet, which shows where
    // reading stopped.
    int unread_bytes()
    {
        int n = 0;
        ::ioctl(socket->native_handle(), FIONREAD, &n);
        return n;
    }

    std::vector<std::string> messages;
    std::vector<boost::system::error_code> errors;
    int drained = 0;
    bool throw_in_handler = false;
    bool close_in_handler = false;

    using cf_local_ipc_link_t::output_in_flight;
    using cf_local_ipc_link_t::pending_output;
    using cf_local_ipc_link_t::read_buffer;

protected:
    void handle_message(google::protobuf::io::ZeroCopyInputStream* stream) override
    {
        std::string bytes;
        const void* data;
        int size;
        // A message may arrive in several chunks; they are joined into one string.
        while (stream->Next(&data, &size))
            bytes.append(static_cast<const char*>(data), size);
        messages.push_back(bytes);
        if (throw_in_handler)
            throw std::runtime_error("handler fault");
        if (close_in_handler)
            socket->close();
    }
    void handle_error(const boost::system::error_code& error) override { errors.push_back(error); }
    boost::shared_ptr<cf_local_ipc_link_t> shared_link() override { return shared_from_this(); }
    void output_drained() override { ++drained; }

private:
    boost::asio::io_service& io;
};

// Each test gets a fresh socketpair; the link owns one end, and the test writes and reads through
// peer.
class IpcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer = ends[1];
        link = boost::make_shared<test_link_t>(io, max);
        link->install(ends[0]);
    }
    void TearDown() override
    {
        // A test that closes peer itself sets it to -1 so it is not closed twice.
        if (peer >= 0)
            ::close(peer);
    }
    void run()
    {
        // restart is needed once the io_service has run out of work. poll runs only ready handlers
        // and never blocks.
        io.restart();
        io.poll();
    }
    // Polls until the condition holds or a second went by.
    template <typename Condition>
    void run_until(Condition done)
    {
        // At most 1000 rounds of 1 ms each.
        for (int i = 0; i < 1000 && !done(); ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
        }
    }
    // The size field is built separately from the body, so a test can announce a size that differs
    // from what it sends.
    static std::string frame(uint32_t size, const std::string& body) { return configd_peer::size_field(size) + body; }
    void send(const std::string& bytes) { write_all(peer, bytes.data(), bytes.size()); }

    // The largest message size the link accepts in either direction.
    static constexpr uint32_t max = 16;
    boost::asio::io_service io;
    boost::shared_ptr<test_link_t> link;
    int peer = -1;
};

TEST_F(IpcLink, IncomingSizeLimits)
{
    struct size_case_t {
        uint32_t size;
        bool accepted;
    };
    // Exactly max and 3 are accepted. max + 1, zero and the largest uint32 are rejected.
    for (const size_case_t c : {size_case_t{max, true}, size_case_t{max + 1, false}, size_case_t{0, false},
                                size_case_t{0xFFFFFFFFu, false}, size_case_t{3, true}}) {
        SCOPED_TRACE(c.size);
        // Each case starts with a fresh socketpair and link.
        TearDown();
        SetUp();
        // A rejected size gets an 8-byte body, which the link must never read.
        const std::string body(c.accepted ? c.size : 8, 'm');
        const std::string next = frame(2, "ok");
        send(frame(c.size, body) + next);
        run_until([&] { return link->messages.size() == 2 || !link->errors.empty(); });
        if (c.accepted) {
            EXPECT_EQ(link->messages, (std::vector<std::string>{body, "ok"}));
            EXPECT_TRUE(link->errors.empty());
        } else {
            EXPECT_TRUE(link->messages.empty());
            ASSERT_EQ(link->errors.size(), 1u);
            EXPECT_EQ(link->errors[0], make_error_code(nx::EC_BAD_MESSAGE_SIZE));
            // Reading stopped: what followed the size field is still unread.
            run();
            // The body and the whole next frame stay queued; for a rejected size that is 8 + 6 =
            // 14 bytes.
            EXPECT_EQ(link->unread_bytes(), static_cast<int>(body.size() + next.size()));
        }
    }
}

TEST_F(IpcLink, PeerClosingInsideAFrameIsEndOfFile)
{
    // The frame announces 10 bytes but carries 3. Closing mid-frame yields one eof error and no
    // partial message.
    send(frame(10, "abc"));
    ::close(peer);
    peer = -1;
    run_until([&] { return !link->errors.empty(); });
    run();
    ASSERT_EQ(link->errors.size(), 1u);
    EXPECT_EQ(link->errors[0], boost::asio::error::eof);
    EXPECT_TRUE(link->messages.empty());
}

TEST_F(IpcLink, CancelledReadIsIgnored)
{
    // The cancelled read's completion is not reported as an error, and no new read is started.
    link->cancel();
    run();
    send(frame(2, "ok"));
    run();
    EXPECT_TRUE(link->errors.empty());
    EXPECT_TRUE(link->messages.empty()) << "reading stops after a cancelled read";
}

TEST_F(IpcLink, HandlerThatClosesOrThrowsStopsReading)
{
    // Closing the socket in the handler stops delivery after m1, without any error.
    link->close_in_handler = true;
    send(frame(2, "m1") + frame(2, "m2"));
    run_until([&] { return !link->messages.empty(); });
    run();
    EXPECT_EQ(link->messages, std::vector<std::string>{"m1"});
    EXPECT_TRUE(link->errors.empty());

    TearDown();
    SetUp();
    link->throw_in_handler = true;
    send(frame(2, "m1") + frame(2, "m2"));
    // The exception leaves the io_service run. No read follows, so m2's 4 + 2 = 6 bytes stay
    // unread.
    EXPECT_THROW(run_until([&] { return !link->messages.empty(); }), std::runtime_error);
    run();
    EXPECT_EQ(link->messages, std::vector<std::string>{"m1"});
    EXPECT_EQ(link->unread_bytes(), 6);
}

// Works only for sizes from 2 to 129. Example: size 5 gives 3 'x' characters, which serialise to 5
// bytes.
nx::StringList message_of_size(std::size_t size)
{
    // One item: key byte, one length byte (for sizes below 130), the text.
    nx::StringList list;
    list.add_item(std::string(size - 2, 'x'));
    return list;
}

std::string received(int fd, std::size_t count)
{
    std::string bytes(count, '\0');
    read_all(fd, &bytes[0], count);
    return bytes;
}

TEST_F(IpcLink, OutgoingFramesAreCoalescedWhileAWriteIsOutstanding)
{
    const nx::StringList first = message_of_size(5), second = message_of_size(6), third = message_of_size(7),
                         fourth = message_of_size(8);
    link->async_send_message(first);
    // A 4-byte size field plus the 5-byte body.
    const std::size_t first_frame = 4 + 5;
    EXPECT_EQ(link->output_in_flight.size(), first_frame);
    // While the first write is outstanding, later frames are appended to pending_output instead of
    // starting writes.
    link->async_send_message(second);
    link->async_send_message(third);
    link->async_send_message(fourth);
    EXPECT_EQ(link->output_in_flight.size(), first_frame);
    EXPECT_EQ(link->pending_output.size(), (4u + 6) + (4 + 7) + (4 + 8));

    // The first write completes; the three queued frames go out as the next one.
    io.run_one();
    EXPECT_TRUE(link->pending_output.empty());
    EXPECT_EQ(link->output_in_flight.size(), (4u + 6) + (4 + 7) + (4 + 8));
    // output_drained is called only after the second write completes with nothing left queued.
    EXPECT_EQ(link->drained, 0);
    run_until([&] { return link->drained > 0; });
    EXPECT_EQ(link->drained, 1);

    std::string expected;
    // The peer must see the four frames back to back, in send order.
    for (const nx::StringList* m : {&first, &second, &third, &fourth})
        expected += frame(static_cast<uint32_t>(m->ByteSizeLong()), m->SerializeAsString());
    EXPECT_EQ(received(peer, expected.size()), expected);
}

TEST_F(IpcLink, OutgoingSizeLimit)
{
    const nx::StringList largest = message_of_size(max);
    // A message of exactly max bytes goes out whole.
    link->async_send_message(largest);
    run_until([&] { return link->drained > 0; });
    EXPECT_EQ(received(peer, max + 4), frame(max, largest.SerializeAsString()));

    try {
        // A message larger than max throws at once, with the operation name in what(), and queues
        // nothing.
        link->async_send_message(message_of_size(max + 1));
        ADD_FAILURE() << "accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), make_error_code(nx::EC_BAD_MESSAGE_SIZE));
        EXPECT_STREQ(e.what(), "async_send_message: Invalid IPC message size");
    }
    EXPECT_TRUE(link->pending_output.empty());
    EXPECT_TRUE(link->output_in_flight.empty());
}

TEST(IpcLinkBuffers, LargeBuffersAreReleasedSmallOnesKept)
{
    // A 1000-byte message and a 2 MiB one.
    for (const std::size_t size : {std::size_t(1000), std::size_t(2) << 20}) {
        SCOPED_TRACE(size);
        boost::asio::io_service io;
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // The 4 MiB limit admits both sizes.
        auto link = boost::make_shared<test_link_t>(io, 4u << 20);
        link->install(ends[0]);
        const uint32_t size32 = static_cast<uint32_t>(size);
        // The size field is written from the integer's raw bytes.
        std::string bytes(reinterpret_cast<const char*>(&size32), 4);
        bytes.append(size, 'b');
        // A separate thread writes so that a write larger than the socket buffer can block while
        // this thread reads.
        std::thread writer([&] { write_all(ends[1], bytes.data(), bytes.size()); });
        for (int i = 0; i < 5000 && link->messages.empty(); ++i) {
            io.restart();
            io.run_for(std::chrono::milliseconds(1));
        }
        writer.join();
        ASSERT_EQ(link->messages.size(), 1u);
        EXPECT_EQ(link->messages[0].size(), size);
        // The next size read is outstanding in the same vector.
        if (size < (1u << 20))
            EXPECT_GE(link->read_buffer.capacity(), size);
        else
            EXPECT_LT(link->read_buffer.capacity(), std::size_t(1) << 20);
        ::close(ends[1]);
    }
}

} // namespace
