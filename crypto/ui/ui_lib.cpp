// UI objects: the prompt strings, the answers' length checks, the run
// through a method, and the method records.
#include "internal/ui.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstring>

namespace {

struct DefaultMethod {
    const UI_METHOD *method;  // null: the platform's
};
KVRL_OPENER_DATA kvrl::OpenerVar<DefaultMethod> g_default;

constexpr UI_METHOD kNullMethod = {
    .name = "Kovrel NULL UI",
    .opener = nullptr,
    .writer = nullptr,
    .flusher = nullptr,
    .reader = nullptr,
    .closer = nullptr,
    .duplicator = nullptr,
    .destructor = nullptr,
    .prompt_constructor = nullptr,
    .ex_data = {},
};

// The library's records that are read-only data (the empty method and the
// 68k record): a write through a setter would fault, so the setters refuse
// them as they refuse null.
bool read_only_method(const UI_METHOD *m) { return m == &kNullMethod || m == kvrl::ui::UI_get_builtin_method_68k(); }

void ui_free_string(UI_STRING *uis) {
    if (uis == nullptr) {
        return;
    }
    if ((uis->flags & kvrl::ui::kStringCopied) != 0) {
        KVRL_FREE(const_cast<char *>(uis->out_string));
        if (uis->type == UIT_BOOLEAN) {
            KVRL_FREE(const_cast<char *>(uis->action_desc));
            KVRL_FREE(const_cast<char *>(uis->ok_chars));
            KVRL_FREE(const_cast<char *>(uis->cancel_chars));
        }
    }
    KVRL_FREE(uis);
}

UI_STRING *general_allocate_prompt(const char *prompt, bool copied, int type, int input_flags, char *result_buf) {
    if (prompt == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (type >= UIT_PROMPT && type <= UIT_BOOLEAN && result_buf == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, UI_R_NO_RESULT_BUFFER);
        return nullptr;
    }
    auto *s = static_cast<UI_STRING *>(KVRL_ZALLOC(sizeof(UI_STRING)));
    if (s == nullptr) {
        return nullptr;
    }
    s->out_string = prompt;
    s->flags = copied ? kvrl::ui::kStringCopied : 0;
    s->input_flags = input_flags;
    s->type = type;
    s->result_buf = result_buf;
    return s;
}

// Appends s (freed on failure); the new count, or 0 or less.
int append_string(UI *ui, UI_STRING *s) {
    if (ui->strings == nullptr) {
        ui->strings = KOVREL_sk_create();
        if (ui->strings == nullptr) {
            ui_free_string(s);
            return -1;
        }
    }
    const int n = KOVREL_sk_append(ui->strings, s);
    if (n <= 0) {
        ui_free_string(s);
        return n - 1;
    }
    return n;
}

// With copied, the texts are the dup forms' copies: the record takes them,
// and they are freed here when no record is made.
int general_allocate_string(UI *ui, const char *prompt, bool copied, int type, int input_flags, char *result_buf,
                            int minsize, int maxsize, const char *test_buf) {
    UI_STRING *s = general_allocate_prompt(prompt, copied, type, input_flags, result_buf);
    if (s == nullptr) {
        if (copied) {
            KVRL_FREE(const_cast<char *>(prompt));
        }
        return -1;
    }
    s->result_minsize = minsize;
    s->result_maxsize = maxsize;
    s->test_buf = test_buf;
    return append_string(ui, s);
}

int general_allocate_boolean(UI *ui, const char *prompt, const char *action_desc, const char *ok_chars,
                             const char *cancel_chars, bool copied, int type, int input_flags, char *result_buf) {
    UI_STRING *s = nullptr;
    if (ok_chars == nullptr || cancel_chars == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
    } else {
        for (const char *p = ok_chars; *p != '\0'; ++p) {
            if (std::strchr(cancel_chars, *p) != nullptr) {
                KVRL_RAISE(ERR_LIB_UI, UI_R_COMMON_OK_AND_CANCEL_CHARACTERS);
            }
        }
        s = general_allocate_prompt(prompt, copied, type, input_flags, result_buf);
    }
    if (s == nullptr) {
        if (copied) {
            for (const char *t : {prompt, action_desc, ok_chars, cancel_chars}) {
                KVRL_FREE(const_cast<char *>(t));
            }
        }
        return -1;
    }
    s->action_desc = action_desc;
    s->ok_chars = ok_chars;
    s->cancel_chars = cancel_chars;
    return append_string(ui, s);
}

// The texts of the dup forms, copied first (a null text stays null and is
// refused where the record is made); a failed copy releases those made.
struct Copies {
    char *t[4] = {};
    bool add(int i, const char *s) {
        if (s == nullptr) {
            return true;
        }
        t[i] = KOVREL_str_clone(s, __FILE__, __LINE__);
        return t[i] != nullptr;
    }
    void release() {
        for (char *&p : t) {
            KVRL_FREE(p);
            p = nullptr;
        }
    }
};

int dup_string(UI *ui, const char *text, int type, int input_flags, char *result_buf, int minsize, int maxsize,
               const char *test_buf) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    Copies c;
    if (!c.add(0, text)) {
        return -1;
    }
    return general_allocate_string(ui, c.t[0], true, type, input_flags, result_buf, minsize, maxsize, test_buf);
}

