// The decoder framework over the built-in providers' decoders: keys that
// GnuTLS's certtool and Botan wrote, of every type and in every form they
// write (PKCS#8 plain and encrypted, SubjectPublicKeyInfo, the types' own
// forms) as PEM and DER, decode to the same key whatever the form; wrong
// passphrases, cut and garbage input fail cleanly; one prompt per read;
// the context rules (frozen key contexts, the messages of an empty context
// and of input nothing decodes, the template cache and its flush) and
// several tasks reading through one context's cache at once.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>
#include <kovrel/ui.h>
#include <kovrel/x509.h>

#include "internal/decoder.h"
#include "internal/x509.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_release(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct CtxFree {
    void operator()(KVRL_DECODER_CTX *c) const { KVRL_DECODER_CTX_free(c); }
};
using DecoderCtx = std::unique_ptr<KVRL_DECODER_CTX, CtxFree>;

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("decoder/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr const char *kPass = "kovrel";

// A pem_password_cb that counts its calls and answers the text it holds.
struct Prompt {
    std::string answer = kPass;
    int calls = 0;
    static int cb(char *buf, int size, int, void *u) {
        auto *p = static_cast<Prompt *>(u);
        ++p->calls;
        const int n = static_cast<int>(p->answer.size());
        if (n > size) {
            return -1;
        }
        std::memcpy(buf, p->answer.data(), static_cast<size_t>(n));
        return n;
    }
};

struct Decoded {
    Pkey key;
    int ok = 0;
};

// Decodes bytes through a key context (input type and structure may be
// null), asking the prompt for a passphrase.
Decoded decode(const Bytes &in, const char *input_type, const char *structure, int selection, Prompt *prompt,
               const char *keytype = nullptr, KVRL_LIB_CTX *libctx = nullptr, const char *propq = nullptr) {
    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, input_type, structure, keytype, selection, libctx, propq));
    Decoded d;
    if (ctx == nullptr) {
        ADD_FAILURE() << "no decoder context";
        return d;
    }
    if (prompt != nullptr) {
        EXPECT_EQ(KVRL_DECODER_CTX_set_pem_password_cb(ctx.get(), Prompt::cb, prompt), 1);
    }
    const unsigned char *p = in.data();
    size_t len = in.size();
    d.ok = KVRL_DECODER_from_data(ctx.get(), &p, &len);
    d.key.reset(pk);
    return d;
}

constexpr int kPair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kPublicWithParams = KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;

struct KeySet {
    const char *tool;
    const char *name;
    const char *type;  // the key's type name
    bool ts;           // the tool writes a form of the type's own (or PKCS#8 for it)
    bool encrypted;    // an encrypted PKCS#8 file in the table (certtool's are read apart: they are slow)
};

constexpr KeySet kKeySets[] = {
    {"certtool", "rsa", "RSA", true, false},
    {"certtool", "rsapss", "RSA-PSS", true, false},
    {"certtool", "dsa", "DSA", true, false},
    {"certtool", "p256", "EC", true, false},
    {"certtool", "p384", "EC", true, false},
    {"certtool", "p521", "EC", true, false},
    {"certtool", "ed25519", "ED25519", true, false},
    {"certtool", "ed448", "ED448", true, false},
    {"certtool", "x25519", "X25519", true, false},
    {"certtool", "x448", "X448", true, false},
    {"botan", "rsa", "RSA", false, true},
    {"botan", "dsa", "DSA", false, true},
    {"botan", "p256", "EC", false, true},
    {"botan", "ed25519", "ED25519", false, true},
    {"botan", "x25519", "X25519", false, true},
    {"botan", "dhx", "DHX", false, true},
};

struct Form {
    const char *suffix;
    bool priv;
    bool encrypted;
};
constexpr Form kForms[] = {{"ts", true, false}, {"p8", true, false}, {"p8enc", true, true}, {"spki", false, false}};

class Decoder : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// Every form of every key, as PEM and DER, with the input type named and
// guessed: the key of the right type, the private forms all one key (the
// public form its public half), one prompt for an encrypted one and none
// otherwise, and no error left behind.
TEST_F(Decoder, EveryFormOfEveryPeerKeyDecodesToOneKey) {
    for (const KeySet &set : kKeySets) {
        Pkey first;
        for (const Form &form : kForms) {
            if ((std::strcmp(form.suffix, "ts") == 0 && !set.ts) || (form.encrypted && !set.encrypted)) {
                continue;
            }
            for (const char *format : {"pem", "der"}) {
                for (const bool named : {true, false}) {
                    const std::string file = std::string(set.tool) + "_" + set.name + "_" + form.suffix + "." + format;
                    SCOPED_TRACE(file + (named ? " (input type named)" : " (input type guessed)"));
                    const Bytes in = fixture(file);
                    ASSERT_FALSE(in.empty());
                    Prompt prompt;
                    const char *input_type = named ? (std::strcmp(format, "pem") == 0 ? "PEM" : "DER") : nullptr;
                    Decoded d = decode(in, input_type, nullptr, form.priv ? kPair : kPublic, &prompt);
                    EXPECT_EQ(d.ok, 1);
                    ASSERT_NE(d.key, nullptr);
                    EXPECT_EQ(ERR_peek_oldest_code(), 0u) << "a successful read left an error";
                    ERR_clear_all();
                    EXPECT_EQ(EVP_PKEY_has_type_name(d.key.get(), set.type), 1);
                    EXPECT_EQ(prompt.calls, form.encrypted ? 1 : 0);
                    if (first == nullptr) {
                        first = std::move(d.key);
                        continue;
                    }
                    EXPECT_EQ(EVP_PKEY_compare_keys(first.get(), d.key.get()), 1);
                    if (form.priv) {
                        EXPECT_EQ(EVP_PKEY_compare_parameters(first.get(), d.key.get()), 1);
                        uint8_t a[128], b[128];
                        size_t alen = sizeof a, blen = sizeof b;
                        if (EVP_PKEY_get_raw_private_key(first.get(), a, &alen) == 1) {
                            ASSERT_EQ(EVP_PKEY_get_raw_private_key(d.key.get(), b, &blen), 1);
                            EXPECT_EQ(Bytes(a, a + alen), Bytes(b, b + blen));
                        }
                        ERR_clear_all();
                    }
                }
            }
        }
    }
}

