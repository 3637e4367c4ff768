// Signature algorithms on a connection: the version and security checks of
// a row, the lists in force and shared with the peer, the choice of the own
// signature's algorithm and key slot, and the check of the peer's.
#include "ssl_sigalgs.h"

#include "ssl_choose.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "ssl_cert.h"
#include "ssl_ciph.h"
#include "ssl_ciph_impl.h"
#include "ssl_groups_ctx.h"
#include "quic/quic_tls_api.h"
#include "statem/statem_local.h"

#include <cstring>
#include <iterator>
#include <span>

namespace {

using kvrl::ssl::secop_sigalg_check;
using kvrl::ssl::secop_sigalg_shared;
using kvrl::ssl::secop_sigalg_supported;

constexpr uint64_t kOptServerPreference = 0x400000;

constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertIllegalParameter = 47;
constexpr int kAlertInternalError = 80;

// These numbers index the cert's key slots, the slot kinds and kImplied alike, so they must stay
// in step: kSlotEc, 3, picks 0x0203 from kImplied.
constexpr int kSlotRsa = 0;
constexpr int kSlotRsaPss = 1;
constexpr int kSlotEc = 3;
constexpr int kSlotGost01 = 4;
constexpr int kSlotGost12_256 = 5;
constexpr int kSlotGost12_512 = 6;
constexpr int kLastBuiltinSlot = 8;

// The validity bits the chain evaluation writes: the chain is usable, and a
// raw public key without certificate is.
constexpr uint32_t kSlotValid = 0x1;
constexpr uint32_t kSlotValidRpk = 0x1000;
constexpr unsigned char kCertTypeRpk = 2;

// A suite whose authentication bits include none of these needs no handshake signature, and
// tls_choose_sigalg then succeeds without choosing anything.
constexpr uint32_t kSigningAuth = kvrl::ciph::kAuthRSA | kvrl::ciph::kAuthDSS | kvrl::ciph::kAuthECDSA |
                                  kvrl::ciph::kAuthGOST01 | kvrl::ciph::kAuthGOST12;
constexpr uint32_t kGostAuth = kvrl::ciph::kAuthGOST01 | kvrl::ciph::kAuthGOST12;
constexpr uint32_t kGostKx = kvrl::ciph::kKxGOST | kvrl::ciph::kKxGOST18;

// The digest table indexes the strength rule names.
constexpr int kDigestMd5 = 0, kDigestSha1 = 1, kDigestMd5Sha1 = 9, kDigestSha224 = 10;

// Before signature_algorithms an RSA key signs the MD5-SHA1 concatenation
// (RFC 4346 section 7.4.8), which no code point names.
constexpr TLS_SIGALG_RECORD kLegacyRsa = {"rsa_pkcs1_md5_sha1",
                                          nullptr,
                                          0,
                                          NID_MD5_SHA1,
                                          kDigestMd5Sha1,
                                          NID_rsaEncryption,
                                          kSlotRsa,
                                          0,
                                          0,
                                          1,
                                          0,
                                          kTlsVersion10,
                                          kTlsVersion12,
                                          kDtlsVersion10,
                                          kDtlsVersion12};

// The algorithm each built-in key slot implies without a negotiated list
// (RFC 5246 section 7.4.1.4.1); 0: none.
constexpr uint16_t kImplied[] = {0x0201, 0, 0x0202, 0x0203, 0xeded, 0x0840, 0x0841, 0, 0};
// tls1_default_sigalg_for_slot checks its index against kLastBuiltinSlot alone before it reads
// kImplied, so the table must have exactly one entry for each built-in slot.
static_assert(std::size(kImplied) == kLastBuiltinSlot + 1);

// Suite B (RFC 6460): P-256 with SHA-256, P-384 with SHA-384.
constexpr uint16_t kSuiteB128Only[] = {0x0403};
constexpr uint16_t kSuiteB192[] = {0x0503};
// The order matters: under Suite B the own list is walked first, so 0x0403 is preferred to 0x0503
// when the peer accepts both.
constexpr uint16_t kSuiteB128[] = {0x0403, 0x0503};

bool uses_sigalgs(const SSL_CONNECTION *s) {
    return (s->base.method->enc->version_flags & kvrl::ssl::enc_flag_sigalgs) != 0;
}

uint32_t suiteb_flags(const SSL_CONNECTION *s) {
    return s->cert != nullptr ? s->cert->cert_flags & kvrl::ssl::cert_flag_suiteb_mask : 0;
}

bool any_version_method(const SSL_CONNECTION *s) {
    // With a version-flexible method the connection has a range of versions to weigh; with any
    // other method s->version is the only one.
    const int v = s->base.method->version;
    return v == TLS_ANY_VERSION || v == DTLS_ANY_VERSION;
}

// The first row with the code wins if a later one repeats it. The result points into the context's
// table and may be a row that is not usable, so callers test both for null and for usable.
const TLS_SIGALG_RECORD *first_row(const SSL_CTX *ctx, uint16_t code) {
    for (size_t i = 0; i < ctx->sigalg_table_len; ++i) {
        if (ctx->sigalg_table[i].code_point == code) {
            return &ctx->sigalg_table[i];
        }
    }
    return nullptr;
}

bool listed(std::span<const uint16_t> list, uint16_t code) {
    for (uint16_t c : list) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// The lowest and highest versions this connection may negotiate.
void enabled_range(const SSL_CONNECTION *s, int &lo, int &hi) {
    lo = hi = s->version;
    if (any_version_method(s)) {
        // The range computation reads the connection only.
        (void)ssl_compute_enabled_version_range(const_cast<SSL_CONNECTION *>(s), &lo, &hi, nullptr);
    }
}

bool at_least_tls13(const SSL_CONNECTION *s, int v) {
    const bool dtls = kvrl::ssl::is_dtls(s);
    // Version 0 means none is known and counts as older than TLS 1.3. DTLS numbers fall as
    // versions rise (1.2 is 0xFEFD, 1.3 is 0xFEFC), so a plain comparison would give the wrong
    // answer and the dtls flag has to be passed on.
    return v != 0 && !ssl_version_older(v, dtls ? DTLS1_3_VERSION : TLS1_3_VERSION, dtls);
}

int slot_of_key(const SSL_CONNECTION *s, const EVP_PKEY *pk) {
    size_t idx = 0;
    return kvrl::ssl::ssl_cert_find_slot_for_key(pk, &idx, s->base.ctx) != nullptr ? static_cast<int>(idx) : -1;
}

// The built-in kind of a slot is disabled when the context's providers
// cannot serve its authentication; provider kinds never are.
bool slot_kind_disabled(const SSL_CONNECTION *s, int slot) {
    if (slot > kLastBuiltinSlot) {
        return false;
    }
    const ssl_key_slot_kind *k = kvrl::ssl::ssl_cert_slot_by_index(static_cast<size_t>(slot), s->base.ctx);
    // One disabled authentication bit is enough to disable the whole kind, and an index without a
    // kind counts as disabled.
    return k == nullptr || (k->auth_mask & s->base.ctx->disabled_auth_bits) != 0;
}

bool is_gost_row(const TLS_SIGALG_RECORD &r) {
    return r.sig_nid == NID_gost2012_256 || r.sig_nid == NID_gost2012_512 || r.sig_nid == NID_gost2001;
}

// A client may use a GOST signature only where it can negotiate a GOST
// suite: one of its list that fits the enabled range, is not disabled and
// the security callback allows.
bool client_may_use_gost(const SSL_CONNECTION *s) {
    int lo = 0, hi = 0;
    enabled_range(s, lo, hi);
    // Only a range that lies wholly at TLS 1.3 or above ends the search here. A client open to 1.2
    // and 1.3 goes on to its cipher list, since it may still settle on 1.2.
    if (any_version_method(s) && at_least_tls13(s, hi) && at_least_tls13(s, lo)) {
        return false;
    }
    if (quic_tls_in_use(s->quic_tls)) {
        return false;  // QUIC runs only TLS 1.3, which has no GOST suites
    }
    const KOVREL_SK *list = ssl_get_cipher_list_stack(&s->base);
    const bool dtls = kvrl::ssl::is_dtls(s);
    const SSL_CTX *ctx = s->base.ctx;
    for (int i = 0; list != nullptr && i < KOVREL_sk_count(list); ++i) {
        const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
        if ((c->kx_bits & kGostKx) == 0 || (c->kx_bits & ctx->disabled_kx_bits) != 0 ||
            (c->auth_bits & ctx->disabled_auth_bits) != 0) {
            continue;
        }
        const int cmin = dtls ? c->min_dtls_version : c->min_tls_version;
        const int cmax = dtls ? c->max_dtls_version : c->max_tls_version;
        // This keeps suites whose version range overlaps the connection's. A suite for 1.0 to 1.2
        // passes when the connection allows 1.2 to 1.3, as they meet at 1.2. A cmin of 0 rules the
        // suite out for this protocol, while 0 in hi, lo or cmax leaves that side unchecked.
        if (cmin == 0 || (hi != 0 && ssl_version_older(hi, cmin, dtls)) ||
            (lo != 0 && cmax != 0 && ssl_version_older(cmax, lo, dtls))) {
            continue;
        }
        if (kvrl::ssl::ssl_run_security_callback(s, kvrl::ssl::secop_cipher_supported, c->strength_bits, 0,
                                                 const_cast<SSL_CIPHER_SUITE *>(c))) {
            return true;
        }
    }
    return false;
}

// The strength the security callback is told for a row; 0 when it cannot
// be told.
int sigalg_bits(const SSL_CTX *ctx, const TLS_SIGALG_RECORD &r) {
    if (r.hash_nid == 0) {
        // Rows without a digest have no size to derive a strength from. Code and slot must both
        // match here, so a provider row that carries the same code in a slot of its own takes its
        // strength from the provider's entry below.
        if (r.code_point == 0x0807 && r.key_slot == 7) {
            return 128;
        }
        if (r.code_point == 0x0808 && r.key_slot == 8) {
            return 224;
        }
        // Provider slots follow the built-in ones, so the difference is the index in the provider
        // list. For a slot below builtin_key_slots the unsigned subtraction wraps to a huge value,
        // which the next test refuses before anything is read.
        const size_t p = static_cast<size_t>(r.key_slot) - kvrl::ssl::builtin_key_slots;
        if (r.key_slot > kLastBuiltinSlot && p < ctx->sigalg_list_len) {
            return static_cast<int>(ctx->sigalg_list[p].security_bits);
        }
        return 0;
    }
    const EVP_MD *md = nullptr;
    if (!tls1_lookup_sigalg_md(ctx, &r, &md) || md == nullptr) {
        return 0;
    }
    const int size = EVP_MD_get_size(md);
    if (size <= 0) {
        return 0;
    }
    // Collisions, not preimages, set the strength of a signature's digest;
    // for these three they are far below half the size.
    if (r.hash_nid == NID_SHA1) {
        return 64;
    }
    if (r.hash_nid == NID_MD5_SHA1) {
        return 67;
    }
    if (r.hash_nid == NID_MD5) {
        return 39;
    }
    // Half the digest's length in bits: SHA-256 has 32 bytes and gives 128, SHA-384 has 48 and
    // gives 192.
    return size * 4;
}

// The data the security callback is given for a row: its code, in network
// order.
struct CodeBytes {
    // Code 0x0403 becomes the bytes 04 03. The callback gets a pointer into this object, so
    // callers keep it in a local variable until the call is over.
    explicit CodeBytes(uint16_t code) : b{static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)} {}
    unsigned char b[2];
};

// The list of certificate types this side may send: raw public keys too?
bool own_types_allow_rpk(const SSL_CONNECTION *s) {
    const unsigned char *types = s->server ? s->server_cert_type : s->client_cert_type;
    const size_t n = s->server ? s->server_cert_type_len : s->client_cert_type_len;
    // This asks what the side is willing to send, whereas own_cert_is_rpk asks which type the
    // extension state holds. Without a list, raw public keys are not allowed.
    return types != nullptr && std::memchr(types, kCertTypeRpk, n) != nullptr;
}

bool own_cert_is_rpk(const SSL_CONNECTION *s) {
    return (s->server ? s->extension_state.server_cert_type : s->extension_state.client_cert_type) == kCertTypeRpk;
}

// The key slot, when it holds what this side's certificate types need.
SSL_CERT_KEY_SLOT *usable_slot(const SSL_CONNECTION *s, int idx) {
    // Negative indexes are expected: current_slot returns -1 when no key is selected, and callers
    // pass that straight in.
    if (s->cert == nullptr || idx < 0 || static_cast<uint32_t>(idx) >= s->cert->key_slot_count) {
        return nullptr;
    }
    SSL_CERT_KEY_SLOT *k = &s->cert->key_slots[idx];
    // A private key is needed in every case. The certificate may be missing only where a raw
    // public key can go in its place, so callers must be ready for a null certificate in the slot
    // they get back.
    if (k->private_key == nullptr || (k->certificate == nullptr && !own_types_allow_rpk(s))) {
        return nullptr;
    }
    return k;
}

int current_slot(const SSL_CONNECTION *s) {
    if (s->cert == nullptr || s->cert->current_key == nullptr) {
        return -1;
    }
    // The subtraction relies on current_key pointing into this cert's own key_slots array. Whoever
    // sets it must keep to that.
    return static_cast<int>(s->cert->current_key - s->cert->key_slots);
}

// RFC 8017 section 9.1.1: PSS with a salt as long as the digest needs a key
// of at least twice the digest size and two bytes.
bool pss_fits_key(const SSL_CTX *ctx, const TLS_SIGALG_RECORD &r, const EVP_PKEY *key) {
    const EVP_MD *md = nullptr;
    if (!tls1_lookup_sigalg_md(ctx, &r, &md) || md == nullptr) {
        return false;
    }
    const int size = EVP_MD_get_size(md);
    // SHA-512 needs 2 * 64 + 2 = 130 bytes, so a 1024-bit key with its 128 bytes is refused, while
    // SHA-256 needs 66 and fits it.
    return size > 0 && EVP_PKEY_get_size(key) >= 2 * size + 2;
}

bool ensure_validity_words(SSL_CONNECTION *s) {
    // The words are allocated on first use and only cleared afterwards, so results of an earlier
    // evaluation never leak into the next. There are s->key_slot_count of them, and that is the
    // bound to test before indexing them, not the cert's own slot count.
    if (s->tls_state.key_slot_validity == nullptr) {
        s->tls_state.key_slot_validity =
            static_cast<uint32_t *>(KVRL_ZALLOC_ARRAY(s->key_slot_count, sizeof(uint32_t)));
        return s->tls_state.key_slot_validity != nullptr;
    }
    std::memset(s->tls_state.key_slot_validity, 0, s->key_slot_count * sizeof(uint32_t));
    return true;
}

int fatal(SSL_CONNECTION *s, int alert, int reason) {
    // The result is 0 so that a caller can report the alert and fail in one return statement.
    kvrl_statem_fatal_error(s, alert, reason);
    return 0;
}

}  // namespace

