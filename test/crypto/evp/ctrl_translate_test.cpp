// The translation of legacy controls into parameters, over the recording
// provider: each numbered and string control lands on its parameter with
// the right type and value, read-back controls answer from the provider,
// parameters walk back through controls, and legacy keys answer parameter
// requests from their key records.
#include "test/crypto/evp/recording_provider.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/evp.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/evp_pkey_ctrl.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/rsa.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace rec = kvrl_test::recorder;
using kvrl_test::oldest_error;

// Lets a unique_ptr own a key context, so it is released on every way out of a test, a failed
// ASSERT included. unique_ptr never calls its deleter for null, so the empty Ctx that context()
// returns on failure is harmless.
struct CtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_release(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The operation context() initialises. sign and derive start from a generated key and so need two
// contexts; keygen and paramgen need only the one made from the type name.
enum class Op { sign, derive, keygen, paramgen };

// Feeds the trace text of the table tests. The default branch stands for paramgen, so an
// enumerator added without a case of its own would be reported as paramgen.
const char *op_name(Op op) {
    switch (op) {
    case Op::sign:
        return "sign";
    case Op::derive:
        return "derive";
    case Op::keygen:
        return "keygen";
    default:
        return "paramgen";
    }
}

// The function the oldest error names; the queue is emptied.
std::string refused_by() {
    // Stays null when the queue is empty, and the result is then the empty string, which matches
    // none of the function names the tests expect.
    const char *func = nullptr;
    // Peeking at the oldest entry gives the function that refused first, not a caller that added
    // its own error afterwards. The entry stays in the queue until the clear below.
    const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
    // The name is copied into a string before the queue is cleared, so the result does not depend
    // on the queue's storage. A test that also wants the reason or the data has to read them
    // before calling this, because nothing is left afterwards.
    std::string by = code != 0 && func != nullptr ? func : "";
    ERR_clear_all();
    return by;
}

// Gives the reason of the oldest error and leaves an empty queue for the next check. A result of 0
// means nothing was raised, which is how the tests assert that a call was silent as well as
// successful. The error's data must be read beforehand.
int reason_and_clear() {
    const int r = oldest_error().reason;
    ERR_clear_all();
    return r;
}

// Gives each test its own library context with the recording provider active in it. The tests act
// on a key context from context() and then look through record() at what reached the provider, so
// both directions of the translation can be checked without real cryptography.
class CtrlTranslateTest : public kvrl_test::OpenerTest {
  protected:
    // The steps depend on each other: the provider is added to the library context before it can
    // be activated there by name. A failed ASSERT skips the test body, but TearDown still runs.
    void SetUp() override {
        libctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(nullptr, libctx_);
        ASSERT_TRUE(rec::add_provider(libctx_));
        prov_ = KVRL_PROVIDER_activate_by_name(libctx_, rec::kProvider);
        ASSERT_NE(nullptr, prov_);
        // This variable belongs to the recorder's namespace, not to the fixture, so it outlives a
        // test. It is reset at both ends because a test may finish with it set, as the refusal
        // test does with "bits".
        rec::hidden = nullptr;
        // Drops whatever the setup raised. The tests look at the oldest error, so a leftover entry
        // would be taken for the result of the call under test.
        ERR_clear_all();
    }
    // Runs after the test body's locals are gone, so the Ctx objects have already been released
    // when the provider and then the library context go.
    void TearDown() override {
        rec::hidden = nullptr;
        KVRL_PROVIDER_release(prov_);
        KVRL_LIB_CTX_free(libctx_);
        ERR_clear_all();
    }

    // A context of the key type in the operation, with its provider side.
    Ctx context(const char *type, Op op) {
        // A context made from the type name alone has no key. It is the final result for the two
        // generating operations and only a tool for making a key for the others.
        Ctx c(EVP_PKEY_CTX_new_for_name(libctx_, type, rec::kQuery));
        if (c == nullptr) {
            return nullptr;
        }
        // On success ownership moves to the caller. On failure c keeps the context and releases it
        // on return, and the caller sees an empty Ctx, which its ASSERT_NE turns into a test
        // failure.
        if (op == Op::keygen) {
            return EVP_PKEY_init_keygen(c.get()) == 1 ? std::move(c) : nullptr;
        }
        if (op == Op::paramgen) {
            return EVP_PKEY_init_paramgen(c.get()) == 1 ? std::move(c) : nullptr;
        }
        // Signing and derivation need a key, so the named context first generates one. What the
        // generation recorded belongs to that first context, so the context returned below starts
        // with a record of its own.
        EVP_PKEY *key = nullptr;
        if (EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_generate(c.get(), &key) != 1) {
            ADD_FAILURE() << "keygen reason " << oldest_error().reason;
            return nullptr;
        }
        // The second context is built around the generated key, and c is released when the
        // function returns.
        Ctx k(EVP_PKEY_CTX_new_for_key(libctx_, key, rec::kQuery));
        // Drops the local reference at once, on success and failure alike. The context goes on
        // using the key, so this relies on it holding a reference of its own.
        EVP_PKEY_release(key);
        // Anything other than sign can only be derive here, because keygen and paramgen have
        // returned above.
        const int r = op == Op::sign ? EVP_PKEY_init_sign(k.get()) : EVP_PKEY_derive_init_noparams(k.get());
        if (r != 1) {
            // The reason and data are printed while they are still in the queue; the caller's own
            // assertion would only say that the context is null.
            ADD_FAILURE() << "init " << r << " reason " << oldest_error().reason << " " << oldest_error().data;
        }
        return r == 1 ? std::move(k) : nullptr;
    }

    // Finds the provider's side of a context, which the context keeps as an untyped pointer:
    // algctx when it is set, genctx otherwise. The cast holds only for contexts whose operation
    // was initialised on the recording provider, and the reference lives no longer than the
    // context.
    static rec::Record &record(EVP_PKEY_CTX *c) {
        return *static_cast<rec::Record *>(c->algctx != nullptr ? c->algctx : c->genctx);
    }

    // Puts a value on the provider as a parameter of its own.
    static void store_text(EVP_PKEY_CTX *c, const char *key, const char *text) {
        // Stores the text directly, without a control, so that a test of a reading control does
        // not depend on the setting one. The size 0 leaves the length to the terminator. The cast
        // only satisfies the mutable pointer of the parameter.
        KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string(key, const_cast<char *>(text), 0), KVRL_PARAM_make_end()};
        // ASSERT leaves only this helper, not the test that called it. The failure is still
        // recorded, but the caller goes on with its next line.
        ASSERT_EQ(1, EVP_PKEY_CTX_apply_params(c, p));
    }

    // Both members start as null because TearDown also runs when SetUp stopped early.
    KVRL_LIB_CTX *libctx_ = nullptr;
    KVRL_PROVIDER *prov_ = nullptr;
};

// Returns a std::string so that EXPECT_EQ compares characters; two plain char pointers would be
// compared by address.
std::string md_name(const EVP_MD *md) { return EVP_MD_get0_name(md); }

// ---- Numbered controls that set ---------------------------------------------------

struct SetCase {
    const char *type;
    Op op;
    // The number is not unique by itself. In the table 0x1002 is the salt length for RSA, the
    // generator for DH, the q size for DSA and the point or curve encoding choice for EC, so type
    // and op are part of what selects the row.
    int cmd;
    // The integer argument of the control, and its only value here, since the test passes a null
    // pointer argument.
    int p1;
    const char *key;
    // Also decides which of the two expected values is compared: text for UTF-8 parameters, number
    // for the rest. The other field is just a filler in its row.
    uint32_t ptype;
    std::string text;  // UTF-8 and octet values
    int64_t number;    // integer values
};

