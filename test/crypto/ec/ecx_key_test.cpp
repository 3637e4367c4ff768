// The key object of X25519, X448, Ed25519 and Ed448: building from raw
// bytes, parameters and PKCS#8 parts, generation, duplication, the shared
// secret, and the errors of each; secrets are wiped when the key goes.
#include "test/crypto/ec/ecx_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/x509.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>

#include "internal/curve25519.h"
#include "internal/curve448.h"
#include "internal/ecx.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::hex;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;

using Key = kvrl::Owned<ECX_KEY, kvrl_ecx_key_release>;
using Algor = kvrl::Owned<X509_ALGOR, X509_ALGOR_free>;

// Ties the library's kind to the numeric identifier the constructors take and to the key length in
// bytes. The tests use len for the private and the public part alike.
struct Kind {
    ECX_KIND kind;
    int nid;
    size_t len;
};
// Ed448 is one byte longer than X448, 57 against 56, which is what lets the bad-encoding rows swap
// their lengths. X25519 and Ed25519 share 32, so length alone does not tell those two apart.
constexpr Kind kKinds[] = {
    {ECX_KIND_X25519, 1034, 32}, {ECX_KIND_X448, 1035, 56}, {ECX_KIND_ED25519, 1087, 32}, {ECX_KIND_ED448, 1088, 57}};

// Gives the expected public key straight from the curve functions, bypassing the key object, so
// the tests have something independent to compare with. It needs k.len bytes in priv. The Edwards
// functions report a status, which is checked here; a failure is recorded without stopping the
// test, and the buffer is returned regardless.
Bytes derived_public(const Kind &k, const Bytes &priv) {
    Bytes pub(k.len);
    switch (k.kind) {
    case ECX_KIND_X25519:
        kvrl_x25519_derive_public(pub.data(), priv.data());
        break;
    case ECX_KIND_X448:
        kvrl_x448_derive_public(pub.data(), priv.data());
        break;
    case ECX_KIND_ED25519:
        EXPECT_EQ(kvrl_ed25519_derive_public(nullptr, pub.data(), priv.data(), nullptr), 1);
        break;
    case ECX_KIND_ED448:
        EXPECT_EQ(kvrl_ed448_derive_public(nullptr, pub.data(), priv.data(), nullptr), 1);
        break;
    }
    return pub;
}

// Builds an algorithm identifier for nid. A parameter value is created just for V_ASN1_NULL; with
// the default type pval stays null, the form the accepted keys use. The set0 call takes over pval,
// so it is not freed here. The status check is an EXPECT because a fatal gtest assertion cannot be
// used in a function that returns a value.
Algor algor(int nid, int ptype = V_ASN1_UNDEF) {
    Algor a(X509_ALGOR_new());
    void *pval = ptype == V_ASN1_NULL ? ASN1_NULL_new() : nullptr;
    EXPECT_EQ(X509_ALGOR_set0(a.get(), OBJ_nid2obj(nid), ptype, pval), 1);
    return a;
}

// Passes null for the last two arguments, which callers that need a property string supply by
// calling the library directly. A refused key comes back as an empty Key, so callers compare the
// result with nullptr.
Key from_bytes(int op, const Bytes &b, int id, const X509_ALGOR *alg = nullptr) {
    return Key(kvrl_ecx_key_op(alg, b.data(), static_cast<int>(b.size()), id, op, nullptr, nullptr));
}

// The reason of the oldest error, which is cleared.
int reason_of_failure(int lib) {
    // The error is read before the queue is emptied, and the emptying gives the next check a clean
    // start. Since the oldest entry is the one reported, a caller with earlier unread errors has
    // to clear them before the call under test, or a stale reason would be compared.
    const kvrl_test::Raised r = oldest_error();
    ERR_clear_all();
    EXPECT_EQ(r.lib, lib);
    return r.reason;
}

class EcxKey : public kvrl_test::OpenerTest {};

