// Unpacking of LZMA-alone (".lzma") files with the LZMA SDK decoder.
#pragma once

#include <boost/filesystem/path.hpp>

#include "upd_progress_handler.h"

namespace upd {

// Unpacks src into the descriptor dst, written from its current offset and
// never reopened by any name: the caller made the file and owns it, and
// removes it after a failure. Decoding faults, a dictionary above 64 MiB
// included, are logged and thrown as system errors carrying EC_BAD_LZMA_FILE,
// a failed write as EC_IO_ERROR; an interruption of the thread passes through
// as boost::thread_interrupted. Progress is the share of src read, reported
// every fifth block.
void unpack_lzma(const boost::filesystem::path& src, int dst, sys::progress_handler_t& progress);

} // namespace upd
