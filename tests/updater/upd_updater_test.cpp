// Parts of the update run that need no mirror: the User-Agent text and the
// in-place unpacking of a downloaded packed copy.
#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "engine_test_util.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "upd_updater.h"
#include "upd_version.h"

namespace {

using namespace engine_test;
using namespace tavik_test;

TEST(UserAgent, NamesTheVersionAndTheInstalledApplications)
{
    const std::string prefix = std::string("TavikUpdate-Linux-") + upd_version;
    EXPECT_EQ(prefix + " ()", upd::make_user_agent(""));
    EXPECT_EQ(prefix + " (av 9; fw 2)", upd::make_user_agent("av 9; fw 2"));
}

std::vector<std::string> entries(const fs::path& dir)
{
    std::vector<std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Unpack, ReplacesThePackedCopyWithoutAnyOtherFile)
{
    boost::asio::io_service io;
    upd::updater_t updater(io);
    const std::string content = pseudo_random(300000, 5);
    // Names whose fixed ".tmp" sibling would be themselves or another file.
    for (const std::string name : {"engine.dat", "engine.tmp", "noext"}) {
        SCOPED_TRACE(name);
        temp_dir_t dir;
        write_file(dir / "engine.tmp", "another listed file");
        write_file(dir / name, lzma_pack(content));
        updater.unpack(dir / name);
        EXPECT_TRUE(read_file(dir / name) == content);
        EXPECT_EQ(0600u, file_mode(dir / name));
        if (name != "engine.tmp") {
            EXPECT_EQ("another listed file", read_file(dir / "engine.tmp"));
            std::vector<std::string> expected = {"engine.tmp", name};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(expected, entries(dir.path()));
        } else {
            EXPECT_EQ(std::vector<std::string>({"engine.tmp"}), entries(dir.path()));
        }
    }
}

TEST(Unpack, FailureLeavesNeitherThePackedCopyNorAnUnpackedOne)
{
    boost::asio::io_service io;
    upd::updater_t updater(io);
    temp_dir_t dir;
    write_file(dir / "a.dat", std::string(12, 'x'));
    log_capture_t log(4);
    try {
        updater.unpack(dir / "a.dat");
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(make_error_code(nx::EC_BAD_LZMA_FILE), e.code());
        EXPECT_STREQ("Invalid compressed file", e.what());
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

} // namespace
