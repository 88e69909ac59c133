// Fetches one URL into a file with the updater's downloader, as an update run
// does, and prints the body size, the time taken and the peak resident size.
#include <sys/resource.h>

#include <chrono>
#include <exception>
#include <iostream>

#include <boost/asio/io_service.hpp>

#include "cf_error.h"
#include "upd_downloader.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " URL FILE\n";
        return 2;
    }
    try {
        boost::asio::io_service io;
        upd::downloader_t downloader(io);
        downloader.set_timeout(boost::chrono::seconds(30));
        sys::progress_handler_t progress;
        const auto start = std::chrono::steady_clock::now();
        downloader.download(upd::url_t(argv[1]), boost::filesystem::path(argv[2]), progress);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        std::cout << "bytes " << downloader.received_length() << " seconds " << elapsed.count() << " maxrss_kib "
                  << usage.ru_maxrss << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "download failed: " << exception_text(e) << "\n";
        return 1;
    }
}
