/*
 * Checks the updater's HTTP pieces: an ordered header list that keeps duplicates and matches names
 * case-sensitively, request and response heads written as text, and a response-head parser fed
 * bytes incrementally. The parser's parse returns 0 when a head is complete, 1 when it needs more
 * bytes and 2 when the head is malformed or too long, and reports through its out-parameter how
 * many bytes it took. One table of cases is replayed both as a whole buffer and byte by byte, so
 * every verdict and count must come out the same however the input is split.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "upd_http.h"

namespace {

using tavik_test::to_bytes;
using upd::header_list_t;
using upd::http_response_parser_t;

TEST(HeaderList, KeepsOrderAndDuplicatesAndComparesNamesExactly)
{
    // After the four adds here and the one add_headers call below, the list holds five entries:
    // "Via" twice, "Host", "via" and "A". The lookups show that the first match wins and that
    // letter case matters.
    header_list_t list;
    upd::add_header(list, "Via", "one");
    upd::add_header(list, "Host", "h");
    upd::add_header(list, "Via", "two");
    upd::add_header(list, "via", "lower");
    EXPECT_EQ("one", upd::find_header(list, "Via"));
    EXPECT_EQ("lower", upd::find_header(list, "via"));
    EXPECT_EQ("", upd::find_header(list, "VIA"));
    EXPECT_FALSE(upd::has_header(list, "VIA"));
    EXPECT_TRUE(upd::has_header(list, "Host"));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), upd::find_headers(list, "Via"));

    header_list_t more;
    upd::add_header(more, "A", "1");
    upd::add_headers(list, more);
    ASSERT_EQ(5u, list.size());
    EXPECT_EQ("A", list.back().first);

    // remove_header drops only the first exact match, "Via: one", so "Via: two" becomes the first
    // Via and "Host" moves to the front.
    upd::remove_header(list, "Via");
    EXPECT_EQ("two", upd::find_header(list, "Via"));
    EXPECT_EQ("Host", list.front().first);
    // Only one exact "Via" is left at this point. Once it goes, three entries remain, "via"
    // surviving because its case differs, and 3 is the value the call is expected to return.
    EXPECT_EQ(3u, upd::remove_headers(list, "Via"));
    EXPECT_EQ((header_list_t{{"Host", "h"}, {"via", "lower"}, {"A", "1"}}), list);
    upd::clear_headers(list);
    EXPECT_TRUE(list.empty());
}

TEST(HttpRequest, WritesHeadBytes)
{
    upd::http_request_t request;
    EXPECT_EQ(std::make_pair(1u, 1u), request.version());
    request.set_method("GET");
    request.set_uri("http://m:8080/v.lst");
    upd::add_header(request.headers(), "Host", "m:8080");
    upd::add_header(request.headers(), "Accept", "*/*");
    EXPECT_EQ("GET http://m:8080/v.lst HTTP/1.1\r\nHost: m:8080\r\nAccept: */*\r\n\r\n", request.str());

    // With no URI set, the request line targets "/".
    upd::http_request_t empty_target;
    empty_target.set_method("GET");
    EXPECT_EQ("GET / HTTP/1.1\r\n\r\n", empty_target.str());
}

TEST(HttpResponse, WritesHeadBytes)
{
    upd::http_response_t response;
    response.set_status(404);
    response.set_reason("Not Found");
    upd::add_header(response.headers(), "Server", "x");
    EXPECT_EQ("HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n", response.str());
}

// One row of the parser table. result is the parse verdict (0, 1 or 2), and the fields after it
// are checked only when it is 0.
struct parse_case_t {
    const char* name;
    std::string input;
    int result;
    // For complete heads: the fields and the number of bytes taken.
    int status;
    const char* reason;
    header_list_t headers;
    std::size_t consumed;
};

// The head is 17 + 19 + 2 = 38 bytes. Anything after it is body and must be left unconsumed.
const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

