/*
 * Tests the signed mirror-list loader by writing each list into the fixture's temporary directory,
 * loading it with msl_file_t::load under an error-level log capture, and checking either the URLs
 * it yields or the single Error line it logs. parse reports grammar faults as std::runtime_error
 * ("invalid format" or "invalid signature"), and load turns every failure into EC_BAD_MSL_FILE
 * with a quoted-path message. Other cases cover open and read failures, non-regular files and the
 * 1 MiB size cap. They also check that a second load replaces the first list and that urls()
 * shuffles with exactly n - 1 rand() draws.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf_error.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/recording_log.h"
#include "support/signed_files.h"
#include "upd_msl_file.h"

namespace {

// A mirror list signed over body exactly as given, whatever its lines hold.
std::string signed_raw(const std::string& body, const std::string& after = "\n")
{
    // The signature covers body byte for byte, so stray characters or bad lines are signed too;
    // after is the sign line's own terminator, and an empty after leaves the file ending in the
    // signature.
    return body + "sign=" + test::sign_text(body) + after;
}

class MslTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content)
    {
        // Writing the same name again overwrites the file, which lets the Grammar loop reuse one
        // path for every case.
        const std::string path = dir + "/" + name;
        tavik_test::write_file(path, content);
        return path;
    }

    // Loads path; returns "" on success, else the one Error line logged (and
    // checks that the failure was the bare EC_BAD_MSL_FILE).
    std::string load(upd::msl_file_t& msl, const std::string& path)
    {
        // The capture records every Error line logged while load runs, so a failure must produce
        // exactly one line and a success none.
        tavik_test::log_capture_t capture(LOG_ERROR_LEVEL);
        try {
            msl.load(path);
        } catch (nx::ErrorCode code) {
            // A different error code fails the test but still returns the logged line, so the text
            // comparison also runs.
            EXPECT_EQ(code, nx::EC_BAD_MSL_FILE);
            return capture->single_text(LOG_ERROR_LEVEL);
        }
        EXPECT_TRUE(capture->lines().empty());
        return "";
    }

    std::string failure_line(const std::string& path, const std::string& text)
    {
        // Builds the message load logs for a failure; quote_path wraps the path in double quotes
        // and, as FileFailures expects, doubles & and puts & before ".
        return "MSL: " + quote_path(path) + ": " + text;
    }

    const tavik_test::temp_dir_t temp;
    // dir is declared after temp, so member initialisation order guarantees temp exists when its
    // path is read.
    const std::string dir = temp.path().string();
};

std::set<std::string> url_set_of(const upd::msl_file_t& msl)
{
    // urls() reorders on every call, so tests compare sets; duplicates collapse too, so "the same
    // url twice" passes whether or not load keeps both copies.
    const std::vector<std::string> urls = msl.urls();
    return std::set<std::string>(urls.begin(), urls.end());
}

TEST_F(MslTest, Grammar)
{
    const std::string body = "url=http://127.0.0.1/a/\nurl=http://127.0.0.1/b/\n";
    const std::string sign_line = "sign=" + test::sign_text(body);
    const std::string crlf_body = "url=http://127.0.0.1/a/\r\nurl=http://127.0.0.1/b/\r\n";
    const std::string with_empty_sign = "url=http://127.0.0.1/a/\nsign=  \t\nurl=http://127.0.0.1/b/\n";
    const std::set<std::string> ab = {"http://127.0.0.1/a/", "http://127.0.0.1/b/"};
    const std::set<std::string> a = {"http://127.0.0.1/a/"};

    struct grammar_case {
        const char* label;
        std::string content;
        std::string error;  // empty: loads
        std::set<std::string> urls;
    };
    // The expectations show that an empty sign line is treated as an ordinary covered line, the
    // last non-empty sign line is the one verified, url lines after it are ignored, other lines
    // after it are still rejected, and surrounding blanks and tabs are trimmed from values.
    const grammar_case cases[] = {
        {"LF lines", signed_raw(body), "", ab},
        {"made by the signing code", test::make_signed_msl({"http://127.0.0.1/a/", "http://127.0.0.1/b/"}), "", ab},
        {"CR LF lines: the CR LF before the sign line is covered", signed_raw(crlf_body, "\r\n"), "", ab},
        {"lone CR lines", signed_raw("url=http://127.0.0.1/a/\rurl=http://127.0.0.1/b/\r", "\r"), "", ab},
        {"no terminator after the sign line", signed_raw(body, ""), "", ab},
        {"no terminator on the last url line", "url=http://127.0.0.1/a/", "invalid signature", {}},
        {"white space around the signature text", body + "sign= \t" + sign_line.substr(5) + " \t\n", "", ab},
        {"signed, no url line", signed_raw("\n"), "", {}},
        {"url lines, no sign line", body, "invalid signature", {}},
        {"empty sign line", body + "sign=\n", "invalid signature", {}},
        {"odd-length signature", body + sign_line.substr(0, sign_line.size() - 1) + "\n", "invalid signature", {}},
        {"short signature", body + sign_line.substr(0, sign_line.size() - 2) + "\n", "invalid signature", {}},
        {"a covered byte changed", "url=http://127.0.0.1/c/\nurl=http://127.0.0.1/b/\n" + sign_line + "\n",
         "invalid signature", {}},
        {"an empty line added before the sign line", body + "\n" + sign_line + "\n", "invalid signature", {}},
        {"url line after the sign line: not taken",
         body + sign_line + "\nurl=http://127.0.0.1/c/\n\n", "", ab},
        {"unknown line after the sign line", body + sign_line + "\nmirror\n", "invalid format", {}},
        {"a second signature line is the one verified", body + "sign=00\n" + sign_line + "\n", "", ab},
        {"a wrong second signature line", body + sign_line + "\nsign=00\n", "invalid signature", {}},
        {"an empty sign line leaves the lines after it covered", signed_raw(with_empty_sign), "", ab},
        {"space before url=", signed_raw(" url=http://127.0.0.1/a/\n"), "invalid format", {}},
        {"keyword in capitals", signed_raw("URL=http://127.0.0.1/a/\n"), "invalid format", {}},
        {"a line of one space", signed_raw("url=http://127.0.0.1/a/\n \n"), "invalid format", {}},
        {"a tab before sign=", "url=http://127.0.0.1/a/\n\t" + sign_line + "\n", "invalid format", {}},
        {"empty url", signed_raw("url=\n"), "", {""}},
        {"the same url twice", signed_raw("url=http://127.0.0.1/a/\nurl=http://127.0.0.1/a/\n"), "", a},
        {"white space around a url dropped, inside kept", signed_raw("url= \thttp://127.0.0.1/a b/\t \n"), "",
         {"http://127.0.0.1/a b/"}},
    };
    for (const grammar_case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write("mirrors.msl", c.content);
        upd::msl_file_t msl;
        // A fresh msl_file_t for each case keeps one case's URLs from leaking into the next.
        const std::string line = load(msl, path);
        if (c.error.empty()) {
            EXPECT_EQ(line, "");
            // The URLs are compared only when the load succeeds; in failure cases the urls field
            // stays empty and is not checked.
            EXPECT_EQ(url_set_of(msl), c.urls);
        } else {
            EXPECT_EQ(line, failure_line(path, c.error));
        }
    }
}

TEST_F(MslTest, ParseThrowsFormatAndSignatureErrors)
{
    upd::msl_file_t msl;
    const std::string bad_line = signed_raw("mirror\n");
    EXPECT_THROW(
        try { msl.parse(tavik_test::to_bytes(bad_line)); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid format");
            throw;
        },
        std::runtime_error);
    EXPECT_THROW(
        try { msl.parse(tavik_test::to_bytes("url=a\n")); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid signature");
            throw;
        },
        std::runtime_error);
    // Empty input must throw as well; its message is not pinned down.
    EXPECT_THROW(msl.parse({}), std::runtime_error);
}

TEST_F(MslTest, FileFailures)
{
    upd::msl_file_t msl;
    // A quote and an ampersand in the name exercise the quoting shown in the expected line.
    const std::string missing = dir + "/a\"b&c.msl";
    EXPECT_EQ(load(msl, missing), "MSL: \"" + dir + "/a&\"b&&c.msl\": open: No such file or directory");
    EXPECT_EQ(load(msl, write("empty.msl", "")), failure_line(dir + "/empty.msl", "unexpected eof"));
    // A directory passes open and fails on read, so its message differs from the FIFO case.
    EXPECT_EQ(load(msl, dir), failure_line(dir, "read: Is a directory"));
    // A FIFO would block the open until some writer came along.
    const std::string fifo = dir + "/fifo.msl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(load(msl, fifo), failure_line(fifo, "open: not a regular file"));
    // /dev/null is a character device, so it is refused by the same regular-file check as the
    // FIFO.
    EXPECT_EQ(load(msl, "/dev/null"), failure_line("/dev/null", "open: not a regular file"));
}

TEST_F(MslTest, SizeLimit)
{
    // Empty lines pad the covered part so the file is exactly 1 MiB.
    const std::string urls = "url=http://127.0.0.1/a/\n";
    // "sign=" is 5 bytes, the signature text 80 and the newline 1, 86 in all; the assert below
    // confirms the signature length.
    const std::size_t signature_line = 5 + 80 + 1;
    // The url line is 24 bytes, so 1048576 - 24 - 86 = 1048466 newlines of padding bring the file
    // to exactly 1048576 bytes.
    const std::string exact = signed_raw(urls + std::string(1048576 - urls.size() - signature_line, '\n'));
    ASSERT_EQ(exact.size(), 1048576u);
    upd::msl_file_t msl;
    EXPECT_EQ(load(msl, write("exact.msl", exact)), "");
    EXPECT_EQ(url_set_of(msl), std::set<std::string>{"http://127.0.0.1/a/"});
    // One byte past the cap must be reported as too big before any signature check is made.
    EXPECT_EQ(load(msl, write("over.msl", exact + "\n")), failure_line(dir + "/over.msl", "file too big"));
}

TEST_F(MslTest, SecondLoadReplacesTheMirrors)
{
    upd::msl_file_t msl;
    ASSERT_EQ(load(msl, write("1.msl", test::make_signed_msl({"http://127.0.0.1/1/", "http://127.0.0.1/2/"}))), "");
    ASSERT_EQ(load(msl, write("2.msl", test::make_signed_msl({"http://127.0.0.1/3/"}))), "");
    EXPECT_EQ(url_set_of(msl), std::set<std::string>{"http://127.0.0.1/3/"});
    // clear empties the list without loading anything new.
    msl.clear();
    EXPECT_TRUE(msl.urls().empty());
}

TEST_F(MslTest, UrlsAreShuffledWithRand)
{
    std::vector<std::string> sorted;
    for (int i = 0; i < 7; ++i)
        sorted.push_back("http://127.0.0.1/" + std::to_string(i) + "/");
    upd::msl_file_t msl;
    ASSERT_EQ(load(msl, write("m.msl", test::make_signed_msl(sorted))), "");

    // For n = 7 this takes 6 draws; at i = 1, for example, v[1] is swapped with v[rand() % 2].
    for (unsigned seed : {1u, 2u, 12345u}) {
        // The expected order: exchanges of v[i] and v[rand() % (i + 1)] for i = 1..n-1,
        // and the generator advanced by exactly n - 1 draws.
        std::srand(seed);
        std::vector<std::string> expected = sorted;
        for (std::size_t i = 1; i < expected.size(); ++i)
            std::swap(expected[i], expected[static_cast<std::size_t>(std::rand()) % (i + 1)]);
        // The draw that follows the shuffle; seeing the same value after urls() proves it used
        // exactly n - 1 draws, no more and no fewer.
        const int next = std::rand();

        std::srand(seed);
        EXPECT_EQ(msl.urls(), expected);
        EXPECT_EQ(std::rand(), next);
    }

    upd::msl_file_t single;
    ASSERT_EQ(load(single, write("s.msl", test::make_signed_msl({"http://127.0.0.1/only/"}))), "");
    // With a single URL the shuffle loop has no iterations, so the first draw after reseeding must
    // be unchanged.
    std::srand(7);
    const int first = std::rand();
    std::srand(7);
    EXPECT_EQ(single.urls(), std::vector<std::string>{"http://127.0.0.1/only/"});
    EXPECT_EQ(std::rand(), first);
}

} // namespace
