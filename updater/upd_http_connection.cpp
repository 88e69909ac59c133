/*
 * Carries one HTTP or HTTPS request over boost::asio on the calling thread and reports the
 * response through signals. run picks a connection mode from the URL scheme and proxy type, then
 * turns the io_service one handler at a time until state is finished. Each handler starts the next
 * step: resolve, connect per endpoint, an optional CONNECT to the proxy, a TLS handshake, the
 * request write, then reads that feed the head parser, the header signal and the data signal.
 * Every operation is paired with the shared timer. finish_request ends the loop by throwing the
 * result into run's catch, and the attempt counter that guarded copies into each handler silences
 * completions of superseded operations.
 */
#include "upd_http_connection.h"

#include <chrono>
#include <sstream>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <boost/thread/thread.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_http_proxy_auth.h"
#include "upd_utils.h"

namespace upd {

namespace {

const std::size_t read_chunk_size = 4096;

bool same_scheme(std::string scheme, const char* expected)
{
    // The scheme is a copy, so upper-casing it leaves url untouched; "https" and "HTTPS" both
    // match.
    to_upper(scheme);
    return scheme == expected;
}

bool is_ip_address(const std::string& host)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    // Used only to keep address literals out of the TLS server name.
    return !ec;
}

// The steps of the exchange, each on whichever layer carries it.
auto write_all(const std::string& text)
{
    // The text is captured by reference, so it must outlive the write; request_text, a member
    // cleared only in the completion handlers, serves for that.
    return [&text](auto& stream, auto done) {
        boost::asio::async_write(stream, boost::asio::buffer(text), std::move(done));
    };
}

auto read_some(std::vector<char>& buffer)
{
    return [&buffer](auto& stream, auto done) {
        // The buffer grows to a full chunk before each read; the handler shrinks it to the bytes
        // received.
        buffer.resize(read_chunk_size);
        stream.async_read_some(boost::asio::buffer(buffer), std::move(done));
    };
}

} // namespace

std::string proxy_type_name(int type)
{
    return enum_text(*nx::Proxy_Type_descriptor(), type);
}

http_connection_t::http_connection_t(boost::asio::io_service& io_service)
    : io_service(io_service), timer(io_service)
{
    // A new connection goes direct until a proxy is configured.
    proxy.set_type(nx::Proxy_Type_PROXY_TYPE_NONE);
}

http_connection_t::~http_connection_t()
{
    // Closes the TLS socket; the stream object lives on while a pending handler still holds it.
    retire_tls_stream();
}

template <typename Handler>
auto http_connection_t::guarded(Handler handler)
{
    // id is the attempt current when the handler is made. Cancelled operations, such as a re-armed
    // or cancelled timer, complete with operation_aborted and are dropped, and so is any
    // completion after attempt has since been increased.
    return [this, handler, id = attempt](const boost::system::error_code& code, auto&&... args) {
        if (code == boost::asio::error::operation_aborted || id != attempt)
            return;
        handler(code, std::forward<decltype(args)>(args)...);
    };
}

template <typename Handler>
auto http_connection_t::tls_guarded(Handler handler)
{
    // The copied shared_ptr keeps the stream object alive until its handler has run, even after
    // retire_tls_stream dropped the member and closed the socket under a pending operation.
    return [stream = ssl_stream, handler = guarded(handler)](const boost::system::error_code& code,
                                                            auto&&... args) {
        handler(code, std::forward<decltype(args)>(args)...);
    };
}

template <typename Stream, typename Step, typename Handler>
void http_connection_t::start_io(Stream& stream, Step step, Handler handler)
{
    if constexpr (std::is_same_v<Stream, ssl_stream_t>)
        step(stream, tls_guarded(handler));
    else
        step(stream, guarded(handler));
    // The deadline covers this one step; each completion handler cancels it before starting the
    // next.
    start_timer([this](const boost::system::error_code& code) { handle_io_timeout(code); });
}

template <typename Step, typename Handler>
void http_connection_t::start_io(bool through_tls, Step step, Handler handler)
{
    if (through_tls)
        start_io(*ssl_stream, step, handler);
    else
        start_io(plain_socket(), step, handler);
}

