// The ML-KEM and ML-DSA key codecs: ACVP key generation through every
// private-key form (the seed, the expanded key and both, as the IETF LAMPS
// documents give them, and the three older forms) read and written byte
// for byte, the SubjectPublicKeyInfo form, the format settings, and every
// malformed input refused with its error, or without one where the
// decoder chain must go on.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "providers/implementations/include/ml_codecs.h"
#include "providers/implementations/include/pkey_tables.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<uint8_t>;

// ---- DER building ---------------------------------------------------------------

Bytes tlv(uint8_t tag, const Bytes &content) {
    // Builds one DER element: tag, length in its shortest form, then the content. The long form
    // stops at two length octets, so the content must stay below 65536 octets; the largest key
    // form here, the ML-DSA-87 key pair, is 7492 octets with its header.
    Bytes out{tag};
    const size_t n = content.size();
    // Short form: a 64-octet ML-KEM seed gets the single length octet 0x40.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        // DER demands the shortest length, so 128 to 255 octets take 0x81 and one octet rather
        // than 0x82 with a leading zero.
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        // Big-endian length: 2400 octets, an ML-KEM-768 private key, gives 82 09 60.
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given and adds no framing, so callers wrap the result in tlv()
// where a SEQUENCE or OCTET STRING is due.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The content octets of the OID 2.16.840.1.101.3.4.<arc>.<last>.
Bytes oid_of(uint8_t arc, uint8_t last) { return {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, arc, last}; }

// PrivateKeyInfo { 0, { oid [, NULL] }, OCTET STRING octets }.
Bytes pkcs8_of(const Bytes &oid, const Bytes &octets, bool null_params = false) {
    // The nine OID octets become 06 09 and the OID, 11 octets in all. The NULL has to be added
    // before the SEQUENCE is wrapped around them, so that its length counts both.
    Bytes alg = tlv(0x06, oid);
    if (null_params) {
        alg = cat({alg, {0x05, 0x00}});
    }
    // 02 01 00 is the version, INTEGER 0. The octets go into the OCTET STRING as they are, so a
    // form that is an OCTET STRING itself ends up nested in a second one, while a bare form does
    // not.
    return tlv(0x30, cat({{0x02, 0x01, 0x00}, tlv(0x30, alg), tlv(0x04, octets)}));
}

// ---- The families as the tests see them --------------------------------------

struct Family {
    const char *name;
    // The next to last OID octet, passed to oid_of(): 3 for ML-DSA and 4 for ML-KEM.
    uint8_t arc;
    // The NID of the smallest set. Index 0 to 2 is added to it, so the three sets must have
    // consecutive NIDs in the same order as the keymgmt tables.
    int first_nid;
    const ML_CODEC_SET *(*codec)(int);
    // Indexed like the NIDs. A key decoded for one index must be loaded through the table of that
    // same index.
    const KVRL_DISPATCH *keymgmt[3];
    // Returns a staged key that load() still has to complete, whereas the public key decoder below
    // gives a key that is used directly.
    void *(*d2i_pkcs8)(const Bytes &, int, PROV_CTX *);
    void *(*d2i_pubkey)(const Bytes &, int, PROV_CTX *);
    int (*i2d_prvkey)(void *, unsigned char **, PROV_CTX *, const char *);
    // This reader and the private one return copies that outlive the key. An empty result means
    // that the key lacks that part, which the tests use to tell a public-only key.
    Bytes (*pub_of)(void *);
    Bytes (*priv_of)(void *);
    void (*release)(void *);
    int no_format;
};

// The encoding belongs to the key and is null when there is no public part, so it is copied out
// here before the caller can release the key.
Bytes dsa_pub(void *k) {
    auto *key = static_cast<ML_DSA_KEY *>(k);
    const uint8_t *p = kvrl_ml_dsa_key_public_encoding(key);
    return p != nullptr ? Bytes(p, p + kvrl_ml_dsa_key_public_length(key)) : Bytes();
}
Bytes dsa_priv(void *k) {
    auto *key = static_cast<ML_DSA_KEY *>(k);
    const uint8_t *p = kvrl_ml_dsa_key_private_encoding(key);
    return p != nullptr ? Bytes(p, p + kvrl_ml_dsa_key_private_length(key)) : Bytes();
}
// ML-KEM keys are serialised on request instead of lending a pointer: the buffer is sized from the
// key's own parameter set, and a failed write, as for an absent part, becomes an empty result.
Bytes kem_pub(void *k) {
    auto *key = static_cast<ML_KEM_KEY *>(k);
    Bytes out(static_cast<size_t>(key->vinfo->pubkey_bytes));
    return kvrl_ml_kem_write_public_key(out.data(), out.size(), key) == 1 ? out : Bytes();
}
Bytes kem_priv(void *k) {
    auto *key = static_cast<ML_KEM_KEY *>(k);
    Bytes out(static_cast<size_t>(key->vinfo->prvkey_bytes));
    return kvrl_ml_kem_write_private_key(out.data(), out.size(), key) == 1 ? out : Bytes();
}

// The lambdas capture nothing, so they convert to plain function pointers and let one test body
// drive both families. The void pointers carry no type: a key made through this table may only be
// read, written and released through this table.
const Family kDsa = {
    "ML-DSA",
    3,
    KVRL_NID_ML_DSA_44,
    kvrl_ml_dsa_codec,
    {kvrl_ml_dsa_44_keymgmt_functions, kvrl_ml_dsa_65_keymgmt_functions, kvrl_ml_dsa_87_keymgmt_functions},
    [](const Bytes &d, int nid, PROV_CTX *p) -> void * {
        return kvrl_ml_dsa_d2i_PKCS8(d.data(), static_cast<int>(d.size()), nid, p, nullptr);
    },
    [](const Bytes &d, int nid, PROV_CTX *p) -> void * {
        return kvrl_ml_dsa_d2i_PUBKEY(d.data(), static_cast<int>(d.size()), nid, p, nullptr);
    },
    [](void *k, unsigned char **out, PROV_CTX *p, const char *f) {
        return kvrl_ml_dsa_i2d_prvkey(static_cast<ML_DSA_KEY *>(k), out, p, f);
    },
    dsa_pub,
    dsa_priv,
    [](void *k) { kvrl_ml_dsa_key_release(static_cast<ML_DSA_KEY *>(k)); },
    PROV_R_ML_DSA_NO_FORMAT,
};

// Same order rule as for ML-DSA: 512, 768 and 1024 in the keymgmt list must line up with first_nid
// plus 0, 1 and 2.
const Family kKem = {
    "ML-KEM",
    4,
    KVRL_NID_ML_KEM_512,
    kvrl_ml_kem_codec,
    {kvrl_ml_kem_512_keymgmt_functions, kvrl_ml_kem_768_keymgmt_functions, kvrl_ml_kem_1024_keymgmt_functions},
    [](const Bytes &d, int nid, PROV_CTX *p) -> void * {
        return kvrl_ml_kem_d2i_PKCS8(d.data(), static_cast<int>(d.size()), nid, p, nullptr);
    },
    [](const Bytes &d, int nid, PROV_CTX *p) -> void * {
        return kvrl_ml_kem_d2i_PUBKEY(d.data(), static_cast<int>(d.size()), nid, p, nullptr);
    },
    [](void *k, unsigned char **out, PROV_CTX *p, const char *f) {
        return kvrl_ml_kem_i2d_prvkey(static_cast<ML_KEM_KEY *>(k), out, p, f);
    },
    kem_pub,
    kem_priv,
    [](void *k) { kvrl_ml_kem_key_release(static_cast<ML_KEM_KEY *>(k)); },
    PROV_R_ML_KEM_NO_FORMAT,
};

// The key management's load: turns a decoder's staged key into a whole
// one, or frees it (null).
void *load(const KVRL_DISPATCH *table, void *key) {
    using LoadFn = void *(const void *, size_t);
    // A dispatch table has no count; the entry with function_id 0 ends it.
    for (const KVRL_DISPATCH *f = table; f->function_id != 0; ++f) {
        if (f->function_id == KVRL_FUNC_KEYMGMT_LOAD) {
            // The load function is given a reference, meaning the address of the pointer and the
            // size of a pointer, not the key object and its size. The pointer it returns is the
            // one to use from then on.
            return reinterpret_cast<LoadFn *>(f->function)(&key, sizeof key);
        }
    }
    return nullptr;
}

// The provider context of a default provider in a library context of its
// own, with configuration settings.
class Codecs : public kvrl_test::OpenerTest {
  protected:
    // Every test begins with a provider without settings; a test that needs some calls restart()
    // before it makes keys.
    void SetUp() override { start({}); }
    void TearDown() override {
        stop();
        // Errors left by expected failures must not reach the next test, where a check for an
        // empty queue would find them.
        ERR_clear_all();
    }
    void start(std::vector<std::pair<const char *, const char *>> settings) {
        libctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(libctx_, nullptr);
        // The parameters only point at the callers' strings, which therefore have to live until
        // the provider has been activated.
        std::vector<KVRL_PARAM> p;
        for (auto &[k, v] : settings) {
            p.push_back(KVRL_PARAM_make_utf8_string(k, const_cast<char *>(v), 0));
        }
        p.push_back(KVRL_PARAM_make_end());
        prov_ = KVRL_PROVIDER_activate_with_params(libctx_, "default", p.data());
        ASSERT_NE(prov_, nullptr);
        // Borrowed from the provider, so it is valid only until stop() and is fetched anew on each
        // start. A copy taken before restart() must not be used after it.
        pctx_ = static_cast<PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(prov_));
    }
    void stop() {
        // The provider may be null when start() gave up early. It is released before the library
        // context it was activated in.
        if (prov_ != nullptr) {
            KVRL_PROVIDER_release(prov_);
        }
        KVRL_LIB_CTX_free(libctx_);
        prov_ = nullptr;
        libctx_ = nullptr;
    }
    void restart(std::vector<std::pair<const char *, const char *>> settings) {
        // Settings are handed over at activation, so changing them takes a new library context and
        // provider.
        stop();
        start(std::move(settings));
    }

    // Decodes a PrivateKeyInfo and loads it: the whole key, or null.
    void *decode(const Family &f, int idx, const Bytes &der) {
        // The index picks both the NID and the keymgmt table, which keeps the two in step. The
        // caller owns the key returned and frees it with f.release.
        void *staged = f.d2i_pkcs8(der, f.first_nid + idx, pctx_);
        return staged != nullptr ? load(f.keymgmt[idx], staged) : nullptr;
    }
    // The key's octets in the formats given, or "fail".
    std::string encode(const Family &f, void *key, const char *formats) {
        // Starting from null makes the encoder allocate the buffer, which is then freed below.
        unsigned char *out = nullptr;
        const int len = f.i2d_prvkey(key, &out, pctx_, formats);
        if (len <= 0) {
            // Not a hex string, so it can't be mistaken for encoded octets.
            return "fail";
        }
        // With no output pointer the encoder only reports the length, which must agree with what
        // it has just written.
        EXPECT_EQ(len, f.i2d_prvkey(key, nullptr, pctx_, formats));
        std::string hex = to_hex(out, static_cast<size_t>(len));
        // The buffer holds private key octets, so it is wiped as it is freed.
        KOVREL_clear_free(out, static_cast<size_t>(len));
        return hex;
    }

    KVRL_LIB_CTX *libctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
    PROV_CTX *pctx_ = nullptr;
};

