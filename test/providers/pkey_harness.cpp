// Test support: the public-key contracts (pkey_harness.h).
#include "test/providers/pkey_harness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvrl_test::pkey {

Key generate(const char *name, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 ||
        (params != nullptr && EVP_PKEY_CTX_apply_params(c.get(), params) != 1) || EVP_PKEY_generate(c.get(), &k) != 1) {
        return nullptr;
    }
    return Key(k);
}

Key from_params(const char *name, int selection, KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_fromdata(c.get()) != 1 ||
        EVP_PKEY_fromdata(c.get(), &k, selection, params) != 1) {
        return nullptr;
    }
    return Key(k);
}

Params export_params(const EVP_PKEY *key, int selection) {
    KVRL_PARAM *p = nullptr;
    return EVP_PKEY_export_to_params(key, selection, &p) == 1 ? Params(p) : nullptr;
}

Key public_only(const EVP_PKEY *key) {
    Params p = export_params(key, kPublicSelection);
    return p != nullptr ? from_params(EVP_PKEY_get0_key_type_name(key), kPublicSelection, p.get()) : nullptr;
}

Key raw_key(const char *type, const Bytes &bytes, bool priv) {
    return Key(priv ? EVP_PKEY_from_raw_private_bytes(nullptr, type, nullptr, bytes.data(), bytes.size())
                    : EVP_PKEY_from_raw_public_bytes(nullptr, type, nullptr, bytes.data(), bytes.size()));
}

Bytes raw_bytes(const EVP_PKEY *key, bool priv) {
    Bytes out(64);
    size_t len = out.size();
    const int ok =
        priv ? EVP_PKEY_get_raw_private_key(key, out.data(), &len) : EVP_PKEY_get_raw_public_key(key, out.data(), &len);
    if (ok != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

Bytes digest_sign(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params) {
    MdCtx md(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit_by_name(md.get(), nullptr, nullptr, nullptr, nullptr, key, params) != 1 ||
        EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

int digest_verify(EVP_PKEY *key, const Bytes &msg, const Bytes &sig, const KVRL_PARAM *params) {
    MdCtx md(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_by_name(md.get(), nullptr, nullptr, nullptr, nullptr, key, params) != 1) {
        return -1;
    }
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

Bytes derive(EVP_PKEY *key, EVP_PKEY *peer) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_derive_init_noparams(c.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(c.get(), peer, 0) != 1 || EVP_PKEY_derive(c.get(), nullptr, &len) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_derive(c.get(), out.data(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

namespace {

// The array with each entry given twice (a name that may repeat, as EC's
// "point-format", does not hide the others).
std::vector<KVRL_PARAM> each_twice(const KVRL_PARAM *p) {
    std::vector<KVRL_PARAM> out;
    for (; p->key != nullptr; ++p) {
        out.push_back(*p);
        out.push_back(*p);
    }
    out.push_back(*p);
    return out;
}

}  // namespace

void check_keymgmt(const KeyType &type) {
    SCOPED_TRACE(type.name);
    for (const char *n : type.names) {
        EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, n, nullptr);
        ASSERT_NE(km, nullptr) << n;
        EXPECT_EQ(EVP_KEYMGMT_has_name(km, type.name), 1) << n;
        EVP_KEYMGMT_release(km);
    }

    Key key = generate(type.name, type.gen);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), type.bits);
    EXPECT_EQ(EVP_PKEY_get_security_bits(key.get()), type.security_bits);
    EXPECT_EQ(EVP_PKEY_get_size(key.get()), type.max_size);
    EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), type.name), 1);

    // Generation, export and import: the key pair and the public key alone.
    Params pair = export_params(key.get(), kPairSelection);
    ASSERT_NE(pair, nullptr);
    Key back = from_params(type.name, kPairSelection, pair.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
    Params again = export_params(back.get(), kPairSelection);
    ASSERT_NE(again, nullptr);
    for (const char *name : {KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PKEY_PARAM_PUB_KEY}) {
        const KVRL_PARAM *a = KVRL_PARAM_find_const(pair.get(), name);
        const KVRL_PARAM *b = KVRL_PARAM_find_const(again.get(), name);
        ASSERT_TRUE(a != nullptr && b != nullptr) << name;
        EXPECT_EQ(a->data_size, b->data_size) << name;
        EXPECT_EQ(std::memcmp(a->data, b->data, a->data_size), 0) << name;
    }
    Key pub = public_only(key.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), pub.get()), 1);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(pub.get(), nullptr, &len), 0);
    ERR_clear_all();

    // Checks: the generated pair, its public part, and a public key alone.
    Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_check_public_part(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
    Ctx check_pub(EVP_PKEY_CTX_new_for_key(nullptr, pub.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check_public_part(check_pub.get()), 1);
    EXPECT_NE(EVP_PKEY_pairwise_check(check_pub.get()), 1);
    ERR_clear_all();

    // Duplicates, and a second key.
    Key dup(EVP_PKEY_dup(key.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), dup.get()), 1);
    Key other = generate(type.name, type.gen);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), other.get()), 0);

    // A parameter given twice builds nothing.
    std::vector<KVRL_PARAM> twice = each_twice(pair.get());
    EXPECT_EQ(from_params(type.name, kPairSelection, twice.data()), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
}

