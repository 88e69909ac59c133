/*
 * Builds and reads HTTP/1.x message heads: header lists are kept as ordered name/value pairs with
 * exact-name lookup, request and response heads are rendered as CR LF text, and a state machine
 * reads a response head out of successive buffers. parse hands each chunk to consume, which caps
 * it at the head size limit, skips white space where the state allows it, and lets read_state pick
 * the reader for the current state. end_step then moves to the next state in the enum's order. The
 * partial token, state and byte count persist between calls until reset.
 */
#include "upd_http.h"

#include <algorithm>
#include <cstdint>

#include "upd_utils.h"

namespace upd {

namespace {

// The order matters because next_state moves to state_ + 1: literal, major digits, dot, minor
// digits, status code, reason phrase, then header lines until the empty one.
enum {
    state_start_literal = 0,
    state_version_major,
    state_version_dot,
    state_version_minor,
    state_status_code,
    state_reason_phrase,
    state_header_lines,
    state_complete,
    state_malformed
};

// A number may have one digit more than a 32-bit value needs, so that a value
// just beyond the range is clamped rather than refused.
const std::size_t max_number_length = 11;

// Between the version and the status code only blanks may stand: a line
// break there would let the status line run on.
template <typename It>
It skip_blanks(It begin, It end)
{
    while (begin != end && (*begin == ' ' || *begin == '\t'))
        ++begin;
    return begin;
}

bool same_name(const std::pair<std::string, std::string>& header, const std::string& name)
{
    // Names compare case-sensitively, so a list holding "content-type" gives no match for
    // "Content-Type".
    return header.first == name;
}

void append_header_lines(const header_list_t& headers, std::string& text)
{
    for (const auto& header : headers)
        text += header.first + ": " + header.second + "\r\n";
    // The empty line ends the head, so a list with no pairs still adds one CR LF after the start
    // line.
    text += "\r\n";
}

std::string version_text(http_version_t version)
{
    // For the default version 1.1 this gives "HTTP/1.1".
    return "HTTP/" + std::to_string(version.first) + "." + std::to_string(version.second);
}

} // namespace

void add_header(header_list_t& list, const std::string& name, const std::string& value)
{
    list.emplace_back(name, value);
}

void add_headers(header_list_t& list, const header_list_t& other)
{
    list.insert(list.end(), other.begin(), other.end());
}

const std::string& find_header(const header_list_t& list, const std::string& name)
{
    // Returning a reference needs an object that outlives the call; this one is shared by every
    // lookup that finds nothing.
    static const std::string none;
    for (const auto& header : list)
        if (same_name(header, name))
            return header.second;
    return none;
}

bool has_header(const header_list_t& list, const std::string& name)
{
    return std::any_of(list.begin(), list.end(), [&](const auto& h) { return same_name(h, name); });
}

std::vector<std::string> find_headers(const header_list_t& list, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& header : list)
        if (same_name(header, name))
            values.push_back(header.second);
    return values;
}

void remove_header(header_list_t& list, const std::string& name)
{
    // Only the first matching pair is removed; later duplicates stay.
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& h) { return same_name(h, name); });
    if (it != list.end())
        list.erase(it);
}

std::size_t remove_headers(header_list_t& list, const std::string& name)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& h) { return same_name(h, name); }),
               list.end());
    // Example: with three pairs, two of them named "Via", removing "Via" returns 1.
    return list.size();
}

void clear_headers(header_list_t& list)
{
    list.clear();
}

std::string http_request_t::str() const
{
    // An empty URI is sent as "/", so GET with no URI and the default version starts with "GET /
    // HTTP/1.1" and CR LF.
    std::string text = method_ + " " + (uri_.empty() ? std::string("/") : uri_) + " " + version_text(version()) + "\r\n";
    append_header_lines(headers_, text);
    return text;
}

std::string http_response_t::str() const
{
    std::string text = version_text(version()) + " " + std::to_string(status_) + " " + reason_ + "\r\n";
    append_header_lines(headers_, text);
    return text;
}

const std::string http_response_parser_t::response_start = "HTTP/";

