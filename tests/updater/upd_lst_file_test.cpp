/*
 * Checks the parser of the signed update list. A valid list has a begin marker, a bracketed number
 * line, a data section of "+name, hex digest, number" file lines and "-mask," lines, the end
 * marker, and then a signature section whose hex signature covers everything from the begin marker
 * through the break after the end marker. The helpers build such texts with test::sign_text. parse
 * runs lst_file_t::parse under a Debug log capture and turns each refusal into the one Debug line
 * that explains it. Tables of cases go through run, which compares the name-to-digest map on
 * acceptance.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_error.h"
#include "support/bytes.h"
#include "support/recording_log.h"
#include "support/signed_files.h"
#include "upd_lst_file.h"

namespace {

using tavik_test::bytes;
using tavik_test::to_bytes;

// A 64-digit hex digest text. digest(D) gives its 32 bytes, the value a listed file must map to.
const std::string D = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
const std::string BEGIN = "[TavikUpdateList]";
const std::string END = "[TavikUpdateListEnd]";

// The signed range as given, then what follows it up to the signature text, the
// signature of the range and the tail.
std::string signed_list(const std::string& range, const std::string& before_signature = "\n[Signature]\nSignature=",
                        const std::string& tail = "\n")
{
    // The signature is computed over range alone, so whatever is passed as before_signature or
    // tail lies outside what is signed.
    return range + before_signature + test::sign_text(range) + tail;
}

// A signed list over a data section: "[1]" number line, LF breaks.
std::string list_of(const std::string& section)
{
    // The bracketed number is not checked against the line count: several cases put more than one
    // line under [1] and are accepted.
    return signed_list(BEGIN + "\n[1]\n" + section + END + "\n");
}

// "" when the list is accepted, else the Debug line logged for the refusal
// (also checking the error thrown).
std::string parse(upd::lst_file_t& lst, const std::string& text)
{
    // Capturing at Debug level catches the refusal reason, which is logged only at that level.
    tavik_test::log_capture_t capture(LOG_DEBUG_LEVEL);
    try {
        lst.parse(to_bytes(text));
    } catch (const boost::system::system_error& e) {
        // Every refusal surfaces as the same error code and message, whatever its cause. Only the
        // Debug line tells the causes apart.
        EXPECT_EQ(e.code(), make_error_code(nx::EC_BAD_LST_FILE));
        EXPECT_STREQ(e.what(), "Invalid LST file");
        return capture->single_text(LOG_DEBUG_LEVEL);
    }
    // An accepted list logs nothing, not even at Debug level.
    EXPECT_TRUE(capture->lines().empty());
    return "";
}

std::string digest(const std::string& hex)
{
    std::string out;
    // Converts each pair of hex digits to one byte and drops a trailing odd digit; for example,
    // "0A1" gives the single byte 0x0A.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

const char* const STRUCTURE = "Lst: Invalid file structure";
const char* const SIGNATURE = "Lst: Invalid signature";
const char* const EMPTY = "Lst: Empty data section";

std::string unexpected(const std::string& line)
{
    return "Lst: Unexpected line '" + line + "'";
}

struct list_case {
    const char* label;
    std::string text;
    std::string refusal;                       // empty: accepted
    std::map<std::string, std::string> files;  // when accepted
};

void run(const std::vector<list_case>& cases)
{
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.label);
        upd::lst_file_t lst;
        EXPECT_EQ(parse(lst, c.text), c.refusal);
        // Files are compared only on acceptance. What a refusal leaves behind is covered by
        // RefusedListKeepsThePreviousContent.
        if (c.refusal.empty()) {
            EXPECT_EQ(lst.files(), c.files);
        }
    }
}

TEST(LstFile, LineBreaksAndStructure)
{
    const std::string file_line = "+timestamp, " + D + ", 12";
    const std::map<std::string, std::string> ts = {{"timestamp", digest(D)}};
    // Builds the same signed range with lb as every break, so the cases below differ only in which
    // bytes end a line.
    auto range_with = [&](const std::string& lb) { return BEGIN + lb + "[2]" + lb + file_line + lb + "-*.tmp," + lb + END + lb; };
    auto list_with = [&](const std::string& lb) {
        // The break before [Signature] and the one after the signature also use lb.
        return signed_list(range_with(lb), lb + "[Signature]" + lb + "Signature=", lb);
    };
    const std::string lf_range = range_with("\n");

    // Lone CR and FF each count as a line break, and CR LF counts as one break, not two. After the
    // end marker, exactly two breaks must come before [Signature], so one or three are refused.
    // Only white space may follow the signature digits.
    run({
        {"typical, LF", test::make_signed_lst({{"timestamp", D, 12}}, {"*.tmp"}), "", ts},
        {"CR LF", list_with("\r\n"), "", ts},
        {"lone CR", list_with("\r"), "", ts},
        {"FF", list_with("\f"), "", ts},
        {"mixed breaks",
         signed_list(BEGIN + "\r\n[2]\f" + file_line + "\r-*.tmp,\n" + END + "\r\n", "\r[Signature]\fSignature=", "\n"),
         "", ts},
        {"end marker, CR LF CR LF, [Signature]", signed_list(range_with("\r\n"), "\r\n[Signature]\nSignature="), "",
         ts},
        {"only one break after the end marker", signed_list(lf_range, "[Signature]\nSignature="), STRUCTURE, {}},
        {"three breaks after the end marker", signed_list(lf_range, "\n\n[Signature]\nSignature="), STRUCTURE, {}},
        {"CR then LF is one break, not two",
         signed_list(BEGIN + "\n[2]\n" + file_line + "\n" + END + "\r", "\n[Signature]\nSignature="), STRUCTURE, {}},
        {"zero byte before the begin marker", bytes({0}) + list_with("\n"), STRUCTURE, {}},
        {"byte-order mark", bytes({0xEF, 0xBB, 0xBF}) + list_with("\n"), STRUCTURE, {}},
        {"empty line first", "\n" + list_with("\n"), STRUCTURE, {}},
        {"begin marker in lower case",
         signed_list("[tavikupdatelist]\n[2]\n" + file_line + "\n" + END + "\n"), STRUCTURE, {}},
        {"end marker in other case", signed_list(BEGIN + "\n[2]\n" + file_line + "\n[TavikUpdateListend]\n"),
         STRUCTURE, {}},
        {"[] as number line", signed_list(BEGIN + "\n[]\n" + file_line + "\n" + END + "\n"), STRUCTURE, {}},
        {"letters in the number line", signed_list(BEGIN + "\n[1a]\n" + file_line + "\n" + END + "\n"), STRUCTURE,
         {}},
        {"no data section", signed_list(BEGIN + "\n[1]\n" + END + "\n"), STRUCTURE, {}},
        {"empty data", "", STRUCTURE, {}},
        {"no signature digits", lf_range + "\n[Signature]\nSignature=\n", STRUCTURE, {}},
        {"no signature section", lf_range, STRUCTURE, {}},
        {"white space after the signature", signed_list(lf_range, "\n[Signature]\nSignature=", " \t\n\r\n\v\f  \n"),
         "", ts},
        {"nothing after the signature", signed_list(lf_range, "\n[Signature]\nSignature=", ""), "", ts},
        {"another byte after the signature", signed_list(lf_range, "\n[Signature]\nSignature=", "\n."), STRUCTURE,
         {}},
        {"byte 0x80 after the signature", signed_list(lf_range, "\n[Signature]\nSignature=", "\n" + bytes({0xA0})),
         STRUCTURE, {}},
    });
}

TEST(LstFile, DataSectionLines)
{
    const std::string a = "+a, " + D + ", 1";
    const std::string b = "+b, " + D + ", 2";
    const std::map<std::string, std::string> ab = {{"a", digest(D)}, {"b", digest(D)}};
    // A data line must match exactly: one space after each comma, no trailing white space, a name
    // that is not . or .. and holds no hyphen, slash, space or high byte, and a hex digest in
    // either case. A mask line needs a comma and no slash, and text after its comma is ignored.
    // Mask lines alone count as an empty section, and a repeated name keeps the later digest.
    run({
        {"one empty line as data section", list_of("\n"), unexpected(""), {}},
        {"only mask lines", list_of("-*.tmp,\n-*.bak, old\n"), EMPTY, {}},
        {"empty line between file lines", list_of(a + "\n\n" + b + "\n"), unexpected(""), {}},
        {"line of white space", list_of(a + "\n \n"), unexpected(" "), {}},
        {"trailing space after the number", list_of(a + " \n"), unexpected(a + " "), {}},
        {"no space after a comma", list_of("+a," + D + ", 1\n"), unexpected("+a," + D + ", 1"), {}},
        {"two spaces after a comma", list_of("+a, " + D + ",  1\n"), unexpected("+a, " + D + ",  1"), {}},
        {"name, digest and number", list_of("+a.b_c, 0A1b, 0\n"), "", {{"a.b_c", bytes({0x0A, 0x1B})}}},
        {"hyphen in a name", list_of("+a-b, " + D + ", 1\n"), unexpected("+a-b, " + D + ", 1"), {}},
        {"slash in a name", list_of("+x/a, " + D + ", 1\n"), unexpected("+x/a, " + D + ", 1"), {}},
        {"space in a name", list_of("+a b, " + D + ", 1\n"), unexpected("+a b, " + D + ", 1"), {}},
        {"high byte in a name", list_of("+a" + bytes({0xE9}) + ", 00, 1\n"),
         unexpected("+a" + bytes({0xE9}) + ", 00, 1"), {}},
        {"name . would be the directory itself", list_of(a + "\n+., " + D + ", 1\n"),
         unexpected("+., " + D + ", 1"), {}},
        {"name .. would leave the directory", list_of("+.., " + D + ", 1\n" + a + "\n"),
         unexpected("+.., " + D + ", 1"), {}},
        {"names made of dots are files", list_of("+..., 00, 1\n+.a, 00, 1\n"), "",
         {{"...", bytes({0})}, {".a", bytes({0})}}},
        {"non-hex digest", list_of("+a, 0g, 1\n"), unexpected("+a, 0g, 1"), {}},
        {"mask line without comma", list_of(a + "\n-*.tmp\n"), unexpected("-*.tmp"), {}},
        {"mask with a slash", list_of(a + "\n-x/*,\n"), unexpected("-x/*,"), {}},
        {"mask line with text after the comma", list_of(a + "\n-*.tmp, any text,, at all  \n"), "",
         {{"a", digest(D)}}},
        {"file line directly before the end marker", list_of(a + "\n" + b), "", ab},
        {"lone CR inside the section", list_of(a + "\r" + b + "\r"), "", ab},
        {"the same name twice: the later digest", list_of("+a, 00, 1\n+a, 0102, 1\n"), "",
         {{"a", bytes({1, 2})}}},
        {"digest of 63 hex digits", list_of("+a, " + D.substr(1) + ", 1\n"), "", {{"a", ""}}},
        {"end marker twice: the first is a data line", list_of(a + "\n" + END + "\n" + b + "\n"), unexpected(END),
         {}},
    });
}

TEST(LstFile, SignatureCoverage)
{
    // Two data lines under [3]. Every case below edits either this range after it was signed or
    // the signature, and keeps the signed layout around them.
    const std::string range = BEGIN + "\n[3]\n+a, " + D + ", 1\n-*.tmp,\n" + END + "\n";
    const std::string signature = test::sign_text(range);
    auto with = [&](const std::string& r, const std::string& sig, const std::string& tail = "\n") {
        return r + "\n[Signature]\nSignature=" + sig + tail;
    };
    auto changed = [&](const std::string& from, const std::string& to) {
        std::string r = range;
        r.replace(r.find(from), from.size(), to);
        return with(r, signature);
    };
    std::string lower = signature;
    // The hex signature in lower case, which must verify as well.
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::map<std::string, std::string> a = {{"a", digest(D)}};

    // Any change inside the signed range, even to one break, fails with SIGNATURE, and the "bad
    // line" case shows this is reported instead of the bad line. A signature cut to 78 or 79
    // digits fails, while two extra zero digits are accepted.
    run({
        {"as signed", with(range, signature), "", a},
        {"signature in lower case", with(range, lower), "", a},
        {"white space after the signature is outside", with(range, signature, "  \n\n\t"), "", a},
        {"digest changed", changed("2d71", "2d72"), SIGNATURE, {}},
        {"name changed", changed("+a,", "+b,"), SIGNATURE, {}},
        {"number in brackets changed", changed("[3]", "[4]"), SIGNATURE, {}},
        {"mask changed", changed("*.tmp", "*.tmq"), SIGNATURE, {}},
        {"LF after the end marker turned into CR LF", changed(END + "\n", END + "\r\n"), SIGNATURE, {}},
        {"a badly signed list with a bad line", changed("-*.tmp,", "bad line"), SIGNATURE, {}},
        {"signature of 78 digits", with(range, signature.substr(0, 78)), SIGNATURE, {}},
        {"signature of odd length", with(range, signature.substr(0, 79)), SIGNATURE, {}},
        {"two digits more", with(range, signature + "00"), "", a},
    });
}

TEST(LstFile, RefusedListKeepsThePreviousContent)
{
    upd::lst_file_t lst;
    // Starts from an accepted list with two files and the mask *.tmp.
    ASSERT_EQ(parse(lst, test::make_signed_lst({{"timestamp", D, 1}, {"base.dat", "00", 2}}, {"*.tmp"})), "");
    const std::map<std::string, std::string> before = lst.files();
    // Refused in turn: empty text, a begin marker with its first byte changed, a byte after the
    // signature, a trailing space after a number, and a section with only a mask line.
    const std::vector<std::string> refused = {
        "",
        list_of("+a, 00, 1\n").replace(0, 1, "("),
        list_of("+a, 00, 1\n") + "x",
        list_of("+a, 00, 1\n+b, 00, 1 \n"),
        list_of("-*.dat,\n"),
    };
    for (const std::string& text : refused) {
        EXPECT_NE(parse(lst, text), "");
        EXPECT_EQ(lst.files(), before);
        EXPECT_TRUE(lst.has("base.dat"));
        EXPECT_FALSE(lst.has("a"));
        EXPECT_TRUE(lst.masked("x.tmp"));
        EXPECT_FALSE(lst.masked("x.dat"));
    }
    // A later success replaces both members wholesale.
    ASSERT_EQ(parse(lst, test::make_signed_lst({{"other", "0102", 1}}, {"*.dat"})), "");
    EXPECT_FALSE(lst.has("timestamp"));
    EXPECT_EQ(lst.value("other"), bytes({1, 2}));
    EXPECT_FALSE(lst.masked("x.tmp"));
    EXPECT_TRUE(lst.masked("x.dat"));
}

TEST(LstFile, NoDebugLineAboveDebugLevel)
{
    upd::lst_file_t lst;
    // At Info level the refusal's Debug line is filtered out, so nothing is captured even though
    // parse throws.
    tavik_test::log_capture_t capture(LOG_INFO_LEVEL);
    EXPECT_THROW(lst.parse(to_bytes("junk")), boost::system::system_error);
    EXPECT_TRUE(capture->lines().empty());
}

TEST(LstFile, Queries)
{
    upd::lst_file_t lst;
    EXPECT_FALSE(lst.has("a"));
    EXPECT_FALSE(lst.masked("a"));
    EXPECT_EQ(lst.value("a"), "");
    // The digest "123" has an odd number of digits and gives an empty value, yet the name is still
    // listed. The mask *.tmp appears twice and is accepted.
    ASSERT_EQ(parse(lst, test::make_signed_lst({{"a", D, 1}, {"odd", "123", 1}}, {"*.tmp", "?.dat", "*.tmp"})), "");
    EXPECT_TRUE(lst.has("a"));
    EXPECT_FALSE(lst.has("A"));
    EXPECT_EQ(lst.value("a"), digest(D));
    EXPECT_TRUE(lst.has("odd"));
    EXPECT_EQ(lst.value("odd"), "");
    EXPECT_EQ(lst.value("unlisted"), "");

    // Masks match the whole name, case-sensitively. * may match nothing, as in ".tmp", while ?
    // matches exactly one character, so ".dat" and "ab.dat" fail "?.dat".
    const std::pair<const char*, bool> names[] = {
        {"x.tmp", true},  {".tmp", true},    {"x.TMP", false}, {"x.tmp.1", false},
        {"a.dat", true},  {".dat", false},   {"ab.dat", false}, {"a", false},
    };
    for (const auto& [name, expected] : names)
        EXPECT_EQ(lst.masked(name), expected) << name;
}

TEST(LstFile, LargeList)
{
    std::vector<test::lst_entry_t> files;
    // 20000 distinct names, with numbers running from 1000 to 20999.
    for (int i = 0; i < 20000; ++i)
        files.push_back({"file" + std::to_string(i) + ".dat", D, 1000u + unsigned(i)});
    upd::lst_file_t lst;
    ASSERT_EQ(parse(lst, test::make_signed_lst(files, {"*.tmp"})), "");
    EXPECT_EQ(lst.files().size(), 20000u);
    EXPECT_TRUE(lst.has("file19999.dat"));
}

} // namespace
