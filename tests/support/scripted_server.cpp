/*
 * Loopback TCP servers for tests. scripted_server_t runs its list of actions in a thread, one per
 * accepted connection in order; later connections are closed without a reply. Each connection is
 * wrapped in a scripted_peer_t, which registers itself as current so that the server's destructor
 * can shut it down and wake a blocked read. Request heads are recorded under the server's mutex
 * for heads(). full_backlog_listener_t fills a listener's accept queue so that the next connect
 * stays pending.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tavik_test {

namespace {

int loopback_socket(uint16_t port, bool do_bind)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    if (do_bind) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            throw std::runtime_error("bind failed");
        }
    }
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

} // namespace

// Binding to port 0 lets the kernel pick a port. The socket is closed, so the port is free but not
// reserved.
uint16_t free_loopback_port()
{
    const int fd = loopback_socket(0, true);
    const uint16_t port = local_port(fd);
    ::close(fd);
    return port;
}

scripted_peer_t::scripted_peer_t(scripted_server_t& server, int fd) : server(server), fd_(fd)
{
    server.set_current(fd);
}

scripted_peer_t::~scripted_peer_t()
{
    server.set_current(-1);
    if (ssl)
        SSL_free(ssl);
    if (ctx)
        SSL_CTX_free(ctx);
    ::close(fd_);
}

int scripted_peer_t::receive(char* data, int size)
{
    if (ssl)
        return SSL_read(ssl, data, size);
    return static_cast<int>(::recv(fd_, data, static_cast<size_t>(size), 0));
}

std::string scripted_peer_t::read_head()
{
    std::string head;
    char c;
    // Reads one byte at a time, so nothing after the blank line is consumed. If the connection
    // ends first, it returns "" and records nothing.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (receive(&c, 1) != 1)
            return std::string();
        head += c;
    }
    server.record(head);
    return head;
}

void scripted_peer_t::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes and stops silently on the first failure or closed connection.
        const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                          : static_cast<int>(::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Throws when the certificate or key cannot be loaded; returns false when the handshake fails.
bool scripted_peer_t::start_tls(const std::string& cert_file, const std::string& key_file)
{
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate " + cert_file);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    return SSL_accept(ssl) == 1;
}

std::string scripted_peer_t::server_name() const
{
    const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

void scripted_peer_t::close_notify()
{
    if (ssl)
        SSL_shutdown(ssl);
}

void scripted_peer_t::wait_for_close()
{
    char buffer[256];
    // Polls in 50 ms steps so that stopping is noticed. Returns when the client closes or recv
    // fails.
    while (!server.stopping) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0)
            return;
    }
}

scripted_server_t::scripted_server_t(std::vector<action_t> actions) : actions(std::move(actions))
{
    listener = loopback_socket(0, true);
    if (::listen(listener, 16) != 0)
        throw std::runtime_error("listen failed");
    port_ = local_port(listener);
    thread = std::thread([this] { serve(); });
}

scripted_server_t::~scripted_server_t()
{
    // Set before the shutdowns, so that serve() leaves its loop once accept fails.
    stopping = true;
    {
        // Wakes a blocking accept or read of the server thread.
        std::lock_guard<std::mutex> lock(mutex);
        ::shutdown(listener, SHUT_RDWR);
        if (current >= 0)
            ::shutdown(current, SHUT_RDWR);
    }
    thread.join();
    ::close(listener);
}

void scripted_server_t::serve()
{
    std::size_t next = 0;
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        ++connections_;
        // The peer's destructor closes the connection when the iteration ends.
        scripted_peer_t peer(*this, fd);
        if (next < actions.size() && !stopping)
            actions[next++](peer);
    }
}

void scripted_server_t::record(const std::string& head)
{
    std::lock_guard<std::mutex> lock(mutex);
    heads_.push_back(head);
}

void scripted_server_t::set_current(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    current = fd;
    // A connection accepted after the destructor's shutdown pass is shut down here instead.
    if (fd >= 0 && stopping)
        ::shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> scripted_server_t::heads() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return heads_;
}

scripted_server_t::action_t scripted_server_t::reply(const std::string& bytes)
{
    return [bytes](scripted_peer_t& peer) {
        peer.read_head();
        peer.write(bytes);
    };
}

scripted_server_t::action_t scripted_server_t::reply_bytewise(const std::string& bytes)
{
    return [bytes](scripted_peer_t& peer) {
        peer.read_head();
        for (char c : bytes) {
            // Sends each byte separately, 200 µs apart.
            peer.write(std::string(1, c));
            ::usleep(200);
        }
    };
}

scripted_server_t::action_t scripted_server_t::silence()
{
    return [](scripted_peer_t& peer) {
        peer.read_head();
        peer.wait_for_close();
    };
}

scripted_server_t::action_t scripted_server_t::reply_tls(const std::string& cert_file, const std::string& key_file,
                                                         const std::string& bytes, bool alert)
{
    // Captures the files and bytes by value, since the action outlives this call.
    return [=](scripted_peer_t& peer) {
        if (!peer.start_tls(cert_file, key_file))
            return;
        peer.read_head();
        peer.write(bytes);
        if (alert)
            peer.close_notify();
    };
}

full_backlog_listener_t::full_backlog_listener_t()
{
    listener = loopback_socket(0, true);
    // With a backlog of 0 the queue holds one connection; connect until one
    // attempt stays unanswered.
    if (::listen(listener, 0) != 0)
        throw std::runtime_error("listen failed");
    port_ = local_port(listener);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // A non-blocking connect completes at once while the queue has room. An attempt that stays
    // unwritable for 200 ms means the queue is full, and every filler stays open to keep it so.
    for (int i = 0; i < 16; ++i) {
        const int fd = loopback_socket(0, false);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        fillers.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0)
            return;
    }
    throw std::runtime_error("could not fill the accept queue");
}

full_backlog_listener_t::~full_backlog_listener_t()
{
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

} // namespace tavik_test
