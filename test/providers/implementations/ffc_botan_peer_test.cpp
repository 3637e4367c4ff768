// DSA and DH against Botan (its C interface), both ways: a Botan DSA
// signature verifies through EVP and ours verifies with Botan, on keys of
// both 2048-bit Wycheproof parameter sets; a DH secret of ours and of
// Botan's agree in ffdhe2048 and in the RFC 5114 2048/256 group.
#include "test/providers/implementations/ffc_keys.h"

#include <botan/ffi.h>

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;
using namespace kvrl_test::ffc;

// Checks DSA signatures and DH secrets by giving EVP and Botan the same numbers. Keys are
// generated through EVP, read out as hex and loaded into Botan as big integers; signatures, public
// values and secrets then cross over as bytes. Botan's calls return 0 on success where EVP's
// return 1, so the two kinds of assertion compare with different values.
class FfcBotanPeer : public PkeyTest {};

// Botan's objects, released with their destroy calls.
template <class T, int (*Destroy)(T)>
struct Held {
    // Filled through its address by Botan's init, load and create calls. If an assertion ends the
    // test before that, it is still null and the destructor skips the destroy call.
    T v = nullptr;
    Held() = default;
    // A copy would hold the same handle and destroy it a second time.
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
using SignOp = Held<botan_pk_op_sign_t, botan_pk_op_sign_destroy>;
using VerifyOp = Held<botan_pk_op_verify_t, botan_pk_op_verify_destroy>;
using KaOp = Held<botan_pk_op_ka_t, botan_pk_op_key_agreement_destroy>;

// Takes bare hex digits; the 0x prefix makes Botan read them as hexadecimal, not decimal. Use it
// once per holder, since a second init would overwrite the handle and leak the first number.
void set_hex(Mp &mp, const std::string &hex) {
    ASSERT_EQ(botan_mp_init(&mp.v), 0);
    ASSERT_EQ(botan_mp_set_from_str(mp.v, ("0x" + hex).c_str()), 0);
}

// Pads an odd number of digits on the left so that the value stays the same: "fff" becomes "0fff",
// the bytes 0f ff.
Bytes from_hex_be(const std::string &hex) { return kvrl_test::from_hex(hex.size() % 2 != 0 ? "0" + hex : hex); }

TEST_F(FfcBotanPeer, DsaSignaturesBothWays) {
    const struct {
        const char *file, *botan_hash, *digest;
    } rows[] = {{"wycheproof/dsa_2048_224_sha224_test.json", "EMSA1(SHA-224)", "SHA2-224"},
                {"wycheproof/dsa_2048_256_sha256_test.json", "EMSA1(SHA-256)", "SHA2-256"}};
    Rng rng;
    ASSERT_EQ(botan_rng_init(&rng.v, "system"), 0);
    const Bytes msg = {'p', 'e', 'e', 'r', 's', ' ', 'a', 'g', 'r', 'e', 'e'};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        const Json doc = Json::parse_file(vector_path(r.file));
        // Only the domain parameters come from the vector file. The key pair is generated afresh
        // on them, so no signature can be compared with a stored one.
        const Json &k = doc["testGroups"][0]["publicKey"];
        Key domain = import_pqg("DSA", k["p"].str(), k["q"].str(), k["g"].str());
        ASSERT_NE(domain, nullptr);
        Key ours = generate_on(domain.get());
        ASSERT_NE(ours, nullptr);
        Key ours_pub = public_only(ours.get());
        ASSERT_NE(ours_pub, nullptr);

        Mp p, q, g, x, y;
        set_hex(p, hex_param(ours.get(), "p"));
        set_hex(q, hex_param(ours.get(), "q"));
        set_hex(g, hex_param(ours.get(), "g"));
        set_hex(x, hex_param(ours.get(), "priv"));
        set_hex(y, hex_param(ours.get(), "pub"));
        Priv bpriv;
        Pub bpub;
        ASSERT_EQ(botan_privkey_load_dsa(&bpriv.v, p.v, q.v, g.v, x.v), 0);
        ASSERT_EQ(botan_pubkey_load_dsa(&bpub.v, p.v, q.v, g.v, y.v), 0);

        // Botan signs, we verify.
        SignOp sign;
        // EVP's DSA signatures are a DER sequence of r and s, so Botan is told to use that form in
        // place of its plain concatenation.
        ASSERT_EQ(botan_pk_op_sign_create(&sign.v, bpriv.v, r.botan_hash, BOTAN_PUBKEY_DER_FORMAT_SIGNATURE), 0);
        ASSERT_EQ(botan_pk_op_sign_update(sign.v, msg.data(), msg.size()), 0);
        // With a 256-bit q, r and s take at most 35 bytes each in DER, 72 with the outer header,
        // so 128 is enough. The DER length varies, hence the trim to what was written.
        Bytes bsig(128);
        size_t blen = bsig.size();
        ASSERT_EQ(botan_pk_op_sign_finish(sign.v, rng.v, bsig.data(), &blen), 0);
        bsig.resize(blen);
        MdCtx v(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestVerifyInit_by_name(v.get(), nullptr, r.digest, nullptr, nullptr, ours_pub.get(), nullptr),
                  1);
        EXPECT_EQ(EVP_DigestVerify(v.get(), bsig.data(), bsig.size(), msg.data(), msg.size()), 1);

        // We sign (random and deterministic nonces), Botan verifies.
        for (unsigned nonce : {0u, 1u}) {
            // A verifier can't see how the nonce was chosen, so both settings must pass the same
            // Botan check.
            const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
            MdCtx s(EVP_MD_CTX_new());
            ASSERT_EQ(EVP_DigestSignInit_by_name(s.get(), nullptr, r.digest, nullptr, nullptr, ours.get(), params), 1);
            Bytes sig(128);
            size_t len = sig.size();
            ASSERT_EQ(EVP_DigestSign(s.get(), sig.data(), &len, msg.data(), msg.size()), 1);
            sig.resize(len);
            VerifyOp verify;
            ASSERT_EQ(botan_pk_op_verify_create(&verify.v, bpub.v, r.botan_hash, BOTAN_PUBKEY_DER_FORMAT_SIGNATURE), 0);
            ASSERT_EQ(botan_pk_op_verify_update(verify.v, msg.data(), msg.size()), 0);
            EXPECT_EQ(botan_pk_op_verify_finish(verify.v, sig.data(), sig.size()), 0) << "nonce " << nonce;
            // Flips one bit in the middle, at index 35 of a 70-byte signature. That may break the
            // DER or change a number, so the check below accepts any nonzero code.
            sig[sig.size() / 2] ^= 1;
            VerifyOp reject;
            ASSERT_EQ(botan_pk_op_verify_create(&reject.v, bpub.v, r.botan_hash, BOTAN_PUBKEY_DER_FORMAT_SIGNATURE), 0);
            ASSERT_EQ(botan_pk_op_verify_update(reject.v, msg.data(), msg.size()), 0);
            EXPECT_NE(botan_pk_op_verify_finish(reject.v, sig.data(), sig.size()), 0);
        }
    }
}