TEST_F(EcxKey, RawKeysOfEveryKind) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.nid);
        // Random bytes rather than a generated key, so the low and high bits are normally not in
        // clamped form and the comparison of privkey below can show that they were stored
        // unchanged.
        const Bytes priv = rnd.bytes(k.len);
        Key key = from_bytes(KVRL_ECX_KEY_OP_PRIVATE, priv, k.nid);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->type, k.kind);
        EXPECT_EQ(key->keylen, k.len);
        EXPECT_EQ(key->haspubkey, 1u);
        EXPECT_EQ(Bytes(key->privkey, key->privkey + k.len), priv) << "raw private keys are not clamped";
        EXPECT_EQ(Bytes(key->pubkey, key->pubkey + k.len), derived_public(k, priv));
        // The identifier from the AlgorithmIdentifier, or both agreeing.
        Algor a = algor(k.nid);
        EXPECT_NE(from_bytes(KVRL_ECX_KEY_OP_PRIVATE, priv, 0, a.get()), nullptr);
        // Identifier and algorithm are both given and agree here; the bad-encoding test has the
        // row where they differ.
        EXPECT_NE(from_bytes(KVRL_ECX_KEY_OP_PUBLIC, derived_public(k, priv), k.nid, a.get()), nullptr);
        Key pub = from_bytes(KVRL_ECX_KEY_OP_PUBLIC, derived_public(k, priv), k.nid);
        ASSERT_NE(pub, nullptr);
        // A key built from public bytes has no private block at all, not an empty one. The shared
        // secret test relies on this for its missing key case.
        EXPECT_EQ(pub->privkey, nullptr);
        EXPECT_EQ(pub->haspubkey, 1u);
    }
}

TEST_F(EcxKey, BadEncodingsAreRefused) {
    // Each length is right for some kind, so a row can give a valid length to the wrong
    // identifier. The unknown identifiers get 57 bytes so that treating them as Ed448 would pass a
    // length check and show up as a key.
    const Bytes k32(32, 7), k56(56, 7), k57(57, 7);
    struct Bad {
        const char *what;
        int op, id, nid_of_alg, ptype;
        const Bytes *bytes;
    };
    // In a row, nid_of_alg 0 means that no algorithm is passed, and null bytes stand for the
    // 31-byte key made in the loop. For the two generation rows that key supplies just the length
    // argument, because the data pointer is replaced by null.
    const Bad bad[] = {
        {"a 31-byte X25519 key", KVRL_ECX_KEY_OP_PUBLIC, 1034, 0, 0, nullptr},
        {"an Ed448 key of 56 bytes", KVRL_ECX_KEY_OP_PRIVATE, 1088, 0, 0, &k56},
        {"an X448 key of 57 bytes", KVRL_ECX_KEY_OP_PUBLIC, 1035, 0, 0, &k57},
        {"NULL parameters", KVRL_ECX_KEY_OP_PUBLIC, 0, 1087, V_ASN1_NULL, &k32},
        {"the identifier disagreeing with the algorithm", KVRL_ECX_KEY_OP_PUBLIC, 1034, 1087, V_ASN1_UNDEF, &k32},
        // Another identifier is no Ed448 key.
        {"an unknown identifier", KVRL_ECX_KEY_OP_PRIVATE, 1036, 0, 0, &k57},
        {"an unknown algorithm", KVRL_ECX_KEY_OP_PUBLIC, 0, 6, V_ASN1_UNDEF, &k57},
        {"no identifier at all", KVRL_ECX_KEY_OP_PUBLIC, 0, 0, 0, &k57},
        // Generation needs a kind: it would leave the key all zero.
        {"generation without an identifier", KVRL_ECX_KEY_OP_KEYGEN, 0, 0, 0, nullptr},
        {"generation with an unknown identifier", KVRL_ECX_KEY_OP_KEYGEN, 1036, 0, 0, nullptr},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        Algor a = b.nid_of_alg != 0 ? algor(b.nid_of_alg, b.ptype) : Algor();
        const Bytes short_key(31, 7);
        const Bytes &bytes = b.bytes != nullptr ? *b.bytes : short_key;
        // Building the algorithm may itself touch the error queue, so it is cleared after that and
        // immediately before the call whose reason is compared.
        ERR_clear_all();
        Key key(kvrl_ecx_key_op(a.get(), b.op == KVRL_ECX_KEY_OP_KEYGEN ? nullptr : bytes.data(),
                                static_cast<int>(bytes.size()), b.id, b.op, nullptr, nullptr));
        EXPECT_EQ(key, nullptr);
        EXPECT_EQ(reason_of_failure(ERR_LIB_EC), EC_R_INVALID_ENCODING);
    }
    // No bytes at all.
    EXPECT_EQ(Key(kvrl_ecx_key_op(nullptr, nullptr, 32, 1034, KVRL_ECX_KEY_OP_PUBLIC, nullptr, nullptr)), nullptr);
    EXPECT_EQ(reason_of_failure(ERR_LIB_EC), EC_R_INVALID_ENCODING);
}

