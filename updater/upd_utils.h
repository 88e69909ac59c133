// Small text, encoding and descriptor helpers shared by the whole updater.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include <boost/system/system_error.hpp>

// hex_to_bytes lives beside the signature check, which decodes with it too.
#include "hex.h"

bool is_digit(char c);
// White space is TAB, LF, CR and SPACE only.
bool is_space(char c);

template <typename It>
It skip_spaces(It begin, It end)
{
    while (begin != end && is_space(*begin))
        ++begin;
    return begin;
}

void trim(std::string& s);
void to_upper(std::string& s);
long to_int(const std::string& s);


// Standard alphabet, "=" fill, a line feed between lines of 72 characters.
std::string base64_encode(const std::string& data);

boost::system::system_error make_system_error(int error_value, const char* operation);

// Closes the descriptor when it goes out of scope; a negative one is left alone.
class fd_guard_t {
public:
    explicit fd_guard_t(int fd) : fd(fd) {}
    ~fd_guard_t();
    fd_guard_t(const fd_guard_t&) = delete;
    fd_guard_t& operator=(const fd_guard_t&) = delete;
    fd_guard_t(fd_guard_t&& other) noexcept : fd(other.release()) {}
    fd_guard_t& operator=(fd_guard_t&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    int get() const { return fd; }
    // Hands the descriptor over to the caller.
    int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }
    // Closes the descriptor held so far and keeps this one instead.
    void reset(int next);

private:
    int fd;
};

// Opens a file for reading without ever blocking: a FIFO or a device named
// where a file is expected must not hold the run. Anything but a regular file
// or a directory (whose read fails as before) is refused with
// "open: not a regular file"; other failures are the "open" system error.
int open_for_reading(const std::string& path);
// The same refusal for a file already examined with stat: a caller that checks
// first names a socket too (whose open fails with "No such device or address").
void require_readable_kind(const struct stat& st);

// Creates one directory level with mode 0700 whatever the umask: what the
// updater keeps there is installed later, so no one else may add or change it.
// A directory already there counts as success and is left as it is; any other
// failure comes back in ec.
void create_private_directory(const std::string& path, boost::system::error_code& ec);
// The same, for `name` in the directory open at `dir` (O_PATH will do): made,
// opened and given its mode there, whatever the path to that directory comes
// to mean meanwhile.
void create_private_directory_at(int dir, const std::string& name, boost::system::error_code& ec);

// Whether name ends, right after its first `stem` characters, in the six
// letters and digits that mkstemp puts in place of "XXXXXX".
bool has_temporary_suffix(const std::string& name, std::size_t stem);
// Removes every regular file or link (never followed) directly in dir whose
// name is_temporary picks: what a run killed in the middle of writing one left
// behind. What cannot be read or removed is left for a later run.
void remove_temporaries(const std::string& dir, bool (*is_temporary)(const std::string& name));

void write_all(int fd, const void* data, std::size_t count);
void read_all(int fd, void* data, std::size_t count);

// Identity of a file on disk: still the same file in the same state while
// device, inode and the seconds of its change time are unchanged.
struct file_stamp_t {
    uint64_t dev = 0;
    uint64_t ino = 0;
    time_t ctime = 0;

    file_stamp_t() = default;
    explicit file_stamp_t(const struct stat& st);
    bool differs(const struct stat& st) const;
};
