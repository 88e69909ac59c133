// Log set-up from the configuration and the check of the required settings.
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "upd_config_check.h"

namespace {

struct fake_syslog_t : cf_syslog_api_t {
    void open(const char* ident_text, int option_value, int facility_value) override
    {
        opened = true;
        has_ident = ident_text != nullptr;
        ident = ident_text ? ident_text : "";
        option = option_value;
        facility = facility_value;
    }
    void send(int, const std::string&) override {}
    void close() override {}
    bool opened = false;
    bool has_ident = false;
    std::string ident;
    int option = -1;
    int facility = -1;
};

TEST(ConfigCheck, LogLevelMapping)
{
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_DEBUG), 0);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_INFO), 1);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_NOTICE), 2);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_WARNING), 3);
    EXPECT_EQ(to_cf_log_level(nx::LOG_LEVEL_ERROR), 4);
    EXPECT_EQ(to_cf_log_level(static_cast<nx::LogLevel>(9)), 4);
    // An absent field reads as its default, the first value.
    EXPECT_EQ(to_cf_log_level(nx::UpdateConfig().log_level()), 0);
}

TEST(ConfigCheck, PathForm)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/var/lib/x", true}, {"/", true}, {"var/lib/x", false}, {"./x", false}, {"", false},
        {"//", false},        {"//host", false}, {"//host/dir", true}, {"///x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_absolute_setting(c.first), c.second) << '"' << c.first << '"';
}

TEST(ConfigCheck, SyslogTargets)
{
    struct syslog_case_t {
        std::function<void(nx::Log&)> set;
        bool has_ident;
        std::string ident;
        int facility;
    };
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
        EXPECT_EQ(sink.option, LOG_PID);
        target.reset();
        cf_set_syslog_api(previous);
    }
    // The configuration's default log is the system log.
    EXPECT_EQ(nx::UpdateConfig().actual_log().type(), nx::Log::SYSLOG);
}

