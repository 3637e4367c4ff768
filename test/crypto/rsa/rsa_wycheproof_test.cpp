// The Wycheproof RSA sets (C2SP/wycheproof, testvectors_v1): PKCS #1 v1.5
// signatures made and verified, PSS verified (with the parameters of the
// key where the set gives them), OAEP and PKCS #1 v1.5 decryption with and
// without implicit rejection, two- and three-prime keys.  One file is one
// test case, so that CTest spreads them.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/objects.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace rsa_test {
namespace {

// Makes a GoogleTest name, which may hold only letters, digits and underscores, from a file name.
// sizeof counts the closing NUL of "_test.json", 11 in all, so the + 1 brings the cut back to its
// 10 characters: the 22 characters of "rsa_pss_misc_test.json" become the 12 of "rsa_pss_misc". A
// parameter without that ending would lose 10 characters of its real name.
std::string param_name(const ::testing::TestParamInfo<std::string> &info) {
    std::string s = info.param.substr(0, info.param.size() - sizeof("_test.json") + 1);
    for (char &c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return s;
}

// Base of the suites below, whose parameter is the name of a Wycheproof file. Each suite derives a
// class of its own because GoogleTest ties a TEST_P and its list of parameters to the fixture's
// name.
class WycheproofFile : public RsaTest, public ::testing::WithParamInterface<std::string> {
  protected:
    // The raw public operation of a signature: EM, or empty when the
    // signature is not a number below n of the modulus' length.
    static Bytes recover(RSA *rsa, const Bytes &sig) {
        // The length is checked first because a signature with a leading zero byte dropped or
        // added could still be the right number, yet it has to be refused.
        const int num = RSA_get_modulus_bytes(rsa);
        if (sig.size() != static_cast<size_t>(num)) {
            return {};
        }
        Bytes em(static_cast<size_t>(num));
        if (RSA_recover_with_public(num, sig.data(), em.data(), rsa, KVRL_RSA_PAD_NONE) != num) {
            // The caller learns of the failure from the empty result alone, so the queued errors
            // are dropped here.
            ERR_clear_all();
            return {};
        }
        return em;
    }
};

// ---------------------------------------------------------------------------
// PKCS #1 v1.5 signatures

class WycheproofPkcs1Verify : public WycheproofFile {};

// Verifies each signature against the digest of its message. Valid cases must give 1 and invalid
// ones 0; "acceptable" cases run too, but either answer passes.
TEST_P(WycheproofPkcs1Verify, EveryCase) {
    size_t valid_seen = 0;
    GroupKey key;
    wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        RSA *rsa = key.get(g, [&] { return key_of(g["publicKey"]); });
        Md md = digest(g["sha"].str());
        // An ASSERT inside the lambda returns from the lambda only: it ends this case, and the
        // walk goes on with the next one.
        ASSERT_NE(md, nullptr) << g["sha"].str();
        const Bytes h = digest_of(md.get(), t.hex("msg")), sig = t.hex("sig");
        const int ok = RSA_verify_digest(EVP_MD_get_type(md.get()), h.data(), static_cast<unsigned>(h.size()),
                                         sig.data(), static_cast<unsigned>(sig.size()), rsa);
        if (valid(t)) {
            EXPECT_EQ(ok, 1) << label(GetParam(), t);
            ++valid_seen;
        } else if (!acceptable(t)) {
            EXPECT_EQ(ok, 0) << label(GetParam(), t);
        }
        // Refused signatures leave errors behind; without this they would pile up from case to
        // case.
        ERR_clear_all();
    });
    // Without a valid case in the file, a verifier that refuses everything would pass.
    EXPECT_GT(valid_seen, 0u);
}

// Tries 4 key sizes with 10 digests, 40 names in all, and keeps those that can be opened, since
// not every pairing need have a file. It runs while GoogleTest registers the tests, before any of
// them starts, so vector_path must already work by then.
std::vector<std::string> signature_files() {
    std::vector<std::string> files;
    for (const char *bits : {"2048", "3072", "4096", "8192"}) {
        for (const char *sha : {"sha224", "sha256", "sha384", "sha512", "sha512_224", "sha512_256", "sha3_224",
                                "sha3_256", "sha3_384", "sha3_512"}) {
            const std::string f = std::string("rsa_signature_") + bits + "_" + sha + "_test.json";
            FILE *probe = std::fopen(kvrl_test::vector_path("wycheproof/" + f).c_str(), "rb");
            if (probe != nullptr) {
                std::fclose(probe);
                files.push_back(f);
            }
        }
    }
    return files;
}

