// The HTTP client: the request context with its non-blocking exchange
// (a state machine over BIOs), connections through proxies and CONNECT
// tunnels, transactions with keep-alive and GET with redirections.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>

#include "internal/bio.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

// Builds a request header in a memory BIO, sends it and gathers the response header in that same
// BIO, with all progress kept in this struct so that a call can stop at a BIO that is not ready
// and go on later. Setup runs in the order request line, headers, expectations, content, since
// later parts append to that BIO or read fields set before. nbio_step drives the state, and
// KVRL_HTTP_REQ_CTX_exchange repeats it with waits. The KVRL_HTTP_open, set1_request, exchange and
// close calls add connections; transact and get combine them. KVRL_HTTP_proxy_connect uses no
// context.
struct kvrl_http_req_ctx_st {
    int state;
    int iobuflen;
    // Scratch space of iobuflen bytes with three uses in turn: chunks of request content, single
    // header lines and blocks of the DER body. Each use overwrites the last, so pointers into it
    // are short-lived.
    unsigned char *iobuf;
    // Nonzero when KVRL_HTTP_open made the connection itself; only then does freeing the context
    // free wbio.
    int free_wbio;
    BIO *wbio;
    // May be the same BIO as wbio. The context does not free it separately, so a distinct rbio
    // stays with the caller.
    BIO *rbio;
    KVRL_HTTP_bio_cb_t upd_fn;
    void *upd_arg;
    int use_ssl;
    char *proxy;
    char *server;
    char *port;
    // Holds the request header while sending; it is emptied after that and then collects the
    // response header and any DER body. It is null until a request line has been set.
    BIO *mem;
    // The request content, held by a reference of its own, or null for a request without content.
    BIO *req;
    int method_POST;
    char *expected_ct;
    int expect_asn1;
    // The next byte to send. It points into the buffer of mem or into iobuf, so neither may change
    // while len_to_send is above 0.
    const unsigned char *pos;
    size_t len_to_send;
    // The length announced by Content-Length or by the DER header, whichever came first; 0 stands
    // for not known yet.
    size_t resp_len;
    // Upper limit for the response length, where 0 switches the check off.
    size_t max_resp_len;
    // 0 means no persistent connection, 2 means that the exchange must fail if the server will not
    // keep it, and other values ask for it but accept a refusal. It drops to 0 once the server
    // declines.
    int keep_alive;
    // Absolute deadline of the current request in the seconds of now(); 0 means none.
    // max_total_time has the same form and covers the context's whole life after it was opened.
    int64_t max_time;
    int64_t max_total_time;
    // Borrowed: points at the Location value inside iobuf and is cleared at the start of each
    // step. It must be copied before the context is used again, and never freed.
    char *redirection_url;
    size_t max_hdr_lines;
    int status_code;
    int got_expected_ct;
    int keep_alive_server;
    // Counts all lines of the response header, the status line and the closing blank line
    // included.
    size_t hdr_lines;
    size_t err_content_len;
    // A Content-Length was read: a streamed body without one ends only
    // with the connection (RFC 9112 section 6.3, rule 8).
    int got_content_length;
};

namespace {

using Ctx = KVRL_HTTP_REQ_CTX;

// The result of one step of the exchange, with the values the C API gives.
enum class Step : int { done = 1, failed = 0, retry = -1 };

constexpr int kStateNoRead = KVRL_HTTP_STATE_NOREAD;

// The unread bytes of the exchange's memory BIO, as its info control
// gives them; false when it gives none.
struct MemBytes {
    // Never null, even for an empty BIO, so that callers can pass it to memchr with a length of 0.
    const char *data = "";
    size_t len = 0;
};
// Looks at the bytes without consuming them. The pointer belongs to the BIO, so it holds only
// until the BIO is next written, read, reset or freed.
bool mem_bytes(BIO *mem, MemBytes *out) {
    char *p = nullptr;
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
    if (n < 0 || (n > 0 && p == nullptr)) {
        return false;
    }
    *out = MemBytes{n > 0 ? p : "", static_cast<size_t>(n)};
    return true;
}

// The states of the exchange, as one table of their values.
enum State : int {
    kIdle = KVRL_HTTP_STATE_IDLE,
    kAddingHeaders = KVRL_HTTP_STATE_ADDING_HEADERS,
    kWriteInit = KVRL_HTTP_STATE_WRITE_INIT,
    kWritingHeaderFirst = KVRL_HTTP_STATE_WRITING_HEADER_FIRST,
    kWritingHeader = KVRL_HTTP_STATE_WRITING_HEADER,
    kWritingContent = KVRL_HTTP_STATE_WRITING_CONTENT,
    kFlushing = KVRL_HTTP_STATE_FLUSHING,
    kFirstLine = KVRL_HTTP_STATE_FIRST_LINE,
    kHeaders = KVRL_HTTP_STATE_HEADERS,
    // Reads on through the headers of a response that has already failed, so that end_of_headers
    // can close the exchange in one place.
    kHeadersAfterError = KVRL_HTTP_STATE_HEADERS_AFTER_ERROR,
    kRedirect = KVRL_HTTP_STATE_REDIRECT,
    kAsn1Header = KVRL_HTTP_STATE_ASN1_HEADER,
    kAsn1Content = KVRL_HTTP_STATE_ASN1_CONTENT,
    kAsn1Done = KVRL_HTTP_STATE_ASN1_DONE,
    kStream = KVRL_HTTP_STATE_STREAM,
    // Counts the body of a failed response line by line without keeping it.
    kErrorContent = KVRL_HTTP_STATE_ERROR_CONTENT,
};
// nbio_step reads from the connection before any state that lacks this bit. Flushing must carry
// it, or the client would wait for an answer before its request is out; error content must lack
// it, as it lives on that read.
static_assert((kIdle & kStateNoRead) != 0 && (kFlushing & kStateNoRead) != 0 && (kErrorContent & kStateNoRead) == 0);

// The pause in milliseconds that is handed to BIO_wait by the exchange and by the CONNECT loops.
constexpr int64_t kNapMs = 100;

// A fixed set of characters, so the result does not depend on the locale and negative char values
// do no harm, unlike with std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool should_retry(BIO *b) { return BIO_test_flags(b, BIO_FLAGS_SHOULD_RETRY) != 0; }

// Guards text that goes into a header: a line break inside a value would end its line and let the
// rest pass as further header lines. A null string counts as having none.
bool has_crlf(const char *s) { return s != nullptr && std::strpbrk(s, "\r\n") != nullptr; }

// Counts a short write as failure, so a header is never continued after a piece that was only
// partly stored.
bool puts_all(BIO *b, const char *s) {
    const int n = static_cast<int>(std::strlen(s));
    return BIO_write(b, s, n) == n;
}

// The length check of a response's announced or found length.
bool check_max_len(Ctx *c, const char *desc, size_t len) {
    // A limit of 0 lets any length through; a length equal to the limit is still accepted.
    if (c->max_resp_len != 0 && len > c->max_resp_len) {
        KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_MAX_RESP_LEN_EXCEEDED, "%s length=%zu, max=%zu", desc, len,
                        c->max_resp_len);
        return false;
    }
    // Two sources can announce the length, Content-Length and the DER header, and they must agree.
    // With Content-Length 260, a DER value of 259 bytes in all is refused here.
    if (c->resp_len != 0 && c->resp_len != len) {
        KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_INCONSISTENT_CONTENT_LENGTH, "%s length=%zu, Content-Length=%zu", desc,
                        len, c->resp_len);
        return false;
    }
    c->resp_len = len;
    return true;
}

// A status line's text for an error record: blanks for unprintable
// characters, at most 60 characters.
void raise_parse_error(const char *text) {
    char shown[61];
    size_t n = 0;
    for (; text[n] != '\0' && n < 60; ++n) {
        const unsigned char ch = static_cast<unsigned char>(text[n]);
        shown[n] = (ch < 0x20 || ch > 0x7E) ? ' ' : static_cast<char>(ch);
    }
    shown[n] = '\0';
    KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_HEADER_PARSE_ERROR, "content=%s", shown);
}

