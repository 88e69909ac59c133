#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "support/files.h"
#include "upd_utils.h"

TEST(Text, WhiteSpaceIsFourBytesOnly)
{
    for (int c = 0; c < 256; ++c) {
        const bool expected = c == 9 || c == 10 || c == 13 || c == 32;
        EXPECT_EQ(is_space(static_cast<char>(c)), expected) << c;
        EXPECT_EQ(is_digit(static_cast<char>(c)), c >= '0' && c <= '9') << c;
    }
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"  a b  ", "a b"}, {"\t\r\n x\n", "x"}, {"\v x \f", "\v x \f"}, {" \t\r\n", ""}, {"", ""},
        {"\x85x\xA0", "\x85x\xA0"},
    };
    for (const auto& t : trims) {
        std::string s = t.first;
        trim(s);
        EXPECT_EQ(s, t.second);
    }
    const std::string blank = " \t\r\n";
    EXPECT_EQ(skip_spaces(blank.begin(), blank.end()), blank.end());
    EXPECT_EQ(skip_spaces(blank.end(), blank.end()), blank.end());
    const char buf[] = "  \fz";
    EXPECT_EQ(skip_spaces(buf, buf + 4), buf + 2);
}

TEST(Text, UpperCaseAndNumbers)
{
    std::string s = "abc-XYZ_\xE9";
    to_upper(s);
    EXPECT_EQ(s, "ABC-XYZ_\xE9");
    const std::vector<std::pair<std::string, long>> ints = {
        {"  42abc", 42}, {"", 0}, {"-17", -17}, {"+5", 5}, {"x1", 0}, {"99999999999999999999999", LONG_MAX},
    };
    for (const auto& c : ints)
        EXPECT_EQ(to_int(c.first), c.second) << c.first;
}

TEST(Hex, BothWays)
{
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> cases = {
        {"", {}}, {"abc", {}}, {"A", {}}, {"Ab", {171}}, {"1g", {16}}, {"00ff7F", {0, 255, 127}}, {"zz", {0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_to_bytes(c.first), c.second) << c.first;

    const uint8_t bytes[] = {0, 171, 0x5e};
    std::string out = "x";
    append_hex(bytes, bytes + 2, out);
    EXPECT_EQ(out, "x00AB");
    append_hex(bytes, bytes, out);
    EXPECT_EQ(out, "x00AB");
    out.clear();
    append_hex(bytes, bytes + 3, out);
    EXPECT_EQ(hex_to_bytes(out), std::vector<unsigned char>(bytes, bytes + 3));
}

TEST(Base64, LinesOf72)
{
    auto text = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += static_cast<char>((i * 37 + 128) & 0xFF);
        return s;
    };
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(base64_encode("user:pass"), "dXNlcjpwYXNz");
    EXPECT_EQ(base64_encode("\xFF\xFE\x80"), "//6A");

    const struct {
        std::size_t bytes;
        std::vector<std::size_t> line_lengths;
    } cases[] = {
        {53, {72}}, {54, {72}}, {55, {72, 4}}, {108, {72, 72}}, {109, {72, 72, 4}}, {1, {4}}, {2, {4}},
    };
    for (const auto& c : cases) {
        const std::string encoded = base64_encode(text(c.bytes));
        std::vector<std::size_t> lengths;
        std::size_t start = 0;
        for (;;) {
            std::size_t lf = encoded.find('\n', start);
            lengths.push_back((lf == std::string::npos ? encoded.size() : lf) - start);
            if (lf == std::string::npos)
                break;
            start = lf + 1;
        }
        EXPECT_EQ(lengths, c.line_lengths) << c.bytes;
        EXPECT_NE(encoded.back(), '\n');
        EXPECT_EQ(encoded.find("\n="), std::string::npos);
    }
    const std::string e53 = base64_encode(text(53));
    EXPECT_EQ(e53.size(), 72u);
    EXPECT_EQ(e53.substr(71), "=");
    EXPECT_NE(e53[70], '=');
}

TEST(SystemError, CarriesErrnoAndOperation)
{
    boost::system::system_error e = make_system_error(ENOENT, "open");
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(&e.code().category(), &boost::system::system_category());
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(std::string(e.what()), std::string("open: ") + std::strerror(ENOENT));
}

TEST(Descriptors, WriteAllAndReadAllOverPipes)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Larger than a pipe buffer: both sides see short transfers.
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 131);
    std::thread writer([&] {
        write_all(fds[1], payload.data(), payload.size());
        ::close(fds[1]);
    });
    std::string got(payload.size(), '\0');
    read_all(fds[0], &got[0], got.size());
    writer.join();
    EXPECT_EQ(got, payload);

    char extra;
    try {
        read_all(fds[0], &extra, 1);
        FAIL() << "read past the end";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unexpected eof");
    }
    EXPECT_THROW(read_all(fds[0], &extra, 0), std::runtime_error); // a count of 0 still reads once
    ::close(fds[0]);
}

