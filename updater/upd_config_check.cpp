#include "upd_config_check.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "cf_error.h"
#include "upd_utils.h"
#include "upd_zone.h"

int to_cf_log_level(nx::LogLevel value)
{
    switch (value) {
    case nx::LOG_LEVEL_DEBUG: return 0;
    case nx::LOG_LEVEL_INFO: return 1;
    case nx::LOG_LEVEL_NOTICE: return 2;
    case nx::LOG_LEVEL_WARNING: return 3;
    default: return 4;
    }
}

namespace {

int syslog_facility(int facility)
{
    switch (facility) {
    case nx::Log::USER: return LOG_USER;
    case nx::Log::MAIL: return LOG_MAIL;
    default: break;
    }
    if (facility >= nx::Log::LOCAL0 && facility <= nx::Log::LOCAL7)
        return LOG_LOCAL0 + (facility - nx::Log::LOCAL0) * (LOG_LOCAL1 - LOG_LOCAL0);
    return LOG_DAEMON;
}

[[noreturn]] void bad_config(const std::string& text)
{
    CF_LOG(LOG_ERROR_LEVEL, text);
    throw nx::EC_BAD_CONFIG;
}

const char writable_by_others[] = ": writable by other users";
const char owned_by_another_user[] = ": owned by another user";
const char more_than_one_link[] = ": has more than one link";

// Symbolic links followed on one path before it counts as a loop, as the kernel counts.
const int max_links = 40;

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// A directory on the way to the update directory: whoever may rename or
// replace an entry there decides what the next name leads to. Writable by all
// is safe only with the sticky bit, which leaves each entry to its owner.
const char* untrusted_way(const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return writable_by_others;
    if (!trusted_owner(st.st_uid))
        return owned_by_another_user;
    return nullptr;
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

bool same_directory(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How a walk along a path ended.
enum class way_end_t {
    directory, // the path leads to a directory
    other,     // it meets something else, at its end or where it goes on (ENOTDIR)
    absent,    // a name on the way is not there (ENOENT)
    failed,    // a lookup failed or the links loop: nothing beyond is known
    refused,   // a checked walk met a directory or link that another user could change
};

// A directory a name was looked up in, by its path without links.
struct passed_t {
    std::string shown;
    struct stat st;
};

struct way_t {
    way_end_t end = way_end_t::failed;
    int error = 0;              // absent, other, failed: what the kernel would answer
    std::string refused_at;     // refused: the directory or link at fault
    const char* fault = nullptr; // refused: why
    bool past_last = false;     // the path's own last name was there (a link, say), so nothing is made in its place
    bool last_absent = false;   // absent: the missing name is the path's own last one, no link in between
    bool at_last = false;       // the latest lookup was of the last name to resolve
    std::string name;           // the latest name looked up
    fd_guard_t at{-1};          // O_PATH: the directory reached, or the one in which `name` was looked up
    struct stat found {};       // directory: what the path leads to; other at its end: what the last name is
    struct stat holder {};      // the directory in which `name` was looked up
    int found_zone = -1;        // in place of `found`: a zone directory not made yet (see stand_ins_t)
    int holder_zone = -1;       // in place of `holder`
    std::vector<passed_t> passed; // every directory a name was looked up in
};

// Whether a walk judges every directory and link it passes.
enum class trust_t { checked, unchecked };

// The zone directories not made yet: a walk that meets one of their names
// missing in the update directory goes on as if the run had made it there,
// empty. Where a live setting would lead once the run made the zone directory
// is where it leads already.
struct stand_ins_t {
    struct stat update;
    std::vector<int> zones; // indexes into zone_dir_names
};

int stand_in_for(const stand_ins_t* stand_ins, const struct stat& dir, const std::string& name)
{
    if (!stand_ins || !same_directory(dir, stand_ins->update))
        return -1;
    for (int zone : stand_ins->zones)
        if (name == upd::zone_dir_names[zone])
            return zone;
    return -1;
}

struct name_t {
    std::string text;
    bool last; // the last name of the path as given, not of a link's target
};

void push_names(std::deque<name_t>& names, const std::string& path, bool given)
{
    std::vector<std::string> parts;
    boost::split(parts, path, [](char c) { return c == '/'; });
    bool last = given;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->empty())
            continue;
        names.push_front({*it, last});
        last = false;
    }
}

std::string joined(const std::vector<std::string>& names)
{
    std::string path;
    for (const std::string& name : names)
        path += "/" + name;
    return path.empty() ? "/" : path;
}

std::string entry_path(const std::string& dir, const std::string& name)
{
    return dir + (dir == "/" ? "" : "/") + name;
}

// The target of the link open (O_PATH) at `fd`; 0 or the errno of the failure.
int read_link(int fd, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        return ENAMETOOLONG;
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

// Follows a path one name at a time through directory descriptors, links
// included, as the kernel resolves it: ".." from the directory actually
// reached, no limit on how long the resolved path grows. Checked, it stops at
// the first directory in which a name is looked up ("..") included, and the
// first link, that another user could change; a directory is named by its
// path without links, which serves messages only. The walk keeps the
// descriptor of where it stopped, so that what is made or opened there is
// what was judged. Relative paths start at the working directory (unchecked
// walks only).
way_t follow_way(const std::string& path, trust_t trust, const stand_ins_t* stand_ins = nullptr)
{
    way_t way;
    fd_guard_t dir(-1);
    const auto stop = [&way, &dir](way_end_t end, int error) {
        way.end = end;
        way.error = error;
        way.at = std::move(dir);
        return std::move(way);
    };
    if (path.empty())
        return stop(way_end_t::absent, ENOENT); // as the kernel answers it
    std::deque<name_t> names;
    push_names(names, path, true);
    std::vector<std::string> shown;
    struct stat here;
    int here_zone = -1; // a zone directory not made yet stands here
    const auto start_from = [&](const char* start) {
        shown.clear();
        dir.reset(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
        return dir.get() >= 0 && ::fstat(dir.get(), &here) == 0;
    };
    if (!start_from(path[0] == '/' ? "/" : "."))
        return stop(way_end_t::failed, errno);
    int links = 0;
    while (!names.empty()) {
        const name_t name = names.front();
        names.pop_front();
        if (name.text == ".") {
            way.past_last = way.past_last || name.last;
            continue;
        }
        if (here_zone >= 0) {
            // The zone directory the run would make is empty: only ".." leads anywhere.
            if (name.text == "..") {
                here_zone = -1;
                shown.pop_back();
                continue;
            }
            way.holder_zone = here_zone;
            way.at_last = names.empty();
            way.name = name.text;
            return stop(way_end_t::absent, ENOENT);
        }
        // Whoever may rename or replace an entry here decides what the name
        // leads to; ".." too is looked up in the directory it leaves.
        if (trust == trust_t::checked) {
            if (const char* fault = untrusted_way(here)) {
                way.refused_at = joined(shown);
                way.fault = fault;
                return stop(way_end_t::refused, EACCES);
            }
        }
        way.holder = here;
        way.at_last = names.empty();
        way.name = name.text;
        way.passed.push_back({joined(shown), here});
        if (name.text == "..") {
            dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0 || ::fstat(dir.get(), &here) != 0)
                return stop(way_end_t::failed, errno);
            if (!shown.empty())
                shown.pop_back();
            way.past_last = way.past_last || name.last;
            continue;
        }
        // Opened as it stands, so what is judged is what the next step uses.
        fd_guard_t entry(::openat(dir.get(), name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            const int error = errno;
            if (error == ENOENT) {
                here_zone = stand_in_for(stand_ins, here, name.text);
                if (here_zone >= 0) {
                    shown.push_back(name.text);
                    continue;
                }
            }
            way.last_absent = error == ENOENT && name.last;
            return stop(error == ENOENT ? way_end_t::absent : way_end_t::failed, error);
        }
        way.past_last = way.past_last || name.last;
        struct stat st;
        if (::fstat(entry.get(), &st) != 0)
            return stop(way_end_t::failed, errno);
        if (S_ISLNK(st.st_mode)) {
            // Even in a sticky directory the owner of a link may point it elsewhere at any time.
            if (trust == trust_t::checked && !trusted_owner(st.st_uid)) {
                way.refused_at = entry_path(joined(shown), name.text);
                way.fault = owned_by_another_user;
                return stop(way_end_t::refused, EACCES);
            }
            if (++links > max_links)
                return stop(way_end_t::failed, ELOOP);
            std::string target;
            if (const int error = read_link(entry.get(), target))
                return stop(way_end_t::failed, error);
            if (target.empty())
                return stop(way_end_t::absent, ENOENT);
            push_names(names, target, false);
            if (target[0] == '/' && !start_from("/"))
                return stop(way_end_t::failed, errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            way.found = st;
            return stop(way_end_t::other, ENOTDIR);
        }
        dir.reset(entry.release());
        here = st;
        shown.push_back(name.text);
    }
    way.found = here;
    way.found_zone = here_zone;
    return stop(way_end_t::directory, 0);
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

// The checked way to the update directory. Where the walk found its last
// name missing, the directory is made first, one level: in the directory the
// walk holds, which it judged closed to others, and never by following the
// path again; then the way is walked afresh, to judge what is there now. A way
// that does not reach the directory that would hold it is refused with what
// mkdir would answer.
way_t reach_update_dir(const std::string& path)
{
    way_t way = follow_way(path, trust_t::checked);
    switch (way.end) {
    case way_end_t::refused:
        refuse_way(way);
    case way_end_t::failed:
        refuse_unfinished(path, way);
    case way_end_t::directory:
        return way;
    case way_end_t::absent:
        if (way.last_absent) {
            boost::system::error_code ec;
            create_private_directory_at(way.at.get(), way.name, ec);
            if (ec)
                creation_failed(path, ec.value());
            return follow_way(path, trust_t::checked);
        }
        // A name above the last one is missing, or the last one is a link to nothing.
        creation_failed(path, way.past_last ? EEXIST : ENOENT);
    case way_end_t::other:
        if (!way.past_last)
            creation_failed(path, ENOTDIR);
        if (way.at_last)
            refuse_unfinished(path, way);
        creation_failed(path, EEXIST);
    }
    return way;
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
    for (const char* zone : upd::zone_dir_names) {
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

bool has_nul(const std::string& value)
{
    return value.find('\0') != std::string::npos;
}

// A value as a log line shows it: a NUL, where every system call would cut
// the path short, written as "\0", so that the line stays one printable line.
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

[[noreturn]] void refuse_log_file(const std::string& path, const char* fault)
{
    CF_LOG(LOG_ERROR_LEVEL, option_name("actual_log") + ": " + quote_path(path) + fault);
    throw nx::EC_PERMISSION_DENIED;
}

[[noreturn]] void log_open_failed(const std::string& path, int error)
{
    throw boost::filesystem::filesystem_error("open", path,
                                              boost::system::error_code(error, boost::system::system_category()));
}

// Opens the log file for appending (a new one with mode 0644) at the
// descriptor of its directory, reached by a checked walk: nobody else decides
// where the lines go, nor a file, link or hard link planted in a directory
// that all may write, whatever the kernel's own protections say.
// A failure is the one open(2) would give.
int open_log_file(const std::string& path)
{
    // A trailing slash asks for a directory; the last name keeps it, so the
    // kernel answers as it would for the whole path.
    const std::string slash = path.size() > 1 && path.back() == '/' ? "/" : "";
    for (int attempt = 0;; ++attempt) {
        const way_t way = follow_way(path, trust_t::checked);
        int fd = -1;
        switch (way.end) {
        case way_end_t::refused:
            refuse_log_file(way.refused_at, way.fault);
        case way_end_t::failed:
            log_open_failed(path, way.error);
        case way_end_t::directory:
            log_open_failed(path, EISDIR);
        case way_end_t::absent:
            if (!way.at_last)
                log_open_failed(path, ENOENT);
            // A new file of our own; a name taken meanwhile is judged afresh.
            fd = ::openat(way.at.get(), (way.name + slash).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST && attempt < 2)
                continue;
            break;
        case way_end_t::other:
            if (!way.at_last)
                log_open_failed(path, ENOTDIR);
            // Where all may write, anybody may have put the name there: as
            // another user's file, or as a hard link to a file of ours
            // elsewhere. Named where it lies, since a link of ours may lead to it.
            if (way.holder.st_mode & S_IWOTH) {
                const std::string file = entry_path(way.passed.back().shown, way.name);
                if (!trusted_owner(way.found.st_uid))
                    refuse_log_file(file, owned_by_another_user);
                if (way.found.st_nlink > 1)
                    refuse_log_file(file, more_than_one_link);
            }
            fd = ::openat(way.at.get(), (way.name + slash).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            break;
        }
        if (fd < 0)
            log_open_failed(path, errno);
        return fd;
    }
}

} // namespace

bool is_absolute_setting(const std::string& value)
{
    return boost::filesystem::path(value).has_root_directory();
}

boost::shared_ptr<cf_log_t> make_log_target(const nx::Log& log)
{
    switch (log.type()) {
    case nx::Log::FILE: {
        const std::string& path = log.path();
        if (has_nul(path))
            throw boost::filesystem::filesystem_error("log option", shown_value(path),
                                                      make_error_code(nx::EC_BAD_CONFIG));
        if (!is_absolute_setting(path))
            throw boost::filesystem::filesystem_error("log option", path, make_error_code(nx::EC_NOT_ABSOLUTE_PATH));
        return boost::make_shared<cf_file_log_t>(open_log_file(path), true);
    }
    case nx::Log::STDERR:
        if (log.show_timestamp())
            return boost::make_shared<cf_file_log_t>(2, false);
        return boost::make_shared<cf_console_log_t>();
    case nx::Log::SYSLOG:
        return boost::make_shared<cf_syslog_log_t>(log.has_ident() ? log.ident().c_str() : nullptr,
                                                   syslog_facility(log.facility()));
    default:
        return boost::shared_ptr<cf_log_t>();
    }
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
