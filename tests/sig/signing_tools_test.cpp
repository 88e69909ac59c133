#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "cf_error.h"
#include "dsa_keys.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/recording_log.h"
#include "support/signed_files.h"
#include "upd_config_check.h"
#include "upd_lst_file.h"
#include "upd_msl_file.h"

namespace {

// Adjacent string literals join at compile time, so these paths point into the trees named by the
// TAVIK_BINARY_DIR and TAVIK_SOURCE_DIR macros.
const std::string keygen = TAVIK_BINARY_DIR "/tools/tavik-keygen";
const std::string signer = TAVIK_BINARY_DIR "/tools/tavik-sign";
const std::string generator = TAVIK_BINARY_DIR "/sig/gen_dsa_tables";
const std::string standin = TAVIK_BINARY_DIR "/tools/standin/configd-standin";
// Private key kept in the source tree. Lists it signs are accepted by the msl and lst readers, as
// SignedOutputIsWhatTheReadersAccept shows.
const std::string dev_private = TAVIK_SOURCE_DIR "/tools/dev-key.private";

class ToolsTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Exit status of the command, its standard error kept in err.
    int run(const std::vector<std::string>& argv)
    {
        // Standard output is dropped here, and err is overwritten by every call.
        const tavik_test::program_result_t result = tavik_test::run_program(argv);
        err = result.err;
        return result.status;
    }

    void write(const std::string& name, const std::string& content) { tavik_test::write_file(path(name), content); }

    // gtest builds a new fixture for each test, so each test gets its own directory, which
    // temp_dir_t removes with everything in it.
    const tavik_test::temp_dir_t dir;
    std::string err;
};

TEST_F(ToolsTest, KeygenWritesAPairAndNeverReplacesAKeyFile)
{
    // The tools exit with 0 on success, 1 on a refusal and 2 on a usage error, as the checks below
    // show.
    ASSERT_EQ(run({keygen, path("k.private"), path("k.public")}), 0) << err;
    // The private file is readable by its owner only, while the public file is world-readable.
    EXPECT_EQ(tavik_test::file_mode(path("k.private")), 0600u);
    EXPECT_EQ(tavik_test::file_mode(path("k.public")), 0644u);
    const sig::dsa_key_t priv = sig::read_key_file(path("k.private"));
    const sig::dsa_key_t pub = sig::read_key_file(path("k.public"));
    // Only the private file carries x, and the public one must not.
    ASSERT_TRUE(priv.x);
    EXPECT_FALSE(pub.x);
    EXPECT_NO_THROW(sig::check_key(priv));
    EXPECT_NO_THROW(sig::check_key(pub));
    // Equal y shows that the public file is the public half of the same key.
    EXPECT_EQ(BN_cmp(priv.y.get(), pub.y.get()), 0);

    const std::string private_text = tavik_test::read_file(path("k.private"));
    // If either target already exists, the run fails with status 1 and neither file is written,
    // not even the one that was free.
    EXPECT_EQ(run({keygen, path("k.private"), path("other.public")}), 1);
    EXPECT_NE(err.find("refusing to replace"), std::string::npos) << err;
    EXPECT_FALSE(boost::filesystem::exists(path("other.public")));
    EXPECT_EQ(run({keygen, path("other.private"), path("k.public")}), 1);
    EXPECT_FALSE(boost::filesystem::exists(path("other.private")));
    EXPECT_EQ(tavik_test::read_file(path("k.private")), private_text);
    // A single path is a usage error, so it exits with 2 rather than 1.
    EXPECT_EQ(run({keygen, path("only-one")}), 2);
}

TEST_F(ToolsTest, TableGeneratorTakesAnyValidPublicKey)
{
    ASSERT_EQ(run({keygen, path("k.private"), path("k.public")}), 0) << err;
    ASSERT_EQ(run({generator, path("k.public"), path("tables.cpp")}), 0) << err;
    const std::string tables = tavik_test::read_file(path("tables.cpp"));
    // Array sizes follow from the key: a 64-byte p is 512 bits, and a 20-byte q is 160 bits.
    for (const char* name : {"dsa_p[64]", "dsa_q[20]", "dsa_q_r2[20]", "dsa_q_r672[20]", "dsa_g_table[4096]",
                             "PublicKey[256]"})
        EXPECT_NE(tables.find(std::string("const uint8_t ") + name), std::string::npos) << name;

    // A key with x is refused by the generator, and the message names it as private.
    EXPECT_NE(run({generator, path("k.private"), path("t2.cpp")}), 0);
    EXPECT_NE(err.find("private key"), std::string::npos) << err;
    // A second y= line makes the file unparsable, as the "a name twice" case in KeyFile.Parsing
    // shows for x.
    write("broken.public", tavik_test::read_file(path("k.public")) + "y=2\n");
    EXPECT_NE(run({generator, path("broken.public"), path("t3.cpp")}), 0);
    // A failed run leaves no output file behind.
    EXPECT_FALSE(boost::filesystem::exists(path("t2.cpp")));
    EXPECT_FALSE(boost::filesystem::exists(path("t3.cpp")));
}

