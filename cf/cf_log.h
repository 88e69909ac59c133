// Process-wide log: one installed target, a threshold admitted through CF_LOG.
#pragma once

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

class cf_log_t {
public:
    virtual ~cf_log_t() = default;
    virtual void open() = 0;
    virtual void write(int level, const std::string& text) = 0;
    virtual void write_tagged(const std::string& tag, int number, const std::string& text) = 0;

    // Writes one line through the installed target, or to standard error while
    // none is installed. Does not filter: callers go through CF_LOG.
    static void log(int level, const std::string& text);
    static void log_tagged(const std::string& tag, int number, const std::string& text);
    static void set_target(const boost::shared_ptr<cf_log_t>& target);
    static const char* level_name(int level);
    static int syslog_priority(int level);

    static std::atomic<int> level_;
    static boost::mutex mutex_;
};

enum { LOG_DEBUG_LEVEL = 0, LOG_INFO_LEVEL = 1, LOG_NOTICE_LEVEL = 2, LOG_WARNING_LEVEL = 3, LOG_ERROR_LEVEL = 4 };

// The one way to log a line: `text` is built only when the threshold admits
// `level`, so a Debug line costs nothing in a run that logs at Notice.
//   CF_LOG(LOG_ERROR_LEVEL, "SHA256: " + quote_path(file) + ": " + e.what());
#define CF_LOG(level, text)                      \
    do {                                         \
        if (cf_log_t::level_ <= (level))         \
            cf_log_t::log((level), (text));      \
    } while (0)

class cf_console_log_t : public cf_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
};

// The system log as a seam: production calls openlog/syslog/closelog; tests
// install their own sink to see what would be sent.
struct cf_syslog_api_t {
    virtual ~cf_syslog_api_t() = default;
    virtual void open(const char* ident, int option, int facility) = 0;
    virtual void send(int priority, const std::string& text) = 0;
    virtual void close() = 0;
};
// Replaces the process's syslog sink; null restores the system's. Returns the previous one.
cf_syslog_api_t* cf_set_syslog_api(cf_syslog_api_t* api);

class cf_syslog_log_t : public cf_log_t {
public:
    cf_syslog_log_t(const char* ident, int facility);
    ~cf_syslog_log_t() override;
    cf_syslog_log_t(const cf_syslog_log_t&) = delete;
    cf_syslog_log_t& operator=(const cf_syslog_log_t&) = delete;
    void open() override;
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;

private:
    int facility;
    char* ident;
};

class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(int fd, bool close_on_destroy);
    ~cf_file_log_t() override;
    cf_file_log_t(const cf_file_log_t&) = delete;
    cf_file_log_t& operator=(const cf_file_log_t&) = delete;
    void open() override {}
    void write(int level, const std::string& text) override;
    void write_tagged(const std::string& tag, int number, const std::string& text) override;
    void write_line(const std::string& line);

    // Local time in whole seconds, as in "2014-Apr-23 20:16:05".
    static std::string timestamp();

private:
    int fd;
    bool close_on_destroy;
    int pid;
};

// Paths in log lines are written between double quotes, with an ampersand before
// an embedded double quote or ampersand.
std::string quote_path(const std::string& path);
