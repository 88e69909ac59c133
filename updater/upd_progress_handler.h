// Progress sink of long operations: listeners get the handler and a percentage;
// a stopped handler makes every report fail.
#pragma once

#include <boost/function.hpp>
#include <boost/signals2.hpp>

namespace sys {

class progress_handler_t {
public:
    using signal_t = boost::signals2::signal_type<
        void(progress_handler_t&, double),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    progress_handler_t() = default;
    progress_handler_t(const progress_handler_t&) = delete;
    progress_handler_t& operator=(const progress_handler_t&) = delete;

    bool report(double percent);
    // Percentage of done over total; -1.0 when the total is not positive.
    bool report(double done, double total);
    void stop() { stop_flag = true; }
    void resume() { stop_flag = false; }
    bool stopped() const { return stop_flag; }
    progress_handler_t& connect(const boost::function<void(progress_handler_t&, double)>& listener);

    signal_t progress_signal;

private:
    bool stop_flag = false;
};

} // namespace sys