INSTANTIATE_TEST_SUITE_P(Rsa, WycheproofPkcs1Verify, ::testing::ValuesIn(signature_files()), param_name);

// Signing is deterministic: the signature of the set, and it verifies.
class WycheproofPkcs1Sign : public WycheproofFile {};

// The result field is not read: each case must sign without error, match the set's signature byte
// for byte and then verify with the same key.
TEST_P(WycheproofPkcs1Sign, EveryCase) {
    GroupKey key;
    wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        RSA *rsa = key.get(g, [&] { return key_of(g["privateKey"]); });
        Md md = digest(g["sha"].str());
        ASSERT_NE(md, nullptr);
        const Bytes h = digest_of(md.get(), t.hex("msg"));
        // Room for a full modulus, the length of an RSA signature; RSA_sign reports the length it
        // wrote, and the buffer is cut to that before comparing.
        Bytes sig(static_cast<size_t>(RSA_get_modulus_bytes(rsa)));
        unsigned int len = 0;
        ASSERT_EQ(RSA_sign(EVP_MD_get_type(md.get()), h.data(), static_cast<unsigned>(h.size()), sig.data(), &len, rsa),
                  1)
            << label(GetParam(), t);
        sig.resize(len);
        // Compared as hex so that a failure prints readable text.
        EXPECT_EQ(hex_of(sig), hex_of(t.hex("sig"))) << label(GetParam(), t);
        EXPECT_EQ(RSA_verify_digest(EVP_MD_get_type(md.get()), h.data(), static_cast<unsigned>(h.size()), sig.data(),
                                    len, rsa),
                  1);
        // Covers the signing and the verification together, as the queue is not cleared between
        // them.
        expect_no_error();
    });
}

INSTANTIATE_TEST_SUITE_P(Rsa, WycheproofPkcs1Sign,
                         ::testing::Values("rsa_pkcs1_1024_sig_gen_test.json", "rsa_pkcs1_1536_sig_gen_test.json",
                                           "rsa_pkcs1_2048_sig_gen_test.json", "rsa_pkcs1_3072_sig_gen_test.json",
                                           "rsa_pkcs1_4096_sig_gen_test.json"),
                         param_name);

// ---------------------------------------------------------------------------
// PSS

// The parameters of an RSASSA-PSS key, read as RFC 8017 A.2.3 says: absent
// fields are SHA-1, MGF1 with SHA-1, 20 and 1.
struct PssParams {
    // The initial values are the defaults of the standard. DER leaves a field out when it has its
    // default, so read_pss_params overwrites only what is present.
    int hash_nid = NID_SHA1;
    int mgf_nid = NID_MGF1;
    int mgf1_hash_nid = NID_SHA1;
    long salt = 20;
    long trailer = 1;
};