TEST_F(ToolsTest, SignedOutputIsWhatTheReadersAccept)
{
    // CRLF endings and a blank line between entries still give two urls.
    write("mirrors.txt", "url=http://127.0.0.1:1/a/\r\n\r\nurl=http://127.0.0.1:1/b/");
    // The signer takes the kind, the key file, the input and the output, in that order.
    ASSERT_EQ(run({signer, "msl", dev_private, path("mirrors.txt"), path("mirrors.msl")}), 0) << err;
    upd::msl_file_t msl;
    msl.load(path("mirrors.msl"));
    EXPECT_EQ(msl.urls().size(), 2u);

    write("version.txt", "[TavikUpdateList]\r\n[7]\r\n+timestamp, 00ff, 3\r\n-*.tmp,\r\n[TavikUpdateListEnd]\r\n");
    ASSERT_EQ(run({signer, "lst", dev_private, path("version.txt"), path("version.lst")}), 0) << err;
    const std::string lst_text = tavik_test::read_file(path("version.lst"));
    // The signed list is the input byte for byte, then "\r\n[Signature]\r\n", and only then the
    // Signature= line.
    EXPECT_EQ(lst_text.substr(0, lst_text.find("Signature=")),
              tavik_test::read_file(path("version.txt")) + "\r\n[Signature]\r\n");
    upd::lst_file_t lst;
    lst.parse(tavik_test::to_bytes(lst_text));
    EXPECT_TRUE(lst.has("timestamp"));

    // Signing with the public key file fails with 1 and says why.
    EXPECT_EQ(run({signer, "msl", TAVIK_SOURCE_DIR "/tools/dev-key.public", path("mirrors.txt"), path("x.msl")}), 1);
    EXPECT_NE(err.find("not a private key"), std::string::npos) << err;
}

