// The check of the required settings and of the way to the update directory.
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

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
#include "upd_utils.h"

namespace {

TEST(ConfigCheck, PathForm)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/var/lib/x", true}, {"/", true}, {"var/lib/x", false}, {"./x", false}, {"", false},
        {"//", false},        {"//host", false}, {"//host/dir", true}, {"///x", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_absolute_setting(c.first), c.second) << '"' << c.first << '"';
}

// Builds a config in which every required setting is present and every path lies under root, so a
// test can change one thing and see its effect alone. The NXS settings stay unset, and the "valid"
// case shows the check accepts that. BaseCustomMslPath is set to an empty string, which counts as
// present and passes.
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
    // Zero is set, not cleared: a present zero counts as a value, while a cleared field is
    // reported as "missed value".
    config.set_network_timeout(0);
    return config;
}

// The check passes without a word when line is empty; otherwise it throws code
// after that one Error line.
void expect_check(const nx::UpdateConfig& config, tavik_test::log_capture_t& captured, nx::ErrorCode code,
                  const std::string& line)
{
    // Passing means no exception and no captured line at all. The capture starts at notice level,
    // so a stray notice or warning also fails the case.
    if (line.empty()) {
        EXPECT_NO_THROW(upd::check_update_config(config));
        EXPECT_TRUE(captured->lines().empty());
        return;
    }
    // When nothing is thrown, the failure is recorded and the log is still compared, so a missing
    // Error line shows up as well. The check reports faults by throwing the nx::ErrorCode itself.
    try {
        upd::check_update_config(config);
        ADD_FAILURE() << "accepted";
    } catch (nx::ErrorCode thrown) {
        EXPECT_EQ(thrown, code);
    }
    // Exactly one line, at Error level, with the exact text. A second line or another level fails
    // the case.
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
    // Two levels below the temporary directory that do not exist: the check does not create
    // parents, so mkdir fails with ENOENT.
    const std::string missing_parent = (dir / "no/such/update").string();
    // The cases run in order against a fresh config each. "The first fault wins" shows that the
    // settings are checked in the order listed, with absence checked before form. An empty
    // UpdateDir passes the form check but fails at creation, because mkdir("") gives ENOENT.
    // "//host/x" passes, matching the PathForm table.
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
    // The file is written before the loop so that "update dir is a file" finds it. An existing
    // non-directory is reported without the "creation" prefix that a failed mkdir gets.
    tavik_test::write_file(dir / "file", "x");
    for (const setting_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so expect_check sees only the lines this case produced.
        captured->clear();
        nx::UpdateConfig config = valid_config(dir.path().string());
        c.change(config);
        expect_check(config, captured, nx::EC_BAD_CONFIG, c.line);
    }
    // The "valid" case created root/update, and the refused case left the file as it was.
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "update"));
    EXPECT_TRUE(boost::filesystem::is_regular_file(dir / "file"));
}

// Group write is accepted, while write by others is refused even with the sticky bit. A directory
// owned by another user is refused too. When both faults hold, "writable by other users" is the
// one reported.
TEST(ConfigCheck, UpdateDirectoryThatOthersControlIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const uid_t me = ::geteuid();
    // Any uid other than the caller's would do; only root may chown to it, hence the skip below.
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
        // Cases owned by the caller still run without root; only a chown to another uid needs it.
        if (c.owner != me && me != 0) {
            std::cout << "[  SKIPPED ] \"" << c.name << "\": giving a directory to another user needs root\n";
            continue;
        }
        const boost::filesystem::path update = dir / c.name;
        boost::filesystem::create_directory(update);
        // The mode is set explicitly after creation, so the umask plays no part. A gid of -1
        // leaves the group as it was.
        ASSERT_EQ(0, ::chmod(update.c_str(), c.mode));
        ASSERT_EQ(0, ::chown(update.c_str(), c.owner, static_cast<gid_t>(-1)));
        nx::UpdateConfig config = valid_config(dir.path().string());
        config.set_update_dir(update.string());
        captured->clear();
        // These faults throw EC_PERMISSION_DENIED, not the EC_BAD_CONFIG of a malformed setting.
        expect_check(config, captured, nx::EC_PERMISSION_DENIED,
                     c.fault ? "UpdateDir: " + quote_path(update.string()) + c.fault : "");
        // The check only refuses; it must not change the mode of a directory it rejects.
        EXPECT_EQ(c.mode, tavik_test::file_mode(update)) << "left as it was";
    }
}