// The private key decoded is the private key written: its pairwise check
// passes (the public half matches the private one); an RSA key (whose
// check tests its primes, too slow here) signs what its public key, read
// from the tool's public file, verifies.
TEST_F(Decoder, DecodedPrivateKeysMatchTheirPublicKeys) {
    for (const KeySet &set : kKeySets) {
        const std::string base = std::string(set.tool) + "_" + set.name;
        SCOPED_TRACE(base);
        Decoded d = decode(fixture(base + "_p8.der"), "DER", "PrivateKeyInfo", kPair, nullptr);
        ASSERT_NE(d.key, nullptr);
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_key(nullptr, d.key.get(), nullptr);
        ASSERT_NE(pctx, nullptr);
        if (std::strcmp(set.type, "RSA-PSS") == 0) {
            // Its public half was compared with the public file's above.
        } else if (std::strcmp(set.type, "RSA") != 0) {
            EXPECT_EQ(EVP_PKEY_pairwise_check(pctx), 1);
        } else {
            const uint8_t tbs[32] = {1, 2, 3};
            uint8_t sig[512];
            size_t siglen = sizeof sig;
            ASSERT_EQ(EVP_PKEY_init_sign(pctx), 1);
            ASSERT_EQ(EVP_PKEY_sign(pctx, sig, &siglen, tbs, sizeof tbs), 1);
            Decoded pub = decode(fixture(base + "_spki.der"), "DER", nullptr, kPublic, nullptr);
            ASSERT_NE(pub.key, nullptr);
            EVP_PKEY_CTX *vctx = EVP_PKEY_CTX_new_for_key(nullptr, pub.key.get(), nullptr);
            ASSERT_EQ(EVP_PKEY_init_verify(vctx), 1);
            EXPECT_EQ(EVP_PKEY_verify(vctx, sig, siglen, tbs, sizeof tbs), 1);
            EVP_PKEY_CTX_release(vctx);
        }
        EVP_PKEY_CTX_release(pctx);
        ERR_clear_all();
    }
}

// Named structures: the right one decodes, another finds nothing.
TEST_F(Decoder, TheNamedStructureSelectsTheDecoders) {
    const Bytes p8 = fixture("certtool_p256_p8.der"), spki = fixture("certtool_p256_spki.der");
    EXPECT_NE(decode(p8, "DER", "PrivateKeyInfo", kPair, nullptr).key, nullptr);
    EXPECT_NE(decode(spki, "DER", "SubjectPublicKeyInfo", kPublic, nullptr).key, nullptr);
    ERR_clear_all();
    Decoded wrong = decode(spki, "DER", "PrivateKeyInfo", kPair, nullptr);
    EXPECT_EQ(wrong.ok, 0);
    EXPECT_EQ(wrong.key, nullptr);
    ERR_clear_all();
    // A key type names the key managements and decoders collected.
    EXPECT_NE(decode(spki, "DER", nullptr, kPublic, nullptr, "EC").key, nullptr);
    Decoded other = decode(spki, "DER", nullptr, kPublic, nullptr, "RSA");
    EXPECT_EQ(other.key, nullptr);
    ERR_clear_all();
    // "id-ecPublicKey" collects EC (and SM2).
    EXPECT_NE(decode(spki, "DER", nullptr, kPublic, nullptr, "id-ecPublicKey").key, nullptr);
}

// DH parameters in their own PEM form, and type-specific DER keys.
TEST_F(Decoder, TypeSpecificFormsDecode) {
    Decoded dh = decode(fixture("certtool_dh_params.pem"), "PEM", nullptr, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, nullptr);
    ASSERT_NE(dh.key, nullptr);
    EXPECT_EQ(EVP_PKEY_has_type_name(dh.key.get(), "DH"), 1);
    for (const char *file : {"certtool_rsa_ts.der", "certtool_dsa_ts.der", "certtool_p384_ts.der"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(decode(fixture(file), "DER", "type-specific", kPair, nullptr).key, nullptr);
    }
}

// A wrong passphrase, no passphrase and a refused prompt: no key and the
// decryption's or the passphrase's error, each after one prompt.
TEST_F(Decoder, EncryptedKeysNeedTheirPassphrase) {
    for (const char *file : {"botan_rsa_p8enc.pem", "botan_p256_p8enc.der", "botan_ed25519_p8enc.der"}) {
        SCOPED_TRACE(file);
        const Bytes in = fixture(file);
        Prompt wrong;
        wrong.answer = "not the passphrase";
        Decoded d = decode(in, nullptr, nullptr, kPair, &wrong);
        EXPECT_EQ(d.ok, 0);
        EXPECT_EQ(d.key, nullptr);
        EXPECT_EQ(wrong.calls, 1);
        EXPECT_NE(ERR_peek_oldest_code(), 0u);
        ERR_clear_all();

        Prompt refused;
        refused.answer = std::string(2000, 'x');  // does not fit: the callback refuses
        d = decode(in, nullptr, nullptr, kPair, &refused);
        EXPECT_EQ(d.key, nullptr);
        EXPECT_EQ(refused.calls, 1);
        bool unable = false;
        for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
            unable = unable || (ERR_CODE_LIB(code) == ERR_LIB_PROV &&
                                (ERR_CODE_REASON(code) & 0xFFF) == PROV_R_UNABLE_TO_GET_PASSPHRASE);
        }
        EXPECT_TRUE(unable);
        ERR_clear_all();
    }
}

// certtool's encrypted keys (PBES2 with 600,000 iterations of PBKDF2, a few
// seconds in the host build under the sanitizers, too slow for the
// emulator), as PEM and DER: one prompt each, the key of the plain file.
TEST_F(Decoder, CerttoolsEncryptedKeysDecode) {
#if defined(__powerpc__)
    GTEST_SKIP() << "PBKDF2 with 600,000 iterations: too slow under the emulator";
#else
    const struct {
        const char *file;
        const char *plain;
    } keys[] = {{"certtool_rsa_p8enc.pem", "certtool_rsa_p8.der"},
                {"certtool_p256_p8enc.der", "certtool_p256_p8.der"},
                {"certtool_ed25519_p8enc.pem", "certtool_ed25519_p8.der"}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.file);
        Prompt prompt;
        Decoded d = decode(fixture(k.file), nullptr, nullptr, kPair, &prompt);
        ASSERT_NE(d.key, nullptr);
        EXPECT_EQ(prompt.calls, 1);
        Decoded plain = decode(fixture(k.plain), "DER", nullptr, kPair, nullptr);
        ASSERT_NE(plain.key, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(d.key.get(), plain.key.get()), 1);
    }
