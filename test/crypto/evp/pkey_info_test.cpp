// Questions about key objects: comparison of keys and parameters, copying
// parameters, printing, sizes, the default digest and type names.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/task.h"

#include "internal/evp_pkey_legacy.h"

#include <kovrel/bio.h>

#include <atomic>
#include <string>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using PkeyInfo = PkeyTest;

// A legacy key object of a type with the given method, made by hand (a
// method of the test's own, whose operations it chooses); it holds no key
// structure.
Key legacy_key(int type, const EVP_PKEY_LEGACY_ASN1_METHOD *m) {
    Key pk(EVP_PKEY_new());
    pk->type = type;
    pk->legacy_meth = m;
    return pk;
}

int legacy_print(BIO *out, const EVP_PKEY *, int, ASN1_PCTX *) { return BIO_puts(out, "legacy text\n") > 0; }
int legacy_pub_cmp(const EVP_PKEY *, const EVP_PKEY *) { return 1; }
int legacy_bits(const EVP_PKEY *) { return 2048; }
int legacy_ctrl(EVP_PKEY *, int op, long, void *arg) {
    if (op != EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        return -2;
    }
    *static_cast<int *>(arg) = 672;  // SHA256
    return 2;
}
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kDsaLike{.pkey_id = EVP_PKEY_DSA,
                                               .pkey_base_id = EVP_PKEY_DSA,
                                               .pub_cmp = legacy_pub_cmp,
                                               .pub_print = legacy_print,
                                               .pkey_bits = legacy_bits,
                                               .pkey_ctrl = legacy_ctrl};
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kBare{.pkey_id = EVP_PKEY_RSA, .pkey_base_id = EVP_PKEY_RSA};

TEST_F(PkeyInfo, CompareKeys) {
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(1, EVP_PKEY_compare_keys(blank.get(), blank.get()));
    EXPECT_EQ(0, EVP_PKEY_compare_keys(blank.get(), nullptr));

    Key a = generate(kToyQuery, 7);
    Key same = generate(kToyQuery, 7);
    Key other = generate(kToyQuery, 8);
    Key elsewhere = generate(kSecondQuery, 7);
    ASSERT_TRUE(a && same && other && elsewhere);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(a.get(), same.get()));
    EXPECT_EQ(0, EVP_PKEY_compare_keys(a.get(), other.get()));
    // A key of another provider is compared through a copy made for it.
    EXPECT_EQ(1, EVP_PKEY_compare_keys(a.get(), elsewhere.get()));

    // The public key decides when both have one: a public key alone
    // equals its key pair.
    Bn pub(toy_of(a.get()).pub);
    Key pub_only = from_data("toy-a", nullptr, pub.get(), KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, pub_only);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(a.get(), pub_only.get()));
    // Without public keys the private keys decide.
    Bn priv(toy_of(a.get()).priv);
    Key priv_only = from_data("toy-a", priv.get(), nullptr, KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, priv_only);
    EXPECT_EQ(0, EVP_PKEY_compare_keys(pub_only.get(), priv_only.get()));

    Key dsa = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    Key dsa2 = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    Key rsa = legacy_key(EVP_PKEY_RSA, &kBare);
    Key rsa2 = legacy_key(EVP_PKEY_RSA, &kBare);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(dsa.get(), dsa2.get()));
    EXPECT_EQ(-1, EVP_PKEY_compare_keys(dsa.get(), rsa.get()));
    EXPECT_EQ(-2, EVP_PKEY_compare_keys(rsa.get(), rsa2.get()));
    // A key management that does not answer to the legacy type's name:
    // different types, before any export.
    const int exports = toy::counters().exports.load();
    EXPECT_EQ(-1, EVP_PKEY_compare_keys(dsa.get(), a.get()));
    EXPECT_EQ(exports, toy::counters().exports.load());
    // Both sides without key management and without parameter compare.
    EXPECT_EQ(-2, EVP_PKEY_compare_parameters(dsa.get(), dsa2.get()));
    ERR_clear_all();
}

