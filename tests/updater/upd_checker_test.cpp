/*
 * Tests for upd::checker_t, which loads a digest cache from a directory, hashes the listed files
 * that lack a valid record, and writes the records back. Each test builds files in a temporary
 * directory, constructs a checker on it, sets `files`, and calls `check_all` with an
 * update_progress_t whose steps `steps_t` records. The cache file is read only after the checker's
 * block has closed, because the tests expect the save to happen when the checker is destroyed. The
 * tests cover stale and changed records, unusable or foreign cache files, special files, and
 * interruption mid-pass. The last tests check that `path_less_t` orders paths as
 * `fs::path::compare` does, and that a cache that cannot be written only logs a warning.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "error.pb.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "upd_cache.pb.h"
#include "upd_checker.h"
#include "upd_progress.h"

namespace {

using namespace engine_test;
using namespace tavik_test;

const char cache_name[] = "tavik-update.cache";


// Leaves most of a second for a test that must finish within the second it starts in.
void start_of_second()
{
    using namespace std::chrono;
    // Waits until the millisecond within the current second is at most 200. For example, at 12.650
    // s the remainder 650 keeps the loop sleeping, and at 13.010 s the remainder 10 ends it.
    while (duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() % 1000 > 200)
        std::this_thread::sleep_for(milliseconds(10));
}

void write_cache(const fs::path& file, const upd::Cache& cache)
{
    std::string data;
    // The partial form serializes records that lack required fields, so a test can plant a record
    // whose `ino` was cleared.
    cache.SerializePartialToString(&data);
    write_file(file, data);
}

upd::FileCrc* add_record(upd::Cache& cache, const fs::path& file, const std::string& digest)
{
    struct stat st;
    // For a file that does not exist, the record gets zero dev, ino and ctime instead of failing.
    if (::stat(file.c_str(), &st) != 0)
        st = {};
    upd::FileCrc* crc = cache.add_crcs();
    crc->set_path(file.string());
    crc->set_dev(st.st_dev);
    crc->set_ino(st.st_ino);
    crc->set_ctime(static_cast<uint64_t>(st.st_ctime));
    crc->set_sha256(digest);
    return crc;
}

// The names in a directory, to see that a save left nothing beside the cache.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        names.insert(it->path().filename().string());
    return names;
}

class CheckerTest : public ::testing::Test {
protected:
    temp_dir_t dir;
    // Built from `dir`, so `dir` must stay declared above it for members to initialise in this
    // order.
    fs::path cache_file = dir / cache_name;
};

TEST_F(CheckerTest, ColdPassHashesListedFilesReportsBytesAndSavesRecords)
{
    write_file(dir / "a", "abc");
    write_file(dir / "b", std::string(1000, 'b'));
    settle();
    log_capture_t log;
    upd::update_progress_t progress;
    steps_t steps(progress);
    {
        upd::checker_t checker(dir.path());
        EXPECT_EQ(cache_file, checker.path);
        EXPECT_TRUE(log->has(0, "Checker: no cache")) << log->dump();
        checker.files = {dir / "b", dir / "missing", dir / "a"};
        checker.check_all(progress);
        // The files are listed as b, missing, a, yet the steps go a then b, so the pass works in
        // sorted order. The total is 1003: 3 bytes of "abc" plus 1000 of "b", with nothing for the
        // missing file. Each file's step reports the bytes done before it, and the last step has
        // no file name.
        EXPECT_EQ(std::vector<step_t>({step_t(1, 1003, 0, "a"), step_t(1, 1003, 3, "b"), step_t(1, 1003, 1003, "")}),
                  steps.seen);
        // Records hold the raw 32 digest bytes; to_hex turns them into the 64-character form
        // compared here.
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  to_hex(checker.records.at(dir / "a").sha256));
        EXPECT_EQ(sha256_of(std::string(1000, 'b')), checker.sha256(dir / "b"));
        // A listed file that does not exist gets an empty digest and no record.
        EXPECT_EQ("", checker.sha256(dir / "missing"));
        EXPECT_EQ(2u, checker.records.size());
    }
    EXPECT_EQ(0600u, file_mode(cache_file));
    upd::Cache saved = read_cache(cache_file);
    ASSERT_EQ(2, saved.crcs_size());
    struct stat st;
    ASSERT_EQ(0, ::stat((dir / "a").c_str(), &st));
    EXPECT_EQ((dir / "a").string(), saved.crcs(0).path());
    EXPECT_EQ(static_cast<uint64_t>(st.st_dev), saved.crcs(0).dev());
    EXPECT_EQ(static_cast<uint64_t>(st.st_ino), saved.crcs(0).ino());
    EXPECT_EQ(static_cast<uint64_t>(st.st_ctime), saved.crcs(0).ctime());
    EXPECT_EQ(sha256_of("abc"), saved.crcs(0).sha256());
    EXPECT_EQ((dir / "b").string(), saved.crcs(1).path());
}

TEST_F(CheckerTest, ValidRecordsAnswerWithoutReadingAndChangedFilesAreHashedAgain)
{
    write_file(dir / "a", "abc");
    write_file(dir / "b", "bbbb");
    settle();
    upd::Cache cache;
    // Digests no hash of these files can give: only the record can answer them.
    add_record(cache, dir / "a", "from-cache-a");
    add_record(cache, dir / "b", "from-cache-b");
    write_cache(cache_file, cache);
    // The record keeps b's change time from before this chmod, so b no longer matches its record.
    ASSERT_EQ(0, ::chmod((dir / "b").c_str(), 0640)); // moves b's change time
    settle();

    log_capture_t log;
    upd::update_progress_t progress;
    steps_t steps(progress);
    {
        upd::checker_t checker(dir.path());
        EXPECT_TRUE(log->has(0, "Checker: 2 records loaded")) << log->dump();
        checker.files = {dir / "a", dir / "b"};
        checker.check_all(progress);
        // Only b is hashed: the total of 4 is the length of "bbbb", and a's fake digest is trusted
        // unread.
        EXPECT_EQ(std::vector<step_t>({step_t(1, 4, 0, "b"), step_t(1, 4, 4, "")}), steps.seen);
        EXPECT_EQ("from-cache-a", checker.sha256(dir / "a"));
        EXPECT_EQ(sha256_of("bbbb"), checker.sha256(dir / "b"));
    }
    upd::Cache saved = read_cache(cache_file);
    ASSERT_EQ(2, saved.crcs_size());
    EXPECT_EQ("from-cache-a", saved.crcs(0).sha256());
    EXPECT_EQ(sha256_of("bbbb"), saved.crcs(1).sha256());
}

TEST_F(CheckerTest, WarmPassOverUnchangedFilesHasNothingToCheck)
{
    write_file(dir / "a", "abc");
    settle();
    upd::update_progress_t progress;
    steps_t steps(progress);
    {
        upd::checker_t checker(dir.path());
        checker.files = {dir / "a"};
        checker.check_all(progress);
    }
    steps.seen.clear();
    {
        upd::checker_t checker(dir.path());
        checker.files = {dir / "a"};
        checker.check_all(progress);
        // With a record still valid, the pass has nothing to check and reports only its final
        // step: total 0, checked 0.
        EXPECT_EQ(std::vector<step_t>({step_t(1, 0, 0, "")}), steps.seen);
    }
}

TEST_F(CheckerTest, UnusableCacheFilesLoadNothingAndAreReplaced)
{
    upd::Cache missing_field;
    add_record(missing_field, dir / "a", "x")->clear_ino();
    std::string missing_field_data;
    missing_field.SerializePartialToString(&missing_field_data);

    // Bad content and a record missing a field give the same warning at level 3. An empty file
    // parses as a cache with no records, so it is logged at level 0 as zero records loaded.
    const std::string warning = "Cache: " + quote_path(cache_file.string()) + ": invalid format";
    struct case_t {
        const char* name;
        std::string content;
        int level;
        std::string line;
    };
    const std::vector<case_t> cases = {
        {"garbage", "\xff\xff\xff\xff garbage", 3, warning},
        {"record lacking a field", missing_field_data, 3, warning},
        {"empty file", "", 0, "Checker: 0 records loaded"},
    };
    write_file(dir / "a", "abc");
    settle();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(cache_file, c.content);
        log_capture_t log;
        upd::update_progress_t progress;
        steps_t steps(progress);
        {
            upd::checker_t checker(dir.path());
            EXPECT_TRUE(log->has(c.level, c.line)) << log->dump();
            // However the load fails, no records survive it, so the single file is hashed in full:
            // total 3.
            EXPECT_TRUE(checker.records.empty());
            checker.files = {dir / "a"};
            checker.check_all(progress);
            EXPECT_EQ(std::vector<step_t>({step_t(1, 3, 0, "a"), step_t(1, 3, 3, "")}), steps.seen);
        }
        upd::Cache saved = read_cache(cache_file);
        ASSERT_EQ(1, saved.crcs_size());
        EXPECT_EQ(sha256_of("abc"), saved.crcs(0).sha256());
    }
}

TEST_F(CheckerTest, ForeignFilesAtTheCachePathAreNeverFollowedAndAreReplaced)
{
    // Load reads through a link; the save must not write through it.
    const temp_dir_t elsewhere;
    const fs::path target = elsewhere / "precious";
    const std::string precious = "\xff\xff precious";
    write_file(target, precious);
    // The link case fails as "invalid format" because loading reads through the link and parses
    // the target's bytes. The FIFO and device cases are refused before any read.
    const std::string cache_line = "Cache: " + quote_path(cache_file.string()) + ": ";
    struct case_t {
        const char* name;
        std::function<void()> plant;
        std::string line;
    };
    const std::vector<case_t> cases = {
        {"link to a file elsewhere", [&] { fs::create_symlink(target, cache_file); }, cache_line + "invalid format"},
        // Without a writer, opening a FIFO for reading waits for one forever.
        {"FIFO", [&] { ASSERT_EQ(0, ::mkfifo(cache_file.c_str(), 0600)); }, cache_line + "open: not a regular file"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", cache_file); },
         cache_line + "open: not a regular file"},
    };
    write_file(dir / "a", "abc");
    settle();
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(cache_file);
        c.plant();
        log_capture_t log;
        upd::update_progress_t progress;
        steps_t steps(progress);
        {
            upd::checker_t checker(dir.path());
            EXPECT_TRUE(log->has(3, c.line)) << log->dump();
            EXPECT_TRUE(checker.records.empty());
            checker.files = {dir / "a"};
            checker.check_all(progress);
            EXPECT_EQ(std::vector<step_t>({step_t(1, 3, 0, "a"), step_t(1, 3, 3, "")}), steps.seen);
        }
        // The save replaced the link instead of writing through it: the target keeps its bytes,
        // and the cache path is now a regular file of mode 0600.
        EXPECT_EQ(precious, read_file(target));
        EXPECT_EQ(fs::regular_file, fs::symlink_status(cache_file).type());
        EXPECT_EQ(0600u, file_mode(cache_file));
        EXPECT_EQ(1, read_cache(cache_file).crcs_size());
        // Only "a" and the cache remain, so no temporary from the save was left in the directory.
        EXPECT_EQ(std::set<std::string>({"a", cache_name}), names_in(dir.path())) << "a temporary was left";
    }
}

TEST_F(CheckerTest, LaterDuplicateWinsAndSaveKeepsOnlyExistingFiles)
{
    write_file(dir / "kept", "k");
    write_file(dir / "gone", "g");
    settle();
    upd::Cache cache;
    // Records for "kept" appear twice, and the later one ("second") wins. That makes 3 records
    // loaded but only 2 map entries.
    add_record(cache, dir / "kept", "first");
    add_record(cache, dir / "gone", "g-digest");
    add_record(cache, dir / "kept", "second");
    write_cache(cache_file, cache);
    fs::remove(dir / "gone");

    log_capture_t log;
    {
        upd::checker_t checker(dir.path());
        EXPECT_TRUE(log->has(0, "Checker: 3 records loaded")) << log->dump();
        EXPECT_EQ(2u, checker.records.size());
        // Neither file is on the check list: records outside it still answer.
        EXPECT_EQ("second", checker.sha256(dir / "kept"));
    }
    // The save drops the record of "gone", whose file was removed after the cache was written, so
    // 1 of the 2 entries is written.
    upd::Cache saved = read_cache(cache_file);
    ASSERT_EQ(1, saved.crcs_size());
    EXPECT_EQ((dir / "kept").string(), saved.crcs(0).path());
    EXPECT_EQ("second", saved.crcs(0).sha256());
}

TEST_F(CheckerTest, FileChangedThisSecondIsHashedEveryTimeAndNeverStored)
{
    write_file(dir / "fresh", "old");
    settle();
    upd::Cache cache;
    add_record(cache, dir / "fresh", "stale");
    write_cache(cache_file, cache);
    // The write and chmod below land within the second the checker then runs in, so the file's
    // change time equals the current second.
    start_of_second();
    write_file(dir / "fresh", "new content");
    ASSERT_EQ(0, ::chmod((dir / "fresh").c_str(), 0644));
    upd::update_progress_t progress;
    steps_t steps(progress);
    {
        upd::checker_t checker(dir.path());
        checker.files = {dir / "fresh"};
        checker.check_all(progress);
        // Two steps: one for hashing "fresh" and the final one. The stale record does not answer,
        // and no new record is kept for a file changed this second.
        EXPECT_EQ(2u, steps.seen.size());
        EXPECT_EQ(0u, checker.records.count(dir / "fresh"));
        EXPECT_EQ(sha256_of("new content"), checker.sha256(dir / "fresh"));
    }
    // The stale record is gone from the saved cache too, so the cache holds nothing for the file.
    EXPECT_EQ(0, read_cache(cache_file).crcs_size());
}

TEST_F(CheckerTest, FileThatCannotBeReadWholeIsAnIoErrorAndNotCached)
{
    // A directory opens but every read fails; a FIFO without a writer would
    // block the open and a device could be read forever: neither is opened
    // as a file, nor a socket.
    fs::create_directory(dir / "dir");
    ASSERT_EQ(0, ::mkfifo((dir / "fifo").c_str(), 0600));
    fs::create_symlink("/dev/zero", dir / "device");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (dir / "sock").string();
    ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(0, ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ::close(sock);
    settle();

    // Only the directory gets as far as a read, and the read fails. The other three are refused at
    // open because they are not regular files.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dir", ": read: Is a directory"},
        {"sock", ": open: not a regular file"},
        {"fifo", ": open: not a regular file"},
        {"device", ": open: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        fs::path file = dir / c.first;
        log_capture_t log;
        upd::update_progress_t progress;
        {
            upd::checker_t checker(dir.path());
            checker.files = {file};
            try {
                checker.check_all(progress);
                ADD_FAILURE() << "no error";
            } catch (nx::ErrorCode code) {
                EXPECT_EQ(nx::EC_IO_ERROR, code);
            }
            EXPECT_TRUE(log->has(4, "SHA256: " + quote_path(file.string()) + c.second)) << log->dump();
            EXPECT_EQ(0u, checker.records.count(file));
        }
        // The cache is still saved after the throw, with no record for the special file.
        EXPECT_EQ(0, read_cache(cache_file).crcs_size());
    }
}

TEST_F(CheckerTest, StatFailureOtherThanMissingIsThrown)
{
    write_file(dir / "plain", "p");
    // The stat of a path that goes through a regular file fails with ENOTDIR rather than ENOENT,
    // so it is thrown instead of being treated as a missing file.
    fs::path through_file = dir / "plain" / "x";
    upd::checker_t checker(dir.path());
    try {
        checker.sha256(through_file);
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(boost::system::errc::not_a_directory, e.code());
        EXPECT_EQ(through_file, e.path1());
        // The exception's text begins with "stat", naming the call that failed.
        EXPECT_EQ(0, std::string(e.what()).find("stat"));
    }
    checker.files = {through_file};
    upd::update_progress_t progress;
    EXPECT_THROW(checker.check_all(progress), fs::filesystem_error);
}

TEST_F(CheckerTest, FileVanishingBetweenPassesStillCountsAndEndsAtTotal)
{
    write_file(dir / "a", "aa");
    write_file(dir / "b", "bbb");
    settle();
    upd::update_progress_t progress;
    steps_t steps(progress);
    // Removes b as soon as the pass announces a, after the total has already been summed.
    progress.changed_signal.connect([&](upd::update_progress_t& p) {
        if (p.current_file == "a")
            fs::remove(dir / "b");
    });
    upd::checker_t checker(dir.path());
    checker.files = {dir / "a", dir / "b"};
    checker.check_all(progress);
    // The total stays 5 (2 bytes + 3 bytes). The step for b still reports 2 bytes checked, and the
    // final step reaches 5 although b was never read.
    EXPECT_EQ(std::vector<step_t>({step_t(1, 5, 0, "a"), step_t(1, 5, 2, "b"), step_t(1, 5, 5, "")}), steps.seen);
    // Only a's record exists, since b was gone by the time it would have been hashed.
    EXPECT_EQ(1u, checker.records.size());
}

TEST_F(CheckerTest, InterruptedPassKeepsAndSavesTheDigestsMadeSoFar)
{
    for (const char* name : {"a", "b", "c", "d"})
        write_file(dir / name, name);
    settle();
    boost::thread* self = nullptr;
    // The worker receives its own boost::thread handle through this promise, because `worker` is
    // set only after the thread has started. It blocks on the future until set_value below.
    std::promise<boost::thread*> handle;
    std::future<boost::thread*> handle_ready = handle.get_future();
    bool interrupted = false;
    boost::thread worker([&] {
        self = handle_ready.get();
        upd::update_progress_t progress;
        progress.changed_signal.connect([&](upd::update_progress_t& p) {
            if (p.current_file == "c")
                self->interrupt(); // honoured at the first read of "c"
        });
        try {
            upd::checker_t checker(dir.path());
            checker.files = {dir / "a", dir / "b", dir / "c", dir / "d"};
            checker.check_all(progress);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    handle.set_value(&worker);
    worker.join();
    EXPECT_TRUE(interrupted);
    upd::Cache saved = read_cache(cache_file);
    // The digests of a and b, made before the interruption, are saved in that order; c and d have
    // none.
    ASSERT_EQ(2, saved.crcs_size());
    EXPECT_EQ((dir / "a").string(), saved.crcs(0).path());
    EXPECT_EQ((dir / "b").string(), saved.crcs(1).path());
}

TEST_F(CheckerTest, InterruptionIsHonouredWithinOneLargeFile)
{
    // Sparse, so tens of seconds of hashing take no room on disk.
    const fs::path big = dir / "big";
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // 64 << 30 bytes is 64 GiB of holes, which reads as zeros without taking room on disk.
    ASSERT_EQ(0, ::ftruncate(fd, off_t(64) << 30));
    ::close(fd);
    settle();

    std::atomic<bool> hashing(false);
    bool interrupted = false;
    std::size_t records = 0;
    boost::thread worker([&] {
        upd::update_progress_t progress;
        progress.changed_signal.connect([&](upd::update_progress_t& p) {
            if (p.current_file == "big")
                hashing = true;
        });
        upd::checker_t checker(dir.path());
        checker.files = {big};
        try {
            checker.check_all(progress);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
        records = checker.records.size();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for the pass to announce "big", then 300 ms more so that hashing is under
    // way inside the file.
    while (!hashing && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto begin = std::chrono::steady_clock::now();
    worker.interrupt();
    worker.join();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_TRUE(hashing);
    EXPECT_TRUE(interrupted) << "the file was hashed to its end";
    // The interruption leaves no record behind, so no digest of a partly read file is kept.
    EXPECT_EQ(0u, records) << "a digest of part of the file was kept";
    EXPECT_LT(took, std::chrono::seconds(10)) << "the whole file takes far longer";
    EXPECT_EQ(0, read_cache(cache_file).crcs_size());
}

TEST(PathLess, OrdersAsTheFilesystemPathDoes)
{
    // Every pair of texts built from bytes around "/" and ".".
    const std::vector<std::string> parts = {"", "/", "//", "a", "b", "-", "!", ".", "..", "a.b", "a-b", "a b", "\xff"};
    std::vector<fs::path> paths;
    for (const std::string& x : parts)
        for (const std::string& y : parts)
            for (const std::string& z : {std::string(), std::string("/c"), std::string("/")})
                paths.emplace_back(x + y + z);
    upd::path_less_t less;
    for (const fs::path& a : paths)
        for (const fs::path& b : paths)
            ASSERT_EQ(a.compare(b) < 0, less(a, b)) << a << " " << b;
}

TEST_F(CheckerTest, UnwritableCacheIsAWarningNotAnError)
{
    // The update directory itself does not exist, so the load finds no cache and the save cannot
    // open a file there.
    fs::path absent = dir / "absent";
    log_capture_t log;
    {
        upd::checker_t checker(absent);
        EXPECT_TRUE(log->has(0, "Checker: no cache"));
    }
    // The failed save shows up as a level-3 log line naming the cache path, and the checker's
    // destruction throws nothing out of the block.
    EXPECT_TRUE(log->has(3, "Cache: " + quote_path((absent / cache_name).string()) +
                                ": open: No such file or directory"))
        << log->dump();
}

} // namespace
