// The cipher and digest implementations a context's suites need, fetched
// once from the providers of its library context; the bits they cannot
// serve are disabled, which keeps such suites out of every cipher list.
#include "ssl_ciph_impl.h"

#include "ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/err.h"

namespace {

using namespace kvrl::ciph;

// The MAC bits and key exchanges no provider of this library serves: GOST
// MACs, Magma and Kuznyechik OMACs, GOST authentication and key exchange,
// and SRP.
constexpr uint32_t kAlwaysDisabledMac = kMacGOST89MAC | kMacGOST89MAC12 | kMacMagmaOMAC | kMacKuznyechikOMAC;
constexpr uint32_t kAlwaysDisabledAuth = kAuthGOST01 | kAuthGOST12;
constexpr uint32_t kAlwaysDisabledKx = kKxGOST | kKxGOST18 | kKxSRP;
// Ties the masks to their numeric values, so that renumbering one of the bit constants stops the
// build instead of silently disabling other suites.
static_assert(kAlwaysDisabledMac == 0xD08 && kAlwaysDisabledAuth == 0xA0 && kAlwaysDisabledKx == 0x230);

// Turns the row pointer into an index shared by kCipherTable and the context's cipher_impls.
// kCipherTableSize means no row and lies one past the end, so callers must test for it before
// indexing.
size_t cipher_slot(uint32_t enc_bits) {
    const CipherRow *r = cipher_row(enc_bits);
    return r == nullptr ? kCipherTableSize : size_t(r - kCipherTable);
}

template <class T, class Fetch, class Release>
bool available(Fetch fetch, Release release, KVRL_LIB_CTX *libctx, const char *name, const char *propq) {
    kvrl::err::Mark mark;  // a missing algorithm only disables bits
    T *t = fetch(libctx, name, propq);
    // Only the yes or no is wanted, so the reference goes back at once. Afterwards t is compared
    // with null and not read. The release is also called with null when the fetch failed.
    release(t);
    return t != nullptr;
}

// The cipher of a suite's bits: the context's fetched one with a new
// reference, "NULL" fetched for the null cipher; 1 with no cipher when the
// bits have no table entry, 0 when the implementation is missing.
int suite_cipher(const SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out) {
    *out = nullptr;
    const size_t slot = cipher_slot(c->enc_bits);
    if (slot == kCipherTableSize) {
        return 1;
    }
    // The null cipher's row has no name and the load skips it, leaving its cipher_impls slot null.
    // It is therefore fetched on demand, and the fetch itself provides the caller's reference.
    if (kCipherTable[slot].name == nullptr) {
        *out = EVP_CIPHER_fetch(ctx->libctx, "NULL", ctx->propq);
        return *out != nullptr ? 1 : 0;
    }
    const EVP_CIPHER *impl = ctx->cipher_impls[slot];
    // The extra reference lets the caller release the cipher without touching the one the context
    // holds. A null slot means the load could not fetch it.
    if (impl == nullptr || ssl_hold_fetched_cipher(impl) == 0) {
        return 0;
    }
    *out = impl;
    return 1;
}

// The record-number cipher that goes with a suite's cipher (DTLS 1.3).
int record_number_cipher(const SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out) {
    *out = nullptr;
    const char *name = nullptr;
    if (c->enc_bits == kEncNULL) {
        name = "NULL";
    } else if ((c->enc_bits & (kEncAES128 | kEncAES128GCM | kEncAES128CCM | kEncAES128CCM8)) != 0) {
        // Only the key length matters here, so CBC, GCM, CCM and CCM8 suites with a 128-bit key
        // share one ECB cipher.
        name = "AES-128-ECB";
    } else if ((c->enc_bits & (kEncAES256 | kEncAES256GCM | kEncAES256CCM | kEncAES256CCM8)) != 0) {
        name = "AES-256-ECB";
    } else if (c->enc_bits == kEncChaCha20Poly1305) {
        name = "ChaCha20";
    } else {
        // Ciphers outside the groups above, such as ARIA-GCM, have no record-number cipher, and
        // the caller sees a failure.
        return 0;
    }
    *out = EVP_CIPHER_fetch(ctx->libctx, name, ctx->propq);
    return *out != nullptr ? 1 : 0;
}

// The MAC digest of a suite's MAC bit with a new reference, its key type
// and secret size; none for AEAD suites (1), 0 when it is missing.
int suite_digest(const SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_MD **out, int *mac_type, size_t *mac_size) {
    *out = nullptr;
    int type = 0;
    size_t size = 0;
    const int i = digest_index_of_mac(c->mac_bits);
    // A negative index means the suite has no separate MAC digest. It succeeds with a null digest,
    // type 0 and size 0, while a digest that should exist but is missing returns 0 before type and
    // size are written.
    if (i >= 0) {
        const EVP_MD *md = ctx->digest_impls[i];
        if (md == nullptr || ssl_hold_fetched_md(md) == 0) {
            return 0;
        }
        *out = md;
        type = ctx->mac_key_types[i];
        size = ctx->mac_secret_sizes[i];
    }
    if (mac_type != nullptr) {
        *mac_type = type;
    }
    if (mac_size != nullptr) {
        *mac_size = size;
    }
    return 1;
}

// The combined cipher-and-HMAC implementation of a CBC or stream cipher
// with its MAC digest, by name; null where none exists.
const char *stitched_cipher_name(uint32_t enc_bits, uint32_t mac_bits) {
    // The bits are compared whole, not masked, so AES-GCM and AES-CCM suites, which have bits of
    // their own, fall through to null.
    if (enc_bits == kEncRC4 && mac_bits == kMacMD5) {
        return "RC4-HMAC-MD5";
    }
    if (enc_bits == kEncAES128) {
        return mac_bits == kMacSHA1     ? "AES-128-CBC-HMAC-SHA1"
               : mac_bits == kMacSHA256 ? "AES-128-CBC-HMAC-SHA256"
                                        : nullptr;
    }
    if (enc_bits == kEncAES256) {
        return mac_bits == kMacSHA1     ? "AES-256-CBC-HMAC-SHA1"
               : mac_bits == kMacSHA256 ? "AES-256-CBC-HMAC-SHA256"
                                        : nullptr;
    }
    return nullptr;
}

}  // namespace

