// A ClientHello body as the server reads it: the split never points outside
// the input, a body that splits writes back to exactly the same bytes, a
// refusal is a decode_error, and the message processor leaves either a
// record attached or none with the handshake failed.  The first byte picks
// TLS or DTLS (which adds the cookie field).
#include "fuzz/fuzz.h"

#include "ssl/ssl_methods.h"
#include "ssl/statem/statem_srvr_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstring>
#include <vector>

namespace {

void put_prefixed(std::vector<uint8_t> &out, const KVRL_PKT_READER &r, size_t lenbytes) {
    for (size_t i = lenbytes; i-- > 0;) {
        out.push_back(static_cast<uint8_t>(r.remaining >> (8 * i)));
    }
    out.insert(out.end(), r.curr, r.curr + r.remaining);
}

bool inside(const KVRL_PKT_READER &r, std::span<const uint8_t> in) {
    return r.remaining == 0 || (r.curr >= in.data() && r.curr + r.remaining <= in.data() + in.size());
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 131396) {
        return;
    }
    const bool dtls = (data[0] & 1) != 0;
    const std::span<const uint8_t> body = data.subspan(1);
    SSL_CTX *ctx = SSL_CTX_create(dtls ? DTLS_server_role_method() : TLS_server_role_method());
    FUZZ_CHECK(ctx != nullptr);
    SSL *s = SSL_new(ctx);
    FUZZ_CHECK(s != nullptr);
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    sc->server = 1;
    sc->base.method = (dtls ? kvrl::ssl::dtls12_server_method() : kvrl::ssl::tls13_server_method());

    ERR_clear_all();
    SSL_CLIENT_HELLO_RECORD ch{};
    kvrl::PacketReader rest(body);
    int reason = kvrl::srvr::parse_client_hello_head(sc, rest, &ch);
    if (reason == 0) {
        reason = kvrl::srvr::parse_client_hello_tail(rest, &ch);
    }
    const int ok = reason == 0 ? 1 : 0;
    if (ok == 0) {
        FUZZ_CHECK(reason == SSL_R_LENGTH_TOO_SHORT || reason == SSL_R_LENGTH_MISMATCH);
        FUZZ_CHECK(kvrl_statem_has_failed(sc) == 0);
    } else {
        FUZZ_CHECK(ch.legacy_session_id_len <= 32 && (dtls || ch.cookie_len == 0));
        FUZZ_CHECK(inside(ch.cipher_suites, body) && inside(ch.extensions, body));
        // The record holds the whole message: written back, it is the input.
        std::vector<uint8_t> again = {static_cast<uint8_t>(ch.legacy_version >> 8),
                                      static_cast<uint8_t>(ch.legacy_version)};
        again.insert(again.end(), ch.random, ch.random + 32);
        again.push_back(static_cast<uint8_t>(ch.legacy_session_id_len));
        again.insert(again.end(), ch.legacy_session_id, ch.legacy_session_id + ch.legacy_session_id_len);
        if (dtls) {
            again.push_back(static_cast<uint8_t>(ch.cookie_len));
            again.insert(again.end(), ch.cookie, ch.cookie + ch.cookie_len);
        }
        put_prefixed(again, ch.cipher_suites, 2);
        again.push_back(static_cast<uint8_t>(ch.legacy_compression_methods_len));
        again.insert(again.end(), ch.legacy_compression_methods,
                     ch.legacy_compression_methods + ch.legacy_compression_methods_len);
        const size_t head = again.size();
        if (body.size() > head) {
            put_prefixed(again, ch.extensions, 2);
        }
        FUZZ_CHECK(again.size() == body.size() && std::memcmp(again.data(), body.data(), body.size()) == 0);
    }

    // The whole processor on a fresh connection.
    SSL_release(s);
    s = SSL_new(ctx);
    FUZZ_CHECK(s != nullptr);
    sc = reinterpret_cast<SSL_CONNECTION *>(s);
    sc->server = 1;
    sc->base.method = (dtls ? kvrl::ssl::dtls12_server_method() : kvrl::ssl::tls13_server_method());
    KVRL_PKT_READER r{};
    kvrl_pkt_reader_init(&r, body.data(), body.size());
    const STATEM_MSG_RESULT res = tls_process_client_hello(sc, &r);
    if (res == MSG_RESULT_CONTINUE_PROCESSING) {
        FUZZ_CHECK(ok == 1 && sc->clienthello != nullptr && kvrl_statem_has_failed(sc) == 0);
    } else if (res == MSG_RESULT_ERROR) {
        FUZZ_CHECK(sc->clienthello == nullptr && kvrl_statem_has_failed(sc) == 1);
    } else {
        FUZZ_CHECK(res == MSG_RESULT_FINISHED_READING && sc->clienthello == nullptr);
    }
    kvrl::srvr::free_client_hello(sc);
    SSL_release(s);
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
