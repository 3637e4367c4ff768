// Test support: the public-key contracts (pkey_harness.h).
#include "test/providers/pkey_harness.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kvrl_test::pkey {

// Init, parameters, generation: the first step that fails ends the chain and gives a null key.
// Parameters must be applied between init and generation, and a null params skips that step. The
// raw pointer is filled only for the return, where Key takes it over, so callers test for nullptr
// and free nothing.
Key generate(const char *name, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 ||
        (params != nullptr && EVP_PKEY_CTX_apply_params(c.get(), params) != 1) || EVP_PKEY_generate(c.get(), &k) != 1) {
        return nullptr;
    }
    return Key(k);
}

// selection names the parts of the key that params carry, and a missing or refused part shows as a
// null key with the reason left on the error queue. check_keymgmt relies on that to read why a
// repeated entry was refused.
Key from_params(const char *name, int selection, KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_fromdata(c.get()) != 1 ||
        EVP_PKEY_fromdata(c.get(), &k, selection, params) != 1) {
        return nullptr;
    }
    return Key(k);
}

// The library allocates the array and Params takes ownership of it. Entries found in it are
// pointers into that array, so the Params must outlive them and the copies made by each_twice.
Params export_params(const EVP_PKEY *key, int selection) {
    KVRL_PARAM *p = nullptr;
    return EVP_PKEY_export_to_params(key, selection, &p) == 1 ? Params(p) : nullptr;
}

// Goes through an export and an import rather than clearing the private part of a copy, so the
// result has only ever seen public parameters. The type name comes from the key itself, which lets
// the checks use this for a key of whatever type they were given.
Key public_only(const EVP_PKEY *key) {
    Params p = export_params(key, kPublicSelection);
    return p != nullptr ? from_params(EVP_PKEY_get0_key_type_name(key), kPublicSelection, p.get()) : nullptr;
}

// A failed import needs no branch of its own: the null pointer becomes a null Key.
Key raw_key(const char *type, const Bytes &bytes, bool priv) {
    return Key(priv ? EVP_PKEY_from_raw_private_bytes(nullptr, type, nullptr, bytes.data(), bytes.size())
                    : EVP_PKEY_from_raw_public_bytes(nullptr, type, nullptr, bytes.data(), bytes.size()));
}

// len goes in as the room available and comes back as the length written, so a 32-byte key leaves
// a vector of 32 out of the 64. There is no size query first, which limits this to keys of at most
// 64 bytes.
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

Key from_octets(const char *type, const char *name, const Bytes &bytes, int selection) {
    // data() of an empty vector may be null, and a null buffer could be taken for an absent value
    // instead of one of length zero. The byte is static only to have an address; its length is
    // given as 0.
    static uint8_t none = 0;  // an empty entry still has a buffer
    KVRL_PARAM p[] = {
        KVRL_PARAM_make_octet_string(name, bytes.empty() ? &none : const_cast<uint8_t *>(bytes.data()), bytes.size()),
        KVRL_PARAM_make_end()};
    // p is a local array whose entry points at the caller's bytes, so both have to last until the
    // import returns, which they do here.
    return from_params(type, selection, p);
}

