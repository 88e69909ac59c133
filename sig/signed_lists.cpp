/*
 * Checks the shape of mirror-list and version-list bodies, settles which line break ends them, and
 * appends a signature line made by sign_data over exactly the bytes that precede it. The helpers
 * only report positions and lengths and never throw; the two signing functions turn a failed check
 * into a std::runtime_error naming the rule.
 */
#include "signed_lists.h"

#include <cctype>
#include <stdexcept>

namespace sig {

namespace {

const std::string begin_marker = "[TavikUpdateList]";
const std::string end_marker = "[TavikUpdateListEnd]";

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Length of the version list's line break at pos (CR LF, LF, CR or FF), 0 when
// there is none. A CR before an LF is always the pair.
std::string::size_type line_break_at(const std::string& text, std::string::size_type pos)
{
    if (pos >= text.size())
        return 0;
    // CR LF is tested before a lone CR, so the pair counts as one break of length 2.
    if (text.compare(pos, 2, "\r\n") == 0)
        return 2;
    return text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\f' ? 1 : 0;
}

// Position after the number line ("[", digits, "]", a line break) at pos, or
// npos when there is none.
std::string::size_type after_number_line(const std::string& body, std::string::size_type pos)
{
    // For "[12]\r\n" at pos 0, end stops at 3 (the ']'), the break has length 2, and 6 is
    // returned. "[]" or a missing break gives npos.
    if (pos >= body.size() || body[pos] != '[')
        return std::string::npos;
    std::string::size_type end = pos + 1;
    while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end])))
        ++end;
    if (end == pos + 1 || end >= body.size() || body[end] != ']')
        return std::string::npos;
    const std::string::size_type line_break = line_break_at(body, end + 1);
    return line_break ? end + 1 + line_break : std::string::npos;
}

} // namespace

std::string sign_msl(const dsa_key_t& key, std::string body)
{
    unsigned line_number = 0;
    // Lines split at CR or LF. A CR LF pair leaves an empty line between its two characters, and
    // that empty line passes the check.
    for (std::string::size_type begin = 0; begin < body.size();) {
        ++line_number;
        std::string::size_type end = body.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = body.size();
        // When fewer than four characters remain, compare checks only those, so "url" alone is
        // rejected.
        if (end != begin && body.compare(begin, 4, "url=") != 0)
            throw std::runtime_error("mirror list line " + std::to_string(line_number) +
                                     " is neither empty nor a url= line: " + body.substr(begin, end - begin));
        begin = end + 1;
    }
    // A body that ends in CR is left as it is. Only a body with no break at the end gets LF.
    if (!body.empty() && body.back() != '\n' && body.back() != '\r')
        body += '\n';
    // The signature covers the body, including any break added above, but not the sign= line.
    const std::string signature = sign_data(key, body.data(), body.size());
    return body + "sign=" + signature + "\n";
}

std::string sign_lst(const dsa_key_t& key, std::string body)
{
    const std::string::size_type begin_break = line_break_at(body, begin_marker.size());
    if (body.compare(0, begin_marker.size(), begin_marker) != 0 || !begin_break)
        throw std::runtime_error("version list: the first line must be " + begin_marker);
    // data_begin is the first position after the number line, where the file lines start.
    const std::string::size_type data_begin = after_number_line(body, begin_marker.size() + begin_break);
    if (data_begin == std::string::npos)
        throw std::runtime_error("version list: the second line must be the list's number in brackets, such as [1]");

    std::string line_break;
    // The break found here is repeated after the blank line, the "[Signature]" line and the
    // "Signature=" line.
    for (const char* candidate : {"\r\n", "\n", "\r", "\f"})
        if (ends_with(body, end_marker + candidate)) {
            line_break = candidate;
            break;
        }
    if (line_break.empty()) {
        if (!ends_with(body, end_marker))
            throw std::runtime_error("version list: the last line must be " + end_marker +
                                     " (followed by one line break at most)");
        line_break = "\n";
        body += line_break;
    }
    // The left side is where the end marker starts. If it starts at or before data_begin, for
    // example with "[1]\n" followed directly by the end marker, no file line lies between them.
    if (body.size() - line_break.size() - end_marker.size() <= data_begin)
        throw std::runtime_error("version list: no file lines between the number line and " + end_marker);

    const std::string signature = sign_data(key, body.data(), body.size());
    // The signature covers the body through the end marker's break. The blank line and the
    // signature lines are outside it.
    return body + line_break + "[Signature]" + line_break + "Signature=" + signature + line_break;
}

} // namespace sig
