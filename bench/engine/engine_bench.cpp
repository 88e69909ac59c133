// Engine benchmark driver: one operation per call, timed in-process, with
// the peak resident size; the script compares it with standard tools.
//
//   bench_engine check CACHE_DIR LIST      checking pass over the files named in LIST
//   bench_engine unpack SRC DST            unpacking of one ".lzma" file
//   bench_engine run MSL UPDATE_DIR DIR    a whole run of the bases zone
#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <boost/asio/io_service.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_checker.h"
#include "upd_lzma.h"
#include "upd_progress.h"
#include "upd_progress_handler.h"
#include "upd_updater.h"
#include "upd_utils.h"

namespace {

// ru_maxrss is the peak resident set size of the process so far, in kilobytes on Linux. As a peak
// it never falls, so the figure covers everything done before the print.
long peak_rss_kib()
{
    struct rusage usage;
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

template <typename F>
double timed(F f)
{
    // steady_clock is monotonic, so a wall-clock change during the call cannot skew the result,
    // which is in fractional seconds.
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int check(const std::string& cache_dir, const std::string& list)
{
    upd::update_progress_t progress;
    uint32_t total = 0;
    // The handler copies total on every change, so after the pass total holds the last value
    // reported.
    progress.changed_signal.connect([&](upd::update_progress_t& p) { total = p.total; });
    double seconds;
    {
        upd::checker_t checker(cache_dir);
        // The list gives one file name per line; only check_all is timed, not the loading.
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);)
            checker.files.insert(line);
        seconds = timed([&] { checker.check_all(progress); });
    }
    std::cout << "seconds " << seconds << " checked_bytes " << total << " peak_kib " << peak_rss_kib() << "\n";
    return 0;
}

int unpack(const std::string& src, const std::string& dst)
{
    sys::progress_handler_t progress;
    // Opened before timing starts, so only the unpacking is measured. O_TRUNC empties an existing
    // DST, and a new one is created with mode 0600.
    const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw make_system_error(errno, "open");
    fd_guard_t guard(fd);
    double seconds = timed([&] { upd::unpack_lzma(src, fd, progress); });
    std::cout << "seconds " << seconds << " peak_kib " << peak_rss_kib() << "\n";
    return 0;
}

int run(const std::string& msl, const std::string& update_dir, const std::string& dir)
{
    nx::UpdateConfig config;
    config.set_update_dir(update_dir);
    config.set_base_installed(true);
    config.set_base_update_enabled(true);
    config.set_base_msl_path(msl);
    config.set_virus_base_dir(dir);
    // The engine path is DIR plus "/engine": DIR "/srv/b" gives "/srv/b/engine".
    config.set_core_engine_path(dir + "/engine");
    config.set_network_timeout(30000);
    boost::asio::io_service io;
    upd::updater_t updater(io);
    double seconds = timed([&] { updater.update(config); });
    std::cout << "seconds " << seconds << " items " << updater.items.size() << " peak_kib " << peak_rss_kib()
              << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // CF_LOG admits a level only when it is at or above level_, so 3 keeps Warning and Error
    // lines.
    cf_log_t::level_ = 3; // no line per fetched file
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        // Each mode needs its exact argument count. Any other count or mode falls through to the
        // usage text and exit status 2, while a thrown failure exits with 1.
        if (mode == "check" && argc == 4)
            return check(argv[2], argv[3]);
        if (mode == "unpack" && argc == 4)
            return unpack(argv[2], argv[3]);
        if (mode == "run" && argc == 5)
            return run(argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "bench_engine: " << exception_text(e) << "\n";
        return 1;
    } catch (nx::ErrorCode code) {
        std::cerr << "bench_engine: error code " << code << "\n";
        return 1;
    }
    std::cerr << "usage: bench_engine check CACHE_DIR LIST | unpack SRC DST | run MSL UPDATE_DIR DIR\n";
    return 2;
}
