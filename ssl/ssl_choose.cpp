// The suites a connection can use: the server's masks of what its key slots
// can serve, the client's disabled kinds and version range, and the
// server's choice of one suite from the client's offer.
#include "ssl_choose.h"

#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "ssl_cert.h"
#include "ssl_ciph_impl.h"
#include "ssl_groups.h"
#include "ssl_sigalgs.h"
#include "quic/quic_tls_api.h"
#include "statem/statem_local.h"

#include <cstring>

namespace kvrl::ssl {

namespace {

using namespace kvrl::ciph;

constexpr uint64_t kOptServerPreference = 0x400000;
constexpr uint64_t kOptPrioritizeChaCha = 0x200000;
constexpr uint32_t kTlsFlagQuic = 0x4000;
constexpr unsigned char kCertTypeRpk = 2;
// The handshake digest index of SHA-256 (the suites' digest table).
constexpr uint32_t kDigestIndexSha256 = 4;

// Built-in key slots.
enum Slot : uint32_t {
    slot_rsa = 0,
    slot_rsa_pss = 1,
    slot_dsa = 2,
    slot_ecc = 3,
    slot_gost01 = 4,
    slot_gost12_256 = 5,
    slot_gost12_512 = 6,
    slot_ed25519 = 7,
    slot_ed448 = 8,
};

bool has_cert_type(const unsigned char *types, size_t n, unsigned char t) {
    return types != nullptr && std::memchr(types, t, n) != nullptr;
}

// Whether the own certificate-type list of this side allows a raw public
// key.
bool own_rpk_allowed(const SSL_CONNECTION *s) {
    return s->server != 0 ? has_cert_type(s->server_cert_type, s->server_cert_type_len, kCertTypeRpk)
                          : has_cert_type(s->client_cert_type, s->client_cert_type_len, kCertTypeRpk);
}

// A slot holds what it needs to authenticate: a private key, and a
// certificate unless raw public keys are allowed.
bool slot_present(const SSL_CONNECTION *s, uint32_t i) {
    const SSL_CERT *c = s->cert;
    if (c == nullptr || i >= c->key_slot_count) {
        return false;
    }
    const SSL_CERT_KEY_SLOT &k = c->key_slots[i];
    return k.private_key != nullptr && (k.certificate != nullptr || own_rpk_allowed(s));
}

bool is_tls12(const SSL_CONNECTION *s) { return s->version == (is_dtls(s) ? DTLS1_2_VERSION : TLS1_2_VERSION); }

// The first row of the context's table with this code point, or null.
const TLS_SIGALG_RECORD *first_row(const SSL_CTX *ctx, uint16_t code) {
    for (size_t i = 0; i < ctx->sigalg_table_len; ++i) {
        if (ctx->sigalg_table[i].code_point == code) {
            return &ctx->sigalg_table[i];
        }
    }
    return nullptr;
}

bool is_chacha_poly(const SSL_CIPHER_SUITE *c) { return c->enc_bits == kEncChaCha20Poly1305; }

// Server preference with ChaCha priority: the server's ChaCha20-Poly1305
// suites first, then the others, each in server order.  Null when there is
// no such suite (or no memory): the server list stays the preference.
KOVREL_SK *chacha_first(KOVREL_SK *srvr) {
    bool any = false;
    for (int i = 0; i < KOVREL_sk_count(srvr) && !any; ++i) {
        any = is_chacha_poly(ssl_suite_at(srvr, i));
    }
    if (!any) {
        return nullptr;
    }
    KOVREL_SK *out = ssl_suite_list_create(false);
    if (out == nullptr) {
        return nullptr;
    }
    for (const bool chacha : {true, false}) {
        for (int i = 0; i < KOVREL_sk_count(srvr); ++i) {
            const SSL_CIPHER_SUITE *c = ssl_suite_at(srvr, i);
            if (is_chacha_poly(c) == chacha && KOVREL_sk_append(out, const_cast<SSL_CIPHER_SUITE *>(c)) <= 0) {
                KOVREL_sk_release(out);
                return nullptr;
            }
        }
    }
    return out;
}

// A key slot has a certificate to offer (or a key alone, where raw public
// keys are allowed).
bool any_slot_has_certificate(const SSL_CONNECTION *s) {
    const SSL_CERT *c = s->cert;
    for (uint32_t i = 0; c != nullptr && i < c->key_slot_count; ++i) {
        if (slot_present(s, i)) {
            return true;
        }
    }
    return false;
}

// Whether the suite can run at the negotiated version of the family.
bool version_fits(const SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c) {
    const bool dtls = is_dtls(s);
    const int lo = dtls ? c->min_dtls_version : c->min_tls_version;
    const int hi = dtls ? c->max_dtls_version : c->max_tls_version;
    if (lo <= 0 || hi <= 0) {
        return false;
    }
    return !ssl_version_older(s->version, lo, dtls) && !ssl_version_older(hi, s->version, dtls);
}

// Below TLS 1.3: whether the key slots, the masks and the groups can serve
// the suite.
bool suite_servable(SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c) {
    if ((c->kx_bits & kKxPSKFamily) != 0 && s->psk_server_cb == nullptr) {
        return false;
    }
    if ((c->kx_bits & s->tls_state.usable_kx_bits) == 0 || (c->auth_bits & s->tls_state.usable_auth_bits) == 0) {
        return false;
    }
    if ((c->kx_bits & kKxDHEFamily) != 0 && tls1_dhe_group_acceptable(s) == 0) {
        return false;
    }
    if ((c->kx_bits & kKxECDHEFamily) != 0 && tls1_ecdhe_possible(s, c->id) == 0) {
        return false;
    }
    return true;
}

// The element of list that is the suite c, or null.
const SSL_CIPHER_SUITE *find_suite(KOVREL_SK *list, const SSL_CIPHER_SUITE *c) {
    const int i = KOVREL_sk_search(list, c);
    return i >= 0 ? ssl_suite_at(list, i) : nullptr;
}

}  // namespace

uint32_t *key_slot_validity(SSL_CONNECTION *s) {
    if (s->tls_state.key_slot_validity == nullptr) {
        const uint32_t n = s->cert != nullptr && s->cert->key_slot_count > s->key_slot_count ? s->cert->key_slot_count
                                                                                             : s->key_slot_count;
        s->tls_state.key_slot_validity =
            static_cast<uint32_t *>(KVRL_ZALLOC_ARRAY(n < builtin_key_slots ? builtin_key_slots : n, sizeof(uint32_t)));
    }
    return s->tls_state.key_slot_validity;
}

void ssl_set_key_masks(SSL_CONNECTION *s) {
    const SSL_CERT *c = s->cert;
    if (c == nullptr) {
        return;
    }
    const uint32_t *valid = key_slot_validity(s);
    auto word = [&](uint32_t i) -> uint32_t { return valid != nullptr && i < c->key_slot_count ? valid[i] : 0; };
    auto usable = [&](uint32_t i) { return (word(i) & slot_valid) != 0; };
    const bool tls12 = is_tls12(s);
    uint32_t k = 0;
    uint32_t a = 0;

    if (slot_present(s, slot_gost12_512) || slot_present(s, slot_gost12_256)) {
        k |= kKxGOST | kKxGOST18;
        a |= kAuthGOST12;
    }
    if (slot_present(s, slot_gost01)) {
        k |= kKxGOST;
        a |= kAuthGOST01;
    }
    if (usable(slot_rsa)) {
        k |= kKxRSA;
    }
    // Temporary DH: parameters of its own, or a finite-field group shared
    // with the client (RFC 7919).  A shared curve is no source of DH
    // parameters, so it does not count here.
    if (c->dh_params != nullptr || c->dh_params_cb != nullptr || c->dh_params_auto != 0 ||
        tls1_find_shared_group(s, -2, kGroupsFiniteField) != 0) {
        k |= kKxDHE;
    }
    if (usable(slot_rsa) ||
        (slot_present(s, slot_rsa_pss) && (word(slot_rsa_pss) & slot_explicit_sign) != 0 && tls12)) {
        a |= kAuthRSA;
    }
    if (usable(slot_dsa)) {
        a |= kAuthDSS;
    }
    a |= kAuthNULL;

    if ((word(slot_rsa) & slot_rpk) != 0) {
        a |= kAuthRSA;
        k |= kKxRSA;
    }
    if ((word(slot_ecc) & slot_rpk) != 0) {
        a |= kAuthECDSA;
    }
    if (tls12) {
        if ((word(slot_rsa_pss) & slot_rpk) != 0) {
            a |= kAuthRSA;
        }
        if (((word(slot_ed25519) | word(slot_ed448)) & slot_rpk) != 0) {
            a |= kAuthECDSA;
        }
    }

    X509 *ecc = c->key_slots[slot_ecc].certificate;
    if (usable(slot_ecc) && ecc != nullptr && (X509_get_key_usage(ecc) & KU_DIGITAL_SIGNATURE) != 0 &&
        (word(slot_ecc) & slot_sign) != 0) {
        a |= kAuthECDSA;
    } else if (tls12 && ((slot_present(s, slot_ed25519) && (word(slot_ed25519) & slot_explicit_sign) != 0) ||
                         (slot_present(s, slot_ed448) && (word(slot_ed448) & slot_explicit_sign) != 0))) {
        a |= kAuthECDSA;
    }

    k |= kKxECDHE | kKxPSK;
    a |= kAuthPSK;
    if ((k & kKxRSA) != 0) {
        k |= kKxRSAPSK;
    }
    if ((k & kKxDHE) != 0) {
        k |= kKxDHEPSK;
    }
    if ((k & kKxECDHE) != 0) {
        k |= kKxECDHEPSK;
    }
    s->tls_state.usable_kx_bits = k;
    s->tls_state.usable_auth_bits = a;
}

int ssl_cipher_is_disabled(const SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c, int op) {
    const SSL_TLS_STATE &st = s->tls_state;
    if ((c->kx_bits & st.disabled_kx) != 0 || (c->auth_bits & st.disabled_auth) != 0) {
        return 1;
    }
    if (st.handshake_max_version == 0) {
        return 1;
    }
    const bool quic = (st.state_flags & kTlsFlagQuic) != 0 || quic_tls_in_use(s->quic_tls);
    if (quic && (c->digest_and_flags & kSuiteQuic) == 0) {
        return 1;
    }
    const bool dtls = is_dtls(s);
    const int lo = dtls ? c->min_dtls_version : c->min_tls_version;
    const int hi = dtls ? c->max_dtls_version : c->max_tls_version;
    if (lo == 0 || hi == 0 || ssl_version_older(st.handshake_max_version, lo, dtls) ||
        ssl_version_older(hi, st.handshake_min_version, dtls)) {
        return 1;
    }
    return ssl_run_security_callback(s, op, c->strength_bits, 0, const_cast<SSL_CIPHER_SUITE *>(c)) != 0 ? 0 : 1;
}

void ssl_compute_disabled_auth_mask(uint32_t *mask, const SSL_CONNECTION *s, int op) {
    uint32_t m = kAuthRSA | kAuthDSS | kAuthECDSA;
    const SSL_CTX *ctx = s->base.ctx;
    const uint16_t *own = nullptr;
    const size_t own_n = tls12_sigalg_list_in_force(s, 1, &own);
    for (size_t i = 0; i < own_n; ++i) {
        const TLS_SIGALG_RECORD *r = first_row(ctx, own[i]);
        if (r == nullptr || r->key_slot < 0) {
            continue;
        }
        const ssl_key_slot_kind *kind = ssl_cert_slot_by_index(size_t(r->key_slot), ctx);
        if (kind != nullptr && (kind->auth_mask & m) != 0 && r->usable != 0 &&
            tls12_sigalg_passes_security(s, op, r) != 0) {
            m &= ~kind->auth_mask;
        }
    }
    *mask |= m;
}

int ssl_compute_client_disabled(SSL_CONNECTION *s) {
    SSL_TLS_STATE &st = s->tls_state;
    st.disabled_kx = 0;
    st.disabled_auth = 0;
    ssl_compute_disabled_auth_mask(&st.disabled_auth, s, secop_sigalg_mask);
    int lo = 0;
    int hi = 0;
    if (ssl_compute_enabled_version_range(s, &lo, &hi, nullptr) != 0) {
        st.handshake_min_version = st.handshake_max_version = 0;
        return 0;
    }
    st.handshake_min_version = lo;
    st.handshake_max_version = hi;
    if (s->psk_client_cb == nullptr) {
        st.disabled_kx |= kKxPSKFamily;
        st.disabled_auth |= kAuthPSK;
    }
    return 1;
}

}  // namespace kvrl::ssl

