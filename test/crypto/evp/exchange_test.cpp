// The key-exchange front end over the toy exchange: which dispatch tables
// make a method, the derive init, the peer key and the shared secret.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/test_provider.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using kvrl_test::fn;

void *e_new(void *) { return nullptr; }
int e_init(void *, void *, const KVRL_PARAM *) { return 1; }
void e_free(void *) {}
int e_derive(void *, unsigned char *, size_t *, size_t) { return 1; }
void *e_skey(void *, const char *, void *, KVRL_CALLBACK, size_t, const KVRL_PARAM *) { return nullptr; }
int e_set(void *, const KVRL_PARAM *) { return 1; }

// Whether a table makes a method.
bool accepted(std::vector<KVRL_DISPATCH> entries) {
    entries.push_back({0, nullptr});
    const KVRL_ALGORITHM algo{"X", "x=1", entries.data(), nullptr};
    void *k = evp_keyexch_from_algorithm(1, &algo, nullptr, 0);
    const bool made = k != nullptr;
    evp_keyexch_store_release(k);
    ERR_clear_all();
    return made;
}

class ExchangeTable : public kvrl_test::OpenerTest {};

TEST_F(ExchangeTable, TheRulesDecideWhichTablesMakeAMethod) {
    const auto nw = fn(KVRL_FUNC_KEYEXCH_NEWCTX, &e_new);
    const auto in = fn(KVRL_FUNC_KEYEXCH_INIT, &e_init);
    const auto fr = fn(KVRL_FUNC_KEYEXCH_FREECTX, &e_free);
    EXPECT_TRUE(accepted({nw, in, fr, fn(KVRL_FUNC_KEYEXCH_DERIVE, &e_derive)}));
    EXPECT_TRUE(accepted({nw, in, fr, fn(KVRL_FUNC_KEYEXCH_DERIVE_SKEY, &e_skey)}));
    EXPECT_FALSE(accepted({nw, fr, fn(KVRL_FUNC_KEYEXCH_DERIVE, &e_derive)}));
    EXPECT_FALSE(accepted({nw, in, fr}));
    EXPECT_FALSE(
        accepted({nw, in, fr, fn(KVRL_FUNC_KEYEXCH_DERIVE, &e_derive), fn(KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, &e_set)}));
}

using Exchange = PkeyTest;

// The secret key derives with peer.
std::vector<unsigned char> secret_of(KVRL_LIB_CTX *libctx, EVP_PKEY *key, EVP_PKEY *peer) {
    Ctx c(EVP_PKEY_CTX_new_for_key(libctx, key, nullptr));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(c.get(), peer, 1) != 1 || EVP_PKEY_derive(c.get(), nullptr, &len) != 1) {
        return {};
    }
    std::vector<unsigned char> out(len);
    if (EVP_PKEY_derive(c.get(), out.data(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// Both sides derive one secret, on the toy type (the peer's key of the
// other toy provider, so that it moves) and on real keys.
class ExchangeTypes : public PkeyTypesTest {};

TEST_P(ExchangeTypes, BothSidesDeriveOneSecret) {
    const KeyType &t = GetParam();
    Key a = make(11);
    Key b = is_toy() ? generate(kSecondQuery, 12) : make();
    ASSERT_TRUE(a && b);
    const std::vector<unsigned char> ab = secret_of(ctx(), a.get(), b.get());
    const std::vector<unsigned char> ba = secret_of(ctx(), b.get(), a.get());
    ASSERT_EQ(t.out_len, ab.size());
    EXPECT_EQ(ab, ba);
    if (is_toy()) {
        const uint32_t want = toy::power(toy_of(b.get()).pub, toy_of(a.get()).priv, toy::kGroups[0].p);
        EXPECT_EQ(want, uint32_t(ab[0]) << 24 | uint32_t(ab[1]) << 16 | uint32_t(ab[2]) << 8 | ab[3]);
    }
    // Another peer, another secret.
    Key c = is_toy() ? generate(kToyQuery, 13) : make();
    ASSERT_NE(nullptr, c);
    EXPECT_NE(ab, secret_of(ctx(), a.get(), c.get()));
    // A buffer too small for the secret: refused, except by plain ECDH,
    // which hands out the secret's leading bytes that fit.
    Ctx d(EVP_PKEY_CTX_new_for_key(ctx(), a.get(), query()));
    ASSERT_EQ(1, EVP_PKEY_derive_init_noparams(d.get()));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer_ex(d.get(), b.get(), 1));
    std::vector<unsigned char> out(t.out_len);
    size_t len = t.out_len - 1;
    if (std::string(t.name) == "EC") {
        ASSERT_EQ(1, EVP_PKEY_derive(d.get(), out.data(), &len));
        ASSERT_EQ(t.out_len - 1, len);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len), ab.begin()));
    } else {
        EXPECT_EQ(0, EVP_PKEY_derive(d.get(), out.data(), &len));
    }
    ERR_clear_all();
    EXPECT_EQ(-1, EVP_PKEY_derive(nullptr, out.data(), &len));
    ERR_clear_all();
}