// The newest error's reason and data (what the codec itself raised over
// what the key's readers did), and an empty queue after.
std::pair<int, std::string> take_error() {
    const char *data = nullptr;
    int flags = 0;
    // Peeking leaves the entry in the queue, so the data pointer can still be read when the pair
    // is built.
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    // An empty queue gives 0 and an empty string, which is how the tests see a silent refusal. The
    // data is taken only when flagged as text, and only the low 12 bits of the reason are
    // compared.
    std::pair<int, std::string> r{code != 0 ? ERR_CODE_REASON(code) & 0xFFF : 0,
                                  code != 0 && data != nullptr && (flags & ERR_DATA_TEXT) != 0 ? data : ""};
    // Clearing comes after the data was copied into the string, as the pointer refers to the
    // queue's own storage.
    ERR_clear_all();
    return r;
}

// The key octets of the six forms for a seed, private key and public key.
struct Forms {
    Bytes seed_priv, priv_only, oqs, seed_only, bare_priv, bare_seed;
};
Forms forms_of(const Bytes &seed, const Bytes &priv, const Bytes &pub) {
    Forms f;
    // For ML-KEM-768 the seed element is 2 + 64 = 66 octets and the private one 4 + 2400 = 2404;
    // with the 4-octet SEQUENCE header that makes 2474, the length in the table test below.
    f.seed_priv = tlv(0x30, cat({tlv(0x04, seed), tlv(0x04, priv)}));
    f.priv_only = tlv(0x04, priv);
    // One OCTET STRING over private key and public key without a boundary between them: 4 + 2400 +
    // 1184 = 3588 octets for ML-KEM-768.
    f.oqs = tlv(0x04, cat({priv, pub}));
    // Tag 0x80 is the context-specific tag [0] in primitive form; it replaces the OCTET STRING tag
    // and so tells a lone seed from a lone private key.
    f.seed_only = tlv(0x80, seed);
    f.bare_priv = priv;
    f.bare_seed = seed;
    return f;
}

