/*
 * Starts the updater binary as a child on a channel and plays the configuration daemon's side of
 * it. run_updater sends the context first, then answer_run records messages until the channel
 * closes or goes quiet. Only then does finish reap the child and read its standard error file.
 */
#include "updater_process.h"

namespace tavik_test {

updater_process_t::updater_process_t(configd_peer::process_options_t options)
{
    // The temporary directory's "stderr" file is used only when the caller gave no descriptor;
    // finish reads that same path.
    if (options.stderr_fd < 0)
        options.stderr_path = (dir / "stderr").string();
    child.start(TAVIK_BINARY_DIR "/tavik-update", {}, options);
}

int updater_process_t::finish(int timeout_ms)
{
    const int status = child.wait(timeout_ms);
    err = read_file_or_empty(dir / "stderr");
    return status;
}

std::vector<nx::Update2ConfigdMessage> answer_run(int channel, int timeout_ms,
                                                  const nx::Configd2UpdateMessage& answer,
                                                  const std::function<void(const nx::Update2ConfigdMessage&)>& hook)
{
    std::vector<nx::Update2ConfigdMessage> messages;
    nx::Update2ConfigdMessage message;
    // Any result other than a frame ends the loop, so a timeout and a closed channel both stop it
    // without an error.
    while (configd_peer::receive_message(channel, message, timeout_ms) == configd_peer::receive_result_t::frame) {
        messages.push_back(message);
        if (hook)
            hook(message);
        // The answer goes out after the hook has run, so a hook that acts on the process sees the
        // request before the updater gets its reply.
        if (message.tag() == nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST)
            configd_peer::send_message(channel, answer);
    }
    return messages;
}

bool install_requested(const std::vector<nx::Update2ConfigdMessage>& messages)
{
    for (const nx::Update2ConfigdMessage& m : messages)
        if (m.tag() == nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST)
            return true;
    return false;
}

std::vector<std::string> run_record_t::placed_sources() const
{
    std::vector<std::string> sources;
    for (const nx::Update2ConfigdMessage& m : messages)
        for (const nx::InstallItem& item : m.install().to_place())
            sources.push_back(item.source());
    return sources;
}

run_record_t run_updater(const nx::UpdateConfig& config, int timeout_ms, const nx::Configd2UpdateMessage& answer,
                         const std::function<void(const nx::Update2ConfigdMessage&, updater_process_t&)>& hook)
{
    run_record_t record;
    updater_process_t updater;
    configd_peer::send_message(updater.channel(), configd_peer::use_context(config));
    // The wrapper hands the running process to the caller's hook alongside each message; a null
    // hook is skipped.
    record.messages = answer_run(updater.channel(), timeout_ms, answer, [&](const nx::Update2ConfigdMessage& message) {
        if (hook)
            hook(message, updater);
    });
    record.status = updater.finish(timeout_ms);
    record.err = updater.err;
    return record;
}

} // namespace tavik_test
