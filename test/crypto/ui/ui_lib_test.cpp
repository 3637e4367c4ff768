// UI objects over a scripted method: the outcomes of UI_process, the length
// checks of the answers, yes/no answers, prompts, the wrapped PEM callback
// and the password readers.
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/scripted_ui.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/ui.h>

#include "internal/ui.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using kvrl_test::Answer;
using kvrl_test::ScriptedUi;

using UiProcess = kvrl_test::OpenerTest;

struct UiOwner {
    UI *ui;
    explicit UiOwner(const UI_METHOD *m) : ui(UI_new_method(m)) {}
    ~UiOwner() { UI_free(ui); }
};

TEST_F(UiProcess, EveryOutcome) {
    // Reader result -> UI_process result, and the state named in the error.
    const struct {
        Answer answer;
        int expected;
        const char *state;
    } cases[] = {
        {{"secret"}, 0, nullptr},
        {kvrl_test::cancelled(), -2, nullptr},
        {kvrl_test::failed(), -1, "while reading strings"},
        {{"x"}, -1, "while reading strings"},  // shorter than the minimum: refused by UI_set_result
    };
    for (const auto &c : cases) {
        ScriptedUi s({c.answer});
        UiOwner u(s.method);
        char buf[32] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "Password:", 0, buf, 2, 16), 1);
        EXPECT_EQ(UI_process(u.ui), c.expected) << c.answer.text;
        EXPECT_EQ(s.opens, 1);
        EXPECT_EQ(s.closes, 1);
        if (c.expected == 0) {
            EXPECT_STREQ(UI_get0_result(u.ui, 0), "secret");
            EXPECT_EQ(UI_get_result_length(u.ui, 0), 6);
        }
        if (c.state != nullptr) {
            // The newest error is the processing error with its state.
            const char *data = nullptr;
            int flags = 0;
            const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
            EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_UI);
            EXPECT_EQ(ERR_CODE_REASON(code), UI_R_PROCESSING_ERROR);
            EXPECT_STREQ(data, c.state);
        } else {
            EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        }
        ERR_clear_all();
    }
}

TEST_F(UiProcess, LengthChecksNameTheLimitsAndMakeTheUiRedoable) {
    ScriptedUi s({{"abc"}});
    UiOwner u(s.method);
    char buf[1024] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "Password:", 0, buf, 4, 1023), 1);
    EXPECT_EQ(UI_process(u.ui), -1);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_UI);
    EXPECT_EQ(e.reason, UI_R_RESULT_TOO_SMALL);
    EXPECT_EQ(e.data, "You must type in 4 to 1023 characters");
    EXPECT_EQ(UI_ctrl(u.ui, UI_CTRL_IS_REDOABLE, 0), 1);
    ERR_clear_all();
    {
        ScriptedUi t({{"four"}});
        UiOwner v(t.method);
        char small[4] = {};
        ASSERT_EQ(UI_add_input_string(v.ui, "p", 0, small, 0, 3), 1);
        EXPECT_EQ(UI_process(v.ui), -1);
        EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_RESULT_TOO_LARGE);
        EXPECT_STREQ(small, "");
    }
    ERR_clear_all();
}

TEST_F(UiProcess, VerifyPromptsMustMatchTheFirstAnswer) {
    for (const bool same : {true, false}) {
        ScriptedUi s({{"passphrase"}, {same ? "passphrase" : "different!"}});
        UiOwner u(s.method);
        char a[64] = {}, b[64] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "Enter:", 0, a, 0, 63), 1);
        ASSERT_EQ(UI_add_verify_string(u.ui, "Verify:", 0, b, 0, 63, a), 2);
        EXPECT_EQ(UI_process(u.ui), same ? 0 : -1);
        EXPECT_STREQ(UI_get0_result(u.ui, 1), same ? "passphrase" : "different!");
        ERR_clear_all();
    }
}