// Each row sends one control with an integer argument and checks name, type and value of the
// resulting parameter. For example, RSA signing with 0x1002 and -3 must store the text "max" under
// "saltlen", while RSA-PSS generation with the same number and 32 must store the integer 32 under
// the same name.
TEST_F(CtrlTranslateTest, NumberedControlsLandOnTheirParameters) {
    const std::string sha256 = md_name(EVP_sha256());
    constexpr uint32_t I = KVRL_PARAM_SIGNED_INTEGER;
    constexpr uint32_t U = KVRL_PARAM_UNSIGNED_INTEGER;
    constexpr uint32_t T = KVRL_PARAM_UTF8_TEXT;
    // The group control takes the object's numeric identifier, which is looked up by short name
    // here; the translation has to turn it back into the name.
    const int ffdhe2048 = OBJ_sn2nid("ffdhe2048");
    const SetCase cases[] = {
        // The padding mode travels as the number itself, also mode 7.
        {"RSA", Op::sign, 0x1001, 6, "pad-mode", I, "", 6},
        {"RSA", Op::sign, 0x1001, 7, "pad-mode", I, "", 7},
        {"RSA-PSS", Op::sign, 0x1001, 6, "pad-mode", I, "", 6},
        // Salt lengths travel as their names or their decimal text.
        {"RSA", Op::sign, 0x1002, -3, "saltlen", T, "max", 0},
        {"RSA", Op::sign, 0x1002, -1, "saltlen", T, "digest", 0},
        {"RSA-PSS", Op::sign, 0x1002, -2, "saltlen", T, "auto", 0},
        {"RSA", Op::sign, 0x1002, -5, "saltlen", T, "-5", 0},
        {"RSA", Op::sign, 0x1002, -4, "saltlen", T, "auto-digestmax", 0},
        {"RSA", Op::sign, 0x1002, 32, "saltlen", T, "32", 0},
        {"RSA", Op::keygen, 0x1003, 2048, "bits", U, "", 2048},
        {"RSA-PSS", Op::keygen, 0x100D, 3, "primes", U, "", 3},
        {"RSA-PSS", Op::keygen, 0x1002, 32, "saltlen", I, "", 32},
        {"DH", Op::paramgen, 0x1001, 2048, "pbits", U, "", 2048},
        {"DH", Op::paramgen, 0x1002, 5, "safeprime-generator", I, "", 5},
        {"DH", Op::paramgen, 0x1005, 0, "type", T, "generator", 0},
        {"DHX", Op::paramgen, 0x1005, 2, "type", T, "fips186_4", 0},
        {"DHX", Op::paramgen, 0x1004, 224, "qbits", U, "", 224},
        {"DH", Op::keygen, 0x100F, ffdhe2048, "group", T, "ffdhe2048", 0},
        {"DHX", Op::keygen, 0x100F, ffdhe2048, "group", T, "ffdhe2048", 0},
        {"DH", Op::keygen, 0x1003, 2, "group", T, "dh_2048_224", 0},
        {"DHX", Op::paramgen, 0x1003, 3, "group", T, "dh_2048_256", 0},
        {"DH", Op::derive, 0x1010, 1, "pad", U, "", 1},
        {"DHX", Op::derive, 0x1006, 2, "kdf-type", T, "X942KDF-ASN1", 0},
        {"DHX", Op::derive, 0x1006, 1, "kdf-type", T, "", 0},
        {"DHX", Op::derive, 0x1009, 32, "kdf-outlen", U, "", 32},
        {"DSA", Op::paramgen, 0x1001, 2048, "pbits", U, "", 2048},
        {"DSA", Op::paramgen, 0x1002, 256, "qbits", U, "", 256},
        {"EC", Op::keygen, 0x1002, 1, "encoding", T, "named_curve", 0},
        {"EC", Op::paramgen, 0x1002, 0, "encoding", T, "explicit", 0},
        {"EC", Op::keygen, 0x1001, NID_prime256v1, "group", T, OBJ_nid2sn(NID_prime256v1), 0},
        {"SM2", Op::keygen, 0x1002, 1, "encoding", T, "named_curve", 0},
        {"EC", Op::derive, 0x1003, 1, "ecdh-cofactor-mode", I, "", 1},
        {"EC", Op::derive, 0x1003, -1, "ecdh-cofactor-mode", I, "", -1},
        {"EC", Op::derive, 0x1004, 2, "kdf-type", T, "X963KDF", 0},
        {"SM2", Op::derive, 0x1007, 48, "kdf-outlen", U, "", 48},
        {"DSA", Op::sign, 14, 32, "size", U, "", 32},
        {"TLS1-PRF", Op::derive, 0x1007, 1, "mode", T, "EXTRACT_ONLY", 0},
        {"TLS1-PRF", Op::derive, 0x100A, 16384, "n", U, "", 16384},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + op_name(c.op) + " " + std::to_string(c.cmd));
        // A fresh context for each row keeps an earlier row's parameter from satisfying a later
        // one, since several rows share a key such as "saltlen".
        Ctx ctx = context(c.type, c.op);
        ASSERT_NE(nullptr, ctx);
        // The two -1 arguments leave key type and operation unrestricted, so the translation has
        // to take both from the context. The refusal table below shows what happens when a wrong
        // key type is named.
        EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, c.cmd, c.p1, nullptr));
        // Checked with ASSERT because at(), text() and number() below all need the entry to exist.
        ASSERT_TRUE(record(ctx.get()).has(c.key));
        const rec::Value &v = record(ctx.get()).at(c.key);
        EXPECT_EQ(c.ptype, v.type);
        if (c.ptype == T) {
            EXPECT_EQ(c.text, record(ctx.get()).text(c.key));
        } else {
            EXPECT_EQ(c.number, record(ctx.get()).number(c.key));
        }
        // Success has to be silent too: an error left behind by a row that was tried and passed
        // over would show up here.
        EXPECT_EQ(0, reason_and_clear());
    }
}

// Controls whose pointer argument carries the value: digests by name,
// numbers in native byte order, octets, an object as its text.
TEST_F(CtrlTranslateTest, PointerArgumentsBecomeTheirParameterForms) {
    // The name is taken from the method itself, so the expectation follows whatever name the
    // library gives SHA-256.
    const std::string sha256 = md_name(EVP_sha256());
    struct Md {
        const char *type;
        Op op;
        int cmd;
        const char *key;
    };
    // The digest controls differ in number by key type and operation, and some share one: 1 means
    // "digest" for both RSA-PSS generation and DSA signing, while 0x1005 means "mgf1-digest" for
    // RSA and "kdf-digest" for EC.
    for (const Md &m : {Md{"RSA", Op::sign, 0x1005, "mgf1-digest"}, Md{"RSA-PSS", Op::keygen, 1, "digest"},
                        Md{"RSA-PSS", Op::keygen, 0x1005, "mgf1-digest"}, Md{"DHX", Op::derive, 0x1007, "kdf-digest"},
                        Md{"DSA", Op::paramgen, 0x1003, "digest"}, Md{"EC", Op::derive, 0x1005, "kdf-digest"},
                        Md{"DSA", Op::sign, 1, "digest"}, Md{"TLS1-PRF", Op::derive, 0x1000, "digest"}}) {
        SCOPED_TRACE(std::string(m.type) + " " + std::to_string(m.cmd));
        Ctx ctx = context(m.type, m.op);
        ASSERT_NE(nullptr, ctx);
        // The control's pointer argument is not const, hence the cast; what reaches the record is
        // the method's name, not the pointer.
        EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(ctx.get(), -1, -1, m.cmd, 0, const_cast<EVP_MD *>(EVP_sha256())));
        EXPECT_EQ(sha256, record(ctx.get()).text(m.key));
    }

    // A public exponent as a number: unsigned, big-endian in its own length.
    Ctx gen = context("RSA", Op::keygen);
    ASSERT_NE(nullptr, gen);
    BIGNUM *e = BN_new();
    ASSERT_TRUE(BN_set_word(e, 65537));
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(gen.get(), -1, -1, 0x1004, 0, e));
    const rec::Value &ev = record(gen.get()).at("e");
    EXPECT_EQ(uint32_t{KVRL_PARAM_UNSIGNED_INTEGER}, ev.type);
    // 65537 is 0x010001, so its shortest form has three bytes. A value padded to a machine word
    // would fail here.
    EXPECT_EQ(3u, ev.bytes.size());
    EXPECT_EQ(65537, record(gen.get()).number("e"));
    // Zero needs no bytes, and a buffer of none cannot be made.
    BN_zero(e);
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(gen.get(), -1, -1, 0x1004, 0, e));
    BN_free(e);
    ERR_clear_all();

    // Octets with their length.
    Ctx dhx = context("DHX", Op::derive);
    ASSERT_NE(nullptr, dhx);
    // The zero in the middle is deliberate for the check: a translation that treated the octets as
    // text would stop after three of the five bytes.
    unsigned char ukm[] = {1, 2, 3, 0, 5};
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100B, sizeof ukm, ukm));
    EXPECT_EQ(std::vector<unsigned char>(ukm, ukm + sizeof ukm), record(dhx.get()).at("kdf-ukm").bytes);
    // The key-encryption algorithm as the text of its object.
    ASN1_OBJECT *wrap = OBJ_txt2obj("2.16.840.1.101.3.4.1.5", 1);
    ASSERT_NE(nullptr, wrap);
    char text[64];
    // The last argument 0 asks for the object's name where it has one, so the expected text is
    // built the same way and need not equal the dotted form that created the object.
    ASSERT_GT(OBJ_obj2txt(text, sizeof text, wrap, 0), 0);
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100D, 0, wrap));
    EXPECT_EQ(std::string(text), record(dhx.get()).text("cekalg"));
    // The object is still the test's after a successful control, because only its text went to the
    // provider.
    ASN1_OBJECT_free(wrap);

    // A MAC key for generation.
    Ctx mac = context("TLS1-PRF", Op::keygen);
    ASSERT_NE(nullptr, mac);
    unsigned char key[] = {9, 8, 7};
    // The length travels in the integer argument and the bytes in the pointer, as with the keying
    // material above; the provider receives them as "priv".
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(mac.get(), -1, -1, EVP_PKEY_CTRL_SET_MAC_KEY, sizeof key, key));
    EXPECT_EQ(std::vector<unsigned char>(key, key + 3), record(mac.get()).at("priv").bytes);
}

// ---- Numbered controls that read ----------------------------------------------------

