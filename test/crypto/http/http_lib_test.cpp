// URL splitting, HTTP URL splitting, proxy choice from arguments and the
// environment, and the resolution of redirection references.
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/http.h>

#include <cstdlib>
#include <string>

namespace {

using kvrl_test::oldest_error;

// Feeds the URL splitters and the proxy chooser from tables and compares the results with each
// row's expectations. A failing row is judged by the oldest entry of the error queue, so the
// splitting loops clear the queue before each row. Strings that come back through out pointers
// belong to the caller and pass through take, which copies and frees them. The proxy test works on
// the process's environment, which its rows share.
class HttpUrl : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
};

// Frees the string it is given, so a pointer may be passed once only. Null becomes "<null>",
// because a std::string must not be built from null and a missing string should differ from an
// empty one.
std::string take(char *s) {
    std::string r = s != nullptr ? s : "<null>";
    KOVREL_free(s);
    return r;
}

// A row with a reason leaves its expected strings null; they are not read, since the loop leaves
// such a row before the comparisons.
struct UrlCase {
    const char *url;
    int reason;  // 0: splits
    const char *scheme, *user, *host, *port;
    // Without a port in the URL the text is "0" and the number 0; this splitter puts in no default
    // for the scheme.
    int port_num;
    const char *path, *query, *frag;
};

