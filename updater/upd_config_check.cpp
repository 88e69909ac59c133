#include "upd_config_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_utils.h"
#include "upd_way.h"
#include "upd_zone.h"

namespace upd {
namespace {

[[noreturn]] void bad_config(const std::string& text)
{
    CF_LOG(LOG_ERROR_LEVEL, text);
    throw nx::EC_BAD_CONFIG;
}

[[noreturn]] void refuse(const std::string& path, const char* fault)
{
    CF_LOG(LOG_ERROR_LEVEL, "UpdateDir: " + quote_path(path) + fault);
    throw nx::EC_PERMISSION_DENIED;
}

// The update directory and its zone directories: whatever lands there is
// handed on for installation, so nobody else may add, change or replace
// anything in them, sticky bit or not.
void require_private_directory(const std::string& shown, const struct stat& st)
{
    if (st.st_mode & S_IWOTH)
        refuse(shown, writable_by_others);
    if (!trusted_owner(st.st_uid))
        refuse(shown, owned_by_another_user);
}

std::string error_text(int error)
{
    return boost::system::error_code(error, boost::system::system_category()).message();
}

// A checked walk that met a directory or link another user could change.
[[noreturn]] void refuse_way(const way_t& way)
{
    refuse(way.refused_at, way.fault);
}

// The way to a download directory that leads to no directory, or could not be
// followed to its end: what lies beyond is unknown, so it is not trusted.
[[noreturn]] void refuse_unfinished(const std::string& dir, const way_t& way)
{
    bad_config("UpdateDir: " + quote_path(dir) + ": " + error_text(way.error));
}

[[noreturn]] void creation_failed(const std::string& dir, int error)
{
    bad_config("UpdateDir creation: " + quote_path(dir) + ": " + error_text(error));
}

// The checked way to the update directory, as stat(2) and then mkdir(2)
// would take it. Where the walk found its last name missing, the directory is
// made first, one level: in the directory the walk holds, which it judged
// closed to others, and never by following the path again; then the way is
// walked afresh, to judge what is there now. A way that does not reach the
// directory that would hold it is refused with what mkdir would answer.
way_t reach_update_dir(const std::string& path)
{
    way_t way = follow_way(path, trust_t::checked);
    if (way.end == way_end_t::refused)
        refuse_way(way);
    if (way.end == way_end_t::directory)
        return way;
    // There, but no directory.
    if (lookup_answer(way) == 0)
        refuse_unfinished(path, way);
    const int answer = mkdir_answer(way);
    if (answer == 0) {
        boost::system::error_code ec;
        create_private_directory_at(way.at.get(), way.name, ec);
        if (ec)
            creation_failed(path, ec.value());
        return follow_way(path, trust_t::checked);
    }
    // The last name is there and leads nowhere, or a name above it is
    // missing or no directory; a way that could not be followed is not.
    if (answer == EEXIST || way.end != way_end_t::failed)
        creation_failed(path, answer);
    refuse_unfinished(path, way);
}

// The update directory and its zone directories as the check found them.
struct update_tree_t {
    std::string path;
    struct stat update {};
    std::vector<passed_t> way; // the directories on the way to it
    struct zone_dir_t {
        std::string path;
        bool there = false; // else not there yet: the run makes it
        struct stat st {};
    };
    std::vector<zone_dir_t> zones; // in the order of zone_dir_names

