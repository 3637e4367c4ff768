// Self-test and indicator callbacks: the context's slots and the record
// that reports a self-test's phases.
#include "test/support/opener.h"

#include <kovrel/params.h>
#include <kovrel/provider.h>
#include <kovrel/self_test.h>

#include "internal/core_dispatch.h"
#include "internal/lib_ctx.h"

#include <string>
#include <vector>

namespace {

using SelfTest = kvrl_test::OpenerTest;

// Owned strings, so a report outlives the parameter array that is handed to the callback.
struct Report {
    std::string phase, type, desc;
};

// The state behind the callback's arg: what record was told, and the value it returns next. A test
// can change answer between calls without registering the callback again.
struct Seen {
    std::vector<Report> reports;
    int answer = 1;
};

// An absent key and one that doesn't read as a UTF-8 string both give "<absent>", which stays
// distinct from the literal "None" a record reports after its end.
std::string text_of(const KVRL_PARAM *params, const char *key) {
    const char *s = nullptr;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    return p != nullptr && KVRL_PARAM_get_utf8_string_ptr(p, &s) ? s : "<absent>";
}

// The arg must point to a live Seen, as it is cast and used without a check.
int record(const KVRL_PARAM params[], void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    seen->reports.push_back({text_of(params, "st-phase"), text_of(params, "st-type"), text_of(params, "st-desc")});
    return seen->answer;
}

TEST_F(SelfTest, TheSlotsOfAContext) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, ctx);
    // Both start non-null, so the nulls expected below prove that the getter wrote the empty slots
    // out.
    KVRL_CALLBACK cb = record;
    void *arg = &cb;
    KVRL_SELF_TEST_get_callback(ctx, &cb, &arg);
    EXPECT_EQ(nullptr, cb);
    EXPECT_EQ(nullptr, arg);
    KVRL_SELF_TEST_get_callback(ctx, nullptr, nullptr);  // asks nothing, fails nothing
    Seen seen;
    KVRL_SELF_TEST_set_callback(ctx, record, &seen);
    KVRL_SELF_TEST_get_callback(ctx, &cb, &arg);
    EXPECT_EQ(&record, cb);
    EXPECT_EQ(&seen, arg);
    // Another context has its own.
    KVRL_SELF_TEST_get_callback(nullptr, &cb, nullptr);
    EXPECT_EQ(nullptr, cb);
    // The core hands a provider the same (identifier 100).
    KVRL_CALLBACK core_cb = nullptr;
    void *core_arg = nullptr;
    kvrl::core::self_test_cb(kvrl_lib_ctx_to_core(ctx), &core_cb, &core_arg);
    EXPECT_EQ(&record, core_cb);
    EXPECT_EQ(&seen, core_arg);

    // Starts as a real function for the same reason: a getter that wrote nothing would leave it
    // non-null.
    KVRL_INDICATOR_CALLBACK ind = [](const char *, const char *, const KVRL_PARAM *) { return 0; };
    KVRL_INDICATOR_get_callback(ctx, &ind);
    EXPECT_EQ(nullptr, ind);
    auto approve = [](const char *, const char *, const KVRL_PARAM *) { return 1; };
    KVRL_INDICATOR_set_callback(ctx, approve);
    kvrl::core::indicator_cb(kvrl_lib_ctx_to_core(ctx), &ind);
    ASSERT_NE(nullptr, ind);
    // The placeholder returned 0, so a 1 shows that the pointer is now approve.
    EXPECT_EQ(1, ind("type", "desc", nullptr));
    KVRL_LIB_CTX_free(ctx);
}

TEST_F(SelfTest, TheRecordReportsEachPhase) {
    Seen seen;
    KVRL_SELF_TEST *st = KVRL_SELF_TEST_new(record, &seen);
    ASSERT_NE(nullptr, st);
    KVRL_SELF_TEST_onbegin(st, "KAT_Digest", "SHA2");
    unsigned char byte = 0x10;
    EXPECT_EQ(0, KVRL_SELF_TEST_oncorrupt(st, &byte)) << "the callback answers 1: nothing corrupted";
    EXPECT_EQ(0x10, byte);
    // From here the callback asks for corruption: 0x10 with bit 0 flipped is 0x11.
    seen.answer = 0;
    EXPECT_EQ(1, KVRL_SELF_TEST_oncorrupt(st, &byte));
    EXPECT_EQ(0x11, byte) << "bit 0 flipped";
    // The answer is still 0, yet the phase is "Pass": the end's phase follows its own argument.
    KVRL_SELF_TEST_onend(st, 1);
    KVRL_SELF_TEST_onbegin(st, "KAT_Cipher", "AES");
    KVRL_SELF_TEST_onend(st, 0);
    // "Corrupt" appears twice because the callback is also told of the call that left the byte
    // alone.
    const std::vector<std::string> phases = {"Start", "Corrupt", "Corrupt", "Pass", "Start", "Fail"};
    ASSERT_EQ(phases.size(), seen.reports.size());
    for (size_t i = 0; i < phases.size(); ++i) {
        EXPECT_EQ(phases[i], seen.reports[i].phase) << i;
    }
    // Reports 3 and 5 are the two ends, which still carry the texts given at their begin.
    EXPECT_EQ("KAT_Digest", seen.reports[3].type);
    EXPECT_EQ("SHA2", seen.reports[3].desc);
    EXPECT_EQ("KAT_Cipher", seen.reports[5].type);
    // After an end the texts read "None": a report that sets only the
    // phase shows them.
    seen.answer = 1;
    KVRL_SELF_TEST_oncorrupt(st, &byte);
    EXPECT_EQ("None", seen.reports.back().type);
    EXPECT_EQ("None", seen.reports.back().desc);
    KVRL_SELF_TEST_free(st);
}

TEST_F(SelfTest, ARecordWithoutACallbackReportsNothing) {
    KVRL_SELF_TEST *st = KVRL_SELF_TEST_new(nullptr, nullptr);
    ASSERT_NE(nullptr, st);
    KVRL_SELF_TEST_onbegin(st, "t", "d");
    unsigned char byte = 0x10;
    // With nobody to ask, the byte is kept, as if a callback had answered 1.
    EXPECT_EQ(0, KVRL_SELF_TEST_oncorrupt(st, &byte));
    EXPECT_EQ(0x10, byte);
    KVRL_SELF_TEST_onend(st, 1);
    KVRL_SELF_TEST_free(st);
    // A null record also gives 0, and freeing null is allowed.
    EXPECT_EQ(0, KVRL_SELF_TEST_oncorrupt(nullptr, &byte));
    KVRL_SELF_TEST_free(nullptr);
}

}  // namespace
