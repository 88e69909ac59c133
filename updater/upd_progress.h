// Progress record of one update run: stage, counters and current file name,
// with a signal raised on every step.
#pragma once

#include <cstdint>
#include <string>

#include <boost/signals2.hpp>

namespace upd {

class update_progress_t {
public:
    using changed_signal_t = boost::signals2::signal_type<
        void(update_progress_t&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    update_progress_t() = default;
    update_progress_t(const update_progress_t&) = delete;
    update_progress_t& operator=(const update_progress_t&) = delete;

    // Starts a stage; notifies nobody.
    void reset(uint32_t stage, uint32_t total);
    // Stores the step, then notifies every listener.
    void step(uint32_t processed, const std::string& current_file);

    changed_signal_t changed_signal;
    uint32_t stage = 0;
    uint32_t total = 0;
    uint32_t processed = 0;
    std::string current_file;
};

} // namespace upd