int ssl_session_cipher_impls(SSL_CTX *ctx, const SSL_SESSION *s, const EVP_CIPHER **rn_enc, const EVP_CIPHER **enc,
                             const EVP_MD **md, int *mac_pkey_type, size_t *mac_secret_size, const SSL_COMP **comp,
                             int use_etm) {
    const SSL_CIPHER_SUITE *c = s != nullptr ? s->cipher : nullptr;
    if (c == nullptr) {
        return 0;
    }
    if (comp != nullptr) {
        *comp = nullptr;  // no compression method exists
    }
    // With neither cipher nor digest asked for, the call only answers the compression question.
    // Asking for just one of the two is refused below, because they are chosen as a pair.
    if (enc == nullptr && md == nullptr) {
        return 1;
    }
    if (enc == nullptr || md == nullptr) {
        return 0;
    }
    *md = nullptr;
    if (suite_cipher(ctx, c, enc) == 0) {
        return 0;
    }
    // Only the cipher is held at this point, so it alone is given back. Later failures go through
    // fail, which also undoes the digest and the record-number cipher.
    if (rn_enc != nullptr && record_number_cipher(ctx, c, rn_enc) == 0) {
        ssl_release_fetched_cipher(*enc);
        *enc = nullptr;
        return 0;
    }
    auto fail = [&] {
        ssl_release_fetched_cipher(*enc);
        ssl_release_fetched_md(*md);
        *enc = nullptr;
        *md = nullptr;
        if (rn_enc != nullptr) {
            EVP_CIPHER_free(const_cast<EVP_CIPHER *>(*rn_enc));
            *rn_enc = nullptr;
        }
        return 0;
    };
    int type = 0;
    if (suite_digest(ctx, c, md, &type, mac_secret_size) == 0) {
        return fail();
    }
    if (mac_pkey_type != nullptr) {
        *mac_pkey_type = type;
    }
    // The helpers answer 1 with a null result when a suite's bits have no table entry, and this is
    // where such suites are turned away. A missing digest is acceptable only if the cipher
    // authenticates its own records.
    if (*enc == nullptr || (*md == nullptr && !ssl_cipher_is_aead(*enc))) {
        return fail();
    }
    // Type 0 comes from a digest row not marked for HMAC, or from an HMAC name without an object
    // number. A suite with a separate MAC cannot be keyed then.
    if ((c->mac_bits & kMacAEAD) == 0 && mac_pkey_type != nullptr && type == 0) {
        return fail();
    }
    // The combined form is tried only for TLS 1.0 and later without encrypt-then-MAC. Version
    // 0x0303 goes on, as its high byte is 3 and it is above 0x0300. SSL 3.0 (0x0300) and DTLS 1.2
    // (0xFEFD, high byte 0xFE) keep the separate pair.
    if (use_etm != 0 || (s->ssl_version >> 8) != 3 || s->ssl_version <= 0x0300) {
        return 1;
    }
    // A provider's combined implementation does cipher and MAC in one
    // pass over the record; the MAC key still comes from the key block.
    const char *name = stitched_cipher_name(c->enc_bits, c->mac_bits);
    if (name == nullptr) {
        return 1;
    }
    EVP_CIPHER *stitched = nullptr;
    {
        kvrl::err::Mark mark;  // an absent implementation keeps the plain pair
        stitched = EVP_CIPHER_fetch(ctx->libctx, name, ctx->propq);
    }
    if (stitched == nullptr) {
        return 1;
    }
    // The plain pair is released only once its replacement is in hand. The digest becomes null,
    // but the MAC key type and secret size stay as set, since the caller still needs them to cut
    // the MAC key from the key block.
    ssl_release_fetched_cipher(*enc);
    ssl_release_fetched_md(*md);
    *enc = stitched;
    *md = nullptr;
    return 1;
}