int ssl_key_curve_nid(const EVP_PKEY *pk) {
    char name[80];
    size_t len = 0;
    if (pk == nullptr || !EVP_PKEY_get_key_group_name(pk, name, sizeof name, &len)) {
        return 0;
    }
    // The name may be an object's short or long name, so both are tried. A result of 0 equals no
    // row's nonzero curve_nid, so a key without a known curve never matches a scheme that names
    // one.
    const int nid = OBJ_sn2nid(name);
    return nid != NID_UNDEF ? nid : OBJ_ln2nid(name);
}

// The row is static and not part of the context's table: first_row cannot find it, and nobody may
// free it.
const TLS_SIGALG_RECORD *tls1_legacy_rsa_sigalg() { return &kLegacyRsa; }

int tls1_lookup_sigalg_md(const SSL_CTX *ctx, const TLS_SIGALG_RECORD *row, const EVP_MD **md) {
    if (md != nullptr) {
        *md = nullptr;
    }
    if (row == nullptr) {
        return 0;
    }
    if (row->hash_nid == 0) {
        // A row without a digest, such as one for Ed25519, succeeds and leaves *md null. A caller
        // that needs a digest must therefore test md as well as the result, as sigalg_bits and
        // pss_fits_key do.
        return 1;
    }
    // A provider's row names its digest by object only.
    const int idx = row->hash_index >= 0 ? row->hash_index : ssl_digest_index_by_nid(row->hash_nid);
    // An empty entry means the context has no implementation of this digest, and the row then
    // cannot be used even though the table lists it.
    if (idx < 0 || static_cast<size_t>(idx) >= std::size(ctx->digest_impls) || ctx->digest_impls[idx] == nullptr) {
        return 0;
    }
    if (md != nullptr) {
        *md = ctx->digest_impls[idx];
    }
    return 1;
}

