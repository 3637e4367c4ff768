// The KEM front end over the toy KEM: which dispatch tables make a method,
// the inits with and without the sender's key, and the two operations'
// answers.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/test_provider.h"

#include <utility>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using kvrl_test::fn;
using Bytes = std::vector<unsigned char>;

void *k_new(void *) { return nullptr; }
void k_free(void *) {}
int k_init(void *, void *, const KVRL_PARAM *) { return 1; }
int k_auth_init(void *, void *, void *, const KVRL_PARAM *) { return 1; }
int k_encap(void *, unsigned char *, size_t *, unsigned char *, size_t *) { return 1; }
int k_decap(void *, unsigned char *, size_t *, const unsigned char *, size_t) { return 1; }
int k_set(void *, const KVRL_PARAM *) { return 1; }

bool accepted(std::vector<KVRL_DISPATCH> entries) {
    entries.push_back({0, nullptr});
    const KVRL_ALGORITHM algo{"X", "x=1", entries.data(), nullptr};
    void *k = evp_kem_from_algorithm(1, &algo, nullptr, 0);
    const bool made = k != nullptr;
    evp_kem_store_release(k);
    ERR_clear_all();
    return made;
}

class KemTable : public kvrl_test::OpenerTest {};

TEST_F(KemTable, BothDirectionsMustOfferTheSameForms) {
    const auto nw = fn(KVRL_FUNC_KEM_NEWCTX, &k_new);
    const auto fr = fn(KVRL_FUNC_KEM_FREECTX, &k_free);
    const auto ei = fn(KVRL_FUNC_KEM_ENCAPSULATE_INIT, &k_init);
    const auto en = fn(KVRL_FUNC_KEM_ENCAPSULATE, &k_encap);
    const auto ea = fn(KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT, &k_auth_init);
    const auto di = fn(KVRL_FUNC_KEM_DECAPSULATE_INIT, &k_init);
    const auto de = fn(KVRL_FUNC_KEM_DECAPSULATE, &k_decap);
    const auto da = fn(KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT, &k_auth_init);
    EXPECT_TRUE(accepted({nw, fr, ei, en, di, de}));
    EXPECT_TRUE(accepted({nw, fr, ei, en, ea, di, de, da}));
    EXPECT_TRUE(accepted({nw, fr}));                       // nothing to run: refused at init
    EXPECT_FALSE(accepted({nw, fr, ei, en, ea, di, de}));  // three against two
    EXPECT_FALSE(accepted({nw, ei, en, di, de}));
    EXPECT_FALSE(accepted({nw, fr, ei, di, de}));
    EXPECT_FALSE(accepted({nw, fr, ei, en, di, de, fn(KVRL_FUNC_KEM_SET_CTX_PARAMS, &k_set)}));
}

template <class Base>
class KemOps : public Base {
  protected:
    // The wrapped key and the secret of an encapsulation to key (with the
    // sender's key when given).
    bool encapsulate(EVP_PKEY *key, EVP_PKEY *sender, Bytes &wrapped, Bytes &secret) {
        Ctx c(EVP_PKEY_CTX_new_for_key(this->ctx(), key, nullptr));
        const int init = sender != nullptr ? EVP_PKEY_init_auth_encapsulate(c.get(), sender, nullptr)
                                           : EVP_PKEY_init_encapsulate(c.get(), nullptr);
        size_t wlen = 0, slen = 0;
        if (c == nullptr || init != 1 || EVP_PKEY_encapsulate(c.get(), nullptr, &wlen, nullptr, &slen) != 1) {
            return false;
        }
        wrapped.resize(wlen);
        secret.resize(slen);
        return EVP_PKEY_encapsulate(c.get(), wrapped.data(), &wlen, secret.data(), &slen) == 1;
    }
    Bytes decapsulate(EVP_PKEY *key, EVP_PKEY *sender, const Bytes &wrapped) {
        Ctx c(EVP_PKEY_CTX_new_for_key(this->ctx(), key, nullptr));
        const int init = sender != nullptr ? EVP_PKEY_init_auth_decapsulate(c.get(), sender, nullptr)
                                           : EVP_PKEY_init_decapsulate(c.get(), nullptr);
        size_t len = 0;
        if (c == nullptr || init != 1 ||
            EVP_PKEY_decapsulate(c.get(), nullptr, &len, wrapped.data(), wrapped.size()) != 1) {
            return {};
        }
        Bytes secret(len);
        if (EVP_PKEY_decapsulate(c.get(), secret.data(), &len, wrapped.data(), wrapped.size()) != 1) {
            return {};
        }
        return secret;
    }
};

using Kem = KemOps<PkeyTest>;
// The encapsulation front ends on the toy type (the receiver's key of the
// other toy provider, so that it moves) and on real keys.
using KemTypes = KemOps<PkeyTypesTest>;

