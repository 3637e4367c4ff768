// The encoder framework over the built-in providers' key encoders: keys of
// every type written as PKCS#8 (plain and PBES2-encrypted), as
// SubjectPublicKeyInfo and in their own forms, as DER and PEM, read back
// through the decoders to the same key; RFC 8410's examples byte for byte;
// RFC 7468 labels; one prompt per encrypted write and no private key in
// the clear when encryption was asked for and no cipher could be had; the
// context rules; GnuTLS's certtool and Botan read what is written.
#include "internal/encoder.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_release(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct EncFree {
    void operator()(KVRL_ENCODER_CTX *c) const { KVRL_ENCODER_CTX_free(c); }
};
using EncoderCtx = std::unique_ptr<KVRL_ENCODER_CTX, EncFree>;
struct DecFree {
    void operator()(KVRL_DECODER_CTX *c) const { KVRL_DECODER_CTX_free(c); }
};
using DecoderCtx = std::unique_ptr<KVRL_DECODER_CTX, DecFree>;
struct PctxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

constexpr int kPrivate = 0x87, kPublic = 0x86, kParams = 0x84;
constexpr const char *kPass = "kovrel";

struct Prompt {
    int calls = 0;
    static int cb(char *buf, int size, int, void *u) {
        ++static_cast<Prompt *>(u)->calls;
        const int n = static_cast<int>(std::strlen(kPass));
        if (n > size) {
            return -1;
        }
        std::memcpy(buf, kPass, static_cast<size_t>(n));
        return n;
    }
};

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Pkey decode(const Bytes &in, const char *type, int selection, Prompt *prompt = nullptr, const char *keytype = nullptr) {
    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, type, nullptr, keytype, selection, nullptr, nullptr));
    if (ctx == nullptr) {
        return nullptr;
    }
    if (prompt != nullptr) {
        KVRL_DECODER_CTX_set_pem_password_cb(ctx.get(), Prompt::cb, prompt);
    }
    const unsigned char *p = in.data();
    size_t len = in.size();
    const int ok = KVRL_DECODER_from_data(ctx.get(), &p, &len);
    Pkey key(pk);
    return ok == 1 ? std::move(key) : nullptr;
}

struct Written {
    int ok = 0;
    Bytes bytes;
};

// The key written by its encoders; with a cipher, under the prompt's
// passphrase.
Written encode(const EVP_PKEY *pk, int selection, const char *type, const char *structure, const char *cipher = nullptr,
               Prompt *prompt = nullptr) {
    Written w;
    EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(pk, selection, type, structure, nullptr));
    if (ctx == nullptr) {
        return w;
    }
    if (cipher != nullptr && KVRL_ENCODER_CTX_set_cipher(ctx.get(), cipher, nullptr) != 1) {
        return w;
    }
    if (prompt != nullptr) {
        KVRL_ENCODER_CTX_set_pem_password_cb(ctx.get(), Prompt::cb, prompt);
    }
    unsigned char *out = nullptr;
    size_t len = 0;
    w.ok = KVRL_ENCODER_to_data(ctx.get(), &out, &len);
    if (w.ok == 1) {
        w.bytes.assign(out, out + len);
        KOVREL_free(out);
    }
    return w;
}

Pkey generate(const char *name, const char *group = nullptr) {
    Pctx c(EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr));
    EVP_PKEY *key = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 ||
        (group != nullptr && EVP_PKEY_CTX_set_group_name(c.get(), group) != 1) ||
        EVP_PKEY_generate(c.get(), &key) != 1) {
        return nullptr;
    }
    return Pkey(key);
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }
bool begins(const Bytes &b, const char *label) {
    return text(b).rfind(std::string("-----BEGIN ") + label + "-----\n", 0) == 0;
}

// The key types, each with the label stem and selection of its own form.
struct KeyCase {
    const char *name;
    const char *fixture;  // a PKCS#8 DER file of the decoder vectors, or null: generated
    const char *type;     // the type name to generate
    const char *group;
    const char *ts_label;  // the PEM label of its type-specific form, or null
    int ts_selection;
};