#endif
}

// A fixed passphrase works without a prompt; the traditional PEM
// encryption takes it too.
TEST_F(Decoder, AFixedPassphraseIsUsed) {
    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, nullptr, kPair, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(KVRL_DECODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char *>(kPass), 6), 1);
    const Bytes in = fixture("botan_rsa_p8enc.pem");
    BIO *bio = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(KVRL_DECODER_from_bio(ctx.get(), bio), 1);
    BIO_free(bio);
    Pkey key(pk);
    EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), "RSA"), 1);

    // An "EC PRIVATE KEY" block under Proc-Type/DEK-Info.
    Decoded plain = decode(fixture("certtool_p256_ts.der"), "DER", nullptr, kPair, nullptr);
    ASSERT_NE(plain.key, nullptr);
    const Bytes ts = fixture("certtool_p256_ts.der");
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_ASN1_write_bio(
                  [](const void *x, unsigned char **o) -> int {
                      const auto *b = static_cast<const Bytes *>(x);
                      if (o != nullptr) {
                          std::memcpy(*o, b->data(), b->size());
                          *o += b->size();
                      }
                      return static_cast<int>(b->size());
                  },
                  "EC PRIVATE KEY", out, &ts, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char *>(kPass), 6,
                  nullptr, nullptr),
              1);
    BUF_MEM *bm = nullptr;
    BIO_ctrl(out, BIO_C_GET_BUF_MEM, 0, &bm);
    const Bytes pem(bm->data, bm->data + bm->length);
    BIO_free(out);
    Prompt prompt;
    Decoded enc = decode(pem, "PEM", nullptr, kPair, &prompt);
    ASSERT_NE(enc.key, nullptr);
    EXPECT_EQ(prompt.calls, 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(enc.key.get(), plain.key.get()), 1);
}

// Cut input at every length, and bytes that are no key: no key, no crash,
// an error on the queue.
TEST_F(Decoder, TruncatedAndGarbageInputFailsCleanly) {
    for (const char *file : {"certtool_p256_p8.der", "certtool_ed25519_spki.pem", "botan_rsa_p8enc.der"}) {
        const Bytes whole = fixture(file);
        for (size_t len = 0; len < whole.size(); len += (len < 64 ? 1 : 37)) {
            SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(len));
            Bytes cut(whole.begin(), whole.begin() + static_cast<long>(len));
            cut.push_back(0);  // never empty, so the data pointer is good
            cut.pop_back();
            Prompt prompt;
            Decoded d = len == 0 ? Decoded{} : decode(cut, nullptr, nullptr, kPair, &prompt);
            EXPECT_EQ(d.key, nullptr);
            EXPECT_LE(prompt.calls, 1);
            ERR_clear_all();
        }
    }
    const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y', 0x30, 0x03, 0x02, 0x01};
    Decoded d = decode(garbage, "DER", "PrivateKeyInfo", kPair, nullptr);
    EXPECT_EQ(d.ok, 0);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_DECODER);
    EXPECT_EQ(r.reason, kvrl_test::common(ERR_R_UNSUPPORTED));
    EXPECT_EQ(r.data, "No supported data to decode.  Input type: DER, Input structure: PrivateKeyInfo");
    ERR_clear_all();
    d = decode(garbage, "DER", nullptr, kPair, nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().data, "No supported data to decode. Input type: DER");
}

// An empty context says no decoders were found; a frozen one refuses
// changes but takes a passphrase.
TEST_F(Decoder, ContextRules) {
    DecoderCtx empty(KVRL_DECODER_CTX_new());
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(KVRL_DECODER_from_bio(empty.get(), bio), 0);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_DECODER);
    EXPECT_EQ(r.reason, 102);
    EXPECT_NE(r.data.find("No decoders were found."), std::string::npos);
    ERR_clear_all();
    EXPECT_EQ(KVRL_DECODER_from_bio(empty.get(), nullptr), 0);
    ERR_clear_all();

    EVP_PKEY *pk = nullptr;
    DecoderCtx frozen(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, "EC", kPair, nullptr, nullptr));
    ASSERT_NE(frozen, nullptr);
    EXPECT_GT(KVRL_DECODER_CTX_get_num_decoders(frozen.get()), 0);
    EXPECT_EQ(KVRL_DECODER_CTX_set_selection(frozen.get(), kPublic), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED));
    ERR_clear_all();
    EXPECT_EQ(KVRL_DECODER_CTX_set_input_type(frozen.get(), "PEM"), 0);
    EXPECT_EQ(KVRL_DECODER_CTX_add_extra(frozen.get(), nullptr, nullptr), 0);
    ERR_clear_all();
    EXPECT_EQ(KVRL_DECODER_CTX_set_passphrase(frozen.get(), reinterpret_cast<const unsigned char *>("x"), 1), 1);
    // The passphrase setters of a null context are the adapter's setters
    // of a null record.
    const std::function<int()> setters[] = {
        [] { return KVRL_DECODER_CTX_set_passphrase(nullptr, reinterpret_cast<const unsigned char *>("x"), 1); },
        [] { return KVRL_DECODER_CTX_set_pem_password_cb(nullptr, PEM_def_callback, nullptr); },
        [] { return KVRL_DECODER_CTX_set_passphrase_ui(nullptr, UI_null(), nullptr); },
        [] {
            return KVRL_DECODER_CTX_set_passphrase_cb(
                nullptr, [](char *, size_t, size_t *, const KVRL_PARAM *, void *) { return 0; }, nullptr);
        }};
    for (const auto &set : setters) {
        ERR_clear_all();
        EXPECT_EQ(set(), 0);
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(e.lib, ERR_LIB_CRYPTO);
        EXPECT_EQ(e.reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    }
    ERR_clear_all();
    // The key context's construct callback is the library's.
    EXPECT_NE(KVRL_DECODER_CTX_get_construct(frozen.get()), nullptr);
    BIO_free(bio);

    // A key type nothing offers gives a context without decoders.
    DecoderCtx none(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, "NO-SUCH-TYPE", kPair, nullptr, nullptr));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(KVRL_DECODER_CTX_get_num_decoders(none.get()), 0);
}

