// Cipher-suite vectors on the wire: the parser of a received list, the raw
// copy a server keeps, the writer of a ClientHello's list with its GREASE
// value and signalling suites, and the shared-suite text of a server.
#include "ssl_ciph.h"

#include "ssl_cert.h"
#include "ssl_choose.h"
#include "ssl_local.h"
#include "statem/statem_clnt_local.h"
#include "statem/statem_local.h"

#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using namespace kvrl::ciph;

using OwnedList = kvrl::Owned<KOVREL_SK, KOVREL_sk_release>;

// Protocol order rank: larger is newer.  DTLS numbers count down and the
// pre-standard 0x0100 is the oldest of all.
int rank(int v, bool dtls) {
    if (!dtls) {
        return v;
    }
    // DTLS 1.2 (0xFEFD) ranks 0x103 and DTLS 1.0 (0xFEFF) ranks 0x101, so 1.2 is newer. The
    // subtraction would put 0x0100 at 0xFF00, the newest of all, hence its own rank of -1.
    return v == kDTLSBad ? -1 : 0x10000 - v;
}

}  // namespace

// The comparison is strict: equal versions are not older, so a negated call means "at least as
// new".
bool ssl_version_older(int a, int b, bool dtls) noexcept { return rank(a, dtls) < rank(b, dtls); }

namespace {

// A refusal of received suite bytes: in the handshake (fatal) the machine
// enters its error state with the alert, else the reason is only raised.
int refuse_received(SSL_CONNECTION *s, int fatal, int alert, int reason) {
    if (fatal != 0) {
        kvrl_statem_fatal_error(s, alert, reason);
    } else {
        KVRL_RAISE(ERR_LIB_SSL, reason);
    }
    return 0;
}

}  // namespace

// The received order is kept and repeated codes are not merged. The outputs are written only on
// success, and each may be null, in which case its list is freed here. The reader is consumed, so
// a raw copy must be taken first with ssl_cache_cipherlist.
int kvrl_bytes_to_cipher_list(SSL_CONNECTION *s, KVRL_PKT_READER *cipher_suites, KOVREL_SK **sk, KOVREL_SK **scsvs,
                              int fatal) {
    if (kvrl_pkt_reader_remaining(cipher_suites) == 0) {
        return refuse_received(s, fatal, kAlertIllegalParameter, SSL_R_NO_CIPHERS_SPECIFIED);
    }
    if (kvrl_pkt_reader_remaining(cipher_suites) % 2 != 0) {
        return refuse_received(s, fatal, kAlertDecodeError, SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST);
    }
    OwnedList known(ssl_suite_list_create(false));
    OwnedList scsv(ssl_suite_list_create(false));
    if (known == nullptr || scsv == nullptr) {
        return refuse_received(s, fatal, kAlertInternalError, ERR_R_CRYPTO_LIB);
    }
    while (kvrl_pkt_reader_remaining(cipher_suites) >= 2) {
        const unsigned char *code = nullptr;
        if (kvrl_pkt_reader_get_bytes(cipher_suites, &code, 2) == 0) {
            break;
        }
        // The last argument lets signalling suites through, and the valid field then decides which
        // of the two lists a suite joins.
        const SSL_CIPHER_SUITE *c = ssl_lookup_cipher_by_bytes(&s->base, code, 1);
        if (c == nullptr) {
            continue;  // unknown codes are ignored (RFC 8446 section 4.1.2)
        }
        if (KOVREL_sk_append(c->valid != 0 ? known.get() : scsv.get(), c) <= 0) {
            return refuse_received(s, fatal, kAlertInternalError, ERR_R_CRYPTO_LIB);
        }
    }
    // The length is even, so bytes can remain only if a read failed and broke the loop.
    if (kvrl_pkt_reader_remaining(cipher_suites) != 0) {
        return refuse_received(s, fatal, kAlertDecodeError, SSL_R_BAD_LENGTH);
    }
    if (sk != nullptr) {
        *sk = known.release();
    }
    if (scsvs != nullptr) {
        *scsvs = scsv.release();
    }
    return 1;
}

