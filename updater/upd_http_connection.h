// One HTTP/1.1 request at a time over TCP or TLS, directly or through an HTTP
// proxy (with a CONNECT tunnel for TLS). Owns no thread: perform drives the
// given io_service on the calling thread until the request has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/noncopyable.hpp>
#include <boost/signals2.hpp>
#include <boost/system/error_code.hpp>

#include "proxy.pb.h"
#include "upd_http.h"
#include "upd_url.h"

namespace upd {

// Display name of an nx::Proxy_Type value, or its number when it has none.
std::string proxy_type_name(int type);

class http_connection_t : private boost::noncopyable {
public:
    template <typename Signature>
    using signal_t = typename boost::signals2::signal_type<
        Signature, boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // A header or data slot ends the request by setting the code or by throwing.
    signal_t<void(http_connection_t&, const http_response_t&, boost::system::error_code&)> response_header_signal;
    signal_t<void(http_connection_t&, const std::vector<char>&, boost::system::error_code&)> response_data_signal;
    signal_t<void(http_connection_t&, const boost::system::error_code&)> response_finished_signal;

    explicit http_connection_t(boost::asio::io_service& io_service);
    virtual ~http_connection_t();

    void set_url(const url_t& url) { this->url = url; }
    void set_method(const std::string& method) { this->method = method; }
    void set_headers(const header_list_t& headers) { this->headers = headers; }
    void set_proxy(const nx::Proxy& proxy) { this->proxy.CopyFrom(proxy); }
    // Connect timeout of each address and inactivity timeout of each handshake,
    // write and read.
    void set_timeout(const boost::chrono::nanoseconds& timeout) { this->timeout = timeout; }

    // Returns on success; throws boost::system::system_error with the final code
    // otherwise. boost::thread_interrupted passes through without the finished signal.
    void perform();

private:
    enum class request_state_t { connecting, request_sent, receiving_body, finished };
    enum class connection_mode_t { none, direct_http, direct_https, proxy_http, proxy_tunnel };

    using tcp = boost::asio::ip::tcp;
    using ssl_stream_t = boost::asio::ssl::stream<tcp::socket>;

    void run(boost::system::error_code& code);
    // Ends the running request by throwing its code (also success) out of the
    // completion handler; a request already ended is left alone.
    void finish_request(const boost::system::error_code& code);
    void resolve();
    void handle_resolve(const boost::system::error_code& code, const tcp::resolver::results_type& results);
    void connect();
    void handle_connect(const boost::system::error_code& code);
    void handle_connect_timeout(const boost::system::error_code& code);
    void close();
    template <typename Handler>
    void start_timer(Handler handler);
    void cancel_timer();
    void handle_io_timeout(const boost::system::error_code& code);

    std::string make_request(const std::string& method);
    void send_request();
    void send_connect_request();
    void handle_write_request(const boost::system::error_code& code);
    void handle_http_connect(const boost::system::error_code& code);
    // The proxy's reply to CONNECT comes in the clear, before the tunnel stands.
    void read_tunnel_reply();
    void handle_tunnel_reply(const boost::system::error_code& code, std::size_t bytes);
    void start_handshake();
    void handle_handshake(const boost::system::error_code& code);
    void start_read();
    void handle_read(const boost::system::error_code& code, std::size_t bytes);
    // Feeds read_buffer to the parser and leaves in it what follows the head.
    // Returns true when the head is complete; ends the request when it is malformed.
    bool parse_head();
    // The end of a write or handshake: on failure logs the handler's line and
    // ends the request as a network error; on success stops its timer.
    bool step_failed(const char* handler, const boost::system::error_code& code);
    // Ends the request on a read that brought no bytes and was no end of the body.
    void fail_read(const boost::system::error_code& code);
    void on_response_header(const http_response_t& response, boost::system::error_code& code);
    void notify_header(const http_response_t& response, boost::system::error_code& code);
    void notify_data(const std::vector<char>& data, boost::system::error_code& code);

    template <typename Handler>
    auto guarded(Handler handler);
    // A TLS operation still reaches into its stream when it completes, also as
    // aborted: its handler holds the stream until then.
    template <typename Handler>
    auto tls_guarded(Handler handler);
    // Starts one step of the exchange (the TLS handshake, a write or a read) on
    // the TLS stream or a plain socket, and gives it the whole timeout.
    template <typename Stream, typename Step, typename Handler>
    void start_io(Stream& stream, Step step, Handler handler);
    template <typename Step, typename Handler>
    void start_io(bool through_tls, Step step, Handler handler);
    // Closes the stream of an earlier request, so that what is pending on it
    // ends as aborted and lets it go.
    void retire_tls_stream();
    bool tls() const { return mode == connection_mode_t::direct_https || mode == connection_mode_t::proxy_tunnel; }
    tcp::socket& plain_socket();
    std::string query_text() const;
    std::string endpoint_text() const;

    boost::asio::io_service& io_service;
    std::unique_ptr<tcp::resolver> resolver;
    std::string query_host;
    std::string query_service;
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator endpoint_iterator;
    std::unique_ptr<tcp::socket> socket;
    std::unique_ptr<boost::asio::ssl::context> ssl_context;
    std::shared_ptr<ssl_stream_t> ssl_stream;
    boost::asio::steady_timer timer;
    request_state_t state = request_state_t::finished;
    connection_mode_t mode = connection_mode_t::none;
    // Completions of an earlier connect attempt or request are recognised by
    // this number and dropped, also when they were queued before the socket
    // that started them was closed.
    uint64_t attempt = 0;
    std::string request_text;
    url_t url;
    std::string method;
    header_list_t headers;
    nx::Proxy proxy;
    http_request_t request;
    std::string proxy_authorization;
    std::vector<char> read_buffer;
    http_response_parser_t parser;
    boost::chrono::nanoseconds timeout{0};
};

} // namespace upd
