// Drives an async updater from the owner's side: runs the owner io_service
// until the run's end arrives (finished signal or thrown code) or a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include "error.pb.h"
#include "upd_async_updater.h"

namespace engine_test {

struct owner_t {
    boost::asio::io_service io;
    std::vector<std::string> events;
    std::vector<upd::zone_item_t> items;
    bool finished = false;
    bool thrown = false;
    nx::ErrorCode code = nx::EC_OK;

    void connect(upd::async_updater_t& async)
    {
        async.checking_progress_signal.connect([this](unsigned total, unsigned processed) {
            events.push_back("checking " + std::to_string(total) + " " + std::to_string(processed));
        });
        async.downloading_progress_signal.connect([this](unsigned total, unsigned processed, const std::string& name) {
            events.push_back("downloading " + std::to_string(total) + " " + std::to_string(processed) + " " + name);
        });
        async.finished_signal.connect([this](upd::async_updater_t::items_t i, upd::async_updater_t::path_set_t,
                                             upd::async_updater_t::path_set_t) {
            events.push_back("finished");
            items = i;
            finished = true;
            io.stop();
        });
    }

    // Runs the owner's loop until the end of the run; false on the deadline.
    bool run_to_end(std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        boost::asio::io_service::work work(io);
        boost::asio::steady_timer timer(io, deadline);
        bool expired = false;
        timer.async_wait([&](const boost::system::error_code& ec) {
            if (!ec) {
                expired = true;
                io.stop();
            }
        });
        try {
            io.run();
        } catch (nx::ErrorCode c) {
            thrown = true;
            code = c;
        }
        timer.cancel();
        io.restart();
        io.poll(); // the cancelled timer's handler
        return !expired;
    }
};

} // namespace engine_test
