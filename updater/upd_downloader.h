// The transfer object of an update run: fetches one URL at a time with "GET"
// into a file or into memory, accepting status 200 only, with progress per chunk.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <boost/system/error_code.hpp>

#include "proxy.pb.h"
#include "upd_http.h"
#include "upd_http_connection.h"
#include "upd_progress_handler.h"
#include "upd_url.h"

namespace upd {

class downloader_t : private boost::noncopyable {
public:
    template <typename Signature>
    using signal_t = typename boost::signals2::signal_type<
        Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    signal_t<void(downloader_t&, const std::vector<char>&, boost::system::error_code&)> data_received_signal;
    signal_t<void(downloader_t&, const boost::system::error_code&)> finished_signal;

    explicit downloader_t(boost::asio::io_service& io);
    virtual ~downloader_t();

    void set_timeout(const boost::chrono::steady_clock::duration& timeout);
    void set_proxy(const nx::Proxy& proxy);
    // The caller's headers, then "Connection: close" and "Accept: */*".
    void set_headers(const header_list_t& list);

    // Whatever stands at the path is removed and the file created anew,
    // exclusively and with mode 0600, so the body never reaches another file.
    // It is never removed after a failure: it then holds what arrived before.
    void download(const url_t& url, const boost::filesystem::path& path, sys::progress_handler_t& progress);
    // The buffer is emptied first and after a failure holds what arrived before.
    void download(const url_t& url, std::vector<char>& buffer, sys::progress_handler_t& progress);

    // Body bytes of the last accepted response.
    uint64_t received_length() const { return received_length_; }

protected:
    virtual void on_data_received(const std::vector<char>& chunk, boost::system::error_code& ec);
    virtual void on_finished(const boost::system::error_code& ec);

private:
    void add_default_headers();
    void response_header_received(const http_response_t& response, boost::system::error_code& ec);
    void response_data_received(const std::vector<char>& chunk, boost::system::error_code& ec);
    void response_finished(const boost::system::error_code& ec);
    void call_progress_handler(sys::progress_handler_t& progress);
    void perform(const url_t& url, const boost::function<void(const std::vector<char>&)>& writer,
                 sys::progress_handler_t& progress);

    http_connection_t connection;
    uint64_t content_length = 0;
    uint64_t received_length_ = 0;
    header_list_t headers;
};

} // namespace upd
