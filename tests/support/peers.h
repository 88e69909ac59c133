// Real peers for tests: nginx as a web server (HTTP and HTTPS) and squid as an
// HTTP proxy (no authorisation, Basic or Digest), each started on free loopback
// ports in a temporary directory of its own and stopped by its destructor; and
// the test certificate authority that both TLS peers and clients rely on.
//
//   tavik_test::nginx_peer_t web(document_root);
//   upd::url_t plain("http://127.0.0.1:" + std::to_string(web.http_port()) + "/file");
//   upd::url_t secure("https://localhost:" + std::to_string(web.https_port()) + "/file");
//
// The server certificate names "localhost" and 127.0.0.1. Constructing any peer
// (or calling test_ca()) points OpenSSL's default trust file (SSL_CERT_FILE) at
// the test CA, so that code verifying against the system's default trust
// anchors accepts these peers; do it before the first TLS context is made.
// Construction throws std::runtime_error when a peer does not come up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"

namespace tavik_test {

struct server_cert_t {
    std::string cert_file;
    std::string key_file;
};

// A certificate authority made at test time with the openssl command.
class test_ca_t {
public:
    test_ca_t();
    const std::string& ca_file() const { return ca_file_; }
    // A server certificate signed by this CA for the given DNS names and IP
    // addresses (each entry "DNS:name" or "IP:address").
    server_cert_t issue(const std::string& name, const std::vector<std::string>& alt_names) const;
    // The certificate for "localhost" and 127.0.0.1 that the peers use.
    const server_cert_t& localhost() const { return localhost_; }

private:
    temp_dir_t dir;
    std::string ca_file_;
    std::string ca_key_;
    server_cert_t localhost_;
};

// The process's test CA, made on first use; sets SSL_CERT_FILE to its file.
const test_ca_t& test_ca();

class nginx_peer_t {
public:
    // Serves the files under document_root (an absolute path).
    explicit nginx_peer_t(const std::string& document_root);
    ~nginx_peer_t();
    nginx_peer_t(const nginx_peer_t&) = delete;
    nginx_peer_t& operator=(const nginx_peer_t&) = delete;

    uint16_t http_port() const { return http_port_; }
    uint16_t https_port() const { return https_port_; }
    const std::string& ca_file() const;

private:
    temp_dir_t dir;
    uint16_t http_port_ = 0;
    uint16_t https_port_ = 0;
    pid_t pid = -1;
};

class squid_peer_t {
public:
    enum auth_t { auth_none, auth_basic, auth_digest };

    // A proxy for local clients; with auth_basic or auth_digest only the given
    // user with the given password is let through.
    explicit squid_peer_t(auth_t auth, const std::string& user = std::string(),
                          const std::string& password = std::string());
    ~squid_peer_t();
    squid_peer_t(const squid_peer_t&) = delete;
    squid_peer_t& operator=(const squid_peer_t&) = delete;

    uint16_t port() const { return port_; }
    static const char* realm() { return "tavik-test"; }

private:
    temp_dir_t dir;
    std::string service_name;
    uint16_t port_ = 0;
    pid_t pid = -1;
};

} // namespace tavik_test