TEST_F(FfcBotanPeer, DhSecretsAgree) {
    // Botan is given p and g as numbers: the groups' names are ours.
    const char *const groups[] = {"ffdhe2048", "dh_2048_256"};
    Rng rng;
    ASSERT_EQ(botan_rng_init(&rng.v, "system"), 0);
    for (const char *grp : groups) {
        SCOPED_TRACE(grp);
        Key ours = group_key("DH", grp);
        ASSERT_NE(ours, nullptr);
        Mp p, g, x;
        set_hex(p, hex_param(ours.get(), "p"));
        set_hex(g, hex_param(ours.get(), "g"));
        // Botan's private value: a fresh key of ours, so that it lies in
        // the group's range for either side.
        Key theirs_numbers = group_key("DH", grp);
        ASSERT_NE(theirs_numbers, nullptr);
        // Only the private number crosses over; Botan computes the matching public value itself,
        // and that value becomes our peer below.
        set_hex(x, hex_param(theirs_numbers.get(), "priv"));
        Priv bkey;
        ASSERT_EQ(botan_privkey_load_dh(&bkey.v, p.v, g.v, x.v), 0);
        // Larger than needed, as a 2048-bit p gives a public value of at most 256 bytes; blen
        // returns the size used.
        Bytes bpub(1024);
        size_t blen = bpub.size();
        ASSERT_EQ(botan_pk_op_key_agreement_export_public(bkey.v, bpub.data(), &blen), 0);
        bpub.resize(blen);

        // Botan's public value as our peer.
        Key peer = import("DH", {{{"pub", kvrl_test::to_hex(bpub)}}, {{"group", grp}}});
        ASSERT_NE(peer, nullptr);
        // Without padding, a secret whose top byte is zero would come out as 255 bytes against
        // Botan's 256, and the comparison would fail in about one run of 256.
        int pad = 1;
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, ours.get(), nullptr));
        const KVRL_PARAM params[] = {KVRL_PARAM_make_int("pad", &pad), KVRL_PARAM_make_end()};
        ASSERT_EQ(EVP_PKEY_derive_init_ex(c.get(), params), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer_ex(c.get(), peer.get(), 1), 1);
        Bytes z(256);
        size_t zlen = z.size();
        ASSERT_EQ(EVP_PKEY_derive(c.get(), z.data(), &zlen), 1);
        z.resize(zlen);

        KaOp ka;
        // "Raw" applies no KDF, so the output is the shared secret itself and can be compared with
        // z directly.
        ASSERT_EQ(botan_pk_op_key_agreement_create(&ka.v, bkey.v, "Raw", 0), 0);
        // Botan takes the other side's public value as big-endian bytes, not as a number object,
        // so the hex is converted here.
        const Bytes our_pub = from_hex_be(hex_param(ours.get(), "pub"));
        Bytes bz(512);
        size_t bzlen = bz.size();
        ASSERT_EQ(botan_pk_op_key_agreement(ka.v, bz.data(), &bzlen, our_pub.data(), our_pub.size(), nullptr, 0), 0);
        bz.resize(bzlen);
        // Botan pads its secret to the size of p, as "pad" does here.
        EXPECT_EQ(z, bz);
    }
}

}  // namespace
