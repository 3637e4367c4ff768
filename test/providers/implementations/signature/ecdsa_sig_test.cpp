// ECDSA through EVP, by name: the signature contract, Wycheproof
// verification in DER and IEEE P1363 forms through the composable row and
// the fixed-digest rows, ACVP SigVer and DetECDSA (FIPS 186-5), RFC 6979,
// and the parameters and refusals of the two kinds of row.
#include "test/providers/implementations/ec_support.h"

#include <kovrel/ec.h>
#include <kovrel/evp.h>

#include <cstring>
#include <map>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::ec;

// ECDSA is tested here by pushing one signature through independent routes and comparing the
// verdicts. sign_with and verify_with take the composable row with a digest name, verify_message
// takes a fixed-digest row, and der_of and rs_of convert between vector-file integers and the DER
// that the library reads and writes. The vector tests parse a JSON file, build a key for a group
// or case, run the cases and check the count. The remaining tests set parameters directly on a
// context and check both the refusal and what the context can still do afterwards.
class Ecdsa : public PkeyTest {};

// The library's digest names of the vector files' names.
std::string digest_name(const std::string &name) {
    // The values must be spelled so that sigalg_of can prefix them to get a row name: "SHA-256"
    // becomes "SHA2-256" and then "ECDSA-SHA2-256", while "SHA-1" becomes "SHA1" and then
    // "ECDSA-SHA1".
    static const std::map<std::string, std::string> kNames = {
        {"SHA-1", "SHA1"},        {"SHA-224", "SHA2-224"},          {"SHA-256", "SHA2-256"},
        {"SHA-384", "SHA2-384"},  {"SHA-512", "SHA2-512"},          {"SHA3-224", "SHA3-224"},
        {"SHA3-256", "SHA3-256"}, {"SHA3-384", "SHA3-384"},         {"SHA3-512", "SHA3-512"},
        {"SHA2-224", "SHA2-224"}, {"SHA2-256", "SHA2-256"},         {"SHA2-384", "SHA2-384"},
        {"SHA2-512", "SHA2-512"}, {"SHA2-512/224", "SHA2-512/224"}, {"SHA2-512/256", "SHA2-512/256"},
    };
    const auto it = kNames.find(name);
    // An unknown name is recorded as a test failure and the function still returns an empty
    // string. The function returns a value, so it cannot use a fatal ASSERT.
    EXPECT_NE(it, kNames.end()) << name;
    return it != kNames.end() ? it->second : "";
}

// The fixed-digest row of a digest.
std::string sigalg_of(const std::string &digest) { return "ECDSA-" + digest; }

// DER of the value (r, s).
Bytes der_of(const Bytes &r, const Bytes &s) {
    ECDSA_SIG_VALUE *v = ECDSA_SIG_VALUE_create();
    // BN_bin2bn reads big-endian bytes, so the leading zeros of a fixed-width half drop out and
    // the DER integers come out minimal. The two numbers belong to v after set0, which is why they
    // are not released separately.
    EXPECT_EQ(ECDSA_SIG_VALUE_set0(v, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                                   BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr)),
              1);
    // A null out pointer makes the encoder allocate the buffer, so it has to be given back with
    // KOVREL_free once it has been copied.
    unsigned char *out = nullptr;
    const int len = i2d_ECDSA_SIG_VALUE(v, &out);
    // A failed encoding gives a length of zero or less. Clamping it to 0 yields an empty vector
    // instead of a range that runs backwards.
    Bytes der(out, out + (len > 0 ? len : 0));
    KOVREL_free(out);
    ECDSA_SIG_VALUE_release(v);
    return der;
}

