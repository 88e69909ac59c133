// A log target for tests: keeps every line with its level, installed for the
// lifetime of the object (the previous target is not restored: tests own the log).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "cf_log.h"

namespace tavik_test {

class recording_log_t : public cf_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override
    {
        boost::lock_guard<boost::mutex> lock(lines_mutex);
        lines.emplace_back(level, text);
    }
    void write_tagged(const std::string& tag, int number, const std::string& text) override
    {
        write(-1, tag + "-" + std::to_string(number) + ": " + text);
    }

    std::vector<std::pair<int, std::string>> snapshot() const
    {
        boost::lock_guard<boost::mutex> lock(lines_mutex);
        return lines;
    }
    // Every text of the given level, in order.
    std::vector<std::string> texts(int level) const
    {
        std::vector<std::string> out;
        for (const auto& line : snapshot())
            if (line.first == level)
                out.push_back(line.second);
        return out;
    }
    void clear()
    {
        boost::lock_guard<boost::mutex> lock(lines_mutex);
        lines.clear();
    }

private:
    mutable boost::mutex lines_mutex;
    std::vector<std::pair<int, std::string>> lines;
};

// Installs a fresh recording target and sets the threshold; restores the
// threshold (not the target) on destruction.
class log_capture_t {
public:
    explicit log_capture_t(int level = LOG_DEBUG_LEVEL)
        : log(boost::make_shared<recording_log_t>()), saved_level(cf_log_t::level_)
    {
        cf_log_t::set_target(log);
        cf_log_t::level_ = level;
    }
    ~log_capture_t() { cf_log_t::level_ = saved_level; }
    log_capture_t(const log_capture_t&) = delete;
    log_capture_t& operator=(const log_capture_t&) = delete;

    boost::shared_ptr<recording_log_t> log;

private:
    int saved_level;
};

} // namespace tavik_test
