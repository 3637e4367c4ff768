// RSA encryption against Botan (its C interface), both ways, through EVP
// by name: what Botan encrypts we decrypt and what we encrypt Botan
// decrypts, with PKCS#1 v1.5, OAEP over several digest pairs with and
// without a label, and raw RSA, on a two-prime key both sides hold.
// RSASSA-PSS with SHAKE (RFC 8702), which Botan's signature layer lacks,
// is checked against an EMSA-PSS encoding made here from Botan's SHAKE and
// big-number arithmetic.
#include "test/providers/implementations/rsa_keys.h"

#include "internal/owned.h"

#include <botan/ffi.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

using kvrl_test::pkey::Bytes;
using kvrl_test::pkey::Key;
namespace pk = kvrl_test::pkey;

class RsaBotanPeer : public pk::PkeyTest {};

// Botan's objects, released with their destroy calls.
template <class T, int (*Destroy)(T)>
struct Held {
    T v = nullptr;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() {
        if (v != nullptr) {
            Destroy(v);
        }
    }
};
using Mp = Held<botan_mp_t, botan_mp_destroy>;
using Priv = Held<botan_privkey_t, botan_privkey_destroy>;
using Pub = Held<botan_pubkey_t, botan_pubkey_destroy>;
using Rng = Held<botan_rng_t, botan_rng_destroy>;
using EncOp = Held<botan_pk_op_encrypt_t, botan_pk_op_encrypt_destroy>;
using DecOp = Held<botan_pk_op_decrypt_t, botan_pk_op_decrypt_destroy>;
using Hash = Held<botan_hash_t, botan_hash_destroy>;

void set_bn(Mp &mp, const BIGNUM *b) {
    ASSERT_EQ(botan_mp_init(&mp.v), 0);
    ASSERT_EQ(botan_mp_set_from_str(mp.v, ("0x" + rsa_test::hex_of(rsa_test::bytes_of(b))).c_str()), 0);
}

// One padding as both sides name it: Botan's EME string, our settings.
struct Padding {
    const char *botan;
    const char *pad, *md, *mgf1, *label;
};

const Padding kPaddings[] = {
    {"PKCS1v15", "pkcs1", nullptr, nullptr, nullptr},
    {"OAEP(SHA-1)", "oaep", nullptr, nullptr, nullptr},
    {"OAEP(SHA-256)", "oaep", "SHA2-256", nullptr, nullptr},
    {"OAEP(SHA-256,MGF1(SHA-1))", "oaep", "SHA2-256", "SHA1", nullptr},
    {"OAEP(SHA-512,MGF1(SHA-256),kovrel label)", "oaep", "SHA2-512", "SHA2-256", "kovrel label"},
    {"OAEP(SHA-384,MGF1(SHA-384),x)", "oaep", "SHA2-384", nullptr, "x"},
    {"Raw", "none", nullptr, nullptr, nullptr},
};

// Our settings of a padding row.
struct Ours {
    KVRL_PARAM p[5] = {};
    explicit Ours(const Padding &r) {
        int i = 0;
        p[i++] = KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>(r.pad), 0);
        if (r.md != nullptr) {
            p[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(r.md), 0);
        }
        if (r.mgf1 != nullptr) {
            p[i++] = KVRL_PARAM_make_utf8_string("mgf1-digest", const_cast<char *>(r.mgf1), 0);
        }
        if (r.label != nullptr) {
            p[i++] = KVRL_PARAM_make_octet_string("oaep-label", const_cast<char *>(r.label), std::strlen(r.label));
        }
        p[i] = KVRL_PARAM_make_end();
    }
};

TEST_F(RsaBotanPeer, EncryptionBothWays) {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    ASSERT_NE(rsa, nullptr);
    Key ours = kvrl_test::rsa_keys::evp_of(rsa.get());
    ASSERT_NE(ours, nullptr);
    Key ours_pub = pk::public_only(ours.get());
    ASSERT_NE(ours_pub, nullptr);
    Mp p, q, e, n;
    set_bn(p, RSA_get0_prime_p(rsa.get()));
    set_bn(q, RSA_get0_prime_q(rsa.get()));
    set_bn(e, RSA_get0_public_exponent(rsa.get()));
    set_bn(n, RSA_get0_modulus(rsa.get()));
    Priv bpriv;
    Pub bpub;
    ASSERT_EQ(botan_privkey_load_rsa(&bpriv.v, p.v, q.v, e.v), 0);
    ASSERT_EQ(botan_pubkey_load_rsa(&bpub.v, n.v, e.v), 0);
    Rng rng;
    ASSERT_EQ(botan_rng_init(&rng.v, "system"), 0);

    for (const Padding &r : kPaddings) {
        SCOPED_TRACE(r.botan);
        const Ours settings(r);
        Bytes msg = {'b', 'o', 't', 'h', ' ', 'w', 'a', 'y', 's'};
        if (std::string(r.pad) == "none") {
            // A raw block is a number below n: Botan hands it back
            // without its leading zero bytes.
            msg.assign(256, 0x21);
            msg[0] = 0x11;
        }

        // Botan encrypts, we decrypt.
        EncOp enc;
        ASSERT_EQ(botan_pk_op_encrypt_create(&enc.v, bpub.v, r.botan, 0), 0);
        Bytes bct(512);
        size_t blen = bct.size();
        ASSERT_EQ(botan_pk_op_encrypt(enc.v, rng.v, bct.data(), &blen, msg.data(), msg.size()), 0);
        bct.resize(blen);
        ASSERT_EQ(bct.size(), 256u);
        EXPECT_EQ(pk::decrypt(ours.get(), bct, settings.p), msg);

        // We encrypt, Botan decrypts.
        const Bytes ct = pk::encrypt(ours_pub.get(), msg, settings.p);
        ASSERT_EQ(ct.size(), 256u);
        DecOp dec;
        ASSERT_EQ(botan_pk_op_decrypt_create(&dec.v, bpriv.v, r.botan, 0), 0);
        Bytes out(512);
        size_t olen = out.size();
        ASSERT_EQ(botan_pk_op_decrypt(dec.v, out.data(), &olen, ct.data(), ct.size()), 0);
        out.resize(olen);
        EXPECT_EQ(out, msg);
        ERR_clear_all();
    }
}