// r and s of a DER signature, in the byte length n.
std::pair<Bytes, Bytes> rs_of(const Bytes &der, size_t n) {
    // The decoder moves the pointer it is given, so it gets a local copy of the start address.
    const unsigned char *p = der.data();
    ECDSA_SIG_VALUE *v = d2i_ECDSA_SIG_VALUE(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(v, nullptr);
    // Both halves start as n zero bytes and are returned like that when decoding fails, so a
    // caller's comparison fails cleanly after the recorded error.
    Bytes r(n), s(n);
    if (v != nullptr) {
        // Padding on the left to n bytes keeps the comparison by position: a 31-byte r on a
        // 32-byte order comes out with one zero byte in front.
        BN_bn2binpad(ECDSA_SIG_VALUE_get0_r(v), r.data(), static_cast<int>(n));
        BN_bn2binpad(ECDSA_SIG_VALUE_get0_s(v), s.data(), static_cast<int>(n));
        ECDSA_SIG_VALUE_release(v);
    }
    return {r, s};
}

// Verification of a message through a fixed-digest row (verify-message).
int verify_message(const char *row, EVP_PKEY *key, const Bytes &msg, const Bytes &sig) {
    EVP_SIGNATURE *alg = EVP_SIGNATURE_fetch_named(nullptr, row, nullptr);
    EXPECT_NE(alg, nullptr) << row;
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    // The -1 stands for a failed fetch or init. Tests of bad signatures expect exactly 0, so a
    // broken setup cannot pass for a rejected signature.
    int r = -1;
    if (alg != nullptr && EVP_PKEY_init_verify_message(c.get(), alg, nullptr) == 1) {
        r = EVP_PKEY_verify(c.get(), sig.data(), sig.size(), msg.data(), msg.size());
    }
    EVP_SIGNATURE_release(alg);
    return r;
}

// Digest-sign and digest-verify with a digest by name and settings.
Bytes sign_with(EVP_PKEY *key, const char *md, const Bytes &msg, const KVRL_PARAM *params = nullptr) {
    MdCtx c(EVP_MD_CTX_new());
    size_t len = 0;
    // Signing takes two calls. The one with a null buffer puts the size to allocate in len, and
    // the one below writes the signature. A failure in either gives an empty result, which callers
    // check for.
    if (EVP_DigestSignInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, params) != 1 ||
        EVP_DigestSign(c.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_DigestSign(c.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    // The size query gives an upper bound, and a DER signature is often shorter, for example 70
    // bytes of 72. Bytes left over at the end would be trailing data, which verification refuses.
    sig.resize(len);
    return sig;
}
// This returns -1 when the init fails and otherwise the verdict of EVP_DigestVerify, so callers
// can tell a setup failure from the 0 of a signature that does not match.
int verify_with(EVP_PKEY *key, const char *md, const Bytes &msg, const Bytes &sig) {
    MdCtx c(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_by_name(c.get(), nullptr, md, nullptr, nullptr, key, nullptr) != 1) {
        return -1;
    }
    return EVP_DigestVerify(c.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

TEST_F(Ecdsa, ContractHoldsOnPrimeAndBinaryCurves) {
    Options o;
    o.variable_sig_len = true;
    // The lengths are the largest DER encodings. P-256 has 32-byte integers that may need a sign
    // byte: 2 + 2 * (2 + 33) = 72, and P-384 likewise gives 104. The top byte of a 521-bit or
    // 163-bit value is too small to need one, so K-163 gives 2 + 2 * (2 + 21) = 48, and P-521
    // gives 3 + 2 * (2 + 66) = 139, with a three-byte header because the content exceeds 127
    // bytes.
    for (const auto &[group, len] : {std::pair{"P-256", 72u}, {"P-384", 104u}, {"P-521", 139u}, {"K-163", 48u}}) {
        Params gen = curve(group);
        // The options hold a bare pointer into gen, so gen has to live until check_signature
        // returns.
        o.gen_params = gen.get();
        check_signature("EC", len, o);
    }
}

TEST_F(Ecdsa, SignsAfterSizeQuery) {
    Params gen = curve("P-256");
    Options o;
    o.variable_sig_len = true;
    o.gen_params = gen.get();
    o.digest_fixed_after_size_query = false;
    check_size_query("EC", "SHA2-256", "SHA2-384", "ECDSA-SHA2-256", o);
}

// Wycheproof: every case through digest-verify of the composable row and
// through verify-message of the fixed-digest row.  P1363 signatures (r ||
// s, each of the order's length) are turned into DER first; one of
// another length is not valid.
class EcdsaWycheproof : public Ecdsa, public ::testing::WithParamInterface<const char *> {};

TEST_P(EcdsaWycheproof, Verification) {
    const std::string file = GetParam();
    const bool p1363 = file.find("p1363") != std::string::npos;
    const Json doc = Json::parse_file(vector_path("wycheproof/" + file + ".json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const Json &k = tg["publicKey"];
        Key key = ec_key(curve_name(k["curve"].str()), k.hex("uncompressed"));
        ASSERT_NE(key, nullptr);
        int bits = 0;
        ASSERT_EQ(EVP_PKEY_get_integer_param(key.get(), "bits", &bits), 1);
        // Rounds the bit count up to whole bytes: 256 gives 32, and 521 gives (521 + 7) / 8 = 66.
        const size_t n = (static_cast<size_t>(bits) + 7) / 8;
        const std::string md = digest_name(tg["sha"].str());
        const std::string row = sigalg_of(md);
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
            Bytes sig = t.hex("sig");
            if (p1363) {
                // With n = 66 a signature must have 132 bytes, the first 66 for r and the rest for
                // s. Any other length is replaced by a single zero byte, which is not DER, so the
                // case still runs and both routes must answer 0.
                sig = sig.size() == 2 * n
                          ? der_of(Bytes(sig.begin(), sig.begin() + n), Bytes(sig.begin() + n, sig.end()))
                          : Bytes{0};
            }
            const Bytes msg = t.hex("msg");
            const int a = verify_with(key.get(), md.c_str(), msg, sig);
            const int b = verify_message(row.c_str(), key.get(), msg, sig);
            const std::string result = t["result"].str();
            // A result other than "valid" or "invalid" sets no expectation, but the case still
            // goes through both routes and is counted.
            if (result == "valid") {
                EXPECT_EQ(a, 1);
                EXPECT_EQ(b, 1);
            } else if (result == "invalid") {
                EXPECT_EQ(a, 0);
                EXPECT_EQ(b, 0);
            }
            // Rejected signatures can leave entries in the error queue, and clearing it keeps them
            // out of the next case.
            ERR_clear_all();
            ++cases;
        }
    }
    // Comparing with the file's own total catches a group or case that the loops failed to reach.
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
}

// The last argument names each instance after its file. That works because the names hold just
// letters, digits and underscores, the characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Files, EcdsaWycheproof,
                         ::testing::Values("ecdsa_secp224r1_sha224_test", "ecdsa_secp256r1_sha256_test",
                                           "ecdsa_secp256k1_sha256_test", "ecdsa_secp384r1_sha384_test",
                                           "ecdsa_brainpoolP256r1_sha256_test", "ecdsa_secp256r1_sha256_p1363_test",
                                           "ecdsa_secp521r1_sha512_p1363_test"),
                         [](const auto &info) { return std::string(info.param); });

// ACVP SigVer: component groups give the digest as the message, which the
// composable row signs as it is when no digest is set.  The SHAKE groups
// are left out (no ECDSA digest here).
TEST_F(Ecdsa, AcvpSigVer) {
    const Json doc = Json::parse_file(vector_path("acvp/ECDSA-SigVer-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        // rfind with position 0 is a prefix test. It must come before digest_name, whose table has
        // no SHAKE entries and would record a failure.
        if (tg["hashAlg"].str().rfind("SHAKE", 0) == 0) {
            continue;
        }
        const char *group = curve_name(tg["curve"].str());
        const std::string md = digest_name(tg["hashAlg"].str());
        const bool component = tg["componentTest"].boolean();
        // This throwaway key serves to learn the field width of the group, which is needed to pad
        // the coordinates before a test's public key can be built.
        Key any = generate("EC", curve(group).get());
        ASSERT_NE(any, nullptr);
        const size_t n = field_bytes(any.get());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["reason"].str());
            Key key = ec_key(group, uncompressed(t["qx"].str(), t["qy"].str(), n));
            bool valid = false;
            // A public key that cannot be built leaves valid false. That counts as a rejection and
            // is compared with the expected verdict like any other.
            if (key != nullptr) {
                const Bytes sig = der_of(from_hex(t["r"].str()), from_hex(t["s"].str()));
                const Bytes msg = t.hex("message");
                if (component) {
                    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
                    ASSERT_EQ(EVP_PKEY_init_verify(c.get()), 1);
                    valid = EVP_PKEY_verify(c.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
                } else {
                    valid = verify_with(key.get(), md.c_str(), msg, sig) == 1;
                }
            }
            EXPECT_EQ(valid, t["testPassed"].boolean());
            ERR_clear_all();
            ++cases;
        }
    }
    // The lower bound keeps the test from passing when the file is empty or its groups are
    // skipped.
    EXPECT_GT(cases, 100);
}

// Deterministic signatures ("nonce-type" 1): ACVP DetECDSA, where the
// digest is at least as long as the order (on shorter digests the
// server's nonces are not RFC 6979's), and RFC 6979 appendix A.2.5.
TEST_F(Ecdsa, DeterministicNonces) {
    unsigned int deterministic = 1;
    // The parameter refers to the variable deterministic by address, so the variable must outlive
    // each signing call that uses the list.
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("nonce-type", &deterministic), KVRL_PARAM_make_end()};
    const Json doc = Json::parse_file(vector_path("acvp/DetECDSA-SigGen-FIPS186-5.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        if (tg.has("conformance")) {
            continue;
        }
        const char *group = curve_name(tg["curve"].str());
        const std::string md = digest_name(tg["hashAlg"].str());
        Key key = ec_key(group, {}, tg["d"].str());
        ASSERT_NE(key, nullptr);
        int bits = 0, md_size = 0;
        ASSERT_EQ(EVP_PKEY_get_integer_param(key.get(), "bits", &bits), 1);
        EVP_MD *m = EVP_MD_fetch(nullptr, md.c_str(), nullptr);
        ASSERT_NE(m, nullptr) << md;
        md_size = EVP_MD_get_size(m);
        EVP_MD_free(m);
        // A 256-bit digest on a 256-bit order stays in, since 256 < 256 is false. A 512-bit digest
        // on a 521-bit order is left out.
        if (8 * md_size < bits) {
            continue;
        }
        const size_t n = (static_cast<size_t>(bits) + 7) / 8;
        for (const Json &t : tg["tests"].array()) {
            const Bytes sig = sign_with(key.get(), md.c_str(), t.hex("message"), params);
            ASSERT_FALSE(sig.empty()) << t["tcId"].integer();
            const auto [r, s] = rs_of(sig, n);
            Bytes er = from_hex(t["r"].str()), es = from_hex(t["s"].str());
            // The expected values may lack leading zeros, whereas rs_of returns exactly n bytes.
            // With n = 32 a 31-byte value gets one zero in front. The subtraction is unsigned, so
            // a value must not be longer than n.
            er.insert(er.begin(), n - er.size(), 0);
            es.insert(es.begin(), n - es.size(), 0);
            EXPECT_EQ(r, er) << "tcId " << t["tcId"].integer();
            EXPECT_EQ(s, es) << "tcId " << t["tcId"].integer();
            ++cases;
        }
    }
    EXPECT_GT(cases, 50);

    Key key = ec_key("P-256", {}, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    ASSERT_NE(key, nullptr);
    struct Case {
        const char *msg, *r, *s;
    };
    const Case rfc[] = {
        {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
         "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    };
    for (const Case &c : rfc) {
        const Bytes msg(c.msg, c.msg + std::strlen(c.msg));
        const Bytes sig = sign_with(key.get(), "SHA256", msg, params);
        const auto [r, s] = rs_of(sig, 32);
        EXPECT_EQ(r, from_hex(c.r)) << c.msg;
        EXPECT_EQ(s, from_hex(c.s)) << c.msg;
        // Signing again must give the same bytes. With random nonces the two signatures would
        // differ although both verify.
        EXPECT_EQ(sign_with(key.get(), "SHA256", msg, params), sig) << c.msg;
        EXPECT_EQ(verify_message("ECDSA-SHA256", key.get(), msg, sig), 1) << c.msg;
    }
}

// Every fixed-digest row by each of its names: a signature of one name
// verifies under another and under the composable row with its digest.
TEST_F(Ecdsa, EveryRowByEveryName) {
    // The first name in the list is the one that signs, all the names then verify, and digest is
    // what the composable row is given.
    struct Row {
        const char *digest;
        std::vector<const char *> names;
    };
    // clang-format off
    const Row rows[] = {
        {"SHA1", {"ECDSA-SHA1", "ECDSA-SHA-1", "ecdsa-with-SHA1", "1.2.840.10045.4.1"}},
        {"SHA2-224", {"ECDSA-SHA2-224", "ECDSA-SHA224", "ecdsa-with-SHA224", "1.2.840.10045.4.3.1"}},
        {"SHA2-256", {"ECDSA-SHA2-256", "ECDSA-SHA256", "ecdsa-with-SHA256", "1.2.840.10045.4.3.2"}},
        {"SHA2-384", {"ECDSA-SHA2-384", "ECDSA-SHA384", "ecdsa-with-SHA384", "1.2.840.10045.4.3.3"}},
        {"SHA2-512", {"ECDSA-SHA2-512", "ECDSA-SHA512", "ecdsa-with-SHA512", "1.2.840.10045.4.3.4"}},
        {"SHA3-224", {"ECDSA-SHA3-224", "ecdsa_with_SHA3-224", "id-ecdsa-with-sha3-224", "2.16.840.1.101.3.4.3.9"}},
        {"SHA3-256", {"ECDSA-SHA3-256", "ecdsa_with_SHA3-256", "id-ecdsa-with-sha3-256", "2.16.840.1.101.3.4.3.10"}},
        {"SHA3-384", {"ECDSA-SHA3-384", "ecdsa_with_SHA3-384", "id-ecdsa-with-sha3-384", "2.16.840.1.101.3.4.3.11"}},
        {"SHA3-512", {"ECDSA-SHA3-512", "ecdsa_with_SHA3-512", "id-ecdsa-with-sha3-512", "2.16.840.1.101.3.4.3.12"}},
    };
    // clang-format on
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'r', 'o', 'w', 's'};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.digest);
        EVP_SIGNATURE *alg = EVP_SIGNATURE_fetch_named(nullptr, r.names[0], nullptr);
        ASSERT_NE(alg, nullptr);
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), alg, nullptr), 1);
        // The context goes on signing after this release, so it does not depend on the caller's
        // reference to the row.
        EVP_SIGNATURE_release(alg);
        // The four-byte message goes in as two halves, while the verifiers below take it whole, so
        // a match also shows that splitting the input changes nothing.
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data(), 2), 1);
        ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data() + 2, 2), 1);
        // A P-256 signature needs at most 72 bytes, so 80 is enough. len carries the capacity in
        // and the real length out.
        Bytes sig(80);
        size_t len = sig.size();
        ASSERT_EQ(EVP_PKEY_sign_message_final(c.get(), sig.data(), &len), 1);
        sig.resize(len);
        for (const char *name : r.names) {
            EXPECT_EQ(verify_message(name, key.get(), msg, sig), 1) << name;
        }
        EXPECT_EQ(verify_with(key.get(), r.digest, msg, sig), 1);
        ERR_clear_all();
    }
}

