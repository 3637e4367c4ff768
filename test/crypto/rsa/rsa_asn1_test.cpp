// The ASN.1 types: RSAPrivateKey with and without other prime infos and
// RSAPublicKey against the keys of the Wycheproof sets (encoded by an
// independent implementation), and the RSASSA-PSS parameters against
// pyasn1's encodings of RFC 4055 (test/vectors/der/algorithm_ids.json),
// RSAES-OAEP parameters from RFC 8017 appendix A.2.1.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/bn.h"

namespace rsa_test {
namespace {

class RsaAsn1 : public RsaTest {
  protected:
    template <class T>
    static Bytes der(const T *v, int (*i2d)(const T *, unsigned char **)) {
        unsigned char *out = nullptr;
        const int len = i2d(v, &out);
        Bytes b;
        if (len > 0) {
            b.assign(out, out + len);
        }
        KOVREL_free(out);
        return b;
    }
    static Json first_group(const std::string &file) {
        return Json::parse_file(kvrl_test::vector_path("wycheproof/" + file))["testGroups"][0];
    }
};

TEST_F(RsaAsn1, TwoPrimePrivateKey) {
    const Json g = first_group("rsa_pkcs1_2048_test.json");
    int nid = 0;
    const Bytes der_in = rsa_private_key_of_pkcs8(g.hex("privateKeyPkcs8"), &nid);
    EXPECT_EQ(nid, NID_rsaEncryption);
    Key rsa = private_key_der(der_in);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 0);
    EXPECT_EQ(hex_of(bytes_of(RSA_get0_prime_p(rsa.get()))),
              hex_of(bytes_of(bn(g["privateKey"]["prime1"].str()).get())));
    for (const BIGNUM *b : {rsa->d, rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp}) {
        EXPECT_NE(BN_get_flags(b, BN_FLG_CONSTTIME), 0);
    }
    // Nine INTEGERs, version 0, back to the very bytes.
    const Bytes out = der(rsa.get(), i2d_RSA_private_key);
    EXPECT_EQ(hex_of(out), hex_of(der_in));
    EXPECT_EQ(hex_of(Bytes(out.begin() + 4, out.begin() + 7)), "020100");
    // The key built from the fields encodes the same.
    Key built = key_of(g["privateKey"]);
    EXPECT_EQ(hex_of(der(built.get(), i2d_RSA_private_key)), hex_of(der_in));
    // The copies.
    Key copy(RSA_private_key_copy(rsa.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(der(copy.get(), i2d_RSA_private_key), der_in);
    Key pub(RSA_public_key_copy(rsa.get()));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(RSA_get0_private_exponent(pub.get()), nullptr);
    EXPECT_EQ(BN_cmp(RSA_get0_modulus(pub.get()), RSA_get0_modulus(rsa.get())), 0);
    expect_no_error();
}

// A three-prime key: version 1, one OtherPrimeInfo, pp computed on reading.
TEST_F(RsaAsn1, ThreePrimePrivateKey) {
    const Json g = first_group("rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json");
    const Bytes der_in = rsa_private_key_of_pkcs8(g.hex("privateKeyPkcs8"));
    Key rsa = private_key_der(der_in);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 1);
    ASSERT_EQ(RSA_get_extra_prime_count(rsa.get()), 1);
    auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, 0));
    Bn pq(BN_new());
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    ASSERT_EQ(BN_mul(pq.get(), rsa->p, rsa->q, ctx.get()), 1);
    EXPECT_EQ(BN_cmp(info->pp, pq.get()), 0);
    EXPECT_EQ(hex_of(bytes_of(info->r)), hex_of(bytes_of(bn(g["privateKey"]["otherPrimeInfos"][0][0].str()).get())));
    EXPECT_EQ(der(rsa.get(), i2d_RSA_private_key), der_in);
    Key built = key_of(g["privateKey"]);
    EXPECT_EQ(der(built.get(), i2d_RSA_private_key), der_in);
}

