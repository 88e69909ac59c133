#include "files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace tavik_test {

namespace fs = boost::filesystem;

temp_dir_t::temp_dir_t(const std::string& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(&pattern[0]))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    dir = pattern;
}

temp_dir_t::~temp_dir_t()
{
    boost::system::error_code ignored;
    fs::remove_all(dir, ignored);
}

std::string read_file(const fs::path& file)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_file_or_empty(const fs::path& file)
{
    std::ifstream in(file.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& content)
{
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

mode_t file_mode(const fs::path& file)
{
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace tavik_test