TEST_F(CtrlTranslateTest, ReadingControlsAnswerFromTheProvider) {
    Ctx rsa = context("RSA", Op::sign);
    ASSERT_NE(nullptr, rsa);
    int mode = 0;
    // Padding modes come back as numbers although the provider holds a name, so "pss" has to be
    // answered as 6 and "pkcs1" as 1.
    for (const auto &[name, number] : {std::pair{"pss", 6}, std::pair{"oeap", 4}, std::pair{"pkcs1", 1}}) {
        store_text(rsa.get(), "pad-mode", name);
        // Reset in every round, so a control that reports success without writing cannot pass on
        // the number of the round before.
        mode = 0;
        EXPECT_GT(EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, 0x1006, 0, &mode), 0) << name;
        EXPECT_EQ(number, mode) << name;
    }
    // Names compare exactly.
    store_text(rsa.get(), "pad-mode", "OAEP");
    // An unknown name gives -2 and an error that quotes the name, so reason and data are both read
    // before the queue is cleared.
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, 0x1006, 0, &mode));
    EXPECT_EQ(RSA_R_UNKNOWN_PADDING_TYPE, oldest_error().reason);
    EXPECT_NE(std::string::npos, oldest_error().data.find("padding name OAEP"));
    ERR_clear_all();

    int saltlen = 0;
    // The reverse of the setting table: the names become their negative numbers, "max" giving -3
    // and "auto" giving -2, and decimal text becomes its value, "12" giving 12.
    for (const auto &[text, number] : {std::pair{"max", -3}, std::pair{"auto", -2}, std::pair{"12", 12}}) {
        store_text(rsa.get(), "saltlen", text);
        EXPECT_GT(EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, 0x1007, 0, &saltlen), 0) << text;
        EXPECT_EQ(number, saltlen) << text;
    }
    // The whole text has to be a number. Stopping at the first character that is no digit would
    // accept this as 12.
    store_text(rsa.get(), "saltlen", "12x");
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, 0x1007, 0, &saltlen));
    EXPECT_EQ(EVP_R_INVALID_VALUE, reason_and_clear());

    // The temporary string lives only until the end of this statement, so the read that follows
    // relies on the provider having copied the text.
    store_text(rsa.get(), "mgf1-digest", md_name(EVP_sha256()).c_str());
    const EVP_MD *md = nullptr;
    // The argument is the address of the pointer: the control looks the stored name up and writes
    // the method it finds through it.
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, 0x1008, 0, &md));
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(md_name(EVP_sha256()), md_name(md));
    store_text(rsa.get(), "digest", md_name(EVP_sha256()).c_str());
    md = nullptr;
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(rsa.get(), -1, -1, EVP_PKEY_CTRL_GET_MD, 0, &md));
    EXPECT_NE(nullptr, md);

    // The distinguishing identifier's length.
    unsigned char id[] = {'a', 'l', 'i', 'c', 'e'};
    // An octet string of explicit length without a terminator, so the length read below must be
    // exactly 5.
    KVRL_PARAM distid[] = {KVRL_PARAM_make_octet_string("distid", id, sizeof id), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_CTX_apply_params(rsa.get(), distid));
    size_t id_len = 0;
    EXPECT_EQ(1, EVP_PKEY_CTX_read_distinguishing_id_len(rsa.get(), &id_len));
    EXPECT_EQ(sizeof id, id_len);

    // DHX: the KDF type by its number (p1 -2 asks), the output length, the
    // keying material and the key-encryption algorithm.
    Ctx dhx = context("DHX", Op::derive);
    ASSERT_NE(nullptr, dhx);
    store_text(dhx.get(), "kdf-type", "X942KDF-ASN1");
    // The answer is the return value itself, not a success flag: 2 for "X942KDF-ASN1", 1 for the
    // empty text, and -1 for a name that is no KDF type here. The pointer argument is unused and
    // null.
    EXPECT_EQ(2, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x1006, -2, nullptr));
    store_text(dhx.get(), "kdf-type", "");
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x1006, -2, nullptr));
    store_text(dhx.get(), "kdf-type", "HKDF");
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x1006, -2, nullptr));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x1009, 40, nullptr));
    // The length also comes back as the result, so 40 here means success with the value 40.
    EXPECT_EQ(40, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100A, 0, nullptr));
    unsigned char ukm[] = {7, 7, 7};
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100B, sizeof ukm, ukm));
    unsigned char *got = nullptr;
    // The result is the number of bytes, and the pointer is borrowed: the test does not free it,
    // unlike the object that 0x100E returns further down.
    EXPECT_EQ(3, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100C, 0, &got));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0, std::memcmp(got, ukm, 3));
    store_text(dhx.get(), "cekalg", "2.16.840.1.101.3.4.1.5");
    ASN1_OBJECT *obj = nullptr;
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(dhx.get(), -1, -1, 0x100E, 0, &obj));
    ASSERT_NE(nullptr, obj);
    char text[64];
    // The 1 asks for the dotted form, so the comparison does not depend on whether the library
    // knows a name for the object.
    EXPECT_GT(OBJ_obj2txt(text, sizeof text, obj, 1), 0);
    EXPECT_STREQ("2.16.840.1.101.3.4.1.5", text);
    ASN1_OBJECT_free(obj);

    // EC: the cofactor mode is read with p1 -2.
    Ctx ec = context("EC", Op::derive);
    ASSERT_NE(nullptr, ec);
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(ec.get(), -1, -1, 0x1003, 1, nullptr));
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(ec.get(), -1, -1, 0x1003, -2, nullptr));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(ec.get(), -1, -1, 0x1003, -1, nullptr));
    // The mode -1 is a valid answer and cannot be told from a failure by the result alone, so the
    // empty queue below is part of the check.
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl(ec.get(), -1, -1, 0x1003, -2, nullptr));
    EXPECT_EQ(0, reason_and_clear());
}

// ---- Refusals -------------------------------------------------------------------------

struct Refusal {
    const char *type;
    Op op;
    // -1 accepts the context's own type. The one row that names EVP_PKEY_DSA on an RSA context
    // must be refused even though the control itself would fit RSA signing.
    int keytype;
    int cmd;
    int p1;
    // The expected return value, kept apart from the reason because they vary independently: the
    // table has -2 with a reason, -2 without one, and 0 both with and without one.
    int result;
    // 0 requires that nothing was raised, as for an unknown KDF type or an unsupported cofactor
    // mode.
    int reason;
};

// Covers two kinds of refusal: no translation row fits the control, key type and operation, or a
// row fits but the value has no translation. An EC curve number of 999999, for example, finds its
// row and then fails with OBJ_R_UNKNOWN_NID when the name is looked up.
TEST_F(CtrlTranslateTest, ControlsNoRowServesOrWithBadValuesAreRefused) {
    const Refusal cases[] = {
        {"RSA", Op::sign, -1, 0x1FFF, 0, -2, EVP_R_COMMAND_NOT_SUPPORTED},             // no such control
        {"RSA", Op::keygen, -1, 0x1001, 1, -2, EVP_R_COMMAND_NOT_SUPPORTED},           // padding outside signing
        {"DSA", Op::sign, -1, 0x1001, 1, -2, EVP_R_COMMAND_NOT_SUPPORTED},             // padding of another key type
        {"RSA", Op::sign, EVP_PKEY_DSA, 0x1002, 20, -2, EVP_R_COMMAND_NOT_SUPPORTED},  // named for another type
        {"DH", Op::paramgen, -1, 0x1006, 2, -2, EVP_R_COMMAND_NOT_SUPPORTED},          // a derivation's control
        {"RSA", Op::sign, -1, 0x100B, 0, -2, EVP_R_COMMAND_NOT_SUPPORTED},             // OAEP digest outside encryption
        {"DHX", Op::derive, -1, 0x1006, 7, -2, 0},                                     // no such KDF type
        {"EC", Op::keygen, -1, 0x1002, 5, -2, EVP_R_COMMAND_NOT_SUPPORTED},            // no such encoding
        {"EC", Op::keygen, -1, 0x1001, 999999, 0, OBJ_R_UNKNOWN_NID},                  // a curve without a name
        {"EC", Op::derive, -1, 0x1003, 2, -2, 0},                                      // no such cofactor mode
        {"DH", Op::keygen, -1, 0x1003, 9, 0, EVP_R_INVALID_VALUE},                     // no such RFC 5114 group
        {"DH", Op::keygen, -1, 0x100F, 12345, 0, EVP_R_INVALID_VALUE},                 // no such named group
        {"DH", Op::paramgen, -1, 0x1005, 9, 0, EVP_R_INVALID_VALUE},                   // no such generation type
        {"TLS1-PRF", Op::derive, -1, 0x1007, 3, 0, 0},                                 // no such HKDF mode
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + op_name(c.op) + " " + std::to_string(c.cmd));
        Ctx ctx = context(c.type, c.op);
        ASSERT_NE(nullptr, ctx);
        // The count of sets before the call is the baseline; if it is unchanged afterwards, the
        // refusal came from the translation and not from the provider.
        const int sets = record(ctx.get()).sets;
        EXPECT_EQ(c.result, EVP_PKEY_CTX_ctrl(ctx.get(), c.keytype, -1, c.cmd, c.p1, nullptr));
        EXPECT_EQ(c.reason, reason_and_clear());
        EXPECT_EQ(sets, record(ctx.get()).sets) << "the provider was reached";
    }

    // A reading control cannot answer into a big number.
    Ctx ec = context("EC", Op::derive);
    ASSERT_NE(nullptr, ec);
    BIGNUM *outlen = BN_new();
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl(ec.get(), -1, -1, 0x1008, 0, outlen));
    BN_free(outlen);
    EXPECT_EQ(kvrl_test::common(ERR_R_UNSUPPORTED), oldest_error().reason);
    // The text pins the translation's internal action and state numbers, so renumbering either
    // changes this expectation and the similar one in the string control test.
    EXPECT_EQ("[action:1, state:1] trying to get a BIGNUM via ctrl call", oldest_error().data);
    ERR_clear_all();

    // A parameter the operation does not list is not set; the -2 alone
    // says so, nothing is raised (the typed setters raise their own).
    rec::hidden = "bits";
    Ctx gen = context("RSA", Op::keygen);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(gen.get(), -1, -1, 0x1003, 2048, nullptr));
    EXPECT_FALSE(record(gen.get()).has("bits"));
    EXPECT_EQ(0, reason_and_clear());
}

// ---- String controls -----------------------------------------------------------------