// The status line: sets the status code, whether the server keeps the
// connection alive, and the state that reads the headers.
void parse_status_line(Ctx *c, char *line) {
    int code = 0;
    if (std::strncmp(line, "HTTP/1.", 7) != 0) {
        raise_parse_error(line);
    } else {
        // Sets the default for the protocol version: "HTTP/1.1" gives 1 and "HTTP/1.0" gives 0. A
        // later Connection header can override it. Reading line[7] is in bounds, as the seven
        // characters before it matched and at worst it is the terminator.
        c->keep_alive_server = line[7] > '0' ? 1 : 0;
        char *rest = line + 7;
        char *p = rest;
        while (*p != '\0' && !is_space(*p)) {
            ++p;
        }
        while (*p != '\0' && is_space(*p)) {
            ++p;
        }
        char *digits = p;
        while (*p != '\0' && !is_space(*p)) {
            ++p;
        }
        // The code must be followed by white space, which the line's own CR satisfies in "HTTP/1.1
        // 200\r\n". At most 9 digits are taken because 999999999 still fits an int, so the sum
        // below cannot overflow.
        bool ok = *p != '\0' && p > digits && p - digits <= 9;
        for (char *q = digits; ok && q < p; ++q) {
            ok = *q >= '0' && *q <= '9';
        }
        if (!ok) {
            raise_parse_error(rest);
        } else {
            *p++ = '\0';
            for (char *q = digits; *q != '\0'; ++q) {
                code = code * 10 + (*q - '0');
            }
            // The reason phrase is all after the blank that ends the code.
            char *reason = p;
            char *end = reason + std::strlen(reason);
            while (end > reason && is_space(end[-1])) {
                *--end = '\0';
            }
            // Records an error but does not stop here; the state chosen at the end decides how
            // reading goes on. So 404 raises and still goes to kHeaders, 204 raises and goes to
            // kHeadersAfterError, and 500 raises nothing at this point.
            if (code != 200 && code != 301 && code != 302 && (code < 400 || code == 404)) {
                if (*reason != '\0') {
                    KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_STATUS_CODE_UNSUPPORTED, "code=%s, reason=%s", digits, reason);
                } else {
                    KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_STATUS_CODE_UNSUPPORTED, "code=%s", digits);
                }
            }
        }
    }
    c->status_code = code;
    if (code == 200) {
        c->state = kHeaders;
        return;
    }
    if (code == 301 || code == 302) {
        // Only a GET may follow a redirection. A POST raises an error and, as 301 and 302 are
        // below 400, falls through to kHeadersAfterError.
        if (!c->method_POST) {
            c->state = kRedirect;
            return;
        }
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_REDIRECTION_NOT_ENABLED);
    }
    // Codes from 400 up read their headers normally, because such a response may still carry the
    // expected content. A line that did not parse leaves code at 0 and so ends in
    // kHeadersAfterError.
    c->state = code >= 400 ? kHeaders : kHeadersAfterError;
}

// Whether a received Content-Type meets the expected one: equal, or, when
// the expected one carries no parameters, equal to the part before ';'.
bool content_type_matches(const char *expected, const char *value) {
    if (KOVREL_str_compare_nocase(expected, value) == 0) {
        return true;
    }
    // An expected type with parameters must match as a whole; cutting the received value would
    // drop the parameters that were asked for.
    if (std::strchr(expected, ';') != nullptr) {
        return false;
    }
    const char *semi = std::strchr(value, ';');
    const size_t n = std::strlen(expected);
    return semi != nullptr && static_cast<size_t>(semi - value) == n &&
           KOVREL_str_compare_nocase_n(value, expected, n) == 0;
}

// Accepts both "\r\n" and a lone "\n" as the end of the headers.
bool line_is_blank(const char *line) {
    for (; *line != '\0'; ++line) {
        if (*line != '\r' && *line != '\n') {
            return false;
        }
    }
    return true;
}

// Four outcomes by name: go on, a good end of the headers, and a stop with failure or with
// success.
enum class HeaderResult { next, end_ok, stop_failed, stop_done };

// The end of the headers.
Step end_of_headers(Ctx *c) {
    if (c->keep_alive != 0 && c->state == kHeaders && !c->expect_asn1 && !c->got_content_length) {
        // The body of this response ends only when the server closes.
        c->keep_alive_server = 0;
    }
    if (c->keep_alive != 0 && !c->keep_alive_server) {
        // The value 2 turns a refusal by the server into an error, while 1 just clears the field.
        // KVRL_HTTP_is_alive reads the cleared field, and KVRL_HTTP_transact then closes the
        // connection.
        if (c->keep_alive == 2) {
            c->keep_alive = 0;
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_SERVER_CANCELED_CONNECTION);
            return Step::failed;
        }
        c->keep_alive = 0;
    }
    if (c->state == kHeadersAfterError) {
        c->state = kErrorContent;
        (void)BIO_ctrl(c->rbio, BIO_C_RESET, 0, nullptr);
        return Step::failed;
    }
    // Checked only after all headers are in, because Content-Type may stand anywhere among them.
    if (c->expected_ct != nullptr && !c->got_expected_ct) {
        KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_MISSING_CONTENT_TYPE, "expected=%s", c->expected_ct);
        return Step::failed;
    }
    // Still in kRedirect at the blank line means that no Location header came, as header_line
    // would have left the loop at one.
    if (c->state == kRedirect) {
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_MISSING_REDIRECT_LOCATION);
        return Step::failed;
    }
    // The body is left unread in rbio, which becomes the response itself. This works because the
    // headers were fetched line by line.
    if (!c->expect_asn1) {
        c->state = kStream;
        return Step::done;
    }
    c->state = kAsn1Header;
    return Step::retry;  // go on with the DER header
}

// One header line (not the status line, not blank).  Step::retry: go on.
Step header_line(Ctx *c, char *line) {
    char *colon = std::strchr(line, ':');
    if (colon == nullptr) {
        return Step::retry;
    }
    *colon = '\0';
    const char *name = line;
    char *value = colon + 1;
    while (*value != '\0' && is_space(*value)) {
        ++value;
    }
    // The value ends at the first CR, or at the LF when there is no CR; without either, the header
    // is ignored.
    char *end = std::strchr(value, '\r');
    if (end == nullptr) {
        end = std::strchr(value, '\n');
    }
    if (end == nullptr) {
        return Step::retry;
    }
    *end = '\0';
    if (KOVREL_str_compare_nocase(name, "Transfer-Encoding") == 0) {
        // The request was HTTP/1.0, which has no transfer codings; a body
        // framed by one cannot be read as the body.
        KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_HEADER_PARSE_ERROR, "%s: %s", name, value);
        // Going idle makes further steps fail at once instead of reading a body whose framing is
        // not understood.
        c->state = kIdle;
        return Step::failed;
    }
    if (c->state == kRedirect && KOVREL_str_compare_nocase(name, "Location") == 0) {
        // The result is Step::failed with this pointer set, which is how callers tell a
        // redirection from an error. The value lives in iobuf and not in a BIO, so the reset of
        // rbio that follows leaves it intact.
        c->redirection_url = value;
        (void)BIO_ctrl(c->rbio, BIO_C_RESET, 0, nullptr);
        return Step::failed;
    }
    if (c->state == kHeaders && KOVREL_str_compare_nocase(name, "Content-Type") == 0) {
        // A text type where DER is wanted is most likely an error page. The error names the status
        // code and the type, and reading goes on in kHeadersAfterError instead of trying to parse
        // the page.
        if (KOVREL_str_compare_nocase_n(value, "text/", 5) == 0 && c->expect_asn1 &&
            (c->status_code == 200 || c->status_code >= 400)) {
            KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_CONTENT_TYPE_MISMATCH,
                            "expected ASN.1 content but got http code %d with Content-Type: %s", c->status_code, value);
            c->state = kHeadersAfterError;
            return Step::retry;
        }
        if (c->expected_ct != nullptr) {
            if (!content_type_matches(c->expected_ct, value)) {
                KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_UNEXPECTED_CONTENT_TYPE, "expected=%s, actual=%s", c->expected_ct,
                                value);
                return Step::failed;
            }
            // Noted here so that end_of_headers can tell a matching header from one that never
            // came.
            c->got_expected_ct = 1;
        }
        return Step::retry;
    }
    if (KOVREL_str_compare_nocase(name, "Connection") == 0) {
        // Only these two exact values change the answer; anything else leaves the default taken
        // from the protocol version.
        if (KOVREL_str_compare_nocase(value, "keep-alive") == 0) {
            c->keep_alive_server = 1;
        } else if (KOVREL_str_compare_nocase(value, "close") == 0) {
            c->keep_alive_server = 0;
        }
        return Step::retry;
    }
    if (KOVREL_str_compare_nocase(name, "Content-Length") == 0) {
        const char *p = value;
        size_t len = 0;
        bool ok = *p != '\0';
        for (; ok && *p != '\0'; ++p) {
            // Testing len before the multiplication keeps len * 10 + 9 within SIZE_MAX. When the
            // test fails, the next line still computes a value, but ok is false and it is thrown
            // away.
            ok = *p >= '0' && *p <= '9' && len <= (SIZE_MAX - 9) / 10;
            len = len * 10 + static_cast<size_t>(*p - '0');
        }
        if (!ok) {
            KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_ERROR_PARSING_CONTENT_LENGTH, "input=%s", value);
            return Step::failed;
        }
        if (!check_max_len(c, "response content-length", len)) {
            return Step::failed;
        }
        // Kept apart from resp_len, where an announced length of 0 would look the same as no
        // length at all.
        c->got_content_length = 1;
    }
    return Step::retry;
}