constexpr KeyCase kKeys[] = {
    {"RSA", "certtool_rsa_p8.der", nullptr, nullptr, "RSA PRIVATE KEY", kPrivate},
    {"RSA-PSS", "certtool_rsapss_p8.der", nullptr, nullptr, nullptr, 0},
    {"DSA", "certtool_dsa_p8.der", nullptr, nullptr, "DSA PRIVATE KEY", kPrivate},
    {"P-256", "certtool_p256_p8.der", nullptr, nullptr, "EC PRIVATE KEY", kPrivate},
    {"P-521", "certtool_p521_p8.der", nullptr, nullptr, "EC PRIVATE KEY", kPrivate},
    {"ED25519", "certtool_ed25519_p8.der", nullptr, nullptr, nullptr, 0},
    {"ED448", "certtool_ed448_p8.der", nullptr, nullptr, nullptr, 0},
    {"X25519", "certtool_x25519_p8.der", nullptr, nullptr, nullptr, 0},
    {"X448", "certtool_x448_p8.der", nullptr, nullptr, nullptr, 0},
    {"DHX", "botan_dhx_p8.der", nullptr, nullptr, "X9.42 DH PARAMETERS", kParams},
    {"DH", nullptr, "DH", "ffdhe2048", "DH PARAMETERS", kParams},
    {"SM2", nullptr, "SM2", nullptr, "SM2 PRIVATE KEY", kPrivate},
    {"ML-KEM-768", nullptr, "ML-KEM-768", nullptr, nullptr, 0},
    {"ML-DSA-44", nullptr, "ML-DSA-44", nullptr, nullptr, 0},
    {"SLH-DSA-SHA2-128f", nullptr, "SLH-DSA-SHA2-128f", nullptr, nullptr, 0},
};

Pkey load(const KeyCase &k) {
    if (k.fixture != nullptr) {
        return decode(fixture(k.fixture), "DER", KVRL_KEYMGMT_SELECT_KEYPAIR);
    }
    return generate(k.type, k.group);
}

// The private halves agree where the key type hands out raw private bytes.
void expect_same_private(const EVP_PKEY *a, const EVP_PKEY *b) {
    uint8_t x[8192], y[8192];
    size_t xl = sizeof x, yl = sizeof y;
    if (EVP_PKEY_get_raw_private_key(a, x, &xl) == 1) {
        ASSERT_EQ(EVP_PKEY_get_raw_private_key(b, y, &yl), 1);
        EXPECT_EQ(Bytes(x, x + xl), Bytes(y, y + yl));
    }
    ERR_clear_all();
}

