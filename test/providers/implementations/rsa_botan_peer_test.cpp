// RSA encryption against Botan (its C interface), both ways, through EVP
// by name: what Botan encrypts we decrypt and what we encrypt Botan
// decrypts, with PKCS#1 v1.5, OAEP over several digest pairs with and
// without a label, and raw RSA, on a two-prime key both sides hold.
#include "test/providers/implementations/rsa_keys.h"

#include <botan/ffi.h>

#include <cstring>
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

}  // namespace
