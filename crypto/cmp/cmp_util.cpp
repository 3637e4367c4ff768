// CMP logging (log lines with a severity through the context's callback,
// queued errors handed to it) and small helpers on octet strings, UTF8String
// lists and certificate stores.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/trace.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kLogLineMax = 2048;
constexpr size_t kErrorMessageMax = 4096;

// The level of a level word ("CMP " may come first; the word ends at a
// colon and has at most 5 characters), or -1.
int cmp_log_level_of(const char *word) noexcept {
    // The index is the level returned, so the order matters: EMERG is 0, ERROR 3 and DEBUG 7.
    static constexpr const char *kLevels[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTE", "INFO", "DEBUG"};
    if (std::strncmp(word, "CMP ", 4) == 0) {
        word += 4;
    }
    // Without a colon there is no level word. The length is checked after the prefix is skipped,
    // so "CMP DEBUG:" still passes with its 5 characters.
    const char *end = std::strchr(word, ':');
    if (end == nullptr || end - word > 5) {
        return -1;
    }
    const size_t len = static_cast<size_t>(end - word);
    for (int level = 0; level < static_cast<int>(sizeof kLevels / sizeof kLevels[0]); ++level) {
        // Equal lengths are required as well as equal characters; otherwise "E:" would match EMERG
        // and an empty word would match the first entry. Case counts too.
        if (std::strlen(kLevels[level]) == len && std::strncmp(word, kLevels[level], len) == 0) {
            return level;
        }
    }
    return -1;
}

// The end is exclusive, so passing the position of a colon leaves the colon out of the copy.
char *copy_span(const char *from, const char *to) noexcept {
    return KOVREL_str_clone_n(from, static_cast<size_t>(to - from), __FILE__, __LINE__);
}

int log_vprint(int level, const KVRL_CMP_CTX *ctx, const char *func, const char *file, int line, const char *fmt,
               va_list ap) {
    // Higher numbers are less severe, so a level above the verbosity is filtered out. That counts
    // as success, as does having no callback; 0 is kept for a line that could not be delivered.
    if (ctx == nullptr || ctx->log_cb == nullptr || level > ctx->verbosity) {
        return 1;
    }
    if (fmt == nullptr) {
        return 0;
    }
    char msg[kLogLineMax];
    // A line longer than the buffer is cut to 2047 characters and still delivered. An empty result
    // is treated as a failure like a formatting error.
    const int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
    if (n <= 0) {
        return 0;
    }
    // The callback's own result is passed back to the caller. Missing names are replaced so that
    // it gets printable strings.
    return kvrl::call_app(ctx->log_cb, func != nullptr ? func : "(unset function name)",
                          file != nullptr ? file : "(unset file name)", line, level, msg);
}

}  // namespace

int kvrl_cmp_log_print(int level, const KVRL_CMP_CTX *ctx, const char *func, const char *file, int line,
                       const char *fmt, ...) {
    va_list ap;
    // The list is started and ended here, around the single pass that log_vprint makes over it.
    va_start(ap, fmt);
    const int res = log_vprint(level, ctx, func, file, line, fmt, ap);
    va_end(ap);
    return res;
}

// Splits "func:file:line:level: text" into its parts. For "f:a.c:12:CMP ERROR: bad" it yields "f",
// "a.c", 12 and level 3, and returns a pointer to "bad" inside the given line. A line of another
// shape is returned whole. The two names are fresh copies that the caller has to free.
const char *kvrl_cmp_log_split_line(const char *line, int *level, char **func, char **file, int *lineno) {
    *level = -1;
    *func = nullptr;
    *file = nullptr;
    *lineno = 0;
    const char *p_func = line;
    const char *p_colon1 = std::strchr(line, ':');
    if (p_colon1 == nullptr) {
        return line;
    }
    // A line that starts with its level carries no location.
    if ((*level = cmp_log_level_of(line)) >= 0) {
        return line;
    }
    const char *p_file = p_colon1 + 1;
    const char *p_colon2 = std::strchr(p_file, ':');
    if (p_colon2 == nullptr) {
        return line;
    }
    const char *p_line = p_colon2 + 1;
    char *end = nullptr;
    // strtol would also accept leading spaces or a sign, so the first character must be a digit.
    // The cast keeps negative char values away from isdigit.
    if (!std::isdigit(static_cast<unsigned char>(*p_line))) {
        return line;
    }
    const long n = std::strtol(p_line, &end, 10);
    if (end == nullptr || *end != ':') {
        return line;
    }
    const char *p_level = end + 1;
    // The level is checked before anything is copied, so a line rejected at this point leaves both
    // names null and the number 0.
    const int lvl = cmp_log_level_of(p_level);
    if (lvl < 0) {
        return line;
    }
    *func = copy_span(p_func, p_colon1);
    *file = copy_span(p_file, p_colon2);
    *lineno = static_cast<int>(n);
    *level = lvl;
    const char *msg = std::strchr(p_level, ':');
    if (msg == nullptr) {
        return nullptr;
    }
    // Just one space after the colon is dropped; further indentation remains part of the message.
    ++msg;
    return *msg == ' ' ? msg + 1 : msg;
}

int kvrl_cmp_utf8_list_push_text(KOVREL_SK *list, const char *bytes, int len) {
    // Null bytes are accepted only with a length of 0, which adds an empty string.
    if (list == nullptr || (bytes == nullptr && len != 0) || len < 0) {
        return 0;
    }
    ASN1_UTF8STRING *s = ASN1_UTF8STRING_new();
    // The list takes over the string once the append succeeds; until then it belongs to this
    // function and is freed on failure.
    if (s == nullptr || ASN1_STRING_set1_data(s, bytes, len) == 0 || KOVREL_sk_append(list, s) <= 0) {
        ASN1_STRING_free(s);
        return 0;
    }
    return 1;
}

