// Unpacking of LZMA-alone (".lzma") files with the LZMA SDK decoder.
#pragma once

#include <boost/filesystem/path.hpp>

#include "upd_progress_handler.h"

namespace upd {

// Unpacks src into dst (created or truncated). Decoding faults, a dictionary
// above 64 MiB included, are logged and thrown as system errors carrying
// EC_BAD_LZMA_FILE, a failed write as EC_IO_ERROR; an interruption of the
// thread passes through as boost::thread_interrupted. After a failure past the
// opening of dst, dst is removed. Progress is the share of src read, reported
// every fifth block.
void unpack_lzma(const boost::filesystem::path& src, const boost::filesystem::path& dst,
                 sys::progress_handler_t& progress);

} // namespace upd
