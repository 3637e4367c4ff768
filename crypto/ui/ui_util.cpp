// Password readers over a UI, and the method that answers prompts through
// a PEM passphrase callback.
#include "internal/ui.h"

#include <kovrel/err.h>
#include <kovrel/pem.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>
#include <cstring>

namespace {

// What a wrapped method keeps in its extra data.
struct PemCallbackData {
    pem_password_cb *cb;  // null: PEM_def_callback
    int rwflag;
};

// The ex_data index and the once word that guards its registration; index may be used only when
// registered is true.
struct WrapIndex {
    CRYPTO_ONCE_WORD once;
    int index;
    bool registered;
};
KVRL_OPENER_DATA kvrl::OpenerVar<WrapIndex> g_wrap;

// Nothing is allocated here, because UI_UTIL_wrap_read_pem_callback attaches the data itself.
void ui_method_data_new(void *, void *, CRYPTO_EXTRA_DATA *, int, long, void *) {}

// Replaces the pointer in *from_d with a clone, so the duplicated method owns its own data and
// freeing one method leaves the other's intact. A null source or a failed clone returns 0.
int ui_method_data_dup(CRYPTO_EXTRA_DATA *, const CRYPTO_EXTRA_DATA *, void **from_d, int, long, void *) {
    if (*from_d == nullptr) {
        return 0;
    }
    void *copy = KOVREL_mem_clone(*from_d, sizeof(PemCallbackData), __FILE__, __LINE__);
    if (copy == nullptr) {
        return 0;
    }
    *from_d = copy;
    return 1;
}

void ui_method_data_free(void *, void *ptr, CRYPTO_EXTRA_DATA *, int, long, void *) { KVRL_FREE(ptr); }

void register_wrap_index() {
    WrapIndex &w = *g_wrap;
    w.index = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_UI_METHOD, 0, nullptr, ui_method_data_new, ui_method_data_dup,
                                       ui_method_data_free);
    // A negative index means registration failed. The once word will not retry it, so the outcome
    // is kept for later callers.
    w.registered = w.index >= 0;
}

}  // namespace

namespace kvrl::ui {

// Opening, writing and closing only report success, since pem_cb_ui_read does all the work.
extern "C" int pem_cb_ui_open(UI *) { return 1; }
extern "C" int pem_cb_ui_write(UI *, UI_STRING *) { return 1; }
extern "C" int pem_cb_ui_close(UI *) { return 1; }

extern "C" int pem_cb_ui_read(UI *ui, UI_STRING *uis) {
    // Only prompts reach the callback; other string types, verification included, report success
    // with no result set.
    if (UI_get_string_type(uis) != UIT_PROMPT) {
        return 1;
    }
    const auto *d = static_cast<const PemCallbackData *>(UI_method_get_ex_data(UI_get_method(ui), g_wrap->index));
    if (d == nullptr) {
        return 0;
    }
    kvrl::Wiped<char[PEM_BUFSIZE + 1]> buf;
    // The buffer has one byte more than the largest size, which leaves room for the terminator.
    // With a maximum result of 20, a length of 20 puts the terminator at buf.v[20], while 21 is
    // refused below before anything is written there.
    const int size = std::min(UI_get_result_maxsize(uis), PEM_BUFSIZE);
    int len;
    if (d->cb != nullptr) {
        len = kvrl::call_app(d->cb, buf.v, size, d->rwflag, UI_get0_user_data(ui));
    } else {
        len = PEM_def_callback(buf.v, size, d->rwflag, UI_get0_user_data(ui));
    }
    if (len > size) {
        return -1;
    }
    // A negative length is the callback's own failure code and goes back unchanged; zero continues
    // as an empty result.
    if (len < 0) {
        return len;
    }
    buf.v[len] = '\0';
    return UI_set_result_ex(ui, uis, buf.v, len) >= 0 ? 1 : 0;
}

}  // namespace kvrl::ui

extern "C" {

UI_METHOD *UI_UTIL_wrap_read_pem_callback(pem_password_cb *cb, int rwflag) {
    auto *data = static_cast<PemCallbackData *>(KVRL_ZALLOC(sizeof(PemCallbackData)));
    UI_METHOD *m = data != nullptr ? UI_create_method("PEM password callback wrapper") : nullptr;
    // The chain stops at the first failure, and the index is registered before it is used to
    // attach the data.
    const bool made = m != nullptr && UI_method_set_opener(m, kvrl::ui::pem_cb_ui_open) >= 0 &&
                      UI_method_set_reader(m, kvrl::ui::pem_cb_ui_read) >= 0 &&
                      UI_method_set_writer(m, kvrl::ui::pem_cb_ui_write) >= 0 &&
                      UI_method_set_closer(m, kvrl::ui::pem_cb_ui_close) >= 0 &&
                      CRYPTO_once_run(&g_wrap->once, register_wrap_index) && g_wrap->registered;
    // On this path the method does not own data yet, so each is released separately. Once
    // attached, data is released through ui_method_data_free.
    if (!made || UI_method_set_ex_data(m, g_wrap->index, data) < 0) {
        UI_destroy_method(m);
        KVRL_FREE(data);
        return nullptr;
    }
    data->cb = cb;
    data->rwflag = rwflag;
    return m;
}

// Returns 0 on success, -1 for a size below 1, -2 when no UI can be created, and otherwise the
// negative code of the failing UI call. buff receives the second entry and is used only when
// verify is nonzero.
int UI_UTIL_read_pw(char *buf, char *buff, int size, const char *prompt, int verify) {
    if (size < 1) {
        return -1;
    }
    UI *ui = UI_new();
    if (ui == nullptr) {
        return -2;
    }
    // The limit excludes the terminator: a size of 256 accepts 255 characters.
    int ok = UI_add_input_string(ui, prompt, 0, buf, 0, size - 1);
    if (ok >= 0 && verify != 0) {
        ok = UI_add_verify_string(ui, prompt, 0, buff, 0, size - 1, buf);
    }
    if (ok >= 0) {
        ok = UI_process(ui);
    }
    UI_free(ui);
    return ok > 0 ? 0 : ok;
}

int UI_UTIL_read_pw_string(char *buf, int length, const char *prompt, int verify) {
    kvrl::Wiped<char[UI_UTIL_BUFSIZ]> buff;
    // buff holds UI_UTIL_BUFSIZ bytes, so a longer length is cut to that, which limits the first
    // entry as well.
    length = std::min(length, UI_UTIL_BUFSIZ);
    return UI_UTIL_read_pw(buf, buff.v, length, prompt, verify);
}

}  // extern "C"
