/*
 * Parses a URL by peeling parts off a working copy in order: the scheme up to "://", the host up
 * to the first "/", the remainder as the path, then a port split from the host at its first ":".
 * str rebuilds the text from the parts, and equality compares those rebuilt strings.
 */
#include "upd_url.h"

#include <cstdlib>

namespace upd {

namespace {

std::string strip_url_protocol(std::string& text)
{
    static const std::string protocol_delimeter = "://";
    const std::string::size_type pos = text.find(protocol_delimeter);
    // With no "://" the text is left intact and the scheme stays empty, so "host/a" parses with
    // host "host".
    if (pos == std::string::npos)
        return std::string();
    std::string scheme = text.substr(0, pos);
    text.erase(0, pos + protocol_delimeter.size());
    return scheme;
}

std::string strip_url_host(std::string& text)
{
    static const std::string host_delimeter = "/";
    const std::string::size_type pos = text.find(host_delimeter);
    std::string host;
    // With no "/" the whole rest is the host and the path stays empty.
    if (pos == std::string::npos) {
        host.swap(text);
    } else {
        host = text.substr(0, pos);
        text.erase(0, pos + host_delimeter.size());
    }
    return host;
}

std::string strip_url_host_port(std::string& host)
{
    static const std::string port_delimeter = ":";
    const std::string::size_type pos = host.find(port_delimeter);
    if (pos == std::string::npos)
        return std::string();
    std::string port = host.substr(pos + port_delimeter.size());
    host.erase(pos);
    return port;
}

// strtol's clamping to the 32-bit range, then the low 16 bits: no port text is
// ever refused, it only selects a port.
uint16_t port_number(const std::string& text)
{
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 2147483647L)
        value = 2147483647L;
    else if (value < -2147483647L - 1)
        value = -2147483647L - 1;
    // Examples: "70000" gives 70000 & 0xffff = 4464, "-1" gives 65535, and non-numeric text gives
    // 0, which str() then omits.
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) & 0xffffu);
}

} // namespace

url_t::url_t(const std::string& text)
{
    parse(text);
}

url_t::url_t(const char* text)
{
    if (text)
        parse(text);
}

url_t::url_t(std::string base, const std::string& relative)
{
    if (base.empty())
        return;
    if (base.back() != '/')
        base += '/';
    parse(base + relative);
}

void url_t::clear()
{
    scheme_.clear();
    host_.clear();
    port_ = 0;
    path_.clear();
}

void url_t::parse(const std::string& text)
{
    clear();
    if (text.empty())
        return;
    std::string rest = text;
    scheme_ = strip_url_protocol(rest);
    host_ = strip_url_host(rest);
    path_.swap(rest);
    const std::string port = strip_url_host_port(host_);
    if (!port.empty())
        port_ = port_number(port);
}

std::string url_t::str() const
{
    std::string text;
    if (!scheme_.empty())
        text += scheme_ + "://";
    text += host_;
    // Port 0 means none, so an explicit ":0" is dropped on output.
    if (port_ != 0)
        text += ":" + std::to_string(port_);
    if (!path_.empty())
        text += "/" + path_;
    return text;
}

bool url_t::operator==(const url_t& other) const
{
    return this == &other || str() == other.str();
}

} // namespace upd
