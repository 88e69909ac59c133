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

// Symbolic links followed on one path before it counts as a loop, as the kernel counts.
const int max_links = 40;

[[noreturn]] void refuse(const std::string& path, const char* fault)
{
    CF_LOG(LOG_ERROR_LEVEL, "UpdateDir: " + quote_path(path) + fault);
    throw nx::EC_PERMISSION_DENIED;
}

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// A directory on the way to the update directory: whoever may rename or
// replace an entry there decides what the next name leads to. Writable by all
// is safe only with the sticky bit, which leaves each entry to its owner.
void require_trusted_way(const std::string& dir, const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        refuse(dir, writable_by_others);
    if (!trusted_owner(st.st_uid))
        refuse(dir, owned_by_another_user);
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

// How a walk along a path ended.
enum class way_end_t {
    directory, // the path leads to a directory
    other,     // it meets something else, at its end or where it goes on (ENOTDIR)
    absent,    // a name on the way is not there (ENOENT)
    failed,    // a lookup failed or the links loop: nothing beyond is known
};

struct way_t {
    way_end_t end = way_end_t::failed;
    int error = 0;            // all but directory: what the kernel would answer
    bool last_absent = false; // absent: the missing name is the path's own last one, no link in between
    bool at_last = false;     // the walk looked up the last name to resolve; `holder` is where
    struct stat found {};     // directory: what the path leads to
    struct stat holder {};    // the directory in which the latest name was looked up
};

// Whether a walk judges every directory and link it passes.
enum class trust_t { checked, unchecked };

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
// reached, no limit on how long the resolved path grows. Checked, it refuses
// the first directory in which a name is looked up ("..") included, and the
// first link, that another user could change; a directory is named by its
// path without links, which serves messages only. Relative paths start at the
// working directory (unchecked walks only).
way_t follow_way(const std::string& path, trust_t trust)
{
    way_t way;
    const auto stop = [&way](way_end_t end, int error) {
        way.end = end;
        way.error = error;
        return way;
    };
    if (path.empty())
        return stop(way_end_t::absent, ENOENT); // as the kernel answers it
    std::deque<name_t> names;
    push_names(names, path, true);
    std::vector<std::string> shown;
    fd_guard_t dir(-1);
    struct stat here;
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
        if (name.text == ".")
            continue;
        // Whoever may rename or replace an entry here decides what the name
        // leads to; ".." too is looked up in the directory it leaves.
        if (trust == trust_t::checked)
            require_trusted_way(joined(shown), here);
        way.holder = here;
        way.at_last = names.empty();
        if (name.text == "..") {
            dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0 || ::fstat(dir.get(), &here) != 0)
                return stop(way_end_t::failed, errno);
            if (!shown.empty())
                shown.pop_back();
            continue;
        }
        // Opened as it stands, so what is judged is what the next step uses.
        fd_guard_t entry(::openat(dir.get(), name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            way.last_absent = errno == ENOENT && name.last;
            return stop(errno == ENOENT ? way_end_t::absent : way_end_t::failed, errno);
        }
        struct stat st;
        if (::fstat(entry.get(), &st) != 0)
            return stop(way_end_t::failed, errno);
        if (S_ISLNK(st.st_mode)) {
            // Even in a sticky directory the owner of a link may point it elsewhere at any time.
            if (trust == trust_t::checked && !trusted_owner(st.st_uid))
                refuse(joined(shown) + (shown.empty() ? "" : "/") + name.text, owned_by_another_user);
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
        if (!S_ISDIR(st.st_mode))
            return stop(way_end_t::other, ENOTDIR);
        dir.reset(entry.release());
        here = st;
        shown.push_back(name.text);
    }
    way.found = here;
    return stop(way_end_t::directory, 0);
}

// The way to a download directory that leads to no directory, or could not be
// followed to its end: what lies beyond is unknown, so it is not trusted.
[[noreturn]] void refuse_unfinished(const std::string& dir, const way_t& way)
{
    bad_config("UpdateDir: " + quote_path(dir) + ": " + error_text(way.error));
}

// The update directory and the zone directories already there, with every
// directory and link on the way to them. Checked once: when all of it is
// closed to other users, nobody else can change it afterwards. A zone
// directory not there yet is made by the run itself, in the update directory
// just checked; any other way that does not end in a directory is refused.
void refuse_foreign_directories(const std::string& update_dir)
{
    const way_t way = follow_way(update_dir, trust_t::checked);
    if (way.end != way_end_t::directory)
        refuse_unfinished(update_dir, way);
    require_private_directory(update_dir, way.found);
    for (const char* zone : upd::zone_dir_names) {
        const std::string dir = (boost::filesystem::path(update_dir) / zone).string();
        const way_t zone_way = follow_way(dir, trust_t::checked);
        if (zone_way.end == way_end_t::directory)
            require_private_directory(dir, zone_way.found);
        else if (zone_way.end != way_end_t::absent || !zone_way.last_absent)
            refuse_unfinished(dir, zone_way);
    }
}

struct live_setting_t {
    const char* field;
    const std::string& value;
    bool names_file; // the directory is the one that holds it
};

// The directories, as device and inode, that a live setting stands for: a
// directory setting's own; for a file, the directory of the path as
// configured and the one the file lies in once its links are followed. A way
// that cannot be followed to its end is refused: the file could lie anywhere.
std::vector<struct stat> live_directories(const live_setting_t& setting)
{
    std::vector<struct stat> dirs;
    if (setting.value.empty())
        return dirs;
    const auto follow = [&setting](const std::string& path) {
        const way_t way = follow_way(path, trust_t::unchecked);
        if (way.end == way_end_t::failed)
            bad_config(option_name(setting.field) + ": " + quote_path(setting.value) + ": " + error_text(way.error));
        return way;
    };
    const std::string configured =
        setting.names_file ? boost::filesystem::path(setting.value).parent_path().string() : setting.value;
    if (!configured.empty()) {
        const way_t way = follow(configured);
        if (way.end == way_end_t::directory)
            dirs.push_back(way.found);
    }
    if (setting.names_file) {
        const way_t way = follow(setting.value);
        if (way.at_last)
            dirs.push_back(way.holder);
    }
    return dirs;
}

// A download directory is the updater's own: copies are replaced, failed ones
// removed and temporaries swept there, and a mask line may remove what lies in
// a zone's directory. A live directory in its place would lose its files.
void refuse_live_download_directories(const nx::UpdateConfig& config)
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
    std::vector<std::vector<struct stat>> live_dirs;
    for (const live_setting_t& setting : live)
        live_dirs.push_back(live_directories(setting));
    std::vector<std::string> downloads = {config.update_dir()};
    for (const char* zone : upd::zone_dir_names)
        downloads.push_back((boost::filesystem::path(config.update_dir()) / zone).string());
    for (const std::string& download : downloads) {
        struct stat own;
        if (::stat(download.c_str(), &own) != 0 || !S_ISDIR(own.st_mode))
            continue;
        for (std::size_t i = 0; i < live_dirs.size(); ++i) {
            for (const struct stat& st : live_dirs[i]) {
                if (st.st_dev != own.st_dev || st.st_ino != own.st_ino)
                    continue;
                bad_config("UpdateDir: " + quote_path(download) +
                           (live[i].names_file ? ": the directory of " : ": the same directory as ") +
                           option_name(live[i].field));
            }
        }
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
        if (!is_absolute_setting(path))
            throw boost::filesystem::filesystem_error("log option", path, make_error_code(nx::EC_NOT_ABSOLUTE_PATH));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            throw boost::filesystem::filesystem_error(
                "open", path, boost::system::error_code(errno, boost::system::system_category()));
        return boost::make_shared<cf_file_log_t>(fd, true);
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
    const google::protobuf::Descriptor* type = config.GetDescriptor();
    const google::protobuf::Reflection* reflection = config.GetReflection();
    for (const char* name : path_settings) {
        const google::protobuf::FieldDescriptor* field = type->FindFieldByName(name);
        if (!reflection->HasField(config, field))
            bad_config(option_name(name) + ": missed value");
        const std::string value = reflection->GetString(config, field);
        // An empty value is a setting left blank on purpose; the engine decides about it.
        if (!value.empty() && !is_absolute_setting(value))
            bad_config(option_name(name) + ": invalid value \"" + value + "\"");
    }
    if (!config.has_network_timeout())
        bad_config(option_name("network_timeout") + ": missed value");

    // Nothing is made before the way to it is known to be closed to others.
    // Where it leads nowhere yet (a name missing, a file on the way), making
    // the directory fails as before, or the walk after it judges what is there.
    const way_t way = follow_way(config.update_dir(), trust_t::checked);
    if (way.end == way_end_t::failed)
        refuse_unfinished(config.update_dir(), way);
    create_update_dir(config.update_dir());
    refuse_foreign_directories(config.update_dir());
    refuse_live_download_directories(config);
}

void create_update_dir(const boost::filesystem::path& dir)
{
    boost::system::error_code ec;
    if (boost::filesystem::exists(boost::filesystem::status(dir, ec)))
        return;
    create_private_directory(dir.string(), ec);
    if (ec)
        bad_config("UpdateDir creation: " + quote_path(dir.string()) + ": " + ec.message());
}

} // namespace upd
