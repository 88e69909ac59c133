/*
 * Fetches one URL at a time through an HTTP connection, whose header, data and finished signals
 * are wired to this object's handlers. The header handler accepts only status 200 and resets the
 * byte counters. The data handler counts each chunk and then raises data_received_signal. For the
 * length of one transfer, perform connects a writer slot and a progress slot to that signal, so
 * each chunk goes into a fresh file or a buffer and is then reported.
 */
#include "upd_downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/filesystem/exception.hpp>
#include <boost/lexical_cast.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_utils.h"

namespace upd {

namespace {

void write_data_to_file(int fd, const std::vector<char>& chunk)
{
    write_all(fd, chunk.data(), chunk.size());
}

[[noreturn]] void throw_file_error(const char* operation, const boost::filesystem::path& path)
{
    throw boost::filesystem::filesystem_error(operation, path,
                                              boost::system::error_code(errno, boost::system::system_category()));
}

// The body goes only into a new file of the copy's own, never into whatever
// stood at its path: a link would lead the write to the file it names, a FIFO
// or a device would hold or swallow the body, and a file that someone else
// made (or holds open) could be changed by them after its digest was taken.
int open_copy(const boost::filesystem::path& path)
{
    // A missing path is fine. Any other leftover is removed so that open below can insist on
    // creating the file itself.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw_file_error("unlink", path);
    // O_EXCL together with O_NOFOLLOW makes open fail, instead of reusing the entry, if anything
    // appears at the path between the unlink and this call.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd == -1)
        throw_file_error("open", path);
    return fd;
}

void write_data_to_buffer(std::vector<char>& buffer, const std::vector<char>& chunk)
{
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
}

} // namespace

downloader_t::downloader_t(boost::asio::io_service& io) : connection(io)
{
    connection.response_header_signal.connect(
        [this](http_connection_t&, const http_response_t& response, boost::system::error_code& ec) {
            response_header_received(response, ec);
        });
    connection.response_data_signal.connect(
        [this](http_connection_t&, const std::vector<char>& chunk, boost::system::error_code& ec) {
            response_data_received(chunk, ec);
        });
    connection.response_finished_signal.connect(
        [this](http_connection_t&, const boost::system::error_code& ec) { response_finished(ec); });
    // The constructor starts from an empty list, so only the two default headers are sent until
    // set_headers is called.
    add_default_headers();
    connection.set_headers(headers);
    connection.set_method("GET");
}

downloader_t::~downloader_t() = default;

void downloader_t::set_timeout(const boost::chrono::steady_clock::duration& timeout)
{
    connection.set_timeout(timeout);
}

void downloader_t::set_proxy(const nx::Proxy& proxy)
{
    connection.set_proxy(proxy);
}

void downloader_t::set_headers(const header_list_t& list)
{
    // The list is replaced, not extended: each call starts again from the caller's headers, and
    // the defaults are added once more.
    headers = list;
    add_default_headers();
    connection.set_headers(headers);
}

void downloader_t::add_default_headers()
{
    add_header(headers, "Connection", "close");
    add_header(headers, "Accept", "*/*");
}

void downloader_t::download(const url_t& url, const boost::filesystem::path& path, sys::progress_handler_t& progress)
{
    const int fd = open_copy(path);
    fd_guard_t guard(fd);
    // The writer captures the descriptor by value, and its slot is disconnected when perform
    // returns.
    perform(url, [fd](const std::vector<char>& chunk) { write_data_to_file(fd, chunk); }, progress);
}

void downloader_t::download(const url_t& url, std::vector<char>& buffer, sys::progress_handler_t& progress)
{
    buffer.clear();
    perform(url, [&buffer](const std::vector<char>& chunk) { write_data_to_buffer(buffer, chunk); }, progress);
}

void downloader_t::perform(const url_t& url, const boost::function<void(const std::vector<char>&)>& writer,
                           sys::progress_handler_t& progress)
{
    // Every chunk is stored before the progress that counts it is reported.
    boost::signals2::scoped_connection writer_slot = data_received_signal.connect(
        [writer](downloader_t&, const std::vector<char>& chunk, boost::system::error_code&) { writer(chunk); });
    boost::signals2::scoped_connection progress_slot = data_received_signal.connect(
        [this, &progress](downloader_t&, const std::vector<char>&, boost::system::error_code&) {
            call_progress_handler(progress);
        });
    connection.set_url(url);
    connection.perform();
}

void downloader_t::response_header_received(const http_response_t& response, boost::system::error_code& ec)
{
    ec = boost::system::error_code();
    // On a refused status the counters are left as they were, so received_length still describes
    // the last accepted response.
    if (response.status() != 200) {
        CF_LOG(LOG_DEBUG_LEVEL, "HTTP error " + std::to_string(response.status()) + " " + response.reason());
        ec = make_error_code(nx::EC_NETWORK_ERROR);
        return;
    }
    received_length_ = 0;
    // A missing Content-Length gives a total of 0. A value that is not a number makes lexical_cast
    // throw. Example: Content-Length 1048576, then a 4096-byte chunk, gives report(4096, 1048576).
    content_length = has_header(response.headers(), "Content-Length")
                         ? boost::lexical_cast<uint64_t>(find_header(response.headers(), "Content-Length"))
                         : 0;
}

void downloader_t::response_data_received(const std::vector<char>& chunk, boost::system::error_code& ec)
{
    // The chunk is counted before the signal is raised, so the progress slot already sees it.
    received_length_ += chunk.size();
    on_data_received(chunk, ec);
}

void downloader_t::response_finished(const boost::system::error_code& ec)
{
    on_finished(ec);
}

void downloader_t::call_progress_handler(sys::progress_handler_t& progress)
{
    progress.report(static_cast<double>(received_length_), static_cast<double>(content_length));
}

// Both the writer and the progress report hang on this signal, so an override that does not raise
// it stops both.
void downloader_t::on_data_received(const std::vector<char>& chunk, boost::system::error_code& ec)
{
    data_received_signal(*this, chunk, ec);
}

void downloader_t::on_finished(const boost::system::error_code& ec)
{
    finished_signal(*this, ec);
}

} // namespace upd
