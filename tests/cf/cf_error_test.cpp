/*
 * Tests the error helpers built on the nx.Error protobuf enum. They cover the boost error category
 * that names its values, the mapping of errno values, boost codes and exceptions onto the enum,
 * and exception texts with a leading boost:: path removed. They also cover enum display names,
 * option-name spelling, and cf_lex_map_t, whose keys match regardless of case and underscores.
 * Most tests run a table of cases and stream the failing input after the expectation.
 */
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "configd_update_ipc.pb.h"
#include "proxy.pb.h"

namespace bs = boost::system;

TEST(ErrorCategory, MessageOfAnyNumber)
{
    // Declared numbers give their text. Any other number, whether negative, large or 12, gives the
    // category name and the number, so message() never fails.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Success"}, {7, "Invalid IPC message size"}, {25, "Not a directrory"},
        {12, "nx.Error 12"}, {-3, "nx.Error -3"}, {100000, "nx.Error 100000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proto_error_category().message(c.first), c.second) << c.first;
    EXPECT_STREQ(proto_error_category().name(), "nx.Error");
}

TEST(ErrorCategory, CodesCompareByCategoryIdentity)
{
    // Codes compare by number and category object together.
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), make_error_code(nx::EC_NETWORK_ERROR));
    // 25 is EC_NOT_A_DIRECTORY's number in the table above, yet in the system category it is a
    // different code.
    EXPECT_NE(make_error_code(nx::EC_NOT_A_DIRECTORY), bs::error_code(25, bs::system_category()));
    EXPECT_NE(make_error_code(nx::EC_NO_SUCH_ENTRY), bs::errc::no_such_file_or_directory);
    // Without an operation text, what() is the bare message. With "send", it is prefixed as "send:
    // ".
    bs::system_error plain(make_error_code(nx::EC_NETWORK_TIMEDOUT));
    EXPECT_STREQ(plain.what(), "Network operation timed out");
    bs::system_error with_op(make_error_code(nx::EC_BAD_MESSAGE_SIZE), "send");
    EXPECT_STREQ(with_op.what(), "send: Invalid IPC message size");
}

TEST(ErrorMapping, ErrorEnumOfCodes)
{
    // errno values map by meaning in both the system and generic categories: ENOENT gives 23 in
    // each, and EACCES and EPERM both give 24. Other errno values and undeclared nx.Error numbers
    // give 125, and an empty code gives 0.
    const struct {
        bs::error_code code;
        int expected;
    } cases[] = {
        {bs::error_code(EACCES, bs::system_category()), 24},
        {bs::error_code(EPERM, bs::system_category()), 24},
        {bs::error_code(ENOENT, bs::generic_category()), 23},
        {bs::error_code(ENOENT, bs::system_category()), 23},
        {bs::error_code(ENOTDIR, bs::system_category()), 25},
        {bs::error_code(EROFS, bs::system_category()), 28},
        {bs::error_code(), 0},
        {bs::error_code(ETIMEDOUT, bs::system_category()), 125},
        {bs::error_code(EIO, bs::system_category()), 125},
        {make_error_code(nx::EC_BAD_LST_FILE), 91},
        {bs::error_code(12, proto_error_category()), 125},
        {bs::error_code(0, proto_error_category()), 0},
        // A declared nx.Error value is kept even where its number is an errno elsewhere.
        {bs::error_code(ENOENT, proto_error_category()), nx::EC_ALREADY_IN_PROGRESS},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_enum_of(c.code), c.expected) << c.code.category().name() << ":" << c.code.value();
}

