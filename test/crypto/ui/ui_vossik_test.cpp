// The platform's UI method over the host's requesters, answered by a
// script: what each requester shows, hidden and visible typing, Cancel,
// verification and yes/no questions; and its operations as an application
// gets them through the interface, where they run on their opener's data.
#include "test/platform/handout_support.h"
#include "test/platform/main_jump_table.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/scripted_ui.h"

#include <kovrel/err.h>
#include <kovrel/interface.h>
#include <kovrel/pem.h>
#include <kovrel/ui.h>

#include "internal/entry.h"
#include "internal/ui.h"
#include "platform/host/exec.h"

#include <string>

namespace {

using kvrl_test::RequesterScript;

using VossikUi = kvrl_test::OpenerTest;

struct UiOwner {
    UI *ui = UI_new_method(UI_get_builtin_method());
    ~UiOwner() { UI_free(ui); }
};

TEST_F(VossikUi, PassphrasePromptsHideTypingUnlessEchoIsAsked) {
    for (const int flags : {0, UI_INPUT_FLAG_ECHO}) {
        RequesterScript r({{1, "secret words"}});
        UiOwner u;
        char buf[64] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "Enter PEM pass phrase:", flags, buf, 0, 63), 1);
        EXPECT_EQ(UI_process(u.ui), 0);
        EXPECT_STREQ(buf, "secret words");
        ASSERT_EQ(r.shown.size(), 1u);
        EXPECT_TRUE(r.shown[0].string);
        EXPECT_EQ(r.shown[0].hidden, flags == 0);
        EXPECT_EQ(r.shown[0].title, "Please enter a string");
        EXPECT_EQ(r.shown[0].body, "Enter PEM pass phrase:");
        EXPECT_EQ(r.shown[0].buttons, "_OK|_Cancel");
        EXPECT_EQ(r.shown[0].max_chars, 8191u);
    }
}

TEST_F(VossikUi, CancelIsAFailedReadAndPemDefCallbackReportsIt) {
    RequesterScript r({{0, "typed but cancelled"}});
    UI_set_default_method(UI_get_builtin_method());
    char buf[PEM_BUFSIZE];
    EXPECT_EQ(PEM_def_callback(buf, sizeof buf, 0, nullptr), -1);
    EXPECT_EQ(buf[0], '\0');
    bool problems = false;
    while (const uint32_t code = ERR_take_oldest_code()) {
        problems =
            problems || (ERR_CODE_LIB(code) == ERR_LIB_PEM && ERR_CODE_REASON(code) == PEM_R_PROBLEMS_GETTING_PASSWORD);
    }
    EXPECT_TRUE(problems);
    // An answer of 1,024 characters does not fit the 1,024-byte buffer with
    // its terminator: the UI refuses it.
    RequesterScript longer({{1, std::string(PEM_BUFSIZE, 'x')}, {1, std::string(PEM_BUFSIZE - 1, 'x')}});
    EXPECT_EQ(PEM_def_callback(buf, sizeof buf, 0, nullptr), -1);
    ERR_clear_all();
    EXPECT_EQ(PEM_def_callback(buf, sizeof buf, 0, nullptr), PEM_BUFSIZE - 1);
    UI_set_default_method(nullptr);
}

TEST_F(VossikUi, VerificationMustMatch) {
    for (const bool same : {true, false}) {
        RequesterScript r({{1, "first"}, {1, same ? "first" : "second"}});
        UiOwner u;
        char a[32] = {}, b[32] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, a, 0, 31), 1);
        ASSERT_EQ(UI_add_verify_string(u.ui, "p", 0, b, 0, 31, a), 2);
        EXPECT_EQ(UI_process(u.ui), same ? 0 : -1);
        ASSERT_EQ(r.shown.size(), same ? 2u : 3u);
        EXPECT_EQ(r.shown[1].title, "Verifying input");
        if (!same) {
            EXPECT_EQ(r.shown[2].title, "Error");
            EXPECT_EQ(r.shown[2].body, "Verify error!");
            EXPECT_EQ(r.shown[2].buttons, "Cancel");
        }
        ERR_clear_all();
    }
}