bool tls12_sigalg_fits_version(const SSL_CONNECTION *s, const TLS_SIGALG_RECORD *row) {
    const bool dtls = kvrl::ssl::is_dtls(s);
    const int32_t lo = dtls ? row->min_dtls : row->min_tls;
    const int32_t hi = dtls ? row->max_dtls : row->max_tls;
    // In these limits -1 means the row is not for this protocol at all, whereas 0 leaves that end
    // open.
    if (lo == -1 || hi == -1) {
        return false;
    }
    const bool any = any_version_method(s);
    // A flexible method is judged by its configured limits, so the row need only overlap them. A
    // row that ends at TLS 1.2 passes with a minimum of 1.2 and a maximum of 1.3, but fails once
    // the connection is fixed at 1.3.
    const int cmp_lo = any ? s->min_proto_version : s->version;
    const int cmp_hi = any ? s->max_proto_version : s->version;
    if (lo != 0 && cmp_hi != 0 && ssl_version_older(cmp_hi, lo, dtls)) {
        return false;
    }
    return hi == 0 || cmp_lo == 0 || !ssl_version_older(hi, cmp_lo, dtls);
}

int tls12_sigalg_passes_security(const SSL_CONNECTION *s, int op, const TLS_SIGALG_RECORD *row) {
    if (row == nullptr || !row->usable) {
        return 0;
    }
    const bool tls13 = kvrl::ssl::is_tls13(s);
    if (tls13 && row->sig_nid == NID_DSA) {
        return 0;
    }
    if (!s->server) {
        // A client that offers only TLS 1.3 offers nothing that version
        // forbids (RFC 8446 section 4.2.3).
        int lo = 0, hi = 0;
        enabled_range(s, lo, hi);
        if (at_least_tls13(s, lo) && (row->sig_nid == NID_DSA || row->hash_index == kDigestMd5 ||
                                      row->hash_index == kDigestSha1 || row->hash_index == kDigestSha224)) {
            return 0;
        }
    }
    // The slot test comes before the callback, so an algorithm whose authentication the context
    // cannot serve is refused whatever the callback would say.
    if (slot_kind_disabled(s, row->key_slot)) {
        return 0;
    }
    if (is_gost_row(*row)) {
        // The two sides ask different questions. A server refuses GOST once the connection is at
        // TLS 1.3, while a client needs at least one GOST suite that it could still negotiate.
        if (s->server ? tls13 : !client_may_use_gost(s)) {
            return 0;
        }
    }
    CodeBytes code(row->code_point);
    return kvrl::ssl::ssl_run_security_callback(s, op, sigalg_bits(s->base.ctx, *row), row->hash_nid, code.b);
}

