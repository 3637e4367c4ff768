// DSA keys and signatures: the record and its key method, the DER forms
// against fixed bytes and GnuTLS's certtool, the signature value, signing
// and verification against Wycheproof, NIST ACVP, RFC 6979 and Botan,
// key generation and the checks.
#include "test/crypto/ffc/ffc_support.h"

#include <kovrel/dsa.h>

#include "internal/bn.h"
#include "internal/lib_ctx.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ffc_test;

class DsaTest : public FfcTest {
  protected:
    // A context that is not null, so that the built-in path with its
    // nonce settings is taken.
    KVRL_LIB_CTX *libctx() const { return kvrl_lib_ctx_get_concrete(nullptr); }
};

std::string der_of(int (*enc)(const DSA *, unsigned char **), const DSA *dsa) {
    unsigned char *der = nullptr;
    const int n = enc(dsa, &der);
    EXPECT_GT(n, 0);
    const std::string h = n > 0 ? kvrl_test::to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_free(der);
    return h;
}

struct Hooks {
    int inits = 0, finishes = 0, init_answer = 1, signs = 0;
};
Hooks *g_hooks = nullptr;
extern "C" int counting_init(DSA *) {
    ++g_hooks->inits;
    return g_hooks->init_answer;
}
extern "C" int counting_finish(DSA *) {
    ++g_hooks->finishes;
    return 1;
}
extern "C" DSA_SIG *counting_sign(const unsigned char *dgst, int dlen, DSA *dsa) {
    ++g_hooks->signs;
    return kvrl_dsa_do_sign_int(dgst, dlen, dsa, KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr);
}
// An exponentiation whose r is always 0, so every attempt is spent.
extern "C" int zero_power(DSA *, BIGNUM *r, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *, BN_MONT_CTX *) {
    ++g_hooks->signs;
    BN_zero(r);
    return 1;
}

// Random bytes that are always the same, so that a nonce can be drawn
// twice alike.
unsigned char g_fill = 0;
extern "C" int fixed_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    std::memset(buf, g_fill, len);
    return 1;
}

// Every error on the queue, oldest first, as (reason, function); the queue
// is emptied.
std::vector<std::pair<int, std::string>> take_errors() {
    std::vector<std::pair<int, std::string>> all;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (const uint32_t code = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) {
        all.emplace_back(ERR_CODE_REASON(code) & 0xFFF, func != nullptr ? func : "");
    }
    return all;
}

TEST_F(DsaTest, RecordAndKeyMethod) {
    Dsa dsa(DSA_create());
    ASSERT_NE(dsa, nullptr);
    EXPECT_EQ(DSA_check_flag_bits(dsa.get(), 0xFFFF), KVRL_DSA_FLAG_CACHE_MONT_P);
    EXPECT_EQ(dsa->dirty_cnt, 1);
    EXPECT_EQ(DSA_get_prime_bits(dsa.get()), -1);
    EXPECT_EQ(DSA_get_security_strength(dsa.get()), -1);
    EXPECT_EQ(DSA_sig_max_der_size(dsa.get()), -1);
    EXPECT_EQ(DSA_create_for_engine(reinterpret_cast<void *>(1)), nullptr);
    // Unlike DH, every one of p, q and g must be there.
    Bn p = word_bn(23), g = word_bn(2);  // a refused call takes nothing
    EXPECT_EQ(0, DSA_set0_domain_params(dsa.get(), p.get(), nullptr, g.get()));
    ERR_clear_all();
    Hooks hooks;
    g_hooks = &hooks;
    DSA_KEY_METHOD meth = *DSA_builtin_key_method();
    meth.init = counting_init;
    meth.finish = counting_finish;
    // A method whose init refuses is installed all the same, and the call
    // answers 1.
    hooks.init_answer = 0;
    EXPECT_EQ(1, DSA_set_key_method(dsa.get(), &meth));
    EXPECT_EQ(DSA_get_key_method(dsa.get()), &meth);
    EXPECT_EQ(hooks.inits, 1);
    hooks.init_answer = 1;
    EXPECT_EQ(1, DSA_set_key_method(dsa.get(), &meth));
    EXPECT_EQ(hooks.finishes, 1);
    ASSERT_EQ(1, DSA_add_ref(dsa.get()));
    DSA_release(dsa.get());
    EXPECT_EQ(hooks.finishes, 1);
    DSA_release(dsa.release());
    EXPECT_EQ(hooks.finishes, 2);
    hooks.init_answer = 0;
    DSA_set_default_key_method(&meth);
    EXPECT_EQ(DSA_create(), nullptr);
    expect_reason(ERR_LIB_DSA, ERR_R_INIT_FAIL);
    DSA_set_default_key_method(nullptr);
    EXPECT_EQ(DSA_get_default_key_method(), DSA_builtin_key_method());
    g_hooks = nullptr;
}

