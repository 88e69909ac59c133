// The log settings: the threshold, the targets, and the log file's way.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "upd_log_target.h"
#include "upd_utils.h"

namespace {

// Syslog backend for these tests that records the arguments of its open call, so a test can see
// the ident, option and facility a target passes. send and close do nothing.
struct fake_syslog_t : cf_syslog_api_t {
    void open(const char* ident_text, int option_value, int facility_value) override
    {
        opened = true;
        has_ident = ident_text != nullptr;
        // has_ident separates a null ident from an empty one, which the ident string alone cannot
        // do.
        ident = ident_text ? ident_text : "";
        option = option_value;
        facility = facility_value;
    }
    void send(int, const std::string&) override {}
    void close() override {}
    bool opened = false;
    bool has_ident = false;
    std::string ident;
    // -1 marks option and facility as not yet set by open.
    int option = -1;
    int facility = -1;
};

TEST(LogTarget, LogLevelMapping)
{
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_DEBUG), 0);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_INFO), 1);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_NOTICE), 2);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_WARNING), 3);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_ERROR), 4);
    // A level outside the enum's named values maps to 4, the same as an error.
    EXPECT_EQ(to_cf_log_level(static_cast<nx::LogLevel>(9)), 4);
    // An absent field reads as its default, the first value.
    EXPECT_EQ(to_cf_log_level(nx::UpdateConfig().log_level()), 0);
}

TEST(LogTarget, SyslogTargets)
{
    struct syslog_case_t {
        std::function<void(nx::Log&)> set;
        bool has_ident;
        std::string ident;
        int facility;
    };
    // Each case applies its settings to a fresh Log and gives the ident and facility that open
    // must receive. Without set_facility, the facility is LOG_DAEMON.
    const std::vector<syslog_case_t> cases = {
        {[](nx::Log&) {}, false, "", LOG_DAEMON},
        {[](nx::Log& l) { l.set_facility(nx::Log::USER); }, false, "", LOG_USER},
        {[](nx::Log& l) { l.set_facility(nx::Log::MAIL); }, false, "", LOG_MAIL},
        {[](nx::Log& l) { l.set_facility(nx::Log::LOCAL0); }, false, "", LOG_LOCAL0},
        {[](nx::Log& l) { l.set_facility(nx::Log::LOCAL7); }, false, "", LOG_LOCAL7},
        {[](nx::Log& l) { l.set_facility(nx::Log::LOCAL3); l.set_ident("upd"); }, true, "upd", LOG_LOCAL3},
        // Present but empty is passed on; only an absent ident means none.
        {[](nx::Log& l) { l.set_ident(""); }, true, "", LOG_DAEMON},
    };
    for (const syslog_case_t& c : cases) {
        fake_syslog_t sink;
        // The recording backend is installed for this case only, and the previous one is put back
        // at the end, so later tests see the original backend.
        cf_syslog_api_t* previous = cf_set_syslog_api(&sink);
        nx::Log log;
        log.set_type(nx::Log::SYSLOG);
        c.set(log);
        boost::shared_ptr<cf_log_t> target = make_log_target(log);
        ASSERT_TRUE(target);
        EXPECT_FALSE(sink.opened) << "nothing is opened before the target is installed";
        target->open();
        EXPECT_TRUE(sink.opened);
        EXPECT_EQ(sink.has_ident, c.has_ident);
        EXPECT_EQ(sink.ident, c.ident);
        EXPECT_EQ(sink.facility, c.facility);
        // Every syslog target passes LOG_PID as its option, whatever the settings.
        EXPECT_EQ(sink.option, LOG_PID);
        // The target is dropped before the previous backend is restored, so anything it does on
        // destruction still reaches the recording backend.
        target.reset();
        cf_set_syslog_api(previous);
    }
    // The configuration's default log is the system log.
    EXPECT_EQ(nx::UpdateConfig().actual_log().type(), nx::Log::SYSLOG);
}

