// Transfers against real peers: nginx as the mirror (HTTP and HTTPS) and squid
// as the proxy (no authorisation, Basic, Digest; plain requests and CONNECT).
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>

#include "cf_error.h"
#include "support/files.h"
#include "support/peers.h"
#include "support/recording_log.h"
#include "upd_downloader.h"

namespace {

using tavik_test::squid_peer_t;

const char* const user = "alice";
const char* const password = "s3cr:t";

// Fixture whose mirror file and nginx server are built once per suite, while each test gets its
// own download directory, log capture, io_service and downloader.
class PeerTest : public ::testing::Test {
protected:
    // The fixed seed makes the content the same on every run: 6 * 1048576 + 4321 = 6295777 bytes
    // of pseudo-random data, written into the served root before nginx starts on that root.
    static void SetUpTestSuite()
    {
        root = new tavik_test::temp_dir_t("tavik-mirror");
        // Several MiB that are not a multiple of any buffer size.
        std::mt19937 random(20140423);
        std::string content(6 * 1024 * 1024 + 4321, '\0');
        for (auto& c : content)
            c = static_cast<char>(random());
        tavik_test::write_file(*root / "bases.bin", content);
        *body = content;
        web = new tavik_test::nginx_peer_t(root->path().string());
    }
    // The server is deleted before the directory it serves.
    static void TearDownTestSuite()
    {
        delete web;
        delete root;
    }

    std::string http_url(const std::string& name) const
    {
        return "http://127.0.0.1:" + std::to_string(web->http_port()) + "/" + name;
    }
    std::string https_url(const std::string& name, const std::string& host = "localhost") const
    {
        return "https://" + host + ":" + std::to_string(web->https_port()) + "/" + name;
    }

    // Replaces the downloader's proxy settings; the proxy test calls it a second time with a wrong
    // secret on the same downloader.
    void use_proxy(const squid_peer_t& squid, const std::string& name, const std::string& secret)
    {
        nx::Proxy proxy;
        proxy.set_type(nx::Proxy_Type_PROXY_TYPE_HTTP);
        proxy.set_host("127.0.0.1");
        proxy.set_port(squid.port());
        proxy.set_user(name);
        proxy.set_password(secret);
        downloader.set_proxy(proxy);
    }

    // The code that the download threw, success when it returned.
    boost::system::error_code fetch(const std::string& url)
    {
        // Removing the previous file makes expect_whole_body read only what this fetch wrote;
        // remove does not fail when the file is absent.
        boost::filesystem::remove(target);
        try {
            // Only system_error is turned into a code; any other exception escapes and fails the
            // test.
            downloader.download(upd::url_t(url), boost::filesystem::path(target), progress);
        } catch (const boost::system::system_error& e) {
            return e.code();
        }
        return {};
    }

    void expect_whole_body()
    {
        EXPECT_TRUE(tavik_test::read_file(target) == *body) << "the body differs";
        EXPECT_EQ(body->size(), downloader.received_length());
    }

    static tavik_test::temp_dir_t* root;
    static tavik_test::nginx_peer_t* web;
    static std::string* body;

    tavik_test::log_capture_t capture;
    tavik_test::temp_dir_t dir;
    // Initialised from dir, so dir must stay declared before target, just as io must stay before
    // downloader.
    std::string target = (dir / "bases.bin").string();
    boost::asio::io_service io;
    upd::downloader_t downloader{io};
    sys::progress_handler_t progress;

    void SetUp() override { downloader.set_timeout(boost::chrono::seconds(20)); }
    // Runs after every test, including the wrong-password cases, and fails on any captured line
    // that contains the password.
    void TearDown() override
    {
        for (const auto& line : capture->lines())
            EXPECT_EQ(std::string::npos, line.text.find(password)) << line.text;
    }
};

tavik_test::temp_dir_t* PeerTest::root = nullptr;
tavik_test::nginx_peer_t* PeerTest::web = nullptr;
// Allocated during static initialisation, so SetUpTestSuite can assign through it before any test
// reads it.
std::string* PeerTest::body = new std::string;

TEST_F(PeerTest, DirectHttpAndHttps)
{
    // Plain HTTP by address, then HTTPS under both names that the certificate carries.
    for (const std::string& url : {http_url("bases.bin"), https_url("bases.bin"), https_url("bases.bin", "127.0.0.1")}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(fetch(url));
        expect_whole_body();
    }
    // A missing file gives the generic network error on both schemes, not a code of its own.
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), fetch(http_url("missing.bin")));
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), fetch(https_url("missing.bin")));
}

TEST_F(PeerTest, HttpsRefusesANameTheCertificateDoesNotCarry)
{
    // 127.0.0.2 is loopback too, but the certificate names only localhost and 127.0.0.1.
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR),
              fetch("https://127.0.0.2:" + std::to_string(web->https_port()) + "/bases.bin"));
}

// The name becomes the test-name suffix through the lambda in the instantiation.
struct proxy_case_t {
    const char* name;
    squid_peer_t::auth_t auth;
};

class ProxyPeerTest : public PeerTest, public ::testing::WithParamInterface<proxy_case_t> {};

TEST_P(ProxyPeerTest, PlainAndTunnelledThroughSquid)
{
    // Each test starts its own squid with the case's auth mode; it stops when the test ends.
    const squid_peer_t squid(GetParam().auth, user, password);
    use_proxy(squid, user, password);
    EXPECT_FALSE(fetch(http_url("bases.bin")));
    expect_whole_body();
    EXPECT_FALSE(fetch(https_url("bases.bin")));
    expect_whole_body();
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), fetch(http_url("missing.bin")));

    // Without authentication squid accepts any credentials, so the wrong-password check runs only
    // for Basic and Digest, on both the plain and the tunnelled path.
    if (GetParam().auth != squid_peer_t::auth_none) {
        use_proxy(squid, user, "wrong");
        EXPECT_EQ(make_error_code(nx::EC_PROXY_AUTH_ERROR), fetch(http_url("bases.bin")));
        EXPECT_EQ(make_error_code(nx::EC_PROXY_AUTH_ERROR), fetch(https_url("bases.bin")));
    }
}

INSTANTIATE_TEST_SUITE_P(Squid, ProxyPeerTest,
                         ::testing::Values(proxy_case_t{"none", squid_peer_t::auth_none},
                                           proxy_case_t{"basic", squid_peer_t::auth_basic},
                                           proxy_case_t{"digest", squid_peer_t::auth_digest}),
                         [](const ::testing::TestParamInfo<proxy_case_t>& info) { return info.param.name; });

} // namespace
