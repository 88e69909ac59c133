/*
 * Loads a mirror list. load checks the file's size against max_msl_size, reads it whole through a
 * descriptor and hands it to parse. parse splits it into lines on CR or LF and passes each to
 * process_line, which collects url= lines into a sorted set and takes the text of a sign= line as
 * the signature. The signature must verify over the bytes up to the end of the last line read
 * before it. urls then returns the set shuffled with rand.
 */
#include "upd_msl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_utils.h"
#include "verify_signature.h"

namespace upd {

namespace {

// A mirror list is small; the limit bounds what a damaged file can make us read.
const off_t max_msl_size = 1048576;

bool begins_with(const std::string& line, const std::string& keyword)
{
    // compare clips the count to the line's length, so a line shorter than the keyword simply
    // mismatches.
    return line.compare(0, keyword.size(), keyword) == 0;
}

} // namespace

const std::string msl_file_t::url_line_begin = "url=";
const std::string msl_file_t::sign_line_begin = "sign=";

void msl_file_t::load(const std::string& path)
{
    try {
        const int fd = open_for_reading(path);
        fd_guard_t guard(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0)
            throw make_system_error(errno, "stat");
        if (st.st_size > max_msl_size)
            throw std::runtime_error("file too big");
        std::vector<char> data(static_cast<std::size_t>(st.st_size));
        read_all(fd, data.data(), data.size());
        parse(data);
    } catch (const std::exception& e) {
        CF_LOG(LOG_ERROR_LEVEL, "MSL: " + quote_path(path) + ": " + e.what());
        throw nx::EC_BAD_MSL_FILE;
    }
}

void msl_file_t::parse(const std::vector<char>& data)
{
    clear();
    std::string signature;
    // The signature covers every line read while no signature text was set.
    std::size_t covered = 0;
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = pos;
        while (end < data.size() && data[end] != '\r' && data[end] != '\n')
            ++end;
        std::string line(data.begin() + pos, data.begin() + end);
        // Skips one terminator byte; a CRLF pair leaves an empty line, which process_line accepts.
        pos = end < data.size() ? end + 1 : end;
        if (!process_line(line, signature))
            throw std::runtime_error("invalid format");
        // Example: "url=a\n" (6 bytes) then "sign=x" gives covered 6 after the first line, and it
        // stays 6 once the signature is set, so the sign line and all after it are excluded.
        if (signature.empty())
            covered = pos;
    }
    if (!verify_signature(data.data(), covered, signature))
        throw std::runtime_error("invalid signature");
}

bool msl_file_t::process_line(std::string& line, std::string& signature)
{
    if (line.empty())
        return true;
    if (begins_with(line, url_line_begin)) {
        // Mirrors named after the signature are not covered by it.
        if (signature.empty())
            add_url(line);
        return true;
    }
    if (begins_with(line, sign_line_begin)) {
        set_signature(line, signature);
        return true;
    }
    return false;
}

void msl_file_t::add_url(std::string& line)
{
    line.erase(0, url_line_begin.size());
    trim(line);
    url_set.insert(line);
}

void msl_file_t::set_signature(std::string& line, std::string& signature)
{
    line.erase(0, sign_line_begin.size());
    trim(line);
    signature = line;
}

std::vector<std::string> msl_file_t::urls() const
{
    std::vector<std::string> result(url_set.begin(), url_set.end());
    // A Fisher-Yates shuffle from the front: each element swaps with a random index at or below
    // its own.
    for (std::size_t i = 1; i < result.size(); ++i)
        std::swap(result[i], result[static_cast<std::size_t>(std::rand()) % (i + 1)]);
    return result;
}

void msl_file_t::clear()
{
    url_set.clear();
}

} // namespace upd