TEST_P(KemTypes, BothSidesShareTheSecretWithAndWithoutTheSendersKey) {
    const KeyType &t = GetParam();
    Key receiver = is_toy() ? generate(kSecondQuery, 21) : make();
    Key sender = make(22);
    ASSERT_TRUE(receiver && sender);
    Bytes wrapped, secret;
    ASSERT_TRUE(encapsulate(receiver.get(), nullptr, wrapped, secret));
    ASSERT_EQ(t.out_len, wrapped.size());
    ASSERT_EQ(is_toy() ? 4u : std::string(t.name) == "ML-KEM-768" ? 32u : 64u, secret.size());
    EXPECT_EQ(secret, decapsulate(receiver.get(), nullptr, wrapped));
    // Another encapsulation, another secret.
    Bytes wrapped2, secret2;
    ASSERT_TRUE(encapsulate(receiver.get(), nullptr, wrapped2, secret2));
    EXPECT_NE(secret, secret2);
    // Another key does not get it back.
    EXPECT_NE(secret, decapsulate(sender.get(), nullptr, wrapped));
    ERR_clear_all();

    Bytes auth_wrapped, auth_secret;
    if (!t.auth) {
        Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), receiver.get(), nullptr));
        EXPECT_EQ(-2, EVP_PKEY_init_auth_encapsulate(c.get(), sender.get(), nullptr));
        ERR_clear_all();
        return;
    }
    ASSERT_TRUE(encapsulate(receiver.get(), sender.get(), auth_wrapped, auth_secret));
    EXPECT_EQ(auth_secret, decapsulate(receiver.get(), sender.get(), auth_wrapped));
    // Without the sender's key the secret is another.
    EXPECT_NE(auth_secret, decapsulate(receiver.get(), nullptr, auth_wrapped));
    // A sender's key of another group cannot follow: the provider refuses.
    Key stranger = make(23, "toy-b");
    ASSERT_NE(nullptr, stranger);
    EXPECT_FALSE(encapsulate(receiver.get(), stranger.get(), auth_wrapped, auth_secret));
    ERR_clear_all();
}

const KeyType kKemTypes[] = {
    {"TOY", kToyQuery, nullptr, nullptr, 0, 4, false, true},
    {"ML-KEM-768", nullptr, nullptr, nullptr, 0, 1088},
    {"X25519MLKEM768", nullptr, nullptr, nullptr, 0, 1120},
};
INSTANTIATE_TEST_SUITE_P(Types, KemTypes, ::testing::ValuesIn(kKemTypes), type_label);