TEST_F(PkeyInfo, ParametersMissingComparedAndCopied) {
    Key a = generate(kToyQuery, 1, "toy-a");
    Key b = generate(kToyQuery, 2, "toy-a");
    Key c = generate(kToyQuery, 3, "toy-b");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(1, EVP_PKEY_compare_parameters(a.get(), b.get()));
    EXPECT_EQ(0, EVP_PKEY_compare_parameters(a.get(), c.get()));
    EXPECT_EQ(0, EVP_PKEY_lacks_parameters(a.get()));
    EXPECT_EQ(0, EVP_PKEY_lacks_parameters(nullptr));

    Bn priv(5);
    Key bare = from_data(nullptr, priv.get(), nullptr, KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(1, EVP_PKEY_lacks_parameters(bare.get()));

    // A blank key object takes the type and the parameters.
    Key to(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_copy_parameters(to.get(), a.get()));
    EXPECT_EQ(0, EVP_PKEY_lacks_parameters(to.get()));
    EXPECT_EQ(1, EVP_PKEY_compare_parameters(to.get(), a.get()));
    EXPECT_FALSE(toy_of(to.get()).has_priv);
    // Equal ones already there: nothing to do.
    EXPECT_EQ(1, EVP_PKEY_copy_parameters(to.get(), b.get()));
    EXPECT_EQ(0, EVP_PKEY_copy_parameters(to.get(), c.get()));
    EXPECT_EQ(EVP_R_DIFFERENT_PARAMETERS, take_reason());
    Key empty(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_copy_parameters(empty.get(), bare.get()));
    EXPECT_EQ(EVP_R_MISSING_PARAMETERS, take_reason());
    // Parameters onto a key of another provider that lacks them.
    Key onto = from_data(nullptr, priv.get(), nullptr, KVRL_KEYMGMT_SELECT_ALL, kSecondQuery);
    ASSERT_NE(nullptr, onto);
    ASSERT_EQ(1, EVP_PKEY_copy_parameters(onto.get(), a.get()));
    EXPECT_EQ(&toy::kGroups[0], toy_of(onto.get()).group);
    EXPECT_EQ(5u, toy_of(onto.get()).priv);
}

// What the memory BIO holds, read out.
std::string drain(BIO *b) {
    std::string s;
    char buf[256];
    for (int n; (n = BIO_read(b, buf, sizeof buf)) > 0;) {
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

TEST_F(PkeyInfo, PrintersIndentAndFallBack) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, out);
    // No text encoder, no legacy printer: one line, the same for all three.
    EXPECT_EQ(1, EVP_PKEY_print_public_part(out, pk.get(), 0, nullptr));
    EXPECT_EQ(1, EVP_PKEY_print_private_part(out, pk.get(), 0, nullptr));
    EXPECT_EQ(1, EVP_PKEY_print_domain_params(out, pk.get(), 2, nullptr));
    EXPECT_EQ(std::string("Public Key algorithm \"\" unsupported\n") + "Public Key algorithm \"\" unsupported\n" +
                  "  Public Key algorithm \"\" unsupported\n",
              drain(out));
    EXPECT_EQ(nullptr, BIO_next(out));

    // The legacy printer writes through a prefix filter that indents.
    Key dsa = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    EXPECT_EQ(1, EVP_PKEY_print_public_part(out, dsa.get(), 3, nullptr));
    EXPECT_EQ("   legacy text\n", drain(out));
    // The DSA printer has no private part: the unsupported line names it.
    EXPECT_EQ(1, EVP_PKEY_print_private_part(out, dsa.get(), 0, nullptr));
    EXPECT_EQ("Public Key algorithm \"dsaEncryption\" unsupported\n", drain(out));
    BIO_free(out);
}

// A provider key with a text encoder prints through it, at the indent asked
// for, each printer with its own part of the key.
TEST_F(PkeyInfo, PrintersUseTheTextEncoders) {
    Key ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_NE(nullptr, ed);
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, EVP_PKEY_print_public_part(out, ed.get(), 2, nullptr));
    const std::string pub = drain(out);
    EXPECT_EQ(0u, pub.find("  ED25519 Public-Key:\n  pub:\n")) << pub;
    EXPECT_EQ(std::string::npos, pub.find("priv:"));
    EXPECT_EQ(1, EVP_PKEY_print_private_part(out, ed.get(), 0, nullptr));
    const std::string priv = drain(out);
    EXPECT_EQ(0u, priv.find("ED25519 Private-Key:\npriv:\n")) << priv;
    EXPECT_NE(std::string::npos, priv.find("pub:"));
    EXPECT_EQ(nullptr, BIO_next(out));
    BIO_free(out);
}

