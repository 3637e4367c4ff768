// Error strings: one hash of error-string entries per opener holding the
// library names, the common reasons and each library's reason table; the
// one-line text of a code; handing the queue out line by line, printing it
// to a BIO and adding a memory BIO's contents to it.
#include <kovrel/err.h>

#include <kovrel/bio.h>

#include "internal/bridge.h"
#include "internal/threads.h"
#include "internal/err.h"
#include "internal/err_tables.h"
#include "internal/init.h"
#include "internal/lhash.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr ERR_STRING_ENTRY kEmptyTable[] = {{0, nullptr}};

constexpr size_t kCodeTextSize = 256;
constexpr size_t kLineSize = 4096;
constexpr size_t kDataLimit = 3996;  // a record's data text stays below this

struct strings_state {
    CRYPTO_ONCE_WORD once;
    int ok;                    // the set-up succeeded
    kvrl::sys::Mutex *lock;    // guards the hash and the library counter
    KOVREL_LHASH_TABLE *hash;  // entries of the loaded tables, not copies
    int next_library;          // handed out from 128 up
    // ERR_code_to_text's text when the caller gives no buffer: one for the
    // opener, so callers that may run at once pass their own.
    char text[kCodeTextSize];
};

KVRL_OPENER_DATA kvrl::OpenerVar<strings_state> g_strings{strings_state{0, 0, nullptr, nullptr, 128, {}}};

uint32_t library_of(uint32_t code) {
    return (code & ERR_SYSTEM_FLAG) ? ERR_LIB_SYS : (code >> ERR_LIB_OFFSET) & ERR_LIB_MASK;
}

}  // namespace

extern "C" {

uint32_t kvrl_err_string_hash(const void *p) {
    const uint32_t code = static_cast<const ERR_STRING_ENTRY *>(p)->error;
    const uint32_t h = code ^ library_of(code);
    return h ^ ((h % 19) * 13);
}

int kvrl_err_string_cmp(const void *a, const void *b) {
    const uint32_t x = static_cast<const ERR_STRING_ENTRY *>(a)->error;
    const uint32_t y = static_cast<const ERR_STRING_ENTRY *>(b)->error;
    return (x > y) - (x < y);
}

}  // extern "C"

namespace {

// The type adapters: every callback of the hash goes through the bridge.
uint32_t hash_adapter(const void *item, KOVREL_LHASH_HASH_FN fn) { return kvrl::call_app(fn, item); }
int cmp_adapter(const void *a, const void *b, KOVREL_LHASH_COMP_FN fn) { return kvrl::call_app(fn, a, b); }
void walk_adapter(void *item, KOVREL_LHASH_DOALL_FN fn) { kvrl::call_app(fn, item); }
void walk_arg_adapter(void *item, void *arg, KOVREL_LHASH_DOALL_ARG_FN fn) { kvrl::call_app(fn, item, arg); }

}  // namespace

extern "C" void kvrl_err_strings_init(void) {
    strings_state &s = *g_strings;
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        return;
    }
    s.lock = kvrl::sys::mutex_create();
    if (s.lock == nullptr) {
        return;
    }
    s.hash = KOVREL_lhash_set_thunks(KOVREL_lhash_create(kvrl_err_string_hash, kvrl_err_string_cmp), hash_adapter,
                                     cmp_adapter, walk_adapter, walk_arg_adapter);
    if (s.hash == nullptr) {
        kvrl::free_mutex(s.lock);
        return;
    }
    s.ok = 1;
}