TEST_F(Kem, InitAnswers) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    ASSERT_NE(nullptr, c);

    // No sender's key: 0 with nothing raised.
    EXPECT_EQ(0, EVP_PKEY_init_auth_encapsulate(c.get(), nullptr, nullptr));
    EXPECT_EQ(0, EVP_PKEY_init_auth_decapsulate(c.get(), nullptr, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0, EVP_PKEY_init_encapsulate(nullptr, nullptr));
    EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());

    // A sender's key of another type: the code stays, without provider
    // context.
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_init_auth_encapsulate(c.get(), blank.get(), nullptr));
    EXPECT_EQ(EVP_R_DIFFERENT_KEY_TYPES, take_reason());
    EXPECT_EQ(EVP_PKEY_OP_ENCAPSULATE, EVP_PKEY_CTX_get_op_code(c.get()));
    size_t wlen = 0, slen = 0;
    EXPECT_EQ(-2, EVP_PKEY_encapsulate(c.get(), nullptr, &wlen, nullptr, &slen));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());

    // A context without key management (none is made so; taken away
    // here): a provider key is another key management's, a key without
    // one names no operation.
    {
        Ctx bare(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
        ASSERT_NE(nullptr, bare);
        EVP_KEYMGMT *held = std::exchange(bare->keymgmt, nullptr);
        EXPECT_EQ(0, EVP_PKEY_init_encapsulate(bare.get(), nullptr));
        EXPECT_EQ(kvrl_test::common(ERR_R_INTERNAL_ERROR), take_reason());
        EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(bare.get()));
        EVP_PKEY *own = std::exchange(bare->pkey, blank.get());
        EXPECT_EQ(0, EVP_PKEY_init_decapsulate(bare.get(), nullptr));
        EXPECT_EQ(EVP_R_INITIALIZATION_ERROR, take_reason());
        EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(bare.get()));
        bare->pkey = own;
        bare->keymgmt = held;
    }

    // The provider refuses a public key for decapsulation: no operation.
    const Bn pub(toy_of(pk.get()).pub);
    Key public_only = from_data("toy-a", nullptr, pub.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY | 4);
    ASSERT_NE(nullptr, public_only);
    Ctx pc(EVP_PKEY_CTX_new_for_key(ctx(), public_only.get(), nullptr));
    EXPECT_EQ(0, EVP_PKEY_init_decapsulate(pc.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(pc.get()));
    EXPECT_EQ(1, EVP_PKEY_init_encapsulate(pc.get(), nullptr));

    // A key type without KEM.
    Ctx nc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    ASSERT_NE(nullptr, nc);
    EXPECT_EQ(0, EVP_PKEY_init_encapsulate(nc.get(), nullptr));
    EXPECT_EQ(EVP_R_NO_KEY_SET, take_reason());
    Key nocheck_key = generate_nocheck();
    ASSERT_NE(nullptr, nocheck_key);
    EVP_PKEY *nk = nocheck_key.get();
    Ctx kc(EVP_PKEY_CTX_new_for_key(ctx(), nk, nullptr));
    EXPECT_EQ(-2, EVP_PKEY_init_encapsulate(kc.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(kc.get()));
    ERR_clear_all();
}

TEST_F(Kem, OperationAnswers) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    unsigned char wrapped[4] = {1, 2, 3, 4}, secret[4];
    size_t wlen = sizeof wrapped, slen = sizeof secret;
    // Not set up yet.
    EXPECT_EQ(-1, EVP_PKEY_encapsulate(c.get(), wrapped, &wlen, secret, &slen));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    EXPECT_EQ(0, EVP_PKEY_encapsulate(nullptr, wrapped, &wlen, secret, &slen));

    ASSERT_EQ(1, EVP_PKEY_init_decapsulate(c.get(), nullptr));
    EXPECT_EQ(-1, EVP_PKEY_encapsulate(c.get(), wrapped, &wlen, secret, &slen));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // Empty or missing input, or no room for the length: 0, nothing raised,
    // the provider not asked.
    EXPECT_EQ(0, EVP_PKEY_decapsulate(c.get(), secret, &slen, wrapped, 0));
    EXPECT_EQ(0, EVP_PKEY_decapsulate(c.get(), secret, &slen, nullptr, 4));
    EXPECT_EQ(0, EVP_PKEY_decapsulate(c.get(), nullptr, nullptr, wrapped, 4));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // The provider's own answers: too small a buffer, a wrong length.
    slen = 3;
    EXPECT_EQ(0, EVP_PKEY_decapsulate(c.get(), secret, &slen, wrapped, 4));
    slen = 4;
    EXPECT_EQ(0, EVP_PKEY_decapsulate(c.get(), secret, &slen, wrapped, 3));

    // A duplicate mid-operation works on its own.
    ASSERT_EQ(1, EVP_PKEY_init_encapsulate(c.get(), nullptr));
    Ctx dup(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(nullptr, dup);
    c.reset();
    // A wrapped key without a place for its secret: 0, nothing raised.
    EXPECT_EQ(0, EVP_PKEY_encapsulate(dup.get(), wrapped, &wlen, nullptr, &slen));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    wlen = slen = 4;
    ASSERT_EQ(1, EVP_PKEY_encapsulate(dup.get(), wrapped, &wlen, secret, &slen));
    const Bytes w(wrapped, wrapped + wlen);
    EXPECT_EQ(Bytes(secret, secret + slen), decapsulate(pk.get(), nullptr, w));
}

TEST_F(Kem, MethodsAndTheirRecords) {
    EVP_KEM *stored = EVP_KEM_fetch_named(ctx(), "TOY", kToyQuery);
    ASSERT_NE(nullptr, stored);
    EXPECT_STREQ("TOY", EVP_KEM_get0_type_name(stored));
    EXPECT_STREQ("toy KEM", EVP_KEM_get0_descr(stored));
    EXPECT_STREQ(toy::kProvider, KVRL_PROVIDER_get0_name(EVP_KEM_get0_prov(stored)));
    EXPECT_EQ(1, EVP_KEM_has_name(stored, "TOY"));
    EXPECT_EQ(0, EVP_KEM_has_name(stored, "RSA"));
    EXPECT_EQ(nullptr, EVP_KEM_list_settable_ctx_params(stored));
    EVP_KEM_release(stored);  // store-held: the store keeps it
    EXPECT_STREQ("TOY", EVP_KEM_get0_type_name(stored));
    int seen = 0;
    EVP_KEM_for_each_provided(
        ctx(), [](EVP_KEM *, void *arg) { ++*static_cast<int *>(arg); }, &seen);
    EXPECT_EQ(2, seen);  // the two stored providers offer one each
    int names = 0;
    EXPECT_EQ(1, EVP_KEM_for_each_name(
                     stored, [](const char *, void *arg) { ++*static_cast<int *>(arg); }, &names));
    EXPECT_EQ(1, names);
    EXPECT_EQ(nullptr, EVP_KEM_fetch_named(ctx(), "TOY-NOCHECK", nullptr));  // no KEM for that type
    ERR_clear_all();
}

}  // namespace
}  // namespace kvrl_pkey_test
