// What the provider digests raise when a parameter call or a final is
// refused: the reason, the function it is recorded under and its text, and
// the fixed order in which the get-parameters calls write their answers.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvrl_test {
namespace {

// Provokes refusals in the provider's digest entries and compares what they leave in the error
// queue with fixed expectations. A table pairs a call with the reason, function name and text it
// should record, and one loop clears the queue, makes the call, and takes the newest error out.
// Contexts are created inside the calls, so no case inherits settings from another. The second
// test looks at the output side of a failed get: which answers were already stored when the call
// gave up.
class DigestErrors : public OpenerTest {};

// The defaults stand for no provider error at all. As the expected reasons are nonzero, an empty
// queue fails the comparison.
struct Recorded {
    int reason = 0;
    std::string func;
    std::string data;
};

// The newest error of the queue (a parameter setter may have raised its
// own before it), which is then cleared.
Recorded take_recorded() {
    const char *func = nullptr;
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, &data, &flags);
    Recorded r;
    // An error of another library is left out as if there were none, so a matching number from
    // elsewhere cannot pass.
    if (code != 0 && ERR_CODE_LIB(code) == ERR_LIB_PROV) {
        r.reason = static_cast<int>(ERR_CODE_REASON(code) & 0xFFF);
        r.func = func != nullptr ? func : "";
        // The data counts as text only when its flag says so; otherwise it is recorded as empty.
        // The strings are copied into r before the queue is cleared, since the pointers may refer
        // to storage that the queue holds.
        r.data = data != nullptr && (flags & ERR_DATA_TEXT) != 0 ? data : "";
    }
    ERR_clear_all();
    return r;
}

using AlgGet = int (*)(KVRL_PARAM *);

int alg_get(const KVRL_DISPATCH *table, KVRL_PARAM *params) {
    // The table stores its entries under one general function type, so the entry has to be cast
    // back to its real signature before the call. This get takes no context, which is why no
    // TableCtx is needed. The table must contain the entry, as the result of the lookup is called
    // directly.
    return reinterpret_cast<AlgGet>(kvrl::dispatch::find(table, KVRL_FUNC_DIGEST_GET_PARAMS))(params);
}

Bytes bytes(size_t n, uint8_t v = 0x5a) { return Bytes(n, v); }

// Takes a reference to a non-const vector because the parameter points into its storage: v must
// outlive the parameter and must not be resized meanwhile.
KVRL_PARAM octets(const char *key, Bytes &v) { return KVRL_PARAM_make_octet_string(key, v.data(), v.size()); }