TEST_F(HttpUrl, GenericSplittingByTable) {
    const UrlCase cases[] = {
        {"http://example.com/a/b?x=1#top", 0, "http", "", "example.com", "0", 0, "/a/b", "x=1", "top"},
        {"example.com:8080", 0, "", "", "example.com", "8080", 8080, "/", "", ""},
        {"https://user:pw@host.example:443/p", 0, "https", "user:pw", "host.example", "443", 443, "/p", "", ""},
        // The user information ends at the last '@' of the authority.
        {"http://u@x@host.example/", 0, "http", "u@x", "host.example", "0", 0, "/", "", ""},
        {"http://[::1]:80/x", 0, "http", "", "[::1]", "80", 80, "/x", "", ""},
        {"http://[fe80::1/x", HTTP_R_ERROR_PARSING_URL, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://h:65535", 0, "http", "", "h", "65535", 65535, "/", "", ""},
        {"http://h:65536/", HTTP_R_INVALID_PORT_NUMBER, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
         nullptr},
        {"http://h:/", HTTP_R_INVALID_PORT_NUMBER, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://h:80!/", HTTP_R_INVALID_URL_PATH, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://h?q#f", 0, "http", "", "h", "0", 0, "/", "q", "f"},
        {"http://h#f?notquery", 0, "http", "", "h", "0", 0, "/", "", "f?notquery"},
        {"1http://h/", HTTP_R_INVALID_PORT_NUMBER, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
         nullptr},  // no scheme: "1http" is the host
        {"s+v.-1://h/", 0, "s+v.-1", "", "h", "0", 0, "/", "", ""},
        {"mailto:x@y", 0, "", "mailto:x", "y", "0", 0, "/", "", ""},  // no "://": no scheme
        {"", 0, "", "", "", "0", 0, "/", "", ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        ERR_clear_all();
        char *scheme = nullptr, *user = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr,
             *frag = nullptr;
        // Starts at -1, so the 0 expected of a failing row shows that the parser wrote it.
        int num = -1;
        const int r = KVRL_parse_url(c.url, &scheme, &user, &host, &port, &num, &path, &query, &frag);
        if (c.reason != 0) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(c.reason, oldest_error().reason);
            EXPECT_EQ(nullptr, scheme);
            EXPECT_EQ(nullptr, host);
            EXPECT_EQ(nullptr, path);
            EXPECT_EQ(0, num);
            continue;
        }
        ASSERT_EQ(1, r);
        EXPECT_EQ(c.scheme, take(scheme));
        EXPECT_EQ(c.user, take(user));
        EXPECT_EQ(c.host, take(host));
        EXPECT_EQ(c.port, take(port));
        EXPECT_EQ(c.port_num, num);
        EXPECT_EQ(c.path, take(path));
        EXPECT_EQ(c.query, take(query));
        EXPECT_EQ(c.frag, take(frag));
    }
}

// Without an out pointer for the query, the query stays on the path, while the fragment is still
// cut: "/a?b#c" gives "/a?b".
TEST_F(HttpUrl, PathKeepsTheQueryWhenItIsNotWanted) {
    char *path = nullptr;
    ASSERT_EQ(1,
              KVRL_parse_url("http://h/a?b#c", nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr, nullptr));
    EXPECT_EQ("/a?b", take(path));
    // A path that is only a query gets its '/'.
    ASSERT_EQ(1, KVRL_parse_url("http://h?b", nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr, nullptr));
    EXPECT_EQ("/?b", take(path));
}

// One failure leaves two entries, the particular reason first and the general one after it, so a
// reader of the oldest entry learns the exact cause.
TEST_F(HttpUrl, InvalidPathIsFollowedByParseError) {
    EXPECT_EQ(0, KVRL_parse_url("http://h:1x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    const uint32_t first = ERR_take_oldest_code();
    const uint32_t second = ERR_take_oldest_code();
    EXPECT_EQ(HTTP_R_INVALID_URL_PATH, ERR_CODE_REASON(first));
    EXPECT_EQ(HTTP_R_ERROR_PARSING_URL, ERR_CODE_REASON(second));
    // Both codes were taken off the queue above; a third one left there would be read here in
    // place of the null-parameter reason.
    EXPECT_EQ(0, KVRL_parse_url(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
}

struct HttpUrlCase {
    const char *url;
    int reason;
    int tls;
    const char *host, *port;
    int port_num;
    const char *path;
};

TEST_F(HttpUrl, HttpSplittingByTable) {
    // A missing port and port 0 both give the scheme's default, 443 with TLS and 80 without, as
    // text and as number. No scheme means plain HTTP. The scheme is matched by case, so "HTTPS" is
    // refused.
    const HttpUrlCase cases[] = {
        {"https://h/x", 0, 1, "h", "443", 443, "/x"},
        {"https://h:0/x", 0, 1, "h", "443", 443, "/x"},
        {"http://h", 0, 0, "h", "80", 80, "/"},
        {"h:8080/p", 0, 0, "h", "8080", 8080, "/p"},
        {"http://h:81", 0, 0, "h", "81", 81, "/"},
        {"HTTPS://h/", HTTP_R_INVALID_URL_SCHEME, 0, nullptr, nullptr, 0, nullptr},
        {"ftp://h/", HTTP_R_INVALID_URL_SCHEME, 0, nullptr, nullptr, 0, nullptr},
        {"http://h:99999/", HTTP_R_INVALID_PORT_NUMBER, 0, nullptr, nullptr, 0, nullptr},
    };
    for (const HttpUrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        ERR_clear_all();
        // No row expects -1, so tls must be written even on failure, where 0 is required.
        int tls = -1, num = -1;
        char *user = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
        const int r = KVRL_HTTP_parse_url(c.url, &tls, &user, &host, &port, &num, &path, nullptr, nullptr);
        if (c.reason != 0) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(c.reason, oldest_error().reason);
            EXPECT_EQ(nullptr, host);
            EXPECT_EQ(nullptr, port);
            EXPECT_EQ(nullptr, path);
            EXPECT_EQ(0, tls);
            continue;
        }
        ASSERT_EQ(1, r);
        EXPECT_EQ(c.tls, tls);
        EXPECT_EQ(c.host, take(host));
        EXPECT_EQ(c.port, take(port));
        EXPECT_EQ(c.port_num, num);
        EXPECT_EQ(c.path, take(path));
        take(user);
    }
}

struct ProxyCase {
    const char *name;
    const char *proxy, *no_proxy, *server;
    // Selects the pair of variables to look at: https_proxy and HTTPS_PROXY when set, http_proxy
    // and HTTP_PROXY when 0.
    int tls;
    // The environment: null unsets the variable.
    const char *https_lc, *https_uc, *http_lc, *http_uc, *no_lc, *no_uc;
    const char *want;  // null: direct
};

TEST_F(HttpUrl, ProxyChoiceByTable) {
    // A proxy argument, even an empty one, keeps the proxy variables out, and "" means a direct
    // connection. Lower-case variables come before upper-case ones, so no_proxy "x" hides NO_PROXY
    // "s". A list entry must be the whole server name between commas or spaces: in "ss,s" the
    // first two places where "s" occurs do not count, the third does. Brackets come off the server
    // first, so "[::1]" matches "::1".
    const ProxyCase cases[] = {
        {"argument", "p:1", nullptr, "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "p:1"},
        {"empty argument", "", nullptr, "s", 0, nullptr, nullptr, "e:1", nullptr, nullptr, nullptr, nullptr},
        {"no server", "p:1", nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http env lower first", nullptr, nullptr, "s", 0, "t:1", nullptr, "l:1", "u:1", nullptr, nullptr, "l:1"},
        {"http env upper", nullptr, nullptr, "s", 0, "t:1", nullptr, nullptr, "u:1", nullptr, nullptr, "u:1"},
        {"https env", nullptr, nullptr, "s", 1, "t:1", "T:1", "l:1", nullptr, nullptr, nullptr, "t:1"},
        {"https env upper", nullptr, nullptr, "s", 1, nullptr, "T:1", "l:1", nullptr, nullptr, nullptr, "T:1"},
        {"none set", nullptr, nullptr, "s", 1, nullptr, nullptr, "l:1", nullptr, nullptr, nullptr, nullptr},
        {"listed between commas", "p:1", "a,s,b", "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"listed after space", "p:1", "a s", "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"only a part of an entry", "p:1", "a,xs,sx,b", "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         "p:1"},
        {"later occurrence counts", "p:1", "ss,s", "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"case matters", "p:1", "S", "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "p:1"},
        {"bracketed server", "p:1", "::1", "[::1]", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"empty brackets", "p:1", "x", "[]", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "p:1"},
        {"no_proxy env lower", "p:1", nullptr, "s", 0, nullptr, nullptr, nullptr, nullptr, "s", "x", nullptr},
        {"no_proxy env upper", "p:1", nullptr, "s", 0, nullptr, nullptr, nullptr, nullptr, nullptr, "s", nullptr},
        {"no_proxy lower wins", "p:1", nullptr, "s", 0, nullptr, nullptr, nullptr, nullptr, "x", "s", "p:1"},
    };
    // The order must be that of values below, since one index walks both arrays.
    const char *names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
    for (const ProxyCase &c : cases) {
        SCOPED_TRACE(c.name);
        const char *values[] = {c.https_lc, c.https_uc, c.http_lc, c.http_uc, c.no_lc, c.no_uc};
        for (int i = 0; i < 6; ++i) {
            // Each row sets or unsets all six variables, so neither an earlier row nor the
            // machine's own proxy settings can reach it.
            values[i] != nullptr ? setenv(names[i], values[i], 1) : unsetenv(names[i]);
        }
        const char *got = KVRL_HTTP_choose_proxy(c.proxy, c.no_proxy, c.server, c.tls);
        if (c.want == nullptr) {
            EXPECT_EQ(nullptr, got);
        } else {
            ASSERT_NE(nullptr, got);
            EXPECT_STREQ(c.want, got);
        }
    }
    // The environment belongs to the process, so the last row's values would otherwise reach the
    // tests that run after this one.
    for (const char *n : names) {
        unsetenv(n);
    }
}

}  // namespace