// Reads what the state asks for into the memory BIO.
Step read_more(Ctx *c) {
    int n;
    // Headers are read by lines so that no body byte is drawn from rbio too early, since a
    // streamed response hands rbio to the caller. Once a DER body is being read, the bytes all
    // belong to mem and blocks are faster.
    if (c->expect_asn1 && (c->state == kAsn1Header || c->state == kAsn1Content)) {
        n = BIO_read(c->rbio, c->iobuf, c->iobuflen);
    } else {
        // A result of -2 says that the BIO has no line reading of its own. The error from that
        // attempt is taken back, as BIO_get_line does the job instead; in other cases the records
        // stay.
        kvrl::err::Mark mark;
        n = BIO_gets(c->rbio, reinterpret_cast<char *>(c->iobuf), c->iobuflen);
        if (n == -2) {
            mark.unwind();
            n = BIO_get_line(c->rbio, reinterpret_cast<char *>(c->iobuf), c->iobuflen);
        } else {
            mark.keep();
        }
    }
    if (n <= 0) {
        // For error content the end of data is the normal end. The count is then checked against
        // the limit and the announced length, and the step fails either way because the response
        // had already failed.
        if (c->state == kErrorContent) {
            (void)check_max_len(c, "error response content", c->err_content_len);
            return Step::failed;
        }
        if (should_retry(c->rbio)) {
            return Step::retry;
        }
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_FAILED_READING_DATA);
        return Step::failed;
    }
    if (BIO_write(c->mem, c->iobuf, n) != n) {
        return Step::failed;
    }
    return Step::done;
}

// Writes what remains to send.
Step send_pending(Ctx *c) {
    while (c->len_to_send > 0) {
        size_t written = 0;
        if (!BIO_write_ex(c->wbio, c->pos, c->len_to_send, &written)) {
            if (should_retry(c->wbio)) {
                return Step::retry;
            }
            c->state = kIdle;
            return Step::failed;
        }
        // The first successful write marks the header as begun.
        if (c->state == kWritingHeaderFirst) {
            c->state = kWritingHeader;
        }
        c->pos += written;
        c->len_to_send -= written;
    }
    return Step::done;
}

// Runs states until the exchange finishes, fails or meets a BIO that would block. All that must
// survive a retry lives in the context, so calling again resumes in the same state.
Step nbio_step(Ctx *c) {
    // mem is null until KVRL_HTTP_REQ_CTX_set_request_line has run, so a context without a request
    // stops here.
    if (c->mem == nullptr || c->wbio == nullptr || c->rbio == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return Step::failed;
    }
    // The old value pointed into iobuf, which this step may overwrite.
    c->redirection_url = nullptr;
    // Cleared for one round when the bytes for the next state may already be in mem; reading first
    // could then wait for data that the server has no reason to send.
    bool need_read = true;
    for (;;) {
        if (need_read && !(c->state & kStateNoRead)) {
            const Step r = read_more(c);
            if (r != Step::done) {
                return r;
            }
        }
        need_read = true;
        switch (c->state) {
        case kFirstLine:
        case kHeaders:
        case kHeadersAfterError:
        case kRedirect:
        case kErrorContent: {
            MemBytes v;
            // Handles all complete lines already in mem before asking the connection for more.
            for (;;) {
                if (!mem_bytes(c->mem, &v)) {
                    return Step::failed;
                }
                if (std::memchr(v.data, '\n', v.len) == nullptr) {
                    // With no line end among this many bytes the line cannot fit iobuf, and
                    // without this stop mem would grow for as long as the server sends.
                    if (v.len >= static_cast<size_t>(c->iobuflen)) {
                        c->state = kIdle;
                        return Step::failed;
                    }
                    break;  // read more
                }
                char *line = reinterpret_cast<char *>(c->iobuf);
                const int n = BIO_gets(c->mem, line, c->iobuflen);
                if (n <= 0) {
                    return Step::failed;
                }
                if (c->state == kErrorContent) {
                    c->err_content_len += static_cast<size_t>(n);
                    // Checked line by line, so an endless error body is cut off during reading and
                    // not only at its end.
                    if (c->max_resp_len != 0 && c->err_content_len > c->max_resp_len) {
                        KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_MAX_RESP_LEN_EXCEEDED, "%s length=%zu, max=%zu",
                                        "error response content", c->err_content_len, c->max_resp_len);
                        return Step::failed;
                    }
                    continue;
                }
                // With a limit of 3, a status line, one header and the blank line pass, and a
                // fourth line fails. A limit of 0 switches the test off.
                if (++c->hdr_lines > c->max_hdr_lines && c->max_hdr_lines != 0) {
                    KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_RESPONSE_TOO_MANY_HDRLINES);
                    c->state = kIdle;
                    return Step::failed;
                }
                // BIO_gets stores at most iobuflen - 1 characters. With a buffer of 100, a result
                // of 99 without a final '\n' is a line that was cut, and its rest would otherwise
                // be taken for a new header.
                if (n == c->iobuflen - 1 && line[n - 1] != '\n') {
                    KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_RESPONSE_LINE_TOO_LONG);
                    c->state = kIdle;
                    return Step::failed;
                }
                if (c->state == kFirstLine) {
                    parse_status_line(c, line);
                    continue;
                }
                if (line_is_blank(line)) {
                    const Step r = end_of_headers(c);
                    if (r != Step::retry) {
                        return r;
                    }
                    break;  // on to the DER header
                }
                const Step r = header_line(c, line);
                if (r != Step::retry) {
                    return r;
                }
            }
            // The DER bytes may have come in together with the headers, so they are looked at
            // before the next read.
            if (c->state == kAsn1Header) {
                need_read = false;
            }
            continue;
        }
        case kAsn1Header: {
            MemBytes v;
            if (!mem_bytes(c->mem, &v)) {
                return Step::failed;
            }
            // The tag and the first length byte are needed; with fewer, need_read is already true
            // again and the loop fetches more.
            if (v.len < 2) {
                continue;
            }
            const auto *d = reinterpret_cast<const unsigned char *>(v.data);
            // 0x30 is the DER tag of a SEQUENCE, the only outer type accepted as a response.
            if (d[0] != 0x30) {
                KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_MISSING_ASN1_ENCODING);
                return Step::failed;
            }
            uint64_t total;
            // Short form: the byte is the content length itself. 30 05 gives a total of 2 + 5 = 7
            // bytes.
            if (d[1] < 0x80) {
                total = 2 + static_cast<uint64_t>(d[1]);
            } else {
                // Waits for the longest header allowed, two bytes plus four length bytes, so that
                // the loop below never reads past the data.
                if (v.len < 6) {
                    continue;
                }
                // Long form: the low seven bits tell how many length bytes follow. 30 82 01 00 has
                // n = 2 and len = 256, so total is 2 + 2 + 256 = 260. n = 0 would be the
                // indefinite form, which DER does not allow.
                const unsigned n = d[1] & 0x7F;
                if (n < 1 || n > 4) {
                    KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_ERROR_PARSING_ASN1_LENGTH);
                    return Step::failed;
                }
                uint64_t len = 0;
                for (unsigned i = 0; i < n; ++i) {
                    len = (len << 8) | d[2 + i];
                }
                total = 2 + n + len;
            }
            // Can be true only where size_t is narrower than 64 bits; there the cast below would
            // cut the length.
            if (total > SIZE_MAX) {
                KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_MAX_RESP_LEN_EXCEEDED, "%s length=%llu, max=%zu",
                                "ASN.1 DER content", static_cast<unsigned long long>(total), c->max_resp_len);
                return Step::failed;
            }
            // On success this stores total in resp_len, which the next state uses as its target.
            if (!check_max_len(c, "ASN.1 DER content", static_cast<size_t>(total))) {
                return Step::failed;
            }
            c->state = kAsn1Content;
            need_read = false;
            continue;
        }
        case kAsn1Content: {
            MemBytes v;
            if (!mem_bytes(c->mem, &v)) {
                return Step::failed;
            }
            // mem holds nothing but the body by now, as the header lines were taken out when read.
            // Bytes beyond the announced length do not prevent success.
            if (v.len >= c->resp_len) {
                c->state = kAsn1Done;
                return Step::done;
            }
            continue;
        }
        case kAddingHeaders:
            // The blank line that ends the header. It is written only when sending begins, so
            // headers can be added up to the first step.
            if (!puts_all(c->mem, "\r\n")) {
                c->state = kIdle;
                return Step::failed;
            }
            c->state = kWriteInit;
            [[fallthrough]];
        case kWriteInit: {
            MemBytes v;
            if (!mem_bytes(c->mem, &v)) {
                c->state = kIdle;
                return Step::failed;
            }
            // Points straight into the memory BIO, which must not be written again until the
            // header is out.
            c->pos = reinterpret_cast<const unsigned char *>(v.data);
            c->len_to_send = v.len;
            c->state = kWritingHeaderFirst;
            [[fallthrough]];
        }
        case kWritingHeaderFirst:
        case kWritingHeader:
        case kWritingContent: {
            const Step r = send_pending(c);
            if (r != Step::done) {
                return r;
            }
            // The header is sent in full, so mem can be emptied for the response; left in place,
            // the request's own lines would be parsed as the status line. The reset must not come
            // earlier because pos points into mem.
            if (c->state == kWritingHeader) {
                (void)BIO_ctrl(c->mem, BIO_C_RESET, 0, nullptr);
                c->state = kWritingContent;
            }
            if (c->state == kWritingContent && c->req != nullptr && BIO_eof(c->req) == 0) {
                const int n = BIO_read(c->req, c->iobuf, c->iobuflen);
                if (n <= 0) {
                    if (should_retry(c->req)) {
                        return Step::retry;
                    }
                    KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_FAILED_READING_DATA);
                    return Step::failed;
                }
                // One chunk of content goes through iobuf at a time. The next chunk is read only
                // after send_pending has sent this one, so no unsent byte is overwritten.
                c->pos = c->iobuf;
                c->len_to_send = static_cast<size_t>(n);
                continue;
            }
            c->state = kFlushing;
            [[fallthrough]];
        }
        case kFlushing: {
            if (BIO_ctrl(c->wbio, BIO_C_FLUSH, 0, nullptr) <= 0) {
                if (should_retry(c->wbio)) {
                    return Step::retry;
                }
                c->state = kIdle;
                return Step::failed;
            }
            // Clears what the previous response left behind, as a kept-alive context passes here
            // once per request. resp_len is not among these fields; it goes back to 0 when the
            // next request line is set.
            c->err_content_len = 0;
            c->status_code = 0;
            c->got_expected_ct = 0;
            c->keep_alive_server = 0;
            c->hdr_lines = 0;
            c->got_content_length = 0;
            c->state = kFirstLine;
            continue;
        }
        default:  // idle, ASN.1-done, stream
            return Step::failed;
        }
    }
}

