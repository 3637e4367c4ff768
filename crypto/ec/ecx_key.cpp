// The key object of the four Edwards and Montgomery key types.
#include "internal/ecx.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>
#include <new>

namespace {

// The kind of a numeric identifier; false for any other identifier.
[[nodiscard]] bool kind_of(int id, ECX_KIND &kind) {
    // The out parameter is written only on a match, so a caller must test the result first.
    // kvrl_ecx_key_op relies on that: its starting kind is a mere placeholder, and both of its
    // branches stop when this returns false.
    switch (id) {
    case KVRL_NID_X25519:
        kind = ECX_KIND_X25519;
        return true;
    case KVRL_NID_X448:
        kind = ECX_KIND_X448;
        return true;
    case KVRL_NID_ED25519:
        kind = ECX_KIND_ED25519;
        return true;
    case KVRL_NID_ED448:
        kind = ECX_KIND_ED448;
        return true;
    default:
        return false;
    }
}

// Wipes keylen bytes, the size kvrl_ecx_key_alloc_private asked for, so keylen must not change
// while a private part is held. With the pointer cleared, later tests see a key without a private
// part and the final release does not free the buffer twice.
void free_private(ECX_KEY *key) {
    CRYPTO_secure_mem_wipe_release(key->privkey, key->keylen, __FILE__, __LINE__);
    key->privkey = nullptr;
}

// The public key of the key's private part into out (keylen bytes).
[[nodiscard]] bool derive_public(const ECX_KEY *key, uint8_t *out) {
    // The private part must be present: it is passed on without a test. The two Montgomery
    // derivations report no status here, while the Edwards ones can fail and also take the key's
    // library context and property query.
    switch (key->type) {
    case ECX_KIND_X25519:
        kvrl_x25519_derive_public(out, key->privkey);
        return true;
    case ECX_KIND_X448:
        kvrl_x448_derive_public(out, key->privkey);
        return true;
    case ECX_KIND_ED25519:
        return kvrl_ed25519_derive_public(key->libctx, out, key->privkey, key->propq) == 1;
    case ECX_KIND_ED448:
        return kvrl_ed448_derive_public(key->libctx, out, key->privkey, key->propq) == 1;
    default:
        return false;
    }
}

// The identifier a key operation works with: `id`, or the algorithm's when
// id is 0; an AlgorithmIdentifier must have no parameters.
[[nodiscard]] bool take_identifier(const X509_ALGOR *palg, int &id) {
    if (palg == nullptr) {
        return true;
    }
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(&obj, &ptype, nullptr, palg);
    if (ptype != V_ASN1_UNDEF) {
        return false;
    }
    const int nid = OBJ_obj2nid(obj);
    // A zero id is filled from the identifier, as PKCS#8 decoding needs. Any other id must agree
    // with it: X25519 against an Ed25519 identifier is refused here, which the length check could
    // not do, both keys being 32 bytes.
    if (id == 0) {
        id = nid;
    }
    return id == nid;
}

// RFC 7748 section 5: X25519 and X448 private keys are clamped when made.
void clamp(ECX_KEY *key) {
    uint8_t *k = key->privkey;
    switch (key->type) {
    case ECX_KIND_X25519:
        // The scalar is little-endian, so byte 0 loses its low three bits (a multiple of 8) and
        // byte 31 holds the top. There bit 7 is cleared and bit 6 set: 0x85 becomes 0x05, then
        // 0x45.
        k[0] &= 0xF8;
        k[31] &= 0x7F;
        k[31] |= 0x40;
        break;
    case ECX_KIND_X448:
        // Two low bits are cleared, for a multiple of 4, and the top bit of the last byte is set.
        k[0] &= 0xFC;
        k[55] |= 0x80;
        break;
    // An Edwards private key is a seed that RFC 8032 hashes before it clamps the result, so its
    // random bytes stay as drawn.
    default:
        break;
    }
}

}  // namespace

// The caller owns the single first reference. haspubkey only records a promise: pubkey is not
// filled here, so whoever passes 1 must write it before handing the key on. The property query is
// duplicated and belongs to the key.
ECX_KEY *kvrl_ecx_key_create(KVRL_LIB_CTX *libctx, ECX_KIND kind, int haspubkey, const char *propq) {
    void *block = KVRL_ZALLOC(sizeof(ECX_KEY));
    if (block == nullptr) {
        return nullptr;
    }
    auto *key = new (block) ECX_KEY{};
    key->libctx = libctx;
    key->haspubkey = haspubkey != 0;
    key->keylen = kvrl_ecx_key_length(kind);
    key->type = kind;
    key->references.store(1, std::memory_order_relaxed);
    if (propq != nullptr) {
        key->propq = KVRL_STRDUP(propq);
        if (key->propq == nullptr) {
            // No private part exists yet and the string copy failed, so the object is destroyed
            // directly, without the reference count.
            kvrl::destroy(key);
            return nullptr;
        }
    }
    return key;
}

