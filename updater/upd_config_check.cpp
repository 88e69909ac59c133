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

void push_names(std::deque<std::string>& names, const std::string& path)
{
    std::vector<std::string> parts;
    boost::split(parts, path, [](char c) { return c == '/'; });
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        if (!it->empty())
            names.push_front(*it);
}

std::string parent_of(const std::string& dir)
{
    const std::size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

bool read_link(const std::string& link, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer)
        return false;
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// Follows an absolute path from "/" one name at a time, links included, as the
// kernel resolves it, and refuses the first directory or link on the way that
// another user could change; a directory is named by its path without links.
// True with the stat of the directory the path leads to; false where it leads
// to no directory (nothing there yet, something else, a lookup that fails),
// which the steps that use the path then meet and report.
bool follow_trusted_way(const std::string& path, struct stat& st)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::deque<std::string> names;
    push_names(names, path);
    std::string dir = "/";
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            dir = parent_of(dir);
            continue;
        }
        if (::lstat(dir.c_str(), &st) != 0)
            return false;
        require_trusted_way(dir, st);
        const std::string next = dir == "/" ? dir + name : dir + "/" + name;
        if (::lstat(next.c_str(), &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode)) {
            // Even in a sticky directory the owner of a link may point it elsewhere at any time.
            if (!trusted_owner(st.st_uid))
                refuse(next, owned_by_another_user);
            std::string target;
            if (++links > max_links || !read_link(next, target))
                return false;
            push_names(names, target);
            if (target[0] == '/')
                dir = "/";
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return false;
        dir = next;
    }
    return ::lstat(dir.c_str(), &st) == 0;
}

// The update directory and the zone directories already there, with every
// directory and link on the way to them. Checked once: when all of it is
// closed to other users, nobody else can change it afterwards.
void refuse_foreign_directories(const std::string& update_dir)
{
    struct stat st;
    if (!follow_trusted_way(update_dir, st))
        return;
    require_private_directory(update_dir, st);
    for (const char* zone : upd::zone_dir_names) {
        const std::string dir = (boost::filesystem::path(update_dir) / zone).string();
        if (follow_trusted_way(dir, st))
            require_private_directory(dir, st);
    }
}

// A download directory is the updater's own: copies are replaced, failed ones
// removed and temporaries swept there, and a mask line may remove what lies in
// a zone's directory. A live directory in its place would lose its files.
void refuse_live_download_directories(const nx::UpdateConfig& config)
{
    struct live_setting_t {
        const char* field;
        const std::string& value;
        bool names_file; // the directory is the one that holds it
    };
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
    std::vector<std::string> downloads = {config.update_dir()};
    for (const char* zone : upd::zone_dir_names)
        downloads.push_back((boost::filesystem::path(config.update_dir()) / zone).string());
    for (const std::string& download : downloads) {
        struct stat own;
        if (::stat(download.c_str(), &own) != 0 || !S_ISDIR(own.st_mode))
            continue;
        for (const live_setting_t& setting : live) {
            if (setting.value.empty())
                continue;
            const std::string dir =
                setting.names_file ? boost::filesystem::path(setting.value).parent_path().string() : setting.value;
            struct stat st;
            if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino)
                continue;
            bad_config("UpdateDir: " + quote_path(download) +
                       (setting.names_file ? ": the directory of " : ": the same directory as ") +
                       option_name(setting.field));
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
    struct stat st;
    follow_trusted_way(config.update_dir(), st);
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
