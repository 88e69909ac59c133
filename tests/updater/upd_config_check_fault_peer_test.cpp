// The way to the update directory as a local attacker sees it, on the real
// executable against an nginx mirror: parents and links that another user
// controls, zone directories open to others, and download directories that
// are live ones. Each is refused before anything is made, fetched or written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/scripted_server.h"
#include "support/updater_process.h"
#include "upd_utils.h"

namespace {

namespace fs = boost::filesystem;
using tavik_test::entry_names;
using tavik_test::run_record_t;

const int timeout_ms = 30000;
const uid_t another_user = 65534;

// The test's own user, whoever runs it.
const uid_t self = static_cast<uid_t>(-1);

// One entry of a case's tree, made in order: a directory with exactly these
// permission bits, an empty file when the mode has S_IFREG too, or a link to
// `link` ("/..." below the tree, anything else written as it stands, so
// relative to the link); either owned by `owner`.
struct node_t {
    std::string path;
    mode_t mode;
    uid_t owner = self;
    std::string link = std::string();
};

uid_t owner_of(const node_t& node)
{
    return node.owner == self ? ::geteuid() : node.owner;
}

// Each entry is made in the directory reached a name at a time through
// descriptors, so that a tree may go deeper than a path can name.
void make_tree(const fs::path& base, const std::vector<node_t>& nodes)
{
    for (const node_t& node : nodes) {
        const fs::path path(node.path);
        fd_guard_t dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (const fs::path& name : path.parent_path())
            dir.reset(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_LE(0, dir.get()) << node.path;
        const std::string name = path.filename().string();
        if (!node.link.empty()) {
            const std::string target = node.link[0] == '/' ? (base / node.link).string() : node.link;
            ASSERT_EQ(0, ::symlinkat(target.c_str(), dir.get(), name.c_str())) << node.path;
        } else {
            if (S_ISREG(node.mode))
                ASSERT_LE(0, fd_guard_t(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                                 0600)).get())
                    << node.path;
            else
                ASSERT_EQ(0, ::mkdirat(dir.get(), name.c_str(), 0700)) << node.path;
            ASSERT_EQ(0, ::fchmodat(dir.get(), name.c_str(), node.mode & 07777, 0)) << node.path;
        }
        ASSERT_EQ(0, ::fchownat(dir.get(), name.c_str(), owner_of(node), static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW))
            << node.path;
    }
}

bool needs_another_user(const std::vector<node_t>& nodes)
{
    return std::any_of(nodes.begin(), nodes.end(), [](const node_t& n) { return owner_of(n) != ::geteuid(); });
}

// Every path below the tree, links not followed, a file's with its bytes:
// what a run must not add to or change.
std::vector<std::string> whole_tree(const fs::path& base)
{
    std::vector<std::string> paths;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const bool file = fs::is_regular_file(it->symlink_status(ec));
        paths.push_back(it->path().string() + (file ? ": " + tavik_test::read_file(it->path()) : std::string()));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A way whose path without links passes PATH_MAX by far: the link "l" leads
// down 9 names of 250 characters to the link "m", which leads down 9 more to
// "end". Both links are relative, so each target stays short.
struct deep_way_t {
    std::vector<node_t> nodes;
    std::string end; // below the tree, without links
};

deep_way_t deep_way(mode_t end_mode, uid_t end_owner)
{
    const std::string name(250, 'n');
    deep_way_t way;
    std::string down; // the 9 names, as a link's target holds them
    const auto go_down = [&](std::string path) {
        down.clear();
        for (int i = 0; i < 9; ++i) {
            path += "/" + name;
            down += (i ? "/" : "") + name;
            way.nodes.push_back({path, 0755});
        }
        return path;
    };
    way.nodes.push_back({"d", 0755});
    const std::string middle = go_down("d");
    way.nodes.push_back({"l", 0, self, "d/" + down + "/m"});
    way.nodes.push_back({middle + "/m", 0, self, down + "/end"});
    way.end = go_down(middle) + "/end";
    way.nodes.push_back({way.end, end_mode, end_owner});
    return way;
}

// A mirror at the moment it is asked: runs `on_request`, then answers with
// the file published at the requested path below `www` (404 when none).
tavik_test::scripted_server_t::action_t answer_from(const fs::path& www, const std::function<void()>& on_request)
{
    return [www, on_request](tavik_test::scripted_peer_t& peer) {
        const std::string head = peer.read_head();
        if (head.empty())
            return;
        on_request();
        // "GET http://host:port/path HTTP/1.1": the path of the absolute target.
        const std::string::size_type start = head.find(' ') + 1;
        const std::string target = head.substr(start, head.find(' ', start) - start);
        const std::string::size_type origin = target.find("://");
        const fs::path file = www / target.substr(origin == std::string::npos ? 0 : target.find('/', origin + 3));
        const bool found = fs::is_regular_file(file);
        const std::string body = found ? tavik_test::read_file(file) : std::string();
        peer.write(std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
}

// Spins rather than sleeps: between fork and _exit only async-signal-safe
// calls are allowed, and no sleep among them has this resolution.
void spin_for(long us)
{
    timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    do
        ::clock_gettime(CLOCK_MONOTONIC, &now);
    while ((now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000 < us);
}

// Another user's process that, until it is killed or the test is gone,
// swaps a link of its own at `name` in the directory open at `dir`: to
// `first`, then none, to `second`, then none, and again. Killed and reaped
// when it goes out of scope, whatever the test's outcome.
class link_swapper_t {
public:
    link_swapper_t(int dir, const char* name, const std::string& first, const std::string& second)
    {
        const char* const targets[] = {first.c_str(), second.c_str()};
        const pid_t parent = ::getpid();
        pid = ::fork();
        if (pid != 0)
            return;
        // Async-signal-safe calls only: fork copied one thread of a process that may hold more.
        if (::setgid(another_user) != 0 || ::setuid(another_user) != 0)
            ::_exit(1);
        for (int i = 0; ::getppid() == parent; i ^= 1) {
            ::symlinkat(targets[i], dir, name);
            // Making a link takes far longer than removing one: held this
            // long, a lookup meets it about as often as it meets nothing,
            // and many swaps still fall within each run's check.
            spin_for(50);
            ::unlinkat(dir, name, 0);
        }
        ::_exit(0);
    }
    ~link_swapper_t()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    link_swapper_t(const link_swapper_t&) = delete;
    link_swapper_t& operator=(const link_swapper_t&) = delete;

    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid;
};

// Whether a link of `owner`'s shows at `name` in `dir` within five seconds.
bool link_seen(int dir, const char* name, uid_t owner)
{
    for (int i = 0; i < 5000; ++i) {
        struct stat st;
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) && st.st_uid == owner)
            return true;
        ::usleep(1000);
    }
    return false;
}

const char* const writable = ": writable by other users";
const char* const owned = ": owned by another user";

struct way_case_t {
    const char* name;
    std::vector<node_t> nodes;
    const char* update; // the update directory as configured, below the tree
    const char* at;     // below the tree: what the Error line names; nullptr: accepted
    const char* fault;
};

class UpdateDirWay : public ::testing::Test {
protected:
    void SetUp() override { w.publish("m", {{"a.dat", "alpha"}}); }

    // One case's own tree, fresh.
    fs::path tree(const char* name)
    {
        const fs::path base = w.root / "cases" / name;
        fs::create_directories(base);
        return base;
    }

    // A run against the mirror "m", its copies made in `update`.
    nx::UpdateConfig config_for(const fs::path& update)
    {
        nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
        config.set_update_dir(update.string());
        return config;
    }

    run_record_t run(const nx::UpdateConfig& config)
    {
        w.requests();
        return tavik_test::run_updater(config, timeout_ms);
    }

    void expect_refused(const run_record_t& run, int status, const std::string& line)
    {
        EXPECT_EQ(status, run.status) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("Error: " + line + "\n")) << run.err;
        EXPECT_FALSE(run.install_requested());
        EXPECT_TRUE(w.requests().empty()) << "nothing fetched";
    }

    static bool skipped_without_root(const char* name, bool gives_to_another_user)
    {
        if (!gives_to_another_user || ::geteuid() == 0)
            return false;
        std::cout << "[  SKIPPED ] \"" << name << "\": giving a file to another user needs root\n";
        return true;
    }

    // One way to the update directory: refused with the Error line naming
    // `at`, nothing made; or accepted, the copies keeping the configured path.
    void expect_way(const way_case_t& c)
    {
        SCOPED_TRACE(c.name);
        if (skipped_without_root(c.name, needs_another_user(c.nodes)))
            return;
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, c.nodes));
        const fs::path update = base / c.update;
        nx::UpdateConfig config = config_for(update);
        const std::vector<std::string> before = whole_tree(base);
        // Read through the configured path: a way deeper than PATH_MAX is out of whole_tree's reach.
        const std::vector<std::string> beside_update = entry_names(update.parent_path());
        const run_record_t result = run(config);
        if (c.at) {
            expect_refused(result, nx::EC_PERMISSION_DENIED,
                           "UpdateDir: " + quote_path((base / c.at).string()) + c.fault);
            EXPECT_EQ(before, whole_tree(base)) << "something was made";
            EXPECT_EQ(beside_update, entry_names(update.parent_path())) << "something was made";
        } else {
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_EQ(std::vector<std::string>({(update / "bases" / "a.dat").string()}), result.placed_sources())
                << "the copies keep the configured path";
            EXPECT_EQ("alpha", tavik_test::read_file(update / "bases" / "a.dat"));
        }
    }

