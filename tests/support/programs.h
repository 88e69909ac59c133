// Other programs run by tests and their fixtures, without a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavik_test {

// Starts argv (argv[0] looked up on PATH unless it holds a slash) with standard
// input from /dev/null and standard output and error appended to output_file,
// or discarded when it is empty. The program is killed if the test process
// dies. Throws std::runtime_error when it cannot fork.
pid_t start_program(const std::vector<std::string>& argv, const std::string& output_file = std::string());

struct program_result_t {
    // The exit status, 128 plus the number of the signal that ended the
    // program, or -1 when it outlived the timeout and was killed.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv as start_program does to its end, at most timeout_ms, and
// collects what it wrote to standard output and standard error.
program_result_t run_program(const std::vector<std::string>& argv, int timeout_ms = 60000);

} // namespace tavik_test
