/*
 * Wires the process together. The constructor connects the configuration daemon's ready signal to
 * context_ready_slot, routes the updater's checking, downloading and finished signals back to the
 * daemon, then arms the signal set. run starts the daemon on the monitor channel and drives the
 * single io_service. A handler that throws ends the loop, and the exception leaves run. SIGHUP
 * only rearms the wait; SIGTERM and SIGINT throw EC_APP_TERMINATED.
 */
#include "upd_main_t.h"

#include <signal.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_config_check.h"
#include "upd_log_target.h"

namespace upd {

main_t::main_t()
    : signals(io_service, SIGHUP, SIGTERM, SIGINT),
      configd(boost::make_shared<configd_t>(io_service)),
      async_updater(io_service)
{
    using namespace boost::placeholders;
    configd->context_ready_signal.connect(boost::bind(&main_t::context_ready_slot, this, _1));
    async_updater.checking_progress_signal.connect(
        boost::bind(&configd_t::update_checking_progress_slot, configd, _1, _2));
    async_updater.downloading_progress_signal.connect(
        boost::bind(&configd_t::update_downloading_progress_slot, configd, _1, _2, _3));
    async_updater.finished_signal.connect(boost::bind(&configd_t::update_finished_slot, configd, _1, _2, _3));
    wait_for_signal();
}

void main_t::wait_for_signal()
{
    using namespace boost::placeholders;
    signals.async_wait(boost::bind(&main_t::signal_handler, this, _1, _2));
}

void main_t::run(int channel)
{
    configd->start(channel);
    boost::system::error_code ec;
    io_service.run(ec);
    if (ec)
        throw boost::system::system_error(ec);
}

void main_t::signal_handler(const boost::system::error_code& error, int signal_number)
{
    if (error) {
        CF_LOG(LOG_DEBUG_LEVEL, "main_t::signal_handler: " + error.message());
        return;
    }
    if (signal_number == SIGHUP) {
        wait_for_signal();
        return;
    }
    CF_LOG(LOG_NOTICE_LEVEL, "Termination signal received, exiting...");
    // Thrown out of io_service::run, this leaves run() and becomes main's exit status.
    throw nx::EC_APP_TERMINATED;
}

void main_t::context_ready_slot(const nx::UpdateConfig& config)
{
    cf_log_t::level_ = to_cf_log_level(config.log_level());
    // A type that names no target (AUTO) keeps the present one, so that the
    // log always has a usable target.
    if (boost::shared_ptr<cf_log_t> target = make_log_target(config.actual_log()))
        cf_log_t::set_target(target);
    // The configuration is checked before the updater is started with it.
    check_update_config(config);
    async_updater.start(config);
}

} // namespace upd

std::string error_code_name(int value)
{
    return enum_text(*nx::ErrorCode_descriptor(), value);
}
