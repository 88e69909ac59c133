#include "upd_updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <boost/bind/bind.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_checker.h"
#include "upd_http.h"
#include "upd_lzma.h"
#include "upd_utils.h"
#include "upd_version.h"

namespace upd {

namespace fs = boost::filesystem;

namespace {

const char lzma_extension[] = ".lzma";
const char timestamp_name[] = "timestamp";

// A digest only counts when there is one: a missing file gives none, and an
// empty listed digest must never match it.
bool same_digest(const std::string& actual, const std::string& expected)
{
    return !actual.empty() && actual == expected;
}

// Removes a copy that was not proven by its digest, whatever ends the attempt
// (a cut body, a bad packed copy, a mismatch, a full disk, an interruption):
// no partial file stays in the download directory, and the next attempt and
// the next run start afresh.
class unproven_copy_t {
public:
    explicit unproven_copy_t(const fs::path& file) : file(file) {}
    ~unproven_copy_t()
    {
        if (!proven)
            ::unlink(file.c_str());
    }
    unproven_copy_t(const unproven_copy_t&) = delete;
    unproven_copy_t& operator=(const unproven_copy_t&) = delete;
    void keep() { proven = true; }

private:
    const fs::path& file;
    bool proven = false;
};

// The unpacking writes beside a copy into "<name>" + this, made by mkstemp.
const char unpack_temporary_mark[] = "~XXXXXX";

// No listed name holds a "~", so an entry "<name>~" and six letters or digits
// is a temporary that a run killed while unpacking left behind.
bool is_unpack_temporary(const std::string& name)
{
    const std::size_t mark = sizeof unpack_temporary_mark - 1;
    return name.size() > mark && name[name.size() - mark] == '~' && has_temporary_suffix(name, name.size() - mark + 1);
}

// Only a file of the run's own making can be a copy in place: a link there
// would vouch for the file it names, a FIFO or a device would hold the run,
// and a file with another name or another owner can be changed through that
// name or by its owner after its digest was taken. Anything else there is
// replaced by the download. A failure to examine the path is thrown.
bool own_copy(const fs::path& file)
{
    if (fs::symlink_status(file).type() != fs::regular_file)
        return false;
    struct stat st;
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

void append_excluded(zone_t& zone, const nx::UpdateConfig& config)
{
    for (const std::string& name : config.excluded_files().item())
        zone.excluded.push_back(name);
}

} // namespace

std::string make_user_agent(const std::string& installed_applications)
{
    return std::string("TavikUpdate-Linux-") + upd_version + " (" + installed_applications + ")";
}

updater_t::updater_t(boost::asio::io_service& io_service) : downloader(io_service)
{
    progress.changed_signal.connect(boost::bind(&updater_t::progress_slot, this));
}

void updater_t::progress_slot()
{
    progress_signal(*this, progress);
}

std::vector<zone_t> updater_t::plan_zones(const nx::UpdateConfig& config)
{
    // What only bases has: a custom mirror list that is preferred while its
    // file exists (so bases may be planned with an empty list path) and the
    // engine file.
    struct zone_plan_t {
        bool planned;
        const std::string& msl_path;
        const std::string& custom_msl_path;
        const std::string& dir;
        const std::string* engine_path;
        const char* no_msl;
        const char* planned_line;
        const char* empty_msl_option;
        const char* empty_dir_option;
        const char* subdir;
    };
    static const std::string none;
    const zone_plan_t plans[] = {
        {config.base_installed() && config.base_update_enabled(), config.base_msl_path(),
         config.base_custom_msl_path(), config.virus_base_dir(), &config.core_engine_path(),
         "No MSL-file for for bases", "updater_t: base update is planned", "Config option Update.BaseMslPath is empty",
         "Config option Root.VirusBaseDir is empty", zone_dir_names[0]},
        {config.version_installed() && config.version_update_enabled(), config.version_msl_path(), none,
         config.version_dir(), nullptr, "No MSL-file for for version info", "updater_t: version update is planned",
         nullptr, "Config option Root.VersionDir is empty", zone_dir_names[1]},
        {config.nxs_installed() && config.nxs_update_enabled(), config.nxs_msl_path(), none, config.nxs_dir(),
         nullptr, "No MSL-file for for nxs", "updater_t: nxs update is planned", nullptr,
         "Config option Root.NxsDir is empty", zone_dir_names[2]},
    };

    std::vector<zone_t> zones;
    const fs::path update_dir = config.update_dir();
    for (const zone_plan_t& plan : plans) {
        if (!plan.planned)
            continue;
        std::string custom_path = plan.custom_msl_path;
        if (!fs::exists(fs::status(custom_path)))
            custom_path.clear();
        if (plan.msl_path.empty() && custom_path.empty()) {
            CF_LOG(LOG_WARNING_LEVEL, plan.no_msl);
            continue;
        }
        CF_LOG(LOG_DEBUG_LEVEL, plan.planned_line);
        zone_t zone(custom_path.empty() ? plan.msl_path : custom_path);
        zone.download_lst(downloader);
        append_excluded(zone, config);
        // An empty list path gets here only beside a custom list, which only bases has.
        if (!plan.msl_path.empty())
            zone.add_updatable_path(plan.msl_path);
        else
            CF_LOG(LOG_WARNING_LEVEL, plan.empty_msl_option);
        if (!plan.dir.empty())
            zone.add_updatable_dir(plan.dir);
        else
            CF_LOG(LOG_WARNING_LEVEL, plan.empty_dir_option);
        if (plan.engine_path) {
            if (!plan.engine_path->empty())
                zone.add_updatable_path(*plan.engine_path);
            else
                CF_LOG(LOG_WARNING_LEVEL, "Config option Root.EnginePath is empty");
        }
        zone.set_update_dir(update_dir / plan.subdir);
        remove_temporaries(zone.update_dir, is_unpack_temporary);
        zones.push_back(zone);
    }
    return zones;
}

void updater_t::unpack(const fs::path& file)
{
    // A fresh sibling of our own: any fixed name could be another listed file.
    // "~" never occurs in a listed name. It is written only through the
    // descriptor that made it: whatever its name comes to mean meanwhile is
    // never opened.
    std::string tmp_name = file.string() + unpack_temporary_mark;
    const int fd = ::mkostemp(&tmp_name[0], O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        boost::system::error_code ignored;
        fs::remove(file, ignored);
        throw make_system_error(error, "mkstemp");
    }
    fd_guard_t guard(fd);
    const fs::path tmp = tmp_name;
    try {
        unpack_lzma(file, fd, progress_handler);
        if (::close(guard.release()) != 0)
            throw make_system_error(errno, "close");
        fs::rename(tmp, file);
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove(tmp, ignored);
        fs::remove(file, ignored);
        throw;
    }
}

void updater_t::download(checker_t& checker, const url_t& url, const fs::path& file, const std::string& sha256,
                         boost::system::error_code& ec)
{
    ec.clear();
    if (own_copy(file) && same_digest(checker.sha256(file), sha256)) {
        CF_LOG(LOG_DEBUG_LEVEL, "Download: " + quote_path(file.string()) + ": has already been downloaded");
        return;
    }
    unproven_copy_t copy(file);
    try {
        CF_LOG(LOG_DEBUG_LEVEL, "Download: downloading " + url.str());
        downloader.download(url, file, progress_handler);
        if (fs::path(url.path()).extension() == lzma_extension)
            unpack(file);
        if (same_digest(checker.sha256(file), sha256)) {
            copy.keep();
            CF_LOG(LOG_NOTICE_LEVEL, "Downloaded " + file.filename().string() + " (" +
                   std::to_string(downloader.received_length()) + " bytes)");
            return;
        }
        CF_LOG(LOG_DEBUG_LEVEL, "Download: SHA256 mismatch");
        throw fs::filesystem_error("SHA256", file, make_error_code(nx::EC_BAD_CHECKSUM));
    } catch (const std::exception& e) {
        CF_LOG(LOG_DEBUG_LEVEL, std::string("updater_t::download: ") + e.what());
        ec = error_code_of(e);
    } catch (nx::ErrorCode code) {
        // A copy that cannot be read to verify it (already logged) is a failed
        // attempt like any other: a packed one falls back to the plain copy.
        ec = make_error_code(code);
        CF_LOG(LOG_DEBUG_LEVEL, "updater_t::download: " + ec.message());
    }
}

void updater_t::update(const nx::UpdateConfig& config)
{
    downloader.set_proxy(config.proxy());
    downloader.set_timeout(boost::chrono::nanoseconds(
        static_cast<boost::chrono::nanoseconds::rep>(static_cast<uint64_t>(config.network_timeout()) * 1000000u)));
    header_list_t headers;
    add_header(headers, "User-Agent", make_user_agent(config.installed_applications()));
    downloader.set_headers(headers);
    progress.reset(0, 0);

    std::vector<zone_t> zones = plan_zones(config);
    // Declared after the zones: released first, it saves the cache on every exit.
    checker_t checker(config.update_dir());
    for (const zone_t& zone : zones)
        for (const fs::path& path : zone.updatable_files())
            checker.files.insert(path);
    checker.check_all(progress);

    uint32_t total = 0;
    for (zone_t& zone : zones)
        total += static_cast<uint32_t>(zone.to_download(checker).size());
    progress.reset(2, total);

    uint32_t counter = 0;
    for (zone_t& zone : zones) {
        // Every file of a zone comes from the mirror that served its version list.
        const std::string base = zone.server();
        for (const zone_t::item_t& item : zone.to_download(checker)) {
            const std::string name = fs::path(item.source).filename().string();
            progress.step(counter++, name);
            boost::system::error_code ec;
            if (name != timestamp_name)
                download(checker, url_t(base, name + lzma_extension), item.source, item.sha256, ec);
            if (name == timestamp_name || ec)
                download(checker, url_t(base, name), item.source, item.sha256, ec);
            if (ec)
                throw boost::system::system_error(ec);
            items.push_back(item);
        }
    }
    progress.step(counter, std::string());

    for (const zone_t& zone : zones) {
        const std::set<fs::path> removable = zone.to_remove();
        to_remove.insert(removable.begin(), removable.end());
        const std::set<fs::path> current = zone.up_to_date();
        up_to_date.insert(current.begin(), current.end());
    }
}

} // namespace upd
