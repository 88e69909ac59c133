// Whole update runs of the real executable under a scripted configuration
// daemon: mirrors served by nginx, directly and through squid with Digest
// authorisation over HTTPS, and a mirror that never answers for the shutdown
// paths.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "configd_peer.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/scripted_server.h"
#include "support/updater_process.h"

namespace {

namespace fs = boost::filesystem;

// Passed to run_updater and to updater_process_t::finish as the bound on each whole run.
const int timeout_ms = 60000;

// Sends the configuration, records every message and answers the install request.
tavik_test::run_record_t run_once(const nx::UpdateConfig& config, const nx::Configd2UpdateMessage& answer)
{
    // The answer is sent back as the daemon's reply to the updater's install request.
    return tavik_test::run_updater(config, timeout_ms, answer);
}

nx::UpdateConfig bases_config(const engine_test::world_t& world, const std::string& msl)
{
    nx::UpdateConfig config = world.config();
    config.set_log_level(nx::LOG_LEVEL_NOTICE);
    // Logging to stderr at Notice level puts the version and exit lines into run.err, where the
    // tests search for them.
    config.mutable_actual_log()->set_type(nx::Log::STDERR);
    config.set_base_installed(true);
    config.set_base_update_enabled(true);
    config.set_base_msl_path(msl);
    // Empty custom and version list paths leave the base list as the only mirror list configured.
    config.set_base_custom_msl_path("");
    config.set_version_msl_path("");
    return config;
}

// Checking progress first, then download progress, then the one install
// request last; counts never go back and the last download step names no file.
void expect_protocol_order(const std::vector<nx::Update2ConfigdMessage>& messages)
{
    // An ASSERT here returns only from this helper, so callers guard their own use of
    // messages.back().
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().tag(), nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
    bool downloading = false;
    uint32_t checked = 0, processed = 0;
    int requests = 0;
    const nx::UpdateDownloadProgress* last_download = nullptr;
    for (const nx::Update2ConfigdMessage& m : messages) {
        if (m.tag() == nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST) {
            ++requests;
            continue;
        }
        if (m.has_check()) {
            EXPECT_FALSE(downloading) << "checking progress after the downloads began";
            // Byte counts must never decrease and must never exceed the total announced in the
            // same message.
            EXPECT_GE(m.check().bytes_checked(), checked);
            EXPECT_LE(m.check().bytes_checked(), m.check().bytes_to_check());
            checked = m.check().bytes_checked();
        }
        if (m.has_download()) {
            downloading = true;
            EXPECT_GE(m.download().files_processed(), processed);
            EXPECT_LE(m.download().files_processed(), m.download().files_to_process());
            processed = m.download().files_processed();
            // The pointer stays valid because messages is const and outlives this loop.
            last_download = &m.download();
        }
    }
    EXPECT_EQ(requests, 1);
    ASSERT_NE(last_download, nullptr);
    // The final download message must report every file processed and no file still in progress.
    EXPECT_EQ(last_download->files_processed(), last_download->files_to_process());
    EXPECT_FALSE(last_download->has_current_file());
}

class WholeRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 300000 pseudo-random bytes from seed 7 make a large file to download.
        content_a = engine_test::pseudo_random(300000, 7);
        // Locally, b.avc holds release 1 against release 2 published, up.avc matches, old.tmp
        // matches the "*.tmp" pattern passed to publish, and a.avc and c.avc are missing.
        world.publish("mirror", {{"timestamp", "201404232016\n", false, true},
                                 {"a.avc", content_a},
                                 {"b.avc", "bee, release 2\n", false, true},
                                 {"c.avc", "sea, release 2\n", true, false},
                                 {"up.avc", "unchanged\n"}},
                      {"*.tmp"});
        const fs::path bases = world.local / "bases";
        tavik_test::write_file(bases / "b.avc", "bee, release 1\n");
        tavik_test::write_file(bases / "up.avc", "unchanged\n");
        tavik_test::write_file(bases / "old.tmp", "left over\n");
    }

    // What a run against the published mirror must ask the daemon to do.
    void expect_request(const nx::InstallRequest& install)
    {
        // Downloads land under update_dir/bases, and their destinations are the matching paths
        // under local/bases.
        const fs::path bases = world.local / "bases", download = world.update_dir / "bases";
        // Comparing as a set ignores order; only timestamp's first place is checked separately.
        std::set<std::pair<std::string, std::string>> placed;
        for (const nx::InstallItem& item : install.to_place())
            placed.insert({item.source(), item.destination()});
        const std::set<std::pair<std::string, std::string>> expected = {
            {(download / "timestamp").string(), (bases / "timestamp").string()},
            {(download / "a.avc").string(), (bases / "a.avc").string()},
            {(download / "b.avc").string(), (bases / "b.avc").string()},
            {(download / "c.avc").string(), (bases / "c.avc").string()},
        };
        EXPECT_EQ(placed, expected);
        // Guards to_place(0) against an empty list.
        ASSERT_GT(install.to_place_size(), 0);
        EXPECT_EQ(install.to_place(0).source(), (download / "timestamp").string()) << "timestamp comes first";
        EXPECT_EQ(std::vector<std::string>(install.to_remove().begin(), install.to_remove().end()),
                  std::vector<std::string>{(bases / "old.tmp").string()});
        EXPECT_EQ(std::vector<std::string>(install.up_to_date().begin(), install.up_to_date().end()),
                  std::vector<std::string>{(bases / "up.avc").string()});
        // The downloaded copies are the published files, unpacked.
        EXPECT_EQ(tavik_test::read_file(download / "a.avc"), content_a);
        EXPECT_EQ(tavik_test::read_file(download / "c.avc"), "sea, release 2\n");
    }

    engine_test::world_t world;
    std::string content_a;
};