TEST_F(CtrlTranslateTest, StringControlsBecomeParametersTypedByTheOperation) {
    struct Str {
        const char *type;
        Op op;
        const char *name;
        const char *value;
        const char *key;
        // Raw bytes rather than text, so that the hexadecimal forms can be compared: "hexsalt"
        // with "0a0b" stores two bytes, while "salt" with the same text stores its four
        // characters.
        std::vector<unsigned char> bytes;  // the stored value
    };
    // Takes the characters without the terminator, which is not part of the stored value.
    auto b = [](const char *s) { return std::vector<unsigned char>(s, s + std::strlen(s)); };
    // Names that belong to one row may also translate the value: "dh_rfc5114" with "2" stores the
    // group name "dh_2048_224", and "dh_paramgen_type" with "1" stores "fips186_2". The other text
    // values pass through unchanged.
    const Str cases[] = {
        {"RSA", Op::sign, "rsa_padding_mode", "pss", "pad-mode", b("pss")},
        {"RSA", Op::sign, "RSA_PSS_SALTLEN", "max", "saltlen", b("max")},  // names ignore case
        {"RSA", Op::sign, "rsa_mgf1_md", "SHA256", "mgf1-digest", b("SHA256")},
        {"DH", Op::keygen, "dh_param", "ffdhe3072", "group", b("ffdhe3072")},
        {"DH", Op::keygen, "dh_rfc5114", "2", "group", b("dh_2048_224")},
        {"DHX", Op::paramgen, "dh_paramgen_type", "1", "type", b("fips186_2")},
        {"EC", Op::derive, "ecdh_cofactor_mode", "1", "ecdh-cofactor-mode", {1, 0, 0, 0}},
        {"TLS1-PRF", Op::derive, "hexsalt", "0a0b", "salt", {0x0a, 0x0b}},
        {"TLS1-PRF", Op::derive, "salt", "0a0b", "salt", b("0a0b")},
        {"TLS1-PRF", Op::derive, "hexsecret", "ff00", "secret", {0xff, 0x00}},
        {"TLS1-PRF", Op::derive, "mode", "EXPAND_ONLY", "mode", b("EXPAND_ONLY")},
        // A name no row has is the parameter's own key.
        {"RSA", Op::sign, "rec-extra", "as is", "rec-extra", b("as is")},
    };
    for (const Str &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        Ctx ctx = context(c.type, c.op);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_by_name(ctx.get(), c.name, c.value));
        ASSERT_TRUE(record(ctx.get()).has(c.key));
        std::vector<unsigned char> got = record(ctx.get()).at(c.key).bytes;
        // The integer's stored bytes depend on the platform's byte order, so this row is compared
        // by value. The std::string makes the comparison one of characters, not of addresses.
        if (c.key == std::string("ecdh-cofactor-mode")) {
            EXPECT_EQ(1, record(ctx.get()).number(c.key));
        } else {
            EXPECT_EQ(c.bytes, got);
        }
        EXPECT_EQ(0, reason_and_clear());
    }

    Ctx gen = context("RSA", Op::keygen);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_by_name(gen.get(), "rsa_keygen_bits", "3072"));
    // Read through number(), so the check does not depend on the width in which the size was
    // stored.
    EXPECT_EQ(3072, record(gen.get()).number("bits"));

    // Refusals: a name nothing lists, a bad number, a get-only row.
    Ctx rsa = context("RSA", Op::sign);
    ASSERT_NE(nullptr, rsa);
    // Neither this name nor "rec-extra" above has a translation row. The difference is whether the
    // provider's operation lists the parameter, which is why one succeeds and the other gives -2.
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_by_name(rsa.get(), "no-such", "x"));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, oldest_error().reason);
    EXPECT_EQ("[action:2, state:4] name=no-such, value=x", oldest_error().data);
    ERR_clear_all();
    Ctx dh = context("DH", Op::keygen);
    ASSERT_NE(nullptr, dh);
    // RFC 5114 defines three such groups, so "4" is a well-formed number outside the range. It
    // fails with 0 and an invalid value, not with the -2 of an unknown name.
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_by_name(dh.get(), "dh_rfc5114", "4"));
    EXPECT_EQ(EVP_R_INVALID_VALUE, reason_and_clear());
    Ctx dhp = context("DH", Op::paramgen);
    ASSERT_NE(nullptr, dhp);
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_by_name(dhp.get(), "dh_paramgen_type", "two"));
    EXPECT_EQ(EVP_R_INVALID_VALUE, reason_and_clear());
    // No text is no number either (it is not type 0, "generator").
    EXPECT_EQ(0, evp_pkey_ctx_ctrl_str_translate(dhp.get(), "dh_paramgen_type", nullptr));
    EXPECT_EQ(EVP_R_INVALID_VALUE, reason_and_clear());
    // The refusals must also leave nothing behind: a text wrongly read as 0 would have stored
    // "generator" under this key.
    EXPECT_FALSE(record(dhp.get()).has("type"));
    // An odd count of hexadecimal digits.
    Ctx prf = context("TLS1-PRF", Op::derive);
    ASSERT_NE(nullptr, prf);
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_by_name(prf.get(), "hexseed", "abc"));
    // Decoding fails as a whole, so no shortened value made from the first two digits may arrive.
    EXPECT_FALSE(record(prf.get()).has("seed"));
    ERR_clear_all();
}

// ---- Parameters through controls ------------------------------------------------------