void http_connection_t::retire_tls_stream()
{
    if (!ssl_stream)
        return;
    boost::system::error_code ignored;
    ssl_stream->lowest_layer().close(ignored);
    ssl_stream.reset();
}

void http_connection_t::perform()
{
    boost::system::error_code code;
    // Credentials from an earlier perform are dropped, so the first run sends no
    // Proxy-Authorization.
    proxy_authorization.clear();
    run(code);
    // A 407 fills proxy_authorization in on_response_header and ends the run with
    // EC_PROXY_AUTH_ERROR; one more run sends the credentials, and a second 407 ends perform with
    // that error.
    if (code == make_error_code(nx::EC_PROXY_AUTH_ERROR))
        run(code);
    proxy_authorization.clear();
    // Subscribers hear of the end, success or failure, before the error is thrown to the caller.
    response_finished_signal(*this, code);
    if (code)
        throw boost::system::system_error(code);
}

void http_connection_t::run(boost::system::error_code& code)
{
    code = boost::system::error_code();
    state = request_state_t::connecting;
    // Increasing attempt silences handlers left over from an earlier run.
    ++attempt;

    bool secure = false;
    if (same_scheme(url.scheme(), "HTTPS")) {
        secure = true;
    } else if (!same_scheme(url.scheme(), "HTTP")) {
        CF_LOG(LOG_ERROR_LEVEL, "Unsupported protocol " + url.scheme());
        state = request_state_t::finished;
        code = make_error_code(nx::EC_UNEXPECTED_ERROR);
        return;
    }

    const int proxy_type = proxy.type();
    if (proxy_type == nx::Proxy_Type_PROXY_TYPE_NONE) {
        // With a proxy, an HTTPS URL needs a CONNECT tunnel, while an HTTP URL's request goes to
        // the proxy.
        mode = secure ? connection_mode_t::direct_https : connection_mode_t::direct_http;
    } else if (proxy_type == nx::Proxy_Type_PROXY_TYPE_HTTP) {
        mode = secure ? connection_mode_t::proxy_tunnel : connection_mode_t::proxy_http;
    } else {
        CF_LOG(LOG_ERROR_LEVEL, "Unsupported proxy type " + proxy_type_name(proxy_type));
        state = request_state_t::finished;
        code = make_error_code(nx::EC_BAD_CONFIG);
        return;
    }

    // resolve only starts the lookup; the loop below drives it and every later step.
    resolve();

    try {
        while (state != request_state_t::finished) {
            // A stop of the io_service alone never ends a transfer. The
            // interruption point comes after the re-arming so that an
            // interruption followed by a stop cannot be lost between them.
            io_service.restart();
            boost::this_thread::interruption_point();
            // Each handler either starts the next operation or calls finish_request, whose
            // exception propagates out of run_one to the catch below.
            io_service.run_one();
        }
    } catch (const std::exception& e) {
        code = error_code_of(e);
    }
}

void http_connection_t::finish_request(const boost::system::error_code& code)
{
    // A call after the end returns without throwing, so the calling handler carries on.
    if (state == request_state_t::finished)
        return;
    state = request_state_t::finished;
    // Success ends the same way: handle_read passes EC_OK here, and run takes the code from the
    // exception.
    throw boost::system::system_error(code);
}

void http_connection_t::resolve()
{
    if (mode == connection_mode_t::direct_http || mode == connection_mode_t::direct_https) {
        query_host = url.host();
        // Without an explicit port, 443 is used for TLS and 80 otherwise.
        query_service = url.port() ? std::to_string(url.port()) : (tls() ? "443" : "80");
    } else {
        query_host = proxy.host();
        // Through a proxy only the proxy is looked up; the target host is named in the request.
        query_service = std::to_string(proxy.port());
    }
    // A new resolver per request; address_configured keeps the results to address families
    // configured on this host.
    resolver.reset(new tcp::resolver(io_service));
    resolver->async_resolve(query_host, query_service, tcp::resolver::address_configured,
                            guarded([this](const boost::system::error_code& code,
                                           const tcp::resolver::results_type& results) {
                                handle_resolve(code, results);
                            }));
}

