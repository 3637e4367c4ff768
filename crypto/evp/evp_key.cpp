// Three legacy services: the default password prompt (kept per opener),
// reading a password through the user interface, and EVP_BytesToKey, the iterated-digest derivation of a key and IV
// from a password and an optional 8-byte salt that PEM encryption uses.
#include <kovrel/evp.h>
#include <kovrel/ui.h>

#include "internal/core.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps a default prompt for each opener, reads passwords through a UI object, and derives key and
// IV bytes by repeated digesting. EVP_read_pw_string_min falls back on the stored prompt when
// given none; EVP_BytesToKey shares no state with the prompt functions.
struct Prompt {
    char text[80];  // empty: no default prompt
};
KVRL_OPENER_DATA kvrl::OpenerVar<Prompt> g_prompt;

}  // namespace

extern "C" void EVP_set_pw_prompt(const char *prompt) {
    Prompt &p = *g_prompt;
    if (prompt == nullptr) {
        p.text[0] = '\0';
        return;
    }
    // At most 79 bytes are copied, leaving room for the terminator; a longer prompt is cut.
    const size_t n = strnlen(prompt, sizeof p.text - 1);
    std::memcpy(p.text, prompt, n);
    p.text[n] = '\0';
}

extern "C" char *EVP_get_pw_prompt(void) {
    Prompt &p = *g_prompt;
    // The pointer leads into the opener's own storage, so a later EVP_set_pw_prompt changes the
    // text behind it.
    return p.text[0] == '\0' ? nullptr : p.text;
}

extern "C" int EVP_read_pw_string_min(char *buf, int min, int len, const char *prompt, int verify) {
    if (prompt == nullptr) {
        prompt = EVP_get_pw_prompt();
    }
    UI *ui = UI_new();
    if (ui == nullptr) {
        return -1;
    }
    kvrl::Wiped<char[UI_UTIL_BUFSIZ]> check;  // the answer typed again
    // The cap keeps the repeated answer and its terminator within check.
    len = std::min(len, UI_UTIL_BUFSIZ - 1);
    int ret = -1;
    if (UI_add_input_string(ui, prompt, 0, buf, min, len) >= 0 &&
        (verify == 0 || UI_add_verify_string(ui, prompt, 0, check.v, min, len, buf) >= 0)) {
        ret = UI_process(ui);
    }
    UI_free(ui);
    return ret;
}

extern "C" int EVP_read_pw_string(char *buf, int length, const char *prompt, int verify) {
    return EVP_read_pw_string_min(buf, 0, length, prompt, verify);
}

extern "C" int EVP_BytesToKey(const EVP_CIPHER *type, const EVP_MD *md, const unsigned char *salt,
                              const unsigned char *data, int datal, int count, unsigned char *key, unsigned char *iv) {
    int nkey = EVP_CIPHER_get_key_length(type);
    int niv = EVP_CIPHER_get_iv_length(type);
    KVRL_ASSERT(nkey <= EVP_MAX_KEY_LENGTH);
    KVRL_ASSERT(niv >= 0 && niv <= EVP_MAX_IV_LENGTH);
    const int result = nkey;
    // Without data nothing is derived, and the call serves to ask for the key length.
    if (data == nullptr) {
        return result;
    }
    EVP_MD_CTX *c = EVP_MD_CTX_new();
    if (c == nullptr) {
        return 0;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> digest;  // key and IV bytes
    unsigned char *block = digest.v;
    unsigned int len = 0;
    bool ok = true;
    for (bool first = true; ok && (nkey > 0 || niv > 0); first = false) {
        // Each block digests the previous block (except in the first round), then the data, then 8
        // salt bytes if given. With a 16-byte digest, a 24-byte key and an 8-byte IV, round one
        // gives 16 key bytes; round two gives the last 8 and the IV.
        ok = EVP_DigestInit_ex(c, md, nullptr) == 1 && (first || EVP_DigestUpdate(c, block, len) == 1) &&
             EVP_DigestUpdate(c, data, static_cast<size_t>(datal)) == 1 &&
             (salt == nullptr || EVP_DigestUpdate(c, salt, 8) == 1) && EVP_DigestFinal_ex(c, block, &len) == 1;
        // Starts at 1 because the digest above was the first iteration; a count of 1 adds none.
        for (unsigned int i = 1; ok && i < static_cast<unsigned int>(count); ++i) {
            ok = EVP_DigestInit_ex(c, md, nullptr) == 1 && EVP_DigestUpdate(c, block, len) == 1 &&
                 EVP_DigestFinal_ex(c, block, &len) == 1;
        }
        // An empty digest would never reduce nkey or niv, and the loop would not end.
        ok = ok && len > 0;
        if (!ok) {
            break;
        }
        unsigned int used = 0;
        const int to_key = std::min(nkey, static_cast<int>(len));
        // With a null key the bytes are still counted off, so the IV comes out the same as when
        // the key is written.
        if (key != nullptr) {
            std::memcpy(key, block, static_cast<size_t>(to_key));
            key += to_key;
        }
        nkey -= to_key;
        used += static_cast<unsigned int>(to_key);
        const int to_iv = std::min(niv, static_cast<int>(len - used));
        if (iv != nullptr) {
            std::memcpy(iv, block + used, static_cast<size_t>(to_iv));
            iv += to_iv;
        }
        niv -= to_iv;
    }
    EVP_MD_CTX_free(c);
    return ok ? result : 0;
}
