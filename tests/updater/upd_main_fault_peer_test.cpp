// Faults of the real process that once ended it by a signal, kept it running
// after a termination signal, or let a mirror or a proxy decide how much
// memory it takes: a closed standard error, a file-size limit, termination
// while a huge copy unpacks, a packed copy asking for a huge dictionary, an
// endless response head and an oversized version list.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "configd_peer.h"
#include "engine_world.h"
#include "support/files.h"
#include "support/scripted_server.h"
#include "support/updater_process.h"

namespace {

namespace fs = boost::filesystem;
using steady = std::chrono::steady_clock;

const std::string binary = TAVIK_BINARY_DIR "/tavik-update";
const int timeout_ms = 60000;

// Whatever a mirror or a proxy sends, a whole run stays below this.
const long memory_bound_kb = 64 * 1024;
// AddressSanitizer's shadow memory and quarantine inflate the resident size of
// every process: under it the memory bound cannot be measured.
#if defined(__SANITIZE_ADDRESS__)
const bool memory_measurable = false;
#else
const bool memory_measurable = true;
#endif

// How a child ended, as wait4 reaps it.
struct ended_t {
    int status = -1;     // exit status, 128 plus the signal, or -1 when it outlived the timeout
    long max_rss_kb = 0; // peak resident memory
};

// Resident memory of this process now. A child's peak as wait4 reports it
// starts from what its parent held when it forked.
long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return 0;
}

ended_t reap(pid_t pid, int timeout_ms)
{
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        struct rusage usage {};
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss};
        if (done < 0 && errno != EINTR)
            return {};
        if (steady::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A disposition set to "ignore" survives fork and exec: the child must start
// from the default, so that only the program's own handling keeps it alive.
void default_fault_signals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

// The daemon's side of one run: the configuration, every message recorded, the
// install request answered; then the child reaped with its peak memory.
struct run_t {
    ended_t ended;
    long parent_kb = 0; // this process's resident memory when the child forked
    std::vector<nx::Update2ConfigdMessage> messages;
    std::string err;

    bool asked_to_install() const { return tavik_test::install_requested(messages); }
};

void converse(configd_peer::child_t& child, const nx::UpdateConfig& config, run_t& run,
              const std::function<void()>& after_config = nullptr)
{
    configd_peer::send_message(child.channel(), configd_peer::use_context(config));
    if (after_config)
        after_config();
    run.messages = tavik_test::answer_run(child.channel(), timeout_ms);
    run.ended = reap(child.pid(), timeout_ms);
}

run_t run_updater(const nx::UpdateConfig& config, const std::function<void(pid_t)>& before_config = nullptr,
                  const std::function<void()>& after_config = nullptr)
{
    run_t run;
    run.parent_kb = resident_kb();
    tavik_test::updater_process_t updater;
    if (before_config)
        before_config(updater.child.pid());
    converse(updater.child, config, run, after_config);
    run.err = tavik_test::read_file_or_empty(updater.dir / "stderr");
    return run;
}

void expect_memory_bounded(const run_t& run)
{
    if (!memory_measurable) {
        std::cout << "[   NOTE   ] peak resident memory not checked under AddressSanitizer\n";
        return;
    }
    ASSERT_LT(run.parent_kb, memory_bound_kb) << "the test itself holds too much to measure its child";
    EXPECT_GT(run.ended.max_rss_kb, 0);
    EXPECT_LT(run.ended.max_rss_kb, memory_bound_kb) << "peak resident memory in KiB";
}

class FaultRun : public ::testing::Test {
protected:
    nx::UpdateConfig config_for(const std::vector<std::string>& mirrors)
    {
        return world.bases_process_config(mirrors, nx::LOG_LEVEL_NOTICE);
    }
    nx::UpdateConfig mirror_config() { return config_for({world.mirror("mirror")}); }

    std::string exit_line(int status, const std::string& text)
    {
        return "Notice: Exit with status " + std::to_string(status) + " (" + text + ")\n";
    }

    engine_test::world_t world;
};

TEST(FaultCommandLine, ClosedStandardErrorIsAStatusNotADeath)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    std::string path = binary, bogus = "--bogus";
    char* argv[] = {&path[0], &bogus[0], nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        default_fault_signals();
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(fds[1], 2) < 0)
            ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(fds[1]);
    EXPECT_EQ(reap(pid, timeout_ms).status, 125) << "128 + 13 is a death by SIGPIPE";
}

