// The updater executable started on a monitor channel, as the configuration
// daemon runs it, with its standard error kept in a file of its own.
#pragma once

#include <string>

#include "configd_peer.h"
#include "files.h"

namespace tavik_test {

class updater_process_t {
public:
    explicit updater_process_t(configd_peer::process_options_t options = configd_peer::process_options_t());

    int channel() const { return child.channel(); }
    // Waits for the end as child_t::wait does, then reads standard error into err.
    int finish(int timeout_ms);

    temp_dir_t dir;
    configd_peer::child_t child;
    std::string err;
};

} // namespace tavik_test