std::vector<parse_case_t> parse_cases()
{
    // X-0 to X-99 are the most header lines a head may carry. The "101 header lines" case adds
    // X-100 and is refused.
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    header_list_t hundred;
    for (int i = 0; i < 100; ++i) {
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
        hundred.emplace_back("X-" + std::to_string(i), "v");
    }
    // A head may take 1 MiB in all: status line (17), "X: ", the value, CR LF, CR LF.
    const std::string at_limit(0x100000 - 24, 'a');
    // One byte longer makes the whole head 0x100000 + 1 bytes, one past the limit.
    const std::string over_limit(at_limit.size() + 1, 'a');
    // Worked counts: the lower-case case is 8 + 1 + 3 + 1 + 10 + 2 + 2 = 27 bytes. The blank-lines
    // case is 0x100000 - 18 LFs plus a 19-byte head, which is one byte past the limit. An
    // eleven-digit status saturates at 2147483647, while twelve digits are refused.
    return {
        {"head with body after it", ok_head + "abcde", 0, 200, "OK", {{"Content-Length", "5"}}, ok_head.size()},
        {"lower-case literal", "http/1.0 204 No Content\r\n\r\n", 0, 204, "No Content", {}, 27},
        {"leading blank lines and spaces", "\r\n \r\n  HTTP/1.1 200 OK\r\n\r\n", 0, 200, "OK", {}, 26},
        {"no reason phrase", "HTTP/1.1 200\r\nA: b\r\n\r\n", 0, 200, "", {{"A", "b"}}, 22},
        {"status and one space", "HTTP/1.1 200 \r\nA: b\r\n\r\n", 0, 200, "", {{"A", "b"}}, 23},
        {"eleven-digit status clamped", "HTTP/1.1 99999999999 X\r\n\r\n", 0, 2147483647, "X", {}, 26},
        {"header trimming and colons", "HTTP/1.1 200 OK\r\n  Name  :  a:b:c  \r\n\r\n", 0, 200, "OK",
         {{"Name", "a:b:c"}}, 39},
        {"line of spaces ends head", "HTTP/1.1 200 OK\r\nA: 1\r\n   \r\nB: 2\r\n", 0, 200, "OK", {{"A", "1"}}, 28},
        {"folded line read as its own", "HTTP/1.1 200 OK\r\nA: 1\r\n\tB: 2\r\n\r\n", 0, 200, "OK",
         {{"A", "1"}, {"B", "2"}}, 32},
        {"duplicate names kept", "HTTP/1.1 200 OK\r\nA: 1\r\nA: 2\r\n\r\n", 0, 200, "OK", {{"A", "1"}, {"A", "2"}}, 31},
        {"tab before the status", "HTTP/1.1 \t200 OK\r\n\r\n", 0, 200, "OK", {}, 20},
        {"100 header lines", many_headers + "\r\n", 0, 200, "OK", hundred, many_headers.size() + 2},
        {"101 header lines", many_headers + "X-100: v\r\n\r\n", 2, 0, "", {}, 0},
        {"space after literal", "HTTP/ 1.1 200 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"missing dot", "HTTP/11 200 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"missing status", "HTTP/1.1 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"twelve-digit status", "HTTP/1.1 999999999999 X\r\n\r\n", 2, 0, "", {}, 0},
        {"wrong literal", "HTTQ/1.1 200 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"header without colon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", 2, 0, "", {}, 0},
        {"byte 128 in reason", "HTTP/1.1 200 O\x80K\r\n\r\n", 2, 0, "", {}, 0},
        {"byte 255 in header", "HTTP/1.1 200 OK\r\nA: \xff\r\n\r\n", 2, 0, "", {}, 0},
        {"NUL in header", std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25), 2, 0, "", {}, 0},
        {"bare LF", "HTTP/1.1 200 OK\nA: b\r\n\r\n", 2, 0, "", {}, 0},
        // A CR is only ever the first half of the CR LF that ends a line.
        {"bare CR in the reason phrase", "HTTP/1.1 200 O\rK\r\n\r\n", 2, 0, "", {}, 0},
        {"bare CR mid-line", "HTTP/1.1 200 OK\r\nA: x\rInjected: y\r\n\r\n", 2, 0, "", {}, 0},
        {"bare CR before the CR LF", "HTTP/1.1 200 OK\r\nA: b\r\r\n\r\n", 2, 0, "", {}, 0},
        {"bare CR in a header value",
         "HTTP/1.1 407 X\r\nProxy-Authenticate: Digest realm=\"r\rX-Injected: 1\", nonce=\"n\"\r\n\r\n", 2, 0, "",
         {}, 0},
        {"bare CR ending the head", "HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n", 2, 0, "", {}, 0},
        {"bare CR before the status", "HTTP/1.1\r200 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"line break before the status", "HTTP/1.1\r\n200 OK\r\n\r\n", 2, 0, "", {}, 0},
        {"head at the limit", "HTTP/1.1 200 OK\r\nX: " + at_limit + "\r\n\r\n", 0, 200, "OK", {{"X", at_limit}},
         0x100000},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + over_limit + "\r\n\r\n", 2, 0, "", {}, 0},
        {"blank lines before the head count", std::string(0x100000 - 18, '\n') + "HTTP/1.1 200 OK\r\n\r\n", 2, 0, "",
         {}, 0},
    };
}

void expect_response(const parse_case_t& c, const http_response_parser_t& parser)
{
    // Refused or unfinished heads leave the response unchecked, since its fields then carry no
    // promise.
    if (c.result != 0)
        return;
    EXPECT_EQ(c.status, parser.response().status());
    EXPECT_EQ(c.reason, parser.response().reason());
    EXPECT_EQ(c.headers, parser.response().headers());
}

TEST(HttpResponseParser, WholeBuffer)
{
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        http_response_parser_t parser;
        // Seeded with a value no case expects, so a complete parse must overwrite it.
        std::size_t consumed = 12345;
        EXPECT_EQ(c.result, parser.parse(to_bytes(c.input), consumed));
        if (c.result == 0) {
            EXPECT_EQ(c.consumed, consumed);
        }
        expect_response(c, parser);
    }
}

