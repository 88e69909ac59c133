/*
 * Tests upd::downloader_t against a scripted server on the loopback interface. Each test scripts
 * one or more replies and calls download, either into a file path or into a memory buffer. It then
 * checks the destination's contents, mode and inode, the percentages passed to the progress
 * handler, the codes sent through finished_signal, the captured log lines and the exact request
 * bytes. The fixture connects the progress and finished slots once in its constructor. fetch_file
 * and fetch_memory turn a thrown system_error into a returned code, so a test can compare outcomes
 * directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "cf_error.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/scripted_server.h"
#include "upd_downloader.h"

namespace {

using namespace tavik_test;

std::string local(uint16_t port, const std::string& path = "f")
{
    return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// Head and the first part of a body, then silence.
scripted_server_t::action_t stall_after(const std::string& bytes)
{
    // The peer keeps the connection open until the client closes it, so after the partial body the
    // client sees neither more bytes nor end of file. Only its timeout or an interruption ends the
    // download.
    return [bytes](scripted_peer_t& peer) {
        peer.read_head();
        peer.write(bytes);
        peer.wait_for_close();
    };
}

class DownloaderTest : public ::testing::Test {
protected:
    DownloaderTest()
    {
        // Five seconds bounds any test whose server never answers. Tests that expect a timeout set
        // a shorter one.
        downloader.set_timeout(boost::chrono::seconds(5));
        // Each percentage passed to the handler is recorded. ProgressFollowsContentLength shows -1
        // standing for a total that is not known.
        progress.connect([this](sys::progress_handler_t&, double percent) { reports.push_back(percent); });
        downloader.finished_signal.connect(
            [this](upd::downloader_t&, const boost::system::error_code& ec) { finished.push_back(ec); });
    }

    // The code that download threw, success when it returned.
    boost::system::error_code fetch_file(const std::string& url)
    {
        try {
            downloader.download(upd::url_t(url), boost::filesystem::path(file), progress);
        } catch (const boost::system::system_error& e) {
            return e.code();
        }
        return {};
    }
    boost::system::error_code fetch_memory(const std::string& url)
    {
        try {
            downloader.download(upd::url_t(url), buffer, progress);
        } catch (const boost::system::system_error& e) {
            return e.code();
        }
        return {};
    }

    log_capture_t capture;
    // dir is declared before file, which is built from it, and io before downloader, which is
    // built from io. Members are constructed in declaration order.
    temp_dir_t dir;
    std::string file = (dir / "download").string();
    boost::asio::io_service io;
    upd::downloader_t downloader{io};
    sys::progress_handler_t progress;
    std::vector<double> reports;
    std::vector<boost::system::error_code> finished;
    std::vector<char> buffer;
};

TEST_F(DownloaderTest, FetchesIntoAPrivateFileWithDefaultHeaders)
{
    scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody")});
    upd::header_list_t first;
    upd::add_header(first, "X-First", "1");
    downloader.set_headers(first);
    upd::header_list_t headers;
    upd::add_header(headers, "User-Agent", "TavikUpdate-Linux-9 (apps)");
    upd::add_header(headers, "Accept", "text/plain");
    downloader.set_headers(headers);

    EXPECT_FALSE(fetch_file(local(server.port())));
    EXPECT_EQ("body", read_file(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(4u, downloader.received_length());
    EXPECT_EQ((std::vector<double>{100.0}), reports);
    EXPECT_EQ((std::vector<boost::system::error_code>{make_error_code(nx::EC_OK)}), finished);
    EXPECT_EQ(0u, downloader.data_received_signal.num_slots());
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(1u, server.heads().size());
    EXPECT_EQ("GET http://127.0.0.1:" + port + "/f HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nUser-Agent: TavikUpdate-Linux-9 (apps)\r\nAccept: text/plain\r\nConnection: close\r\n"
                  "Accept: */*\r\n\r\n",
              server.heads()[0]);
}

