// The PBE table: the built-in rows, rows added at run time and their
// precedence, the cipher set-up's fetches and errors, the key generators
// handed out through the interface.
#include "test/crypto/evp/pbe_support.h"

#include <kovrel/interface.h>
#include <kovrel/pkcs12.h>

#include "internal/entry.h"
#include "test/support/session.h"

#include <string>

namespace {

using namespace kvrl_pbetest;

class PbeTable : public PbeTest {};

TEST_F(PbeTable, BuiltInRowsAreNumberedAndFound) {
    int type = -1, nid = -1;
    ASSERT_EQ(EVP_PBE_get(&type, &nid, 0), 1);
    EXPECT_EQ(type, EVP_PBE_TYPE_OUTER);
    EXPECT_EQ(nid, NID_PBE_MD2_DES);
    ASSERT_EQ(EVP_PBE_get(&type, &nid, 33), 1);
    EXPECT_EQ(type, EVP_PBE_TYPE_KDF);
    EXPECT_EQ(nid, NID_id_scrypt);
    EXPECT_EQ(EVP_PBE_get(&type, &nid, 34), 0);
    EXPECT_EQ(EVP_PBE_get(nullptr, nullptr, 5), 1);
    // Every row answers the lookup of its own type and identifier.
    for (size_t i = 0; i < 34; ++i) {
        ASSERT_EQ(EVP_PBE_get(&type, &nid, i), 1);
        EXPECT_EQ(EVP_PBE_find(type, nid, nullptr, nullptr, nullptr), 1) << i;
    }
    EXPECT_EQ(EVP_PBE_find(EVP_PBE_TYPE_OUTER, NID_UNDEF, nullptr, nullptr, nullptr), 0);
    // A PBE algorithm is no PRF, a PRF no PBE algorithm.
    EXPECT_EQ(EVP_PBE_find(EVP_PBE_TYPE_PRF, NID_PBES2, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(EVP_PBE_find(EVP_PBE_TYPE_OUTER, NID_hmacWithSHA256, nullptr, nullptr, nullptr), 0);
}

TEST_F(PbeTable, RowsNameCiphersDigestsAndGenerators) {
    struct Case {
        int type, nid, cipher, md;
        EVP_PBE_KEYGEN *keygen;
        EVP_PBE_KEYGEN_EX *keygen_ex;
    };
    // clang-format off
    const Case kCases[] = {
        {EVP_PBE_TYPE_OUTER, NID_PBE_MD5_DES,    NID_DES_CBC,      NID_MD5,    PKCS5_PBE_keyivgen,       PKCS5_PBE_keyivgen_ex},
        {EVP_PBE_TYPE_OUTER, NID_PBE_SHA1_3DES,  NID_DES_EDE3_CBC, NID_SHA1,   PKCS12_PBE_keyivgen,      PKCS12_PBE_keyivgen_ex},
        {EVP_PBE_TYPE_OUTER, NID_PBES2,          -1,               -1,         PKCS5_v2_PBE_keyivgen,    PKCS5_v2_PBE_keyivgen_ex},
        {EVP_PBE_TYPE_PRF,   NID_hmacWithSHA256, -1,               NID_SHA256, nullptr,                  nullptr},
        {EVP_PBE_TYPE_PRF,   NID_hmacWithSM3,    -1,               NID_SM3,    nullptr,                  nullptr},
        {EVP_PBE_TYPE_KDF,   NID_PBKDF2,         -1,               -1,         PKCS5_v2_PBKDF2_keyivgen, PKCS5_v2_PBKDF2_keyivgen_ex},
        {EVP_PBE_TYPE_KDF,   NID_id_scrypt,      -1,               -1,         PKCS5_v2_scrypt_keyivgen, PKCS5_v2_scrypt_keyivgen_ex},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        int cipher = 0, md = 0;
        EVP_PBE_KEYGEN *keygen = nullptr;
        EVP_PBE_KEYGEN_EX *keygen_ex = nullptr;
        ASSERT_EQ(EVP_PBE_find_ex(c.type, c.nid, &cipher, &md, &keygen, &keygen_ex), 1);
        EXPECT_EQ(cipher, c.cipher);
        EXPECT_EQ(md, c.md);
        EXPECT_EQ(keygen, c.keygen);
        EXPECT_EQ(keygen_ex, c.keygen_ex);
    }
}

// An application's key generator: what it was called with.
struct Call {
    int calls = 0;
    std::string pass;
    int passlen = -2;
    ASN1_TYPE *param = nullptr;
    int cipher = 0, md = 0;
    int en_de = -1;
};
Call g_call;

int app_keygen(EVP_CIPHER_CTX *, const char *pass, int passlen, ASN1_TYPE *param, const EVP_CIPHER *cipher,
               const EVP_MD *md, int en_de) {
    ++g_call.calls;
    g_call.pass = pass != nullptr ? std::string(pass, static_cast<size_t>(passlen)) : "(null)";
    g_call.passlen = passlen;
    g_call.param = param;
    g_call.cipher = cipher != nullptr ? EVP_CIPHER_get_nid(cipher) : -1;
    g_call.md = md != nullptr ? EVP_MD_get_type(md) : -1;
    g_call.en_de = en_de;
    return 1;
}
int other_keygen(EVP_CIPHER_CTX *, const char *, int, ASN1_TYPE *, const EVP_CIPHER *, const EVP_MD *, int) {
    return 1;
}

TEST_F(PbeTable, AnAddedRowWinsUntilTheCleanUp) {
    g_call = {};
    ASSERT_EQ(EVP_PBE_alg_add_type(EVP_PBE_TYPE_OUTER, NID_PBE_SHA1_3DES, NID_AES_128_CBC, NID_SHA256, app_keygen), 1);
    int cipher = 0, md = 0;
    EVP_PBE_KEYGEN *keygen = nullptr;
    EVP_PBE_KEYGEN_EX *keygen_ex = PKCS5_PBE_keyivgen_ex;
    ASSERT_EQ(EVP_PBE_find_ex(EVP_PBE_TYPE_OUTER, NID_PBE_SHA1_3DES, &cipher, &md, &keygen, &keygen_ex), 1);
    EXPECT_EQ(cipher, NID_AES_128_CBC);
    EXPECT_EQ(md, NID_SHA256);
    EXPECT_EQ(keygen, app_keygen);
    EXPECT_EQ(keygen_ex, nullptr);

    // The set-up fetches the row's cipher and digest and hands them, the
    // parameter and the password to the generator.
    Type param = type_of(pbe_param(Bytes(8, 1), 1));
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    ASN1_OBJECT *obj = OBJ_nid2obj(NID_PBE_SHA1_3DES);
    ASSERT_EQ(EVP_PBE_CipherInit(obj, "secretXX", -1, param.get(), ctx.get(), 1), 1);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.pass, "secretXX");
    EXPECT_EQ(g_call.passlen, 8);
    EXPECT_EQ(g_call.param, param.get());
    EXPECT_EQ(g_call.cipher, NID_AES_128_CBC);
    EXPECT_EQ(g_call.md, NID_SHA256);
    EXPECT_EQ(g_call.en_de, 1);
    // A null password is empty, whatever its length says.
    ASSERT_EQ(EVP_PBE_CipherInit_ex(obj, nullptr, 5, param.get(), ctx.get(), 0, nullptr, nullptr), 1);
    EXPECT_EQ(g_call.pass, "(null)");
    EXPECT_EQ(g_call.passlen, 0);
    EXPECT_EQ(g_call.en_de, 0);

    // Of two added rows for one identifier one is found (which one the
    // sort of the added rows decides), never the built-in row.
    ASSERT_EQ(EVP_PBE_alg_add(NID_PBE_SHA1_3DES, nullptr, nullptr, other_keygen), 1);
    ASSERT_EQ(EVP_PBE_find(EVP_PBE_TYPE_OUTER, NID_PBE_SHA1_3DES, &cipher, &md, &keygen), 1);
    if (keygen == other_keygen) {
        EXPECT_EQ(cipher, -1);
        EXPECT_EQ(md, -1);
    } else {
        EXPECT_EQ(keygen, app_keygen);
        EXPECT_EQ(cipher, NID_AES_128_CBC);
    }

    EVP_PBE_cleanup();
    ASSERT_EQ(EVP_PBE_find(EVP_PBE_TYPE_OUTER, NID_PBE_SHA1_3DES, &cipher, &md, &keygen), 1);
    EXPECT_EQ(keygen, PKCS12_PBE_keyivgen);
    EXPECT_EQ(cipher, NID_DES_EDE3_CBC);
}

TEST_F(PbeTable, AddedRowsTakeMethodsAndNewIdentifiers) {
    EVP_CIPHER *aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MD *sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    ASSERT_NE(aes, nullptr);
    ASSERT_NE(sha384, nullptr);
    const int nid = OBJ_create("1.3.6.1.4.1.55555.1", "test-pbe", "a test PBE algorithm");
    ASSERT_NE(nid, NID_UNDEF);
    ASSERT_EQ(EVP_PBE_alg_add(nid, aes, sha384, app_keygen), 1);
    int cipher = 0, md = 0;
    ASSERT_EQ(EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &md, nullptr), 1);
    EXPECT_EQ(cipher, NID_AES_256_CBC);
    EXPECT_EQ(md, NID_SHA384);
    // The added rows do not change the numbering of the built-in ones.
    int type = 0, got = 0;
    ASSERT_EQ(EVP_PBE_get(&type, &got, 33), 1);
    EXPECT_EQ(got, NID_id_scrypt);
    EVP_CIPHER_free(aes);
    EVP_MD_free(sha384);
}

TEST_F(PbeTable, CipherSetUpFailsForUnknownAlgorithmsAndMissingMethods) {
    kvrl::Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    Type param = type_of(pbe_param(Bytes(8, 1), 1));
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> unknown(OBJ_txt2obj("1.2.3.4.5", 1));
    struct Case {
        ASN1_OBJECT *obj;
        Err want;
    };
    const Case kCases[] = {
        {nullptr, {ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM, "TYPE=NULL"}},
        {unknown.get(), {ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM, "TYPE=1.2.3.4.5"}},
        // A digest is not a PBE algorithm.
        {OBJ_nid2obj(NID_SHA256), {ERR_LIB_EVP, EVP_R_UNKNOWN_PBE_ALGORITHM, "TYPE=sha256"}},
        // No provider offers MD2 (the cipher, DES-CBC, is the legacy provider's).
        {OBJ_nid2obj(NID_PBE_MD2_DES), {ERR_LIB_EVP, EVP_R_UNKNOWN_DIGEST, ""}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.want.data);
        EXPECT_EQ(EVP_PBE_CipherInit_ex(c.obj, "pw", 2, param.get(), ctx.get(), 0, nullptr, nullptr), 0);
        const std::vector<Err> errors = take_errors();
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back(), c.want);
    }
    // Without the legacy provider DES is nowhere.
    KVRL_LIB_CTX *plain = KVRL_LIB_CTX_new();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(EVP_PBE_CipherInit_ex(OBJ_nid2obj(NID_PBE_MD5_DES), "pw", 2, param.get(), ctx.get(), 0, plain, nullptr),
              0);
    const std::vector<Err> errors = take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), (Err{ERR_LIB_EVP, EVP_R_UNKNOWN_CIPHER, "DES-CBC"}));
    KVRL_LIB_CTX_free(plain);
}

