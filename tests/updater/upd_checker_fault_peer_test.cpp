// The checksum cache and the hashing of local files under faults, in whole
// runs of the executable against an nginx mirror: foreign files at the cache's
// path, temporaries of saves that never ended, special files where a local file
// is listed, a termination signal in the middle of a large file, and a save on
// a full file system.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "configd_peer.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/updater_process.h"

namespace {

namespace fs = boost::filesystem;
using namespace tavik_test;

// Far beyond what a healthy run needs; a run that blocks shows as a child
// killed at the end of it (status -1).
const int timeout_ms = 30000;

// The bytes the checking pass set out to hash: the listed files that had no
// valid record in the cache.
uint32_t bytes_to_check(const run_record_t& run)
{
    for (const nx::Update2ConfigdMessage& m : run.messages)
        if (m.has_check())
            return m.check().bytes_to_check();
    ADD_FAILURE() << "no checking progress\n" << run.err;
    return UINT32_MAX;
}

using message_hook_t = std::function<void(const nx::Update2ConfigdMessage&, updater_process_t&)>;

// One run under the scripted daemon, which accepts the install request; the
// hook sees every message as it arrives.
run_record_t run_once(const nx::UpdateConfig& config, const message_hook_t& hook = message_hook_t())
{
    return run_updater(config, timeout_ms, configd_peer::install_response(), hook);
}

// A mirror of the bases zone that lists a base and the engine, both already
// up to date locally: a run hashes them and fetches nothing.
class CheckerFaultRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        world.publish("mirror", {{"a.avc", content_a}, {"engine.bin", content_engine}});
        write_file(world.local / "bases" / "a.avc", content_a);
        write_file(engine, content_engine);
    }

    nx::UpdateConfig config() const
    {
        return world.bases_process_config({world.mirror("mirror")}, nx::LOG_LEVEL_NOTICE);
    }

    std::string cache_line(const std::string& reason) const
    {
        return "Warning: Cache: " + quote_path(cache.string()) + ": " + reason + "\n";
    }

    engine_test::world_t world;
    const std::string content_a = engine_test::pseudo_random(200000, 11);
    const std::string content_engine = "engine, release 2\n";
    const uint32_t all_bytes = static_cast<uint32_t>(content_a.size() + content_engine.size());
    const fs::path engine = world.local / "engine.bin";
    const fs::path cache = world.update_dir / "tavik-update.cache";
};

// Binds a UNIX socket at the path and leaves its file behind.
void make_socket_file(const fs::path& path)
{
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(sock);
}

TEST_F(CheckerFaultRun, ForeignFilesAtTheCachePathAreNeverWrittenThroughAndAreReplaced)
{
    // Anything the updater may write: the link must be replaced, not followed.
    const fs::path outside = world.root / "outside";
    const std::string precious = "precious, not a cache\n";
    write_file(outside, precious);
    struct case_t {
        const char* name;
        std::function<void()> plant;
        std::string line; // logged when the cache is loaded; empty: not checked
    };
    const std::vector<case_t> cases = {
        {"link to a file outside", [&] { fs::create_symlink(outside, cache); }, ""},
        // Opening a FIFO without a writer for reading waits for one forever.
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(cache.c_str(), 0600)); }, cache_line("open: not a regular file")},
    };
    engine_test::settle();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(cache);
        c.plant();
        const run_record_t first = run_once(config());
        EXPECT_EQ(0, first.status) << first.err;
        EXPECT_TRUE(first.install_requested());
        EXPECT_EQ(all_bytes, bytes_to_check(first));
        if (!c.line.empty()) {
            EXPECT_NE(first.err.find(c.line), std::string::npos) << first.err;
        }
        EXPECT_EQ(precious, read_file(outside));
        EXPECT_EQ(fs::regular_file, fs::symlink_status(cache).type());
        EXPECT_EQ(0600u, file_mode(cache));
        EXPECT_EQ(2, engine_test::read_cache(cache).crcs_size());

        const run_record_t second = run_once(config());
        EXPECT_EQ(0, second.status) << second.err;
        EXPECT_EQ(0u, bytes_to_check(second)) << "the saved cache did not vouch for the files";
    }
}

TEST_F(CheckerFaultRun, TemporariesOfKilledSavesAreRemovedNothingElse)
{
    // What a run killed in the middle of a save leaves, and what merely looks alike.
    const fs::path outside = world.root / "outside";
    write_file(outside, "precious\n");
    write_file(world.update_dir / "tavik-update.cache.aB3xY9", "stale save");
    fs::create_symlink(outside, world.update_dir / "tavik-update.cache.Zz0Q7k");
    const std::vector<std::string> kept = {
        "tavik-update.cache.tmp",     "tavik-update.cache.aB3xY9z", "tavik-update.cache.aB3-Y9",
        "tavik-update.cacheXaB3xY9",  "notes~abc123",               "other.aB3xY9",
    };
    for (const std::string& name : kept)
        write_file(world.update_dir / name, name);

    const run_record_t run = run_once(config());
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.update_dir / "tavik-update.cache.aB3xY9")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.update_dir / "tavik-update.cache.Zz0Q7k")));
    EXPECT_EQ("precious\n", read_file(outside)) << "the link was followed";
    for (const std::string& name : kept)
        EXPECT_EQ(name, read_file_or_empty(world.update_dir / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache))) << "the cache is saved as ever";
}