TEST_F(WholeRun, DirectFromNginx)
{
    const fs::path msl = world.write_msl("base.msl", {world.mirror("mirror")});
    const tavik_test::run_record_t run = run_once(bases_config(world, msl.string()), configd_peer::install_response());
    EXPECT_EQ(run.status, 0) << run.err;
    expect_protocol_order(run.messages);
    // Guarded because a failed ASSERT in expect_protocol_order does not stop this test.
    if (!run.messages.empty())
        expect_request(run.messages.back().install());
    // The version ends with the published timestamp 201404232016 minus its first two digits.
    EXPECT_NE(run.err.find("Notice: Update 9.0.0.0.1404232016\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Notice: Exit with status 0 (Success)\n"), std::string::npos) << run.err;

    // The daemon's failure is the run's: its code and its text.
    const std::string what = "cannot replace the bases";
    // The same world is run again; the daemon now refuses the install with a code and a text.
    const tavik_test::run_record_t refused = run_once(bases_config(world, msl.string()),
                                             configd_peer::install_response(nx::EC_PERMISSION_DENIED, &what));
    // The process exit status is the daemon's error code, which the log shows as 24.
    EXPECT_EQ(refused.status, nx::EC_PERMISSION_DENIED);
    EXPECT_NE(refused.err.find("Error: Update installation failed: cannot replace the bases\n"
                               "Notice: Exit with status 24 (Permission denied)\n"),
              std::string::npos)
        << refused.err;
}

TEST_F(WholeRun, HttpsThroughSquidWithDigest)
{
    // The password contains a colon, so the credentials must survive Digest authorisation intact.
    tavik_test::squid_peer_t proxy(tavik_test::squid_peer_t::auth_digest, "updater", "s3cret:pass");
    const fs::path msl = world.write_msl("base.msl", {world.mirror("mirror", true)});
    nx::UpdateConfig config = bases_config(world, msl.string());
    nx::Proxy* p = config.mutable_proxy();
    p->set_type(nx::Proxy::PROXY_TYPE_HTTP);
    p->set_host("127.0.0.1");
    p->set_port(proxy.port());
    p->set_user("updater");
    p->set_password("s3cret:pass");
    const tavik_test::run_record_t run = run_once(config, configd_peer::install_response());
    EXPECT_EQ(run.status, 0) << run.err;
    expect_protocol_order(run.messages);
    if (!run.messages.empty())
        expect_request(run.messages.back().install());

    // The mirror is reached only through the proxy: refused credentials leave
    // the zone without a version list.
    p->set_password("wrong");
    const tavik_test::run_record_t refused = run_once(config, configd_peer::install_response());
    EXPECT_EQ(refused.status, nx::EC_NO_UPDATE_SERVERS) << refused.err;
    // No message reaches the daemon, because the run fails before checking begins.
    EXPECT_TRUE(refused.messages.empty());
}