// The string at index i, or null with the reason of a bad index, which
// the caller raises under its own name.
UI_STRING *string_at(UI *ui, int i, int *reason) {
    if (i < 0) {
        *reason = UI_R_INDEX_TOO_SMALL;
        return nullptr;
    }
    if (i >= KOVREL_sk_count(ui->strings)) {
        *reason = UI_R_INDEX_TOO_LARGE;
        return nullptr;
    }
    return static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, i));
}

// The line writer of UI_process's error printing: each queued error as an
// error string through the method's writer.
int ui_print_error(const char *str, size_t len, void *u) {
    UI *ui = static_cast<UI *>(u);
    UI_STRING uis{};
    uis.type = UIT_ERROR;
    uis.out_string = str;
    (void)len;
    if (ui->meth->writer != nullptr && kvrl::call_app(ui->meth->writer, ui, &uis) <= 0) {
        return 0;
    }
    return 1;
}

void release_dup_data(UI *ui) {
    if ((ui->flags & kvrl::ui::kFlagDupData) != 0) {
        if (ui->meth != nullptr && ui->meth->destructor != nullptr) {
            kvrl::call_app(ui->meth->destructor, ui, ui->user_data);
        }
        ui->user_data = nullptr;
        ui->flags &= ~kvrl::ui::kFlagDupData;
    }
}

}  // namespace

extern "C" {

UI *UI_new_method(const UI_METHOD *method) {
    auto *ui = static_cast<UI *>(KVRL_ZALLOC(sizeof(UI)));
    if (ui == nullptr) {
        return nullptr;
    }
    ui->lock = CRYPTO_lock_create();
    if (ui->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_CRYPTO_LIB);
        KVRL_FREE(ui);
        return nullptr;
    }
    if (method == nullptr) {
        method = UI_get_default_method();
    }
    if (method == nullptr) {
        method = UI_null();
    }
    ui->meth = method;
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_UI, ui, &ui->ex_data) != 1) {
        CRYPTO_lock_destroy(ui->lock);
        KVRL_FREE(ui);
        return nullptr;
    }
    return ui;
}

UI *UI_new(void) { return UI_new_method(nullptr); }

void UI_free(UI *ui) {
    if (ui == nullptr) {
        return;
    }
    release_dup_data(ui);
    for (int i = 0, n = KOVREL_sk_count(ui->strings); i < n; ++i) {
        ui_free_string(static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, i)));
    }
    KOVREL_sk_release(ui->strings);
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_UI, ui, &ui->ex_data);
    CRYPTO_lock_destroy(ui->lock);
    KVRL_FREE(ui);
}

int UI_add_input_string(UI *ui, const char *prompt, int flags, char *result_buf, int minsize, int maxsize) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return general_allocate_string(ui, prompt, false, UIT_PROMPT, flags, result_buf, minsize, maxsize, nullptr);
}

