// The log as tests see it: a target that keeps every line with its level, and
// a capture that installs a fresh one for its own lifetime.
//
//   tavik_test::log_capture_t log(LOG_INFO_LEVEL);
//   ... code under test ...
//   EXPECT_TRUE(log->has(LOG_ERROR_LEVEL, "the line")) << log->dump();
#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "cf_log.h"

namespace tavik_test {

struct log_line_t {
    int level;
    std::string text;
    bool operator==(const log_line_t& other) const { return level == other.level && text == other.text; }
};
// As the console writes it: "Notice: text".
std::ostream& operator<<(std::ostream& out, const log_line_t& line);

class recording_log_t : public cf_log_t {
public:
    void open() override {}
    void write(int level, const std::string& text) override;
    // Kept under level -1 as "tag-N: text".
    void write_tagged(const std::string& tag, int number, const std::string& text) override;

    std::vector<log_line_t> lines() const;
    // Every text of the given level, in order.
    std::vector<std::string> texts(int level) const;
    // Lines of exactly that level and text.
    int count(int level, const std::string& text) const;
    bool has(int level, const std::string& text) const { return count(level, text) > 0; }
    // The text of the one line kept, checked (as a test expectation) to be the
    // only one and of the given level; "(no log line)" when there is none.
    std::string single_text(int level) const;
    // Every line, one a row, for failure messages.
    std::string dump() const;
    void clear();
    // The lines so far; none are kept.
    std::vector<log_line_t> take();

    // Called after each line is kept, on the writing thread.
    void on_line(std::function<void(const log_line_t&)> hook);
    // Later lines are dropped.
    void stop();

private:
    mutable std::mutex mutex;
    std::vector<log_line_t> kept;
    std::function<void(const log_line_t&)> hook;
    bool recording = true;
};

// Installs a fresh recording target and sets the threshold. A target cannot be
// removed again, so at the end this one stays installed but drops what follows,
// and the threshold is restored. Captures do not nest: the last one made is
// the one that records.
class log_capture_t {
public:
    explicit log_capture_t(int level = LOG_DEBUG_LEVEL);
    ~log_capture_t();
    log_capture_t(const log_capture_t&) = delete;
    log_capture_t& operator=(const log_capture_t&) = delete;

    recording_log_t* operator->() const { return log.get(); }
    recording_log_t& operator*() const { return *log; }

private:
    boost::shared_ptr<recording_log_t> log;
    int saved_level;
};

} // namespace tavik_test