class Encoder : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// Every key type in every structure it has, as DER and PEM, reads back
// through the decoders to the key written, under the RFC 7468 labels, with
// one prompt per encrypted write.
TEST_F(Encoder, EveryKeyTypeRoundTripsInEveryStructure) {
    for (const KeyCase &k : kKeys) {
        SCOPED_TRACE(k.name);
        Pkey key = load(k);
        ASSERT_NE(key, nullptr);
        for (const char *out : {"DER", "PEM"}) {
            SCOPED_TRACE(out);
            const bool pem = std::strcmp(out, "PEM") == 0;
            // PrivateKeyInfo.
            Written w = encode(key.get(), kPrivate, out, "PrivateKeyInfo");
            ASSERT_EQ(w.ok, 1);
            if (pem) {
                EXPECT_TRUE(begins(w.bytes, "PRIVATE KEY")) << text(w.bytes);
            }
            Pkey back = decode(w.bytes, out, KVRL_KEYMGMT_SELECT_KEYPAIR);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
            expect_same_private(key.get(), back.get());
            // EncryptedPrivateKeyInfo (PBES2), one prompt to write, one to read.
            Prompt wp, rp;
            w = encode(key.get(), kPrivate, out, "EncryptedPrivateKeyInfo", "AES-256-CBC", &wp);
            ASSERT_EQ(w.ok, 1);
            EXPECT_EQ(wp.calls, 1);
            if (pem) {
                EXPECT_TRUE(begins(w.bytes, "ENCRYPTED PRIVATE KEY"));
            }
            back = decode(w.bytes, out, KVRL_KEYMGMT_SELECT_KEYPAIR, &rp);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(rp.calls, 1);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
            expect_same_private(key.get(), back.get());
            // SubjectPublicKeyInfo.
            w = encode(key.get(), kPublic, out, "SubjectPublicKeyInfo");
            ASSERT_EQ(w.ok, 1);
            if (pem) {
                EXPECT_TRUE(begins(w.bytes, "PUBLIC KEY"));
            }
            back = decode(w.bytes, out, KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
            // The type's own form.
            if (k.ts_label != nullptr) {
                w = encode(key.get(), k.ts_selection, out, "type-specific");
                ASSERT_EQ(w.ok, 1);
                if (pem) {
                    EXPECT_TRUE(begins(w.bytes, k.ts_label)) << text(w.bytes);
                }
                // Bare DER parameters do not name their type (X9.42 ones
                // read as PKCS#3 ones too): the reader names it.
                back =
                    decode(w.bytes, out, k.ts_selection, nullptr, pem || k.ts_selection != kParams ? nullptr : k.name);
                ASSERT_NE(back, nullptr);
                EXPECT_EQ(EVP_PKEY_compare_parameters(key.get(), back.get()), 1);
                if (k.ts_selection == kPrivate) {
                    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
                }
            }
            EXPECT_EQ(ERR_peek_oldest_code(), 0u);
            ERR_clear_all();
        }
    }
}

// RFC 8410 section 10.1 and 10.3: the example keys come back byte for byte.
TEST_F(Encoder, Rfc8410ExamplesAreWrittenByteForByte) {
    const std::string pub =
        "-----BEGIN PUBLIC KEY-----\n"
        "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
        "-----END PUBLIC KEY-----\n";
    const std::string priv =
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
        "-----END PRIVATE KEY-----\n";
    Pkey p = decode(Bytes(pub.begin(), pub.end()), "PEM", KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text(encode(p.get(), kPublic, "PEM", "SubjectPublicKeyInfo").bytes), pub);
    Pkey k = decode(Bytes(priv.begin(), priv.end()), "PEM", KVRL_KEYMGMT_SELECT_KEYPAIR);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(text(encode(k.get(), kPrivate, "PEM", "PrivateKeyInfo").bytes), priv);
    // The private key's public half is that of section 10.1.
    EXPECT_EQ(text(encode(k.get(), kPublic, "PEM", "SubjectPublicKeyInfo").bytes), pub);
}

// Wycheproof's X25519 and X448 PEM keys: every key that reads is written
// back as the same PEM text.
TEST_F(Encoder, WycheproofXdhPemKeysAreWrittenBackEqual) {
    for (const char *file : {"x25519_pem_test.json", "x448_pem_test.json"}) {
        const kvrl_test::Json doc =
            kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file));
        int written = 0;
        for (const kvrl_test::Json &group : doc["testGroups"].array()) {
            for (const kvrl_test::Json &t : group["tests"].array()) {
                SCOPED_TRACE(std::string(file) + " " + std::to_string(t["tcId"].integer()));
                const std::string &priv = t["private"].str();
                const std::string &pub = t["public"].str();
                Pkey k = decode(Bytes(priv.begin(), priv.end()), "PEM", KVRL_KEYMGMT_SELECT_KEYPAIR);
                if (k != nullptr) {
                    EXPECT_EQ(text(encode(k.get(), kPrivate, "PEM", "PrivateKeyInfo").bytes), priv);
                    ++written;
                }
                Pkey p = decode(Bytes(pub.begin(), pub.end()), "PEM", KVRL_KEYMGMT_SELECT_PUBLIC_KEY);
                if (p != nullptr) {
                    EXPECT_EQ(text(encode(p.get(), kPublic, "PEM", "SubjectPublicKeyInfo").bytes), pub);
                    ++written;
                }
                ERR_clear_all();
            }
        }
        EXPECT_GT(written, 100) << file;
    }
}