const SSL_CIPHER_SUITE *ssl3_select_cipher(SSL_CONNECTION *s, KOVREL_SK *clnt, KOVREL_SK *srvr) {
    using namespace kvrl::ciph;
    using namespace kvrl::ssl;
    const bool suiteb = s->cert != nullptr && (s->cert->cert_flags & cert_flag_suiteb_mask) != 0;
    const bool server_pref = suiteb || (s->options & kOptServerPreference) != 0;
    KOVREL_SK *prio = server_pref ? srvr : clnt;
    KOVREL_SK *allow = server_pref ? clnt : srvr;

    // A client that puts ChaCha20-Poly1305 first probably lacks AES
    // hardware: give it the server's ChaCha20 suites first.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> chacha_list;
    if (server_pref && !suiteb && (s->options & kOptPrioritizeChaCha) != 0 && KOVREL_sk_count(clnt) > 0 &&
        is_chacha_poly(ssl_suite_at(clnt, 0))) {
        chacha_list.reset(chacha_first(srvr));
        if (chacha_list != nullptr) {
            prio = chacha_list.get();
        }
    }

    bool prefer_sha256 = false;
    if (!is_tls13(s)) {
        tls1_evaluate_all_chains(s);
        ssl_set_key_masks(s);
    } else {
        // A PSK-only server keeps to SHA-256 suites, the hash of a PSK
        // made without a session (RFC 8446 section 4.2.11).
        prefer_sha256 = s->psk_server_cb != nullptr && !any_slot_has_certificate(s);
    }

    const SSL_CIPHER_SUITE *fallback = nullptr;
    for (int i = 0; i < KOVREL_sk_count(prio); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(prio, i);
        if (!version_fits(s, c)) {
            continue;
        }
        if (!is_tls13(s) && !suite_servable(s, c)) {
            continue;
        }
        const SSL_CIPHER_SUITE *chosen = find_suite(allow, c);
        if (chosen == nullptr) {
            continue;
        }
        if (ssl_run_security_callback(s, secop_cipher_shared, c->strength_bits, 0, const_cast<SSL_CIPHER_SUITE *>(c)) ==
            0) {
            continue;
        }
        if (c->kx_bits == kKxECDHE && c->auth_bits == kAuthECDSA && s->tls_state.ecdsa_mishandling_client != 0) {
            // Safari on older OS X fails ECDHE-ECDSA: only when nothing
            // else is acceptable.
            if (fallback == nullptr) {
                fallback = chosen;
            }
            continue;
        }
        if (!prefer_sha256 || (chosen->digest_and_flags & 0xFF) == kDigestIndexSha256) {
            return chosen;
        }
        if (fallback == nullptr) {
            fallback = chosen;
        }
    }
    return fallback;
}
