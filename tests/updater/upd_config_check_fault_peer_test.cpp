// The way to the update directory as a local attacker sees it, on the real
// executable against an nginx mirror: parents and links that another user
// controls, zone directories open to others, and download directories that
// are live ones. Each is refused before anything is made, fetched or written.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/updater_process.h"

namespace {

namespace fs = boost::filesystem;
using tavik_test::entry_names;
using tavik_test::run_record_t;

const int timeout_ms = 30000;
const uid_t another_user = 65534;

// The test's own user, whoever runs it.
const uid_t self = static_cast<uid_t>(-1);

// One entry of a case's tree, made in order: a directory with exactly these
// permission bits, or a link to `link` ("/..." below the tree, anything else
// written as it stands, so relative to the link); either owned by `owner`.
struct node_t {
    const char* path;
    mode_t mode;
    uid_t owner = self;
    const char* link = nullptr;
};

uid_t owner_of(const node_t& node)
{
    return node.owner == self ? ::geteuid() : node.owner;
}

void make_tree(const fs::path& base, const std::vector<node_t>& nodes)
{
    for (const node_t& node : nodes) {
        const fs::path path = base / node.path;
        if (node.link) {
            fs::create_symlink(node.link[0] == '/' ? (base / node.link).string() : node.link, path);
            ASSERT_EQ(0, ::lchown(path.c_str(), owner_of(node), static_cast<gid_t>(-1)));
        } else {
            fs::create_directories(path);
            ASSERT_EQ(0, ::chmod(path.c_str(), node.mode));
            ASSERT_EQ(0, ::chown(path.c_str(), owner_of(node), static_cast<gid_t>(-1)));
        }
    }
}

// Every path below the tree, links not followed: what a run must not add to.
std::vector<std::string> whole_tree(const fs::path& base)
{
    std::vector<std::string> paths;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(it->path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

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

    engine_test::world_t w;
};

TEST_F(UpdateDirWay, WaysOthersControlAreRefusedBeforeAnythingIsMadeOrFetched)
{
    const char* const writable = ": writable by other users";
    const char* const owned = ": owned by another user";
    struct way_case_t {
        const char* name;
        std::vector<node_t> nodes;
        const char* update; // the update directory as configured, below the tree
        const char* at;     // below the tree: what the Error line names; nullptr: accepted
        const char* fault;
    };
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
    for (const way_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const bool needs_root = std::any_of(c.nodes.begin(), c.nodes.end(),
                                            [](const node_t& n) { return owner_of(n) != ::geteuid(); });
        if (needs_root && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] \"" << c.name << "\": giving a file to another user needs root\n";
            continue;
        }
        const fs::path base = tree(c.name);
        make_tree(base, c.nodes);
        const fs::path update = base / c.update;
        nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
        config.set_update_dir(update.string());
        const std::vector<std::string> before = whole_tree(base);
        const run_record_t result = run(config);
        if (c.at) {
            expect_refused(result, nx::EC_PERMISSION_DENIED,
                           "UpdateDir: " + quote_path((base / c.at).string()) + c.fault);
            EXPECT_EQ(before, whole_tree(base)) << "something was made";
        } else {
            EXPECT_EQ(0, result.status) << result.err;
            EXPECT_EQ(std::vector<std::string>({(update / "bases" / "a.dat").string()}), result.placed_sources())
                << "the copies keep the configured path";
            EXPECT_EQ("alpha", tavik_test::read_file(update / "bases" / "a.dat"));
        }
    }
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
        nx::UpdateConfig config = w.bases_process_config({w.mirror("m")});
        config.set_update_dir(update.string());
        c.configure(config, live);
        const std::vector<std::string> before = entry_names(live);
        const run_record_t result = run(config);
        expect_refused(result, nx::EC_BAD_CONFIG, "UpdateDir: " + quote_path(live.string()) + c.collision);
        EXPECT_EQ(before, entry_names(live));
        for (const std::string& name : live_names)
            EXPECT_EQ("live " + name, tavik_test::read_file_or_empty(live / name)) << name;
    }
}

} // namespace
