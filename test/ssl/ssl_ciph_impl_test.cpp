// The implementations behind a context's suites: what the providers of a
// library context offer decides which suite bits stay usable.
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>

#include "ssl/ssl_ciph_impl.h"
#include "ssl/ssl_local.h"
#include "ssl/ssl_session.h"

#include "internal/mem.h"

#include <string>

namespace {

using namespace kvrl::ciph;

// Splits the code high byte first, as on the wire: 0x1301 becomes 0x13, 0x01.
const SSL_CIPHER_SUITE *by_code(uint16_t code) {
    const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
    return ssl3_cipher_by_code(b);
}

// The list the context compiles from the rules.
std::string compiled(const SSL_CTX *ctx, const char *rules) {
    // Both stacks start as null and are released on every path, also after a failed compile. A
    // failure and an empty list both come back as an empty string.
    KOVREL_SK *list = nullptr, *by_id = nullptr;
    std::string s;
    if (ssl_compile_cipher_list(ctx, nullptr, &list, &by_id, rules, nullptr) != nullptr) {
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            s += (s.empty() ? "" : ":") + std::string(ssl_suite_at(list, i)->name);
        }
    }
    KOVREL_sk_release(list);
    KOVREL_sk_release(by_id);
    return s;
}

// A context whose implementations are loaded again from another library
// context's providers (the context itself is made with the default ones).
struct Reloaded {
    SSL_CTX *ctx = nullptr;
    KVRL_LIB_CTX *own = nullptr;
    // The order matters: the implementations loaded with the context are released first, then the
    // library context is swapped, then the load runs against the new providers. The caller keeps
    // ownership of lib, which must outlive this object.
    explicit Reloaded(KVRL_LIB_CTX *lib) {
        ctx = SSL_CTX_create(TLS_generic_method());
        EXPECT_NE(ctx, nullptr);
        own = ctx->libctx;
        ssl_ctx_release_cipher_implementations(ctx);
        ctx->libctx = lib;
        EXPECT_EQ(ssl_load_cipher_implementations(ctx), 1);
    }
    // Undoes the constructor: lets go of what came from the borrowed library context, then puts
    // the original one back so that the context is released with the library context it was made
    // with.
    ~Reloaded() {
        ssl_ctx_release_cipher_implementations(ctx);
        ctx->libctx = own;
        SSL_CTX_release(ctx);
    }
};

class CipherImpls : public kvrl_test::OpenerTest {};