// The content of a request: the last headers and the content BIO.
bool set1_content(Ctx *c, const char *content_type, BIO *req) {
    if (content_type != nullptr && req == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if (c->keep_alive != 0 && !KVRL_HTTP_REQ_CTX_add1_header(c, "Connection", "keep-alive")) {
        return false;
    }
    BIO_free_all(c->req);
    c->req = nullptr;
    if (req == nullptr) {
        return true;
    }
    if (!c->method_POST) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return false;
    }
    if (content_type != nullptr && !KVRL_HTTP_REQ_CTX_add1_header(c, "Content-Type", content_type)) {
        return false;
    }
    // A file BIO gets no Content-Length, since its info control does not yield a byte count as a
    // memory BIO's does. A length of 0 or less is not announced either.
    if (BIO_method_type(req) != BIO_TYPE_FILE) {
        const long len = BIO_ctrl(req, BIO_C_INFO, 0, nullptr);
        if (len > 0 && BIO_printf(c->mem, "Content-Length: %ld\r\n", len) <= 0) {
            return false;
        }
    }
    // The context takes its own reference, so the caller still owns and frees the one it passed
    // in.
    if (!BIO_up_ref(req)) {
        return false;
    }
    c->req = req;
    return true;
}

// Seconds, the unit of all deadlines kept in the context.
int64_t now() { return kvrl::bio::now_seconds(); }

// Calls the caller's BIO update callback through the callback bridge.
BIO *call_update(Ctx *c, BIO *bio, int connect, int detail) {
    return kvrl::call_app(c->upd_fn, bio, c->upd_arg, connect, detail);
}

}  // namespace

extern "C" {

// Takes the two BIOs without owning them, as free_wbio stays 0 from the zeroed allocation. A
// buf_size of 0 or less selects the default line length, which also bounds the longest header line
// that can be read.
KVRL_HTTP_REQ_CTX *KVRL_HTTP_REQ_CTX_new(BIO *wbio, BIO *rbio, int buf_size) {
    if (wbio == nullptr || rbio == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *c = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
    if (c == nullptr) {
        return nullptr;
    }
    c->state = kIdle;
    c->iobuflen = buf_size > 0 ? buf_size : KVRL_HTTP_DEFAULT_MAX_LINE_LEN;
    c->iobuf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(c->iobuflen)));
    if (c->iobuf == nullptr) {
        KVRL_FREE(c);
        return nullptr;
    }
    c->wbio = wbio;
    c->rbio = rbio;
    c->max_resp_len = KVRL_HTTP_DEFAULT_MAX_RESP_LEN;
    c->max_hdr_lines = KVRL_HTTP_DEFAULT_MAX_RESP_HDR_LINES;
    return c;
}

// rbio is left alone, and redirection_url is not freed because it points into iobuf. A response
// BIO that a caller still uses needs a reference of its own, as KVRL_HTTP_exchange takes.
void KVRL_HTTP_REQ_CTX_free(KVRL_HTTP_REQ_CTX *rctx) {
    if (rctx == nullptr) {
        return;
    }
    if (rctx->free_wbio) {
        BIO_free_all(rctx->wbio);
    }
    BIO_free(rctx->mem);
    BIO_free_all(rctx->req);
    KVRL_FREE(rctx->iobuf);
    KVRL_FREE(rctx->proxy);
    KVRL_FREE(rctx->server);
    KVRL_FREE(rctx->port);
    KVRL_FREE(rctx->expected_ct);
    KVRL_FREE(rctx);
}

// The BIO is borrowed. It is replaced when the next request line is set, and it is null before the
// first.
BIO *KVRL_HTTP_REQ_CTX_get0_mem_bio(const KVRL_HTTP_REQ_CTX *rctx) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return rctx->mem;
}

size_t KVRL_HTTP_REQ_CTX_get_resp_len(const KVRL_HTTP_REQ_CTX *rctx) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return rctx->resp_len;
}