// A version-1 key without other prime infos has no products to compute:
// the decoding fails.  Negative numbers and trailing fields fail too.
TEST_F(RsaAsn1, MalformedPrivateKeys) {
    const Bytes good = rsa_private_key_of_pkcs8(first_group("rsa_pkcs1_2048_test.json").hex("privateKeyPkcs8"));
    Bytes v1 = good;
    ASSERT_EQ(hex_of(Bytes(v1.begin() + 4, v1.begin() + 7)), "020100");
    v1[6] = 0x01;
    EXPECT_EQ(private_key_der(v1), nullptr);
    ERR_clear_all();
    // Every strict prefix fails.
    for (size_t len : {size_t{0}, size_t{1}, size_t{10}, good.size() / 2, good.size() - 1}) {
        EXPECT_EQ(private_key_der(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(len))), nullptr) << len;
        ERR_clear_all();
    }
    // A negative modulus (its INTEGER content with the top bit set).
    EXPECT_EQ(public_key_der(hex("300702028001020103")), nullptr);
    ERR_clear_all();
}

TEST_F(RsaAsn1, PublicKey) {
    const Json g =
        Json::parse_file(kvrl_test::vector_path("wycheproof/rsa_pss_2048_sha256_mgf1_32_test.json"))["testGroups"][0];
    const Bytes asn = g.hex("publicKeyAsn");
    Key rsa = public_key_der(asn);
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(hex_of(bytes_of(RSA_get0_public_exponent(rsa.get()))), "010001");
    EXPECT_EQ(der(rsa.get(), i2d_RSA_public_key), asn);
    // The SubjectPublicKeyInfo of the set holds the same RSAPublicKey.
    EXPECT_EQ(rsa_public_key_of_spki(g.hex("publicKeyDer")), asn);
}

// d2i_RSA_public_key reads as the template walker does: over a Wycheproof
// key, its shorter-length variants, every one-byte change, every cut and a
// few lengths in other forms, both give the same key (or none) and consume
// the same bytes.
TEST_F(RsaAsn1, PublicKeysAgreeWithTheTemplate) {
    const Bytes asn = first_group("rsa_pss_2048_sha256_mgf1_32_test.json").hex("publicKeyAsn");
    std::vector<Bytes> inputs = {
        asn,
        hex("3006020103020103"),      // tiny numbers
        hex("300702020080020103"),    // a leading zero that is needed
        hex("30080203000080020103"),  // one that is not
        hex("308106020103020103"),    // a length in two bytes that fits one
        hex("300602010302010300"),    // a byte after the SEQUENCE
        hex("300702010302010300"),    // a byte left inside it
        hex("3006020103020183"),      // a negative exponent
        hex("3006020100020103"),      // a zero modulus
        hex("30800201030201030000"),  // an indefinite length
        hex("3008020103028100"),      // a length that overruns
    };
    for (size_t i = 0; i < asn.size(); ++i) {
        for (const uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            Bytes b = asn;
            b[i] ^= x;
            inputs.push_back(b);
        }
    }
    for (size_t n = 0; n < asn.size(); n += 3) {
        inputs.emplace_back(asn.begin(), asn.begin() + static_cast<ptrdiff_t>(n));
    }
    for (const Bytes &in : inputs) {
        SCOPED_TRACE(hex_of(Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(std::min<size_t>(in.size(), 24)))));
        const unsigned char *p = in.data();
        Key fast(d2i_RSA_public_key(nullptr, &p, static_cast<long>(in.size())));
        ERR_clear_all();
        const unsigned char *q = in.data();
        Key walked(reinterpret_cast<RSA *>(
            ASN1_item_d2i(nullptr, &q, static_cast<long>(in.size()), kvrl_rsa_public_key_item())));
        ERR_clear_all();
        ASSERT_EQ(fast == nullptr, walked == nullptr);
        if (fast != nullptr) {
            EXPECT_EQ(p, q);
            EXPECT_EQ(BN_cmp(RSA_get0_modulus(fast.get()), RSA_get0_modulus(walked.get())), 0);
            EXPECT_EQ(BN_cmp(RSA_get0_public_exponent(fast.get()), RSA_get0_public_exponent(walked.get())), 0);
            EXPECT_EQ(der(fast.get(), i2d_RSA_public_key), der(walked.get(), i2d_RSA_public_key));
        }
    }
}