TEST(ConfigCheck, OtherTargets)
{
    nx::Log log;
    log.set_type(nx::Log::AUTO);
    EXPECT_FALSE(make_log_target(log));

    log.set_type(nx::Log::STDERR);
    EXPECT_TRUE(boost::dynamic_pointer_cast<cf_console_log_t>(make_log_target(log)));
    log.set_show_timestamp(true);
    EXPECT_TRUE(boost::dynamic_pointer_cast<cf_file_log_t>(make_log_target(log)));
    // The timestamped standard-error target does not own descriptor 2.
    EXPECT_NE(::fcntl(2, F_GETFD), -1);

    tavik_test::temp_dir_t dir;
    log.Clear();
    log.set_type(nx::Log::FILE);
    log.set_path((dir / "update.log").string());
    {
        boost::shared_ptr<cf_log_t> target = make_log_target(log);
        ASSERT_TRUE(target);
        target->write(2, "first");
    }
    {
        boost::shared_ptr<cf_log_t> target = make_log_target(log);
        target->write(4, "second");
    }
    const std::string written = tavik_test::read_file(dir / "update.log");
    EXPECT_NE(written.find("Notice: first\n"), std::string::npos);
    EXPECT_NE(written.find("Error: second\n"), std::string::npos) << "appended, not truncated";
    struct stat st;
    ASSERT_EQ(::stat((dir / "update.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(ConfigCheck, FileTargetFaults)
{
    tavik_test::temp_dir_t dir;
    struct fault_case_t {
        bool has_path;
        std::string path;
        std::string what;
        nx::ErrorCode status;
    };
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
    };
    for (const fault_case_t& c : cases) {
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
    EXPECT_TRUE(tavik_test::entry_names(dir.path()).empty()) << "nothing made";
}

nx::UpdateConfig valid_config(const std::string& root)
{
    nx::UpdateConfig config;
    config.set_base_msl_path(root + "/base.msl");
    config.set_base_custom_msl_path("");
    config.set_version_msl_path(root + "/version.msl");
    config.set_core_engine_path(root + "/engine");
    config.set_virus_base_dir(root + "/bases");
    config.set_version_dir(root + "/version");
    config.set_update_dir(root + "/update");
    config.set_network_timeout(0);
    return config;
}

// The check passes without a word when line is empty; otherwise it throws code
// after that one Error line.
void expect_check(const nx::UpdateConfig& config, tavik_test::log_capture_t& captured, nx::ErrorCode code,
                  const std::string& line)
{
    if (line.empty()) {
        EXPECT_NO_THROW(upd::check_update_config(config));
        EXPECT_TRUE(captured->lines().empty());
        return;
    }
    try {
        upd::check_update_config(config);
        ADD_FAILURE() << "accepted";
    } catch (nx::ErrorCode thrown) {
        EXPECT_EQ(thrown, code);
    }
    EXPECT_EQ(captured->lines(), (std::vector<tavik_test::log_line_t>{{LOG_ERROR_LEVEL, line}}));
}

TEST(ConfigCheck, RequiredSettings)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);

    struct setting_case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&)> change;
        std::string line; // empty: the check passes
    };
    const std::string missing_parent = (dir / "no/such/update").string();
    const std::vector<setting_case_t> cases = {
        {"valid", [](nx::UpdateConfig&) {}, ""},
        {"BaseMslPath absent", [](nx::UpdateConfig& c) { c.clear_base_msl_path(); }, "BaseMslPath: missed value"},
        {"BaseCustomMslPath absent", [](nx::UpdateConfig& c) { c.clear_base_custom_msl_path(); },
         "BaseCustomMslPath: missed value"},
        {"VersionMslPath absent", [](nx::UpdateConfig& c) { c.clear_version_msl_path(); },
         "VersionMslPath: missed value"},
        {"CoreEnginePath absent", [](nx::UpdateConfig& c) { c.clear_core_engine_path(); },
         "CoreEnginePath: missed value"},
        {"VirusBaseDir absent", [](nx::UpdateConfig& c) { c.clear_virus_base_dir(); }, "VirusBaseDir: missed value"},
        {"VersionDir absent", [](nx::UpdateConfig& c) { c.clear_version_dir(); }, "VersionDir: missed value"},
        {"UpdateDir absent", [](nx::UpdateConfig& c) { c.clear_update_dir(); }, "UpdateDir: missed value"},
        {"NetworkTimeout absent", [](nx::UpdateConfig& c) { c.clear_network_timeout(); },
         "NetworkTimeout: missed value"},
        {"VersionDir relative", [](nx::UpdateConfig& c) { c.set_version_dir("var/lib/x"); },
         "VersionDir: invalid value \"var/lib/x\""},
        {"quotes are not escaped", [](nx::UpdateConfig& c) { c.set_core_engine_path("a\"&b"); },
         "CoreEnginePath: invalid value \"a\"&b\""},
        {"two slashes", [](nx::UpdateConfig& c) { c.set_virus_base_dir("//"); }, "VirusBaseDir: invalid value \"//\""},
        {"two slashes and a host", [](nx::UpdateConfig& c) { c.set_virus_base_dir("//host"); },
         "VirusBaseDir: invalid value \"//host\""},
        {"two slashes, host and directory", [](nx::UpdateConfig& c) { c.set_virus_base_dir("//host/x"); }, ""},
        {"the first fault wins", [](nx::UpdateConfig& c) { c.clear_base_msl_path(); c.set_version_dir("x"); },
         "BaseMslPath: missed value"},
        {"empty path passes", [](nx::UpdateConfig& c) { c.set_base_msl_path(""); }, ""},
        {"empty update dir cannot be created", [](nx::UpdateConfig& c) { c.set_update_dir(""); },
         "UpdateDir creation: \"\": No such file or directory"},
        {"update dir without parent", [&](nx::UpdateConfig& c) { c.set_update_dir(missing_parent); },
         "UpdateDir creation: \"" + missing_parent + "\": No such file or directory"},
        {"update dir is a file", [&](nx::UpdateConfig& c) { c.set_update_dir((dir / "file").string()); },
         "UpdateDir: \"" + (dir / "file").string() + "\": Not a directory"},
    };
    tavik_test::write_file(dir / "file", "x");
    for (const setting_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        nx::UpdateConfig config = valid_config(dir.path().string());
        c.change(config);
        expect_check(config, captured, nx::EC_BAD_CONFIG, c.line);
    }
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "update"));
    EXPECT_TRUE(boost::filesystem::is_regular_file(dir / "file"));
}