// Encryption asked for with a cipher that cannot be fetched: the setting
// fails, and the PKCS#8 structures then write nothing; the key type's own
// structure takes the cipher it has (none), so it is written as without
// one, and public keys still are written.
TEST_F(Encoder, AnUnfetchableCipherStopsOnlyThePkcs8Structures) {
    Pkey key = load(kKeys[0]);
    ASSERT_NE(key, nullptr);
    for (const char *structure : {"PrivateKeyInfo", "EncryptedPrivateKeyInfo", "type-specific"}) {
        for (const char *out : {"DER", "PEM"}) {
            SCOPED_TRACE(std::string(structure) + " " + out);
            const bool traditional = std::strcmp(structure, "type-specific") == 0;
            EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPrivate, out, structure, nullptr));
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(KVRL_ENCODER_CTX_set_cipher(ctx.get(), "NO-SUCH-CIPHER", nullptr), 0);
            unsigned char *data = nullptr;
            size_t len = 0;
            EXPECT_EQ(KVRL_ENCODER_to_data(ctx.get(), &data, &len), traditional ? 1 : 0);
            const Bytes written(data, data + len);
            KOVREL_free(data);
            if (traditional) {
                EXPECT_EQ(written, encode(key.get(), kPrivate, out, structure).bytes);
            } else {
                EXPECT_TRUE(written.empty());
            }
            ERR_clear_all();
        }
    }
    EXPECT_EQ(encode(key.get(), kPublic, "PEM", "SubjectPublicKeyInfo").ok, 1);
}