TEST_F(CipherImpls, TheDefaultProvidersServeTheCommonSuites) {
    SSL_CTX *impls = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(impls, nullptr);
    // Comparing with the whole mask demands that each of its bits is set; a test for non-zero
    // would pass with just one. The checks against 0 below demand the opposite, that none is set.
    EXPECT_EQ(impls->disabled_mac_bits & 0xD08, 0xD08u);
    EXPECT_EQ(impls->disabled_auth_bits & 0xA0, 0xA0u);
    EXPECT_EQ(impls->disabled_kx_bits & 0x230, 0x230u);
    EXPECT_EQ(impls->disabled_kx_bits & 0x186, 0u) << "DH and ECDH are offered";
    EXPECT_EQ(impls->disabled_auth_bits & 0x8, 0u) << "ECDSA is offered";
    EXPECT_EQ(impls->disabled_enc_bits & (0x40 | 0x80 | 0x1000 | 0x2000 | 0x80000), 0u);
    // The slot is the digest index that ssl_digest_index_by_nid returns: SHA256 has index 4 and a
    // 32-byte secret.
    EXPECT_EQ(impls->mac_secret_sizes[4], 32u);
    EXPECT_EQ(impls->mac_secret_sizes[5], 48u);
    EXPECT_EQ(impls->mac_key_types[1], OBJ_sn2nid("HMAC"));
    EXPECT_EQ(impls->mac_key_types[3], 0);
    EXPECT_NE(ssl_md_by_index(impls, 4), nullptr);
    EXPECT_EQ(ssl_md_by_index(impls, 15), nullptr);
    // An unknown digest has index -1, so the result of ssl_digest_index_by_nid can be passed on
    // unchecked and gives null here.
    EXPECT_EQ(ssl_md_by_index(impls, -1), nullptr);
    // A bit with no implementation keeps its suites out of every list.
    const std::string all = compiled(impls, "ALL:COMPLEMENTOFALL");
    // Whether these ciphers exist depends on the providers, so the test does not expect a fixed
    // answer. It demands that the disabled bit and the missing implementation agree.
    for (uint32_t bit : {0x10u, 0x800u, 0x100u}) {
        // A cipher's slot is the position of its single bit: 0x10 gives 4, 0x100 gives 8 and 0x800
        // gives 11.
        const size_t slot = size_t(__builtin_ctz(bit));
        const bool missing = impls->cipher_impls[slot] == nullptr;
        EXPECT_EQ((impls->disabled_enc_bits & bit) != 0, missing) << std::hex << bit;
        for (const SSL_CIPHER_SUITE &c : main_suites()) {
            if (c.enc_bits == bit && missing) {
                // The colon ties the match to the end of the name, so a suite is not mistaken for
                // a longer one that begins the same way, as a CCM suite would be for its CCM8
                // sibling.
                EXPECT_EQ(all.find(std::string(c.name) + ":"), std::string::npos) << c.name;
            }
        }
    }
    // Without one suite that must be present, an empty list would satisfy all the searches above.
    EXPECT_NE(all.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos);

    const EVP_CIPHER *cipher = nullptr;
    ASSERT_EQ(ssl_tls13_cipher_impl(impls, by_code(0x1301), &cipher), 1);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(cipher), 16);
    EXPECT_TRUE(ssl_cipher_is_aead(cipher));
    // The lookup hands its caller a reference, so it is freed here; the cast is needed because the
    // result is a pointer to const.
    EVP_CIPHER_free(const_cast<EVP_CIPHER *>(cipher));
    const EVP_MD *md = nullptr;
    int type = -1;
    // The size starts at a value that is no digest size, so the 0 expected for the AEAD suite has
    // to be written by the call.
    size_t size = 9;
    ASSERT_EQ(ssl_tls13_digest_impl(impls, by_code(0x1301), &md, &type, &size), 1);
    EXPECT_EQ(md, nullptr) << "AEAD suites have no MAC digest";
    EXPECT_EQ(size, 0u);
    // A CBC suite with a SHA-256 MAC for contrast: here the lookup does return a digest, with its
    // 32-byte size and the HMAC key type, and the digest must be freed.
    ASSERT_EQ(ssl_tls13_digest_impl(impls, by_code(0x003D), &md, &type, &size), 1);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(type, OBJ_sn2nid("HMAC"));
    EVP_MD_free(const_cast<EVP_MD *>(md));
    EXPECT_EQ(ssl_digest_index_by_nid(OBJ_sn2nid("SHA256")), 4);
    EXPECT_EQ(ssl_digest_index_by_nid(OBJ_sn2nid("SM3")), 14);
    EXPECT_EQ(ssl_digest_index_by_nid(0), -1);
    EXPECT_EQ(ssl_cert_kind_is_disabled(impls, 0), 0);
    EXPECT_EQ(ssl_cert_kind_is_disabled(impls, 4), 1) << "GOST";
    EXPECT_EQ(ssl_cert_kind_is_disabled(impls, 9), 0) << "provider-added kinds";
    SSL_CTX_release(impls);
}

// A library context whose only provider offers no cipher, digest, key
// exchange or signature disables everything.
TEST_F(CipherImpls, ProvidersWithoutAlgorithmsDisableEverySuite) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(ctx, nullptr);
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(ctx, "base");
    ASSERT_NE(base, nullptr);
    {
        // The inner block ends the life of the reloaded context before the provider and the
        // library context it borrows are freed.
        Reloaded r(ctx);
        EXPECT_EQ(r.ctx->disabled_kx_bits & 0x186, 0x186u) << "no DHE, ECDHE, DHE-PSK or ECDHE-PSK";
        EXPECT_EQ(r.ctx->disabled_auth_bits & 0xA, 0xAu);
        EXPECT_EQ(compiled(r.ctx, "ALL:COMPLEMENTOFALL"), "");
    }
    KVRL_PROVIDER_release(base);
    KVRL_LIB_CTX_free(ctx);
}

