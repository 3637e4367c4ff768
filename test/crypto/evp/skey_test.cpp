// Opaque symmetric keys over the built-in providers' key management: the
// key's life and errors, import and export with metadata, ciphers, MACs and
// KDFs keyed through a key against the same bytes given directly, keys of
// another provider refused or moved, derivation into keys (a KDF, and the
// toy key exchange), and the wiping of key bytes.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"
#include "test/support/test_provider.h"

#include "internal/evp_skey.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using kvrl_test::common;
using kvrl_test::oldest_error;

struct SkeyFree {
    void operator()(EVP_SKEY *k) const { EVP_SKEY_release(k); }
};
using Skey = std::unique_ptr<EVP_SKEY, SkeyFree>;

constexpr const char *kDefault = "provider=default";
constexpr const char *kLegacy = "provider=legacy";

Bytes pattern(size_t n, unsigned char start) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(start + 7 * i);
    }
    return b;
}

Bytes raw_of(const EVP_SKEY *k) {
    const unsigned char *p = nullptr;
    size_t n = 0;
    if (EVP_SKEY_get0_raw_key(k, &p, &n) != 1) {
        return {};
    }
    return Bytes(p, p + n);
}

Skey raw_key(const char *type, const Bytes &b, const char *propq = kDefault) {
    return Skey(EVP_SKEY_from_raw_bytes(nullptr, type, b.data(), b.size(), propq));
}

// The reason of the oldest error (0 when none), then an empty queue.
int take_reason() {
    const int r = oldest_error().reason;
    ERR_clear_all();
    return r;
}

// The reason of the newest error (a failed fetch reports its own first),
// then an empty queue.
int last_reason() {
    const int r = ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF;
    ERR_clear_all();
    return r;
}

// The names of an exported array, in order.
struct Names {
    std::vector<std::string> keys;
    static int take(const KVRL_PARAM params[], void *arg) {
        for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
            static_cast<Names *>(arg)->keys.emplace_back(p->key);
        }
        return 1;
    }
};

class Skeys : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        default_ = KVRL_PROVIDER_activate_by_name(nullptr, "default");
        legacy_ = KVRL_PROVIDER_activate_by_name(nullptr, "legacy");
        ASSERT_NE(nullptr, default_);
        ASSERT_NE(nullptr, legacy_);
        ERR_clear_all();
    }
    void TearDown() override {
        KVRL_PROVIDER_release(legacy_);
        KVRL_PROVIDER_release(default_);
        ERR_clear_all();
    }
    KVRL_PROVIDER *default_ = nullptr;
    KVRL_PROVIDER *legacy_ = nullptr;
};

// ---- The key and its method ---------------------------------------------------

TEST_F(Skeys, AKeyHoldsItsBytesAndNamesItsMethod) {
    const Bytes b = pattern(20, 1);
    Skey k = raw_key("GENERIC-SECRET", b);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(b, raw_of(k.get()));
    EXPECT_STREQ("GENERIC-SECRET", EVP_SKEY_get0_method_name(k.get()));
    EXPECT_STREQ("default", EVP_SKEY_get0_provider_name(k.get()));
    EXPECT_EQ(1, EVP_SKEY_has_type(k.get(), "GENERIC-SECRET"));
    EXPECT_EQ(0, EVP_SKEY_has_type(k.get(), "AES"));
    EXPECT_EQ(nullptr, EVP_SKEY_get0_alias_name(k.get()));

    // A second reference keeps the key after the first goes.
    EXPECT_EQ(1, EVP_SKEY_add_ref(k.get()));
    EVP_SKEY_release(k.get());
    EXPECT_EQ(b, raw_of(k.get()));
    EXPECT_EQ(0, EVP_SKEY_add_ref(nullptr));
    EVP_SKEY_release(nullptr);

    // A name no provider offers falls back to the generic secret; AES
    // answers to its identifier and takes 16, 24 or 32 bytes only.
    Skey fallback = raw_key("NO-SUCH-KEY-TYPE", b);
    ASSERT_NE(nullptr, fallback);
    EXPECT_STREQ("GENERIC-SECRET", EVP_SKEY_get0_method_name(fallback.get()));
    Skey aes = raw_key("2.16.840.1.101.3.4.1", pattern(24, 2));
    ASSERT_NE(nullptr, aes);
    EXPECT_EQ(1, EVP_SKEY_has_type(aes.get(), "AES"));
    ERR_clear_all();
    EXPECT_EQ(nullptr, raw_key("AES", b));
    EXPECT_EQ(nullptr, raw_key("GENERIC-SECRET", Bytes{}));  // no bytes: no key, no error
    EXPECT_EQ(0, take_reason());
    // Nothing offers the generic secret under this query either.
    EXPECT_EQ(nullptr, raw_key("NO-SUCH-KEY-TYPE", b, "provider=nowhere"));
    EXPECT_EQ(common(ERR_R_FETCH_FAILED), last_reason());
    // The built-in key management cannot generate.
    EXPECT_EQ(nullptr, EVP_SKEY_create(nullptr, "GENERIC-SECRET", kDefault, nullptr));
    ERR_clear_all();
}