    engine_test::world_t w;
};

TEST_F(UpdateDirWay, WaysOthersControlAreRefusedBeforeAnythingIsMadeOrFetched)
{
    const std::vector<way_case_t> cases = {
        // Parents of the update directory.
        {"parent of another user's", {{"x", 0755, another_user}}, "x/update", "x", owned},
        {"parent all may write", {{"x", 0777}}, "x/update", "x", writable},
        {"parent others may write, no sticky bit", {{"x", 0703}}, "x/update", "x", writable},
        {"grandparent all may write", {{"x", 0777}, {"x/y", 0755}}, "x/y/update", "x", writable},
        {"sticky parent of another user's", {{"x", 01777, another_user}}, "x/update", "x", owned},
        {"sticky parent, root's", {{"x", 01777, 0}}, "x/update", nullptr, nullptr},
        {"parent the group may write", {{"x", 0775}}, "x/update", nullptr, nullptr},
        // Links on the way to it.
        {"through a link to a trusted directory", {{"real", 0755}, {"link", 0, self, "real"}}, "link/update", nullptr,
         nullptr},
        {"the update directory a link to a trusted one", {{"real", 0700}, {"update", 0, self, "/real"}}, "update",
         nullptr, nullptr},
        {"through a link into another user's directory",
         {{"other", 0755, another_user}, {"other/dir", 0755}, {"link", 0, self, "/other/dir"}}, "link/update", "other",
         owned},
        {"through another user's link in a sticky directory",
         {{"real", 0755}, {"shared", 01777, 0}, {"shared/link", 0, another_user, "/real"}}, "shared/link/update",
         "shared/link", owned},
        {"through a link to a link into a directory all may write",
         {{"open", 0777}, {"open/dir", 0755}, {"sub", 0755}, {"sub/next", 0, self, "../open/dir"},
          {"link", 0, self, "sub/next"}},
         "link/update", "open", writable},
        // Zone directories in it.
        {"zone directory all may write", {{"update", 0700}, {"update/bases", 0777}}, "update", "update/bases", writable},
        {"zone directory all may write, sticky", {{"update", 0700}, {"update/bases", 01777}}, "update", "update/bases",
         writable},
        {"zone directory of another user's", {{"update", 0700}, {"update/bases", 0700, another_user}}, "update",
         "update/bases", owned},
        {"zone directory a link into another user's directory",
         {{"other", 0755, another_user}, {"other/zone", 0700}, {"update", 0700}, {"update/bases", 0, self, "/other/zone"}},
         "update", "other", owned},
        {"zone directory a link to a sticky directory all may write",
         {{"shared", 01777, 0}, {"update", 0700}, {"update/bases", 0, self, "/shared"}}, "update", "update/bases",
         writable},
    };
    for (const way_case_t& c : cases)
        expect_way(c);
}

