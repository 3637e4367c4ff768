// URL splitting and the proxy choice of the HTTP client.
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/http.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Splits a URL into newly allocated parts, adds the http and https rules on top, and decides
// whether a request goes through a proxy. The general splitter first marks every part as a range,
// without allocating, and copies them out only once the whole URL has passed its checks. The HTTP
// variant calls it, then checks the scheme and fills in a default port. Both take null for outputs
// the caller does not want. The proxy choice shares no state with them and falls back on
// environment variables.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A range of the URL being split.
struct Range {
    const char *p = nullptr;
    size_t n = 0;
};

// The outputs of KVRL_parse_url, freed together unless handed out.
struct Outputs {
    char **slots[7] = {};
    // Runs on every return of KVRL_parse_url, so an early return needs no cleanup of its own. It
    // reads the caller's pointers, which is why they must have been set to null before the first
    // return.
    ~Outputs() {
        if (!handed_out) {
            for (char **s : slots) {
                if (s != nullptr) {
                    KVRL_FREE(*s);
                    *s = nullptr;
                }
            }
        }
    }
    bool handed_out = false;
};

// An output the caller did not ask for counts as success; false means only that the copy failed.
bool copy_out(char **out, Range r) {
    if (out == nullptr) {
        return true;
    }
    *out = KVRL_STRNDUP(r.p, r.n);
    return *out != nullptr;
}

}  // namespace

