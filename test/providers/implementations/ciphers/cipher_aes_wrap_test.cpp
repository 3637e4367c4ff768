// AES key wrap through the providers' dispatch tables: RFC 3394 and RFC
// 5649, Wycheproof's kw and kwp files, the length and one-operation rules,
// the output capacity and the inverse-cipher forms.
#include "test/providers/implementations/ciphers/cipher_support.h"
#include "test/providers/implementations/ciphers/cipher_vectors.h"

#include <kovrel/err.h>

#include "providers/implementations/include/cipher_tables.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::Check;
using kvrl_test::CipherCtx;
using kvrl_test::CipherVector;
using kvrl_test::expect_reason;
using kvrl_test::to_hex;

// Fixture for the key wrap tests, which clears the error queue before each test and offers op() to
// run one whole wrap or unwrap from a dispatch table. op() makes a new context per call, so the
// one-operation rule never reaches from one call to the next. It leaves the error queue as the
// provider left it, so a test can check the reason after a failed op() or must clear it.
class KeyWrap : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    // One wrap or unwrap, sized by a length query first; empty on failure.
    static Bytes op(const KVRL_DISPATCH *t, bool enc, const Bytes &kek, const Bytes &in, bool *ok) {
        CipherCtx c(t);
        *ok = false;
        // With ok already false, every early return below reports failure without setting it
        // again.
        if (c.init(enc, &kek, nullptr) != 1) {
            return {};
        }
        size_t need = 0;
        // A null output makes this a length query, which still checks the capacity it is given.
        // The 16 spare bytes cover the worst growth: up to 7 bytes of padding plus 8 of integrity
        // block, as when 20 bytes become 32 and 36 are offered.
        if (c.update(nullptr, &need, in.size() + 16, in.data(), in.size()) != 1) {
            return {};
        }
        // The room is never below the input's length, an unwrap's too.
        Bytes out(std::max(need, in.size()));
        size_t outl = 0;
        if (c.update(out.data(), &outl, out.size(), in.data(), in.size()) != 1) {
            return {};
        }
        // An unwrap yields less than the buffer holds, 24 bytes in giving 16 out for the unpadded
        // form, so the tail is cut before callers compare.
        out.resize(outl);
        *ok = true;
        return out;
    }
};

TEST_F(KeyWrap, Rfc3394And5649) {
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors("standards/rfc3394_5649.json");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(cases.empty());
    for (const CipherVector &v : cases) {
        const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
        ASSERT_NE(table, nullptr) << v.what;
        bool ok = false;
        // op() sets ok while this comparison is evaluated, so the check of ok has to follow it. A
        // failed op() returns no bytes and fails here too.
        EXPECT_EQ(to_hex(op(table, true, v.key, v.plain, &ok)), to_hex(v.cipher)) << v.what;
        EXPECT_TRUE(ok);
        EXPECT_EQ(to_hex(op(table, false, v.key, v.cipher, &ok)), to_hex(v.plain)) << v.what;
        EXPECT_TRUE(ok);
    }
}

// Wycheproof's wrap files. Their "acceptable" cases (8-byte wrap inputs)
// fall below the RFC 3394 minimum of two blocks, which the core refuses;
// an input with no wrapped form cannot be wrapped (an empty update writes
// nothing and succeeds).
TEST_F(KeyWrap, Wycheproof) {
    for (const char *file : {"wycheproof/aes_wrap_test.json", "wycheproof/aes_kwp_test.json"}) {
        const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(file);
        ASSERT_FALSE(cases.empty()) << file;
        for (const CipherVector &v : cases) {
            const KVRL_DISPATCH *table = kvrl_test::table_named(v.name);
            ASSERT_NE(table, nullptr) << v.what;
            bool ok = false;
            // Opening and sealing are judged separately, since a vector may be usable in one
            // direction only.
            if (v.open != Check::skip) {
                const Bytes got = op(table, false, v.key, v.cipher, &ok);
                // This fails both ways: when a good vector is refused and when a bad one is
                // accepted.
                EXPECT_EQ(ok, v.open == Check::works) << v.what;
                // Refusals are expected here, so their errors are dropped before the next
                // operation.
                ERR_clear_all();
                if (ok) {
                    EXPECT_EQ(to_hex(got), to_hex(v.plain)) << v.what;
                }
            }
            if (v.seal != Check::skip) {
                const Bytes got = op(table, true, v.key, v.plain, &ok);
                EXPECT_EQ(ok, v.seal == Check::works) << v.what;
                ERR_clear_all();
                if (ok) {
                    EXPECT_EQ(to_hex(got), to_hex(v.cipher)) << v.what;
                }
            }
        }
    }
}