TEST(HttpResponseParser, OneByteAtATime)
{
    for (const auto& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        http_response_parser_t parser;
        int result = 1;
        std::size_t fed = 0;
        for (; fed < c.input.size() && result == 1; ++fed) {
            std::size_t consumed = 0;
            result = parser.parse(std::vector<char>(1, c.input[fed]), consumed);
            // A byte is refused only when it makes the head malformed.
            EXPECT_EQ(result == 2 ? consumed : 1u, consumed);
        }
        EXPECT_EQ(c.result, result);
        if (c.result == 0) {
            // fed counts every byte handed over, including the one that completed the head, so it
            // must equal the case's consumed count. Bytes after that point are never fed.
            EXPECT_EQ(c.consumed, fed);
        }
        expect_response(c, parser);
    }
}

TEST(HttpResponseParser, HeadLimitHoldsWhateverTheChunks)
{
    // Lines of nearly 1 MiB, each within what one line could hold: the head is
    // refused at its 1 MiB-th byte, never held whole.
    std::string head = "HTTP/1.1 200 OK\r\n";
    // Each line is 5 + 0xFFF00 + 2 = 1048327 bytes, 249 under 1 MiB. The three lines plus the
    // status line total 3144998 bytes, about three times the limit.
    for (int i = 0; i < 3; ++i)
        head += "X-" + std::to_string(i) + ": " + std::string(0xFFF00, 'a') + "\r\n";
    // A page-sized chunk, an odd size near 1 MB that straddles line boundaries, and the whole head
    // at once.
    for (const std::size_t chunk : {std::size_t(4096), std::size_t(1000003), head.size()}) {
        SCOPED_TRACE(chunk);
        http_response_parser_t parser;
        std::size_t taken = 0;
        int result = 1;
        for (std::size_t at = 0; at < head.size() && result == 1; at += chunk) {
            std::size_t consumed = 0;
            result = parser.parse(to_bytes(head.substr(at, chunk)), consumed);
            taken += consumed;
        }
        EXPECT_EQ(2, result);
        // Summing consumed over all chunks shows the parser accepts exactly max_head_size bytes
        // before refusing, however the input is cut.
        EXPECT_EQ(http_response_parser_t::max_head_size, taken);
    }
}

TEST(HttpResponseParser, VersionAndFinalStates)
{
    http_response_parser_t parser;
    std::size_t consumed = 7;
    // An empty buffer asks for more and takes nothing.
    EXPECT_EQ(1, parser.parse(std::vector<char>(), consumed));
    EXPECT_EQ(0u, consumed);
    // The head is 19 bytes and "body" stays untaken. The version digits become the pair (2, 7).
    ASSERT_EQ(0, parser.parse(to_bytes("HTTP/2.7 200 OK\r\n\r\nbody"), consumed));
    EXPECT_EQ(std::make_pair(2u, 7u), parser.response().version());
    // Once complete, the parser stays complete and takes no further bytes.
    EXPECT_EQ(0, parser.parse(to_bytes("more"), consumed));
    EXPECT_EQ(0u, consumed);

    // reset clears the old response as well as the parser state, so the status reads 0 again.
    parser.reset();
    EXPECT_EQ(0, parser.response().status());
    // The literal is already wrong at "junk", so the parser refuses. The error state then
    // persists, even for a well-formed head, which takes no bytes.
    EXPECT_EQ(2, parser.parse(to_bytes("junk/"), consumed));
    EXPECT_EQ(2, parser.parse(to_bytes("HTTP/1.1 200 OK\r\n\r\n"), consumed));
    EXPECT_EQ(0u, consumed);

    parser.reset();
    EXPECT_EQ(0, parser.parse(to_bytes(ok_head), consumed));
    EXPECT_EQ(200, parser.response().status());
}

TEST(HttpResponseParser, WhiteSpaceInsideASplitLiteralIsNotSkipped)
{
    http_response_parser_t parser;
    std::size_t consumed = 0;
    // Leading spaces are skipped and "HT" begins the literal, so the parser waits for more.
    EXPECT_EQ(1, parser.parse(to_bytes("  HT"), consumed));
    // The space that arrives next falls inside "HTTP", where white space is not skipped, so the
    // head is malformed.
    EXPECT_EQ(2, parser.parse(to_bytes(" TP/1.1 200 OK\r\n\r\n"), consumed));
}

} // namespace
