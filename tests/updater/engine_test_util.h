// Helpers of the update engine's tests: waiting out the current second, data
// that does not compress, packed copies made by xz, progress as it was
// reported, and the checksum cache as it was saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "support/files.h"
#include "support/programs.h"
#include "upd_cache.pb.h"
#include "upd_progress.h"

namespace engine_test {

namespace fs = boost::filesystem;

// Digests are cached only for files changed before the current second. The
// change time of a file can run ahead of time(2), which reads a coarser clock,
// so wait until time(2) has passed the precise second in which we were called.
inline void settle()
{
    const std::time_t start = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    while (std::time(nullptr) <= start)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Deterministic, poorly compressible bytes.
inline std::string pseudo_random(std::size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Packs data with "xz --format=lzma" (size not given, end marker).
inline std::string lzma_pack(const std::string& data)
{
    const tavik_test::temp_dir_t dir;
    tavik_test::write_file(dir / "in", data);
    const tavik_test::program_result_t packed =
        tavik_test::run_program({"xz", "--format=lzma", "-c", (dir / "in").string()});
    if (packed.status != 0)
        throw std::runtime_error("xz failed: " + packed.err);
    return packed.out;
}

// One progress notification: stage, total, processed, current file.
using step_t = std::tuple<uint32_t, uint32_t, uint32_t, std::string>;

// Every notification of a progress object, in order.
struct steps_t {
    explicit steps_t(upd::update_progress_t& progress)
    {
        progress.changed_signal.connect([this](upd::update_progress_t& p) {
            seen.emplace_back(p.stage, p.total, p.processed, p.current_file);
        });
    }
    std::vector<step_t> seen;
};

// The checksum cache file; throws when it is missing or does not parse.
inline upd::Cache read_cache(const fs::path& file)
{
    upd::Cache cache;
    if (!cache.ParseFromString(tavik_test::read_file(file)))
        throw std::runtime_error("cache file does not parse");
    return cache;
}

} // namespace engine_test