// An EncryptedPrivateKeyInfo row without a cipher writes nothing and says
// nothing; a PrivateKeyInfo row with a cipher writes the encrypted form.
TEST_F(Encoder, TheCipherDecidesBetweenPlainAndEncryptedPkcs8) {
    Pkey key = load(kKeys[3]);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(encode(key.get(), kPrivate, "PEM", "EncryptedPrivateKeyInfo").ok, 0);
    ERR_clear_all();
    Prompt prompt;
    Written w = encode(key.get(), kPrivate, "PEM", "PrivateKeyInfo", "AES-128-CBC", &prompt);
    ASSERT_EQ(w.ok, 1);
    EXPECT_TRUE(begins(w.bytes, "ENCRYPTED PRIVATE KEY"));
    EXPECT_EQ(prompt.calls, 1);
    // Traditional PEM, encrypted with the RFC 1421 headers.
    Prompt p2;
    w = encode(key.get(), kPrivate, "PEM", "type-specific", "AES-128-CBC", &p2);
    ASSERT_EQ(w.ok, 1);
    EXPECT_NE(text(w.bytes).find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    Prompt rp;
    Pkey back = decode(w.bytes, "PEM", kPrivate, &rp);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
}

// Every setting reaches every encoder of a key's context, given before
// the first write or between writes: a cipher with the passphrase or its
// callback, a setting by name, and the key's save-parameters flag.  A
// cipher that cannot be fetched, asked for after an encrypted write,
// leaves the PKCS#8 rows with nothing to write and the key type's own
// structure unencrypted.
TEST_F(Encoder, EveryEncoderTakesEverySetting) {
    Pkey rsa = load(kKeys[0]);
    ASSERT_NE(rsa, nullptr);
    struct Case {
        const char *structure;
        const char *out;
        bool write_first;   // a plain write before the cipher is set
        bool callback;      // the passphrase from a callback, else given
        const char *label;  // what the encrypted write begins with (PEM), or null (DER)
    };
    const Case cases[] = {
        {"PrivateKeyInfo", "PEM", false, false, "ENCRYPTED PRIVATE KEY"},
        {"PrivateKeyInfo", "PEM", true, true, "ENCRYPTED PRIVATE KEY"},
        {"PrivateKeyInfo", "DER", true, false, nullptr},
        {"EncryptedPrivateKeyInfo", "PEM", true, true, "ENCRYPTED PRIVATE KEY"},
        {"type-specific", "PEM", false, true, "RSA PRIVATE KEY"},
        {"type-specific", "PEM", true, false, "RSA PRIVATE KEY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.structure) + " " + c.out + (c.write_first ? ", written first" : ""));
        EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(rsa.get(), kPrivate, c.out, c.structure, nullptr));
        ASSERT_NE(ctx, nullptr);
        unsigned char *out = nullptr;
        size_t len = 0;
        if (c.write_first) {
            const bool epki = std::strcmp(c.structure, "EncryptedPrivateKeyInfo") == 0;
            ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), epki ? 0 : 1);
            if (!epki) {
                Pkey plain = decode(Bytes(out, out + len), c.out, kPrivate);
                KOVREL_free(out);
                out = nullptr;
                ASSERT_NE(plain, nullptr);
                EXPECT_EQ(EVP_PKEY_compare_keys(rsa.get(), plain.get()), 1);
            }
            // An encrypted container without a cipher writes nothing, and the
            // row says nothing of it.
            const uint32_t code = ERR_peek_newest_code();
            EXPECT_NE(ERR_CODE_LIB(code), ERR_LIB_PROV);
            ERR_clear_all();
        }
        ASSERT_EQ(KVRL_ENCODER_CTX_set_cipher(ctx.get(), "AES-128-CBC", nullptr), 1);
        Prompt asked;
        if (c.callback) {
            ASSERT_EQ(KVRL_ENCODER_CTX_set_pem_password_cb(ctx.get(), Prompt::cb, &asked), 1);
        } else {
            ASSERT_EQ(KVRL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char *>(kPass),
                                                      std::strlen(kPass)),
                      1);
        }
        ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), 1);
        const Bytes encrypted(out, out + len);
        KOVREL_free(out);
        EXPECT_EQ(asked.calls, c.callback ? 1 : 0);
        if (c.label != nullptr) {
            EXPECT_TRUE(begins(encrypted, c.label)) << text(encrypted);
        }
        Prompt rp;
        Pkey back = decode(encrypted, c.out, kPrivate, &rp);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(rp.calls, 1);  // it was encrypted
        EXPECT_EQ(EVP_PKEY_compare_keys(rsa.get(), back.get()), 1);
        // A cipher that cannot be had, after all that: no PKCS#8 key at all,
        // and the key type's own structure unencrypted.
        EXPECT_EQ(KVRL_ENCODER_CTX_set_cipher(ctx.get(), "NO-SUCH-CIPHER", nullptr), 0);
        ERR_clear_all();
        const bool traditional = std::strcmp(c.structure, "type-specific") == 0;
        out = nullptr;
        len = 0;
        ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), traditional ? 1 : 0);
        const Bytes last(out, out + len);
        KOVREL_free(out);
        out = nullptr;
        if (traditional) {
            EXPECT_EQ(last, encode(rsa.get(), kPrivate, c.out, c.structure).bytes);
        } else {
            EXPECT_TRUE(last.empty());
        }
        ERR_clear_all();
    }

    // save-parameters: a DSA public key keeps its parameters in the
    // AlgorithmIdentifier unless told otherwise, before or after a write.
    Pkey dsa = load(kKeys[2]);
    ASSERT_NE(dsa, nullptr);
    const Written with = encode(dsa.get(), kPublic, "DER", "SubjectPublicKeyInfo");
    ASSERT_EQ(with.ok, 1);
    Bytes without;
    for (const bool write_first : {false, true}) {
        SCOPED_TRACE(write_first);
        EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(dsa.get(), kPublic, "DER", "SubjectPublicKeyInfo", nullptr));
        ASSERT_NE(ctx, nullptr);
        unsigned char *out = nullptr;
        size_t len = 0;
        if (write_first) {
            ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), 1);
            EXPECT_EQ(Bytes(out, out + len), with.bytes);
            KOVREL_free(out);
            out = nullptr;
        }
        EXPECT_GT(KVRL_ENCODER_CTX_ctrl_string(ctx.get(), "save-parameters", "0"), 0);
        ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), &out, &len), 1);
        const Bytes got(out, out + len);
        KOVREL_free(out);
        EXPECT_LT(got.size() + 100, with.bytes.size());  // p, q and g are gone
        if (without.empty()) {
            without = got;
        }
        EXPECT_EQ(got, without);
    }
}

