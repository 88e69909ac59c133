// One zone of an update run: its mirrors, its version list, its classified
// local files, its download directory and the files to fetch.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "upd_lst_file.h"
#include "upd_zone_item.h"

namespace upd {

// The zones' download directories under the update directory, in the order
// bases, version, nxs.
inline constexpr const char* zone_dir_names[] = {"bases", "version", "nxs"};

class checker_t;
class downloader_t;

class zone_t {
public:
    using item_t = zone_item_t;

    // Reads the signed mirror list; throws EC_BAD_MSL_FILE (already logged).
    explicit zone_t(const std::string& msl_path);

    // Fetches and verifies the version list, trying the mirrors from the back
    // of `servers`; a failed mirror is dropped. Throws EC_NO_UPDATE_SERVERS
    // when none is left.
    void download_lst(downloader_t& downloader);
    void add_updatable_path(const boost::filesystem::path& path);
    void add_updatable_dir(const boost::filesystem::path& dir);
    // Creates a missing download directory with mode 0700.
    void set_update_dir(const boost::filesystem::path& dir);

    std::vector<boost::filesystem::path> updatable_files() const;
    // Computed on the first call; later calls return the same list.
    std::vector<item_t> to_download(checker_t& checker);
    std::string server() const;
    std::set<boost::filesystem::path> to_remove() const;
    std::set<boost::filesystem::path> up_to_date() const;
    bool is_excluded(const std::string& name) const;

    std::vector<std::string> servers;
    std::vector<std::string> excluded;
    lst_file_t lst;
    std::string target_dir;
    std::string update_dir;
    std::map<std::string, boost::filesystem::path> local_files;
    std::set<boost::filesystem::path> removable;
    std::vector<item_t> items;
    bool items_ready = false;
};

// A version list's file name joined to a directory. Refuses any name that is
// not one plain path element, so that no listed name leads out of the directory.
boost::filesystem::path join_listed_name(const std::string& dir, const std::string& name);

} // namespace upd