extern "C" {

int KVRL_parse_url(const char *url, char **pscheme, char **puser, char **phost, char **pport, int *pport_num,
                   char **ppath, char **pquery, char **pfrag) {
    Outputs outs;
    outs.slots[0] = pscheme;
    outs.slots[1] = puser;
    outs.slots[2] = phost;
    outs.slots[3] = pport;
    outs.slots[4] = ppath;
    outs.slots[5] = pquery;
    outs.slots[6] = pfrag;
    for (char **s : outs.slots) {
        if (s != nullptr) {
            *s = nullptr;
        }
    }
    if (pport_num != nullptr) {
        *pport_num = 0;
    }
    if (url == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }

    Range scheme{url, 0};
    const char *rest = url;
    if (is_alpha(*url)) {
        const char *q = url;
        while (is_alpha(*q) || is_digit(*q) || *q == '+' || *q == '-' || *q == '.') {
            ++q;
        }
        // Without "://" the scanned letters are no scheme: "localhost:8080/a" leaves the scheme
        // empty and parsing starts again at "localhost".
        if (std::strncmp(q, "://", 3) == 0) {
            scheme.n = static_cast<size_t>(q - url);
            rest = q + 3;
        }
    }

    const char *auth_end = rest + std::strcspn(rest, "/?#");
    // The user information ends at the last '@' of the authority: a host
    // part never holds one, so "u@x@host" names the host "host".
    const char *at = nullptr;
    for (const char *q = rest; q < auth_end; ++q) {
        if (*q == '@') {
            at = q;
        }
    }
    // The '@' itself belongs to neither part. "@host" and "host" both give an empty user, so
    // callers cannot tell them apart.
    Range user{rest, at != nullptr ? static_cast<size_t>(at - rest) : 0};
    const char *host_start = at != nullptr ? at + 1 : rest;

    const char *host_end;
    // A bracketed IPv6 address holds colons, so its end is the ']' and not the first ':'. The
    // brackets stay in the host: "[::1]:8080" gives "[::1]".
    if (*host_start == '[') {
        const char *close =
            static_cast<const char *>(std::memchr(host_start, ']', static_cast<size_t>(auth_end - host_start)));
        if (close == nullptr) {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_ERROR_PARSING_URL);
            return 0;
        }
        host_end = close + 1;
    } else {
        host_end = host_start + std::strcspn(host_start, ":/?#");
    }
    Range host{host_start, static_cast<size_t>(host_end - host_start)};
    if (std::memchr(host.p, '@', host.n) != nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_ERROR_PARSING_URL);
        return 0;
    }

    // Stands for "no port given"; KVRL_HTTP_parse_url looks for this text to put in its default.
    Range port{"0", 1};
    int port_num = 0;
    const char *path_start = host_end;
    if (*host_end == ':') {
        const char *digits = host_end + 1;
        const char *q = digits;
        unsigned long value = 0;
        while (is_digit(*q)) {
            // Adding stops once the value is above 65535, so a long digit string cannot overflow:
            // "99999999" stays at 99999 and is refused below. The scan still goes past all the
            // digits.
            if (value <= 65535) {
                value = value * 10 + static_cast<unsigned long>(*q - '0');
            }
            ++q;
        }
        if (q == digits || value > 65535) {
            KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_INVALID_PORT_NUMBER, "%.*s", static_cast<int>(auth_end - digits),
                            digits);
            return 0;
        }
        port = Range{digits, static_cast<size_t>(q - digits)};
        port_num = static_cast<int>(value);
        path_start = q;
    }
    // Catches whatever directly follows the host or port, as in "[::1]x" or "host:80x".
    if (*path_start != '\0' && *path_start != '/' && *path_start != '?' && *path_start != '#') {
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_INVALID_URL_PATH);
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_ERROR_PARSING_URL);
        return 0;
    }

    const char *end = path_start + std::strlen(path_start);
    Range path{path_start, static_cast<size_t>(end - path_start)};
    // Missing parts stay empty ranges at the end of the URL, so the caller gets empty strings and
    // not null.
    Range query{end, 0};
    Range frag{end, 0};
    // A fragment runs to the end, so a '?' inside it starts no query.
    const char *hash = std::strchr(path_start, '#');
    const char *path_end = hash != nullptr ? hash : end;
    const char *qmark =
        static_cast<const char *>(std::memchr(path_start, '?', static_cast<size_t>(path_end - path_start)));
    if (hash != nullptr) {
        frag = Range{hash + 1, static_cast<size_t>(end - hash - 1)};
    }
    path.n = static_cast<size_t>(path_end - path_start);
    // If the caller takes no query, it stays in the path so that it is not lost: "/a?b=1" is then
    // the path as a whole, otherwise "/a" with the query "b=1". A fragment is cut off in either
    // case.
    if (qmark != nullptr && pquery != nullptr) {
        path.n = static_cast<size_t>(qmark - path_start);
        query = Range{qmark + 1, static_cast<size_t>(path_end - qmark - 1)};
    }

    if (!copy_out(pscheme, scheme) || !copy_out(puser, user) || !copy_out(phost, host) || !copy_out(pport, port) ||
        !copy_out(pquery, query) || !copy_out(pfrag, frag)) {
        return 0;
    }
    if (ppath != nullptr) {
        if (path.n > 0 && path.p[0] == '/') {
            *ppath = KVRL_STRNDUP(path.p, path.n);
        } else {
            *ppath = static_cast<char *>(KVRL_MALLOC(path.n + 2));
            if (*ppath != nullptr) {
                (*ppath)[0] = '/';
                std::memcpy(*ppath + 1, path.p, path.n);
                (*ppath)[path.n + 1] = '\0';
            }
        }
        if (*ppath == nullptr) {
            return 0;
        }
    }
    if (pport_num != nullptr) {
        *pport_num = port_num;
    }
    // Must come after the last step that can fail, or a partial result would leak to the caller.
    outs.handed_out = true;
    return 1;
}