void check_exchange(const char *name, size_t secret_len, const Options &options) {
    SCOPED_TRACE(name);
    Key a = generate(name, options.gen), b = generate(name, options.gen);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const Bytes ab = derive(a.get(), b.get());
    EXPECT_EQ(ab.size(), secret_len);
    EXPECT_EQ(ab, derive(b.get(), a.get()));
    Key b_pub = public_only(b.get());
    EXPECT_EQ(ab, derive(a.get(), b_pub.get()));

    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init_noparams(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 1), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_derive(c.get(), nullptr, &len), 1);
    EXPECT_EQ(len, secret_len);
    Bytes out(secret_len);
    len = secret_len - 1;
    if (options.short_buffer_truncates) {
        ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
        EXPECT_EQ(len, secret_len - 1);
        EXPECT_EQ(std::memcmp(out.data(), ab.data(), len), 0);
    } else {
        EXPECT_NE(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
        EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }

    // A public key alone derives nothing.
    Ctx p(EVP_PKEY_CTX_new_for_key(nullptr, b_pub.get(), nullptr));
    if (EVP_PKEY_derive_init_noparams(p.get()) == 1 && EVP_PKEY_derive_set_peer_ex(p.get(), a.get(), 0) == 1) {
        len = secret_len;
        EXPECT_NE(EVP_PKEY_derive(p.get(), out.data(), &len), 1);
    }
    ERR_clear_all();
}

void check_signature(const char *name, size_t sig_len, const Options &options) {
    SCOPED_TRACE(name);
    Key key = generate(name, options.gen);
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Bytes sig = digest_sign(key.get(), msg);
    if (options.sig_len_is_max) {
        ASSERT_FALSE(sig.empty());
        ASSERT_LE(sig.size(), sig_len);
        sig_len = sig.size();
    } else {
        ASSERT_EQ(sig.size(), sig_len);
    }
    EXPECT_EQ(digest_verify(key.get(), msg, sig), 1);
    Key pub = public_only(key.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(digest_verify(pub.get(), msg, sig), 1);

    Bytes changed = msg;
    changed[0] ^= 1;
    EXPECT_EQ(digest_verify(pub.get(), changed, sig), 0);
    for (size_t i : {size_t{0}, sig_len / 2, sig_len - 1}) {
        Bytes bad = sig;
        bad[i] ^= 0x80;
        EXPECT_EQ(digest_verify(pub.get(), msg, bad), 0) << "byte " << i;
    }
    Bytes shorter(sig.begin(), sig.end() - 1);
    EXPECT_EQ(digest_verify(pub.get(), msg, shorter), 0);
    ERR_clear_all();

    EXPECT_TRUE(digest_sign(pub.get(), msg).empty());
    ERR_clear_all();
}

}  // namespace kvrl_test::pkey
