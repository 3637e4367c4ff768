// A parameter given twice is refused by the decoder of the list it was
// looked up in, and the error names that decoder as its function: one
// case per key management, key exchange, KEM, cipher and signature whose
// decoders have names of their own.
#include "test/providers/pkey_harness.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <functional>
#include <string>

#include "test/support/raised.h"

namespace {

using kvrl_test::repeat_refused_by;

using namespace kvrl_test::pkey;

class DecoderNames : public PkeyTest {};

// An array of one entry given twice.
struct Twice {
    // Two identical entries and the end marker. The entries hold the pointers they were built
    // from, so the key and value must outlive the array.
    KVRL_PARAM p[3];
    static Twice text(const char *key, const char *value) {
        // The parameter constructor takes a non-const pointer; the cast lets the cases pass string
        // literals, which must not be written through.
        char *v = const_cast<char *>(value);
        return {
            {KVRL_PARAM_make_utf8_string(key, v, 0), KVRL_PARAM_make_utf8_string(key, v, 0), KVRL_PARAM_make_end()}};
    }
    // Both entries point at the same int, so the repeat differs in nothing but its place in the
    // list.
    static Twice integer(const char *key, int *value) {
        return {{KVRL_PARAM_make_int(key, value), KVRL_PARAM_make_int(key, value), KVRL_PARAM_make_end()}};
    }
    static Twice octets(const char *key, unsigned char *value, size_t len) {
        return {{KVRL_PARAM_make_octet_string(key, value, len), KVRL_PARAM_make_octet_string(key, value, len),
                 KVRL_PARAM_make_end()}};
    }
    // Points into this object. The cases call it on a temporary, which lives until the end of the
    // full expression and so covers the library call; storing the pointer for later would leave it
    // dangling.
    KVRL_PARAM *get() { return p; }
};

// Makes a context from an existing key. The cases call it anew for each operation, so a refused
// init in one case cannot affect the next.
Ctx ctx_for(EVP_PKEY *key) { return Ctx(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr)); }