// Here 0 selects the default limit, unlike in KVRL_HTTP_set1_request, where 0 is stored as it is
// and means no limit.
void KVRL_HTTP_REQ_CTX_set_max_response_length(KVRL_HTTP_REQ_CTX *rctx, unsigned long len) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return;
    }
    rctx->max_resp_len = len != 0 ? static_cast<size_t>(len) : KVRL_HTTP_DEFAULT_MAX_RESP_LEN;
}

// A count of 0 removes the limit.
int KVRL_HTTP_REQ_CTX_set_max_response_hdr_lines(KVRL_HTTP_REQ_CTX *rctx, size_t count) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    rctx->max_hdr_lines = count;
    return 1;
}

int KVRL_HTTP_is_alive(const KVRL_HTTP_REQ_CTX *rctx) { return rctx != nullptr && rctx->keep_alive != 0 ? 1 : 0; }

int KVRL_HTTP_REQ_CTX_set_request_line(KVRL_HTTP_REQ_CTX *rctx, int method_POST, const char *server, const char *port,
                                       const char *path) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    for (auto [text, what] : {std::pair{server, "server"}, std::pair{port, "port"}, std::pair{path, "path"}}) {
        if (has_crlf(text)) {
            KVRL_RAISE_DATA(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT, "CR or LF character in %s", what);
            return 0;
        }
    }
    BIO_free(rctx->mem);
    rctx->mem = BIO_new(BIO_s_mem());
    if (rctx->mem == nullptr) {
        return 0;
    }
    rctx->method_POST = method_POST != 0;
    if (!puts_all(rctx->mem, rctx->method_POST ? "POST " : "GET ")) {
        return 0;
    }
    if (server != nullptr) {
        if (!puts_all(rctx->mem, "http://") || !puts_all(rctx->mem, server) ||
            (port != nullptr && (!puts_all(rctx->mem, ":") || !puts_all(rctx->mem, port)))) {
            return 0;
        }
    }
    if (path == nullptr) {
        path = "/";
    } else if (std::strncmp(path, "http://", 7) == 0) {
        // A path that is already a full URL cannot be put behind a server prefix.
        if (server != nullptr) {
            KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
    } else if (path[0] != '/' && !puts_all(rctx->mem, "/")) {
        return 0;
    }
    if (!puts_all(rctx->mem, path) || !puts_all(rctx->mem, " HTTP/1.0\r\n")) {
        return 0;
    }
    rctx->resp_len = 0;
    // Set last, so a request line that was written only in part does not bring the context into a
    // state that sends.
    rctx->state = kAddingHeaders;
    return 1;
}

// A null value writes the name alone on its line. Text is checked before anything is written, so a
// refused header leaves no trace in mem.
int KVRL_HTTP_REQ_CTX_add1_header(KVRL_HTTP_REQ_CTX *rctx, const char *name, const char *value) {
    if (rctx == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (rctx->mem == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    if (has_crlf(name) || has_crlf(value)) {
        KVRL_RAISE_DATA(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT, "CR or LF character in %s",
                        has_crlf(name) ? "header name" : "header value");
        return 0;
    }
    if (!puts_all(rctx->mem, name)) {
        return 0;
    }
    if (value != nullptr && (!puts_all(rctx->mem, ": ") || !puts_all(rctx->mem, value))) {
        return 0;
    }
    return puts_all(rctx->mem, "\r\n") ? 1 : 0;
}

int KVRL_HTTP_REQ_CTX_set_expected(KVRL_HTTP_REQ_CTX *rctx, const char *content_type, int asn1, int timeout,
                                   int keep_alive) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Once sending has begun the Connection header can no longer be added, so a wish to keep the
    // connection is accepted only before that.
    if (keep_alive != 0 && rctx->state != kIdle && rctx->state != kAddingHeaders) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    // The copy is made before the old value is freed, so a failed allocation leaves the context
    // unchanged.
    char *copy = nullptr;
    if (content_type != nullptr && (copy = KVRL_STRDUP(content_type)) == nullptr) {
        return 0;
    }
    KVRL_FREE(rctx->expected_ct);
    rctx->expected_ct = copy;
    rctx->expect_asn1 = asn1 != 0;
    // A negative timeout falls back on the overall deadline, 0 means no deadline and a positive
    // value counts from now.
    if (timeout < 0) {
        rctx->max_time = rctx->max_total_time;
    } else {
        rctx->max_time = timeout > 0 ? now() + timeout : 0;
    }
    rctx->keep_alive = keep_alive;
    return 1;
}

int KVRL_HTTP_REQ_CTX_set1_asn1_content(KVRL_HTTP_REQ_CTX *rctx, const char *content_type, const ASN1_ITEM *it,
                                        const ASN1_VALUE *req) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    BIO *mem = nullptr;
    if (req != nullptr && (mem = ASN1_item_i2d_mem_bio(it, req)) == nullptr) {
        return 0;
    }
    const bool ok = set1_content(rctx, content_type, mem);
    // set1_content took its own reference if it kept the BIO, so the local one is released on
    // success and on failure alike.
    BIO_free(mem);
    return ok ? 1 : 0;
}

// Returns 1 when the response is ready, 0 on failure or a redirection and -1 when the call should
// be repeated once the BIO is ready.
int KVRL_HTTP_REQ_CTX_nbio(KVRL_HTTP_REQ_CTX *rctx) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return static_cast<int>(nbio_step(rctx));
}