TEST_F(EcxKey, GenerationClampsTheMontgomeryKeys) {
    for (const Kind &k : kKinds) {
        // Repetition makes the bit checks meaningful. An unclamped random X25519 key would pass
        // its five checked bits once in 32 tries and an X448 key its three bits once in 8; sixteen
        // in a row leaves odds of 2^-80 and 2^-48.
        for (int n = 0; n < 16; ++n) {
            Key key(kvrl_ecx_key_op(nullptr, nullptr, 0, k.nid, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr));
            ASSERT_NE(key, nullptr) << k.nid;
            ASSERT_NE(key->privkey, nullptr);
            const Bytes priv(key->privkey, key->privkey + k.len);
            // Without this an all-zero private key would satisfy the next check, since its public
            // key could still be derived correctly.
            EXPECT_NE(priv, Bytes(k.len, 0));
            EXPECT_EQ(Bytes(key->pubkey, key->pubkey + k.len), derived_public(k, priv));
            if (k.kind == ECX_KIND_X25519) {
                EXPECT_EQ(priv[0] & 7, 0);
                // Of the top two bits the higher must be clear and the lower set: a last byte of
                // 0xFF, clamped to 0x7F, gives 0x40 under this mask, while unclamped it gives
                // 0xC0.
                EXPECT_EQ(priv[31] & 0xC0, 0x40);
            } else if (k.kind == ECX_KIND_X448) {
                EXPECT_EQ(priv[0] & 3, 0);
                EXPECT_EQ(priv[55] & 0x80, 0x80);
            }
        }
    }
}

// The cast only satisfies the parameter's non-const pointer. Callers keep b as a named local for
// as long as the parameter is used, so the pointer stays valid.
KVRL_PARAM octets(const char *key, const Bytes &b) {
    return KVRL_PARAM_make_octet_string(key, const_cast<uint8_t *>(b.data()), b.size());
}

