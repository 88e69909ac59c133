/*
 * Holds one update zone: the server URLs read from an MSL file, the downloaded version list, and
 * the local files matched against that list. download_lst tries servers from the back and drops
 * each one that fails, until one list parses. add_updatable_path needs that list for its lookups.
 * to_download reads update_dir and target_dir, so set_update_dir and add_updatable_dir must come
 * before it. to_download caches its result, and up_to_date subtracts that result from the local
 * files.
 */
#include "upd_zone.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_checker.h"
#include "upd_config_check.h"
#include "upd_downloader.h"
#include "upd_msl_file.h"
#include "upd_progress_handler.h"
#include "upd_url.h"
#include "upd_utils.h"

namespace upd {

namespace fs = boost::filesystem;

namespace {

const char lst_name[] = "version.lst";

// A version list is small; a mirror that sends more is refused before its
// body can exhaust memory, like any other bad list.
const std::size_t lst_size_limit = 16 * 1024 * 1024;

} // namespace

fs::path join_listed_name(const std::string& dir, const std::string& name)
{
    // Names that are empty, "." or "..", or that contain a slash or NUL, are refused, so a listed
    // name stays a single entry directly inside dir.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw boost::system::system_error(make_error_code(nx::EC_BAD_LST_FILE), "listed name " + name);
    return fs::path(dir) / name;
}

zone_t::zone_t(const std::string& msl_path)
{
    msl_file_t msl;
    msl.load(msl_path);
    servers = msl.urls();
}

void zone_t::download_lst(downloader_t& downloader)
{
    sys::progress_handler_t progress;
    std::vector<char> buffer;
    // The writer has stored each chunk before the progress report of it.
    progress.connect([&buffer](sys::progress_handler_t&, double) {
        if (buffer.size() > lst_size_limit)
            throw boost::system::system_error(make_error_code(nx::EC_BAD_LST_FILE));
    });
    for (;;) {
        if (servers.empty())
            throw nx::EC_NO_UPDATE_SERVERS;
        boost::this_thread::interruption_point();
        try {
            // servers.back() is the server being tried; after a success it stays last, and
            // server() reports it.
            url_t url(servers.back(), lst_name);
            CF_LOG(LOG_DEBUG_LEVEL, "download_lst: " + url.host());
            // Cleared so that a failed attempt's partial body never reaches the next parse.
            buffer.clear();
            downloader.download(url, buffer, progress);
            lst.parse(buffer);
            return;
        } catch (const std::exception& e) {
            CF_LOG(LOG_DEBUG_LEVEL, std::string("download_lst: ") + exception_text(e));
        }
        servers.pop_back();
    }
}

bool zone_t::is_excluded(const std::string& name) const
{
    for (const std::string& entry : excluded)
        if (entry == name)
            return true;
    return false;
}

void zone_t::add_updatable_path(const fs::path& path)
{
    const std::string name = path.filename().string();
    // Exclusion is checked first, so an excluded name is neither updated nor removed. Unlisted
    // names that lst.masked accepts are marked for removal.
    if (is_excluded(name)) {
        CF_LOG(LOG_DEBUG_LEVEL, "add_updatable_path: excluded " + quote_path(path.string()));
    } else if (lst.has(name)) {
        local_files[name] = path;
    } else if (lst.masked(name)) {
        removable.insert(path);
    } else {
        CF_LOG(LOG_DEBUG_LEVEL, "add_updatable_path: skip " + quote_path(path.string()));
    }
}

void zone_t::add_updatable_dir(const fs::path& dir)
{
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        // Follows links; a dangling one reads as not found and is passed over.
        if (fs::status(it->path()).type() == fs::regular_file)
            add_updatable_path(it->path());
    }
    // target_dir is set only after the scan, so a throw during the scan leaves it unchanged.
    target_dir = dir.string();
}

void zone_t::set_update_dir(const fs::path& dir)
{
    update_dir = dir.string();
    create_update_dir(dir);
}

std::vector<fs::path> zone_t::updatable_files() const
{
    std::vector<fs::path> paths;
    for (const auto& entry : local_files)
        paths.push_back(entry.second);
    return paths;
}

std::vector<zone_t::item_t> zone_t::to_download(checker_t& checker)
{
    // Later calls return the cached items and ignore the checker.
    if (items_ready)
        return items;
    std::vector<item_t> found;
    for (const auto& listed : lst.files()) {
        const std::string& name = listed.first;
        item_t item;
        item.source = join_listed_name(update_dir, name).string();
        item.sha256 = listed.second;
        auto local = local_files.find(name);
        if (local == local_files.end()) {
            // Only names missing locally reach this check; excluded local files never enter
            // local_files.
            if (is_excluded(name)) {
                CF_LOG(LOG_DEBUG_LEVEL, "zone_t::to_download: excluded " + quote_path(name));
                continue;
            }
            item.destination = join_listed_name(target_dir, name).string();
            CF_LOG(LOG_DEBUG_LEVEL, "zone_t::to_download: missed " + quote_path(item.destination));
        } else {
            const std::string digest = checker.sha256(local->second);
            // A missing file has no digest; an empty listed digest (odd-length
            // hex) must not make it count as present.
            if (!digest.empty() && digest == listed.second)
                continue;
            item.destination = local->second.string();
            CF_LOG(LOG_DEBUG_LEVEL, "zone_t::to_download: changed " + quote_path(item.destination));
        }
        // The timestamp entry is put first in the list.
        if (name == "timestamp")
            found.insert(found.begin(), item);
        else
            found.push_back(item);
    }
    items.swap(found);
    items_ready = true;
    return items;
}

std::string zone_t::server() const
{
    return servers.back();
}

std::set<fs::path> zone_t::to_remove() const
{
    return removable;
}

std::set<fs::path> zone_t::up_to_date() const
{
    std::set<fs::path> paths;
    for (const auto& entry : local_files)
        paths.insert(entry.second);
    // Until to_download has filled items, every local file counts as up to date.
    for (const item_t& item : items)
        paths.erase(fs::path(item.destination));
    return paths;
}

} // namespace upd