// Returns false for parameters that do not decode, have bytes left over or do not encode back
// unchanged. The fields of out are written along the way, so they mean something only after true.
// An empty SEQUENCE, 30 00, leaves each pointer null: out keeps SHA-1, MGF1 with SHA-1, 20 and 1.
bool read_pss_params(const Bytes &der, PssParams &out) {
    const unsigned char *p = der.data();
    RSA_PSS_PARAMS *pss = d2i_RSA_PSS_params(nullptr, &p, static_cast<long>(der.size()));
    // The decoder leaves p behind the last byte it read, so a p short of the end means trailing
    // data.
    if (pss == nullptr || p != der.data() + der.size()) {
        RSA_PSS_PARAMS_release(pss);
        return false;
    }
    if (pss->hashAlgorithm != nullptr) {
        out.hash_nid = OBJ_obj2nid(pss->hashAlgorithm->algorithm);
    }
    if (pss->maskGenAlgorithm != nullptr) {
        out.mgf_nid = OBJ_obj2nid(pss->maskGenAlgorithm->algorithm);
        // The parameter of the mask generation is of any type, and its content is kept as raw DER.
        // For MGF1 it is a SEQUENCE, itself the AlgorithmIdentifier of the hash, so it takes a
        // second decoding.
        const ASN1_TYPE *param = pss->maskGenAlgorithm->parameter;
        if (param == nullptr || param->type != V_ASN1_SEQUENCE) {
            RSA_PSS_PARAMS_release(pss);
            return false;
        }
        const unsigned char *q = param->value.sequence->data;
        X509_ALGOR *hash = d2i_X509_ALGOR(nullptr, &q, param->value.sequence->length);
        if (hash == nullptr) {
            RSA_PSS_PARAMS_release(pss);
            return false;
        }
        // Must come before the free below, which releases the algorithm object it reads.
        out.mgf1_hash_nid = OBJ_obj2nid(hash->algorithm);
        X509_ALGOR_free(hash);
    }
    if (pss->saltLength != nullptr) {
        out.salt = ASN1_INTEGER_get(pss->saltLength);
    }
    if (pss->trailerField != nullptr) {
        out.trailer = ASN1_INTEGER_get(pss->trailerField);
    }
    // The parameters encode back to the bytes they came from.
    unsigned char *enc = nullptr;
    const int len = i2d_RSA_PSS_params(pss, &enc);
    // The lengths are compared first: std::equal reads der.size() bytes from enc, and a failed
    // encoding has not produced that many.
    const bool same = len == static_cast<int>(der.size()) && std::equal(der.begin(), der.end(), enc);
    KOVREL_free(enc);
    RSA_PSS_PARAMS_release(pss);
    return same;
}

class WycheproofPss : public WycheproofFile {};