void kvrl_ecx_key_release(ECX_KEY *key) {
    // fetch_sub gives the count before the decrement: 2 returns here and leaves 1, while 1 falls
    // through and this caller frees. The acquire-release order makes the writes of threads that
    // dropped their references earlier visible before the wipe.
    if (key == nullptr || key->references.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    KVRL_FREE(key->propq);
    free_private(key);
    kvrl::destroy(key);
}

// Relaxed order is enough because the caller already holds a reference. A count of 1 becomes 2 and
// gives 1; only a count that was not positive gives 0.
int kvrl_ecx_key_add_ref(ECX_KEY *key) { return key->references.fetch_add(1, std::memory_order_relaxed) + 1 > 1; }

void kvrl_ecx_key_set_libctx(ECX_KEY *key, KVRL_LIB_CTX *libctx) { key->libctx = libctx; }

// Call this only while the key has no private part, since the old pointer is overwritten. On
// failure the key is left with a null private part.
uint8_t *kvrl_ecx_key_alloc_private(ECX_KEY *key) {
    key->privkey = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc_zero(key->keylen, __FILE__, __LINE__));
    return key->privkey;
}

// Needs a private part and does not touch haspubkey; kvrl_ecx_key_from_params sets that itself.
int kvrl_ecx_public_from_private(ECX_KEY *key) {
    if (!derive_public(key, key->pubkey)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_FAILED_MAKING_PUBLIC_KEY);
        return 0;
    }
    return 1;
}

// A public entry alone is stored, a private one alone yields its derived public key, and two must
// match. With include_private 0 the private entry is ignored, so a private entry alone passes the
// first test and fails at the derivation step.
int kvrl_ecx_key_from_params(ECX_KEY *key, const KVRL_PARAM *pub, const KVRL_PARAM *priv, int include_private) {
    if (key == nullptr || (pub == nullptr && priv == nullptr)) {
        return 0;
    }
    const bool with_private = include_private != 0 && priv != nullptr;
    if (with_private) {
        // Read into a buffer of the key's own (from the secure heap, keylen
        // bytes), never into a copy of the entry's length.
        if (key->privkey == nullptr && kvrl_ecx_key_alloc_private(key) == nullptr) {
            return 0;
        }
        void *buf = key->privkey;
        size_t used = 0;
        // The limit stops a longer entry and the comparison a shorter one: 31 bytes for an X25519
        // key leave used at 31, not 32, and the buffer is wiped and dropped.
        if (!KVRL_PARAM_get_octet_string(priv, &buf, key->keylen, &used) || used != key->keylen) {
            free_private(key);
            return 0;
        }
    }
    if (pub == nullptr) {
        // Without a private part read here there is nothing to derive from.
        if (!with_private || !kvrl_ecx_public_from_private(key)) {
            return 0;
        }
    } else {
        void *buf = key->pubkey;
        size_t used = 0;
        // The limit is the whole array, so the comparison with keylen does the real check: 56
        // bytes fit the array but are refused for a 32-byte key.
        if (!KVRL_PARAM_get_octet_string(pub, &buf, sizeof key->pubkey, &used) || used != key->keylen) {
            return 0;
        }
        if (with_private) {
            // A pair must be a pair: the stored public key is what signing
            // hashes.
            uint8_t derived[KVRL_ECX_MAX_KEYLEN];
            if (!derive_public(key, derived)) {
                KVRL_RAISE(ERR_LIB_EC, EC_R_FAILED_MAKING_PUBLIC_KEY);
                free_private(key);
                return 0;
            }
            if (std::memcmp(derived, key->pubkey, key->keylen) != 0) {
                KVRL_RAISE_DATA(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY, "the public key is not the private key's");
                free_private(key);
                return 0;
            }
        }
    }
    key->haspubkey = 1;
    return 1;
}

// Bit 1 selects the private part and bit 2 the public one; 3 copies both. A selected part that the
// source lacks is no error, the copy just lacks it too. The copy has its own buffers and reference
// count.
ECX_KEY *kvrl_ecx_key_dup(const ECX_KEY *key, int selection) {
    ECX_KEY *ret = kvrl_ecx_key_create(key->libctx, key->type, 0, key->propq);
    if (ret == nullptr) {
        return nullptr;
    }
    if ((selection & 2) != 0 && key->haspubkey) {
        std::memcpy(ret->pubkey, key->pubkey, sizeof ret->pubkey);
        ret->haspubkey = 1;
    }
    if ((selection & 1) != 0 && key->privkey != nullptr) {
        if (kvrl_ecx_key_alloc_private(ret) == nullptr) {
            KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
            kvrl_ecx_key_release(ret);
            return nullptr;
        }
        std::memcpy(ret->privkey, key->privkey, ret->keylen);
    }
    return ret;
}

