// The configuration daemon's side of the monitor channel, for tests and the
// stand-in daemon: blocking frame I/O on a descriptor and a child updater
// process started on one end of a socketpair.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "configd_update_ipc.pb.h"

namespace configd_peer {

// A frame's size field: 32 bits in host byte order.
std::string size_field(uint32_t size);
// A frame: the size field, then the bytes.
std::string frame_of(const std::string& bytes);

// Writes frame_of(bytes).
void send_frame(int fd, const std::string& bytes);
void send_message(int fd, const google::protobuf::MessageLite& message);
// Writes a bare size field (for frames whose size is a fault in itself).
void send_size(int fd, uint32_t size);

enum class receive_result_t { frame, closed, timed_out };

// Reads one frame within timeout_ms. "closed" is the peer closing the channel
// at a frame boundary; a frame cut short throws std::runtime_error.
receive_result_t receive_frame(int fd, std::string& bytes, int timeout_ms);
receive_result_t receive_message(int fd, nx::Update2ConfigdMessage& message, int timeout_ms);

nx::Configd2UpdateMessage use_context(const nx::UpdateConfig& config);
nx::Configd2UpdateMessage install_response();
nx::Configd2UpdateMessage install_response(nx::ErrorCode code, const std::string* what);

// A line per message, as the stand-in daemon prints it.
std::string describe(const nx::Update2ConfigdMessage& message);

struct process_options_t {
    // Descriptor number under which the child inherits its end of the channel.
    int channel_fd = 3;
    // How the descriptor is named on the command line; empty: "--monitor" and the number.
    std::vector<std::string> monitor_args;
    // Empty: inherited; otherwise truncated and written by the child.
    std::string stdout_path;
    std::string stderr_path;
    // Non-negative: the child's standard error is a copy of this descriptor
    // (a pipe, say), in place of stderr_path.
    int stderr_fd = -1;
};

// The updater started with "--monitor N" and the channel's other end.
class child_t {
public:
    child_t() = default;
    ~child_t();
    child_t(const child_t&) = delete;
    child_t& operator=(const child_t&) = delete;

    void start(const std::string& binary, const std::vector<std::string>& extra_args,
               const process_options_t& options = process_options_t());
    int channel() const { return channel_fd; }
    pid_t pid() const { return child_pid; }
    void close_channel();
    void signal(int signal_number);
    // Exit status, or 128 plus the signal number of a child killed by a signal;
    // -1 when the child did not end within timeout_ms (it is then killed).
    int wait(int timeout_ms);

private:
    pid_t child_pid = -1;
    int channel_fd = -1;
};

// Waits until the process has installed handlers for every signal in the list
// (as /proc shows them), so that a signal sent next is seen by the program.
bool wait_signals_caught(pid_t pid, const std::vector<int>& signals, int timeout_ms);

} // namespace configd_peer
