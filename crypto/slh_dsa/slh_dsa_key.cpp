// The SLH-DSA parameter sets and the key object: creation by name with the
// family's digests, duplication, equality, raw and parameter loading, and
// the accessors, and the key's text form.
#include "internal/err.h"
#include "internal/key_text.h"
#include "internal/mem.h"
#include "internal/slh_dsa.h"
#include "internal/strings.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include <cstring>

namespace {

// FIPS 205 table 2; w = 16 throughout.  The record with a null name ends
// the table.
constexpr SLH_DSA_PARAM_SET kParamSets[] = {
    {"SLH-DSA-SHA2-128s", 1460, 0, 16, 63, 7, 9, 12, 14, 30, 1, 32, 7856, 64},
    {"SLH-DSA-SHAKE-128s", 1466, 1, 16, 63, 7, 9, 12, 14, 30, 1, 32, 7856, 0},
    {"SLH-DSA-SHA2-128f", 1461, 0, 16, 66, 22, 3, 6, 33, 34, 1, 32, 17088, 64},
    {"SLH-DSA-SHAKE-128f", 1467, 1, 16, 66, 22, 3, 6, 33, 34, 1, 32, 17088, 0},
    {"SLH-DSA-SHA2-192s", 1462, 0, 24, 63, 7, 9, 14, 17, 39, 3, 48, 16224, 128},
    {"SLH-DSA-SHAKE-192s", 1468, 1, 24, 63, 7, 9, 14, 17, 39, 3, 48, 16224, 0},
    {"SLH-DSA-SHA2-192f", 1463, 0, 24, 66, 22, 3, 8, 33, 42, 3, 48, 35664, 128},
    {"SLH-DSA-SHAKE-192f", 1469, 1, 24, 66, 22, 3, 8, 33, 42, 3, 48, 35664, 0},
    {"SLH-DSA-SHA2-256s", 1464, 0, 32, 64, 8, 8, 14, 22, 47, 5, 64, 29792, 128},
    {"SLH-DSA-SHAKE-256s", 1470, 1, 32, 64, 8, 8, 14, 22, 47, 5, 64, 29792, 0},
    {"SLH-DSA-SHA2-256f", 1465, 0, 32, 68, 17, 4, 9, 35, 49, 5, 64, 49856, 128},
    {"SLH-DSA-SHAKE-256f", 1471, 1, 32, 68, 17, 4, 9, 35, 49, 5, 64, 49856, 0},
    {nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// The sizes in a row must follow from its tree shape, and this recomputes them. For n = 16, h =
// 63, d = 7, hp = 9, a = 12, k = 14, the signature is (1 + 14 * 13 + 63 + 7 * 35) * 16 = 7856
// bytes. The message digest m is 21 + 7 + 2 = 30 bytes, each of its three parts rounded up to
// whole bytes.
constexpr bool consistent(const SLH_DSA_PARAM_SET &p) {
    // WOTS+ chains: two base-16 digits per message byte plus three checksum digits, so 35 for n =
    // 16. Tree::len uses the same formula.
    const int len = 2 * p.n + 3;
    return p.h == p.d * p.hp && p.public_key_bytes == 2 * p.n &&
           p.signature_bytes == (1 + p.k * (p.a + 1) + p.h + p.d * len) * p.n &&
           p.m == (p.k * p.a + 7) / 8 + (p.h - p.hp + 7) / 8 + (p.hp + 7) / 8 && p.m <= KVRL_SLH_DSA_MAX_M &&
           p.k <= KVRL_SLH_DSA_MAX_K && p.n <= KVRL_SLH_DSA_MAX_N;
}
constexpr bool all_consistent() {
    for (const SLH_DSA_PARAM_SET *p = kParamSets; p->name != nullptr; ++p) {
        if (!consistent(*p)) {
            return false;
        }
    }
    return true;
}
// Checked at compile time, so a row whose sizes disagree, or which exceeds the KVRL_SLH_DSA_MAX
// limits that bound the buffers, stops the build.
static_assert(all_consistent(), "FIPS 205 table 2");

size_t n_of(const SLH_DSA_KEY *key) { return static_cast<size_t>(key->parameter_set->n); }

// The secret half, SK.seed || SK.prf, for every n.
void wipe_secret(SLH_DSA_KEY *key) { KOVREL_mem_wipe(key->key_bytes, 2 * KVRL_SLH_DSA_MAX_N); }

}  // namespace

extern "C" {

// Hands out a pointer into the static table, so it is never freed, and one name gives the same
// pointer each time; key equality relies on that. The match is exact, and a null or unknown name
// gives null.
const SLH_DSA_PARAM_SET *kvrl_slh_dsa_params_by_name(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (const SLH_DSA_PARAM_SET *p = kParamSets; p->name != nullptr; ++p) {
        if (std::strcmp(p->name, name) == 0) {
            return p;
        }
    }
    return nullptr;
}

SLH_DSA_KEY *kvrl_slh_dsa_key_create(KVRL_LIB_CTX *libctx, const char *propq, const char *name) {
    const SLH_DSA_PARAM_SET *p = kvrl_slh_dsa_params_by_name(name);
    if (p == nullptr) {
        return nullptr;
    }
    // Zeroed memory matters here: a failure further down releases a half-built key, whose
    // unfetched members must be null.
    auto *key = static_cast<SLH_DSA_KEY *>(KVRL_ZALLOC(sizeof(SLH_DSA_KEY)));
    if (key == nullptr) {
        return nullptr;
    }
    key->library_context = libctx;
    key->parameter_set = p;
    key->address_ops = kvrl_slh_dsa_address_ops(p->family);
    key->hash_ops = kvrl_slh_dsa_hash_ops(p->family, p->category);
    // From here on ok short-circuits, so after one failure nothing more is allocated or fetched. A
    // null propq is no failure and leaves property_query null.
    bool ok = propq == nullptr || (key->property_query = KVRL_STRDUP(propq)) != nullptr;
    const bool shake = p->family == 1;
    ok = ok && (key->digest = EVP_MD_fetch(libctx, shake ? "SHAKE-256" : "SHA2-256", propq)) != nullptr;
    if (ok && !shake) {
        // SHA2 sets need HMAC as well, and those of categories 3 and 5 also SHA2-512. SHA2-128s
        // thus fetches SHA2-256 and HMAC, SHA2-192s all three, and a SHAKE set only SHAKE-256.
        ok = (p->category == 1 || (key->wide_digest = EVP_MD_fetch(libctx, "SHA2-512", propq)) != nullptr) &&
             (key->hmac_method = EVP_MAC_fetch(libctx, "HMAC", propq)) != nullptr;
    }
    if (!ok) {
        kvrl_slh_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

// The parameter set is static and public_part points into key_bytes, so neither is freed. The
// secret half has to be wiped before the memory that holds it is given back.
void kvrl_slh_dsa_key_release(SLH_DSA_KEY *key) {
    if (key == nullptr) {
        return;
    }
    KVRL_FREE(key->property_query);
    EVP_MD_free(key->wide_digest);
    EVP_MD_free(key->digest);
    EVP_MAC_free(key->hmac_method);
    wipe_secret(key);
    KVRL_FREE(key);
}

// Only the selected parts come across: a public duplicate of a full key
// carries no trace of SK.seed and SK.prf.
SLH_DSA_KEY *kvrl_slh_dsa_key_duplicate(const SLH_DSA_KEY *key, int selection) {
    if (key == nullptr) {
        return nullptr;
    }
    auto *dup = static_cast<SLH_DSA_KEY *>(KVRL_ZALLOC(sizeof(SLH_DSA_KEY)));
    if (dup == nullptr) {
        return nullptr;
    }
    // The flat copy also brings over pointers that belong to the source. property_query would be
    // freed twice and public_part would point into the other key's buffer, so both are cleared at
    // once and rebuilt below.
    std::memcpy(dup, key, sizeof *dup);
    dup->holds_private = 0;
    dup->property_query = nullptr;
    dup->public_part = nullptr;
    // The copied digest pointers need references of their own before the first early return, since
    // releasing the duplicate drops one for each.
    if (dup->wide_digest != nullptr) {
        EVP_MD_up_ref(dup->wide_digest);
    }
    if (dup->digest != nullptr) {
        EVP_MD_up_ref(dup->digest);
    }
    if (dup->hmac_method != nullptr) {
        EVP_MAC_up_ref(dup->hmac_method);
    }
    const bool priv = (selection & KVRL_SLH_DSA_SELECT_PRIVATE) != 0 && key->holds_private != 0;
    if (!priv) {
        KOVREL_mem_wipe(dup->key_bytes, 2 * n_of(key));  // SK.seed, SK.prf
    }
    if (key->property_query != nullptr && (dup->property_query = KVRL_STRDUP(key->property_query)) == nullptr) {
        kvrl_slh_dsa_key_release(dup);
        return nullptr;
    }
    // Selecting either half brings the public one along, and a private request on a key without
    // secrets yields a public duplicate.
    if ((selection & (KVRL_SLH_DSA_SELECT_PRIVATE | KVRL_SLH_DSA_SELECT_PUBLIC)) != 0) {
        if (key->public_part != nullptr) {
            // Rebased onto the duplicate's own buffer, at the same offset of 2n as in the source.
            dup->public_part = dup->key_bytes + 2 * n_of(key);
        }
        dup->holds_private = priv ? 1 : 0;
    } else {
        // With neither half selected, the duplicate keeps just the parameter set, digests and
        // property query.
        KOVREL_mem_wipe(dup->key_bytes, sizeof dup->key_bytes);
    }
    return dup;
}

int kvrl_slh_dsa_key_equal(const SLH_DSA_KEY *key1, const SLH_DSA_KEY *key2, int selection) {
    // Comparing pointers is enough, as each set has a single record in the table.
    if (key1->parameter_set != key2->parameter_set) {
        return 0;
    }
    if ((selection & (KVRL_SLH_DSA_SELECT_PRIVATE | KVRL_SLH_DSA_SELECT_PUBLIC)) == 0) {
        return 1;
    }
    // 2n bytes is the length of the public half and equally of the secret half, so it serves both
    // comparisons.
    const auto len = static_cast<size_t>(key1->parameter_set->public_key_bytes);
    // When both keys have a public part and it is selected, it alone decides the result, even if
    // the private half is selected too.
    if ((selection & KVRL_SLH_DSA_SELECT_PUBLIC) != 0 && key1->public_part != nullptr && key2->public_part != nullptr) {
        return std::memcmp(key1->public_part, key2->public_part, len) == 0 ? 1 : 0;
    }
    if ((selection & KVRL_SLH_DSA_SELECT_PRIVATE) != 0 && key1->holds_private != 0 && key2->holds_private != 0) {
        return CRYPTO_mem_differ(key1->key_bytes, key2->key_bytes, len) == 0 ? 1 : 0;
    }
    // No selected half is present in both keys, for instance a private comparison against a
    // public-only key; that counts as unequal.
    return 0;
}

// A private key counts as present only along with its public part, and an empty selection gives 0.
int kvrl_slh_dsa_key_has(const SLH_DSA_KEY *key, int selection) {
    if ((selection & (KVRL_SLH_DSA_SELECT_PRIVATE | KVRL_SLH_DSA_SELECT_PUBLIC)) == 0 || key->public_part == nullptr) {
        return 0;
    }
    return (selection & KVRL_SLH_DSA_SELECT_PRIVATE) == 0 || key->holds_private != 0 ? 1 : 0;
}

void kvrl_slh_dsa_key_reset(SLH_DSA_KEY *key) {
    key->public_part = nullptr;
    if (key->holds_private != 0) {
        key->holds_private = 0;
        KOVREL_mem_wipe(key->key_bytes, sizeof key->key_bytes);
    }
}

// The input is the full encoding of 4n bytes, secret half first: 64 bytes for n = 16, with the
// public part at offset 32. It is not recomputed from the seeds. A wrong length leaves the key
// untouched.
int kvrl_slh_dsa_key_load_private(SLH_DSA_KEY *key, const uint8_t *in, size_t len) {
    if (len != 4 * n_of(key)) {
        return 0;
    }
    std::memcpy(key->key_bytes, in, len);
    key->holds_private = 1;
    key->public_part = key->key_bytes + 2 * n_of(key);
    return 1;
}

int kvrl_slh_dsa_key_load_public(SLH_DSA_KEY *key, const uint8_t *in, size_t len) {
    if (len != 2 * n_of(key)) {
        return 0;
    }
    // len equals 2n here, so it doubles as the offset of the public half behind the secret one.
    key->public_part = key->key_bytes + len;
    std::memcpy(key->public_part, in, len);
    key->holds_private = 0;
    return 1;
}

int kvrl_slh_dsa_key_from_params(SLH_DSA_KEY *key, const KVRL_PARAM *pub, const KVRL_PARAM *priv, int include_private) {
    if (key == nullptr) {
        return 0;
    }
    const size_t n = n_of(key);
    if (include_private != 0 && priv != nullptr) {
        void *dst = key->key_bytes;
        size_t got = 0;
        if (KVRL_PARAM_get_octet_string(priv, &dst, 4 * n, &got) != 1) {
            return 0;
        }
        // A private value of 4n bytes is complete, and pub is then ignored. One of 2n bytes is
        // just the secret half and still needs pub. For n = 16 these are 64 and 32 bytes; 48 would
        // fail.
        if (got == 4 * n) {
            key->holds_private = 1;
            key->public_part = key->key_bytes + 2 * n;
            return 1;
        }
        if (got == 2 * n) {
            key->holds_private = 1;
        } else {
            pub = nullptr;  // fails below
        }
    }
    if (pub != nullptr) {
        void *dst = key->key_bytes + 2 * n;
        size_t got = 0;
        if (KVRL_PARAM_get_octet_string(pub, &dst, 2 * n, &got) == 1 && got == 2 * n) {
            key->public_part = key->key_bytes + 2 * n;
            return 1;
        }
    }
    // The secret half may already have been copied in and flagged when pub proves absent or of the
    // wrong length, so the whole buffer and both markers are cleared.
    KOVREL_mem_wipe(key->key_bytes, sizeof key->key_bytes);
    key->public_part = nullptr;
    key->holds_private = 0;
    return 0;
}

const uint8_t *kvrl_slh_dsa_key_public_bytes(const SLH_DSA_KEY *key) { return key->public_part; }
// Points at the whole 4n-byte encoding, public half included, inside the key itself; it is valid
// no longer than the key is.
const uint8_t *kvrl_slh_dsa_key_private_bytes(const SLH_DSA_KEY *key) {
    return key->holds_private != 0 ? key->key_bytes : nullptr;
}
size_t kvrl_slh_dsa_key_public_length(const SLH_DSA_KEY *key) { return 2 * n_of(key); }
size_t kvrl_slh_dsa_key_private_length(const SLH_DSA_KEY *key) { return 4 * n_of(key); }
size_t kvrl_slh_dsa_key_n(const SLH_DSA_KEY *key) { return n_of(key); }
int kvrl_slh_dsa_key_security_category(const SLH_DSA_KEY *key) { return key->parameter_set->category; }
size_t kvrl_slh_dsa_key_signature_length(const SLH_DSA_KEY *key) {
    return static_cast<size_t>(key->parameter_set->signature_bytes);
}
const char *kvrl_slh_dsa_key_alg_name(const SLH_DSA_KEY *key) { return key->parameter_set->name; }
int kvrl_slh_dsa_key_nid(const SLH_DSA_KEY *key) { return key->parameter_set->object_nid; }
KVRL_LIB_CTX *kvrl_slh_dsa_key_libctx(const SLH_DSA_KEY *key) {
    return key != nullptr ? key->library_context : nullptr;
}
int kvrl_slh_dsa_key_is_named(const SLH_DSA_KEY *key, const char *name) {
    return name != nullptr && KOVREL_str_compare_nocase(key->parameter_set->name, name) == 0 ? 1 : 0;
}

// The text form's errors name the key module as their source and the text
// form as their function.
#define SLH_DSA_TEXT_RAISE(reason, ...)                                                                        \
    kvrl_err_raise(ERR_LIB_PROV, (reason), "crypto/slh_dsa/slh_dsa_key", __LINE__, "kvrl_slh_dsa_key_to_text", \
                   __VA_ARGS__)

int kvrl_slh_dsa_key_to_text(BIO *out, const SLH_DSA_KEY *key, int selection) {
    if (out == nullptr || key == nullptr) {
        SLH_DSA_TEXT_RAISE(ERR_R_PASSED_NULL_PARAMETER, nullptr);
        return 0;
    }
    const char *name = key->parameter_set->name;
    const bool priv = (selection & KVRL_SLH_DSA_SELECT_PRIVATE) != 0;
    // The public part is needed for every selection, because the "pub:" block is printed in each
    // case.
    if (!kvrl_slh_dsa_key_has(key, KVRL_SLH_DSA_SELECT_PUBLIC) ||
        (priv && !kvrl_slh_dsa_key_has(key, KVRL_SLH_DSA_SELECT_PRIVATE))) {
        SLH_DSA_TEXT_RAISE(PROV_R_MISSING_KEY, "no %s key material available", name);
        return 0;
    }
    // The "priv:" block covers all 4n bytes, so the public half shows up twice: for n = 16, 64
    // bytes here and then 32 under "pub:". A selection with neither half prints that last block
    // without a heading.
    if (priv) {
        if (BIO_printf(out, "%s Private-Key:\n", name) <= 0 ||
            !kvrl_bio_print_labeled_buf(out, "priv:", kvrl_slh_dsa_key_private_bytes(key),
                                        kvrl_slh_dsa_key_private_length(key))) {
            return 0;
        }
    } else if ((selection & KVRL_SLH_DSA_SELECT_PUBLIC) != 0 && BIO_printf(out, "%s Public-Key:\n", name) <= 0) {
        return 0;
    }
    return kvrl_bio_print_labeled_buf(out, "pub:", kvrl_slh_dsa_key_public_bytes(key),
                                      kvrl_slh_dsa_key_public_length(key));
}

}  // extern "C"