size_t tls12_sigalg_list_in_force(const SSL_CONNECTION *s, int sent, const uint16_t **list) {
    // Suite B comes first and overrides every configured list. In all cases the caller borrows the
    // list and must not free it.
    switch (suiteb_flags(s)) {
    case kvrl::ciph::kCertSuiteB128Los:
        *list = kSuiteB128Only;
        return std::size(kSuiteB128Only);
    case kvrl::ciph::kCertSuiteB192Los:
        *list = kSuiteB192;
        return std::size(kSuiteB192);
    case kvrl::ciph::kCertSuiteB128:
        *list = kSuiteB128;
        return std::size(kSuiteB128);
    default:
        break;
    }
    const SSL_CERT *c = s->cert;
    // client_sigalgs governs signatures made by the client. It applies when a server asks what to
    // send (sent 1) and when a client asks for its own list (sent 0). A server with sent 0 or a
    // client with sent 1 falls through to configured_sigalgs.
    if (c != nullptr && (sent != 0) == (s->server != 0) && c->client_sigalgs != nullptr) {
        *list = c->client_sigalgs;
        return c->client_sigalgs_count;
    }
    if (c != nullptr && c->configured_sigalgs != nullptr) {
        *list = c->configured_sigalgs;
        return c->configured_sigalgs_count;
    }
    *list = s->base.ctx->default_sigalg_codes;
    return s->base.ctx->default_sigalg_codes_len;
}

int tls1_compute_shared_sigalgs(SSL_CONNECTION *s) {
    // The old result goes first, so every early return below leaves an empty list instead of rows
    // from an earlier exchange.
    KVRL_FREE(s->shared_sigalgs);
    s->shared_sigalgs = nullptr;
    s->shared_sigalgs_len = 0;
    const SSL_CERT *c = s->cert;
    const bool suiteb = suiteb_flags(s) != 0;
    std::span<const uint16_t> own;
    // Under Suite B both configured lists are passed over, and tls12_sigalg_list_in_force supplies
    // the fixed one.
    if (c != nullptr && !s->server && c->client_sigalgs != nullptr && !suiteb) {
        own = {c->client_sigalgs, c->client_sigalgs_count};
    } else if (c != nullptr && c->configured_sigalgs != nullptr && !suiteb) {
        own = {c->configured_sigalgs, c->configured_sigalgs_count};
    } else {
        const uint16_t *l = nullptr;
        const size_t n = tls12_sigalg_list_in_force(s, 0, &l);
        own = {l, n};
    }
    const SSL_TLS_STATE &st = s->tls_state;
    const std::span<const uint16_t> peer = st.peer_sigalgs != nullptr
                                               ? std::span<const uint16_t>(st.peer_sigalgs, st.peer_sigalgs_len)
                                               : std::span<const uint16_t>();
    // Suite B forces the own order. With own codes {0x0403, 0x0804} and peer codes {0x0804,
    // 0x0403}, the shared list starts with 0x0403 when the own list is walked and with 0x0804
    // otherwise.
    const bool own_first = (s->options & kOptServerPreference) != 0 || suiteb;
    const std::span<const uint16_t> walk = own_first ? own : peer;
    const std::span<const uint16_t> filter = own_first ? peer : own;
    if (walk.empty()) {
        // Nothing shared is not an error here: the function returns 1 with a length of 0, as it
        // also does further down. Only an allocation failure gives 0, and the caller decides what
        // an empty list means.
        return 1;
    }
    // There is room for every walked code, so the loop below cannot run past the end. The array
    // belongs to the connection, but the rows it points to belong to the context and must not be
    // freed with it.
    auto *rows = static_cast<const TLS_SIGALG_RECORD **>(KVRL_MALLOC_ARRAY(walk.size(), sizeof(void *)));
    if (rows == nullptr) {
        return 0;
    }
    size_t n = 0;
    for (uint16_t code : walk) {
        const TLS_SIGALG_RECORD *r = first_row(s->base.ctx, code);
        // Every usable walked code is put to the security callback, then
        // looked for in the other list.
        if (r != nullptr && r->usable && tls12_sigalg_passes_security(s, secop_sigalg_shared, r) &&
            listed(filter, code)) {
            rows[n++] = r;
        }
    }
    if (n == 0) {
        KVRL_FREE(rows);
        return 1;
    }
    s->shared_sigalgs = rows;
    s->shared_sigalgs_len = n;
    return 1;
}