TEST_F(UiProcess, InfoAndErrorStringsAreWrittenBeforeAnyRead) {
    ScriptedUi s({{"yes"}});
    UiOwner u(s.method);
    char yn[2] = {};
    ASSERT_EQ(UI_add_info_string(u.ui, "info text"), 1);
    ASSERT_EQ(UI_dup_error_string(u.ui, "error text"), 2);
    ASSERT_EQ(UI_add_input_boolean(u.ui, "Go on?", "action", "yY", "nN", 0, yn), 3);
    EXPECT_EQ(UI_process(u.ui), 0);
    ASSERT_EQ(s.written.size(), 3u);
    EXPECT_EQ(s.written[0], "info text");
    EXPECT_EQ(s.types[1], UIT_ERROR);
    EXPECT_EQ(s.reads, 1);
    EXPECT_EQ(yn[0], 'y');
}

TEST_F(UiProcess, YesNoAnswersStoreTheFirstCharacterOfTheirSet) {
    const struct {
        const char *answer;
        char stored;
    } cases[] = {{"Yes", 'y'}, {"xxN", 'n'}, {"maybe", 'y'}, {"n", 'n'}, {"qqq", '\0'}};
    for (const auto &c : cases) {
        ScriptedUi s({{c.answer}});
        UiOwner u(s.method);
        char yn[2] = {'?', 0};
        ASSERT_EQ(UI_add_input_boolean(u.ui, "Go on?", nullptr, "yY", "nN", 0, yn), 1);
        EXPECT_EQ(UI_process(u.ui), 0);
        EXPECT_EQ(yn[0], c.stored) << c.answer;
    }
    // Shared characters are an error, but the string is added.
    UiOwner u(UI_null());
    char yn[2] = {};
    EXPECT_EQ(UI_add_input_boolean(u.ui, "?", nullptr, "yY", "nNy", 0, yn), 1);
    EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_COMMON_OK_AND_CANCEL_CHARACTERS);
    ERR_clear_all();
}

TEST_F(UiProcess, EmptyUisAndMethodsWithoutReader) {
    ScriptedUi s;
    {
        UiOwner u(s.method);
        EXPECT_EQ(UI_process(u.ui), 0);
        EXPECT_EQ(s.opens, 1);
        EXPECT_EQ(s.flushes, 1);
        EXPECT_EQ(s.closes, 1);
    }
    UiOwner u(UI_null());
    char buf[8] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 7), 1);
    EXPECT_EQ(UI_process(u.ui), -2);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(UiProcess, PrintErrorsHandsQueuedErrorsToTheWriter) {
    ScriptedUi s;
    UiOwner u(s.method);
    EXPECT_EQ(UI_ctrl(u.ui, UI_CTRL_PRINT_ERRORS, 1), 0);
    EXPECT_EQ(UI_ctrl(u.ui, UI_CTRL_PRINT_ERRORS, 1), 1);
    EXPECT_EQ(UI_ctrl(u.ui, 99, 0), -1);  // unknown control command, queued
    EXPECT_EQ(UI_process(u.ui), 0);
    ASSERT_EQ(s.types.size(), 1u);
    EXPECT_EQ(s.types[0], UIT_ERROR);
    EXPECT_NE(s.written[0].find("unknown control command"), std::string::npos);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(UiProcess, ResultsOutsideTheStringsNameTheirIndex) {
    UiOwner u(UI_null());
    char buf[8] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 7), 1);
    EXPECT_EQ(UI_get0_result(u.ui, -1), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_INDEX_TOO_SMALL);
    ERR_clear_all();
    EXPECT_EQ(UI_get_result_length(u.ui, 1), -1);
    EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_INDEX_TOO_LARGE);
    ERR_clear_all();
    // A prompt string without result buffer.
    EXPECT_LE(UI_add_input_string(u.ui, "p", 0, nullptr, 0, 7), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_NO_RESULT_BUFFER);
    ERR_clear_all();
}