namespace {

bool ready() {
    strings_state &s = *g_strings;
    CRYPTO_once_run(&s.once, kvrl_err_strings_init);
    return s.ok != 0;
}

// Puts every entry of a table into the hash under the write lock.
bool load_table(const ERR_STRING_ENTRY *t) {
    strings_state &s = *g_strings;
    if (s.lock == nullptr) {
        return false;
    }
    kvrl::MutexLock hold(s.lock);
    bool ok = true;
    for (; t->error != 0; ++t) {
        // The hash keeps the entry itself; loaded tables stay in place.
        KOVREL_lhash_put(s.hash, const_cast<ERR_STRING_ENTRY *>(t));
        ok = ok && KOVREL_lhash_error(s.hash) == 0;
    }
    return ok;
}

bool load_builtin() { return load_table(kvrl_err_library_names) && load_table(kvrl_err_common_reasons); }

const char *find_text(uint32_t code) {
    strings_state &s = *g_strings;
    if (!ready() || s.lock == nullptr) {
        return nullptr;
    }
    ERR_STRING_ENTRY key{code, nullptr};
    kvrl::MutexLock hold(s.lock);
    auto *e = static_cast<const ERR_STRING_ENTRY *>(KOVREL_lhash_find(s.hash, &key));
    return e != nullptr ? e->string : nullptr;
}

const ERR_STRING_ENTRY *reason_table_of(int library) {
    for (const kvrl_reason_table *t = kvrl_err_reason_tables; t->entries != nullptr; ++t) {
        if (t->library == library) {
            return t->entries;
        }
    }
    return kEmptyTable;
}

// A library's loader: loads its table once, when its first code has no text.
int load_library_reasons(int library) {
    const ERR_STRING_ENTRY *t = reason_table_of(library);
    if (ERR_reason_text(t[0].error) == nullptr) {
        ERR_load_string_table(t);
    }
    return 1;
}

// Appends printf-style text at the end of a line of `size` bytes.
void append_format(char *line, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void append_format(char *line, size_t size, const char *fmt, ...) {
    const size_t used = std::strlen(line);
    if (used + 1 >= size) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line + used, size - used, fmt, ap);
    va_end(ap);
}

}  // namespace