TEST_F(DownloaderTest, ExistingFileIsReplacedByANewPrivateFile)
{
    // Whoever holds the old file open can no longer reach the copy.
    write_file(file, "old content that is longer");
    ::chmod(file.c_str(), 0640);
    // The old file was given mode 0640 and is held open here, to show below that download makes a
    // new inode instead of truncating this one.
    const int old_handle = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(old_handle, 0);
    struct stat old_st;
    ASSERT_EQ(0, ::fstat(old_handle, &old_st));
    scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\nnew")});
    EXPECT_FALSE(fetch_file(local(server.port())));
    // The write through the old handle succeeds but lands in the old inode. The path now names a
    // different inode that holds "new".
    EXPECT_EQ(3, ::pwrite(old_handle, "bad", 3, 0));
    ::close(old_handle);
    EXPECT_EQ("new", read_file(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(old_st.st_ino, st.st_ino);
}

TEST_F(DownloaderTest, ProgressFollowsContentLength)
{
    struct progress_case_t {
        const char* name;
        std::string reply;
        bool unknown; // every report is -1
        double last;
    };
    // The body is always "abcd", 4 bytes. "content-length" in lower case counts as no length, and
    // so does Content-Length 0 with a body: every report is -1. A length of 2 gives 4/2 = 200
    // percent at the end, and a length of 8 gives 4/8 = 50.
    const progress_case_t cases[] = {
        {"no length", "HTTP/1.1 200 OK\r\n\r\nabcd", true, -1.0},
        {"name in other case", "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nabcd", true, -1.0},
        {"length 0 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nabcd", true, -1.0},
        {"body longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcd", false, 200.0},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabcd", false, 50.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        // reply_bytewise sends the reply one byte at a time, so there are several reports and the
        // growth check below has pairs to compare.
        scripted_server_t server({scripted_server_t::reply_bytewise(c.reply)});
        EXPECT_FALSE(fetch_memory(local(server.port())));
        EXPECT_EQ("abcd", std::string(buffer.begin(), buffer.end()));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(c.last, reports.back());
        for (std::size_t i = 0; i < reports.size(); ++i) {
            if (c.unknown) {
                EXPECT_EQ(-1.0, reports[i]);
            } else if (i > 0) {
                EXPECT_GT(reports[i], reports[i - 1]);
            }
        }
    }
}

TEST_F(DownloaderTest, RefusedAnswersLeaveAnEmptyDestination)
{
    struct refusal_t {
        std::string reply;
        boost::system::error_code code;
        const char* line;
    };
    // A 404 and a 302 fail with a network error and a Debug line naming the status; redirects are
    // not followed. A Content-Length with a trailing letter, an empty one, or 99999999999999999999
    // (above the largest 64-bit unsigned value, 18446744073709551615) fails with
    // EC_UNEXPECTED_ERROR.
    const refusal_t cases[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\nnot here", make_error_code(nx::EC_NETWORK_ERROR), "HTTP error 404 Not Found"},
        {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/x\r\n\r\nmoved", make_error_code(nx::EC_NETWORK_ERROR),
         "HTTP error 302 Found"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\nabc", make_error_code(nx::EC_UNEXPECTED_ERROR), nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc", make_error_code(nx::EC_UNEXPECTED_ERROR), nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", make_error_code(nx::EC_UNEXPECTED_ERROR),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        capture->clear();
        // Writing "stale" first shows that a refused answer truncates the destination to empty and
        // leaves it in place.
        write_file(file, "stale");
        scripted_server_t server({scripted_server_t::reply(c.reply)});
        EXPECT_EQ(c.code, fetch_file(local(server.port())));
        EXPECT_TRUE(boost::filesystem::exists(file));
        EXPECT_EQ("", read_file(file));
        const auto lines = capture->texts(LOG_DEBUG_LEVEL);
        if (c.line) {
            EXPECT_TRUE(std::find(lines.begin(), lines.end(), c.line) != lines.end()) << c.line;
        }
        EXPECT_EQ(c.code, finished.back());
    }
}

TEST_F(DownloaderTest, EmptyBodySucceedsWithoutProgress)
{
    // Two empty replies, one for the file and one for the buffer. The buffer is first filled with
    // three 'x' to show that download clears it. An empty body gives no progress report at all.
    scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
                              scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\n")});
    EXPECT_FALSE(fetch_file(local(server.port())));
    EXPECT_EQ("", read_file(file));
    buffer.assign(3, 'x');
    EXPECT_FALSE(fetch_memory(local(server.port())));
    EXPECT_TRUE(buffer.empty());
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloaderTest, FailuresBeforeTheBody)
{
    buffer.assign(3, 'x');
    // A port with nothing listening fails the connection, and even then the buffer is emptied.
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), fetch_memory(local(free_loopback_port())));
    EXPECT_TRUE(buffer.empty());

    scripted_server_t server({});
    try {
        // When the destination's directory is missing, the open fails with a filesystem_error
        // naming the path before any connection is made. No finished signal follows it: the count
        // stays at the one from the first call.
        downloader.download(upd::url_t(local(server.port())), dir / "no/such/file", progress);
        ADD_FAILURE() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e.code().value());
        EXPECT_EQ((dir / "no/such/file").string(), e.path1().string());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("open"));
    }
    EXPECT_EQ(0, server.connections());
    EXPECT_EQ(1u, finished.size());
}

