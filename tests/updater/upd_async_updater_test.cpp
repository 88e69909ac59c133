// The async updater's hand-over without mirrors: failures as codes on the
// owner's thread, logging, and shutdown while the worker waits on the network.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_util.h"
#include "engine_test_util.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/scripted_server.h"
#include "support/signed_files.h"
#include "update_config.pb.h"

namespace {

using namespace engine_test;
using namespace tavik_test;

// Every path lies under dir, and the bases zone is on. Its mirror list is read from dir/bases.msl,
// which each test writes when it needs it.
nx::UpdateConfig config_in(const temp_dir_t& dir)
{
    nx::UpdateConfig c;
    c.set_update_dir(dir.path().string());
    c.set_virus_base_dir(dir.path().string());
    c.set_core_engine_path((dir / "engine").string());
    c.set_base_installed(true);
    c.set_base_update_enabled(true);
    c.set_base_msl_path((dir / "bases.msl").string());
    return c;
}

// Counts the lines at level 4, the level the cases check as the async updater's Error line.
int error_lines(tavik_test::recording_log_t& log)
{
    int n = 0;
    for (const tavik_test::log_line_t& line : log.take())
        n += line.level == 4;
    return n;
}

TEST(AsyncUpdater, FailuresArriveAsTheRunsCodeOnTheOwnersThread)
{
    temp_dir_t dir;
    struct case_t {
        const char* name;
        std::function<void(nx::UpdateConfig&)> setup;
        nx::ErrorCode code;
        std::string error_line; // the async updater's own Error line; empty for none
    };
    // First case: a signed list holding only an empty line gives no mirrors. Second case: the same
    // list plus a custom list path of 5000 characters, whose "File name too long" failure arrives
    // as a standard exception and is mapped to EC_UNEXPECTED_ERROR.
    const std::vector<case_t> cases = {
        {"no mirrors: a bare code, logged by nobody",
         [&](nx::UpdateConfig&) { write_file(dir / "bases.msl", test::sign_msl("\n")); }, nx::EC_NO_UPDATE_SERVERS,
         ""},
        {"a standard exception: logged with its text and mapped",
         [&](nx::UpdateConfig& c) {
             write_file(dir / "bases.msl", test::sign_msl("\n"));
             c.set_base_custom_msl_path((dir / std::string(5000, 'n')).string());
         },
         nx::EC_UNEXPECTED_ERROR, "status: File name too long: \"" + (dir / std::string(5000, 'n')).string() + "\""},
    };
    for (const case_t& k : cases) {
        SCOPED_TRACE(k.name);
        nx::UpdateConfig c = config_in(dir);
        k.setup(c);
        // run_to_end catches the ErrorCode that io.run rethrows from the worker's hand-over, so
        // thrown and code carry the failure while finished stays false.
        log_capture_t log(3);
        owner_t owner;
        {
            upd::async_updater_t async(owner.io);
            owner.connect(async);
            async.start(c);
            // An ASSERT ends the whole test on the deadline, skipping any remaining cases.
            ASSERT_TRUE(owner.run_to_end());
        }
        EXPECT_TRUE(owner.thrown);
        EXPECT_EQ(k.code, owner.code);
        EXPECT_FALSE(owner.finished);
        if (k.error_line.empty()) {
            EXPECT_EQ(0, error_lines(*log));
        } else {
            EXPECT_TRUE(log->has(4, k.error_line)) << log->dump();
        }
    }
}

TEST(AsyncUpdater, RunWithoutZonesReportsBothStagesThenFinishes)
{
    temp_dir_t dir;
    nx::UpdateConfig c = config_in(dir);
    c.set_base_installed(false);
    owner_t owner;
    {
        upd::async_updater_t async(owner.io);
        owner.connect(async);
        async.start(c);
        // A second start while the first worker is running throws an ErrorCode; the first run
        // still reaches its finished signal below.
        EXPECT_THROW(async.start(c), nx::ErrorCode); // one worker at a time
        ASSERT_TRUE(owner.run_to_end());
    }
    // With no zone on, both stages report zero totals, and the download stage reports an empty
    // file name.
    EXPECT_EQ(std::vector<std::string>({"checking 0 0", "downloading 0 0 ", "finished"}), owner.events);
    EXPECT_FALSE(owner.thrown);
}

TEST(AsyncUpdater, DestructionWhileTheWorkerWaitsOnTheNetworkEndsItQuietly)
{
    temp_dir_t dir;
    // The mirror reads the request head and then stays silent, so the worker blocks on its read.
    // The network timeout of 600000 ms (ten minutes) keeps the worker from giving up on its own.
    tavik_test::scripted_server_t mirror({tavik_test::scripted_server_t::silence()});
    nx::UpdateConfig c = config_in(dir);
    write_file(dir / "bases.msl", test::make_signed_msl({"http://127.0.0.1:" + std::to_string(mirror.port()) + "/m"}));
    c.set_network_timeout(600000);
    log_capture_t log(0);
    owner_t owner;
    auto started = std::chrono::steady_clock::now();
    {
        upd::async_updater_t async(owner.io);
        owner.connect(async);
        async.start(c);
        // Polls for up to 20 seconds until the mirror has recorded the worker's request head, so
        // the worker is known to be waiting on the network when async is destroyed.
        while (mirror.heads().empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(1u, mirror.heads().size());
    }
    // Destruction must end the blocked worker long before its 600-second timeout; this bound also
    // covers the polling above.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // poll returns the number of handlers it ran; zero shows that ending the worker posted no
    // signal or code to the owner.
    EXPECT_EQ(0u, owner.io.poll()); // the worker posted nothing
    EXPECT_TRUE(log->has(0, "async_updater_t::~async_updater_t: shutting down worker thread..."));
    EXPECT_EQ(0, error_lines(*log));
    // No cache was loaded, so none was written.
    EXPECT_FALSE(fs::exists(dir / "tavik-update.cache"));
}

TEST(AsyncUpdater, DestructionWithoutAStartOnlyLogs)
{
    owner_t owner;
    // The shutdown line counts once with a capture at level 0 and not at all with a capture at
    // level 1.
    for (int level : {0, 1}) {
        log_capture_t log(level);
        { upd::async_updater_t async(owner.io); }
        EXPECT_EQ(level == 0 ? 1 : 0,
                  log->count(0, "async_updater_t::~async_updater_t: shutting down worker thread..."));
    }
}

} // namespace