int tls12_copy_sigalgs(const SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, const uint16_t *codes, size_t count) {
    const bool tls13 = kvrl::ssl::is_tls13(s);
    kvrl::PacketWriterRef w(pkt);
    size_t valid = 0;
    for (size_t i = 0; i < count; ++i) {
        const TLS_SIGALG_RECORD *r = first_row(s->base.ctx, codes[i]);
        if (r == nullptr || !r->usable || !tls12_sigalg_fits_version(s, r) ||
            !tls12_sigalg_passes_security(s, secop_sigalg_supported, r)) {
            continue;
        }
        // Codes go out as they are found, before it is known whether one of them can sign the
        // handshake. On a 0 result the packet may already hold some.
        if (!w.put_u16(codes[i])) {
            return 0;
        }
        // RFC 8446 section 4.2.3: in TLS 1.3 these may only be offered
        // for certificates, never for the handshake's own signature.
        if (!tls13 || (r->sig_nid != NID_rsaEncryption && r->hash_nid != NID_SHA1 && r->hash_nid != NID_SHA224)) {
            ++valid;
        }
    }
    // Writing codes is not enough. A TLS 1.3 list made up only of PKCS#1 or SHA-1 rows leaves
    // valid at 0 and fails, because the peer would have nothing to sign the handshake with.
    if (valid == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
        return 0;
    }
    return 1;
}

const TLS_SIGALG_RECORD *tls1_default_sigalg_for_slot(const SSL_CONNECTION *s, int idx) {
    // An index of -1 asks for the slot to be worked out: a server takes it from the chosen suite's
    // authentication, a client from its current key. Any other index is used as given.
    if (idx == -1) {
        if (s->server) {
            const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
            const uint32_t auth = suite != nullptr ? suite->auth_bits : 0;
            idx = -1;
            // The first slot kind that shares a bit with the suite wins, so the order of the kinds
            // decides when several match. Without a suite auth is 0 and nothing matches.
            for (size_t i = 0; i < s->key_slot_count; ++i) {
                const ssl_key_slot_kind *k = kvrl::ssl::ssl_cert_slot_by_index(i, s->base.ctx);
                if (k != nullptr && (k->auth_mask & auth) != 0) {
                    idx = static_cast<int>(i);
                    break;
                }
            }
            if (idx < 0) {
                return nullptr;
            }
            // The GOST kinds share their authentication bits: take the
            // strongest slot that holds a key.
            auto has_key = [&](int slot) {
                return s->cert != nullptr && static_cast<uint32_t>(slot) < s->cert->key_slot_count &&
                       s->cert->key_slots[slot].private_key != nullptr;
            };
            if (idx == kSlotGost01 && auth != kvrl::ciph::kAuthGOST01) {
                // The strongest comes first, so a server holding keys in slots 5 and 6 uses 6. If
                // none of the three holds a key, idx stays at the slot found above.
                for (int g : {kSlotGost12_512, kSlotGost12_256, kSlotGost01}) {
                    if (has_key(g)) {
                        idx = g;
                        break;
                    }
                }
            } else if (idx == kSlotGost12_256 && has_key(kSlotGost12_512)) {
                idx = kSlotGost12_512;
            }
        } else {
            idx = current_slot(s);
        }
    }
    // Provider slots imply no algorithm, and a client without a current key arrives here with -1.
    // Both get null, which also keeps the index within kImplied.
    if (idx < 0 || idx > kLastBuiltinSlot) {
        return nullptr;
    }
    const TLS_SIGALG_RECORD *r = nullptr;
    // Only the RSA slot changes with the protocol: without signature algorithms it signs with
    // MD5-SHA1, and with them it implies 0x0201.
    if (idx == kSlotRsa && !uses_sigalgs(s)) {
        r = &kLegacyRsa;
    } else {
        if (kImplied[idx] == 0) {
            return nullptr;
        }
        r = first_row(s->base.ctx, kImplied[idx]);
        if (r == nullptr || !r->usable || !tls1_lookup_sigalg_md(s->base.ctx, r, nullptr)) {
            return nullptr;
        }
    }
    // An implied algorithm gets no exemption: the security callback can refuse it like a
    // negotiated one, so callers must expect null here too.
    return tls12_sigalg_passes_security(s, secop_sigalg_supported, r) ? r : nullptr;
}

int tls1_set_peer_default_sigalg(SSL_CONNECTION *s, const EVP_PKEY *pkey) {
    // The key's type picks the slot and the slot implies the algorithm. On failure the record of
    // the peer's algorithm is left as it was.
    const int slot = slot_of_key(s, pkey);
    if (slot < 0) {
        return 0;
    }
    const TLS_SIGALG_RECORD *r = tls1_default_sigalg_for_slot(s, slot);
    if (r == nullptr) {
        return 0;
    }
    s->tls_state.peer_sigalg_record = r;
    return 1;
}

int tls1_cert_usable_with_sigalg(const SSL_CONNECTION *s, const TLS_SIGALG_RECORD *row, X509 *x, EVP_PKEY *pkey) {
    if (row == nullptr || pkey == nullptr) {
        return 0;
    }
    const char *md = row->hash_nid != 0 ? OBJ_nid2sn(row->hash_nid) : nullptr;
    if (row->hash_nid != 0 && md == nullptr) {
        return 0;
    }
    const SSL_CTX *ctx = s->base.ctx;
    // The key itself is asked whether it can sign with this digest, as the slot alone does not
    // settle that. A row without a digest passes a null name.
    if (EVP_PKEY_digestsign_supports(pkey, ctx->libctx, md, ctx->propq) <= 0) {
        return 0;
    }
    // A raw public key carries no certificate signature, so the peer's demands on certificates do
    // not apply. This must come before the null test on x, because such a key may have no
    // certificate.
    if (own_cert_is_rpk(s)) {
        return 1;
    }
    if (x == nullptr) {
        return 0;
    }
    const SSL_TLS_STATE &st = s->tls_state;
    if (st.peer_cert_sigalgs == nullptr) {
        return 1;
    }
    // RFC 8446 section 4.2.3: signature_algorithms_cert names what the
    // peer accepts in certificates.
    int mdnid = 0, pknid = 0;
    // Digest and key type must both match one row. A certificate signed with ECDSA and SHA-256 is
    // accepted through code 0x0403, but not through a row that pairs SHA-256 with RSA. Only the
    // signature on x itself is looked at, not those further up the chain.
    if (!X509_get_signature_info(x, &mdnid, &pknid, nullptr, nullptr)) {
        return 0;
    }
    for (size_t i = 0; i < st.peer_cert_sigalgs_len; ++i) {
        const TLS_SIGALG_RECORD *r = first_row(ctx, st.peer_cert_sigalgs[i]);
        if (r != nullptr && r->usable && r->hash_nid == mdnid && r->sig_nid == pknid) {
            return 1;
        }
    }
    return 0;
}

