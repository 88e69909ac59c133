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

} // namespace tavik_test