// ---- Tables ------------------------------------------------------------------

TEST_F(Codecs, TablesHoldTheSetsSizesAndPrefixes) {
    // The lengths stand in the order of the names array below. Each prefix is 22 octets and covers
    // all of the SubjectPublicKeyInfo but the key: for ML-DSA-44 the BIT STRING length 0x0521 is
    // 1313, the 1312 key octets and the zero octet of unused bits that ends the prefix.
    const struct {
        int nid;
        const char *spki;
        uint32_t lengths[6];
    } sets[] = {
        {KVRL_NID_ML_DSA_44, "30820532300b06096086480165030403110382052100", {2602, 2564, 3876, 34, 2560, 32}},
        {KVRL_NID_ML_DSA_65, "308207b2300b0609608648016503040312038207a100", {4074, 4036, 5988, 34, 4032, 32}},
        {KVRL_NID_ML_DSA_87, "30820a32300b060960864801650304031303820a2100", {4938, 4900, 7492, 34, 4896, 32}},
        {KVRL_NID_ML_KEM_512, "30820332300b06096086480165030404010382032100", {1706, 1636, 2436, 66, 1632, 64}},
        {KVRL_NID_ML_KEM_768, "308204b2300b0609608648016503040402038204a100", {2474, 2404, 3588, 66, 2400, 64}},
        {KVRL_NID_ML_KEM_1024, "30820632300b06096086480165030404030382062100", {3242, 3172, 4740, 66, 3168, 64}},
    };
    const char *names[] = {"seed-priv", "priv-only", "oqskeypair", "seed-only", "bare-priv", "bare-seed"};
    for (const auto &s : sets) {
        // Relies on the ML-KEM NIDs being lower than the ML-DSA ones.
        const ML_CODEC_SET *c = s.nid >= KVRL_NID_ML_DSA_44 ? kvrl_ml_dsa_codec(s.nid) : kvrl_ml_kem_codec(s.nid);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(to_hex(c->spki_prefix, sizeof c->spki_prefix), s.spki) << c->name;
        for (int i = 0; i < 6; ++i) {
            EXPECT_STREQ(c->formats[i].p8_name, names[i]);
            EXPECT_EQ(c->formats[i].p8_bytes, s.lengths[i]) << c->name << " " << names[i];
        }
    }
    // Each lookup must turn down the other family's NIDs, so that a wrong NID gives null and not a
    // foreign table.
    EXPECT_EQ(kvrl_ml_dsa_codec(KVRL_NID_ML_KEM_512), nullptr);
    EXPECT_EQ(kvrl_ml_kem_codec(KVRL_NID_ML_DSA_44), nullptr);
}