TEST_F(DsaTest, DerFormsAgainstFixedBytesAndCerttool) {
    // The bytes from pyasn1: the private key, public key and parameters.
    Dsa dsa = dsa_key("17", "0B", "02", "04", "03");
    EXPECT_EQ(der_of(i2d_DSA_private_key, dsa.get()), "301202010002011702010b020102020104020103");
    EXPECT_EQ(der_of(i2d_DSA_public_key, dsa.get()), "300c02010402011702010b020102");
    EXPECT_EQ(der_of(i2d_DSA_params, dsa.get()), "300902011702010b020102");
    Dsa dup(DSA_duplicate_params(dsa.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(der_of(i2d_DSA_params, dup.get()), "300902011702010b020102");
    EXPECT_EQ(DSA_get0_private_bn(dup.get()), nullptr);
    // GnuTLS's traditional private keys read, write back, and pair.
    for (const char *file : {"dsa/certtool_dsa_1024.der", "dsa/certtool_dsa_2048.der", "dsa/certtool_dsa_3072.der"}) {
        const Bytes der = read_vector(file);
        const unsigned char *p = der.data();
        Dsa key(d2i_DSA_private_key(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(key, nullptr) << file;
        EXPECT_EQ(p, der.data() + der.size());
        // Decoding changes no more than creation did.
        EXPECT_EQ(key->dirty_cnt, 1);
        EXPECT_NE(BN_get_flags(DSA_get0_private_bn(key.get()), BN_FLG_CONSTTIME), 0);
        EXPECT_EQ(der_of(i2d_DSA_private_key, key.get()), kvrl_test::to_hex(der)) << file;
        EXPECT_EQ(1, kvrl_dsa_pairwise_check(key.get()));
        int res = 0;
        EXPECT_EQ(1, kvrl_dsa_private_check(key.get(), DSA_get0_private_bn(key.get()), &res));
        EXPECT_EQ(1, kvrl_dsa_public_check(key.get(), DSA_get0_public_bn(key.get()), &res));
        EXPECT_EQ(1, kvrl_dsa_params_check(key.get(), KVRL_DSA_CHECK_QUICK, &res)) << res;
        // The public half and the parameters read back into new keys.
        const std::string pub = der_of(i2d_DSA_public_key, key.get());
        const Bytes pb = unhex(pub);
        p = pb.data();
        Dsa pk(d2i_DSA_public_key(nullptr, &p, static_cast<long>(pb.size())));
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(BN_cmp(DSA_get0_public_bn(pk.get()), DSA_get0_public_bn(key.get())), 0);
        // Truncated encodings are refused.
        for (size_t n = 1; n < der.size(); n += der.size() / 9) {
            p = der.data();
            EXPECT_EQ(d2i_DSA_private_key(nullptr, &p, static_cast<long>(n)), nullptr) << n;
        }
    }
    ERR_clear_all();
}

// certtool reads the private keys we write and writes back the same bytes:
// the RFC 6979 keys, and a key pair generated here on their parameters.
TEST_F(DsaTest, CerttoolReadsTheKeysWeWrite) {
    const auto doc = read_json("dsa/rfc6979_dsa.json");
    for (const char *name : {"A.2.1", "A.2.2"}) {
        const auto &k = doc["keys"][name];
        Dsa given = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str());
        Dsa made = dsa_key(k["p"].str(), k["q"].str(), k["g"].str());
        ASSERT_EQ(1, DSA_make_key_pair(made.get()));
        for (const DSA *key : {given.get(), made.get()}) {
            const Bytes ours = unhex(der_of(i2d_DSA_private_key, key));
            const std::optional<Bytes> back = certtool_rewrites(ours, "-k");
            if (!back) {
                FAIL() << "certtool (gnutls-bin) is not installed";
            }
            EXPECT_EQ(kvrl_test::to_hex(*back), kvrl_test::to_hex(ours)) << name;
        }
    }
}

TEST_F(DsaTest, SignatureValues) {
    Sig sig(DSA_SIG_create());
    ASSERT_NE(sig, nullptr);
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0_values(sig.get(), &r, &s);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(-1, i2d_DSA_SIG_value(sig.get(), nullptr));
    Bn one = word_bn(1);  // a refused call takes nothing
    EXPECT_EQ(0, DSA_SIG_set0_values(sig.get(), one.get(), nullptr));
    ASSERT_EQ(1, DSA_SIG_set0_values(sig.get(), hex_bn("80").release(), word_bn(5).release()));
    // SEQUENCE { INTEGER 0x80 (with its zero byte), INTEGER 5 }.
    EXPECT_EQ(9, i2d_DSA_SIG_value(sig.get(), nullptr));
    unsigned char *der = nullptr;
    ASSERT_EQ(9, i2d_DSA_SIG_value(sig.get(), &der));
    EXPECT_EQ(kvrl_test::to_hex(der, 9),
              "3007020200800201"
              "05");
    unsigned char buf[16];
    unsigned char *at = buf;
    ASSERT_EQ(9, i2d_DSA_SIG_value(sig.get(), &at));
    EXPECT_EQ(at, buf + 9);
    EXPECT_EQ(0, std::memcmp(buf, der, 9));
    // Decoding into a new value and into the caller's.
    const unsigned char *in = der;
    DSA_SIG *made = d2i_DSA_SIG_value(nullptr, &in, 9);
    ASSERT_NE(made, nullptr);
    Sig owned(made);
    EXPECT_EQ(in, der + 9);
    DSA_SIG_get0_values(made, &r, &s);
    EXPECT_EQ(bn_hex(r), "80");
    EXPECT_EQ(bn_hex(s), "05");
    DSA_SIG *mine = sig.get();
    const unsigned char bad[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x02, 0x00, 0x01};  // padded s
    in = bad;
    EXPECT_EQ(d2i_DSA_SIG_value(&mine, &in, sizeof bad), nullptr);
    EXPECT_EQ(mine, sig.get());  // the caller's value stays the caller's
    in = der;
    EXPECT_EQ(d2i_DSA_SIG_value(&mine, &in, -1), nullptr);
    DSA_SIG *fresh = nullptr;
    in = der;
    ASSERT_NE(d2i_DSA_SIG_value(&fresh, &in, 9), nullptr);
    EXPECT_NE(fresh, nullptr);
    DSA_SIG_release(fresh);
    KOVREL_free(der);
    DSA_SIG_release(nullptr);
    // The largest signature of a 256-bit q: two INTEGERs of 33 bytes.
    Dsa dsa = dsa_key("17", std::string(64, 'F'), "02");
    EXPECT_EQ(DSA_sig_max_der_size(dsa.get()), 2 + 2 * (2 + 33));
    Dsa dsa2 = dsa_key("17", "7" + std::string(63, 'F'), "02");
    EXPECT_EQ(DSA_sig_max_der_size(dsa2.get()), 2 + 2 * (2 + 32));
    ERR_clear_all();
}

// Wycheproof DSA: DER signatures (any other encoding refused with -1) and
// IEEE P1363 ones (r || s), over the message's digest; one test per file.
class DsaWycheproof : public DsaTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(DsaWycheproof, Verification) {
    const std::string file = GetParam();
    const bool p1363 = file.find("p1363") != std::string::npos;
    const auto doc = read_json("wycheproof/" + file + ".json");
    int cases = 0;
    for (const auto &tg : doc["testGroups"].array()) {
        const auto &k = tg["publicKey"];
        Dsa dsa = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str());
        const size_t qbytes = static_cast<size_t>(BN_num_bytes(DSA_get0_subgroup_order(dsa.get())));
        const std::string md = tg["sha"].str();
        for (const auto &t : tg["tests"].array()) {
            const Bytes sig = t.hex("sig"), dg = digest(md, t.hex("msg"));
            int got;
            if (!p1363) {
                got = DSA_verify_der(0, dg.data(), static_cast<int>(dg.size()), sig.data(),
                                     static_cast<int>(sig.size()), dsa.get());
            } else if (sig.size() != 2 * qbytes) {
                got = -1;
            } else {
                Sig v(DSA_SIG_create());
                ASSERT_EQ(1, DSA_SIG_set0_values(v.get(), BN_bin2bn(sig.data(), static_cast<int>(qbytes), nullptr),
                                                 BN_bin2bn(sig.data() + qbytes, static_cast<int>(qbytes), nullptr)));
                got = DSA_verify_value(dg.data(), static_cast<int>(dg.size()), v.get(), dsa.get());
            }
            const std::string result = t["result"].str();
            if (result == "valid") {
                EXPECT_EQ(got, 1) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            } else if (result == "invalid") {
                EXPECT_NE(got, 1) << "tcId " << t["tcId"].integer() << " " << t["comment"].str();
            }
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
}

INSTANTIATE_TEST_SUITE_P(Files, DsaWycheproof,
                         ::testing::Values("dsa_2048_224_sha224_test", "dsa_2048_224_sha256_test",
                                           "dsa_2048_256_sha256_test", "dsa_3072_256_sha256_test",
                                           "dsa_2048_224_sha224_p1363_test", "dsa_2048_224_sha256_p1363_test",
                                           "dsa_2048_256_sha256_p1363_test", "dsa_3072_256_sha256_p1363_test"),
                         [](const auto &info) { return std::string(info.param); });

// ACVP SigVer (FIPS 186-4 groups): verification against the expected verdict.
TEST_F(DsaTest, AcvpSignatureVerification) {
    const auto doc = read_json("acvp/dsa_sigver.json");
    for (const auto &tg : doc["testGroups"].array()) {
        for (const auto &t : tg["tests"].array()) {
            Dsa dsa = dsa_key(tg["p"].str(), tg["q"].str(), tg["g"].str(), t["y"].str());
            Sig v(DSA_SIG_create());
            ASSERT_EQ(1, DSA_SIG_set0_values(v.get(), hex_bn(t["r"].str()).release(), hex_bn(t["s"].str()).release()));
            const Bytes dg = digest(tg["hashAlg"].str(), t.hex("message"));
            const int got = DSA_verify_value(dg.data(), static_cast<int>(dg.size()), v.get(), dsa.get());
            EXPECT_EQ(got == 1, t["testPassed"].boolean())
                << "tcId " << t["tcId"].integer() << " " << t["reason"].str() << " got " << got;
            ERR_clear_all();
        }
    }
}

// ACVP SigGen: the server's signatures verify, and ours verify in turn,
// random or deterministic, through the DER front ends.
TEST_F(DsaTest, AcvpSignatureGeneration) {
    const auto doc = read_json("acvp/dsa_siggen.json");
    for (const auto &tg : doc["testGroups"].array()) {
        Dsa dsa = dsa_key(tg["p"].str(), tg["q"].str(), tg["g"].str(), tg["y"].str(), tg["x"].str(), libctx());
        const std::string md = tg["hashAlg"].str();
        for (const auto &t : tg["tests"].array()) {
            const Bytes dg = digest(md, t.hex("message"));
            Sig v(DSA_SIG_create());
            ASSERT_EQ(1, DSA_SIG_set0_values(v.get(), hex_bn(t["r"].str()).release(), hex_bn(t["s"].str()).release()));
            EXPECT_EQ(1, DSA_verify_value(dg.data(), static_cast<int>(dg.size()), v.get(), dsa.get()))
                << "tcId " << t["tcId"].integer();
            for (unsigned nonce : {KVRL_DSA_NONCE_RANDOM, KVRL_DSA_NONCE_DETERMINISTIC}) {
                unsigned char sig[128];
                unsigned int siglen = 0;
                ASSERT_EQ(1, kvrl_dsa_sign_digest(0, dg.data(), static_cast<int>(dg.size()), sig, &siglen, dsa.get(),
                                                  nonce, md.c_str(), nullptr, nullptr));
                EXPECT_EQ(1, DSA_verify_der(0, dg.data(), static_cast<int>(dg.size()), sig, static_cast<int>(siglen),
                                            dsa.get()))
                    << "tcId " << t["tcId"].integer() << " nonce " << nonce;
            }
        }
    }
}

// ACVP KeyGen: y = g^x mod p for the given x; and our own keys pass the
// private, public and pair-wise checks.
TEST_F(DsaTest, AcvpKeyGeneration) {
    const auto doc = read_json("acvp/dsa_keygen.json");
    for (const auto &tg : doc["testGroups"].array()) {
        Dsa dsa = dsa_key(tg["p"].str(), tg["q"].str(), tg["g"].str());
        for (const auto &t : tg["tests"].array()) {
            Bn y(BN_new()), x = hex_bn(t["x"].str());
            ASSERT_EQ(1, kvrl_dsa_compute_public_value(ctx_.get(), dsa.get(), x.get(), y.get()));
            EXPECT_EQ(bn_hex(y.get()), bn_hex(hex_bn(t["y"].str()).get())) << "tcId " << t["tcId"].integer();
        }
        ASSERT_EQ(1, DSA_make_key_pair(dsa.get()));
        int res = 0;
        const BIGNUM *priv = DSA_get0_private_bn(dsa.get());
        EXPECT_EQ(1, kvrl_dsa_private_check(dsa.get(), priv, &res));
        EXPECT_EQ(1, kvrl_dsa_public_check(dsa.get(), DSA_get0_public_bn(dsa.get()), &res));
        EXPECT_EQ(1, kvrl_dsa_pairwise_check(dsa.get()));
        // A second generation draws a new x into the same number.
        const BIGNUM *held = priv;
        Bn before = dup_bn(priv);
        ASSERT_EQ(1, DSA_make_key_pair(dsa.get()));
        EXPECT_EQ(DSA_get0_private_bn(dsa.get()), held);
        EXPECT_NE(BN_cmp(before.get(), held), 0);
        EXPECT_EQ(1, kvrl_dsa_pairwise_check(dsa.get()));
    }
}

// RFC 6979 A.2.1 and A.2.2: deterministic signatures, byte for byte.
TEST_F(DsaTest, Rfc6979DeterministicSignatures) {
    const auto doc = read_json("dsa/rfc6979_dsa.json");
    for (const auto &c : doc["signatures"].array()) {
        const auto &k = doc["keys"][c["key"].str()];
        Dsa dsa = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str(), libctx());
        const std::string msg = c["message"].str();
        const Bytes dg = digest(c["digest"].str(), Bytes(msg.begin(), msg.end()));
        unsigned char sig[128];
        unsigned int siglen = 0;
        ASSERT_EQ(1, kvrl_dsa_sign_digest(0, dg.data(), static_cast<int>(dg.size()), sig, &siglen, dsa.get(),
                                          KVRL_DSA_NONCE_DETERMINISTIC, c["digest"].str().c_str(), nullptr, nullptr));
        EXPECT_EQ(kvrl_test::to_hex(sig, siglen), kvrl_test::to_hex(c.hex("der")))
            << c["key"].str() << " " << c["digest"].str() << " " << msg;
        EXPECT_EQ(1,
                  DSA_verify_der(0, dg.data(), static_cast<int>(dg.size()), sig, static_cast<int>(siglen), dsa.get()));
    }
}

// Botan's (deterministic) signatures over GnuTLS's keys verify here, and
// ours over the same keys are the same bytes.
TEST_F(DsaTest, PeerKeysAndSignatures) {
    const Bytes msg = read_vector("dsa/peer_message.txt");
    const struct {
        const char *key, *sig, *digest;
    } rows[] = {{"dsa/certtool_dsa_1024.der", "dsa/botan_dsa1024_SHA1.sig", "SHA1"},
                {"dsa/certtool_dsa_2048.der", "dsa/botan_dsa2048_SHA256.sig", "SHA256"},
                {"dsa/certtool_dsa_3072.der", "dsa/botan_dsa3072_SHA256.sig", "SHA256"}};
    for (const auto &r : rows) {
        const Bytes der = read_vector(r.key), sig = read_vector(r.sig);
        const unsigned char *p = der.data();
        Dsa dsa(d2i_DSA_private_key(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(dsa, nullptr);
        kvrl_dsa_set_libctx(dsa.get(), libctx());
        const Bytes dg = digest(r.digest, msg);
        EXPECT_EQ(1, DSA_verify_der(0, dg.data(), static_cast<int>(dg.size()), sig.data(), static_cast<int>(sig.size()),
                                    dsa.get()))
            << r.sig;
        unsigned char ours[128];
        unsigned int n = 0;
        ASSERT_EQ(1, kvrl_dsa_sign_digest(0, dg.data(), static_cast<int>(dg.size()), ours, &n, dsa.get(),
                                          KVRL_DSA_NONCE_DETERMINISTIC, r.digest, nullptr, nullptr));
        EXPECT_EQ(Bytes(ours, ours + n), sig) << r.sig;
    }
}

TEST_F(DsaTest, SigningAndVerificationEdges) {
    const auto doc = read_json("dsa/rfc6979_dsa.json");
    const auto &k = doc["keys"]["A.2.2"];
    Dsa dsa = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str(), libctx());
    // Without a buffer: the largest size, nothing signed.
    unsigned int siglen = 0;
    ASSERT_EQ(1, kvrl_dsa_sign_digest(0, nullptr, 0, nullptr, &siglen, dsa.get(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<int>(siglen), DSA_sig_max_der_size(dsa.get()));
    // A 64-byte digest is cut to q's 32 bytes, signing and verifying.
    const Bytes long_dg = digest("SHA512", Bytes{'x'});
    unsigned char sig[128], sig2[128];
    unsigned int n1 = 0, n2 = 0;
    ASSERT_EQ(1, kvrl_dsa_sign_digest(0, long_dg.data(), 64, sig, &n1, dsa.get(), KVRL_DSA_NONCE_DETERMINISTIC,
                                      "SHA512", nullptr, nullptr));
    EXPECT_EQ(1, DSA_verify_der(0, long_dg.data(), 32, sig, static_cast<int>(n1), dsa.get()));
    EXPECT_EQ(1, DSA_verify_der(0, long_dg.data(), 64, sig, static_cast<int>(n1), dsa.get()));
    // Deterministic twice: the same bytes; random twice: others.
    ASSERT_EQ(1, kvrl_dsa_sign_digest(0, long_dg.data(), 64, sig2, &n2, dsa.get(), KVRL_DSA_NONCE_DETERMINISTIC,
                                      "SHA512", nullptr, nullptr));
    EXPECT_EQ(Bytes(sig, sig + n1), Bytes(sig2, sig2 + n2));
    ASSERT_EQ(1, DSA_sign_der(0, long_dg.data(), 64, sig, &n1, dsa.get()));
    ASSERT_EQ(1, DSA_sign_der(0, long_dg.data(), 64, sig2, &n2, dsa.get()));
    EXPECT_NE(Bytes(sig, sig + n1), Bytes(sig2, sig2 + n2));
    // The nonce is drawn from the whole digest, m from its first 32 bytes:
    // r is g^k mod p mod q for the k of all 64 bytes.  The random bytes are
    // a fill for which the nonces of both the whole and the cut digest are
    // taken at once, so that only the digest tells them apart.
    {
        const BIGNUM *q = DSA_get0_subgroup_order(dsa.get()), *x = DSA_get0_private_bn(dsa.get());
        Bn k(BN_new()), k_cut(BN_new()), want(BN_new());
        Ctx ctx(BN_CTX_new());
        kvrl_bn_set_sources(fixed_random, nullptr);
        bool both = false;
        for (g_fill = 1; g_fill != 0 && !both; ++g_fill) {
            both = kvrl_bn_gen_dsa_nonce_fixed_top(k_cut.get(), q, x, long_dg.data(), 32, ctx.get()) == 1 &&
                   kvrl_bn_gen_dsa_nonce_fixed_top(k.get(), q, x, long_dg.data(), 64, ctx.get()) == 1;
        }
        --g_fill;
        ERR_clear_all();
        Sig whole(
            kvrl_dsa_do_sign_int(long_dg.data(), 64, dsa.get(), KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr));
        kvrl_bn_set_sources(nullptr, nullptr);
        ASSERT_TRUE(both);
        ASSERT_NE(whole, nullptr);
        bn_correct_top(k.get());
        ASSERT_EQ(1,
                  BN_mod_exp(want.get(), DSA_get0_generator(dsa.get()), k.get(), DSA_get0_prime(dsa.get()), ctx.get()));
        ASSERT_EQ(1, BN_nnmod(want.get(), want.get(), q, ctx.get()));
        EXPECT_EQ(BN_cmp(whole->r, want.get()), 0);
        EXPECT_EQ(1, DSA_verify_value(long_dg.data(), 64, whole.get(), dsa.get()));
    }
    // A leading zero added to r: decoded, refused as not DER (-1).
    Bytes padded = {0x30, static_cast<unsigned char>(sig[1] + 1), 0x02, static_cast<unsigned char>(sig[3] + 1), 0x00};
    padded.insert(padded.end(), sig + 4, sig + n1);
    EXPECT_EQ(-1, DSA_verify_der(0, long_dg.data(), 64, padded.data(), static_cast<int>(padded.size()), dsa.get()));
    Bytes trailing(sig, sig + n1);
    trailing.push_back(0);
    EXPECT_EQ(-1, DSA_verify_der(0, long_dg.data(), 64, trailing.data(), static_cast<int>(trailing.size()), dsa.get()));
    ERR_clear_all();
    // r = 0 and s = q: invalid, no error.
    const BIGNUM *q = DSA_get0_subgroup_order(dsa.get());
    Sig zero(DSA_SIG_create()), atq(DSA_SIG_create());
    ASSERT_EQ(1, DSA_SIG_set0_values(zero.get(), word_bn(0).release(), word_bn(1).release()));
    ASSERT_EQ(1, DSA_SIG_set0_values(atq.get(), word_bn(1).release(), dup_bn(q).release()));
    EXPECT_EQ(0, DSA_verify_value(long_dg.data(), 32, zero.get(), dsa.get()));
    EXPECT_EQ(0, DSA_verify_value(long_dg.data(), 32, atq.get(), dsa.get()));
    expect_no_error();
    // q of 112 bits cannot sign; q of 192 bits cannot verify.
    Dsa small = dsa_key(k["p"].str(), std::string(28, 'F'), k["g"].str(), k["y"].str(), "05", libctx());
    EXPECT_EQ(0, kvrl_dsa_sign_digest(0, long_dg.data(), 32, sig, &n1, small.get(), 0, nullptr, nullptr, nullptr));
    expect_reason(ERR_LIB_DSA, ERR_R_BN_LIB);
    Dsa q192 = dsa_key(k["p"].str(), std::string(48, 'F'), k["g"].str(), k["y"].str());
    EXPECT_EQ(-1, DSA_verify_value(long_dg.data(), 32, atq.get(), q192.get()));
    expect_reason(ERR_LIB_DSA, DSA_R_BAD_Q_VALUE);
    // Missing parts.
    Dsa nokey = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str());
    EXPECT_EQ(nullptr, kvrl_dsa_do_sign_int(long_dg.data(), 32, nokey.get(), 0, nullptr, nullptr, nullptr));
    expect_reason(ERR_LIB_DSA, DSA_R_MISSING_PRIVATE_KEY);
    Dsa empty(DSA_create());
    EXPECT_EQ(nullptr, DSA_sign_value(long_dg.data(), 32, empty.get()));
    expect_reason(ERR_LIB_DSA, DSA_R_MISSING_PARAMETERS);
    EXPECT_EQ(-1, DSA_verify_value(long_dg.data(), 32, atq.get(), empty.get()));
    expect_reason(ERR_LIB_DSA, DSA_R_MISSING_PARAMETERS);
    // A key whose method is not the default signs through its method, even
    // when a deterministic nonce is asked for.
    Hooks hooks;
    g_hooks = &hooks;
    DSA_KEY_METHOD meth = *DSA_builtin_key_method();
    meth.dsa_do_sign = counting_sign;
    ASSERT_EQ(1, DSA_set_key_method(dsa.get(), &meth));
    ASSERT_EQ(1, kvrl_dsa_sign_digest(0, long_dg.data(), 32, sig, &n1, dsa.get(), KVRL_DSA_NONCE_DETERMINISTIC,
                                      "SHA512", nullptr, nullptr));
    EXPECT_EQ(hooks.signs, 1);
    EXPECT_EQ(1, DSA_verify_der(0, long_dg.data(), 32, sig, static_cast<int>(n1), dsa.get()));
    // A method whose r is always 0 is tried ten times, then "too many
    // retries".
    hooks.signs = 0;
    meth = *DSA_builtin_key_method();
    meth.bn_mod_exp = zero_power;
    ASSERT_EQ(1, DSA_set_key_method(dsa.get(), &meth));
    EXPECT_EQ(nullptr, kvrl_dsa_do_sign_int(long_dg.data(), 32, dsa.get(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(hooks.signs, KVRL_DSA_MAX_SIGN_ATTEMPTS);
    expect_reason(ERR_LIB_DSA, DSA_R_TOO_MANY_RETRIES);
    ASSERT_EQ(1, DSA_set_key_method(dsa.get(), DSA_builtin_key_method()));
    g_hooks = nullptr;
    // The sign set-up on its own, through the method.
    BIGNUM *kinv = nullptr, *r = nullptr;
    ASSERT_EQ(1, DSA_prepare_signature(dsa.get(), nullptr, &kinv, &r));
    EXPECT_LT(BN_cmp(r, q), 0);
    EXPECT_LT(BN_cmp(kinv, q), 0);
    BN_clear_free(kinv);
    BN_free(r);
    ASSERT_EQ(1, DSA_set_key_method(dsa.get(), DSA_builtin_key_method()));
    // A key on the default method signs with the nonce asked for, even when
    // the default is not the built-in method.
    Hooks counted;
    g_hooks = &counted;
    meth = *DSA_builtin_key_method();
    meth.dsa_do_sign = counting_sign;
    DSA_set_default_key_method(&meth);
    Dsa on_default = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str(), libctx());
    Bytes one, two;
    for (Bytes *out : {&one, &two}) {
        unsigned int n = 0;
        out->resize(128);
        ASSERT_EQ(1, kvrl_dsa_sign_digest(0, long_dg.data(), 32, out->data(), &n, on_default.get(),
                                          KVRL_DSA_NONCE_DETERMINISTIC, "SHA256", nullptr, nullptr));
        out->resize(n);
    }
    DSA_set_default_key_method(nullptr);
    EXPECT_EQ(counted.signs, 0);
    EXPECT_EQ(one, two);
    g_hooks = nullptr;
    // A sign set-up that refuses fails the signing with "BN lib" on top of
    // its own reason.
    Dsa negative_g = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str(), libctx());
    BN_set_negative(negative_g->params.g, 1);
    EXPECT_EQ(nullptr, kvrl_dsa_do_sign_int(long_dg.data(), 32, negative_g.get(), 0, nullptr, nullptr, nullptr));
    const std::vector<std::pair<int, std::string>> want = {{DSA_R_INVALID_PARAMETERS, "dsa_sign_setup"},
                                                           {ERR_R_BN_LIB & 0xFFF, "kvrl_dsa_do_sign_int"}};
    EXPECT_EQ(take_errors(), want);
    // Verifying with no public value is an error of the exponentiation.
    Dsa no_pub = dsa_key(k["p"].str(), k["q"].str(), k["g"].str());
    ASSERT_EQ(1, DSA_SIG_set0_values(zero.get(), word_bn(1).release(), word_bn(1).release()));
    EXPECT_EQ(-1, DSA_verify_value(long_dg.data(), 32, zero.get(), no_pub.get()));
    expect_reason(ERR_LIB_DSA, ERR_R_BN_LIB);
    // Without q there is no size to tell: 0, not -1 read as a length.
    unsigned int no_size = 77;
    EXPECT_EQ(1, kvrl_dsa_sign_digest(0, nullptr, 0, nullptr, &no_size, empty.get(), 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(no_size, 0u);
}

TEST_F(DsaTest, ParameterGenerationAndChecks) {
    // The older call form: 1024 bits with no seed is FIPS 186-2 (q of 160
    // bits, SHA-1) ... at the smallest size, 512, for time.
    Dsa dsa(DSA_create());
    int counter = -2;
    unsigned long h = 0;
    ASSERT_EQ(1, DSA_make_parameters(dsa.get(), 512, nullptr, 0, &counter, &h, nullptr));
    EXPECT_EQ(DSA_get_prime_bits(dsa.get()), 512);
    EXPECT_EQ(BN_num_bits(DSA_get0_subgroup_order(dsa.get())), 160);
    EXPECT_NE(dsa->params.flags & FFC_FLAG_VALIDATE_LEGACY, 0u);
    EXPECT_EQ(counter, dsa->params.pcounter);
    EXPECT_GE(h, 2u);
    int res = 0;
    EXPECT_EQ(1, kvrl_dsa_params_check(dsa.get(), KVRL_DSA_CHECK_QUICK, &res)) << res;
    EXPECT_GT(kvrl_dsa_params_check(dsa.get(), KVRL_DSA_CHECK_FULL, &res), 0) << res;
    ASSERT_EQ(1, DSA_make_key_pair(dsa.get()));
    EXPECT_EQ(1, kvrl_dsa_pairwise_check(dsa.get()));
    // A second key pair is drawn into the numbers the key holds.
    BIGNUM *x = dsa->priv_key, *y = dsa->pub_key;
    const Bn old_x = dup_bn(x), old_y = dup_bn(y);
    ASSERT_EQ(1, DSA_make_key_pair(dsa.get()));
    EXPECT_EQ(dsa->priv_key, x);
    EXPECT_EQ(dsa->pub_key, y);
    EXPECT_NE(BN_cmp(x, old_x.get()), 0);
    EXPECT_NE(BN_cmp(y, old_y.get()), 0);
    EXPECT_EQ(1, kvrl_dsa_pairwise_check(dsa.get()));
    // Without parameters the validation refuses, and key generation adds
    // no reason of its own.
    Dsa bare(DSA_create());
    EXPECT_EQ(0, DSA_make_key_pair(bare.get()));
    expect_no_error();
    // A seed longer than 20 bytes selects FIPS 186-4 (N = 160 below 2048
    // bits) and is kept; the first of these seeds to give a prime q is used.
    Bytes seed(32, 0x5A);
    int made = 0;
    for (int attempt = 0; attempt < 400 && made == 0; ++attempt) {
        seed[0] = static_cast<uint8_t>(attempt);
        seed[1] = static_cast<uint8_t>(attempt >> 8);
        dsa.reset(DSA_create());
        made = DSA_make_parameters(dsa.get(), 1024, seed.data(), 32, &counter, &h, nullptr);
        ERR_clear_all();
    }
    ASSERT_EQ(made, 1);
    EXPECT_EQ(BN_num_bits(DSA_get0_subgroup_order(dsa.get())), 160);
    EXPECT_EQ(dsa->params.flags & FFC_FLAG_VALIDATE_LEGACY, 0u);
    EXPECT_EQ(Bytes(dsa->params.seed, dsa->params.seed + dsa->params.seedlen), seed);
    EXPECT_EQ(counter, dsa->params.pcounter);
    // The pre-check: q as long as p.
    Dsa wide = dsa_key("F7", "F1", "02");
    EXPECT_EQ(0, kvrl_dsa_params_check(wide.get(), KVRL_DSA_CHECK_QUICK, &res));
    EXPECT_EQ(res, FFC_FAULT_P_Q_UNPAIRED);
    expect_reason(ERR_LIB_DSA, DSA_R_BAD_Q_VALUE);
    EXPECT_EQ(0, kvrl_dsa_private_check(wide.get(), BN_value_one(), &res));
    expect_reason(ERR_LIB_DSA, DSA_R_BAD_Q_VALUE);
    // x = q is too large.
    const auto doc = read_json("dsa/rfc6979_dsa.json");
    const auto &k = doc["keys"]["A.2.1"];
    Dsa key = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str());
    EXPECT_EQ(0, kvrl_dsa_private_check(key.get(), DSA_get0_subgroup_order(key.get()), &res));
    EXPECT_EQ(res, FFC_KEY_FAULT_PRIV_TOO_LARGE);
    EXPECT_EQ(1, kvrl_dsa_public_partial_check(key.get(), DSA_get0_public_bn(key.get()), &res));
    EXPECT_EQ(0, kvrl_dsa_public_check(key.get(), BN_value_one(), &res));
    // A wrong public value fails the pair-wise check.
    Dsa wrong = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), "04", k["x"].str());
    EXPECT_EQ(0, kvrl_dsa_pairwise_check(wrong.get()));
    // A composite p = 3 P whose g has order q modulo it (g = g0 mod P, 1 mod
    // 3): the quick check passes, the full check finds p composite.
    const Bn P = hex_bn(k["p"].str()), g0 = hex_bn(k["g"].str());
    const BN_ULONG gm3 = BN_mod_word(g0.get(), 3), pm3 = BN_mod_word(P.get(), 3);
    const BN_ULONG t = ((1 + 3 - gm3) % 3) * pm3 % 3;  // pm3 is its own inverse modulo 3
    Bn p3 = dup_bn(P.get()), g3 = dup_bn(P.get());
    ASSERT_TRUE(BN_mul_word(p3.get(), 3));
    ASSERT_TRUE(BN_mul_word(g3.get(), t));
    ASSERT_TRUE(BN_add(g3.get(), g3.get(), g0.get()));
    Dsa comp = dsa_key(bn_hex(p3.get()), k["q"].str(), bn_hex(g3.get()));
    EXPECT_EQ(1, kvrl_dsa_params_check(comp.get(), KVRL_DSA_CHECK_QUICK, &res)) << res;
    EXPECT_EQ(0, kvrl_dsa_params_check(comp.get(), KVRL_DSA_CHECK_FULL, &res));
    expect_reason(ERR_LIB_DSA, DSA_R_P_NOT_PRIME);
}

TEST_F(DsaTest, ConvertToDh) {
    const auto doc = read_json("dsa/rfc6979_dsa.json");
    const auto &k = doc["keys"]["A.2.1"];
    Dsa params = dsa_key(k["p"].str(), k["q"].str(), k["g"].str());
    Dh dh(DSA_convert_to_DH(params.get()));
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(BN_cmp(DH_get0_subgroup_order(dh.get()), DSA_get0_subgroup_order(params.get())), 0);
    EXPECT_EQ(DH_get0_public_bn(dh.get()), nullptr);
    Dsa full = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), k["y"].str(), k["x"].str());
    Dh dh2(DSA_convert_to_DH(full.get()));
    ASSERT_NE(dh2, nullptr);
    EXPECT_EQ(BN_cmp(DH_get0_private_bn(dh2.get()), DSA_get0_private_bn(full.get())), 0);
    EXPECT_EQ(1, kvrl_dh_pairwise_check(dh2.get(), 0));
    Dsa only_priv = dsa_key(k["p"].str(), k["q"].str(), k["g"].str(), "", k["x"].str());
    EXPECT_EQ(DSA_convert_to_DH(only_priv.get()), nullptr);
}

}  // namespace