void http_connection_t::handle_resolve(const boost::system::error_code& code,
                                       const tcp::resolver::results_type& results)
{
    boost::system::error_code error = code;
    // An empty result without an error counts as an unknown host.
    if (!error && results.empty())
        error = boost::asio::error::host_not_found;
    if (error) {
        CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_resolve: " + query_text() + ": " + error.message());
        return finish_request(make_error_code(nx::EC_NETWORK_ERROR));
    }
    endpoints = results;
    endpoint_iterator = endpoints.begin();
    // Whatever an earlier request left pending (a read after a timeout, say)
    // ends here, whichever kind of connection it had: a late answer from that
    // server must never land in the buffer this request reads into.
    retire_tls_stream();
    socket.reset();
    if (tls()) {
        ssl_context.reset(new boost::asio::ssl::context(boost::asio::ssl::context::tls_client));
        // The peer is always checked against the system's trust anchors and the
        // URL's host name; there is deliberately no way to switch this off.
        ssl_context->set_default_verify_paths();
        ssl_context->set_verify_mode(boost::asio::ssl::verify_peer);
        ssl_stream = std::make_shared<ssl_stream_t>(io_service, *ssl_context);
        ssl_stream->set_verify_callback(boost::asio::ssl::host_name_verification(url.host()));
        // Server name indication is set only for names, never for address literals.
        if (!is_ip_address(url.host()))
            SSL_set_tlsext_host_name(ssl_stream->native_handle(), url.host().c_str());
    } else {
        socket.reset(new tcp::socket(io_service));
    }
    connect();
}

void http_connection_t::connect()
{
    // Each endpoint try gets a new attempt, so a late connect or timer result from the previous
    // try is ignored.
    ++attempt;
    CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::connect: trying " + endpoint_text());
    // After close, async_connect opens the socket again for the next endpoint.
    plain_socket().async_connect(endpoint_iterator->endpoint(),
                                 guarded([this](const boost::system::error_code& code) { handle_connect(code); }));
    start_timer([this](const boost::system::error_code& code) { handle_connect_timeout(code); });
}

void http_connection_t::handle_connect(const boost::system::error_code& code)
{
    cancel_timer();
    if (code) {
        CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_connect: " + endpoint_text() + " : " + code.message());
        close();
        // Endpoints are tried in resolver order; a failure on the last one ends the request with a
        // network error.
        if (++endpoint_iterator == endpoints.end())
            return finish_request(make_error_code(nx::EC_NETWORK_ERROR));
        return connect();
    }
    if (mode == connection_mode_t::direct_https)
        start_handshake();
    else if (mode == connection_mode_t::proxy_tunnel)
        send_connect_request();
    else
        send_request();
}

void http_connection_t::handle_connect_timeout(const boost::system::error_code& code)
{
    if (code)
        throw boost::system::system_error(code, "deadline_timer");
    // A wait that expired just before it was re-armed is no timeout.
    if (timer.expiry() > boost::asio::steady_timer::clock_type::now())
        return;
    CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_connect_timeout: " + endpoint_text() + ": timed out");
    close();
    // A timeout on the last endpoint is reported as a timeout, while a refusal there gives a
    // network error.
    if (++endpoint_iterator == endpoints.end())
        return finish_request(make_error_code(nx::EC_NETWORK_TIMEDOUT));
    connect();
}

void http_connection_t::close()
{
    // Nothing to close before a mode is chosen or before this mode's stream or socket exists.
    if (mode == connection_mode_t::none || (tls() ? !ssl_stream : !socket))
        return;
    boost::system::error_code ignored;
    // For TLS this shuts down and closes the TCP socket under the stream, with no TLS shutdown
    // first.
    plain_socket().shutdown(tcp::socket::shutdown_both, ignored);
    plain_socket().close(ignored);
}

template <typename Handler>
void http_connection_t::start_timer(Handler handler)
{
    // Setting a new expiry cancels the pending wait, which then completes with operation_aborted
    // and is dropped by guarded.
    timer.expires_after(std::chrono::nanoseconds(timeout.count()));
    timer.async_wait(guarded(handler));
}

void http_connection_t::cancel_timer()
{
    timer.cancel();
}

void http_connection_t::handle_io_timeout(const boost::system::error_code& code)
{
    if (code)
        throw boost::system::system_error(code, "deadline_timer");
    if (timer.expiry() > boost::asio::steady_timer::clock_type::now())
        return;
    CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_io_timeout: timed out");
    // A stalled write, handshake or read ends the whole request; no other endpoint is tried.
    finish_request(make_error_code(nx::EC_NETWORK_TIMEDOUT));
}