TEST_F(FaultRun, RunWhoseStandardErrorReaderWentAwayEndsWithItsStatusAndCache)
{
    world.publish("mirror", {{"a.avc", "alpha\n"}});
    const fs::path fifo = world.root / "stderr.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read end lets the child's open go through; it is closed before the
    // first line is written.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    default_fault_signals();
    configd_peer::child_t child;
    configd_peer::process_options_t options;
    options.stderr_path = fifo.string();
    child.start(binary, {}, options);
    ASSERT_TRUE(configd_peer::wait_signals_caught(child.pid(), {SIGHUP, SIGINT, SIGTERM}, timeout_ms));
    ::close(reader);

    run_t run;
    converse(child, mirror_config(), run);
    EXPECT_EQ(run.ended.status, 0) << "128 + 13 is a death by SIGPIPE";
    EXPECT_TRUE(run.asked_to_install());
    EXPECT_TRUE(fs::exists(world.update_dir / "tavik-update.cache"));
}

TEST_F(FaultRun, DownloadBeyondTheFileSizeLimitIsAStatusNotADeath)
{
    world.publish("mirror", {{"big.avc", engine_test::pseudo_random(3 << 20, 5)}});
    default_fault_signals();
    const run_t run = run_updater(mirror_config(), [](pid_t pid) {
        const struct rlimit limit = {1 << 20, 1 << 20};
        ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0);
    });
    EXPECT_EQ(run.ended.status, 125) << "128 + 25 is a death by SIGXFSZ\n" << run.err;
    EXPECT_NE(run.err.find("Error: File too large\n" + exit_line(125, "Unexpected error")), std::string::npos)
        << run.err;
    EXPECT_FALSE(run.asked_to_install());
}

// The file that a packed copy is being unpacked into, once it holds bytes:
// whatever lies beside the copy in its download directory.
fs::path unpacking_sibling(const fs::path& packed)
{
    boost::system::error_code ec;
    for (fs::directory_iterator it(packed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() != packed && fs::file_size(it->path(), ec) > 0 && !ec)
            return it->path();
    }
    return fs::path();
}

