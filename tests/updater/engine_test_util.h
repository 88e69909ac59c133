// Helpers shared by the update engine's tests: temporary trees, whole-file
// reads and writes, a log target that records every line.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <openssl/evp.h>

#include "cf_log.h"

namespace engine_test {

namespace fs = boost::filesystem;

class temp_dir_t {
public:
    temp_dir_t()
    {
        std::string pattern = (fs::temp_directory_path() / "tavik-engine-XXXXXX").string();
        if (!::mkdtemp(&pattern[0]))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
    }
    ~temp_dir_t()
    {
        boost::system::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const fs::path& path() const { return dir; }
    fs::path operator/(const std::string& name) const { return dir / name; }

private:
    fs::path dir;
};

// Digests are cached only for files changed before the current second. The
// change time of a file can run ahead of time(2), which reads a coarser clock,
// so wait until time(2) has passed the precise second in which we were called.
inline void settle()
{
    const std::time_t start = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    while (std::time(nullptr) <= start)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

inline void write_file(const fs::path& file, const std::string& content)
{
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

inline std::string read_file(const fs::path& file)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sha256_of(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

inline std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Deterministic, poorly compressible bytes.
inline std::string pseudo_random(std::size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

inline mode_t file_mode(const fs::path& file)
{
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Runs a shell command; true when it exits 0.
inline bool shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// Packs a file with "xz --format=lzma" (size not given, end marker).
inline std::string lzma_pack(const std::string& data)
{
    temp_dir_t dir;
    write_file(dir / "in", data);
    if (!shell("xz --format=lzma -c '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "'"))
        throw std::runtime_error("xz failed");
    return read_file(dir / "out");
}

// Records every line; installed once for the whole test process.
class log_capture_t : public cf_log_t {
public:
    static log_capture_t& instance()
    {
        static boost::shared_ptr<log_capture_t> target = [] {
            auto t = boost::make_shared<log_capture_t>();
            cf_log_t::set_target(t);
            return t;
        }();
        return *target;
    }

    void open() override {}
    void write(int level, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, text);
    }
    void write_tagged(const std::string&, int level, const std::string& text) override { write(level, text); }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    std::vector<std::pair<int, std::string>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::pair<int, std::string>> out;
        out.swap(lines);
        return out;
    }
    // Lines of exactly that level and text.
    int count(int level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& line : lines)
            n += line.first == level && line.second == text;
        return n;
    }
    bool has(int level, const std::string& text) { return count(level, text) > 0; }
    std::string dump()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::ostringstream out;
        for (const auto& line : lines)
            out << line.first << ": " << line.second << "\n";
        return out.str();
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

// Captures the log at a threshold for the length of a test.
class scoped_log_t {
public:
    explicit scoped_log_t(int level = 0) : saved(cf_log_t::level_)
    {
        log_capture_t::instance().clear();
        cf_log_t::level_ = level;
    }
    ~scoped_log_t() { cf_log_t::level_ = saved; }
    log_capture_t& operator*() { return log_capture_t::instance(); }
    log_capture_t* operator->() { return &log_capture_t::instance(); }

private:
    int saved;
};

} // namespace engine_test
