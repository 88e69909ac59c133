// Protocol-buffers messages over a connected stream socket, one frame per
// message: a 32-bit size in host byte order, then the serialised bytes.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>

#include "cf_error.h"

template <typename Socket>
struct basic_socket_traits {
    // -1 is the socket's own marker of "not open".
    static bool is_open(Socket& socket) { return socket.native_handle() != -1; }
};

template <typename Socket, typename SocketTraits = basic_socket_traits<Socket>>
class cf_basic_ipc_link_t {
public:
    explicit cf_basic_ipc_link_t(uint32_t max_message_size) : max_message_size(max_message_size) {}
    virtual ~cf_basic_ipc_link_t() = default;
    cf_basic_ipc_link_t(const cf_basic_ipc_link_t&) = delete;
    cf_basic_ipc_link_t& operator=(const cf_basic_ipc_link_t&) = delete;

    // Reads the next frame; the derived class calls it once after installing the socket.
    void start_read();
    // Queues one message; written in call order, coalesced while a write is outstanding.
    void async_send_message(const google::protobuf::MessageLite& message);

protected:
    virtual void handle_message(google::protobuf::io::ZeroCopyInputStream* stream) = 0;
    virtual void handle_error(const boost::system::error_code& error) = 0;
    // Every outstanding operation holds the link alive through this reference.
    virtual boost::shared_ptr<cf_basic_ipc_link_t> shared_link() = 0;
    virtual void output_drained() {}

    void flush_output();
    void handle_read_len(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_read_message(const boost::system::error_code& error, std::size_t bytes_transferred);
    void handle_write(const boost::system::error_code& error, std::size_t bytes_transferred);

    const uint32_t max_message_size;
    boost::shared_ptr<Socket> socket;
    std::vector<char> read_buffer;
    std::vector<char> pending_output;
    std::vector<char> output_in_flight;

private:
    // Buffers that reached this capacity are released after use, so that one
    // large message does not keep its memory for the rest of the run.
    static constexpr std::size_t large_buffer = 1024 * 1024;

    bool socket_closed() const { return !socket || !SocketTraits::is_open(*socket); }
    void route_error(const boost::system::error_code& error);
    static void release_or_clear(std::vector<char>& buffer);
};

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::start_read()
{
    using namespace boost::placeholders;
    read_buffer.resize(sizeof(uint32_t));
    boost::asio::async_read(*socket, boost::asio::buffer(read_buffer),
                            boost::bind(&cf_basic_ipc_link_t::handle_read_len, shared_link(), _1, _2));
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::handle_read_len(const boost::system::error_code& error,
                                                                 std::size_t)
{
    using namespace boost::placeholders;
    if (socket_closed())
        return;
    if (error) {
        route_error(error);
        return;
    }
    uint32_t size;
    std::memcpy(&size, read_buffer.data(), sizeof size);
    if (size == 0 || size > max_message_size) {
        route_error(make_error_code(nx::EC_BAD_MESSAGE_SIZE));
        return;
    }
    read_buffer.resize(size);
    boost::asio::async_read(*socket, boost::asio::buffer(read_buffer),
                            boost::bind(&cf_basic_ipc_link_t::handle_read_message, shared_link(), _1, _2));
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::handle_read_message(const boost::system::error_code& error,
                                                                     std::size_t)
{
    if (socket_closed())
        return;
    if (error) {
        route_error(error);
        return;
    }
    {
        google::protobuf::io::ArrayInputStream stream(read_buffer.data(), static_cast<int>(read_buffer.size()));
        handle_message(&stream);
    }
    release_or_clear(read_buffer);
    // handle_message may have closed the socket to stop reading quietly.
    if (!socket_closed())
        start_read();
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::async_send_message(const google::protobuf::MessageLite& message)
{
    const std::size_t size = message.ByteSizeLong();
    if (size > max_message_size)
        throw boost::system::system_error(make_error_code(nx::EC_BAD_MESSAGE_SIZE), "async_send_message");
    const uint32_t size32 = static_cast<uint32_t>(size);
    const std::size_t offset = pending_output.size();
    pending_output.resize(offset + sizeof size32 + size);
    std::memcpy(pending_output.data() + offset, &size32, sizeof size32);
    message.SerializeWithCachedSizesToArray(
        reinterpret_cast<google::protobuf::uint8*>(pending_output.data() + offset + sizeof size32));
    flush_output();
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::flush_output()
{
    using namespace boost::placeholders;
    if (!output_in_flight.empty())
        return;
    if (!pending_output.empty()) {
        // The vectors alternate between queuing and writing so their storage is reused.
        output_in_flight.swap(pending_output);
        boost::asio::async_write(*socket, boost::asio::buffer(output_in_flight),
                                 boost::bind(&cf_basic_ipc_link_t::handle_write, shared_link(), _1, _2));
        return;
    }
    output_drained();
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::handle_write(const boost::system::error_code& error, std::size_t)
{
    if (socket_closed())
        return;
    if (error) {
        // The failed bytes stay in flight, so no later write is started.
        route_error(error);
        return;
    }
    release_or_clear(output_in_flight);
    flush_output();
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::route_error(const boost::system::error_code& error)
{
    // A cancelled operation belongs to a link that is being shut down on purpose.
    if (error.category() == boost::system::system_category() && error.value() == ECANCELED)
        return;
    handle_error(error);
}

template <typename Socket, typename SocketTraits>
void cf_basic_ipc_link_t<Socket, SocketTraits>::release_or_clear(std::vector<char>& buffer)
{
    if (buffer.capacity() >= large_buffer)
        std::vector<char>().swap(buffer);
    else
        buffer.clear();
}

using cf_local_stream_socket_t = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol>;
using cf_local_ipc_link_t = cf_basic_ipc_link_t<cf_local_stream_socket_t>;

// Instantiated once, in cf_ipc_link.cpp, for the monitor channel's socket type.
extern template class cf_basic_ipc_link_t<cf_local_stream_socket_t>;
