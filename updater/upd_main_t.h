// The process object: everything that lives for the whole update run.
#pragma once

#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "update_config.pb.h"
#include "upd_async_updater.h"
#include "upd_configd.h"

namespace upd {

class main_t : boost::noncopyable {
public:
    main_t();

    // Adopts the monitor channel and runs the main loop until a handler ends
    // the run by throwing.
    void run(int channel);

    void signal_handler(const boost::system::error_code& error, int signal_number);
    void context_ready_slot(const nx::UpdateConfig& config);

private:
    void wait_for_signal();

    // Destroyed in reverse order: the worker is joined before the loop it posts to goes.
    boost::asio::io_service io_service;
    boost::asio::signal_set signals;
    boost::shared_ptr<configd_t> configd;
    async_updater_t async_updater;
};

} // namespace upd

// Display text of an exit status: its nx::ErrorCode text, or the number.
std::string error_code_name(int value);