// Fetching decoders by name: the same record twice, an unknown name with
// its message, the properties and the names.
TEST_F(Decoder, FetchByName) {
    KVRL_DECODER *a = KVRL_DECODER_fetch(nullptr, "RSA", "structure=SubjectPublicKeyInfo");
    ASSERT_NE(a, nullptr);
    KVRL_DECODER *b = KVRL_DECODER_fetch(nullptr, "rsaEncryption", "structure=SubjectPublicKeyInfo");
    EXPECT_EQ(a, b);
    EXPECT_EQ(KVRL_DECODER_is_a(a, "1.2.840.113549.1.1.1"), 1);
    EXPECT_EQ(KVRL_DECODER_is_a(a, "EC"), 0);
    EXPECT_STREQ(KVRL_DECODER_get0_description(a), "SPKItoRSA-DER");
    EXPECT_NE(std::strstr(KVRL_DECODER_get0_properties(a), "input=der"), nullptr);
    KVRL_DECODER_free(b);
    KVRL_DECODER_free(a);
    EXPECT_EQ(KVRL_DECODER_fetch(nullptr, "NO-SUCH-DECODER", nullptr), nullptr);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_DECODER);
    EXPECT_EQ(r.reason, kvrl_test::common(ERR_R_UNSUPPORTED));
    EXPECT_NE(r.data.find("Name (NO-SUCH-DECODER : 0), Properties (<null>)"), std::string::npos) << r.data;
    ERR_clear_all();
    int count = 0;
    KVRL_DECODER_do_all_provided(
        nullptr, [](KVRL_DECODER *, void *arg) { ++*static_cast<int *>(arg); }, &count);
    EXPECT_GE(count, 56);  // the default provider's rows
}

// A decoder the store holds is the store's: up-ref and free count nothing
// on it, so frees beyond the fetches leave it usable, for the next fetch
// (the same record) as for its holder.
TEST_F(Decoder, AStoreHeldDecoderIsNotCounted) {
    KVRL_DECODER *a = KVRL_DECODER_fetch(nullptr, "EC", "structure=SubjectPublicKeyInfo");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(KVRL_DECODER_up_ref(a), 1);
    for (int i = 0; i < 4; ++i) {
        KVRL_DECODER_free(a);
    }
    EXPECT_STREQ(KVRL_DECODER_get0_name(a), "EC");
    KVRL_DECODER *b = KVRL_DECODER_fetch(nullptr, "EC", "structure=SubjectPublicKeyInfo");
    EXPECT_EQ(b, a);
    EXPECT_EQ(KVRL_DECODER_is_a(b, "id-ecPublicKey"), 1);
}

// Two objects one after the other: from_data reads the first and leaves
// pointer and length at the second.
TEST_F(Decoder, FromDataAdvancesPastWhatWasRead) {
    const Bytes a = fixture("certtool_ed25519_spki.der"), b = fixture("certtool_p256_spki.der");
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, nullptr, kPublic, nullptr, nullptr));
    const unsigned char *p = both.data();
    size_t len = both.size();
    ASSERT_EQ(KVRL_DECODER_from_data(ctx.get(), &p, &len), 1);
    Pkey first(pk);
    EXPECT_EQ(EVP_PKEY_has_type_name(first.get(), "ED25519"), 1);
    EXPECT_EQ(p, both.data() + a.size());
    EXPECT_EQ(len, b.size());
}

// PEM keys one after another in one BIO: each read through the chain
// takes one block and leaves the next where it was, whether the reader
// takes a memory BIO's bytes in place (plain memory BIO, the data call) or
// reads it a line at a time (a BIO with a callback).
long pass_through(BIO *, int, const char *, size_t, int, long, int ret, size_t *) { return ret; }

TEST_F(Decoder, PemKeysInOneBioAreReadOneAtATime) {
    const Bytes rsa = fixture("certtool_rsa_spki.pem"), p256 = fixture("certtool_p256_p8.pem");
    Bytes both = rsa;
    both.insert(both.end(), p256.begin(), p256.end());
    for (const bool callback : {false, true}) {
        SCOPED_TRACE(callback ? "line by line" : "in place");
        BIO *b = BIO_new_mem_buf(both.data(), static_cast<int>(both.size()));
        ASSERT_NE(b, nullptr);
        if (callback) {
            BIO_set_op_callback(b, pass_through);
        }
        for (const char *type : {"RSA", "EC"}) {
            EVP_PKEY *pk = nullptr;
            DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, nullptr, 0, nullptr, nullptr));
            ASSERT_EQ(KVRL_DECODER_from_bio(ctx.get(), b), 1) << type;
            Pkey key(pk);
            EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), type), 1);
            EXPECT_EQ(ERR_peek_oldest_code(), 0u);
            if (std::strcmp(type, "RSA") == 0) {
                char *rest = nullptr;
                EXPECT_EQ(BIO_ctrl(b, BIO_C_INFO, 0, &rest), static_cast<long>(p256.size()));
                EXPECT_EQ(rest, reinterpret_cast<char *>(both.data() + rsa.size()));
            }
        }
        EVP_PKEY *pk = nullptr;
        DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(KVRL_DECODER_from_bio(ctx.get(), b), 0);
        EXPECT_EQ(pk, nullptr);
        ERR_clear_all();
        BIO_free(b);
    }
    // The data call reports the same place.
    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "PEM", nullptr, nullptr, 0, nullptr, nullptr));
    const unsigned char *p = both.data();
    size_t len = both.size();
    ASSERT_EQ(KVRL_DECODER_from_data(ctx.get(), &p, &len), 1);
    Pkey first(pk);
    EXPECT_EQ(EVP_PKEY_has_type_name(first.get(), "RSA"), 1);
    EXPECT_EQ(p, both.data() + rsa.size());
    EXPECT_EQ(len, p256.size());
}