int kvrl_cmp_asn1_octet_string_set1(ASN1_OCTET_STRING **slot, const ASN1_OCTET_STRING *src) {
    if (slot == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Without this test, setting a slot to the object it already holds would make a needless copy
    // and free the original, which the caller may still be using.
    if (*slot == src) {
        return 1;
    }
    // The copy is made before the old value is freed, so a failure leaves the slot unchanged. A
    // null src clears the slot.
    ASN1_OCTET_STRING *copy = nullptr;
    if (src != nullptr && (copy = ASN1_STRING_dup(src)) == nullptr) {
        return 0;
    }
    ASN1_STRING_free(*slot);
    *slot = copy;
    return 1;
}

int kvrl_cmp_asn1_octet_string_set1_bytes(ASN1_OCTET_STRING **slot, const unsigned char *bytes, int len) {
    if (slot == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Null bytes clear the slot whatever the length. Otherwise the new string is filled before the
    // old one is freed, so bytes may point into the slot's current value.
    ASN1_OCTET_STRING *s = nullptr;
    if (bytes != nullptr) {
        if ((s = ASN1_OCTET_STRING_new()) == nullptr || ASN1_OCTET_STRING_set(s, bytes, len) == 0) {
            ASN1_STRING_free(s);
            return 0;
        }
    }
    ASN1_STRING_free(*slot);
    *slot = s;
    return 1;
}

int kvrl_cmp_X509_STORE_add1_certs(X509_STORE *store, const KOVREL_SK *certs, int only_self_signed) {
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        auto *cert = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        // Only a result of exactly 1 counts as self-signed; with the flag set, other certificates
        // are passed over without failing the call.
        if (only_self_signed != 0 && X509_self_signed(cert, 0) != 1) {
            continue;
        }
        // The first failure ends the loop, and certificates added before it stay in the store.
        if (X509_STORE_add_cert(store, cert) == 0) {
            return 0;
        }
    }
    return 1;
}

extern "C" {

int KVRL_CMP_log_open(void) { return 1; }

void KVRL_CMP_log_end(void) { (void)KVRL_trace_set_output(KVRL_TRACE_CATEGORY_CMP, nullptr); }

int KVRL_CMP_log_to_bio(BIO *bio, const char *component, const char *file, int line, int level, const char *msg) {
    (void)component;
    (void)file;
    (void)line;
    // Indexed by level in the same order as the words that cmp_log_level_of knows, though some
    // spellings differ.
    static constexpr const char *kNames[] = {"EMERG", "ALERT", "CRIT", "error", "warning", "NOTE", "info", "DEBUG"};
    const char *name =
        level >= 0 && level < static_cast<int>(sizeof kNames / sizeof kNames[0]) ? kNames[level] : "(unknown level)";
    // The line is never empty: writing nothing (a null BIO) is a failure.
    return BIO_printf(bio, "CMP %s: %s\n", name, msg) > 0 ? 1 : 0;
}

void KVRL_CMP_log_errors(KVRL_CMP_log_cb_t log_fn) {
    const char *file = nullptr;
    const char *func = nullptr;
    const char *data = nullptr;
    int line = 0;
    int flags = 0;
    for (;;) {
        // Records come oldest first and leave the queue before the callback sees them, so a
        // refused one is not offered again. With a null log_fn the loop simply empties the queue.
        const uint32_t code = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        if (code == 0) {
            return;
        }
        const char *component = func;
        // The function name is preferred; without a usable one, the name of the library that
        // raised the error stands in.
        if (component == nullptr || *component == '\0' || std::strcmp(component, "(unknown function)") == 0) {
            component = ERR_library_text(code);
            if (component == nullptr) {
                component = "(unknown function)";
            }
        }
        char rs[256];
        const char *reason = nullptr;
        // For a system error the rest of the code is the errno value, so its text comes from the
        // system and not from the reason tables.
        if ((code & ERR_SYSTEM_FLAG) != 0) {
            if (kvrl_strerror_copy(static_cast<int>(code & ~ERR_SYSTEM_FLAG), rs, sizeof rs) != 0) {
                reason = rs;
            }
        } else {
            reason = ERR_reason_text(code);
        }
        if (reason == nullptr) {
            // rs is free for reuse here, since reason would point to it had the system text been
            // found. It must live until msg is built.
            std::snprintf(rs, sizeof rs, "reason(%lu)", static_cast<unsigned long>(ERR_CODE_REASON(code)));
            reason = rs;
        }
        char msg[kErrorMessageMax];
        // The data is printed only when flagged as text. Overlong messages are cut to fit msg.
        if (data != nullptr && (flags & ERR_DATA_TEXT) != 0) {
            std::snprintf(msg, sizeof msg, "%s:%s", reason, data);
        } else {
            std::snprintf(msg, sizeof msg, "%s", reason);
        }
        if (log_fn != nullptr &&
            kvrl::call_app(log_fn, component, file, line, KVRL_CMP_LOG_ERR, static_cast<const char *>(msg)) <= 0) {
            return;  // the records after the refused one stay queued
        }
    }
}

void KVRL_CMP_CTX_log_errors(const KVRL_CMP_CTX *ctx) {
    // When the verbosity excludes errors, the queue is left untouched and not drained.
    if (ctx != nullptr && ctx->verbosity < KVRL_CMP_LOG_ERR) {
        return;
    }
    KVRL_CMP_log_errors(ctx != nullptr ? ctx->log_cb : nullptr);
}

}  // extern "C"