// The context rules: an empty context, selection 0, an unknown setting, a
// caller buffer too small, a structure nothing offers, a frozen context.
TEST_F(Encoder, ContextRules) {
    EncoderCtx empty(KVRL_ENCODER_CTX_new());
    ASSERT_NE(empty, nullptr);
    BIO *mem = BIO_new(BIO_s_mem());
    EXPECT_EQ(KVRL_ENCODER_to_bio(empty.get(), mem), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), 101);
    ERR_clear_all();
    EXPECT_EQ(KVRL_ENCODER_CTX_set_selection(empty.get(), 0), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), ERR_CODE_REASON(ERR_R_PASSED_INVALID_ARGUMENT));
    ERR_clear_all();

    Pkey key = load(kKeys[3]);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(KVRL_ENCODER_CTX_new_for_pkey(key.get(), 0, "DER", nullptr, nullptr), nullptr);
    ERR_clear_all();
    EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPublic, "DER", "SubjectPublicKeyInfo", nullptr));
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(KVRL_ENCODER_CTX_get_num_encoders(ctx.get()), 0);
    EXPECT_EQ(KVRL_ENCODER_CTX_set_output_type(ctx.get(), "PEM"), 0);  // frozen
    ERR_clear_all();
    EXPECT_EQ(KVRL_ENCODER_CTX_ctrl_string(ctx.get(), "no-such-setting", "1"), 0);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), 104);
    ERR_clear_all();
    EXPECT_GT(KVRL_ENCODER_CTX_ctrl_string(ctx.get(), "save-parameters", "1"), 0);
    size_t need = 0;
    ASSERT_EQ(KVRL_ENCODER_to_data(ctx.get(), nullptr, &need), 1);
    ASSERT_GT(need, 0u);
    std::vector<unsigned char> buf(need - 1);
    unsigned char *p = buf.data();
    size_t left = buf.size();
    EXPECT_EQ(KVRL_ENCODER_to_data(ctx.get(), &p, &left), 0);
    EXPECT_EQ(p, buf.data());
    EXPECT_EQ(left, buf.size());
    buf.resize(need + 3);
    p = buf.data();
    left = buf.size();
    EXPECT_EQ(KVRL_ENCODER_to_data(ctx.get(), &p, &left), 1);
    EXPECT_EQ(p, buf.data() + need);
    EXPECT_EQ(left, 3u);

    EncoderCtx none(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPublic, "DER", "no-such-structure", nullptr));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(KVRL_ENCODER_to_bio(none.get(), mem), 0);
    BIO_free(mem);
    ERR_clear_all();
}

// The property query given for a key's context does not choose its
// encoders: a query no encoder answers gathers the same encoders, which
// write the same bytes.
TEST_F(Encoder, ThePropertyQueryDoesNotChooseTheEncoders) {
    Pkey key = load(kKeys[5]);
    ASSERT_NE(key, nullptr);
    EncoderCtx all(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPrivate, "DER", "PrivateKeyInfo", nullptr));
    EncoderCtx nowhere(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPrivate, "DER", "PrivateKeyInfo", "provider=nowhere"));
    ASSERT_NE(all, nullptr);
    ASSERT_NE(nowhere, nullptr);
    ASSERT_GT(KVRL_ENCODER_CTX_get_num_encoders(all.get()), 0);
    EXPECT_EQ(KVRL_ENCODER_CTX_get_num_encoders(nowhere.get()), KVRL_ENCODER_CTX_get_num_encoders(all.get()));
    unsigned char *a = nullptr, *b = nullptr;
    size_t alen = 0, blen = 0;
    ASSERT_EQ(KVRL_ENCODER_to_data(all.get(), &a, &alen), 1);
    ASSERT_EQ(KVRL_ENCODER_to_data(nowhere.get(), &b, &blen), 1);
    EXPECT_EQ(Bytes(a, a + alen), Bytes(b, b + blen));
    KOVREL_free(a);
    KOVREL_free(b);
}