// Checks PSS in two steps: recover() yields the encoded message, then the padding check runs with
// the digest, mask digest and salt length of the group. Files with "_params_" in their name also
// carry parameters inside the key, which must agree with the group's fields. The key is decoded
// afresh for each case.
TEST_P(WycheproofPss, EveryCase) {
    const bool with_params = GetParam().find("_params_") != std::string::npos;
    size_t checked = 0;
    wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        // RFC 8702 PSS, SHAKE as digest and mask: SHAKE has no fixed digest
        // length, so the verification refuses even the valid cases.
        const bool shake = g["mgf"].str() != "MGF1";
        // In a SHAKE group the same function serves as digest and mask, so mgfSha is not
        // consulted.
        Md md = digest(g["sha"].str()), mgf1 = digest(shake ? g["sha"].str() : g["mgfSha"].str());
        ASSERT_NE(md, nullptr);
        ASSERT_NE(mgf1, nullptr);
        int salt = static_cast<int>(g["sLen"].integer());
        Key rsa;
        if (shake) {
            const Key rsa_key = public_key_der(g.hex("publicKeyAsn"));
            ASSERT_NE(rsa_key, nullptr);
            const Bytes em = recover(rsa_key.get(), t.hex("sig"));
            // The RFC 8702 output lengths, 32 bytes for SHAKE128 and 64 for SHAKE256. The zeros
            // stand in for a digest: as a refusal is expected whatever the message, their value
            // does not matter.
            const Bytes h(g["sha"].str() == "SHAKE128" ? 32 : 64, 0);
            EXPECT_TRUE(em.empty() ||
                        RSA_pss_verify_with_mgf1(rsa_key.get(), h.data(), md.get(), mgf1.get(), em.data(), salt) == 0)
                << label(GetParam(), t);
            ++checked;
            ERR_clear_all();
            // Leaves before the valid/invalid check below, which would demand success for valid
            // cases.
            return;
        }
        if (with_params) {
            Bytes params;
            int nid = 0;
            const Bytes pub = rsa_public_key_of_spki(g.hex("publicKeyDer"), &params, &nid);
            // The wrapper has to name RSASSA-PSS and not rsaEncryption, since only the former ties
            // the parameters to the key.
            EXPECT_EQ(nid, NID_RSASSA_PSS);
            PssParams pp;
            ASSERT_TRUE(read_pss_params(params, pp)) << hex_of(params);
            EXPECT_EQ(pp.hash_nid, EVP_MD_get_type(md.get()));
            EXPECT_EQ(pp.mgf_nid, NID_MGF1);
            EXPECT_EQ(pp.mgf1_hash_nid, EVP_MD_get_type(mgf1.get()));
            EXPECT_EQ(pp.salt, salt);
            EXPECT_EQ(pp.trailer, 1);
            // The bytes inside the wrapper are a plain RSAPublicKey, so both branches use the same
            // decoder.
            rsa = public_key_der(pub);
        } else {
            rsa = public_key_der(g.hex("publicKeyAsn"));
        }
        ASSERT_NE(rsa, nullptr);
        const Bytes h = digest_of(md.get(), t.hex("msg"));
        const Bytes em = recover(rsa.get(), t.hex("sig"));
        // An empty em counts as a refusal and never reaches the padding check, which would read a
        // full modulus of bytes from it.
        const int ok =
            !em.empty() && RSA_pss_verify_with_mgf1(rsa.get(), h.data(), md.get(), mgf1.get(), em.data(), salt) == 1;
        if (valid(t)) {
            EXPECT_TRUE(ok) << label(GetParam(), t);
        } else if (!acceptable(t)) {
            EXPECT_FALSE(ok) << label(GetParam(), t);
        }
        ++checked;
        ERR_clear_all();
    });
    // Guards against a file whose groups hold no cases, which would otherwise pass without testing
    // anything.
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rsa, WycheproofPss,
    ::testing::Values("rsa_pss_2048_sha1_mgf1_20_test.json", "rsa_pss_2048_sha256_mgf1_0_test.json",
                      "rsa_pss_2048_sha256_mgf1_32_test.json", "rsa_pss_2048_sha256_mgf1sha1_20_test.json",
                      "rsa_pss_2048_sha384_mgf1_48_test.json", "rsa_pss_2048_sha512_224_mgf1_28_test.json",
                      "rsa_pss_2048_sha512_256_mgf1_32_test.json", "rsa_pss_3072_sha256_mgf1_32_test.json",
                      "rsa_pss_4096_sha256_mgf1_32_test.json", "rsa_pss_4096_sha384_mgf1_48_test.json",
                      "rsa_pss_4096_sha512_mgf1_32_test.json", "rsa_pss_4096_sha512_mgf1_64_test.json",
                      "rsa_pss_misc_test.json", "rsa_pss_2048_shake128_test.json", "rsa_pss_2048_shake256_test.json",
                      "rsa_pss_3072_shake128_test.json", "rsa_pss_3072_shake256_test.json",
                      "rsa_pss_4096_shake256_test.json", "rsa_pss_2048_sha1_mgf1_20_params_test.json",
                      "rsa_pss_2048_sha256_mgf1_0_params_test.json", "rsa_pss_2048_sha256_mgf1_32_params_test.json",
                      "rsa_pss_2048_sha512_mgf1sha256_32_params_test.json",
                      "rsa_pss_3072_sha256_mgf1_32_params_test.json", "rsa_pss_4096_sha512_mgf1_32_params_test.json",
                      "rsa_pss_4096_sha512_mgf1_64_params_test.json", "rsa_pss_misc_params_test.json"),
    param_name);

// ---------------------------------------------------------------------------
// OAEP decryption: the raw private operation, then the OAEP check with the
// set's digests and label; SHA-1 without a label through the method's own
// OAEP mode instead.

class WycheproofOaep : public WycheproofFile {};

// The sanitizer build runs unoptimised: its private operations with the
// 8192-bit keys of the misc set take minutes, so it leaves keys above 4096
// bits to the optimised builds (KOVREL_SLOW_TESTS=1 runs them here too).
bool too_slow_here(const Json &g) {
#if defined(__SANITIZE_ADDRESS__)
    // A key of exactly 4096 bits still runs. The variable only has to exist: any value, "0"
    // included, turns the large keys on.
    return g["keySize"].integer() > 4096 && std::getenv("KOVREL_SLOW_TESTS") == nullptr;
#else
    static_cast<void>(g);
    return false;
#endif
}