// i2d_RSA_private_key gives the template walker's bytes under each output
// convention.  The numbers cover each way a number's length comes
// out: zero, a top bit that needs a zero byte in front (within a word and
// at a word's end, where the zero byte lies past the words), zero words
// above the value (a fixed top), a sign (not written), and lengths whose
// length octets take one, two and three bytes.  The tiny key's bytes are
// written out by hand.
TEST_F(RsaAsn1, PrivateKeysUnderEachOutputConvention) {
    auto number = [](const std::string &h, int pad_words = 0, bool negative = false) {
        BIGNUM *b = bn(h).release();
        if (pad_words > 0) {
            EXPECT_TRUE(kvrl::bn::pad_consttime(b, pad_words));
        }
        BN_set_negative(b, negative ? 1 : 0);
        return b;
    };
    const std::string big(2 * 40000, 'c');  // 40,000 bytes: the SEQUENCE's length takes three octets
    struct Row {
        const char *name;
        std::vector<std::string> numbers;  // n, e, d, p, q, dmp1, dmq1, iqmp
        int version = 0;
        bool empty_prime_infos = false;
        const char *want = nullptr;  // the whole DER, when written out
    };
    const Row rows[] = {
        {"tiny",
         {"80", "03", "", "01", "FFFFFFFF", "0100000000", "7F/3", "-05"},
         0,
         false,
         "3024020100020200800201030201000201010205"
         "00ffffffff0205010000000002017f020105"},
        {"content lengths 127, 128, 255, 256",
         {std::string(2 * 127, '7'), std::string(2 * 128, '7'), std::string(2 * 127, 'f'), std::string(2 * 255, '7'),
          std::string(2 * 256, '7'), std::string(2 * 255, 'f'), "01", "02"}},
        {"numbers of 40,000 bytes", {big, "010001", big, big, big, big, big, big}},
        {"version 1, no other prime infos", {"0B", "03", "07", "05", "07", "01", "03", "02"}, 1},
        {"an empty stack of prime infos", {"0B", "03", "07", "05", "07", "01", "03", "02"}, 0, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Key rsa(RSA_create());
        ASSERT_NE(rsa, nullptr);
        BIGNUM **slots[] = {&rsa->n, &rsa->e, &rsa->d, &rsa->p, &rsa->q, &rsa->dmp1, &rsa->dmq1, &rsa->iqmp};
        for (size_t i = 0; i < row.numbers.size(); ++i) {
            std::string h = row.numbers[i];
            const bool negative = !h.empty() && h[0] == '-';
            int pad = 0;
            if (const size_t slash = h.find('/'); slash != std::string::npos) {
                pad = std::stoi(h.substr(slash + 1));
                h = h.substr(0, slash);
            }
            *slots[i] = h.empty() ? BN_new() : number(negative ? h.substr(1) : h, pad, negative);
            ASSERT_NE(*slots[i], nullptr);
            if (i >= 2) {
                BN_set_flags(*slots[i], BN_FLG_CONSTTIME);  // the private numbers, as read from DER
            }
        }
        rsa->version = row.version;
        if (row.empty_prime_infos) {
            rsa->prime_infos = KOVREL_sk_create();
        }
        const Bytes walked = der<RSA>(rsa.get(), [](const RSA *k, unsigned char **out) {
            return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(k), out, kvrl_rsa_private_key_item());
        });
        ASSERT_FALSE(walked.empty());
        EXPECT_EQ(hex_of(der(rsa.get(), i2d_RSA_private_key)), hex_of(walked));
        if (row.want != nullptr) {
            EXPECT_EQ(hex_of(walked), row.want);
        }
        // Measured, then written into a caller's buffer, which advances.
        const int len = i2d_RSA_private_key(rsa.get(), nullptr);
        ASSERT_EQ(len, static_cast<int>(walked.size()));
        Bytes buf(walked.size() + 1, 0xAA);
        unsigned char *p = buf.data();
        ASSERT_EQ(i2d_RSA_private_key(rsa.get(), &p), len);
        EXPECT_EQ(p, buf.data() + len);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), walked);
        EXPECT_EQ(buf.back(), 0xAA);
        if (row.empty_prime_infos) {
            KOVREL_sk_release(rsa->prime_infos);
            rsa->prime_infos = nullptr;
        }
    }
    // A missing number fails as the walker fails.
    Key rsa(RSA_create());
    rsa->n = BN_new();
    rsa->e = BN_new();
    EXPECT_LT(i2d_RSA_private_key(rsa.get(), nullptr), 0);
    ERR_clear_all();
}

