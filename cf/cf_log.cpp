/*
 * Sends log lines to one process-wide target, held by a shared pointer and swapped under a mutex.
 * Until set_target installs a target, and again once exit begins, lines go to standard error. The
 * targets are standard error, the system log through a replaceable sink, and a file descriptor
 * whose lines carry a timestamp and the process id.
 */
#include "cf_log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/lock_guard.hpp>

// Level 2 is Notice, so Debug and Info lines are dropped by default.
std::atomic<int> cf_log_t::level_{2};
// Guards log_target and also serialises the console and file targets' writes.
boost::mutex cf_log_t::mutex_;

namespace {

boost::shared_ptr<cf_log_t> log_target;
// Read without the lock, which lets log skip locking entirely while no target is installed.
std::atomic<bool> log_target_installed{false};

// At exit later lines go to standard error and the target is released (which
// closes an owned log file or the system log) while the mutex still exists.
void release_target_at_exit()
{
    // Cleared first, so log calls from here on go straight to standard error.
    log_target_installed = false;
    boost::shared_ptr<cf_log_t> last;
    {
        boost::lock_guard<boost::mutex> lock(cf_log_t::mutex_);
        // The target is destroyed when last goes out of scope, after the lock is released.
        last.swap(log_target);
    }
}

struct exit_hook_t {
    // exit_hook is constructed after mutex_ in this file, so the handler it registers runs before
    // mutex_ is destroyed.
    exit_hook_t() { std::atexit(release_target_at_exit); }
} exit_hook;

struct system_syslog_t : cf_syslog_api_t {
    void open(const char* ident, int option, int facility) override { ::openlog(ident, option, facility); }
    void send(int priority, const std::string& text) override { ::syslog(priority, "%s", text.c_str()); }
    void close() override { ::closelog(); }
};

system_syslog_t system_syslog;
std::atomic<cf_syslog_api_t*> syslog_api{&system_syslog};

} // namespace

cf_syslog_api_t* cf_set_syslog_api(cf_syslog_api_t* api)
{
    return syslog_api.exchange(api ? api : &system_syslog);
}

void cf_log_t::log(int level, const std::string& text)
{
    if (!log_target_installed) {
        std::cerr << level_name(level) << ": " << text << std::endl;
        return;
    }
    // Hold our own reference so that a target replaced meanwhile on another
    // thread is destroyed only after this write.
    boost::shared_ptr<cf_log_t> target;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        target = log_target;
    }
    // target can be null when the exit hook released it after the flag was read.
    if (target)
        target->write(level, text);
    else
        std::cerr << level_name(level) << ": " << text << std::endl;
}

void cf_log_t::log_tagged(const std::string& tag, int number, const std::string& text)
{
    if (!log_target_installed) {
        std::cerr << tag << "-" << number << ": " << text << std::endl;
        return;
    }
    boost::shared_ptr<cf_log_t> target;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        target = log_target;
    }
    // When target is null, a tagged line is not sent to standard error here.
    if (target)
        target->write_tagged(tag, number, text);
}

void cf_log_t::set_target(const boost::shared_ptr<cf_log_t>& target)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    log_target = target;
    // open runs under the mutex, so a concurrent log blocks until the new target is open. The
    // assignment above releases the previous target. target must not be null.
    target->open();
    log_target_installed = true;
}

const char* cf_log_t::level_name(int level)
{
    switch (level) {
    case 0: return "Debug";
    case 1: return "Info";
    case 2: return "Notice";
    case 3: return "Warning";
    case 4: return "Error";
    default: return "Unknown";
    }
}

int cf_log_t::syslog_priority(int level)
{
    switch (level) {
    case 0: return LOG_DEBUG;
    case 1: return LOG_INFO;
    case 2: return LOG_NOTICE;
    case 3: return LOG_WARNING;
    // Error and any unknown level map to LOG_ERR.
    default: return LOG_ERR;
    }
}

void cf_console_log_t::write(int level, const std::string& text)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::cerr << level_name(level) << ": " << text << std::endl;
}

void cf_console_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::cerr << tag << "-" << number << ": " << text << std::endl;
}

// strdup makes an owned copy, which the destructor frees; a null ident stays null.
cf_syslog_log_t::cf_syslog_log_t(const char* ident_text, int facility_value)
    : facility(facility_value), ident(ident_text ? ::strdup(ident_text) : nullptr)
{
}

cf_syslog_log_t::~cf_syslog_log_t()
{
    syslog_api.load()->close();
    std::free(ident);
}

void cf_syslog_log_t::open()
{
    // The system log keeps using the ident pointer, so it must be our own copy.
    syslog_api.load()->open(ident, LOG_PID, facility);
}

void cf_syslog_log_t::write(int level, const std::string& text)
{
    syslog_api.load()->send(syslog_priority(level), text);
}

void cf_syslog_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    // Tagged lines are always sent at LOG_ERR.
    syslog_api.load()->send(LOG_ERR, tag + "-" + std::to_string(number) + ": " + text);
}

cf_file_log_t::cf_file_log_t(int fd_value, bool owned)
    : fd(fd_value), close_on_destroy(owned), pid(static_cast<int>(::getpid()))
{
}

cf_file_log_t::~cf_file_log_t()
{
    if (close_on_destroy && fd >= 0)
        ::close(fd);
}

std::string cf_file_log_t::timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return boost::posix_time::to_simple_string(boost::posix_time::ptime_from_tm(local));
}

void cf_file_log_t::write(int level, const std::string& text)
{
    // A line holds the timestamp, the pid in brackets, the level name and the text, as in "...
    // [412] Error: disk full".
    write_line(timestamp() + " [" + std::to_string(pid) + "] " + level_name(level) + ": " + text + "\n");
}

void cf_file_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    write_line(timestamp() + " [" + tag + "-" + std::to_string(number) + "] " + text + "\n");
}

void cf_file_log_t::write_line(const std::string& line)
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::size_t written = 0;
    // write may accept only part of the line, so the loop resumes from the first unwritten byte;
    // EINTR retries.
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // a log line is never worth failing the caller
        }
        // A write that makes no progress abandons the line rather than looping forever.
        if (n == 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

std::string quote_path(const std::string& path)
{
    std::string out;
    out.reserve(path.size() + 2);
    out += '"';
    for (char c : path) {
        // For example, a"b&c becomes "a&"b&&c", with the outer quotes included.
        if (c == '"' || c == '&')
            out += '&';
        out += c;
    }
    out += '"';
    return out;
}