TEST(ErrorMapping, ExceptionsMapThroughTheirCodes)
{
    // An exception without a code maps to EC_UNEXPECTED_ERROR. filesystem_error and system_error
    // map through their codes.
    EXPECT_EQ(error_enum_of(std::runtime_error("x")), nx::EC_UNEXPECTED_ERROR);
    boost::filesystem::filesystem_error fs("op", "/p", bs::error_code(EROFS, bs::system_category()));
    EXPECT_EQ(error_enum_of(fs), nx::EC_READ_ONLY_FS);
    EXPECT_EQ(error_enum_of(bs::system_error(make_error_code(nx::EC_NETWORK_TIMEDOUT))), nx::EC_NETWORK_TIMEDOUT);

    const bs::error_code from_runtime = error_code_of(std::runtime_error("x"));
    EXPECT_EQ(from_runtime, make_error_code(nx::EC_UNEXPECTED_ERROR));
    EXPECT_EQ(from_runtime.message(), "Unexpected error");
    // A null argument gives the same code as an exception without one.
    EXPECT_EQ(error_code_of(nullptr), make_error_code(nx::EC_UNEXPECTED_ERROR));

    // Existing codes come back unchanged, category included; they are not converted to nx.Error.
    bs::system_error sys(EACCES, bs::system_category(), "open");
    EXPECT_EQ(error_code_of(sys), sys.code());
    EXPECT_EQ(&error_code_of(sys).category(), &bs::system_category());
    EXPECT_EQ(error_code_of(fs), fs.code());
}

TEST(ExceptionText, StripsLeadingBoostNamespaces)
{
    // Only a "boost::" at the very start is removed, together with the name segments after it that
    // end in "::". An empty segment ("boost::::x") or a single colon stops the removal. "Boost::"
    // and a later "boost::" are left as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"boost::filesystem::create_directory: Permission denied", "create_directory: Permission denied"},
        {"boost::asio::ip::resolve: x", "resolve: x"},
        {"boost::", ""},
        {"boost::::x", "::x"},
        {"boost::name without colons", "name without colons"},
        {"boost::name: text", "name: text"},
        {"Boost::x::y", "Boost::x::y"},
        {"see boost::x::y", "see boost::x::y"},
        {"", ""},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) {
        std::runtime_error e(c.first);
        const char* text = exception_text(e);
        EXPECT_EQ(std::string(text), c.second) << c.first;
        // The result points into what(), with no copy, so it is valid only as long as the
        // exception lives.
        EXPECT_GE(text, e.what()); // points into the exception's own text
        EXPECT_LE(text, e.what() + c.first.size());
    }
}

TEST(EnumTexts, LexNameOptionNameAndLookup)
{
    EXPECT_EQ(lex_name(*nx::ErrorCode_descriptor()->FindValueByNumber(0)), "Success");
    EXPECT_EQ(lex_name(*nx::Configd2UpdateMessage_MessageTag_descriptor()->FindValueByNumber(1)), "USE_CONTEXT");
    EXPECT_EQ(lex_name(*nx::Proxy_Type_descriptor()->FindValueByNumber(1)), "PROXY_TYPE_HTTP");
    // enum_text looks a value up by number. An undeclared number, such as 12, comes back as its
    // decimal digits.
    EXPECT_EQ(enum_text(*nx::ErrorCode_descriptor(), 29), "Network error");
    EXPECT_EQ(enum_text(*nx::ErrorCode_descriptor(), 12), "12");

    // option_name capitalises each underscore-separated part and keeps the rest of the part
    // ("mixedCase_y" gives "MixedCaseY"). A doubled underscore leaves one, a leading one is kept,
    // and a trailing one is dropped.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"update_dir", "UpdateDir"}, {"", ""}, {"base_msl_path", "BaseMslPath"},
        {"network_timeout", "NetworkTimeout"}, {"a__b", "A_b"}, {"_x", "_x"}, {"mixedCase_y", "MixedCaseY"},
        {"trailing_", "Trailing"},
    };
    for (const auto& n : names)
        EXPECT_EQ(option_name(n.first), n.second) << n.first;

    // Lookup ignores case and accepts the display text ("network ERROR" gives 29) as well as the
    // value name. Unknown text gives nullptr.
    EXPECT_EQ(enum_by_lex(*nx::ErrorCode_descriptor(), "network ERROR"),
              nx::ErrorCode_descriptor()->FindValueByNumber(29));
    EXPECT_EQ(enum_by_lex(*nx::Proxy_Type_descriptor(), "proxy_type_http"),
              nx::Proxy_Type_descriptor()->FindValueByNumber(1));
    EXPECT_EQ(enum_by_lex(*nx::ErrorCode_descriptor(), "no such text"), nullptr);

    nx::Error error;
    // fill_error stores the code and the exception text with its boost:: path removed. The second
    // call, with an error_code, replaces the code.
    fill_error(error, std::runtime_error("boost::x::broken"));
    EXPECT_EQ(error.code(), nx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(error.what(), "broken");
    fill_error(error, bs::error_code(ENOENT, bs::system_category()));
    EXPECT_EQ(error.code(), nx::EC_NO_SUCH_ENTRY);
}

