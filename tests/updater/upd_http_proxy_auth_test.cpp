/*
 * Tests how the updater answers a proxy's 407 challenge. Basic answers are compared as exact
 * strings. Challenges that must get no answer are expected to give an empty string. Digest answers
 * are split by split_digest, and their response is recomputed with the test's own md5_hex instead
 * of the code under test. The client nonce must be random, and a scripted proxy shows that a
 * challenge whose realm holds a bare CR makes the connection fail before any authenticated request
 * is sent.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "cf_error.h"
#include "support/bytes.h"
#include "support/scripted_server.h"
#include "upd_http_connection.h"
#include "upd_http_proxy_auth.h"

namespace {

using tavik_test::md5_hex;

// The items of a Digest answer by name; quoted values without their quotes,
// and the set of names that were quoted.
struct digest_answer_t {
    // Maps each name to its value; if a name repeats, the later value wins.
    std::map<std::string, std::string> items;
    std::set<std::string> quoted;
    // The names joined by commas in the order they appeared, so the test can check field order.
    std::string order;
};

// Walks name=value pairs separated by exactly ", ". A quoted value ends at the next quote, with no
// escapes. An unquoted value ends at the next comma. For instance, `Digest a="x", nc=1` gives a=x
// and nc=1, quoted {a} and order "a,nc": the closing quote sits at 4, so next is 5, ", " is
// skipped, and the unquoted nc runs to the end.
digest_answer_t split_digest(const std::string& answer)
{
    digest_answer_t out;
    const std::string prefix = "Digest ";
    EXPECT_EQ(prefix, answer.substr(0, prefix.size()));
    std::string rest = answer.substr(prefix.size());
    while (!rest.empty()) {
        const auto eq = rest.find('=');
        const std::string name = rest.substr(0, eq);
        std::string value;
        std::string::size_type next;
        if (rest[eq + 1] == '"') {
            const auto close = rest.find('"', eq + 2);
            value = rest.substr(eq + 2, close - eq - 2);
            out.quoted.insert(name);
            next = close + 1;
        } else {
            next = rest.find(',', eq);
            value = rest.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        }
        out.items[name] = value;
        out.order += (out.order.empty() ? "" : ",") + name;
        // The value reached the end of the answer; otherwise the separator must be exactly a comma
        // and a space.
        if (next >= rest.size())
            break;
        EXPECT_EQ(", ", rest.substr(next, 2));
        rest = rest.substr(next + 2);
    }
    return out;
}

upd::http_request_t make_request(const std::string& method, const std::string& uri)
{
    upd::http_request_t request;
    request.set_method(method);
    request.set_uri(uri);
    return request;
}

// Builds a 407 response that carries a single Proxy-Authenticate header with the given value.
upd::http_response_t challenge(const std::string& value)
{
    upd::http_response_t response;
    response.set_status(407);
    upd::add_header(response.headers(), "Proxy-Authenticate", value);
    return response;
}

TEST(ProxyAuth, Md5MatchesKnownAnswers)
{
    // These lines check the production upd::md5_hex; the unqualified md5_hex further down is the
    // test's own, used for expected values.
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", upd::md5_hex(""));
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", upd::md5_hex("abc"));
    EXPECT_EQ("57edf4a22be3c955ac49da2e2107b67a",
              upd::md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"));
    // The test's own digest reproduces the worked example of RFC 2617.
    const std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    const std::string ha2 = md5_hex("GET:/dir/index.html");
    EXPECT_EQ("6629fae49393a05397450978507c4ef1",
              md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2));
}

TEST(ProxyAuth, BasicAnswers)
{
    const auto request = make_request("GET", "http://h/f");
    EXPECT_EQ("Basic dXNlcjpwYXNz", upd::make_proxy_authorization(request, challenge("Basic realm=\"r\""), "user", "pass"));
    // Empty credentials still produce a Basic answer rather than no answer.
    EXPECT_EQ("Basic Og==", upd::make_proxy_authorization(request, challenge("Basic realm=\"r\""), "", ""));
    const std::string user(60, 'u');
    const std::string long_answer =
        upd::make_proxy_authorization(request, challenge("Basic realm=r"), user, std::string(40, 'p'));
    EXPECT_EQ(std::string::npos, long_answer.find('\n'));
    // 60 + 1 + 40 = 101 bytes encode to 4 * ceil(101 / 3) = 136 base64 characters, plus the 6 of
    // "Basic ", all on one line with no wrapping.
    EXPECT_EQ(6u + 136u, long_answer.size());
}

// Unknown or unsupported schemes, a Digest whose only qop is auth-int, and an empty value must
// each yield an empty answer.
TEST(ProxyAuth, ChallengesWithoutAnAnswer)
{
    const auto request = make_request("GET", "http://h/f");
    const char* cases[] = {
        "Basic",                               // the lone word names a parameter, not a scheme
        "digest realm=\"r\", nonce=\"n\"",     // scheme names are case-sensitive
        "NTLM",
        "Negotiate realm=x",
        "Digest realm=\"r\", qop=\"auth-int\", nonce=\"n\"",
        "",
    };
    for (const char* c : cases)
        EXPECT_EQ("", upd::make_proxy_authorization(request, challenge(c), "u", "p")) << c;
    upd::http_response_t no_header;
    no_header.set_status(407);
    EXPECT_EQ("", upd::make_proxy_authorization(request, no_header, "u", "p"));
    // Only the first challenge header is read.
    auto response = challenge("NTLM");
    upd::add_header(response.headers(), "Proxy-Authenticate", "Basic realm=r");
    EXPECT_EQ("", upd::make_proxy_authorization(request, response, "u", "p"));
}

// The realm, nonce, qop and uri that the answer must carry; an empty qop selects the response
// formula that has no nc or cnonce.
struct digest_case_t {
    const char* name;
    const char* method;
    const char* target;
    std::string challenge;
    const char* realm;
    const char* nonce;
    const char* qop;
    const char* digest_uri;
};

TEST(ProxyAuth, DigestAnswersMatchAnIndependentComputation)
{
    // The digest uri is the path of an absolute target, "/" when there is none, and the authority
    // itself for CONNECT.
    const digest_case_t cases[] = {
        {"qop auth", "GET", "http://mirror:8080/bases/v.lst", "Digest realm=\"proxy\", nonce=\"abc==\", qop=\"auth\"",
         "proxy", "abc==", "auth", "/bases/v.lst"},
        {"no qop", "GET", "http://mirror/f", "Digest realm=\"proxy\", nonce=\"n1\"", "proxy", "n1", "", "/f"},
        {"target without path", "GET", "http://mirror", "Digest realm=r, nonce=n", "r", "n", "", "/"},
        {"CONNECT", "CONNECT", "mirror:443", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "r", "n", "auth",
         "mirror:443"},
        {"both schemes before the first parameter", "GET", "http://m/f", "Basic Digest realm=\"r\", nonce=\"n\"", "r",
         "n", "", "/f"},
        // A quoted list keeps its comma: the nonce after it survives and "auth" is chosen.
        {"quoted qop list before the nonce", "GET", "http://m/f",
         "Digest realm=\"r\", qop=\"auth,auth-int\", nonce=\"late\", stale=false", "r", "late", "auth", "/f"},
        {"quoted qop list after the nonce", "GET", "http://m/f",
         "Digest realm=\"r\", nonce=\"early\", qop=\"auth-int, auth\"", "r", "early", "auth", "/f"},
        {"parameter given twice", "GET", "http://m/f", "Digest realm=\"r\", nonce=\"one\", nonce=\"two\"", "r", "two", "",
         "/f"},
        {"comma inside a quoted realm", "GET", "http://m/f", "Digest realm=\"a, b\", nonce=\"n\", qop=\"auth\"", "a, b",
         "n", "auth", "/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer =
            upd::make_proxy_authorization(make_request(c.method, c.target), challenge(c.challenge), "alice", "s3cr:t");
        const digest_answer_t parsed = split_digest(answer);
        // Every case emits all eight fields in this order, with qop present even when empty; nc is
        // the only unquoted field.
        EXPECT_EQ("username,realm,nonce,uri,cnonce,nc,qop,response", parsed.order);
        EXPECT_EQ((std::set<std::string>{"username", "realm", "nonce", "uri", "cnonce", "qop", "response"}),
                  parsed.quoted);
        const auto& items = parsed.items;
        EXPECT_EQ("alice", items.at("username"));
        EXPECT_EQ(c.realm, items.at("realm"));
        EXPECT_EQ(c.nonce, items.at("nonce"));
        EXPECT_EQ(c.digest_uri, items.at("uri"));
        EXPECT_EQ("00000001", items.at("nc"));
        EXPECT_EQ(c.qop, items.at("qop"));
        // The cnonce is only checked for length here, since it is random; its value is read back
        // from the answer to recompute the response.
        EXPECT_EQ(16u, items.at("cnonce").size());

        // The password's colon goes into HA1 unchanged, so the hash input here is
        // alice:realm:s3cr:t.
        const std::string ha1 = md5_hex(std::string("alice:") + c.realm + ":s3cr:t");
        const std::string ha2 = md5_hex(std::string(c.method) + ":" + c.digest_uri);
        const std::string expected =
            std::string(c.qop).empty()
                ? md5_hex(ha1 + ":" + c.nonce + ":" + ha2)
                : md5_hex(ha1 + ":" + c.nonce + ":00000001:" + items.at("cnonce") + ":" + c.qop + ":" + ha2);
        EXPECT_EQ(expected, items.at("response"));
    }
}

TEST(ProxyAuth, ClientNonceIsRandomBase64)
{
    std::set<std::string> seen;
    // Sixty-four nonces must each be 16 base64 characters, and all of them must be distinct.
    for (int i = 0; i < 64; ++i) {
        const std::string cnonce = upd::make_cnonce();
        ASSERT_EQ(16u, cnonce.size());
        EXPECT_EQ(std::string::npos,
                  cnonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
        seen.insert(cnonce);
    }
    // Within one second a clock-based nonce would repeat.
    EXPECT_EQ(64u, seen.size());
}

TEST(ProxyAuth, ChallengeWithABareCrNeverReachesARequest)
{
    // Copied into the answer, the realm would end the Proxy-Authorization line
    // for the proxy and start a header of the proxy's choosing.
    const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                  "Proxy-Authenticate: Digest realm=\"r\rX-Injected: 1\", nonce=\"n\", qop=\"auth\"\r\n"
                                  "Content-Length: 0\r\n\r\n";
    // Two replies are queued: the poisoned 407, then a 200 that an authenticated retry would
    // receive.
    tavik_test::scripted_server_t proxy({tavik_test::scripted_server_t::reply(challenge),
                                         tavik_test::scripted_server_t::reply("HTTP/1.1 200 OK\r\n\r\nbody")});
    boost::asio::io_service io;
    upd::http_connection_t connection(io);
    nx::Proxy settings;
    settings.set_type(nx::Proxy_Type_PROXY_TYPE_HTTP);
    settings.set_host("127.0.0.1");
    settings.set_port(proxy.port());
    settings.set_user("alice");
    settings.set_password("secret");
    connection.set_proxy(settings);
    connection.set_method("GET");
    connection.set_url(upd::url_t("http://mirror.test/bases/f"));
    connection.set_timeout(boost::chrono::seconds(10));
    try {
        // perform must throw the network error instead of building an answer from the realm.
        connection.perform();
        ADD_FAILURE() << "the malformed challenge was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), e.code());
    }
    const std::vector<std::string> heads = proxy.heads();
    // Only the first, unauthenticated request head reaches the proxy: it carries the absolute URI
    // and a Host header, and no Proxy-Authorization line.
    ASSERT_EQ(1u, heads.size());
    EXPECT_EQ("GET http://mirror.test/bases/f HTTP/1.1\r\nHost: mirror.test\r\n\r\n", heads[0]);
}

} // namespace