// pyasn1's RSASSA-PSS-params of RFC 4055: built here from the same values,
// they encode to its bytes; its bytes decode to those values.
TEST_F(RsaAsn1, PssParamsAgainstPyasn1) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("der/algorithm_ids.json"));
    auto nid_of = [](const std::string &name) {
        Md md = digest(name == "SHA512-256" ? "SHA2-512/256" : name == "SHA512-224" ? "SHA2-512/224" : name);
        return md == nullptr ? NID_UNDEF : EVP_MD_get_type(md.get());
    };
    auto hash_algor = [](int nid) {
        X509_ALGOR *a = X509_ALGOR_new();
        EXPECT_EQ(X509_ALGOR_set0(a, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr), 1);
        return a;
    };
    for (const Json &row : doc["pss_params"].array()) {
        SCOPED_TRACE(row["der"].str());
        const int hash = nid_of(row["hash"].str()), mgf1 = nid_of(row["mgf1"].str());
        const long salt = row["salt"].integer();
        ASSERT_NE(hash, NID_UNDEF);
        ASSERT_NE(mgf1, NID_UNDEF);
        RSA_PSS_PARAMS *p = RSA_PSS_PARAMS_create();
        ASSERT_NE(p, nullptr);
        if (hash != NID_SHA1) {
            p->hashAlgorithm = hash_algor(hash);
        }
        if (mgf1 != NID_SHA1) {
            X509_ALGOR *inner = hash_algor(mgf1);
            unsigned char *enc = nullptr;
            const int len = i2d_X509_ALGOR(inner, &enc);
            X509_ALGOR_free(inner);
            ASN1_STRING *seq = ASN1_STRING_new();
            ASSERT_EQ(ASN1_STRING_set1_data(seq, enc, len), 1);
            KOVREL_free(enc);
            p->maskGenAlgorithm = X509_ALGOR_new();
            ASSERT_EQ(X509_ALGOR_set0(p->maskGenAlgorithm, OBJ_nid2obj(NID_MGF1), V_ASN1_SEQUENCE, seq), 1);
        }
        if (salt != 20) {
            p->saltLength = ASN1_INTEGER_new();
            ASSERT_EQ(ASN1_INTEGER_set(p->saltLength, salt), 1);
        }
        EXPECT_EQ(hex_of(der(p, i2d_RSA_PSS_params)), row["der"].str());
        // A copy goes through DER: the decoded MGF1 hash, not encoded, is
        // left to the reader of the parameters.
        p->maskHash = hash_algor(mgf1);
        RSA_PSS_PARAMS *copy = RSA_PSS_PARAMS_copy(p);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(hex_of(der(copy, i2d_RSA_PSS_params)), row["der"].str());
        EXPECT_EQ(copy->maskHash, nullptr);
        RSA_PSS_PARAMS_release(copy);
        RSA_PSS_PARAMS_release(p);

        const Bytes in = row.hex("der");
        const unsigned char *q = in.data();
        RSA_PSS_PARAMS *back = d2i_RSA_PSS_params(nullptr, &q, static_cast<long>(in.size()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(q, in.data() + in.size());
        EXPECT_EQ(back->hashAlgorithm == nullptr ? NID_SHA1 : OBJ_obj2nid(back->hashAlgorithm->algorithm), hash);
        EXPECT_EQ(back->saltLength == nullptr ? 20 : ASN1_INTEGER_get(back->saltLength), salt);
        EXPECT_EQ(back->trailerField, nullptr);
        EXPECT_EQ(back->maskHash, nullptr);  // filled by the reader of the parameters, not the codec
        RSA_PSS_PARAMS_release(back);
    }
    // All fields absent: the empty SEQUENCE.
    RSA_PSS_PARAMS *empty = RSA_PSS_PARAMS_create();
    EXPECT_EQ(hex_of(der(empty, i2d_RSA_PSS_params)), "3000");
    RSA_PSS_PARAMS_release(empty);
    RSA_PSS_PARAMS_release(nullptr);
    EXPECT_EQ(kvrl_rsa_pss_params_item(), kvrl_rsa_pss_params_item());
    EXPECT_STREQ(kvrl_rsa_pss_params_item()->sname, "RSA_PSS_PARAMS");
}

// RSAES-OAEP-params (RFC 8017 A.2.1) with SHA-256, MGF1-SHA-256 and a
// pSpecified label, written out by hand from the ASN.1.
TEST_F(RsaAsn1, OaepParams) {
    const std::string sha256_algid = "300d06096086480165030402010500";
    const std::string mgf1 = "301a06092a864886f70d010108" + sha256_algid;
    const std::string psource =
        "301106092a864886f70d010109"
        "0404"
        "6c61626c";  // OCTET STRING "labl"
    const std::string body = "a00f" + sha256_algid + "a11c" + mgf1 + "a213" + psource;
    const Bytes in = hex("3044" + body);
    ASSERT_EQ(in.size(), 70u);
    const unsigned char *p = in.data();
    RSA_OAEP_PARAMS *params = d2i_RSA_OAEP_params(nullptr, &p, static_cast<long>(in.size()));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(OBJ_obj2nid(params->hashFunc->algorithm), NID_SHA256);
    EXPECT_EQ(OBJ_obj2nid(params->maskGenFunc->algorithm), NID_MGF1);
    EXPECT_EQ(OBJ_obj2nid(params->pSourceFunc->algorithm), NID_PSPECIFIED);
    EXPECT_EQ(params->pSourceFunc->parameter->type, V_ASN1_OCTET_STRING);
    EXPECT_EQ(hex_of(der(params, i2d_RSA_OAEP_params)), hex_of(in));
    params->maskHash = X509_ALGOR_new();  // freed with the parameters
    RSA_OAEP_PARAMS_release(params);
    RSA_OAEP_PARAMS *empty = RSA_OAEP_PARAMS_create();
    EXPECT_EQ(hex_of(der(empty, i2d_RSA_OAEP_params)), "3000");
    RSA_OAEP_PARAMS_release(empty);
    // Implicit in place of explicit tags is another encoding: refused.
    const Bytes implicit =
        hex("300f"
            "a00d"
            "06096086480165030402010500");
    p = implicit.data();
    EXPECT_EQ(d2i_RSA_OAEP_params(nullptr, &p, static_cast<long>(implicit.size())), nullptr);
    ERR_clear_all();
    EXPECT_STREQ(kvrl_rsa_oaep_params_item()->sname, "RSA_OAEP_PARAMS");
}

}  // namespace
}  // namespace rsa_test
