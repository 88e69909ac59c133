// Plays the configuration daemon for one update run: starts the updater with
// one end of a socketpair, sends it a configuration written in protobuf text
// format, prints every progress notification and the install request, answers
// the request and exits with the updater's status.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <google/protobuf/text_format.h>

#include "cf_error.h"
#include "configd_peer.h"

namespace po = boost::program_options;

#ifndef TAVIK_UPDATE_BINARY
// Fallback updater name, used when no installed updater is found beside this executable; a build
// can override it by defining the macro.
#define TAVIK_UPDATE_BINARY "tavik-update"
#endif
#ifndef TAVIK_UPDATE_FROM_BIN
// Relative path that is joined to the directory holding this executable.
#define TAVIK_UPDATE_FROM_BIN "../libexec/tavik-update"
#endif

namespace {

const char* const usage = "Usage: configd-standin [options] CONFIG\n"
                          "CONFIG holds an nx.UpdateConfig in protobuf text format. This one is\n"
                          "complete; it updates the bases zone laid out by the README's mirror recipe:\n";

// Every setting the configuration check requires is present, every path absolute.
const char* const example_config = "log_level: LOG_LEVEL_INFO\n"
                                   "actual_log { type: STDERR }\n"
                                   "network_timeout: 30000\n"
                                   "installed_applications: \"example\"\n"
                                   "base_installed: true\n"
                                   "base_update_enabled: true\n"
                                   "base_msl_path: \"/var/tmp/tavik/local/base.msl\"\n"
                                   "base_custom_msl_path: \"\"\n"
                                   "core_engine_path: \"/var/tmp/tavik/local/engine.bin\"\n"
                                   "virus_base_dir: \"/var/tmp/tavik/local/bases\"\n"
                                   "version_msl_path: \"\"\n"
                                   "version_dir: \"\"\n"
                                   "update_dir: \"/var/tmp/tavik/update\"\n";

// Prefixes every line with two spaces and ends each with a newline, so a last line without one
// gains it; empty text yields an empty string.
std::string indented(const std::string& text)
{
    std::string result;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        result += "  " + line + "\n";
    return result;
}

// Installed, the updater lies in libexec beside our bin directory; run from
// the build tree, we take the updater built with us.
std::string default_updater()
{
    boost::system::error_code ec;
    // If /proc/self/exe cannot be read, the installed layout is not tried and the plain updater
    // name is used.
    const boost::filesystem::path self = boost::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For example, /usr/bin/configd-standin gives /usr/bin/../libexec/tavik-update, which
        // normalizes to /usr/libexec/tavik-update.
        const boost::filesystem::path installed = (self.parent_path() / TAVIK_UPDATE_FROM_BIN).lexically_normal();
        // The installed path is taken only if it exists and may be executed; otherwise the name
        // built in with us is used.
        if (::access(installed.c_str(), X_OK) == 0)
            return installed.string();
    }
    return TAVIK_UPDATE_BINARY;
}