TEST(ConfigCheck, UpdateDirectoryThatOthersControlIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const uid_t me = ::geteuid();
    const uid_t other = 65534;
    struct directory_case_t {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* fault; // what follows the quoted path; nullptr: accepted
    };
    const std::vector<directory_case_t> cases = {
        {"private", 0700, me, nullptr},
        {"the group may write", 0770, me, nullptr},
        {"all may read", 0755, me, nullptr},
        {"all may write", 0777, me, ": writable by other users"},
        {"all may write, sticky", 01777, me, ": writable by other users"},
        {"others may write", 0757, me, ": writable by other users"},
        {"another user's", 0700, other, ": owned by another user"},
        {"another user's, all may write", 0777, other, ": writable by other users"},
    };
    for (const directory_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != me && me != 0) {
            std::cout << "[  SKIPPED ] \"" << c.name << "\": giving a directory to another user needs root\n";
            continue;
        }
        const boost::filesystem::path update = dir / c.name;
        boost::filesystem::create_directory(update);
        ASSERT_EQ(0, ::chmod(update.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(update.c_str(), c.owner, static_cast<gid_t>(-1)));
        nx::UpdateConfig config = valid_config(dir.path().string());
        config.set_update_dir(update.string());
        captured->clear();
        expect_check(config, captured, nx::EC_PERMISSION_DENIED,
                     c.fault ? "UpdateDir: " + quote_path(update.string()) + c.fault : "");
        EXPECT_EQ(c.mode, tavik_test::file_mode(update)) << "left as it was";
    }
}

TEST(ConfigCheck, WayToTheUpdateDirectoryIsFollowedAsTheKernelFollowsIt)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    boost::filesystem::create_directories(dir / "open/deep");
    ASSERT_EQ(0, ::chmod((dir / "open").c_str(), 0777));
    boost::filesystem::create_symlink("open/deep", dir / "deep-link");
    boost::filesystem::create_symlink("l2", dir / "l1");
    boost::filesystem::create_symlink("l1", dir / "l2");
    boost::filesystem::create_symlink("none", dir / "dangling");
    boost::filesystem::create_symlink("open", dir / "open-link");
    tavik_test::write_file(dir / "file", "x");
    struct way_case_t {
        const char* name;
        std::string update_dir;
        nx::ErrorCode code;
        std::string line; // empty: accepted
    };
    const std::vector<way_case_t> cases = {
        // Taken as text, "deep-link/.." would be the safe directory itself.
        {"dot-dot after a link leaves from its target", base + "/deep-link/../update", nx::EC_PERMISSION_DENIED,
         "UpdateDir: \"" + base + "/open\": writable by other users"},
        {"dots and a trailing slash", base + "/./x/../update/", nx::EC_OK, ""},
        // ".." is looked up in the directory it leaves: whoever controls that
        // one decides where it leads.
        {"dot-dot leaves a directory all may write", base + "/open/../update", nx::EC_PERMISSION_DENIED,
         "UpdateDir: \"" + base + "/open\": writable by other users"},
        {"dot-dot above the root stays there", "/../.." + base + "/update", nx::EC_OK, ""},
        {"the update directory a link to one all may write", base + "/open-link", nx::EC_PERMISSION_DENIED,
         "UpdateDir: \"" + base + "/open-link\": writable by other users"},
        {"a loop of links", base + "/l1/update", nx::EC_BAD_CONFIG,
         "UpdateDir: \"" + base + "/l1/update\": Too many levels of symbolic links"},
        {"a dangling link", base + "/dangling", nx::EC_BAD_CONFIG,
         "UpdateDir creation: \"" + base + "/dangling\": File exists"},
        {"a file on the way", base + "/file/update", nx::EC_BAD_CONFIG,
         "UpdateDir creation: \"" + base + "/file/update\": Not a directory"},
    };
    boost::filesystem::create_directory(dir / "x");
    for (const way_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        nx::UpdateConfig config = valid_config(base);
        config.set_update_dir(c.update_dir);
        expect_check(config, captured, c.code, c.line);
    }
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "update"));
    EXPECT_FALSE(boost::filesystem::exists(dir / "open/update")) << "made in a directory all may write";
}

