// HTTP message vocabulary of the updater's client: header lists, request and
// response heads, and the incremental parser of response heads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace upd {

// Insertion order is kept and duplicates are allowed; names compare exactly.
using header_list_t = std::vector<std::pair<std::string, std::string>>;

void add_header(header_list_t& list, const std::string& name, const std::string& value);
void add_headers(header_list_t& list, const header_list_t& other);
// The first value of that name, or an empty string that lives as long as the process.
const std::string& find_header(const header_list_t& list, const std::string& name);
bool has_header(const header_list_t& list, const std::string& name);
std::vector<std::string> find_headers(const header_list_t& list, const std::string& name);
void remove_header(header_list_t& list, const std::string& name);
// Returns the number of pairs left.
std::size_t remove_headers(header_list_t& list, const std::string& name);
void clear_headers(header_list_t& list);

using http_version_t = std::pair<uint32_t, uint32_t>;

class http_request_t {
public:
    const std::string& uri() const { return uri_; }
    const std::string& method() const { return method_; }
    http_version_t version() const { return {major_, minor_}; }
    const header_list_t& headers() const { return headers_; }
    header_list_t& headers() { return headers_; }

    void set_uri(const std::string& uri) { uri_ = uri; }
    void set_method(const std::string& method) { method_ = method; }
    void set_version(uint32_t major, uint32_t minor) { major_ = major; minor_ = minor; }
    void set_headers(const header_list_t& headers) { headers_ = headers; }

    // The head as sent: request line, header lines, empty line, all ended by CR LF.
    std::string str() const;

private:
    std::string uri_;
    std::string method_;
    uint32_t major_ = 1;
    uint32_t minor_ = 1;
    header_list_t headers_;
};

class http_response_t {
public:
    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    http_version_t version() const { return {major_, minor_}; }
    const header_list_t& headers() const { return headers_; }
    header_list_t& headers() { return headers_; }

    void set_status(int status) { status_ = status; }
    void set_reason(const std::string& reason) { reason_ = reason; }
    void set_version(uint32_t major, uint32_t minor) { major_ = major; minor_ = minor; }
    void set_headers(const header_list_t& headers) { headers_ = headers; }

    std::string str() const;

private:
    int status_ = 0;
    std::string reason_;
    uint32_t major_ = 1;
    uint32_t minor_ = 1;
    header_list_t headers_;
};

// Reads a response head from chunks of any size. Bytes after the head are left
// to the caller; a head that breaks the limits or byte classes is malformed,
// and so is a CR or LF anywhere but in the CR LF that ends a line.
class http_response_parser_t {
public:
    enum result_t { parse_complete = 0, parse_more = 1, parse_malformed = 2 };

    // Takes bytes from the front of the buffer and says how many in consumed.
    int parse(const std::vector<char>& buffer, std::size_t& consumed);
    const http_response_t& response() const { return response_; }
    void reset();

    static const std::string response_start;
    // A head, everything before its "HTTP/" included, is malformed once it
    // runs past this many bytes; the limit bounds each of its lines too.
    static constexpr std::size_t max_head_size = 0x100000;
    // The head is malformed when a line arrives after this many header lines.
    static const std::size_t max_header_count = 100;

private:
    using iterator = std::vector<char>::const_iterator;

    iterator consume(iterator pos, iterator end, int& result);
    iterator read_state(iterator pos, iterator end, int& result);
    iterator read_literal(iterator pos, iterator end, int& result);
    iterator read_number(iterator pos, iterator end, int& result);
    iterator read_dot(iterator pos, iterator end, int& result);
    iterator read_line(iterator pos, iterator end, int& result);
    int complete_line();
    void end_step(int& result);
    void set_state(int state, bool forced);
    void next_state() { set_state(state_ + 1, false); }
    void reenter_state() { set_state(state_, true); }

    int state_ = 0;
    bool skip_white_space_ = true;
    std::size_t head_size_ = 0;
    std::string token_;
    http_response_t response_;
};

} // namespace upd
