#include "upd_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>
#include <openssl/evp.h>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_cache.pb.h"
#include "upd_progress.h"

namespace upd {

namespace fs = boost::filesystem;

namespace {

const char cache_file_name[] = "tavik-update.cache";

// A save writes its temporary "<cache file name>." and six letters or digits
// first; a run killed in the middle of it leaves that behind.
bool is_cache_temporary(const std::string& name)
{
    static const std::string stem = std::string(cache_file_name) + ".";
    return name.compare(0, stem.size(), stem) == 0 && has_temporary_suffix(name, stem.size());
}

// Large reads keep the per-call overhead well below the cost of the digest.
const std::size_t hash_read_size = 128 * 1024;

struct md_ctx_deleter_t {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hash_descriptor(int fd)
{
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<unsigned char> buffer(hash_read_size);
    for (;;) {
        // A file of many gigabytes must not hold up the end of the run.
        boost::this_thread::interruption_point();
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A digest of part of a file would be trusted like a whole one.
            throw make_system_error(errno, "read");
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// `st` is the stat the caller made of the file: a socket fails its open with
// another reason, so the kind is judged before the open too.
std::string file_sha256(const fs::path& file, const struct stat& st)
{
    try {
        require_readable_kind(st);
        const int fd = open_for_reading(file.string());
        fd_guard_t guard(fd);
        return hash_descriptor(fd);
    } catch (const std::exception& e) {
        CF_LOG(LOG_ERROR_LEVEL, "SHA256: " + quote_path(file.string()) + ": " + e.what());
        throw nx::EC_IO_ERROR;
    }
}

fs::filesystem_error stat_error(const fs::path& file, int error)
{
    return fs::filesystem_error("stat", file, boost::system::error_code(error, boost::system::system_category()));
}

// False when the file does not exist; throws the "stat" error otherwise.
bool stat_file(const fs::path& file, struct stat& st)
{
    if (::stat(file.c_str(), &st) == 0)
        return true;
    int error = errno;
    if (error == ENOENT)
        return false;
    throw stat_error(file, error);
}

bool plain_elements(const std::string& text)
{
    return text.find("//") == std::string::npos && (text.size() < 2 || text.back() != '/');
}

} // namespace

bool path_less_t::operator()(const fs::path& a, const fs::path& b) const
{
    const std::string& x = a.native();
    const std::string& y = b.native();
    // The root "/" is an element of its own, compared as text with the first
    // element of a relative path.
    const bool mixed = !x.empty() && !y.empty() && (x[0] == '/') != (y[0] == '/');
    if (mixed || !plain_elements(x) || !plain_elements(y))
        return a.compare(b) < 0;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] == y[i])
            continue;
        if (x[i] == '/')
            return true;
        if (y[i] == '/')
            return false;
        return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
    }
    return x.size() < y.size();
}

checker_t::checker_t(const fs::path& update_dir) : path(update_dir / cache_file_name)
{
    remove_temporaries(update_dir.string(), is_cache_temporary);
    load();
}

checker_t::~checker_t()
{
    save();
}

void checker_t::load()
{
    try {
        const int fd = open_for_reading(path.string());
        fd_guard_t guard(fd);
        upd::Cache cache;
        // The partial parse plus the check refuses the same files without the
        // library printing its own complaint to standard error.
        if (!cache.ParsePartialFromFileDescriptor(fd) || !cache.IsInitialized())
            throw std::runtime_error("invalid format");
        for (const upd::FileCrc& crc : cache.crcs()) {
            record_t& record = records[fs::path(crc.path())];
            record.stamp.dev = crc.dev();
            record.stamp.ino = crc.ino();
            record.stamp.ctime = static_cast<int32_t>(static_cast<uint32_t>(crc.ctime()));
            record.sha256 = crc.sha256();
        }
        CF_LOG(LOG_DEBUG_LEVEL, "Checker: " + std::to_string(cache.crcs_size()) + " records loaded");
    } catch (const std::exception& e) {
        if (error_code_of(e) == boost::system::errc::no_such_file_or_directory) {
            CF_LOG(LOG_DEBUG_LEVEL, "Checker: no cache");
        } else {
            CF_LOG(LOG_WARNING_LEVEL, "Cache: " + quote_path(path.string()) + ": " + e.what());
        }
    }
}

void checker_t::save()
{
    // The new content goes to a fresh file beside the cache and replaces it by
    // rename: a failed write leaves the old cache whole, and a link planted at
    // the cache's path is replaced instead of followed.
    std::string temp;
    try {
        upd::Cache cache;
        for (const auto& entry : records) {
            boost::system::error_code ec;
            fs::file_status status = fs::status(entry.first, ec);
            if (status.type() == fs::file_not_found || status.type() == fs::status_error)
                continue;
            upd::FileCrc* crc = cache.add_crcs();
            crc->set_path(entry.first.string());
            crc->set_dev(entry.second.stamp.dev);
            crc->set_ino(entry.second.stamp.ino);
            crc->set_ctime(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry.second.stamp.ctime))));
            crc->set_sha256(entry.second.sha256);
        }
        std::string data;
        if (!cache.SerializeToString(&data))
            throw std::runtime_error("serializaition failed");
        temp = path.string() + ".XXXXXX";
        const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            temp.clear();
            throw make_system_error(error, "open");
        }
        fd_guard_t guard(fd);
        write_all(fd, data.data(), data.size());
        // Renamed before its data is on disk, a crash could leave an empty cache.
        if (::fsync(fd) != 0)
            throw make_system_error(errno, "fsync");
        if (::close(guard.release()) != 0)
            throw make_system_error(errno, "close");
        if (::rename(temp.c_str(), path.c_str()) != 0)
            throw make_system_error(errno, "rename");
        temp.clear();
    } catch (const std::exception& e) {
        CF_LOG(LOG_WARNING_LEVEL, "Cache: " + quote_path(path.string()) + ": " + e.what());
    } catch (...) {
    }
    if (!temp.empty())
        ::unlink(temp.c_str());
}

std::string checker_t::sha256(const fs::path& file)
{
    struct stat st;
    if (!stat_file(file, st))
        return std::string();
    auto found = records.find(file);
    if (found != records.end()) {
        if (!found->second.stamp.differs(st))
            return found->second.sha256;
        records.erase(found);
    }
    // A file changed within the current second may change again without moving
    // its change time: hash it, but never vouch for it later.
    if (st.st_ctime >= ::time(nullptr))
        return file_sha256(file, st);
    record_t record;
    record.stamp = file_stamp_t(st);
    record.sha256 = file_sha256(file, st);
    records[file] = record;
    return record.sha256;
}

void checker_t::check_all(update_progress_t& progress)
{
    std::map<fs::path, uint64_t, path_less_t> to_hash;
    for (const fs::path& file : files) {
        boost::this_thread::interruption_point();
        struct stat st;
        if (!stat_file(file, st))
            continue;
        auto found = records.find(file);
        if (found != records.end() && !found->second.stamp.differs(st))
            continue;
        to_hash[file] = static_cast<uint64_t>(st.st_size);
    }

    // The progress counters are 32 bits wide, like the notifications that carry them.
    uint32_t total = 0;
    for (const auto& entry : to_hash)
        total += static_cast<uint32_t>(entry.second);
    progress.reset(1, total);

    uint32_t done = 0;
    for (const auto& entry : to_hash) {
        boost::this_thread::interruption_point();
        progress.step(done, entry.first.filename().string());
        sha256(entry.first);
        done += static_cast<uint32_t>(entry.second);
    }
    progress.step(done, std::string());
}

} // namespace upd
