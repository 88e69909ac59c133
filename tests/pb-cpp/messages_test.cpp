/*
 * Pins the generated protobuf types of several schemas against fixed expectations. It covers which
 * ErrorCode numbers exist and their display text from the lex option, and the LexHint range. It
 * checks the exact bytes of update-to-configd messages and which configd-to-update inputs parse,
 * given required fields and enum checks. It checks UpdateConfig defaults and how unknown fields
 * are kept, and the cache file layout. hex turns serialized bytes into comparable text, and lex_of
 * reads an enum value's option. The tests share no state.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "annotation.pb.h"
#include "configd_update_ipc.pb.h"
#include "error.pb.h"
#include "support/bytes.h"
#include "upd_cache.pb.h"
#include "update_config.pb.h"

namespace {

using tavik_test::bytes;

// Each byte becomes two uppercase hex digits, with one space between bytes and none at the end.
// For example, bytes 0x08 and 0x02 give "08 02".
std::string hex(const std::string& s)
{
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string lex_of(int number)
{
    const auto* v = nx::ErrorCode_descriptor()->FindValueByNumber(number);
    return v ? v->options().GetExtension(nx::lex) : std::string("<none>");
}

} // namespace

TEST(ErrorCodeSchema, DeclaresExactlyTheSuiteValues)
{
    // Every number in -5..200 is probed with IsValid. The nine ranges hold 12+13+6+11+3+5+2+7+1 =
    // 60 numbers. Since value_count is also 60, no declared value lies outside the probed window.
    std::vector<int> valid;
    for (int n = -5; n <= 200; ++n)
        if (nx::ErrorCode_IsValid(n))
            valid.push_back(n);
    std::vector<int> expected;
    auto range = [&](int a, int b) {
        for (int n = a; n <= b; ++n)
            expected.push_back(n);
    };
    range(0, 11);
    range(20, 32);
    range(40, 45);
    range(60, 70);
    range(80, 82);
    range(90, 94);
    range(97, 98);
    range(102, 108);
    range(125, 125);
    EXPECT_EQ(valid, expected);
    EXPECT_EQ(nx::ErrorCode_descriptor()->value_count(), 60);
}

TEST(ErrorCodeSchema, EveryValueHasItsDisplayText)
{
    // Each declared number is paired with its exact text. The size assertion ties this table to
    // the 60 values counted above.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Success"}, {1, "Error on monitor channel"}, {2, "Operation is already in progress"},
        {3, "Operation is in pending state"}, {4, "Interrupted by user"}, {5, "Operation canceled"},
        {6, "Link disconnected"}, {7, "Invalid IPC message size"}, {8, "Invalid IPC message format"},
        {9, "Not ready"}, {10, "Component is not installed"}, {11, "Unexpected IPC message"},
        {20, "Path must be absolute"}, {21, "Not enough memory to compelete operation"}, {22, "IO error"},
        {23, "No such file or directory"}, {24, "Permission denied"}, {25, "Not a directrory"},
        {26, "Data file corrupted"}, {27, "File already exists"}, {28, "Read-only file system"},
        {29, "Network error"}, {30, "Not a drive"}, {31, "Unexpected EOF"}, {32, "File was changed"},
        {40, "Virus base corrupted"}, {41, "Non-supported virus base version"}, {42, "Empty virus base"},
        {43, "Object cannot be cured"}, {44, "Non-supported virus base combination"}, {45, "Scan limit reached"},
        {60, "Invalid argument"}, {61, "Invalid operation"}, {62, "Superuser privileges required"},
        {63, "Not allowed in central protection mode"}, {64, "Non-supported OS"}, {65, "Feature not implemented"},
        {66, "Unknown option"}, {67, "Unknown section"}, {68, "Invalid option value"}, {69, "Invalid state"},
        {70, "Only one value allowed"}, {80, "Record not found"}, {81, "Record is in process now"},
        {82, "File has already been quarantined"}, {90, "Invalid MSL file"}, {91, "Invalid LST file"},
        {92, "Invalid compressed file"}, {93, "Proxy authentication error"}, {94, "No update servers available"},
        {97, "Network operation timed out"}, {98, "Invalid checksum"}, {102, "Invalid configuration"},
        {103, "Idle state"}, {104, "Invalid executable file"}, {105, "Invalid core engine file"},
        {106, "No virus bases"}, {107, "Process terminated by signal"}, {108, "Unexpected process termination"},
        {125, "Unexpected error"},
    };
    ASSERT_EQ(cases.size(), 60u);
    for (const auto& c : cases)
        EXPECT_EQ(lex_of(c.first), c.second) << c.first;
}

TEST(ErrorCodeSchema, LexHintRangeAndUnknownHintGoesToUnknownFields)
{
    // Among the sampled numbers, 0 to 3 and 10 to 12 are valid LexHint values, and -1, 4, 9 and 13
    // are not.
    for (int n : {0, 1, 2, 3, 10, 11, 12})
        EXPECT_TRUE(nx::LexHint_IsValid(n)) << n;
    for (int n : {-1, 4, 9, 13})
        EXPECT_FALSE(nx::LexHint_IsValid(n)) << n;

    google::protobuf::FieldOptions options;
    ASSERT_TRUE(options.ParseFromString(bytes({0x88, 0xB5, 0x18, 0x04}))); // field 50001, varint 4
    // 4 is not a valid LexHint, so parsing does not set the extension. The field is kept as the
    // one unknown field instead.
    EXPECT_FALSE(options.HasExtension(nx::hint));
    EXPECT_EQ(options.unknown_fields().field_count(), 1);
}

TEST(MonitorMessages, EncodeExactly)
{
    nx::Update2ConfigdMessage install;
    install.set_tag(nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
    // mutable_install alone marks the submessage present, so it is written with length zero even
    // though it has no fields.
    install.mutable_install();
    EXPECT_EQ(hex(install.SerializeAsString()), "08 02 22 00");

    nx::Update2ConfigdMessage check;
    check.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    check.mutable_check()->set_bytes_to_check(1000);
    // An explicitly set zero is still on the wire, because presence, not value, decides what
    // proto2 writes. 1000 encodes as the varint E8 07: the low seven bits 0x68 with the
    // continuation bit set give E8, then the remaining 7 gives 07.
    check.mutable_check()->set_bytes_checked(0);
    EXPECT_EQ(hex(check.SerializeAsString()), "08 01 12 05 08 E8 07 10 00");

    nx::Update2ConfigdMessage last;
    last.set_tag(nx::Update2ConfigdMessage::MY_PROGRESS_NOTIFICATION);
    last.mutable_download()->set_files_to_process(2);
    last.mutable_download()->set_files_processed(2);
    EXPECT_EQ(hex(last.SerializeAsString()), "08 01 1A 04 08 02 10 02");

    nx::Update2ConfigdMessage placed;
    placed.set_tag(nx::Update2ConfigdMessage::INSTALL_UPDATES_REQUEST);
    // Repeated and nested items come out in field order: the to_place item with source and
    // destination, then to_remove, then up_to_date.
    auto* item = placed.mutable_install()->add_to_place();
    item->set_source("s");
    item->set_destination("d");
    placed.mutable_install()->add_to_remove("r");
    placed.mutable_install()->add_up_to_date("u");
    EXPECT_EQ(hex(placed.SerializeAsString()), "08 02 22 0E 0A 06 0A 01 73 12 01 64 12 01 72 1A 01 75");
}

TEST(MonitorMessages, DecodeCompletenessAndUnknownFields)
{
    struct Case {
        const char* what;
        std::string wire;
        bool parses;
    };
    // In proto2, an enum number not in its enum is moved to unknown fields. So tag 0, tag 3 and
    // error code 12 leave the required field unset, and the parse fails. A field number the schema
    // does not know, such as 7, is skipped.
    const std::vector<Case> cases = {
        {"use context", bytes({0x08, 0x01}), true},
        {"install response without error", bytes({0x08, 0x02}), true},
        {"no tag", bytes({}), false},
        {"tag 0", bytes({0x08, 0x00}), false},
        {"tag 3", bytes({0x08, 0x03}), false},
        {"unknown field 7 ignored", bytes({0x08, 0x01, 0x38, 0x05}), true},
        {"error without code", bytes({0x08, 0x02, 0x22, 0x02, 0x12, 0x00}), false},
        {"error with undeclared code 12", bytes({0x08, 0x02, 0x22, 0x02, 0x08, 0x0C}), false},
        {"error code 29", bytes({0x08, 0x02, 0x22, 0x02, 0x08, 0x1D}), true},
        // config { proxy { host "h" port 1 } }: the proxy lacks its type
        {"proxy without type", bytes({0x08, 0x01, 0x12, 0x07, 0x32, 0x05, 0x12, 0x01, 0x68, 0x18, 0x01}), false},
        // config { log { facility DAEMON } }: the log lacks its type
        {"log without type", bytes({0x08, 0x01, 0x12, 0x04, 0x12, 0x02, 0x10, 0x01}), false},
    };
    for (const auto& c : cases) {
        // Each case gets a new message so that nothing from an earlier parse carries over.
        nx::Configd2UpdateMessage m;
        EXPECT_EQ(m.ParseFromString(c.wire), c.parses) << c.what;
    }
}

TEST(ConfigurationSchema, EmptyConfigReadsDefaults)
{
    nx::UpdateConfig config;
    // Empty input is a valid message. Every getter then returns the schema default, and reading an
    // unset submessage such as actual_log or proxy returns its default instance.
    ASSERT_TRUE(config.ParseFromString(""));
    EXPECT_EQ(config.log_level(), nx::LOG_LEVEL_DEBUG);
    EXPECT_EQ(config.actual_log().type(), nx::Log::SYSLOG);
    EXPECT_EQ(config.actual_log().facility(), nx::Log::DAEMON);
    EXPECT_FALSE(config.actual_log().has_ident());
    EXPECT_EQ(config.proxy().type(), nx::Proxy::PROXY_TYPE_NONE);
    EXPECT_FALSE(config.base_installed());
    EXPECT_EQ(config.update_dir(), "");
    EXPECT_EQ(config.excluded_files().item_size(), 0);
}

TEST(ConfigurationSchema, OutOfRangeEnumsAndUnknownFieldsSurviveCopy)
{
    // log_level 7, an unknown field 999 (varint 1), and version_installed = true
    const std::string wire = bytes({0x08, 0x07, 0xB8, 0x3E, 0x01, 0xE8, 0x44, 0x01});
    nx::UpdateConfig config;
    ASSERT_TRUE(config.ParseFromString(wire));
    // 7 is outside the log level enum, so it goes to unknown fields. has_log_level is false and
    // the getter falls back to the default. Together with field 999 that makes two unknown fields.
    // The copy keeps both and serializes to the same bytes as the original.
    EXPECT_FALSE(config.has_log_level());
    EXPECT_EQ(config.log_level(), nx::LOG_LEVEL_DEBUG);
    EXPECT_TRUE(config.version_installed());
    EXPECT_FALSE(config.version_update_enabled());

    nx::UpdateConfig copy(config);
    EXPECT_EQ(copy.unknown_fields().field_count(), 2);
    EXPECT_EQ(copy.SerializeAsString(), config.SerializeAsString());
}

TEST(CacheSchema, FileLayout)
{
    upd::Cache empty;
    EXPECT_EQ(empty.SerializeAsString(), "");
    ASSERT_TRUE(empty.ParseFromString(""));

    upd::FileCrc* crc = empty.add_crcs();
    crc->set_path("p");
    crc->set_dev(1);
    crc->set_ino(2);
    crc->set_ctime(static_cast<uint64_t>(int64_t{-1}));
    crc->set_sha256("h");
    const std::string wire = empty.SerializeAsString();
    EXPECT_EQ(hex(wire), "0A 15 0A 01 70 10 01 18 02 20 FF FF FF FF FF FF FF FF FF 01 32 01 68");

    upd::Cache back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(static_cast<int64_t>(back.crcs(0).ctime()), -1);

    // Fields in another order, plus an unknown field 5: same record.
    const std::string shuffled = bytes({0x0A, 0x0E, 0x32, 0x01, 'h', 0x20, 0x03, 0x18, 0x02, 0x10, 0x01,
                                        0x28, 0x09, 0x0A, 0x01, 'p'});
    // Field order in the wire does not matter, and the unknown field 5 is skipped, so the record
    // reads the same.
    upd::Cache other;
    ASSERT_TRUE(other.ParseFromString(shuffled));
    EXPECT_EQ(other.crcs(0).path(), "p");
    EXPECT_EQ(other.crcs(0).ctime(), 3u);

    // A record without its digest spoils the whole file.
    const std::string missing = wire + bytes({0x0A, 0x09, 0x0A, 0x01, 'q', 0x10, 0x01, 0x18, 0x02, 0x20, 0x03});
    upd::Cache broken;
    // A valid first record does not save the parse: the broken second one makes ParseFromString
    // return false for the whole input.
    EXPECT_FALSE(broken.ParseFromString(missing));
}