std::string http_connection_t::make_request(const std::string& method)
{
    const bool tunnel_request = method == "CONNECT";
    std::string host = url.host();
    // Example: host h with port 0 gives "h" for a request and "h:443" for CONNECT; port 8443 gives
    // "h:8443" either way.
    if (url.port() != 0)
        host += ":" + std::to_string(url.port());
    else if (tunnel_request)
        host += ":443";

    header_list_t list;
    add_header(list, "Host", host);
    if (!tunnel_request)
        add_headers(list, headers);
    // Only what the proxy itself receives carries its credentials: never the
    // request inside the tunnel, which goes to the origin server.
    const bool to_proxy =
        mode == connection_mode_t::proxy_http || (mode == connection_mode_t::proxy_tunnel && tunnel_request);
    if (proxy.type() == nx::Proxy_Type_PROXY_TYPE_HTTP && !proxy_authorization.empty() && to_proxy)
        add_header(list, "Proxy-Authorization", proxy_authorization);

    // Kept so that make_proxy_authorization can use the request just sent when a 407 answers it.
    request = http_request_t();
    // CONNECT names the host and port; every other request carries url.str().
    request.set_uri(tunnel_request ? host : url.str());
    request.set_method(method);
    request.set_version(1, 1);
    request.set_headers(list);
    return request.str();
}

void http_connection_t::send_request()
{
    // A fresh parser per request, so the next bytes read start a new head.
    parser.reset();
    request_text = make_request(method);
    start_io(tls(), write_all(request_text),
             [this](const boost::system::error_code& code, std::size_t) { handle_write_request(code); });
}

bool http_connection_t::step_failed(const char* handler, const boost::system::error_code& code)
{
    if (!code) {
        cancel_timer();
        return false;
    }
    CF_LOG(LOG_DEBUG_LEVEL, std::string("http_connection_t::") + handler + ": " + query_text() + ": " + code.message());
    // finish_request throws, so true is returned only when the request had already finished.
    finish_request(make_error_code(nx::EC_NETWORK_ERROR));
    return true;
}

void http_connection_t::send_connect_request()
{
    parser.reset();
    request_text = make_request("CONNECT");
    // CONNECT goes over the bare TCP socket, since TLS starts only inside the tunnel.
    start_io(plain_socket(), write_all(request_text),
             [this](const boost::system::error_code& code, std::size_t) { handle_http_connect(code); });
}

void http_connection_t::handle_http_connect(const boost::system::error_code& code)
{
    if (step_failed("handle_http_connect", code))
        return;
    request_text.clear();
    read_tunnel_reply();
}

void http_connection_t::read_tunnel_reply()
{
    start_io(plain_socket(), read_some(read_buffer),
             [this](const boost::system::error_code& code, std::size_t bytes) { handle_tunnel_reply(code, bytes); });
}

void http_connection_t::handle_tunnel_reply(const boost::system::error_code& code, std::size_t bytes)
{
    cancel_timer();
    // No bytes means the proxy closed or failed before its reply was complete.
    if (bytes == 0)
        return fail_read(code);
    read_buffer.resize(bytes);
    // A partial head needs more bytes; parse_head has already ended the request if the head was
    // malformed.
    if (!parse_head())
        return read_tunnel_reply();
    // Only a 407 is acted on; a proxy that refused the tunnel fails the handshake.
    boost::system::error_code header_code;
    // state is still connecting here, so on_response_header does not pass the proxy's reply to the
    // header subscribers.
    on_response_header(parser.response(), header_code);
    if (header_code)
        return finish_request(header_code);
    // Bytes after the proxy's reply would belong to no one.
    start_handshake();
}

void http_connection_t::handle_write_request(const boost::system::error_code& code)
{
    if (step_failed("handle_write_request", code))
        return;
    request_text.clear();
    // request_sent lets the next head reach the header signal.
    state = request_state_t::request_sent;
    start_read();
}

void http_connection_t::start_handshake()
{
    start_io(
        *ssl_stream,
        [](ssl_stream_t& stream, auto done) {
            stream.async_handshake(boost::asio::ssl::stream_base::client, std::move(done));
        },
        [this](const boost::system::error_code& code) { handle_handshake(code); });
}

