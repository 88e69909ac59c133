// The updater executable started on a monitor channel, as the configuration
// daemon runs it, with its standard error kept in a file of its own unless
// the options give it one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "configd_peer.h"
#include "files.h"

namespace tavik_test {

class updater_process_t {
public:
    explicit updater_process_t(configd_peer::process_options_t options = configd_peer::process_options_t());

    int channel() const { return child.channel(); }
    // Waits for the end as child_t::wait does, then reads standard error, when
    // in the file of its own, into err.
    int finish(int timeout_ms);

    temp_dir_t dir;
    configd_peer::child_t child;
    std::string err;
};

// The daemon's side of a run under way: records every message (the hook sees
// each as it arrives) and answers the install request with `answer`, until the
// updater closes the channel or says nothing for timeout_ms.
std::vector<nx::Update2ConfigdMessage> answer_run(
    int channel, int timeout_ms, const nx::Configd2UpdateMessage& answer = configd_peer::install_response(),
    const std::function<void(const nx::Update2ConfigdMessage&)>& hook = nullptr);

// Whether the updater asked the daemon to install what it fetched.
bool install_requested(const std::vector<nx::Update2ConfigdMessage>& messages);

// What the daemon saw of one whole run.
struct run_record_t {
    int status = -1;
    std::vector<nx::Update2ConfigdMessage> messages;
    std::string err;

    bool install_requested() const { return tavik_test::install_requested(messages); }
    // The copies the install request hands on, by their path.
    std::vector<std::string> placed_sources() const;
};

// One whole run under the scripted daemon: sends the configuration, answers
// the install request with `answer` (the hook sees every message as it
// arrives, with the process), and waits for the end.
run_record_t run_updater(
    const nx::UpdateConfig& config, int timeout_ms,
    const nx::Configd2UpdateMessage& answer = configd_peer::install_response(),
    const std::function<void(const nx::Update2ConfigdMessage&, updater_process_t&)>& hook = nullptr);

} // namespace tavik_test