// A provider with two ciphers, the first of which reports itself
// decrypt-only.
using Fn = void (*)(void);
// The test ciphers are fetched and asked for their parameters but never used to encrypt. One byte
// is enough for a context that is not null, and cipher_run would report failure if it were called.
void *cipher_new(void *) { return KVRL_ZALLOC(1); }
void cipher_free(void *c) { KVRL_FREE(c); }
int cipher_run(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t) { return 0; }
// The answer is a template argument because a dispatch table takes a plain function pointer, with
// no room for data of its own. Each value gives a separate function.
template <int DecryptOnly>
int cipher_params(KVRL_PARAM params[]) {
    KVRL_PARAM *p = KVRL_PARAM_find(params, "decrypt-only");
    // A request that does not ask for "decrypt-only" still succeeds; only a failed write of the
    // value makes this return 0.
    return p == nullptr || KVRL_PARAM_set_int(p, DecryptOnly) != 0 ? 1 : 0;
}
// One table for each value of the flag, identical except for the parameter function. The zero
// entry ends it.
template <int DecryptOnly>
const KVRL_DISPATCH kTestCipher[] = {
    {KVRL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(&cipher_new)},
    {KVRL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(&cipher_free)},
    {KVRL_FUNC_CIPHER_CIPHER, reinterpret_cast<Fn>(&cipher_run)},
    {KVRL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(&cipher_params<DecryptOnly>)},
    {0, nullptr},
};
// The two entries differ in name and flag only: AES-128-GCM answers 1 to "decrypt-only" and
// AES-256-GCM answers 0.
const KVRL_ALGORITHM kTestCiphers[] = {{"AES-128-GCM", "provider=test-ciphers", kTestCipher<1>, nullptr},
                                       {"AES-256-GCM", "provider=test-ciphers", kTestCipher<0>, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr}};
// Answers for ciphers alone; every other operation gets null, so this provider offers no digest,
// key exchange or signature.
const KVRL_ALGORITHM *query_ciphers(void *, int operation, int *no_store) {
    *no_store = 0;
    return operation == KVRL_OP_CIPHER ? kTestCiphers : nullptr;
}
const KVRL_DISPATCH kTestProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&query_ciphers)},
                                       {0, nullptr}};
// Gives the library the provider's function table. There is no provider context, which is why the
// query function ignores its first argument.
int test_ciphers_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *out = kTestProvider;
    *provctx = nullptr;
    return 1;
}

// A cipher that can only decrypt is refused, without an error left
// behind; so is a missing one; the suites of the refused cipher go.
TEST_F(CipherImpls, DecryptOnlyCiphersAreNotUsed) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KVRL_PROVIDER_add_builtin(ctx, "test-ciphers", test_ciphers_init), 1);
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx, "test-ciphers");
    ASSERT_NE(prov, nullptr);
    // Starts from an empty queue, so the zero read after the two refused fetches shows that
    // neither left an error.
    ERR_clear_all();
    EXPECT_EQ(ssl_fetch_cipher_for_tls(ctx, "AES-128-GCM", nullptr), nullptr);
    EXPECT_EQ(ssl_fetch_cipher_for_tls(ctx, "AES-128-CBC", nullptr), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // The control case: the same provider and the same functions, with only the flag different,
    // and this cipher is accepted.
    EVP_CIPHER *usable = ssl_fetch_cipher_for_tls(ctx, "AES-256-GCM", nullptr);
    ASSERT_NE(usable, nullptr);
    EXPECT_EQ(EVP_CIPHER_get0_provider(usable), prov);
    ssl_release_fetched_cipher(usable);
    {
        // The same refusal seen from a context: the bit of the decrypt-only cipher is disabled and
        // that of its neighbour stays usable. The block ends before the provider is released.
        Reloaded r(ctx);
        EXPECT_NE(r.ctx->disabled_enc_bits & kEncAES128GCM, 0u);
        EXPECT_EQ(r.ctx->disabled_enc_bits & kEncAES256GCM, 0u);
    }
    KVRL_PROVIDER_release(prov);
    KVRL_LIB_CTX_free(ctx);
}