// Decrypts each case by one of two routes and expects the message, or -1 for an invalid case. The
// second route splits the work so that digests and label can be chosen freely.
TEST_P(WycheproofOaep, EveryCase) {
    GroupKey key;
    wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        if (too_slow_here(g)) {
            return;
        }
        // Comes after the skip above, so a key that is too slow to use is not built either.
        RSA *rsa = key.get(g, [&] { return key_of(g["privateKey"]); });
        Md md = digest(g["sha"].str()), mgf1 = digest(g["mgfSha"].str());
        ASSERT_NE(md, nullptr);
        ASSERT_NE(mgf1, nullptr);
        const int num = RSA_get_modulus_bytes(rsa);
        const Bytes ct = t.hex("ct"), lbl = t.hex("label"), msg = t.hex("msg");
        const int clen = static_cast<int>(ct.size());
        Bytes em(static_cast<size_t>(num)), out(static_cast<size_t>(num));
        // Stays -1 when the raw operation below fails, so that failure counts as a refusal just
        // like a bad padding.
        int len = -1;
        // The library's own OAEP mode takes neither digests nor a label, so it fits only SHA-1 for
        // both and an empty label.
        if (EVP_MD_get_type(md.get()) == NID_SHA1 && EVP_MD_get_type(mgf1.get()) == NID_SHA1 && lbl.empty()) {
            len = RSA_decrypt_with_private(clen, ct.data(), out.data(), rsa, KVRL_RSA_PAD_OAEP);
        } else if (RSA_decrypt_with_private(clen, ct.data(), em.data(), rsa, KVRL_RSA_PAD_NONE) == num) {
            // em is the whole block with its leading zero byte, so its length and the modulus
            // length are both num. For a 2048-bit key that is 256.
            len = RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), num, em.data(), num, num, lbl.data(),
                                                    static_cast<int>(lbl.size()), md.get(), mgf1.get());
        }
        if (valid(t)) {
            // Has to be an ASSERT: the next line uses len as the end of a range, and -1 would lie
            // before the start.
            ASSERT_EQ(len, static_cast<int>(msg.size())) << label(GetParam(), t);
            EXPECT_EQ(hex_of(Bytes(out.begin(), out.begin() + len)), hex_of(msg)) << label(GetParam(), t);
            expect_no_error();
        } else if (!acceptable(t)) {
            // Exactly -1 and not just "no message", because 0 is the length of a valid empty
            // message.
            EXPECT_EQ(len, -1) << label(GetParam(), t);
        }
        ERR_clear_all();
    });
}

// Files whose keys list otherPrimeInfos also exercise the extra-primes step of key_of. In the
// files with SHA-1 for both digests, cases with a label still take the two-step route.
INSTANTIATE_TEST_SUITE_P(
    Rsa, WycheproofOaep,
    ::testing::Values("rsa_oaep_2048_sha1_mgf1sha1_test.json", "rsa_oaep_2048_sha224_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha224_mgf1sha224_test.json", "rsa_oaep_2048_sha256_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha256_mgf1sha256_test.json", "rsa_oaep_2048_sha384_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha384_mgf1sha384_test.json", "rsa_oaep_2048_sha512_224_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha512_224_mgf1sha512_224_test.json", "rsa_oaep_2048_sha512_mgf1sha1_test.json",
                      "rsa_oaep_2048_sha512_mgf1sha512_test.json", "rsa_oaep_3072_sha256_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha256_mgf1sha256_test.json", "rsa_oaep_3072_sha512_256_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha512_256_mgf1sha512_256_test.json", "rsa_oaep_3072_sha512_mgf1sha1_test.json",
                      "rsa_oaep_3072_sha512_mgf1sha512_test.json", "rsa_oaep_4096_sha256_mgf1sha1_test.json",
                      "rsa_oaep_4096_sha256_mgf1sha256_test.json", "rsa_oaep_4096_sha512_mgf1sha1_test.json",
                      "rsa_oaep_4096_sha512_mgf1sha512_test.json", "rsa_oaep_misc_test.json",
                      "rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json",
                      "rsa_three_primes_oaep_3072_sha224_mgf1sha224_test.json",
                      "rsa_three_primes_oaep_4096_sha256_mgf1sha256_test.json"),
    param_name);