int UI_dup_input_string(UI *ui, const char *prompt, int flags, char *result_buf, int minsize, int maxsize) {
    return dup_string(ui, prompt, UIT_PROMPT, flags, result_buf, minsize, maxsize, nullptr);
}

int UI_add_verify_string(UI *ui, const char *prompt, int flags, char *result_buf, int minsize, int maxsize,
                         const char *test_buf) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return general_allocate_string(ui, prompt, false, UIT_VERIFY, flags, result_buf, minsize, maxsize, test_buf);
}

int UI_dup_verify_string(UI *ui, const char *prompt, int flags, char *result_buf, int minsize, int maxsize,
                         const char *test_buf) {
    return dup_string(ui, prompt, UIT_VERIFY, flags, result_buf, minsize, maxsize, test_buf);
}

int UI_add_input_boolean(UI *ui, const char *prompt, const char *action_desc, const char *ok_chars,
                         const char *cancel_chars, int flags, char *result_buf) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return general_allocate_boolean(ui, prompt, action_desc, ok_chars, cancel_chars, false, UIT_BOOLEAN, flags,
                                    result_buf);
}

int UI_dup_input_boolean(UI *ui, const char *prompt, const char *action_desc, const char *ok_chars,
                         const char *cancel_chars, int flags, char *result_buf) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    Copies c;
    if (!c.add(0, prompt) || !c.add(1, action_desc) || !c.add(2, ok_chars) || !c.add(3, cancel_chars)) {
        c.release();
        return -1;
    }
    return general_allocate_boolean(ui, c.t[0], c.t[1], c.t[2], c.t[3], true, UIT_BOOLEAN, flags, result_buf);
}

int UI_add_info_string(UI *ui, const char *text) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return general_allocate_string(ui, text, false, UIT_INFO, 0, nullptr, 0, 0, nullptr);
}

int UI_dup_info_string(UI *ui, const char *text) { return dup_string(ui, text, UIT_INFO, 0, nullptr, 0, 0, nullptr); }

int UI_add_error_string(UI *ui, const char *text) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return general_allocate_string(ui, text, false, UIT_ERROR, 0, nullptr, 0, 0, nullptr);
}

int UI_dup_error_string(UI *ui, const char *text) { return dup_string(ui, text, UIT_ERROR, 0, nullptr, 0, 0, nullptr); }

char *UI_construct_prompt(UI *ui, const char *object_desc, const char *object_name) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (ui->meth->prompt_constructor != nullptr) {
        return kvrl::call_app(ui->meth->prompt_constructor, ui, object_desc, object_name);
    }
    if (object_desc == nullptr) {
        return nullptr;
    }
    static constexpr char kStart[] = "Please enter ";
    static constexpr char kFor[] = " for ";
    size_t len = sizeof kStart - 1 + std::strlen(object_desc);
    if (object_name != nullptr) {
        len += sizeof kFor - 1 + std::strlen(object_name);
    }
    auto *prompt = static_cast<char *>(KVRL_MALLOC(len + 1));
    if (prompt == nullptr) {
        return nullptr;
    }
    prompt[0] = '\0';
    KOVREL_str_append_bounded(prompt, kStart, len + 1);
    KOVREL_str_append_bounded(prompt, object_desc, len + 1);
    if (object_name != nullptr) {
        KOVREL_str_append_bounded(prompt, kFor, len + 1);
        KOVREL_str_append_bounded(prompt, object_name, len + 1);
    }
    return prompt;
}

void *UI_add_user_data(UI *ui, void *user_data) {
    if (ui == nullptr) {
        return nullptr;
    }
    void *old = ui->user_data;
    if ((ui->flags & kvrl::ui::kFlagDupData) != 0) {
        release_dup_data(ui);
        old = nullptr;
    }
    ui->user_data = user_data;
    return old;
}

int UI_dup_user_data(UI *ui, void *user_data) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    if (ui->meth->duplicator == nullptr || ui->meth->destructor == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, UI_R_USER_DATA_DUPLICATION_UNSUPPORTED);
        return -1;
    }
    void *copy = kvrl::call_app(ui->meth->duplicator, ui, user_data);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_UI_LIB);
        return -1;
    }
    UI_add_user_data(ui, copy);
    ui->flags |= kvrl::ui::kFlagDupData;
    return 0;
}

