#include "upd_config_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "cf_error.h"
#include "upd_utils.h"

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

// Whatever lands in the update directory is handed on for installation: a
// directory that another user can write to, or owns, could change a copy
// between its check and its installation, or plant a link in its place.
void refuse_foreign_directory(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    const char* fault = nullptr;
    if (st.st_mode & S_IWOTH)
        fault = ": writable by other users";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0)
        fault = ": owned by another user";
    if (!fault)
        return;
    CF_LOG(LOG_ERROR_LEVEL, "UpdateDir: " + quote_path(path) + fault);
    throw nx::EC_PERMISSION_DENIED;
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

    const boost::filesystem::path update_dir(config.update_dir());
    create_update_dir(update_dir);
    refuse_foreign_directory(update_dir.string());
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
