// DH keys: the record and its key method, the named groups, the DER forms
// (PKCS #3 and X9.42, RFC 3279 2.3.3) against fixed bytes and GnuTLS's
// certtool, key generation, the shared secret against NIST's KAS-FFC and
// safe-prime vectors, the octet form of public values, the checks and the
// X9.42 key derivation of RFC 2631.
#include "test/crypto/ffc/ffc_support.h"

#include <kovrel/objects.h>

#include <cstring>
#include <string>

namespace {

using namespace ffc_test;

class DhTest : public FfcTest {};

const FFC_NAMED_GROUP *group(const char *name) { return kvrl_ffc_named_group_by_name(name); }

Dh group_key(const char *name) {
    const FFC_NAMED_GROUP *g = group(name);
    Dh dh(kvrl_dh_new_by_nid_ex(nullptr, g->uid));
    EXPECT_NE(dh, nullptr) << name;
    return dh;
}

// Key methods with hooks that count and answer as told.
struct Hooks {
    int inits = 0, finishes = 0, init_answer = 1;
    const unsigned char *secret = nullptr;
    int secret_len = 0;
};
Hooks *g_hooks = nullptr;

extern "C" int counting_init(DH *) {
    ++g_hooks->inits;
    return g_hooks->init_answer;
}
extern "C" int counting_finish(DH *) {
    ++g_hooks->finishes;
    return 1;
}
extern "C" int fixed_secret(unsigned char *key, const BIGNUM *, DH *) {
    std::memcpy(key, g_hooks->secret, static_cast<size_t>(g_hooks->secret_len));
    return g_hooks->secret_len;
}
extern "C" int exp_gives_one(const DH *, BIGNUM *r, const BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *,
                             BN_MONT_CTX *) {
    return BN_set_word(r, 1);
}

TEST_F(DhTest, RecordAndKeyMethod) {
    Dh dh(DH_create());
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(DH_get_key_method(dh.get()), DH_builtin_key_method());
    EXPECT_EQ(DH_check_flag_bits(dh.get(), 0xFFFF), KVRL_DH_FLAG_CACHE_MONT_P | KVRL_DH_FLAG_METHOD);
    EXPECT_EQ(dh->dirty_cnt, 1);
    EXPECT_EQ(DH_get_prime_bits(dh.get()), -1);
    EXPECT_EQ(DH_get_prime_bytes(dh.get()), -1);
    EXPECT_EQ(DH_get_security_strength(dh.get()), -1);
    EXPECT_EQ(DH_create_for_engine(reinterpret_cast<void *>(1)), nullptr);
    Hooks hooks;
    g_hooks = &hooks;
    DH_KEY_METHOD meth = *DH_builtin_key_method();
    meth.init = counting_init;
    meth.finish = counting_finish;
    // An init that refuses is not reported; the key keeps the method.
    hooks.init_answer = 0;
    EXPECT_EQ(1, DH_set_key_method(dh.get(), &meth));
    EXPECT_EQ(hooks.inits, 1);
    EXPECT_EQ(DH_get_key_method(dh.get()), &meth);
    hooks.init_answer = 1;
    EXPECT_EQ(1, DH_set_key_method(dh.get(), &meth));
    EXPECT_EQ(hooks.finishes, 1);  // the first replacement's finish
    // A reference taken keeps the key; the last release runs finish once.
    ASSERT_EQ(1, DH_add_ref(dh.get()));
    DH_release(dh.get());
    EXPECT_EQ(hooks.finishes, 1);
    DH_release(dh.release());
    EXPECT_EQ(hooks.finishes, 2);
    // A new key whose default method refuses its init is not made.
    hooks.init_answer = 0;
    DH_set_default_key_method(&meth);
    EXPECT_EQ(DH_create(), nullptr);
    expect_reason(ERR_LIB_DH, ERR_R_INIT_FAIL);
    DH_set_default_key_method(DH_builtin_key_method());
    g_hooks = nullptr;
}

TEST_F(DhTest, NamedGroupsOfKeys) {
    const FFC_NAMED_GROUP *g = group("ffdhe2048");
    // p and 2 without q: the table's q, the group's identity and length.
    Dh dh(DH_create());
    Bn two = word_bn(2);  // a refused call takes nothing
    EXPECT_EQ(0, DH_set0_domain_params(dh.get(), nullptr, nullptr, two.get()));
    EXPECT_EQ(0, DH_get_named_group_nid(dh.get()));
    ASSERT_EQ(1, DH_set0_domain_params(dh.get(), dup_bn(g->p).release(), nullptr, word_bn(2).release()));
    EXPECT_EQ(DH_get_named_group_nid(dh.get()), NID_ffdhe2048);
    EXPECT_EQ(DH_get0_subgroup_order(dh.get()), g->q);
    EXPECT_EQ(dh->params.keylength, 225);
    EXPECT_EQ(1, kvrl_dh_has_safe_prime_named_group(dh.get()));
    EXPECT_EQ(DH_get_security_strength(dh.get()), 112);
    // Another q: no group.
    Dh other(DH_create());
    ASSERT_EQ(1,
              DH_set0_domain_params(other.get(), dup_bn(g->p).release(), word_bn(7).release(), word_bn(2).release()));
    EXPECT_EQ(DH_get_named_group_nid(other.get()), 0);
    // By identifier; the RFC 5114 groups are no safe-prime groups.
    Dh g2 = group_key("dh_2048_224");
    EXPECT_EQ(DH_get_named_group_nid(g2.get()), 2);
    EXPECT_EQ(0, kvrl_dh_has_safe_prime_named_group(g2.get()));
    EXPECT_EQ(kvrl_dh_new_by_nid_ex(nullptr, 4711), nullptr);
    expect_reason(ERR_LIB_DH, DH_R_INVALID_PARAMETER_NID);
    EXPECT_EQ(DH_get_named_group_nid(nullptr), 0);
    EXPECT_EQ(0, kvrl_dh_has_safe_prime_named_group(nullptr));
    EXPECT_EQ(kvrl_dh_named_group_for_size(3072), NID_ffdhe3072);
    EXPECT_EQ(kvrl_dh_named_group_for_size(1536), 0);
}

std::string der_hex(int (*enc)(const DH *, unsigned char **), const DH *dh) {
    unsigned char *der = nullptr;
    const int n = enc(dh, &der);
    EXPECT_GT(n, 0);
    const std::string h = n > 0 ? kvrl_test::to_hex(der, static_cast<size_t>(n)) : "";
    KOVREL_free(der);
    return h;
}

TEST_F(DhTest, Pkcs3ParametersAgainstFixedBytesAndCerttool) {
    // SEQUENCE { p, g [, privateValueLength] } (the bytes from pyasn1).
    Dh dh = dh_key("17", "", "02");
    EXPECT_EQ(der_hex(i2d_DH_domain_params, dh.get()), "3006020117020102");
    ASSERT_EQ(1, DH_set_private_length(dh.get(), 160));
    EXPECT_EQ(der_hex(i2d_DH_domain_params, dh.get()), "300a020117020102020200a0");
    // GnuTLS's parameters read back and write the same bytes.
    const struct {
        const char *file;
        int bits, length, nid;
    } rows[] = {{"dh/certtool_dh_1024.der", 1024, 160, 0},
                {"dh/certtool_dh_2048.der", 2048, 256, 0},
                {"dh/certtool_ffdhe2048.der", 2048, 256, NID_ffdhe2048}};
    for (const auto &r : rows) {
        const Bytes der = read_vector(r.file);
        const unsigned char *p = der.data();
        Dh read(d2i_DH_domain_params(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(read, nullptr) << r.file;
        EXPECT_EQ(p, der.data() + der.size());
        EXPECT_EQ(DH_get_prime_bits(read.get()), r.bits);
        EXPECT_EQ(DH_get_private_length(read.get()), r.length);
        EXPECT_EQ(DH_get_named_group_nid(read.get()), r.nid);
        EXPECT_EQ(DH_check_flag_bits(read.get(), KVRL_DH_FLAG_TYPE_MASK), KVRL_DH_FLAG_TYPE_DH);
        EXPECT_EQ(der_hex(i2d_DH_domain_params, read.get()), kvrl_test::to_hex(der)) << r.file;
        // Decoding into the same key again (its numbers may be the table's).
        DH *again = read.get();
        p = der.data();
        ASSERT_EQ(d2i_DH_domain_params(&again, &p, static_cast<long>(der.size())), read.get());
        EXPECT_EQ(DH_get_named_group_nid(read.get()), r.nid);
    }
    // Decoding into a key of another group, whose numbers are the table's:
    // the table is not written into, and the key is the new group with
    // its q, no cofactor and no length left from before.
    Dh other(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe3072));
    ASSERT_EQ(1, DH_set_private_length(other.get(), 77));
    kvrl_ffc_params_set0_cofactor(&other->params, word_bn(2).release());
    const Bytes ffdhe2048 = read_vector("dh/certtool_ffdhe2048.der");
    const unsigned char *in = ffdhe2048.data();
    DH *into = other.get();
    ASSERT_EQ(d2i_DH_domain_params(&into, &in, static_cast<long>(ffdhe2048.size())), other.get());
    EXPECT_EQ(DH_get_named_group_nid(other.get()), NID_ffdhe2048);
    EXPECT_EQ(DH_get0_subgroup_order(other.get()), group("ffdhe2048")->q);
    EXPECT_EQ(other->params.j, nullptr);
    EXPECT_EQ(DH_get_private_length(other.get()), 256);
    // Every strict prefix is refused.
    const Bytes der = read_vector("dh/certtool_dh_1024.der");
    for (size_t n = 0; n < der.size(); n += 7) {
        const unsigned char *p = der.data();
        EXPECT_EQ(d2i_DH_domain_params(nullptr, &p, static_cast<long>(n)), nullptr) << n;
    }
    ERR_clear_all();
}

// certtool reads the PKCS #3 parameters we write and writes back the same
// bytes: a named group with and without a private-value length, and
// certtool's own 2048-bit parameters given a length of our choosing.
TEST_F(DhTest, CerttoolReadsTheParametersWeWrite) {
    Dh ffdhe3072(kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe3072));
    ASSERT_NE(ffdhe3072, nullptr);
    Dh modp2048(kvrl_dh_new_by_nid_ex(nullptr, NID_modp_2048));
    ASSERT_NE(modp2048, nullptr);
    ASSERT_EQ(1, DH_set_private_length(modp2048.get(), 225));
    const Bytes theirs = read_vector("dh/certtool_dh_2048.der");
    const unsigned char *p = theirs.data();
    Dh relength(d2i_DH_domain_params(nullptr, &p, static_cast<long>(theirs.size())));
    ASSERT_NE(relength, nullptr);
    ASSERT_EQ(1, DH_set_private_length(relength.get(), 300));
    for (const DH *dh : {ffdhe3072.get(), modp2048.get(), relength.get()}) {
        const Bytes ours = unhex(der_hex(i2d_DH_domain_params, dh));
        const std::optional<Bytes> back = certtool_rewrites(ours, "--dh-info");
        if (!back) {
            FAIL() << "certtool (gnutls-bin) is not installed";
        }
        EXPECT_EQ(kvrl_test::to_hex(*back), kvrl_test::to_hex(ours)) << DH_get_prime_bits(dh);
    }
}

TEST_F(DhTest, X942ParametersAgainstFixedBytes) {
    Dh dh = dh_key("17", "0B", "02");
    EXPECT_EQ(der_hex(i2d_DH_x942_params, dh.get()), "300902011702010202010b");
    kvrl_ffc_params_set0_cofactor(&dh->params, word_bn(2).release());
    EXPECT_EQ(der_hex(i2d_DH_x942_params, dh.get()), "300c02011702010202010b020102");
    kvrl_ffc_params_set0_cofactor(&dh->params, nullptr);
    const unsigned char seed[2] = {1, 2};
    ASSERT_EQ(1, kvrl_ffc_params_store_validation(&dh->params, seed, 2, 5));
    const std::string with_vparams = "301302011702010202010b30080303000102020105";
    EXPECT_EQ(der_hex(i2d_DH_x942_params, dh.get()), with_vparams);
    const Bytes der = unhex(with_vparams);
    const unsigned char *p = der.data();
    Dh read(d2i_DH_x942_params(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(bn_hex(DH_get0_subgroup_order(read.get())), "0B");
    EXPECT_EQ(read->params.pcounter, 5);
    EXPECT_EQ(Bytes(read->params.seed, read->params.seed + read->params.seedlen), Bytes(seed, seed + 2));
    EXPECT_EQ(DH_check_flag_bits(read.get(), KVRL_DH_FLAG_TYPE_MASK), KVRL_DH_FLAG_TYPE_DHX);
    // Without validation parameters: no seed, counter -1, none written back.
    const Bytes plain = unhex("300902011702010202010b");
    p = plain.data();
    DH *into = nullptr;
    ASSERT_NE(d2i_DH_x942_params(&into, &p, static_cast<long>(plain.size())), nullptr);
    Dh owned(into);
    EXPECT_EQ(into->params.pcounter, -1);
    EXPECT_EQ(into->params.seed, nullptr);
    EXPECT_EQ(der_hex(i2d_DH_x942_params, into), "300902011702010202010b");
    // An RFC 5114 group read as X9.42 parameters is that group.
    Dh g = group_key("dh_2048_256");
    const std::string g_der = der_hex(i2d_DH_x942_params, g.get());
    const Bytes gb = unhex(g_der);
    p = gb.data();
    Dh back(d2i_DH_x942_params(nullptr, &p, static_cast<long>(gb.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(DH_get_named_group_nid(back.get()), 3);
    p = gb.data();
    EXPECT_EQ(d2i_DH_x942_params(nullptr, &p, static_cast<long>(gb.size()) - 1), nullptr);
    ERR_clear_all();
}

TEST_F(DhTest, KeyGeneration) {
    // A named group: x in [1, 2^225 - 1].
    Dh dh = group_key("ffdhe2048");
    for (int i = 0; i < 3; ++i) {
        Dh k = group_key("ffdhe2048");
        ASSERT_EQ(1, DH_make_key_pair(k.get()));
        const BIGNUM *pub = nullptr, *priv = nullptr;
        DH_get0_key_pair(k.get(), &pub, &priv);
        EXPECT_LE(BN_num_bits(priv), 225);
        EXPECT_NE(BN_get_flags(priv, BN_FLG_CONSTTIME), 0);
        Bn y(BN_new());
        ASSERT_TRUE(BN_mod_exp(y.get(), DH_get0_generator(k.get()), priv, DH_get0_prime(k.get()), ctx_.get()));
        EXPECT_EQ(BN_cmp(y.get(), pub), 0);
        int res = 0;
        EXPECT_EQ(1, kvrl_dh_private_check(k.get(), priv, &res));
        EXPECT_EQ(1, kvrl_dh_pairwise_check(k.get(), 0));
    }
    ASSERT_EQ(1, DH_set_private_length(dh.get(), 2048));
    EXPECT_EQ(0, DH_make_key_pair(dh.get()));
    expect_reason(ERR_LIB_DH, ERR_R_BN_LIB);
    // No q: bits(p) - 2 bits, or the length when it is smaller.
    const Bytes der = read_vector("dh/certtool_dh_2048.der");
    for (int length : {0, 2047, 300, 2048}) {
        const unsigned char *p = der.data();
        Dh k(d2i_DH_domain_params(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_EQ(1, DH_set_private_length(k.get(), length));
        if (length == 2048) {
            EXPECT_EQ(0, DH_make_key_pair(k.get()));
            expect_reason(ERR_LIB_DH, ERR_R_BN_LIB);
            continue;
        }
        ASSERT_EQ(1, DH_make_key_pair(k.get())) << length;
        EXPECT_EQ(BN_num_bits(DH_get0_private_bn(k.get())), length == 300 ? 300 : 2046) << length;
    }
    // A private value held is kept; only the public value is made.
    Dh k = group_key("ffdhe3072");
    ASSERT_EQ(1, DH_set0_key_pair(k.get(), nullptr, word_bn(12345).release()));
    ASSERT_EQ(1, DH_make_key_pair(k.get()));
    EXPECT_TRUE(BN_is_word(DH_get0_private_bn(k.get()), 12345));
    Bn y(BN_new());
    ASSERT_TRUE(BN_mod_exp(y.get(), DH_get0_generator(k.get()), DH_get0_private_bn(k.get()), DH_get0_prime(k.get()),
                           ctx_.get()));
    EXPECT_EQ(BN_cmp(y.get(), DH_get0_public_bn(k.get())), 0);
    // Size limits and missing parameters.
    Dh tiny = dh_key("17", "", "02");
    EXPECT_EQ(0, DH_make_key_pair(tiny.get()));
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
    Dh none(DH_create());
    EXPECT_EQ(0, DH_make_key_pair(none.get()));
    expect_reason(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
}

// KAS-FFC-SSC dhEphem: Z = y_server^x_iut mod p, padded to the size of p.
TEST_F(DhTest, AcvpSharedSecrets) {
    const auto doc = read_json("acvp/kas_ffc_ssc.json");
    int cases = 0;
    for (const auto &tg : doc["testGroups"].array()) {
        if (tg["scheme"].str() != "dhEphem") {
            continue;
        }
        for (const auto &t : tg["tests"].array()) {
            Dh dh = dh_key(tg["p"].str(), tg["q"].str(), tg["g"].str());
            ASSERT_EQ(1, DH_set0_key_pair(dh.get(), hex_bn(t["ephemeralPublicIut"].str()).release(),
                                          hex_bn(t["ephemeralPrivateIut"].str()).release()));
            const Bn peer = hex_bn(t["ephemeralPublicServer"].str());
            Bytes z(static_cast<size_t>(DH_get_prime_bytes(dh.get())));
            ASSERT_EQ(static_cast<int>(z.size()), DH_derive_shared_secret_padded(z.data(), peer.get(), dh.get()));
            EXPECT_EQ(z == t.hex("z"), t["testPassed"].boolean()) << "tcId " << t["tcId"].integer();
            // The public value belongs to the private one.
            EXPECT_EQ(1, kvrl_dh_pairwise_check(dh.get(), 0));
            ++cases;
        }
    }
    EXPECT_EQ(cases, 10);
}

// NIST safe-prime key generation and verification (SP 800-56A 5.6.2.1).
TEST_F(DhTest, AcvpSafePrimeKeys) {
    auto key_of = [](const std::string &name) { return group_key(name == "MODP-2048" ? "modp_2048" : "ffdhe2048"); };
    const auto gen = read_json("acvp/safePrimes-keyGen-1.0/internalProjection.json");
    for (const auto &tg : gen["testGroups"].array()) {
        for (const auto &t : tg["tests"].array()) {
            Dh dh = key_of(tg["safePrimeGroup"].str());
            Bn y(BN_new()), x = hex_bn(t["x"].str());
            ASSERT_EQ(1, kvrl_dh_compute_public_value(ctx_.get(), dh.get(), x.get(), y.get()));
            EXPECT_EQ(bn_hex(y.get()), bn_hex(hex_bn(t["y"].str()).get())) << t["tcId"].integer();
        }
    }
    int cases = 0;
    const auto ver = read_json("acvp/safePrimes-keyVer-1.0/internalProjection.json");
    for (const auto &tg : ver["testGroups"].array()) {
        for (const auto &t : tg["tests"].array()) {
            Dh dh = key_of(tg["safePrimeGroup"].str());
            Bn x = hex_bn(t["x"].str()), y = hex_bn(t["y"].str());
            int pub_res = 0, priv_res = 0;
            ASSERT_EQ(1, DH_check_pub_key(dh.get(), y.get(), &pub_res));
            const bool priv_ok = kvrl_dh_private_check(dh.get(), x.get(), &priv_res) == 1;
            ASSERT_EQ(1, DH_set0_key_pair(dh.get(), y.release(), x.release()));
            const bool ok = pub_res == 0 && priv_ok && kvrl_dh_pairwise_check(dh.get(), 0) == 1;
            EXPECT_EQ(ok, t["testPassed"].boolean())
                << "tcId " << t["tcId"].integer() << " " << pub_res << " " << priv_res;
            ++cases;
        }
    }
    EXPECT_EQ(cases, 20);
}

// The peer's value is not range-checked by the secret itself: every peer
// value that makes the secret 0, 1 or p - 1 is refused as such.
TEST_F(DhTest, SharedSecretRefusals) {
    Dh dh = group_key("ffdhe2048");
    ASSERT_EQ(1, DH_make_key_pair(dh.get()));
    const BIGNUM *p = DH_get0_prime(dh.get());
    Bn pm1 = dup_bn(p), pp1 = dup_bn(p);
    ASSERT_TRUE(BN_sub_word(pm1.get(), 1));
    ASSERT_TRUE(BN_add_word(pp1.get(), 1));
    Bytes z(256);
    const Bn zero = word_bn(0), one = word_bn(1);
    const struct {
        const char *name;
        const BIGNUM *peer;
        BN_ULONG priv;
    } rows[] = {{"0", zero.get(), 12345},
                {"1", one.get(), 12345},
                {"p - 1, odd x", pm1.get(), 12345},
                {"p - 1, even x", pm1.get(), 12346},
                {"p", p, 12345},
                {"p + 1", pp1.get(), 12346}};
    for (const auto &r : rows) {
        Dh k = group_key("ffdhe2048");
        ASSERT_EQ(1, DH_set0_key_pair(k.get(), nullptr, word_bn(r.priv).release()));
        EXPECT_EQ(-1, kvrl_dh_compute_key(z.data(), r.peer, k.get())) << r.name;
        expect_reason(ERR_LIB_DH, DH_R_INVALID_SECRET);
    }
    // A peer without a value is refused, not read.
    EXPECT_EQ(-1, kvrl_dh_compute_key(z.data(), nullptr, dh.get()));
    expect_reason(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
    // A method whose exponentiation answers 1: the secret check refuses it.
    DH_KEY_METHOD meth = *DH_builtin_key_method();
    meth.bn_mod_exp = exp_gives_one;
    ASSERT_EQ(1, DH_set_key_method(dh.get(), &meth));
    const Bn four = word_bn(4);
    EXPECT_EQ(-1, DH_derive_shared_secret(z.data(), four.get(), dh.get()));
    expect_reason(ERR_LIB_DH, DH_R_INVALID_SECRET);
    ASSERT_EQ(1, DH_set_key_method(dh.get(), DH_builtin_key_method()));
    // No private value; too small and too large moduli.
    Dh nopriv = group_key("ffdhe2048");
    EXPECT_EQ(-1, kvrl_dh_compute_key(z.data(), four.get(), nopriv.get()));
    expect_reason(ERR_LIB_DH, DH_R_NO_PRIVATE_VALUE);
    Dh tiny = dh_key("17", "", "02");
    EXPECT_EQ(0, kvrl_dh_compute_key(z.data(), four.get(), tiny.get()));
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
}

TEST_F(DhTest, SecretFrontEndsStripOrPad) {
    Dh dh = group_key("ffdhe2048");
    Hooks hooks;
    g_hooks = &hooks;
    DH_KEY_METHOD meth = *DH_builtin_key_method();
    meth.compute_key = fixed_secret;
    ASSERT_EQ(1, DH_set_key_method(dh.get(), &meth));
    Bytes secret(256, 0x5A);
    secret[0] = 0;
    secret[1] = 0;
    hooks.secret = secret.data();
    hooks.secret_len = 256;
    Bytes out(256, 0xEE);
    ASSERT_EQ(254, DH_derive_shared_secret(out.data(), nullptr, dh.get()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 254), Bytes(254, 0x5A));
    EXPECT_EQ(Bytes(out.begin() + 254, out.end()), Bytes(2, 0));
    // The padded form keeps the leading zeros, and pads a short answer.
    ASSERT_EQ(256, DH_derive_shared_secret_padded(out.data(), nullptr, dh.get()));
    EXPECT_EQ(out, secret);
    hooks.secret_len = 250;
    ASSERT_EQ(256, DH_derive_shared_secret_padded(out.data(), nullptr, dh.get()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), Bytes(6, 0));
    EXPECT_EQ(Bytes(out.begin() + 6, out.end()), Bytes(secret.begin(), secret.begin() + 250));
    ASSERT_EQ(1, DH_set_key_method(dh.get(), DH_builtin_key_method()));
    g_hooks = nullptr;
}

TEST_F(DhTest, PublicValueOctets) {
    Dh dh = group_key("ffdhe2048");
    EXPECT_EQ(0u, kvrl_dh_key2buf(dh.get(), nullptr, 0, 0));
    expect_reason(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
    ASSERT_EQ(1, DH_make_key_pair(dh.get()));
    EXPECT_EQ(256u, kvrl_dh_key2buf(dh.get(), nullptr, 0, 0));
    unsigned char *none = nullptr;
    EXPECT_EQ(256u, kvrl_dh_key2buf(dh.get(), &none, 0, 0));
    Bytes small(255);
    unsigned char *sp = small.data();
    EXPECT_EQ(0u, kvrl_dh_key2buf(dh.get(), &sp, small.size(), 0));
    expect_reason(ERR_LIB_DH, DH_R_INVALID_SIZE);
    unsigned char *buf = nullptr;
    ASSERT_EQ(256u, kvrl_dh_key2buf(dh.get(), &buf, 0, 1));
    const Bytes pub(buf, buf + 256);
    KOVREL_free(buf);
    EXPECT_EQ(pub, bytes_of(DH_get0_public_bn(dh.get()), 256));
    // Back into a key of the group.
    Dh peer = group_key("ffdhe2048");
    ASSERT_EQ(1, kvrl_dh_buf2key(peer.get(), pub.data(), pub.size()));
    EXPECT_EQ(BN_cmp(DH_get0_public_bn(peer.get()), DH_get0_public_bn(dh.get())), 0);
    Bn pm1 = dup_bn(DH_get0_prime(dh.get()));
    ASSERT_TRUE(BN_sub_word(pm1.get(), 1));
    const Bytes bad = bytes_of(pm1.get(), 256);
    EXPECT_EQ(0, kvrl_dh_buf2key(peer.get(), bad.data(), bad.size()));
    expect_reason(ERR_LIB_DH, DH_R_INVALID_PUBKEY);
    Dh empty(DH_create());
    EXPECT_EQ(0, kvrl_dh_buf2key(empty.get(), pub.data(), pub.size()));
    expect_reason(ERR_LIB_DH, DH_R_NO_PARAMETERS_SET);
}

TEST_F(DhTest, ParameterAndKeyChecks) {
    int res = 0;
    // A named group is known good, with no primality test.
    Dh named = group_key("ffdhe8192");
    EXPECT_EQ(1, DH_check(named.get(), &res));
    EXPECT_EQ(res, 0);
    EXPECT_EQ(1, DH_check_ex(named.get()));
    // No g.
    Dh nog(DH_create());
    EXPECT_EQ(1, DH_check(nog.get(), &res));
    EXPECT_EQ(res, DH_FAULT_P_NOT_PRIME | DH_FAULT_BAD_GENERATOR);
    EXPECT_EQ(0, DH_check_ex(nog.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_NOT_SUITABLE_GENERATOR);
    ERR_take_oldest_code();
    EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_CHECK_P_NOT_PRIME);
    ERR_clear_all();
    // A prime p with no q whose (p - 1) / 2 is not prime (GnuTLS's
    // parameters have a generator of a smaller subgroup).
    const Bytes der = read_vector("dh/certtool_dh_1024.der");
    const unsigned char *in = der.data();
    Dh gnutls(d2i_DH_domain_params(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_NE(gnutls, nullptr);
    EXPECT_EQ(1, DH_check(gnutls.get(), &res));
    EXPECT_EQ(res, DH_FAULT_P_NOT_SAFE_PRIME);
    EXPECT_EQ(0, DH_check_ex(gnutls.get()));
    expect_reason(ERR_LIB_DH, DH_R_CHECK_P_NOT_SAFE_PRIME);
    // An RFC 5114 group under another name passes the q tests; a j that is
    // not (p - 1) / q does not.
    const FFC_NAMED_GROUP *g = group("dh_1024_160");
    Dh x942 = dh_key(bn_hex(g->p), bn_hex(g->q), bn_hex(g->g));
    x942->params.nid = 0;  // checked as unnamed parameters
    EXPECT_EQ(1, DH_check(x942.get(), &res));
    EXPECT_EQ(res, 0);
    kvrl_ffc_params_set0_cofactor(&x942->params, word_bn(3).release());
    EXPECT_EQ(1, DH_check(x942.get(), &res));
    EXPECT_EQ(res, DH_FAULT_BAD_J);
    // The parameter check's sizes; the full check's limit raises.
    Bn big(BN_new());
    ASSERT_TRUE(BN_set_bit(big.get(), 10000));
    ASSERT_TRUE(BN_set_bit(big.get(), 0));
    Dh large = dh_key(bn_hex(big.get()), "", "02");
    EXPECT_EQ(1, DH_check_params_mask(large.get(), &res));
    EXPECT_EQ(res, DH_FAULT_MODULUS_TOO_LARGE);
    expect_no_error();
    EXPECT_EQ(0, DH_check_params_ex(large.get()));
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
    ASSERT_TRUE(BN_set_bit(big.get(), 32768));
    Dh huge = dh_key(bn_hex(big.get()), "", "02");
    EXPECT_EQ(0, DH_check(huge.get(), &res));
    EXPECT_EQ(res, DH_FAULT_P_NOT_PRIME | DH_FAULT_MODULUS_TOO_LARGE);
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
    Dh even = dh_key("18", "", "01");
    EXPECT_EQ(1, DH_check_params_mask(even.get(), &res));
    EXPECT_EQ(res, DH_FAULT_P_NOT_PRIME | DH_FAULT_BAD_GENERATOR | DH_FAULT_MODULUS_TOO_SMALL);
    // Public values.
    Dh dh = group_key("ffdhe2048");
    Bn pm1 = dup_bn(DH_get0_prime(dh.get()));
    ASSERT_TRUE(BN_sub_word(pm1.get(), 1));
    const Bn one = word_bn(1);
    EXPECT_EQ(1, DH_check_pub_key(dh.get(), one.get(), &res));
    EXPECT_EQ(res, DH_PUB_FAULT_TOO_SMALL);
    EXPECT_EQ(1, DH_check_pub_key(dh.get(), pm1.get(), &res));
    EXPECT_EQ(res, DH_PUB_FAULT_TOO_LARGE);
    EXPECT_EQ(0, DH_check_pub_key_ex(dh.get(), pm1.get()));
    expect_reason(ERR_LIB_DH, DH_R_CHECK_PUBKEY_TOO_LARGE);
    EXPECT_EQ(0, kvrl_dh_public_partial_check(dh.get(), one.get(), &res));
    // Private values without q: the length decides.
    const Bytes d2 = read_vector("dh/certtool_dh_2048.der");
    in = d2.data();
    Dh noq(d2i_DH_domain_params(nullptr, &in, static_cast<long>(d2.size())));
    ASSERT_EQ(1, DH_set_private_length(noq.get(), 0));
    Bn v(BN_new());
    ASSERT_TRUE(BN_set_bit(v.get(), 2047));
    EXPECT_EQ(0, kvrl_dh_private_check(noq.get(), v.get(), &res));
    ASSERT_TRUE(BN_clear_bit(v.get(), 2047));
    ASSERT_TRUE(BN_set_bit(v.get(), 2046));
    EXPECT_EQ(1, kvrl_dh_private_check(noq.get(), v.get(), &res));
    // The pair-wise check returns the caller's answer for a missing number.
    EXPECT_EQ(-7, kvrl_dh_pairwise_check(noq.get(), -7));
}

TEST_F(DhTest, SafePrimeParameterGeneration) {
    Dh dh(DH_create());
    EXPECT_EQ(0, DH_make_parameters(dh.get(), 2048, 1, nullptr));
    EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_BAD_GENERATOR);
    ERR_take_oldest_code();
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_BN_LIB));
    ERR_clear_all();
    EXPECT_EQ(0, DH_make_parameters(dh.get(), 511, 2, nullptr));
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_SMALL);
    EXPECT_EQ(0, DH_make_parameters(dh.get(), 10001, 2, nullptr));
    expect_reason(ERR_LIB_DH, DH_R_MODULUS_TOO_LARGE);
    // The smallest size, generator 2: p = 23 mod 24, a safe prime.
    ASSERT_EQ(1, DH_make_parameters(dh.get(), 512, 2, nullptr));
    EXPECT_EQ(DH_get_prime_bits(dh.get()), 512);
    EXPECT_EQ(BN_mod_word(DH_get0_prime(dh.get()), 24), 23u);
    EXPECT_TRUE(BN_is_word(DH_get0_generator(dh.get()), 2));
    EXPECT_EQ(DH_get0_subgroup_order(dh.get()), nullptr);
    EXPECT_EQ(DH_get_private_length(dh.get()), 125);  // 2 * 56 rounded up to 25
    int res = 0;
    EXPECT_EQ(1, DH_check(dh.get(), &res));
    EXPECT_EQ(res, 0);
    // New parameters on a key of a named group leave it no group and no q
    // of the old one (its numbers are the table's, not written into).
    Dh named = group_key("ffdhe2048");
    ASSERT_EQ(1, DH_make_parameters(named.get(), 512, 2, nullptr));
    EXPECT_EQ(DH_get_prime_bits(named.get()), 512);
    EXPECT_EQ(DH_get0_subgroup_order(named.get()), nullptr);
    EXPECT_EQ(DH_get_named_group_nid(named.get()), 0);
    EXPECT_EQ(BN_num_bits(group("ffdhe2048")->p), 2048);
}

// RFC 2631 section 2.1.6 and a case with partyAInfo (see the file).
TEST_F(DhTest, X942KeyDerivation) {
    const auto doc = read_json("standards/rfc2631_x942_kdf.json");
    std::unique_ptr<EVP_MD, FreeWith<EVP_MD_free>> sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    for (const auto &c : doc["cases"].array()) {
        std::unique_ptr<ASN1_OBJECT, FreeWith<ASN1_OBJECT_free>> oid(OBJ_txt2obj(c["cekalg"].str().c_str(), 1));
        ASSERT_NE(oid, nullptr);
        const Bytes zz = c.hex("zz"), ukm = c.hex("ukm"), want = c.hex("key");
        Bytes out(want.size());
        ASSERT_EQ(1, DH_x942_kdf_derive_by_oid(out.data(), out.size(), zz.data(), zz.size(), oid.get(),
                                               ukm.empty() ? nullptr : ukm.data(), ukm.size(), sha1.get()));
        EXPECT_EQ(out, want) << c["cekalg"].str();
    }
    Bytes out(16);
    EXPECT_EQ(0, kvrl_dh_x942_kdf_derive(out.data(), out.size(), out.data(), out.size(), "no-such-wrap", nullptr, 0,
                                         sha1.get(), nullptr, nullptr));
    ERR_clear_all();
}

}  // namespace
