#include "configd_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "upd_utils.h"

namespace configd_peer {

namespace {

using clock_t_ = std::chrono::steady_clock;

// Reads up to count bytes before the deadline; returns how many arrived
// (fewer only at end of file or when time ran out).
std::size_t read_until(int fd, char* data, std::size_t count, clock_t_::time_point deadline, bool& timed_out)
{
    std::size_t done = 0;
    timed_out = false;
    // A count of zero returns 0 at once without looking at the deadline, which is what lets
    // receive_frame accept an empty body.
    while (done < count) {
        // The remaining time is recomputed on each pass, so EINTR retries and empty polls never
        // stretch the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
        if (left <= 0) {
            timed_out = true;
            return done;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw make_system_error(errno, "poll");
        // A poll that ends with nothing ready has used up the remaining time; the next pass
        // reports the timeout.
        if (ready == 0)
            continue;
        const ssize_t n = ::read(fd, data + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A peer that went away with data unread resets the connection: that is a close.
            if (errno == ECONNRESET)
                return done;
            throw make_system_error(errno, "read");
        }
        // On end of file the caller tells a clean close (nothing read) from a cut (some bytes
        // read) by the returned count.
        if (n == 0)
            return done;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

} // namespace

// Copies the integer's bytes as they lie in memory, so both ends must share byte order; on a
// little-endian host, 3 gives 03 00 00 00.
std::string size_field(uint32_t size)
{
    return std::string(reinterpret_cast<const char*>(&size), sizeof size);
}

std::string frame_of(const std::string& bytes)
{
    // For "abc" the frame is the four-byte size field for 3, then "abc": seven bytes in all.
    return size_field(static_cast<uint32_t>(bytes.size())) + bytes;
}

void send_frame(int fd, const std::string& bytes)
{
    const std::string frame = frame_of(bytes);
    write_all(fd, frame.data(), frame.size());
}

void send_message(int fd, const google::protobuf::MessageLite& message)
{
    send_frame(fd, message.SerializeAsString());
}

void send_size(int fd, uint32_t size)
{
    const std::string field = size_field(size);
    write_all(fd, field.data(), field.size());
}

receive_result_t receive_frame(int fd, std::string& bytes, int timeout_ms)
{
    // One deadline covers both reads, so the whole frame must arrive within timeout_ms.
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    uint32_t size = 0;
    const std::size_t got = read_until(fd, reinterpret_cast<char*>(&size), sizeof size, deadline, timed_out);
    if (timed_out)
        return receive_result_t::timed_out;
    // End of file before any byte is a close at a frame boundary; one to three bytes of size is a
    // cut frame and throws.
    if (got == 0)
        return receive_result_t::closed;
    if (got < sizeof size)
        throw std::runtime_error("frame size cut short");
    // The body is read straight into the string; a size of zero gives an empty frame.
    bytes.assign(size, '\0');
    if (read_until(fd, &bytes[0], size, deadline, timed_out) < size) {
        if (timed_out)
            return receive_result_t::timed_out;
        // Short without a timeout means the peer closed or reset the connection in mid-body.
        throw std::runtime_error("frame cut short");
    }
    return receive_result_t::frame;
}

receive_result_t receive_message(int fd, nx::Update2ConfigdMessage& message, int timeout_ms)
{
    std::string bytes;
    const receive_result_t result = receive_frame(fd, bytes, timeout_ms);
    // Only a frame is parsed; on closed or timed_out the message is left as it was.
    if (result == receive_result_t::frame && !message.ParseFromString(bytes))
        throw std::runtime_error("unparsable message from the updater");
    return result;
}

nx::Configd2UpdateMessage use_context(const nx::UpdateConfig& config)
{
    nx::Configd2UpdateMessage message;
    message.set_tag(nx::Configd2UpdateMessage::USE_CONTEXT);
    *message.mutable_config() = config;
    return message;
}

nx::Configd2UpdateMessage install_response()
{
    nx::Configd2UpdateMessage message;
    message.set_tag(nx::Configd2UpdateMessage::INSTALL_UPDATES_RESPONSE);
    return message;
}

nx::Configd2UpdateMessage install_response(nx::ErrorCode code, const std::string* what)
{
    nx::Configd2UpdateMessage message = install_response();
    message.mutable_error()->set_code(code);
    // With a null what, only the code is set and the what field stays absent.
    if (what)
        message.mutable_error()->set_what(*what);
    return message;
}

std::string describe(const nx::Update2ConfigdMessage& message)
{
    std::ostringstream out;
    // A progress notification may carry a check part, a download part or both, each printed when
    // present; any other tag is printed as an install request.
    if (message.tag() == nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION) {
        if (message.has_check())
            out << "progress: checked " << message.check().bytes_checked() << " of "
                << message.check().bytes_to_check() << " bytes";
        if (message.has_download()) {
            const nx::UpdateDownloadProgress& d = message.download();
            out << "progress: downloaded " << d.files_processed() << " of " << d.files_to_process() << " files";
            if (d.has_current_file())
                out << ", now " << d.current_file();
        }
        return out.str();
    }
    const nx::InstallRequest& install = message.install();
    out << "install request: place " << install.to_place_size() << ", remove " << install.to_remove_size()
        << ", up to date " << install.up_to_date_size();
    for (const nx::InstallItem& item : install.to_place())
        out << "\n  place " << item.source() << " -> " << item.destination();
    for (const std::string& path : install.to_remove())
        out << "\n  remove " << path;
    for (const std::string& path : install.up_to_date())
        out << "\n  up to date " << path;
    return out.str();
}

child_t::~child_t()
{
    // wait(0) gives no grace: a child that has not ended yet is killed with SIGKILL and reaped
    // before the channel is closed.
    if (child_pid > 0)
        wait(0);
    close_channel();
}

void child_t::start(const std::string& binary, const std::vector<std::string>& extra_args,
                    const process_options_t& options)
{
    int ends[2];
    // Both ends are close-on-exec, so the parent's end never reaches the updater, and the child's
    // end survives exec only under channel_fd.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw make_system_error(errno, "socketpair");

    // argv is built before fork because between fork and exec the child may only make
    // async-signal-safe calls, and allocation is not one of them.
    std::vector<std::string> args{binary};
    if (options.monitor_args.empty()) {
        args.push_back("--monitor");
        args.push_back(std::to_string(options.channel_fd));
    } else {
        args.insert(args.end(), options.monitor_args.begin(), options.monitor_args.end());
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        // errno is saved first because the closes may overwrite it.
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw make_system_error(error, "fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (!options.stdout_path.empty()) {
            // The opened file is close-on-exec; only its copy on descriptor 1 outlives exec. A
            // setup failure exits with 126, and 127 means execv itself failed.
            const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0)
                ::_exit(126);
        }
        if (options.stderr_fd >= 0) {
            // stderr_fd takes priority over stderr_path.
            if (::dup2(options.stderr_fd, 2) < 0)
                ::_exit(126);
        } else if (!options.stderr_path.empty()) {
            const int fd = ::open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0)
                ::_exit(126);
        }
        // dup2 onto its own number does nothing and would leave close-on-exec set, so that case
        // clears the flag directly; a dup2 to another number makes a copy without the flag.
        if (ends[1] == options.channel_fd) {
            if (::fcntl(ends[1], F_SETFD, 0) < 0)
                ::_exit(126);
        } else if (::dup2(ends[1], options.channel_fd) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    // With the child's end closed in the parent, a read on channel_fd sees end of file once the
    // child exits or closes its end.
    child_pid = pid;
    channel_fd = ends[0];
}

void child_t::close_channel()
{
    if (channel_fd >= 0)
        ::close(channel_fd);
    // Reset to -1 so that a second call, the destructor's included, closes nothing.
    channel_fd = -1;
}

void child_t::signal(int signal_number)
{
    // child_pid is -1 once wait has reaped the child, so a pid that has since been reused is never
    // signalled.
    if (child_pid > 0)
        ::kill(child_pid, signal_number);
}

int child_t::wait(int timeout_ms)
{
    if (child_pid <= 0)
        return -1;
    // A timeout of zero still makes one check before the kill.
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child_pid, &status, WNOHANG);
        if (done == child_pid) {
            child_pid = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            // A child ended by a signal gives 128 plus the signal number: SIGTERM (15) gives 143.
            return 128 + WTERMSIG(status);
        }
        // Any waitpid failure other than an interrupted call gives up on the child and forgets it.
        if (done < 0 && errno != EINTR) {
            child_pid = -1;
            return -1;
        }
        if (clock_t_::now() >= deadline) {
            ::kill(child_pid, SIGKILL);
            ::waitpid(child_pid, &status, 0);
            child_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool wait_signals_caught(pid_t pid, const std::vector<int>& signals, int timeout_ms)
{
    // SigCgt is a hex mask in which signal s is bit s-1: SIGUSR1 (10) is 0x200 and SIGTERM (15) is
    // 0x4000.
    unsigned long long wanted = 0;
    for (int s : signals)
        wanted |= 1ULL << (s - 1);
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(timeout_ms);
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    // The do/while reads the status file at least once, even with a zero timeout; a file that
    // cannot be opened yields no lines, and the loop tries again.
    do {
        std::ifstream in(status_path);
        std::string line;
        while (std::getline(in, line)) {
            // stoull skips the whitespace after the colon. With an empty signal list the mask is
            // 0, so the first SigCgt line matches.
            if (line.compare(0, 7, "SigCgt:") == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (clock_t_::now() < deadline);
    return false;
}

} // namespace configd_peer
