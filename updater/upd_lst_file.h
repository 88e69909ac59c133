// Version list: the signed list a mirror serves of a zone's files with their
// SHA-256 digests, and the masks of local files that may be removed.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace upd {

class lst_file_t {
public:
    // Accepts or refuses the whole list: a refused list is logged at Debug,
    // thrown as boost::system::system_error with EC_BAD_LST_FILE, and leaves the
    // object unchanged.
    void parse(const std::vector<char>& data);

    // File name to digest bytes, in ascending name order.
    const std::map<std::string, std::string>& files() const { return digests; }
    bool has(const std::string& name) const;
    // Whether a local file name matches one of the masks (fnmatch, FNM_NOESCAPE).
    bool masked(const std::string& name) const;
    // The digest bytes listed for name; empty when it is not listed.
    std::string value(const std::string& name) const;

private:
    std::map<std::string, std::string> digests;
    std::vector<std::string> masks;
};

} // namespace upd