// The fallback to the generic secret drops the failed fetch's errors and
// nothing else: a mark the caller placed before still stands.
TEST_F(Skeys, TheFallbackToTheGenericSecretLeavesTheCallersMark) {
    ERR_clear_all();
    ERR_begin_record();
    ERR_record_location("caller.c", 1, "caller");
    ERR_record_reason(ERR_LIB_EVP, EVP_R_INVALID_KEY, nullptr);
    ASSERT_EQ(1, ERR_place_mark());
    Skey fallback = raw_key("NO-SUCH-KEY-TYPE", pattern(20, 1));
    ASSERT_NE(nullptr, fallback);
    EXPECT_EQ(1, ERR_unwind_to_mark());
    EXPECT_EQ(ERR_PACK(ERR_LIB_EVP, EVP_R_INVALID_KEY), ERR_peek_newest_code());
    ERR_clear_all();
}

TEST_F(Skeys, NullArgumentsAndMissingFunctionsAreRefused) {
    Skey k = raw_key("AES", pattern(16, 3));
    ASSERT_NE(nullptr, k);
    const unsigned char *p = nullptr, *q = nullptr;
    size_t n = 0, m = 0;
    EXPECT_EQ(0, EVP_SKEY_get0_raw_key(nullptr, &p, &n));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(0, EVP_SKEY_get0_raw_key(k.get(), nullptr, &n));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(0, EVP_SKEY_export(nullptr, KVRL_SKEYMGMT_SELECT_ALL, Names::take, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(0, EVP_SKEY_get0_local_keyid(k.get(), &p, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    // Each pair of the identifier whole or not at all, and at least one.
    EXPECT_EQ(0, EVP_SKEY_get0_algorithm_id(k.get(), &p, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, EVP_SKEY_get0_algorithm_id(k.get(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, EVP_SKEY_get0_algorithm_id(k.get(), &p, &n, &q, nullptr));
    EXPECT_EQ(1, EVP_SKEY_get0_algorithm_id(k.get(), &p, &n, &q, &m));
    EXPECT_EQ(0, EVP_SKEY_get0_algorithm_id(nullptr, &p, &n, nullptr, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(nullptr, EVP_SKEY_to_provider(nullptr, nullptr, default_, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(nullptr, EVP_SKEY_get0_method_name(nullptr));
    EXPECT_EQ(nullptr, EVP_SKEY_get0_alias_name(nullptr));
    EXPECT_EQ(0, EVP_SKEY_has_type(nullptr, "AES"));
}

TEST_F(Skeys, TheMethodAnswersForItsRow) {
    EVP_SKEYMGMT *aes = EVP_SKEYMGMT_fetch_named(nullptr, "AES", kDefault);
    ASSERT_NE(nullptr, aes);
    EXPECT_STREQ("AES", EVP_SKEYMGMT_get0_type_name(aes));
    EXPECT_STREQ("Kovrel AES opaque secret key", EVP_SKEYMGMT_get0_descr(aes));
    EXPECT_EQ(default_, EVP_SKEYMGMT_get0_prov(aes));
    EXPECT_EQ(1, EVP_SKEYMGMT_has_name(aes, "2.16.840.1.101.3.4.1"));
    EXPECT_EQ(0, EVP_SKEYMGMT_has_name(aes, "GENERIC-SECRET"));
    EXPECT_EQ(0, EVP_SKEYMGMT_has_name(nullptr, "AES"));
    std::vector<std::string> names;
    EXPECT_EQ(
        1, EVP_SKEYMGMT_for_each_name(
               aes, [](const char *n, void *a) { static_cast<std::vector<std::string> *>(a)->push_back(n); }, &names));
    EXPECT_EQ((std::vector<std::string>{"AES", "2.16.840.1.101.3.4.1"}), names);
    EXPECT_EQ(0, EVP_SKEYMGMT_for_each_name(nullptr, nullptr, nullptr));

    Names settable;
    const KVRL_PARAM *list = EVP_SKEYMGMT_import_settable_list(aes);
    ASSERT_NE(nullptr, list);
    Names::take(list, &settable);
    EXPECT_EQ((std::vector<std::string>{"raw-bytes", "skey-alias", "skey-local-keyid", "skey-algorithm-oid",
                                        "skey-algorithm-params"}),
              settable.keys);
    EXPECT_EQ(nullptr, EVP_SKEYMGMT_gen_settable_list(aes));
    EXPECT_EQ(nullptr, EVP_SKEYMGMT_import_settable_list(nullptr));
    EXPECT_EQ(1, EVP_SKEYMGMT_add_ref(aes));  // stored: borrowed, not counted
    EVP_SKEYMGMT_release(aes);
    EVP_SKEYMGMT_release(aes);

    // The default provider's two rows and the legacy provider's one.
    std::vector<std::string> all;
    EVP_SKEYMGMT_for_each_provided(
        nullptr,
        [](EVP_SKEYMGMT *m, void *a) {
            static_cast<std::vector<std::string> *>(a)->push_back(std::string(EVP_SKEYMGMT_get0_type_name(m)) + "@" +
                                                                  KVRL_PROVIDER_get0_name(EVP_SKEYMGMT_get0_prov(m)));
        },
        &all);
    for (const char *want : {"AES@default", "GENERIC-SECRET@default", "GENERIC-SECRET@legacy"}) {
        EXPECT_NE(all.end(), std::find(all.begin(), all.end(), want)) << want;
    }
}

void f_free(void *) {}
void *f_import(void *, int, const KVRL_PARAM *) { return nullptr; }
int f_export(void *, int, KVRL_CALLBACK, void *) { return 0; }

// Whether a table makes a method.
bool accepted(std::vector<KVRL_DISPATCH> entries) {
    entries.push_back({0, nullptr});
    const KVRL_ALGORITHM algo{"X", "x=1", entries.data(), nullptr};
    void *m = skeymgmt_from_algorithm(1, &algo, nullptr, 0);
    const bool made = m != nullptr;
    skeymgmt_store_release(m);
    return made;
}

TEST_F(Skeys, AMethodNeedsFreeImportAndExport) {
    using kvrl_test::fn;
    const auto fr = fn(KVRL_FUNC_SKEYMGMT_FREE, &f_free);
    const auto im = fn(KVRL_FUNC_SKEYMGMT_IMPORT, &f_import);
    const auto ex = fn(KVRL_FUNC_SKEYMGMT_EXPORT, &f_export);
    EXPECT_TRUE(accepted({fr, im, ex}));
    EXPECT_TRUE(accepted({ex, im, fr, fn(99, &f_free)}));  // unknown ids are skipped
    EXPECT_FALSE(accepted({fr, im}));
    EXPECT_EQ(EVP_R_INVALID_PROVIDER_FUNCTIONS, take_reason());
    EXPECT_FALSE(accepted({fr, im, im}));  // a repeat does not count again
    EXPECT_FALSE(accepted({im, ex}));
    ERR_clear_all();
}

int f_export_nothing(void *, int, KVRL_CALLBACK, void *) { return 1; }

// An export that answers 1 without handing over an array imported
// nothing: the move makes no key.
TEST_F(Skeys, AMoveWhoseExportSendsNothingMakesNoKey) {
    using kvrl_test::fn;
    const KVRL_DISPATCH table[] = {fn(KVRL_FUNC_SKEYMGMT_FREE, &f_free),
                                   fn(KVRL_FUNC_SKEYMGMT_IMPORT, &f_import),
                                   fn(KVRL_FUNC_SKEYMGMT_EXPORT, &f_export_nothing),
                                   {0, nullptr}};
    const KVRL_ALGORITHM algo{"GENERIC-SECRET", "x=1", table, nullptr};
    auto *m = static_cast<EVP_SKEYMGMT *>(skeymgmt_from_algorithm(1, &algo, nullptr, 0));
    ASSERT_NE(nullptr, m);
    static int keydata = 0;
    Skey silent(evp_skey_alloc(m));
    skeymgmt_store_release(m);
    ASSERT_NE(nullptr, silent);
    silent->keydata = &keydata;
    EXPECT_EQ(nullptr, EVP_SKEY_to_provider(silent.get(), nullptr, default_, nullptr));
}

// ---- Import and export ------------------------------------------------------

TEST_F(Skeys, MetadataRoundTripsThroughImportAndExport) {
    Bytes b = pattern(32, 4), id = {'i', 'd', '-', '1'}, oid = {0x60, 0x86, 0x48}, ap = {0x04, 0x00};
    char alias[] = "my key";
    const KVRL_PARAM in[] = {KVRL_PARAM_make_octet_string("raw-bytes", b.data(), b.size()),
                             KVRL_PARAM_make_utf8_string("skey-alias", alias, 0),
                             KVRL_PARAM_make_octet_string("skey-local-keyid", id.data(), id.size()),
                             KVRL_PARAM_make_octet_string("skey-algorithm-oid", oid.data(), oid.size()),
                             KVRL_PARAM_make_octet_string("skey-algorithm-params", ap.data(), ap.size()),
                             KVRL_PARAM_make_end()};
    // The selection names the metadata only: the key bytes are taken all
    // the same.
    Skey k(EVP_SKEY_import_named(nullptr, "AES", kDefault, KVRL_SKEYMGMT_SELECT_PARAMETERS, in));
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(b, raw_of(k.get()));
    EXPECT_STREQ("my key", EVP_SKEY_get0_alias_name(k.get()));
    const unsigned char *p = nullptr, *q = nullptr;
    size_t n = 0, m = 0;
    ASSERT_EQ(1, EVP_SKEY_get0_local_keyid(k.get(), &p, &n));
    EXPECT_EQ(id, Bytes(p, p + n));
    ASSERT_EQ(1, EVP_SKEY_get0_algorithm_id(k.get(), nullptr, nullptr, &q, &m));  // one pair only
    EXPECT_EQ(ap, Bytes(q, q + m));
    ASSERT_EQ(1, EVP_SKEY_get0_algorithm_id(k.get(), &p, &n, nullptr, nullptr));
    EXPECT_EQ(oid, Bytes(p, p + n));

    // What each selection exports, in order.
    const struct {
        int selection;
        std::vector<std::string> keys;
    } cases[] = {
        {KVRL_SKEYMGMT_SELECT_ALL,
         {"raw-bytes", "skey-alias", "skey-local-keyid", "skey-algorithm-oid", "skey-algorithm-params"}},
        {KVRL_SKEYMGMT_SELECT_SECRET_KEY, {"raw-bytes"}},
        {KVRL_SKEYMGMT_SELECT_PARAMETERS,
         {"skey-alias", "skey-local-keyid", "skey-algorithm-oid", "skey-algorithm-params"}},
    };
    for (const auto &c : cases) {
        Names got;
        ASSERT_EQ(1, EVP_SKEY_export(k.get(), c.selection, Names::take, &got)) << c.selection;
        EXPECT_EQ(c.keys, got.keys) << c.selection;
    }
    Names none;
    EXPECT_EQ(0, EVP_SKEY_export(k.get(), 0, Names::take, &none));

    // A key without metadata exports its parameters as the end entry alone.
    Skey plain = raw_key("AES", pattern(16, 5));
    ASSERT_NE(nullptr, plain);
    Names empty;
    ASSERT_EQ(1, EVP_SKEY_export(plain.get(), KVRL_SKEYMGMT_SELECT_PARAMETERS, Names::take, &empty));
    EXPECT_TRUE(empty.keys.empty());
    ASSERT_EQ(1, EVP_SKEY_get0_local_keyid(plain.get(), &p, &n));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, n);
}

TEST_F(Skeys, ARefusedImportMakesNoKey) {
    Bytes b = pattern(16, 6);
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_octet_string("raw-bytes", b.data(), b.size()),
                                KVRL_PARAM_make_octet_string("raw-bytes", b.data(), b.size()), KVRL_PARAM_make_end()};
    EXPECT_EQ(nullptr, EVP_SKEY_import_named(nullptr, "GENERIC-SECRET", kDefault, KVRL_SKEYMGMT_SELECT_ALL, twice));
    const auto e = oldest_error();
    EXPECT_EQ(ERR_LIB_PROV, e.lib);
    EXPECT_EQ("param raw-bytes is repeated", e.data);
    ERR_clear_all();

    char zero_inside[] = "ab\0cd";
    const KVRL_PARAM bad_alias[] = {KVRL_PARAM_make_octet_string("raw-bytes", b.data(), b.size()),
                                    KVRL_PARAM_make_utf8_string("skey-alias", zero_inside, 5), KVRL_PARAM_make_end()};
    EXPECT_EQ(nullptr, EVP_SKEY_import_named(nullptr, "GENERIC-SECRET", kDefault, KVRL_SKEYMGMT_SELECT_ALL, bad_alias));
    EXPECT_EQ(PROV_R_INVALID_DATA, take_reason());

    // Raw bytes of the wrong type are no key bytes.
    char text[] = "not octets";
    const KVRL_PARAM wrong_type[] = {KVRL_PARAM_make_utf8_string("raw-bytes", text, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(nullptr,
              EVP_SKEY_import_named(nullptr, "GENERIC-SECRET", kDefault, KVRL_SKEYMGMT_SELECT_ALL, wrong_type));
    EXPECT_EQ(0, take_reason());
    // The AES method exports no key that is not its own.
    EVP_SKEYMGMT *aes = EVP_SKEYMGMT_fetch_named(nullptr, "AES", kDefault);
    Skey generic = raw_key("GENERIC-SECRET", pattern(16, 7));
    ASSERT_NE(nullptr, generic);
    Names got;
    EXPECT_EQ(0, aes->export_keydata(generic->keydata, KVRL_SKEYMGMT_SELECT_ALL, Names::take, &got));
}

// ---- Keyed operations: through a key and directly alike ----------------------

struct CipherCase {
    const char *cipher;
    const char *key_type;
    size_t keylen;
    size_t ivlen;
    bool aead;
};

// The ciphertext (with the tag of an AEAD) of msg, keyed by the bytes or,
// when skey is given, by the key.
Bytes encrypt(const CipherCase &c, const Bytes &key, EVP_SKEY *skey, const Bytes &iv, const Bytes &msg) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, c.cipher, kDefault);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(msg.size() + 32);
    int n = 0, f = 0;
    const unsigned char *ivp = c.ivlen != 0 ? iv.data() : nullptr;
    const int init = skey != nullptr ? EVP_CipherInit_SKEY(ctx, cipher, skey, ivp, c.ivlen, 1, nullptr)
                                     : EVP_EncryptInit_ex2(ctx, cipher, key.data(), ivp, nullptr);
    bool ok = init == 1 && EVP_EncryptUpdate(ctx, out.data(), &n, msg.data(), static_cast<int>(msg.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &f) == 1;
    out.resize(ok ? static_cast<size_t>(n + f) : 0);
    if (ok && c.aead) {
        unsigned char tag[16];
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("tag", tag, sizeof tag), KVRL_PARAM_make_end()};
        ok = EVP_CIPHER_CTX_get_params(ctx, p) == 1;
        out.insert(out.end(), tag, tag + sizeof tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok ? out : Bytes{};
}

// The plaintext of ct (tag last for an AEAD) decrypted through the key.
Bytes decrypt(const CipherCase &c, EVP_SKEY *skey, const Bytes &iv, Bytes ct) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, c.cipher, kDefault);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes tag;
    if (c.aead) {
        tag.assign(ct.end() - 16, ct.end());
        ct.resize(ct.size() - 16);
    }
    Bytes out(ct.size() + 32);
    int n = 0, f = 0;
    bool ok = EVP_CipherInit_SKEY(ctx, cipher, skey, c.ivlen != 0 ? iv.data() : nullptr, c.ivlen, 0, nullptr) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), static_cast<int>(ct.size())) == 1;
    if (ok && c.aead) {
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("tag", tag.data(), tag.size()), KVRL_PARAM_make_end()};
        ok = EVP_CIPHER_CTX_set_params(ctx, p) == 1;
    }
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n, &f) == 1;
    out.resize(ok ? static_cast<size_t>(n + f) : 0);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

TEST_F(Skeys, CiphersKeyedThroughAKeyMatchTheBytes) {
    // Ciphers with key-object inits read the key data; the others (GCM,
    // the ChaCha20-Poly1305 AEAD) take the key's raw bytes.
    const CipherCase cases[] = {
        {"AES-128-CBC", "AES", 16, 16, false},           {"AES-192-CTR", "AES", 24, 16, false},
        {"AES-256-ECB", "GENERIC-SECRET", 32, 0, false}, {"AES-256-GCM", "AES", 32, 12, true},
        {"AES-128-GCM", "GENERIC-SECRET", 16, 12, true}, {"ChaCha20-Poly1305", "GENERIC-SECRET", 32, 12, true},
    };
    const Bytes msg = pattern(48, 9), iv = pattern(16, 10);
    for (const CipherCase &c : cases) {
        SCOPED_TRACE(c.cipher);
        const Bytes key = pattern(c.keylen, 11);
        Skey k = raw_key(c.key_type, key);
        ASSERT_NE(nullptr, k);
        const Bytes direct = encrypt(c, key, nullptr, iv, msg);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(direct, encrypt(c, key, k.get(), iv, msg));
        EXPECT_EQ(msg, decrypt(c, k.get(), iv, direct));
    }
    // A key of the wrong length for the cipher is refused by it.
    Skey short_key = raw_key("GENERIC-SECRET", pattern(15, 12));
    EXPECT_TRUE(encrypt(cases[3], {}, short_key.get(), iv, msg).empty());
    ERR_clear_all();
}

Bytes mac_of(const char *name, const char *digest, const Bytes &key, EVP_SKEY *skey, const Bytes &msg, int *init) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, name, kDefault);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(digest), 0), KVRL_PARAM_make_end()};
    const KVRL_PARAM *p = digest != nullptr ? params : nullptr;
    *init = skey != nullptr ? EVP_MAC_init_SKEY(ctx, skey, p) : EVP_MAC_init(ctx, key.data(), key.size(), p);
    Bytes out(64);
    size_t n = 0;
    const bool ok = *init == 1 && EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
    out.resize(ok ? n : 0);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// No MAC of the default provider takes an opaque key: HMAC, like the
// others, is keyed by its bytes.
TEST_F(Skeys, MacsRefuseAKeyObject) {
    const Bytes msg = pattern(100, 13);
    Skey k = raw_key("GENERIC-SECRET", pattern(16, 15));
    Skey legacy = raw_key("GENERIC-SECRET", pattern(16, 15), kLegacy);
    int init = 0;
    for (const auto &[mac, digest] :
         {std::pair<const char *, const char *>{"HMAC", "SHA2-256"}, {"SIPHASH", nullptr}}) {
        SCOPED_TRACE(mac);
        EXPECT_TRUE(mac_of(mac, digest, {}, k.get(), msg, &init).empty());
        EXPECT_EQ(0, init);
        EXPECT_EQ(common(ERR_R_UNSUPPORTED), take_reason());
    }
    EXPECT_TRUE(mac_of("HMAC", "SHA2-256", {}, legacy.get(), msg, &init).empty());
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), take_reason());
    EXPECT_EQ(0, EVP_MAC_init_SKEY(nullptr, k.get(), nullptr));
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), take_reason());
}