int ssl_header_protection_cipher(SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out) {
    *out = nullptr;
    // No table row is a success with no cipher, while a row whose cipher has no record-number
    // counterpart is a failure. The null cipher does have a row and gets "NULL".
    if (cipher_row(c->enc_bits) == nullptr) {
        return 1;
    }
    return record_number_cipher(ctx, c, out);
}

int ssl_load_cipher_implementations(SSL_CTX *ctx) {
    KVRL_LIB_CTX *libctx = ctx->libctx;
    const char *propq = ctx->propq;
    // The masks start at zero because everything below only adds bits.
    ctx->disabled_enc_bits = ctx->disabled_mac_bits = ctx->disabled_kx_bits = ctx->disabled_auth_bits = 0;
    for (size_t i = 0; i < kCipherTableSize; ++i) {
        const CipherRow &r = kCipherTable[i];
        // Nulled before the name test, so a nameless row leaves a defined slot that the release
        // function can walk over.
        ctx->cipher_impls[i] = nullptr;
        if (r.name == nullptr) {
            continue;
        }
        ctx->cipher_impls[i] = ssl_fetch_cipher_for_tls(libctx, r.name, propq);
        if (ctx->cipher_impls[i] == nullptr) {
            ctx->disabled_enc_bits |= r.bit;
        }
    }
    for (size_t i = 0; i < kDigestTableSize; ++i) {
        const DigestRow &r = kDigestTable[i];
        ctx->mac_secret_sizes[i] = 0;
        {
            kvrl::err::Mark mark;
            ctx->digest_impls[i] = EVP_MD_fetch(libctx, r.name, propq);
        }
        if (ctx->digest_impls[i] == nullptr) {
            // The secret size stays 0 for a missing digest, and its MAC bit keeps the suites that
            // need it out of the lists.
            ctx->disabled_mac_bits |= r.mac_bit;
            continue;
        }
        const int size = EVP_MD_get_size(ctx->digest_impls[i]);
        if (size <= 0) {
            // The release walks all slots, including digests this loop has not reached, so those
            // must already be null when the load begins.
            ssl_ctx_release_cipher_implementations(ctx);
            return 0;
        }
        ctx->mac_secret_sizes[i] = size_t(size);
    }
    if (!available<EVP_SIGNATURE>(EVP_SIGNATURE_fetch_named, EVP_SIGNATURE_release, libctx, "DSA", propq)) {
        ctx->disabled_auth_bits |= kAuthDSS;
    }
    // One missing algorithm takes out the whole family, so every ephemeral DH variant goes at
    // once. The same holds for ECDH below.
    if (!available<EVP_KEYEXCH>(EVP_KEYEXCH_fetch_named, EVP_KEYEXCH_release, libctx, "DH", propq)) {
        ctx->disabled_kx_bits |= kKxDHEFamily;
    }
    if (!available<EVP_KEYEXCH>(EVP_KEYEXCH_fetch_named, EVP_KEYEXCH_release, libctx, "ECDH", propq)) {
        ctx->disabled_kx_bits |= kKxECDHEFamily;
    }
    if (!available<EVP_SIGNATURE>(EVP_SIGNATURE_fetch_named, EVP_SIGNATURE_release, libctx, "ECDSA", propq)) {
        ctx->disabled_auth_bits |= kAuthECDSA;
    }
    const int hmac = OBJ_sn2nid("HMAC");
    for (size_t i = 0; i < kDigestTableSize; ++i) {
        // Rows not marked for HMAC get key type 0, which ssl_session_cipher_impls treats as
        // unusable when a suite with a separate MAC asks for its key type.
        ctx->mac_key_types[i] = kDigestTable[i].hmac ? hmac : 0;
    }
    ctx->disabled_mac_bits |= kAlwaysDisabledMac;
    ctx->disabled_auth_bits |= kAlwaysDisabledAuth;
    ctx->disabled_kx_bits |= kAlwaysDisabledKx;
    return 1;
}

const EVP_MD *ssl_md_by_index(const SSL_CTX *ctx, int index) {
    // The sign is tested before the cast, as a negative index would otherwise become a huge
    // unsigned one.
    return index >= 0 && size_t(index) < kDigestTableSize ? ctx->digest_impls[index] : nullptr;
}