// Decodes from the bytes in place, without consuming them from mem. *pval starts as null, so it is
// safe to test after any failure or a result of -1.
int KVRL_HTTP_REQ_CTX_nbio_d2i(KVRL_HTTP_REQ_CTX *rctx, ASN1_VALUE **pval, const ASN1_ITEM *it) {
    if (pval != nullptr) {
        *pval = nullptr;
    }
    if (rctx == nullptr || pval == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const Step r = nbio_step(rctx);
    if (r != Step::done) {
        return static_cast<int>(r);
    }
    MemBytes v;
    if (!mem_bytes(rctx->mem, &v)) {
        return 0;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(v.data);
    *pval = ASN1_item_d2i(nullptr, &p, static_cast<long>(v.len), it);
    return *pval != nullptr ? 1 : 0;
}

// The BIO returned is borrowed from the context: rbio for a streamed body, mem for a DER body.
// Null stands for an error, a timeout or a redirection, and redirection_url tells the last apart.
BIO *KVRL_HTTP_REQ_CTX_exchange(KVRL_HTTP_REQ_CTX *rctx) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    Step r;
    while ((r = nbio_step(rctx)) == Step::retry) {
        // A result of 0 or less is a timeout or a failed wait, and both end the exchange.
        if (BIO_wait(rctx->rbio, rctx->max_time, static_cast<unsigned>(kNapMs)) <= 0) {
            return nullptr;
        }
    }
    if (r == Step::done) {
        return rctx->state == kStream ? rctx->rbio : rctx->mem;
    }
    if (rctx->redirection_url == nullptr) {
        // Bytes still waiting to be sent show that the failure fell in the sending half.
        KVRL_RAISE(ERR_LIB_HTTP, rctx->len_to_send > 0 ? HTTP_R_ERROR_SENDING : HTTP_R_ERROR_RECEIVING);
    }
    return nullptr;
}

KVRL_HTTP_REQ_CTX *KVRL_HTTP_open(const char *server, const char *port, const char *proxy, const char *no_proxy,
                                  int use_ssl, BIO *bio, BIO *rbio, KVRL_HTTP_bio_cb_t bio_update_fn, void *arg,
                                  int buf_size, int overall_timeout) {
    if (use_ssl && bio_update_fn == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_TLS_NOT_ENABLED);
        return nullptr;
    }
    // A separate read BIO only makes sense beside a given write BIO, and the update callback works
    // on a single BIO, so it is excluded.
    if (rbio != nullptr && (bio == nullptr || bio_update_fn != nullptr)) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    BIO *cbio = bio;
    // These own the parsed proxy strings; host and conn_port below borrow from them, so they must
    // outlive their use for the connector.
    kvrl::OwnedBlock<char> proxy_host, proxy_port;
    if (bio != nullptr) {
        if (proxy != nullptr || no_proxy != nullptr) {
            KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT);
            return nullptr;
        }
    } else if (server == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // An empty port counts as none, so the default can apply.
    if (port != nullptr && *port == '\0') {
        port = nullptr;
    }
    if (bio == nullptr) {
        proxy = KVRL_HTTP_choose_proxy(proxy, no_proxy, server, use_ssl);
        const char *host = server;
        const char *conn_port = port;
        if (proxy != nullptr) {
            char *h = nullptr, *p = nullptr;
            if (!KVRL_HTTP_parse_url(proxy, nullptr, nullptr, &h, &p, nullptr, nullptr, nullptr, nullptr)) {
                return nullptr;
            }
            proxy_host.reset(h);
            proxy_port.reset(p);
            host = h;
            conn_port = p;
        }
        if (conn_port == nullptr) {
            // A host such as "h:8080" carries its own port, and then no default is set. Only the
            // presence of the service part matters, so both results are freed at once.
            char *h = nullptr, *s = nullptr;
            const bool has_service = BIO_parse_hostserv(host, &h, &s, BIO_HOSTSERV_PREFER_HOST) && s != nullptr;
            KVRL_FREE(h);
            KVRL_FREE(s);
            if (!has_service) {
                conn_port = use_ssl ? KVRL_HTTPS_PORT : KVRL_HTTP_PORT;
            }
        }
        cbio = BIO_new_connector(host);
        if (cbio == nullptr) {
            return nullptr;
        }
        if (conn_port != nullptr && BIO_ctrl(cbio, BIO_C_SET_TARGET, 1, const_cast<char *>(conn_port)) <= 0) {
            BIO_free_all(cbio);
            return nullptr;
        }
    }
    // Spans the connecting, the callback and the setup: a failure keeps the error records, and
    // success removes them.
    kvrl::err::Mark mark;
    auto fail = [&]() -> KVRL_HTTP_REQ_CTX * {
        mark.keep();
        return nullptr;
    };
    // A given rbio means that the pair is connected already. cbio is freed on failure only if it
    // was made here.
    if (rbio == nullptr && BIO_do_connect_retry(cbio, overall_timeout, -1) <= 0) {
        if (bio == nullptr) {
            BIO_free_all(cbio);
        }
        return fail();
    }
    if (bio_update_fn != nullptr) {
        BIO *made = kvrl::call_app(bio_update_fn, cbio, arg, 1, use_ssl != 0 ? 1 : 0);
        if (made == nullptr) {
            if (bio == nullptr) {
                BIO_free_all(cbio);
            }
            return fail();
        }
        cbio = made;
    }
    Ctx *c = KVRL_HTTP_REQ_CTX_new(cbio, rbio != nullptr ? rbio : cbio, buf_size);
    if (c == nullptr) {
        if (bio == nullptr) {
            BIO_free_all(cbio);
        }
        return fail();
    }
    // From here on the context frees the BIO, where the failure paths above had to do it
    // themselves.
    c->free_wbio = bio == nullptr;
    c->upd_fn = bio_update_fn;
    c->upd_arg = arg;
    c->use_ssl = use_ssl != 0;
    if ((proxy != nullptr && (c->proxy = KVRL_STRDUP(proxy)) == nullptr) ||
        (server != nullptr && (c->server = KVRL_STRDUP(server)) == nullptr) ||
        (port != nullptr && (c->port = KVRL_STRDUP(port)) == nullptr)) {
        KVRL_HTTP_REQ_CTX_free(c);
        return fail();
    }
    // Counted from after the connection was made; connecting had the same timeout for itself.
    c->max_total_time = overall_timeout > 0 ? now() + overall_timeout : 0;
    // Connection and TLS errors that were retried past are not this
    // call's failure.
    mark.unwind();
    return c;
}

