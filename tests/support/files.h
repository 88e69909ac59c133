// Temporary directories and whole files for tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace tavik_test {

// A fresh directory under the system's temporary directory, removed with its
// content at the end.
class temp_dir_t {
public:
    explicit temp_dir_t(const std::string& prefix = "tavik-test");
    ~temp_dir_t();
    temp_dir_t(const temp_dir_t&) = delete;
    temp_dir_t& operator=(const temp_dir_t&) = delete;

    const boost::filesystem::path& path() const { return dir; }
    boost::filesystem::path operator/(const boost::filesystem::path& name) const { return dir / name; }

private:
    boost::filesystem::path dir;
};

// Removes `name` in the directory open at `dir` (or AT_FDCWD) with all it
// holds, through descriptors: a tree deeper than PATH_MAX goes too. Links are
// removed, never followed; what cannot be removed stays.
void remove_tree_at(int dir, const char* name);

// The whole file; throws std::runtime_error when it cannot be opened.
std::string read_file(const boost::filesystem::path& file);
// The whole file, or "" while there is none: for polling and for diagnostics.
std::string read_file_or_empty(const boost::filesystem::path& file);
// Creates or truncates the file; throws std::runtime_error when it cannot be written.
void write_file(const boost::filesystem::path& file, const std::string& content);
// The names in a directory, sorted; none when it cannot be read.
std::vector<std::string> entry_names(const boost::filesystem::path& dir);
// The same for the directory open at `dir`, in the order they are read.
std::vector<std::string> entry_names_at(int dir);
// Permission bits (07777) of a file; 0 when it cannot be examined.
mode_t file_mode(const boost::filesystem::path& file);

// An ".lzma" (LZMA-alone, as "xz --format=lzma -0" writes it) of `bytes` zero
// bytes: a large unpacked size from a few hundred KB. Made once per build tree
// and kept under its "fixtures" folder, since packing gigabytes takes seconds.
const boost::filesystem::path& zeros_lzma(uint64_t bytes);

} // namespace tavik_test