// ---- ACVP keys through every form -------------------------------------------

// Each ACVP key: its seed in any seeded form loads to the ACVP private and
// public key; the expanded forms load to the same; each form written is
// the one built here byte for byte; the SubjectPublicKeyInfo reads back.
void run_acvp(const Family &f, const char *file, const char *seed1, const char *seed2, const char *pub_name,
              const char *priv_name, const std::function<void *(const Family &, int, const Bytes &)> &decode,
              const std::function<std::string(const Family &, void *, const char *)> &encode, PROV_CTX *pctx) {
    const Json doc = Json::parse_file(vector_path(file));
    for (const Json &g : doc["testGroups"].array()) {
        const std::string set = g["parameterSet"].str();
        // Stays -1 when no codec has the name of the group's parameter set, so that an unknown set
        // fails the test instead of being skipped.
        int i = -1;
        for (int k = 0; k < 3; ++k) {
            if (set == f.codec(f.first_nid + k)->name) {
                i = k;
            }
        }
        ASSERT_GE(i, 0) << set;
        const ML_CODEC_SET *c = f.codec(f.first_nid + i);
        // Octet 16 of the prefix is the last one of the OID: 4 octets of outer header, 2 of the
        // inner SEQUENCE, 2 of the OID header, then nine OID octets at 8 to 16. For ML-DSA-65 it
        // is 0x12.
        const Bytes oid = oid_of(f.arc, c->spki_prefix[16]);
        for (const Json &tc : g["tests"].array()) {
            SCOPED_TRACE(set + " tcId " + std::to_string(tc["tcId"].integer()));
            Bytes seed = tc.hex(seed1);
            // ML-KEM vectors give the seed in two halves, and the 64-octet seed is the first
            // followed by the second. ML-DSA has a single 32-octet seed and passes null here.
            if (seed2 != nullptr) {
                const Bytes more = tc.hex(seed2);
                seed.insert(seed.end(), more.begin(), more.end());
            }
            const Bytes pub = tc.hex(pub_name);
            const Bytes priv = tc.hex(priv_name);
            const Forms forms = forms_of(seed, priv, pub);
            // The entries point into forms, which has to outlive this array. The names are those
            // the codec takes in its format lists.
            const std::pair<const char *, const Bytes *> all[] = {
                {"seed-priv", &forms.seed_priv}, {"priv-only", &forms.priv_only}, {"oqskeypair", &forms.oqs},
                {"seed-only", &forms.seed_only}, {"bare-priv", &forms.bare_priv}, {"bare-seed", &forms.bare_seed},
            };
            // Every form is read, and each key read is then written in every form: 36
            // combinations, of which the 9 that ask a key without a seed for a seeded form must
            // fail.
            for (const auto &[name, octets] : all) {
                SCOPED_TRACE(name);
                void *key = decode(f, i, pkcs8_of(oid, *octets));
                ASSERT_NE(key, nullptr);
                EXPECT_EQ(f.priv_of(key), priv);
                EXPECT_EQ(f.pub_of(key), pub);
                // The names decide this: the three forms that carry a seed have "seed" in their
                // name, and the other three do not.
                const bool seeded = std::strstr(name, "seed") != nullptr;
                // A key read with its seed writes every form; one read
                // without writes only the seedless ones.
                for (const auto &[out_name, out_octets] : all) {
                    const bool needs_seed = std::strstr(out_name, "seed") != nullptr;
                    EXPECT_EQ(encode(f, key, out_name), seeded || !needs_seed ? to_hex(*out_octets) : "fail")
                        << out_name;
                    // Expected failures leave errors behind, which are dropped before the next
                    // encoding.
                    ERR_clear_all();
                }
                f.release(key);
            }
            // The SubjectPublicKeyInfo.
            const Bytes spki = cat({Bytes(c->spki_prefix, c->spki_prefix + 22), pub});
            // No load step follows here, unlike for private keys: the key is complete as decoded.
            void *key = f.d2i_pubkey(spki, f.first_nid + i, pctx);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(f.pub_of(key), pub);
            // Shows that the public key decoder yields a key without a private part.
            EXPECT_TRUE(f.priv_of(key).empty());
            f.release(key);
        }
    }
}