struct KdfCase {
    const char *kdf;
    const char *propq;
    const char *key_param;  // the parameter the key stands for; null: "key"
    std::vector<std::pair<const char *, const char *>> texts;
    std::vector<std::pair<const char *, Bytes>> octets;
    uint64_t iter;
};

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;

// A context of the KDF with the case's settings, keyed by the bytes or
// (when skey is given) by the key.
KdfCtx kdf_ctx(const KdfCase &c, const Bytes &key, EVP_SKEY *skey) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, c.kdf, c.propq);
    KdfCtx ctx(EVP_KDF_CTX_new(kdf));
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        return nullptr;
    }
    std::vector<KVRL_PARAM> p;
    for (const auto &[name, text] : c.texts) {
        p.push_back(KVRL_PARAM_make_utf8_string(name, const_cast<char *>(text), 0));
    }
    for (const auto &[name, value] : c.octets) {
        p.push_back(KVRL_PARAM_make_octet_string(name, const_cast<unsigned char *>(value.data()), value.size()));
    }
    uint64_t iter = c.iter;
    if (iter != 0) {
        p.push_back(KVRL_PARAM_make_uint64("iter", &iter));
    }
    const char *key_param = c.key_param != nullptr ? c.key_param : "key";
    if (skey == nullptr) {
        p.push_back(KVRL_PARAM_make_octet_string(key_param, const_cast<unsigned char *>(key.data()), key.size()));
    }
    p.push_back(KVRL_PARAM_make_end());
    if (EVP_KDF_CTX_set_params(ctx.get(), p.data()) != 1 ||
        (skey != nullptr && EVP_KDF_CTX_set_SKEY(ctx.get(), skey, c.key_param) != 1)) {
        return nullptr;
    }
    return ctx;
}