void *UI_get0_user_data(UI *ui) { return ui != nullptr ? ui->user_data : nullptr; }

const char *UI_get0_result(UI *ui, int i) {
    if (ui == nullptr) {
        return nullptr;
    }
    int reason = 0;
    UI_STRING *s = string_at(ui, i, &reason);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, reason);
        return nullptr;
    }
    return UI_get0_result_string(s);
}

int UI_get_result_length(UI *ui, int i) {
    if (ui == nullptr) {
        return -1;
    }
    int reason = 0;
    UI_STRING *s = string_at(ui, i, &reason);
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, reason);
        return -1;
    }
    return UI_get_result_string_length(s);
}

int UI_process(UI *ui) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    const UI_METHOD *m = ui->meth;
    const char *state = "processing";
    int ok = 0;
    [&] {
        if (m->opener != nullptr && kvrl::call_app(m->opener, ui) <= 0) {
            state = "opening session";
            ok = -1;
            return;
        }
        if ((ui->flags & kvrl::ui::kFlagPrintErrors) != 0) {
            ERR_report_each(ui_print_error, ui);
        }
        const int n = KOVREL_sk_count(ui->strings);
        for (int i = 0; i < n; ++i) {
            auto *s = static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, i));
            if (m->writer != nullptr && kvrl::call_app(m->writer, ui, s) <= 0) {
                state = "writing strings";
                ok = -1;
                return;
            }
        }
        if (m->flusher != nullptr) {
            switch (kvrl::call_app(m->flusher, ui)) {
            case -1:
                ui->flags &= ~kvrl::ui::kFlagRedoable;
                ok = -2;
                return;
            case 0:
                state = "flushing";
                ok = -1;
                return;
            default:
                break;
            }
        }
        for (int i = 0; i < n; ++i) {
            auto *s = static_cast<UI_STRING *>(KOVREL_sk_get(ui->strings, i));
            const int r = m->reader != nullptr ? kvrl::call_app(m->reader, ui, s) : -1;
            if (r == -1) {
                ui->flags &= ~kvrl::ui::kFlagRedoable;
                ok = -2;
                return;
            }
            if (r == 0) {
                state = "reading strings";
                ok = -1;
                return;
            }
        }
        state = nullptr;
    }();
    if (m->closer != nullptr && kvrl::call_app(m->closer, ui) <= 0) {
        if (state == nullptr) {
            state = "closing session";
        }
        ok = -1;
    }
    if (ok == -1) {
        KVRL_RAISE_DATA(ERR_LIB_UI, UI_R_PROCESSING_ERROR, "while %s", state);
    }
    return ok;
}

int UI_ctrl(UI *ui, int cmd, long i) {
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    switch (cmd) {
    case UI_CTRL_PRINT_ERRORS: {
        const int previous = (ui->flags & kvrl::ui::kFlagPrintErrors) != 0;
        if (i != 0) {
            ui->flags |= kvrl::ui::kFlagPrintErrors;
        } else {
            ui->flags &= ~kvrl::ui::kFlagPrintErrors;
        }
        return previous;
    }
    case UI_CTRL_IS_REDOABLE:
        return (ui->flags & kvrl::ui::kFlagRedoable) != 0;
    default:
        KVRL_RAISE(ERR_LIB_UI, UI_R_UNKNOWN_CONTROL_COMMAND);
        return -1;
    }
}

int UI_set_ex_data(UI *ui, int idx, void *arg) {
    return ui != nullptr ? CRYPTO_set_ex_data(&ui->ex_data, idx, arg) : 0;
}

void *UI_get_ex_data(const UI *ui, int idx) {
    return ui != nullptr ? CRYPTO_fetch_ex_data(&ui->ex_data, idx) : nullptr;
}

void UI_set_default_method(const UI_METHOD *meth) { g_default->method = meth; }

const UI_METHOD *UI_get_default_method(void) {
    const UI_METHOD *m = g_default->method;
    return m != nullptr ? m : kvrl::ui::builtin_method();
}

const UI_METHOD *UI_get_builtin_method(void) { return kvrl::ui::builtin_method(); }