TEST_F(Codecs, AcvpMlDsaKeysInEveryForm) {
    // The helper is a free function and can't reach the fixture's protected members, so decode and
    // encode go in as lambdas that capture this.
    run_acvp(
        kDsa, "acvp/ML-DSA-keyGen-FIPS204.json", "seed", nullptr, "pk", "sk",
        [this](const Family &f, int i, const Bytes &d) { return decode(f, i, d); },
        [this](const Family &f, void *k, const char *n) { return encode(f, k, n); }, pctx_);
}

TEST_F(Codecs, AcvpMlKemKeysInEveryForm) {
    // "d" has to come before "z", since the names are joined in this order to form the seed.
    run_acvp(
        kKem, "acvp/ML-KEM-keyGen-FIPS203.json", "d", "z", "ek", "dk",
        [this](const Family &f, int i, const Bytes &d) { return decode(f, i, d); },
        [this](const Family &f, void *k, const char *n) { return encode(f, k, n); }, pctx_);
}

// ---- Format choice on output ------------------------------------------------

Bytes pattern(size_t n, uint8_t start) {
    // Counting octets that wrap after 0xFF, so a shifted or truncated copy compares unequal.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(start + i);
    }
    return b;
}

// Without a list a key with its seed is written "seed-priv", the same key
// made with "retain_seed" off "priv-only"; an explicit list writes the
// seed whatever the setting; the output setting steers what is written.
TEST_F(Codecs, OutputFormatsFollowTheSeedAndTheSettings) {
    const Bytes seed = pattern(32, 7);
    // 0x12 is ML-DSA-65, which is index 1 in the decode calls below; OID and index have to name
    // the same set.
    const Bytes oid = oid_of(3, 0x12);
    const Bytes der = pkcs8_of(oid, tlv(0x80, seed));
    // The first format in the list that the key can supply wins. With "bare-seed, priv-only" a key
    // with its seed gives 32 octets; once the seed isn't retained, the same setting passes on to
    // priv-only, 4 + 4032 = 4036. In the last row the explicit list beats the setting, and "oqs"
    // selects the key pair form: 4 + 4032 + 1952 = 5988.
    const struct {
        std::vector<std::pair<const char *, const char *>> settings;
        const char *list;
        size_t length;
    } cases[] = {
        {{}, nullptr, 4074},
        {{{"ml-dsa.retain_seed", "no"}}, nullptr, 4036},
        {{{"ml-dsa.retain_seed", "no"}}, "seed-only", 34},
        {{{"ml-dsa.output_formats", "bare-seed, priv-only"}}, nullptr, 32},
        {{{"ml-dsa.output_formats", "bare-seed, priv-only"}, {"ml-dsa.retain_seed", "no"}}, nullptr, 4036},
        {{{"ml-dsa.output_formats", "seed-priv"}}, "oqs", 5988},
    };
    for (const auto &c : cases) {
        // The key has to be decoded after the restart, because whether it keeps its seed depends
        // on the settings of the provider that loads it.
        restart(c.settings);
        void *key = decode(kDsa, 1, der);
        ASSERT_NE(key, nullptr);
        // Two hex digits per octet. The word "fail" has 4 characters and the shortest expected
        // string 64, so a failure can't pass as a match.
        EXPECT_EQ(encode(kDsa, key, c.list).size(), 2 * c.length) << (c.list != nullptr ? c.list : "(setting)");
        kDsa.release(key);
    }
    // "seed-only" of a seeded ML-KEM key is 80 40 and the seed.
    restart({});
    const Bytes kseed = pattern(64, 1);
    void *kem = decode(kKem, 1, pkcs8_of(oid_of(4, 2), tlv(0x80, kseed)));
    ASSERT_NE(kem, nullptr);
    // 0x40 is the length octet for the 64 seed octets.
    EXPECT_EQ(encode(kKem, kem, "seed-only"), "8040" + to_hex(kseed));
    // A list of only seeded forms finds nothing for a key without seed.
    const Bytes dk = kem_priv(kem);
    kKem.release(kem);
    // Same key, but read from its expanded form, which holds no seed that could be written later.
    kem = decode(kKem, 1, pkcs8_of(oid_of(4, 2), tlv(0x04, dk)));
    ASSERT_NE(kem, nullptr);
    EXPECT_EQ(encode(kKem, kem, "bare-seed"), "fail");
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_ML_KEM_NO_FORMAT),
                                           std::string("no matching enabled ML-KEM-768 private key output formats")));
    // Words that name no format.
    EXPECT_EQ(encode(kKem, kem, "nothing at-all"), "fail");
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_ML_DSA_NO_FORMAT),
                                           std::string("no ML-KEM-768 private key output formats are enabled")));
    kKem.release(kem);
}

