/*
 * Runs programs by fork and exec, without a shell. start() prepares the argument array and paths
 * before forking. The child asks to be killed when the parent dies, points its standard streams at
 * the files and execs. start_program sends output and errors to one file. run_program uses files
 * in a temporary directory, polls every 5 ms until the child ends or the timeout passes, then
 * reads what the child wrote.
 */
#include "programs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "files.h"

namespace tavik_test {

namespace {

// Only async-signal-safe calls between fork and exec: the arguments are made first.
pid_t start(const std::vector<std::string>& argv, const std::string& out_file, const std::string& err_file)
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const char* const out_path = out_file.empty() ? "/dev/null" : out_file.c_str();
    const char* const err_path = err_file.empty() ? "/dev/null" : err_file.c_str();

    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(out_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        const int err = ::open(err_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Exit status 126 marks failed redirection and 127 a failed exec; run_program reports both
        // as the status.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

pid_t start_program(const std::vector<std::string>& argv, const std::string& output_file)
{
    return start(argv, output_file, output_file);
}

program_result_t run_program(const std::vector<std::string>& argv, int timeout_ms)
{
    const temp_dir_t dir("tavik-run");
    const pid_t pid = start(argv, (dir / "out").string(), (dir / "err").string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    program_result_t result;
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // A signal adds 128: a child ended by SIGKILL (9) gives 137.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // On timeout the status keeps its default of -1.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before dir is destroyed, which removes both files.
    result.out = read_file_or_empty(dir / "out");
    result.err = read_file_or_empty(dir / "err");
    return result;
}

} // namespace tavik_test