TEST_F(UpdateDirWay, WaysAreFollowedAsTheKernelDoesNameByName)
{
    const deep_way_t deep_open = deep_way(0777, another_user);
    const deep_way_t deep_private = deep_way(0700, self);
    const std::vector<way_case_t> cases = {
        // ".." is looked up in the directory it leaves: whoever owns that one
        // may move it elsewhere, and ".." with it.
        {"up from another user's directory", {{"shared", 01777, 0}, {"shared/x", 0755, another_user}},
         "shared/x/../update", "shared/x", owned},
        {"up from a directory of root's", {{"shared", 01777, 0}, {"shared/x", 0755, 0}}, "shared/x/../update", nullptr,
         nullptr},
        // No limit on how long the way grows once its links are followed.
        {"past PATH_MAX into a directory all may write", deep_open.nodes, "l/update", deep_open.end.c_str(), writable},
        {"past PATH_MAX into a private directory", deep_private.nodes, "l/update", nullptr, nullptr},
    };
    for (const way_case_t& c : cases)
        expect_way(c);
}

TEST_F(UpdateDirWay, DownloadDirectoryThatIsALiveOneIsRefused)
{
    // Every live directory holds a listed file with other bytes, a file of a
    // temporary's shape and the cache's name: a run would replace, sweep or
    // overwrite them.
    const std::vector<std::string> live_names = {"a.dat", "notes~abc123", "tavik-update.cache"};
    struct live_case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&, const fs::path& live)> configure;
        const char* download; // below the update directory: the directory named; "": the update directory
        const char* collision;
    };
    const std::vector<live_case_t> cases = {
        {"the bases directory as the bases download directory",
         [](nx::UpdateConfig& c, const fs::path& live) { c.set_virus_base_dir(live.string()); }, "bases",
         ": the same directory as VirusBaseDir"},
        {"the engine's directory as the version download directory",
         [](nx::UpdateConfig& c, const fs::path& live) { c.set_core_engine_path((live / "engine.bin").string()); },
         "version", ": the directory of CoreEnginePath"},
        {"a mirror list's directory as the nxs download directory",
         [](nx::UpdateConfig& c, const fs::path& live) {
             fs::copy_file(c.base_msl_path(), live / "base.msl");
             c.set_base_msl_path((live / "base.msl").string());
         },
         "nxs", ": the directory of BaseMslPath"},
        {"the update directory is the bases directory",
         [](nx::UpdateConfig& c, const fs::path& live) { c.set_virus_base_dir(live.string()); }, "",
         ": the same directory as VirusBaseDir"},
    };
    for (const live_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = tree(c.name);
        const fs::path update = base / "update";
        make_tree(base, {{"update", 0700}});
        const fs::path live = *c.download ? update / c.download : update;
        if (*c.download)
            make_tree(update, {{c.download, 0755}});
        for (const std::string& name : live_names)
            tavik_test::write_file(live / name, "live " + name);
        nx::UpdateConfig config = config_for(update);
        c.configure(config, live);
        const std::vector<std::string> before = entry_names(live);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG, "UpdateDir: " + quote_path(live.string()) + c.collision);
        EXPECT_EQ(before, entry_names(live));
        for (const std::string& name : live_names)
            EXPECT_EQ("live " + name, tavik_test::read_file_or_empty(live / name)) << name;
    }
}