// The errors of a failed call, oldest first, each with the function that
// recorded it: the index errors are the result getters', and a dup yes/no
// string checks its characters before its prompt, as the add form does.
TEST_F(UiProcess, FailuresNameTheirFunctionInOrder) {
    using Record = std::pair<int, std::string>;
    UiOwner u(UI_null());
    char buf[8] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 7), 1);
    const struct {
        const char *what;
        std::function<int()> run;
        std::vector<Record> raised;
    } cases[] = {
        {"index -1",
         [&] { return UI_get0_result(u.ui, -1) != nullptr ? 1 : 0; },
         {{UI_R_INDEX_TOO_SMALL, "UI_get0_result"}}},
        {"index past the strings",
         [&] { return UI_get_result_length(u.ui, 1) >= 0 ? 1 : 0; },
         {{UI_R_INDEX_TOO_LARGE, "UI_get_result_length"}}},
        {"dup yes/no, shared characters, no buffer",
         [&] { return UI_dup_input_boolean(u.ui, "?", nullptr, "yY", "nNy", 0, nullptr) > 0 ? 1 : 0; },
         {{UI_R_COMMON_OK_AND_CANCEL_CHARACTERS, "general_allocate_boolean"},
          {UI_R_NO_RESULT_BUFFER, "general_allocate_prompt"}}},
        {"dup yes/no without ok characters",
         [&] { return UI_dup_input_boolean(u.ui, "?", nullptr, nullptr, "n", 0, buf) > 0 ? 1 : 0; },
         {{ERR_CODE_REASON(ERR_R_PASSED_NULL_PARAMETER), "general_allocate_boolean"}}},
        {"dup input without prompt",
         [&] { return UI_dup_input_string(u.ui, nullptr, 0, buf, 0, 7) > 0 ? 1 : 0; },
         {{ERR_CODE_REASON(ERR_R_PASSED_NULL_PARAMETER), "general_allocate_prompt"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ERR_clear_all();
        EXPECT_EQ(c.run(), 0);
        std::vector<Record> got;
        const char *func = nullptr;
        while (const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr)) {
            EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_UI);
            got.emplace_back(ERR_CODE_REASON(code), func != nullptr ? func : "");
        }
        EXPECT_EQ(got, c.raised);
    }
    EXPECT_EQ(KOVREL_sk_count(u.ui->strings), 1);
}

TEST_F(UiProcess, ConstructedPromptsHaveNoColon) {
    UiOwner u(UI_null());
    char *p = UI_construct_prompt(u.ui, "pass phrase", "key.pem");
    EXPECT_STREQ(p, "Please enter pass phrase for key.pem");
    KOVREL_free(p);
    p = UI_construct_prompt(u.ui, "pass phrase", nullptr);
    EXPECT_STREQ(p, "Please enter pass phrase");
    KOVREL_free(p);
    EXPECT_EQ(UI_construct_prompt(u.ui, nullptr, "x"), nullptr);
}

TEST_F(UiProcess, DuplicatedUserDataIsReleasedWithTheUi) {
    static int destroyed;
    destroyed = 0;
    UI_METHOD *m = UI_create_method("dup");
    {
        UiOwner u(m);
        EXPECT_EQ(UI_dup_user_data(u.ui, &destroyed), -1);  // no duplicator
        EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_USER_DATA_DUPLICATION_UNSUPPORTED);
        ERR_clear_all();
    }
    UI_method_set_data_duplicator(
        m, [](UI *, void *d) -> void * { return d; }, [](UI *, void *) { ++destroyed; });
    {
        UiOwner u(m);
        EXPECT_EQ(UI_dup_user_data(u.ui, &destroyed), 0);
        EXPECT_EQ(UI_get0_user_data(u.ui), &destroyed);
        EXPECT_EQ(UI_add_user_data(u.ui, nullptr), nullptr);  // the duplicate goes
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(UI_dup_user_data(u.ui, &destroyed), 0);
    }
    EXPECT_EQ(destroyed, 2);
    UI_destroy_method(m);
}

