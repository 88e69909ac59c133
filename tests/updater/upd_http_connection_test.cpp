/*
 * Tests upd::http_connection_t by running perform against scripted peers on the loopback
 * interface. The peers play origin servers, plain and TLS; HTTP proxies that send 407 challenges
 * or open CONNECT tunnels; and peers that never answer or never accept. client_t wraps one
 * connection and records every signal as an event string. Its fetch reuses that connection for
 * each request and checks that the finished signal fired once with the same code perform threw.
 * Tests compare the exact request heads the peer received, the captured Debug and Error lines, and
 * timeout behaviour. Every ConnectionTest ends by scanning all captured lines for credentials.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/thread/thread.hpp>

#include "cf_error.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "support/scripted_server.h"
#include "upd_http_connection.h"

namespace {

using tavik_test::scripted_peer_t;
using tavik_test::scripted_server_t;

const boost::system::error_code network_error = make_error_code(nx::EC_NETWORK_ERROR);
const boost::system::error_code timed_out = make_error_code(nx::EC_NETWORK_TIMEDOUT);
const boost::system::error_code proxy_auth_error = make_error_code(nx::EC_PROXY_AUTH_ERROR);

struct outcome_t {
    boost::system::error_code code; // what perform threw; success when it returned
    // Each event string is built in the slot that records it, in the order the connection emits
    // the signals.
    std::vector<std::string> events; // "head <status>", "data <bytes>", "finished <value>" in order
    std::string body;
    // Count of finished signals. fetch expects exactly 1 per request, on success and on failure
    // alike.
    int finished = 0;
    boost::system::error_code finished_code;
};

class client_t {
public:
    // Each client gets its own io_service and connection, with GET and a 5 s timeout. The three
    // slots record events, and the header slot also collects the body.
    client_t()
    {
        connection.set_method("GET");
        connection.set_timeout(boost::chrono::seconds(5));
        connection.response_header_signal.connect(
            [this](upd::http_connection_t&, const upd::http_response_t& response, boost::system::error_code& ec) {
                outcome.events.push_back("head " + std::to_string(response.status()));
                // header_hook gets the slot's error code by reference, so a test can end the
                // request from the header slot by setting it.
                if (header_hook)
                    header_hook(ec);
            });
        connection.response_data_signal.connect(
            [this](upd::http_connection_t&, const std::vector<char>& data, boost::system::error_code&) {
                outcome.events.push_back("data " + std::string(data.begin(), data.end()));
                outcome.body.append(data.begin(), data.end());
            });
        connection.response_finished_signal.connect(
            [this](upd::http_connection_t&, const boost::system::error_code& ec) {
                outcome.events.push_back("finished " + std::to_string(ec.value()));
                ++outcome.finished;
                outcome.finished_code = ec;
            });
    }

    outcome_t fetch(const std::string& url)
    {
        // The outcome is reset and the URL set again on the same connection, so successive fetches
        // show how one connection behaves after an earlier request.
        outcome = outcome_t();
        connection.set_url(upd::url_t(url));
        try {
            connection.perform();
        } catch (const boost::system::system_error& e) {
            outcome.code = e.code();
        }
        EXPECT_EQ(1, outcome.finished);
        // A failed perform must report the same code through the finished signal. A successful one
        // reports EC_OK there, not an empty code.
        if (outcome.code) {
            EXPECT_EQ(outcome.code, outcome.finished_code);
        } else {
            EXPECT_EQ(make_error_code(nx::EC_OK), outcome.finished_code);
        }
        return outcome;
    }

    void use_proxy(uint16_t port, const std::string& user = "", const std::string& password = "",
                   const std::string& host = "127.0.0.1")
    {
        nx::Proxy proxy;
        proxy.set_type(nx::Proxy_Type_PROXY_TYPE_HTTP);
        proxy.set_host(host);
        proxy.set_port(port);
        // An empty user or password leaves the field unset rather than set to "".
        if (!user.empty())
            proxy.set_user(user);
        if (!password.empty())
            proxy.set_password(password);
        connection.set_proxy(proxy);
    }

    void set_timeout_ms(int ms) { connection.set_timeout(boost::chrono::milliseconds(ms)); }

    // io is declared before connection, which is constructed from it.
    boost::asio::io_service io;
    upd::http_connection_t connection{io};
    outcome_t outcome;
    std::function<void(boost::system::error_code&)> header_hook;
};

std::string local(uint16_t port, const std::string& path = "f", const std::string& scheme = "http")
{
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/" + path;
}

bool has_line(const std::vector<std::string>& lines, const std::string& text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& prefix)
{
    // rfind with position 0 matches only at the start of the line, so this checks for a prefix.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

class ConnectionTest : public ::testing::Test {
protected:
    tavik_test::log_capture_t capture;
    std::vector<std::string> debug() const { return capture->texts(LOG_DEBUG_LEVEL); }

    // No credential and no answer to a challenge may ever reach the log.
    void TearDown() override
    {
        for (const auto& line : capture->lines()) {
            EXPECT_EQ(std::string::npos, line.text.find("s3cr:t")) << line.text;
            EXPECT_EQ(std::string::npos, line.text.find("Basic ")) << line.text;
            EXPECT_EQ(std::string::npos, line.text.find("Digest ")) << line.text;
            EXPECT_EQ(std::string::npos, line.text.find("Authorization")) << line.text;
        }
    }
};

// A 200 reply whose 5-byte body matches its Content-Length.
const std::string ok_reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";

TEST_F(ConnectionTest, DirectRequestBytesAndBodyInTheHeadRead)
{
    scripted_server_t server({scripted_server_t::reply(ok_reply)});
    client_t client;
    upd::header_list_t headers;
    upd::add_header(headers, "User-Agent", "UA (x)");
    upd::add_header(headers, "Connection", "close");
    upd::add_header(headers, "Accept", "*/*");
    client.connection.set_headers(headers);
    // Even a direct request uses the absolute URL in its request line, query included, and Host
    // carries the port. The given headers go out in order, and nothing is added. The body arrives
    // in the same read as the head, yet it is still delivered as its own data event after the head
    // event.
    const auto outcome = client.fetch(local(server.port(), "dir/f.lzma?x=1"));
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ(make_error_code(nx::EC_OK), outcome.finished_code);
    const std::string port = std::to_string(server.port());
    ASSERT_EQ(1u, server.heads().size());
    EXPECT_EQ("GET http://127.0.0.1:" + port + "/dir/f.lzma?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nUser-Agent: UA (x)\r\nConnection: close\r\nAccept: */*\r\n\r\n",
              server.heads()[0]);
    EXPECT_EQ((std::vector<std::string>{"head 200", "data abcde", "finished 0"}), outcome.events);
    EXPECT_TRUE(has_line(debug(), "http_connection_t::connect: trying 127.0.0.1:" + port));
}

