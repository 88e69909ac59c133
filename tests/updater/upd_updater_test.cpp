// Parts of the update run that need no mirror: the User-Agent text and the
// in-place unpacking of a downloaded packed copy.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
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
            EXPECT_EQ(expected, entry_names(dir.path()));
        } else {
            EXPECT_EQ(std::vector<std::string>({"engine.tmp"}), entry_names(dir.path()));
        }
    }
}

TEST(Unpack, FailureLeavesNeitherThePackedCopyNorAnUnpackedOne)
{
    boost::asio::io_service io;
    upd::updater_t updater(io);
    const std::string packed = lzma_pack(pseudo_random(200 * 1024, 3));
    struct failure_case_t {
        const char* name;
        std::string packed;
    };
    const std::vector<failure_case_t> cases = {
        {"no whole header", std::string(12, 'x')},
        {"cut short", packed.substr(0, packed.size() / 2)},
        {"garbage stream", packed.substr(0, 13) + std::string(4096, '\x55')},
    };
    for (const failure_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir_t dir;
        write_file(dir / "a.dat", c.packed);
        log_capture_t log(4);
        try {
            updater.unpack(dir / "a.dat");
            ADD_FAILURE() << "no error";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(make_error_code(nx::EC_BAD_LZMA_FILE), e.code());
            EXPECT_STREQ("Invalid compressed file", e.what());
        }
        EXPECT_TRUE(entry_names(dir.path()).empty());
    }
}

TEST(Unpack, InterruptionLeavesNeitherThePackedCopyNorAnUnpackedOne)
{
    boost::asio::io_service io;
    upd::updater_t updater(io);
    temp_dir_t dir;
    // Gigabytes of zeros unpack for seconds: the interruption comes in the middle.
    fs::copy_file(zeros_lzma(uint64_t(2) << 30), dir / "a.dat");
    bool interrupted = false;
    boost::thread worker([&] {
        try {
            updater.unpack(dir / "a.dat");
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    auto unpacking = [&] {
        boost::system::error_code ec;
        for (const std::string& name : entry_names(dir.path()))
            if (name != "a.dat" && fs::file_size(dir / name, ec) > 0 && !ec)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!unpacking() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    worker.interrupt();
    worker.join();
    EXPECT_TRUE(interrupted) << "the unpacking ran to its end";
    EXPECT_TRUE(entry_names(dir.path()).empty()) << ::testing::PrintToString(entry_names(dir.path()));
}

} // namespace
