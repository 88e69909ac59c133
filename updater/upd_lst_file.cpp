#include "upd_lst_file.h"

#include <fnmatch.h>

#include <boost/xpressive/xpressive_static.hpp>

#include "cf_error.h"
#include "cf_log.h"
#include "upd_utils.h"
#include "verify_signature.h"

namespace upd {

namespace xp = boost::xpressive;

namespace {

using xp::_;
using xp::as_xpr;
using xp::bos;
using xp::eos;
using xp::range;
using xp::s1;
using xp::s2;
using xp::s3;
using xp::set;

typedef std::vector<char>::const_iterator data_iterator;
typedef xp::basic_regex<data_iterator> data_regex;
typedef xp::match_results<data_iterator> data_match;

// A CR followed by an LF is always the pair; it never counts as a break alone.
#define LST_LINE_BREAK (as_xpr("\r\n") | '\n' | ('\r' >> ~xp::before('\n')) | '\f')
#define LST_DIGIT range('0', '9')
#define LST_HEX_DIGIT (set[range('0', '9') | range('a', 'f') | range('A', 'F')])
#define LST_NAME_CHAR (set[range('A', 'Z') | range('a', 'z') | range('0', '9') | '_' | '.'])
#define LST_MASK_CHAR (set[range('A', 'Z') | range('a', 'z') | range('0', '9') | '_' | '.' | '*' | '?'])
#define LST_SPACE (set = ' ', '\t', '\n', '\v', '\f', '\r')

const data_regex& list_pattern()
{
    // Greedy data section: it runs to the last end marker that a valid
    // signature section can follow up to the end of the data.
    static const data_regex pattern =
        bos >> (s1 = "[TavikUpdateList]" >> LST_LINE_BREAK >> '[' >> +LST_DIGIT >> ']' >> LST_LINE_BREAK >>
                     (s2 = +_) >> "[TavikUpdateListEnd]" >> LST_LINE_BREAK) >>
        LST_LINE_BREAK >> "[Signature]" >> LST_LINE_BREAK >> "Signature=" >> (s3 = +LST_HEX_DIGIT) >>
        *LST_SPACE >> eos;
    return pattern;
}

const data_regex& file_line_pattern()
{
    static const data_regex pattern =
        '+' >> (s1 = +LST_NAME_CHAR) >> ", " >> (s2 = +LST_HEX_DIGIT) >> ", " >> (s3 = +LST_DIGIT);
    return pattern;
}

const data_regex& mask_line_pattern()
{
    static const data_regex pattern = '-' >> (s1 = +LST_MASK_CHAR) >> ',' >> *_;
    return pattern;
}

[[noreturn]] void refuse(const std::string& message)
{
    CF_LOG(LOG_DEBUG_LEVEL, message);
    throw boost::system::system_error(make_error_code(nx::EC_BAD_LST_FILE));
}

// Listed names become paths under the download and target directories; the
// grammar keeps "/" out, and these two would leave the directory as they stand.
bool is_directory_name(const std::string& name)
{
    return name == "." || name == "..";
}

} // namespace

void lst_file_t::parse(const std::vector<char>& data)
{
    data_match list;
    if (!xp::regex_match(data.begin(), data.end(), list, list_pattern()))
        refuse("Lst: Invalid file structure");

    const std::string signature(list[3].first, list[3].second);
    if (!verify_signature(&*list[1].first, static_cast<std::size_t>(list[1].length()), signature))
        refuse("Lst: Invalid signature");

    std::map<std::string, std::string> new_digests;
    std::vector<std::string> new_masks;
    const data_iterator section_end = list[2].second;
    for (data_iterator begin = list[2].first;;) {
        data_iterator end = begin;
        while (end != section_end && *end != '\n' && *end != '\r' && *end != '\f')
            ++end;

        data_match line;
        if (xp::regex_match(begin, end, line, file_line_pattern()) && !is_directory_name(line[1].str())) {
            const std::vector<unsigned char> digest = hex_to_bytes(line[2].str());
            new_digests[line[1].str()] = std::string(digest.begin(), digest.end());
        } else if (xp::regex_match(begin, end, line, mask_line_pattern())) {
            new_masks.push_back(line[1].str());
        } else {
            refuse("Lst: Unexpected line '" + std::string(begin, end) + "'");
        }

        if (end == section_end)
            break;
        begin = end + (*end == '\r' && end + 1 != section_end && end[1] == '\n' ? 2 : 1);
        // Bytes after the last break form a line only when there are any.
        if (begin == section_end)
            break;
    }
    if (new_digests.empty())
        refuse("Lst: Empty data section");

    digests.swap(new_digests);
    masks.swap(new_masks);
}

bool lst_file_t::has(const std::string& name) const
{
    return digests.count(name) != 0;
}

bool lst_file_t::masked(const std::string& name) const
{
    for (const std::string& mask : masks)
        if (::fnmatch(mask.c_str(), name.c_str(), FNM_NOESCAPE) == 0)
            return true;
    return false;
}

std::string lst_file_t::value(const std::string& name) const
{
    const auto it = digests.find(name);
    return it == digests.end() ? std::string() : it->second;
}

} // namespace upd