TEST_F(PkeyInfo, SizesAndCategory) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(31, EVP_PKEY_get_bits(pk.get()));
    EXPECT_EQ(15, EVP_PKEY_get_security_bits(pk.get()));
    EXPECT_EQ(static_cast<int>(toy::kMaxSize), EVP_PKEY_get_size(pk.get()));
    // The toy reports no category.
    EXPECT_EQ(-1, EVP_PKEY_get_sec_category(pk.get()));
    EXPECT_EQ(-1, EVP_PKEY_get_sec_category(nullptr));

    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_get_bits(blank.get()));
    EXPECT_EQ(EVP_R_UNKNOWN_BITS, take_reason());
    EXPECT_EQ(0, EVP_PKEY_get_size(nullptr));
    EXPECT_EQ(EVP_R_UNKNOWN_MAX_SIZE, take_reason());

    Key dsa = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    EXPECT_EQ(2048, EVP_PKEY_get_bits(dsa.get()));
    EXPECT_EQ(0, EVP_PKEY_get_security_bits(dsa.get()));
    EXPECT_EQ(EVP_R_UNKNOWN_SECURITY_BITS, take_reason());
}

TEST_F(PkeyInfo, DefaultDigest) {
    // The digest's names come from the default provider's digests.
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(ctx(), "default");
    ASSERT_NE(nullptr, def);
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    const struct {
        int rule;
        int answer;
        const char *name;
        int nid;
    } cases[] = {{toy::kDefaultDigest, 1, "SHA2-256", 672},
                 {toy::kMandatoryDigest, 2, "SHA2-512", 674},
                 {toy::kEmptyMandatory, 2, "UNDEF", 0},
                 {toy::kNoDigest, -2, "", 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(1, EVP_PKEY_set_integer_param(pk.get(), "toy-digest-rule", c.rule));
        char name[32] = {};
        EXPECT_EQ(c.answer, EVP_PKEY_get_default_md_name(pk.get(), name, sizeof name)) << c.rule;
        EXPECT_STREQ(c.name, name) << c.rule;
        if (c.nid != 0) {
            int nid = 0;
            EXPECT_EQ(c.answer, EVP_PKEY_get_default_md_nid(pk.get(), &nid)) << c.rule;
            EXPECT_EQ(c.nid, nid) << c.rule;
        }
    }
    // "UNDEF" is no digest the name map knows.
    ASSERT_EQ(1, EVP_PKEY_set_integer_param(pk.get(), "toy-digest-rule", toy::kEmptyMandatory));
    int nid = -5;
    EXPECT_EQ(0, EVP_PKEY_get_default_md_nid(pk.get(), &nid));
    EXPECT_EQ(-5, nid);

    Key dsa = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    Key rsa = legacy_key(EVP_PKEY_RSA, &kBare);
    char name[4] = {};
    EXPECT_EQ(2, EVP_PKEY_get_default_md_name(dsa.get(), name, sizeof name));
    EXPECT_STREQ("SHA", name);  // cut to the buffer, terminated
    EXPECT_EQ(-2, EVP_PKEY_get_default_md_nid(rsa.get(), &nid));
    KVRL_PROVIDER_release(def);
}

void collect(const char *name, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(name); }

TEST_F(PkeyInfo, TypeNames) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(1, EVP_PKEY_has_type_name(pk.get(), "toy-alias"));
    EXPECT_EQ(0, EVP_PKEY_has_type_name(pk.get(), "DSA"));
    std::vector<std::string> names;
    ASSERT_EQ(1, EVP_PKEY_for_each_type_name(pk.get(), collect, &names));
    EXPECT_EQ(3u, names.size());

    Key dsa = legacy_key(EVP_PKEY_DSA, &kDsaLike);
    EXPECT_EQ(1, EVP_PKEY_has_type_name(dsa.get(), "dsa"));
    EXPECT_EQ(0, EVP_PKEY_has_type_name(dsa.get(), "RSA"));
    names.clear();
    ASSERT_EQ(1, EVP_PKEY_for_each_type_name(dsa.get(), collect, &names));
    EXPECT_EQ(std::vector<std::string>{"DSA"}, names);

    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_for_each_type_name(blank.get(), collect, &names));
}