// Botan's SHAKE ("SHAKE-128" or "SHAKE-256") of the parts, out bytes long.
Bytes shake(const char *name, size_t out, std::initializer_list<Bytes> parts) {
    Hash h;
    const std::string algo = std::string(name) + "(" + std::to_string(out * 8) + ")";
    if (botan_hash_init(&h.v, algo.c_str(), 0) != 0) {
        return {};
    }
    for (const Bytes &p : parts) {
        botan_hash_update(h.v, p.data(), p.size());
    }
    Bytes r(out);
    return botan_hash_final(h.v, r.data()) == 0 ? r : Bytes{};
}

// x^y mod n through Botan, as a big-endian block of len bytes.
Bytes powmod(const Bytes &x, const Mp &y, const Mp &n, size_t len) {
    Mp b, r;
    botan_mp_init(&b.v);
    botan_mp_init(&r.v);
    botan_mp_from_bin(b.v, x.data(), x.size());
    botan_mp_powmod(r.v, b.v, y.v, n.v);
    size_t got = 0;
    botan_mp_num_bytes(r.v, &got);
    Bytes out(len);
    if (got <= len) {
        botan_mp_to_bin(r.v, out.data() + (len - got));
    }
    return out;
}

// RFC 8702 section 2.2.1 over a 2048-bit modulus (emLen 256, top bit
// clear): DB = zeros || 0x01 || salt, H = SHAKE(8 zero bytes || mHash ||
// salt), the mask SHAKE(H) itself, not MGF1.
Bytes emsa_pss_shake(const char *name, size_t hlen, const Bytes &mhash, const Bytes &salt) {
    const size_t emlen = 256, dblen = emlen - hlen - 1;
    const Bytes h = shake(name, hlen, {Bytes(8, 0), mhash, salt});
    Bytes db(dblen, 0);
    db[dblen - salt.size() - 1] = 0x01;
    std::copy(salt.begin(), salt.end(), db.end() - static_cast<long>(salt.size()));
    const Bytes mask = shake(name, dblen, {h});
    Bytes em(emlen);
    for (size_t i = 0; i < dblen; ++i) {
        em[i] = db[i] ^ mask[i];
    }
    em[0] &= 0x7F;
    std::copy(h.begin(), h.end(), em.begin() + static_cast<long>(dblen));
    em[emlen - 1] = 0xBC;
    return em;
}