TEST_F(UpdateDirWay, ZoneEntriesAndLiveFilesAreJudgedWhereTheyLead)
{
    struct entry_case_t {
        const char* name;
        std::vector<node_t> nodes;      // the update directory is "update"
        std::vector<node_t> on_request; // made by the mirror the moment it is first asked
        std::function<void(nx::UpdateConfig&, const fs::path& base)> configure;
        const char* at; // below the tree: the download directory the Error line names
        const char* fault;
    };
    const std::vector<entry_case_t> cases = {
        // A zone entry that leads to no directory: what it would lead to by
        // the time the copies are written is not known at the check.
        {"a zone link to nothing yet, made another user's once the mirror is asked",
         {{"shared", 01777, 0}, {"update", 0700}, {"update/bases", 0, self, "/shared/zone"}},
         {{"shared/zone", 0777, another_user}}, nullptr, "update/bases", ": No such file or directory"},
        {"a zone entry that is a file", {{"update", 0700}, {"update/version", S_IFREG | 0600}}, {}, nullptr,
         "update/version", ": Not a directory"},
        {"a zone link to itself", {{"update", 0700}, {"update/nxs", 0, self, "nxs"}}, {}, nullptr, "update/nxs",
         ": Too many levels of symbolic links"},
        // Live files by way of links from outside the update directory: where
        // they lie counts, not where the configured path names them.
        {"the engine a link to a file in a download directory",
         {{"update", 0700}, {"update/bases", 0700}, {"live", 0755}, {"live/engine.bin", 0, self, "/update/bases/engine.bin"}},
         {},
         [](nx::UpdateConfig& c, const fs::path& base) {
             tavik_test::write_file(base / "update/bases/engine.bin", "live engine");
             c.set_core_engine_path((base / "live/engine.bin").string());
         },
         "update/bases", ": the directory of CoreEnginePath"},
        {"the mirror list a link to a list in a download directory",
         {{"update", 0700}, {"update/bases", 0700}, {"live", 0755}, {"live/base.msl", 0, self, "/update/bases/base.msl"}},
         {},
         [](nx::UpdateConfig& c, const fs::path& base) {
             fs::copy_file(c.base_msl_path(), base / "update/bases/base.msl");
             c.set_base_msl_path((base / "live/base.msl").string());
         },
         "update/bases", ": the directory of BaseMslPath"},
    };
    for (const entry_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (skipped_without_root(c.name, needs_another_user(c.nodes) || needs_another_user(c.on_request)))
            continue;
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, c.nodes));
        // The list, then the packed copy and the plain one: all a run would ask for.
        tavik_test::scripted_server_t mirror({answer_from(w.www, [&] { make_tree(base, c.on_request); }),
                                              answer_from(w.www, [] {}), answer_from(w.www, [] {})});
        nx::UpdateConfig config =
            w.bases_process_config({"http://127.0.0.1:" + std::to_string(mirror.port()) + "/m"});
        config.set_update_dir((base / "update").string());
        if (c.configure)
            c.configure(config, base);
        const std::vector<std::string> before = whole_tree(base);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG, "UpdateDir: " + quote_path((base / c.at).string()) + c.fault);
        EXPECT_EQ(0, mirror.connections()) << "the mirror was asked";
        EXPECT_EQ(before, whole_tree(base)) << "something was made or changed";
    }
}

