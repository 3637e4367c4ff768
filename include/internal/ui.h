// The records behind UI, UI_STRING and UI_METHOD, and what the UI layer's
// files share (crypto/ui/).
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/ex_data.h>
#include <kovrel/stack.h>
#include <kovrel/ui.h>

#include "internal/m68k.h"

struct library_base;

struct ui_method_st {
    const char *name;  // owned, except in the library's own records
    UI_open_fn opener;
    UI_write_fn writer;
    UI_flush_fn flusher;
    UI_read_fn reader;
    UI_close_fn closer;
    UI_dup_data_fn duplicator;
    UI_destroy_data_fn destructor;
    UI_prompt_fn prompt_constructor;
    CRYPTO_EXTRA_DATA ex_data;
};

struct ui_string_st {
    int type;                // UIT_*
    const char *out_string;  // the prompt, or the message itself
    int input_flags;
    char *result_buf;  // the caller's
    size_t result_len;
    // Input and verify strings.
    int result_minsize;
    int result_maxsize;
    const char *test_buf;  // verify: the text the answer must equal
    // Yes/no strings.
    const char *action_desc;
    const char *ok_chars;
    const char *cancel_chars;
    int flags;  // kStringCopied: the texts are the record's
};

struct ui_st {
    const UI_METHOD *meth;
    KOVREL_SK *strings;  // UI_STRING *, in the order added
    void *user_data;
    CRYPTO_EXTRA_DATA ex_data;
    int flags;
    CRYPTO_LOCK *lock;
};

namespace kvrl::ui {

inline constexpr int kStringCopied = 0x01;

inline constexpr int kFlagRedoable = 0x01;
inline constexpr int kFlagDupData = 0x02;
inline constexpr int kFlagPrintErrors = 0x100;

// The platform's method (crypto/ui/ui_vossik.cpp), the library's own form.
const UI_METHOD *builtin_method() noexcept;

// What 68k callers of UI_get_builtin_method and UI_get_default_method get:
// the platform's method as a record of 68k code (read-only), and the default
// method when one was set, else that record.
extern "C" const UI_METHOD *UI_get_builtin_method_68k(void);
extern "C" const UI_METHOD *UI_get_default_method_68k(void);

// Ways back onto an opener's data for the platform method's reader and
// writer when application code calls them (platform/ui_entries.cpp): the
// entries find the calling task's record and re-enter through the opener's
// library base stored in it; the 68k forms take the UI from A0 and the
// UI_STRING from A1.
extern "C" int vossik_ui_read_entry(UI *ui, UI_STRING *uis);
extern "C" int vossik_ui_write_entry(UI *ui, UI_STRING *uis);
extern "C" kvrl_m68k_reg vossik_ui_read_entry_68k(kvrl_m68k_reg *regs);
extern "C" kvrl_m68k_reg vossik_ui_write_entry_68k(kvrl_m68k_reg *regs);
extern "C" int vossik_ui_reenter_read(library_base *base, UI *ui, UI_STRING *uis);
extern "C" int vossik_ui_reenter_write(library_base *base, UI *ui, UI_STRING *uis);

// The platform method's operations.
extern "C" int vossik_ui_session_ok(UI *ui);
extern "C" int vossik_ui_write_string(UI *ui, UI_STRING *uis);
extern "C" int vossik_ui_read_string(UI *ui, UI_STRING *uis);

// The operations of the wrapped PEM callbacks (crypto/ui/ui_util.cpp).
extern "C" int pem_cb_ui_open(UI *ui);
extern "C" int pem_cb_ui_read(UI *ui, UI_STRING *uis);
extern "C" int pem_cb_ui_write(UI *ui, UI_STRING *uis);
extern "C" int pem_cb_ui_close(UI *ui);

}  // namespace kvrl::ui
