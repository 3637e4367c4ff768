// Test support for the key layer: a library context with the toy key
// type's providers activated, keys made through them, and the check that
// every test gives back all the key data, generation and operation
// contexts it made.
#pragma once

#include <gtest/gtest.h>

#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/toy_keys.h"

#include "internal/evp_pkey.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include <cctype>
#include <memory>
#include <ostream>
#include <string>

namespace kvrl_pkey_test {

namespace toy = kvrl_test::toy;
using kvrl_test::oldest_error;

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

inline constexpr const char *kToyQuery = "provider=toy-keys";
inline constexpr const char *kSecondQuery = "provider=toy-keys-2";
inline constexpr const char *kNoStoreQuery = "provider=toy-keys-nostore";

// The toy key data behind a provider-backed key.
inline const toy::Key &toy_of(const EVP_PKEY *pk) { return *static_cast<const toy::Key *>(pk->keydata); }
inline const toy::Key &toy_data(const void *keydata) { return *static_cast<const toy::Key *>(keydata); }

// The reason of the oldest error (0 when none), then an empty queue.
inline int take_reason() {
    const int r = oldest_error().reason;
    ERR_clear_all();
    return r;
}

class PkeyTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_TRUE(toy::add_providers(ctx_));
        for (const char *name : {toy::kProvider, toy::kSecondProvider, toy::kOpsOnlyProvider}) {
            ASSERT_TRUE(activate(name)) << name;
        }
        keys_ = toy::counters().keys.load();
        gens_ = toy::counters().gen_contexts.load();
        ops_ = toy::counters().op_contexts.load();
        ERR_clear_all();
    }
    void TearDown() override {
        for (int i = 0; i < nprovs_; ++i) {
            KVRL_PROVIDER_release(provs_[i]);
        }
        KVRL_LIB_CTX_free(ctx_);
        EXPECT_EQ(keys_, toy::counters().keys.load()) << "key data left behind";
        EXPECT_EQ(gens_, toy::counters().gen_contexts.load()) << "generation contexts left behind";
        EXPECT_EQ(ops_, toy::counters().op_contexts.load()) << "operation contexts left behind";
        ERR_clear_all();
    }

    KVRL_LIB_CTX *ctx() const { return ctx_; }

    // The provider of tables the method store must not keep.  Its methods
    // are made again at every fetch that does not name another provider,
    // and win such fetches, so only the tests that need it activate it.
    void use_nostore() { ASSERT_TRUE(activate(toy::kNoStoreProvider)); }

    // A generated toy key pair from the provider the query names.
    Key generate(const char *propq = kToyQuery, uint32_t seed = 1, const char *group = "toy-a") {
        return generate_type("TOY", propq, seed, group);
    }
    // The same of "TOY-NOCHECK", which has no operations but one-shot
    // digest-and-sign.
    Key generate_nocheck() { return generate_type("TOY-NOCHECK", kToyQuery, 1, "toy-a"); }

    Key generate_type(const char *type, const char *propq, uint32_t seed, const char *group) {
        Ctx c(EVP_PKEY_CTX_new_for_name(ctx_, type, propq));
        if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
            return nullptr;
        }
        KVRL_PARAM params[] = {KVRL_PARAM_make_uint32("toy-seed", &seed),
                               KVRL_PARAM_make_utf8_string("group", const_cast<char *>(group), 0),
                               KVRL_PARAM_make_end()};
        EVP_PKEY *pk = nullptr;
        if (EVP_PKEY_CTX_apply_params(c.get(), params) != 1 || EVP_PKEY_generate(c.get(), &pk) != 1) {
            return nullptr;
        }
        return Key(pk);
    }

    // A key from its parts (absent ones left out).
    Key from_data(const char *group, const BIGNUM *priv, const BIGNUM *pub, int selection,
                  const char *propq = kToyQuery) {
        Ctx c(EVP_PKEY_CTX_new_for_name(ctx_, "TOY", propq));
        if (c == nullptr || EVP_PKEY_init_fromdata(c.get()) != 1) {
            return nullptr;
        }
        KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
        if (group != nullptr) {
            KVRL_PARAM_BLD_push_utf8_string(bld, "group", group, 0);
        }
        if (priv != nullptr) {
            KVRL_PARAM_BLD_push_BN(bld, "priv", priv);
        }
        if (pub != nullptr) {
            KVRL_PARAM_BLD_push_BN(bld, "pub", pub);
        }
        KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
        KVRL_PARAM_BLD_release(bld);
        EVP_PKEY *pk = nullptr;
        const int r = EVP_PKEY_fromdata(c.get(), &pk, selection, params);
        KVRL_PARAM_release(params);
        return r == 1 ? Key(pk) : nullptr;
    }

  private:
    bool activate(const char *name) {
        KVRL_PROVIDER *p = KVRL_PROVIDER_activate_by_name(ctx_, name);
        if (p != nullptr) {
            provs_[nprovs_++] = p;
        }
        return p != nullptr;
    }

    KVRL_LIB_CTX *ctx_ = nullptr;
    KVRL_PROVIDER *provs_[4] = {};
    int nprovs_ = 0;
    int keys_ = 0;
    int gens_ = 0;
    int ops_ = 0;
};