ECX_KEY *kvrl_ecx_key_op(const X509_ALGOR *palg, const unsigned char *p, int plen, int id, int op, KVRL_LIB_CTX *libctx,
                         const char *propq) {
    ECX_KIND kind = ECX_KIND_ED448;
    if (op != KVRL_ECX_KEY_OP_KEYGEN) {
        // The order matters: take_identifier may fill in id, kind_of turns id into a kind, and
        // only then is the expected length known. Key generation skips all this and ignores palg,
        // p and plen.
        if (!take_identifier(palg, id) || p == nullptr || !kind_of(id, kind) ||
            plen != static_cast<int>(kvrl_ecx_key_length(kind))) {
            KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
            return nullptr;
        }
    } else if (!kind_of(id, kind)) {
        // Without a kind there is no key to generate.
        KVRL_RAISE(ERR_LIB_EC, EC_R_INVALID_ENCODING);
        return nullptr;
    }
    // The owner releases the key on each error return below, which also wipes a private part
    // already written. haspubkey can be 1 at once because each path that succeeds fills pubkey.
    kvrl::Owned<ECX_KEY, kvrl_ecx_key_release> key(kvrl_ecx_key_create(libctx, kind, 1, propq));
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (op == KVRL_ECX_KEY_OP_PUBLIC) {
        std::memcpy(key->pubkey, p, static_cast<size_t>(plen));
        return key.release();
    }
    if (kvrl_ecx_key_alloc_private(key.get()) == nullptr) {
        KVRL_RAISE(ERR_LIB_EC, ERR_R_EC_LIB);
        return nullptr;
    }
    if (op == KVRL_ECX_KEY_OP_PRIVATE) {
        // Imported bytes are kept exactly as given; only generated ones are clamped. Encoding the
        // key again therefore gives back the same bytes.
        std::memcpy(key->privkey, p, key->keylen);
    } else {
        if (RAND_priv_bytes_ex(libctx, key->privkey, key->keylen, 0) <= 0) {
            return nullptr;
        }
        clamp(key.get());
    }
    if (!derive_public(key.get(), key->pubkey)) {
        KVRL_RAISE(ERR_LIB_EC, EC_R_FAILED_MAKING_PUBLIC_KEY);
        return nullptr;
    }
    return key.release();
}

ECX_KEY *kvrl_ecx_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *libctx, const char *propq) {
    const unsigned char *p = nullptr;
    int plen = 0;
    const X509_ALGOR *palg = nullptr;
    if (PKCS8_pkey_get0(nullptr, &p, &plen, &palg, p8inf) == 0) {
        return nullptr;
    }
    // The private key is an OCTET STRING inside the PrivateKey OCTET STRING
    // (RFC 8410 section 7); a body that is no such string leaves no bytes,
    // which the key operation refuses.
    kvrl::Owned<ASN1_STRING, ASN1_STRING_clear_free> oct(d2i_ASN1_OCTET_STRING(nullptr, &p, plen));
    const unsigned char *bytes = nullptr;
    int len = 0;
    if (oct != nullptr) {
        bytes = ASN1_STRING_get0_data(oct.get());
        len = ASN1_STRING_length(oct.get());
    }
    // Id 0 lets the algorithm identifier choose the type, so a caller that expects one type must
    // compare it afterwards, as ecx_priv_decode_ex does.
    return kvrl_ecx_key_op(palg, bytes, len, 0, KVRL_ECX_KEY_OP_PRIVATE, libctx, propq);
}

int kvrl_ecx_compute_key(const ECX_KEY *peer, const ECX_KEY *priv, size_t keylen, unsigned char *secret,
                         size_t *secretlen, size_t outlen) {
    if (priv == nullptr || priv->privkey == nullptr || peer == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    // The length must be both keys' own: a 56 given with a 32-byte private
    // part would read past it.
    if ((keylen != 32 && keylen != 56) || priv->keylen != keylen || peer->keylen != keylen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return 0;
    }
    // A size query is answered only after the key and length checks, so it fails for a missing key
    // too; outlen plays no part in it.
    if (secret == nullptr) {
        *secretlen = keylen;
        return 1;
    }
    if (outlen < keylen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    const int ok = keylen == 32 ? kvrl_x25519_shared_secret(secret, priv->privkey, peer->pubkey)
                                : kvrl_x448_shared_secret(secret, priv->privkey, peer->pubkey);
    if (ok == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_DURING_DERIVATION);
        return 0;
    }
    *secretlen = keylen;
    return 1;
}