TEST(ConfigCheck, WayBeyondPathMaxIsFollowedToItsEnd)
{
    // Relative links lead 18 names of 250 characters down: the path without
    // links passes PATH_MAX, while the kernel, a name at a time, gets there.
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    std::vector<std::string> names;
    for (int i = 0; i < 18; ++i)
        names.push_back(std::string(250, static_cast<char>('a' + i)));
    const auto joined = [&](std::size_t from, std::size_t to) {
        std::string path;
        for (std::size_t i = from; i < to; ++i)
            path += names[i] + "/";
        return path;
    };
    ASSERT_EQ(0, ::symlink((joined(0, 9) + "hop").c_str(), (dir / "hop").c_str()));
    int level = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(0, ::mkdirat(level, names[i].c_str(), 0755));
        const int next = ::openat(level, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = next;
        ASSERT_GE(level, 0);
        if (i == 8) {
            ASSERT_EQ(0, ::symlinkat((joined(9, 18) + "end").c_str(), level, "hop"));
        }
    }
    ASSERT_EQ(0, ::mkdirat(level, "end", 0700));
    const int end = ::openat(level, "end", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    ASSERT_GE(end, 0);
    const std::string end_path = dir.path().string() + "/" + joined(0, 18) + "end";
    ASSERT_GT(end_path.size(), static_cast<std::size_t>(PATH_MAX));

    nx::UpdateConfig config = valid_config(dir.path().string());
    config.set_update_dir((dir / "hop/update").string());
    struct long_case_t {
        mode_t mode; // of the directory at the end of the way
        nx::ErrorCode code;
        std::string line; // empty: accepted
    };
    const std::vector<long_case_t> cases = {
        {0777, nx::EC_PERMISSION_DENIED, "UpdateDir: " + quote_path(end_path) + ": writable by other users"},
        {0700, nx::EC_OK, ""},
    };
    for (const long_case_t& c : cases) {
        SCOPED_TRACE(c.mode);
        captured->clear();
        ASSERT_EQ(0, ::fchmod(end, c.mode));
        expect_check(config, captured, c.code, c.line);
        struct stat st;
        const bool made = ::fstatat(end, "update", &st, AT_SYMLINK_NOFOLLOW) == 0;
        EXPECT_EQ(c.line.empty(), made && S_ISDIR(st.st_mode));
    }
    ::close(end);
}

TEST(ConfigCheck, ZoneEntryThatLeadsToNoDirectoryIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const boost::filesystem::path zone = dir / "update/bases";
    boost::filesystem::create_directories(dir / "private");
    tavik_test::write_file(dir / "file", "x");
    struct zone_case_t {
        const char* name;
        std::function<void()> make;
        const char* fault; // what follows the quoted zone directory; nullptr: accepted
    };
    const std::vector<zone_case_t> cases = {
        {"not there yet", [] {}, nullptr},
        {"a link to a private directory", [&] { boost::filesystem::create_symlink(dir / "private", zone); }, nullptr},
        // Whoever made that directory later would receive the copies.
        {"a link to a directory not there yet", [&] { boost::filesystem::create_symlink(dir / "later", zone); },
         ": No such file or directory"},
        {"a file", [&] { tavik_test::write_file(zone, "x"); }, ": Not a directory"},
        {"a link to a file", [&] { boost::filesystem::create_symlink(dir / "file", zone); }, ": Not a directory"},
        {"a link to itself", [&] { boost::filesystem::create_symlink("bases", zone); },
         ": Too many levels of symbolic links"},
    };
    for (const zone_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        boost::filesystem::remove_all(dir / "update");
        boost::filesystem::create_directory(dir / "update");
        c.make();
        expect_check(valid_config(dir.path().string()), captured, nx::EC_BAD_CONFIG,
                     c.fault ? "UpdateDir: " + quote_path(zone.string()) + c.fault : "");
    }
    EXPECT_FALSE(boost::filesystem::exists(dir / "later"));
}

TEST(ConfigCheck, WalkThatCannotLookIsRefusedBeforeAnythingIsMade)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized build checks each call through a base class by probing
    // memory through a pipe, which it cannot open then.
    GTEST_SKIP() << "no descriptor can be taken from a sanitized build";
#endif
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    nx::UpdateConfig config = valid_config(dir.path().string());
    // One descriptor left: the walk opens "/" and cannot look any further.
    const int lowest = ::open("/", O_PATH | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    const struct rlimit one_left = {static_cast<rlim_t>(lowest) + 1, saved.rlim_max};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &one_left));
    nx::ErrorCode code = nx::EC_OK;
    try {
        upd::check_update_config(config);
    } catch (nx::ErrorCode thrown) {
        code = thrown;
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(nx::EC_BAD_CONFIG, code);
    EXPECT_EQ(captured->lines(), (std::vector<tavik_test::log_line_t>{
                                     {LOG_ERROR_LEVEL, "UpdateDir: " + quote_path(config.update_dir()) +
                                                           ": Too many open files"}}));
    EXPECT_FALSE(boost::filesystem::exists(config.update_dir()));
}

