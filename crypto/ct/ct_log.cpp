// The logs a relying party trusts (name, key and RFC 6962 log id), the
// store that holds them in insertion order, and the log-list file: a
// configuration file whose default section names the enabled logs in
// "enabled_logs", each a section with "description" and "key" (base64 of
// a DER SubjectPublicKeyInfo).
#include "internal/sct.h"

#include <kovrel/conf.h>
#include <kovrel/evp.h>
#include <kovrel/x509.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// CTLOG_STORE_load_default falls back on this when the CTLOG_FILE lookup gives no path.
constexpr char kDefaultLogList[] = "Vossik:ct_log_list.cnf";

// The stack releases its elements as void pointers, so this adapter restores the type before
// CTLOG_free.
void free_log(void *p) { CTLOG_free(static_cast<CTLOG *>(p)); }

// The log id: SHA-256 of the key's DER SubjectPublicKeyInfo.
bool compute_log_id(CTLOG *log, EVP_PKEY *pkey) {
    // With der null, i2d_PUBKEY allocates the buffer. It gets an owner only once the length is
    // known to be positive, so the failure branch has to free it by hand.
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(pkey, &der);
    if (len <= 0) {
        KVRL_FREE(der);
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_KEY_INVALID);
        return false;
    }
    kvrl::OwnedBlock<> owned(der);
    // The fetch uses the log's own libctx and propq, so CTLOG_new_ex must fill in both before it
    // calls here.
    kvrl::own::Md sha256(EVP_MD_fetch(log->libctx, "SHA2-256", log->propq));
    unsigned int n = 0;
    // The digest is written straight into log->log_id. CTLOG_get0_log_id and CTLOG_STORE_find_log
    // take the id to be CT_V1_HASHLEN bytes without a stored length, so a digest of another size
    // has to fail here.
    if (sha256 == nullptr || EVP_Digest(der, static_cast<size_t>(len), log->log_id, &n, sha256.get(), nullptr) != 1 ||
        n != CT_V1_HASHLEN) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_EVP_LIB);
        return false;
    }
    return true;
}

// What CTLOG_STORE_load_file shares with its per-element callback. Both pointers are borrowed: the
// loader frees conf and its caller keeps the store. invalid counts the sections that gave no log,
// and a count above zero fails the load.
struct LoadContext {
    CTLOG_STORE *store;
    CONF *conf;
    size_t invalid;
};

// The log of one section; false with the reason raised.
bool ctlog_new_from_conf(CTLOG_STORE *store, CTLOG **out, const CONF *conf, const char *section) {
    // A missing entry is the log list's fault, told in its own reasons.
    const char *description = kvrl::err::quietly([&] { return NCONF_get_string(conf, section, "description"); });
    if (description == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_MISSING_DESCRIPTION);
        return false;
    }
    const char *key = kvrl::err::quietly([&] { return NCONF_get_string(conf, section, "key"); });
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_MISSING_KEY);
        return false;
    }
    // The description becomes the log's name, and the key is parsed under the store's libctx and
    // propq.
    return CTLOG_new_from_base64_ex(out, key, description, store->libctx, store->propq) == 1;
}

// One element of "enabled_logs": 1 to go on (a bad entry is counted), -1
// to stop.
int ctlog_store_load_log(const char *elem, int len, void *arg) {
    auto *lc = static_cast<LoadContext *>(arg);
    // An empty element adds no log and does not count as invalid.
    if (elem == nullptr || len <= 0) {
        return 1;
    }
    // The element is a slice of the whole list value, not a string of its own, so it is copied and
    // terminated before it can serve as a section name. For "a1,b2" the first call has len 2 and
    // needs 3 bytes.
    kvrl::OwnedBlock<char> section(static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(len) + 1)));
    if (section == nullptr) {
        return -1;
    }
    std::memcpy(section.get(), elem, static_cast<size_t>(len));
    section.get()[len] = '\0';
    CTLOG *log = nullptr;
    if (!ctlog_new_from_conf(lc->store, &log, lc->conf, section.get())) {
        // Counting instead of stopping lets the later sections load and raise their own reasons;
        // CTLOG_STORE_load_file turns the count into a failure at the end.
        ++lc->invalid;
        return 1;
    }
    // Once appended, the log belongs to the store; until then it is still this function's to free.
    if (KOVREL_sk_append(lc->store->logs, log) <= 0) {
        CTLOG_free(log);
        KVRL_RAISE(ERR_LIB_CT, ERR_R_CRYPTO_LIB);
        return -1;
    }
    return 1;
}

}  // namespace

