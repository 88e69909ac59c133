#include <gtest/gtest.h>

#include "upd_url.h"

namespace {

struct url_case_t {
    const char* text;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* str;
};

TEST(Url, ParsesFieldsAndPrintsTextForm)
{
    const url_case_t cases[] = {
        {"http://mirror.example:8080/bases/v.lst?x=1#f", "http", "mirror.example", 8080, "bases/v.lst?x=1#f",
         "http://mirror.example:8080/bases/v.lst?x=1#f"},
        {"https://host/", "https", "host", 0, "", "https://host"},
        {"https://host", "https", "host", 0, "", "https://host"},
        {"host/dir/file", "", "host", 0, "dir/file", "host/dir/file"},
        {"proxy.local:3128", "", "proxy.local", 3128, "", "proxy.local:3128"},
        {"proxy.local:0", "", "proxy.local", 0, "", "proxy.local"},
        {"http://user:secret@host/p", "http", "user", 0, "p", "http://user/p"},
        {"http://user:8080x@host/p", "http", "user", 8080, "p", "http://user:8080/p"},
        {"http://[::1]:80/p", "http", "[", 0, "p", "http://[/p"},
        {"file:///etc/passwd", "file", "", 0, "etc/passwd", "file:///etc/passwd"},
        {"http://h:80abc/", "http", "h", 80, "", "http://h:80"},
        {"http://h:abc/", "http", "h", 0, "", "http://h"},
        {"http://h:65536/", "http", "h", 0, "", "http://h"},
        {"http://h:65537/", "http", "h", 1, "", "http://h:1"},
        {"http://h:-1/", "http", "h", 65535, "", "http://h:65535"},
        {"http://h: 8080/", "http", "h", 8080, "", "http://h:8080"},
        {"http://h:99999999999/", "http", "h", 65535, "", "http://h:65535"},
        {"http://h//x", "http", "h", 0, "/x", "http://h//x"},
        {"", "", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const upd::url_t url(std::string(c.text));
        EXPECT_EQ(c.scheme, url.scheme());
        EXPECT_EQ(c.host, url.host());
        EXPECT_EQ(c.port, url.port());
        EXPECT_EQ(c.path, url.path());
        EXPECT_EQ(c.str, url.str());
    }
}

TEST(Url, ParseReplacesEveryFieldAndClearEmpties)
{
    upd::url_t url("https://a:1/b");
    url.parse("c");
    EXPECT_EQ("", url.scheme());
    EXPECT_EQ("c", url.host());
    EXPECT_EQ(0, url.port());
    EXPECT_EQ("", url.path());
    url.parse("https://a:1/b");
    url.clear();
    EXPECT_EQ("", url.str());
    EXPECT_EQ(0, url.port());
}

TEST(Url, NullAndEmptyTextsGiveEmptyUrls)
{
    const upd::url_t from_null(static_cast<const char*>(nullptr));
    const upd::url_t from_empty("");
    EXPECT_EQ("", from_null.str());
    EXPECT_EQ("", from_null.host());
    EXPECT_EQ(from_null, from_empty);
}

TEST(Url, JoinsBaseAndRelative)
{
    EXPECT_EQ(upd::url_t("http://m/base", "version.lst"), upd::url_t("http://m/base/", "version.lst"));
    EXPECT_EQ("http://m/base/version.lst", upd::url_t("http://m/base", "version.lst").str());
    EXPECT_EQ("base/version.lst", upd::url_t("http://m/base", "version.lst").path());
    EXPECT_EQ("http://m/x", upd::url_t("http://m", "x").str());
    EXPECT_EQ("http://m/base//x", upd::url_t("http://m/base", "/x").str());
    const upd::url_t empty(std::string(), "anything");
    EXPECT_EQ("", empty.str());
    EXPECT_EQ("", empty.host());
}

TEST(Url, EqualityFollowsTextForm)
{
    const upd::url_t a("http://h/p");
    EXPECT_TRUE(a == a);
    EXPECT_TRUE(a == upd::url_t(std::string("http://h/p")));
    EXPECT_NE(a, upd::url_t("http://h:80/p"));
    EXPECT_FALSE(a != upd::url_t("http://h/p"));
    EXPECT_TRUE(a != upd::url_t("https://h/p"));
}

} // namespace