TEST_F(VossikUi, YesNoQuestionsAndMessages) {
    const struct {
        const char *ok, *cancel, *buttons;
        int pressed;
        char stored;
    } cases[] = {{"y", "n", "Yes|No", 1, 'y'}, {"1", "0", "OK|Cancel", 1, '1'}, {"Yy", "Nn", "Yes|No", 0, 'N'}};
    for (const auto &c : cases) {
        RequesterScript r({{1, ""}, {1, ""}, {c.pressed, ""}});
        UiOwner u;
        char yn[2] = {};
        ASSERT_EQ(UI_add_info_string(u.ui, "Note this"), 1);
        ASSERT_EQ(UI_add_error_string(u.ui, "Something failed"), 2);
        ASSERT_EQ(UI_add_input_boolean(u.ui, "Continue?", nullptr, c.ok, c.cancel, 0, yn), 3);
        EXPECT_EQ(UI_process(u.ui), 0);
        ASSERT_EQ(r.shown.size(), 3u);
        EXPECT_EQ(r.shown[0].title, "Vossik caller information");
        EXPECT_EQ(r.shown[0].buttons, "Continue");
        EXPECT_EQ(r.shown[0].image, 1);
        EXPECT_EQ(r.shown[1].title, "Vossik caller error");
        EXPECT_EQ(r.shown[1].image, 3);
        EXPECT_EQ(r.shown[2].title, "Question");
        EXPECT_EQ(r.shown[2].body, "Continue?");
        EXPECT_EQ(r.shown[2].buttons, c.buttons);
        EXPECT_EQ(yn[0], c.stored);
    }
}

TEST_F(VossikUi, EmptyAnswersBelowTheMinimumAndNoRequesterClass) {
    {
        RequesterScript r({{1, ""}});
        UiOwner u;
        char buf[8] = {};
        ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 1, 7), 1);
        EXPECT_EQ(UI_process(u.ui), -1);
        EXPECT_EQ(kvrl_test::oldest_error().reason, UI_R_RESULT_TOO_SMALL);
        ERR_clear_all();
    }
    RequesterScript r;
    hostos::set_library_available("requester.class", false);
    UiOwner u;
    char buf[8] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "p", 0, buf, 0, 7), 1);
    EXPECT_EQ(UI_process(u.ui), -1);
    hostos::set_library_available("requester.class", true);
    ASSERT_EQ(r.shown.size(), 1u);
    EXPECT_EQ(r.shown[0].title, "Vossik error");
    EXPECT_EQ(r.shown[0].body, "Could not open string requester!");
    EXPECT_EQ(r.shown[0].buttons, "Cancel");
    ERR_clear_all();
}

// An application takes the reader out of the built-in method through the
// interface and calls it itself, with no data base installed: the entry it
// got installs its opener's.  Given back through a slot, the entry becomes
// the function again.
TEST_F(VossikUi, HandedOutOperationsRunOnTheirOpenersData) {
    KovrelIFace *iface = opener_.iface();
    const UI_METHOD *m = iface->UI_get_builtin_method(iface);
    const UI_read_fn reader = iface->UI_method_get_reader(iface, m);
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(reader, UI_method_get_reader(m));  // an entry, not the function
    UI *ui = iface->UI_new_method(iface, m);
    char buf[16] = {};
    ASSERT_EQ(iface->UI_add_input_string(iface, ui, "p", 0, buf, 0, 15), 1);
    auto *uis = static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, 0));
    RequesterScript r({{1, "from outside"}});
    {
        kvrl::DataBaseScope outside(nullptr);
        EXPECT_EQ(reader(ui, uis), 1);
    }
    EXPECT_STREQ(buf, "from outside");
    UI_METHOD *copy = iface->UI_create_method(iface, "copy");
    EXPECT_EQ(iface->UI_method_set_reader(iface, copy, reader), 0);
    EXPECT_EQ(UI_method_get_reader(copy), UI_method_get_reader(m));
    iface->UI_free(iface, ui);
    iface->UI_destroy_method(iface, copy);
}

// Each opener has its own native record, in its data; a second opener
// gets another record with the same operations.
TEST_F(VossikUi, EachOpenerHasItsOwnNativeRecord) {
    KovrelIFace *iface = opener_.iface();
    const UI_METHOD *own = iface->UI_get_builtin_method(iface);
    kvrl_test::Opener other(false);
    KovrelIFace *other_iface = other.iface();
    const UI_METHOD *theirs = other_iface->UI_get_builtin_method(other_iface);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(theirs, own);
    EXPECT_EQ(other_iface->UI_get_default_method(other_iface), theirs);
    EXPECT_STREQ(theirs->name, own->name);
    EXPECT_EQ(theirs->reader, own->reader);
    EXPECT_EQ(theirs->writer, own->writer);
    EXPECT_EQ(iface->UI_get_builtin_method(iface), own);
}