extern "C" {

// Takes over public_key only on success; after a null return the caller still owns it. name and
// propq are copied, while libctx is kept as a bare pointer.
CTLOG *CTLOG_new_ex(EVP_PKEY *public_key, const char *name, KVRL_LIB_CTX *libctx, const char *propq) {
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *log = static_cast<CTLOG *>(KVRL_ZALLOC(sizeof(CTLOG)));
    if (log == nullptr) {
        return nullptr;
    }
    log->libctx = libctx;
    if ((propq != nullptr && (log->propq = KVRL_STRDUP(propq)) == nullptr) ||
        (log->name = KVRL_STRDUP(name)) == nullptr || !compute_log_id(log, public_key)) {
        // log->public_key is still null here, so CTLOG_free drops the copied strings without
        // touching the caller's key. Storing the key any earlier would release it twice in
        // CTLOG_new_from_base64_ex.
        CTLOG_free(log);
        return nullptr;
    }
    log->public_key = public_key;
    return log;
}

CTLOG *CTLOG_new(EVP_PKEY *public_key, const char *name) { return CTLOG_new_ex(public_key, name, nullptr, nullptr); }

// Goes from base64 to DER to key to log, and returns 1 with a log the caller must free. When
// decoding or parsing fails *ct_log is left as it was; when CTLOG_new_ex fails it is set to null.
int CTLOG_new_from_base64_ex(CTLOG **ct_log, const char *pkey_base64, const char *name, KVRL_LIB_CTX *libctx,
                             const char *propq) {
    if (ct_log == nullptr || pkey_base64 == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    unsigned char *der = nullptr;
    const int len = ct_base64_decode(pkey_base64, &der);
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_INVALID_KEY);
        return 0;
    }
    kvrl::OwnedBlock<> owned(der);
    const unsigned char *p = der;
    // d2i_PUBKEY_ex moves the pointer it is given, so it works on p while owned keeps the start of
    // the buffer. Text that decodes to zero bytes skips the parse and is reported as an invalid
    // key.
    EVP_PKEY *pkey = len > 0 ? d2i_PUBKEY_ex(nullptr, &p, len, libctx, propq) : nullptr;
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_INVALID_KEY);
        return 0;
    }
    *ct_log = CTLOG_new_ex(pkey, name, libctx, propq);
    if (*ct_log == nullptr) {
        // The failed constructor did not take the key, so it is released here.
        EVP_PKEY_release(pkey);
        return 0;
    }
    return 1;
}

int CTLOG_new_from_base64(CTLOG **ct_log, const char *pkey_base64, const char *name) {
    return CTLOG_new_from_base64_ex(ct_log, pkey_base64, name, nullptr, nullptr);
}

// Releases the key as well, since a successful CTLOG_new_ex handed it to the log. Null is
// accepted.
void CTLOG_free(CTLOG *log) {
    if (log == nullptr) {
        return;
    }
    KVRL_FREE(log->name);
    EVP_PKEY_release(log->public_key);
    KVRL_FREE(log->propq);
    KVRL_FREE(log);
}

const char *CTLOG_get0_name(const CTLOG *log) { return log->name; }

// The id is lent, not copied: the pointer leads into the log and is good only while the log lives.
void CTLOG_get0_log_id(const CTLOG *log, const uint8_t **log_id, size_t *log_id_len) {
    *log_id = log->log_id;
    *log_id_len = CT_V1_HASHLEN;
}

