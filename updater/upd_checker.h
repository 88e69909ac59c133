// Checksum cache of one update run: SHA-256 digests of local files, each valid
// while the file keeps its device, inode and change time, kept across runs in
// "tavik-update.cache" in the update directory.
#pragma once

#include <map>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "upd_utils.h"

namespace upd {

class update_progress_t;

// The order of boost::filesystem::path (element by element), computed on the
// text where that gives the same answer: with one "/" between elements a
// separator sorts before every other byte. Paths with empty or implicit "."
// elements ("//", a trailing "/"), and an absolute with a relative one, take
// the library's comparison.
struct path_less_t {
    bool operator()(const boost::filesystem::path& a, const boost::filesystem::path& b) const;
};

class checker_t : boost::noncopyable {
public:
    struct record_t {
        file_stamp_t stamp;
        std::string sha256; // raw bytes
    };

    // Removes what saves of killed runs left in the directory, then loads its
    // cache file; a missing or unreadable file, or one that is not a regular
    // file, is logged and leaves the cache empty.
    explicit checker_t(const boost::filesystem::path& update_dir);
    // Writes the records back through a temporary renamed over the cache
    // file: a failed save keeps the previous one. Never throws.
    ~checker_t();

    // The file's digest (32 raw bytes), from a valid record or hashed anew;
    // empty when the file does not exist. Throws the "stat" filesystem error
    // when the file cannot be examined and EC_IO_ERROR when it is not a
    // regular file or cannot be read. Hashing honours the worker's
    // interruption between reads.
    std::string sha256(const boost::filesystem::path& file);

    // Hashes every file of `files` that has no valid record, reporting the
    // bytes as stage 1 of the progress record.
    void check_all(update_progress_t& progress);

    boost::filesystem::path path;
    std::set<boost::filesystem::path, path_less_t> files;
    std::map<boost::filesystem::path, record_t, path_less_t> records;

private:
    void load();
    void save();
};

} // namespace upd