TEST(Descriptors, ShortFileAndRefusingDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    write_all(fds[1], "abc", 3);
    ::close(fds[1]);
    char buf[8] = {};
    EXPECT_THROW(read_all(fds[0], buf, 8), std::runtime_error);
    EXPECT_EQ(std::string(buf, 3), "abc"); // what was read stays in the buffer
    ::close(fds[0]);

    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        write_all(fds[1], "x", 1);
        FAIL() << "write to a pipe without reader";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("write", 0), 0u) << e.what();
        EXPECT_EQ(e.code().value(), EPIPE);
    }
    ::close(fds[1]);
    EXPECT_THROW(read_all(-1, buf, 1), boost::system::system_error);
}

namespace {
void on_alarm(int) {}
} // namespace

TEST(Descriptors, InterruptedReadIsRepeated)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: read(2) fails with EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    std::thread writer([&] {
        ::usleep(300000);
        write_all(fds[1], "late", 4);
    });
    ::ualarm(50000, 0);
    char buf[4];
    read_all(fds[0], buf, 4);
    writer.join();
    EXPECT_EQ(std::string(buf, 4), "late");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Descriptors, InterruptedWriteIsRepeated)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A full pipe: the next write blocks until the reader makes room.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::size_t filled = 0;
    while (::write(fds[1], "x", 1) == 1)
        ++filled;
    ASSERT_EQ(errno, EAGAIN);
    ::fcntl(fds[1], F_SETFL, 0);
    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: write(2) fails with EINTR
    ::sigaction(SIGALRM, &sa, nullptr);
    std::string got;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        ::usleep(300000);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    ::ualarm(50000, 0);
    EXPECT_NO_THROW(write_all(fds[1], "late", 4));
    ::close(fds[1]);
    reader.join();
    ASSERT_EQ(got.size(), filled + 4);
    EXPECT_EQ(got.substr(filled), "late");
    ::close(fds[0]);
}

TEST(FileStamp, DiffersOnIdentityOrChangeSecond)
{
    struct stat st {};
    st.st_dev = 1;
    st.st_ino = 2;
    st.st_ctim.tv_sec = 1000;
    st.st_ctim.tv_nsec = 5;
    const file_stamp_t stamp(st);
    EXPECT_EQ(stamp.dev, 1u);
    EXPECT_EQ(stamp.ino, 2u);
    EXPECT_EQ(stamp.ctime, 1000);

    struct {
        const char* what;
        void (*change)(struct stat&);
        bool differs;
    } cases[] = {
        {"same", [](struct stat&) {}, false},
        {"nanoseconds only", [](struct stat& s) { s.st_ctim.tv_nsec = 999; }, false},
        {"other inode", [](struct stat& s) { s.st_ino = 3; }, true},
        {"other device", [](struct stat& s) { s.st_dev = 9; }, true},
        {"later second", [](struct stat& s) { s.st_ctim.tv_sec = 1001; }, true},
    };
    for (const auto& c : cases) {
        struct stat other = st;
        c.change(other);
        EXPECT_EQ(stamp.differs(other), c.differs) << c.what;
    }
}

TEST(FileStamp, RealFileReplacedByAnother)
{
    const std::string dir = ::testing::TempDir();
    const std::string a = dir + "stamp-a-" + std::to_string(::getpid());
    const std::string b = a + ".new";
    int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    const file_stamp_t stamp(st);
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_FALSE(stamp.differs(st));

    fd = ::open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::rename(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_TRUE(stamp.differs(st));
    ::unlink(a.c_str());
}

TEST(Directories, PrivateDirectoryIsMadeAtTheHeldDescriptorWhateverThePathNowMeans)
{
    namespace fs = boost::filesystem;
    tavik_test::temp_dir_t dir;
    fs::create_directory(dir / "parent");
    const fd_guard_t held(::open((dir / "parent").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    // The name that led to the parent now leads elsewhere.
    fs::rename(dir / "parent", dir / "moved");
    fs::create_directory(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", dir / "parent");

    boost::system::error_code ec;
    const mode_t saved = ::umask(0277);
    create_private_directory_at(held.get(), "update", ec);
    ::umask(saved);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "moved/update")));
    EXPECT_EQ(0700u, tavik_test::file_mode(dir / "moved/update")) << "whatever the umask";
    EXPECT_TRUE(tavik_test::entry_names(dir / "elsewhere").empty());

    // A directory already there is success and keeps its mode; anything else is the failure.
    ASSERT_EQ(0, ::chmod((dir / "moved/update").c_str(), 0750));
    create_private_directory_at(held.get(), "update", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(0750u, tavik_test::file_mode(dir / "moved/update"));
    tavik_test::write_file(dir / "moved/file", "x");
    create_private_directory_at(held.get(), "file", ec);
    EXPECT_EQ(EEXIST, ec.value());
    create_private_directory_at(held.get(), "none/update", ec);
    EXPECT_EQ(ENOENT, ec.value());
}