// A 68k program gets the reader as 68k code (a trap record into the
// reader with its opener's data), calls it with its arguments on its stack,
// and can give it back to a method of its own.
TEST_F(VossikUi, M68kCallersGetTheOperationsAs68kCode) {
    using handout_test::addr;
    using handout_test::native;
    const UI_METHOD *m = UI_get_builtin_method();
    kvrl_m68k_reg r[16] = {};
    r[kvrl::m68k::kA6] = addr(opener_.base());
    r[kvrl::m68k::kA0] = addr(m);
    const kvrl_m68k_reg f = kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(UI_method_get_reader))->entry(r);
    ASSERT_NE(f, 0u);
    UI *ui = UI_new_method(m);
    char buf[16] = {};
    ASSERT_EQ(UI_add_input_string(ui, "p", 0, buf, 0, 15), 1);
    auto *uis = static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, 0));
    RequesterScript script({{1, "68k typed"}});
    {
        kvrl::DataBaseScope outside(nullptr);
        const uintptr_t args[2] = {reinterpret_cast<uintptr_t>(ui), reinterpret_cast<uintptr_t>(uis)};
        EXPECT_EQ(call_68k_function(2, native(f), args), 1u);
    }
    EXPECT_STREQ(buf, "68k typed");
    UI_METHOD *mine = UI_create_method("68k");
    kvrl_m68k_reg set[16] = {};
    set[kvrl::m68k::kA6] = addr(opener_.base());
    set[kvrl::m68k::kA0] = addr(mine);
    set[kvrl::m68k::kA0 + 1] = f;
    EXPECT_EQ(kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(UI_method_set_reader))->entry(set), 0u);
    EXPECT_EQ(UI_method_get_reader(mine), UI_method_get_reader(m));  // the function again
    UI_destroy_method(mine);
    UI_free(ui);
}

// The 68k entries of UI_get_builtin_method and UI_get_default_method answer
// the record of 68k code; native callers of the same slots get the native
// record.  A default method that was set is what either caller gets.
TEST_F(VossikUi, M68kCallersOfTheGettersGetThe68kRecord) {
    using handout_test::addr;
    using handout_test::native;
    KovrelIFace *iface = opener_.iface();
    const UI_METHOD *own = UI_get_builtin_method();
    struct Case {
        int slot;
        const UI_METHOD *set_default;  // null: none set
        bool m68k_record;
    };
    const Case cases[] = {
        {KVRL_TEST_SLOT_OF(UI_get_builtin_method), nullptr, true},
        {KVRL_TEST_SLOT_OF(UI_get_default_method), nullptr, true},
        {KVRL_TEST_SLOT_OF(UI_get_builtin_method), UI_null(), true},
        {KVRL_TEST_SLOT_OF(UI_get_default_method), UI_null(), false},
    };
    for (const Case &c : cases) {
        UI_set_default_method(c.set_default);
        kvrl_m68k_reg r[16] = {};
        r[kvrl::m68k::kA6] = addr(opener_.base());
        const auto *m = native<const UI_METHOD>(kvrl_test::jump_entry(c.slot)->entry(r));
        if (c.m68k_record) {
            ASSERT_NE(m, nullptr) << c.slot;
            EXPECT_NE(m, own) << c.slot;
            EXPECT_STREQ(m->name, "Vossik user interface") << c.slot;
            EXPECT_EQ(m->duplicator, nullptr);
            EXPECT_EQ(m->destructor, nullptr);
            EXPECT_EQ(m->prompt_constructor, nullptr);
        } else {
            EXPECT_EQ(m, c.set_default) << c.slot;
        }
    }
    UI_set_default_method(nullptr);
    EXPECT_EQ(iface->UI_get_builtin_method(iface), own);
    EXPECT_EQ(iface->UI_get_default_method(iface), own);
}