TEST_F(DigestErrors, RecordedUnderTheirFunctions) {
    struct Case {
        const char *what;
        // Returns what the refused entry returned, 0 in the expected case. The calls capture the
        // locals below by reference and run in the loop after the table, within the lifetime of
        // those locals.
        std::function<int()> call;
        int reason;
        const char *func;
        const char *data;
    };
    size_t n = 0;
    unsigned int u = 0;
    char text[8] = "x";
    Bytes ms = bytes(48);
    // One byte short of the 1312 of an ML-DSA-44 public key, the smallest of the three sizes.
    // Given once, it is refused for its length with reason 105; given twice, the decoder refuses
    // the repetition with 252, so the length does not decide that case.
    Bytes pub = bytes(1311);
    const Case cases[] = {
        {"common get-parameters, \"size\" twice",
         [&] {
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_size_t("size", &n),
                               KVRL_PARAM_make_end()};
             return alg_get(kvrl_sha256_functions, p);
         },
         252, "digest_default_get_params_decoder", "param size is repeated"},
        {"common get-parameters, \"size\" as text",
         [&] {
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("size", text, sizeof text), KVRL_PARAM_make_end()};
             // Reason 104 is particular to this common get. The SHAKE, cSHAKE and ML-DSA-MU gets
             // further down answer the same mistake with 103.
             return alg_get(kvrl_sha256_functions, p);
         },
         104, "kvrl_digest_default_get_params", ""},
        {"SHA-1 \"ssl3-ms\" twice",
         [&] {
             TableCtx t(kvrl_sha1_functions);
             KVRL_PARAM p[] = {octets("ssl3-ms", ms), octets("ssl3-ms", ms), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         252, "sha1_set_ctx_params_decoder", "param ssl3-ms is repeated"},
        {"SHAKE \"xoflen\" and \"size\"",
         [&] {
             TableCtx t(kvrl_shake_128_functions);
             // "xoflen" and "size" are two names of one setting, so giving both counts as a
             // repetition. The text names the key that comes second in the array: "size" here, and
             // "xoflen" in the cSHAKE case, where the order is reversed.
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("xoflen", &n), KVRL_PARAM_make_size_t("size", &n),
                               KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         252, "shake_set_ctx_params_decoder", "param size is repeated"},
        {"SHAKE \"xoflen\" as text",
         [&] {
             TableCtx t(kvrl_shake_128_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xoflen", text, 0), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         103, "shake_set_ctx_params", ""},
        {"SHAKE get \"xoflen\" twice",
         [&] {
             TableCtx t(kvrl_shake_256_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("xoflen", &n), KVRL_PARAM_make_size_t("xoflen", &n),
                               KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         252, "shake_get_ctx_params_decoder", "param xoflen is repeated"},
        {"SHAKE get \"size\" into text",
         [&] {
             TableCtx t(kvrl_shake_256_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("size", text, sizeof text), KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         103, "shake_get_ctx_params", ""},
        {"SHAKE final with the length unset",
         [&] {
             TableCtx t(kvrl_shake_128_functions);
             unsigned char out[64];
             size_t outl = 0;
             // A failed init yields -1, which the loop does not accept, so it cannot be mistaken
             // for the refused final. The room of 64 bytes is not the cause of the refusal: no
             // output length was set, and init alone does not supply one for SHAKE.
             return t.init() == 1 ? t.final(out, &outl, sizeof out) : -1;
         },
         166, "keccak_final", ""},
        {"cSHAKE \"size\" and \"xoflen\"",
         [&] {
             TableCtx t(kvrl_cshake_128_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_size_t("xoflen", &n),
                               KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         252, "cshake_set_ctx_params_decoder", "param xoflen is repeated"},
        {"cSHAKE function name \"kmac\"",
         [&] {
             TableCtx t(kvrl_cshake_128_functions);
             // Function names must match in the case of their first letter, so "kmac" is refused
             // although "Kmac" is taken.
             char name[] = "kmac";
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("function-name", name, 0), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         258, "cshake_set_ctx_params", ""},
        {"cSHAKE \"xoflen\" as text",
         [&] {
             TableCtx t(kvrl_cshake_256_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xoflen", text, 0), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         103, "cshake_set_ctx_params", ""},
        {"cSHAKE get \"size\" twice",
         [&] {
             TableCtx t(kvrl_cshake_256_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &n), KVRL_PARAM_make_size_t("size", &n),
                               KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         252, "cshake_get_ctx_params_decoder", "param size is repeated"},
        {"cSHAKE get \"size\" into text",
         [&] {
             TableCtx t(kvrl_cshake_256_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("size", text, sizeof text), KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         103, "cshake_get_ctx_params", ""},
        {"ML-DSA-MU \"pub\" twice",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             KVRL_PARAM p[] = {octets("pub", pub), octets("pub", pub), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         252, "ml_dsa_mu_set_ctx_params_decoder", "param pub is repeated"},
        {"ML-DSA-MU \"pub\" of 1311 bytes",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             KVRL_PARAM p[] = {octets("pub", pub), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         105, "digest_public_key", ""},
        {"ML-DSA-MU pre-hash \"SHA2-256\"",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             // The refused name comes back in the error's text, so this case also checks that the
             // caller's string is the one reported.
             char name[] = "SHA2-256";
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("digest", name, 0), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         122, "mu_set_ctx_params", "SHA2-256 is not supported"},
        {"ML-DSA-MU get \"xoflen\" twice",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("xoflen", &n), KVRL_PARAM_make_size_t("xoflen", &n),
                               KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         252, "ml_dsa_mu_get_ctx_params_decoder", "param xoflen is repeated"},
        {"ML-DSA-MU get \"size\" into text",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("size", text, sizeof text), KVRL_PARAM_make_end()};
             return t.get_params(p);
         },
         103, "mu_get_ctx_params", ""},
        {"ML-DSA-MU final without a key",
         [&] {
             TableCtx t(kvrl_ml_dsa_mu_functions);
             unsigned char out[64];
             size_t outl = 0;
             // The init succeeds without a key; its absence is noticed at the final, and the error
             // is recorded under the helper that checks for it.
             return t.init() == 1 ? t.final(out, &outl, sizeof out) : -1;
         },
         128, "check_init", ""},
        {"MDC2 \"pad-type\" twice",
         [&] {
             TableCtx t(kvrl_mdc2_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_uint("pad-type", &u), KVRL_PARAM_make_uint("pad-type", &u),
                               KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         252, "mdc2_set_ctx_params_decoder", "param pad-type is repeated"},
        {"MDC2 \"pad-type\" as text",
         [&] {
             TableCtx t(kvrl_mdc2_functions);
             KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("pad-type", text, 0), KVRL_PARAM_make_end()};
             return t.set_params(p);
         },
         103, "mdc2_set_ctx_params", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_all();
        // Compared with 0 exactly, so both a success and the -1 of a failed init are reported. The
        // queue is read after the call has returned, when its context is already gone.
        EXPECT_EQ(c.call(), 0);
        const Recorded r = take_recorded();
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.func, c.func);
        EXPECT_EQ(r.data, c.data);
    }
}

// Get-parameters answers in a fixed order of keys, whatever the array's
// order: the entries before the failing one in that order are written.
TEST_F(DigestErrors, AnswersWrittenInTheirOrder) {
    char text[8] = "x";
    {
        // "blocksize" comes before "xof" although the array names it after.
        size_t block = 0;
        // The text entry for "xof" is the one that fails. If the answers followed the array, the
        // call would stop there and block would stay 0; the 128 found below, the block size of
        // SHA-512, shows that it was stored first.
        KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xof", text, sizeof text),
                          KVRL_PARAM_make_size_t("blocksize", &block), KVRL_PARAM_make_end()};
        EXPECT_EQ(alg_get(kvrl_sha512_functions, p), 0);
        EXPECT_EQ(block, 128u);
        EXPECT_EQ(take_recorded().reason, 104);
    }
    {
        // SHAKE: "xoflen" first.
        TableCtx t(kvrl_shake_128_functions);
        // 7 is a start value that the answer must replace. With no init and no length set, the
        // context reports 4294967295, which is 2^32 - 1.
        size_t len = 7;
        KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("size", text, sizeof text),
                          KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.get_params(p), 0);
        EXPECT_EQ(len, 4294967295u);
        EXPECT_EQ(take_recorded().reason, 103);
    }
    // The failing key and the stored key change places against the SHAKE block above: here
    // "xoflen" is the text entry and "size" the one that must already be written.
    for (const KVRL_DISPATCH *table : {&kvrl_cshake_128_functions[0], &kvrl_ml_dsa_mu_functions[0]}) {
        // cSHAKE and ML-DSA-MU: "size" first.
        TableCtx t(table);
        size_t len = 7;
        KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("xoflen", text, sizeof text),
                          KVRL_PARAM_make_size_t("size", &len), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.get_params(p), 0);
        // Checks just that the start value was replaced, because one loop serves two digests that
        // need not report the same size.
        EXPECT_NE(len, 7u);
        EXPECT_EQ(take_recorded().reason, 103);
    }
}

}  // namespace
}  // namespace kvrl_test
