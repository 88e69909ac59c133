// The monitor protocol in-process: the peer on one end of a socketpair, the
// daemon's side read and written directly by the test.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "cf_log.h"
#include "configd_peer.h"
#include "support/recording_log.h"
#include "upd_configd.h"

namespace {

using namespace configd_peer;
using tavik_test::log_capture_t;
using tavik_test::log_line_t;

// Asks the kernel through FIONREAD how many bytes wait to be read on fd. The ioctl's return value
// is not checked and n starts at 0.
int pending_bytes(int fd)
{
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// The fixture hands ends[0] of a Unix socketpair to configd_t and keeps ends[1] as daemon. The
// test writes peer frames into daemon and reads from it whatever configd_t sends.
class Configd : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        // TearDown closes only this end.
        daemon = ends[1];
        // With each line, how many bytes the daemon's end could read at that moment.
        log->on_line([this](const log_line_t&) { readable_at_line.push_back(pending_bytes(daemon)); });
        configd = boost::make_shared<upd::configd_t>(io);
        // The slot logs "slot" at level 2, which the expectations below read back as
        // LOG_NOTICE_LEVEL. When slot_fault is set, the slot throws that code, and the code comes
        // out of io.run_for into run_to_end.
        configd->context_ready_signal.connect([this](const nx::UpdateConfig& config) {
            configs.push_back(config);
            cf_log_t::log(2, "slot");
            if (slot_fault)
                throw *slot_fault;
        });
        // The slot is connected before start, so the first USE_CONTEXT frame read from the socket
        // already finds it.
        configd->start(ends[0]);
    }
    void TearDown() override { ::close(daemon); }

    // Runs the loop until a handler throws an nx::ErrorCode; -1 if none did within 200 ms.
    int run_to_end()
    {
        // Runs up to 200 rounds of 1 ms each. restart clears the stopped state a finished run
        // leaves, without which run_for would return at once. A thrown nx::ErrorCode, EC_OK
        // included, ends the loop and becomes the result.
        try {
            for (int i = 0; i < 200; ++i) {
                io.restart();
                io.run_for(std::chrono::milliseconds(1));
            }
        } catch (nx::ErrorCode code) {
            return code;
        }
        return -1;
    }
    void run()
    {
        // poll runs only the handlers that are ready now and never blocks, so it flushes queued
        // writes without waiting for peer input.
        io.restart();
        io.poll();
    }
    // Flushes pending writes with run, then reads one frame from the daemon end, allowing 2000 as
    // the limit. On a failed read the EXPECT only records the failure, and a default message is
    // returned.
    nx::Update2ConfigdMessage next_message()
    {
        run();
        nx::Update2ConfigdMessage message;
        EXPECT_EQ(receive_message(daemon, message, 2000), receive_result_t::frame);
        return message;
    }

    boost::asio::io_service io;
    boost::shared_ptr<upd::configd_t> configd;
    log_capture_t log{LOG_DEBUG_LEVEL};
    std::vector<int> readable_at_line;
    std::vector<nx::UpdateConfig> configs;
    // Null means the slot accepts the configuration. A test points this at a local code that lives
    // for the whole run.
    const nx::ErrorCode* slot_fault = nullptr;
    int daemon = -1;
};

TEST_F(Configd, ConfigurationReachesTheSlotThenTheVersionLine)
{
    nx::UpdateConfig config;
    config.set_update_dir("/var/tmp/u");
    config.set_network_timeout(7);
    send_message(daemon, use_context(config));
    // The version line follows the slot's own line, so it is written only after the slot has
    // returned without throwing.
    EXPECT_EQ(run_to_end(), -1) << "the peer goes on reading after a configuration";
    ASSERT_EQ(configs.size(), 1u);
    // The messages are compared through their serialized bytes, since protobuf messages have no
    // operator==.
    EXPECT_EQ(configs[0].SerializeAsString(), config.SerializeAsString());
    EXPECT_EQ(log->lines(), (std::vector<log_line_t>{{LOG_NOTICE_LEVEL, "slot"},
                                                {LOG_NOTICE_LEVEL, "Update 9.0.0.0.1404232016"}}));

    send_message(daemon, install_response());
    // The install response ends the run, and it ends by throwing EC_OK, which run_to_end returns.
    EXPECT_EQ(run_to_end(), nx::EC_OK);
}

