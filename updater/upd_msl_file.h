// Mirror list: a local signed text file naming the base URLs of a zone's mirrors.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace upd {

class msl_file_t {
public:
    // Reads, parses and verifies the file. Every failure is logged and thrown
    // as the bare value nx::EC_BAD_MSL_FILE.
    void load(const std::string& path);
    // Throws std::runtime_error "invalid format" or "invalid signature".
    void parse(const std::vector<char>& data);
    // False for a line of no known kind.
    bool process_line(std::string& line, std::string& signature);
    void add_url(std::string& line);
    void set_signature(std::string& line, std::string& signature);
    // The mirrors in random order (C library rand).
    std::vector<std::string> urls() const;
    void clear();

    static const std::string url_line_begin;
    static const std::string sign_line_begin;

private:
    std::set<std::string> url_set;
};

} // namespace upd