TEST_F(ConnectionTest, ResponseShapes)
{
    struct shape_t {
        const char* name;
        scripted_server_t::action_t action;
        boost::system::error_code code;
        std::string body;
        bool head;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n";
    std::string many = "HTTP/1.1 200 OK\r\n";
    // Builds 101 header lines "X: 0" to "X: 100", which the table expects to be refused as a
    // network error.
    for (int i = 0; i < 101; ++i)
        many += "X: " + std::to_string(i) + "\r\n";
    // Chunked framing is not decoded: the raw chunk bytes are the body. A 12-digit status, a byte
    // above 127 in the reason phrase, more than 100 header lines, or a non-HTTP greeting all fail
    // as unparsable heads. A close inside the head fails with end of file.
    const shape_t shapes[] = {
        {"head split over many reads", scripted_server_t::reply_bytewise(ok_reply), {}, "abcde", true},
        {"head then close", scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\n"), {}, "", true},
        {"chunked framing passes unchanged", scripted_server_t::reply(chunked), {}, "5\r\nabcde\r\n0\r\n\r\n", true},
        {"close in the middle of the head", scripted_server_t::reply("HTTP/1.1 200 OK\r\nContent-"), network_error,
         "", false},
        {"101 header lines", scripted_server_t::reply(many + "\r\n"), network_error, "", false},
        {"12-digit status", scripted_server_t::reply("HTTP/1.1 200000000000 OK\r\n\r\n"), network_error, "", false},
        {"byte above 127", scripted_server_t::reply("HTTP/1.1 200 \xc3\xa9\r\n\r\n"), network_error, "", false},
        {"not HTTP", scripted_server_t::reply("SSH-2.0-OpenSSH\r\n\r\n"), network_error, "", false},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        capture->clear();
        scripted_server_t server({shape.action});
        client_t client;
        const auto outcome = client.fetch(local(server.port()));
        EXPECT_EQ(shape.code, outcome.code);
        EXPECT_EQ(shape.body, outcome.body);
        EXPECT_EQ(shape.head, !outcome.events.empty() && outcome.events[0] == "head 200");
        // On failure no head event comes before the finished event. The Debug line names end of
        // file only for the truncated head and a parse failure for every other case.
        if (shape.code) {
            EXPECT_EQ(1u, outcome.events.size());
            const std::string eof = "http_connection_t::handle_read: 127.0.0.1:" + std::to_string(server.port()) +
                                    ": End of file";
            const bool truncated = std::string(shape.name) == "close in the middle of the head";
            EXPECT_TRUE(has_line(debug(), truncated ? eof : "http_connection_t::handle_read: can't parse http response header"));
        } else {
            // Body chunks are never empty.
            for (const auto& event : outcome.events)
                EXPECT_NE("data ", event);
        }
    }
}

TEST_F(ConnectionTest, SlotsEndRequestsWithTheirCodes)
{
    {
        scripted_server_t server({scripted_server_t::reply(ok_reply)});
        client_t client;
        // Setting the code in the header slot ends the request with that code, and no data event
        // follows.
        client.header_hook = [](boost::system::error_code& ec) { ec = make_error_code(nx::EC_BAD_CHECKSUM); };
        const auto outcome = client.fetch(local(server.port()));
        EXPECT_EQ(make_error_code(nx::EC_BAD_CHECKSUM), outcome.code);
        EXPECT_EQ("", outcome.body);
    }
    {
        scripted_server_t server({scripted_server_t::reply(ok_reply)});
        client_t client;
        // An exception thrown from a slot does not pass through perform; it ends the request as
        // EC_UNEXPECTED_ERROR.
        client.header_hook = [](boost::system::error_code&) { throw std::runtime_error("slot failed"); };
        EXPECT_EQ(make_error_code(nx::EC_UNEXPECTED_ERROR), client.fetch(local(server.port())).code);
    }
}

TEST_F(ConnectionTest, RefusedConnect)
{
    const uint16_t port = tavik_test::free_loopback_port();
    client_t client;
    const auto outcome = client.fetch(local(port));
    EXPECT_EQ(network_error, outcome.code);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    const auto lines = debug();
    // Exactly two Debug lines. The refusal line has a space before its colon, unlike the timeout
    // line in ConnectConnectTimeoutOnAFullBacklog.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("http_connection_t::connect: trying " + endpoint, lines[0]);
    EXPECT_EQ("http_connection_t::handle_connect: " + endpoint + " : Connection refused", lines[1]);
}

TEST_F(ConnectionTest, RefusedSchemeAndProxyType)
{
    scripted_server_t server({});
    client_t client;
    // An ftp URL is refused with EC_UNEXPECTED_ERROR and one Error line, before any connection.
    auto outcome = client.fetch("ftp://127.0.0.1:" + std::to_string(server.port()) + "/f");
    EXPECT_EQ(make_error_code(nx::EC_UNEXPECTED_ERROR), outcome.code);
    EXPECT_EQ((std::vector<std::string>{"Unsupported protocol ftp"}), capture->texts(LOG_ERROR_LEVEL));

#ifdef NDEBUG
    // The schema's setter checks the value only in debug builds.
    nx::Proxy proxy;
    // Type 7 is outside the enum's values, so this runs only where the setter does not check. It
    // fails with EC_BAD_CONFIG and an Error line that prints the raw number.
    proxy.set_type(static_cast<nx::Proxy_Type>(7));
    client.connection.set_proxy(proxy);
    outcome = client.fetch(local(server.port()));
    EXPECT_EQ(make_error_code(nx::EC_BAD_CONFIG), outcome.code);
    EXPECT_TRUE(has_line(capture->texts(LOG_ERROR_LEVEL), "Unsupported proxy type 7"));
    EXPECT_EQ("PROXY_TYPE_HTTP", upd::proxy_type_name(nx::Proxy_Type_PROXY_TYPE_HTTP));
#endif
    // Neither refusal opened a connection or wrote a Debug line.
    EXPECT_EQ(0, server.connections());
    EXPECT_TRUE(debug().empty());
}

TEST_F(ConnectionTest, SchemeCaseDoesNotMatter)
{
    scripted_server_t server({scripted_server_t::reply(ok_reply)});
    client_t client;
    // "HtTp" is accepted as http.
    EXPECT_FALSE(client.fetch(local(server.port(), "f", "HtTp")).code);
}

TEST_F(ConnectionTest, ProxyForPlainHttpAnswersBasicChallengeOnce)
{
    const std::string challenge =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
    // Five scripted replies across three fetches. The first fetch meets a challenge and then
    // succeeds. The second meets two challenges and fails. The third succeeds at once.
    scripted_server_t proxy({scripted_server_t::reply(challenge), scripted_server_t::reply(ok_reply),
                             scripted_server_t::reply(challenge), scripted_server_t::reply(challenge),
                             scripted_server_t::reply(ok_reply)});
    client_t client;
    // The password contains a colon, so it must survive the user:password joining of Basic and
    // never appear in a log line.
    client.use_proxy(proxy.port(), "alice", "s3cr:t");
    client.connection.set_headers({{"Accept", "*/*"}});

    // Through the proxy, the request line carries the absolute URL and Host omits the default port
    // 80.
    auto outcome = client.fetch("http://mirror.test/bases/f");
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ((std::vector<std::string>{"head 200", "data abcde", "finished 0"}), outcome.events);
    // Twice 407: both runs of one perform, then the error.
    outcome = client.fetch("http://mirror.test:8080/f");
    EXPECT_EQ(proxy_auth_error, outcome.code);
    // The failing request delivers no head event for the 407, only the finished event carrying
    // EC_PROXY_AUTH_ERROR.
    EXPECT_EQ((std::vector<std::string>{"finished 93"}), outcome.events);
    // The next request starts without the stored answer.
    EXPECT_FALSE(client.fetch("http://mirror.test/bases/f").code);

    const auto heads = proxy.heads();
    ASSERT_EQ(5u, heads.size());
    // Heads 0 and 4 match byte for byte: neither the first request of a fetch nor a later fetch
    // carries the answer stored by an earlier one.
    const std::string plain = "GET http://mirror.test/bases/f HTTP/1.1\r\nHost: mirror.test\r\nAccept: */*\r\n\r\n";
    EXPECT_EQ(plain, heads[0]);
    EXPECT_EQ("GET http://mirror.test/bases/f HTTP/1.1\r\nHost: mirror.test\r\nAccept: */*\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcjp0\r\n\r\n",
              heads[1]);
    // Host keeps a port that is not the default, as in mirror.test:8080.
    EXPECT_EQ("GET http://mirror.test:8080/f HTTP/1.1\r\nHost: mirror.test:8080\r\nAccept: */*\r\n\r\n", heads[2]);
    EXPECT_NE(std::string::npos, heads[3].find("Proxy-Authorization: Basic"));
    EXPECT_EQ(plain, heads[4]);
}

TEST_F(ConnectionTest, Direct407IsNeverAnswered)
{
    const std::string challenge = "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n";
    // With proxy type NONE the connection still repeats the request once after a 407. Neither
    // attempt carries Proxy-Authorization, though user and password are set.
    scripted_server_t server({scripted_server_t::reply(challenge), scripted_server_t::reply(challenge)});
    client_t client;
    nx::Proxy proxy;
    proxy.set_type(nx::Proxy_Type_PROXY_TYPE_NONE);
    proxy.set_user("alice");
    proxy.set_password("s3cr:t");
    client.connection.set_proxy(proxy);
    EXPECT_EQ(proxy_auth_error, client.fetch(local(server.port())).code);
    ASSERT_EQ(2u, server.heads().size());
    for (const auto& head : server.heads())
        EXPECT_EQ(std::string::npos, head.find("Proxy-Authorization"));
}

// A proxy that demands Digest for CONNECT, then opens the "tunnel" itself and
// speaks TLS as the origin server.
struct tunnel_proxy_t {
    // The server names seen in each TLS handshake, in the order of the tunnels.
    std::vector<std::string> server_names;

    // The challenge's qop list holds a comma inside quotes and comes before the nonce, so a parser
    // that splits on every comma would lose the nonce.
    scripted_server_t::action_t refuse()
    {
        return [](scripted_peer_t& peer) {
            peer.read_head();
            peer.write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                       "Proxy-Authenticate: Digest realm=\"tunnel\", qop=\"auth,auth-int\", nonce=\"n0nce\"\r\n"
                       "Content-Length: 0\r\n\r\n");
        };
    }
    // `answer` is the proxy's reply to CONNECT, written whole or a byte at a time.
    scripted_server_t::action_t open(const std::string& reply, bool bytewise = false,
                                     const std::string& answer = "HTTP/1.1 200 Connection established\r\n\r\n")
    {
        // After answering the CONNECT, the same peer performs the TLS handshake as if it were the
        // origin. If the handshake fails, the peer gives up without reading a request.
        return [this, reply, bytewise, answer](scripted_peer_t& peer) {
            peer.read_head();
            if (!bytewise)
                peer.write(answer);
            // In bytewise mode each byte of the reply is written separately with a 200 µs pause,
            // so the client gets it across many reads.
            for (std::size_t i = 0; bytewise && i < answer.size(); ++i) {
                peer.write(answer.substr(i, 1));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!peer.start_tls(tavik_test::test_ca().localhost().cert_file, tavik_test::test_ca().localhost().key_file))
                return;
            server_names.push_back(peer.server_name());
            peer.read_head();
            peer.write(reply);
            peer.close_notify();
        };
    }
};

TEST_F(ConnectionTest, TunnelThroughProxyWithDigest)
{
    tavik_test::test_ca();
    tunnel_proxy_t tunnel;
    // The proxy's scripts run in order: a Digest challenge, a tunnel, then a second tunnel for the
    // second fetch.
    scripted_server_t proxy({tunnel.refuse(), tunnel.open(ok_reply), tunnel.open(ok_reply)});
    client_t client;
    client.use_proxy(proxy.port(), "alice", "s3cr:t");
    client.connection.set_headers({{"Accept", "*/*"}});

    auto outcome = client.fetch("https://localhost/v.lst");
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ((std::vector<std::string>{"head 200", "data abcde", "finished 0"}), outcome.events);
    outcome = client.fetch("https://localhost:8443/v.lst");
    EXPECT_FALSE(outcome.code);

    const auto heads = proxy.heads();
    ASSERT_EQ(5u, heads.size());
    // The CONNECT target and Host always carry a port, 443 when the URL gives none.
    EXPECT_EQ("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", heads[0]);
    const std::string with_answer = "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\nProxy-Authorization: Digest ";
    ASSERT_EQ(with_answer, heads[1].substr(0, with_answer.size()));
    // The nonce after the quoted qop list is kept, and the digest covers CONNECT.
    EXPECT_NE(std::string::npos, heads[1].find("nonce=\"n0nce\""));
    EXPECT_NE(std::string::npos, heads[1].find("uri=\"localhost:443\""));
    EXPECT_NE(std::string::npos, heads[1].find("qop=\"auth\""));
    EXPECT_EQ("GET https://localhost/v.lst HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n", heads[2]);
    // The second tunnel, to port 8443, is opened without Proxy-Authorization: the Digest answer is
    // not kept across fetches.
    EXPECT_EQ("CONNECT localhost:8443 HTTP/1.1\r\nHost: localhost:8443\r\n\r\n", heads[3]);
    // Inside the tunnel the request line carries the absolute https URL.
    EXPECT_EQ("GET https://localhost:8443/v.lst HTTP/1.1\r\nHost: localhost:8443\r\nAccept: */*\r\n\r\n", heads[4]);
    // The origin's name, not the proxy's, goes into the handshake.
    EXPECT_EQ((std::vector<std::string>{"localhost", "localhost"}), tunnel.server_names);
}

TEST_F(ConnectionTest, RefusedTunnelFailsTheHandshake)
{
    tavik_test::test_ca();
    // A 403 to the CONNECT fails the request as a network error, logged by the handshake handler
    // with the proxy's address.
    scripted_server_t proxy({scripted_server_t::reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")});
    client_t client;
    client.use_proxy(proxy.port());
    const auto outcome = client.fetch("https://localhost/f");
    EXPECT_EQ(network_error, outcome.code);
    EXPECT_EQ((std::vector<std::string>{"finished 29"}), outcome.events);
    EXPECT_TRUE(has_line_starting(
        debug(), "http_connection_t::handle_handshake: 127.0.0.1:" + std::to_string(proxy.port()) + ": "));
}

// The proxy's reply to CONNECT goes through the same head parser and the same
// log lines as the response itself, but never reaches a slot.
TEST_F(ConnectionTest, TunnelReplyShapes)
{
    tavik_test::test_ca();
    struct reply_case_t {
        const char* name;
        std::function<scripted_server_t::action_t(tunnel_proxy_t&)> proxy;
        int timeout_ms;
        boost::system::error_code code;
        std::string line; // the Debug line of the failure; PORT stands for the proxy's port
    };
    // A reply split byte by byte still works. Bytes after the reply head are dropped, not passed
    // to TLS. A non-HTTP reply, a close inside the reply and silence fail with the same lines a
    // response would give.
    const reply_case_t cases[] = {
        {"reply split over many reads", [](tunnel_proxy_t& t) { return t.open(ok_reply, true); }, 5000, {}, ""},
        {"bytes after the reply head are dropped",
         [](tunnel_proxy_t& t) { return t.open(ok_reply, false, "HTTP/1.1 200 OK\r\n\r\nJUNK"); }, 5000, {}, ""},
        {"malformed reply", [](tunnel_proxy_t&) { return scripted_server_t::reply("SSH-2.0-OpenSSH\r\n\r\n"); }, 5000,
         network_error, "http_connection_t::handle_read: can't parse http response header"},
        {"close in the middle of the reply",
         [](tunnel_proxy_t&) { return scripted_server_t::reply("HTTP/1.1 200 Conn"); }, 5000, network_error,
         "http_connection_t::handle_read: 127.0.0.1:PORT: End of file"},
        {"no reply", [](tunnel_proxy_t&) { return scripted_server_t::silence(); }, 300, timed_out,
         "http_connection_t::handle_io_timeout: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        tunnel_proxy_t tunnel;
        scripted_server_t proxy({c.proxy(tunnel)});
        client_t client;
        client.use_proxy(proxy.port());
        // Only the silent case uses 300 ms, so the others cannot time out.
        client.set_timeout_ms(c.timeout_ms);
        const auto outcome = client.fetch("https://localhost/f");
        EXPECT_EQ(c.code, outcome.code);
        ASSERT_FALSE(proxy.heads().empty());
        EXPECT_EQ("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n", proxy.heads()[0]);
        if (c.line.empty()) {
            EXPECT_EQ((std::vector<std::string>{"head 200", "data abcde", "finished 0"}), outcome.events);
            continue;
        }
        // A failed tunnel gives only the finished event: the proxy's reply head never reaches the
        // header slot.
        EXPECT_EQ((std::vector<std::string>{"finished " + std::to_string(c.code.value())}), outcome.events);
        std::string line = c.line;
        const auto port = line.find("PORT");
        if (port != std::string::npos)
            line.replace(port, 4, std::to_string(proxy.port()));
        EXPECT_TRUE(has_line(debug(), line)) << line;
    }
}

TEST_F(ConnectionTest, TlsChecksAndClosure)
{
    const auto& ca = tavik_test::test_ca();
    // A second CA, trusted by nobody, issues a localhost certificate that fails verification
    // although its name matches.
    const tavik_test::test_ca_t stranger;
    const auto untrusted = stranger.localhost();
    const auto other_name = ca.issue("other.test", {"DNS:other.test"});
    struct tls_case_t {
        const char* name;
        tavik_test::server_cert_t cert;
        bool alert;
        boost::system::error_code code;
        const char* line;
    };
    // The handshake fails for a certificate from the untrusted CA and for one issued to
    // other.test. A TLS stream that ends without a closure alert fails in the read handler, even
    // after the whole body has arrived.
    const tls_case_t cases[] = {
        {"proper close", ca.localhost(), true, {}, nullptr},
        {"untrusted certificate", untrusted, true, network_error, "http_connection_t::handle_handshake: "},
        {"wrong host name", other_name, true, network_error, "http_connection_t::handle_handshake: "},
        {"close without closure alert", ca.localhost(), false, network_error, "http_connection_t::handle_read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        scripted_server_t server({scripted_server_t::reply_tls(c.cert.cert_file, c.cert.key_file, ok_reply, c.alert)});
        client_t client;
        const auto outcome = client.fetch("https://localhost:" + std::to_string(server.port()) + "/f");
        EXPECT_EQ(c.code, outcome.code);
        if (!c.line) {
            EXPECT_EQ("abcde", outcome.body);
            continue;
        }
        // Failure lines name the host from the URL with the port, then a colon and the TLS error
        // text.
        const std::string prefix = c.line + std::string("localhost:") + std::to_string(server.port()) + ": ";
        EXPECT_TRUE(has_line_starting(debug(), prefix)) << prefix;
    }
}

TEST_F(ConnectionTest, ConnectTimeoutOnAFullBacklog)
{
    // The listener's backlog is full, so the connect never completes and only the connect timer
    // can end it.
    tavik_test::full_backlog_listener_t listener;
    client_t client;
    client.set_timeout_ms(200);
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = client.fetch(local(listener.port()));
    EXPECT_EQ(timed_out, outcome.code);
    // 190 ms rather than 200 ms leaves slack for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    const std::string endpoint = "127.0.0.1:" + std::to_string(listener.port());
    EXPECT_EQ((std::vector<std::string>{"http_connection_t::connect: trying " + endpoint,
                                        "http_connection_t::handle_connect_timeout: " + endpoint + ": timed out"}),
              debug());
}

TEST_F(ConnectionTest, InactivityTimeoutThenANewRequest)
{
    // The first connection is never answered. The second, made by the next fetch on the same
    // connection object, gets a normal reply.
    scripted_server_t server({scripted_server_t::silence(), scripted_server_t::reply(ok_reply)});
    client_t client;
    client.set_timeout_ms(200);
    auto outcome = client.fetch(local(server.port()));
    EXPECT_EQ(timed_out, outcome.code);
    EXPECT_TRUE(has_line(debug(), "http_connection_t::handle_io_timeout: timed out"));
    // The read left pending by the first request completes as aborted and is ignored.
    outcome = client.fetch(local(server.port()));
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ("abcde", outcome.body);
}

// Over TLS the pending handshake or read of the ended request belongs to the
// stream that the next request replaces; its aborted completion must still find
// that stream alive (the sanitizer build reports the use after free otherwise).
TEST_F(ConnectionTest, TlsInactivityTimeoutThenANewTlsRequest)
{
    const auto& ca = tavik_test::test_ca();
    const auto& cert = ca.localhost();
    // The first script never answers, which leaves a handshake pending. The second completes TLS,
    // reads the request and waits, which leaves a read pending. The third answers normally.
    scripted_server_t server({scripted_server_t::silence(),
                              [&](scripted_peer_t& peer) {
                                  if (!peer.start_tls(cert.cert_file, cert.key_file))
                                      return;
                                  peer.read_head();
                                  peer.wait_for_close();
                              },
                              scripted_server_t::reply_tls(cert.cert_file, cert.key_file, ok_reply)});
    client_t client;
    client.set_timeout_ms(300);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/f";
    // A handshake left pending, then a read left pending.
    EXPECT_EQ(timed_out, client.fetch(url).code);
    EXPECT_EQ(timed_out, client.fetch(url).code);
    const auto outcome = client.fetch(url);
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ("abcde", outcome.body);
}

TEST_F(ConnectionTest, ANewRequestClosesWhatATimedOutOneLeftOpen)
{
    // A read left pending on one server must not live on into a request to
    // another: its late answer would land in the buffer the new request reads.
    const auto& cert = tavik_test::test_ca().localhost();
    std::atomic<bool> first_closed{false};
    scripted_server_t tls_server({[&](scripted_peer_t& peer) {
        if (!peer.start_tls(cert.cert_file, cert.key_file))
            return;
        peer.read_head();
        peer.wait_for_close();
        first_closed = true;
    }});
    scripted_server_t plain_server({scripted_server_t::reply(ok_reply)});
    client_t client;
    client.set_timeout_ms(300);
    EXPECT_EQ(timed_out, client.fetch("https://localhost:" + std::to_string(tls_server.port()) + "/f").code);
    // Right after the timeout the TLS peer is still connected: the timed-out request did not
    // itself close its connection.
    EXPECT_FALSE(first_closed);
    const auto outcome = client.fetch(local(plain_server.port()));
    EXPECT_FALSE(outcome.code);
    EXPECT_EQ("abcde", outcome.body);
    // The next request, to another server, must close that connection; the loop waits up to 5 s
    // for the peer to see the close.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!first_closed && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(first_closed) << "the timed-out TLS connection is still open";
}

TEST_F(ConnectionTest, TimeoutZeroExpiresAtOnce)
{
    // With a timeout of 0 the silent server is never waited for; the check allows up to 2 s.
    scripted_server_t server({scripted_server_t::silence(), scripted_server_t::silence()});
    client_t client;
    client.set_timeout_ms(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timed_out, client.fetch(local(server.port())).code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ConnectionTest, DebugLinesOnlyAtDebugLevel)
{
    // At Info level not even the Error-free Debug lines of a refused connect are captured.
    cf_log_t::level_ = LOG_INFO_LEVEL;
    client_t client;
    EXPECT_EQ(network_error, client.fetch(local(tavik_test::free_loopback_port())).code);
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(ConnectionTest, InterruptionLeavesPerformWithoutFinishedSignal)
{
    scripted_server_t server({scripted_server_t::silence()});
    client_t client;
    client.set_timeout_ms(30000);
    std::atomic<bool> interrupted{false};
    // perform runs on its own thread against a silent server, so it blocks waiting for a response.
    boost::thread worker([&] {
        client.connection.set_url(upd::url_t(local(server.port())));
        try {
            client.connection.perform();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop waits, for up to 10 s, until the request head has reached the server, so the
    // interruption comes while perform awaits the response.
    while (server.heads().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1u, server.heads().size());
    // As the update engine does at shutdown: interrupt, then wake the loop.
    worker.interrupt();
    client.io.stop();
    worker.join();
    EXPECT_TRUE(interrupted);
    // An interrupted perform leaves by boost::thread_interrupted and emits no finished signal.
    EXPECT_EQ(0, client.outcome.finished);
}

} // namespace