// A fetched encoder that the store keeps is not counted for its holders:
// up_ref answers 1 and free leaves it alone, however often either is
// called; the store's own references keep it.
TEST_F(Encoder, StoredEncodersAreNotCountedForTheirHolders) {
    KVRL_ENCODER *e = KVRL_ENCODER_fetch(nullptr, "RSA", "output=der,structure=PrivateKeyInfo");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->no_store, 0);
    const int32_t held = e->refcnt.load();
    KVRL_ENCODER *again = KVRL_ENCODER_fetch(nullptr, "RSA", "output=der,structure=PrivateKeyInfo");
    EXPECT_EQ(again, e);
    EXPECT_EQ(e->refcnt.load(), held);
    EXPECT_EQ(KVRL_ENCODER_up_ref(e), 1);
    EXPECT_EQ(e->refcnt.load(), held);
    KVRL_ENCODER_free(e);
    KVRL_ENCODER_free(e);
    EXPECT_EQ(e->refcnt.load(), held);
    EXPECT_STREQ(KVRL_ENCODER_get0_name(e), "RSA");
}

// The encoders a key's context gathers follow the providers of the
// library context: a provider activated later adds its encoders (which
// import the key), and one released takes them away again, however many
// contexts were made for the key before.
TEST_F(Encoder, TheEncodersFollowTheProvidersThatComeAndGo) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(libctx, "default");
    ASSERT_NE(def, nullptr);
    EVP_PKEY *made = nullptr;
    {
        Pctx gen(EVP_PKEY_CTX_new_for_name(libctx, "ED25519", nullptr));
        ASSERT_NE(gen, nullptr);
        ASSERT_EQ(EVP_PKEY_init_keygen(gen.get()), 1);
        ASSERT_EQ(EVP_PKEY_generate(gen.get(), &made), 1);
    }
    Pkey key(made);
    auto count = [&] {
        EncoderCtx ctx(KVRL_ENCODER_CTX_new_for_pkey(key.get(), kPrivate, "DER", "PrivateKeyInfo", nullptr));
        return ctx != nullptr ? KVRL_ENCODER_CTX_get_num_encoders(ctx.get()) : -1;
    };
    const int own = count();
    ASSERT_GT(own, 0);
    EXPECT_EQ(count(), own);
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(libctx, "base");
    ASSERT_NE(base, nullptr);
    const int both = count();
    EXPECT_GT(both, own);
    EXPECT_EQ(count(), both);
    EXPECT_EQ(KVRL_PROVIDER_release(base), 1);
    EXPECT_EQ(count(), own);
    key.reset();
    EXPECT_EQ(KVRL_PROVIDER_release(def), 1);
    KVRL_LIB_CTX_free(libctx);
}

// A key's second context writes what the first wrote, in every form; so
// does one that also holds another provider's encoders (which the context
// finds by the key management's names), and one made after that provider
// left.
TEST_F(Encoder, EveryContextOfAKeyWritesTheSameBytes) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(libctx, "default");
    ASSERT_NE(def, nullptr);
    struct Form {
        const char *key;
        int selection;
        const char *type;
        const char *structure;
    };
    const Form forms[] = {
        {"RSA", kPrivate, "PEM", "type-specific"},       {"RSA", kPrivate, "PEM", "PrivateKeyInfo"},
        {"RSA", kPublic, "DER", "SubjectPublicKeyInfo"}, {"EC", kPrivate, "DER", "PrivateKeyInfo"},
        {"EC", kPublic, "DER", "SubjectPublicKeyInfo"},  {"ED25519", kPrivate, "PEM", "PrivateKeyInfo"},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(std::string(f.key) + " " + f.type + " " + f.structure);
        EVP_PKEY *made = nullptr;
        {
            Pctx gen(EVP_PKEY_CTX_new_for_name(libctx, f.key, nullptr));
            ASSERT_NE(gen, nullptr);
            ASSERT_EQ(EVP_PKEY_init_keygen(gen.get()), 1);
            if (std::strcmp(f.key, "EC") == 0) {
                ASSERT_EQ(EVP_PKEY_CTX_set_group_name(gen.get(), "P-256"), 1);
            }
            if (std::strcmp(f.key, "RSA") == 0) {
                ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 1024), 1);
            }
            ASSERT_EQ(EVP_PKEY_generate(gen.get(), &made), 1);
        }
        Pkey key(made);
        const Written first = encode(key.get(), f.selection, f.type, f.structure);
        ASSERT_EQ(first.ok, 1);
        EXPECT_EQ(encode(key.get(), f.selection, f.type, f.structure).bytes, first.bytes);
        KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(libctx, "base");
        ASSERT_NE(base, nullptr);
        for (int round = 0; round < 2; ++round) {
            const Written w = encode(key.get(), f.selection, f.type, f.structure);
            EXPECT_EQ(w.ok, 1) << round;
            EXPECT_EQ(w.bytes, first.bytes) << round;
        }
        EXPECT_EQ(KVRL_PROVIDER_release(base), 1);
        EXPECT_EQ(encode(key.get(), f.selection, f.type, f.structure).bytes, first.bytes);
    }
    EXPECT_EQ(KVRL_PROVIDER_release(def), 1);
    KVRL_LIB_CTX_free(libctx);
}

