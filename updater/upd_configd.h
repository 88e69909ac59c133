// The monitor peer: the updater's end of the monitor channel towards the
// configuration daemon.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/signals2.hpp>

#include "cf_ipc_link.h"
#include "update_config.pb.h"
#include "upd_zone_item.h"

namespace upd {

class configd_t : public cf_local_ipc_link_t, public boost::enable_shared_from_this<configd_t> {
public:
    static constexpr uint32_t max_monitor_message_size = 64 * 1024 * 1024;

    using context_ready_signal_t = boost::signals2::signal_type<
        void(const nx::UpdateConfig&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    explicit configd_t(boost::asio::io_service& loop);

    // Adopts the inherited channel descriptor and starts reading.
    void start(int descriptor);

    void update_checking_progress_slot(uint32_t total, uint32_t done);
    void update_downloading_progress_slot(uint32_t total, uint32_t done, const std::string& current_file);
    void update_finished_slot(const std::vector<zone_item_t>& items, const std::set<boost::filesystem::path>& to_remove,
                              const std::set<boost::filesystem::path>& up_to_date);

    boost::asio::io_service& io_service;
    context_ready_signal_t context_ready_signal;

protected:
    void handle_message(google::protobuf::io::ZeroCopyInputStream* stream) override;
    void handle_error(const boost::system::error_code& error) override;
    boost::shared_ptr<cf_local_ipc_link_t> shared_link() override;

private:
    void use_context(const nx::UpdateConfig& config);

    // The engine runs one worker per process, so a configuration after the
    // first is a protocol fault; the state only words the refusal.
    enum class run_state_t { not_started, under_way, ended };
    run_state_t run = run_state_t::not_started;
};

} // namespace upd