// One template per combination of the five values; a flush makes the next
// call build a new one, and a copy made before it still decodes.
TEST_F(Decoder, TemplatesAreCachedAndCopiesOutliveAFlush) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    auto *cache = static_cast<void *>(KVRL_LIB_CTX_get_data(libctx, KVRL_LIB_CTX_DECODER_CACHE_INDEX));
    ASSERT_NE(cache, nullptr);
    EVP_PKEY *pk = nullptr;
    DecoderCtx a(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, "EC", kPair, libctx, "provider=default"));
    ASSERT_NE(a, nullptr);
    DecoderCtx b(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, "EC", kPair, libctx, "provider=default"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(KVRL_DECODER_CTX_get_num_decoders(a.get()), KVRL_DECODER_CTX_get_num_decoders(b.get()));
    EXPECT_EQ(kvrl_decoder_cache_flush(libctx), 1);
    const Bytes in = fixture("certtool_p256_p8.der");
    const unsigned char *p = in.data();
    size_t len = in.size();
    EXPECT_EQ(KVRL_DECODER_from_data(b.get(), &p, &len), 1);  // a copy outlives the flush of its template
    Pkey key(pk);
    EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), "EC"), 1);
    // A mandatory property no decoder has: no decoders.
    DecoderCtx none(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", nullptr, "EC", kPair, libctx, "provider=nowhere"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(KVRL_DECODER_CTX_get_num_decoders(none.get()), 0);
    a.reset();
    b.reset();
    none.reset();
    key.reset();
    KVRL_LIB_CTX_free(libctx);
    ERR_clear_all();
}

// Decoders of the base provider (preferred by the query) hand their key to
// the default provider's key management by export and import; a query that
// demands the base provider finds no key management for the key.
TEST_F(Decoder, AKeyOfAnotherProvidersDecoderIsImported) {
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    KVRL_PROVIDER *def = KVRL_PROVIDER_activate_by_name(libctx, "default");
    KVRL_PROVIDER *base = KVRL_PROVIDER_activate_by_name(libctx, "base");
    ASSERT_NE(def, nullptr);
    ASSERT_NE(base, nullptr);
    for (const char *file : {"certtool_rsa_p8.pem", "certtool_p256_spki.der", "certtool_x25519_p8.der"}) {
        SCOPED_TRACE(file);
        const bool pub = std::strstr(file, "spki") != nullptr;
        Decoded d = decode(fixture(file), nullptr, nullptr, pub ? kPublicWithParams : kPair, nullptr, nullptr, libctx,
                           "?provider=base");
        ASSERT_NE(d.key, nullptr);
        EXPECT_STREQ(KVRL_PROVIDER_get0_name(EVP_PKEY_get0_key_provider(d.key.get())), "default");
        Decoded same =
            decode(fixture(file), nullptr, nullptr, pub ? kPublicWithParams : kPair, nullptr, nullptr, libctx);
        Decoded demanded = decode(fixture(file), nullptr, nullptr, pub ? kPublicWithParams : kPair, nullptr, nullptr,
                                  libctx, "provider=base");
        EXPECT_EQ(demanded.key, nullptr);
        ERR_clear_all();
        ASSERT_NE(same.key, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(d.key.get(), same.key.get()), 1);
        // A guessing read (selection 0) imports every part of the key.
        Decoded guessed = decode(fixture(file), nullptr, nullptr, 0, nullptr, nullptr, libctx, "?provider=base");
        ASSERT_NE(guessed.key, nullptr);
        EXPECT_STREQ(KVRL_PROVIDER_get0_name(EVP_PKEY_get0_key_provider(guessed.key.get())), "default");
        EXPECT_EQ(EVP_PKEY_compare_keys(guessed.key.get(), same.key.get()), 1);
        if (!pub) {
            EXPECT_GT(i2d_PrivateKey(guessed.key.get(), nullptr), 0);
        }
    }
    KVRL_PROVIDER_release(base);
    KVRL_PROVIDER_release(def);
    KVRL_LIB_CTX_free(libctx);
    ERR_clear_all();
}

// A decoded SubjectPublicKeyInfo record holds its key; d2i_PUBKEY gives
// it.  A record of an algorithm nobody knows decodes with no key and no
// error left.
TEST_F(Decoder, PublicKeyRecordsHoldTheirKey) {
    for (const KeySet &set : kKeySets) {
        const std::string file = std::string(set.tool) + "_" + set.name + "_spki.der";
        SCOPED_TRACE(file);
        const Bytes der = fixture(file);
        const unsigned char *p = der.data();
        X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        EVP_PKEY *held = X509_PUBKEY_get0(pub);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(EVP_PKEY_has_type_name(held, set.type), 1);
        p = der.data();
        Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(p, der.data() + der.size());
        EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), held), 1);
        X509_PUBKEY_free(pub);
    }
    const Bytes unknown = {0x30, 0x0d, 0x30, 0x05, 0x06, 0x03, 0x2a, 0x03, 0x04, 0x03, 0x04, 0x00, 0x01, 0x02, 0x03};
    const unsigned char *p = unknown.data();
    X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(unknown.size()));
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(X509_PUBKEY_get0(pub), nullptr);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_EVP);
    EXPECT_EQ(r.reason, EVP_R_DECODE_ERROR);
    ERR_clear_all();
    X509_PUBKEY_free(pub);
    p = unknown.data();
    EXPECT_EQ(d2i_PUBKEY(nullptr, &p, static_cast<long>(unknown.size())), nullptr);
    EXPECT_EQ(p, unknown.data());
}