const KeyType kExchangeTypes[] = {
    {"TOY", kToyQuery, nullptr, nullptr, 0, 4},
    {"EC", nullptr, "group", "P-256", 0, 32},
    {"X25519", nullptr, nullptr, nullptr, 0, 32},
    {"X448", nullptr, nullptr, nullptr, 0, 56},
};
INSTANTIATE_TEST_SUITE_P(Types, ExchangeTypes, ::testing::ValuesIn(kExchangeTypes), type_label);

TEST_F(Exchange, PeersAndResults) {
    Key a = generate(kToyQuery, 11);
    Key b = generate(kToyQuery, 12);
    Key other_group = generate(kToyQuery, 13, "toy-b");
    ASSERT_TRUE(a && b && other_group);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), a.get(), kToyQuery));
    size_t len = 0;
    // Not set up yet.
    EXPECT_EQ(-1, EVP_PKEY_derive(c.get(), nullptr, &len));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 0));
    ERR_clear_all();
    ASSERT_EQ(1, EVP_PKEY_derive_init_ex(c.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 0));
    EXPECT_EQ(b.get(), EVP_PKEY_CTX_get0_peer(c.get()));

    // A peer the provider refuses, or one failing its check, leaves the
    // accepted one in place.
    EXPECT_EQ(0, EVP_PKEY_derive_set_peer_ex(c.get(), other_group.get(), 0));
    ASSERT_EQ(1, EVP_PKEY_set_integer_param(other_group.get(), "toy-check", 0));
    EXPECT_EQ(-1, EVP_PKEY_derive_set_peer_validated(c.get(), other_group.get()));
    EXPECT_EQ(b.get(), EVP_PKEY_CTX_get0_peer(c.get()));
    ERR_clear_all();

    // The length alone, then a buffer too small.
    ASSERT_EQ(1, EVP_PKEY_derive(c.get(), nullptr, &len));
    EXPECT_EQ(4u, len);
    unsigned char out[4];
    len = 3;
    EXPECT_EQ(0, EVP_PKEY_derive(c.get(), out, &len));
    EXPECT_EQ(-1, EVP_PKEY_derive(c.get(), out, nullptr));
    EXPECT_EQ(-1, EVP_PKEY_derive(nullptr, out, &len));
    ERR_clear_all();
    // A null context is an unsupported init, not a set-up failure.
    EXPECT_EQ(-2, EVP_PKEY_derive_init_ex(nullptr, nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    ERR_clear_all();
}

TEST_F(Exchange, AContextForANameGetsAnEmptyKey) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, EVP_PKEY_derive_init_noparams(c.get()));
    ASSERT_NE(nullptr, EVP_PKEY_CTX_get0_key(c.get()));
    EXPECT_FALSE(toy_of(EVP_PKEY_CTX_get0_key(c.get())).has_priv);
    // A key type with no exchange: the code stays, without provider context.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    EXPECT_EQ(-2, EVP_PKEY_derive_init_noparams(nc.get()));
    EXPECT_EQ(EVP_PKEY_OP_DERIVE, EVP_PKEY_CTX_get_op_code(nc.get()));
    ERR_clear_all();
}

// The library's own fetch from one provider holds its reference until the
// store's release; the record answers to the provider's name number.
TEST_F(Exchange, AFetchFromOneProvider) {
    KVRL_PROVIDER *toy = KVRL_PROVIDER_activate_by_name(ctx(), toy::kProvider);
    ASSERT_NE(nullptr, toy);
    EVP_KEYEXCH *k = evp_keyexch_fetch_from_provider(toy, "TOY", nullptr);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(toy, EVP_KEYEXCH_get0_prov(k));
    EVP_KEYEXCH *named = EVP_KEYEXCH_fetch_named(ctx(), "TOY", kToyQuery);
    ASSERT_NE(nullptr, named);
    EXPECT_NE(0, evp_keyexch_name_id(k));
    EXPECT_EQ(evp_keyexch_name_id(named), evp_keyexch_name_id(k));
    EXPECT_EQ(0, evp_keyexch_name_id(nullptr));
    EVP_KEYEXCH_release(named);
    evp_keyexch_store_release(k);
    EXPECT_EQ(nullptr, evp_keyexch_fetch_from_provider(toy, "TOY-NOCHECK", nullptr));
    EXPECT_EQ(nullptr, evp_keyexch_fetch_from_provider(nullptr, "TOY", nullptr));
    KVRL_PROVIDER_release(toy);
    ERR_clear_all();
}

}  // namespace
}  // namespace kvrl_pkey_test
