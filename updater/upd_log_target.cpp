#include "upd_log_target.h"

#include <fcntl.h>
#include <syslog.h>

#include <cerrno>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "cf_error.h"
#include "upd_config_check.h"
#include "upd_way.h"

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
    for (int attempt = 0;; ++attempt) {
        const upd::way_t way = upd::follow_way(path, upd::trust_t::checked, nullptr, upd::last_t::create);
        if (way.end == upd::way_end_t::refused)
            refuse_log_file(way.refused_at, way.fault);
        // Where all may write, anybody may have put the name there: as
        // another user's file, or as a hard link to a file of ours
        // elsewhere. Named where it lies, since a link of ours may lead to it.
        if (way.end == upd::way_end_t::other && upd::lookup_answer(way) == 0 && (way.holder.st_mode & S_IWOTH)) {
            const std::string file = upd::entry_path(way.passed.back().shown, way.name);
            if (!upd::trusted_owner(way.found.st_uid))
                refuse_log_file(file, upd::owned_by_another_user);
            if (way.found.st_nlink > 1)
                refuse_log_file(file, upd::more_than_one_link);
        }
        bool changed = false;
        const int fd = upd::open_at_way(way, O_WRONLY | O_APPEND, 0644, changed);
        // A name taken or replaced by a link meanwhile is judged afresh.
        if (fd < 0 && changed && attempt < 2)
            continue;
        if (fd < 0)
            log_open_failed(path, errno);
        return fd;
    }
}

} // namespace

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