// The composable row signs a digest of the set digest's size, or any input
// when none is set; the nonce type and the AlgorithmIdentifier read back.
TEST_F(Ecdsa, ComposableRowParameters) {
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_sign(c.get()), 1);
    size_t len = 0;
    const Bytes twenty(20, 7), thirty_two(32, 7);
    ASSERT_EQ(EVP_PKEY_sign(c.get(), nullptr, &len, twenty.data(), twenty.size()), 1);
    EXPECT_EQ(len, 72u);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, twenty.data(), twenty.size()), 1);

    // Deterministic signing wants a digest to name.
    unsigned int one = 1;
    const KVRL_PARAM det[] = {KVRL_PARAM_make_uint("nonce-type", &one), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), det), 1);
    // The previous call replaced len with the actual signature length. It is set back to the full
    // capacity before each signing call, or a longer signature might not fit.
    len = sig.size();
    EXPECT_LE(EVP_PKEY_sign(c.get(), sig.data(), &len, thirty_two.data(), thirty_two.size()), 0);
    ERR_clear_all();

    Params sha256 = Builder().text("digest", "SHA2-256").build();
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), sha256.get()), 1);
    len = sig.size();
    // SHA2-256 produces 32 bytes, so the 20-byte input that was accepted before a digest was set
    // is now refused.
    EXPECT_LE(EVP_PKEY_sign(c.get(), sig.data(), &len, twenty.data(), twenty.size()), 0);
    ERR_clear_all();
    len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign(c.get(), sig.data(), &len, thirty_two.data(), thirty_two.size()), 1);
    Bytes again(72);
    size_t len2 = again.size();
    ASSERT_EQ(EVP_PKEY_sign(c.get(), again.data(), &len2, thirty_two.data(), thirty_two.size()), 1);
    // The nonce type set earlier is still in force after the digest change, so the two signatures
    // must agree. Just the written parts are compared, not the spare bytes of the buffers.
    EXPECT_EQ(Bytes(sig.begin(), sig.begin() + len), Bytes(again.begin(), again.begin() + len2));

    unsigned char aid[64];
    unsigned int nonce = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_octet_string("algorithm-id", aid, sizeof aid),
                      KVRL_PARAM_make_uint("nonce-type", &nonce), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), q), 1);
    // return_size says how much of the 64-byte buffer was filled. nonce started at 0, so reading 1
    // below shows that the context wrote it.
    EXPECT_EQ(to_hex(aid, q[0].return_size), "300a06082a8648ce3d040302");
    EXPECT_EQ(nonce, 1u);
    // A digest without an ECDSA identifier has none.
    Params t = Builder().text("digest", "SHA2-512/256").build();
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), t.get()), 1);
    // The query still succeeds when there is no identifier; the absence shows as a length of 0.
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), q), 1);
    EXPECT_EQ(q[0].return_size, 0u);

    // Refused digests: an extendable-output one, an unknown one, a name
    // too long for the buffer; a repeated name.
    for (const char *bad : {"SHAKE128", "NO-SUCH-DIGEST", "A-DIGEST-NAME-LONGER-THAN-FORTY-NINE-CHARACTERS-IN-ALL"}) {
        Params p = Builder().text("digest", bad).build();
        EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), p.get()), 1) << bad;
        ERR_clear_all();
    }
    // Both names are good digests, so the refusal comes from the repetition. The loop above
    // cleared the error queue, so the reason read next belongs to this call.
    Params twice = Builder().text("digest", "SHA2-256").text("digest", "SHA2-384").build();
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), twice.get()), 1);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
}