// The generators given out through the interface are entries of the
// opener: an application calls them outside the library, and they come
// back through a slot as the functions themselves.
TEST(PbeHandout, GeneratorsGivenOutRunAndComeBackAsThemselves) {
    kvrl_test::Session s;
    ASSERT_TRUE(s.ok());
    KovrelIFace *i = s.iface();
    kvrl::DataBaseScope outside(nullptr);
    EVP_PBE_KEYGEN *keygen = nullptr;
    EVP_PBE_KEYGEN_EX *keygen_ex = nullptr;
    ASSERT_EQ(i->EVP_PBE_find_ex(i, EVP_PBE_TYPE_OUTER, NID_PBES2, nullptr, nullptr, &keygen, &keygen_ex), 1);
    ASSERT_NE(keygen, nullptr);
    ASSERT_NE(keygen_ex, nullptr);
    EXPECT_NE(keygen, PKCS5_v2_PBE_keyivgen);
    EXPECT_NE(keygen_ex, PKCS5_v2_PBE_keyivgen_ex);
    // Called without a parameter, PBES2 reports a decode error on the queue.
    i->ERR_clear_all(i);
    EXPECT_EQ(keygen(nullptr, "pw", 2, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(i->ERR_take_oldest_code(i), ERR_PACK(ERR_LIB_EVP, EVP_R_DECODE_ERROR));
    EXPECT_EQ(keygen_ex(nullptr, "pw", 2, nullptr, nullptr, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(i->ERR_take_oldest_code(i), ERR_PACK(ERR_LIB_EVP, EVP_R_DECODE_ERROR));
    EXPECT_EQ(kvrl::data_base(), nullptr);
    // Given back in a row, the entry is the library's function again.
    ASSERT_EQ(i->EVP_PBE_alg_add_type(i, EVP_PBE_TYPE_KDF, NID_PBES2, -1, -1, keygen), 1);
    s.run([] {
        EVP_PBE_KEYGEN *back = nullptr;
        ASSERT_EQ(EVP_PBE_find(EVP_PBE_TYPE_KDF, NID_PBES2, nullptr, nullptr, &back), 1);
        EXPECT_EQ(back, PKCS5_v2_PBE_keyivgen);
        EVP_PBE_cleanup();
    });
}

}  // namespace
