/*
 * Text, base64, errno and descriptor helpers for the updater. fd_guard_t owns one descriptor and
 * closes it when it leaves scope, so open_for_reading and create_private_directory_at leak nothing
 * on an early throw or return. release hands ownership to the caller. System call failures become
 * boost system_error values that carry errno and the operation name.
 */
#include "upd_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

bool is_digit(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= '0' && u <= '9';
}

bool is_space(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

void trim(std::string& s)
{
    // Leading blanks go first, then trailing ones; a string of only blanks ends empty.
    auto first = skip_spaces(s.begin(), s.end());
    s.erase(s.begin(), first);
    std::size_t end = s.size();
    while (end > 0 && is_space(s[end - 1]))
        --end;
    s.resize(end);
}

void to_upper(std::string& s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

long to_int(const std::string& s)
{
    // Text with no leading digits gives 0, and anything after the digits is ignored: "12ab" gives
    // 12.
    return std::strtol(s.c_str(), nullptr, 10);
}

std::string base64_encode(const std::string& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // For 100 bytes: (800+5)/6 = 134 characters, plus one line feed (134/72) and 2 spare for
    // padding.
    const std::size_t chars = (data.size() * 8 + 5) / 6;
    out.reserve(chars + chars / 72 + 2);
    std::size_t on_line = 0;
    // A line feed goes before every 73rd character. Padding bypasses put, so it never starts a
    // line, and 54 bytes give exactly 72 characters with no line feed.
    auto put = [&](unsigned index) {
        if (on_line == 72) {
            out += '\n';
            on_line = 0;
        }
        out += alphabet[index & 0x3F];
        ++on_line;
    };
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                     static_cast<unsigned char>(data[i + 2]);
        put(v >> 18);
        put(v >> 12);
        put(v >> 6);
        put(v);
    }
    // One leftover byte gives two characters and "==", two give three characters and "=".
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        put(v >> 18);
        put(v >> 12);
        out += "==";
    } else if (rest == 2) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8;
        put(v >> 18);
        put(v >> 12);
        put(v >> 6);
        out += '=';
    }
    return out;
}

boost::system::system_error make_system_error(int error_value, const char* operation)
{
    return boost::system::system_error(error_value, boost::system::system_category(), operation);
}

fd_guard_t::~fd_guard_t()
{
    if (fd >= 0)
        ::close(fd);
}

void fd_guard_t::reset(int next)
{
    if (fd >= 0)
        ::close(fd);
    fd = next;
}

void require_readable_kind(const struct stat& st)
{
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw std::runtime_error("open: not a regular file");
}

int open_for_reading(const std::string& path)
{
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw make_system_error(errno, "open");
    // From here on, a throw closes fd through the guard.
    fd_guard_t guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw make_system_error(errno, "stat");
    require_readable_kind(st);
    // Reads of a regular file never block anyway; clear the flag so that
    // nothing downstream mistakes an EAGAIN for the end of the data.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return guard.release();
}

void create_private_directory(const std::string& path, boost::system::error_code& ec)
{
    create_private_directory_at(AT_FDCWD, path, ec);
}

void create_private_directory_at(int dir, const std::string& name, boost::system::error_code& ec)
{
    ec.clear();
    if (::mkdirat(dir, name.c_str(), 0700) != 0) {
        // errno is saved before fstatat can overwrite it. EEXIST counts as success only if
        // fstatat, which follows links, finds a directory, so a link to one passes too.
        const int error = errno;
        struct stat st;
        if (error != EEXIST || ::fstatat(dir, name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode))
            ec.assign(error, boost::system::system_category());
        return;
    }
    // The umask may have taken the owner's bits too. Through a descriptor that
    // never follows a link, so a name swapped meanwhile changes nothing else.
    const fd_guard_t made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0 || ::fchmod(made.get(), 0700) != 0)
        ec.assign(errno, boost::system::system_category());
}

bool has_temporary_suffix(const std::string& name, std::size_t stem)
{
    // With stem 4, "tmp.Ab3xYz" (length 10) matches, while "tmp.Ab3x" fails on its length.
    if (name.size() != stem + 6)
        return false;
    for (std::size_t i = stem; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

void remove_temporaries(const std::string& dir, bool (*is_temporary)(const std::string& name))
{
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temporary(it->path().filename().string()))
            continue;
        // symlink_status follows no link, so a link is unlinked itself; directories and other
        // kinds stay.
        const fs::file_type type = fs::symlink_status(it->path(), ec).type();
        if (type == fs::regular_file || type == fs::symlink_file)
            ::unlink(it->path().c_str());
        // Clearing ec keeps a failed status from ending the loop; unlink failures are ignored.
        ec.clear();
    }
}

void write_all(int fd, const void* data, std::size_t count)
{
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write becomes EIO so the loop cannot spin. EINTR retries, and short writes
        // resume where they stopped.
        if (n <= 0)
            throw make_system_error(n == 0 ? EIO : errno, "write");
        done += static_cast<std::size_t>(n);
    }
}

void read_all(int fd, void* data, std::size_t count)
{
    char* p = static_cast<char*>(data);
    std::size_t done = 0;
    for (;;) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            if (done >= count)
                return;
        } else if (n == 0) {
            // End of file before count bytes throws, so the caller gets all the bytes or an
            // exception.
            throw std::runtime_error("unexpected eof");
        } else if (errno != EINTR) {
            throw make_system_error(errno, "read");
        }
    }
}

// Device and inode are widened to uint64_t; differs compares the same three fields.
file_stamp_t::file_stamp_t(const struct stat& st)
    : dev(static_cast<uint64_t>(st.st_dev)), ino(static_cast<uint64_t>(st.st_ino)), ctime(st.st_ctime)
{
}

bool file_stamp_t::differs(const struct stat& st) const
{
    return dev != static_cast<uint64_t>(st.st_dev) || ino != static_cast<uint64_t>(st.st_ino) || ctime != st.st_ctime;
}