// The native platform record lives in the opener's data and takes the
// setters like a method of the caller's (the opener's UIs then use what
// was set); the empty method and the 68k record are read-only data and
// refuse them.  None of the library's records is freed.
TEST_F(UiProcess, OnlyReadOnlyMethodsRefuseChanges) {
    auto *builtin = const_cast<UI_METHOD *>(UI_get_builtin_method());
    const UI_read_fn platform_reader = UI_method_get_reader(builtin);
    ASSERT_NE(platform_reader, nullptr);
    static int reads = 0;
    reads = 0;
    const UI_read_fn counting = [](UI *ui, UI_STRING *uis) {
        ++reads;
        return UI_set_result(ui, uis, "typed") >= 0 ? 1 : 0;
    };
    EXPECT_EQ(UI_method_set_reader(builtin, counting), 0);
    EXPECT_EQ(UI_method_get_reader(builtin), counting);
    {
        UiOwner u(nullptr);  // the default: the platform record
        char buf[8] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 7), 1);
        EXPECT_EQ(UI_process(u.ui), 0);
        EXPECT_STREQ(buf, "typed");
    }
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(UI_method_set_reader(builtin, platform_reader), 0);
    UI_destroy_method(builtin);  // ignored
    EXPECT_EQ(UI_method_get_reader(builtin), platform_reader);
    for (const UI_METHOD *ro : {UI_null(), kvrl::ui::UI_get_builtin_method_68k()}) {
        auto *m = const_cast<UI_METHOD *>(ro);
        const UI_read_fn before = UI_method_get_reader(m);
        EXPECT_EQ(UI_method_set_reader(m, counting), -1);
        EXPECT_EQ(UI_method_set_data_duplicator(m, nullptr, nullptr), -1);
        EXPECT_EQ(UI_method_set_ex_data(m, 0, nullptr), -1);
        UI_destroy_method(m);  // ignored
        EXPECT_EQ(UI_method_get_reader(m), before);
    }
    EXPECT_EQ(UI_get_default_method(), UI_get_builtin_method());
    UI_set_default_method(UI_null());
    EXPECT_EQ(UI_get_default_method(), UI_null());
    UI_set_default_method(nullptr);
}

TEST_F(UiProcess, WrappedPemCallbackAnswersInputStrings) {
    static int seen_flag;
    auto cb = [](char *buf, int size, int rwflag, void *u) -> int {
        seen_flag = rwflag;
        const std::string p = static_cast<const char *>(u);
        if (static_cast<int>(p.size()) > size) {
            return size + 1;  // more than it was given room for
        }
        p.copy(buf, p.size());
        return static_cast<int>(p.size());
    };
    for (const int rw : {0, 1}) {
        UI_METHOD *m = UI_UTIL_wrap_read_pem_callback(cb, rw);
        ASSERT_NE(m, nullptr);
        UiOwner u(m);
        UI_add_user_data(u.ui, const_cast<char *>("hunter2"));
        char buf[16] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 15), 1);
        EXPECT_EQ(UI_process(u.ui), 0);
        EXPECT_STREQ(buf, "hunter2");
        EXPECT_EQ(seen_flag, rw);
        UI_free(u.ui);
        u.ui = UI_new_method(m);
        UI_add_user_data(u.ui, const_cast<char *>("far too long for it"));
        ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 5), 1);
        EXPECT_EQ(UI_process(u.ui), -2);  // the reader's -1: cancelled
        UI_free(u.ui);
        u.ui = nullptr;
        UI_destroy_method(m);
    }
}

TEST_F(UiProcess, PasswordReadersCapAndVerify) {
    ScriptedUi s({{"pw"}, {"pw"}});
    UI_set_default_method(s.method);
    char buf[8] = {}, buff[8] = {};
    EXPECT_EQ(UI_UTIL_read_pw(buf, buff, 8, "p", 1), 0);
    EXPECT_STREQ(buf, "pw");
    EXPECT_EQ(UI_UTIL_read_pw(buf, buff, 0, "p", 0), -1);
    // Size 1 takes only the empty answer.
    s.answers = {{"a"}};
    EXPECT_LT(UI_UTIL_read_pw(buf, buff, 1, "p", 0), 0);
    ERR_clear_all();
    s.answers = {{""}};
    EXPECT_EQ(UI_UTIL_read_pw(buf, buff, 1, "p", 0), 0);
    // The envelope's reader over the default method: minimum, and the
    // default prompt when none is given.
    EVP_set_pw_prompt("Default prompt:");
    s.answers = {{"abc"}};
    s.written.clear();
    char pw[32] = {};
    EXPECT_EQ(EVP_read_pw_string_min(pw, 4, 31, nullptr, 0), -1);
    ERR_clear_all();
    s.answers = {{"abcd"}, {"abcd"}};
    EXPECT_EQ(EVP_read_pw_string(pw, 31, nullptr, 1), 0);
    EXPECT_STREQ(pw, "abcd");
    ASSERT_FALSE(s.written.empty());
    EXPECT_EQ(s.written.back(), "Default prompt:");
    EVP_set_pw_prompt(nullptr);
    UI_set_default_method(nullptr);
}

}  // namespace