Bytes derived(EVP_KDF_CTX *ctx, size_t n) {
    Bytes out(n);
    return ctx != nullptr && EVP_KDF_derive(ctx, out.data(), n, nullptr) == 1 ? out : Bytes{};
}

const std::vector<KdfCase> &kdf_cases() {
    static const std::vector<KdfCase> cases = {
        // Keys of another provider than the KDF's: the exported raw bytes.
        {"HKDF", kDefault, nullptr, {{"digest", "SHA2-256"}}, {{"salt", {1, 2, 3}}, {"info", {4, 5}}}, 0},
        {"HKDF", kDefault, nullptr, {{"digest", "SHA2-512"}, {"mode", "EXPAND_ONLY"}}, {{"salt", {9}}}, 0},
        {"PBKDF2", kDefault, "pass", {{"digest", "SHA2-256"}}, {{"salt", {1, 2, 3, 4, 5, 6, 7, 8}}}, 1000},
        {"KBKDF", kDefault, nullptr, {{"mac", "HMAC"}, {"digest", "SHA2-256"}}, {{"salt", {7}}}, 0},
        // The legacy PBKDF1 reads the key data of its own provider's keys.
        {"PBKDF1", kLegacy, "pass", {{"digest", "SHA1"}}, {{"salt", {1, 2, 3, 4, 5, 6, 7, 8}}}, 10},
    };
    return cases;
}