// Between digest-sign init and final the digest is fixed.
TEST_F(Ecdsa, DigestFixedDuringDigestSign) {
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX *pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), &pctx, "SHA2-256", nullptr, nullptr, key.get(), nullptr), 1);
    Params other = Builder().text("digest", "SHA2-384").build();
    // SHA2-384 is a digest the composable row otherwise accepts, so what is refused here is the
    // moment of the change, as the reason below confirms.
    EXPECT_NE(EVP_PKEY_CTX_apply_params(pctx, other.get()), 1);
    EXPECT_EQ(take_reason(), PROV_R_DIGEST_NOT_ALLOWED);
    size_t zero = 0;
    const KVRL_PARAM size0[] = {KVRL_PARAM_make_size_t("digest-size", &zero), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(pctx, size0), 1);
    ERR_clear_all();
    const Bytes msg = {'m'};
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data(), msg.size()), 1);
    size_t len = 0;
    // The size query does not finish the operation: the second call on the same context still
    // produces the signature.
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), nullptr, &len), 1);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), sig.data(), &len), 1);
    sig.resize(len);
    // Verification under SHA-256 shows that the refused changes left no trace. Had the digest
    // switched to SHA2-384, this would fail.
    EXPECT_EQ(verify_message("ECDSA-SHA256", key.get(), msg, sig), 1);
}