const TLS_SIGALG_RECORD *tls13_find_sigalg_for_cert(const SSL_CONNECTION *s, X509 *x, EVP_PKEY *pkey) {
    const SSL_CTX *ctx = s->base.ctx;
    const EVP_PKEY *curve_key = nullptr;
    int curve = 0;
    // The shared list is already in order of preference, so the first row that passes every test
    // is the answer.
    for (size_t i = 0; i < s->shared_sigalgs_len; ++i) {
        const TLS_SIGALG_RECORD *r = s->shared_sigalgs[i];
        // RFC 8446 section 4.4.3: neither PKCS#1 nor SHA-1 or SHA-224 sign
        // a TLS 1.3 handshake, and DSA is gone.
        if (r->hash_nid == NID_SHA1 || r->hash_nid == NID_SHA224 || r->sig_nid == NID_DSA ||
            r->sig_nid == NID_rsaEncryption || !r->usable || !tls12_sigalg_fits_version(s, r) ||
            !tls12_sigalg_passes_security(s, secop_sigalg_supported, r) || !tls1_lookup_sigalg_md(ctx, r, nullptr)) {
            continue;
        }
        EVP_PKEY *key = nullptr;
        // With neither certificate nor key given, the own slots are searched, each row naming the
        // slot to try. Otherwise only the given pair is tested, and rows for other slots are
        // passed over.
        if (x == nullptr && pkey == nullptr) {
            const SSL_CERT_KEY_SLOT *k = usable_slot(s, r->key_slot);
            if (k == nullptr || !tls1_cert_usable_with_sigalg(s, r, k->certificate, k->private_key)) {
                continue;
            }
            key = k->private_key;
        } else {
            if (slot_of_key(s, pkey) != r->key_slot || !tls1_cert_usable_with_sigalg(s, r, x, pkey)) {
                continue;
            }
            key = pkey;
        }
        // RFC 8446 section 4.2.3: an ECDSA scheme names its curve.
        if (r->sig_nid == NID_id_ecPublicKey && r->curve_nid != 0) {
            // The curve is looked up again only when the key changes, since several rows may try
            // the same one. The key cannot be null here: both branches above have already refused
            // that.
            if (key != curve_key) {
                curve_key = key;
                curve = ssl_key_curve_nid(key);
            }
            if (curve != r->curve_nid) {
                continue;
            }
        }
        if (r->sig_nid == NID_RSASSA_PSS && !pss_fits_key(ctx, *r, key)) {
            continue;
        }
        return r;
    }
    return nullptr;
}

