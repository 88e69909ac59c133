// One update run: from an accepted configuration to the files fetched, the
// local paths to remove and the paths up to date.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <boost/system/error_code.hpp>

#include "update_config.pb.h"
#include "upd_downloader.h"
#include "upd_progress.h"
#include "upd_progress_handler.h"
#include "upd_url.h"
#include "upd_zone.h"

namespace upd {

class checker_t;

class updater_t : boost::noncopyable {
public:
    using progress_signal_t = boost::signals2::signal_type<
        void(updater_t&, const update_progress_t&),
        boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    explicit updater_t(boost::asio::io_service& io_service);

    // Performs the run; the results are in the three result members. Every
    // failure is thrown; the checksum cache, once loaded, is saved on every exit.
    void update(const nx::UpdateConfig& config);

    // The zones enabled by the configuration, each with its version list.
    std::vector<zone_t> plan_zones(const nx::UpdateConfig& config);
    // Fetches url into file (unpacking a ".lzma" URL) and verifies it against
    // sha256. Failures of the fetch, the unpacking and the check come back in
    // ec; a copy that is not verified is removed on every way out.
    void download(checker_t& checker, const url_t& url, const boost::filesystem::path& file,
                  const std::string& sha256, boost::system::error_code& ec);
    // Replaces a downloaded packed copy with its unpacked content.
    void unpack(const boost::filesystem::path& file);

    progress_signal_t progress_signal;
    downloader_t downloader;
    std::vector<zone_t::item_t> items;
    std::set<boost::filesystem::path> to_remove;
    std::set<boost::filesystem::path> up_to_date;
    sys::progress_handler_t progress_handler;
    update_progress_t progress;

private:
    void progress_slot();
};

// "TavikUpdate-Linux-<version> (<installed applications>)"
std::string make_user_agent(const std::string& installed_applications);

} // namespace upd