int ssl_cache_cipherlist(SSL_CONNECTION *s, KVRL_PKT_READER *cipher_suites) {
    const size_t len = kvrl_pkt_reader_remaining(cipher_suites);
    if (len == 0) {
        // An empty list gets a decode error here but an illegal-parameter alert in
        // kvrl_bytes_to_cipher_list, so whichever runs first decides what the peer sees.
        return refuse_received(s, 1, kAlertDecodeError, SSL_R_NO_CIPHERS_SPECIFIED);
    }
    if (len % 2 != 0) {
        return refuse_received(s, 1, kAlertDecodeError, SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST);
    }
    // A connection can receive more than one ClientHello, so an older copy is freed. Pointer and
    // length are cleared before the allocation, so a failure leaves no stale pointer behind.
    KVRL_FREE(s->tls_state.client_hello_suites);
    s->tls_state.client_hello_suites = nullptr;
    s->tls_state.client_hello_suites_len = 0;
    // A copy: the reader stays where it is for the parser.
    auto *copy = static_cast<uint8_t *>(KVRL_MALLOC(len));
    if (copy == nullptr) {
        return refuse_received(s, 1, kAlertInternalError, ERR_R_INTERNAL_ERROR);
    }
    std::memcpy(copy, kvrl_pkt_reader_data(cipher_suites), len);
    s->tls_state.client_hello_suites = copy;
    s->tls_state.client_hello_suites_len = len;
    return 1;
}

