// The update engine's face to the process: runs one update on a worker thread
// and hands progress and the result back to the owner's io_service.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <boost/thread/thread.hpp>

#include "error.pb.h"
#include "update_config.pb.h"
#include "upd_zone_item.h"

namespace upd {

class update_progress_t;

class async_updater_t : boost::noncopyable {
public:
    using path_set_t = std::set<boost::filesystem::path>;
    using items_t = std::vector<zone_item_t>;

    template <typename Signature>
    using signal_t = typename boost::signals2::signal_type<
        Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    explicit async_updater_t(boost::asio::io_service& owner);
    ~async_updater_t();

    // Starts one run on a new worker thread and returns at once. Refuses
    // (EC_ALREADY_IN_PROGRESS) while an earlier run's worker still exists, so
    // that two workers never share the worker io_service.
    void start(const nx::UpdateConfig& config);
    bool started() const { return worker.joinable(); }

    signal_t<void(unsigned int, unsigned int)> checking_progress_signal;
    signal_t<void(unsigned int, unsigned int, const std::string&)> downloading_progress_signal;
    signal_t<void(items_t, path_set_t, path_set_t)> finished_signal;

private:
    void update_thread(const nx::UpdateConfig& config);
    void progress_slot(const update_progress_t& progress);
    void checking_progress(unsigned int total, unsigned int processed);
    void downloading_progress(unsigned int total, unsigned int processed, const std::string& current_file);
    void did_finish(const items_t& items, const path_set_t& to_remove, const path_set_t& up_to_date,
                    nx::ErrorCode code);

    boost::thread worker;
    boost::asio::io_service& owner_io_service;
    boost::asio::io_service io_service;
};

} // namespace upd
