#include <cerrno>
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
    EXPECT_EQ(make_error_code(nx::EC_NETWORK_ERROR), make_error_code(nx::EC_NETWORK_ERROR));
    EXPECT_NE(make_error_code(nx::EC_NOT_A_DIRECTORY), bs::error_code(25, bs::system_category()));
    EXPECT_NE(make_error_code(nx::EC_NO_SUCH_ENTRY), bs::errc::no_such_file_or_directory);
    bs::system_error plain(make_error_code(nx::EC_NETWORK_TIMEDOUT));
    EXPECT_STREQ(plain.what(), "Network operation timed out");
    bs::system_error with_op(make_error_code(nx::EC_BAD_MESSAGE_SIZE), "send");
    EXPECT_STREQ(with_op.what(), "send: Invalid IPC message size");
}

TEST(ErrorMapping, ErrorEnumOfCodes)
{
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
    EXPECT_EQ(error_enum_of(std::runtime_error("x")), nx::EC_UNEXPECTED_ERROR);
    boost::filesystem::filesystem_error fs("op", "/p", bs::error_code(EROFS, bs::system_category()));
    EXPECT_EQ(error_enum_of(fs), nx::EC_READ_ONLY_FS);
    EXPECT_EQ(error_enum_of(bs::system_error(make_error_code(nx::EC_NETWORK_TIMEDOUT))), nx::EC_NETWORK_TIMEDOUT);

    const bs::error_code from_runtime = error_code_of(std::runtime_error("x"));
    EXPECT_EQ(from_runtime, make_error_code(nx::EC_UNEXPECTED_ERROR));
    EXPECT_EQ(from_runtime.message(), "Unexpected error");
    EXPECT_EQ(error_code_of(nullptr), make_error_code(nx::EC_UNEXPECTED_ERROR));

    bs::system_error sys(EACCES, bs::system_category(), "open");
    EXPECT_EQ(error_code_of(sys), sys.code());
    EXPECT_EQ(&error_code_of(sys).category(), &bs::system_category());
    EXPECT_EQ(error_code_of(fs), fs.code());
}

TEST(ExceptionText, StripsLeadingBoostNamespaces)
{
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
        EXPECT_GE(text, e.what()); // points into the exception's own text
        EXPECT_LE(text, e.what() + c.first.size());
    }
}

TEST(EnumTexts, LexNameOptionNameAndLookup)
{
    EXPECT_EQ(lex_name(*nx::ErrorCode_descriptor()->FindValueByNumber(0)), "Success");
    EXPECT_EQ(lex_name(*nx::Configd2UpdateMessage_MessageTag_descriptor()->FindValueByNumber(1)), "USE_CONTEXT");
    EXPECT_EQ(lex_name(*nx::Proxy_Type_descriptor()->FindValueByNumber(1)), "PROXY_TYPE_HTTP");
    EXPECT_EQ(enum_text(*nx::ErrorCode_descriptor(), 29), "Network error");
    EXPECT_EQ(enum_text(*nx::ErrorCode_descriptor(), 12), "12");

    const std::vector<std::pair<std::string, std::string>> names = {
        {"update_dir", "UpdateDir"}, {"", ""}, {"base_msl_path", "BaseMslPath"},
        {"network_timeout", "NetworkTimeout"}, {"a__b", "A_b"}, {"_x", "_x"}, {"mixedCase_y", "MixedCaseY"},
        {"trailing_", "Trailing"},
    };
    for (const auto& n : names)
        EXPECT_EQ(option_name(n.first), n.second) << n.first;

    EXPECT_EQ(enum_by_lex(*nx::ErrorCode_descriptor(), "network ERROR"),
              nx::ErrorCode_descriptor()->FindValueByNumber(29));
    EXPECT_EQ(enum_by_lex(*nx::Proxy_Type_descriptor(), "proxy_type_http"),
              nx::Proxy_Type_descriptor()->FindValueByNumber(1));
    EXPECT_EQ(enum_by_lex(*nx::ErrorCode_descriptor(), "no such text"), nullptr);

    nx::Error error;
    fill_error(error, std::runtime_error("boost::x::broken"));
    EXPECT_EQ(error.code(), nx::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(error.what(), "broken");
    fill_error(error, bs::error_code(ENOENT, bs::system_category()));
    EXPECT_EQ(error.code(), nx::EC_NO_SUCH_ENTRY);
}