TEST_F(EcxKey, FromParameters) {
    kvrl_test::Random rnd;
    SCOPED_TRACE("seed " + std::to_string(rnd.seed()));
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.nid);
        const Bytes priv = rnd.bytes(k.len), pub = derived_public(k, priv);
        const KVRL_PARAM ppriv = octets("priv", priv), ppub = octets("pub", pub);
        // The private part alone: the public key is derived.
        Key key(kvrl_ecx_key_create(nullptr, k.kind, 0, "provider=default"));
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(key->propq, "provider=default");
        ASSERT_EQ(kvrl_ecx_key_from_params(key.get(), nullptr, &ppriv, 1), 1);
        EXPECT_EQ(Bytes(key->pubkey, key->pubkey + k.len), pub);
        EXPECT_EQ(key->haspubkey, 1u);
        // A matching pair, and the public part alone.
        key.reset(kvrl_ecx_key_create(nullptr, k.kind, 0, nullptr));
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), &ppub, &ppriv, 1), 1);
        key.reset(kvrl_ecx_key_create(nullptr, k.kind, 0, nullptr));
        // The private entry is supplied but the last argument is 0, so it must be ignored: the
        // call succeeds and privkey stays null.
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), &ppub, &ppriv, 0), 1);
        EXPECT_EQ(key->privkey, nullptr);
        // A public key that is not the private key's is refused: signing
        // hashes the stored one.
        Bytes other = pub;
        // One flipped bit keeps the length right, so the refusal has to come from comparing with
        // the derived public key and not from a length check.
        other[0] ^= 1;
        const KVRL_PARAM pother = octets("pub", other);
        key.reset(kvrl_ecx_key_create(nullptr, k.kind, 0, nullptr));
        ERR_clear_all();
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), &pother, &ppriv, 1), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_EC), EC_R_INVALID_PRIVATE_KEY);
        EXPECT_EQ(key->privkey, nullptr);
        // Wrong lengths.
        const Bytes long_priv = rnd.bytes(k.len + 1), short_priv = rnd.bytes(k.len - 1);
        const KVRL_PARAM plong = octets("priv", long_priv), pshort = octets("priv", short_priv);
        key.reset(kvrl_ecx_key_create(nullptr, k.kind, 0, nullptr));
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), nullptr, &pshort, 1), 0);
        EXPECT_EQ(key->privkey, nullptr);
        ERR_clear_all();
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), nullptr, &plong, 1), 0);
        EXPECT_EQ(key->privkey, nullptr);
        // The short private bytes serve as a public entry here, as their length is what matters:
        // 31 for X25519, 56 for Ed448.
        const KVRL_PARAM pshort_pub = octets("pub", short_priv);
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), &pshort_pub, nullptr, 1), 0);
        // A short public entry beside a good private one fails; the private
        // part read stays, and the key has no public part.
        key.reset(kvrl_ecx_key_create(nullptr, k.kind, 0, nullptr));
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), &pshort_pub, &ppriv, 1), 0);
        ASSERT_NE(key->privkey, nullptr);
        EXPECT_EQ(Bytes(key->privkey, key->privkey + k.len), priv);
        EXPECT_EQ(key->haspubkey, 0u);
        // With neither entry given there is nothing to import, and the call fails even though this
        // key already holds a private part from the call above.
        EXPECT_EQ(kvrl_ecx_key_from_params(key.get(), nullptr, nullptr, 1), 0);
        ERR_clear_all();
    }
}

TEST_F(EcxKey, DuplicateBySelectionAndCount) {
    Key key(kvrl_ecx_key_op(nullptr, nullptr, 0, 1034, KVRL_ECX_KEY_OP_KEYGEN, nullptr, "fips=no"));
    ASSERT_NE(key, nullptr);
    key->pubkey[40] = 0xA5;  // beyond the key length: copied too
    // The second argument selects the parts: 2 the public one, 1 the private one, and 3, used in
    // the wipe test, both.
    Key pub(kvrl_ecx_key_dup(key.get(), 2));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->privkey, nullptr);
    // Compares 57 bytes although an X25519 key uses 32, so that the marked byte at index 40 is
    // covered.
    EXPECT_EQ(Bytes(pub->pubkey, pub->pubkey + 57), Bytes(key->pubkey, key->pubkey + 57));
    EXPECT_STREQ(pub->propq, "fips=no");
    Key priv(kvrl_ecx_key_dup(key.get(), 1));
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->haspubkey, 0u);
    EXPECT_EQ(Bytes(priv->privkey, priv->privkey + 32), Bytes(key->privkey, key->privkey + 32));
    // The copy needs its own private block, since each key releases what it holds.
    EXPECT_NE(priv->privkey, key->privkey);
    EXPECT_EQ(kvrl_ecx_key_add_ref(key.get()), 1);
    EXPECT_EQ(key->references.load(), 2);
    // Drops just the reference added above. The last one belongs to the Key object, which releases
    // it at the end of the test; one more release here would leave it with a freed pointer.
    kvrl_ecx_key_release(key.get());
    EXPECT_EQ(key->references.load(), 1);
    kvrl_ecx_key_release(nullptr);
}