// The same bytes with the outermost length in a BER long form of four
// octets, which the key decoders leave to the template decoder; input that
// does not start with a short-form SEQUENCE header is returned as it is.
Bytes with_long_outer_length(const Bytes &der) {
    if (der.size() < 2 || der[0] != 0x30 || der[1] == 0x80) {
        return der;
    }
    size_t n = der[1], header = 2;
    if (n > 0x80) {
        const size_t octets = n & 0x7F;
        if (octets > 4 || der.size() < 2 + octets) {
            return der;
        }
        n = 0;
        for (size_t i = 0; i < octets; ++i) {
            n = n << 8 | der[2 + i];
        }
        header += octets;
    }
    Bytes out = {0x30,
                 0x84,
                 static_cast<uint8_t>(n >> 24),
                 static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8),
                 static_cast<uint8_t>(n)};
    out.insert(out.end(), der.begin() + static_cast<long>(header), der.end());
    return out;
}

Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out = {tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(content.size() >> 8), static_cast<uint8_t>(content.size())});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A SubjectPublicKeyInfo in DER and the same key with a BER outer length
// give the same key, or both none, for
// Wycheproof's public keys (P-256 and P-384 with explicit curves,
// compressed points, points off the curve, broken encodings; RSA of 2048,
// 3072 and 8192 bits; RSA-PSS with parameters), the tools' keys, and RSA
// keys of 2047 and 1025 bits.
TEST_F(Decoder, SpkiInDerAndBerGiveOneKey) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const char *file : {"ecdh_secp256r1_test", "ecdh_secp384r1_test"}) {
        const kvrl_test::Json doc =
            kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file + ".json"));
        for (const kvrl_test::Json &g : doc["testGroups"].array()) {
            for (const kvrl_test::Json &t : g["tests"].array()) {
                inputs.emplace_back(std::string(file) + " tcId " + std::to_string(t["tcId"].integer()),
                                    t.hex("public"));
            }
        }
    }
    for (const char *file : {"rsa_signature_2048_sha256_test", "rsa_signature_3072_sha256_test",
                             "rsa_signature_8192_sha256_test", "rsa_pss_2048_sha256_mgf1_32_params_test"}) {
        const kvrl_test::Json doc =
            kvrl_test::Json::parse_file(kvrl_test::vector_path(std::string("wycheproof/") + file + ".json"));
        for (const kvrl_test::Json &g : doc["testGroups"].array()) {
            inputs.emplace_back(file, g.hex("publicKeyDer"));
        }
    }
    for (const KeySet &set : kKeySets) {
        inputs.emplace_back(std::string(set.tool) + " " + set.name,
                            fixture(std::string(set.tool) + "_" + set.name + "_spki.der"));
    }
    // RSA keys of odd sizes: certtool's modulus shifted right (an odd
    // number either way), exponent 65537.
    {
        const Bytes der = fixture("certtool_rsa_spki.der");
        const unsigned char *p = der.data();
        Pkey rsa(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(rsa, nullptr);
        BIGNUM *n = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bignum_param(rsa.get(), "n", &n), 1);
        for (const int bits : {2047, 1025}) {
            BIGNUM *m = BN_new();
            ASSERT_EQ(BN_rshift(m, n, BN_num_bits(n) - bits), 1);
            ASSERT_EQ(BN_set_bit(m, 0), 1);
            Bytes mod(static_cast<size_t>(BN_num_bytes(m)) + 1, 0);
            BN_bn2bin(m, mod.data() + 1);
            BN_free(m);
            Bytes key = tlv(0x02, mod);
            const Bytes e = tlv(0x02, {0x01, 0x00, 0x01});
            key.insert(key.end(), e.begin(), e.end());
            Bytes bits_content = {0x00};
            const Bytes seq = tlv(0x30, key);
            bits_content.insert(bits_content.end(), seq.begin(), seq.end());
            Bytes spki = kvrl_test::from_hex("300d06092a864886f70d0101010500");
            const Bytes bitstring = tlv(0x03, bits_content);
            spki.insert(spki.end(), bitstring.begin(), bitstring.end());
            inputs.emplace_back("RSA of " + std::to_string(bits) + " bits", tlv(0x30, spki));
        }
        BN_free(n);
    }
    int decoded = 0;
    for (const auto &[what, der] : inputs) {
        SCOPED_TRACE(what);
        const Bytes ber = with_long_outer_length(der);
        const Decoded fast = decode(der, "DER", "SubjectPublicKeyInfo", kPublicWithParams, nullptr);
        ERR_clear_all();
        const Decoded slow = decode(ber, "DER", "SubjectPublicKeyInfo", kPublicWithParams, nullptr);
        ERR_clear_all();
        EXPECT_EQ(fast.ok, slow.ok);
        ASSERT_EQ(fast.key == nullptr, slow.key == nullptr);
        if (fast.key != nullptr) {
            ++decoded;
            EXPECT_EQ(EVP_PKEY_compare_keys(fast.key.get(), slow.key.get()), 1);
            EXPECT_EQ(EVP_PKEY_compare_parameters(fast.key.get(), slow.key.get()), 1);
            ERR_clear_all();
        }
    }
    EXPECT_GT(decoded, 0);
}

// The private part of a key as bytes: raw for the Edwards and Montgomery
// keys, else the number a key type calls "priv" or "d"; empty when none.
Bytes private_part(const EVP_PKEY *key) {
    uint8_t raw[128];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_private_key(key, raw, &len) == 1) {
        return Bytes(raw, raw + len);
    }
    ERR_clear_all();
    for (const char *name : {"priv", "d"}) {
        BIGNUM *bn = nullptr;
        if (EVP_PKEY_get_bignum_param(key, name, &bn) == 1) {
            Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
            BN_bn2bin(bn, out.data());
            BN_clear_free(bn);
            return out;
        }
        ERR_clear_all();
    }
    return {};
}

