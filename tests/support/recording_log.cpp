/*
 * Records log lines for tests. recording_log_t keeps each line under a mutex and calls an optional
 * hook outside it. Every query works on a copy taken by lines(). log_capture_t installs a fresh
 * recorder as the cf_log_t target with a threshold. When it ends, it stops the recorder and
 * restores the previous threshold.
 */
#include "recording_log.h"

#include <sstream>
#include <utility>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

namespace tavik_test {

std::ostream& operator<<(std::ostream& out, const log_line_t& line)
{
    return out << cf_log_t::level_name(line.level) << ": " << line.text;
}

void recording_log_t::write(int level, const std::string& text)
{
    std::function<void(const log_line_t&)> call;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!recording)
            return;
        kept.push_back({level, text});
        // The hook is copied under the lock, so a concurrent on_line or stop cannot change it
        // during the call.
        call = hook;
    }
    // Outside the lock: a hook may read the log.
    if (call)
        call(log_line_t{level, text});
}

void recording_log_t::write_tagged(const std::string& tag, int number, const std::string& text)
{
    write(-1, tag + "-" + std::to_string(number) + ": " + text);
}

std::vector<log_line_t> recording_log_t::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

std::vector<std::string> recording_log_t::texts(int level) const
{
    std::vector<std::string> out;
    for (const log_line_t& line : lines())
        if (line.level == level)
            out.push_back(line.text);
    return out;
}

int recording_log_t::count(int level, const std::string& text) const
{
    int n = 0;
    for (const log_line_t& line : lines())
        n += line.level == level && line.text == text;
    return n;
}

std::string recording_log_t::single_text(int level) const
{
    const std::vector<log_line_t> all = lines();
    // EXPECT failures do not return, so the text is still given back for the failure message.
    EXPECT_EQ(all.size(), 1u);
    if (all.empty())
        return "(no log line)";
    EXPECT_EQ(all[0].level, level);
    return all[0].text;
}

std::string recording_log_t::dump() const
{
    std::ostringstream out;
    for (const log_line_t& line : lines())
        out << line << "\n";
    return out.str();
}

void recording_log_t::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
}

std::vector<log_line_t> recording_log_t::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<log_line_t> out;
    // Swapping leaves kept empty without copying the lines.
    out.swap(kept);
    return out;
}

void recording_log_t::on_line(std::function<void(const log_line_t&)> call)
{
    std::lock_guard<std::mutex> lock(mutex);
    hook = std::move(call);
}

void recording_log_t::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    recording = false;
    // Clearing the hook ensures that nothing it captured is called after the capture ends.
    hook = nullptr;
}

// The old threshold is read in the initializer before the body overwrites it.
log_capture_t::log_capture_t(int level) : log(boost::make_shared<recording_log_t>()), saved_level(cf_log_t::level_)
{
    cf_log_t::set_target(log);
    cf_log_t::level_ = level;
}

log_capture_t::~log_capture_t()
{
    log->stop();
    cf_log_t::level_ = saved_level;
}

} // namespace tavik_test