// A 68k program calls the operations of the 68k record itself, with its
// arguments on its stack and no data base of the library installed: the
// opener, flusher and closer answer 1, the reader and writer run the
// requesters on the data of the task's opener.
TEST_F(VossikUi, The68kRecordsOperationsRunOnTheTasksOpener) {
    using handout_test::addr;
    kvrl_m68k_reg regs[16] = {};
    regs[kvrl::m68k::kA6] = addr(opener_.base());
    const auto *m = handout_test::native<const UI_METHOD>(
        kvrl_test::jump_entry(KVRL_TEST_SLOT_OF(UI_get_builtin_method))->entry(regs));
    ASSERT_NE(m, nullptr);
    UiOwner u;
    char buf[16] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "68k prompt", 0, buf, 0, 15), 1);
    ASSERT_EQ(UI_add_info_string(u.ui, "68k info"), 2);
    auto *input = static_cast<UI_STRING *>(KOVREL_sk_get(u.ui->strings, 0));
    auto *info = static_cast<UI_STRING *>(KOVREL_sk_get(u.ui->strings, 1));
    static char *seen_base;
    seen_base = nullptr;
    char *const opener_base = kvrl::data_base();
    RequesterScript script({{1, "typed in 68k"}, {1, ""}});
    hostos::testing::set_requester_hook(
        [](const hostos::RequesterText &t, void *user) {
            seen_base = kvrl::data_base();
            return RequesterScript::hook(t, user);
        },
        &script);
    {
        kvrl::DataBaseScope outside(nullptr);
        const uintptr_t one[1] = {reinterpret_cast<uintptr_t>(u.ui)};
        for (const auto fn : {reinterpret_cast<const void *>(m->opener), reinterpret_cast<const void *>(m->flusher),
                              reinterpret_cast<const void *>(m->closer)}) {
            EXPECT_EQ(call_68k_function(1, fn, one), 1u);
        }
        const uintptr_t read_args[2] = {reinterpret_cast<uintptr_t>(u.ui), reinterpret_cast<uintptr_t>(input)};
        EXPECT_EQ(call_68k_function(2, reinterpret_cast<const void *>(m->reader), read_args), 1u);
        EXPECT_EQ(kvrl::data_base(), nullptr);  // restored
        const uintptr_t write_args[2] = {reinterpret_cast<uintptr_t>(u.ui), reinterpret_cast<uintptr_t>(info)};
        EXPECT_EQ(call_68k_function(2, reinterpret_cast<const void *>(m->writer), write_args), 1u);
    }
    EXPECT_EQ(seen_base, opener_base);
    EXPECT_STREQ(buf, "typed in 68k");
    ASSERT_EQ(script.shown.size(), 2u);
    EXPECT_EQ(script.shown[0].title, "Please enter a string");
    EXPECT_EQ(script.shown[0].body, "68k prompt");
    EXPECT_EQ(script.shown[1].title, "Vossik caller information");
    EXPECT_EQ(script.shown[1].body, "68k info");
    EXPECT_EQ(script.shown[1].buttons, "Continue");
}

// The native record's reader, read out of the record and called from
// outside every entry, finds the task's opener the same way.
TEST_F(VossikUi, TheNativeRecordsReaderFindsTheTasksOpener) {
    const UI_METHOD *m = UI_get_builtin_method();
    UiOwner u;
    char buf[16] = {};
    ASSERT_EQ(UI_add_input_string(u.ui, "p", UI_INPUT_FLAG_ECHO, buf, 0, 15), 1);
    auto *uis = static_cast<UI_STRING *>(KOVREL_sk_get(u.ui->strings, 0));
    RequesterScript r({{1, "native outside"}});
    {
        kvrl::DataBaseScope outside(nullptr);
        EXPECT_EQ(m->reader(u.ui, uis), 1);
        EXPECT_EQ(kvrl::data_base(), nullptr);
    }
    EXPECT_STREQ(buf, "native outside");
    ASSERT_EQ(r.shown.size(), 1u);
    EXPECT_FALSE(r.shown[0].hidden);
}

// Opening, flushing and closing are one function of the library; each
// getter hands it out as the calling opener's entry, which answers 1 when
// called from outside.
TEST_F(VossikUi, SessionOperationsAreHandedOutAsEntries) {
    KovrelIFace *iface = opener_.iface();
    const UI_METHOD *m = UI_get_builtin_method();
    EXPECT_EQ(UI_method_get_flusher(m), UI_method_get_opener(m));
    EXPECT_EQ(UI_method_get_closer(m), UI_method_get_opener(m));
    const UI_open_fn handed[] = {iface->UI_method_get_opener(iface, m), iface->UI_method_get_flusher(iface, m),
                                 iface->UI_method_get_closer(iface, m)};
    UiOwner u;
    for (const UI_open_fn fn : handed) {
        ASSERT_NE(fn, nullptr);
        EXPECT_NE(fn, UI_method_get_opener(m));  // an entry, not the function
        kvrl::DataBaseScope outside(nullptr);
        EXPECT_EQ(fn(u.ui), 1);
    }
}

}  // namespace