// A key without private key, or without public key.
TEST_F(Codecs, MissingPartsAreRefused) {
    const ML_CODEC_SET *c = kvrl_ml_dsa_codec(KVRL_NID_ML_DSA_44);
    // The 1312 counting octets are no generated key, yet the decoder takes them for ML-DSA-44,
    // which is enough for a key that has a public part only.
    const Bytes spki = cat({Bytes(c->spki_prefix, c->spki_prefix + 22), pattern(1312, 0)});
    auto *pub = static_cast<ML_DSA_KEY *>(kDsa.d2i_pubkey(spki, KVRL_NID_ML_DSA_44, pctx_));
    ASSERT_NE(pub, nullptr);
    unsigned char *out = nullptr;
    EXPECT_EQ(kvrl_ml_dsa_i2d_prvkey(pub, &out, pctx_, nullptr), 0);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_NOT_A_PRIVATE_KEY),
                                           std::string("no ML-DSA-44 private key data available")));
    // A null output pointer asks for the length alone; the next call has the encoder allocate the
    // buffer.
    EXPECT_EQ(kvrl_ml_dsa_i2d_pubkey(pub, nullptr), 1312);
    ASSERT_EQ(kvrl_ml_dsa_i2d_pubkey(pub, &out), 1312);
    EXPECT_EQ(Bytes(out, out + 1312), pattern(1312, 0));
    // Public octets need no wiping, so the plain free is used.
    KOVREL_free(out);
    kvrl_ml_dsa_key_release(pub);

    // A newly created key has neither part, so even the public encoder has to refuse it.
    ML_DSA_KEY *empty = kvrl_ml_dsa_key_create(libctx_, nullptr, KVRL_NID_ML_DSA_44);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kvrl_ml_dsa_i2d_pubkey(empty, &out), 0);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_NOT_A_PUBLIC_KEY),
                                           std::string("no ML-DSA-44 public key data available")));
    kvrl_ml_dsa_key_release(empty);

    ML_KEM_KEY *kempty = kvrl_ml_kem_key_new(libctx_, nullptr, KVRL_NID_ML_KEM_512);
    ASSERT_NE(kempty, nullptr);
    EXPECT_EQ(kvrl_ml_kem_i2d_pubkey(kempty, &out), 0);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_NOT_A_PUBLIC_KEY),
                                           std::string("no ML-KEM-512 public key data available")));
    EXPECT_EQ(kvrl_ml_kem_i2d_prvkey(kempty, &out, pctx_, nullptr), 0);
    EXPECT_EQ(take_error().first, PROV_R_NOT_A_PRIVATE_KEY);
    kvrl_ml_kem_key_release(kempty);
}

// ---- Malformed inputs ---------------------------------------------------------