TEST_F(UpdateDirWay, UpdateDirectoryIsNeverMadeBehindALinkSwappedOnTheWay)
{
    // Another user keeps swapping "shared/a" between nothing and links to
    // root's directories: one private, one holding an "upd" of its own. Each
    // run meets the link (refused) or the missing name (nothing to make in).
    const char* const name = "a link swapped on the way";
    if (skipped_without_root(name, true))
        return;
    const fs::path base = tree(name);
    ASSERT_NO_FATAL_FAILURE(
        make_tree(base, {{"shared", 01777, 0}, {"priv", 0700, 0}, {"priv2", 0755, 0}, {"priv2/upd", 0755, 0}}));
    const fs::path update = base / "shared/a/upd";
    nx::UpdateConfig config = config_for(update);
    const std::map<int, std::string> lines = {
        {nx::EC_PERMISSION_DENIED, "Error: UpdateDir: " + quote_path((base / "shared/a").string()) + owned + "\n"},
        {nx::EC_BAD_CONFIG,
         "Error: UpdateDir creation: " + quote_path(update.string()) + ": No such file or directory\n"},
    };
    const fd_guard_t shared(::open((base / "shared").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_LE(0, shared.get());
    const link_swapper_t swapper(shared.get(), "a", (base / "priv").string(), (base / "priv2").string());
    ASSERT_TRUE(link_seen(shared.get(), "a", another_user)) << "the other user's process swaps nothing";

    std::map<int, int> runs_by_status;
    std::vector<std::string> faults; // one line each, run by run
    for (int i = 0; i < 150; ++i) {
        const run_record_t result = run(config);
        const std::string at = "run " + std::to_string(i) + ": ";
        ++runs_by_status[result.status];
        const auto line = lines.find(result.status);
        if (line == lines.end() || result.err.find(line->second) == std::string::npos) {
            const std::string::size_type error = std::min(result.err.find("Error: "), result.err.size());
            faults.push_back(at + "status " + std::to_string(result.status) + ", " +
                             result.err.substr(error, result.err.find('\n', error) - error));
        }
        if (result.install_requested() || !w.requests().empty())
            faults.push_back(at + "fetched or installed");
        // Put back after a fault, so that each run meets the same tree.
        if (!entry_names(base / "priv").empty()) {
            faults.push_back(at + "made in priv");
            fs::remove_all(base / "priv/upd");
        }
        struct stat st;
        if (::stat((base / "priv2/upd").c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) {
            faults.push_back(at + "priv2/upd changed");
            ::chmod((base / "priv2/upd").c_str(), 0755);
        }
    }
    EXPECT_TRUE(swapper.running()) << "the other user's process ended early";
    EXPECT_LT(0, runs_by_status[nx::EC_PERMISSION_DENIED]) << "no run met the link";
    EXPECT_LT(0, runs_by_status[nx::EC_BAD_CONFIG]) << "no run found the name missing";
    EXPECT_EQ(std::vector<std::string>(), faults);
}

TEST_F(UpdateDirWay, NulInAPathIsRefusedBeforeAnythingIsOpened)
{
    using namespace std::string_literals;
    // A system call reads a path up to its NUL, a walk over the whole text
    // reads on: here into "tmp", and past it to the private "priv".
    struct nul_case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&, const std::string& value)> set;
        std::string below; // the value below the tree, with a real NUL
        const char* shown; // `below` as the Error line writes it
        const char* refusal; // the Error line up to the quoted value
    };
    const std::vector<nul_case_t> cases = {
        {"the update directory", [](nx::UpdateConfig& c, const std::string& v) { c.set_update_dir(v); },
         "tmp\0/../priv/upd"s, "tmp\\0/../priv/upd", "UpdateDir: invalid value "},
        {"a live file", [](nx::UpdateConfig& c, const std::string& v) { c.set_core_engine_path(v); },
         "tmp\0/../priv/engine.bin"s, "tmp\\0/../priv/engine.bin", "CoreEnginePath: invalid value "},
        {"a directory setting that may be left out",
         [](nx::UpdateConfig& c, const std::string& v) { c.set_nxs_dir(v); },
         "tmp\0/../priv"s, "tmp\\0/../priv", "NxsDir: invalid value "},
        {"the log file",
         [](nx::UpdateConfig& c, const std::string& v) {
             c.mutable_actual_log()->set_type(nx::Log::FILE);
             c.mutable_actual_log()->set_path(v);
         },
         "update.log\0x"s, "update.log\\0x", "log option: Invalid configuration: "},
    };
    for (const nul_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, {{"tmp", 0755}, {"priv", 0700}}));
        nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
        c.set(config, base.string() + "/" + c.below);
        const std::vector<std::string> before = whole_tree(base);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG, c.refusal + ("\"" + base.string() + "/" + c.shown + "\""));
        EXPECT_EQ(before, whole_tree(base)) << "something was made";
    }
}