TEST_F(KeyWrap, LengthsCapacityAndOneOperation) {
    const Bytes kek(16, 1), seven(7, 2), twenty(20, 3);
    // Wrapping 7 bytes with padding: one block, 16 bytes, told beforehand.
    CipherCtx c(kvrl_aes128wrappad_functions);
    ASSERT_EQ(c.init(true, &kek, nullptr), 1);
    size_t need = 0;
    // The 7 bytes are padded to 8 and gain 8 more, hence 16; the 23 offered is the input's length
    // plus 16, as in op().
    ASSERT_EQ(c.update(nullptr, &need, 23, seven.data(), seven.size()), 1);
    EXPECT_EQ(need, 16u);
    // A capacity of the input's length, or one short, is refused before
    // anything is written.
    Bytes out(32, 0xAA);
    size_t outl = 0;
    for (size_t cap : {size_t{7}, size_t{15}}) {
        EXPECT_EQ(c.update(out.data(), &outl, cap, seven.data(), seven.size()), 0) << cap;
        expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "capacity " + std::to_string(cap));
        // Comparing all 32 bytes with the 0xAA fill also catches a partial write.
        EXPECT_EQ(to_hex(out), to_hex(Bytes(32, 0xAA))) << cap;
    }
    // This succeeds on the same context, so neither the length query nor the two refusals used up
    // its one operation.
    ASSERT_EQ(c.update(out.data(), &outl, 16, seven.data(), seven.size()), 1);
    EXPECT_EQ(outl, 16u);
    EXPECT_EQ(c.update(out.data(), &outl, 16, seven.data(), seven.size()), 0);
    expect_reason(PROV_R_UPDATE_CALL_OUT_OF_ORDER, "second wrap");
    // A new init without a key permits another wrap under the key set earlier.
    ASSERT_EQ(c.init(true, nullptr, nullptr), 1);
    EXPECT_EQ(c.update(out.data(), &outl, 16, seven.data(), seven.size()), 1);

    // The unpadded wrap: a multiple of 8, 8 bytes more out.
    CipherCtx w(kvrl_aes128wrap_functions);
    ASSERT_EQ(w.init(true, &kek, nullptr), 1);
    // The 32-byte buffer has room for 20 + 8, so only the length, not a multiple of 8, can be the
    // reason.
    EXPECT_EQ(w.update(out.data(), &outl, out.size(), twenty.data(), twenty.size()), 0);
    expect_reason(PROV_R_INVALID_INPUT_LENGTH, "20 bytes unpadded");
    // A capacity of 16 holds the input but not the 24-byte result, so the refusal comes from the
    // output size.
    EXPECT_EQ(w.update(out.data(), &outl, 16, Bytes(16, 0).data(), 16), 0);
    expect_reason(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "16 out for 24");
    CipherCtx u(kvrl_aes128wrap_functions);
    ASSERT_EQ(u.init(false, &kek, nullptr), 1);
    // 8 is a multiple of 8 but too short to unwrap; 20 is long enough but not a multiple.
    for (size_t len : {size_t{8}, size_t{20}}) {
        EXPECT_EQ(u.update(out.data(), &outl, out.size(), twenty.data(), len), 0) << len;
        expect_reason(PROV_R_INVALID_INPUT_LENGTH, "unwrap " + std::to_string(len));
    }
    // A failed integrity check.
    bool ok = false;
    Bytes wrapped = op(kvrl_aes128wrap_functions, true, kek, Bytes(16, 5), &ok);
    ASSERT_TRUE(ok);
    // One flipped bit leaves the length valid, so only the integrity check can fail.
    wrapped[3] ^= 1;
    op(kvrl_aes128wrap_functions, false, kek, wrapped, &ok);
    EXPECT_FALSE(ok);
    expect_reason(PROV_R_CIPHER_OPERATION_FAILED, "integrity");
}

TEST_F(KeyWrap, InverseFormsAndTheDefaultIv) {
    const Bytes kek(24, 9), key(24, 4);
    bool ok = false;
    const Bytes plain = op(kvrl_aes192wrap_functions, true, kek, key, &ok);
    ASSERT_TRUE(ok);
    const Bytes inv = op(kvrl_aes192wrapinv_functions, true, kek, key, &ok);
    ASSERT_TRUE(ok);
    // The inverse form runs AES in the opposite direction, so the same key and input wrap
    // differently. Each form must open its own output, and the plain form must reject the inverse
    // one's.
    EXPECT_NE(to_hex(plain), to_hex(inv));
    EXPECT_EQ(to_hex(op(kvrl_aes192wrapinv_functions, false, kek, inv, &ok)), to_hex(key));
    op(kvrl_aes192wrap_functions, false, kek, inv, &ok);
    EXPECT_FALSE(ok);
    ERR_clear_all();
    // The explicit standard IV gives what no IV gives.
    CipherCtx c(kvrl_aes192wrap_functions);
    // Eight bytes of 0xA6 are the initial value RFC 3394 defines as the default.
    ASSERT_EQ(c.init(true, kek, Bytes(8, 0xA6)), 1);
    Bytes out(32);
    size_t outl = 0;
    ASSERT_EQ(c.update(out.data(), &outl, out.size(), key.data(), key.size()), 1);
    out.resize(outl);
    EXPECT_EQ(to_hex(out), to_hex(plain));
    CipherCtx p(kvrl_aes192wrappad_functions);
    // RFC 5649 fixes only 4 bytes of its initial value and puts the message length in the other 4,
    // so an 8-byte IV does not fit.
    EXPECT_EQ(p.init(true, kek, Bytes(8, 0xA6)), 0);
    expect_reason(PROV_R_INVALID_IV_LENGTH, "8-byte IV on the padded wrap");
}