// A PrivateKeyInfo in DER and with a BER outer length give the same key,
// its private part included,
// for every tool's key (RSA, RSA-PSS, DSA, P-256, P-384, P-521, Ed25519,
// Ed448, X25519, X448, DHX), with the structure named and guessed, and
// both refuse the same broken ones.
TEST_F(Decoder, Pkcs8InDerAndBerGiveOneKey) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const KeySet &set : kKeySets) {
        const std::string file = std::string(set.tool) + "_" + set.name + "_p8.der";
        const Bytes der = fixture(file);
        inputs.emplace_back(file, der);
        // The key's bytes cut short inside its OCTET STRING.
        Bytes cut = der;
        cut.resize(der.size() - 1);
        inputs.emplace_back(file + " cut", cut);
    }
    // An RSA key under a signature algorithm's identifier: no key type's.
    inputs.emplace_back("RSA key under another identifier", [] {
        Bytes der = fixture("certtool_rsa_p8.der");
        const Bytes rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
        const auto at = std::search(der.begin(), der.end(), rsa.begin(), rsa.end());
        if (at != der.end()) {
            *(at + 8) = 0x02;  // 1.2.840.113549.1.1.2, a signature algorithm
        }
        return der;
    }());
    int decoded = 0;
    for (const auto &[what, der] : inputs) {
        for (const char *structure : {static_cast<const char *>(nullptr), "PrivateKeyInfo"}) {
            SCOPED_TRACE(what + (structure != nullptr ? " as PrivateKeyInfo" : ""));
            const Bytes ber = with_long_outer_length(der);
            const Decoded fast = decode(der, "DER", structure, kPair, nullptr);
            ERR_clear_all();
            const Decoded slow = decode(ber, "DER", structure, kPair, nullptr);
            ERR_clear_all();
            EXPECT_EQ(fast.ok, slow.ok);
            ASSERT_EQ(fast.key == nullptr, slow.key == nullptr);
            if (fast.key != nullptr) {
                ++decoded;
                EXPECT_EQ(EVP_PKEY_compare_keys(fast.key.get(), slow.key.get()), 1);
                EXPECT_EQ(EVP_PKEY_compare_parameters(fast.key.get(), slow.key.get()), 1);
                const Bytes priv = private_part(fast.key.get());
                EXPECT_FALSE(priv.empty());
                EXPECT_EQ(priv, private_part(slow.key.get()));
                ERR_clear_all();
            }
        }
    }
    EXPECT_GT(decoded, 0);
}

// Private keys from DER: PrivateKeyInfo of any type, the types' own forms
// by type and guessed, the cursor advanced past the key.
TEST_F(Decoder, PrivateKeysFromDer) {
    for (const KeySet &set : kKeySets) {
        const std::string file = std::string(set.tool) + "_" + set.name + "_p8.der";
        SCOPED_TRACE(file);
        const Bytes der = fixture(file);
        const unsigned char *p = der.data();
        Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), set.type), 1);
        EXPECT_EQ(p, der.data() + der.size());
    }
    const struct {
        const char *file;
        int type;
        const char *name;
    } own[] = {{"certtool_rsa_ts.der", EVP_PKEY_RSA, "RSA"},
               {"certtool_dsa_ts.der", EVP_PKEY_DSA, "DSA"},
               {"certtool_p256_ts.der", EVP_PKEY_EC, "EC"}};
    for (const auto &o : own) {
        SCOPED_TRACE(o.file);
        const Bytes der = fixture(o.file);
        const unsigned char *p = der.data();
        EVP_PKEY *cell = nullptr;
        Pkey key(d2i_PrivateKey(o.type, &cell, &p, static_cast<long>(der.size())));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(cell, key.get());
        EXPECT_EQ(EVP_PKEY_has_type_name(key.get(), o.name), 1);
        p = der.data();
        Pkey guessed(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(guessed, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(guessed.get(), key.get()), 1);
    }
    // A public key is no private key.
    const Bytes spki = fixture("certtool_p256_spki.der");
    const unsigned char *p = spki.data();
    EXPECT_EQ(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(spki.size())), nullptr);
    EXPECT_EQ(p, spki.data());
    ERR_clear_all();
}

// SLH-DSA keys in PrivateKeyInfo and SubjectPublicKeyInfo (no
// AlgorithmIdentifier parameters) decode to the key they hold; a NULL
// parameter or one byte more gives no key.
TEST_F(Decoder, SlhDsaKeysDecodeFromTheirBareForms) {
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_for_name(nullptr, "SLH-DSA-SHA2-128f", nullptr);
    ASSERT_NE(gen, nullptr);
    ASSERT_EQ(EVP_PKEY_init_keygen(gen), 1);
    EVP_PKEY *made = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(gen, &made), 1);
    EVP_PKEY_CTX_release(gen);
    Pkey key(made);
    uint8_t pub[32], priv[64];
    size_t publen = sizeof pub, privlen = sizeof priv;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &publen), 1);
    ASSERT_EQ(EVP_PKEY_get_raw_private_key(key.get(), priv, &privlen), 1);
    const Bytes oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x15};
    Bytes spki = {0x30, 0x30, 0x30, 0x0b};
    spki.insert(spki.end(), oid.begin(), oid.end());
    spki.insert(spki.end(), {0x03, 0x21, 0x00});
    spki.insert(spki.end(), pub, pub + publen);
    Bytes p8 = {0x30, 0x52, 0x02, 0x01, 0x00, 0x30, 0x0b};
    p8.insert(p8.end(), oid.begin(), oid.end());
    p8.insert(p8.end(), {0x04, 0x40});
    p8.insert(p8.end(), priv, priv + privlen);
    Decoded pubkey = decode(spki, "DER", "SubjectPublicKeyInfo", kPublic, nullptr);
    ASSERT_NE(pubkey.key, nullptr);
    EXPECT_EQ(EVP_PKEY_has_type_name(pubkey.key.get(), "SLH-DSA-SHA2-128f"), 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(pubkey.key.get(), key.get()), 1);
    Decoded privkey = decode(p8, "DER", "PrivateKeyInfo", kPair, nullptr);
    ASSERT_NE(privkey.key, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(privkey.key.get(), key.get()), 1);
    ERR_clear_all();

    // SPKItoDER names the key by its algorithm; the SLH-DSA reader refuses
    // a NULL parameter and a longer encoding (its "bad encoding" is one of a
    // guess, which the chain drops).
    Bytes with_null = {0x30, 0x32, 0x30, 0x0d};
    with_null.insert(with_null.end(), oid.begin(), oid.end());
    with_null.insert(with_null.end(), {0x05, 0x00, 0x03, 0x21, 0x00});
    with_null.insert(with_null.end(), pub, pub + publen);
    Bytes longer = {0x30, 0x31, 0x30, 0x0b};
    longer.insert(longer.end(), oid.begin(), oid.end());
    longer.insert(longer.end(), {0x03, 0x22, 0x00});
    longer.insert(longer.end(), pub, pub + publen);
    longer.push_back(0);
    for (const Bytes *bad : {&with_null, &longer}) {
        Decoded d = decode(*bad, "DER", "SubjectPublicKeyInfo", kPublic, nullptr);
        EXPECT_EQ(d.key, nullptr);
        EXPECT_NE(ERR_peek_oldest_code(), 0u);
        ERR_clear_all();
    }
    // Parameters in a PrivateKeyInfo are refused.
    Bytes p8_null = {0x30, 0x54, 0x02, 0x01, 0x00, 0x30, 0x0d};
    p8_null.insert(p8_null.end(), oid.begin(), oid.end());
    p8_null.insert(p8_null.end(), {0x05, 0x00, 0x04, 0x40});
    p8_null.insert(p8_null.end(), priv, priv + privlen);
    EXPECT_EQ(decode(p8_null, "DER", "PrivateKeyInfo", kPair, nullptr).key, nullptr);
    ERR_clear_all();
}

