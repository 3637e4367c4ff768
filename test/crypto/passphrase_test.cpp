// The passphrase adapter: each of its four sources, the cache, the prompt
// information, cancellation, and that no passphrase is left in a released
// block.
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"
#include "test/support/scripted_ui.h"

#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/ui.h>

#include "internal/passphrase.h"

#include <string>

namespace {

using kvrl_test::ScriptedUi;

using Passphrase = kvrl_test::OpenerTest;

// Clearing in the destructor means a failed ASSERT, which returns from the test body early, still
// gives up whatever the adapter holds for the record. The empty braces start it with no source
// set, a state the bad-source test relies on.
struct Record {
    kvrl_passphrase_data d{};
    ~Record() { kvrl_pw_clear_passphrase_data(&d); }
};

// Failure comes back as the text "<failed>", so it stays distinct from an empty passphrase, which
// comes back as "". The default of verify = 0 asks as for decryption, and 1 as for encryption.
std::string get(kvrl_passphrase_data *d, size_t size = 64, int verify = 0, const KVRL_PARAM *params = nullptr) {
    std::string buf(size, '\0');
    size_t len = 0;
    if (kvrl_pw_get_passphrase(buf.data(), size, &len, params, verify, d) != 1) {
        return "<failed>";
    }
    return buf.substr(0, len);
}

TEST_F(Passphrase, AFixedPassphraseIsCutToTheBuffer) {
    Record r;
    const std::string pass = "correct horse battery staple";
    ASSERT_EQ(kvrl_pw_set_passphrase(&r.d, reinterpret_cast<const unsigned char *>(pass.data()), pass.size()), 1);
    EXPECT_EQ(get(&r.d), pass);
    // Seven bytes of the 28 fit, and the call still succeeds with length 7: a short buffer
    // truncates rather than fails.
    EXPECT_EQ(get(&r.d, 7), "correct");
    // A buffer of no bytes takes none of it, in the classic callback's
    // form too (length 0, not a failure).
    char none = 'x';
    EXPECT_EQ(kvrl_pw_pem_password(&none, 0, 0, &r.d), 0);
    EXPECT_EQ(none, 'x');
    // An empty passphrase is a valid source as long as the pointer is not null; a null pointer
    // with length 0 is refused in a later test.
    ASSERT_EQ(kvrl_pw_set_passphrase(&r.d, reinterpret_cast<const unsigned char *>(""), 0), 1);
    EXPECT_EQ(get(&r.d), "");
}

TEST_F(Passphrase, ACallbackIsAskedOnceWithTheCacheOn) {
    // A static local can be used by the lambda without a capture, which lets it convert to a plain
    // function pointer. It outlives the test body, hence the reset to 0.
    static int calls;
    calls = 0;
    auto cb = [](char *pass, size_t size, size_t *len, const KVRL_PARAM[], void *arg) -> int {
        ++calls;
        const std::string p = static_cast<const char *>(arg);
        *len = p.copy(pass, size);
        return 1;
    };
    Record r;
    ASSERT_EQ(kvrl_pw_set_kvrl_passphrase_cb(&r.d, cb, const_cast<char *>("from callback")), 1);
    // Caching is turned on after the source is set, because setting a source switches it off.
    kvrl_pw_enable_passphrase_caching(&r.d);
    EXPECT_EQ(get(&r.d), "from callback");
    EXPECT_EQ(get(&r.d), "from callback");
    EXPECT_EQ(calls, 1);
    // Only the stored passphrase goes; the source stays, so the next request runs the callback
    // again and calls goes from 1 to 2.
    kvrl_pw_clear_passphrase_cache(&r.d);
    EXPECT_EQ(get(&r.d), "from callback");
    EXPECT_EQ(calls, 2);
    // A new source drops the cache and the caching.
    ASSERT_EQ(kvrl_pw_set_kvrl_passphrase_cb(&r.d, cb, const_cast<char *>("second")), 1);
    EXPECT_EQ(r.d.flag_cache_passphrase, 0u);
    EXPECT_EQ(r.d.cached_passphrase, nullptr);
    EXPECT_EQ(get(&r.d), "second");
}

TEST_F(Passphrase, AUiMethodIsAskedOnceToDecryptAndTwiceToEncrypt) {
    ScriptedUi s({{"typed"}});
    Record r;
    ASSERT_EQ(kvrl_pw_set_ui_method(&r.d, s.method, nullptr), 1);
    // No buffer: the prompt refuses it before asking.
    EXPECT_EQ(kvrl_pw_pem_password(nullptr, 0, 0, &r.d), -1);
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    EXPECT_EQ(s.reads, 0);
    ERR_clear_all();
    char buf[32];
    EXPECT_EQ(kvrl_pw_pem_password(buf, sizeof buf, 0, &r.d), 5);
    // The string is built from the returned length, so the test does not depend on a terminator in
    // buf.
    EXPECT_EQ(std::string(buf, 5), "typed");
    EXPECT_EQ(s.reads, 1);
    ASSERT_EQ(s.written.size(), 1u);
    EXPECT_EQ(s.written[0], "Please enter pass phrase for PEM");
    // With the flag at 1 the prompt is answered twice, so reads goes from 1 to 3 while the result
    // is still one passphrase of 5 bytes.
    s.answers = {{"twice"}, {"twice"}};
    EXPECT_EQ(kvrl_pw_pvk_passphrase_cb(buf, sizeof buf, 1, &r.d), 5);
    EXPECT_EQ(s.reads, 3);
    EXPECT_EQ(s.written.back(), "Please enter pass phrase for PVK");
    // Cancelled.
    s.answers = {kvrl_test::cancelled()};
    EXPECT_EQ(get(&r.d), "<failed>");
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_INTERRUPTED_OR_CANCELLED));
    ERR_clear_all();
}

