// The implementations behind a context's suites: what the providers of a
// library context offer decides which suite bits stay usable.
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>

#include "ssl/ssl_ciph_impl.h"
#include "ssl/ssl_local.h"

#include "internal/mem.h"

#include <string>

namespace {

using namespace kvrl::ciph;

const SSL_CIPHER_SUITE *by_code(uint16_t code) {
    const uint8_t b[2] = {uint8_t(code >> 8), uint8_t(code)};
    return ssl3_cipher_by_code(b);
}

// The list a TLS context compiles when its providers lack what impls lacks.
std::string compiled(const SSL_CIPHER_IMPLS &impls, const char *rules) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return {};
    }
    ctx->disabled_enc_bits = impls.disabled.enc;
    ctx->disabled_mac_bits = impls.disabled.mac;
    ctx->disabled_kx_bits = impls.disabled.kx;
    ctx->disabled_auth_bits = impls.disabled.auth;
    KOVREL_SK *list = nullptr, *by_id = nullptr;
    std::string s;
    if (ssl_compile_cipher_list(ctx, nullptr, &list, &by_id, rules, nullptr) != nullptr) {
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            s += (s.empty() ? "" : ":") + std::string(ssl_suite_at(list, i)->name);
        }
    }
    KOVREL_sk_release(list);
    KOVREL_sk_release(by_id);
    SSL_CTX_release(ctx);
    return s;
}

class CipherImpls : public kvrl_test::OpenerTest {};

TEST_F(CipherImpls, TheDefaultProvidersServeTheCommonSuites) {
    SSL_CIPHER_IMPLS impls;
    ASSERT_EQ(ssl_load_cipher_implementations(&impls, nullptr, nullptr), 1);
    EXPECT_EQ(impls.disabled.mac & 0xD08, 0xD08u);
    EXPECT_EQ(impls.disabled.auth & 0xA0, 0xA0u);
    EXPECT_EQ(impls.disabled.kx & 0x230, 0x230u);
    EXPECT_EQ(impls.disabled.kx & 0x186, 0u) << "DH and ECDH are offered";
    EXPECT_EQ(impls.disabled.auth & 0x8, 0u) << "ECDSA is offered";
    EXPECT_EQ(impls.disabled.enc & (0x40 | 0x80 | 0x1000 | 0x2000 | 0x80000), 0u);
    EXPECT_EQ(impls.mac_secret_sizes[4], 32);
    EXPECT_EQ(impls.mac_secret_sizes[5], 48);
    EXPECT_EQ(impls.mac_key_types[1], OBJ_sn2nid("HMAC"));
    EXPECT_EQ(impls.mac_key_types[3], 0);
    EXPECT_NE(ssl_md_by_index(&impls, 4), nullptr);
    EXPECT_EQ(ssl_md_by_index(&impls, 15), nullptr);
    EXPECT_EQ(ssl_md_by_index(&impls, -1), nullptr);
    // A bit with no implementation keeps its suites out of every list.
    const std::string all = compiled(impls, "ALL:COMPLEMENTOFALL");
    for (uint32_t bit : {0x10u, 0x800u, 0x100u}) {
        const size_t slot = size_t(__builtin_ctz(bit));
        const bool missing = impls.ciphers[slot] == nullptr;
        EXPECT_EQ((impls.disabled.enc & bit) != 0, missing) << std::hex << bit;
        for (const SSL_CIPHER_SUITE &c : main_suites()) {
            if (c.enc_bits == bit && missing) {
                EXPECT_EQ(all.find(std::string(c.name) + ":"), std::string::npos) << c.name;
            }
        }
    }
    EXPECT_NE(all.find("ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos);

    const EVP_CIPHER *cipher = nullptr;
    ASSERT_EQ(ssl_tls13_cipher_impl(&impls, by_code(0x1301), &cipher), 1);
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(cipher), 16);
    EXPECT_TRUE(ssl_cipher_is_aead(cipher));
    EVP_CIPHER_free(const_cast<EVP_CIPHER *>(cipher));
    const EVP_MD *md = nullptr;
    int type = -1;
    size_t size = 9;
    ASSERT_EQ(ssl_tls13_digest_impl(&impls, by_code(0x1301), &md, &type, &size), 1);
    EXPECT_EQ(md, nullptr) << "AEAD suites have no MAC digest";
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(ssl_tls13_digest_impl(&impls, by_code(0x003D), &md, &type, &size), 1);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(type, OBJ_sn2nid("HMAC"));
    EVP_MD_free(const_cast<EVP_MD *>(md));
    EXPECT_EQ(ssl_digest_index_by_nid(OBJ_sn2nid("SHA256")), 4);
    EXPECT_EQ(ssl_digest_index_by_nid(OBJ_sn2nid("SM3")), 14);
    EXPECT_EQ(ssl_digest_index_by_nid(0), -1);
    EXPECT_EQ(ssl_cert_kind_is_disabled(&impls, 0), 0);
    EXPECT_EQ(ssl_cert_kind_is_disabled(&impls, 4), 1) << "GOST";
    EXPECT_EQ(ssl_cert_kind_is_disabled(&impls, 9), 0) << "provider-added kinds";
    ssl_release_cipher_implementations(&impls);
}

// A library context whose only provider offers no cipher, digest, key
// exchange or signature disables everything.
TEST_F(CipherImpls, ProvidersWithoutAlgorithmsDisableEverySuite) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(ctx, nullptr);
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(ctx, "base");
    ASSERT_NE(base, nullptr);
    SSL_CIPHER_IMPLS impls;
    ASSERT_EQ(ssl_load_cipher_implementations(&impls, ctx, nullptr), 1);
    EXPECT_EQ(impls.disabled.kx & 0x186, 0x186u) << "no DHE, ECDHE, DHE-PSK or ECDHE-PSK";
    EXPECT_EQ(impls.disabled.auth & 0xA, 0xAu);
    EXPECT_EQ(compiled(impls, "ALL:COMPLEMENTOFALL"), "");
    ssl_release_cipher_implementations(&impls);
    KVRL_PROVIDER_release(base);
    KVRL_LIB_CTX_free(ctx);
}