TEST(ConfigCheck, WayToTheUpdateDirectoryIsFollowedAsTheKernelFollowsIt)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    // Setup: "open" may be written by all, "deep-link" is relative to open/deep, l1 and l2 point
    // at each other, and "dangling" points at nothing.
    boost::filesystem::create_directories(dir / "open/deep");
    ASSERT_EQ(0, ::chmod((dir / "open").c_str(), 0777));
    boost::filesystem::create_symlink("open/deep", dir / "deep-link");
    boost::filesystem::create_symlink("l2", dir / "l1");
    boost::filesystem::create_symlink("l1", dir / "l2");
    boost::filesystem::create_symlink("none", dir / "dangling");
    boost::filesystem::create_symlink("open", dir / "open-link");
    tavik_test::write_file(dir / "file", "x");
    // Appends "/." until the length reaches PATH_MAX minus 5, then "/long". With a PATH_MAX of
    // 4096 the loop stops at 4091 or 4092, giving 4096 or 4097 bytes. Either way the length is not
    // below PATH_MAX, which the kernel rejects with ENAMETOOLONG even though the dots collapse to
    // base.
    std::string too_long = base;
    while (too_long.size() < PATH_MAX - std::string("/long").size())
        too_long += "/.";
    too_long += "/long";
    struct way_case_t {
        const char* name;
        std::string update_dir;
        nx::ErrorCode code;
        std::string line; // empty: accepted
    };
    // The messages name the directory where the walk stopped. For "open-link" that is the link's
    // own path, not "open". A loop ends in ELOOP with no "creation" prefix, because the walk
    // itself fails before any mkdir.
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
        // mkdir(2) never follows the last name: whatever stands there is in the way.
        {"the last name a loop of links", base + "/l1", nx::EC_BAD_CONFIG,
         "UpdateDir creation: \"" + base + "/l1\": File exists"},
        {"the last name a file, with a slash", base + "/file/", nx::EC_BAD_CONFIG,
         "UpdateDir creation: \"" + base + "/file/\": File exists"},
        {"a path of PATH_MAX bytes", too_long, nx::EC_BAD_CONFIG,
         "UpdateDir: \"" + too_long + "\": File name too long"},
    };
    // Made before the loop so that "x/.." in the second case has a private x to leave from.
    boost::filesystem::create_directory(dir / "x");
    for (const way_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        captured->clear();
        nx::UpdateConfig config = valid_config(base);
        config.set_update_dir(c.update_dir);
        expect_check(config, captured, c.code, c.line);
    }
    // The accepted cases both resolve to base/update.
    EXPECT_TRUE(boost::filesystem::is_directory(dir / "update"));
    // The refused dot-dot case must not have created anything before refusing.
    EXPECT_FALSE(boost::filesystem::exists(dir / "open/update")) << "made in a directory all may write";
    EXPECT_FALSE(boost::filesystem::exists(dir / "long")) << "made at the end of a path no system call takes";
}