namespace {

// One line per map: each entry's name, "=[v,w]" for a value list, "{...}" for a
// nested map, entries separated by blanks.
std::string text_of(const cf_lex_map_t& map)
{
    std::string out;
    // Entries come out in insertion order, so the expected strings also pin that order.
    for (const cf_lex_map_t::entry_t& entry : map.entries()) {
        if (!out.empty())
            out += ' ';
        out += entry.name();
        if (entry.values) {
            out += "=[";
            for (std::size_t i = 0; i < entry.values->size(); ++i)
                out += (i ? "," : "") + (*entry.values)[i];
            out += ']';
        }
        if (entry.nested)
            out += '{' + text_of(*entry.nested) + '}';
    }
    return out;
}

cf_lex_map_t two_names(const std::string& first, const std::string& second)
{
    cf_lex_map_t map;
    map.insert(first).values = std::vector<std::string>{"1"};
    // Appends to the first entry's list when the names are equal.
    std::optional<std::vector<std::string>>& values = map.insert(second).values;
    // With distinct names the second entry is new and has no list yet; with equal names the list
    // already holds "1".
    if (!values)
        values.emplace();
    values->push_back("2");
    return map;
}

// base:  a=[1] b=[2]{c=[3]}
cf_lex_map_t merge_base()
{
    cf_lex_map_t map;
    map.insert("a").values = std::vector<std::string>{"1"};
    cf_lex_map_t::entry_t& b = map.insert("b");
    b.values = std::vector<std::string>{"2"};
    b.nested.emplace().insert("c").values = std::vector<std::string>{"3"};
    return map;
}

// what labels a failing case, build makes a fresh map, and expected is text_of of that map.
struct lex_map_case_t {
    const char* what;
    std::function<cf_lex_map_t()> build;
    std::string expected;
};

} // namespace