// The room for the input is checked first, before the input itself and
// also for a length query; each refusal is recorded under the function
// that makes it.
TEST_F(KeyWrap, RefusalsInTheirOrderAndTheirFunction) {
    const Bytes kek(16, 1), twenty(20, 3);
    // Both values match the key's 16 bytes, which leaves the repetition as the only thing to
    // refuse.
    size_t a = 16, b = 16;
    const KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("keylen", &a), KVRL_PARAM_make_size_t("keylen", &b),
                                KVRL_PARAM_make_end()};
    unsigned char out[64] = {};
    size_t outl = 0;
    // Each call returns a newly keyed context, so no case inherits state from another.
    auto keyed = [&](const KVRL_DISPATCH *t, bool enc) {
        CipherCtx c(t);
        EXPECT_EQ(c.init(enc, &kek, nullptr), 1);
        return c;
    };
    // Each entry holds a label, the failing call, the expected reason and the function recorded
    // with it. The first case breaks two rules, as 20 is no multiple of 8 and exceeds the capacity
    // of 10; the capacity reason shows which check runs first.
    kvrl_test::expect_refusals({
        {"20 unpadded bytes into 10",
         [&] { return keyed(kvrl_aes128wrap_functions, true).update(out, &outl, 10, twenty.data(), 20); },
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aes_wrap_cipher"},
        {"length query with no room",
         [&] { return keyed(kvrl_aes128wrappad_functions, true).update(nullptr, &outl, 0, twenty.data(), 20); },
         PROV_R_OUTPUT_BUFFER_TOO_SMALL, "aes_wrap_cipher"},
        {"20 unpadded bytes",
         [&] { return keyed(kvrl_aes128wrap_functions, true).update(out, &outl, 64, twenty.data(), 20); },
         PROV_R_INVALID_INPUT_LENGTH, "aes_wrap_cipher_internal"},
        {"no key",
         [&] {
             CipherCtx c(kvrl_aes128wrap_functions);
             // The result is not checked here, because the missing key is expected to be reported
             // by the update.
             c.init(true, nullptr, nullptr);
             return c.update(out, &outl, 64, twenty.data(), 16);
         },
         PROV_R_NO_KEY_SET, "aes_wrap_cipher_internal"},
        {"second wrap",
         [&] {
             CipherCtx c = keyed(kvrl_aes128wrap_functions, true);
             // The first wrap fits easily, 24 bytes into 64; only the second call's result is
             // returned for checking.
             c.update(out, &outl, 64, twenty.data(), 16);
             return c.update(out, &outl, 64, twenty.data(), 16);
         },
         PROV_R_UPDATE_CALL_OUT_OF_ORDER, "aes_wrap_cipher_internal"},
        {"integrity", [&] { return keyed(kvrl_aes128wrap_functions, false).update(out, &outl, 64, twenty.data(), 16); },
         PROV_R_CIPHER_OPERATION_FAILED, "aes_wrap_cipher_internal"},
        {"key of 15",
         [&] {
             // The context is built by hand because keyed() expects its init to succeed, while
             // here the init itself is the refusal.
             CipherCtx c(kvrl_aes128wrap_functions);
             const Bytes k15(15, 1);
             return c.init(true, &k15, nullptr);
         },
         PROV_R_INVALID_KEY_LENGTH, "aes_wrap_init"},
        {"keylen 24", [&] { return keyed(kvrl_aes128wrap_functions, true).set_size("keylen", 24); },
         PROV_R_INVALID_KEY_LENGTH, "aes_wrap_set_ctx_params"},
        {"keylen twice", [&] { return keyed(kvrl_aes128wrap_functions, true).set(twice); }, PROV_R_REPEATED_PARAMETER,
         "aes_wrap_set_ctx_params_decoder"},
    });
}

}  // namespace