TEST_F(Skeys, KdfsKeyedThroughAKeyMatchTheBytes) {
    const Bytes key = pattern(24, 16);
    Skey own = raw_key("GENERIC-SECRET", key, kDefault);
    Skey legacy = raw_key("GENERIC-SECRET", key, kLegacy);
    ASSERT_TRUE(own && legacy);
    for (const KdfCase &c : kdf_cases()) {
        SCOPED_TRACE(std::string(c.kdf) + " " + (c.texts.size() > 1 ? c.texts[1].second : ""));
        const Bytes direct = derived(kdf_ctx(c, key, nullptr).get(), 20);
        ASSERT_FALSE(direct.empty());
        EXPECT_EQ(direct, derived(kdf_ctx(c, key, own.get()).get(), 20));
        EXPECT_EQ(direct, derived(kdf_ctx(c, key, legacy.get()).get(), 20));
    }
    EXPECT_EQ(0, EVP_KDF_CTX_set_SKEY(nullptr, own.get(), nullptr));
    // PBKDF1 takes a key for its password or salt only.
    KdfCtx pbkdf1 = kdf_ctx(kdf_cases().back(), key, nullptr);
    ASSERT_NE(nullptr, pbkdf1);
    EXPECT_EQ(0, EVP_KDF_CTX_set_SKEY(pbkdf1.get(), legacy.get(), "iter"));
    ERR_clear_all();
}