TEST(ConfigCheck, WayThroughTheKernelsOwnCornersIsTheKernels)
{
    namespace fs = boost::filesystem;
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    fs::create_directory(dir / "private");

    // The working directory removed: the kernel reaches it through
    // /proc/self/cwd and makes nothing there; its link's text names a
    // directory that is there.
    const fd_guard_t cwd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Saves the working directory so it can be restored after being removed below.
    ASSERT_LE(0, cwd.get());
    fs::create_directory(dir / "gone");
    // If the check read the text of /proc/self/cwd, which Linux shows as the path with "
    // (deleted)" appended, it would find this real directory and create upd in it.
    fs::create_directory(dir / "gone (deleted)");
    ASSERT_EQ(0, ::chdir((dir / "gone").c_str()));
    ASSERT_EQ(0, ::rmdir((dir / "gone").c_str()));
    nx::UpdateConfig config = valid_config(base);
    config.set_update_dir("/proc/self/cwd/upd");
    // The kernel resolves the removed directory but cannot create in it, so mkdir reports ENOENT.
    expect_check(config, captured, nx::EC_BAD_CONFIG,
                 "UpdateDir creation: \"/proc/self/cwd/upd\": No such file or directory");
    // Restored before any further checks, so later steps run from a directory that exists.
    ASSERT_EQ(0, ::fchdir(cwd.get()));
    EXPECT_TRUE(tavik_test::entry_names(dir / "gone (deleted)").empty()) << "made where the link's text points";

    // The root directory, as the kernel reaches it.
    captured->clear();
    // A magic link taken as the kernel takes it leads back to base; the check accepts it and
    // creates via-root there.
    config.set_update_dir("/proc/self/root" + base + "/via-root");
    expect_check(config, captured, nx::EC_OK, "");
    EXPECT_TRUE(fs::is_directory(dir / "via-root"));

    if (::geteuid() != 0) {
        std::cout << "[  SKIPPED ] another user's process and a mount that follows no link need root\n";
        return;
    }
    // Another user's process: its directory in /proc, and the links there, are its own.
    const pid_t other = ::fork();
    ASSERT_LE(0, other);
    if (other == 0) {
        // Dumpable, so that /proc shows it as the user's own.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0)
            ::pause();
        ::_exit(1);
    }
    const std::string proc = "/proc/" + std::to_string(other);
    struct stat st;
    // Polls /proc/<pid> at most 5000 times, 1 ms apart (about five seconds), until it shows as
    // owned by 65534.
    for (int i = 0; i < 5000 && (::stat(proc.c_str(), &st) != 0 || st.st_uid != 65534); ++i)
        ::usleep(1000);
    ASSERT_EQ(65534u, st.st_uid);
    captured->clear();
    config.set_update_dir(proc + "/cwd/upd");
    // The walk stops at the process's /proc directory because of its owner, before following that
    // process's cwd link.
    expect_check(config, captured, nx::EC_PERMISSION_DENIED, "UpdateDir: " + quote_path(proc) + ": owned by another user");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    // No link is followed on a mount with nosymfollow.
    fs::create_directory(dir / "nofollow");
    // MS_NOSYMFOLLOW needs privilege and kernel support. Without either the rest is skipped.
    if (::mount("none", (dir / "nofollow").c_str(), "tmpfs", MS_NOSYMFOLLOW, nullptr) != 0) {
        std::cout << "[  SKIPPED ] no tmpfs may be mounted here: " << std::strerror(errno) << "\n";
        return;
    }
    // Declared only once the mount has succeeded. It detaches the mount on every way out of the
    // test, including a failed assert.
    const struct unmount_t {
        std::string path;
        ~unmount_t() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{(dir / "nofollow").string()};
    fs::create_symlink(dir / "private", dir / "nofollow/link");
    captured->clear();
    config.set_update_dir(base + "/nofollow/link/upd");
    // On such a mount the kernel refuses to follow the link with ELOOP, and the check reports that
    // errno as it is.
    expect_check(config, captured, nx::EC_BAD_CONFIG,
                 "UpdateDir: \"" + base + "/nofollow/link/upd\": Too many levels of symbolic links");
    // The link's target stays empty: nothing was created behind it.
    EXPECT_TRUE(tavik_test::entry_names(dir / "private").empty()) << "made behind the link";
}

TEST(ConfigCheck, WayBeyondPathMaxIsFollowedToItsEnd)
{
    // Relative links lead 18 names of 250 characters down: the path without
    // links passes PATH_MAX, while the kernel, a name at a time, gets there.
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    // Eighteen names of 250 letters each, 'a' through 'r'. With the slashes they alone take 18 ×
    // 251 = 4518 bytes, more than a PATH_MAX of 4096.
    std::vector<std::string> names;
    for (int i = 0; i < 18; ++i)
        names.push_back(std::string(250, static_cast<char>('a' + i)));
    // Joins names[from, to) with a slash after each. For example, joined(0, 2) is 250 'a', "/",
    // 250 'b', "/": 502 bytes.
    const auto joined = [&](std::size_t from, std::size_t to) {
        std::string path;
        for (std::size_t i = from; i < to; ++i)
            path += names[i] + "/";
        return path;
    };
    // The first link's text is nine names plus "hop", 9 × 251 + 3 = 2262 bytes, short enough for a
    // link.
    ASSERT_EQ(0, ::symlink((joined(0, 9) + "hop").c_str(), (dir / "hop").c_str()));
    // Each level is made and entered by descriptor, so no call ever takes the long path. The
    // parent descriptor is closed once the child is open.
    int level = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(level, 0);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(0, ::mkdirat(level, names[i].c_str(), 0755));
        const int next = ::openat(level, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = next;
        ASSERT_GE(level, 0);
        // Inside the ninth name the second link leads on through the remaining nine names to
        // "end". So dir/hop/update resolves through two short links to a place with no short path.
        if (i == 8) {
            ASSERT_EQ(0, ::symlinkat((joined(9, 18) + "end").c_str(), level, "hop"));
        }
    }
    // The descriptor to "end" is kept for fchmod and fstatat, since its path cannot be passed to
    // any call.
    ASSERT_EQ(0, ::mkdirat(level, "end", 0700));
    const int end = ::openat(level, "end", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(level);
    ASSERT_GE(end, 0);
    const std::string end_path = dir.path().string() + "/" + joined(0, 18) + "end";
    ASSERT_GT(end_path.size(), static_cast<std::size_t>(PATH_MAX));

    nx::UpdateConfig config = valid_config(dir.path().string());
    // The setting itself is short. Only the way it resolves is long.
    config.set_update_dir((dir / "hop/update").string());
    struct long_case_t {
        mode_t mode; // of the directory at the end of the way
        nx::ErrorCode code;
        std::string line; // empty: accepted
    };
    // Order matters: the world-writable case must come first, or the directory made by the
    // accepted case would already exist. The refusal names the directory by its full path without
    // links.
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
        // AT_SYMLINK_NOFOLLOW ensures that only a real directory counts as made, and only in the
        // accepted case.
        const bool made = ::fstatat(end, "update", &st, AT_SYMLINK_NOFOLLOW) == 0;
        EXPECT_EQ(c.line.empty(), made && S_ISDIR(st.st_mode));
    }
    ::close(end);
}

TEST(ConfigCheck, ZoneEntryThatLeadsToNoDirectoryIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    // The bases entry inside the update directory, which the check inspects.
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
        // Each case starts from an empty update directory. remove_all removes links without
        // following them.
        boost::filesystem::remove_all(dir / "update");
        boost::filesystem::create_directory(dir / "update");
        c.make();
        expect_check(valid_config(dir.path().string()), captured, nx::EC_BAD_CONFIG,
                     c.fault ? "UpdateDir: " + quote_path(zone.string()) + c.fault : "");
    }
    // The refused link to "later" did not lead the check to create its target.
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
    // The walk ran out of descriptors before creating the update directory.
    EXPECT_FALSE(boost::filesystem::exists(config.update_dir()));
}