// A provider whose only algorithm is a combined AES-128-CBC and HMAC-SHA1
// cipher (it never runs here: only its name is looked up).
const KVRL_ALGORITHM kStitchedCiphers[] = {{"AES-128-CBC-HMAC-SHA1", "provider=test-stitched", kTestCipher<0>, nullptr},
                                           {nullptr, nullptr, nullptr, nullptr}};
// Serves the combined name and nothing else, so the plain ciphers and digests must come from
// another provider. Its table uses the variant that does not report decrypt-only, as that would
// get it refused.
const KVRL_ALGORITHM *query_stitched(void *, int operation, int *no_store) {
    *no_store = 0;
    return operation == KVRL_OP_CIPHER ? kStitchedCiphers : nullptr;
}
const KVRL_DISPATCH kStitchedProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&query_stitched)},
                                           {0, nullptr}};
int test_stitched_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    *out = kStitchedProvider;
    *provctx = nullptr;
    return 1;
}

// The implementations of a session's suite: a CBC cipher with HMAC becomes
// the provider's combined cipher when there is one, below TLS 1.3 and
// without encrypt-then-MAC; else the plain pair.  DTLS 1.3 also gets the
// record-number cipher of the suite's family.
TEST_F(CipherImpls, SessionSuitesUseCombinedCiphersWhereOffered) {
    KVRL_LIB_CTX *lib = KVRL_LIB_CTX_new();
    ASSERT_NE(lib, nullptr);
    KVRL_PROVIDER *dflt = KVRL_PROVIDER_activate_by_name(lib, "default");
    ASSERT_NE(dflt, nullptr);
    // The default provider supplies the plain ciphers and digests, and this one adds the combined
    // cipher. With both active the lookup has a real choice to make.
    ASSERT_EQ(KVRL_PROVIDER_add_builtin(lib, "test-stitched", test_stitched_init), 1);
    KVRL_PROVIDER *stitched = KVRL_PROVIDER_activate_by_name(lib, "test-stitched");
    ASSERT_NE(stitched, nullptr);
    SSL_CTX *ctx = SSL_CTX_new_ex(lib, nullptr, TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    SSL_SESSION *ss = SSL_SESSION_create();
    ASSERT_NE(ss, nullptr);
    struct Case {
        const char *what;
        uint16_t code;
        int32_t version;
        int etm;
        const char *cipher;  // null: no cipher
        bool digest;
        size_t mac_size;
    };
    // The first four rows use the same suite and change only the version or encrypt-then-MAC, so
    // these alone decide between the combined cipher and the plain pair. The 0x0035 row repeats
    // the conditions of the first with AES-256, for which no combined cipher is found. The MAC
    // size stays 20 even when no separate digest is returned.
    const Case cases[] = {
        {"AES128-SHA at TLS 1.2", 0x002F, 0x0303, 0, "AES-128-CBC-HMAC-SHA1", false, 20},
        {"AES128-SHA at TLS 1.0", 0x002F, 0x0301, 0, "AES-128-CBC-HMAC-SHA1", false, 20},
        {"with encrypt-then-MAC", 0x002F, 0x0303, 1, "AES-128-CBC", true, 20},
        {"at DTLS 1.2", 0x002F, 0xFEFD, 0, "AES-128-CBC", true, 20},
        {"no combined cipher offered", 0x0035, 0x0303, 0, "AES-256-CBC", true, 20},
        {"AEAD suite", 0xC02F, 0x0303, 0, "AES-128-GCM", false, 0},
    };
    ERR_clear_all();
    for (const Case &k : cases) {
        ASSERT_EQ(SSL_SESSION_store_cipher(ss, by_code(k.code)), 1) << k.what;
        ss->ssl_version = k.version;
        const EVP_CIPHER *cipher = nullptr;
        const EVP_MD *md = nullptr;
        int type = -1;
        size_t size = 99;
        // A marker that is never dereferenced: the null expected below must have been written by
        // the call. The type and size also start at values that no row expects.
        const SSL_COMP *comp = reinterpret_cast<const SSL_COMP *>(1);
        ASSERT_EQ(ssl_session_cipher_impls(ctx, ss, nullptr, &cipher, &md, &type, &size, &comp, k.etm), 1) << k.what;
        ASSERT_NE(cipher, nullptr) << k.what;
        EXPECT_TRUE(EVP_CIPHER_is_a(cipher, k.cipher)) << k.what << ": " << EVP_CIPHER_get0_name(cipher);
        EXPECT_EQ(md != nullptr, k.digest) << k.what;
        EXPECT_EQ(size, k.mac_size) << k.what << ": the MAC key still comes from the key block";
        EXPECT_EQ(comp, nullptr) << k.what;
        // Each round owns what it fetched. In the rows with a combined or AEAD cipher, md is null
        // here.
        ssl_release_fetched_cipher(cipher);
        ssl_release_fetched_md(md);
    }
    EXPECT_EQ(ERR_peek_oldest_code(), 0u) << "an absent combined cipher is no error";

    // DTLS 1.3's record-number cipher, by the suite's family.
    const struct {
        // AES suites get ECB with the suite's own key size, so the CCM suite 0x1304 shares
        // AES-128-ECB with 0x1301. The ChaCha20 suite gets the ChaCha20 cipher.
        uint16_t code;
        const char *rn;
    } rn_cases[] = {{0x1301, "AES-128-ECB"}, {0x1302, "AES-256-ECB"}, {0x1303, "ChaCha20"}, {0x1304, "AES-128-ECB"}};
    for (const auto &k : rn_cases) {
        ASSERT_EQ(SSL_SESSION_store_cipher(ss, by_code(k.code)), 1);
        ss->ssl_version = 0xFEFC;
        const EVP_CIPHER *rn = nullptr, *cipher = nullptr;
        const EVP_MD *md = nullptr;
        // The key type, MAC size and compression outputs may be null when the caller does not want
        // them.
        ASSERT_EQ(ssl_session_cipher_impls(ctx, ss, &rn, &cipher, &md, nullptr, nullptr, nullptr, 0), 1) << k.rn;
        ASSERT_NE(rn, nullptr);
        EXPECT_TRUE(EVP_CIPHER_is_a(rn, k.rn)) << k.rn;
        const EVP_CIPHER *hp = nullptr;
        // Finds the cipher from the suite alone, without a session, and must agree with the
        // record-number cipher chosen above.
        ASSERT_EQ(ssl_header_protection_cipher(ctx, by_code(k.code), &hp), 1);
        EXPECT_TRUE(hp != nullptr && EVP_CIPHER_is_a(hp, k.rn)) << k.rn;
        EVP_CIPHER_free(const_cast<EVP_CIPHER *>(hp));
        EVP_CIPHER_free(const_cast<EVP_CIPHER *>(rn));
        ssl_release_fetched_cipher(cipher);
    }
    // A cipher with no record-number cipher fails the lookup.
    ASSERT_EQ(SSL_SESSION_store_cipher(ss, by_code(0xC0A0)), 1);  // AES-128-CCM-8 has one
    // The session still has the DTLS 1.3 version stored in the loop above, so the record-number
    // cipher is looked up here as well.
    const EVP_CIPHER *rn = nullptr, *cipher = nullptr;
    const EVP_MD *md = nullptr;
    ASSERT_EQ(ssl_session_cipher_impls(ctx, ss, &rn, &cipher, &md, nullptr, nullptr, nullptr, 0), 1);
    EVP_CIPHER_free(const_cast<EVP_CIPHER *>(rn));
    ssl_release_fetched_cipher(cipher);
    ASSERT_EQ(SSL_SESSION_store_cipher(ss, by_code(0xC051)), 1);  // ARIA-128-GCM
    // Starts from a marker that is not null, so the check below shows that a failed lookup clears
    // its output.
    const EVP_CIPHER *hp = reinterpret_cast<const EVP_CIPHER *>(1);
    EXPECT_EQ(ssl_header_protection_cipher(ctx, by_code(0xC051), &hp), 0);
    EXPECT_EQ(hp, nullptr);
    // Both pointers still hold ciphers that were just released. Clearing them lets the checks
    // after the failed call show that it left nothing for the caller to free.
    rn = cipher = nullptr;
    EXPECT_EQ(ssl_session_cipher_impls(ctx, ss, &rn, &cipher, &md, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(rn, nullptr);
    EXPECT_EQ(cipher, nullptr) << "nothing is left held";
    // No suite, or only one of cipher and digest asked for.
    SSL_SESSION *empty = SSL_SESSION_create();
    EXPECT_EQ(ssl_session_cipher_impls(ctx, empty, nullptr, &cipher, &md, nullptr, nullptr, nullptr, 0), 0);
    // With neither cipher nor digest wanted there is nothing to fetch and the call succeeds, even
    // for the suite that just failed. Asking for one without the other is refused.
    EXPECT_EQ(ssl_session_cipher_impls(ctx, ss, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(ssl_session_cipher_impls(ctx, ss, nullptr, &cipher, nullptr, nullptr, nullptr, nullptr, 0), 0);
    SSL_SESSION_release(empty);
    SSL_SESSION_release(ss);
    // The context was made on this library context, so it goes first, then the providers, then the
    // library context itself.
    SSL_CTX_release(ctx);
    KVRL_PROVIDER_release(stitched);
    KVRL_PROVIDER_release(dflt);
    KVRL_LIB_CTX_free(lib);
}

TEST_F(CipherImpls, RecordOverheadByCipherAndVersion) {
    struct Case {
        uint16_t code;
        int version;
        int ok;
        size_t mac, padding, block, explicit_overhead;
    };
    // AES-GCM at DTLS 1.2 adds an 8-byte explicit nonce and a 16-byte tag, 24 in all; DTLS 1.3
    // sends no nonce, which leaves 16. CCM-8 has an 8-byte tag, so it gives 16 and 8. ChaCha20 has
    // only its 16-byte tag. CBC suites add a 16-byte IV, one padding length byte and the MAC, 32
    // bytes for SHA-256 and 20 for SHA-1. The suite without encryption has only its MAC.
    const Case cases[] = {
        {0xC02F, 0xFEFD, 1, 0, 0, 0, 24},   {0x1301, 0xFEFC, 1, 0, 0, 0, 16}, {0xC0A0, 0xFEFD, 1, 0, 0, 0, 16},
        {0xC0A0, 0xFEFC, 1, 0, 0, 0, 8},    {0xCCA8, 0xFEFD, 1, 0, 0, 0, 16}, {0x003D, 0xFEFD, 1, 32, 1, 16, 16},
        {0x002F, 0xFEFF, 1, 20, 1, 16, 16}, {0x0002, 0xFEFD, 1, 20, 0, 0, 0},
    };
    for (const Case &k : cases) {
        // No row expects 9, so each output, zeros included, must be written by the call.
        size_t mac = 9, padding = 9, block = 9, explicit_overhead = 9;
        EXPECT_EQ(ssl_suite_record_overhead(by_code(k.code), k.version, &mac, &padding, &block, &explicit_overhead),
                  k.ok)
            << std::hex << k.code;
        EXPECT_EQ(mac, k.mac) << std::hex << k.code;
        EXPECT_EQ(padding, k.padding) << std::hex << k.code;
        EXPECT_EQ(block, k.block) << std::hex << k.code;
        EXPECT_EQ(explicit_overhead, k.explicit_overhead) << std::hex << k.code;
    }
}

}  // namespace