TEST_F(UpdateDirWay, ZoneDirectoriesAreApart)
{
    // A zone's copies, its sweep of temporaries and its mask lines would
    // reach into whatever directory the zone directory is.
    struct apart_case_t {
        const char* name;
        std::vector<node_t> nodes;
        const char* update; // the update directory as configured, below the tree
        const char* zone;   // below the update directory: the zone the Error line names
        const char* other;  // below the tree ("": the tree itself): the directory it is the same as
    };
    const std::vector<apart_case_t> cases = {
        {"bases a link to the version directory",
         {{"update", 0700}, {"update/version", 0700}, {"update/bases", 0, self, "version"}}, "update", "bases",
         "update/version"},
        {"bases a link to the update directory", {{"update", 0700}, {"update/bases", 0, self, "."}}, "update", "bases",
         "update"},
        {"bases a link to the update directory's parent", {{"update", 0700}, {"update/bases", 0, self, ".."}},
         "update", "bases", ""},
        {"bases a link to a directory further up the way",
         {{"x", 0755}, {"x/update", 0700}, {"x/update/bases", 0, self, "../.."}}, "x/update", "bases", ""},
        {"a later zone the update directory",
         {{"update", 0700}, {"update/bases", 0700}, {"update/version", 0, self, "."}}, "update", "version", "update"},
        // Zones in their order; each compared with the update directory, then
        // the other zones, then the way.
        {"nxs a link to bases", {{"update", 0700}, {"update/bases", 0700}, {"update/nxs", 0, self, "bases"}}, "update",
         "bases", "update/nxs"},
        {"bases and version both the update directory",
         {{"update", 0700}, {"update/bases", 0, self, "."}, {"update/version", 0, self, "."}}, "update", "bases",
         "update"},
        {"bases and version both the parent",
         {{"update", 0700}, {"update/bases", 0, self, ".."}, {"update/version", 0, self, ".."}}, "update", "bases",
         "update/version"},
    };
    for (const apart_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, c.nodes));
        const fs::path update = base / c.update;
        nx::UpdateConfig config = config_for(update);
        const std::vector<std::string> before = whole_tree(base);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG,
                       "UpdateDir: " + quote_path((update / c.zone).string()) + ": the same directory as " +
                           quote_path(*c.other ? (base / c.other).string() : base.string()));
        EXPECT_EQ(before, whole_tree(base)) << "something was made or changed";
    }
    expect_way({"zone directory a link to a private directory apart",
                {{"zone", 0700}, {"update", 0700}, {"update/bases", 0, self, "/zone"}}, "update", nullptr, nullptr});
}