TEST_F(Skeys, KdfsDeriveIntoKeys) {
    const Bytes key = pattern(24, 17);
    for (const KdfCase &c : kdf_cases()) {
        SCOPED_TRACE(c.kdf);
        const Bytes direct = derived(kdf_ctx(c, key, nullptr).get(), 16);
        ASSERT_FALSE(direct.empty());
        // The generic secret of the KDF's own provider; AES, which the
        // legacy provider has not, from the library context.
        for (const char *type : {"GENERIC-SECRET", "AES"}) {
            KdfCtx ctx = kdf_ctx(c, key, nullptr);
            Skey k(EVP_KDF_derive_SKEY(ctx.get(), nullptr, type, nullptr, 16, nullptr));
            ASSERT_NE(nullptr, k) << type;
            EXPECT_EQ(direct, raw_of(k.get())) << type;
            EXPECT_STREQ(type, EVP_SKEY_get0_method_name(k.get()));
            const bool legacy = std::strcmp(type, "GENERIC-SECRET") == 0 && std::strcmp(c.propq, kLegacy) == 0;
            EXPECT_STREQ(legacy ? "legacy" : "default", EVP_SKEY_get0_provider_name(k.get()));
        }
        // A method given by the caller; AES takes no 15-byte key.
        EVP_SKEYMGMT *aes = EVP_SKEYMGMT_fetch_named(nullptr, "AES", kDefault);
        KdfCtx ctx = kdf_ctx(c, key, nullptr);
        EXPECT_EQ(nullptr, EVP_KDF_derive_SKEY(ctx.get(), aes, "AES", nullptr, 15, nullptr));
        Skey k(EVP_KDF_derive_SKEY(ctx.get(), aes, "AES", nullptr, 16, nullptr));
        ASSERT_NE(nullptr, k);
        EXPECT_EQ(direct, raw_of(k.get()));
        ERR_clear_all();
    }
    KdfCtx ctx = kdf_ctx(kdf_cases()[0], key, nullptr);
    EXPECT_EQ(nullptr, EVP_KDF_derive_SKEY(ctx.get(), nullptr, nullptr, nullptr, 16, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(nullptr, EVP_KDF_derive_SKEY(ctx.get(), nullptr, "NO-SUCH-KEY-TYPE", nullptr, 16, nullptr));
    EXPECT_EQ(common(ERR_R_FETCH_FAILED), last_reason());
}

// ---- Keys of other providers -------------------------------------------------

TEST_F(Skeys, KeysMoveBetweenProviders) {
    const CipherCase cbc{"AES-128-CBC", "GENERIC-SECRET", 16, 16, false};
    const Bytes key = pattern(16, 18), iv = pattern(16, 19), msg = pattern(32, 20);
    char alias[] = "moved";
    const KVRL_PARAM in[] = {KVRL_PARAM_make_octet_string("raw-bytes", const_cast<unsigned char *>(key.data()), 16),
                             KVRL_PARAM_make_utf8_string("skey-alias", alias, 0), KVRL_PARAM_make_end()};
    Skey legacy(EVP_SKEY_import_named(nullptr, "GENERIC-SECRET", kLegacy, KVRL_SKEYMGMT_SELECT_ALL, in));
    ASSERT_NE(nullptr, legacy);
    EXPECT_STREQ("legacy", EVP_SKEY_get0_provider_name(legacy.get()));
    // The default provider's cipher does not read the legacy key's data.
    EXPECT_TRUE(encrypt(cbc, key, legacy.get(), iv, msg).empty());
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());

    // Moved, the key is a new one of the default provider, with its
    // metadata.
    Skey moved(EVP_SKEY_to_provider(legacy.get(), nullptr, default_, nullptr));
    ASSERT_NE(nullptr, moved);
    EXPECT_NE(legacy.get(), moved.get());
    EXPECT_STREQ("default", EVP_SKEY_get0_provider_name(moved.get()));
    EXPECT_STREQ("moved", EVP_SKEY_get0_alias_name(moved.get()));
    EXPECT_EQ(encrypt(cbc, key, nullptr, iv, msg), encrypt(cbc, key, moved.get(), iv, msg));
    // By query instead of provider.
    Skey by_query(EVP_SKEY_to_provider(legacy.get(), nullptr, nullptr, kDefault));
    ASSERT_NE(nullptr, by_query);
    EXPECT_STREQ("default", EVP_SKEY_get0_provider_name(by_query.get()));

    // To its own provider the key is itself, with one more reference.
    EVP_SKEY *same = EVP_SKEY_to_provider(legacy.get(), nullptr, legacy_, nullptr);
    EXPECT_EQ(legacy.get(), same);
    EVP_SKEY_release(same);
    EXPECT_EQ(key, raw_of(legacy.get()));

    // The legacy provider has no AES key management.
    Skey aes = raw_key("AES", key);
    EXPECT_EQ(nullptr, EVP_SKEY_to_provider(aes.get(), nullptr, legacy_, nullptr));
    EXPECT_EQ(common(ERR_R_FETCH_FAILED), last_reason());
}

// ---- Wiping --------------------------------------------------------------------

TEST(SkeyWipe, KeyBytesAreWipedWhenTheKeyGoes) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        kvrl_test::g_released.clear();
        const std::string marker = "RAW-KEY-BYTES-OF-AN-OPAQUE-KEY!!";  // 32 bytes
        const Bytes b(marker.begin(), marker.end());
        {
            Skey k = raw_key("AES", b);
            ASSERT_NE(nullptr, k);
            Skey moved(EVP_SKEY_to_provider(k.get(), nullptr, nullptr, "provider=default"));
            ASSERT_NE(nullptr, moved);
        }
        EXPECT_FALSE(kvrl_test::released_holds(marker));

        // The block a KDF derives into, and the key made from it.
        std::string secret;
        {
            const Bytes key(marker.begin(), marker.end());
            KdfCtx ctx = kdf_ctx(kdf_cases()[0], key, nullptr);
            ASSERT_NE(nullptr, ctx);
            Skey k(EVP_KDF_derive_SKEY(ctx.get(), nullptr, "GENERIC-SECRET", nullptr, 48, nullptr));
            ASSERT_NE(nullptr, k);
            const Bytes raw = raw_of(k.get());
            secret.assign(raw.begin(), raw.end());
        }
        ASSERT_EQ(48u, secret.size());
        EXPECT_FALSE(kvrl_test::released_holds(secret));
        ERR_clear_all();
    });
}