int KVRL_HTTP_set1_request(KVRL_HTTP_REQ_CTX *rctx, const char *path, const KOVREL_SK *headers,
                           const char *content_type, BIO *req, const char *expected_content_type, int expect_asn1,
                           size_t max_resp_len, int timeout, int keep_alive) {
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A plain proxy must see the full URL to know where to forward the request. With TLS the
    // request travels inside the encrypted connection, so it carries just the path.
    const bool use_http_proxy = rctx->proxy != nullptr && !rctx->use_ssl;
    if (use_http_proxy && rctx->server == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // Stored as given, so 0 lifts the limit instead of selecting the default.
    rctx->max_resp_len = max_resp_len;
    if (!KVRL_HTTP_REQ_CTX_set_request_line(rctx, req != nullptr, use_http_proxy ? rctx->server : nullptr,
                                            use_http_proxy ? rctx->port : nullptr, path)) {
        return 0;
    }
    // A Host header is added from the server name unless the caller's list has one, which avoids
    // sending two.
    bool add_host = rctx->server != nullptr && *rctx->server != '\0';
    for (int i = 0; i < KOVREL_sk_count(headers); ++i) {
        const auto *hdr = static_cast<const CONF_VALUE *>(KOVREL_sk_get(headers, i));
        if (hdr == nullptr || hdr->name == nullptr) {
            continue;
        }
        if (KOVREL_str_compare_nocase(hdr->name, "Host") == 0) {
            add_host = false;
        }
        if (!KVRL_HTTP_REQ_CTX_add1_header(rctx, hdr->name, hdr->value)) {
            return 0;
        }
    }
    if (add_host && !KVRL_HTTP_REQ_CTX_add1_header(rctx, "Host", rctx->server)) {
        return 0;
    }
    // Has to come before set1_content, which reads the keep_alive value stored here.
    if (!KVRL_HTTP_REQ_CTX_set_expected(rctx, expected_content_type, expect_asn1, timeout, keep_alive)) {
        return 0;
    }
    return set1_content(rctx, content_type, req) ? 1 : 0;
}

// Adds ownership to KVRL_HTTP_REQ_CTX_exchange: the response comes with its own reference and the
// redirection target as a copy, and the caller frees both. Without a place to put the target, a
// redirection is an error.
BIO *KVRL_HTTP_exchange(KVRL_HTTP_REQ_CTX *rctx, char **redirection_url) {
    if (redirection_url != nullptr) {
        *redirection_url = nullptr;
    }
    if (rctx == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    BIO *resp = KVRL_HTTP_REQ_CTX_exchange(rctx);
    if (resp != nullptr) {
        return BIO_up_ref(resp) ? resp : nullptr;
    }
    if (rctx->redirection_url != nullptr) {
        if (redirection_url != nullptr) {
            *redirection_url = KVRL_STRDUP(rctx->redirection_url);
        } else {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_REDIRECTION_NOT_ENABLED);
        }
        return nullptr;
    }
    // The oldest record is the first thing that went wrong. Server and proxy are added only when
    // it points to TLS, HTTP, connecting or a certificate, where knowing the peer helps.
    const uint32_t err = ERR_peek_oldest_code();
    const int lib = ERR_CODE_LIB(err);
    const int reason = ERR_CODE_REASON(err) & 0xFFF;
    const bool hint = err != 0 && (err & ERR_SYSTEM_FLAG) == 0 &&
                      (lib == ERR_LIB_SSL || lib == ERR_LIB_HTTP ||
                       (lib == ERR_LIB_BIO && (reason == BIO_R_CONNECT_ERROR || reason == BIO_R_CONNECT_TIMEOUT)) ||
                       (lib == ERR_LIB_CMP && reason == CMP_R_POTENTIALLY_INVALID_CERTIFICATE));
    if (hint) {
        if (rctx->server != nullptr && *rctx->server != '\0') {
            char buf[200];
            std::snprintf(buf, sizeof buf, "server=http%s://%s%s%s", rctx->use_ssl ? "s" : "", rctx->server,
                          rctx->port != nullptr ? ":" : "", rctx->port != nullptr ? rctx->port : "");
            ERR_append_data(1, buf);
        }
        if (rctx->proxy != nullptr) {
            ERR_append_data(2, " proxy=", rctx->proxy);
        }
    }
    return nullptr;
}

// Gives the callback a last chance to shut the connection down, with ok telling whether the
// exchange went well. A null answer from it makes the result 0, but the context is freed all the
// same.
int KVRL_HTTP_close(KVRL_HTTP_REQ_CTX *rctx, int ok) {
    if (rctx == nullptr) {
        return 1;
    }
    int ret = 1;
    if (rctx->upd_fn != nullptr) {
        BIO *wbio = call_update(rctx, rctx->wbio, 0, ok);
        ret = wbio != nullptr ? 1 : 0;
        if (wbio != nullptr) {
            // The callback may have taken layers off the chain, so the free below must start from
            // the BIO it returned.
            rctx->wbio = wbio;
        }
    }
    KVRL_HTTP_REQ_CTX_free(rctx);
    return ret;
}

// Runs one request on the context in *prctx, or opens a new one. Afterwards *prctx holds a context
// only if the connection stays open for another request; in all other cases it is null.
BIO *KVRL_HTTP_transact(KVRL_HTTP_REQ_CTX **prctx, const char *server, const char *port, const char *path, int use_ssl,
                        const char *proxy, const char *no_proxy, BIO *bio, BIO *rbio, KVRL_HTTP_bio_cb_t bio_update_fn,
                        void *arg, int buf_size, const KOVREL_SK *headers, const char *content_type, BIO *req,
                        const char *expected_content_type, int expect_asn1, size_t max_resp_len, int timeout,
                        int keep_alive) {
    Ctx *c = prctx != nullptr ? *prctx : nullptr;
    if (c == nullptr) {
        c = KVRL_HTTP_open(server, port, proxy, no_proxy, use_ssl, bio, rbio, bio_update_fn, arg, buf_size, timeout);
        // The timeout has been turned into the context's overall deadline, and -1 makes the
        // request use that one. On a context passed in, the timeout applies to this request alone.
        timeout = -1;
        if (c == nullptr) {
            if (prctx != nullptr) {
                *prctx = nullptr;
            }
            return nullptr;
        }
    }
    BIO *resp = nullptr;
    if (KVRL_HTTP_set1_request(c, path, headers, content_type, req, expected_content_type, expect_asn1, max_resp_len,
                               timeout, keep_alive)) {
        resp = KVRL_HTTP_exchange(c, nullptr);
    }
    if (resp != nullptr && prctx != nullptr && KVRL_HTTP_is_alive(c)) {
        *prctx = c;
        return resp;
    }
    if (c->upd_fn != nullptr && call_update(c, c->wbio, 0, resp != nullptr) == nullptr) {
        BIO_free_all(resp);
        resp = nullptr;
    }
    KVRL_HTTP_REQ_CTX_free(c);
    if (prctx != nullptr) {
        *prctx = nullptr;
    }
    return resp;
}

// Each round sends one GET and either returns its result or follows a redirection. A non-null c at
// the top of a round means that the same server is asked again and that current holds a bare path;
// otherwise current is a URL to parse and open.
BIO *KVRL_HTTP_get(const char *url, const char *proxy, const char *no_proxy, BIO *bio, BIO *rbio,
                   KVRL_HTTP_bio_cb_t bio_update_fn, void *arg, int buf_size, const KOVREL_SK *headers,
                   const char *expected_content_type, int expect_asn1, size_t max_resp_len, int timeout) {
    if (url == nullptr) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Taken once before the first connection, so all redirections share one time budget.
    const int64_t deadline = timeout > 0 ? now() + timeout : 0;
    kvrl::OwnedBlock<char> current(KVRL_STRDUP(url));
    if (current == nullptr) {
        return nullptr;
    }
    // After a redirection to another origin the caller's Host and
    // credentials stay behind (RFC 9110 sections 7.2 and 15.4): a server
    // must not be able to send them wherever its Location names.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> foreign_headers;
    const KOVREL_SK *send_headers = headers;
    Ctx *c = nullptr;
    int use_ssl = 0;
    kvrl::OwnedBlock<char> host, port;
    for (int redirections = 0;;) {
        char *path = nullptr;
        if (c == nullptr) {
            char *h = nullptr, *p = nullptr;
            if (!KVRL_HTTP_parse_url(current.get(), &use_ssl, nullptr, &h, &p, nullptr, &path, nullptr, nullptr)) {
                break;
            }
            host.reset(h);
            port.reset(p);
            c = KVRL_HTTP_open(host.get(), port.get(), proxy, no_proxy, use_ssl, bio, rbio, bio_update_fn, arg,
                               buf_size, timeout);
            if (c == nullptr) {
                KVRL_FREE(path);
                break;
            }
        }
        kvrl::OwnedBlock<char> owned_path(path);
        char *redirection = nullptr;
        BIO *resp = nullptr;
        // After a redirection on the same server there is no parsed path, and current is itself
        // the path. The timeout of -1 selects the deadline set when the context was opened.
        if (KVRL_HTTP_set1_request(c, path != nullptr ? path : current.get(), send_headers, nullptr, nullptr,
                                   expected_content_type, expect_asn1, max_resp_len, -1, 0)) {
            resp = KVRL_HTTP_exchange(c, &redirection);
        }
        kvrl::OwnedBlock<char> owned_redirection(redirection);
        // Without a target this was the last round, whether it brought a response or an error.
        if (resp != nullptr || redirection == nullptr) {
            if (c->upd_fn != nullptr && call_update(c, c->wbio, 0, resp != nullptr) == nullptr) {
                BIO_free_all(resp);
                resp = nullptr;
            }
            KVRL_HTTP_REQ_CTX_free(c);
            return resp;
        }
        // 49 redirections are followed and the 50th fails, which ends loops between servers that
        // point at each other.
        if (++redirections >= 50) {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_TOO_MANY_REDIRECTIONS);
            break;
        }
        // From an https URL, a target must start with "https:" or with '/', which keeps the
        // scheme. Anything else would continue in the clear.
        if (use_ssl && redirection[0] != '/' && std::strncmp(redirection, "https:", 6) != 0) {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_REDIRECTION_FROM_HTTPS_TO_HTTP);
            break;
        }
        if (deadline != 0) {
            const int64_t left = deadline - now();
            if (left <= 0) {
                KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_RETRY_TIMEOUT);
                break;
            }
            // The next connection gets only what is left of the budget, capped because the
            // parameter is an int.
            timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        if (bio != nullptr) {
            (void)BIO_ctrl(bio, BIO_C_RESET, 0, nullptr);
        }
        if (redirection[0] == '/' && redirection[1] != '/') {
            // A path on the same server: the same context, whose connection
            // BIO connects again when the request is written.
            current = std::move(owned_redirection);
            continue;
        }
        // "//host/path" names another server, not a path on this one: it
        // keeps the current scheme.
        kvrl::OwnedBlock<char> target;
        if (redirection[0] == '/') {
            const size_t n = std::strlen(redirection);
            target.reset(static_cast<char *>(KVRL_MALLOC(n + 7)));
            if (target == nullptr) {
                break;
            }
            std::snprintf(target.get(), n + 7, "%s:%s", use_ssl ? "https" : "http", redirection);
        } else {
            target = std::move(owned_redirection);
        }
        int new_ssl = 0;
        char *nh = nullptr, *np = nullptr;
        kvrl::err::Mark mark;
        const int parsed =
            KVRL_HTTP_parse_url(target.get(), &new_ssl, nullptr, &nh, &np, nullptr, nullptr, nullptr, nullptr);
        // A URL that does not parse fails at the next step's parse.
        mark.unwind();
        if (parsed) {
            kvrl::OwnedBlock<char> new_host(nh), new_port(np);
            // Origin means scheme, host and port together, compared with the hop just left; the
            // port is compared as text.
            const bool same_origin = new_ssl == use_ssl && KOVREL_str_compare_nocase(new_host.get(), host.get()) == 0 &&
                                     std::strcmp(new_port.get(), port.get()) == 0;
            // Built at most once. After the first change of origin all later hops use the reduced
            // list, even one that leads back to the first server.
            if (!same_origin && foreign_headers == nullptr && headers != nullptr) {
                foreign_headers.reset(KOVREL_sk_create());
                if (foreign_headers == nullptr) {
                    break;
                }
                for (int i = 0; i < KOVREL_sk_count(headers); ++i) {
                    const auto *hdr = static_cast<const CONF_VALUE *>(KOVREL_sk_get(headers, i));
                    if (hdr == nullptr || hdr->name == nullptr) {
                        continue;
                    }
                    bool keep = true;
                    for (const char *n : {"Host", "Authorization", "Proxy-Authorization", "Cookie"}) {
                        keep = keep && KOVREL_str_compare_nocase(hdr->name, n) != 0;
                    }
                    if (keep && !KOVREL_sk_append(foreign_headers.get(), hdr)) {
                        break;
                    }
                }
                send_headers = foreign_headers.get();
            }
        }
        (void)KVRL_HTTP_close(c, 0);
        // Must be null after the close: it makes the next round open a connection and keeps the
        // close behind the loop from freeing the context twice.
        c = nullptr;
        current = std::move(target);
    }
    // Reached by the error exits; a null c is accepted.
    KVRL_HTTP_close(c, 0);
    return nullptr;
}