TEST_F(UpdateDirWay, LivePlaceInAZoneNotMadeYetIsRefusedOnTheFirstRun)
{
    // The run would make the zone directory and then write into it: the live
    // place would be a download directory from the first run on.
    struct unmade_case_t {
        const char* name;
        std::vector<node_t> nodes; // the update directory "update" has no zone directory
        std::function<void(nx::UpdateConfig&, const fs::path& base)> configure;
        const char* zone;
        const char* collision;
    };
    const std::vector<unmade_case_t> cases = {
        {"the version directory where bases will be", {{"update", 0700}},
         [](nx::UpdateConfig& c, const fs::path& base) { c.set_version_dir((base / "update/bases").string()); },
         "bases", ": the same directory as VersionDir"},
        {"the bases directory where version will be", {{"update", 0700}},
         [](nx::UpdateConfig& c, const fs::path& base) { c.set_virus_base_dir((base / "update/version").string()); },
         "version", ": the same directory as VirusBaseDir"},
        {"the engine a link to a file in bases",
         {{"update", 0700}, {"live", 0755}, {"live/engine.bin", 0, self, "/update/bases/core.bin"}},
         [](nx::UpdateConfig& c, const fs::path& base) { c.set_core_engine_path((base / "live/engine.bin").string()); },
         "bases", ": the directory of CoreEnginePath"},
    };
    for (const unmade_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, c.nodes));
        nx::UpdateConfig config = config_for(base / "update");
        c.configure(config, base);
        const std::vector<std::string> before = whole_tree(base);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG,
                       "UpdateDir: " + quote_path((base / "update" / c.zone).string()) + c.collision);
        EXPECT_EQ(before, whole_tree(base)) << "a zone directory was made";
    }
}

TEST_F(UpdateDirWay, LogFileIsOpenedThroughACheckedWay)
{
    struct log_case_t {
        const char* name;
        std::vector<node_t> nodes; // besides the sticky "shared" and root's "closed/root.log"
        const char* log;           // below the tree: the log file as configured
        const char* at;            // below the tree: what the Error line names; nullptr: accepted
        const char* fault;
        const char* written;       // accepted: the file that takes the run's lines
    };
    const std::vector<log_case_t> cases = {
        {"another user's link to root's file", {{"shared/update.log", 0, another_user, "/closed/root.log"}},
         "shared/update.log", "shared/update.log", owned, nullptr},
        {"another user's file all may write", {{"shared/update.log", S_IFREG | 0666, another_user}},
         "shared/update.log", "shared/update.log", owned, nullptr},
        {"root's link to another user's file all may write",
         {{"shared/other.log", S_IFREG | 0666, another_user}, {"closed/update.log", 0, 0, "/shared/other.log"}},
         "closed/update.log", "shared/other.log", owned, nullptr},
        {"a directory on the way all may write", {{"open", 0777}}, "open/update.log", "open", writable, nullptr},
        {"root's link to a file in a closed directory", {{"shared/update.log", 0, 0, "/closed/root.log"}},
         "shared/update.log", nullptr, nullptr, "closed/root.log"},
        {"a new file in the sticky directory", {}, "shared/update.log", nullptr, nullptr, "shared/update.log"},
    };
    for (const log_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (skipped_without_root(c.name, true))
            continue;
        const fs::path base = tree(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree(base, {{"shared", 01777, 0}, {"closed", 0700, 0}}));
        tavik_test::write_file(base / "closed/root.log", "root's own line\n");
        ASSERT_EQ(0, ::chmod((base / "closed/root.log").c_str(), 0600));
        ASSERT_NO_FATAL_FAILURE(make_tree(base, c.nodes));
        nx::UpdateConfig config = config_for(base / "update");
        config.mutable_actual_log()->set_type(nx::Log::FILE);
        config.mutable_actual_log()->set_path((base / c.log).string());
        const std::vector<std::string> before = whole_tree(base);
        const std::string written_before = c.written ? tavik_test::read_file_or_empty(base / c.written) : "";
        const run_record_t result = run(config);
        if (c.at) {
            expect_refused(result, nx::EC_PERMISSION_DENIED,
                           "ActualLog: " + quote_path((base / c.at).string()) + c.fault);
            EXPECT_EQ(before, whole_tree(base)) << "something was written or made";
        } else {
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_EQ(std::vector<std::string>({(base / "update/bases/a.dat").string()}), result.placed_sources());
            const std::string file = tavik_test::read_file(base / c.written);
            EXPECT_EQ(written_before, file.substr(0, written_before.size())) << "appended to";
            EXPECT_NE(std::string::npos, file.find("Notice: Update 9.0.0.0.1404232016\n")) << file;
            EXPECT_EQ(std::string::npos, result.err.find("Notice: Update")) << result.err;
        }
    }
}