TEST_F(ToolsTest, SignerRefusesWithTheReason)
{
    const std::string begin = "[TavikUpdateList]\n";
    const std::string end = "[TavikUpdateListEnd]\n";
    const std::string file_line = "+timestamp, 00, 1\n";
    struct refusal_case {
        const char* kind;
        std::string input;
        const char* reason;
    };
    // Each input must be refused with status 1, with the reason in standard error and no output
    // file. Two cases show the rules: a trailing space after a file line counts as an unexpected
    // line, and one blank line after [TavikUpdateListEnd] means it is no longer the last line.
    const refusal_case cases[] = {
        {"msl", "url=http://127.0.0.1:1/a/\nmirror\n", "mirror list line 2 is neither empty nor a url= line: mirror"},
        {"lst", begin + "[1]\n+a-b, 00, 1\n" + end, "Lst: Unexpected line '+a-b, 00, 1'"},
        {"lst", begin + "[1]\n" + file_line + "\n" + file_line + end, "Lst: Unexpected line ''"},
        {"lst", begin + "[1]\n+timestamp, 00, 1 \n" + end, "Lst: Unexpected line '+timestamp, 00, 1 '"},
        {"lst", begin + "[1]\n-*.tmp,\n" + end, "Lst: Empty data section"},
        {"lst", begin + "[1]\n" + end, "no file lines between the number line and [TavikUpdateListEnd]"},
        {"lst", begin + file_line + end, "the second line must be the list's number in brackets"},
        {"lst", "[1]\n" + file_line + end, "the first line must be [TavikUpdateList]"},
        {"lst", begin + "[1]\n" + file_line, "the last line must be [TavikUpdateListEnd]"},
        {"lst", begin + "[1]\n" + file_line + end + "\n", "the last line must be [TavikUpdateListEnd]"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.input);
        // Every case reuses the names "input" and "output". The no-output check therefore relies
        // on no earlier case having left an output file.
        write("input", c.input);
        EXPECT_EQ(run({signer, c.kind, dev_private, path("input"), path("output")}), 1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_FALSE(boost::filesystem::exists(path("output")));
    }
}

TEST_F(ToolsTest, HelpPrintsTheUsageAndSucceeds)
{
    // Asking for help is a success: usage goes to standard output, and standard error stays empty.
    for (const std::string& tool : {keygen, signer})
        for (const char* option : {"--help", "-h"}) {
            const tavik_test::program_result_t result = tavik_test::run_program({tool, option});
            EXPECT_EQ(result.status, 0) << tool << " " << option;
            EXPECT_EQ(result.out.compare(0, 6, "usage:"), 0) << result.out;
            EXPECT_EQ(result.err, "");
        }
    // Without arguments the usage is an error.
    EXPECT_EQ(run({keygen}), 2);
    EXPECT_EQ(err.compare(0, 6, "usage:"), 0) << err;
    EXPECT_EQ(run({signer}), 2);
    EXPECT_EQ(err.compare(0, 6, "usage:"), 0) << err;
}

// The stand-in's help shows a configuration meant to be used as it stands: it
// must carry every setting the configuration check requires.
TEST_F(ToolsTest, StandinHelpShowsACompleteConfiguration)
{
    // The help text shows the configuration as lines indented by two spaces. The indented block,
    // with the indent stripped, is protobuf text format.
    const tavik_test::program_result_t help = tavik_test::run_program({standin, "--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::istringstream lines(help.out);
    std::string line, config_text;
    // The empty loop reads up to and including the first indented line, which is left in line for
    // the next loop.
    while (std::getline(lines, line) && line.compare(0, 2, "  ") != 0) {
    }
    // Starting from the line already read, this keeps collecting until the first unindented line
    // or the end of the text.
    for (; lines && line.compare(0, 2, "  ") == 0; std::getline(lines, line))
        config_text += line.substr(2) + "\n";
    nx::UpdateConfig config;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(config_text, &config)) << config_text;
    EXPECT_TRUE(config.base_installed() && config.base_update_enabled()) << config_text;
    // Only the update directory is moved, so that the check's creation of it stays in here.
    EXPECT_EQ(config.update_dir().compare(0, 1, "/"), 0);
    config.set_update_dir(path("update"));
    tavik_test::log_capture_t capture(LOG_ERROR_LEVEL);
    EXPECT_NO_THROW(upd::check_update_config(config)) << config_text;
}

TEST_F(ToolsTest, ListsSignedWithAnotherKeyAreRefused)
{
    // A freshly generated pair, distinct from the development key.
    ASSERT_EQ(run({keygen, path("k.private"), path("k.public")}), 0) << err;
    write("mirrors.txt", "url=http://127.0.0.1:1/a/\n");
    ASSERT_EQ(run({signer, "msl", path("k.private"), path("mirrors.txt"), path("m.msl")}), 0) << err;
    // The signer still succeeds with this key, but writes a warning to standard error.
    EXPECT_NE(err.find("warning"), std::string::npos) << err;
    upd::msl_file_t msl;
    tavik_test::log_capture_t capture(LOG_ERROR_LEVEL);
    // The reader throws nx::ErrorCode for the list signed with the fresh key. A list signed with
    // dev_private loads, as SignedOutputIsWhatTheReadersAccept shows.
    EXPECT_THROW(msl.load(path("m.msl")), nx::ErrorCode);
}

TEST(KeyFile, Parsing)
{
    const sig::dsa_key_t& dev = test::dev_key();
    // With true, the text includes x; the "a name twice" case relies on this by appending another
    // x=.
    const std::string text = sig::key_text(dev, true);
    // Blank lines, lines starting with #, and CRLF line ends around the key text are accepted.
    EXPECT_NO_THROW(sig::check_key(sig::parse_key("\n# comment\r\n" + text + "\n\n")));
    struct bad_case {
        const char* label;
        std::string text;
    };
    const bad_case cases[] = {
        {"no y", text.substr(0, text.find("y="))},
        {"unknown name", text + "z=1\n"},
        {"not hex", "p=12G4\n" + text.substr(text.find("q="))},
        {"a name twice", text + "x=1\n"},
        {"no equals sign", "p\n" + text},
        {"empty number", "p=\n" + text},
        {"0x prefix", "p=0x12\n"},
    };
    for (const bad_case& c : cases)
        EXPECT_THROW(sig::parse_key(c.text), std::runtime_error) << c.label;
}

TEST(KeyFile, Checks)
{
    const sig::dsa_key_t& dev = test::dev_key();
    // Each variant parses a full copy of the development key and then replaces one field from hex.
    // Any name other than p, q, g or y replaces x.
    auto variant = [&](const std::string& name, const std::string& hex) {
        sig::dsa_key_t key = sig::parse_key(sig::key_text(dev, true));
        BIGNUM* bn = nullptr;
        BN_hex2bn(&bn, hex.c_str());
        (name == "p" ? key.p : name == "q" ? key.q : name == "g" ? key.g : name == "y" ? key.y : key.x).reset(bn);
        return key;
    };
    EXPECT_NO_THROW(sig::check_key(dev));
    sig::bn_ptr q2(BN_dup(dev.q.get()));
    BN_add_word(q2.get(), 2);
    // BN_bn2hex returns memory allocated by OpenSSL, so the text is copied first and then freed
    // with OPENSSL_free.
    char* q2_hex = BN_bn2hex(q2.get());
    const std::string q2_text = q2_hex;
    OPENSSL_free(q2_hex);
    struct check_case {
        const char* label;
        sig::dsa_key_t key;
    };
    // "7F" followed by 38 F digits is 40 hex digits with the top bit clear, so 159 bits. "7"
    // followed by 127 F digits is 128 digits less one bit, so 511 bits. The x = 2 case keeps the
    // original y, so y no longer equals g^x.
    check_case cases[] = {
        {"q not dividing p - 1", variant("q", q2_text)},
        {"q of 159 bits", variant("q", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")},
        {"p of 511 bits", variant("p", "7" + std::string(127, 'F'))},
        {"g = 1", variant("g", "1")},
        {"g not of order q", variant("g", "2")},
        {"y not g^x", variant("x", "2")},
        {"x = 0", variant("x", "0")},
    };
    for (const check_case& c : cases)
        EXPECT_THROW(sig::check_key(c.key), std::runtime_error) << c.label;
}

} // namespace