// A mirror that accepts the request for the version list and never answers,
// with a network timeout far beyond the test's patience.
class HangingRun : public ::testing::Test {
protected:
    // Both scripted connections stay silent; the second exists only so that an unexpected second
    // worker would also hang, and SecondConfigurationIsRefused checks that it never connects.
    HangingRun() : server({tavik_test::scripted_server_t::silence(), tavik_test::scripted_server_t::silence()}) {}

    void start()
    {
        const fs::path msl =
            world.write_msl("base.msl", {"http://127.0.0.1:" + std::to_string(server.port()) + "/mirror"});
        nx::UpdateConfig config = bases_config(world, msl.string());
        // Debug level brings out the worker shutdown line that expect_in_order looks for.
        config.set_log_level(nx::LOG_LEVEL_DEBUG);
        // A 600-second network timeout means that only an interruption can end the run within the
        // 20-second bounds below.
        config.set_network_timeout(600000);
        configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 5 ms for up to 30 s, until the server has seen a request head, so that
        // signals arrive while the download is in progress.
        while (server.heads().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(server.heads().empty()) << "the worker never reached the mirror";
    }
    // Runs to the end; the time it took shows that the download was abandoned.
    int finish(std::chrono::milliseconds& took)
    {
        const auto begin = std::chrono::steady_clock::now();
        // finish waits at most timeout_ms for the process to exit.
        const int status = updater.finish(timeout_ms);
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return status;
    }
    // Each line occurs, in this order.
    void expect_in_order(const std::vector<std::string>& lines)
    {
        std::size_t at = 0;
        for (const std::string& line : lines) {
            const std::size_t found = updater.err.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\n--- in ---\n" << updater.err;
            // The search resumes at the newline after the match, so each line must begin after the
            // previous one ends.
            at = found + line.size();
        }
    }

    engine_test::world_t world;
    tavik_test::scripted_server_t server;
    tavik_test::updater_process_t updater;
};

TEST_F(HangingRun, TerminationSignalsInterruptAndJoinTheWorker)
{
    start();
    // SIGHUP is sent first and SIGTERM 100 ms later; both count as termination signals, and the
    // run must still end with status 107.
    updater.child.signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    updater.child.signal(SIGTERM);
    std::chrono::milliseconds took{};
    EXPECT_EQ(finish(took), 107);
    // Far below the 600-second network timeout, which shows the blocked download was interrupted
    // and the worker joined.
    EXPECT_LT(took.count(), 20000);
    expect_in_order({"Notice: Termination signal received, exiting...",
                     "Debug: async_updater_t::~async_updater_t: shutting down worker thread...",
                     "Notice: Exit with status 107 (Process terminated by signal)"});
}

TEST_F(HangingRun, InterruptSignalToo)
{
    start();
    updater.child.signal(SIGINT);
    std::chrono::milliseconds took{};
    EXPECT_EQ(finish(took), 107);
    EXPECT_LT(took.count(), 20000);
    expect_in_order({"Notice: Termination signal received, exiting...",
                     "Notice: Exit with status 107 (Process terminated by signal)"});
}

TEST_F(HangingRun, SecondConfigurationIsRefused)
{
    start();
    nx::UpdateConfig config;
    // An empty configuration sent while the first run is still waiting on the silent mirror.
    configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
    std::chrono::milliseconds took{};
    EXPECT_EQ(finish(took), 1);
    EXPECT_LT(took.count(), 20000);
    // A single connection shows the refused configuration never started a second worker.
    EXPECT_EQ(server.connections(), 1) << "no second worker reached the mirror";
    expect_in_order({"Error: Monitor: USE_CONTEXT: unexpected message, an update run is already under way",
                     "Debug: async_updater_t::~async_updater_t: shutting down worker thread...",
                     "Notice: Exit with status 1 (Error on monitor channel)"});
}

} // namespace