// Supervisors and containers collect a program's lines from its standard
// error. The kernel's links to it hold no path ("pipe:[123]", "<file>
// (deleted)"): the lines go where open(2) of the same name sends them.
TEST_F(UpdateDirWay, LogFileOnAStandardStreamIsWhatOpenGives)
{
    // Started with `err` as its standard error, the run logs to `log`.
    int runs = 0;
    const auto run_on = [&](const char* log, int err) {
        nx::UpdateConfig config = config_for(tree(("run " + std::to_string(++runs)).c_str()) / "update");
        config.mutable_actual_log()->set_type(nx::Log::FILE);
        config.mutable_actual_log()->set_path(log);
        configd_peer::process_options_t options;
        options.stderr_fd = err;
        w.requests();
        run_record_t result;
        tavik_test::updater_process_t updater(options);
        configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
        result.messages = tavik_test::answer_run(updater.channel(), timeout_ms);
        result.status = updater.finish(timeout_ms);
        return result;
    };
    const auto expect_run_logged = [](const run_record_t& result, const std::string& lines) {
        EXPECT_EQ(0, result.status) << lines;
        EXPECT_TRUE(result.install_requested());
        EXPECT_NE(std::string::npos, lines.find("Notice: Update 9.0.0.0.1404232016\n")) << lines;
        EXPECT_NE(std::string::npos, lines.find("Notice: Exit with status 0 (Success)\n")) << lines;
    };
    for (const char* log : {"/dev/stderr", "/proc/self/fd/2", "/dev/fd/2"}) {
        SCOPED_TRACE(log);
        int ends[2];
        ASSERT_EQ(0, ::pipe2(ends, O_CLOEXEC));
        fd_guard_t read_end(ends[0]);
        fd_guard_t write_end(ends[1]);
        std::string lines;
        std::thread reader([&] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0)
                lines.append(buffer, static_cast<std::size_t>(n));
        });
        run_record_t result;
        {
            const fd_guard_t given(write_end.release());
            result = run_on(log, given.get());
        }
        reader.join();
        expect_run_logged(result, lines);
    }
    // A file removed after it was opened: its lines are appended to it, and
    // nothing is made under the name the kernel shows for it.
    const fs::path dir = tree("removed");
    const fs::path file = dir / "err.log";
    const fd_guard_t err(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_LE(0, err.get());
    write_all(err.get(), "before\n", 7);
    ASSERT_EQ(0, ::unlink(file.c_str()));
    const run_record_t result = run_on("/dev/stderr", err.get());
    std::string lines(1 << 20, '\0');
    const ssize_t n = ::pread(err.get(), &lines[0], lines.size(), 0);
    ASSERT_LE(0, n);
    lines.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(0u, lines.find("before\n")) << "appended to";
    expect_run_logged(result, lines);
    EXPECT_EQ(std::vector<std::string>(), entry_names(dir)) << "something was made beside it";
}

} // namespace