// EVP_PKEY2PKCS8 writes a provider key through its encoders.
TEST_F(Encoder, Pkey2Pkcs8GoesThroughTheEncoders) {
    for (size_t i : {0u, 3u, 5u, 12u}) {
        SCOPED_TRACE(kKeys[i].name);
        Pkey key = load(kKeys[i]);
        ASSERT_NE(key, nullptr);
        PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key.get());
        ASSERT_NE(p8, nullptr);
        unsigned char *der = nullptr;
        const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        ASSERT_GT(len, 0);
        Pkey back = decode(Bytes(der, der + len), "DER", KVRL_KEYMGMT_SELECT_KEYPAIR);
        KOVREL_free(der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);
    }
}

// ---- Peers ----------------------------------------------------------------------

bool have(const char *probe) { return std::system((std::string(probe) + " >/dev/null 2>&1").c_str()) == 0; }

// Runs the command over the bytes in a temporary file (named by %s).
bool peer_reads(const Bytes &b, const std::string &cmd_format) {
    char path[] = "/tmp/kovrel-encoder-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    close(fd);
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, cmd_format.c_str(), path);
    const bool ok = written && std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0;
    std::remove(path);
    return ok;
}

TEST_F(Encoder, CerttoolReadsWhatIsWritten) {
    if (!have("certtool --version")) {
        FAIL() << "certtool is not installed";
    }
    for (size_t i : {0u, 2u, 3u, 5u, 7u}) {
        SCOPED_TRACE(kKeys[i].name);
        Pkey key = load(kKeys[i]);
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(
            peer_reads(encode(key.get(), kPrivate, "PEM", "PrivateKeyInfo").bytes, "certtool --key-info --infile %s"));
        EXPECT_TRUE(peer_reads(encode(key.get(), kPublic, "PEM", "SubjectPublicKeyInfo").bytes,
                               "certtool --pubkey-info --infile %s"));
        Prompt prompt;
        EXPECT_TRUE(peer_reads(encode(key.get(), kPrivate, "PEM", "PrivateKeyInfo", "AES-256-CBC", &prompt).bytes,
                               "certtool --key-info --pkcs8 --password kovrel --infile %s"));
    }
    Pkey dh = load(kKeys[10]);
    ASSERT_NE(dh, nullptr);
    EXPECT_TRUE(peer_reads(encode(dh.get(), kParams, "PEM", "type-specific").bytes, "certtool --dh-info --infile %s"));
}

TEST_F(Encoder, BotanReadsEncryptedPkcs8WithThePassphrase) {
    if (!have("botan version")) {
        FAIL() << "botan is not installed";
    }
    for (size_t i : {0u, 3u, 5u}) {
        SCOPED_TRACE(kKeys[i].name);
        Pkey key = load(kKeys[i]);
        ASSERT_NE(key, nullptr);
        Prompt prompt;
        const Written w = encode(key.get(), kPrivate, "PEM", "EncryptedPrivateKeyInfo", "AES-256-CBC", &prompt);
        ASSERT_EQ(w.ok, 1);
        EXPECT_TRUE(peer_reads(w.bytes, "botan pkcs8 --pass-in=kovrel %s"));
        EXPECT_FALSE(peer_reads(w.bytes, "botan pkcs8 --pass-in=wrong %s"));
    }
}

}  // namespace