// Asks for the length with a null buffer, then reads into a vector of that size. An empty result
// means either a failed read or a value of length zero; callers cannot tell the two apart.
Bytes octets_param(const EVP_PKEY *key, const char *name) {
    size_t len = 0;
    if (EVP_PKEY_get_octets_param(key, name, nullptr, 0, &len) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_get_octets_param(key, name, out.data(), out.size(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// The length from the null-buffer call is an upper bound: a DER signature may come out shorter,
// for example 71 bytes where 72 were announced, and the final resize cuts the unused tail. Failure
// at init, size query or signing gives an empty vector, which is how check_signature sees that a
// public key cannot sign.
Bytes digest_sign(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params, const char *mdname) {
    MdCtx md(EVP_MD_CTX_new());
    size_t len = 0;
    if (EVP_DigestSignInit_by_name(md.get(), nullptr, mdname, nullptr, nullptr, key, params) != 1 ||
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

// A failed init gives -1, so a test that expects 0 also proves that the setup worked and the
// signature itself was turned down.
int digest_verify(EVP_PKEY *key, const Bytes &msg, const Bytes &sig, const KVRL_PARAM *params, const char *mdname) {
    MdCtx md(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit_by_name(md.get(), nullptr, mdname, nullptr, nullptr, key, params) != 1) {
        return -1;
    }
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// Signs with a fetched signature algorithm named by row instead of a digest name. The same context
// serves the size query and the signing, without a second init in between.
Bytes sign_message(const char *row, EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params) {
    Signature s(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (s == nullptr || EVP_PKEY_init_sign_message(c.get(), s.get(), params) != 1 ||
        EVP_PKEY_sign(c.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes sig(len);
    if (EVP_PKEY_sign(c.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    sig.resize(len);
    return sig;
}

// Keeps the convention of digest_verify: -1 when the algorithm cannot be fetched or set up,
// otherwise the library's own verdict.
int verify_message(const char *row, EVP_PKEY *key, const Bytes &msg, const Bytes &sig, const KVRL_PARAM *params) {
    Signature s(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (s == nullptr || EVP_PKEY_init_verify_message(c.get(), s.get(), params) != 1) {
        return -1;
    }
    return EVP_PKEY_verify(c.get(), sig.data(), sig.size(), msg.data(), msg.size());
}

// The peer is set with a last argument of 0 here, while check_exchange sets one with 1, so both
// forms are exercised. An empty result stands for failure at whichever step.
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

// Two lengths are negotiated together: the query fills both, the buffers are sized from them, and
// the second call writes back the lengths used. On failure both vectors are empty, so the size
// assertions in check_kem catch it.
Encapsulated encapsulate(EVP_PKEY *key, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t enclen = 0, secretlen = 0;
    if (c == nullptr || EVP_PKEY_init_encapsulate(c.get(), params) != 1 ||
        EVP_PKEY_encapsulate(c.get(), nullptr, &enclen, nullptr, &secretlen) != 1) {
        return {};
    }
    Encapsulated e{Bytes(enclen), Bytes(secretlen)};
    if (EVP_PKEY_encapsulate(c.get(), e.enc.data(), &enclen, e.secret.data(), &secretlen) != 1) {
        return {};
    }
    e.enc.resize(enclen);
    e.secret.resize(secretlen);
    return e;
}

// Empty on failure. The queried length is only room to write in, hence the resize afterwards.
Bytes encrypt(EVP_PKEY *key, const Bytes &msg, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_init_encrypt_params(c.get(), params) != 1 ||
        EVP_PKEY_encrypt(c.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_encrypt(c.get(), out.data(), &len, msg.data(), msg.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// For decryption the queried length can be well above the plaintext's: a 256-byte bound for a
// 20-byte message is cut to 20 by the last resize. A refused ciphertext gives an empty vector, the
// same value as a decrypted empty message.
Bytes decrypt(EVP_PKEY *key, const Bytes &ct, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_init_decrypt_params(c.get(), params) != 1 ||
        EVP_PKEY_decrypt(c.get(), nullptr, &len, ct.data(), ct.size()) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_decrypt(c.get(), out.data(), &len, ct.data(), ct.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// A changed encapsulation may either fail, giving an empty vector, or yield some other secret;
// check_kem accepts both, since neither equals the real secret.
Bytes decapsulate(EVP_PKEY *key, const Bytes &enc, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_init_decapsulate(c.get(), params) != 1 ||
        EVP_PKEY_decapsulate(c.get(), nullptr, &len, enc.data(), enc.size()) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_decapsulate(c.get(), out.data(), &len, enc.data(), enc.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

namespace {

// A make function wins over the name, and gen_params are then not looked at. It suits types whose
// keys need more than one generation call, such as a key built from fixed parameters.
Key make_pair(const char *name, Key (*make)(), const KVRL_PARAM *gen_params = nullptr) {
    return make != nullptr ? make() : generate(name, gen_params);
}

// The array with each entry given twice (a name that may repeat, as EC's
// "point-format", does not hide the others).
std::vector<KVRL_PARAM> each_twice(const KVRL_PARAM *p) {
    // For entries {priv, pub, end} the result is {priv, priv, pub, pub, end}. The copies are
    // shallow: their data still points into the source array.
    std::vector<KVRL_PARAM> out;
    for (; p->key != nullptr; ++p) {
        out.push_back(*p);
        out.push_back(*p);
    }
    // The loop stops at the entry with the null key before copying it, so it is added here, once;
    // without it a reader would run past the vector.
    out.push_back(*p);
    return out;
}

}  // namespace

void check_keymgmt(const KeyType &type) {
    SCOPED_TRACE(type.name);
    // Aliases have to lead to the same key manager, which is tested by asking the one fetched
    // under n whether it also answers to the main name.
    for (const char *n : type.names) {
        EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, n, nullptr);
        ASSERT_NE(km, nullptr) << n;
        EXPECT_EQ(EVP_KEYMGMT_has_name(km, type.name), 1) << n;
        EVP_KEYMGMT_release(km);
    }

    Key key = make_pair(type.name, type.make, type.gen_params);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), type.bits);
    EXPECT_EQ(EVP_PKEY_get_security_bits(key.get()), type.security_bits);
    EXPECT_EQ(EVP_PKEY_get_size(key.get()), type.max_size);
    EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), type.name), 1);

    // Generation, export and import: the key pair and the public key alone.
    Params pair = export_params(key.get(), kPairSelection);
    // pair stays alive to the end of the check: it is compared with the second export and later
    // supplies the doubled array.
    ASSERT_NE(pair, nullptr);
    Key back = from_params(type.name, kPairSelection, pair.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
    Params again = export_params(back.get(), kPairSelection);
    ASSERT_NE(again, nullptr);
    // A type whose key is not described by one private and one public entry lists its own names;
    // the others fall back to those two.
    const std::vector<const char *> compared =
        !type.compared.empty() ? type.compared
                               : std::vector<const char *>{KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PKEY_PARAM_PUB_KEY};
    for (const char *name : compared) {
        const KVRL_PARAM *a = KVRL_PARAM_find_const(pair.get(), name);
        const KVRL_PARAM *b = KVRL_PARAM_find_const(again.get(), name);
        // Assert rather than expect, because a and b are dereferenced next.
        ASSERT_TRUE(a != nullptr && b != nullptr) << name;
        // Comparing bytes after key equality catches encodings that changed on the round trip,
        // such as a leading zero dropped from the private value.
        EXPECT_EQ(a->data_size, b->data_size) << name;
        EXPECT_EQ(std::memcmp(a->data, b->data, a->data_size), 0) << name;
    }
    Key pub = public_only(key.get());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), pub.get()), 1);
    size_t len = 0;
    // Even the size query has to fail, so no private length is reported for a key that has no
    // private part.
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
    // Compared with 1, not with 0, since a check that cannot run may report failure by a negative
    // value.
    EXPECT_NE(EVP_PKEY_pairwise_check(check_pub.get()), 1);
    // The refused check above may leave errors behind; clearing them here means the reason read at
    // the end belongs to the repeated parameter.
    ERR_clear_all();

    // Duplicates, and a second key.
    Key dup(EVP_PKEY_dup(key.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), dup.get()), 1);
    // A type's make function has to give a different key on a second call, or the comparison below
    // fails.
    Key other = make_pair(type.name, type.make, type.gen_params);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), other.get()), 0);

    // A parameter given twice builds nothing.
    std::vector<KVRL_PARAM> twice = each_twice(pair.get());
    // Two identical copies still have to be refused: the rule is about the repetition, not about
    // conflicting values.
    EXPECT_EQ(from_params(type.name, kPairSelection, twice.data()), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
}

void check_exchange(const char *name, size_t secret_len, const Options &opt) {
    SCOPED_TRACE(name);
    Key a = make_pair(name, opt.make, opt.gen_params), b = make_pair(name, opt.make, opt.gen_params);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const Bytes ab = derive(a.get(), b.get());
    // With a variable length secret_len is the upper bound, and the secret may be shorter, as when
    // leading zero bytes are dropped.
    if (opt.variable_secret_len) {
        EXPECT_TRUE(!ab.empty() && ab.size() <= secret_len) << ab.size();
    } else {
        EXPECT_EQ(ab.size(), secret_len);
    }
    // Both directions must agree, and then the same again with only b's public part, which shows
    // that the peer's private key plays no role.
    EXPECT_EQ(ab, derive(b.get(), a.get()));
    Key b_pub = public_only(b.get());
    EXPECT_EQ(ab, derive(a.get(), b_pub.get()));

    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init_noparams(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer_ex(c.get(), b.get(), 1), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_derive(c.get(), nullptr, &len), 1);
    // The query gives the maximum, so this holds for variable lengths too.
    EXPECT_EQ(len, secret_len);
    Bytes out(secret_len);
    len = secret_len - 1;
    // With secret_len 32 the buffer is announced as 31 bytes. Types that truncate must return the
    // first 31 bytes of the same secret; the others must refuse and name the small buffer as the
    // reason.
    if (opt.short_buffer_truncates) {
        ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
        EXPECT_EQ(len, secret_len - 1);
        EXPECT_EQ(std::memcmp(out.data(), ab.data(), len), 0);
    } else {
        EXPECT_NE(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
        EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }

    // A public key alone derives nothing.
    Ctx p(EVP_PKEY_CTX_new_for_key(nullptr, b_pub.get(), nullptr));
    // The refusal may come at init, at setting the peer or at the derivation itself. Only if the
    // first two succeed is the third step left to test.
    if (EVP_PKEY_derive_init_noparams(p.get()) == 1 && EVP_PKEY_derive_set_peer_ex(p.get(), a.get(), 0) == 1) {
        len = secret_len;
        EXPECT_NE(EVP_PKEY_derive(p.get(), out.data(), &len), 1);
    }
    ERR_clear_all();
}

void check_kem(const char *name, size_t enc_len, size_t secret_len, const Options &opt) {
    SCOPED_TRACE(name);
    Key key = make_pair(name, opt.make, opt.gen_params);
    ASSERT_NE(key, nullptr);
    Key pub = public_only(key.get());
    ASSERT_NE(pub, nullptr);
    // Encapsulation needs just the public part, so it has to work from the pair and from the
    // public key alike; decapsulation uses the pair in both rounds.
    for (EVP_PKEY *to : {key.get(), pub.get()}) {
        const Encapsulated e = encapsulate(to);
        ASSERT_EQ(e.enc.size(), enc_len);
        ASSERT_EQ(e.secret.size(), secret_len);
        EXPECT_EQ(decapsulate(key.get(), e.enc), e.secret);
        // Fresh randomness each time.
        EXPECT_NE(encapsulate(to).enc, e.enc);
        Bytes changed = e.enc;
        changed[enc_len / 2] ^= 0x01;
        // A KEM with implicit rejection returns a pseudorandom secret instead of an error, so the
        // test asks for a different result and not for a failure.
        EXPECT_NE(decapsulate(key.get(), changed), e.secret);
        ERR_clear_all();
    }

    // Size queries, and buffers one byte short.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encapsulate(c.get(), nullptr), 1);
    size_t enclen = 0, secretlen = 0;
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), nullptr, &enclen, nullptr, &secretlen), 1);
    EXPECT_EQ(enclen, enc_len);
    EXPECT_EQ(secretlen, secret_len);
    Bytes enc(enc_len), secret(secret_len);
    // One buffer is short at a time, so each length check is tested by itself. Both lengths are
    // set again before each call because the call may have rewritten them.
    enclen = enc_len - 1;
    secretlen = secret_len;
    EXPECT_NE(EVP_PKEY_encapsulate(c.get(), enc.data(), &enclen, secret.data(), &secretlen), 1);
    ERR_clear_all();
    enclen = enc_len;
    secretlen = secret_len - 1;
    EXPECT_NE(EVP_PKEY_encapsulate(c.get(), enc.data(), &enclen, secret.data(), &secretlen), 1);
    ERR_clear_all();
    enclen = enc_len;
    secretlen = secret_len;
    // The same context must still work after two refusals. The encapsulation written here is the
    // input of the decapsulation checks below.
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), enc.data(), &enclen, secret.data(), &secretlen), 1);
    Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decapsulate(d.get(), nullptr), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decapsulate(d.get(), nullptr, &len, enc.data(), enc.size()), 1);
    EXPECT_EQ(len, secret_len);
    len = secret_len - 1;
    EXPECT_NE(EVP_PKEY_decapsulate(d.get(), secret.data(), &len, enc.data(), enc.size()), 1);
    ERR_clear_all();

    // A public key alone does not decapsulate.
    Ctx p(EVP_PKEY_CTX_new_for_key(nullptr, pub.get(), nullptr));
    // Some types refuse the public key already at init, others only at the operation; the option
    // says which is expected.
    if (opt.public_decap_init_fails) {
        EXPECT_NE(EVP_PKEY_init_decapsulate(p.get(), nullptr), 1);
    } else {
        ASSERT_EQ(EVP_PKEY_init_decapsulate(p.get(), nullptr), 1);
        len = secret_len;
        EXPECT_NE(EVP_PKEY_decapsulate(p.get(), secret.data(), &len, enc.data(), enc.size()), 1);
    }
    ERR_clear_all();
}

void check_asym_cipher(const char *name, size_t out_len, size_t msg_len, const Options &opt) {
    SCOPED_TRACE(name);
    Key key = make_pair(name, opt.make, opt.gen_params);
    ASSERT_NE(key, nullptr);
    Key pub = public_only(key.get());
    ASSERT_NE(pub, nullptr);
    Bytes msg(msg_len);
    // A fixed pattern of 1, 8, 15 and so on, cut to 8 bits: at i = 37 the sum is 260 and the byte
    // is 4. msg_len must be above zero, because failed decryption gives an empty vector and the
    // checks below tell it from msg by inequality.
    for (size_t i = 0; i < msg_len; ++i) {
        msg[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (EVP_PKEY *to : {key.get(), pub.get()}) {
        const Bytes ct = encrypt(to, msg);
        ASSERT_EQ(ct.size(), out_len);
        EXPECT_EQ(decrypt(key.get(), ct), msg);
        // Fresh randomness each time.
        EXPECT_NE(encrypt(to, msg), ct);
        Bytes changed = ct;
        changed[out_len / 2] ^= 0x01;
        // Passes on an error as well as on a wrong plaintext, which leaves room for paddings that
        // hide the failure.
        EXPECT_NE(decrypt(key.get(), changed), msg);
        ERR_clear_all();
    }

    // Size queries, and buffers one byte short.
    Ctx e(EVP_PKEY_CTX_new_for_key(nullptr, pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encrypt(e.get()), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_encrypt(e.get(), nullptr, &len, msg.data(), msg.size()), 1);
    EXPECT_EQ(len, out_len);
    Bytes ct(out_len);
    len = out_len - 1;
    EXPECT_NE(EVP_PKEY_encrypt(e.get(), ct.data(), &len, msg.data(), msg.size()), 1);
    ERR_clear_all();
    len = out_len;
    ASSERT_EQ(EVP_PKEY_encrypt(e.get(), ct.data(), &len, msg.data(), msg.size()), 1);
    ASSERT_EQ(len, out_len);
    Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decrypt(d.get()), 1);
    len = 0;
    ASSERT_EQ(EVP_PKEY_decrypt(d.get(), nullptr, &len, ct.data(), ct.size()), 1);
    // The bound is the ciphertext's length here, not the message's, as the plaintext length is
    // unknown before decrypting.
    EXPECT_EQ(len, out_len);
    Bytes out(out_len);
    // Refused although the message itself might fit: the room is measured against the announced
    // bound.
    len = out_len - 1;
    EXPECT_NE(EVP_PKEY_decrypt(d.get(), out.data(), &len, ct.data(), ct.size()), 1);
    ERR_clear_all();
    len = out_len;
    ASSERT_EQ(EVP_PKEY_decrypt(d.get(), out.data(), &len, ct.data(), ct.size()), 1);
    // out keeps its full size, so only the first len bytes are compared.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)), msg);

    // A public key alone does not decrypt.
    EXPECT_NE(decrypt(pub.get(), ct), msg);
    ERR_clear_all();
}

void check_signature(const char *name, size_t sig_len, const Options &opt) {
    SCOPED_TRACE(name);
    Key key = make_pair(name, opt.make, opt.gen_params);
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Bytes sig = digest_sign(key.get(), msg);
    if (opt.variable_sig_len) {
        ASSERT_FALSE(sig.empty());
        // sig_len arrives as the maximum and must equal the key's reported size. It is then
        // lowered to the actual length so that the byte positions below stay inside the signature:
        // with 70 bytes out of 72 they are 0, 35 and 69.
        ASSERT_LE(sig.size(), sig_len);
        EXPECT_EQ(static_cast<size_t>(EVP_PKEY_get_size(key.get())), sig_len);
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
    // Exactly 0 is asked for, so a rejected signature must not be reported as an error.
    EXPECT_EQ(digest_verify(pub.get(), changed, sig), 0);
    // First, middle and last byte, so that damage to either half of a two-part signature is
    // noticed.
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

void check_size_query(const char *name, const char *mdname, const char *other_md, const char *row, const Options &opt) {
    SCOPED_TRACE(name);
    Key key = make_pair(name, opt.make, opt.gen_params);
    ASSERT_NE(key, nullptr);
    const Bytes msg = {'q', 'u', 'e', 'r', 'y', ' ', 'f', 'i', 'r', 's', 't'};
    // Splits the 11-byte message into 5 and 6 bytes, with the size query falling between them.
    const size_t head = 5;
    const KVRL_PARAM change[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(other_md), 0),
                                 KVRL_PARAM_make_end()};

    MdCtx md(EVP_MD_CTX_new());
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignInit_by_name(md.get(), nullptr, mdname, nullptr, nullptr, key.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data(), head), 1);
    // With a null buffer this only reports the length and must not finish the hash: the remaining
    // 6 bytes are still to be added.
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), nullptr, &len), 1);
    ASSERT_GT(len, 0u);
    // The attempt's result is ignored on purpose. Whether it is refused or has no effect, the
    // signature must still verify under mdname at the end.
    if (opt.digest_fixed_after_size_query) {
        (void)EVP_PKEY_CTX_apply_params(EVP_MD_CTX_get_pkey_ctx(md.get()), change);
        ERR_clear_all();
    }
    ASSERT_EQ(EVP_DigestSignUpdate(md.get(), msg.data() + head, msg.size() - head), 1);
    Bytes sig(len);
    ASSERT_EQ(EVP_DigestSignFinal(md.get(), sig.data(), &len), 1);
    sig.resize(len);
    // Verifying over the whole message shows that neither the query nor the attempted digest
    // change disturbed the running hash.
    EXPECT_EQ(digest_verify(key.get(), msg, sig, nullptr, mdname), 1);

    // Without a row there is no message-signing algorithm to repeat the sequence with.
    if (row == nullptr) {
        return;
    }
    SCOPED_TRACE(row);
    Signature s(EVP_SIGNATURE_fetch_named(nullptr, row, nullptr));
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(EVP_PKEY_init_sign_message(c.get(), s.get(), nullptr), 1);
    ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data(), head), 1);
    len = 0;
    ASSERT_EQ(EVP_PKEY_sign_message_final(c.get(), nullptr, &len), 1);
    (void)EVP_PKEY_CTX_apply_params(c.get(), change);
    // Here the change is tried without asking the option, since a row is expected to keep its own
    // digest.
    ERR_clear_all();
    ASSERT_EQ(EVP_PKEY_sign_message_update(c.get(), msg.data() + head, msg.size() - head), 1);
    Bytes msig(len);
    ASSERT_EQ(EVP_PKEY_sign_message_final(c.get(), msig.data(), &len), 1);
    msig.resize(len);
    // Checked by the row's own verification and then by the digest route with mdname, so row and
    // mdname must describe the same scheme.
    EXPECT_EQ(verify_message(row, key.get(), msg, msig), 1);
    EXPECT_EQ(digest_verify(key.get(), msg, msig, nullptr, mdname), 1);
}

}  // namespace kvrl_test::pkey