// ---------------------------------------------------------------------------
// PKCS #1 v1.5 decryption.  With implicit rejection (mode 1) a ciphertext
// whose padding is bad decrypts to the key's deterministic substitute, the
// same on every call, and leaves no error; a malformed ciphertext (not a
// number below n of the modulus' length) still fails.  Without it (mode 8)
// every bad case fails.

class WycheproofPkcs1Decrypt : public WycheproofFile {};

// Decrypts each ciphertext twice, first without and then with implicit rejection, and clears or
// checks the error queue after the first so that the second is judged by itself. Cases not marked
// "valid", "acceptable" ones included, count as bad here.
TEST_P(WycheproofPkcs1Decrypt, EveryCase) {
    size_t substitutes = 0;
    GroupKey key;
    wycheproof(GetParam(), [&](const Json &g, const Json &t) {
        RSA *rsa = key.get(g, [&] { return key_of(g["privateKey"]); });
        const int num = RSA_get_modulus_bytes(rsa);
        const Bytes ct = t.hex("ct"), msg = t.hex("msg");
        const int clen = static_cast<int>(ct.size());
        Bytes out(static_cast<size_t>(num)), again(static_cast<size_t>(num));

        const int strict = RSA_decrypt_with_private(clen, ct.data(), out.data(), rsa, KVRL_RSA_PAD_PKCS1_NO_IR);
        if (valid(t)) {
            // Ends the case on a wrong length, since strict is the end of the range built on the
            // next line.
            ASSERT_EQ(strict, static_cast<int>(msg.size())) << label(GetParam(), t);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + strict), msg) << label(GetParam(), t);
            expect_no_error();
        } else {
            EXPECT_EQ(strict, -1) << label(GetParam(), t);
            ERR_clear_all();
        }

        const int r1 = RSA_decrypt_with_private(clen, ct.data(), out.data(), rsa, KVRL_RSA_PAD_PKCS1);
        // The length test comes first, so the numbers are compared only when the ciphertext has
        // the full length. BN_ucmp gives 0 or more when the ciphertext is equal to or above n.
        const bool malformed = clen != num || BN_ucmp(bn(t["ct"].str()).get(), RSA_get0_modulus(rsa)) >= 0;
        if (valid(t)) {
            ASSERT_EQ(r1, static_cast<int>(msg.size())) << label(GetParam(), t);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + r1), msg);
            expect_no_error();
        } else if (malformed && clen > num) {
            // A ciphertext longer than the modulus must fail. The other malformed ones, shorter or
            // not below n, may either fail or yield a substitute; both outcomes are accepted
            // further down.
            EXPECT_EQ(r1, -1) << label(GetParam(), t);
            ERR_clear_all();
        } else if (r1 >= 0) {
            // The substitute, no error shown; the first few also once more:
            // the same bytes again.
            expect_no_error();
            // Padding takes at least 11 bytes: two at the front, eight nonzero ones and a zero.
            // With a 2048-bit key num is 256, so a real message has at most 245 bytes, and the
            // limit tested here is 246.
            EXPECT_LE(r1, num - 10);
            // Counts each substitute but repeats only the first four of the file, across all its
            // groups, to save private operations.
            if (substitutes++ < 4) {
                // Goes into a second buffer so that the first substitute is still there to compare
                // with.
                const int r2 = RSA_decrypt_with_private(clen, ct.data(), again.data(), rsa, KVRL_RSA_PAD_PKCS1);
                ASSERT_EQ(r2, r1) << label(GetParam(), t);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + r1), Bytes(again.begin(), again.begin() + r2));
            }
        } else {
            // With implicit rejection, a well-formed ciphertext with bad padding must not be told
            // apart by a failure, so only a malformed one may end here.
            EXPECT_TRUE(malformed) << label(GetParam(), t);
            ERR_clear_all();
        }
    });
    // Makes sure that implicit rejection was met at least once; otherwise the file would say
    // nothing about it.
    EXPECT_GT(substitutes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rsa, WycheproofPkcs1Decrypt,
                         ::testing::Values("rsa_pkcs1_2048_test.json", "rsa_pkcs1_3072_test.json",
                                           "rsa_pkcs1_4096_test.json"),
                         param_name);

}  // namespace
}  // namespace rsa_test