int ssl_cipher_list_to_bytes(SSL_CONNECTION *s, const KOVREL_SK *list, KVRL_PKT_WRITER *pkt) {
    using kvrl::ssl::is_dtls;
    const bool dtls = is_dtls(s);
    // The renegotiation signal goes only into a first TLS handshake that could still settle on TLS
    // 1.0 or older, judged by both the security callback and the configured minimum.
    const bool reneg_scsv =
        kvrl_statem_first_handshake(s) && !dtls &&
        kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_version, 0, TLS1_VERSION, nullptr) != 0 &&
        s->min_proto_version <= TLS1_VERSION;
    if (kvrl::ssl::ssl_compute_client_disabled(s) == 0) {
        kvrl_statem_fatal_error(s, kAlertInternalError, SSL_R_NO_PROTOCOLS_AVAILABLE);
        return 0;
    }
    if (list == nullptr) {
        kvrl_statem_fatal_error(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const bool fallback_scsv = (s->mode & kvrl::clnt::kModeSendFallbackScsv) != 0;
    // 0xFFFE is the largest even number that fits a two-byte length. Two bytes are set aside for
    // each signalling suite written after the loop, so with both the limit is 0xFFFA.
    size_t max_len = 0xFFFE;
    if (reneg_scsv) {
        max_len -= 2;
    }
    if (fallback_scsv) {
        max_len -= 2;
    }
    const int max_version = s->tls_state.handshake_max_version;
    kvrl::PacketWriterRef w(pkt);
    size_t total = 0;
    if ((s->options & kvrl::clnt::kOptionGrease) != 0 && s->server == 0) {
        // RFC 8701: a reserved value leads the list so that servers learn
        // to ignore codes they do not know.
        if (!w.put_u16(ssl_get_grease_value(s, 0))) {
            kvrl_statem_fatal_error(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // The GREASE value counts towards the limit but does not set any, so it cannot hide a list
        // without real suites.
        total += 2;
    }
    bool any = false;
    bool covers_max = false;
    for (int i = 0; i < KOVREL_sk_count(list) && total < max_len; ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
        if (kvrl::ssl::ssl_cipher_is_disabled(s, c, kvrl::ssl::secop_cipher_supported) != 0) {
            continue;
        }
        size_t n = 0;
        if (!s->base.method->cipher_to_bytes(c, pkt, &n)) {
            kvrl_statem_fatal_error(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        total += n;
        any = true;
        if (!covers_max) {
            const int lo = dtls ? c->min_dtls_version : c->min_tls_version;
            const int hi = dtls ? c->max_dtls_version : c->max_tls_version;
            // True when the highest version offered lies within the suite's range. With a maximum
            // of 0x0304, a suite whose range ends at 0x0303 does not count. Without one that does,
            // the ClientHello would offer a version it has no suite for.
            covers_max = !ssl_version_older(hi, max_version, dtls) && !ssl_version_older(max_version, lo, dtls);
        }
    }
    if (!any) {
        kvrl_statem_fatal_error(s, kAlertInternalError, SSL_R_NO_CIPHERS_AVAILABLE);
        return 0;
    }
    if (!covers_max) {
        kvrl_statem_fatal_error(s, kAlertInternalError, SSL_R_NO_CIPHERS_AVAILABLE, "%s",
                                "No ciphers enabled for max supported SSL/TLS version");
        return 0;
    }
    // The signalling suites come last, in the room reserved above. The mask keeps only the two
    // bytes of each identifier that go on the wire.
    if ((reneg_scsv && !w.put_u16(kIdRenegotiationScsv & 0xFFFF)) ||
        (fallback_scsv && !w.put_u16(kIdFallbackScsv & 0xFFFF))) {
        kvrl_statem_fatal_error(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

uint16_t ssl_get_grease_value(SSL_CONNECTION *s, int index) {
    // A negative index would read before the seed.
    if (index < 0 || index > 5) {
        return 0x0a0a;
    }
    SSL_GREASE_SEED *seed = &s->grease_seed;
    // The seed is drawn once per connection, so the same index gives the same value each time,
    // including in a second ClientHello. If random bytes cannot be had, the fixed fill gives
    // 0x4a4a, since the values need not be secret.
    if (seed->set == 0) {
        if (RAND_bytes_ex(s->base.ctx->libctx, seed->seed, sizeof seed->seed, 0) <= 0) {
            std::memset(seed->seed, 0x42, sizeof seed->seed);
        }
        seed->set = 1;
    }
    // The high half of the seed byte is kept and the low half becomes A, then the byte is doubled:
    // 0x7C gives 0x7A and so 0x7a7a.
    const uint8_t b = uint8_t((seed->seed[index] & 0xF0) | 0x0A);
    uint16_t v = uint16_t(b << 8 | b);
    if (index == 3) {
        const uint8_t b2 = uint8_t((seed->seed[2] & 0xF0) | 0x0A);
        // If indexes 2 and 3 both come to 0x7a7a, the latter becomes 0x6a6a, which still has the
        // reserved form.
        if (b2 == b) {
            v ^= 0x1010;  // two extension types must never be equal
        }
    }
    return v;
}

char *ssl_shared_cipher_text(bool server, const KOVREL_SK *client, const KOVREL_SK *own, char *buf, int size) {
    if (buf == nullptr || size <= 1) {
        return nullptr;
    }
    buf[0] = '\0';
    if (!server) {
        return nullptr;
    }
    // A server with nothing to compare returns an empty string, not null, which is kept for a
    // missing buffer or an object that is not a server.
    if (KOVREL_sk_count(client) <= 0 || KOVREL_sk_count(own) <= 0) {
        return buf;
    }
    char *p = buf;
    size_t left = size_t(size);
    for (int i = 0; i < KOVREL_sk_count(client); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(client, i);
        bool shared = false;
        for (int j = 0; j < KOVREL_sk_count(own) && !shared; ++j) {
            // Suites are matched by address, so both lists must point at the same table entries.
            // The result follows the client's order.
            shared = ssl_suite_at(own, j) == c;
        }
        if (!shared) {
            continue;
        }
        // The scan is bounded by the room left. With 8 bytes left, a 7-character name and its
        // separator just fit; a longer one ends the whole text instead of being cut or skipped.
        const size_t n = strnlen(c->name, left);
        if (n + 1 > left) {
            break;  // the name and its separator must fit with the terminator
        }
        std::memcpy(p, c->name, n);
        p += n;
        *p++ = ':';
        left -= n + 1;
    }
    // The terminator takes the place of the last separator, so it needs no room of its own. If not
    // even one name fitted, p is still at the start and the text is empty.
    if (p != buf) {
        --p;  // the last separator
    }
    *p = '\0';
    return buf;
}