// The walk that turns parameters into controls, run on a provider context:
// each control comes back as a parameter, so the provider shows what the
// walk made of it.
TEST_F(CtrlTranslateTest, ParametersWalkThroughControlsAndBack) {
    Ctx rsa = context("RSA", Op::sign);
    ASSERT_NE(nullptr, rsa);
    // These are arrays rather than literals because the parameter constructor takes a mutable
    // pointer.
    char oeap[] = "oeap";
    char maxlen[] = "max";
    char sha[64];
    std::strcpy(sha, md_name(EVP_sha256()).c_str());
    // The second key is in upper case and must still find its row: parameter names are matched
    // without regard to case, and the control stores the value under the usual "saltlen".
    KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("pad-mode", oeap, 0),
                        KVRL_PARAM_make_utf8_string("SALTLEN", maxlen, 0),
                        KVRL_PARAM_make_utf8_string("mgf1-digest", sha, 0), KVRL_PARAM_make_end()};
    // The middle argument selects the direction: 2 applies the parameters, 1 in the calls below
    // fills them in.
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(rsa.get(), 2, set));
    // The mode went in as text and arrives as a number, because the walk turned it into the
    // padding control and that control carries the mode as an integer. The salt length makes the
    // same trip and ends as text again.
    EXPECT_EQ(4, record(rsa.get()).number("pad-mode"));
    EXPECT_EQ("max", record(rsa.get()).text("saltlen"));
    EXPECT_EQ(md_name(EVP_sha256()), record(rsa.get()).text("mgf1-digest"));

    // Reading back: the padding as a name and as a number, the salt length.
    store_text(rsa.get(), "pad-mode", "pss");
    store_text(rsa.get(), "saltlen", "auto");
    char name[16] = {};
    int number = 0;
    char salt[16] = {};
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("pad-mode", name, sizeof name),
                        KVRL_PARAM_make_utf8_string("saltlen", salt, sizeof salt), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(rsa.get(), 1, get));
    EXPECT_STREQ("pss", name);
    EXPECT_STREQ("auto", salt);
    // The type of the requested parameter picks the form of the answer: the same stored mode was
    // read as "pss" into a text buffer and is read as 6 into an int.
    KVRL_PARAM get_int[] = {KVRL_PARAM_make_int("pad-mode", &number), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(rsa.get(), 1, get_int));
    EXPECT_EQ(6, number);

    // Reads that come back through a pointer the control fills: a digest
    // and a key-encryption object, and a KDF type asked for by p1 -2.
    store_text(rsa.get(), "mgf1-digest", md_name(EVP_sha256()).c_str());
    char mgf1[32] = {};
    KVRL_PARAM get_md[] = {KVRL_PARAM_make_utf8_string("mgf1-digest", mgf1, sizeof mgf1), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(rsa.get(), 1, get_md));
    EXPECT_EQ(md_name(EVP_sha256()), mgf1);
    Ctx dhx = context("DHX", Op::derive);
    ASSERT_NE(nullptr, dhx);
    store_text(dhx.get(), "cekalg", "2.16.840.1.101.3.4.1.5");
    store_text(dhx.get(), "kdf-type", "X942KDF-ASN1");
    char cek[64] = {};
    char kdf[32] = {};
    KVRL_PARAM reads[] = {KVRL_PARAM_make_utf8_string("cekalg", cek, sizeof cek),
                          KVRL_PARAM_make_utf8_string("kdf-type", kdf, sizeof kdf), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(dhx.get(), 1, reads));
    // The walk answers with the text of the object it read, which need not be the dotted text
    // stored above, so the expectation is made from an object in the same way.
    ASN1_OBJECT *wrap = OBJ_txt2obj("2.16.840.1.101.3.4.1.5", 1);
    char wrap_text[64];
    ASSERT_GT(OBJ_obj2txt(wrap_text, sizeof wrap_text, wrap, 0), 0);
    ASN1_OBJECT_free(wrap);
    EXPECT_STREQ(wrap_text, cek);
    EXPECT_STREQ("X942KDF-ASN1", kdf);

    // The second of three fails: the first stays applied, the third is not
    // reached.
    Ctx ec = context("EC", Op::derive);
    ASSERT_NE(nullptr, ec);
    char x963[] = "X963KDF";
    // An int to give "pad-mode" a value. That parameter belongs to RSA, so on this EC context it
    // is the one of the three that has no control.
    int bad_mode = 0;
    unsigned outlen = 24;
    int mode_ok = 1;
    KVRL_PARAM three[] = {KVRL_PARAM_make_utf8_string("kdf-type", x963, 0), KVRL_PARAM_make_int("pad-mode", &bad_mode),
                          KVRL_PARAM_make_uint("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    // The walk stops at the first failure and does not roll back. A caller that gets 0 therefore
    // has to expect that the parameters before the failing one have taken effect.
    EXPECT_EQ(0, evp_pkey_ctx_params_to_ctrl(ec.get(), 2, three));
    EXPECT_EQ("X963KDF", record(ec.get()).text("kdf-type"));
    EXPECT_FALSE(record(ec.get()).has("kdf-outlen"));
    ERR_clear_all();
    KVRL_PARAM cofactor[] = {KVRL_PARAM_make_int("ecdh-cofactor-mode", &mode_ok),
                             KVRL_PARAM_make_uint("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(ec.get(), 2, cofactor));
    EXPECT_EQ(1, record(ec.get()).number("ecdh-cofactor-mode"));
    EXPECT_EQ(24, record(ec.get()).number("kdf-outlen"));
    unsigned read_len = 0;
    KVRL_PARAM get_len[] = {KVRL_PARAM_make_uint("kdf-outlen", &read_len), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(ec.get(), 1, get_len));
    EXPECT_EQ(24u, read_len);

    Ctx ecgen = context("EC", Op::keygen);
    ASSERT_NE(nullptr, ecgen);
    char curve[] = "prime256v1";
    char expl[] = "explicit";
    KVRL_PARAM ecp[] = {KVRL_PARAM_make_utf8_string("group", curve, 0),
                        KVRL_PARAM_make_utf8_string("encoding", expl, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(ecgen.get(), 2, ecp));
    EXPECT_EQ("prime256v1", record(ecgen.get()).text("group"));
    EXPECT_EQ("explicit", record(ecgen.get()).text("encoding"));
    // Only parameter names ignore case. The value is compared exactly, so "EXPLICIT" is refused
    // where "explicit" was accepted just above.
    char bad_enc[] = "EXPLICIT";
    KVRL_PARAM ecbad[] = {KVRL_PARAM_make_utf8_string("encoding", bad_enc, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, evp_pkey_ctx_params_to_ctrl(ecgen.get(), 2, ecbad));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());

    // The group of an X25519 generation is the key type, in any case.
    Ctx x = context("X25519", Op::keygen);
    ASSERT_NE(nullptr, x);
    char lower[] = "x25519";
    char other[] = "X448";
    KVRL_PARAM same[] = {KVRL_PARAM_make_utf8_string("group", lower, 0), KVRL_PARAM_make_end()};
    KVRL_PARAM differs[] = {KVRL_PARAM_make_utf8_string("Group", other, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_ctx_params_to_ctrl(x.get(), 2, same));
    // Here the parameter name is found despite its capital letter, and the refusal comes from the
    // value: X448 is not the type of this context.
    EXPECT_EQ(0, evp_pkey_ctx_params_to_ctrl(x.get(), 2, differs));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & 0xFFF, reason_and_clear());

    // No row: refused.
    int n = 1;
    KVRL_PARAM unknown[] = {KVRL_PARAM_make_int("no-such", &n), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, evp_pkey_ctx_params_to_ctrl(rsa.get(), 2, unknown));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());

    // A provider context with a key management never walks through controls.
    EXPECT_EQ(0, evp_pkey_ctx_set_params_via_ctrl(rsa.get(), set));
    EXPECT_EQ(0, evp_pkey_ctx_get_params_via_ctrl(rsa.get(), get));
}

// ---- Legacy keys ----------------------------------------------------------------------

// A key object holding a legacy key record of the type; the object is
// emptied before it goes, so the record stays the test's.
class LegacyKey {
  public:
    // Writes type and record straight into the object without taking a reference. The caller must
    // pass the type that matches the record, since the void pointer carries no check of its own.
    LegacyKey(int type, void *key) : pkey_(EVP_PKEY_new()) {
        pkey_->type = type;
        pkey_->legacy_key = key;
    }
    // With both fields emptied, the release finds no record to free. The destructor never looks
    // into the record, so a test may release the record first and let this object go at the end of
    // its scope, as the tests below do.
    ~LegacyKey() {
        pkey_->legacy_key = nullptr;
        pkey_->type = 0;
        EVP_PKEY_release(pkey_);
    }
    // A copy would release the same key object a second time.
    LegacyKey(const LegacyKey &) = delete;
    LegacyKey &operator=(const LegacyKey &) = delete;
    // The pointer is borrowed and valid only as long as this object.
    EVP_PKEY *get() const { return pkey_; }

  private:
    EVP_PKEY *pkey_;
};

// Makes a small number for a key record. The caller does not free it: each one is handed to a set0
// call or put into a record's field, and goes when the record is released.
BIGNUM *number(BN_ULONG w) {
    BIGNUM *bn = BN_new();
    EXPECT_TRUE(BN_set_word(bn, w));
    return bn;
}

// Reads one unsigned parameter of the key: the number, or -1 when the
// request failed.
int64_t read_number(EVP_PKEY *pk, const char *key) {
    // Sixteen bytes are ample for the small numbers these tests store; the helper is not meant for
    // full-size key values.
    unsigned char buf[16] = {};
    KVRL_PARAM p[] = {KVRL_PARAM_make_BN(key, buf, sizeof buf), KVRL_PARAM_make_end()};
    if (EVP_PKEY_get_params(pk, p) != 1) {
        // Clearing here keeps an expected failure from showing up as the oldest error in a later
        // check.
        ERR_clear_all();
        return -1;
    }
    // Null makes KVRL_PARAM_get_BN allocate the number, which is why it is freed below.
    BIGNUM *bn = nullptr;
    EXPECT_EQ(1, KVRL_PARAM_get_BN(&p[0], &bn));
    // BN_get_word returns all bits set for a number wider than a word, which would also read as
    // -1, so a result is meaningful only for values that fit.
    const int64_t v = static_cast<int64_t>(BN_get_word(bn));
    BN_free(bn);
    return v;
}

TEST_F(CtrlTranslateTest, LegacyRsaKeysAnswerTheirNumbers) {
    // Made-up numbers: the getters read them back, nothing checks them.
    RSA *rsa = RSA_create();
    ASSERT_NE(nullptr, rsa);
    // The values agree with one another: 61 * 53 = 3233, the exponents are 2753 mod 60 = 53 and
    // 2753 mod 52 = 49, and 53 * 38 = 2014 leaves 1 modulo 61, which makes 38 the coefficient.
    ASSERT_TRUE(RSA_set0_key_parts(rsa, number(3233), number(17), number(2753)));
    ASSERT_TRUE(RSA_set0_prime_factors(rsa, number(61), number(53)));
    ASSERT_TRUE(RSA_set0_crt_values(rsa, number(53), number(49), number(38)));
    LegacyKey two(EVP_PKEY_RSA, rsa);
    // The expected -1 covers two cases: names for a third prime that this key does not have yet,
    // and "p", which is not a name an RSA key answers to, its first prime being "rsa-factor1".
    const std::pair<const char *, int64_t> expected[] = {{"n", 3233},
                                                         {"e", 17},
                                                         {"d", 2753},
                                                         {"rsa-factor1", 61},
                                                         {"rsa-factor2", 53},
                                                         {"rsa-exponent1", 53},
                                                         {"rsa-exponent2", 49},
                                                         {"rsa-coefficient1", 38},
                                                         {"rsa-factor3", -1},
                                                         {"rsa-exponent3", -1},
                                                         {"rsa-coefficient2", -1},
                                                         {"p", -1}};
    for (const auto &[key, value] : expected) {
        EXPECT_EQ(value, read_number(two.get(), key)) << key;
    }

    // A third prime.
    BIGNUM *primes[] = {number(67)};
    BIGNUM *exps[] = {number(41)};
    BIGNUM *coeffs[] = {number(29)};
    ASSERT_TRUE(RSA_set0_extra_primes(rsa, primes, exps, coeffs, 1));
    EXPECT_EQ(67, read_number(two.get(), "rsa-factor3"));
    EXPECT_EQ(41, read_number(two.get(), "rsa-exponent3"));
    // The third prime's coefficient is number 2, because the first coefficient already belongs to
    // the second prime. The upper case shows again that names are matched without regard to case.
    EXPECT_EQ(29, read_number(two.get(), "RSA-COEFFICIENT2"));
    EXPECT_EQ(-1, read_number(two.get(), "rsa-factor4"));

    // Several at once; one unknown key refuses the request.
    unsigned char nb[8], eb[8];
    KVRL_PARAM both[] = {KVRL_PARAM_make_BN("n", nb, sizeof nb), KVRL_PARAM_make_BN("e", eb, sizeof eb),
                         KVRL_PARAM_make_end()};
    EXPECT_EQ(1, evp_pkey_get_params_by_translation(two.get(), both));
    KVRL_PARAM with_unknown[] = {KVRL_PARAM_make_BN("n", nb, sizeof nb), KVRL_PARAM_make_BN("zz", eb, sizeof eb),
                                 KVRL_PARAM_make_end()};
    // -2 marks a name no row has, as opposed to the 0 below for a known name the key cannot
    // answer.
    EXPECT_EQ(-2, evp_pkey_get_params_by_translation(two.get(), with_unknown));
    // An earlier failure is not hidden by a later success.
    KVRL_PARAM early_fail[] = {KVRL_PARAM_make_BN("rsa-factor5", nb, sizeof nb), KVRL_PARAM_make_BN("n", eb, sizeof eb),
                               KVRL_PARAM_make_end()};
    // "rsa-factor5" is a known name, but the key has only three primes. The result has to stay 0
    // although "n" after it can be answered.
    EXPECT_EQ(0, evp_pkey_get_params_by_translation(two.get(), early_fail));
    // A number asked for as text is not answered.
    char text[16];
    KVRL_PARAM as_text[] = {KVRL_PARAM_make_utf8_string("n", text, sizeof text), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, evp_pkey_get_params_by_translation(two.get(), as_text));
    ERR_clear_all();
    // The test created the record and releases it, and with it every number handed over above. The
    // wrapper still points at it, but only resets its fields when it goes.
    RSA_release(rsa);
}

TEST_F(CtrlTranslateTest, LegacyDhAndDsaKeysAnswerTheirParameters) {
    DH *dh = DH_create();
    ASSERT_NE(nullptr, dh);
    const FFC_NAMED_GROUP *group = kvrl_ffc_named_group_by_name("ffdhe2048");
    ASSERT_NE(nullptr, group);
    // Gives the key the group's parameters without generating anything, by writing to its params
    // directly.
    ASSERT_TRUE(kvrl_ffc_named_group_apply(&dh->params, group));
    kvrl_dh_note_named_group(dh);
    // Small arbitrary values, not a matching pair; like the RSA numbers, they are only read back.
    ASSERT_TRUE(DH_set0_key_pair(dh, number(0x1234), number(0x55)));
    LegacyKey dhkey(EVP_PKEY_DH, dh);
    char name[32] = {};
    KVRL_PARAM g[] = {KVRL_PARAM_make_utf8_string("group", name, sizeof name), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_PKEY_get_params(dhkey.get(), g));
    EXPECT_STREQ("ffdhe2048", name);
    EXPECT_EQ(0x1234, read_number(dhkey.get(), "pub"));
    EXPECT_EQ(0x55, read_number(dhkey.get(), "priv"));
    // 2 is the generator of the ffdhe groups (RFC 7919), so this value came with the group and not
    // from the test.
    EXPECT_EQ(2, read_number(dhkey.get(), "g"));
    EXPECT_EQ(-1, read_number(dhkey.get(), "n"));
    // The public value as octets, padded to the length of p.
    unsigned char pub[256] = {};
    KVRL_PARAM po[] = {KVRL_PARAM_make_octet_string("pub", pub, sizeof pub), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_PKEY_get_params(dhkey.get(), po));
    // p has 2048 bits, so the octets fill 256 bytes. The value 0x1234 then occupies the last two,
    // 254 and 255, and everything before them is zero.
    EXPECT_EQ(256u, po[0].return_size);
    EXPECT_EQ(0x12, pub[254]);
    EXPECT_EQ(0x34, pub[255]);
    EXPECT_EQ(0, pub[0]);

    DSA *dsa = DSA_create();
    ASSERT_NE(nullptr, dsa);
    // The record owns these numbers from here on; they are freed with it by DSA_release.
    dsa->params.p = number(23);
    dsa->params.q = number(11);
    dsa->params.g = number(4);
    ASSERT_TRUE(DSA_set0_key_pair(dsa, number(8), number(3)));
    LegacyKey dsakey(EVP_PKEY_DSA, dsa);
    EXPECT_EQ(23, read_number(dsakey.get(), "p"));
    EXPECT_EQ(11, read_number(dsakey.get(), "q"));
    EXPECT_EQ(4, read_number(dsakey.get(), "g"));
    EXPECT_EQ(8, read_number(dsakey.get(), "pub"));
    // A DSA key has no private value or group to give here.
    EXPECT_EQ(-1, read_number(dsakey.get(), "priv"));
    KVRL_PARAM dg[] = {KVRL_PARAM_make_utf8_string("group", name, sizeof name), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_get_params(dsakey.get(), dg));
    // The name "group" is known, but not for this key type, and the reason says so, unlike a name
    // without any row.
    EXPECT_EQ(EVP_R_UNSUPPORTED_KEY_TYPE, reason_and_clear());
    // The walk goes on past a parameter it cannot answer, and a later one
    // that it can does not hide that failure.
    unsigned char pbuf[16] = {};
    KVRL_PARAM both[] = {KVRL_PARAM_make_utf8_string("group", name, sizeof name),
                         KVRL_PARAM_make_BN("p", pbuf, sizeof pbuf), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_get_params(dsakey.get(), both));
    EXPECT_EQ(EVP_R_UNSUPPORTED_KEY_TYPE, reason_and_clear());
    // A size other than UNSET proves that the second parameter was reached and answered although
    // the request as a whole failed.
    EXPECT_NE(KVRL_PARAM_UNSET, both[1].return_size);
    DH_release(dh);
    DSA_release(dsa);
}

TEST_F(CtrlTranslateTest, LegacyEcKeysAnswerTheirParameters) {
    EC_KEY *ec = EC_KEY_for_curve_nid(NID_prime256v1);
    ASSERT_NE(nullptr, ec);
    ASSERT_EQ(1, EC_KEY_generate_key(ec));
    LegacyKey eckey(EVP_PKEY_EC, ec);
    char name[32] = {};
    KVRL_PARAM g[] = {KVRL_PARAM_make_utf8_string("group", name, sizeof name), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_PKEY_get_params(eckey.get(), g));
    EXPECT_STREQ("prime256v1", name);
    // The public point as octets is the compressed form.
    unsigned char pub[80] = {};
    KVRL_PARAM po[] = {KVRL_PARAM_make_octet_string("pub", pub, sizeof pub), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_get_params(eckey.get(), po));
    // A compressed point on a 256-bit curve is one prefix byte and the 32 bytes of x.
    EXPECT_EQ(33u, po[0].return_size);
    EXPECT_TRUE(pub[0] == 2 || pub[0] == 3) << static_cast<int>(pub[0]);
    // The private scalar and the coordinates as numbers.
    unsigned char priv[32] = {}, qx[32] = {}, qy[32] = {};
    // 32 bytes each is the full width of a scalar or coordinate on this curve. The key is random,
    // so a smaller buffer could not be relied on.
    KVRL_PARAM nums[] = {KVRL_PARAM_make_BN("priv", priv, sizeof priv), KVRL_PARAM_make_BN("qx", qx, sizeof qx),
                         KVRL_PARAM_make_BN("qy", qy, sizeof qy), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_get_params(eckey.get(), nums));
    BIGNUM *got = nullptr;
    ASSERT_EQ(1, KVRL_PARAM_get_BN(&nums[0], &got));
    EXPECT_EQ(0, BN_cmp(got, EC_KEY_get0_private_bn(ec)));
    BN_free(got);
    BIGNUM *x = nullptr, *y = nullptr;
    ASSERT_EQ(1, KVRL_PARAM_get_BN(&nums[1], &x));
    ASSERT_EQ(1, KVRL_PARAM_get_BN(&nums[2], &y));
    // The prefix encodes the parity of y: 3 for odd, 2 for even. This ties the coordinates read as
    // numbers to the point read as octets, as the comparison of x below does for the remaining 32
    // bytes.
    EXPECT_EQ(pub[0] == 3 ? 1 : 0, BN_is_odd(y));
    BIGNUM *from_pub = BN_bin2bn(pub + 1, 32, nullptr);
    EXPECT_EQ(0, BN_cmp(x, from_pub));
    BN_free(from_pub);
    BN_free(x);
    BN_free(y);
    // The second value starts at -1, so the expected 0 can only have been written by the request.
    int degree = 0, explicit_group = -1;
    KVRL_PARAM ints[] = {KVRL_PARAM_make_int("field-degree", &degree),
                         KVRL_PARAM_make_int("decoded-from-explicit", &explicit_group), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_get_params(eckey.get(), ints));
    EXPECT_EQ(256, degree);
    EXPECT_EQ(0, explicit_group);
    // A key without a group has no curve to name: nothing is written, and
    // that is no failure; its field degree is refused.
    EC_KEY *bare = EC_KEY_create();
    ASSERT_NE(nullptr, bare);
    LegacyKey barekey(EVP_PKEY_EC, bare);
    KVRL_PARAM nog[] = {KVRL_PARAM_make_utf8_string("group", name, sizeof name), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_PKEY_get_params(barekey.get(), nog));
    // The size is checked and not the buffer, which still holds the "prime256v1" of the earlier
    // request.
    EXPECT_EQ(KVRL_PARAM_UNSET, nog[0].return_size);
    EXPECT_EQ(0, reason_and_clear());
    EXPECT_EQ(0, EVP_PKEY_get_params(barekey.get(), ints));
    EXPECT_EQ(EVP_R_INVALID_KEY, reason_and_clear());
    EC_KEY_release(bare);
    // Coordinates are EC's alone.
    DSA *dsa = DSA_create();
    ASSERT_NE(nullptr, dsa);
    // An empty DSA record is enough, because the refusal rests on the key type and not on a value
    // that is absent.
    LegacyKey dsakey(EVP_PKEY_DSA, dsa);
    unsigned char b[8];
    KVRL_PARAM dq[] = {KVRL_PARAM_make_BN("qx", b, sizeof b), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_get_params(dsakey.get(), dq));
    EXPECT_EQ(EVP_R_UNSUPPORTED_KEY_TYPE, reason_and_clear());
    DSA_release(dsa);
    EC_KEY_release(ec);
}

// ---- Typed setters -----------------------------------------------------------------

TEST_F(CtrlTranslateTest, DhSettersReachTheirParameters) {
    Ctx gen = context("DH", Op::paramgen);
    ASSERT_NE(nullptr, gen);
    const unsigned char seed[] = {1, 2, 3};
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dh_paramgen_generator(gen.get(), 5));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dh_paramgen_gindex(gen.get(), 3));
    EXPECT_EQ(1, EVP_PKEY_CTX_put_dh_paramgen_seed(gen.get(), seed, sizeof seed));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dh_paramgen_pbits(gen.get(), 2048));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dh_paramgen_qbits(gen.get(), 224));
    EXPECT_GT(EVP_PKEY_CTX_choose_dh_paramgen_type(gen.get(), 0), 0);
    // The reference reads the live record of gen, so it shows what all the setters above have
    // stored.
    const rec::Record &r = record(gen.get());
    EXPECT_EQ(5, r.number("safeprime-generator"));
    EXPECT_EQ(3, r.number("gindex"));
    EXPECT_EQ(std::vector<unsigned char>(seed, seed + 3), r.at("seed").bytes);
    EXPECT_EQ(2048, r.number("pbits"));
    EXPECT_EQ(224, r.number("qbits"));
    EXPECT_EQ("generator", r.text("type"));

    Ctx dhx = context("DHX", Op::paramgen);
    ASSERT_NE(nullptr, dhx);
    EXPECT_GT(EVP_PKEY_CTX_choose_dhx_rfc5114(dhx.get(), 2), 0);
    EXPECT_EQ("dh_2048_224", record(dhx.get()).text("group"));
    Ctx dhgen = context("DH", Op::keygen);
    ASSERT_NE(nullptr, dhgen);
    EXPECT_GT(EVP_PKEY_CTX_choose_dh_nid(dhgen.get(), OBJ_sn2nid("ffdhe3072")), 0);
    EXPECT_EQ("ffdhe3072", record(dhgen.get()).text("group"));

    // The checks: a provider context of another key type is left to its
    // provider, which refuses what its operation does not list (the record
    // names the setter); another operation gives -2 from the check routine.
    Ctx rsa = context("RSA", Op::keygen);
    ASSERT_NE(nullptr, rsa);
    // The setter does not insist on a DH key: the RSA generation takes the parameter because its
    // provider lists it. Once the name is hidden the same call gives -2.
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dh_paramgen_generator(rsa.get(), 2));
    EXPECT_EQ(2, record(rsa.get()).number("safeprime-generator"));
    rec::hidden = "safeprime-generator";
    EXPECT_EQ(-2, EVP_PKEY_CTX_choose_dh_paramgen_generator(rsa.get(), 2));
    // The reason has to be read first, because refused_by() empties the queue.
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, oldest_error().reason);
    EXPECT_EQ("EVP_PKEY_CTX_choose_dh_paramgen_generator", refused_by());
    rec::hidden = nullptr;
    Ctx derive = context("DH", Op::derive);
    ASSERT_NE(nullptr, derive);
    EXPECT_EQ(-2, EVP_PKEY_CTX_choose_dh_paramgen_pbits(derive.get(), 2048));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, oldest_error().reason);
    // Here the error names the internal check routine and not the public setter, so renaming that
    // routine breaks this expectation.
    EXPECT_EQ("dh_paramgen_check", refused_by());
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_kdf_outlen(gen.get(), 16));
    EXPECT_EQ("dh_param_derive_check", refused_by());
    EXPECT_EQ(-2, EVP_PKEY_CTX_choose_dh_paramgen_pbits(nullptr, 2048));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());

    // Derivation: padding, the KDF's output length and keying material.
    EXPECT_EQ(1, EVP_PKEY_CTX_set_dh_pad(derive.get(), 1));
    EXPECT_EQ(1, record(derive.get()).number("pad"));
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_pad(gen.get(), 1));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    EXPECT_EQ(1, EVP_PKEY_CTX_set_dh_kdf_outlen(derive.get(), 32));
    int outlen = 0;
    EXPECT_EQ(1, EVP_PKEY_CTX_get_dh_kdf_outlen(derive.get(), &outlen));
    EXPECT_EQ(32, outlen);
    // A length of zero is refused silently: -2 with nothing raised.
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_kdf_outlen(derive.get(), 0));
    EXPECT_EQ(0, reason_and_clear());
    // Allocated with the library's own allocator because a successful set0 call takes the buffer
    // over and frees it later.
    auto *ukm = static_cast<unsigned char *>(KVRL_MALLOC(4));
    ASSERT_NE(nullptr, ukm);
    std::memcpy(ukm, "\x0a\x0b\x0c\x0d", 4);
    // The refused call did not take the buffer, so the same one can be passed again with its
    // proper length.
    EXPECT_EQ(-1, EVP_PKEY_CTX_set0_dh_kdf_ukm(derive.get(), ukm, -1));
    // Success hands the buffer over (the leak check would see it kept).
    EXPECT_EQ(1, EVP_PKEY_CTX_set0_dh_kdf_ukm(derive.get(), ukm, 4));
    unsigned char *got = nullptr;
    // The result is the length, and the pointer is only borrowed.
    EXPECT_EQ(4, EVP_PKEY_CTX_get0_dh_kdf_ukm(derive.get(), &got));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0, std::memcmp(got, "\x0a\x0b\x0c\x0d", 4));

    // A parameter the operation does not list: -1 for DH's read.
    rec::hidden = "kdf-outlen";
    // The same situation gives -2 for the ECDH read in the next test, so the two getters cannot
    // share one expectation.
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_dh_kdf_outlen(derive.get(), &outlen));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_dh_kdf_outlen(derive.get(), 16));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    rec::hidden = nullptr;

    // X9.42 DH: the KDF type, digest and key-encryption object by control.
    Ctx x = context("DHX", Op::derive);
    ASSERT_NE(nullptr, x);
    EXPECT_GT(EVP_PKEY_CTX_choose_dh_kdf_type(x.get(), 2), 0);
    EXPECT_EQ("X942KDF-ASN1", record(x.get()).text("kdf-type"));
    EXPECT_EQ(2, EVP_PKEY_CTX_read_dh_kdf_type(x.get()));
    EXPECT_GT(EVP_PKEY_CTX_choose_dh_kdf_md(x.get(), EVP_sha256()), 0);
    const EVP_MD *md = nullptr;
    EXPECT_GT(EVP_PKEY_CTX_read_dh_kdf_md(x.get(), &md), 0);
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(md_name(EVP_sha256()), md_name(md));
    ASN1_OBJECT *wrap = OBJ_txt2obj("2.16.840.1.101.3.4.1.45", 1);
    EXPECT_GT(EVP_PKEY_CTX_set0_dh_kdf_oid_value(x.get(), wrap), 0);
    ASN1_OBJECT *back = nullptr;
    EXPECT_GT(EVP_PKEY_CTX_read_dh_kdf_oid(x.get(), &back), 0);
    ASSERT_NE(nullptr, back);
    // The object read back is a new one, so the two are compared by identifier. The original stays
    // the test's as well, even after the successful set0 call, and both are freed.
    EXPECT_EQ(OBJ_obj2nid(wrap), OBJ_obj2nid(back));
    ASN1_OBJECT_free(wrap);
    ASN1_OBJECT_free(back);
    ERR_clear_all();
}

