// Entry point: one process performs one update run under the configuration
// daemon and exits with an nx::ErrorCode status.
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include <boost/program_options.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_main_t.h"
#include "upd_version.h"

namespace po = boost::program_options;

namespace {

// The library's prefix guessing also tries a short option's letter as the start
// of a long name, ignoring case, so "-H" would pass for "--help". Short names
// keep their case: a group of short switches must name declared short options
// exactly; anything else is left to the library's own parsers.
po::command_line_parser::style_parser exact_short_options(const po::options_description& options)
{
    return [&options](std::vector<std::string>& args) {
        const std::string& token = args.front();
        if (token.size() >= 2 && token[0] == '-' && token[1] != '-') {
            for (std::size_t i = 1; i < token.size(); ++i) {
                if (std::isalpha(static_cast<unsigned char>(token[i])) &&
                    !options.find_nothrow("-" + token.substr(i, 1), false, false, false))
                    throw po::unknown_option("-" + token.substr(i, 1));
            }
        }
        return std::vector<po::option>();
    };
}

} // namespace

int parse_command_line(int argc, char** argv)
{
    po::options_description options("Command line options");
    options.add_options()
        ("help,h", po::bool_switch(), "print help message and exit")
        ("version,v", po::bool_switch(), "print version and exit")
        ("monitor", po::value<int>(), "monitor channel (for managed run only)");

    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv)
                  .options(options)
                  .extra_style_parser(exact_short_options(options))
                  .style(po::command_line_style::unix_style | po::command_line_style::long_case_insensitive)
                  .run(),
              vm);
    po::notify(vm);

    if (vm["help"].as<bool>()) {
        std::cout << options << std::endl;
        std::exit(0);
    }
    if (vm["version"].as<bool>()) {
        std::cout << "tavik-update " << upd_version << std::endl;
        std::exit(0);
    }
    if (!vm.count("monitor"))
        throw std::invalid_argument("Monitor channel not given");
    return vm["monitor"].as<int>();
}

int main(int argc, char** argv)
{
    // A write to a pipe whose reader went away, or past the file-size limit,
    // must fail with EPIPE or EFBIG like any other failed write, so that the
    // run still ends with its status, its exit line and its cache.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // The order in which mirrors are tried is drawn from this generator.
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    int status = 0;
    try {
        const int channel = parse_command_line(argc, argv);
        upd::main_t process;
        process.run(channel);
    } catch (nx::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        CF_LOG(LOG_ERROR_LEVEL, exception_text(e));
        status = error_enum_of(e);
    }
    CF_LOG(LOG_NOTICE_LEVEL, "Exit with status " + std::to_string(status) + " (" + error_code_name(status) + ")");
    return status;
}