TEST(LexMap, NamesOrderMergeCopyAndClear)
{
    const std::vector<lex_map_case_t> cases = {
        // Equal names are one entry, kept with its first spelling; unequal names are two.
        {"snake and camel case", [] { return two_names("update_dir", "UpdateDir"); }, "update_dir=[1,2]"},
        {"upper case, no underscores", [] { return two_names("UPDATE_DIR", "updatedir"); }, "UPDATE_DIR=[1,2]"},
        {"underscores anywhere", [] { return two_names("__a_b__", "AB"); }, "__a_b__=[1,2]"},
        {"empty and underscore", [] { return two_names("", "_"); }, "=[1,2]"},
        {"a longer name", [] { return two_names("update_dir", "update_dirs"); }, "update_dir=[1] update_dirs=[2]"},
        {"a hyphen is no underscore", [] { return two_names("update_dir", "update-dir"); },
         "update_dir=[1] update-dir=[2]"},
        {"insertion order kept",
         [] {
             cf_lex_map_t map;
             // "ALPHA" lands on "alpha", so four entries remain, in the order of their first
             // insertion.
             for (const char* name : {"zeta", "alpha", "Mid_Name", "ALPHA", "beta"})
                 map.insert(name);
             return map;
         },
         "zeta alpha Mid_Name beta"},
        {"nested maps and an empty value list",
         [] {
             cf_lex_map_t map;
             cf_lex_map_t& log = map.insert("log").nested.emplace();
             log.insert("path").values = std::vector<std::string>{"/var/log/u"};
             log.insert("level").values.emplace();
             log.insert("syslog").nested.emplace().insert("facility");
             // "Log" and "PATH" find the existing entries, so their nested map and value list
             // already exist and are used without emplace.
             map.insert("Log").nested->insert("PATH").values->push_back("/tmp/u");
             return map;
         },
         "log{path=[/var/log/u,/tmp/u] level=[] syslog{facility}}"},
        {"merge adds and replaces",
         [] {
             // Merging matches names regardless of case and keeps this side's spelling ("b", not
             // "B"). Values from other replace this side's, nested maps merge recursively, and new
             // names are appended.
             cf_lex_map_t map = merge_base();
             cf_lex_map_t other;
             cf_lex_map_t::entry_t& b = other.insert("B");
             b.values = std::vector<std::string>{"20"};
             b.nested.emplace().insert("C").values = std::vector<std::string>{"30"};
             b.nested->insert("d").values = std::vector<std::string>{"4"};
             other.insert("e").values = std::vector<std::string>{"5"};
             // An entry without values keeps this side's; its nested map is added.
             other.insert("A").nested.emplace().insert("f");
             map.merge(other);
             return map;
         },
         "a=[1]{f} b=[20]{c=[30] d=[4]} e=[5]"},
        {"merge with itself",
         [] {
             cf_lex_map_t map = merge_base();
             // Merging a map into itself leaves it unchanged.
             map.merge(map);
             return map;
         },
         "a=[1] b=[2]{c=[3]}"},
        {"merge of a part of itself",
         [] {
             cf_lex_map_t map = merge_base();
             // A full vector, so that appending "c" moves the entries, its source among them.
             map.insert("x0");
             map.insert("x1");
             // Appends c from b's nested map to the top level. The expected text shows that c and
             // b were both kept intact.
             map.merge(*map.find("b")->nested);
             return map;
         },
         "a=[1] b=[2]{c=[3]} x0 x1 c=[3]"},
        {"a copy leaves its source alone",
         [] {
             cf_lex_map_t source = merge_base();
             // A copy is deep: changes to its value lists, nested maps and entries do not reach
             // the source.
             cf_lex_map_t copy = source;
             copy.find("a")->values->push_back("changed");
             copy.find("b")->nested->find("c")->values->clear();
             copy.find("b")->nested->insert("new");
             copy.insert("added");
             return source;
         },
         "a=[1] b=[2]{c=[3]}"},
        {"a source leaves its copy alone",
         [] {
             cf_lex_map_t source = merge_base();
             cf_lex_map_t copy;
             copy.insert("old");
             // Assignment replaces the existing "old" entry, and later changes to the source,
             // including clear(), leave the copy intact.
             copy = source;
             source.find("b")->nested->find("c")->values->push_back("changed");
             source.find("b")->nested.reset();
             source.clear();
             return copy;
         },
         "a=[1] b=[2]{c=[3]}"},
        {"clearing",
         [] {
             cf_lex_map_t map = merge_base();
             // clear() removes every entry, and the map accepts inserts afterwards.
             map.clear();
             map.insert("b");
             return map;
         },
         "b"},
    };
    for (const lex_map_case_t& c : cases)
        EXPECT_EQ(text_of(c.build()), c.expected) << c.what;

    // Normalisation lower-cases the name and removes underscores; names compare equal when their
    // normalised forms match.
    EXPECT_EQ(normalize_option_name("Base_MSL_Path"), "basemslpath");
    EXPECT_TRUE(option_name_equal("network_timeout", "NetworkTimeout"));
    EXPECT_FALSE(option_name_equal("network_timeout", "NetworkTimeouts"));
    const cf_lex_map_t map = two_names("update_dir", "other");
    ASSERT_NE(map.find("UpdateDir"), nullptr);
    EXPECT_EQ(map.find("UpdateDir")->name(), "update_dir");
    EXPECT_EQ(map.find("missing"), nullptr);
    EXPECT_TRUE(cf_lex_map_t().entries().empty());
}