EVP_PKEY *CTLOG_get0_public_key(const CTLOG *log) { return log->public_key; }

// Creates an empty store. Its libctx and propq are used for the logs read from a file; a log added
// by CTLOG_STORE_add0_log keeps the ones it was made with.
CTLOG_STORE *CTLOG_STORE_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *store = static_cast<CTLOG_STORE *>(KVRL_ZALLOC(sizeof(CTLOG_STORE)));
    if (store == nullptr) {
        return nullptr;
    }
    store->libctx = libctx;
    if (propq != nullptr && (store->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_FREE(store);
        return nullptr;
    }
    store->logs = KOVREL_sk_create();
    if (store->logs == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_CRYPTO_LIB);
        KVRL_FREE(store->propq);
        KVRL_FREE(store);
        return nullptr;
    }
    return store;
}

CTLOG_STORE *CTLOG_STORE_new(void) { return CTLOG_STORE_new_ex(nullptr, nullptr); }

// Frees the logs too, so pointers obtained from CTLOG_STORE_find_log end with the store.
void CTLOG_STORE_free(CTLOG_STORE *store) {
    if (store == nullptr) {
        return;
    }
    KVRL_FREE(store->propq);
    KOVREL_sk_release_all(store->logs, free_log);
    KVRL_FREE(store);
}

// The store owns the log after a return of 1; after 0 the caller still does. Duplicate ids are not
// refused, and a lookup then finds the one added first.
int CTLOG_STORE_add0_log(CTLOG_STORE *store, CTLOG *log) {
    if (store == nullptr || log == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (KOVREL_sk_append(store->logs, log) <= 0) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

// The first log whose id starts with the given bytes; a length past the
// 32-byte id would be read beyond it and matches nothing.
const CTLOG *CTLOG_STORE_find_log(const CTLOG_STORE *store, const uint8_t *log_id, size_t log_id_len) {
    if (store == nullptr || (log_id == nullptr && log_id_len > 0) || log_id_len > CT_V1_HASHLEN) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(store->logs); ++i) {
        const auto *log = static_cast<const CTLOG *>(KOVREL_sk_get(store->logs, i));
        // A zero length matches the first log in the store, and memcmp is skipped because log_id
        // may then be null.
        if (log_id_len == 0 || std::memcmp(log->log_id, log_id, log_id_len) == 0) {
            return log;
        }
    }
    return nullptr;
}

// Adds to what the store already holds, and a failure does not undo it. If "a,b,c" is enabled and
// b has no key, a and c are appended, invalid is 1 and the result is 0.
int CTLOG_STORE_load_file(CTLOG_STORE *store, const char *file) {
    if (store == nullptr || file == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    LoadContext lc{store, NCONF_new(nullptr), 0};
    if (lc.conf == nullptr) {
        return 0;
    }
    // Frees the configuration on every return below; lc.conf stays a plain view of it for the
    // callback.
    kvrl::Owned<CONF, NCONF_free> conf(lc.conf);
    if (NCONF_load(lc.conf, file, nullptr) <= 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_INVALID);
        return 0;
    }
    const char *enabled = kvrl::err::quietly([&] { return NCONF_get_string(lc.conf, nullptr, "enabled_logs"); });
    if (enabled == nullptr) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_INVALID);
        return 0;
    }
    // Two kinds of failure meet here: a callback that stopped the walk with -1, and a walk that
    // finished but counted bad sections.
    if (CONF_parse_list(enabled, ',', 1, ctlog_store_load_log, &lc) <= 0 || lc.invalid > 0) {
        KVRL_RAISE(ERR_LIB_CT, CT_R_LOG_CONF_INVALID);
        return 0;
    }
    return 1;
}

int CTLOG_STORE_load_default(CTLOG_STORE *store) {
    const char *file = kvrl_getenv_checked("CTLOG_FILE");
    return CTLOG_STORE_load_file(store, file != nullptr ? file : kDefaultLogList);
}

}  // extern "C"