// The same with the "default" provider's AES-256-CBC and SHA2-256 beside
// the toy key type.
class PkeyDefaultTest : public PkeyTest {
  protected:
    void SetUp() override {
        PkeyTest::SetUp();
        def_ = KVRL_PROVIDER_activate_by_name(ctx(), "default");
        ASSERT_NE(nullptr, def_);
        cipher_ = EVP_CIPHER_fetch(ctx(), "AES-256-CBC", nullptr);
        md_ = EVP_MD_fetch(ctx(), "SHA2-256", nullptr);
        ASSERT_TRUE(cipher_ != nullptr && md_ != nullptr);
    }
    void TearDown() override {
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(md_);
        KVRL_PROVIDER_release(def_);
        PkeyTest::TearDown();
    }

    KVRL_PROVIDER *def_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    EVP_MD *md_ = nullptr;
};

// The key types the front-end tests run on: the toy type of the test
// providers and real types of the "default" provider.  The toy rows keep
// the toy provider's own query; real keys are generated with the row's
// settings (generation is random, so two calls give two keys).
struct KeyType {
    const char *name;
    const char *propq;               // the query generation and the operations use
    const char *gen_name = nullptr;  // a generation setting: its name, or null
    const char *gen_text = nullptr;  // ... as text
    uint32_t gen_uint = 0;           // ... or as a number when no text is given
    size_t out_len = 0;              // the signature, secret or wrapped key's length; 0: no fixed length
    bool recover = false;            // verify-recover is offered
    bool auth = false;               // the KEM has authenticated forms
    const char *row = nullptr;       // a signature row that streams messages with a digest
};
inline void PrintTo(const KeyType &t, std::ostream *os) { *os << t.name; }
inline std::string type_label(const ::testing::TestParamInfo<KeyType> &info) {
    std::string s = info.param.name;
    for (char &c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return s;
}

// The library context of PkeyTest with the "default" provider too, and
// keys of the row's type.
class PkeyTypesTest : public PkeyTest, public ::testing::WithParamInterface<KeyType> {
  protected:
    void SetUp() override {
        PkeyTest::SetUp();
        def_ = KVRL_PROVIDER_activate_by_name(ctx(), "default");
        ASSERT_NE(nullptr, def_);
    }
    void TearDown() override {
        KVRL_PROVIDER_release(def_);
        PkeyTest::TearDown();
    }
    bool is_toy() const { return std::string(GetParam().name).rfind("TOY", 0) == 0; }
    // A key of the row's type; seed and group pick a toy key.
    Key make(uint32_t seed = 1, const char *group = "toy-a") {
        const KeyType &t = GetParam();
        if (is_toy()) {
            return generate_type(t.name, t.propq, seed, group);
        }
        Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), t.name, t.propq));
        if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
            return nullptr;
        }
        uint32_t value = t.gen_uint;
        KVRL_PARAM params[] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
        if (t.gen_name != nullptr) {
            params[0] = t.gen_text != nullptr
                            ? KVRL_PARAM_make_utf8_string(t.gen_name, const_cast<char *>(t.gen_text), 0)
                            : KVRL_PARAM_make_uint32(t.gen_name, &value);
        }
        EVP_PKEY *pk = nullptr;
        if (EVP_PKEY_CTX_apply_params(c.get(), params) != 1 || EVP_PKEY_generate(c.get(), &pk) != 1) {
            return nullptr;
        }
        return Key(pk);
    }
    const char *query() const { return GetParam().propq; }

  private:
    KVRL_PROVIDER *def_ = nullptr;
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A big number of a word, freed at the end of its scope.
class Bn {
  public:
    explicit Bn(BN_ULONG w) : bn_(BN_new()) { BN_set_word(bn_, w); }
    ~Bn() { BN_free(bn_); }
    Bn(const Bn &) = delete;
    Bn &operator=(const Bn &) = delete;
    const BIGNUM *get() const { return bn_; }

  private:
    BIGNUM *bn_;
};

// The export cache's entry count.
inline int cache_entries(const EVP_PKEY *pk) {
    return pk->export_cache != nullptr ? KOVREL_sk_count(pk->export_cache) : 0;
}

}  // namespace kvrl_pkey_test
