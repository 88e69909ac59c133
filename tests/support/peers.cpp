/*
 * Starts real nginx and squid processes for tests and makes the test certificate authority with
 * the openssl command. Each peer constructor fills a configuration template from the source tree's
 * tests/peers folder, takes free loopback ports, starts the program through start_program and
 * polls until every port accepts a connection. If that fails, it stops the process and tries again
 * with new ports, up to five times, then throws with the captured output. test_ca() holds the one
 * CA of the process and sets SSL_CERT_FILE the first time it is called. nginx serves HTTPS with
 * that CA's localhost certificate.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "bytes.h"
#include "programs.h"
#include "scripted_server.h"

namespace tavik_test {

namespace {

// Replaces each "@NAME@" with its value: {"PORT", "8080"} turns "listen @PORT@;" into "listen
// 8080;". Placeholders that are not in the map stay as they are.
std::string fill_template(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& value : values) {
        const std::string key = "@" + value.first + "@";
        for (std::string::size_type pos; (pos = text.find(key)) != std::string::npos;)
            text.replace(pos, key.size(), value.second);
    }
    return text;
}

bool accepts(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Waits until every port accepts; false when the process ended first or the
// time ran out.
bool wait_ready(pid_t pid, const std::vector<uint16_t>& ports)
{
    // Checks every 20 ms for up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        // A child that has exited is reaped here, so the later stop() finds waitpid returning -1
        // rather than 0 and leaves its loop at once.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        bool all = true;
        for (uint16_t port : ports)
            all = all && accepts(port);
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Asks with SIGTERM and polls every 20 ms. After 10 seconds it sends SIGKILL and waits without a
// limit. Setting pid to -1 makes a second call, such as the destructor after a failed retry, do
// nothing.
void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}

std::string user_name(uid_t uid)
{
    const passwd* entry = ::getpwuid(uid);
    // Without a passwd entry the number stands as text: uid 1234 gives "1234".
    return entry ? entry->pw_name : std::to_string(uid);
}

} // namespace

// Makes a self-signed EC P-256 CA, valid for two days and allowed to sign certificates, then
// issues the localhost certificate from it. Any openssl failure throws with its output.
test_ca_t::test_ca_t() : dir("tavik-ca")
{
    ca_file_ = (dir / "ca.pem").string();
    ca_key_ = (dir / "ca.key").string();
    const program_result_t made =
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", ca_key_, "-out", ca_file_, "-days", "2", "-subj", "/CN=Tavik Test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    if (made.status != 0)
        throw std::runtime_error("openssl could not make the test CA: " + made.out + made.err);
    localhost_ = issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
}

server_cert_t test_ca_t::issue(const std::string& name, const std::vector<std::string>& alt_names) const
{
    // Counts across all instances in the process, so successive certificates get distinct files:
    // server1, server2 and so on.
    static std::atomic<int> serial{0};
    const std::string base = (dir / ("server" + std::to_string(++serial))).string();
    server_cert_t cert{base + ".pem", base + ".key"};
    std::string alt;
    for (const auto& entry : alt_names)
        alt += (alt.empty() ? "" : ",") + entry;
    write_file(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt + "\n");
    program_result_t step = run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                         "-nodes", "-keyout", cert.key_file, "-out", base + ".csr", "-subj",
                                         "/CN=" + name});
    // The signing step runs only when the request and key were made, so one status check covers
    // both steps.
    if (step.status == 0)
        step = run_program({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca_file_, "-CAkey", ca_key_,
                            "-CAcreateserial", "-out", cert.cert_file, "-days", "2", "-extfile", base + ".ext"});
    if (step.status != 0)
        throw std::runtime_error("openssl could not issue a certificate: " + step.out + step.err);
    return cert;
}

const test_ca_t& test_ca()
{
    // Function-local statics: the CA is made once, and setenv runs once after it, replacing any
    // SSL_CERT_FILE already set.
    static const test_ca_t ca;
    static const bool installed = ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1) == 0;
    (void)installed;
    return ca;
}

nginx_peer_t::nginx_peer_t(const std::string& document_root) : dir("tavik-nginx")
{
    const test_ca_t& ca = test_ca();
    const std::string conf = (dir / "nginx.conf").string();
    const std::string output = (dir / "output.log").string();
    // Workers switch to an unprivileged user unless told otherwise, and could
    // then not read a private temporary tree.
    const std::string user_line = ::geteuid() == 0 ? "user " + user_name(0) + ";" : "";
    // free_loopback_port releases its port before nginx binds it, so another process may take it
    // in between; each retry picks new ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        http_port_ = free_loopback_port();
        https_port_ = free_loopback_port();
        write_file(conf, fill_template(read_file(TAVIK_SOURCE_DIR "/tests/peers/nginx.conf.in"),
                                       {{"USER_LINE", user_line},
                                        {"PREFIX", dir.path().string()},
                                        {"HTTP_PORT", std::to_string(http_port_)},
                                        {"HTTPS_PORT", std::to_string(https_port_)},
                                        {"CERT_FILE", ca.localhost().cert_file},
                                        {"KEY_FILE", ca.localhost().key_file},
                                        {"DOCUMENT_ROOT", document_root}}));
        // The prefix makes the relative paths in the configuration resolve inside the temporary
        // directory. The output file and error.log feed the exception message.
        pid = start_program({"nginx", "-p", dir.path().string(), "-c", conf, "-e", (dir / "error.log").string()},
                            output);
        if (wait_ready(pid, {http_port_, https_port_}))
            return;
        stop(pid);
    }
    throw std::runtime_error("nginx did not start: " + read_file_or_empty(output) +
                             read_file_or_empty(dir / "error.log"));
}

nginx_peer_t::~nginx_peer_t()
{
    stop(pid);
}

const std::string& nginx_peer_t::ca_file() const
{
    // Goes through test_ca() rather than a member, so SSL_CERT_FILE is also set by the time the
    // file is known.
    return test_ca().ca_file();
}

squid_peer_t::squid_peer_t(auth_t auth, const std::string& user, const std::string& password) : dir("tavik-squid")
{
    static std::atomic<int> instance{0};
    // Shared memory segments are named after the service: one name per instance.
    service_name = "tavik" + std::to_string(::getpid()) + "n" + std::to_string(++instance);
    const std::string conf = (dir / "squid.conf").string();
    const std::string output = (dir / "output.log").string();

    std::string rules;
    if (auth == auth_basic) {
        const std::string file = (dir / "basic.passwd").string();
        // -c creates the file and -b takes the password from the arguments; -m stores an MD5 hash.
        const program_result_t made = run_program({"htpasswd", "-b", "-c", "-m", file, user, password});
        if (made.status != 0)
            throw std::runtime_error("htpasswd failed: " + made.out + made.err);
        rules = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + file + "\n";
        rules += std::string("auth_param basic realm ") + realm() + "\n";
    } else if (auth == auth_digest) {
        // Stored as user, realm and HA1 (the form htdigest writes), since the
        // plain form cannot hold a password with a colon in it.
        const std::string file = (dir / "digest.passwd").string();
        // HA1 is the MD5 hex of "user:realm:password".
        write_file(file, user + ":" + realm() + ":" + md5_hex(user + ":" + realm() + ":" + password) + "\n");
        rules = "auth_param digest program /usr/lib/squid/digest_file_auth -c " + file + "\n";
        rules += std::string("auth_param digest realm ") + realm() + "\n";
    }
    // Squid applies the first http_access rule that matches, so the final "deny all" refuses
    // everything the rules above do not allow.
    if (auth != auth_none) {
        rules += "acl authed proxy_auth REQUIRED\n";
        rules += "http_access allow localhost authed\n";
    } else {
        rules += "http_access allow localhost\n";
    }
    rules += "http_access deny all\n";

    // Squid refuses to keep running as root; it then works as an unprivileged
    // user, which must own its directory.
    std::string effective_user = user_name(::geteuid());
    if (::geteuid() == 0) {
        // "proxy" is tried first, then "nobody".
        const passwd* entry = ::getpwnam("proxy");
        if (!entry)
            entry = ::getpwnam("nobody");
        if (!entry)
            throw std::runtime_error("no unprivileged user for squid");
        effective_user = entry->pw_name;
        const uid_t uid = entry->pw_uid;
        const gid_t gid = entry->pw_gid;
        if (::chown(dir.path().c_str(), uid, gid) != 0)
            throw std::runtime_error("chown failed");
        // ENOENT is tolerated because at most one of the two password files is written.
        for (const char* file : {"basic.passwd", "digest.passwd"})
            if (::chown((dir / file).c_str(), uid, gid) != 0 && errno != ENOENT)
                throw std::runtime_error("chown failed");
    }

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_loopback_port();
        write_file(conf, fill_template(read_file(TAVIK_SOURCE_DIR "/tests/peers/squid.conf.in"),
                                       {{"PORT", std::to_string(port_)},
                                        {"PREFIX", dir.path().string()},
                                        {"USER", effective_user},
                                        {"AUTH", rules}}));
        // -N keeps squid in the foreground, so pid is squid itself and stop() can signal and reap
        // it.
        pid = start_program({"squid", "-N", "-n", service_name, "-f", conf}, output);
        if (wait_ready(pid, {port_}))
            return;
        stop(pid);
    }
    throw std::runtime_error("squid did not start: " + read_file_or_empty(output) +
                             read_file_or_empty(dir / "cache.log"));
}

squid_peer_t::~squid_peer_t()
{
    stop(pid);
    boost::system::error_code ignored;
    // Removes the shared memory segments named after this instance's service name; a missing
    // segment is ignored rather than thrown.
    for (const char* segment : {"cf__metadata.shm", "cf__queues.shm", "cf__readers.shm"})
        boost::filesystem::remove("/dev/shm/" + service_name + "-" + segment, ignored);
}

} // namespace tavik_test
