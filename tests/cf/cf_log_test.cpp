/*
 * Checks the static logging facade cf_log_t, its console, syslog and file targets, and quote_path.
 * The installed target is state shared by the whole process. set_target swaps it in and releases
 * the previous target at that point. log and log_tagged send each line to whatever target is
 * installed, or to std::cerr when none is. Tests that install a syslog or file target therefore
 * put a console target back before they end, which also closes an owned descriptor. Syslog calls
 * go through an injectable cf_syslog_api_t, and std::cerr is redirected so console output can be
 * compared byte for byte.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cf_log.h"
#include "support/files.h"

namespace {

// Stands in for the syslog calls behind cf_syslog_api_t and records each call as one string, so a
// test can compare the whole sequence in order. A null ident is recorded as "(null)" so that
// passing nullptr shows up in the sequence.
struct recorded_syslog_t : cf_syslog_api_t {
    std::vector<std::string> events;
    void open(const char* ident, int option, int facility) override
    {
        events.push_back("open " + std::string(ident ? ident : "(null)") + " " + std::to_string(option) + " " +
                         std::to_string(facility));
    }
    void send(int priority, const std::string& text) override
    {
        events.push_back("send " + std::to_string(priority) + " " + text);
    }
    void close() override { events.push_back("close"); }
};

// Captures what goes to std::cerr while alive.
struct cerr_capture_t {
    std::ostringstream buffer;
    // Members are initialized in declaration order, so buffer must stay declared above this line:
    // its rdbuf() has to exist before std::cerr is pointed at it. The destructor restores the old
    // buffer before buffer itself is destroyed.
    std::streambuf* old = std::cerr.rdbuf(buffer.rdbuf());
    ~cerr_capture_t() { std::cerr.rdbuf(old); }
};

} // namespace

TEST(Log, LevelNamesAndPriorities)
{
    // Levels 0 to 4 have their own name and syslog priority. Every other level, including 5, 7 and
    // -1, gives "Unknown" and LOG_ERR.
    const struct {
        int level;
        const char* name;
        int priority;
    } cases[] = {
        {0, "Debug", LOG_DEBUG}, {1, "Info", LOG_INFO}, {2, "Notice", LOG_NOTICE}, {3, "Warning", LOG_WARNING},
        {4, "Error", LOG_ERR}, {5, "Unknown", LOG_ERR}, {7, "Unknown", LOG_ERR}, {-1, "Unknown", LOG_ERR},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(cf_log_t::level_name(c.level), c.name) << c.level;
        EXPECT_EQ(cf_log_t::syslog_priority(c.level), c.priority) << c.level;
    }
    // The threshold starts at 2, the level the table names Notice.
    EXPECT_EQ(cf_log_t::level_, 2);
}

TEST(Log, ConsoleLinesBeforeAndAfterATargetIsInstalled)
{
    // This test runs in its own process (one executable per test file under
    // ctest's discovery, each test a separate invocation), so no target is
    // installed yet when it starts.
    {
        cerr_capture_t capture;
        cf_log_t::log(3, "x");
        cf_log_t::log_tagged("tag", 5, "y");
        // With no target installed, log prints "Name: text" and log_tagged prints "tag-level:
        // text" with the raw level number. For level 5 that gives "tag-5", not "Unknown".
        EXPECT_EQ(capture.buffer.str(), "Warning: x\ntag-5: y\n");
    }
    // From here on a console target stays installed for the rest of this process. Its lines have
    // the same "Name: text" shape, and out-of-range level 9 is named Unknown.
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_console_log_t));
    {
        cerr_capture_t capture;
        cf_log_t::log(0, "debug text");
        cf_log_t::log(9, "odd level");
        EXPECT_EQ(capture.buffer.str(), "Debug: debug text\nUnknown: odd level\n");
    }
}

TEST(Log, SyslogTargetOpensSendsAndCloses)
{
    recorded_syslog_t sink;
    cf_set_syslog_api(&sink);
    {
        std::string ident = "tavik";
        boost::shared_ptr<cf_log_t> target(new cf_syslog_log_t(ident.c_str(), LOG_LOCAL3));
        // The recorded open still shows "tavik", so the target must hold its own copy of ident
        // rather than the caller's pointer.
        ident = "changed"; // the target keeps its own copy
        cf_log_t::set_target(target);
        cf_log_t::log(2, "hello");
        cf_log_t::log(-1, "odd");
        // The tagged line is expected at LOG_ERR, although level 3 maps to LOG_WARNING through
        // log. The text carries "t-3: " in front.
        cf_log_t::log_tagged("t", 3, "tagged");
    }
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_syslog_log_t(nullptr, LOG_DAEMON)));
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_console_log_t));
    cf_set_syslog_api(nullptr);

    const std::vector<std::string> expected = {
        "open tavik " + std::to_string(LOG_PID) + " " + std::to_string(LOG_LOCAL3),
        "send " + std::to_string(LOG_NOTICE) + " hello",
        "send " + std::to_string(LOG_ERR) + " odd",
        "send " + std::to_string(LOG_ERR) + " t-3: tagged",
        // replacing a target releases the previous one before the new one opens
        "close",
        "open (null) " + std::to_string(LOG_PID) + " " + std::to_string(LOG_DAEMON),
        "close",
    };
    EXPECT_EQ(sink.events, expected);
}

TEST(Log, FileLinesHaveTimePidAndLevel)
{
    const tavik_test::temp_dir_t dir;
    const std::string path = (dir / "file-log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    // true hands the descriptor to the target. The fcntl check below gets -1 because replacing the
    // target closed it.
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_file_log_t(fd, true)));
    cf_log_t::log(2, "abc");
    cf_log_t::log(4, "second");
    cf_log_t::log_tagged("t", 7, "tagged");
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_console_log_t));
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "an owned descriptor is closed on replacement";

    const std::string text = tavik_test::read_file(path);
    const std::string pid = std::to_string(::getpid());
    const std::string stamp = "(\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2})";
    // Untagged lines read "stamp [pid] Name: text". A tagged line puts "tag-level" in the brackets
    // where the pid would be and drops the level name.
    const std::regex line(stamp + " \\[" + pid + "\\] Notice: abc\n" + stamp + " \\[" + pid + "\\] Error: second\n" +
                          stamp + " \\[t-7\\] tagged\n");
    EXPECT_TRUE(std::regex_match(text, line)) << text;

    // The time is the local time in whole seconds.
    std::time_t before = std::time(nullptr);
    // timestamp() is read between two time() calls. If the second changes in between, either
    // formatted string is accepted.
    const std::string now = cf_file_log_t::timestamp();
    std::time_t after = std::time(nullptr);
    char expect_before[32], expect_after[32];
    std::tm tm_before{}, tm_after{};
    ::localtime_r(&before, &tm_before);
    ::localtime_r(&after, &tm_after);
    std::strftime(expect_before, sizeof expect_before, "%Y-%b-%d %H:%M:%S", &tm_before);
    std::strftime(expect_after, sizeof expect_after, "%Y-%b-%d %H:%M:%S", &tm_after);
    EXPECT_TRUE(now == expect_before || now == expect_after) << now;
}

TEST(Log, FileTargetWithoutOwnershipLeavesDescriptorOpen)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // With ownership false, replacing the target must leave the pipe's write end open. The test
    // closes both ends itself.
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_file_log_t(fds[1], false)));
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_console_log_t));
    EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Log, FailedWritesAreDroppedSilently)
{
    // write must swallow errors. Descriptor -1 fails with EBADF, and a pipe whose read end is
    // closed fails with EPIPE.
    cf_file_log_t bad(-1, true); // EBADF
    EXPECT_NO_THROW(bad.write(2, "lost"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Without this, writing to a pipe with no reader would deliver SIGPIPE and end the process
    // instead of returning EPIPE. The setting stays for the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    cf_file_log_t broken(fds[1], true); // EPIPE
    EXPECT_NO_THROW(broken.write(4, "lost too"));
}

namespace {
// Counts SIGALRM deliveries. The check at the end that it is above zero shows the writer really
// was interrupted.
volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }
} // namespace

TEST(Log, InterruptedWritesResumeAtTheSameOffset)
{
    // A full pipe blocks write(2); a signal without SA_RESTART makes it return
    // either a partial count or EINTR. Every byte must arrive exactly once.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // sa_flags stays zero, so SA_RESTART is off and a blocked write returns early when the alarm
    // fires.
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);

    // One MiB is far more than a pipe buffer holds, so write_line blocks until the reader drains
    // the pipe.
    const std::string payload(1 << 20, 'x');
    std::string received;
    std::thread reader([&] {
        // The reader first sleeps 100 ms, so the pipe fills and the writer stays blocked while the
        // timer keeps firing. It then reads until EOF.
        char buf[4096];
        ::usleep(100000);
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<std::size_t>(n));
    });
    // Interrupt the writer repeatedly while the reader is still asleep.
    struct itimerval timer {};
    // The first alarm comes after 2 ms, and another every 2 ms after that.
    timer.it_interval.tv_usec = 2000;
    timer.it_value.tv_usec = 2000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    {
        // The target owns fds[1] and closes it when this scope ends. That gives the reader EOF, so
        // its loop stops and join returns.
        cf_file_log_t target(fds[1], true);
        // received must equal payload exactly, so write_line sends the bytes as given and appends
        // nothing.
        target.write_line(payload);
    }
    // The timer is disarmed before join so that no further SIGALRM arrives. The handler stays
    // installed.
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    reader.join();
    ::close(fds[0]);
    EXPECT_GT(alarms, 0);
    EXPECT_EQ(received.size(), payload.size());
    EXPECT_EQ(received, payload);
}

TEST(Log, LinesFromManyThreadsNeverInterleave)
{
    const tavik_test::temp_dir_t dir;
    const std::string path = (dir / "threads-log").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_file_log_t(fd, true)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            const std::string text(200 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 300; ++i)
                cf_log_t::log(3, text);
        });
    for (auto& th : threads)
        th.join();
    cf_log_t::set_target(boost::shared_ptr<cf_log_t>(new cf_console_log_t));

    std::istringstream lines(tavik_test::read_file(path));
    std::string line;
    int count = 0;
    // The backreference \1* makes every letter after the first match it, so a line holds one
    // letter only.
    const std::regex shape("[0-9]{4}-[A-Za-z]{3}-[0-9]{2} [0-9:]{8} \\[[0-9]+\\] Warning: ([a-h])\\1*");
    while (std::getline(lines, line)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        // The letter run goes from group 1's start to the line's end. For example, thread 2 writes
        // 'c' and must give a run of 202.
        EXPECT_EQ(m.length(0) - m.position(1), 200 + (line[m.position(1)] - 'a'));
    }
    // 2400 lines means no write was lost or merged into another line.
    EXPECT_EQ(count, 8 * 300);
}

TEST(Log, QuotedPaths)
{
    // quote_path wraps the text in double quotes and puts '&' before each '"' and each '&'. So
    // a"b&c becomes "a&"b&&c", and an empty path becomes two quotes.
    EXPECT_EQ(quote_path("/a/b"), "\"/a/b\"");
    EXPECT_EQ(quote_path("a\"b&c"), "\"a&\"b&&c\"");
    EXPECT_EQ(quote_path(""), "\"\"");
}