// Ours signs (EVP_PKEY_sign over the SHAKE digest, PSS with that digest):
// Botan's arithmetic and SHAKE open and check the encoding; a block made
// here verifies with ours, and a changed one does not.  The salt is the
// digest's length, the identifier id-RSASSA-PSS-SHAKE128/256 with absent
// parameters; naming MGF1 under a SHAKE digest is refused.
TEST_F(RsaBotanPeer, PssWithShakeBothWays) {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    ASSERT_NE(rsa, nullptr);
    Key ours = kvrl_test::rsa_keys::evp_of(rsa.get());
    ASSERT_NE(ours, nullptr);
    Key ours_pub = pk::public_only(ours.get());
    Mp e, d, n;
    set_bn(e, RSA_get0_public_exponent(rsa.get()));
    set_bn(d, RSA_get0_private_exponent(rsa.get()));
    set_bn(n, RSA_get0_modulus(rsa.get()));
    Rng rng;
    ASSERT_EQ(botan_rng_init(&rng.v, "system"), 0);
    struct Row {
        const char *ours, *botan;
        size_t hlen;
        unsigned char oid_last;
    };
    const Row rows[] = {{"SHAKE128", "SHAKE-128", 32, 0x1E}, {"SHAKE256", "SHAKE-256", 64, 0x1F}};
    const Bytes msg = {'r', 'f', 'c', ' ', '8', '7', '0', '2'};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ours);
        const Bytes mhash = shake(r.botan, r.hlen, {msg});
        ASSERT_EQ(mhash.size(), r.hlen);
        auto ctx_for = [&](EVP_PKEY *key, bool sign, const char *mgf1 = nullptr) {
            kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
            KVRL_PARAM p[5];
            int i = 0;
            p[i++] = KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("pss"), 0);
            p[i++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(r.ours), 0);
            p[i++] = KVRL_PARAM_make_utf8_string("saltlen", const_cast<char *>("digest"), 0);
            if (mgf1 != nullptr) {
                p[i++] = KVRL_PARAM_make_utf8_string("mgf1-digest", const_cast<char *>(mgf1), 0);
            }
            p[i] = KVRL_PARAM_make_end();
            const bool ok = c != nullptr && (sign ? EVP_PKEY_init_sign(c.get()) : EVP_PKEY_init_verify(c.get())) == 1 &&
                            EVP_PKEY_CTX_apply_params(c.get(), p) == 1;
            return ok ? std::move(c) : kvrl::own::PkeyCtx();
        };

        // Ours signs; the block is opened here.
        kvrl::own::PkeyCtx sc = ctx_for(ours.get(), true);
        ASSERT_NE(sc, nullptr) << ERR_peek_oldest_code();
        Bytes sig(256);
        size_t siglen = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(sc.get(), sig.data(), &siglen, mhash.data(), mhash.size()), 1)
            << ERR_peek_oldest_code();
        ASSERT_EQ(siglen, 256u);
        const Bytes em = powmod(sig, e, n, 256);
        // The salt sits masked in DB: unmask it, then rebuild the whole
        // block from it.
        const size_t dblen = 256 - r.hlen - 1;
        const Bytes h(em.begin() + static_cast<long>(dblen), em.end() - 1);
        const Bytes mask = shake(r.botan, dblen, {h});
        Bytes db(dblen);
        for (size_t i = 0; i < dblen; ++i) {
            db[i] = em[i] ^ mask[i];
        }
        db[0] &= 0x7F;
        const Bytes got_salt(db.end() - static_cast<long>(r.hlen), db.end());
        EXPECT_EQ(emsa_pss_shake(r.botan, r.hlen, mhash, got_salt), em);
        EXPECT_EQ(db[dblen - r.hlen - 1], 0x01);

        unsigned char aid[64];
        KVRL_PARAM get[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid), KVRL_PARAM_make_end()};
        ASSERT_EQ(EVP_PKEY_CTX_get_params(sc.get(), get), 1);
        const Bytes want_aid = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x06, r.oid_last};
        EXPECT_EQ(Bytes(aid, aid + get[0].return_size), want_aid);

        // A block made here verifies with ours; one changed bit does not.
        Bytes fresh_salt(r.hlen);
        ASSERT_EQ(botan_rng_get(rng.v, fresh_salt.data(), fresh_salt.size()), 0);
        const Bytes theirs = powmod(emsa_pss_shake(r.botan, r.hlen, mhash, fresh_salt), d, n, 256);
        kvrl::own::PkeyCtx vc = ctx_for(ours_pub.get(), false);
        ASSERT_NE(vc, nullptr);
        EXPECT_EQ(EVP_PKEY_verify(vc.get(), theirs.data(), theirs.size(), mhash.data(), mhash.size()), 1)
            << ERR_peek_oldest_code();
        Bytes wrong = mhash;
        wrong[0] ^= 1;
        EXPECT_NE(EVP_PKEY_verify(vc.get(), theirs.data(), theirs.size(), wrong.data(), wrong.size()), 1);
        // A block masked by MGF1 over SHAKE (not RFC 8702's form) fails:
        // the mask generator is SHAKE itself.
        Bytes mgf1_em = emsa_pss_shake(r.botan, r.hlen, mhash, fresh_salt);
        const Bytes hh(mgf1_em.begin() + static_cast<long>(dblen), mgf1_em.end() - 1);
        const Bytes m0 = shake(r.botan, dblen, {hh});
        const Bytes m1 = shake(r.botan, dblen, {hh, Bytes{0, 0, 0, 0}});
        for (size_t i = 0; i < dblen; ++i) {
            mgf1_em[i] ^= m0[i] ^ m1[i];
        }
        mgf1_em[0] &= 0x7F;
        const Bytes mgf1_sig = powmod(mgf1_em, d, n, 256);
        EXPECT_NE(EVP_PKEY_verify(vc.get(), mgf1_sig.data(), mgf1_sig.size(), mhash.data(), mhash.size()), 1);
        ERR_clear_all();

        // MGF1 cannot be named beside a SHAKE digest.
        EXPECT_EQ(ctx_for(ours.get(), true, "SHA2-256"), nullptr);
        ERR_clear_all();
    }
    // SHAKE is PSS-only: PKCS#1 v1.5 with a SHAKE digest is refused.
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_key(nullptr, ours.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign(c.get()), 1);
    KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("pkcs1"), 0),
                      KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHAKE128"), 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), p), 1);
    ERR_clear_all();
}

}  // namespace
