// One update run. Interim outline: the run itself lands with the update engine.
#pragma once

#include <set>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>

#include "update_config.pb.h"
#include "upd_progress.h"
#include "upd_zone_item.h"

namespace upd {

class updater_t : boost::noncopyable {
public:
    using progress_signal_t = boost::signals2::signal_type<
        void(updater_t&, const update_progress_t&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    explicit updater_t(boost::asio::io_service& io_service);

    void update(const nx::UpdateConfig& config);

    progress_signal_t progress_signal;
    std::vector<zone_item_t> items;
    std::set<boost::filesystem::path> to_remove;
    std::set<boost::filesystem::path> up_to_date;
    update_progress_t progress;

private:
    void progress_slot();
};

} // namespace upd