// Each input is refused: with the error given, or with none (0), so that
// the decoder chain tries its other decoders.
TEST_F(Codecs, MalformedPrivateKeysAreRefused) {
    const Bytes oid768 = oid_of(4, 2);
    // The private key octets are a pattern and no real key. That does for this test, as the PKCS#8
    // decoder only stages them and load() is never called.
    const Bytes dk = pattern(2400, 3);
    Bytes wrong_prefix = tlv(0x04, dk);
    // The length stays 2404 and so still fits priv-only, but the first octet no longer does.
    wrong_prefix[0] = 0x05;
    Bytes bad_seed_tag = tlv(0x30, cat({tlv(0x04, pattern(64, 0)), tlv(0x04, dk)}));
    // Offset 4 is the seed's tag, right after the outer header 30 82 09 A6. The total length and
    // the outer header still fit seed-priv.
    bad_seed_tag[4] = 0x05;
    Bytes bad_priv_tag = tlv(0x30, cat({tlv(0x04, pattern(64, 0)), tlv(0x04, dk)}));
    // The private key's tag comes after the 4-octet header and the 66 octets of the seed element,
    // at offset 70.
    bad_priv_tag[4 + 66] = 0x03;
    const std::string no_input = "no matching enabled ML-KEM-768 private key input formats";
    // Marks the row where the error is the DER parser's own. Reasons from take_error() are never
    // negative, so it can't collide with one.
    constexpr int kAsn1Only = -1;
    // The 2402 octets lie between the bare key's 2400 and priv-only's 2404 and fit no form, which
    // is an error, while the three octets are refused silently. The last row is a SEQUENCE that
    // announces 3 octets but has only 2.
    const struct {
        const char *what;
        Bytes der;
        int nid;
        int reason;
        std::string data;
    } cases[] = {
        {"2402 octets", pkcs8_of(oid768, pattern(2402, 0)), KVRL_NID_ML_KEM_768, PROV_R_ML_KEM_NO_FORMAT, no_input},
        {"2404 octets, another prefix", pkcs8_of(oid768, wrong_prefix), KVRL_NID_ML_KEM_768, PROV_R_ML_KEM_NO_FORMAT,
         no_input},
        {"seed tag not 04 40", pkcs8_of(oid768, bad_seed_tag), KVRL_NID_ML_KEM_768, 0, ""},
        {"private tag not 04 82 09 60", pkcs8_of(oid768, bad_priv_tag), KVRL_NID_ML_KEM_768, 0, ""},
        {"NULL parameters", pkcs8_of(oid768, tlv(0x04, dk), true), KVRL_NID_ML_KEM_768,
         PROV_R_UNEXPECTED_KEY_PARAMETERS, "unexpected parameters with a PKCS#8 ML-KEM-768 private key"},
        {"another set's NID", pkcs8_of(oid768, tlv(0x04, dk)), KVRL_NID_ML_KEM_512, 0, ""},
        {"an ML-DSA NID", pkcs8_of(oid768, tlv(0x04, dk)), KVRL_NID_ML_DSA_44, 0, ""},
        {"three octets", pkcs8_of(oid768, {0x80, 0x01, 0x00}), KVRL_NID_ML_KEM_768, 0, ""},
        {"no DER", Bytes{0x30, 0x03, 0x02, 0x01}, KVRL_NID_ML_KEM_768, kAsn1Only, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for the rows with reason 0: whatever is in the queue afterwards must come from
        // this decode.
        ERR_clear_all();
        EXPECT_EQ(kvrl_ml_kem_d2i_PKCS8(c.der.data(), static_cast<int>(c.der.size()), c.nid, pctx_, nullptr), nullptr);
        const auto [reason, data] = take_error();
        if (c.reason == kAsn1Only) {
            EXPECT_NE(reason, 0);  // the DER decoder's own, nothing of the codec
            EXPECT_EQ(data, "Type=PKCS8_PRIV_KEY_INFO");
        } else if (c.reason == 0) {
            EXPECT_EQ(reason, 0) << data;
        } else {
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(data, c.data);
        }
    }
    // The good one of the same bytes decodes (and stages the private key).
    const Bytes good = pkcs8_of(oid768, tlv(0x04, dk));
    ML_KEM_KEY *key =
        kvrl_ml_kem_d2i_PKCS8(good.data(), static_cast<int>(good.size()), KVRL_NID_ML_KEM_768, pctx_, nullptr);
    ASSERT_NE(key, nullptr);
    // Until load() runs, the private key is held as raw octets, unchecked, which is why the
    // pattern comes back unaltered.
    ASSERT_NE(key->encoded_dk, nullptr);
    EXPECT_EQ(Bytes(key->encoded_dk, key->encoded_dk + 2400), dk);
    kvrl_ml_kem_key_release(key);
    // An ML-DSA NULL parameter names the set.
    const Bytes dsa = pkcs8_of(oid_of(3, 0x11), tlv(0x80, pattern(32, 0)), true);
    EXPECT_EQ(kvrl_ml_dsa_d2i_PKCS8(dsa.data(), static_cast<int>(dsa.size()), KVRL_NID_ML_DSA_44, pctx_, nullptr),
              nullptr);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_UNEXPECTED_KEY_PARAMETERS),
                                           std::string("unexpected parameters with a PKCS#8 ML-DSA-44 private key")));
}