TEST(ConfigCheck, DownloadDirectoryThatIsALiveOneIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    for (const char* d : {"update", "bases", "version", "nxs", "msl"})
        boost::filesystem::create_directory(dir / d);
    struct live_case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&)> change;
        std::string line; // empty: accepted
    };
    const std::vector<live_case_t> cases = {
        {"apart", [](nx::UpdateConfig&) {}, ""},
        {"a zone directory linked to the live one",
         [&](nx::UpdateConfig& c) {
             c.set_nxs_dir(base + "/nxs");
             boost::filesystem::create_symlink(dir / "nxs", dir / "update/nxs");
         },
         "UpdateDir: \"" + base + "/update/nxs\": the same directory as NxsDir"},
        {"a mirror list in the update directory",
         [&](nx::UpdateConfig& c) { c.set_version_msl_path(base + "/update/version.msl"); },
         "UpdateDir: \"" + base + "/update\": the directory of VersionMslPath"},
        {"the live directory reached through a link",
         [&](nx::UpdateConfig& c) {
             boost::filesystem::create_symlink(dir / "update/version", dir / "version-link");
             boost::filesystem::create_directory(dir / "update/version");
             c.set_version_dir(base + "/version-link");
         },
         "UpdateDir: \"" + base + "/update/version\": the same directory as VersionDir"},
        // Live files count where their links lead, there or not yet.
        {"the engine lies in a download directory behind a link",
         [&](nx::UpdateConfig& c) {
             boost::filesystem::create_directory(dir / "update/bases");
             tavik_test::write_file(dir / "update/bases/engine.bin", "live");
             boost::filesystem::create_symlink(dir / "update/bases/engine.bin", dir / "engine-link");
             c.set_core_engine_path(base + "/engine-link");
         },
         "UpdateDir: \"" + base + "/update/bases\": the directory of CoreEnginePath"},
        {"a mirror list behind a link into the update directory",
         [&](nx::UpdateConfig& c) {
             boost::filesystem::create_symlink("../update/version.msl", dir / "msl/linked.msl");
             c.set_version_msl_path(base + "/msl/linked.msl");
         },
         "UpdateDir: \"" + base + "/update\": the directory of VersionMslPath"},
        // A zone directory not there yet is the one the run makes: what lies
        // in it then is in it already.
        {"a live directory in a zone directory not made yet",
         [&](nx::UpdateConfig& c) { c.set_version_dir(base + "/update/bases"); },
         "UpdateDir: \"" + base + "/update/bases\": the same directory as VersionDir"},
        {"the engine behind a link into a zone directory not made yet",
         [&](nx::UpdateConfig& c) {
             boost::filesystem::create_symlink("update/nxs/engine.bin", dir / "engine-in-nxs");
             c.set_core_engine_path(base + "/engine-in-nxs");
         },
         "UpdateDir: \"" + base + "/update/nxs\": the directory of CoreEnginePath"},
        {"out of a zone directory not made yet",
         [&](nx::UpdateConfig& c) { c.set_virus_base_dir(base + "/update/version/.."); },
         "UpdateDir: \"" + base + "/update\": the same directory as VirusBaseDir"},
        {"below a zone directory not made yet", [&](nx::UpdateConfig& c) { c.set_version_dir(base + "/update/bases/x"); },
         ""},
        // Where the file lies is unknown: it could be anywhere.
        {"a live path that loops",
         [&](nx::UpdateConfig& c) {
             boost::filesystem::create_symlink("loop", dir / "loop");
             c.set_core_engine_path(base + "/loop");
         },
         "CoreEnginePath: \"" + base + "/loop\": Too many levels of symbolic links"},
    };
    for (const live_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        boost::system::error_code ignored;
        for (const char* zone : {"bases", "version", "nxs"})
            boost::filesystem::remove_all(dir / "update" / zone, ignored);
        nx::UpdateConfig config = valid_config(base);
        config.set_base_msl_path(base + "/msl/base.msl");
        config.set_version_msl_path(base + "/msl/version.msl");
        c.change(config);
        expect_check(config, captured, nx::EC_BAD_CONFIG, c.line);
    }
}