int ssl_digest_index_by_nid(int nid) {
    for (size_t i = 0; i < kDigestTableSize; ++i) {
        // A name the object table does not know yields 0, so a nid of 0 would match the first such
        // row. Excluding it makes an undefined nid answer -1.
        if (nid != 0 && OBJ_sn2nid(kDigestTable[i].name) == nid) {
            return int(i);
        }
    }
    return -1;
}

int ssl_tls13_cipher_impl(const SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_CIPHER **out) {
    return suite_cipher(ctx, c, out);
}

int ssl_tls13_digest_impl(const SSL_CTX *ctx, const SSL_CIPHER_SUITE *c, const EVP_MD **out, int *mac_type,
                          size_t *mac_size) {
    return suite_digest(ctx, c, out, mac_type, mac_size);
}

// The four outputs are zeroed first, so they read 0 when the expansion cannot be told. No context
// is passed, so digest and cipher properties come from the lookup by name and not from fetched
// implementations.
int ssl_suite_record_overhead(const SSL_CIPHER_SUITE *c, int version, size_t *mac, size_t *padding, size_t *block,
                              size_t *explicit_overhead) {
    *mac = *padding = *block = *explicit_overhead = 0;
    const bool dtls13 = version == kDTLS1_3;
    const uint32_t enc = c->enc_bits;
    if ((enc & (kEncAESGCM | kEncARIA128GCM | kEncARIA256GCM | kEncAES128CCM | kEncAES256CCM)) != 0) {
        *explicit_overhead = dtls13 ? 16 : 24;  // tag, plus the 8-byte explicit nonce below DTLS 1.3
        return 1;
    }
    // The tag is 8 bytes here, so below DTLS 1.3 the sum is 8 for the explicit nonce plus 8 for
    // the tag, 16 in all.
    if ((enc & (kEncAES128CCM8 | kEncAES256CCM8)) != 0) {
        *explicit_overhead = dtls13 ? 8 : 16;
        return 1;
    }
    // This cipher sends no explicit nonce at any version, so only the 16-byte tag is added.
    if (enc == kEncChaCha20Poly1305) {
        *explicit_overhead = 16;
        return 1;
    }
    // An AEAD suite not matched above has an unknown tag and nonce layout, so no figure is given.
    if ((c->mac_bits & kMacAEAD) != 0) {
        return 0;
    }
    const int di = digest_index_of_mac(c->mac_bits);
    const EVP_MD *md = di < 0 ? nullptr : EVP_get_digestbyname(kDigestTable[di].name);
    const int size = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (size <= 0) {
        return 0;
    }
    // Without encryption there is no padding, block or IV, and the record grows by the MAC alone.
    if (enc == kEncNULL) {
        *mac = size_t(size);
        return 1;
    }
    const CipherRow *row = cipher_row(enc);
    const EVP_CIPHER *cipher = row != nullptr && row->name != nullptr ? EVP_get_cipherbyname(row->name) : nullptr;
    // Only CBC ciphers are left to compute. A stream cipher such as RC4 ends here with 0.
    if (cipher == nullptr || EVP_CIPHER_get_mode(cipher) != EVP_CIPH_CBC_MODE) {
        return 0;
    }
    // AES-128-CBC with SHA-1 gives mac 20, padding 1 for the padding length byte, block 16 and
    // explicit overhead 16 for the IV sent with each record.
    const int iv = EVP_CIPHER_get_iv_length(cipher);
    const int bs = EVP_CIPHER_get_block_size(cipher);
    if (iv < 0 || bs <= 0) {
        return 0;
    }
    *mac = size_t(size);
    *padding = 1;
    *block = size_t(bs);
    *explicit_overhead = size_t(iv);
    return 1;
}

int ssl_cert_kind_is_disabled(const SSL_CTX *ctx, size_t index) {
    // The authentication bit of each built-in key slot: RSA, RSA-PSS, DSA,
    // EC, GOST 2001, GOST 2012-256, GOST 2012-512, Ed25519, Ed448.
    constexpr uint32_t kSlotAuth[] = {kAuthRSA,    kAuthRSA,    kAuthDSS,   kAuthECDSA, kAuthGOST01,
                                      kAuthGOST12, kAuthGOST12, kAuthECDSA, kAuthECDSA};
    // A slot beyond the built-in ones is reported as not disabled, since no authentication bit is
    // known for it.
    if (index >= sizeof kSlotAuth / sizeof kSlotAuth[0]) {
        return 0;
    }
    // The EdDSA slots share the ECDSA bit and so fall with it when ECDSA is missing. The GOST
    // slots are always disabled after a load, and the load itself never sets the RSA bit.
    return (kSlotAuth[index] & ctx->disabled_auth_bits) != 0 ? 1 : 0;
}

bool ssl_cipher_is_aead(const EVP_CIPHER *cipher) {
    return cipher != nullptr && (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
}