    stand_ins_t stand_ins() const
    {
        stand_ins_t missing{update, {}};
        for (std::size_t i = 0; i < zones.size(); ++i)
            if (!zones[i].there)
                missing.zones.push_back(static_cast<int>(i));
        return missing;
    }
};

// Copies are written, replaced and removed in a zone directory, and its
// temporaries swept: one that is the update directory, another zone's or a
// directory on the way would mix the zones' files or reach beyond them.
void refuse_shared_zone_directories(const update_tree_t& tree)
{
    for (std::size_t i = 0; i < tree.zones.size(); ++i) {
        const update_tree_t::zone_dir_t& zone = tree.zones[i];
        if (!zone.there)
            continue;
        const auto coincides = [&zone](const std::string& other) {
            bad_config("UpdateDir: " + quote_path(zone.path) + ": the same directory as " + quote_path(other));
        };
        if (same_directory(zone.st, tree.update))
            coincides(tree.path);
        for (std::size_t j = 0; j < tree.zones.size(); ++j)
            if (j != i && tree.zones[j].there && same_directory(zone.st, tree.zones[j].st))
                coincides(tree.zones[j].path);
        for (const passed_t& passed : tree.way)
            if (same_directory(zone.st, passed.st))
                coincides(passed.shown);
    }
}

// The update directory, made when it is missing, and the zone directories
// already there, with every directory and link on the way to them. Checked once: when all of it is
// closed to other users, nobody else can change it afterwards. A zone
// directory not there yet is made by the run itself, in the update directory
// just checked; any other way that does not end in a directory is refused.
update_tree_t judge_update_tree(const std::string& update_dir)
{
    update_tree_t tree;
    tree.path = update_dir;
    way_t way = reach_update_dir(update_dir);
    if (way.end == way_end_t::refused)
        refuse_way(way);
    if (way.end != way_end_t::directory)
        refuse_unfinished(update_dir, way);
    require_private_directory(update_dir, way.found);
    tree.update = way.found;
    tree.way = std::move(way.passed);
    for (const char* zone : zone_dir_names) {
        update_tree_t::zone_dir_t dir;
        dir.path = (boost::filesystem::path(update_dir) / zone).string();
        const way_t zone_way = follow_way(dir.path, trust_t::checked);
        if (zone_way.end == way_end_t::refused)
            refuse_way(zone_way);
        if (zone_way.end == way_end_t::directory) {
            require_private_directory(dir.path, zone_way.found);
            dir.there = true;
            dir.st = zone_way.found;
        } else if (zone_way.end != way_end_t::absent || !zone_way.last_absent) {
            refuse_unfinished(dir.path, zone_way);
        }
        tree.zones.push_back(dir);
    }
    refuse_shared_zone_directories(tree);
    return tree;
}

// A directory as the live settings are compared with the download
// directories: device and inode, or a zone directory not made yet.
struct place_t {
    struct stat st;
    int zone;
};

struct live_setting_t {
    const char* field;
    const std::string& value;
    bool names_file; // the directory is the one that holds it
};

// The directories that a live setting stands for: a directory setting's own;
// for a file, the directory of the path as configured and the one the file
// lies in once its links are followed. A way that cannot be followed to its
// end is refused: the file could lie anywhere.
std::vector<place_t> live_directories(const live_setting_t& setting, const stand_ins_t& stand_ins)
{
    std::vector<place_t> dirs;
    if (setting.value.empty())
        return dirs;
    const auto follow = [&](const std::string& path) {
        way_t way = follow_way(path, trust_t::unchecked, &stand_ins);
        if (way.end == way_end_t::failed)
            bad_config(option_name(setting.field) + ": " + quote_path(setting.value) + ": " + error_text(way.error));
        return way;
    };
    const std::string configured =
        setting.names_file ? boost::filesystem::path(setting.value).parent_path().string() : setting.value;
    if (!configured.empty()) {
        const way_t way = follow(configured);
        if (way.end == way_end_t::directory)
            dirs.push_back({way.found, way.found_zone});
    }
    if (setting.names_file) {
        const way_t way = follow(setting.value);
        if (way.at_last)
            dirs.push_back({way.holder, way.holder_zone});
    }
    return dirs;
}

// A download directory is the updater's own: copies are replaced, failed ones
// removed and temporaries swept there, and a mask line may remove what lies in
// a zone's directory. A live directory in its place would lose its files.
void refuse_live_download_directories(const nx::UpdateConfig& config, const update_tree_t& tree)
{
    const live_setting_t live[] = {
        {"virus_base_dir", config.virus_base_dir(), false},
        {"version_dir", config.version_dir(), false},
        {"nxs_dir", config.nxs_dir(), false},
        {"core_engine_path", config.core_engine_path(), true},
        {"base_msl_path", config.base_msl_path(), true},
        {"base_custom_msl_path", config.base_custom_msl_path(), true},
        {"version_msl_path", config.version_msl_path(), true},
        {"nxs_msl_path", config.nxs_msl_path(), true},
    };
    const stand_ins_t stand_ins = tree.stand_ins();
    std::vector<std::vector<place_t>> live_dirs;
    for (const live_setting_t& setting : live)
        live_dirs.push_back(live_directories(setting, stand_ins));
    struct download_t {
        const std::string& path;
        place_t place;
    };
    std::vector<download_t> downloads = {{tree.path, {tree.update, -1}}};
    for (std::size_t zone = 0; zone < tree.zones.size(); ++zone) {
        const update_tree_t::zone_dir_t& dir = tree.zones[zone];
        downloads.push_back({dir.path, {dir.st, dir.there ? -1 : static_cast<int>(zone)}});
    }
    for (const download_t& download : downloads) {
        for (std::size_t i = 0; i < live_dirs.size(); ++i) {
            for (const place_t& place : live_dirs[i]) {
                const bool same = download.place.zone >= 0
                                      ? place.zone == download.place.zone
                                      : place.zone < 0 && same_directory(place.st, download.place.st);
                if (!same)
                    continue;
                bad_config("UpdateDir: " + quote_path(download.path) +
                           (live[i].names_file ? ": the directory of " : ": the same directory as ") +
                           option_name(live[i].field));
            }
        }
    }
}

} // namespace
} // namespace upd

