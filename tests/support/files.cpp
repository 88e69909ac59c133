/*
 * File helpers for tests. They give a temporary directory that deletes its whole tree when
 * destroyed, whole-file reads and writes in binary mode, sorted directory listings and permission
 * bits. They also give a per-process cache of LZMA files full of zero bytes, made with head and
 * xz. Tree removal works on directory descriptors with openat and unlinkat, so each level is
 * resolved relative to the directory already opened.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace tavik_test {

namespace fs = boost::filesystem;

temp_dir_t::temp_dir_t(const std::string& prefix)
{
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed in and
    // keeps its length.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = pattern;
}

temp_dir_t::~temp_dir_t()
{
    remove_tree_at(AT_FDCWD, dir.c_str());
}

void remove_tree_at(int dir, const char* name)
{
    // The name is first unlinked as a file. Only EISDIR leads into the directory; success or any
    // other error ends here.
    if (::unlinkat(dir, name, 0) == 0 || errno != EISDIR)
        return;
    // O_NOFOLLOW keeps the walk from entering a directory through a symbolic link.
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // All names are read before any is removed, so deleting entries never disturbs the listing.
    // The directory itself is removed only after its children.
    for (const std::string& entry_name : entry_names_at(fd))
        remove_tree_at(fd, entry_name.c_str());
    ::close(fd);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing or unreadable file gives an empty string instead of an exception.
std::string read_file_or_empty(const fs::path& file)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& content)
{
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // One check after the write catches both a failed open and a failed write.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> entry_names(const fs::path& dir)
{
    std::vector<std::string> names;
    boost::system::error_code ec;
    // An error ends the listing without reporting it. Sorting makes the order independent of the
    // filesystem.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> entry_names_at(int dir)
{
    std::vector<std::string> names;
    // Opening "." makes a new descriptor that fdopendir and closedir can own, so the caller's dir
    // stays open. If openat fails, fdopendir gets -1 and returns null, giving an empty list.
    DIR* entries = ::fdopendir(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!entries)
        return names;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(entries);
    return names;
}

mode_t file_mode(const fs::path& file)
{
    struct stat st;
    // A file that cannot be stat'ed reports mode 0, and symbolic links are followed.
    if (::stat(file.c_str(), &st) != 0)
        return 0;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

const fs::path& zeros_lzma(uint64_t bytes)
{
    // The cache lives for the process and is guarded by the mutex. Map nodes never move, so the
    // returned reference stays valid.
    static std::mutex mutex;
    static std::map<uint64_t, fs::path> made;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = made.find(bytes);
    if (found != made.end())
        return found->second;
    const fs::path dir = fs::path(TAVIK_BINARY_DIR) / "fixtures";
    const fs::path file = dir / ("zeros-" + std::to_string(bytes) + ".lzma");
    // The file may already exist from an earlier run or another test program, and is then reused
    // unchanged.
    if (!fs::exists(file)) {
        fs::create_directories(dir);
        // Test programs run in parallel: each packs into a name of its own and
        // renames, so no reader ever sees half a file.
        const fs::path tmp = dir / (file.filename().string() + "." + std::to_string(::getpid()));
        // Pipes exactly the requested number of zero bytes into xz in legacy LZMA format, with
        // preset 0 and one thread.
        const std::string command = "head -c " + std::to_string(bytes) +
                                    " /dev/zero | xz --format=lzma -0 -T1 > '" + tmp.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot make " + file.string());
        fs::rename(tmp, file);
    }
    return made.emplace(bytes, file).first->second;
}

} // namespace tavik_test