TEST(ConfigCheck, ZoneDirectoriesAreApart)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    const boost::filesystem::path update = dir / "update";
    struct apart_case_t {
        const char* name;
        const char* zone;
        std::string link;  // what the zone entry leads to
        std::string other; // what the Error line names; empty: accepted
    };
    const std::vector<apart_case_t> cases = {
        {"another zone's", "bases", "version", base + "/update/version"},
        {"the update directory", "bases", ".", base + "/update"},
        {"the update directory by another name", "nxs", "../update", base + "/update"},
        {"the directory above", "nxs", "..", base},
        {"the root", "bases", "/", "/"},
        {"a private directory of its own", "bases", base + "/private", ""},
    };
    boost::filesystem::create_directory(dir / "private");
    for (const apart_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        boost::filesystem::remove_all(update);
        boost::filesystem::create_directories(update / "version");
        boost::filesystem::create_symlink(c.link, update / c.zone);
        expect_check(valid_config(base), captured, nx::EC_BAD_CONFIG,
                     c.other.empty() ? ""
                                     : "UpdateDir: " + quote_path((update / c.zone).string()) +
                                           ": the same directory as " + quote_path(c.other));
    }
}

TEST(ConfigCheck, NulInAPathSettingIsRefusedBeforeAnythingIsMade)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    boost::filesystem::create_directory(dir / "private");
    // The check would read the whole text, every system call only "<base>/tmp".
    const std::string value = base + "/tmp" + std::string(1, '\0') + "/../private/update";
    const std::string shown = "\"" + base + "/tmp\\0/../private/update\"";
    for (const char* field : {"base_msl_path", "base_custom_msl_path", "version_msl_path", "core_engine_path",
                              "virus_base_dir", "version_dir", "update_dir", "nxs_msl_path", "nxs_dir"}) {
        SCOPED_TRACE(field);
        captured->clear();
        nx::UpdateConfig config = valid_config(base);
        config.GetReflection()->SetString(&config, config.GetDescriptor()->FindFieldByName(field), value);
        expect_check(config, captured, nx::EC_BAD_CONFIG, option_name(field) + ": invalid value " + shown);
        EXPECT_EQ(std::vector<std::string>{"private"}, tavik_test::entry_names(dir.path())) << "something was made";
        EXPECT_TRUE(tavik_test::entry_names(dir / "private").empty()) << "something was made";
    }
    captured->clear();
    nx::UpdateConfig config = valid_config(base);
    config.set_version_dir(std::string("a\0\0b", 4));
    expect_check(config, captured, nx::EC_BAD_CONFIG, "VersionDir: invalid value \"a\\0\\0b\"");
}