// A file system of two pages, mounted for one test: a disk that fills up.
class small_disk_t {
public:
    // Mounts a tmpfs limited to 8k at `where`. Without root the mount fails and `mounted` stays
    // false, which the test checks before going on.
    explicit small_disk_t(const boost::filesystem::path& where) : dir(where)
    {
        boost::filesystem::create_directories(dir);
        mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") == 0;
    }
    ~small_disk_t()
    {
        // MNT_DETACH unmounts even while files under the mount are still open, and the destructor
        // unmounts only what it mounted.
        if (mounted)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    small_disk_t(const small_disk_t&) = delete;
    small_disk_t& operator=(const small_disk_t&) = delete;

    const boost::filesystem::path dir;
    bool mounted = false;
};

TEST_F(DownloaderTest, WriteFailureCarriesTheSystemError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a full disk is a small tmpfs, and mounting one needs root";
    small_disk_t disk(dir / "disk");
    ASSERT_TRUE(disk.mounted) << std::strerror(errno);
    // A 64 KiB body cannot fit in 8k, so the write fails with ENOSPC. That errno comes out in the
    // system category as it is, not turned into an update error code.
    scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\n" + std::string(64 * 1024, 'x'))});
    file = (disk.dir / "download").string();
    EXPECT_EQ(boost::system::error_code(ENOSPC, boost::system::system_category()), fetch_file(local(server.port())));
    EXPECT_EQ(0u, downloader.data_received_signal.num_slots());
}

TEST_F(DownloaderTest, TheBodyNeverGoesThroughWhatStandsAtThePath)
{
    const boost::filesystem::path outside = dir / "outside";
    int reader = -1;
    struct planted_t {
        const char* name;
        std::function<void(const std::string&)> plant;
    };
    // Four things are planted at the destination in turn: a symlink to `outside`, a symlink to a
    // missing name, a hard link to `outside`, and a FIFO. In every case the body must end up in a
    // new regular file of mode 0600, `outside` keeps its content and mode, and the dangling link's
    // target is never created.
    const planted_t cases[] = {
        {"link to a file", [&](const std::string& at) { boost::filesystem::create_symlink(outside, at); }},
        {"dangling link", [&](const std::string& at) { boost::filesystem::create_symlink(dir / "nowhere", at); }},
        {"second name of a file", [&](const std::string& at) { boost::filesystem::create_hard_link(outside, at); }},
        // With a reader, so that a write through it would not block but pass.
        {"FIFO", [&](const std::string& at) {
             ASSERT_EQ(0, ::mkfifo(at.c_str(), 0644));
             reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
         }},
    };
    for (const planted_t& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(outside, "precious");
        ::chmod(outside.c_str(), 0644);
        c.plant(file);
        scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\nbody")});
        EXPECT_FALSE(fetch_file(local(server.port())));
        // symlink_status does not follow a link, so this fails if the path is still the planted
        // link.
        EXPECT_TRUE(boost::filesystem::is_regular_file(boost::filesystem::symlink_status(file)));
        EXPECT_EQ("body", read_file(file));
        EXPECT_EQ(0600u, file_mode(file));
        EXPECT_EQ("precious", read_file(outside));
        EXPECT_EQ(0644u, file_mode(outside));
        EXPECT_FALSE(boost::filesystem::exists(dir / "nowhere"));
        boost::filesystem::remove(file);
        // Only the FIFO case opens a reader, and the case closes it before the next one.
        if (reader >= 0)
            ::close(reader);
        reader = -1;
    }
}

TEST_F(DownloaderTest, StoppedProgressHandlerOnlySilencesReports)
{
    scripted_server_t server({scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd")});
    // With the handler stopped, the download still completes, but no report is recorded.
    progress.stop();
    EXPECT_FALSE(fetch_file(local(server.port())));
    EXPECT_EQ("abcd", read_file(file));
    EXPECT_TRUE(reports.empty());
}

TEST_F(DownloaderTest, AFailedDownloadDoesNotLeakIntoTheNext)
{
    // The first reply stalls after 5 of its 10 announced bytes, and the 200 ms timeout ends it
    // with EC_NETWORK_TIMEDOUT. The partial "first" stays in the buffer.
    scripted_server_t server({stall_after("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst"),
                              scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")});
    downloader.set_timeout(boost::chrono::milliseconds(200));
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_TIMEDOUT), fetch_memory(local(server.port())));
    EXPECT_EQ("first", std::string(buffer.begin(), buffer.end()));
    reports.clear();
    // The second download goes to the file. The buffer keeps "first", received_length counts only
    // the 6 bytes of this download, and progress ends at 100.
    EXPECT_FALSE(fetch_file(local(server.port())));
    EXPECT_EQ("second", read_file(file));
    EXPECT_EQ("first", std::string(buffer.begin(), buffer.end()));
    EXPECT_EQ(6u, downloader.received_length());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(100.0, reports.back());
}

TEST_F(DownloaderTest, InterruptionInMidBody)
{
    scripted_server_t server({stall_after("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart")});
    downloader.set_timeout(boost::chrono::seconds(30));
    std::atomic<bool> interrupted{false};
    // The download runs on its own thread so that this thread can interrupt it while it waits for
    // the rest of the body.
    boost::thread worker([&] {
        try {
            downloader.download(upd::url_t(local(server.port())), boost::filesystem::path(file), progress);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop waits, for up to 10 s, until the partial body is on disk, so the interruption lands
    // in mid-body.
    while (read_file_or_empty(file) != "part" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker.interrupt();
    // Stopping io wakes the loop the worker is blocked in after the interruption has been
    // requested.
    io.stop();
    worker.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ("part", read_file(file));
    // An interrupted download leaves the partial file, sends no finished signal and leaves no
    // data_received slot connected.
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(0u, downloader.data_received_signal.num_slots());
}

} // namespace