// A verify-message context of a fixed-digest row takes its signature as a
// parameter; an empty one is refused.  A malformed signature is invalid
// (0), not an error that reads as success.
TEST_F(Ecdsa, SignatureParameterAndMalformedSignatures) {
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'a', 'b', 'c'};
    const Bytes sig = sign_with(key.get(), "SHA2-256", msg);
    ASSERT_FALSE(sig.empty());

    EVP_SIGNATURE *alg = EVP_SIGNATURE_fetch_named(nullptr, "ECDSA-SHA256", nullptr);
    ASSERT_NE(alg, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_verify_message(c.get(), alg, nullptr), 1);
    EVP_SIGNATURE_release(alg);
    // A real byte gives the parameter a non-null address, so the refusal concerns the zero length
    // and not a null pointer.
    unsigned char empty = 0;
    const KVRL_PARAM none[] = {KVRL_PARAM_make_octet_string("signature", &empty, 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), none), 1);
    ERR_clear_all();
    // The final call takes no signature argument, so the signature must be in the context before
    // it. The refused empty one has not spoiled the context.
    ASSERT_EQ(EVP_PKEY_CTX_set_signature(c.get(), sig.data(), sig.size()), 1);
    ASSERT_EQ(EVP_PKEY_verify_message_update(c.get(), msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_PKEY_verify_message_final(c.get()), 1);

    Bytes trailing = sig;
    trailing.push_back(0);
    // The outer length promises three bytes but two follow, and the integer inside promises one
    // byte but has none. The other bad input is a good signature with one extra byte, so the
    // encoding must fill the whole buffer.
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01};
    for (const Bytes *bad : std::initializer_list<const Bytes *>{&trailing, &garbage}) {
        // Exactly 0 is expected on both routes. A negative result would mean that an operation
        // failed and not that the signature was judged invalid.
        EXPECT_EQ(verify_with(key.get(), "SHA2-256", msg, *bad), 0);
        EXPECT_EQ(verify_message("ECDSA-SHA256", key.get(), msg, *bad), 0);
        ERR_clear_all();
    }
}

}  // namespace