namespace kvrl::ui {
extern "C" const UI_METHOD *UI_get_default_method_68k(void) {
    const UI_METHOD *m = g_default->method;
    return m != nullptr ? m : UI_get_builtin_method_68k();
}
}  // namespace kvrl::ui

const UI_METHOD *UI_null(void) { return &kNullMethod; }

const UI_METHOD *UI_get_method(UI *ui) { return ui != nullptr ? ui->meth : nullptr; }

const UI_METHOD *UI_set_method(UI *ui, const UI_METHOD *meth) {
    if (ui == nullptr) {
        return nullptr;
    }
    ui->meth = meth;
    return meth;
}

UI_METHOD *UI_create_method(const char *name) {
    auto *m = static_cast<UI_METHOD *>(KVRL_ZALLOC(sizeof(UI_METHOD)));
    if (m == nullptr) {
        return nullptr;
    }
    if (name != nullptr) {
        m->name = KOVREL_str_clone(name, __FILE__, __LINE__);
        if (m->name == nullptr) {
            KVRL_FREE(m);
            return nullptr;
        }
    }
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_UI_METHOD, m, &m->ex_data) != 1) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_CRYPTO_LIB);
        KVRL_FREE(const_cast<char *>(m->name));
        KVRL_FREE(m);
        return nullptr;
    }
    return m;
}

void UI_destroy_method(UI_METHOD *ui_method) {
    // The library's own records were not made by UI_create_method: freeing
    // one would release what was never allocated.
    if (ui_method == nullptr || read_only_method(ui_method) || ui_method == kvrl::ui::builtin_method()) {
        return;
    }
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_UI_METHOD, ui_method, &ui_method->ex_data);
    KVRL_FREE(const_cast<char *>(ui_method->name));
    KVRL_FREE(ui_method);
}

#define KVRL_UI_SETTER(fn, member, type)                     \
    int fn(UI_METHOD *method, type value) {                  \
        if (method == nullptr || read_only_method(method)) { \
            return -1;                                       \
        }                                                    \
        method->member = value;                              \
        return 0;                                            \
    }
KVRL_UI_SETTER(UI_method_set_opener, opener, UI_open_fn)
KVRL_UI_SETTER(UI_method_set_writer, writer, UI_write_fn)
KVRL_UI_SETTER(UI_method_set_flusher, flusher, UI_flush_fn)
KVRL_UI_SETTER(UI_method_set_reader, reader, UI_read_fn)
KVRL_UI_SETTER(UI_method_set_closer, closer, UI_close_fn)
KVRL_UI_SETTER(UI_method_set_prompt_constructor, prompt_constructor, UI_prompt_fn)
#undef KVRL_UI_SETTER

int UI_method_set_data_duplicator(UI_METHOD *method, UI_dup_data_fn duplicator, UI_destroy_data_fn destructor) {
    if (method == nullptr || read_only_method(method)) {
        return -1;
    }
    method->duplicator = duplicator;
    method->destructor = destructor;
    return 0;
}

int UI_method_set_ex_data(UI_METHOD *method, int idx, void *data) {
    if (method == nullptr || read_only_method(method)) {
        return -1;
    }
    return CRYPTO_set_ex_data(&method->ex_data, idx, data) == 1 ? 0 : -1;
}

UI_open_fn UI_method_get_opener(const UI_METHOD *method) { return method != nullptr ? method->opener : nullptr; }
UI_write_fn UI_method_get_writer(const UI_METHOD *method) { return method != nullptr ? method->writer : nullptr; }
UI_flush_fn UI_method_get_flusher(const UI_METHOD *method) { return method != nullptr ? method->flusher : nullptr; }
UI_read_fn UI_method_get_reader(const UI_METHOD *method) { return method != nullptr ? method->reader : nullptr; }
UI_close_fn UI_method_get_closer(const UI_METHOD *method) { return method != nullptr ? method->closer : nullptr; }
UI_dup_data_fn UI_method_get_data_duplicator(const UI_METHOD *method) {
    return method != nullptr ? method->duplicator : nullptr;
}
UI_destroy_data_fn UI_method_get_data_destructor(const UI_METHOD *method) {
    return method != nullptr ? method->destructor : nullptr;
}
UI_prompt_fn UI_method_get_prompt_constructor(const UI_METHOD *method) {
    return method != nullptr ? method->prompt_constructor : nullptr;
}
const void *UI_method_get_ex_data(const UI_METHOD *method, int idx) {
    return method != nullptr ? CRYPTO_fetch_ex_data(&method->ex_data, idx) : nullptr;
}

