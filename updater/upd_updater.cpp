#include "upd_updater.h"

#include <boost/bind/bind.hpp>

#include "cf_log.h"

namespace upd {

updater_t::updater_t(boost::asio::io_service&)
{
    progress.changed_signal.connect(boost::bind(&updater_t::progress_slot, this));
}

void updater_t::progress_slot()
{
    progress_signal(*this, progress);
}

void updater_t::update(const nx::UpdateConfig&)
{
    // Interim: the engine is not part of this build yet.
    if (cf_log_t::level_ <= 4)
        cf_log_t::log(4, "Update engine not available");
    throw nx::EC_NOT_IMPLEMENTED;
}

} // namespace upd