// Asks a proxy over an already connected bio for a tunnel to server and port. Errors go to the
// error queue or, as text, to bio_err if one is given, and prog is then required as the prefix.
// The do block runs once and serves as a common exit: a break leads to the clean-up below it.
int KVRL_HTTP_proxy_connect(BIO *bio, const char *server, const char *port, const char *proxyuser,
                            const char *proxypass, int timeout, BIO *bio_err, const char *prog) {
    if (bio == nullptr || server == nullptr || (bio_err != nullptr && prog == nullptr)) {
        KVRL_RAISE(ERR_LIB_HTTP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (port == nullptr || *port == '\0') {
        port = KVRL_HTTPS_PORT;
    }
    if (has_crlf(server) || has_crlf(port)) {
        KVRL_RAISE_DATA(ERR_LIB_HTTP, ERR_R_PASSED_INVALID_ARGUMENT, "CR or LF character in %s",
                        has_crlf(server) ? "server" : "port");
        return 0;
    }
    const int64_t deadline = timeout > 0 ? now() + timeout : 0;
    constexpr int kLineLen = 8192;
    auto *mbuf = static_cast<char *>(KVRL_MALLOC(kLineLen));
    BIO *fbio = BIO_new(BIO_f_buffer());
    if (mbuf == nullptr || fbio == nullptr) {
        if (bio_err != nullptr) {
            BIO_printf(bio_err, "%s: out of memory", prog);
        }
        KVRL_FREE(mbuf);
        BIO_free(fbio);
        return 0;
    }
    // The buffer BIO provides line reading whatever kind of BIO the caller has, and gathers the
    // request before it is sent.
    BIO_push(fbio, bio);
    bool ok = false;
    auto report = [&](const char *fmt, const char *what) {
        if (bio_err != nullptr) {
            BIO_printf(bio_err, fmt, prog, what);
        }
    };
    do {
        // An IPv6 address contains colons itself, so it is put in brackets to set it apart from
        // the port: "::1" becomes "[::1]:443".
        if (std::strchr(server, ':') != nullptr && server[0] != '[') {
            BIO_printf(fbio, "CONNECT [%s]:%s HTTP/1.0\r\n", server, port);
        } else {
            BIO_printf(fbio, "CONNECT %s:%s HTTP/1.0\r\n", server, port);
        }
        BIO_printf(fbio, "Proxy-Connection: Keep-Alive\r\n");
        if (proxyuser != nullptr) {
            const char *pass = proxypass != nullptr ? proxypass : "";
            const size_t plain_len = std::strlen(proxyuser) + 1 + std::strlen(pass);
            auto *plain = static_cast<char *>(KVRL_MALLOC(plain_len + 1));
            // Base64 turns every started group of 3 bytes into 4 characters. "user:pass" has 9
            // bytes, so this gives 4 * 3 + 1 = 13 with the terminator.
            const size_t enc_len = 4 * ((plain_len + 2) / 3) + 1;
            auto *enc = static_cast<unsigned char *>(KVRL_MALLOC(enc_len));
            bool made = plain != nullptr && enc != nullptr && plain_len <= INT_MAX;
            if (made) {
                std::snprintf(plain, plain_len + 1, "%s:%s", proxyuser, pass);
                EVP_EncodeBlock(enc, reinterpret_cast<const unsigned char *>(plain), static_cast<int>(plain_len));
                BIO_printf(fbio, "Proxy-Authorization: Basic %s\r\n", reinterpret_cast<char *>(enc));
            }
            if (plain != nullptr) {
                // Both buffers hold the password, the second in a form that is trivially decoded,
                // so they are wiped before being freed.
                KVRL_CLEAR_FREE(plain, plain_len + 1);
            }
            if (enc != nullptr) {
                KVRL_CLEAR_FREE(enc, enc_len);
            }
            if (!made) {
                report("%s: %s", "out of memory");
                break;
            }
        }
        BIO_printf(fbio, "\r\n");
        for (;;) {
            if (BIO_ctrl(fbio, BIO_C_FLUSH, 0, nullptr) != 0 || !should_retry(fbio)) {
                break;
            }
        }
        bool got = false;
        for (;;) {
            const int w = BIO_wait(fbio, deadline, static_cast<unsigned>(kNapMs));
            if (w <= 0) {
                report("%s: HTTP CONNECT %s", w == 0 ? "timed out" : "failed waiting for data");
                break;
            }
            const int n = BIO_gets(fbio, mbuf, kLineLen);
            // Shorter lines are skipped. "HTTP/1.0 200" already has 12 characters, so a longer
            // line is certain to cover the fixed offsets used below.
            if (n > 12) {
                got = true;
                break;
            }
            // The proxy closed: waiting again would find the same end of
            // data until the deadline, or for ever without one.
            if (n <= 0 && !should_retry(fbio)) {
                report("%s: HTTP CONNECT %s", "failed waiting for data");
                break;
            }
        }
        if (!got) {
            break;
        }
        if (std::strncmp(mbuf, KVRL_HTTP_PREFIX, 5) != 0) {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_HEADER_PARSE_ERROR);
            report("%s: HTTP CONNECT failed, non-HTTP response%s", "");
            break;
        }
        if (std::strncmp(mbuf + 5, "1.", 2) != 0) {
            KVRL_RAISE(ERR_LIB_HTTP, HTTP_R_RECEIVED_WRONG_HTTP_VERSION);
            if (bio_err != nullptr) {
                BIO_printf(bio_err, "%s: HTTP CONNECT failed, bad HTTP version %.*s", prog, 3, mbuf + 5);
            }
            break;
        }
        // In "HTTP/1.1 200 OK" the version ends at offset 8, where a blank and the first digit
        // follow. Any code from the 2xx range opens the tunnel.
        if (std::strncmp(mbuf + 8, " 2", 2) != 0) {
            char *end = mbuf + std::strlen(mbuf);
            while (end > mbuf && is_space(end[-1])) {
                *--end = '\0';
            }
            // Skips the blank after the version, so "HTTP/1.1 407 Denied" is reported as "407
            // Denied".
            const char *reason = is_space(mbuf[8]) ? mbuf + 9 : mbuf + 8;
            KVRL_RAISE_DATA(ERR_LIB_HTTP, HTTP_R_CONNECT_FAILURE, "reason=%s", reason);
            report("%s: HTTP CONNECT failed, reason=%s", reason);
            break;
        }
        // The rest of the proxy's header, up to its blank line.
        for (;;) {
            const int n = BIO_gets(fbio, mbuf, kLineLen);
            if (n <= 0) {
                if (should_retry(fbio) && BIO_wait(fbio, deadline, static_cast<unsigned>(kNapMs)) > 0) {
                    continue;
                }
                break;
            }
            // A blank line has at most the two characters CR and LF.
            if (n <= 2) {
                break;
            }
        }
        ok = true;
    } while (false);
    (void)BIO_ctrl(fbio, BIO_C_FLUSH, 0, nullptr);
    // Unlinks the buffer first, so that freeing it leaves the caller's bio in place for the
    // tunnel.
    BIO_pop(fbio);
    BIO_free(fbio);
    KVRL_FREE(mbuf);
    return ok ? 1 : 0;
}

}  // extern "C"
