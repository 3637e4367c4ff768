// The passphrase adapter: one passphrase source, four ways in, one way
// out (KVRL_PASSPHRASE_CALLBACK), with an optional cache so that one
// decoding asks the user once.
#include "internal/passphrase.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Drops the cached passphrase, if there is one. The block holds the passphrase plus a closing NUL,
// so a cached length of 8 means 9 bytes to wipe. The null pointer, not the length, is what marks
// the cache as empty.
void release_cache(kvrl_passphrase_data *data) {
    if (data->cached_passphrase != nullptr) {
        KVRL_CLEAR_FREE(data->cached_passphrase, data->cached_passphrase_len + 1);
        data->cached_passphrase = nullptr;
    }
}

// Releases everything and zeroes the record; a setter's first step.
void reset(kvrl_passphrase_data *data) {
    // The type tells which member of _ may be read, so the record must be zeroed or already set up
    // before its first setter runs. Of the sources, only the copied passphrase is owned here;
    // callbacks, their arguments and UI methods belong to the caller and are just forgotten.
    if (data->type == kvrl_passphrase_data::kPassphrase && data->_.expl_passphrase.passphrase_copy != nullptr) {
        const size_t n = data->_.expl_passphrase.passphrase_len;
        // An empty passphrase was given a one-byte block by the setter, hence the size of 1 here.
        KVRL_CLEAR_FREE(data->_.expl_passphrase.passphrase_copy, n > 0 ? n : 1);
    }
    release_cache(data);
    // This must come last, as it erases the pointers released above. It also clears the caching
    // and refusal flags.
    KOVREL_mem_wipe(data, sizeof *data);
}

// Asks through a UI: one input prompt, and a verify prompt when asked.
int do_ui_passphrase(char *pass, size_t pass_size, size_t *pass_len, const char *prompt_info, int verify,
                     const UI_METHOD *ui_method, void *ui_data) {
    if (pass == nullptr || pass_size == 0 || pass_len == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // With this cap the buffer size computed below, pass_size + 1, is at most 0x7fffffff and still
    // fits an int.
    if (pass_size > 0x7ffffffe) {
        pass_size = 0x7ffffffe;  // the UI's lengths are ints
    }
    UI *ui = UI_new();
    if (ui == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
        return 0;
    }
    UI_set_method(ui, ui_method);
    if (ui_data != nullptr) {
        UI_add_user_data(ui, ui_data);
    }
    char *prompt = UI_construct_prompt(ui, "pass phrase", prompt_info);
    if (prompt == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
        UI_free(ui);
        return 0;
    }
    const int max = static_cast<int>(pass_size);
    // One byte more than the longest answer, for the NUL: a pass_size of 1024 gives max 1024 and
    // buffers of 1025 bytes.
    const size_t bufsize = pass_size + 1;
    auto *ipass = static_cast<char *>(KVRL_ZALLOC(bufsize));
    char *vpass = nullptr;
    int ret = 0;
    // The steps that can fail run inside a lambda, so that each early return still reaches the
    // wiping and freeing below. ret stays 0 until the passphrase has been copied out.
    [&] {
        if (ipass == nullptr) {
            return;
        }
        // Added first, so its answer has index 0 when the result length is read. The minimum
        // length of 0 lets an empty passphrase through as a valid answer.
        if (UI_add_input_string(ui, prompt, UI_INPUT_FLAG_DEFAULT_PWD, ipass, 0, max) <= 0) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
            return;
        }
        if (verify != 0) {
            vpass = static_cast<char *>(KVRL_ZALLOC(bufsize));
            if (vpass == nullptr) {
                return;
            }
            // Passing ipass makes the UI compare the second entry with the first while it
            // processes the prompts.
            if (UI_add_verify_string(ui, prompt, UI_INPUT_FLAG_DEFAULT_PWD, vpass, 0, max, ipass) <= 0) {
                KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
                return;
            }
        }
        switch (UI_process(ui)) {
        case -2:
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERRUPTED_OR_CANCELLED);
            return;
        case -1:
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
            return;
        default: {
            const int len = UI_get_result_length(ui, 0);
            if (len < 0) {
                KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
                return;
            }
            *pass_len = static_cast<size_t>(len);
            // Copies the answer without a NUL; the caller must go by *pass_len.
            std::memcpy(pass, ipass, *pass_len);
            ret = 1;
            return;
        }
        }
    }();
    if (ipass != nullptr) {
        // The whole buffer is wiped, not just the answer's length, because after a failure or a
        // cancelled prompt that length is not known.
        KVRL_CLEAR_FREE(ipass, bufsize);
    }
    if (vpass != nullptr) {
        KVRL_CLEAR_FREE(vpass, bufsize);
    }
    KVRL_FREE(prompt);
    UI_free(ui);
    return ret;
}