TEST_F(FaultRun, TerminationWhileAHugeCopyUnpacksIsPrompt)
{
    const uint64_t unpacked = uint64_t(2) << 30;
    // Never checked: the run is to end long before the digest could be taken.
    world.publish("mirror", {{"huge.avc", "", false, false, std::string(64, '0')}});
    fs::copy_file(tavik_test::zeros_lzma(unpacked), world.www / "mirror" / "huge.avc.lzma");
    const fs::path packed = world.update_dir / "bases" / "huge.avc";

    double rate = 0; // unpacked bytes a second, measured before the signal
    uint64_t left = 0;
    steady::time_point signalled;
    tavik_test::updater_process_t updater;
    run_t run;
    converse(updater.child, mirror_config(), run, [&] {
        const auto deadline = steady::now() + std::chrono::seconds(30);
        fs::path sibling;
        while ((sibling = unpacking_sibling(packed)).empty() && steady::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(sibling.empty()) << "the unpacking never began";
        const auto begun = steady::now();
        const uint64_t first = fs::file_size(sibling);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        boost::system::error_code ec;
        const uint64_t done = fs::file_size(sibling, ec);
        ASSERT_FALSE(ec) << "the unpacking ended before the signal";
        signalled = steady::now();
        updater.child.signal(SIGTERM);
        rate = static_cast<double>(done - first) / std::chrono::duration<double>(signalled - begun).count();
        left = unpacked - done;
    });
    const double took = std::chrono::duration<double>(steady::now() - signalled).count();
    run.err = tavik_test::read_file(updater.dir / "stderr");

    EXPECT_EQ(run.ended.status, 107) << run.err;
    EXPECT_NE(run.err.find("Notice: Termination signal received, exiting...\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(exit_line(107, "Process terminated by signal")), std::string::npos) << run.err;
    EXPECT_FALSE(run.asked_to_install());
    // Unpacking what was left would take left / rate seconds: the end came in
    // a small part of that.
    ASSERT_GT(rate, 0);
    EXPECT_LT(took, 0.25 * static_cast<double>(left) / rate) << "unpacking " << rate << " bytes/s";
}

TEST_F(FaultRun, PackedCopyAskingForAHugeDictionaryFallsBackToThePlainCopy)
{
    // Zeros unpack into every page of the dictionary they are given: taken as
    // it comes, the header below would make the run resident far beyond the bound.
    const uint64_t size = 96 << 20;
    std::string packed = tavik_test::read_file(tavik_test::zeros_lzma(size));
    for (int i = 1; i <= 4; ++i)
        packed[i] = '\xff';
    world.publish("mirror", {{"zeros.avc", std::string(size, '\0'), false, true}});
    tavik_test::write_file(world.www / "mirror" / "zeros.avc.lzma", packed);

    const run_t run = run_updater(mirror_config());
    EXPECT_EQ(run.ended.status, 0) << run.err;
    EXPECT_TRUE(run.asked_to_install());
    EXPECT_NE(run.err.find("Error: Unpacking lzma: dictionary size too large\n"), std::string::npos) << run.err;
    EXPECT_EQ(world.requests(), (std::vector<engine_test::request_t>{{"/mirror/version.lst", 200},
                                                                      {"/mirror/zeros.avc.lzma", 200},
                                                                      {"/mirror/zeros.avc", 200}}));
    EXPECT_EQ(fs::file_size(world.update_dir / "bases" / "zeros.avc"), size);
    expect_memory_bounded(run);
}

TEST_F(FaultRun, EndlessResponseHeadIsMalformed)
{
    // 100 header lines of nearly 1 MiB each, every one within the line limit.
    const std::string line = "X: " + std::string((1 << 20) - 8, 'a') + "\r\n";
    tavik_test::scripted_server_t server({[&line](tavik_test::scripted_peer_t& peer) {
        peer.read_head();
        peer.write("HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 100; ++i)
            peer.write(line);
        peer.write("\r\n");
    }});
    nx::UpdateConfig config = config_for({"http://127.0.0.1:" + std::to_string(server.port()) + "/mirror"});
    config.set_log_level(nx::LOG_LEVEL_DEBUG);
    const run_t run = run_updater(config);
    EXPECT_EQ(run.ended.status, nx::EC_NO_UPDATE_SERVERS) << run.err;
    EXPECT_NE(run.err.find("Debug: http_connection_t::handle_read: can't parse http response header\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(server.connections(), 1);
    expect_memory_bounded(run);
}

TEST_F(FaultRun, LargeVersionListsAreRefusedWithinTheMemoryBound)
{
    // The list is fetched into memory, up to 16 MiB; what passes goes to the
    // grammar whole. Each list is written piece by piece: a child's measured
    // peak starts from what the test holds when it forks.
    const std::size_t cap = 16 << 20;
    struct case_t {
        const char* name;
        std::string opening;
        std::string line; // repeated, the last one cut, up to the size
        std::size_t size;
    };
    const std::vector<case_t> cases = {
        {"one byte over the limit", "", std::string(4096, 'v'), cap + 1},
        {"at the limit, a list that never ends", "[TavikUpdateList]\r\n[1]\r\n", "+a.avc, 00, 1\r\n", cap},
    };
    const nx::UpdateConfig config = mirror_config();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out((world.www / "mirror" / "version.lst").c_str(), std::ios::binary | std::ios::trunc);
            out << c.opening;
            for (std::size_t size = c.opening.size(); size < c.size; size += c.line.size())
                out.write(c.line.data(), static_cast<std::streamsize>(std::min(c.line.size(), c.size - size)));
            ASSERT_TRUE(out.flush());
        }
        const run_t run = run_updater(config);
        EXPECT_EQ(run.ended.status, nx::EC_NO_UPDATE_SERVERS) << run.err;
        expect_memory_bounded(run);
    }
}

} // namespace
