// The updater process as the configuration daemon sees it: command line,
// monitor-channel frames, the configuration check, signals and exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "configd_peer.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/updater_process.h"
#include "upd_utils.h"

namespace {

using namespace configd_peer;
using namespace tavik_test;

const std::string binary = TAVIK_BINARY_DIR "/tavik-update";
// Limit for each child run and for each wait on the channel.
const int timeout_ms = 20000;
// The worker logs on its own thread, so a line is looked for anywhere in the log.
const auto multiline = std::regex::ECMAScript | std::regex::multiline;

// Final lines on standard error, each following the error line that led to it. The status in the
// text equals the process exit status.
const char* const exit_1 = "Notice: Exit with status 1 (Error on monitor channel)\n";
const char* const exit_102 = "Notice: Exit with status 102 (Invalid configuration)\n";
const char* const exit_125 = "Notice: Exit with status 125 (Unexpected error)\n";

// Expected standard output of the help and version options. Both exit 0 without any monitor
// channel.
const std::string help_text =
    "Command line options:\n"
    "  -h [ --help ]         print help message and exit\n"
    "  -v [ --version ]      print version and exit\n"
    "  --monitor arg         monitor channel (for managed run only)\n"
    "\n";
const std::string version_text = "tavik-update 9.0.0.0.1404232016\n";

// One command-line run: the arguments after the binary, the exact standard output and error, and
// the exit status.
struct command_line_case_t {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// A number that is open neither here nor in a child started from here.
int unopened_descriptor()
{
    // From 57 upward, the first number on which fcntl F_GETFD fails, meaning it is not open here.
    // A child cannot inherit a descriptor that is closed in its parent.
    int fd = 57;
    while (::fcntl(fd, F_GETFD) != -1)
        ++fd;
    return fd;
}

// The lowest number that a child started from here finds free, which its first
// own descriptor takes.
int first_free_in_child()
{
    // Walks up from 3, past the standard streams. A number that is closed, or open with FD_CLOEXEC
    // and so closed at exec, is free in the child. Since new descriptors take the lowest free
    // number, the updater's first own descriptor takes it. For example, with 3 and 4 open without
    // FD_CLOEXEC and 5 closed, the result is 5.
    for (int fd = 3;; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags == -1 || (flags & FD_CLOEXEC))
            return fd;
    }
}

TEST(ProcessCommandLine, OutputAndStatus)
{
    // The strerror texts for EBADF and ENOTSOCK, each followed by exit status 1 for a channel
    // fault.
    const std::string bad_descriptor = std::string("Error: Monitor IPC error: Bad file descriptor\n") + exit_1;
    const std::string not_a_socket = std::string("Error: Monitor IPC error: Socket operation on non-socket\n") + exit_1;
    // The parser's rules, as these cases show them: long options match by prefix and ignore case,
    // and help wins over version, including in -hv. An unknown option beats help, and /h is not
    // taken as an option, so that run ends with no channel given.
    const std::vector<command_line_case_t> cases = {
        {{}, "", std::string("Error: Monitor channel not given\n") + exit_125, 125},
        {{"--help"}, help_text, "", 0},
        {{"--HELP"}, help_text, "", 0},
        {{"--hel"}, help_text, "", 0},
        {{"-h"}, help_text, "", 0},
        {{"--version", "--help"}, help_text, "", 0},
        {{"-hv"}, help_text, "", 0},
        {{"--version"}, version_text, "", 0},
        {{"--VERS"}, version_text, "", 0},
        {{"-v"}, version_text, "", 0},
        {{"-H"}, "", std::string("Error: unrecognised option '-H'\n") + exit_125, 125},
        {{"/h"}, "", std::string("Error: Monitor channel not given\n") + exit_125, 125},
        {{"--help", "--bogus"}, "", std::string("Error: unrecognised option '--bogus'\n") + exit_125, 125},
        {{"--monitor=abc"}, "",
         std::string("Error: the argument ('abc') for option '--monitor' is invalid\n") + exit_125, 125},
        {{"--monitor"}, "",
         std::string("Error: the required argument for option '--monitor' is missing\n") + exit_125, 125},
        // -1 is the socket's marker of "not open": refused at once instead of waiting forever.
        {{"--monitor=-1"}, "", bad_descriptor, 1},
        {{"--monitor", "-7"}, "", bad_descriptor, 1},
        // A number that is no open descriptor.
        {{"--monitor=" + std::to_string(unopened_descriptor())}, "", bad_descriptor, 1},
        // Standard input is /dev/null: an open descriptor but no socket.
        {{"--monitor=0"}, "", not_a_socket, 1},
        // Not open at start, but taken by the updater's own first descriptor by the time it is adopted.
        {{"--monitor=" + std::to_string(first_free_in_child())}, "", not_a_socket, 1},
    };
    for (const command_line_case_t& c : cases) {
        // The arguments joined with spaces label each case in failure messages; the case with no
        // arguments gets an empty label.
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> argv{binary};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const program_result_t r = run_program(argv, timeout_ms);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ProcessCommandLine, MonitorOptionSpellingsAdoptTheDescriptor)
{
    // An abbreviated and an upper-case spelling must adopt the descriptor just as the full option
    // does.
    for (const std::vector<std::string>& spelling : std::vector<std::vector<std::string>>{
             {"--mon", "5"}, {"--monitor", "5"}, {"--MONITOR=5"}}) {
        SCOPED_TRACE(spelling[0]);
        process_options_t options;
        options.channel_fd = 5;
        options.monitor_args = spelling;
        updater_process_t updater(options);
        // An install response alone, with no configuration before it, still ends the run with
        // status 0 and only the exit line.
        send_message(updater.channel(), install_response());
        EXPECT_EQ(updater.finish(timeout_ms), 0);
        EXPECT_EQ(updater.err, "Notice: Exit with status 0 (Success)\n");
    }
}

// The protobuf wire bytes of a message, framed by the cases below.
std::string message_bytes(const google::protobuf::MessageLite& message)
{
    return message.SerializeAsString();
}

// One raw write to the channel: the bytes are sent as they are, optionally followed by closing the
// daemon's end, and the expected standard error and status are checked.
struct frame_case_t {
    const char* name;
    std::string bytes; // written as they are, size fields included
    bool close_after;
    std::string err;
    int status;
};

TEST(ProcessMonitorChannel, FramesAndMessages)
{
    // A USE_CONTEXT message that lacks the config field, which the process requires.
    nx::Configd2UpdateMessage no_config;
    no_config.set_tag(nx::Configd2UpdateMessage::USE_CONTEXT);
    const std::string what = "disk full";
    const std::string empty_what;
    const std::string bad_size = "Error: Monitor IPC error: Invalid IPC message size\n";
    const std::string eof = "Error: Monitor IPC error: End of file\n";
    const std::string format = "Error: Invalid IPC message format\n";

    // 67108865 is 64 MiB plus one. LargestMessageIsAccepted passes exactly 64 MiB, so the limit is
    // inclusive, and a size of zero is refused. A declared error of EC_OK still logs the failure
    // line but exits 0.
    const std::vector<frame_case_t> cases = {
        {"size 0", size_field(0), false, bad_size + exit_1, 1},
        {"size above 64 MiB", size_field(67108865), false, bad_size + exit_1, 1},
        {"size all ones", size_field(0xFFFFFFFFu), false, bad_size + exit_1, 1},
        // After a size fault nothing more is read: the valid frame behind it changes nothing.
        {"size 0 then a frame", size_field(0) + frame_of(message_bytes(install_response())), false, bad_size + exit_1,
         1},
        {"closed at once", "", true, eof + exit_1, 1},
        {"closed inside the size", std::string("\x05\x00", 2), true, eof + exit_1, 1},
        {"closed inside the message", size_field(10) + "abc", true, eof + exit_1, 1},
        {"not a message", frame_of("\xff\xff\xff"), false, format + exit_1, 1},
        {"no tag", frame_of(std::string("\x22\x02\x08\x16", 4)), false, format + exit_1, 1},
        {"undeclared tag", frame_of(std::string("\x08\x03", 2)), false, format + exit_1, 1},
        {"USE_CONTEXT without config", frame_of(message_bytes(no_config)), false,
         "Error: Monitor: USE_CONTEXT: argument check failed: message.has_config()\n" + std::string(exit_1), 1},
        {"answer without error", frame_of(message_bytes(install_response())), false,
         "Notice: Exit with status 0 (Success)\n", 0},
        {"answer with error and text", frame_of(message_bytes(install_response(nx::EC_IO_ERROR, &what))), false,
         "Error: Update installation failed: disk full\nNotice: Exit with status 22 (IO error)\n", 22},
        {"answer with error, no text", frame_of(message_bytes(install_response(nx::EC_IO_ERROR, nullptr))), false,
         "Error: Update installation failed: IO error\nNotice: Exit with status 22 (IO error)\n", 22},
        {"answer with empty text", frame_of(message_bytes(install_response(nx::EC_NO_UPDATE_SERVERS, &empty_what))),
         false, "Error: Update installation failed: \nNotice: Exit with status 94 (No update servers available)\n",
         94},
        {"answer with EC_OK as error", frame_of(message_bytes(install_response(nx::EC_OK, nullptr))), false,
         "Error: Update installation failed: Success\nNotice: Exit with status 0 (Success)\n", 0},
    };
    for (const frame_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        updater_process_t updater;
        // A case with empty bytes writes nothing, so the process sees only the channel closing.
        if (!c.bytes.empty())
            write_all(updater.channel(), c.bytes.data(), c.bytes.size());
        // Closing the daemon's end gives the process end of file, in the middle of the size or of
        // the message in the truncated cases.
        if (c.close_after)
            updater.child.close_channel();
        EXPECT_EQ(updater.finish(timeout_ms), c.status);
        EXPECT_EQ(updater.err, c.err);
    }
}

TEST(ProcessMonitorChannel, LargestMessageIsAccepted)
{
    // A response padded with an unknown field to exactly 64 MiB: tag (2 bytes),
    // field key (1), 4-byte length, padding.
    const uint32_t max = 67108864;
    // The tag field, then the key byte of the padding field. The loop appends the padding's length
    // and resize fills in the rest.
    std::string body("\x08\x02\x7a", 3);
    // 67108864 - 7 = 67108857 bytes of padding, so the whole body comes to exactly 64 MiB.
    const uint32_t padding = max - 2 - 1 - 4;
    // A varint with seven bits per byte, low bits first, and the continuation bit set on the first
    // three bytes. Four bytes hold up to 2^28 - 1, enough for 67108857, and the fixed width
    // matches the 4 bytes counted above.
    for (uint32_t v = padding, i = 0; i < 4; ++i, v >>= 7)
        body += static_cast<char>((v & 0x7f) | (i < 3 ? 0x80 : 0));
    body.resize(max, 'x');
    updater_process_t updater;
    send_frame(updater.channel(), body);
    EXPECT_EQ(updater.finish(timeout_ms), 0);
    EXPECT_EQ(updater.err, "Notice: Exit with status 0 (Success)\n");
}

TEST(ProcessSignals, HangupIsIgnoredTerminationEnds)
{
    for (int termination : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(termination);
        updater_process_t updater;
        // A signal sent before its handler is installed would take its default action. Waiting
        // until all three are caught avoids that race.
        ASSERT_TRUE(wait_signals_caught(updater.child.pid(), {SIGHUP, SIGINT, SIGTERM}, timeout_ms));
        // Two hangups: a disposition that held for only one delivery would end the process on the
        // second.
        updater.child.signal(SIGHUP);
        updater.child.signal(SIGHUP);
        // A hangup that ended the process would show as status 129 here.
        usleep(100 * 1000);
        updater.child.signal(termination);
        // Both SIGTERM and SIGINT end with status 107 and exactly the two notice lines.
        EXPECT_EQ(updater.finish(timeout_ms), 107);
        EXPECT_EQ(updater.err,
                  "Notice: Termination signal received, exiting...\n"
                  "Notice: Exit with status 107 (Process terminated by signal)\n");
    }
}

// A configuration whose paths all lie in the run's temporary directory, logging Notice and above
// to standard error, with a network timeout of 1000.
nx::UpdateConfig config_in(const temp_dir_t& dir)
{
    nx::UpdateConfig config;
    config.set_log_level(nx::LOG_LEVEL_NOTICE);
    config.mutable_actual_log()->set_type(nx::Log::STDERR);
    config.set_base_msl_path((dir / "base.msl").string());
    config.set_base_custom_msl_path("");
    config.set_version_msl_path((dir / "version.msl").string());
    config.set_core_engine_path((dir / "engine").string());
    config.set_virus_base_dir((dir / "bases").string());
    config.set_version_dir((dir / "version").string());
    config.set_update_dir((dir / "update").string());
    config.set_network_timeout(1000);
    // No zone is enabled: the run has nothing to fetch.
    return config;
}

// Plays the daemon for one run: the configuration, then an answer to the install request.
int converse(updater_process_t& updater, const nx::UpdateConfig& config,
             const nx::Configd2UpdateMessage& answer = install_response())
{
    // The configuration goes first. After that, each INSTALL_UPDATES_REQUEST is answered with
    // answer and any other message is read and dropped. The loop ends when receive_message yields
    // anything but a frame.
    send_message(updater.channel(), use_context(config));
    for (;;) {
        nx::Update2ConfigdMessage message;
        if (receive_message(updater.channel(), message, timeout_ms) != receive_result_t::frame)
            break;
        if (message.tag() == nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST)
            send_message(updater.channel(), answer);
    }
    return updater.finish(timeout_ms);
}

// A change applied to the configuration from config_in, with the expected standard error and
// status.
struct config_case_t {
    const char* name;
    std::function<void(nx::UpdateConfig&, const temp_dir_t&)> change;
    std::string err;
    int status;
};

TEST(ProcessConfiguration, FaultsEndTheRun)
{
    // Each fault ends the run with its own status before the update directory is created. The log
    // target is checked before BaseMslPath, so the last case reports only the log fault, with
    // status 20.
    const std::vector<config_case_t> cases = {
        {"BaseMslPath absent", [](nx::UpdateConfig& c, const temp_dir_t&) { c.clear_base_msl_path(); },
         "Error: BaseMslPath: missed value\n" + std::string(exit_102), 102},
        {"VersionDir relative", [](nx::UpdateConfig& c, const temp_dir_t&) { c.set_version_dir("var/lib/x"); },
         "Error: VersionDir: invalid value \"var/lib/x\"\n" + std::string(exit_102), 102},
        {"NetworkTimeout absent", [](nx::UpdateConfig& c, const temp_dir_t&) { c.clear_network_timeout(); },
         "Error: NetworkTimeout: missed value\n" + std::string(exit_102), 102},
        {"UpdateDir without parent",
         [](nx::UpdateConfig& c, const temp_dir_t& d) { c.set_update_dir((d / "none/update").string()); },
         "Error: UpdateDir creation: \"<dir>/none/update\": No such file or directory\n" + std::string(exit_102), 102},
        // At Debug the process object's shutdown shows before the exit line.
        {"Debug threshold",
         [](nx::UpdateConfig& c, const temp_dir_t&) {
             // Clearing the level leaves the default, under which the Debug line below is shown.
             c.clear_log_level();
             c.clear_base_msl_path();
         },
         "Error: BaseMslPath: missed value\n"
         "Debug: async_updater_t::~async_updater_t: shutting down worker thread...\n" +
             std::string(exit_102),
         102},
        // The log target fails before any setting is tested.
        {"relative log file",
         [](nx::UpdateConfig& c, const temp_dir_t&) {
             c.mutable_actual_log()->set_type(nx::Log::FILE);
             c.mutable_actual_log()->set_path("log/update.log");
             c.clear_base_msl_path();
         },
         "Error: log option: Path must be absolute: \"log/update.log\"\n"
         "Notice: Exit with status 20 (Path must be absolute)\n",
         20},
    };
    for (const config_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        updater_process_t updater;
        nx::UpdateConfig config = config_in(updater.dir);
        c.change(config, updater.dir);
        EXPECT_EQ(converse(updater, config), c.status);
        std::string err = c.err;
        // The temporary path is known only at run time, so the first <dir> in the expected text is
        // replaced with it; 5 is the length of <dir>.
        const std::size_t at = err.find("<dir>");
        if (at != std::string::npos)
            err.replace(at, 5, updater.dir.path().string());
        EXPECT_EQ(updater.err, err);
        // No faulty configuration may create the update directory.
        EXPECT_FALSE(boost::filesystem::exists(updater.dir / "update"));
    }
}

TEST(ProcessConfiguration, FurtherConfigurationAfterTheRunHasEnded)
{
    updater_process_t updater;
    const nx::UpdateConfig config = config_in(updater.dir);
    // The install request is answered with another USE_CONTEXT. The run has already ended by then,
    // so this is a channel error with status 1, logged after the version line.
    EXPECT_EQ(converse(updater, config, use_context(config)), 1);
    EXPECT_EQ(updater.err, "Notice: Update 9.0.0.0.1404232016\n"
                           "Error: Monitor: USE_CONTEXT: unexpected message, the update run has already ended\n" +
                               std::string(exit_1));
}

TEST(ProcessConfiguration, LogSettingsHoldBeforeTheVersionLine)
{
    {
        SCOPED_TRACE("file target");
        updater_process_t updater;
        nx::UpdateConfig config = config_in(updater.dir);
        // With file logging, the lines go to the file with a time stamp, standard error stays
        // empty, and a valid configuration creates the update directory.
        config.mutable_actual_log()->set_type(nx::Log::FILE);
        config.mutable_actual_log()->set_path((updater.dir / "update.log").string());
        const int status = converse(updater, config);
        const std::string file = read_file(updater.dir / "update.log");
        // A year, a three-letter month, the day and the time, then a bracketed number, before the
        // level. The multiline flag lets ^ match at the start of any line.
        EXPECT_TRUE(std::regex_search(file, std::regex("^\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[\\d+\\] "
                                                       "Notice: Update 9\\.0\\.0\\.0\\.1404232016\n", multiline)))
            << file;
        // The exit line in the file carries the same status the process returned.
        EXPECT_NE(file.find("Notice: Exit with status " + std::to_string(status) + " ("), std::string::npos) << file;
        EXPECT_EQ(updater.err, "");
        EXPECT_TRUE(boost::filesystem::is_directory(updater.dir / "update"));
    }
    {
        SCOPED_TRACE("standard error with time stamps");
        updater_process_t updater;
        nx::UpdateConfig config = config_in(updater.dir);
        config.mutable_actual_log()->set_show_timestamp(true);
        converse(updater, config);
        EXPECT_TRUE(std::regex_search(updater.err, std::regex("^\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "
                                                              "\\[\\d+\\] Notice: Update 9\\.0\\.0\\.0\\.1404232016\n",
                                                              multiline)))
            << updater.err;
    }
    {
        SCOPED_TRACE("threshold Warning");
        updater_process_t updater;
        nx::UpdateConfig config = config_in(updater.dir);
        // With a Warning threshold, neither the Notice version line nor the Notice exit line
        // appears.
        config.set_log_level(nx::LOG_LEVEL_WARNING);
        converse(updater, config);
        EXPECT_EQ(updater.err.find("Update 9"), std::string::npos) << updater.err;
        EXPECT_EQ(updater.err.find("Exit with status"), std::string::npos) << updater.err;
    }
    {
        // A log type that names no target keeps the present one: standard error.
        SCOPED_TRACE("AUTO");
        updater_process_t updater;
        nx::UpdateConfig config = config_in(updater.dir);
        config.mutable_actual_log()->set_type(nx::Log::AUTO);
        const int status = converse(updater, config);
        // Any status below 128 is accepted. The check is only that no signal ended the process and
        // that both Notice lines reached standard error.
        EXPECT_LT(status, 128) << "ended by a signal";
        EXPECT_NE(updater.err.find("Notice: Update 9.0.0.0.1404232016\n"), std::string::npos) << updater.err;
        EXPECT_NE(updater.err.find("Notice: Exit with status " + std::to_string(status) + " ("), std::string::npos);
    }
}

} // namespace