// Adapts the PEM callback signature to kvrl_pw_get_passphrase: u must be a kvrl_passphrase_data,
// rwflag becomes verify, and the result is the length or -1. A size of 0 yields 0 for an explicit
// passphrase, while a UI source rejects it and gives -1.
int pem_style(char *buf, int size, int rwflag, void *u, const char *info) {
    // A negative size is no buffer (it would read as a huge one); a size
    // of 0 is asked like any other.
    if (size < 0) {
        return -1;
    }
    size_t len = 0;
    char info_text[4];
    // Copies exactly four bytes, so info must be three letters and a NUL, as "PEM" and "PVK" are.
    std::memcpy(info_text, info, sizeof info_text);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("info", info_text, 0), KVRL_PARAM_make_end()};
    if (kvrl_pw_get_passphrase(buf, static_cast<size_t>(size), &len, params, rwflag,
                               static_cast<kvrl_passphrase_data *>(u)) != 1) {
        return -1;
    }
    return static_cast<int>(len);
}

}  // namespace

// Stores a private copy, so the caller may wipe its own afterwards. If the allocation fails, the
// record keeps the type with a null copy, and a later request ends in "No password method
// specified".
int kvrl_pw_set_passphrase(kvrl_passphrase_data *data, const unsigned char *passphrase, size_t passphrase_len) {
    if (data == nullptr || passphrase == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    reset(data);
    data->type = kvrl_passphrase_data::kPassphrase;
    // At least one byte is requested, so that an empty passphrase still has a non-null copy;
    // kvrl_pw_get_passphrase tests that pointer to see whether a passphrase was set.
    auto *copy = static_cast<char *>(KVRL_MALLOC(passphrase_len > 0 ? passphrase_len : 1));
    if (copy == nullptr) {
        return 0;
    }
    if (passphrase_len > 0) {
        std::memcpy(copy, passphrase, passphrase_len);
    }
    data->_.expl_passphrase.passphrase_copy = copy;
    data->_.expl_passphrase.passphrase_len = passphrase_len;
    return 1;
}

// Only the pointers are kept: cb and cbarg must stay valid until the record is reset or given
// another source.
int kvrl_pw_set_pem_password_cb(kvrl_passphrase_data *data, pem_password_cb *cb, void *cbarg) {
    if (data == nullptr || cb == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    reset(data);
    data->type = kvrl_passphrase_data::kPemPassword;
    data->_.pem_password.password_cb = cb;
    data->_.pem_password.password_cbarg = cbarg;
    return 1;
}

int kvrl_pw_set_kvrl_passphrase_cb(kvrl_passphrase_data *data, KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    if (data == nullptr || cb == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    reset(data);
    data->type = kvrl_passphrase_data::kPassphraseCallback;
    data->_.passphrase.passphrase_cb = cb;
    data->_.passphrase.passphrase_cbarg = cbarg;
    return 1;
}

int kvrl_pw_set_ui_method(kvrl_passphrase_data *data, const UI_METHOD *ui_method, void *ui_data) {
    if (data == nullptr || ui_method == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    reset(data);
    data->type = kvrl_passphrase_data::kUiMethod;
    data->_.ui_method.ui_method = ui_method;
    data->_.ui_method.ui_method_data = ui_data;
    return 1;
}

void kvrl_pw_clear_passphrase_data(kvrl_passphrase_data *data) {
    if (data != nullptr) {
        reset(data);
    }
}

// Call this after choosing the source, since every setter resets the record and with it this flag.
// data must not be null.
int kvrl_pw_enable_passphrase_caching(kvrl_passphrase_data *data) {
    data->flag_cache_passphrase = 1;
    return 1;
}

// Stops the cache from being read or filled but does not release it: a passphrase already held
// stays in memory and is served again if caching is turned back on.
int kvrl_pw_disable_passphrase_caching(kvrl_passphrase_data *data) {
    data->flag_cache_passphrase = 0;
    return 1;
}

// Ends one operation's memory: the next request asks the source again, even after a refusal. The
// source and the caching flag are kept.
void kvrl_pw_clear_passphrase_cache(kvrl_passphrase_data *data) {
    release_cache(data);
    data->flag_refused = 0;
}

// Tries the explicit passphrase, then the cache, then a remembered refusal, and only then asks the
// source. Returns 1 with *pass_len bytes in pass.
int kvrl_pw_get_passphrase(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[], int verify,
                           kvrl_passphrase_data *data) {
    if (data == nullptr || pass_len == nullptr || (pass == nullptr && pass_size > 0)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A stored passphrase longer than the buffer is cut without an error: 40 bytes into a
    // pass_size of 16 give *pass_len 16 and a result of 1.
    if (data->type == kvrl_passphrase_data::kPassphrase && data->_.expl_passphrase.passphrase_copy != nullptr) {
        *pass_len = std::min(data->_.expl_passphrase.passphrase_len, pass_size);
        std::memcpy(pass, data->_.expl_passphrase.passphrase_copy, *pass_len);
        return 1;
    }
    // A cached answer serves any later request, whatever its params or verify, so no second prompt
    // appears even when verify is set.
    if (data->flag_cache_passphrase && data->cached_passphrase != nullptr) {
        *pass_len = std::min(data->cached_passphrase_len, pass_size);
        std::memcpy(pass, data->cached_passphrase, *pass_len);
        return 1;
    }
    // A source that refused or was cancelled is not asked again in the same
    // operation: the decoders of one read each want the passphrase, and a
    // reader may fall back to a second way of reading.
    if (data->flag_cache_passphrase && data->flag_refused) {
        return 0;
    }
    int ret = 0;
    // This kind of callback receives params untouched and is not told about verify; the other
    // sources go through a UI.
    if (data->type == kvrl_passphrase_data::kPassphraseCallback) {
        ret = kvrl::call_app(data->_.passphrase.passphrase_cb, pass, pass_size, pass_len, params,
                             data->_.passphrase.passphrase_cbarg);
    } else {
        // The prompt information, terminated (a parameter's text need not be).
        kvrl::OwnedBlock<char> prompt_info;
        // Without an "info" entry the prompt is built from a null description. An entry of the
        // wrong type fails before anyone is asked, so it is not remembered as a refusal.
        const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "info");
        if (p != nullptr) {
            if (p->data_type != KVRL_PARAM_UTF8_TEXT) {
                KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "Prompt info data type incorrect");
                return 0;
            }
            if (p->data != nullptr) {
                prompt_info.reset(
                    KOVREL_str_clone_n(static_cast<const char *>(p->data), p->data_size, __FILE__, __LINE__));
                if (prompt_info == nullptr) {
                    return 0;
                }
            }
        }
        UI_METHOD *allocated = nullptr;
        const UI_METHOD *ui_method = nullptr;
        void *ui_data = nullptr;
        if (data->type == kvrl_passphrase_data::kPemPassword) {
            // Wrapping the PEM callback as a UI method lets both remaining sources share
            // do_ui_passphrase. The wrapper is owned here, and cbarg travels as the UI's user
            // data.
            allocated = UI_UTIL_wrap_read_pem_callback(data->_.pem_password.password_cb, verify);
            if (allocated == nullptr) {
                KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UI_LIB);
                return 0;
            }
            ui_method = allocated;
            ui_data = data->_.pem_password.password_cbarg;
        } else if (data->type == kvrl_passphrase_data::kUiMethod) {
            ui_method = data->_.ui_method.ui_method;
            ui_data = data->_.ui_method.ui_method_data;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "No password method specified");
            return 0;
        }
        ret = do_ui_passphrase(pass, pass_size, pass_len, prompt_info.get(), verify, ui_method, ui_data);
        // allocated is null for a caller's own UI method, which therefore stays intact.
        UI_destroy_method(allocated);
    }
    // With caching on, any result other than 1 sets flag_refused, so the next request returns 0
    // without asking. With caching off the flag is cleared and each request asks anew.
    if (ret != 1 || !data->flag_cache_passphrase) {
        data->flag_refused = ret != 1 && data->flag_cache_passphrase ? 1 : 0;
        return ret;
    }
    // Keep the passphrase for the next request of this operation.
    if (data->cached_passphrase == nullptr || *pass_len > data->cached_passphrase_len) {
        const size_t old = data->cached_passphrase != nullptr ? data->cached_passphrase_len + 1 : 0;
        void *grown = CRYPTO_mem_resize_wipe(data->cached_passphrase, old, *pass_len + 1, __FILE__, __LINE__);
        if (grown == nullptr) {
            // The call now reports failure, so the passphrase must not stay behind in the caller's
            // buffer.
            KOVREL_mem_wipe(pass, *pass_len);
            return 0;
        }
        data->cached_passphrase = static_cast<char *>(grown);
    } else {
        // Reused: the part past the new passphrase is wiped at release,
        // which wipes over the stored length + 1 only; clear it now.
        KOVREL_mem_wipe(data->cached_passphrase, data->cached_passphrase_len + 1);
    }
    std::memcpy(data->cached_passphrase, pass, *pass_len);
    // The NUL accounts for the extra byte in each size. An empty passphrase thus gets a one-byte
    // block, and its non-null pointer counts as cached.
    data->cached_passphrase[*pass_len] = '\0';
    data->cached_passphrase_len = *pass_len;
    return 1;
}

// For decoding: verify is 0, so a UI prompts once. arg must be the kvrl_passphrase_data; null
// gives 0.
int kvrl_pw_passphrase_callback_dec(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[],
                                    void *arg) {
    return kvrl_pw_get_passphrase(pass, pass_size, pass_len, params, 0, static_cast<kvrl_passphrase_data *>(arg));
}

// For encoding: verify is 1, so a UI prompts twice and a mistyped passphrase is caught before data
// is encrypted under it.
int kvrl_pw_passphrase_callback_enc(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[],
                                    void *arg) {
    return kvrl_pw_get_passphrase(pass, pass_size, pass_len, params, 1, static_cast<kvrl_passphrase_data *>(arg));
}

int kvrl_pw_pem_password(char *buf, int size, int rwflag, void *u) { return pem_style(buf, size, rwflag, u, "PEM"); }

int kvrl_pw_pvk_passphrase_cb(char *buf, int size, int rwflag, void *u) {
    return pem_style(buf, size, rwflag, u, "PVK");
}
