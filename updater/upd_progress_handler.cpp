#include "upd_progress_handler.h"

namespace sys {

bool progress_handler_t::report(double percent)
{
    if (stop_flag)
        return false;
    progress_signal(*this, percent);
    return true;
}

bool progress_handler_t::report(double done, double total)
{
    // A NaN total fails the comparison too and reports -1.
    return report(total > 0 ? done / total * 100.0 : -1.0);
}

progress_handler_t& progress_handler_t::connect(const boost::function<void(progress_handler_t&, double)>& listener)
{
    progress_signal.connect(listener);
    return *this;
}

} // namespace sys
