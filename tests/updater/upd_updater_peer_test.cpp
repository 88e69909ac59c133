// Whole update runs against nginx mirrors: what is requested and in which
// order, the three results, the error of a failed run, progress and the cache.
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine_world.h"

namespace {

using namespace engine_test;
using step_t = std::tuple<uint32_t, uint32_t, uint32_t, std::string>;

std::vector<std::string> paths_of(const std::vector<request_t>& requests)
{
    std::vector<std::string> out;
    for (const request_t& r : requests)
        out.push_back(r.path);
    return out;
}

class UpdaterPeerTest : public ::testing::Test {
protected:
    world_t world;
};

TEST_F(UpdaterPeerTest, RequestsListsFirstThenTimestampThenPackedCopiesWithPlainFallback)
{
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        world_t w;
        w.publish("m1", {{"timestamp", "20240101"},
                         {"a.dat", "alpha"},
                         {"b.dat", "beta", /*packed=*/false},
                         {"c.dat", std::string(100000, 'c')}});
        w.publish("m2", {{"v.txt", "version 2"}});
        nx::UpdateConfig c = w.config();
        c.set_base_installed(true);
        c.set_base_update_enabled(true);
        c.set_base_msl_path(w.write_msl("bases.msl", {w.mirror("m1", https)}).string());
        c.set_version_installed(true);
        c.set_version_update_enabled(true);
        c.set_version_msl_path(w.write_msl("version.msl", {w.mirror("m2", https)}).string());

        run_result_t r = w.run(c);
        ASSERT_EQ(nx::EC_OK, r.code);
        const std::vector<request_t> expected = {
            {"/m1/version.lst", 200}, {"/m2/version.lst", 200}, {"/m1/timestamp", 200},
            {"/m1/a.dat.lzma", 200},  {"/m1/b.dat.lzma", 404},  {"/m1/b.dat", 200},
            {"/m1/c.dat.lzma", 200},  {"/m2/v.txt.lzma", 200},
        };
        EXPECT_EQ(expected, w.requests());

        const fs::path bases = w.update_dir / "bases", version = w.update_dir / "version";
        const std::vector<std::tuple<std::string, std::string, std::string>> items = {
            {(w.local / "bases" / "timestamp").string(), (bases / "timestamp").string(), "20240101"},
            {(w.local / "bases" / "a.dat").string(), (bases / "a.dat").string(), "alpha"},
            {(w.local / "bases" / "b.dat").string(), (bases / "b.dat").string(), "beta"},
            {(w.local / "bases" / "c.dat").string(), (bases / "c.dat").string(), std::string(100000, 'c')},
            {(w.local / "version" / "v.txt").string(), (version / "v.txt").string(), "version 2"},
        };
        ASSERT_EQ(items.size(), r.items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(std::get<0>(items[i]), r.items[i].destination);
            EXPECT_EQ(std::get<1>(items[i]), r.items[i].source);
            EXPECT_EQ(sha256_of(std::get<2>(items[i])), r.items[i].sha256);
            EXPECT_TRUE(read_file(r.items[i].source) == std::get<2>(items[i])) << r.items[i].source;
            EXPECT_EQ(0600u, file_mode(r.items[i].source));
        }
        // Nothing but the fetched copies in the download directories.
        std::size_t entries = 0;
        for (const fs::path& d : {bases, version})
            for (fs::directory_iterator it(d), end; it != end; ++it)
                ++entries;
        EXPECT_EQ(items.size(), entries);
    }
}

} // namespace