// ML-KEM and ML-DSA keys in the seed-only PrivateKeyInfo form and in
// SubjectPublicKeyInfo decode through the chain to the key they came from;
// the key type is named by the structure's algorithm.
TEST_F(Decoder, MlKemAndMlDsaKeysDecode) {
    const struct {
        const char *name;
        uint8_t oid_last;  // under 2.16.840.1.101.3.4.<arc>
        uint8_t arc;
        const char *spki_prefix;
    } sets[] = {
        {"ML-KEM-768", 0x02, 0x04, "308204b2300b0609608648016503040402038204a100"},
        {"ML-DSA-44", 0x11, 0x03, "30820532300b06096086480165030403110382052100"},
    };
    for (const auto &s : sets) {
        SCOPED_TRACE(s.name);
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_for_name(nullptr, s.name, nullptr);
        ASSERT_NE(gen, nullptr);
        ASSERT_EQ(EVP_PKEY_init_keygen(gen), 1);
        EVP_PKEY *made = nullptr;
        ASSERT_EQ(EVP_PKEY_generate(gen, &made), 1);
        EVP_PKEY_CTX_release(gen);
        Pkey key(made);
        uint8_t seed[64];
        size_t seedlen = 0;
        ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "seed", seed, sizeof seed, &seedlen), 1);
        Bytes pub(2000);
        size_t publen = 0;
        ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "pub", pub.data(), pub.size(), &publen), 1);
        pub.resize(publen);

        const Bytes alg = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, s.arc, s.oid_last};
        const auto n = static_cast<uint8_t>(seedlen);
        Bytes p8 = {0x30, static_cast<uint8_t>(3 + alg.size() + 4 + n), 0x02, 0x01, 0x00};
        p8.insert(p8.end(), alg.begin(), alg.end());
        p8.insert(p8.end(), {0x04, static_cast<uint8_t>(n + 2), 0x80, n});
        p8.insert(p8.end(), seed, seed + seedlen);
        Decoded privkey = decode(p8, "DER", "PrivateKeyInfo", kPair, nullptr);
        ASSERT_NE(privkey.key, nullptr);
        EXPECT_EQ(EVP_PKEY_has_type_name(privkey.key.get(), s.name), 1);
        EXPECT_EQ(EVP_PKEY_compare_keys(privkey.key.get(), key.get()), 1);
        // Guessed input type and structure too.
        Decoded guessed = decode(p8, nullptr, nullptr, kPair, nullptr);
        ASSERT_NE(guessed.key, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(guessed.key.get(), key.get()), 1);

        Bytes spki;
        for (size_t i = 0; s.spki_prefix[i] != '\0'; i += 2) {
            spki.push_back(static_cast<uint8_t>(std::stoi(std::string(s.spki_prefix + i, 2), nullptr, 16)));
        }
        spki.insert(spki.end(), pub.begin(), pub.end());
        Decoded pubkey = decode(spki, "DER", "SubjectPublicKeyInfo", kPublic, nullptr);
        ASSERT_NE(pubkey.key, nullptr);
        EXPECT_EQ(EVP_PKEY_compare_keys(pubkey.key.get(), key.get()), 1);
        // One byte short is no key.
        spki.pop_back();
        EXPECT_EQ(decode(spki, "DER", "SubjectPublicKeyInfo", kPublic, nullptr).key, nullptr);
        ERR_clear_all();
    }
}

// An ML-KEM private key whose seed is not the one its expanded key came
// from: the decoder recognises it, the key management's load refuses it,
// and the context records the refusal; the caller's pointer stays null.
TEST_F(Decoder, AKeyTheKeyManagementRefusesSetsTheHardError) {
    auto generate = [] {
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_for_name(nullptr, "ML-KEM-768", nullptr);
        EVP_PKEY *made = nullptr;
        if (gen == nullptr || EVP_PKEY_init_keygen(gen) != 1 || EVP_PKEY_generate(gen, &made) != 1) {
            ADD_FAILURE() << "no ML-KEM-768 key";
        }
        EVP_PKEY_CTX_release(gen);
        return Pkey(made);
    };
    auto seed_of = [](EVP_PKEY *key) {
        Bytes seed(64);
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_get_octets_param(key, "seed", seed.data(), seed.size(), &len), 1);
        seed.resize(len);
        return seed;
    };
    Pkey a = generate(), b = generate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    unsigned char *der = nullptr;
    const int len = i2d_PrivateKey(b.get(), &der);
    ASSERT_GT(len, 0);
    Bytes p8(der, der + len);
    KOVREL_free(der);
    const Bytes seed_a = seed_of(a.get()), seed_b = seed_of(b.get());
    auto at = std::search(p8.begin(), p8.end(), seed_b.begin(), seed_b.end());
    ASSERT_NE(at, p8.end()) << "the encoding holds the seed";
    std::copy(seed_a.begin(), seed_a.end(), at);

    EVP_PKEY *pk = nullptr;
    DecoderCtx ctx(KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", "PrivateKeyInfo", nullptr, kPair, nullptr, nullptr));
    ASSERT_NE(ctx, nullptr);
    const unsigned char *p = p8.data();
    size_t left = p8.size();
    EXPECT_EQ(KVRL_DECODER_from_data(ctx.get(), &p, &left), 0);
    EXPECT_EQ(pk, nullptr);
    EXPECT_EQ(kvrl_decoder_ctx_get_harderr(ctx.get()), 1);
    ERR_clear_all();
}

}  // namespace
