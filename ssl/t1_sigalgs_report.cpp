// What an application may read of a connection's signature algorithms: the
// list shared with the peer, the peer's list as received, the key types of
// the two signatures, and whether the own list names an ECDSA curve.
#include "ssl_sigalgs.h"

#include "ssl_cert.h"

#include <kovrel/objects.h>

namespace {

using kvrl::ssl::connection_of;

// The first row of the context's table with the code (usable or not).
const TLS_SIGALG_RECORD *first_row(const SSL_CTX *ctx, uint16_t code) {
    // The scan stops at the first match, so if two rows carry the same code, the later one is not
    // consulted, even when the first is unusable.
    for (size_t i = 0; i < ctx->sigalg_table_len; ++i) {
        if (ctx->sigalg_table[i].code_point == code) {
            return &ctx->sigalg_table[i];
        }
    }
    return nullptr;
}

// The numbers of a row and the two bytes of its code; a missing row gives
// 0 for the numbers, the bytes come from the code.
void describe(const TLS_SIGALG_RECORD *r, uint16_t code, int *sign, int *hash, int *signhash, unsigned char *rsig,
              unsigned char *rhash) {
    // Each output pointer may be null, and the caller then simply does not get that value.
    if (sign != nullptr) {
        *sign = r != nullptr ? r->sig_nid : 0;
    }
    if (hash != nullptr) {
        *hash = r != nullptr ? r->hash_nid : 0;
    }
    if (signhash != nullptr) {
        *signhash = r != nullptr ? r->sig_hash_nid : 0;
    }
    // The low byte goes to rsig and the high byte to rhash: code 0x0403 gives rsig 0x03 and rhash
    // 0x04.
    if (rsig != nullptr) {
        *rsig = static_cast<unsigned char>(code & 0xFF);
    }
    if (rhash != nullptr) {
        *rhash = static_cast<unsigned char>(code >> 8);
    }
}

// Clamps the count, since a larger size_t cast to int could come out negative and read as a
// failure.
int count_of(size_t n) { return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n); }

}  // namespace

int tls1_sigalg_list_has_ec_curve(const SSL_CONNECTION *s, int curve_nid) {
    const SSL_CTX *ctx = s->base.ctx;
    const uint16_t *codes = ctx->default_sigalg_codes;
    size_t n = ctx->default_sigalg_codes_len;
    // A configured list replaces the context's default list and is not merged with it. If it is
    // set but its count is 0, the loop has nothing to visit and the result is 0.
    if (s->cert != nullptr && s->cert->configured_sigalgs != nullptr) {
        codes = s->cert->configured_sigalgs;
        n = s->cert->configured_sigalgs_count;
    }
    for (size_t i = 0; i < n; ++i) {
        const TLS_SIGALG_RECORD *r = first_row(ctx, codes[i]);
        // The test against 0 keeps a curve_nid argument of 0 from matching rows that name no
        // curve. Codes without a row, or with an unusable one, are skipped.
        if (r != nullptr && r->usable != 0 && r->sig_nid == NID_id_ecPublicKey && r->curve_nid != 0 &&
            r->curve_nid == curve_nid) {
            return 1;
        }
    }
    return 0;
}

extern "C" {

int SSL_get_shared_sigalg_info(SSL *s, int idx, int *sign, int *hash, int *signhash, unsigned char *rsig,
                               unsigned char *rhash) {
    const SSL_CONNECTION *sc = connection_of(s);
    // A negative idx is refused before the cast to size_t. SSL_get_shared_sigalg_name differs
    // here: it takes a negative idx as a request for the count alone.
    if (sc == nullptr || sc->shared_sigalgs == nullptr || idx < 0 ||
        static_cast<size_t>(idx) >= sc->shared_sigalgs_len) {
        return 0;
    }
    const TLS_SIGALG_RECORD *r = sc->shared_sigalgs[idx];
    // The row is read without a null check, so every entry below shared_sigalgs_len must point to
    // a row.
    describe(r, r->code_point, sign, hash, signhash, rsig, rhash);
    return count_of(sc->shared_sigalgs_len);
}

int SSL_get_shared_sigalg_name(SSL *s, int idx, uint16_t *code, const char **name) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->shared_sigalgs == nullptr || sc->shared_sigalgs_len == 0) {
        return 0;
    }
    // With a negative idx, code and name stay untouched and only the count is returned.
    if (idx >= 0) {
        if (static_cast<size_t>(idx) >= sc->shared_sigalgs_len) {
            return 0;
        }
        const TLS_SIGALG_RECORD *r = sc->shared_sigalgs[idx];
        if (code != nullptr) {
            *code = r->code_point;
        }
        if (name != nullptr) {
            *name = r->scheme_name;
        }
    }
    return count_of(sc->shared_sigalgs_len);
}

int SSL_get_peer_sigalg_info(SSL *s, int idx, int *sign, int *hash, int *signhash, unsigned char *rsig,
                             unsigned char *rhash) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    const uint16_t *list = sc->tls_state.peer_sigalgs;
    const size_t n = sc->tls_state.peer_sigalgs_len;
    if (list == nullptr || n == 0 || n > static_cast<size_t>(INT32_MAX)) {
        return 0;
    }
    if (idx >= 0) {
        // With three codes received, idx 2 is the last valid one; idx 3 returns 0 and writes
        // nothing.
        if (static_cast<size_t>(idx) >= n) {
            return 0;
        }
        // Only a row this side can use tells what the code stands for.
        const TLS_SIGALG_RECORD *r = first_row(sc->base.ctx, list[idx]);
        // For an unknown or unusable code the three numbers become 0, but rsig and rhash still
        // carry the bytes the peer sent, and the count is still returned.
        describe(r != nullptr && r->usable != 0 ? r : nullptr, list[idx], sign, hash, signhash, rsig, rhash);
    }
    return count_of(n);
}

int SSL_get_peer_sigalg_name(SSL *s, int idx, uint16_t *code, const char **name) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    const uint16_t *list = sc->tls_state.peer_sigalgs;
    const size_t n = sc->tls_state.peer_sigalgs_len;
    if (list == nullptr || n == 0) {
        return 0;
    }
    if (idx >= 0) {
        if (static_cast<size_t>(idx) >= n) {
            return 0;
        }
        if (code != nullptr) {
            *code = list[idx];
        }
        if (name != nullptr) {
            // Unlike SSL_get_peer_sigalg_info, this does not look at usable, so a code whose row
            // is unusable still gets its name. A code with no row gives a null name, which callers
            // must expect despite the non-zero return.
            const TLS_SIGALG_RECORD *r = first_row(sc->base.ctx, list[idx]);
            *name = r != nullptr ? r->scheme_name : nullptr;
        }
    }
    return count_of(n);
}

int SSL_get_peer_sigalg_key_nid(SSL *s, int *nid) {
    const SSL_CONNECTION *sc = connection_of(s);
    // Without a record the result is 0 and *nid keeps its old value, so the return must be checked
    // before nid is read.
    if (sc == nullptr || sc->tls_state.peer_sigalg_record == nullptr) {
        return 0;
    }
    if (nid != nullptr) {
        *nid = sc->tls_state.peer_sigalg_record->sig_nid;
    }
    return 1;
}

int SSL_get_own_sigalg_key_nid(SSL *s, int *nid) {
    const SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || sc->tls_state.own_sigalg_record == nullptr) {
        return 0;
    }
    // A null nid is allowed; the call then only tells whether a record for the own signature is
    // set.
    if (nid != nullptr) {
        *nid = sc->tls_state.own_sigalg_record->sig_nid;
    }
    return 1;
}

}  // extern "C"