// A provider with two ciphers, the first of which reports itself
// decrypt-only.
using Fn = void (*)(void);
void *cipher_new(void *) { return KVRL_ZALLOC(1); }
void cipher_free(void *c) { KVRL_FREE(c); }
int cipher_run(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t) { return 0; }
template <int DecryptOnly>
int cipher_params(KVRL_PARAM params[]) {
    KVRL_PARAM *p = KVRL_PARAM_find(params, "decrypt-only");
    return p == nullptr || KVRL_PARAM_set_int(p, DecryptOnly) != 0 ? 1 : 0;
}
template <int DecryptOnly>
const KVRL_DISPATCH kTestCipher[] = {
    {KVRL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(&cipher_new)},
    {KVRL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(&cipher_free)},
    {KVRL_FUNC_CIPHER_CIPHER, reinterpret_cast<Fn>(&cipher_run)},
    {KVRL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(&cipher_params<DecryptOnly>)},
    {0, nullptr},
};
const KVRL_ALGORITHM kTestCiphers[] = {{"AES-128-GCM", "provider=test-ciphers", kTestCipher<1>, nullptr},
                                       {"AES-256-GCM", "provider=test-ciphers", kTestCipher<0>, nullptr},
                                       {nullptr, nullptr, nullptr, nullptr}};
const KVRL_ALGORITHM *query_ciphers(void *, int operation, int *no_store) {
    *no_store = 0;
    return operation == KVRL_OP_CIPHER ? kTestCiphers : nullptr;
}
const KVRL_DISPATCH kTestProvider[] = {{KVRL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&query_ciphers)},
                                       {0, nullptr}};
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
    ERR_clear_all();
    EXPECT_EQ(ssl_fetch_cipher_for_tls(ctx, "AES-128-GCM", nullptr), nullptr);
    EXPECT_EQ(ssl_fetch_cipher_for_tls(ctx, "AES-128-CBC", nullptr), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EVP_CIPHER *usable = ssl_fetch_cipher_for_tls(ctx, "AES-256-GCM", nullptr);
    ASSERT_NE(usable, nullptr);
    EXPECT_EQ(EVP_CIPHER_get0_provider(usable), prov);
    ssl_release_fetched_cipher(usable);
    SSL_CIPHER_IMPLS impls;
    ASSERT_EQ(ssl_load_cipher_implementations(&impls, ctx, nullptr), 1);
    EXPECT_NE(impls.disabled.enc & kEncAES128GCM, 0u);
    EXPECT_EQ(impls.disabled.enc & kEncAES256GCM, 0u);
    ssl_release_cipher_implementations(&impls);
    KVRL_PROVIDER_release(prov);
    KVRL_LIB_CTX_free(ctx);
}

TEST_F(CipherImpls, RecordOverheadByCipherAndVersion) {
    struct Case {
        uint16_t code;
        int version;
        int ok;
        size_t mac, padding, block, explicit_overhead;
    };
    const Case cases[] = {
        {0xC02F, 0xFEFD, 1, 0, 0, 0, 24},   {0x1301, 0xFEFC, 1, 0, 0, 0, 16}, {0xC0A0, 0xFEFD, 1, 0, 0, 0, 16},
        {0xC0A0, 0xFEFC, 1, 0, 0, 0, 8},    {0xCCA8, 0xFEFD, 1, 0, 0, 0, 16}, {0x003D, 0xFEFD, 1, 32, 1, 16, 16},
        {0x002F, 0xFEFF, 1, 20, 1, 16, 16}, {0x0002, 0xFEFD, 1, 20, 0, 0, 0},
    };
    for (const Case &k : cases) {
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