TEST_F(CtrlTranslateTest, DsaAndEcSettersReachTheirParameters) {
    Ctx dsa = context("DSA", Op::paramgen);
    ASSERT_NE(nullptr, dsa);
    const unsigned char seed[] = {4, 5};
    // One call fills two parameters, the digest's name and its property query, as checked below.
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dsa_paramgen_digest(dsa.get(), "SHA2-256", "fips=yes"));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dsa_paramgen_type(dsa.get(), "fips186_4"));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dsa_paramgen_gindex(dsa.get(), 1));
    EXPECT_EQ(1, EVP_PKEY_CTX_put_dsa_paramgen_seed(dsa.get(), seed, sizeof seed));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dsa_paramgen_pbits(dsa.get(), 3072));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_dsa_paramgen_qbits(dsa.get(), 256));
    const rec::Record &r = record(dsa.get());
    EXPECT_EQ("SHA2-256", r.text("digest"));
    EXPECT_EQ("fips=yes", r.text("properties"));
    EXPECT_EQ("fips186_4", r.text("type"));
    EXPECT_EQ(1, r.number("gindex"));
    EXPECT_EQ(std::vector<unsigned char>(seed, seed + 2), r.at("seed").bytes);
    EXPECT_EQ(3072, r.number("pbits"));
    EXPECT_EQ(256, r.number("qbits"));
    // Sets "digest" again, this time from a method, and must replace the name stored before.
    EXPECT_GT(EVP_PKEY_CTX_choose_dsa_paramgen_md(dsa.get(), EVP_sha256()), 0);
    EXPECT_EQ(md_name(EVP_sha256()), record(dsa.get()).text("digest"));
    Ctx dh = context("DH", Op::paramgen);
    ASSERT_NE(nullptr, dh);
    // Unlike the DH setters, this one checks the key type itself and gives a silent -1 without
    // asking the provider.
    EXPECT_EQ(-1, EVP_PKEY_CTX_choose_dsa_paramgen_pbits(dh.get(), 2048));
    EXPECT_EQ(0, reason_and_clear());

    Ctx ec = context("EC", Op::derive);
    ASSERT_NE(nullptr, ec);
    const int sets = record(ec.get()).sets;
    // 2 is not a mode the setter accepts; the count of sets shows that the value was turned away
    // before the provider.
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_ecdh_cofactor_mode(ec.get(), 2));
    EXPECT_EQ(sets, record(ec.get()).sets);
    EXPECT_EQ(0, reason_and_clear());
    EXPECT_EQ(1, EVP_PKEY_CTX_set_ecdh_cofactor_mode(ec.get(), -1));
    EXPECT_EQ(-1, record(ec.get()).number("ecdh-cofactor-mode"));
    // The getter returns the mode directly, so -1 here is the stored mode and not a failure.
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_ecdh_cofactor_mode(ec.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_ecdh_cofactor_mode(ec.get(), 1));
    EXPECT_EQ(1, EVP_PKEY_CTX_get_ecdh_cofactor_mode(ec.get()));
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_ecdh_kdf_outlen(ec.get(), 0));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_ecdh_kdf_outlen(ec.get(), 20));
    int outlen = 0;
    EXPECT_EQ(1, EVP_PKEY_CTX_get_ecdh_kdf_outlen(ec.get(), &outlen));
    EXPECT_EQ(20, outlen);
    auto *ukm = static_cast<unsigned char *>(KVRL_MALLOC(2));
    ASSERT_NE(nullptr, ukm);
    ukm[0] = 0xee;
    ukm[1] = 0xff;
    // From here on the context side owns the buffer, so the test does not free it.
    EXPECT_EQ(1, EVP_PKEY_CTX_set0_ecdh_kdf_ukm(ec.get(), ukm, 2));
    unsigned char *got = nullptr;
    EXPECT_EQ(2, EVP_PKEY_CTX_get0_ecdh_kdf_ukm(ec.get(), &got));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0xff, got[1]);
    // A negative length reaches no provider and leaves the buffer to the
    // caller (who frees it).
    const int ukm_sets = record(ec.get()).sets;
    auto *negative = static_cast<unsigned char *>(KVRL_MALLOC(2));
    ASSERT_NE(nullptr, negative);
    EXPECT_EQ(-1, EVP_PKEY_CTX_set0_ecdh_kdf_ukm(ec.get(), negative, -1));
    EXPECT_EQ(ukm_sets, record(ec.get()).sets);
    EXPECT_EQ(0, reason_and_clear());
    KVRL_FREE(negative);
    // The material set before is still in place: the refused call replaced nothing.
    EXPECT_EQ(2, EVP_PKEY_CTX_get0_ecdh_kdf_ukm(ec.get(), &got));
    EXPECT_GT(EVP_PKEY_CTX_choose_ecdh_kdf_type(ec.get(), 2), 0);
    EXPECT_EQ("X963KDF", record(ec.get()).text("kdf-type"));
    EXPECT_EQ(2, EVP_PKEY_CTX_read_ecdh_kdf_type(ec.get()));
    EXPECT_GT(EVP_PKEY_CTX_choose_ecdh_kdf_md(ec.get(), EVP_sha256()), 0);
    const EVP_MD *md = nullptr;
    EXPECT_GT(EVP_PKEY_CTX_read_ecdh_kdf_md(ec.get(), &md), 0);
    EXPECT_NE(nullptr, md);
    // A failed set leaves the buffer to the caller.
    rec::hidden = "kdf-ukm";
    // An array on the stack, which works only because a failed call must neither keep nor free the
    // buffer.
    unsigned char mine[2] = {1, 2};
    EXPECT_EQ(-2, EVP_PKEY_CTX_set0_ecdh_kdf_ukm(ec.get(), mine, 2));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    rec::hidden = "kdf-outlen";
    EXPECT_EQ(-2, EVP_PKEY_CTX_get_ecdh_kdf_outlen(ec.get(), &outlen));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    rec::hidden = nullptr;

    Ctx ecgen = context("EC", Op::keygen);
    ASSERT_NE(nullptr, ecgen);
    EXPECT_GT(EVP_PKEY_CTX_choose_ec_paramgen_curve_nid(ecgen.get(), NID_secp384r1), 0);
    EXPECT_EQ(OBJ_nid2sn(NID_secp384r1), record(ecgen.get()).text("group"));
    EXPECT_GT(EVP_PKEY_CTX_choose_ec_param_enc(ecgen.get(), 1), 0);
    EXPECT_EQ("named_curve", record(ecgen.get()).text("encoding"));
    // The SM2 curve addresses the SM2 key type.
    Ctx sm2 = context("SM2", Op::keygen);
    ASSERT_NE(nullptr, sm2);
    // The key type's number doubles as the curve's number here, and the group is stored under its
    // short name.
    EXPECT_GT(EVP_PKEY_CTX_choose_ec_paramgen_curve_nid(sm2.get(), EVP_PKEY_SM2), 0);
    EXPECT_EQ(OBJ_nid2sn(EVP_PKEY_SM2), record(sm2.get()).text("group"));
    // ECDH checks: a provider context of another key type is left to its
    // provider; another operation gives -2 from the check routine.
    Ctx dhd = context("DH", Op::derive);
    ASSERT_NE(nullptr, dhd);
    EXPECT_EQ(1, EVP_PKEY_CTX_set_ecdh_kdf_outlen(dhd.get(), 10));
    EXPECT_EQ(10, record(dhd.get()).number("kdf-outlen"));
    // This context generates and does not derive, so the check routine refuses it before any value
    // is read.
    EXPECT_EQ(-2, EVP_PKEY_CTX_get_ecdh_cofactor_mode(ecgen.get()));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, oldest_error().reason);
    EXPECT_EQ("evp_pkey_ctx_getset_ecdh_param_checks", refused_by());
}

