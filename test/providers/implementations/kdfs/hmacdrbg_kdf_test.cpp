// The HMAC-DRBG KDF through the envelope layer: HMAC_DRBG outputs computed
// with Botan over two derives, the stream continued and restarted, the
// gettable names and the refusals.
#include "test/providers/implementations/kdfs/kdf_support.h"

#include "test/support/opener.h"

namespace {

using kvrl_test::Bytes;
using kvrl_test::Json;
using kvrl_test::Kdf;
using kvrl_test::Params;
using kvrl_test::prov_reason;
using kvrl_test::to_hex;
using kvrl_test::vector_path;

class HmacDrbgKdf : public kvrl_test::KdfTest {};

TEST_F(HmacDrbgKdf, TwoGeneratesFromOneInstantiation) {
    const Json doc = Json::parse_file(vector_path("kat/hmac_drbg_nonce.json"));
    for (const Json &t : doc["drbg"].array()) {
        const std::string md = kvrl_test::acvp_digest(t["digest"].str());
        const Bytes first = t.hex("first"), second = t.hex("second");
        Params p;
        p.str("digest", md).oct("entropy", t.hex("entropy")).oct("nonce", t.hex("nonce"));
        Kdf kdf("HMAC-DRBG-KDF");
        EXPECT_EQ(to_hex(kdf.derive(first.size(), p)), to_hex(first)) << md;
        // The next derive continues the same stream.
        EXPECT_EQ(to_hex(kdf.derive(second.size())), to_hex(second)) << md;
        // A duplicate taken now goes on as its source does.
        Kdf copy = kdf.dup();
        EXPECT_EQ(to_hex(copy.derive(24)), to_hex(kdf.derive(24))) << md;

        // A reset and the same inputs again repeat the first output; a new
        // nonce alone restarts from a fresh instantiation.
        EVP_KDF_CTX_reset(kdf.get());
        Params again;
        again.str("digest", md).oct("entropy", t.hex("entropy")).oct("nonce", t.hex("nonce"));
        EXPECT_EQ(to_hex(kdf.derive(first.size(), again)), to_hex(first)) << md;
        Params nonce;
        nonce.hex("nonce", "ffeeddccbbaa9988");
        const Bytes other = kdf.derive(first.size(), nonce);
        EXPECT_EQ(first.size(), other.size());
        EXPECT_NE(to_hex(other), to_hex(first));
        Params old_nonce;
        old_nonce.oct("nonce", t.hex("nonce"));
        EXPECT_EQ(to_hex(kdf.derive(first.size(), old_nonce)), to_hex(first)) << md;
    }
}

// The generator's K and V are as long as its digest: a new digest starts a
// fresh instantiation from the held inputs, never the old state run on
// the new digest.
TEST_F(HmacDrbgKdf, ANewDigestRestartsTheStream) {
    Params inputs;
    inputs.hex("entropy", "000102030405060708090a0b0c0d0e0f1011121314151617").hex("nonce", "2021222324252627");
    Params sha512;
    sha512.str("digest", "SHA512");
    Kdf fresh("HMAC-DRBG-KDF");
    Params both;
    both.str("digest", "SHA512")
        .hex("entropy", "000102030405060708090a0b0c0d0e0f1011121314151617")
        .hex("nonce", "2021222324252627");
    const Bytes expected = fresh.derive(64, both);
    ASSERT_EQ(64u, expected.size());
    for (const char *first : {"SHA256", "SHA512"}) {
        Kdf kdf("HMAC-DRBG-KDF");
        Params start;
        start.str("digest", first);
        ASSERT_EQ(1, kdf.set(start));
        ASSERT_EQ(32u, kdf.derive(32, inputs).size()) << first;
        EXPECT_EQ(to_hex(expected), to_hex(kdf.derive(64, sha512))) << first;
    }
}

TEST_F(HmacDrbgKdf, NamesAndRefusals) {
    Kdf kdf("HMAC-DRBG-KDF");
    char buf[32] = {};
    KVRL_PARAM mac[] = {KVRL_PARAM_make_utf8_string("mac", buf, sizeof buf), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_KDF_CTX_get_params(kdf.get(), mac));
    EXPECT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), nullptr));
    // No "size" answer: the envelope's size query reports 0.
    EXPECT_EQ(0u, EVP_KDF_CTX_get_kdf_size(kdf.get()));

    // Without entropy or nonce a derive fails without an error.
    Params digest;
    digest.str("digest", "SHA256").hex("entropy", "0102030405060708");
    ERR_clear_all();
    int ok = 1;
    EXPECT_TRUE(kdf.derive(16, digest, &ok).empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), mac));
    EXPECT_STREQ("HMAC", buf);
    char dbuf[32] = {};
    KVRL_PARAM dg[] = {KVRL_PARAM_make_utf8_string("digest", dbuf, sizeof dbuf), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_KDF_CTX_get_params(kdf.get(), dg));
    EXPECT_STREQ("SHA2-256", dbuf);

    // Without a digest: "missing mac", raised by the generator's
    // instantiation.
    Kdf bare("HMAC-DRBG-KDF");
    Params inputs;
    inputs.hex("entropy", "0102030405060708").hex("nonce", "0102");
    EXPECT_TRUE(bare.derive(16, inputs, &ok).empty());
    const char *func = nullptr;
    EXPECT_EQ(PROV_R_MISSING_MAC, ERR_CODE_REASON(ERR_peek_newest_func(&func)));
    EXPECT_STREQ("kvrl_drbg_hmac_init", func);
    ERR_clear_all();

    // An extendable-output digest is refused by the KDF's own setter.
    Params xof;
    xof.str("digest", "SHAKE256");
    EXPECT_EQ(0, bare.set(xof));
    EXPECT_EQ(PROV_R_XOF_DIGESTS_NOT_ALLOWED, ERR_CODE_REASON(ERR_peek_newest_func(&func)));
    EXPECT_STREQ("hmac_drbg_kdf_set_ctx_params", func);
    ERR_clear_all();
    Params twice;
    twice.hex("nonce", "01").hex("nonce", "02");
    EXPECT_EQ(0, bare.set(twice));
    EXPECT_EQ(PROV_R_REPEATED_PARAMETER, prov_reason());
}

}  // namespace