// The input setting restricts and orders what is read.
TEST_F(Codecs, InputFormatsRestrictWhatIsRead) {
    restart({{"ml-dsa.input_formats", "seed-only"}});
    // 0x11 is ML-DSA-44, index 0 in the decode calls.
    const Bytes oid = oid_of(3, 0x11);
    const Bytes seeded = pkcs8_of(oid, tlv(0x80, pattern(32, 9)));
    void *key = decode(kDsa, 0, seeded);
    ASSERT_NE(key, nullptr);
    kDsa.release(key);
    // Decodes again to obtain the expanded private key. dsa_priv() returns a copy, so the key can
    // be released straight after.
    const Bytes priv = dsa_priv(key = decode(kDsa, 0, seeded));
    kDsa.release(key);
    // The very same key in the priv-only form, so the refusal that follows is due to the setting
    // and not to the key.
    const Bytes expanded = pkcs8_of(oid, tlv(0x04, priv));
    EXPECT_EQ(kDsa.d2i_pkcs8(expanded, KVRL_NID_ML_DSA_44, pctx_), nullptr);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_ML_DSA_NO_FORMAT),
                                           std::string("no matching enabled ML-DSA-44 private key input formats")));
    // A list with no known name leaves nothing enabled. Even the seed-only input that was read
    // above is now refused, with a message that differs from the one for a form that isn't
    // enabled.
    restart({{"ml-dsa.input_formats", "no-such-format"}});
    EXPECT_EQ(kDsa.d2i_pkcs8(seeded, KVRL_NID_ML_DSA_44, pctx_), nullptr);
    EXPECT_EQ(take_error(), std::make_pair(static_cast<int>(PROV_R_ML_DSA_NO_FORMAT),
                                           std::string("no ML-DSA-44 private key input formats are enabled")));
}

TEST_F(Codecs, MalformedPublicKeysAreRefused) {
    const ML_CODEC_SET *dsa = kvrl_ml_dsa_codec(KVRL_NID_ML_DSA_44);
    // A well-formed key that the rows below spoil one aspect at a time.
    const Bytes dsa_spki = cat({Bytes(dsa->spki_prefix, dsa->spki_prefix + 22), pattern(1312, 0)});
    const ML_CODEC_SET *kem = kvrl_ml_kem_codec(KVRL_NID_ML_KEM_512);
    // Coefficients of 0xFFF are not below q.
    const Bytes kem_bad = cat({Bytes(kem->spki_prefix, kem->spki_prefix + 22), Bytes(800, 0xFF)});
    Bytes other_prefix = dsa_spki;
    // Turns the last OID octet into that of ML-DSA-65 while all lengths remain those of ML-DSA-44.
    other_prefix[16] = 0x12;
    // A wrong length, prefix or NID is refused without an error. Only when the prefix and length
    // fit and the key itself is bad does the decoder report one.
    const struct {
        const char *what;
        Bytes der;
        bool kem;
        int nid;
        int reason;
    } cases[] = {
        {"one byte too long", cat({dsa_spki, {0x00}}), false, KVRL_NID_ML_DSA_44, 0},
        {"one byte short", Bytes(dsa_spki.begin(), dsa_spki.end() - 1), false, KVRL_NID_ML_DSA_44, 0},
        {"another set's prefix", other_prefix, false, KVRL_NID_ML_DSA_44, 0},
        {"another NID", dsa_spki, false, KVRL_NID_ML_DSA_65, 0},
        {"coefficients not below q", kem_bad, true, KVRL_NID_ML_KEM_512, PROV_R_BAD_ENCODING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_all();
        EXPECT_EQ((c.kem ? kKem : kDsa).d2i_pubkey(c.der, c.nid, pctx_), nullptr);
        const auto [reason, data] = take_error();
        EXPECT_EQ(reason, c.reason) << data;
        // The expected text is fixed because the ML-KEM-512 row is the only one with a reason.
        if (c.reason != 0) {
            EXPECT_EQ(data, "error parsing ML-KEM-512 public key from input SPKI");
        }
    }
}

}  // namespace