TEST_F(CtrlTranslateTest, RsaSettersReachTheirParameters) {
    Ctx sig = context("RSA", Op::sign);
    ASSERT_NE(nullptr, sig);
    EXPECT_GT(EVP_PKEY_CTX_choose_rsa_padding(sig.get(), 6), 0);
    int mode = 0;
    // The setter above left the mode as an integer. The text replaces it, so the read has to
    // translate the name "pss" back to 6.
    store_text(sig.get(), "pad-mode", "pss");
    EXPECT_GT(EVP_PKEY_CTX_read_rsa_padding(sig.get(), &mode), 0);
    EXPECT_EQ(6, mode);
    EXPECT_GT(EVP_PKEY_CTX_choose_rsa_pss_saltlen(sig.get(), -2), 0);
    // The setter's -2 is stored as "auto" and the read below turns it into -2 again, so the pair
    // shows both directions of the salt length.
    EXPECT_EQ("auto", record(sig.get()).text("saltlen"));
    int saltlen = 0;
    EXPECT_GT(EVP_PKEY_CTX_read_rsa_pss_saltlen(sig.get(), &saltlen), 0);
    EXPECT_EQ(-2, saltlen);
    EXPECT_GT(EVP_PKEY_CTX_choose_rsa_mgf1_md(sig.get(), EVP_sha256()), 0);
    const EVP_MD *md = nullptr;
    EXPECT_GT(EVP_PKEY_CTX_read_rsa_mgf1_md(sig.get(), &md), 0);
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(md_name(EVP_sha256()), md_name(md));
    // The property query goes to a name of its own, "mgf1-properties", not to the "properties"
    // that the key generation digest uses below.
    EXPECT_EQ(1, EVP_PKEY_CTX_name_rsa_mgf1_md(sig.get(), "SHA2-384", "fips=no"));
    EXPECT_EQ("SHA2-384", record(sig.get()).text("mgf1-digest"));
    EXPECT_EQ("fips=no", record(sig.get()).text("mgf1-properties"));
    char name[32] = {};
    EXPECT_EQ(1, EVP_PKEY_CTX_read_rsa_mgf1_md_name(sig.get(), name, sizeof name));
    EXPECT_STREQ("SHA2-384", name);
    // One above the base of the algorithm controls is the padding control, so the value 1 ends up
    // under "pad-mode".
    EXPECT_GT(EVP_PKEY_CTX_rsa_control(sig.get(), -1, EVP_PKEY_ALG_CTRL + 1, 1, nullptr), 0);
    EXPECT_EQ(1, record(sig.get()).number("pad-mode"));

    // Refusals.
    EXPECT_EQ(-1, EVP_PKEY_CTX_choose_rsa_padding(nullptr, 1));
    Ctx ec = context("EC", Op::sign);
    ASSERT_NE(nullptr, ec);
    // An unsuitable key type gives a silent -1, while the calls further down, with a suitable key
    // but the wrong operation, give -2 and an error.
    EXPECT_EQ(-1, EVP_PKEY_CTX_choose_rsa_padding(ec.get(), 1));
    EXPECT_EQ(0, reason_and_clear());
    Ctx pss = context("RSA-PSS", Op::sign);
    ASSERT_NE(nullptr, pss);
    EXPECT_EQ(-1, EVP_PKEY_CTX_choose_rsa_oaep_md(pss.get(), EVP_sha256()));
    EXPECT_EQ(-2, EVP_PKEY_CTX_set_rsa_keygen_bits(sig.get(), 2048));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    EXPECT_EQ(-2, EVP_PKEY_CTX_set0_rsa_oaep_label(sig.get(), nullptr, 0));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    EXPECT_EQ(-2, EVP_PKEY_CTX_name_rsa_mgf1_md(sig.get(), nullptr, nullptr));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, reason_and_clear());
    // Each refusal is recorded under the member that refused, the digest
    // members under the two name calls they go through.
    char buf[16] = {};
    unsigned char *label = nullptr;
    // Each call is wrapped so that the loop can run it and check its error by itself. The lambdas
    // capture by reference and are used only while sig, buf and label are in scope.
    const struct {
        std::function<int()> call;
        const char *by;
    } refusals[] = {
        {[&] { return EVP_PKEY_CTX_set_rsa_keygen_bits(sig.get(), 2048); }, "EVP_PKEY_CTX_set_rsa_keygen_bits"},
        {[&] { return EVP_PKEY_CTX_set_rsa_keygen_primes(nullptr, 2); }, "EVP_PKEY_CTX_set_rsa_keygen_primes"},
        {[&] { return EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(sig.get(), 20); },
         "EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen"},
        {[&] { return EVP_PKEY_CTX_set0_rsa_oaep_label(sig.get(), nullptr, 0); }, "EVP_PKEY_CTX_set0_rsa_oaep_label"},
        {[&] { return EVP_PKEY_CTX_get0_rsa_oaep_label(sig.get(), &label); }, "EVP_PKEY_CTX_get0_rsa_oaep_label"},
        {[&] { return EVP_PKEY_CTX_name_rsa_oaep_md(sig.get(), "SHA2-256", nullptr); }, "int_set_rsa_md_name"},
        {[&] { return EVP_PKEY_CTX_name_rsa_mgf1_md(nullptr, "SHA2-256", nullptr); }, "int_set_rsa_md_name"},
        {[&] { return EVP_PKEY_CTX_name_rsa_mgf1_md(sig.get(), nullptr, nullptr); }, "int_set_rsa_md_name"},
        {[&] { return EVP_PKEY_CTX_name_rsa_pss_keygen_md(sig.get(), "SHA2-256", nullptr); }, "int_set_rsa_md_name"},
        {[&] { return EVP_PKEY_CTX_read_rsa_oaep_md_name(sig.get(), buf, sizeof buf); }, "int_get_rsa_md_name"},
        {[&] { return EVP_PKEY_CTX_read_rsa_mgf1_md_name(nullptr, buf, sizeof buf); }, "int_get_rsa_md_name"},
    };
    // Every entry must give the same result and reason; only the recorded function differs. It is
    // read last because that empties the queue for the next entry.
    for (const auto &r : refusals) {
        EXPECT_EQ(-2, r.call()) << r.by;
        EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, oldest_error().reason) << r.by;
        EXPECT_EQ(r.by, refused_by());
    }
    // The control refuses a null context, and the copy made for it is freed.
    kvrl::Owned<BIGNUM, BN_free> three(BN_new());
    ASSERT_TRUE(BN_set_word(three.get(), 3));
    EXPECT_EQ(-2, EVP_PKEY_CTX_copy_rsa_keygen_pubexp(nullptr, three.get()));
    EXPECT_EQ("EVP_PKEY_CTX_ctrl", refused_by());

    // Generation.
    Ctx gen = context("RSA", Op::keygen);
    ASSERT_NE(nullptr, gen);
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 3072));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_primes(gen.get(), 3));
    EXPECT_EQ(3072, record(gen.get()).number("bits"));
    EXPECT_EQ(3, record(gen.get()).number("primes"));
    EXPECT_EQ(sizeof(size_t), record(gen.get()).at("bits").bytes.size());  // a size_t
    BIGNUM *e = BN_new();
    ASSERT_TRUE(BN_set_word(e, 3));
    // The context gets a copy of the exponent, so the test may free its own right after the check.
    EXPECT_GT(EVP_PKEY_CTX_copy_rsa_keygen_pubexp(gen.get(), e), 0);
    EXPECT_EQ(3, record(gen.get()).number("e"));
    BN_free(e);
    BIGNUM *kept = BN_new();
    ASSERT_TRUE(BN_set_word(kept, 65537));
    // Here the number itself changes hands, so the test must not free it once the call has
    // succeeded.
    EXPECT_GT(EVP_PKEY_CTX_give_rsa_keygen_pubexp(gen.get(), kept), 0);
    EXPECT_EQ(kept, gen->rsa_pubexp);  // freed with the context
    EXPECT_EQ(65537, record(gen.get()).number("e"));
    // The operation is right but the key type is plain RSA, and the restriction on the salt length
    // belongs to RSA-PSS keys, hence -1.
    EXPECT_EQ(-1, EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(gen.get(), 20));

    Ctx pssgen = context("RSA-PSS", Op::keygen);
    ASSERT_NE(nullptr, pssgen);
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(pssgen.get(), 20));
    EXPECT_EQ(20, record(pssgen.get()).number("saltlen"));
    EXPECT_EQ(1, EVP_PKEY_CTX_name_rsa_pss_keygen_md(pssgen.get(), "SHA2-512", "x=y"));
    EXPECT_EQ("SHA2-512", record(pssgen.get()).text("digest"));
    EXPECT_EQ("x=y", record(pssgen.get()).text("properties"));
    EXPECT_EQ(1, EVP_PKEY_CTX_name_rsa_pss_keygen_mgf1_md(pssgen.get(), "SHA2-224"));
    EXPECT_EQ("SHA2-224", record(pssgen.get()).text("mgf1-digest"));
    // Replaces the name set two calls earlier, so the check proves that the method's own name
    // arrived.
    EXPECT_GT(EVP_PKEY_CTX_choose_rsa_pss_keygen_md(pssgen.get(), EVP_sha256()), 0);
    EXPECT_EQ(md_name(EVP_sha256()), record(pssgen.get()).text("digest"));
    EXPECT_GT(EVP_PKEY_CTX_choose_rsa_pss_keygen_mgf1_md(pssgen.get(), EVP_sha256()), 0);
    EXPECT_EQ(md_name(EVP_sha256()), record(pssgen.get()).text("mgf1-digest"));
    EXPECT_EQ(-1, EVP_PKEY_CTX_name_rsa_pss_keygen_md(gen.get(), "SHA2-512", nullptr));
    ERR_clear_all();
}

}  // namespace
