// In-process TCP servers that follow a script, for what no real peer will do:
// malformed heads, silence, a close in the middle of a head, a TLS peer that
// closes without its closure alert. Loopback only.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik_test {

class scripted_server_t;

// One accepted connection, seen from the server's side.
class scripted_peer_t {
public:
    scripted_peer_t(scripted_server_t& server, int fd);
    ~scripted_peer_t();
    scripted_peer_t(const scripted_peer_t&) = delete;
    scripted_peer_t& operator=(const scripted_peer_t&) = delete;

    // Reads up to and including the empty line that ends a request head and
    // records it with the server; empty when the client closed first.
    std::string read_head();
    // Writes all bytes (through TLS once it was started); errors are ignored.
    void write(const std::string& bytes);
    // Server side of a TLS handshake with the given certificate; false when it failed.
    bool start_tls(const std::string& cert_file, const std::string& key_file);
    // The name that the client sent in its TLS handshake (SNI); empty when none.
    std::string server_name() const;
    // Sends the TLS closure alert (no-op without TLS).
    void close_notify();
    // Blocks until the client closes the connection or the server stops.
    void wait_for_close();
    int fd() const { return fd_; }

private:
    int receive(char* data, int size);

    scripted_server_t& server;
    int fd_;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

class scripted_server_t {
public:
    using action_t = std::function<void(scripted_peer_t&)>;

    // Each accepted connection runs the next action, in order, then is closed;
    // connections beyond the list are closed at once.
    explicit scripted_server_t(std::vector<action_t> actions);
    ~scripted_server_t();
    scripted_server_t(const scripted_server_t&) = delete;
    scripted_server_t& operator=(const scripted_server_t&) = delete;

    uint16_t port() const { return port_; }
    // The request heads read so far, in order of arrival.
    std::vector<std::string> heads() const;
    int connections() const { return connections_; }

    // Read the head, write the bytes, close (no TLS).
    static action_t reply(const std::string& bytes);
    // Read the head, write the bytes one at a time, close.
    static action_t reply_bytewise(const std::string& bytes);
    // Read the head and say nothing until the client goes away.
    static action_t silence();
    // TLS handshake, read the head, write the bytes, then close with or without
    // the closure alert.
    static action_t reply_tls(const std::string& cert_file, const std::string& key_file, const std::string& bytes,
                              bool alert = true);

private:
    friend class scripted_peer_t;
    void serve();
    void record(const std::string& head);
    void set_current(int fd);

    std::vector<action_t> actions;
    int listener = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex;
    int current = -1;
    std::vector<std::string> heads_;
    std::thread thread;
};

// A loopback listener whose accept queue is full, so that a further connect
// hangs without an answer (on Linux a SYN to a full queue is dropped).
class full_backlog_listener_t {
public:
    full_backlog_listener_t();
    ~full_backlog_listener_t();
    full_backlog_listener_t(const full_backlog_listener_t&) = delete;
    full_backlog_listener_t& operator=(const full_backlog_listener_t&) = delete;
    uint16_t port() const { return port_; }

private:
    int listener = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers;
};

// A loopback port on which nothing listens at the moment of the call.
uint16_t free_loopback_port();

} // namespace tavik_test