TEST(ConfigCheck, DownloadDirectoryThatIsALiveOneIsRefused)
{
    tavik_test::temp_dir_t dir;
    tavik_test::log_capture_t captured(LOG_NOTICE_LEVEL);
    const std::string base = dir.path().string();
    // Every directory the cases name exists apart from the zone entries, which each case adds as
    // needed.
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
             // The link makes the update directory's nxs entry lead to the live NxsDir.
             c.set_nxs_dir(base + "/nxs");
             boost::filesystem::create_symlink(dir / "nxs", dir / "update/nxs");
         },
         "UpdateDir: \"" + base + "/update/nxs\": the same directory as NxsDir"},
        {"a mirror list in the update directory",
         [&](nx::UpdateConfig& c) { c.set_version_msl_path(base + "/update/version.msl"); },
         "UpdateDir: \"" + base + "/update\": the directory of VersionMslPath"},
        {"the live directory reached through a link",
         [&](nx::UpdateConfig& c) {
             // The link is made before its target exists; only the later mkdir gives it somewhere
             // to lead.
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
             // The relative text is taken from msl, so it leads to update/version.msl, which does
             // not exist.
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
             // Relative to base, the link leads into update/nxs, which no case has created.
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
        // Only the zone entries are removed between cases. Links made elsewhere by earlier cases
        // stay, but later cases name other paths.
        boost::system::error_code ignored;
        for (const char* zone : {"bases", "version", "nxs"})
            boost::filesystem::remove_all(dir / "update" / zone, ignored);
        nx::UpdateConfig config = valid_config(base);
        // The mirror lists start in msl, a directory apart from the update directory and its
        // zones.
        config.set_base_msl_path(base + "/msl/base.msl");
        config.set_version_msl_path(base + "/msl/version.msl");
        c.change(config);
        // Every refusal here is EC_BAD_CONFIG, including a live path that cannot be resolved.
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
    // Link texts are relative to the update directory: "." is update itself, ".." is base, and "/"
    // is the root. Only a separate private directory is accepted.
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
        // Recreated with a real version entry, so that a link to "version" meets another zone's
        // directory.
        boost::filesystem::create_directories(update / "version");
        // boost creates the link with the text as given, so relative texts resolve from the update
        // directory.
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
    // The message shows the NUL as the two characters \0.
    const std::string shown = "\"" + base + "/tmp\\0/../private/update\"";
    for (const char* field : {"base_msl_path", "base_custom_msl_path", "version_msl_path", "core_engine_path",
                              "virus_base_dir", "version_dir", "update_dir", "nxs_msl_path", "nxs_dir"}) {
        SCOPED_TRACE(field);
        captured->clear();
        nx::UpdateConfig config = valid_config(base);
        // Protobuf reflection sets each named string field in turn, covering the NXS fields that
        // the config has no setter calls for here.
        config.GetReflection()->SetString(&config, config.GetDescriptor()->FindFieldByName(field), value);
        // option_name maps the field name to the setting name used in the message.
        expect_check(config, captured, nx::EC_BAD_CONFIG, option_name(field) + ": invalid value " + shown);
        // Only "private" exists, and it is still empty, whichever field held the NUL.
        EXPECT_EQ(std::vector<std::string>{"private"}, tavik_test::entry_names(dir.path())) << "something was made";
        EXPECT_TRUE(tavik_test::entry_names(dir / "private").empty()) << "something was made";
    }
    captured->clear();
    nx::UpdateConfig config = valid_config(base);
    // The length is given so that the literal does not stop at the first NUL. Each of the two NULs
    // is shown separately.
    config.set_version_dir(std::string("a\0\0b", 4));
    expect_check(config, captured, nx::EC_BAD_CONFIG, "VersionDir: invalid value \"a\\0\\0b\"");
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
        // The umask is restored right after the call; EXPECT_NO_THROW does not return early, so
        // the restore always runs before the next case.
        const mode_t previous = ::umask(mask);
        EXPECT_NO_THROW(upd::check_update_config(config));
        ::umask(previous);
        EXPECT_TRUE(boost::filesystem::is_directory(update));
        // Mode 0700 even under 0277, where a plain mkdir with 0700 would leave 0400.
        EXPECT_EQ(0700u, tavik_test::file_mode(update));
    }
}

} // namespace