int UI_get_string_type(UI_STRING *uis) { return uis != nullptr ? uis->type : UIT_NONE; }
int UI_get_input_flags(UI_STRING *uis) { return uis != nullptr ? uis->input_flags : 0; }
const char *UI_get0_output_string(UI_STRING *uis) { return uis != nullptr ? uis->out_string : nullptr; }

const char *UI_get0_action_string(UI_STRING *uis) {
    return uis != nullptr && uis->type == UIT_BOOLEAN ? uis->action_desc : nullptr;
}

const char *UI_get0_result_string(UI_STRING *uis) {
    return uis != nullptr && (uis->type == UIT_PROMPT || uis->type == UIT_VERIFY) ? uis->result_buf : nullptr;
}

int UI_get_result_string_length(UI_STRING *uis) {
    return uis != nullptr && (uis->type == UIT_PROMPT || uis->type == UIT_VERIFY) ? static_cast<int>(uis->result_len)
                                                                                  : -1;
}

const char *UI_get0_test_string(UI_STRING *uis) {
    return uis != nullptr && uis->type == UIT_VERIFY ? uis->test_buf : nullptr;
}

int UI_get_result_minsize(UI_STRING *uis) {
    return uis != nullptr && (uis->type == UIT_PROMPT || uis->type == UIT_VERIFY) ? uis->result_minsize : -1;
}

int UI_get_result_maxsize(UI_STRING *uis) {
    return uis != nullptr && (uis->type == UIT_PROMPT || uis->type == UIT_VERIFY) ? uis->result_maxsize : -1;
}

int UI_set_result_ex(UI *ui, UI_STRING *uis, const char *result, int len) {
    if (ui == nullptr || uis == nullptr || (result == nullptr && len > 0)) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    ui->flags &= ~kvrl::ui::kFlagRedoable;
    switch (uis->type) {
    case UIT_PROMPT:
    case UIT_VERIFY:
        if (len < uis->result_minsize || len > uis->result_maxsize) {
            KVRL_RAISE_DATA(ERR_LIB_UI, len < uis->result_minsize ? UI_R_RESULT_TOO_SMALL : UI_R_RESULT_TOO_LARGE,
                            "You must type in %d to %d characters", uis->result_minsize, uis->result_maxsize);
            ui->flags |= kvrl::ui::kFlagRedoable;
            return -1;
        }
        if (uis->result_buf == nullptr) {
            KVRL_RAISE(ERR_LIB_UI, UI_R_NO_RESULT_BUFFER);
            return -1;
        }
        if (len > 0) {
            std::memcpy(uis->result_buf, result, static_cast<size_t>(len));
        }
        uis->result_buf[len] = '\0';
        uis->result_len = static_cast<size_t>(len);
        return 0;
    case UIT_BOOLEAN:
        if (uis->result_buf == nullptr) {
            KVRL_RAISE(ERR_LIB_UI, UI_R_NO_RESULT_BUFFER);
            return -1;
        }
        uis->result_buf[0] = '\0';
        for (int k = 0; k < len; ++k) {
            const char c = result[k];
            if (c != '\0' && std::strchr(uis->ok_chars, c) != nullptr) {
                uis->result_buf[0] = uis->ok_chars[0];
                break;
            }
            if (c != '\0' && std::strchr(uis->cancel_chars, c) != nullptr) {
                uis->result_buf[0] = uis->cancel_chars[0];
                break;
            }
        }
        return 0;
    default:
        return 0;
    }
}

int UI_set_result(UI *ui, UI_STRING *uis, const char *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_UI, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return UI_set_result_ex(ui, uis, result, static_cast<int>(std::strlen(result)));
}

}  // extern "C"