TEST(ConfigCheck, LogFileIsOpenedThroughACheckedWay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "files and links of another user's need root";
    namespace fs = boost::filesystem;
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const uid_t other = 65534;
    const fs::path shared = dir / "shared";      // root's, sticky, all may write
    const fs::path log = shared / "update.log";  // the log file as configured, unless a case says otherwise
    const fs::path kept = dir / "private/kept.log"; // root's, in a closed directory
    const auto link_of = [](const fs::path& target, const fs::path& link, uid_t owner) {
        fs::create_symlink(target, link);
        ASSERT_EQ(0, ::lchown(link.c_str(), owner, static_cast<gid_t>(-1)));
    };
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
    for (const log_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        for (const char* sub : {"shared", "private", "foreign"})
            fs::remove_all(dir / sub);
        fs::create_directory(shared);
        ASSERT_EQ(0, ::chmod(shared.c_str(), 01777));
        fs::create_directory(dir / "private");
        tavik_test::write_file(kept, "kept\n");
        ASSERT_NO_FATAL_FAILURE(c.make());
        const std::vector<std::string> before = {tavik_test::read_file_or_empty(c.configured),
                                                 tavik_test::read_file_or_empty(kept)};
        nx::Log settings;
        settings.set_type(nx::Log::FILE);
        settings.set_path(c.configured.string());
        if (!c.lands.empty()) {
            const std::string was = tavik_test::read_file_or_empty(c.lands);
            make_log_target(settings)->write(LOG_NOTICE_LEVEL, "line");
            const std::string now = tavik_test::read_file(c.lands);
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
        EXPECT_EQ(captured->lines(), (std::vector<tavik_test::log_line_t>{
                                         {LOG_ERROR_LEVEL, "ActualLog: " + quote_path(c.refused_at) + c.fault}}));
        EXPECT_EQ(before, (std::vector<std::string>{tavik_test::read_file_or_empty(c.configured),
                                                    tavik_test::read_file_or_empty(kept)}));
        EXPECT_FALSE(fs::exists(dir / "foreign/update.log"));
    }
}

TEST(ConfigCheck, NewUpdateDirectoryIsPrivateWhateverTheUmask)
{
    tavik_test::temp_dir_t dir;
    // 0277 takes even the owner's write and search bits.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        nx::UpdateConfig config = valid_config(dir.path().string());
        const boost::filesystem::path update = dir / ("update-" + std::to_string(mask));
        config.set_update_dir(update.string());
        const mode_t previous = ::umask(mask);
        EXPECT_NO_THROW(upd::check_update_config(config));
        ::umask(previous);
        EXPECT_TRUE(boost::filesystem::is_directory(update));
        EXPECT_EQ(0700u, tavik_test::file_mode(update));
    }
}

} // namespace