int KVRL_HTTP_parse_url(const char *url, int *pssl, char **puser, char **phost, char **pport, int *pport_num,
                        char **ppath, char **pquery, char **pfrag) {
    if (pssl != nullptr) {
        *pssl = 0;
    }
    if (pport != nullptr) {
        *pport = nullptr;
    }
    char *scheme = nullptr;
    char *port = nullptr;
    int port_num = 0;
    if (!KVRL_parse_url(url, &scheme, puser, phost, &port, &port_num, ppath, pquery, pfrag)) {
        return 0;
    }
    // From here on both local strings are released on every return, except a port handed over
    // through release().
    kvrl::OwnedBlock<char> owned_scheme(scheme);
    kvrl::OwnedBlock<char> owned_port(port);
    bool ok = true;
    bool tls = false;
    // The comparison is case-sensitive, and an empty scheme is taken as plain http.
    if (std::strcmp(scheme, "https") == 0) {
        tls = true;
    } else if (*scheme != '\0' && std::strcmp(scheme, "http") != 0) {
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_INVALID_URL_SCHEME);
        ok = false;
    }
    // An explicit ":0" reads the same as a missing port and also gets the default.
    if (ok && std::strcmp(port, "0") == 0) {
        const char *def = tls ? KVRL_HTTPS_PORT : KVRL_HTTP_PORT;
        owned_port.reset(KVRL_STRDUP(def));
        port_num = tls ? 443 : 80;
        ok = owned_port != nullptr;
    }
    if (!ok) {
        // The splitter succeeded and gave these strings up, so a later failure has to free them
        // here.
        for (char **s : {puser, phost, ppath, pquery, pfrag}) {
            if (s != nullptr) {
                KVRL_FREE(*s);
                *s = nullptr;
            }
        }
        if (pport_num != nullptr) {
            *pport_num = 0;
        }
        return 0;
    }
    if (pssl != nullptr) {
        *pssl = tls ? 1 : 0;
    }
    if (pport != nullptr) {
        *pport = owned_port.release();
    }
    if (pport_num != nullptr) {
        *pport_num = port_num;
    }
    return 1;
}

// Returns the proxy argument or the environment's own string, not a copy, and null for a direct
// connection.
const char *KVRL_HTTP_choose_proxy(const char *proxy, const char *no_proxy, const char *server, int use_ssl) {
    if (proxy == nullptr) {
        // Only null leads to the environment; an empty argument turns the proxy off.
        proxy = kvrl_getenv_checked(use_ssl ? "https_proxy" : "http_proxy");
        if (proxy == nullptr) {
            proxy = kvrl_getenv_checked(use_ssl ? "HTTPS_PROXY" : "HTTP_PROXY");
        }
    }
    if (proxy == nullptr || *proxy == '\0' || server == nullptr) {
        return nullptr;
    }
    size_t sl = std::strlen(server);
    // List entries are matched without brackets, so "[::1]" is compared as "::1". After this the
    // name no longer ends at a terminator and sl must bound every use.
    if (sl >= 2 && sl <= 256 && server[0] == '[' && server[sl - 1] == ']') {
        ++server;
        sl -= 2;
    }
    // A zero-length comparison would match at every position.
    if (sl == 0) {
        return proxy;
    }
    if (no_proxy == nullptr) {
        no_proxy = kvrl_getenv_checked("no_proxy");
        if (no_proxy == nullptr) {
            no_proxy = kvrl_getenv_checked("NO_PROXY");
        }
        if (no_proxy == nullptr) {
            return proxy;
        }
    }
    // An exact entry of the list, delimited by its start or end, white
    // space or commas.
    for (const char *found = no_proxy; *found != '\0'; ++found) {
        if (std::strncmp(found, server, sl) != 0) {
            continue;
        }
        // With "a.example.com, example.com" and the server "example.com", the match at offset 2
        // follows a '.' and is passed over; the one at offset 15 follows a space and ends the
        // list, so no proxy is used.
        const bool starts = found == no_proxy || is_space(found[-1]) || found[-1] == ',';
        const char after = found[sl];
        const bool ends = after == '\0' || is_space(after) || after == ',';
        if (starts && ends) {
            return nullptr;
        }
    }
    return proxy;
}

}  // extern "C"