// ---- Derivation by key exchange (the toy exchange) ----------------------------

class SkeyExchange : public kvrl_pkey_test::PkeyTest {
  protected:
    void SetUp() override {
        PkeyTest::SetUp();
        default_ = KVRL_PROVIDER_activate_by_name(ctx(), "default");
        ASSERT_NE(nullptr, default_);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(default_);
        PkeyTest::TearDown();
    }

    // A derive context of a's key with b as its peer.
    kvrl_pkey_test::Ctx deriving(EVP_PKEY *a, EVP_PKEY *b, const char *propq) {
        kvrl_pkey_test::Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), a, propq));
        if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
            EVP_PKEY_derive_set_peer_ex(c.get(), b, 0) != 1) {
            return nullptr;
        }
        return c;
    }
    static Bytes secret_of(EVP_PKEY_CTX *c) {
        Bytes out(4);
        size_t n = out.size();
        return EVP_PKEY_derive(c, out.data(), &n) == 1 && n == 4 ? out : Bytes{};
    }

    KVRL_PROVIDER *default_ = nullptr;
};

TEST_F(SkeyExchange, TheSharedSecretBecomesAKey) {
    kvrl_pkey_test::Key a = generate(kvrl_pkey_test::kToyQuery, 21);
    kvrl_pkey_test::Key b = generate(kvrl_pkey_test::kToyQuery, 22);
    ASSERT_TRUE(a && b);
    kvrl_pkey_test::Ctx c = deriving(a.get(), b.get(), kvrl_pkey_test::kToyQuery);
    ASSERT_NE(nullptr, c);
    const Bytes secret = secret_of(c.get());
    ASSERT_EQ(4u, secret.size());

    // The exchange's provider has the key management: the exchange makes
    // the key data itself.
    Skey own(EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", nullptr, 4, nullptr));
    ASSERT_NE(nullptr, own);
    EXPECT_STREQ("toy-keys", EVP_SKEY_get0_provider_name(own.get()));
    EXPECT_TRUE(kvrl_test::toy::secret_was_derived(own->keydata));
    EXPECT_EQ(secret, raw_of(own.get()));
    // It makes only 4-byte keys.
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", nullptr, 8, nullptr));

    // A key management of another provider gets the secret through memory.
    Skey other(EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", kDefault, 4, nullptr));
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ("default", EVP_SKEY_get0_provider_name(other.get()));
    EXPECT_EQ(secret, raw_of(other.get()));
    // Fewer bytes than asked for are no key; too small a buffer fails in
    // the exchange.
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", kDefault, 5, nullptr));
    EXPECT_EQ(common(ERR_R_INTERNAL_ERROR), take_reason());
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", kDefault, 3, nullptr));
    EXPECT_EQ(0, take_reason());
    // AES takes no 4-byte key.
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "AES", nullptr, 4, nullptr));
    ERR_clear_all();
}