// Tries the enum name first, then a decimal number; "12abc" is rejected because stoi stops before
// the end, and an out-of-range number throws and is caught, returning false. A number must also be
// a defined ErrorCode value.
bool parse_error_code(const std::string& text, nx::ErrorCode& code)
{
    if (nx::ErrorCode_Parse(text, &code))
        return true;
    try {
        std::size_t used = 0;
        const int number = std::stoi(text, &used);
        if (used == text.size() && nx::ErrorCode_IsValid(number)) {
            code = static_cast<nx::ErrorCode>(number);
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

std::string status_text(int status)
{
    // Shows the number followed by its ErrorCode name, for both the answer we send and the
    // updater's exit status.
    return std::to_string(status) + " (" + enum_text(*nx::ErrorCode_descriptor(), status) + ")";
}

} // namespace

int main(int argc, char** argv)
{
    po::options_description options("Options");
    options.add_options()
        ("help,h", "print this help")
        ("updater", po::value<std::string>()->default_value(default_updater()), "the updater executable")
        ("error", po::value<std::string>(), "answer the install request with this error (name or number)")
        ("error-text", po::value<std::string>(), "the error's text")
        ("no-answer", "close the channel instead of answering the install request")
        ("config", po::value<std::string>(), "configuration file");
    po::positional_options_description positional;
    positional.add("config", 1);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "configd-standin: " << e.what() << "\n" << usage << indented(example_config) << "\n" << options;
        // 125 marks a failure of this program itself rather than a status passed on from the
        // updater.
        return 125;
    }
    if (vm.count("help") || !vm.count("config")) {
        (vm.count("help") ? std::cout : std::cerr) << usage << indented(example_config) << "\n" << options;
        // Help is printed to stdout and succeeds; a missing CONFIG prints the same text to stderr
        // and fails with 125.
        return vm.count("help") ? 0 : 125;
    }

    nx::UpdateConfig config;
    {
        std::ifstream in(vm["config"].as<std::string>());
        std::stringstream text;
        text << in.rdbuf();
        // A file that cannot be opened leaves the stream failed, so an unreadable file and text
        // that does not parse both give the same message.
        if (!in || !google::protobuf::TextFormat::ParseFromString(text.str(), &config)) {
            std::cerr << "configd-standin: cannot read the configuration " << vm["config"].as<std::string>() << "\n";
            return 125;
        }
    }
    // The flag, not the code, chooses the error answer, so an explicit --error naming the OK code
    // still goes through the error branch.
    bool answer_error = false;
    nx::ErrorCode code = nx::EC_OK;
    if (vm.count("error")) {
        if (!parse_error_code(vm["error"].as<std::string>(), code)) {
            std::cerr << "configd-standin: unknown error code " << vm["error"].as<std::string>() << "\n";
            return 125;
        }
        answer_error = true;
    }

    // A write to an updater that is gone must fail as an error, not kill us.
    ::signal(SIGPIPE, SIG_IGN);

    configd_peer::child_t updater;
    try {
        updater.start(vm["updater"].as<std::string>(), {});
        // The configuration is sent before anything is read, and the loop below only begins once
        // it has been sent.
        configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
        for (;;) {
            nx::Update2ConfigdMessage message;
            // A run may wait on slow mirrors for long: the updater's own timeout decides.
            if (configd_peer::receive_message(updater.channel(), message, 24 * 3600 * 1000) !=
                configd_peer::receive_result_t::frame)
                break;
            std::cout << configd_peer::describe(message) << std::endl;
            // Every message is printed, but only an install request gets an answer.
            if (message.tag() != nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST)
                continue;
            if (vm.count("no-answer")) {
                std::cout << "answer: none, closing the channel" << std::endl;
                updater.close_channel();
                break;
            }
            if (answer_error) {
                std::string what;
                if (vm.count("error-text"))
                    what = vm["error-text"].as<std::string>();
                std::cout << "answer: error " << status_text(code) << std::endl;
                // The text is passed only when --error-text was given, so an empty --error-text
                // still sends an empty text, while omitting it sends none.
                configd_peer::send_message(updater.channel(),
                                           configd_peer::install_response(code, vm.count("error-text") ? &what : nullptr));
            } else {
                std::cout << "answer: success" << std::endl;
                configd_peer::send_message(updater.channel(), configd_peer::install_response());
            }
        }
    } catch (const std::exception& e) {
        // Failures while starting or talking to the updater are reported, but control still
        // reaches the wait below, so the updater's status is always collected.
        std::cerr << "configd-standin: " << e.what() << std::endl;
    }
    // Closing our end tells the updater no further messages will come, before we wait for it to
    // exit.
    updater.close_channel();
    const int status = updater.wait(24 * 3600 * 1000);
    std::cout << "updater exited with status " << status_text(status) << std::endl;
    // Our exit status is the updater's own status, so callers can test the run directly.
    return status;
}
