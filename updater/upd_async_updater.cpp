/*
 * Runs one update on a worker thread with its own io_service and delivers everything the run
 * reports by posting handlers to the owner's io_service. progress_slot turns the engine's stage 1
 * and stage 2 progress into posted calls that emit the checking and downloading signals. The end
 * of a run posts did_finish, which emits finished_signal or throws the error code. The signals use
 * a dummy mutex, so emitting them only on the owner's thread keeps each signal on one thread.
 */
#include "upd_async_updater.h"

#include <boost/bind/bind.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_progress.h"
#include "upd_updater.h"

namespace upd {

async_updater_t::async_updater_t(boost::asio::io_service& owner) : owner_io_service(owner)
{
}

async_updater_t::~async_updater_t()
{
    CF_LOG(LOG_DEBUG_LEVEL, "async_updater_t::~async_updater_t: shutting down worker thread...");
    // Interrupt before stopping: a transfer re-arms the io_service before each
    // handler, so the stop only wakes the worker and the interruption ends it.
    worker.interrupt();
    io_service.stop();
    if (worker.joinable())
        worker.join();
}

void async_updater_t::start(const nx::UpdateConfig& config)
{
    // worker stays joinable after its run ends, because only the destructor joins it.
    if (worker.joinable())
        throw nx::EC_ALREADY_IN_PROGRESS;
    // bind copies config, so the worker keeps its own copy after start returns.
    boost::thread thread(boost::bind(&async_updater_t::update_thread, this, config));
    worker.swap(thread);
}

void async_updater_t::update_thread(const nx::UpdateConfig& config)
{
    using namespace boost::placeholders;
    nx::ErrorCode code;
    try {
        items_t items;
        path_set_t to_remove, up_to_date;
        {
            // The engine is scoped so that it is destroyed on the worker before the result is
            // posted; its results are copied out first.
            updater_t updater(io_service);
            // _2 hands the signal's second argument to the slot.
            updater.progress_signal.connect(boost::bind(&async_updater_t::progress_slot, this, _2));
            updater.update(config);
            items = updater.items;
            to_remove = updater.to_remove;
            up_to_date = updater.up_to_date;
        }
        owner_io_service.post(
            boost::bind(&async_updater_t::did_finish, this, items, to_remove, up_to_date, nx::EC_OK));
        return;
    } catch (const std::exception& e) {
        CF_LOG(LOG_ERROR_LEVEL, exception_text(e));
        code = error_enum_of(e);
    } catch (nx::ErrorCode thrown) {
        code = thrown;
    }
    // Anything else is the interruption: it leaves the thread without a hand-over.
    owner_io_service.post(
        boost::bind(&async_updater_t::did_finish, this, items_t(), path_set_t(), path_set_t(), code));
}

void async_updater_t::progress_slot(const update_progress_t& progress)
{
    // Progress from any other stage is not forwarded.
    if (progress.stage == 1)
        owner_io_service.post(
            boost::bind(&async_updater_t::checking_progress, this, progress.total, progress.processed));
    else if (progress.stage == 2)
        owner_io_service.post(boost::bind(&async_updater_t::downloading_progress, this, progress.total,
                                          progress.processed, progress.current_file));
}

void async_updater_t::checking_progress(unsigned int total, unsigned int processed)
{
    checking_progress_signal(total, processed);
}

void async_updater_t::downloading_progress(unsigned int total, unsigned int processed,
                                           const std::string& current_file)
{
    downloading_progress_signal(total, processed, current_file);
}

void async_updater_t::did_finish(const items_t& items, const path_set_t& to_remove, const path_set_t& up_to_date,
                                 nx::ErrorCode code)
{
    // An error code thrown here propagates out of the call that runs the owner's io_service.
    if (code != nx::EC_OK)
        throw code;
    finished_signal(items, to_remove, up_to_date);
}

} // namespace upd