TEST_F(CheckerFaultRun, SpecialFileAsTheEngineEndsTheRunAtOnceWithAnIoError)
{
    struct case_t {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<case_t> cases = {
        // Blocks an open for reading until a writer comes.
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(engine.c_str(), 0600)); }},
        {"socket", [&] { make_socket_file(engine); }},
        // Never ends.
        {"link to a device", [&] { fs::create_symlink("/dev/zero", engine); }},
    };
    const std::string line = "Error: SHA256: " + quote_path(engine.string()) + ": open: not a regular file\n";
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        world.forget_downloads();
        fs::remove(engine);
        c.plant();
        const run_record_t run = run_once(config());
        EXPECT_EQ(nx::EC_IO_ERROR, run.status) << run.err;
        EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        EXPECT_FALSE(run.install_requested());
        const upd::Cache saved = engine_test::read_cache(cache);
        for (const upd::FileCrc& crc : saved.crcs())
            EXPECT_NE(engine.string(), crc.path()) << "a digest was kept for the special file";
    }
}

TEST_F(CheckerFaultRun, TerminationInTheMiddleOfALargeFileIsPrompt)
{
    // Sparse: minutes of hashing that take no room on disk.
    fs::remove(engine);
    const int fd = ::open(engine.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::ftruncate(fd, off_t(256) << 30));
    ::close(fd);

    // "a.avc" sorts first: the step that reports it hashed starts the engine.
    std::chrono::steady_clock::time_point signalled;
    const run_record_t run = run_once(config(), [&](const nx::Update2ConfigdMessage& m, updater_process_t& updater) {
        if (m.has_check() && m.check().bytes_checked() == content_a.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            signalled = std::chrono::steady_clock::now();
            updater.child.signal(SIGTERM);
        }
    });
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_NE(std::chrono::steady_clock::time_point(), signalled) << "the engine was never hashed\n" << run.err;
    EXPECT_EQ(nx::EC_APP_TERMINATED, run.status) << run.err;
    EXPECT_NE(run.err.find("Notice: Termination signal received, exiting...\n"), std::string::npos) << run.err;
    EXPECT_FALSE(run.install_requested());
    EXPECT_LT(took, std::chrono::seconds(20)) << "the whole file takes minutes";
}

// Keeps a file system mounted for the length of a test.
struct unmount_at_end_t {
    fs::path point;
    ~unmount_at_end_t()
    {
        if (::umount(point.c_str()) != 0)
            ::umount2(point.c_str(), MNT_DETACH);
    }
};

TEST_F(CheckerFaultRun, FailedSaveOnAFullFileSystemKeepsThePreviousCache)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs as the update directory needs root";
    if (::mount("tavik-test", world.update_dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const unmount_at_end_t mounted{world.update_dir};
    engine_test::settle();

    const run_record_t first = run_once(config());
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_EQ(all_bytes, bytes_to_check(first));
    const std::string saved = read_file(cache);

    // More new files than the old cache's page holds records for: truncating
    // the old cache in place would free too little for the new one.
    std::vector<engine_test::published_t> files = {{"a.avc", content_a}, {"engine.bin", content_engine}};
    uint32_t new_bytes = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string name = "new_" + std::to_string(i) + ".avc";
        const std::string content = "base " + std::to_string(i) + "\n";
        files.emplace_back(name, content, false, true);
        write_file(world.local / "bases" / name, content);
        new_bytes += static_cast<uint32_t>(content.size());
    }
    world.publish("mirror", files);
    engine_test::settle();
    const fs::path filler = world.update_dir / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int full = errno;
    ::close(fd);
    ASSERT_EQ(ENOSPC, full);

    const run_record_t failed = run_once(config());
    EXPECT_EQ(0, failed.status) << failed.err;
    EXPECT_EQ(new_bytes, bytes_to_check(failed));
    EXPECT_NE(failed.err.find(cache_line("write: No space left on device")), std::string::npos) << failed.err;
    EXPECT_EQ(saved, read_file(cache)) << "the previous cache was not kept whole";
    for (fs::directory_iterator it(world.update_dir), end; it != end; ++it)
        EXPECT_TRUE(it->path() == cache || it->path() == filler || it->path().filename() == "bases")
            << "left behind: " << it->path();

    fs::remove(filler);
    const run_record_t next = run_once(config());
    EXPECT_EQ(0, next.status) << next.err;
    EXPECT_EQ(new_bytes, bytes_to_check(next)) << "more than the failed save's digests was lost";
}

} // namespace