int tls_choose_sigalg(SSL_CONNECTION *s, int fatalerrs) {
    // Both results are cleared before anything can fail, so a caller never finds the choice of an
    // earlier handshake.
    s->tls_state.own_sigalg_record = nullptr;
    s->tls_state.handshake_key_slot = nullptr;
    const SSL_CTX *ctx = s->base.ctx;
    const TLS_SIGALG_RECORD *lu = nullptr;
    // Without fatalerrs, finding no algorithm still returns 1 and leaves own_sigalg_record null. A
    // return of 1 therefore does not prove that an algorithm was chosen; the record must be tested
    // too.
    auto none = [&](int alert, int reason) { return fatalerrs ? fatal(s, alert, reason) : 1; };
    if (kvrl::ssl::is_tls13(s)) {
        lu = tls13_find_sigalg_for_cert(s, nullptr, nullptr);
        if (lu == nullptr) {
            return none(kAlertHandshakeFailure, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
        }
    } else {
        const SSL_CIPHER_SUITE *suite = s->tls_state.new_suite;
        const uint32_t auth = suite != nullptr ? suite->auth_bits : 0;
        if ((auth & kSigningAuth) == 0) {
            return 1;
        }
        // A client without a usable key has nothing to sign with, and that is no error: it returns
        // 1 with no algorithm chosen.
        if (!s->server && usable_slot(s, current_slot(s)) == nullptr) {
            return 1;
        }
        if (!uses_sigalgs(s)) {
            lu = tls1_default_sigalg_for_slot(s, -1);
            if (lu == nullptr) {
                return none(kAlertInternalError, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
            }
        } else if (s->tls_state.peer_sigalgs == nullptr) {
            // RFC 5246 section 7.4.1.4.1: without the peer's list the key
            // implies the algorithm, which must still be one of ours.
            lu = tls1_default_sigalg_for_slot(s, -1);
            if (lu == nullptr) {
                return none(kAlertHandshakeFailure, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
            }
            const uint16_t *sent = nullptr;
            // Here sent is 1, so the implied algorithm is measured against what this side tells
            // the peer it accepts. An RSA key implies 0x0201, and if that code is not in the list
            // the choice fails.
            const size_t n = tls12_sigalg_list_in_force(s, 1, &sent);
            const SSL_CERT_KEY_SLOT *k = usable_slot(s, lu->key_slot);
            if (!listed({sent, n}, lu->code_point) || k == nullptr ||
                !tls1_cert_usable_with_sigalg(s, lu, k->certificate, k->private_key)) {
                return none(kAlertHandshakeFailure, SSL_R_WRONG_SIGNATURE_TYPE);
            }
        } else {
            const bool suiteb = suiteb_flags(s) != 0;
            int suiteb_curve = 0;
            if (suiteb && s->cert != nullptr && s->cert->key_slot_count > kSlotEc) {
                // Suite B ties each algorithm to the curve of the own EC key. A P-384 key must not
                // take 0x0403 although that comes first in the list, so the curve is read once
                // here and compared for every row.
                suiteb_curve = ssl_key_curve_nid(s->cert->key_slots[kSlotEc].private_key);
            }
            for (size_t i = 0; i < s->shared_sigalgs_len && lu == nullptr; ++i) {
                const TLS_SIGALG_RECORD *r = s->shared_sigalgs[i];
                if (!r->usable || !tls12_sigalg_fits_version(s, r) ||
                    !tls12_sigalg_passes_security(s, secop_sigalg_supported, r)) {
                    continue;
                }
                const int slot = r->key_slot;
                if (s->server) {
                    const ssl_key_slot_kind *kind = kvrl::ssl::ssl_cert_slot_by_index(static_cast<size_t>(slot), ctx);
                    // A slot must serve the suite's authentication. An RSA-PSS key is ruled out
                    // for RSA key exchange even if the authentication bits match, because that
                    // exchange needs the key to decrypt and such a key may only sign.
                    if (kind == nullptr || (kind->auth_mask & auth) == 0 ||
                        (slot == kSlotRsaPss && (suite->kx_bits & kvrl::ciph::kKxRSA) != 0)) {
                        continue;
                    }
                    const uint32_t *valid = s->tls_state.key_slot_validity;
                    // A slot with a key but no certificate can only be valid as a raw public key,
                    // so it is judged by the other validity bit. A slot that has a certificate is
                    // judged by the chain's bit even when raw keys are negotiated.
                    const bool rpk_only = own_cert_is_rpk(s) && s->cert != nullptr &&
                                          static_cast<uint32_t>(slot) < s->cert->key_slot_count &&
                                          s->cert->key_slots[slot].private_key != nullptr &&
                                          s->cert->key_slots[slot].certificate == nullptr;
                    const uint32_t need = rpk_only ? kSlotValidRpk : kSlotValid;
                    if (valid == nullptr || static_cast<uint32_t>(slot) >= s->key_slot_count ||
                        (valid[slot] & need) == 0) {
                        continue;
                    }
                } else if (slot != current_slot(s)) {
                    continue;
                }
                const SSL_CERT_KEY_SLOT *k = usable_slot(s, slot);
                if (k == nullptr || !tls1_cert_usable_with_sigalg(s, r, k->certificate, k->private_key) ||
                    (r->sig_nid == NID_RSASSA_PSS && !pss_fits_key(ctx, *r, k->private_key)) ||
                    (suiteb && r->curve_nid != suiteb_curve)) {
                    continue;
                }
                lu = r;
            }
            // A GOST suite may use the algorithm its key implies even if the peer did not list it,
            // provided the two sides share at least one algorithm.
            if (lu == nullptr && (auth & kGostAuth) != 0 && s->shared_sigalgs_len > 0) {
                lu = tls1_default_sigalg_for_slot(s, -1);
            }
            if (lu == nullptr) {
                return none(kAlertHandshakeFailure, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
            }
        }
    }
    // Implied and legacy rows get here without a full slot test, so the index is checked before an
    // address is formed from it. This failure is fatal even when fatalerrs is 0.
    if (s->cert == nullptr || lu->key_slot < 0 || static_cast<uint32_t>(lu->key_slot) >= s->cert->key_slot_count) {
        return fatal(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
    }
    s->tls_state.own_sigalg_record = lu;
    s->tls_state.handshake_key_slot = &s->cert->key_slots[lu->key_slot];
    // The chosen slot also becomes the cert's current key, so that current_slot and the code that
    // relies on it agree with handshake_key_slot.
    if (kvrl::ssl::ssl_cert_select_current(s, s->tls_state.handshake_key_slot) == 0) {
        return fatal(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

int tls12_check_peer_sigalg(SSL_CONNECTION *s, uint16_t sig, EVP_PKEY *pkey) {
    const SSL_CTX *ctx = s->base.ctx;
    const bool tls13 = kvrl::ssl::is_tls13(s);
    const bool suiteb = suiteb_flags(s) != 0;
    int key_nid = EVP_PKEY_get_type_id(pkey);
    if (tls13 && key_nid == NID_DSA) {
        return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    const TLS_SIGALG_RECORD *lu = first_row(ctx, sig);
    if (lu == nullptr || !lu->usable || !tls12_sigalg_fits_version(s, lu) ||
        !tls12_sigalg_passes_security(s, secop_sigalg_supported, lu)) {
        return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    size_t slot_idx = 0;
    const ssl_key_slot_kind *kind = kvrl::ssl::ssl_cert_find_slot_for_key(pkey, &slot_idx, ctx);
    // A key that only a provider implements has no built-in type number, so its type is taken from
    // the slot kind that recognizes it.
    if (key_nid <= 0) {
        // A provider's key is of the type its slot names.
        if (kind == nullptr) {
            return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_SIGNATURE_TYPE);
        }
        if (kind->nid == NID_UNDEF) {
            kvrl_statem_fatal_error(s, kAlertIllegalParameter, SSL_R_WRONG_SIGNATURE_TYPE);
            // The other failures in this function return 0, this one -1. Callers must take only a
            // positive result as success.
            return -1;
        }
        key_nid = kind->nid;
    }
    const bool rsa_key = key_nid == NID_rsaEncryption;
    // RFC 8446 section 4.2.3: an rsaEncryption key signs TLS 1.3 only with
    // the rsa_pss_rsae schemes.
    if (tls13 && rsa_key) {
        // Renaming the type makes a PKCS#1 row fail the comparison below. rsa_key was computed
        // before this line and must stay there, since it has to remember the real type.
        key_nid = NID_RSASSA_PSS;
    }
    // Before TLS 1.3 an rsaEncryption key fits both PKCS#1 and PSS rows; in TLS 1.3 only PSS rows
    // are left. The slot comparison that follows separates the two PSS families, as an
    // rsaEncryption key does not live in the RSA-PSS slot.
    const bool type_fits = lu->sig_nid == key_nid || (rsa_key && lu->sig_nid == NID_RSASSA_PSS);
    if ((tls13 && (lu->hash_nid == NID_SHA1 || lu->hash_nid == NID_SHA224)) || !type_fits || kind == nullptr ||
        static_cast<int>(slot_idx) != lu->key_slot) {
        return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    if (key_nid == NID_id_ecPublicKey) {
        const int curve = ssl_key_curve_nid(pkey);
        // TLS 1.2 does not tie a code to a curve, so there a P-384 key may sign with 0x0403. TLS
        // 1.3 and Suite B both require the curve the row names.
        if ((tls13 || suiteb) && lu->curve_nid != 0 && curve != lu->curve_nid) {
            return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_CURVE);
        }
        if (!tls13) {
            // Before TLS 1.3 the key's curve has to be an allowed group, and the 1 asks for it to
            // be among the own groups as well. A curve without a group id maps to 0, which is
            // refused.
            if (tls1_check_group_allowed(s, tls1_nid_to_group_id(curve), 1) == 0) {
                return fatal(s, kAlertIllegalParameter, SSL_R_WRONG_CURVE);
            }
            if (suiteb && sig != 0x0403 && sig != 0x0503) {
                return fatal(s, kAlertHandshakeFailure, SSL_R_WRONG_SIGNATURE_TYPE);
            }
        }
    } else if (suiteb) {
        return fatal(s, kAlertHandshakeFailure, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    // RFC 8446 section 4.4.3 and RFC 5246 section 7.4.1.4.1: the algorithm
    // must be one this side offered; a peer without a list to go by may
    // use SHA-1, outside strict mode.
    const uint16_t *sent = nullptr;
    const size_t n = tls12_sigalg_list_in_force(s, 1, &sent);
    const bool strict = s->cert != nullptr && (s->cert->cert_flags & kvrl::ssl::cert_flag_strict) != 0;
    if ((sent == nullptr || !listed({sent, n}, sig)) && (lu->hash_nid != NID_SHA1 || strict || suiteb)) {
        return fatal(s, kAlertHandshakeFailure, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    if (!tls1_lookup_sigalg_md(ctx, lu, nullptr)) {
        return fatal(s, kAlertHandshakeFailure, SSL_R_UNKNOWN_DIGEST);
    }
    const int bits = sigalg_bits(ctx, *lu);
    CodeBytes code(sig);
    // A provider row with no digest and no stated strength is refused outright, since the callback
    // would be judging a strength of 0 that only means unknown.
    if ((lu->key_slot > kLastBuiltinSlot && lu->hash_nid == 0 && bits == 0) ||
        !kvrl::ssl::ssl_run_security_callback(s, secop_sigalg_check, bits, lu->hash_nid, code.b)) {
        return fatal(s, kAlertHandshakeFailure, SSL_R_WRONG_SIGNATURE_TYPE);
    }
    // The record is set only after every check has passed, so a rejected signature never replaces
    // it.
    s->tls_state.peer_sigalg_record = lu;
    return 1;
}

int tls1_process_peer_sigalgs(SSL_CONNECTION *s) {
    // The order matters: the rows come first, then the words are cleared, and only then does the
    // loop below mark slots from those rows.
    if (!tls1_compute_shared_sigalgs(s) || !ensure_validity_words(s)) {
        return 0;
    }
    const bool tls13 = kvrl::ssl::is_tls13(s);
    uint32_t *valid = s->tls_state.key_slot_validity;
    for (size_t i = 0; i < s->shared_sigalgs_len; ++i) {
        const TLS_SIGALG_RECORD *r = s->shared_sigalgs[i];
        const int slot = r->key_slot;
        // In TLS 1.3 a PKCS#1 row can only speak for certificates, so it must not mark the RSA
        // slot as able to sign.
        if ((tls13 && r->sig_nid == NID_rsaEncryption) || slot < 0 ||
            static_cast<uint32_t>(slot) >= s->key_slot_count) {
            continue;
        }
        // Several rows can share a slot: 0x0403 and 0x0503 both lead to the EC slot. The first one
        // marks it and the rest find a nonzero word, so the slot kind need not be looked up again.
        if (valid[slot] == 0 && !slot_kind_disabled(s, slot)) {
            valid[slot] = kSlotExplicitSign | kSlotValidSign;
        }
    }
    return 1;
}

int tls1_set_server_sigalgs(SSL_CONNECTION *s) {
    const SSL_TLS_STATE &st = s->tls_state;
    // The peer sent neither list, so the algorithms its silence implies take their place. If it
    // sent either one, the shared list is computed instead.
    if (st.peer_sigalgs == nullptr && st.peer_cert_sigalgs == nullptr) {
        KVRL_FREE(s->shared_sigalgs);
        s->shared_sigalgs = nullptr;
        s->shared_sigalgs_len = 0;
        if (!ensure_validity_words(s)) {
            return fatal(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
        }
        const uint16_t *sent = nullptr;
        const size_t n = tls12_sigalg_list_in_force(s, 1, &sent);
        for (uint32_t i = 0; i < s->key_slot_count; ++i) {
            // Each slot is tried with the algorithm it implies. Provider slots yield null and stay
            // at 0, so they cannot be used with a peer that sent no list.
            const TLS_SIGALG_RECORD *r = tls1_default_sigalg_for_slot(s, static_cast<int>(i));
            if (r != nullptr && sent != nullptr && listed({sent, n}, r->code_point)) {
                // The explicit bit is left out, unlike in tls1_process_peer_sigalgs, because the
                // peer did not name this algorithm itself.
                s->tls_state.key_slot_validity[i] = kSlotValidSign;
            }
        }
        return 1;
    }
    if (!tls1_process_peer_sigalgs(s)) {
        return fatal(s, kAlertInternalError, ERR_R_INTERNAL_ERROR);
    }
    // This is where an empty shared list becomes an error. A peer that sends only the list for
    // certificates ends here too, as its missing signature list leaves nothing to share.
    if (s->shared_sigalgs_len == 0) {
        return fatal(s, kAlertHandshakeFailure, SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS);
    }
    return 1;
}