// Each case hands a list with a repeated parameter to one operation, then checks both that the
// operation failed and that the error names the expected decoder. The failure alone would prove
// little, since a bad value or key could cause it too.
TEST_F(DecoderNames, ARepeatNamesTheDecoderThatRefusedIt) {
    Key x25519 = generate("X25519");
    Key ed25519 = generate("ED25519");
    Key rsa = generate("RSA");
    Key mlkem = generate("ML-KEM-512");
    Key hybrid = generate("X25519MLKEM768");
    KVRL_PARAM p256_group[] = {KVRL_PARAM_make_utf8_string("group", const_cast<char *>("P-256"), 0),
                               KVRL_PARAM_make_end()};
    Key p256 = generate("EC", p256_group);
    KVRL_PARAM ffdhe_group[] = {KVRL_PARAM_make_utf8_string("group", const_cast<char *>("ffdhe2048"), 0),
                                KVRL_PARAM_make_end()};
    Key dh = generate("DH", ffdhe_group);
    Key sm2 = generate("SM2");
    // Stops the test if a key could not be made: a call on a missing key could fail for that
    // reason and look like the refusal under test.
    for (EVP_PKEY *k :
         {x25519.get(), ed25519.get(), rsa.get(), mlkem.get(), hybrid.get(), p256.get(), dh.get(), sm2.get()}) {
        ASSERT_NE(k, nullptr);
    }
    // Shared storage for the integer cases. n is the place for a result in the "bits" queries and
    // an input of 0 for "ecdh-cofactor-mode" and "pad".
    int n = 0, zero = 0;
    // 32 zero bytes serve as the octet values; the cases use the first 16 or all 32, so a longer
    // value needs a larger buffer.
    unsigned char bytes[32] = {};
    // One row per decoder: the function name the error must carry, and a call that returns true
    // when the list was refused. Calls that return a status are compared with 1, those that make a
    // key with null.
    const struct {
        const char *decoder;
        // Held as a function so that the call runs inside the loop, after the error queue is
        // cleared, and not while the table is built.
        std::function<bool()> refused;
    } cases[] = {
        {"ecx_get_params_decoder",
         [&] { return EVP_PKEY_get_params(x25519.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"ed_get_params_decoder",
         [&] { return EVP_PKEY_get_params(ed25519.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"ecx_gen_set_params_decoder",
         [&] { return generate("X25519", Twice::text("group", "x25519").get()) == nullptr; }},
        {"mac_import_decoder",
         [&] {
             return from_params("HMAC", KVRL_KEYMGMT_SELECT_PRIVATE_KEY, Twice::octets("priv", bytes, 16).get()) ==
                    nullptr;
         }},
        {"rsa_get_params_decoder",
         [&] { return EVP_PKEY_get_params(rsa.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"rsa_gen_set_params", [&] { return generate("RSA", Twice::text("e", "65537").get()) == nullptr; }},
        {"dh_gen_set_params_decoder",
         [&] { return generate("DH", Twice::text("group", "ffdhe2048").get()) == nullptr; }},
        {"dsa_gen_set_params_decoder",
         [&] { return generate("DSA", Twice::text("type", "fips186_4").get()) == nullptr; }},
        {"ml_kem_get_params_decoder",
         [&] { return EVP_PKEY_get_params(mlkem.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"mlx_get_params_decoder",
         [&] { return EVP_PKEY_get_params(hybrid.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"slh_dsa_gen_set_params_decoder",
         [&] { return generate("SLH-DSA-SHA2-128f", Twice::octets("seed", bytes, 16).get()) == nullptr; }},
        {"ml_dsa_gen_set_params_decoder",
         [&] { return generate("ML-DSA-44", Twice::octets("seed", bytes, 32).get()) == nullptr; }},
        {"ecdh_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(p256.get());
             // The list goes in with the init call itself, so the refusal shows as a failed init
             // and no derivation is attempted.
             return EVP_PKEY_derive_init_ex(c.get(), Twice::integer("ecdh-cofactor-mode", &n).get()) != 1;
         }},
        {"dh_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(dh.get());
             return EVP_PKEY_derive_init_ex(c.get(), Twice::integer("pad", &n).get()) != 1;
         }},
        {"ml_kem_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(mlkem.get());
             return EVP_PKEY_init_encapsulate(c.get(), Twice::octets("ikme", bytes, 32).get()) != 1;
         }},
        {"rsakem_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(rsa.get());
             return EVP_PKEY_init_encapsulate(c.get(), Twice::text("operation", "RSASVE").get()) != 1;
         }},
        {"eckem_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(p256.get());
             return EVP_PKEY_init_encapsulate(c.get(), Twice::text("operation", "DHKEM").get()) != 1;
         }},
        {"ecxkem_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(x25519.get());
             return EVP_PKEY_init_encapsulate(c.get(), Twice::text("operation", "DHKEM").get()) != 1;
         }},
        {"sm2_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(sm2.get());
             return EVP_PKEY_init_encrypt_params(c.get(), Twice::text("digest", "SM3").get()) != 1;
         }},
        {"sm2sig_set_ctx_params_decoder",
         [&] {
             Ctx c = ctx_for(sm2.get());
             return EVP_PKEY_init_sign_params(c.get(), Twice::text("digest", "SM3").get()) != 1;
         }},
        // EC and SM2: one decoder per list, the import lists by selection
        // index (selection & 7, plus 8 for the other parameters).
        {"ec_gen_set_params_decoder", [&] { return generate("EC", Twice::text("group", "P-256").get()) == nullptr; }},
        {"sm2_gen_set_params_decoder", [&] { return generate("SM2", Twice::text("group", "SM2").get()) == nullptr; }},
        {"ec_imexport_types_4_decoder",
         [&] {
             // The domain parameters alone select index 4, the number in this decoder's name.
             return from_params("EC", KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, Twice::text("group", "P-256").get()) ==
                    nullptr;
         }},
        {"ec_imexport_types_6_decoder",
         [&] {
             // Adding the public key's bit, 2, to the 4 of the domain parameters gives index 6 and
             // so a different decoder, although the repeated parameter is the same group.
             return from_params("EC", KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                Twice::text("group", "P-256").get()) == nullptr;
         }},
        {"ec_get_params_decoder",
         [&] { return EVP_PKEY_get_params(p256.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"sm2_get_params_decoder",
         [&] { return EVP_PKEY_get_params(sm2.get(), Twice::integer("bits", &n).get()) != 1; }},
        {"ec_set_params_decoder",
         [&] { return EVP_PKEY_set_params(p256.get(), Twice::integer("include-public", &zero).get()) != 1; }},
        {"sm2_set_params_decoder",
         [&] { return EVP_PKEY_set_params(sm2.get(), Twice::integer("include-public", &zero).get()) != 1; }},
        {"generic_skey_import_decoder",
         [&] {
             EVP_SKEY *k = EVP_SKEY_import_named(nullptr, "GENERIC-SECRET", nullptr, KVRL_SKEYMGMT_SELECT_ALL,
                                                 Twice::octets("raw-bytes", bytes, 16).get());
             // Released before the comparison, so a key made against expectation does not leak.
             // Afterwards k is merely compared with null and not used.
             EVP_SKEY_release(k);
             return k == nullptr;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decoder);
        // Without this, an error left by key generation or an earlier case could be taken for this
        // one's.
        ERR_clear_all();
        // EXPECT and not ASSERT, so one wrong decoder does not hide the results of the cases after
        // it; the trace above tells which one failed.
        EXPECT_TRUE(c.refused());
        // This must come straight after the refused call, while its error is still the one
        // recorded.
        EXPECT_EQ(repeat_refused_by(), c.decoder);
    }
}

}  // namespace