int http_response_parser_t::parse(const std::vector<char>& buffer, std::size_t& consumed)
{
    consumed = 0;
    // A finished or broken parser takes no more bytes and repeats its result until reset, with
    // consumed left at zero.
    if (state_ == state_complete)
        return parse_complete;
    if (state_ == state_malformed)
        return parse_malformed;

    int result = parse_more;
    const iterator begin = buffer.begin();
    const iterator end = buffer.end();
    iterator pos = begin;
    // Each consume call does at most one state's step. end_step turns a finished step into
    // parse_more unless the whole head is done, so the loop walks through several states within
    // one buffer.
    while (pos != end) {
        pos = consume(pos, end, result);
        if (pos == end)
            break;
        // The bytes from pos on stay with the caller; after a complete head they are what follows
        // the empty line.
        if (result != parse_more) {
            consumed = static_cast<std::size_t>(pos - begin);
            return result;
        }
    }
    // Reached when the buffer ran out during a step: every byte counts as consumed, and the last
    // step's result is returned.
    consumed = static_cast<std::size_t>(pos - begin);
    return result;
}

void http_response_parser_t::reset()
{
    response_ = http_response_t();
    head_size_ = 0;
    // Forced, so the token and the white-space flag are reset even when the state already is
    // state_start_literal.
    set_state(state_start_literal, true);
}

http_response_parser_t::iterator http_response_parser_t::consume(iterator pos, iterator end, int& result)
{
    // The readers see no byte beyond the head's limit: a head still going on
    // there is malformed whatever its lines look like.
    const iterator first = pos;
    // Example: with head_size_ at max_head_size - 10 and 100 bytes offered, limit lies 10 bytes
    // in. Once head_size_ reaches the maximum, allowed is 0 and any further byte is beyond the
    // limit.
    const std::size_t allowed = std::min(static_cast<std::size_t>(end - pos), max_head_size - head_size_);
    const iterator limit = pos + static_cast<std::ptrdiff_t>(allowed);
    if (skip_white_space_)
        pos = state_ == state_status_code ? skip_blanks(pos, limit) : skip_spaces(pos, limit);
    pos = read_state(pos, limit, result);
    // Counted from first, so skipped white space counts toward the limit as well as token bytes.
    head_size_ += static_cast<std::size_t>(pos - first);
    // A reader that still wants bytes at limit while the chunk holds more means the head exceeds
    // max_head_size; when limit equals end the chunk simply ran out.
    if (result == parse_more && pos == limit && limit != end)
        result = parse_malformed;
    end_step(result);
    return pos;
}

http_response_parser_t::iterator http_response_parser_t::read_state(iterator pos, iterator end, int& result)
{
    switch (state_) {
    case state_start_literal:
        pos = read_literal(pos, end, result);
        break;
    case state_version_major:
    case state_version_minor:
    case state_status_code:
        pos = read_number(pos, end, result);
        break;
    case state_version_dot:
        pos = read_dot(pos, end, result);
        break;
    case state_reason_phrase:
    case state_header_lines:
        pos = read_line(pos, end, result);
        break;
    default:
        // Reached only in state_complete or state_malformed, which parse filters out before any
        // step.
        result = state_ == state_complete ? parse_complete : parse_malformed;
    }
    return pos;
}

http_response_parser_t::iterator http_response_parser_t::read_literal(iterator pos, iterator end, int& result)
{
    // The literal may be split over chunks; token_ keeps the bytes seen so far until as many as
    // response_start holds are collected.
    while (token_.size() < response_start.size()) {
        if (pos == end) {
            result = parse_more;
            return pos;
        }
        token_ += *pos++;
    }
    to_upper(token_);
    // Compared after to_upper has been applied to the collected bytes; any other bytes make the
    // head malformed.
    result = token_ == response_start ? parse_complete : parse_malformed;
    return pos;
}