bool is_absolute_setting(const std::string& value)
{
    return boost::filesystem::path(value).has_root_directory();
}

bool has_nul(const std::string& value)
{
    return value.find('\0') != std::string::npos;
}

std::string shown_value(const std::string& value)
{
    std::string shown;
    for (char c : value) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

namespace upd {

void check_update_config(const nx::UpdateConfig& config)
{
    // In the order in which a fault is reported: only the first one is.
    static const char* const path_settings[] = {
        "base_msl_path", "base_custom_msl_path", "version_msl_path", "core_engine_path",
        "virus_base_dir", "version_dir", "update_dir",
    };
    // Not required, and their form is left to the engine; but with a NUL in
    // it a path means one thing to the check and another to every system call.
    static const char* const other_path_settings[] = {"nxs_msl_path", "nxs_dir"};
    const google::protobuf::Descriptor* type = config.GetDescriptor();
    const google::protobuf::Reflection* reflection = config.GetReflection();
    const auto invalid_value = [](const char* name, const std::string& value) {
        bad_config(option_name(name) + ": invalid value \"" + shown_value(value) + "\"");
    };
    for (const char* name : path_settings) {
        const google::protobuf::FieldDescriptor* field = type->FindFieldByName(name);
        if (!reflection->HasField(config, field))
            bad_config(option_name(name) + ": missed value");
        const std::string value = reflection->GetString(config, field);
        // An empty value is a setting left blank on purpose; the engine decides about it.
        if (!value.empty() && (!is_absolute_setting(value) || has_nul(value)))
            invalid_value(name, value);
    }
    if (!config.has_network_timeout())
        bad_config(option_name("network_timeout") + ": missed value");
    for (const char* name : other_path_settings) {
        const std::string value = reflection->GetString(config, type->FindFieldByName(name));
        if (has_nul(value))
            invalid_value(name, value);
    }

    // Nothing is made before the way to it is known to be closed to others,
    // and then only in the directory that the walk judged.
    refuse_live_download_directories(config, judge_update_tree(config.update_dir()));
}

void create_update_dir(const boost::filesystem::path& dir)
{
    boost::system::error_code ec;
    if (boost::filesystem::exists(boost::filesystem::status(dir, ec)))
        return;
    create_private_directory(dir.string(), ec);
    if (ec)
        creation_failed(dir.string(), ec.value());
}

} // namespace upd