TEST_F(SkeyExchange, ContextsThatCannotDeriveAreRefused) {
    kvrl_pkey_test::Key a = generate(kvrl_pkey_test::kToyQuery, 23);
    ASSERT_TRUE(a);
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(nullptr, nullptr, "GENERIC-SECRET", nullptr, 4, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    kvrl_pkey_test::Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), a.get(), kvrl_pkey_test::kToyQuery));
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", nullptr, 4, nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    ASSERT_EQ(1, EVP_PKEY_derive_init_noparams(c.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, nullptr, nullptr, 4, nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    // A derive code without provider context (no exchange for the type).
    kvrl_pkey_test::Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kvrl_pkey_test::kToyQuery));
    ASSERT_EQ(-2, EVP_PKEY_derive_init_noparams(nc.get()));
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(nc.get(), nullptr, "GENERIC-SECRET", nullptr, 4, nullptr));
    EXPECT_EQ(common(ERR_R_UNSUPPORTED), take_reason());
    // No key management of the type anywhere.
    kvrl_pkey_test::Key b = generate(kvrl_pkey_test::kToyQuery, 24);
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 0));
    EXPECT_EQ(nullptr, EVP_PKEY_derive_SKEY(c.get(), nullptr, "NO-SUCH-KEY-TYPE", nullptr, 4, nullptr));
    EXPECT_EQ(common(ERR_R_FETCH_FAILED), last_reason());
}

}  // namespace