http_response_parser_t::iterator http_response_parser_t::read_number(iterator pos, iterator end, int& result)
{
    for (; pos != end; ++pos) {
        // The first non-digit ends the number but is not consumed, so the next state sees it. For
        // "1.1" the dot ends the major number and read_dot then takes it.
        if (!is_digit(*pos)) {
            if (token_.empty()) {
                result = parse_malformed;
                return pos;
            }
            // Clamping at INT32_MAX keeps the value in range for both casts below.
            const long number = std::min<long>(to_int(token_), INT32_MAX);
            if (state_ == state_version_major)
                response_.set_version(static_cast<uint32_t>(number), response_.version().second);
            else if (state_ == state_version_minor)
                response_.set_version(response_.version().first, static_cast<uint32_t>(number));
            else
                response_.set_status(static_cast<int>(number));
            result = parse_complete;
            return pos;
        }
        // A digit arriving when token_ already holds 11 makes the head malformed, so no longer
        // number is converted.
        if (token_.size() >= max_number_length) {
            result = parse_malformed;
            return pos;
        }
        token_ += *pos;
    }
    result = parse_more;
    return pos;
}

http_response_parser_t::iterator http_response_parser_t::read_dot(iterator pos, iterator end, int& result)
{
    if (pos == end) {
        result = parse_more;
        return pos;
    }
    if (*pos != '.') {
        result = parse_malformed;
        return pos;
    }
    result = parse_complete;
    return ++pos;
}

http_response_parser_t::iterator http_response_parser_t::read_line(iterator pos, iterator end, int& result)
{
    while (pos != end) {
        const unsigned char c = static_cast<unsigned char>(*pos);
        // A CR that does not end the line could end one where a value is
        // passed on (a proxy's challenge goes into the next request): it is
        // refused together with the byte after it.
        if (c == 0 || c >= 128 || (!token_.empty() && token_.back() == '\r' && c != '\n')) {
            result = parse_malformed;
            return pos;
        }
        token_ += static_cast<char>(c);
        ++pos;
        if (c == '\n') {
            // A bare LF, or an LF as a line's first byte, is refused; only CR LF ends a line.
            if (token_.size() < 2 || token_[token_.size() - 2] != '\r') {
                result = parse_malformed;
                return pos;
            }
            // The CR LF is dropped before the line is trimmed and split.
            token_.resize(token_.size() - 2);
            result = complete_line();
            return pos;
        }
    }
    result = parse_more;
    return pos;
}

int http_response_parser_t::complete_line()
{
    // The reason phrase arrives with the blank that followed the status code, because its state
    // does not skip white space; trimming turns " OK" into "OK".
    trim(token_);
    if (state_ == state_reason_phrase) {
        response_.set_reason(token_);
        return parse_complete;
    }
    // The count is checked before the line is looked at. So once 101 pairs are stored, any further
    // line is malformed, the ending empty line included.
    if (response_.headers().size() > max_header_count)
        return parse_malformed;
    // The empty line completes the head; end_step then moves to state_complete.
    if (token_.empty())
        return parse_complete;
    const std::string::size_type colon = token_.find(':');
    if (colon == std::string::npos)
        return parse_malformed;
    std::string name = token_.substr(0, colon);
    std::string value = token_.substr(colon + 1);
    trim(name);
    trim(value);
    add_header(response_.headers(), name, value);
    // Reentering clears token_ for the next header line, and parse_more keeps end_step from
    // advancing the state.
    reenter_state();
    return parse_more;
}

// Example: the status "20" ends one chunk and " 0 OK" starts the next. Keeping the skip would join
// them into 200; clearing it lets the blank end the number at 20.
void http_response_parser_t::end_step(int& result)
{
    // Once a token has begun, white space at the start of the next chunk belongs to it.
    if (skip_white_space_ && !token_.empty())
        skip_white_space_ = false;
    if (result == parse_complete) {
        next_state();
        if (state_ != state_complete)
            result = parse_more;
    } else if (result == parse_malformed) {
        set_state(state_malformed, false);
    }
}

void http_response_parser_t::set_state(int state, bool forced)
{
    // Without forced, a repeated state keeps its token; reset and reenter_state force the
    // clearing.
    if (state == state_ && !forced)
        return;
    state_ = state;
    token_.clear();
    switch (state) {
    case state_version_major:
    case state_version_dot:
    case state_version_minor:
    case state_reason_phrase:
    case state_header_lines:
        // In these states the next byte belongs to the token. A blank before a version digit or
        // the dot is malformed, and one before a reason or header line is kept and later trimmed.
        skip_white_space_ = false;
        break;
    default:
        // The start literal and the status code skip leading white space; in complete and
        // malformed it no longer matters.
        skip_white_space_ = true;
    }
}

} // namespace upd