// A key wrapped around key data (as the decoders make it) reports the sizes
// of the key as wrapped, whatever call comes first.
TEST_F(PkeyInfo, AWrappedKeyReportsItsSizesAsWrapped) {
    struct Case {
        const char *group;
        int bits;
        bool set_params_first;
    };
    constexpr Case kCases[] = {
        {"toy-a", 31, false},
        {"toy-a", 31, true},
        {"toy-b", 30, false},
        {"toy-b", 30, true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.group) + (c.set_params_first ? " set_params first" : " asked first"));
        Key made = generate(kToyQuery, 1, c.group);
        ASSERT_NE(nullptr, made);
        void *copy = evp_keymgmt_copy_keydata(made->keymgmt, made->keydata, KVRL_KEYMGMT_SELECT_ALL);
        ASSERT_NE(nullptr, copy);
        Key pk(evp_keymgmt_util_wrap_keydata(made->keymgmt, copy));
        ASSERT_NE(nullptr, pk);
        if (c.set_params_first) {
            uint32_t num = 7;
            KVRL_PARAM params[] = {KVRL_PARAM_make_uint32("toy-num", &num), KVRL_PARAM_make_end()};
            EXPECT_EQ(1, EVP_PKEY_set_params(pk.get(), params));
        }
        EXPECT_EQ(c.bits, EVP_PKEY_get_bits(pk.get()));
        EXPECT_EQ(EVP_PKEY_get_security_bits(made.get()), EVP_PKEY_get_security_bits(pk.get()));
        EXPECT_EQ(EVP_PKEY_get_size(made.get()), EVP_PKEY_get_size(pk.get()));
        EXPECT_EQ(EVP_PKEY_get_sec_category(made.get()), EVP_PKEY_get_sec_category(pk.get()));
        EXPECT_EQ(EVP_PKEY_get_type_id(made.get()), EVP_PKEY_get_type_id(pk.get()));
        // A copy of the wrapped key reads its own key data.
        Key dup(EVP_PKEY_dup(pk.get()));
        ASSERT_NE(nullptr, dup);
        EXPECT_EQ(c.bits, EVP_PKEY_get_bits(dup.get()));
        EXPECT_EQ(EVP_PKEY_get_size(made.get()), EVP_PKEY_get_size(dup.get()));
    }
}

// Tasks at once on a fresh key-management record typing keys and on the
// sizes of one wrapped key.  Every task must see the values of a
// single-task run.
using PkeyInfoConcurrency = PkeyTest;

TEST_F(PkeyInfoConcurrency, FirstAsksFromSeveralTasks) {
    use_nostore();
    Key made = generate(kNoStoreQuery, 1, "toy-b");
    ASSERT_NE(nullptr, made);
    const int bits = EVP_PKEY_get_bits(made.get());
    const int security_bits = EVP_PKEY_get_security_bits(made.get());
    const int size = EVP_PKEY_get_size(made.get());
    const int category = EVP_PKEY_get_sec_category(made.get());
    for (int round = 0; round < 10; ++round) {
        EVP_KEYMGMT *fresh = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
        ASSERT_NE(nullptr, fresh);
        void *copy = evp_keymgmt_copy_keydata(fresh, made->keydata, KVRL_KEYMGMT_SELECT_ALL);
        ASSERT_NE(nullptr, copy);
        Key pk(evp_keymgmt_util_wrap_keydata(fresh, copy));
        ASSERT_NE(nullptr, pk);
        EVP_KEYMGMT *typing = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
        ASSERT_NE(nullptr, typing);
        std::atomic<int> bad{0};
        kvrl_test::at_once(6, [&](int) {
            kvrl_test::Task task(opener_);
            Key typed(EVP_PKEY_new());
            if (!task.ok() || typed == nullptr || EVP_PKEY_set_type_by_keymgmt(typed.get(), typing) != 1 ||
                EVP_PKEY_get_type_id(typed.get()) != EVP_PKEY_get_type_id(made.get()) ||
                EVP_PKEY_get_bits(pk.get()) != bits || EVP_PKEY_get_security_bits(pk.get()) != security_bits ||
                EVP_PKEY_get_size(pk.get()) != size || EVP_PKEY_get_sec_category(pk.get()) != category) {
                ++bad;
            }
        });
        EXPECT_EQ(0, bad.load()) << "round " << round;
        EVP_KEYMGMT_release(typing);
        EVP_KEYMGMT_release(fresh);
    }
}

}  // namespace
}  // namespace kvrl_pkey_test