TEST_F(Configd, RejectedConfigurationEndsWithoutTheVersionLine)
{
    const nx::ErrorCode bad = nx::EC_BAD_CONFIG;
    slot_fault = &bad;
    send_message(daemon, use_context(nx::UpdateConfig()));
    // The code thrown by the slot ends the run unchanged, and nothing after the slot is logged.
    EXPECT_EQ(run_to_end(), nx::EC_BAD_CONFIG);
    EXPECT_EQ(log->lines(), (std::vector<log_line_t>{{LOG_NOTICE_LEVEL, "slot"}}));
}

struct further_configuration_t {
    const char* when;
    bool run_ended; // the engine has finished and the install request is out
    // The Error line expected when the second USE_CONTEXT arrives in this state.
    const char* refusal;
};

// gtest prints a parameter with this function, so failures name the case by `when`.
void PrintTo(const further_configuration_t& c, std::ostream* out)
{
    *out << c.when;
}

class ConfigdFurtherConfiguration : public Configd, public ::testing::WithParamInterface<further_configuration_t> {
};

TEST_P(ConfigdFurtherConfiguration, IsAnUnexpectedMessage)
{
    std::vector<log_line_t> expected = {{LOG_NOTICE_LEVEL, "slot"}, {LOG_NOTICE_LEVEL, "Update 9.0.0.0.1404232016"}};
    send_message(daemon, use_context(nx::UpdateConfig()));
    EXPECT_EQ(run_to_end(), -1);
    if (GetParam().run_ended) {
        // Finishing with three empty sets still sends an install request and logs its Debug
        // summary with all counts at 0.
        configd->update_finished_slot({}, {}, {});
        EXPECT_EQ(next_message().tag(), nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
        expected.push_back({LOG_DEBUG_LEVEL, "Monitor: removed 0, updated 0, up to date 0"});
    }
    send_message(daemon, use_context(nx::UpdateConfig()));
    // A second configuration ends the run with EC_MONITOR_IPC_ERROR in either state, and the slot
    // is not called again.
    EXPECT_EQ(run_to_end(), nx::EC_MONITOR_IPC_ERROR);
    EXPECT_EQ(configs.size(), 1u) << "the run is started once";
    expected.push_back({LOG_ERROR_LEVEL, GetParam().refusal});
    EXPECT_EQ(log->lines(), expected);
}

// The name generator appends `when`, so the two cases run as IsAnUnexpectedMessage/UnderWay and
// IsAnUnexpectedMessage/Ended.
INSTANTIATE_TEST_SUITE_P(
    Configd, ConfigdFurtherConfiguration,
    ::testing::Values(
        further_configuration_t{"UnderWay", false,
                                "Monitor: USE_CONTEXT: unexpected message, an update run is already under way"},
        further_configuration_t{"Ended", true,
                                "Monitor: USE_CONTEXT: unexpected message, the update run has already ended"}),
    [](const ::testing::TestParamInfo<further_configuration_t>& info) { return std::string(info.param.when); });

TEST_F(Configd, ProgressNotificationsOnTheWire)
{
    // 4000000000 does not fit in a signed 32-bit int, so the exact byte match below shows the
    // value reaches the message whole.
    configd->update_checking_progress_slot(4000000000u, 12);
    nx::Update2ConfigdMessage expected;
    expected.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    expected.mutable_check()->set_bytes_to_check(4000000000u);
    expected.mutable_check()->set_bytes_checked(12);
    EXPECT_EQ(next_message().SerializeAsString(), expected.SerializeAsString());

    configd->update_downloading_progress_slot(5, 2, "bases/main.avc");
    expected.Clear();
    expected.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    expected.mutable_download()->set_files_to_process(5);
    expected.mutable_download()->set_files_processed(2);
    expected.mutable_download()->set_current_file("bases/main.avc");
    EXPECT_EQ(next_message().SerializeAsString(), expected.SerializeAsString());

    // An empty current file name leaves the field unset rather than set to "". The check part that
    // the first notification carried is absent too.
    configd->update_downloading_progress_slot(5, 5, "");
    const nx::Update2ConfigdMessage last = next_message();
    ASSERT_TRUE(last.has_download());
    EXPECT_FALSE(last.download().has_current_file());
    EXPECT_FALSE(last.has_check());
    EXPECT_TRUE(log->lines().empty()) << "progress is not logged";
}

TEST_F(Configd, InstallRequest)
{
    // The items are given b before a, and the description keeps that order for placements. The
    // up-to-date paths come from a std::set and so appear sorted as a, m, z.
    const std::vector<upd::zone_item_t> items = {{"/opt/av/bases/b.avc", "/var/upd/bases/b.avc", std::string(32, 'a')},
                                                 {"/opt/av/bases/a.avc", "/var/upd/bases/a.avc", std::string(32, 'b')}};
    const std::set<boost::filesystem::path> none, up_to_date = {"/opt/av/z", "/opt/av/a", "/opt/av/m"};
    configd->update_finished_slot(items, none, up_to_date);
    // The Debug line is written before the frame is queued.
    EXPECT_EQ(log->lines(),
              (std::vector<log_line_t>{{LOG_DEBUG_LEVEL, "Monitor: removed 0, updated 2, up to date 3"}}));
    // The single entry is 0: when the summary line was logged, no byte of the frame could yet be
    // read on the daemon end.
    EXPECT_EQ(readable_at_line, std::vector<int>{0});

    const nx::Update2ConfigdMessage request = next_message();
    EXPECT_EQ(request.tag(), nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
    EXPECT_EQ(describe(request), "install request: place 2, remove 0, up to date 3\n"
                                 "  place /var/upd/bases/b.avc -> /opt/av/bases/b.avc\n"
                                 "  place /var/upd/bases/a.avc -> /opt/av/bases/a.avc\n"
                                 "  up to date /opt/av/a\n"
                                 "  up to date /opt/av/m\n"
                                 "  up to date /opt/av/z");

    // A second finish sends a second request. The removals come from a std::set, so old1 is listed
    // before old2.
    configd->update_finished_slot({}, {"/opt/av/old2", "/opt/av/old1"}, none);
    EXPECT_EQ(describe(next_message()), "install request: place 0, remove 2, up to date 0\n"
                                        "  remove /opt/av/old1\n"
                                        "  remove /opt/av/old2");
}

TEST_F(Configd, OversizedInstallRequestIsRefused)
{
    // A single path as long as max_monitor_message_size makes the encoded request larger than the
    // limit. update_finished_slot throws a system_error carrying EC_BAD_MESSAGE_SIZE, and after a
    // poll not one byte has reached the daemon end.
    const std::set<boost::filesystem::path> huge = {std::string(upd::configd_t::max_monitor_message_size, 'p')};
    try {
        configd->update_finished_slot({}, huge, {});
        ADD_FAILURE() << "sent";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(error_enum_of(e), nx::EC_BAD_MESSAGE_SIZE);
    }
    run();
    EXPECT_EQ(pending_bytes(daemon), 0);
}

TEST(ConfigdStart, DescriptorThatIsNoSocketIsAChannelError)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    // Far above the lowest free number, which the loop's own descriptors may take.
    int unopened = 57;
    // Walks up from 57 until fcntl fails, so `unopened` is the first number at or above 57 that
    // names no open descriptor.
    while (::fcntl(unopened, F_GETFD) != -1)
        ++unopened;
    const struct {
        const char* what;
        int descriptor;
        const char* line;
    } cases[] = {
        {"the socket's not-open marker", -1, "Monitor IPC error: Bad file descriptor"},
        {"a negative number", -7, "Monitor IPC error: Bad file descriptor"},
        {"a number that is not open", unopened, "Monitor IPC error: Bad file descriptor"},
        {"a pipe", pipe_ends[0], "Monitor IPC error: Socket operation on non-socket"},
    };
    // Each case gets a fresh loop, configd_t and Notice-level capture. start must throw
    // EC_MONITOR_IPC_ERROR and log one Error line carrying the system's message: bad descriptor
    // for the three unopened numbers, non-socket for the pipe.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture_t log(LOG_NOTICE_LEVEL);
        boost::asio::io_service io;
        auto configd = boost::make_shared<upd::configd_t>(io);
        try {
            configd->start(c.descriptor);
            ADD_FAILURE() << "adopted";
        } catch (nx::ErrorCode code) {
            EXPECT_EQ(code, nx::EC_MONITOR_IPC_ERROR);
        }
        EXPECT_EQ(log->lines(), (std::vector<log_line_t>{{LOG_ERROR_LEVEL, c.line}}));
    }
    EXPECT_NE(::fcntl(pipe_ends[0], F_GETFD), -1) << "a refused descriptor is left open";
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

} // namespace