TEST_F(Passphrase, APemCallbackIsWrappedInAUi) {
    static int seen_rw;
    auto cb = [](char *buf, int size, int rwflag, void *u) -> int {
        seen_rw = rwflag;
        const std::string p = static_cast<const char *>(u);
        return static_cast<int>(p.copy(buf, static_cast<size_t>(size)));
    };
    Record r;
    ASSERT_EQ(kvrl_pw_set_pem_password_cb(&r.d, cb, const_cast<char *>("pem cb")), 1);
    EXPECT_EQ(get(&r.d), "pem cb");
    EXPECT_EQ(seen_rw, 0);
    // The verify argument reaches the wrapped callback as its rwflag.
    EXPECT_EQ(get(&r.d, 64, 1), "pem cb");
    EXPECT_EQ(seen_rw, 1);
}

TEST_F(Passphrase, BadSourcesAndPromptInformation) {
    Record r;
    EXPECT_EQ(get(&r.d), "<failed>");
    kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.reason, kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(e.data, "No password method specified");
    ERR_clear_all();
    ScriptedUi s({{"x"}});
    ASSERT_EQ(kvrl_pw_set_ui_method(&r.d, s.method, nullptr), 1);
    int n = 3;
    // The "info" entry is deliberately an integer, so the request must fail on its type even
    // though the UI has an answer ready.
    const KVRL_PARAM params[] = {KVRL_PARAM_make_int("info", &n), KVRL_PARAM_make_end()};
    EXPECT_EQ(get(&r.d, 64, 0, params), "<failed>");
    e = kvrl_test::oldest_error();
    EXPECT_EQ(e.data, "Prompt info data type incorrect");
    ERR_clear_all();
    EXPECT_EQ(kvrl_pw_set_ui_method(nullptr, s.method, nullptr), 0);
    EXPECT_EQ(kvrl_pw_set_passphrase(&r.d, nullptr, 0), 0);
    ERR_clear_all();
}

// No released block may hold a passphrase: the fixed copy, the cache and
// the UI's answer buffers are wiped before they go.
TEST(PassphraseWipe, NoReleasedBlockHoldsThePassphrase) {
    kvrl_test::Opener o;
    ASSERT_EQ(
        CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize, kvrl_test::recording_release), 1);
    // Only blocks released from here on count.
    kvrl_test::g_released.clear();
    const std::string fixed = "FixedPassphraseMarker";
    {
        // The inner scope ends the record's life before the checks, so the blocks freed by its
        // destructor are searched too.
        Record r;
        ASSERT_EQ(kvrl_pw_set_passphrase(&r.d, reinterpret_cast<const unsigned char *>(fixed.data()), fixed.size()), 1);
        EXPECT_EQ(get(&r.d), fixed);
        ScriptedUi s({{"TypedPassphraseMarker"}, {"TypedPassphraseMarker"}});
        ASSERT_EQ(kvrl_pw_set_ui_method(&r.d, s.method, nullptr), 1);
        kvrl_pw_enable_passphrase_caching(&r.d);
        EXPECT_EQ(get(&r.d, 64, 1), "TypedPassphraseMarker");
        // The script holds just two answers and the verified request above used both, so this one
        // has to be served from the cache.
        EXPECT_EQ(get(&r.d, 64, 1), "TypedPassphraseMarker");
    }
    EXPECT_FALSE(kvrl_test::released_holds("FixedPassphraseMarker"));
    EXPECT_FALSE(kvrl_test::released_holds("TypedPassphraseMarker"));
    // Without this, the two searches above would pass on an empty list if the hooks had recorded
    // nothing.
    EXPECT_FALSE(kvrl_test::g_released.empty());
}

}  // namespace
