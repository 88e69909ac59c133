#include "updater_process.h"

namespace tavik_test {

updater_process_t::updater_process_t(configd_peer::process_options_t options)
{
    options.stderr_path = (dir / "stderr").string();
    child.start(TAVIK_BINARY_DIR "/tavik-update", {}, options);
}

int updater_process_t::finish(int timeout_ms)
{
    const int status = child.wait(timeout_ms);
    err = read_file(dir / "stderr");
    return status;
}

std::vector<nx::Update2ConfigdMessage> answer_run(int channel, int timeout_ms,
                                                  const nx::Configd2UpdateMessage& answer,
                                                  const std::function<void(const nx::Update2ConfigdMessage&)>& hook)
{
    std::vector<nx::Update2ConfigdMessage> messages;
    nx::Update2ConfigdMessage message;
    while (configd_peer::receive_message(channel, message, timeout_ms) == configd_peer::receive_result_t::frame) {
        messages.push_back(message);
        if (hook)
            hook(message);
        if (message.tag() == nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST)
            configd_peer::send_message(channel, answer);
    }
    return messages;
}

} // namespace tavik_test