TEST(LogTarget, OtherTargets)
{
    nx::Log log;
    log.set_type(nx::Log::AUTO);
    // AUTO yields an empty pointer, meaning no target at all.
    EXPECT_FALSE(make_log_target(log));

    log.set_type(nx::Log::STDERR);
    // Plain standard error gives a console target. Adding timestamps switches to a file target.
    EXPECT_TRUE(boost::dynamic_pointer_cast<cf_console_log_t>(make_log_target(log)));
    log.set_show_timestamp(true);
    // The temporary target is destroyed at the end of this statement, so the check below shows
    // that its destruction left descriptor 2 open.
    EXPECT_TRUE(boost::dynamic_pointer_cast<cf_file_log_t>(make_log_target(log)));
    // The timestamped standard-error target does not own descriptor 2.
    EXPECT_NE(::fcntl(2, F_GETFD), -1);

    tavik_test::temp_dir_t dir;
    // Clear drops the timestamp and every other field set above before the file settings are made.
    log.Clear();
    log.set_type(nx::Log::FILE);
    log.set_path((dir / "update.log").string());
    {
        // Each target lives in its own block, so the file is closed and reopened between the two
        // writes.
        boost::shared_ptr<cf_log_t> target = make_log_target(log);
        ASSERT_TRUE(target);
        target->write(2, "first");
    }
    {
        boost::shared_ptr<cf_log_t> target = make_log_target(log);
        target->write(4, "second");
    }
    const std::string written = tavik_test::read_file(dir / "update.log");
    // Levels 2 and 4 print as Notice and Error, the values to_cf_log_level gives NOTICE and ERROR.
    EXPECT_NE(written.find("Notice: first\n"), std::string::npos);
    EXPECT_NE(written.find("Error: second\n"), std::string::npos) << "appended, not truncated";
    struct stat st;
    ASSERT_EQ(::stat((dir / "update.log").c_str(), &st), 0);
    // The created file has no group or other write bits, and its owner can read and write it.
    EXPECT_EQ(st.st_mode & 0022, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(LogTarget, FileTargetFaults)
{
    tavik_test::temp_dir_t dir;
    struct fault_case_t {
        bool has_path;
        std::string path;
        std::string what;
        nx::ErrorCode status;
    };
    // Each case configures a file target that make_log_target must refuse with a filesystem_error.
    // The error carries the expected text, with the quoted path when one is set, and the matching
    // error code.
    const std::vector<fault_case_t> cases = {
        {false, "", "log option: Path must be absolute", nx::EC_NOT_ABSOLUTE_PATH},
        {true, "log/update.log", "log option: Path must be absolute: \"log/update.log\"", nx::EC_NOT_ABSOLUTE_PATH},
        {true, (dir / "missing/update.log").string(),
         "open: No such file or directory: \"" + (dir / "missing/update.log").string() + "\"", nx::EC_NO_SUCH_ENTRY},
        // open(2) would append to "update.log"; the NUL shows as "\0".
        {true, (dir / "update.log").string() + std::string(1, '\0') + "x",
         "log option: Invalid configuration: \"" + (dir / "update.log").string() + "\\0x\"", nx::EC_BAD_CONFIG},
        {true, dir.path().string(), "open: Is a directory: \"" + dir.path().string() + "\"", nx::EC_UNEXPECTED_ERROR},
        {true, (dir / "update.log/").string(), "open: Is a directory: \"" + (dir / "update.log/").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
        // A slash asks for a directory: at the end of the path or of a link's
        // target, before anything is looked up, made or opened (a FIFO blocks).
        {true, (dir / "file/").string(), "open: Is a directory: \"" + (dir / "file/").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
        {true, (dir / "to-file").string(), "open: Is a directory: \"" + (dir / "to-file").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
        {true, (dir / "to-new").string(), "open: Is a directory: \"" + (dir / "to-new").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
        {true, (dir / "to-fifo").string(), "open: Is a directory: \"" + (dir / "to-fifo").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
        {true, (dir / "socket").string(), "open: No such device or address: \"" + (dir / "socket").string() + "\"",
         nx::EC_UNEXPECTED_ERROR},
    };
    // Fixtures: a plain file, a FIFO, links whose targets end in a slash (pointing at the file, at
    // a name that does not exist and at the FIFO), and a bound Unix socket.
    tavik_test::write_file(dir / "file", "x");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    boost::filesystem::create_symlink("file/", dir / "to-file");
    boost::filesystem::create_symlink("new/", dir / "to-new");
    boost::filesystem::create_symlink("fifo/", dir / "to-fifo");
    const fd_guard_t socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket").string();
    // The path must leave room for a terminating NUL. The zeroed address supplies it, because copy
    // writes none.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding creates the socket file. Opening it fails with ENXIO, whose text is "No such device
    // or address".
    ASSERT_EQ(0, ::bind(socket.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address));
    // A snapshot of the directory once the fixtures exist. Any entry that a refused open creates
    // shows up in the comparison at the end.
    const std::vector<std::string> made = tavik_test::entry_names(dir.path());
    for (const fault_case_t& c : cases) {
        SCOPED_TRACE(c.path);
        nx::Log log;
        log.set_type(nx::Log::FILE);
        if (c.has_path)
            log.set_path(c.path);
        try {
            make_log_target(log);
            ADD_FAILURE() << "no exception for " << c.path;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(exception_text(e), c.what);
            EXPECT_EQ(error_enum_of(e), c.status);
        }
    }
    EXPECT_EQ(made, tavik_test::entry_names(dir.path())) << "something was made";
    // The plain file behind "file/" and "to-file" keeps its content, so it was neither truncated
    // nor written.
    EXPECT_EQ("x", tavik_test::read_file(dir / "file"));
}

TEST(LogTarget, LogFileIsOpenedThroughACheckedWay)
{
    // chown and lchown to another user require root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "files and links of another user's need root";
    namespace fs = boost::filesystem;
    tavik_test::temp_dir_t dir;
    // Collects log lines at Notice and above, so a refusal's Error line can be compared exactly.
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const uid_t other = 65534;
    const fs::path shared = dir / "shared";      // root's, sticky, all may write
    const fs::path log = shared / "update.log";  // the log file as configured, unless a case says otherwise
    const fs::path kept = dir / "private/kept.log"; // root's, in a closed directory
    // Makes a symbolic link owned by the given user. lchown changes the link itself, not its
    // target.
    const auto link_of = [](const fs::path& target, const fs::path& link, uid_t owner) {
        fs::create_symlink(target, link);
        ASSERT_EQ(0, ::lchown(link.c_str(), owner, static_cast<gid_t>(-1)));
    };
    // Makes a one-line file that anyone may write, owned by the given user.
    const auto file_of = [](const fs::path& file, uid_t owner) {
        tavik_test::write_file(file, "before\n");
        ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
        ASSERT_EQ(0, ::chown(file.c_str(), owner, static_cast<gid_t>(-1)));
    };
    struct log_case_t {
        const char* name;
        std::function<void()> make;
        fs::path configured;
        fs::path lands;         // where the line is appended; empty: refused
        std::string refused_at; // what the Error line names
        const char* fault;
    };
    const std::vector<log_case_t> cases = {
        {"a new file in a sticky directory", [] {}, log, log, "", nullptr},
        {"a file of root's in a sticky directory", [&] { file_of(log, 0); }, log, log, "", nullptr},
        {"root's link in a sticky directory", [&] { link_of(kept, log, 0); }, log, kept, "", nullptr},
        {"another user's file in a closed directory", [&] { file_of(dir / "private/other.log", other); },
         dir / "private/other.log", dir / "private/other.log", "", nullptr},
        // The kernel's own protections may be off: the check holds without them.
        {"another user's link in a sticky directory", [&] { link_of(kept, log, other); }, log, "", log.string(),
         ": owned by another user"},
        {"another user's file in a sticky directory", [&] { file_of(log, other); }, log, "", log.string(),
         ": owned by another user"},
        {"root's link to another user's file in a sticky directory",
         [&] {
             file_of(shared / "other.log", other);
             link_of(shared / "other.log", log, 0);
         },
         log, "", (shared / "other.log").string(), ": owned by another user"},
        // Whoever made it, the name is not the file's own.
        {"a hard link to root's file in a sticky directory",
         [&] { ASSERT_EQ(0, ::link(kept.c_str(), log.c_str())); }, log, "", log.string(), ": has more than one link"},
        {"a directory all may write without the sticky bit", [&] { ASSERT_EQ(0, ::chmod(shared.c_str(), 0777)); }, log,
         "", shared.string(), ": writable by other users"},
        {"root's link into another user's directory",
         [&] {
             fs::create_directory(dir / "foreign");
             ASSERT_EQ(0, ::chown((dir / "foreign").c_str(), other, static_cast<gid_t>(-1)));
             link_of(dir / "foreign/update.log", log, 0);
         },
         log, "", (dir / "foreign").string(), ": owned by another user"},
    };
    // Every case starts from the same tree: a sticky, world-writable shared directory, a private
    // directory holding kept.log, and no foreign directory.
    for (const log_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        for (const char* sub : {"shared", "private", "foreign"})
            fs::remove_all(dir / sub);
        fs::create_directory(shared);
        ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
        fs::create_directory(dir / "private");
        tavik_test::write_file(kept, "kept\n");
        // The make lambdas use ASSERT, which only returns from the lambda. This wrapper turns such
        // a failure into a stop of the test.
        ASSERT_NO_FATAL_FAILURE(c.make());
        // Contents of the configured path and of kept.log before the attempt, used to show that a
        // refusal wrote to neither.
        const std::vector<std::string> before = {tavik_test::read_file_or_empty(c.configured),
                                                 tavik_test::read_file_or_empty(kept)};
        nx::Log settings;
        settings.set_type(nx::Log::FILE);
        settings.set_path(c.configured.string());
        // A case with a landing path must open and append without logging anything. Every other
        // case must be refused.
        if (!c.lands.empty()) {
            const std::string was = tavik_test::read_file_or_empty(c.lands);
            make_log_target(settings)->write(LOG_NOTICE_LEVEL, "line");
            const std::string now = tavik_test::read_file(c.lands);
            // The earlier content must still be a prefix, showing the write appended rather than
            // truncated.
            EXPECT_EQ(0u, now.find(was)) << "appended";
            EXPECT_NE(std::string::npos, now.find("Notice: line\n", was.size())) << now;
            EXPECT_TRUE(captured->lines().empty());
            continue;
        }
        try {
            make_log_target(settings);
            ADD_FAILURE() << "opened";
        } catch (nx::ErrorCode code) {
            EXPECT_EQ(nx::EC_PERMISSION_DENIED, code);
        }
        // Exactly one Error line names the path where the check failed. In some cases that is a
        // link target or a parent directory rather than the configured name.
        EXPECT_EQ(captured->lines(), (std::vector<tavik_test::log_line_t>{
                                         {LOG_ERROR_LEVEL, "ActualLog: " + quote_path(c.refused_at) + c.fault}}));
        EXPECT_EQ(before, (std::vector<std::string>{tavik_test::read_file_or_empty(c.configured),
                                                    tavik_test::read_file_or_empty(kept)}));
        // A refused open through the link into the foreign directory must not create the file
        // there.
        EXPECT_FALSE(fs::exists(dir / "foreign/update.log"));
    }
}

} // namespace