void http_connection_t::handle_handshake(const boost::system::error_code& code)
{
    if (step_failed("handle_handshake", code))
        return;
    send_request();
}

void http_connection_t::start_read()
{
    start_io(tls(), read_some(read_buffer),
             [this](const boost::system::error_code& code, std::size_t bytes) { handle_read(code, bytes); });
}

void http_connection_t::handle_read(const boost::system::error_code& code, std::size_t bytes)
{
    cancel_timer();
    if (bytes == 0) {
        // With the head read, an end of stream without error ends the body and the request
        // succeeds with EC_OK; before that, any close fails it.
        if (state == request_state_t::receiving_body && (!code || code == boost::asio::error::eof))
            return finish_request(make_error_code(nx::EC_OK));
        return fail_read(code);
    }
    // An error that came with bytes shows at the next read.
    read_buffer.resize(bytes);
    // The head may arrive over several reads; until it is complete, the parser takes every byte
    // and leaves read_buffer empty.
    if (state != request_state_t::receiving_body && parse_head()) {
        boost::system::error_code header_code;
        on_response_header(parser.response(), header_code);
        if (header_code)
            return finish_request(header_code);
        // Bytes left after the head in this read are the start of the body and go to the data
        // signal below.
        state = request_state_t::receiving_body;
    }
    if (!read_buffer.empty()) {
        boost::system::error_code data_code;
        // A subscriber can stop the transfer by setting data_code.
        notify_data(read_buffer, data_code);
        if (data_code)
            return finish_request(data_code);
    }
    start_read();
}

// parse_head and fail_read serve both readers, the proxy's reply to CONNECT
// included; their lines keep the name handle_read that log readers search for.
bool http_connection_t::parse_head()
{
    std::size_t consumed = 0;
    const int result = parser.parse(read_buffer, consumed);
    // Only the head's bytes are removed; what follows stays for the caller.
    read_buffer.erase(read_buffer.begin(), read_buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (result == http_response_parser_t::parse_malformed) {
        CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_read: can't parse http response header");
        // This throws, so the return below is reached only when the head is complete or needs more
        // bytes.
        finish_request(make_error_code(nx::EC_NETWORK_ERROR));
    }
    return result == http_response_parser_t::parse_complete;
}

void http_connection_t::fail_read(const boost::system::error_code& code)
{
    // No bytes and no error: the peer closed, which is an end of file.
    CF_LOG(LOG_DEBUG_LEVEL, "http_connection_t::handle_read: " + query_text() + ": " +
                                (code ? code : boost::asio::error::make_error_code(boost::asio::error::eof)).message());
    finish_request(make_error_code(nx::EC_NETWORK_ERROR));
}

void http_connection_t::on_response_header(const http_response_t& response, boost::system::error_code& code)
{
    code = boost::system::error_code();
    // Handled for the CONNECT reply and for a proxied request alike; the credentials come from the
    // request just sent and the proxy's challenge.
    if (response.status() == 407) {
        proxy_authorization = make_proxy_authorization(request, response, proxy.user(), proxy.password());
        code = make_error_code(nx::EC_PROXY_AUTH_ERROR);
        return;
    }
    // Only the origin's answer reaches subscribers; the CONNECT reply arrives while state is still
    // connecting.
    if (state == request_state_t::request_sent)
        notify_header(response, code);
}

void http_connection_t::notify_header(const http_response_t& response, boost::system::error_code& code)
{
    response_header_signal(*this, response, code);
}

void http_connection_t::notify_data(const std::vector<char>& data, boost::system::error_code& code)
{
    response_data_signal(*this, data, code);
}

http_connection_t::tcp::socket& http_connection_t::plain_socket()
{
    // For TLS the TCP socket is the stream's next layer; in plain mode it is the socket made in
    // handle_resolve.
    return tls() ? ssl_stream->next_layer() : *socket;
}

std::string http_connection_t::query_text() const
{
    return query_host + ":" + query_service;
}

std::string http_connection_t::endpoint_text() const
{
    std::ostringstream text;
    text << endpoint_iterator->endpoint();
    return text.str();
}

} // namespace upd
