#include "signed_lists.h"

#include <stdexcept>

namespace sig {

namespace {

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string sign_msl(const dsa_key_t& key, std::string body)
{
    for (std::string::size_type begin = 0; begin < body.size();) {
        std::string::size_type end = body.find_first_of("\r\n", begin);
        if (end == std::string::npos)
            end = body.size();
        if (end != begin && body.compare(begin, 4, "url=") != 0)
            throw std::runtime_error("mirror list line is not a url= line: " + body.substr(begin, end - begin));
        begin = end + 1;
    }
    if (!body.empty() && body.back() != '\n' && body.back() != '\r')
        body += '\n';
    const std::string signature = sign_data(key, body.data(), body.size());
    return body + "sign=" + signature + "\n";
}

std::string sign_lst(const dsa_key_t& key, std::string body)
{
    static const std::string begin_marker = "[TavikUpdateList]";
    static const std::string end_marker = "[TavikUpdateListEnd]";
    if (body.compare(0, begin_marker.size(), begin_marker) != 0)
        throw std::runtime_error("version list does not start with " + begin_marker);
    std::string line_break;
    for (const char* candidate : {"\r\n", "\n", "\r", "\f"})
        if (ends_with(body, end_marker + candidate)) {
            line_break = candidate;
            break;
        }
    if (line_break.empty()) {
        if (!ends_with(body, end_marker))
            throw std::runtime_error("version list does not end with " + end_marker);
        line_break = "\n";
        body += line_break;
    }
    const std::string signature = sign_data(key, body.data(), body.size());
    return body + line_break + "[Signature]" + line_break + "Signature=" + signature + line_break;
}

} // namespace sig