TEST_F(EcxKey, SharedSecret) {
    for (int id : {1034, 1035}) {
        const size_t len = id == 1034 ? 32 : 56;
        Key a(kvrl_ecx_key_op(nullptr, nullptr, 0, id, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr));
        Key b(kvrl_ecx_key_op(nullptr, nullptr, 0, id, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        size_t n = 0;
        // A null output buffer asks for the size: n receives the length, and the output size of 0
        // is not an error.
        EXPECT_EQ(kvrl_ecx_compute_key(b.get(), a.get(), len, nullptr, &n, 0), 1);
        EXPECT_EQ(n, len);
        Bytes ab(len), ba(len);
        // The peer comes first and the key whose private part is used second. Swapping them must
        // give the same secret, which is the agreement property checked below.
        ASSERT_EQ(kvrl_ecx_compute_key(b.get(), a.get(), len, ab.data(), &n, len), 1);
        ASSERT_EQ(kvrl_ecx_compute_key(a.get(), b.get(), len, ba.data(), &n, len), 1);
        EXPECT_EQ(ab, ba);
        EXPECT_EQ(kvrl_ecx_compute_key(b.get(), a.get(), len, ab.data(), &n, len - 1), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        // An all-zero peer gives an all-zero secret, which is refused.
        Key zero = from_bytes(KVRL_ECX_KEY_OP_PUBLIC, Bytes(len, 0), id);
        EXPECT_EQ(kvrl_ecx_compute_key(zero.get(), a.get(), len, ab.data(), &n, len), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_FAILED_DURING_DERIVATION);
        // No private part, no peer, a length of no Montgomery curve.
        EXPECT_EQ(kvrl_ecx_compute_key(a.get(), zero.get(), len, ab.data(), &n, len), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_MISSING_KEY);
        EXPECT_EQ(kvrl_ecx_compute_key(nullptr, a.get(), len, ab.data(), &n, len), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_MISSING_KEY);
        // The output size of 64 exceeds the asked length of 57, so a short buffer cannot be the
        // cause and the length itself is refused.
        EXPECT_EQ(kvrl_ecx_compute_key(b.get(), a.get(), 57, ab.data(), &n, 64), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_INVALID_KEY_LENGTH);
        // The other curve's length: no read past a 32-byte private part,
        // no X448 over an X25519 public key.
        const size_t other = len == 32 ? 56 : 32;
        Bytes big(64);
        EXPECT_EQ(kvrl_ecx_compute_key(b.get(), a.get(), other, big.data(), &n, big.size()), 0);
        EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_INVALID_KEY_LENGTH);
    }
    // Keys of the two curves together.
    Key x25519(kvrl_ecx_key_op(nullptr, nullptr, 0, 1034, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr));
    Key x448(kvrl_ecx_key_op(nullptr, nullptr, 0, 1035, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr));
    ASSERT_NE(x25519, nullptr);
    ASSERT_NE(x448, nullptr);
    Bytes out(56);
    size_t n = 0;
    // The asked length of 32 fits the private key, so it is the X448 peer that must be noticed.
    // The next call is the mirror case, with 56 fitting the X448 private key and an X25519 peer.
    EXPECT_EQ(kvrl_ecx_compute_key(x448.get(), x25519.get(), 32, out.data(), &n, out.size()), 0);
    EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_INVALID_KEY_LENGTH);
    EXPECT_EQ(kvrl_ecx_compute_key(x25519.get(), x448.get(), 56, out.data(), &n, out.size()), 0);
    EXPECT_EQ(reason_of_failure(ERR_LIB_PROV), PROV_R_INVALID_KEY_LENGTH);
}

// The key of a PrivateKeyInfo of the algorithm and private key bytes.
ECX_KEY *from_pkcs8(int nid, int ptype, const unsigned char *bytes, int len) {
    // The bytes are copied into a block from the library's allocator because the set0 call takes
    // ownership and the structure's release frees it. The structure is gone before the key is
    // returned, so the key must not depend on it. The caller owns the result, which is null when
    // the key is refused.
    PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
    auto *copy = static_cast<unsigned char *>(KOVREL_malloc(static_cast<size_t>(len)));
    std::memcpy(copy, bytes, static_cast<size_t>(len));
    EXPECT_EQ(1, PKCS8_pkey_set0(p8, OBJ_nid2obj(nid), 0, ptype, nullptr, copy, len));
    ECX_KEY *key = kvrl_ecx_key_from_pkcs8(p8, nullptr, nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return key;
}

// RFC 8410 section 10.3's private key (the inner OCTET STRING of its
// PrivateKeyInfo) and section 10.1's public key, which is its pair.
TEST_F(EcxKey, FromPkcs8) {
    // 34 bytes: the tag 04, the length 0x20, which is 32, and then the key itself.
    const Bytes inner = hex("0420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
    Key key(from_pkcs8(1087, V_ASN1_UNDEF, inner.data(), static_cast<int>(inner.size())));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->type, ECX_KIND_ED25519);
    EXPECT_EQ(to_hex(Bytes(key->pubkey, key->pubkey + 32)),
              "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
    // A body that is no OCTET STRING, or one of the wrong length.
    const Bytes raw = hex("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842");
    EXPECT_EQ(Key(from_pkcs8(1087, V_ASN1_UNDEF, raw.data(), 32)), nullptr);
    ERR_clear_all();
    // Cut to 33 bytes, the header still announces 32 but 31 follow, so the OCTET STRING is
    // incomplete.
    EXPECT_EQ(Key(from_pkcs8(1034, V_ASN1_UNDEF, inner.data(), 33)), nullptr);
    ERR_clear_all();
    // The body is whole and the algorithm right, which leaves the NULL parameter as the sole
    // reason to refuse.
    EXPECT_EQ(Key(from_pkcs8(1087, V_ASN1_NULL, inner.data(), 34)), nullptr);
    EXPECT_EQ(reason_of_failure(ERR_LIB_EC), EC_R_INVALID_ENCODING);
}

// The private part is wiped before its block goes back, from a released
// key and from a refused pair alike.
TEST(EcxKeyWipe, PrivatePartsAreWiped) {
    kvrl_test::Opener o(false);
    o.run([&] {
        // The hooks are installed before any key is made, so that the blocks of these keys pass
        // through the recording release function.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const std::string marker = "PRIVATE-KEY-MARKER-0123456789abcdef";
        // The first 32 of the marker's 35 characters become the private key, which makes any
        // unwiped copy easy to find in the released blocks.
        const Bytes priv(marker.begin(), marker.begin() + 32);
        kvrl_test::g_released.clear();
        {
            Key key = from_bytes(KVRL_ECX_KEY_OP_PRIVATE, priv, 1087);
            ASSERT_NE(key, nullptr);
            Key copy(kvrl_ecx_key_dup(key.get(), 3));
            ASSERT_NE(copy, nullptr);
            // The right length but not the matching public key, so the refusal comes from the
            // comparison, after the private part was read. A short public key would leave the
            // private part in place instead.
            const Bytes wrong(32, 1);
            const KVRL_PARAM ppriv = octets("priv", priv), ppub = octets("pub", wrong);
            Key refused(kvrl_ecx_key_create(nullptr, ECX_KIND_X25519, 0, nullptr));
            EXPECT_EQ(kvrl_ecx_key_from_params(refused.get(), &ppub, &ppriv, 1), 0);
            ERR_clear_all();
        }
        // Checked after the scope above has closed, since the keys release their blocks there. The
        // 24 characters searched for lie wholly within the 32 used as the key.
        EXPECT_FALSE(kvrl_test::released_holds(marker.substr(0, 24)));
        // Shows that the recorder saw releases; with an empty record the search above would
        // succeed without proving anything.
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

}  // namespace
