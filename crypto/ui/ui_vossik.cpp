// The platform's UI method: messages in message requesters, strings and
// yes/no answers in requester windows.
//
// The method exists twice.  The native record, one per opener in its data,
// holds the library's functions; its reader and writer are entries that find the calling task's
// opener and re-enter the library on its data, and an application that
// takes an operation out of the record (UI_method_get_reader and friends)
// gets the calling opener's entry for it, or its 68k entry when it is 68k
// code (the "handout" lines of the interface description), so an operation
// called from outside runs on the data of the opener that gave it out.  The
// 68k record, for 68k programs that read the record and call its operations
// themselves, holds 68k code: opening, flushing and closing return 1 in 68k
// code, reading and writing load their two stack arguments into A0 and A1
// and trap into the native 68k forms of the entries.
#include "internal/ui.h"

#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"

#include <cstddef>
#include <cstring>

namespace {

constexpr size_t kReadBuffer = 8192;  // typed answers: at most 8,191 characters

// Message requester image kinds (the frame maps them to requester images).
constexpr int kImageInfo = 0;
constexpr int kImageError = 2;
constexpr int kImageQuestion = 3;

int read_text(UI *ui, UI_STRING *uis) {
    const int type = UI_get_string_type(uis);
    auto *buf = static_cast<char *>(KVRL_MALLOC(kReadBuffer));
    if (buf == nullptr) {
        return 0;
    }
    buf[0] = '\0';
    const char *title = type == UIT_PROMPT ? "Please enter a string" : "Verifying input";
    const int hidden = (UI_get_input_flags(uis) & UI_INPUT_FLAG_ECHO) == 0;
    const int gadget =
        vossik_string_requester(title, UI_get0_output_string(uis), "_OK|_Cancel", buf, kReadBuffer, hidden);
    int ok = 0;
    if (gadget < 0) {
        fatal_error_requester(kImageError, "Vossik error", "Could not open string requester!", "Cancel");
    } else if (gadget == 1) {
        ok = UI_set_result(ui, uis, buf) >= 0;
    }
    KVRL_CLEAR_FREE(buf, kReadBuffer);
    if (ok && type == UIT_VERIFY) {
        const char *answer = UI_get0_result_string(uis);
        const char *test = UI_get0_test_string(uis);
        if (answer == nullptr || test == nullptr || std::strcmp(answer, test) != 0) {
            fatal_error_requester(kImageError, "Error", "Verify error!", "Cancel");
            ok = 0;
        }
    }
    return ok;
}

int read_boolean(UI *ui, UI_STRING *uis) {
    const char *ok_chars = uis->ok_chars;
    const char *cancel_chars = uis->cancel_chars;
    const bool yes_no =
        (ok_chars[0] == 'y' || ok_chars[0] == 'Y') && (cancel_chars[0] == 'n' || cancel_chars[0] == 'N');
    const int pressed =
        fatal_error_requester(kImageQuestion, "Question", UI_get0_output_string(uis), yes_no ? "Yes|No" : "OK|Cancel");
    const char answer[2] = {pressed != 0 ? ok_chars[0] : cancel_chars[0], '\0'};
    return UI_set_result(ui, uis, answer) >= 0;
}

// The native record lives in each opener's data: an opener that rewrites
// it (the record is the caller's to read, and a cast away from writable)
// changes only its own.
KVRL_OPENER_DATA kvrl::OpenerVar<UI_METHOD> g_vossik_method{UI_METHOD{
    .name = "Vossik user interface",
    .opener = kvrl::ui::vossik_ui_session_ok,
    .writer = kvrl::ui::vossik_ui_write_entry,
    .flusher = kvrl::ui::vossik_ui_session_ok,
    .reader = kvrl::ui::vossik_ui_read_entry,
    .closer = kvrl::ui::vossik_ui_session_ok,
    .duplicator = nullptr,
    .destructor = nullptr,
    .prompt_constructor = nullptr,
    .ex_data = {},
}};

// MOVEQ #1,D0; RTS.
alignas(2) constexpr uint8_t kM68kReturnOne[4] = {0x70, 0x01, 0x4E, 0x75};

// MOVEA.L 4(SP),A0 (the UI); MOVEA.L 8(SP),A1 (the UI_STRING); then the
// trap record into the native form, which answers D0.
struct alignas(2) M68kStub {
    uint8_t load[8];
    kvrl_m68k_trap trap;
};
static_assert(offsetof(M68kStub, trap) == 8, "the trap record follows the loads");
constexpr M68kStub make_stub(kvrl_m68k_entry native) {
    return {{0x20, 0x6F, 0x00, 0x04, 0x22, 0x6F, 0x00, 0x08},
            {KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, native}};
}
constexpr M68kStub kM68kRead = make_stub(kvrl::ui::vossik_ui_read_entry_68k);
constexpr M68kStub kM68kWrite = make_stub(kvrl::ui::vossik_ui_write_entry_68k);

// Constant-initialised (the addresses are link-time constants, cast in
// place), so the record is read-only data.
const UI_METHOD kVossikMethod68k = {
    .name = "Vossik user interface",
    .opener = reinterpret_cast<UI_open_fn>(const_cast<uint8_t *>(kM68kReturnOne)),
    .writer = reinterpret_cast<UI_write_fn>(const_cast<M68kStub *>(&kM68kWrite)),
    .flusher = reinterpret_cast<UI_flush_fn>(const_cast<uint8_t *>(kM68kReturnOne)),
    .reader = reinterpret_cast<UI_read_fn>(const_cast<M68kStub *>(&kM68kRead)),
    .closer = reinterpret_cast<UI_close_fn>(const_cast<uint8_t *>(kM68kReturnOne)),
    .duplicator = nullptr,
    .destructor = nullptr,
    .prompt_constructor = nullptr,
    .ex_data = {},
};

}  // namespace

namespace kvrl::ui {

// Opening, flushing and closing have nothing to do (one function, handed
// out as each of the three operations' types).
extern "C" int vossik_ui_session_ok(UI *) { return 1; }

extern "C" int vossik_ui_write_string(UI *, UI_STRING *uis) {
    switch (UI_get_string_type(uis)) {
    case UIT_INFO:
        fatal_error_requester(kImageInfo, "Vossik caller information", UI_get0_output_string(uis), "Continue");
        break;
    case UIT_ERROR:
        fatal_error_requester(kImageError, "Vossik caller error", UI_get0_output_string(uis), "Continue");
        break;
    default:
        break;  // prompts are shown when they are read
    }
    return 1;
}

extern "C" int vossik_ui_read_string(UI *ui, UI_STRING *uis) {
    switch (UI_get_string_type(uis)) {
    case UIT_PROMPT:
    case UIT_VERIFY:
        return read_text(ui, uis);
    case UIT_BOOLEAN:
        return read_boolean(ui, uis);
    default:
        return 1;
    }
}

const UI_METHOD *builtin_method() noexcept { return &*g_vossik_method; }

extern "C" const UI_METHOD *UI_get_builtin_method_68k(void) { return &kVossikMethod68k; }

}  // namespace kvrl::ui