extern "C" {

int ERR_load_common_strings(void) { return ready() && load_builtin() ? 1 : 0; }

int ERR_load_string_table(const ERR_STRING_ENTRY *str) {
    if (!ERR_load_common_strings()) {
        return 0;
    }
    return load_table(str) ? 1 : 0;
}

int ERR_load_library_strings(int lib, ERR_STRING_ENTRY *str) {
    if (!ERR_load_common_strings()) {
        return 0;
    }
    const uint32_t bits = (static_cast<uint32_t>(lib) & ERR_LIB_MASK) << ERR_LIB_OFFSET;
    for (ERR_STRING_ENTRY *e = str; e->error != 0; ++e) {
        e->error = (e->error & ~(uint32_t{ERR_LIB_MASK} << ERR_LIB_OFFSET)) | bits;
    }
    return load_table(str) ? 1 : 0;
}

int ERR_unload_string_table(int, const ERR_STRING_ENTRY *str) {
    strings_state &s = *g_strings;
    if (!ready()) {
        return 0;
    }
    if (s.lock == nullptr) {
        return 1;
    }
    kvrl::MutexLock hold(s.lock);
    for (; str->error != 0; ++str) {
        KOVREL_lhash_remove(s.hash, str);
    }
    return 1;
}

int ERR_allocate_library_number(void) {
    strings_state &s = *g_strings;
    if (!ready() || s.lock == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(s.lock);
    return s.next_library++;
}

const char *ERR_library_text(uint32_t e) { return find_text(library_of(e) << ERR_LIB_OFFSET); }

const char *ERR_reason_text(uint32_t e) {
    if (e & ERR_SYSTEM_FLAG) {
        return nullptr;
    }
    const char *t = find_text(e & 0x7FFFFFFFu);
    return t != nullptr ? t : find_text(e & ERR_REASON_MASK);
}

void ERR_format_code(uint32_t e, const char *func, char *buf, size_t len) {
    if (len == 0) {
        return;
    }
    char lib_scratch[64];
    char reason_scratch[256];
    const unsigned long lib = library_of(e);
    const char *ls = ERR_library_text(e);
    if (ls == nullptr) {
        std::snprintf(lib_scratch, sizeof lib_scratch, "lib(%lu)", lib);
        ls = lib_scratch;
    }
    unsigned long reason;
    const char *rs = nullptr;
    if (e & ERR_SYSTEM_FLAG) {
        reason = e & 0x7FFFFFFFu;
        if (kvrl_strerror_copy(static_cast<int>(reason), reason_scratch, sizeof reason_scratch)) {
            rs = reason_scratch;
        }
    } else {
        reason = e & ERR_REASON_MASK;
        rs = ERR_reason_text(e);
    }
    if (rs == nullptr) {
        std::snprintf(reason_scratch, sizeof reason_scratch, "reason(%lu)", reason & 0xFF83FFFFul);
        rs = reason_scratch;
    }
    const int n = std::snprintf(buf, len, "error:%08lX:%s:%s:%s", static_cast<unsigned long>(e), ls,
                                func != nullptr ? func : "", rs);
    if (n < 0 || static_cast<size_t>(n) >= len) {
        std::snprintf(buf, len, "err:%lx:%lx:%lx:%lx", static_cast<unsigned long>(e), lib, 0ul, reason);
    }
}

void ERR_code_to_text_n(uint32_t e, char *buf, size_t len) { ERR_format_code(e, "", buf, len); }

char *ERR_code_to_text(uint32_t e, char *buf) {
    if (buf == nullptr) {
        buf = g_strings->text;
    }
    ERR_code_to_text_n(e, buf, kCodeTextSize);
    return buf;
}

void ERR_report_each(ERR_REPORT_FN cb, void *u) {
    const CRYPTO_TASK_ID tid = kvrl_current_thread();
    unsigned char tid_bytes[sizeof tid];
    std::memcpy(tid_bytes, &tid, sizeof tid);  // the identity as it lies in memory
    for (;;) {
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        const uint32_t code = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        if (code == 0) {
            return;
        }
        char text[kLineSize] = {};
        if (!(flags & ERR_DATA_TEXT)) {
            data = "";
        }
        char *hex = kvrl_buf2hexstr_sep(tid_bytes, static_cast<long>(sizeof tid_bytes), '\0');
        std::snprintf(text, sizeof text, "%s:", hex != nullptr ? hex : "<null>");
        KVRL_FREE(hex);
        const size_t used = std::strlen(text);
        ERR_format_code(code, func, text + used, sizeof text - used);
        append_format(text, sizeof text, ":%s:%d:%s\n", file, line, data);
        if (kvrl::call_app(cb, static_cast<const char *>(text), std::strlen(text), u) <= 0) {
            return;
        }
    }
}

int kvrl_err_print_to_bio_cb(const char *str, size_t len, void *bio) {
    // A line is at most 4096 bytes, so its length always fits.
    return BIO_write(static_cast<BIO *>(bio), str, static_cast<int>(len));
}

void ERR_report_to_bio(BIO *bp) {
    if (bp == nullptr) {
        return;  // taking a record only to fail its write would lose it
    }
    ERR_report_each(kvrl_err_print_to_bio_cb, bp);
}

void ERR_append_text_lines(const char *separator, const char *txt) {
    const char *sep = separator != nullptr ? separator : "";
    const size_t sl = std::strlen(sep);
    if (ERR_peek_newest_code() == 0) {
        ERR_begin_record();
        ERR_record_location("", 0, nullptr);
        ERR_record_reason(ERR_LIB_NONE, 0, nullptr);
    }
    const uint32_t code = ERR_peek_newest_code();
    if (code == 0) {
        return;  // no queue to add to
    }
    const char *rest = txt;
    while (*rest != '\0') {
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        ERR_peek_newest_full(&file, &line, &func, &data, &flags);
        const bool has_text = (flags & ERR_DATA_TEXT) != 0 && data != nullptr;
        const char *current = has_text ? data : "";
        const char *lead = has_text ? sep : "";
        const size_t dl = std::strlen(current);
        const size_t room = (dl > kDataLimit - 1 || sl >= kDataLimit - dl) ? 0 : kDataLimit - 1 - dl - sl;
        const size_t rl = std::strlen(rest);

        // The split point: where the first part that does not fit starts.
        const char *split = nullptr;
        if (sl == 0) {
            if (rl > room) {
                split = rest + room;
            }
        } else {
            for (const char *p = rest; *p != '\0';) {
                const char *s = std::strstr(p, sep);
                const char *end = s != nullptr ? s + sl : rest + rl;
                if (static_cast<size_t>(end - rest) > room) {
                    split = p;
                    break;
                }
                p = end;
            }
        }
        if (split == rest && dl == 0) {
            // A piece longer than a whole record: it is cut where the record
            // is full, so that every record makes progress.
            split = rest + (room > 0 ? room : kDataLimit - 1);
        }

        if (split == nullptr) {
            // The rest fits: add it, without a separator at its very end.
            size_t n = rl;
            if (sl > 0 && rl >= sl && std::strcmp(rest + rl - sl, sep) == 0) {
                n -= sl;
            }
            char *part = KVRL_STRNDUP(rest, n);
            if (part == nullptr) {
                return;
            }
            ERR_append_data(2, lead, part);
            KVRL_FREE(part);
            return;
        }
        if (split != rest) {
            char *part = KVRL_STRNDUP(rest, static_cast<size_t>(split - rest));
            if (part == nullptr) {
                return;
            }
            ERR_append_data(2, lead, part);
            KVRL_FREE(part);
        }
        // A new record that repeats the code and the location.  The texts
        // peeked stay valid: a new record never reuses the newest slot.
        ERR_begin_record();
        ERR_record_location(file, line, func);
        ERR_record_reason(static_cast<int>(library_of(code)), static_cast<int>(code), nullptr);
        rest = split;
    }
}

void ERR_append_bio_text(const char *separator, BIO *bio) {
    if (bio == nullptr) {
        return;
    }
    // Other kinds answer the control with a position or a count and give
    // no contents: nothing to add then.
    char *contents = nullptr;
    long len = BIO_ctrl(bio, BIO_C_INFO, 0, &contents);
    if (contents == nullptr) {
        return;
    }
    if (len > 0 && contents[len - 1] != '\0') {
        // The contents become a text once they end with a terminator; the
        // write may move them, so they are asked for again.
        if (BIO_write(bio, "", 1) != 1) {
            return;
        }
        len = BIO_ctrl(bio, BIO_C_INFO, 0, &contents);
    }
    if (len > 1 && contents != nullptr) {
        ERR_append_text_lines(separator, contents);
    }
}

// Each crypto library's loader.
int kvrl_err_load_bn_strings(void) { return load_library_reasons(ERR_LIB_BN); }
int kvrl_err_load_rsa_strings(void) { return load_library_reasons(ERR_LIB_RSA); }
int kvrl_err_load_dh_strings(void) { return load_library_reasons(ERR_LIB_DH); }
int kvrl_err_load_evp_strings(void) { return load_library_reasons(ERR_LIB_EVP); }
int kvrl_err_load_buf_strings(void) { return load_library_reasons(ERR_LIB_BUF); }
int kvrl_err_load_obj_strings(void) { return load_library_reasons(ERR_LIB_OBJ); }
int kvrl_err_load_pem_strings(void) { return load_library_reasons(ERR_LIB_PEM); }
int kvrl_err_load_dsa_strings(void) { return load_library_reasons(ERR_LIB_DSA); }
int kvrl_err_load_x509_strings(void) { return load_library_reasons(ERR_LIB_X509); }
int kvrl_err_load_asn1_strings(void) { return load_library_reasons(ERR_LIB_ASN1); }
int kvrl_err_load_conf_strings(void) { return load_library_reasons(ERR_LIB_CONF); }
int kvrl_err_load_crypto_strings(void) { return load_library_reasons(ERR_LIB_CRYPTO); }
int kvrl_err_load_ec_strings(void) { return load_library_reasons(ERR_LIB_EC); }
int kvrl_err_load_bio_strings(void) { return load_library_reasons(ERR_LIB_BIO); }
int kvrl_err_load_pkcs7_strings(void) { return load_library_reasons(ERR_LIB_PKCS7); }
int kvrl_err_load_x509v3_strings(void) { return load_library_reasons(ERR_LIB_X509V3); }
int kvrl_err_load_pkcs12_strings(void) { return load_library_reasons(ERR_LIB_PKCS12); }
int kvrl_err_load_rand_strings(void) { return load_library_reasons(ERR_LIB_RAND); }
int kvrl_err_load_dso_strings(void) { return load_library_reasons(ERR_LIB_DSO); }
int kvrl_err_load_ts_strings(void) { return load_library_reasons(ERR_LIB_TS); }
int kvrl_err_load_http_strings(void) { return load_library_reasons(ERR_LIB_HTTP); }
int kvrl_err_load_ocsp_strings(void) { return load_library_reasons(ERR_LIB_OCSP); }
int kvrl_err_load_ui_strings(void) { return load_library_reasons(ERR_LIB_UI); }
int kvrl_err_load_cms_strings(void) { return load_library_reasons(ERR_LIB_CMS); }
int kvrl_err_load_crmf_strings(void) { return load_library_reasons(ERR_LIB_CRMF); }
int kvrl_err_load_cmp_strings(void) { return load_library_reasons(ERR_LIB_CMP); }
int kvrl_err_load_ct_strings(void) { return load_library_reasons(ERR_LIB_CT); }
int kvrl_err_load_ess_strings(void) { return load_library_reasons(ERR_LIB_ESS); }
int kvrl_err_load_async_strings(void) { return load_library_reasons(ERR_LIB_ASYNC); }
int kvrl_err_load_sm2_strings(void) { return load_library_reasons(ERR_LIB_SM2); }
int kvrl_err_load_store_strings(void) { return load_library_reasons(ERR_LIB_STORE); }
int kvrl_err_load_property_strings(void) { return load_library_reasons(ERR_LIB_PROP); }
int kvrl_err_load_provider_strings(void) { return load_library_reasons(ERR_LIB_PROV); }

// The error-string stage: the built-in tables, then every crypto library's
// reasons, in this order.
int kvrl_err_load_all_strings(void) {
    if (!ERR_load_common_strings()) {
        return 0;
    }
    static constexpr int (*const kLoaders[])(void) = {
        kvrl_err_load_bn_strings,     kvrl_err_load_rsa_strings,      kvrl_err_load_dh_strings,
        kvrl_err_load_evp_strings,    kvrl_err_load_buf_strings,      kvrl_err_load_obj_strings,
        kvrl_err_load_pem_strings,    kvrl_err_load_dsa_strings,      kvrl_err_load_x509_strings,
        kvrl_err_load_asn1_strings,   kvrl_err_load_conf_strings,     kvrl_err_load_crypto_strings,
        kvrl_err_load_ec_strings,     kvrl_err_load_bio_strings,      kvrl_err_load_pkcs7_strings,
        kvrl_err_load_x509v3_strings, kvrl_err_load_pkcs12_strings,   kvrl_err_load_rand_strings,
        kvrl_err_load_dso_strings,    kvrl_err_load_ts_strings,       kvrl_err_load_http_strings,
        kvrl_err_load_ocsp_strings,   kvrl_err_load_ui_strings,       kvrl_err_load_cms_strings,
        kvrl_err_load_crmf_strings,   kvrl_err_load_cmp_strings,      kvrl_err_load_ct_strings,
        kvrl_err_load_ess_strings,    kvrl_err_load_async_strings,    kvrl_err_load_sm2_strings,
        kvrl_err_load_store_strings,  kvrl_err_load_property_strings, kvrl_err_load_provider_strings,
    };
    for (int (*load)(void) : kLoaders) {
        if (!load()) {
            return 0;
        }
    }
    return 1;
}

int kvrl_err_load_tls_strings(void) { return load_library_reasons(ERR_LIB_SSL); }

void kvrl_err_strings_cleanup(void) {
    strings_state &s = *g_strings;
    kvrl::free_mutex(s.lock);
    KOVREL_lhash_release(s.hash);
    s.hash = nullptr;
}

}  // extern "C"
