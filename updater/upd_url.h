// URL value of the HTTP transfer: scheme, host, port and path, nothing more.
#pragma once

#include <cstdint>
#include <string>

namespace upd {

// User information and IPv6 literals are not recognised; query and fragment
// stay in the path. The path is stored without the "/" that follows the host.
class url_t {
public:
    url_t() = default;
    url_t(const std::string& text);
    url_t(const char* text);
    // A mirror base joined with a file name; an empty base gives an empty URL.
    url_t(std::string base, const std::string& relative);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    const std::string& path() const { return path_; }

    void clear();
    void parse(const std::string& text);
    std::string str() const;

    bool operator==(const url_t& other) const;
    bool operator!=(const url_t& other) const { return !(*this == other); }

private:
    std::string scheme_;
    std::string host_;
    uint16_t port_ = 0;
    std::string path_;
};

} // namespace upd
