// One file fetched by an update run.
#pragma once

#include <string>

namespace upd {

struct zone_item_t {
    std::string destination; // where the file is to be installed
    std::string source;      // the downloaded copy in the zone's download directory
    std::string sha256;      // expected digest, 32 raw bytes
};

} // namespace upd
