// Helpers shared by the update engine's tests: temporary trees, whole-file
// reads and writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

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

} // namespace engine_test
