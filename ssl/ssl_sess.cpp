// Sessions: creation, reference counts, release with the secrets wiped,
// deep copies, and the accessors of sessions and of a connection's current
// session.
#include "ssl_session.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>
#include <cstring>

namespace {

using kvrl::ssl::connection_of;

// Lifetime that SSL_SESSION_create gives a new session, in the same units as the time and expiry
// fields, so the values can be added directly.
constexpr KVRL_TIME_VALUE kDefaultTimeout = 304 * kvrl::ssl::ns_per_second;
// Has to be stored explicitly by SSL_SESSION_create, because the zero-filled allocation would
// otherwise leave 0, which is a different value.
constexpr uint8_t kMaxFragmentUnspecified = 255;

// Returns the count after the change: fetch_add yields the old value, so adding the amount again
// gives the new one (a word of 1 with amount -1 returns 0). Acquire-release order makes the writes
// of tasks that dropped their references earlier visible to the task that drops the last one and
// frees the object.
int32_t atomic_add(int32_t &word, int32_t amount) {
    return std::atomic_ref<int32_t>(word).fetch_add(amount, std::memory_order_acq_rel) + amount;
}

// Gives up one reference per certificate along with the stack itself. This matches
// session_dup_from, which takes a reference for each certificate it appends.
void free_certs(KOVREL_SK *certs) {
    KOVREL_sk_release_all(certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
}

// A copy of n bytes (n > 0), or null.
unsigned char *dup_bytes(const unsigned char *src, size_t n) {
    auto *dst = static_cast<unsigned char *>(KVRL_MALLOC(n));
    if (dst != nullptr) {
        std::memcpy(dst, src, n);
    }
    return dst;
}

// The setter rule of the ALPN and ticket application data: null or empty
// clears; otherwise a copy, or cleared and 0 when the copy fails.
int store_bytes(unsigned char *&field, uint32_t &field_len, const unsigned char *data, size_t len) {
    // The old value goes first, so both failure returns below leave a null pointer with length 0,
    // and a reader can't pair a stale length with a missing buffer.
    KVRL_FREE(field);
    field = nullptr;
    field_len = 0;
    if (data == nullptr || len == 0) {
        return 1;
    }
    // The length field has 32 bits. A larger size_t would be cut short by the cast below and no
    // longer describe the copy.
    if (len > UINT32_MAX) {
        return 0;
    }
    field = dup_bytes(data, len);
    if (field == nullptr) {
        return 0;
    }
    // Set after the copy has succeeded, so a non-zero length goes with a non-null pointer.
    field_len = static_cast<uint32_t>(len);
    return 1;
}

// Copies an optional string into dst, which the caller has already set to null. A null source
// counts as success and leaves dst null, so false means that the allocation failed.
bool clone_text(char *&dst, const char *src) {
    if (src == nullptr) {
        return true;
    }
    dst = KVRL_STRDUP(src);
    return dst != nullptr;
}

// Copies an optional byte field under the same rule as clone_text. The matching length field is
// not touched here, since session_dup_from has already copied it with the plain fields.
bool clone_bytes(unsigned char *&dst, const unsigned char *src, uint32_t len) {
    if (src == nullptr) {
        return true;
    }
    dst = dup_bytes(src, len > 0 ? len : 1);
    return dst != nullptr;
}

// Sets the time or the lifetime of a session; a cached session moves to
// its new place in its owner's list under the owner's lock.
int change_time(SSL_SESSION *ss, KVRL_TIME_VALUE SSL_SESSION::*field, KVRL_TIME_VALUE value) {
    // A session without an owner sits in no cache list, so it needs neither the lock nor a new
    // place.
    SSL_CTX *owner = ss->owner_cache;
    if (owner == nullptr) {
        ss->*field = value;
        kvrl::ssl::ssl_session_compute_expiry(ss);
        return 1;
    }
    // Nothing has been written at this point, so a failed lock leaves the session and its place in
    // the list as they were.
    if (CRYPTO_lock_exclusive(owner->lock) == 0) {
        return 0;
    }
    ss->*field = value;
    // The expiry is brought up to date before the list insert, so that the session is placed by
    // its new values and not by the old ones.
    kvrl::ssl::ssl_session_compute_expiry(ss);
    kvrl::ssl::ssl_session_list_insert(owner, ss);
    CRYPTO_lock_leave(owner->lock);
    return 1;
}

}  // namespace

namespace kvrl::ssl {

// Sets the expiry to time plus timeout, saturated at the largest value. Unsigned addition wraps,
// and a wrapped sum is smaller than either operand: with a time of max - 9 and a timeout of 20 the
// sum comes out as 10, which is below the time, so the expiry becomes max. Call it after each
// change to either field.
void ssl_session_compute_expiry(SSL_SESSION *ss) {
    const KVRL_TIME_VALUE sum = ss->time + ss->timeout;
    ss->expiry = sum < ss->time ? ~KVRL_TIME_VALUE{0} : sum;
}

// Uses src in both roles, as the source of the plain fields and of the owned objects.
// session_dup_from keeps the two apart for a caller that holds the plain fields separately.
SSL_SESSION *ssl_session_dup_intern(const SSL_SESSION *src, bool with_ticket) {
    return session_dup_from(*src, src, with_ticket);
}

// Builds a deep copy in three stages: a raw copy of the plain fields, a reset of the pointers
// which that copy brought along, then new references or copies of what src points to. The result
// has one reference, owned by the caller, and belongs to no cache, because its owner and link
// fields stay zero from the allocation.
SSL_SESSION *session_dup_from(const SSL_SESSION &plain, const SSL_SESSION *src, bool with_ticket) {
    // The cache's fields and the reference count follow the plain ones;
    // they are not copied (other tasks change them while we copy).
    static_assert(offsetof(SSL_SESSION, flags) < offsetof(SSL_SESSION, owner_cache) &&
                  offsetof(SSL_SESSION, owner_cache) < offsetof(SSL_SESSION, cache_prev) &&
                  offsetof(SSL_SESSION, cache_prev) < offsetof(SSL_SESSION, cache_next) &&
                  offsetof(SSL_SESSION, cache_next) < offsetof(SSL_SESSION, reference_count));
    auto *dest = static_cast<SSL_SESSION *>(KVRL_ZALLOC(sizeof(SSL_SESSION)));
    if (dest == nullptr) {
        return nullptr;
    }
    // Besides the plain values this copies pointers that still belong to the source, and the
    // lengths that go with them.
    std::memcpy(dest, &plain, session_plain_bytes);
    // Until these are null, releasing dest would free objects the source still uses. The reset
    // therefore comes before the first point where fail can run, and the wanted fields are filled
    // in again one by one below.
    dest->psk_identity_hint = nullptr;
    dest->psk_identity = nullptr;
    dest->tlsext_hostname = nullptr;
    dest->tlsext_tick = nullptr;
    dest->alpn_selected = nullptr;
    dest->ticket_appdata = nullptr;
    dest->peer_certs = nullptr;
    dest->peer = nullptr;
    dest->peer_rpk = nullptr;
    // The extra data needs a store of its own too: it is created just below and filled later by
    // CRYPTO_ex_data_copy.
    std::memset(&dest->extra_data, 0, sizeof dest->extra_data);
    // The fail path relies on this count: SSL_SESSION_release takes it from 1 to 0 and frees the
    // partly built copy.
    dest->reference_count = 1;
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_SSL_SESSION, dest, &dest->extra_data) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        // SSL_SESSION_release would also destroy extra data that was not created, so the block is
        // freed directly. The raw copy may already have put secrets in it, hence the wipe.
        KOVREL_mem_wipe(dest, sizeof *dest);
        KVRL_FREE(dest);
        return nullptr;
    }
    // Common exit for the failures that follow. From here on an owned field is either null or
    // really held by dest, so a release drops exactly what has been taken so far. A reason of 0
    // adds no error entry.
    auto fail = [dest](unsigned long reason) -> SSL_SESSION * {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_SSL, reason);
        }
        SSL_SESSION_release(dest);
        return nullptr;
    };
    if (src->peer != nullptr) {
        if (X509_up_ref(src->peer) == 0) {
            return fail(ERR_R_X509_LIB);
        }
        // Assigned once the reference is held. If it were assigned earlier, a failed X509_up_ref
        // would make the release drop a reference that dest never took.
        dest->peer = src->peer;
    }
    if (src->peer_certs != nullptr) {
        KOVREL_SK *certs = KOVREL_sk_create();
        if (certs == nullptr) {
            return fail(ERR_R_X509_LIB);
        }
        // Attached while still empty, so that fail also releases the certificates appended so far.
        // If the third of three certificates fails, the two references already in the stack are
        // dropped with it.
        dest->peer_certs = certs;
        for (int i = 0; i < KOVREL_sk_count(src->peer_certs); i++) {
            auto *x = static_cast<X509 *>(KOVREL_sk_get(src->peer_certs, i));
            if (X509_up_ref(x) == 0) {
                return fail(ERR_R_X509_LIB);
            }
            if (KOVREL_sk_append(certs, x) == 0) {
                // This reference was taken but did not reach the stack, so the release of dest
                // would miss it.
                X509_free(x);
                return fail(ERR_R_X509_LIB);
            }
        }
    }
    if (src->peer_rpk != nullptr) {
        if (EVP_PKEY_add_ref(src->peer_rpk) == 0) {
            return fail(0);
        }
        dest->peer_rpk = src->peer_rpk;
    }
    if (!clone_text(dest->psk_identity_hint, src->psk_identity_hint) ||
        !clone_text(dest->psk_identity, src->psk_identity)) {
        return fail(0);
    }
    if (CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_SSL_SESSION, &dest->extra_data, &src->extra_data) == 0) {
        return fail(ERR_R_CRYPTO_LIB);
    }
    if (!clone_text(dest->tlsext_hostname, src->tlsext_hostname)) {
        return fail(0);
    }
    if (with_ticket) {
        if (!clone_bytes(dest->tlsext_tick, src->tlsext_tick, src->tlsext_tick_length)) {
            return fail(0);
        }
    } else {
        // The raw copy brought the source's ticket length along. Left in place, it would make
        // SSL_SESSION_holds_ticket and SSL_SESSION_can_resume report a ticket that dest does not
        // have.
        dest->tlsext_tick_length = 0;
    }
    if (!clone_bytes(dest->alpn_selected, src->alpn_selected, src->alpn_selected_length) ||
        !clone_bytes(dest->ticket_appdata, src->ticket_appdata, src->ticket_appdata_length)) {
        return fail(0);
    }
    return dest;
}

// Duplicates a session and clears two marks that the duplicate may carry over from its source.
// SSL_SESSION_clone does not clear them. src must not be null, because the duplication
// dereferences it.
SSL_SESSION *ssl_session_copy(const SSL_SESSION *src, bool with_ticket) {
    SSL_SESSION *ss = ssl_session_dup_intern(src, with_ticket);
    if (ss != nullptr) {
        ss->unresumable = 0;
        ss->is_external_psk = 0;
    }
    return ss;
}

// Takes ownership of chain and rpk, so the caller must not free either one afterwards. The earlier
// peer objects are dropped first, and null for both leaves the session with no peer certificate or
// key.
void ssl_session_install_peer(SSL_SESSION *ss, KOVREL_SK *chain, EVP_PKEY *rpk, int32_t verify_result) {
    X509_free(ss->peer);
    ss->peer = nullptr;
    free_certs(ss->peer_certs);
    ss->peer_certs = nullptr;
    EVP_PKEY_release(ss->peer_rpk);
    ss->peer_rpk = rpk;
    if (chain != nullptr) {
        // The first certificate moves out of the stack together with its reference, so peer_certs
        // keeps the rest: a chain of three gives peer plus a stack of two.
        ss->peer = static_cast<X509 *>(KOVREL_sk_take_first(chain));
        ss->peer_certs = chain;
    }
    ss->verify_result = verify_result;
}

}  // namespace kvrl::ssl

extern "C" {

// Returns a session with one reference owned by the caller, or null on failure. Fields that are
// not set here stay zero, which means no id, no ticket, no suite and no owning cache.
SSL_SESSION *SSL_SESSION_create(void) {
    if (KOVREL_init_ssl(KOVREL_INITOPT_TLS_STRINGS, nullptr) == 0) {
        return nullptr;
    }
    auto *ss = static_cast<SSL_SESSION *>(KVRL_ZALLOC(sizeof(SSL_SESSION)));
    if (ss == nullptr) {
        return nullptr;
    }
    // Zero is the X.509 code for a successful check, so a new session starts at a non-zero value
    // and doesn't read as verified before a result is stored.
    ss->verify_result = 1;
    ss->reference_count = 1;
    ss->timeout = kDefaultTimeout;
    ss->time = kvrl_time_now();
    ss->tlsext_max_fragment_len_mode = kMaxFragmentUnspecified;
    // Comes after time and timeout are set, since it adds the two.
    kvrl::ssl::ssl_session_compute_expiry(ss);
    if (CRYPTO_ex_data_create(CRYPTO_EX_INDEX_SSL_SESSION, ss, &ss->extra_data) == 0) {
        // The session owns nothing else yet, so freeing the block is enough.
        KVRL_FREE(ss);
        return nullptr;
    }
    return ss;
}

// Succeeds when the count was at least 1 before the call, for example 1 going to 2. A new count of
// 1 or less means that nobody held the session, and gives 0. ss must not be null.
int SSL_SESSION_add_ref(SSL_SESSION *ss) { return atomic_add(ss->reference_count, 1) > 1 ? 1 : 0; }

void SSL_SESSION_release(SSL_SESSION *ss) {
    // Null is accepted, so SSL_install_session can release an empty slot without a test. A count
    // of 2 drops to 1 and returns here; the call that reaches 0 goes on to free the session.
    if (ss == nullptr || atomic_add(ss->reference_count, -1) > 0) {
        return;
    }
    // Receives the session itself, so it runs while the fields are still intact.
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_SSL_SESSION, ss, &ss->extra_data);
    // A dedicated wipe is used for the secrets because a compiler may remove a plain memset on
    // memory that is about to be freed.
    KOVREL_mem_wipe(ss->master_key, sizeof ss->master_key);
    KOVREL_mem_wipe(ss->early_secret, sizeof ss->early_secret);
    KOVREL_mem_wipe(ss->session_id, sizeof ss->session_id);
    X509_free(ss->peer);
    EVP_PKEY_release(ss->peer_rpk);
    free_certs(ss->peer_certs);
    KVRL_FREE(ss->tlsext_hostname);
    // The ticket is cleared as well as freed, which needs a length that still matches the buffer.
    if (ss->tlsext_tick != nullptr) {
        KVRL_CLEAR_FREE(ss->tlsext_tick, ss->tlsext_tick_length);
    }
    KVRL_FREE(ss->psk_identity_hint);
    KVRL_FREE(ss->psk_identity);
    KVRL_FREE(ss->alpn_selected);
    KVRL_FREE(ss->ticket_appdata);
    // Comes last, because the steps above read their pointers out of this block.
    KVRL_CLEAR_FREE(ss, sizeof *ss);
}

// Keeps the ticket and accepts null, which gives null. The caller owns the one reference of the
// result.
SSL_SESSION *SSL_SESSION_clone(const SSL_SESSION *src) {
    return src != nullptr ? kvrl::ssl::ssl_session_dup_intern(src, true) : nullptr;
}

// Copies an id of up to max_session_id bytes; a length of 0 clears it. A longer one is refused
// before anything is written, so the old id stays.
int SSL_SESSION_set1_id(SSL_SESSION *ss, const unsigned char *id, unsigned int len) {
    if (len > kvrl::ssl::max_session_id) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_SSL_SESSION_ID_TOO_LONG);
        return 0;
    }
    ss->session_id_length = len;
    // A caller may pass the session's own buffer, as returned by SSL_SESSION_read_id. memcpy on
    // overlapping memory is undefined, so in that case just the length changes. With len 0 the
    // source is not read.
    if (id != ss->session_id && len > 0) {
        std::memcpy(ss->session_id, id, len);
    }
    return 1;
}

// Follows the rules of SSL_SESSION_set1_id, with the same length limit, for the id context.
int SSL_SESSION_set1_id_context(SSL_SESSION *ss, const unsigned char *ctx, unsigned int len) {
    if (len > kvrl::ssl::max_session_id) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_SSL_SESSION_ID_CONTEXT_TOO_LONG);
        return 0;
    }
    ss->session_id_context_length = len;
    if (ctx != ss->session_id_context && len > 0) {
        std::memcpy(ss->session_id_context, ctx, len);
    }
    return 1;
}

// Returns a pointer into the session, good for as long as the caller keeps the session alive. It
// is non-null even without an id, so the length tells whether there is one.
const unsigned char *SSL_SESSION_read_id(const SSL_SESSION *ss, unsigned int *len) {
    if (len != nullptr) {
        *len = ss->session_id_length;
    }
    return ss->session_id;
}

const unsigned char *SSL_SESSION_read_id_context(const SSL_SESSION *ss, unsigned int *len) {
    if (len != nullptr) {
        *len = ss->session_id_context_length;
    }
    return ss->session_id_context;
}

// An id or a ticket is enough to ask for resumption; a session with neither has nothing to
// present. Null gives 0.
int SSL_SESSION_can_resume(const SSL_SESSION *ss) {
    return ss != nullptr && !kvrl::ssl::session_unresumable(ss) &&
                   (ss->session_id_length > 0 || ss->tlsext_tick_length > 0)
               ? 1
               : 0;
}

int SSL_SESSION_read_version(const SSL_SESSION *ss) { return ss->ssl_version; }

int SSL_SESSION_store_version(SSL_SESSION *ss, int version) {
    ss->ssl_version = version;
    return 1;
}

const SSL_CIPHER_SUITE *SSL_SESSION_read_cipher(const SSL_SESSION *ss) { return ss->cipher; }

// The suite is borrowed: the session keeps the pointer, and SSL_SESSION_release does not free it.
int SSL_SESSION_store_cipher(SSL_SESSION *ss, const SSL_CIPHER_SUITE *cipher) {
    ss->cipher = cipher;
    // The session's suite code is its suite's id, and stays when the suite
    // is cleared (it is what the DER record and the print show then).
    if (cipher != nullptr) {
        ss->cipher_code = kvrl::ssl::suite_id(cipher);
    }
    return 1;
}

// Integer division drops the fraction, so a time of 1.9 seconds reads as 1.
int64_t SSL_SESSION_read_time(const SSL_SESSION *ss) {
    return ss != nullptr ? static_cast<int64_t>(ss->time / kvrl::ssl::ns_per_second) : 0;
}

// Returns the seconds it stored, or 0 on a refusal or a failed lock. Storing 0 therefore also
// returns 0.
int64_t SSL_SESSION_store_time(SSL_SESSION *ss, int64_t seconds) {
    // Times are unsigned: a negative one would come out near the clock's
    // end, read back as a large positive time and never expire.
    if (ss == nullptr || seconds < 0) {
        return 0;
    }
    const auto t = static_cast<KVRL_TIME_VALUE>(seconds) * kvrl::ssl::ns_per_second;
    return change_time(ss, &SSL_SESSION::time, t) != 0 ? seconds : 0;
}

int64_t SSL_SESSION_read_timeout(const SSL_SESSION *ss) {
    return ss != nullptr ? static_cast<int64_t>(ss->timeout / kvrl::ssl::ns_per_second) : 0;
}

// Returns 1 or 0, unlike SSL_SESSION_store_time, which hands back the seconds. A lifetime of 0 is
// accepted and makes the expiry equal to the time.
int SSL_SESSION_store_timeout(SSL_SESSION *ss, int64_t seconds) {
    if (ss == nullptr || seconds < 0) {
        return 0;
    }
    const auto t = static_cast<KVRL_TIME_VALUE>(seconds) * kvrl::ssl::ns_per_second;
    return change_time(ss, &SSL_SESSION::timeout, t);
}

int SSL_SESSION_read_compression_id(const SSL_SESSION *ss) { return ss->compression_id; }

int SSL_SESSION_store_app_data(SSL_SESSION *ss, int idx, void *data) {
    return CRYPTO_set_ex_data(&ss->extra_data, idx, data);
}

void *SSL_SESSION_read_app_data(const SSL_SESSION *ss, int idx) { return CRYPTO_fetch_ex_data(&ss->extra_data, idx); }

const char *SSL_SESSION_read_hostname(const SSL_SESSION *ss) { return ss->tlsext_hostname; }

// Replaces the name with a copy. The old one is freed first, so a failed copy leaves no name; null
// clears the name and succeeds.
int SSL_SESSION_store_hostname(SSL_SESSION *ss, const char *hostname) {
    KVRL_FREE(ss->tlsext_hostname);
    ss->tlsext_hostname = nullptr;
    if (hostname == nullptr) {
        return 1;
    }
    ss->tlsext_hostname = KVRL_STRDUP(hostname);
    return ss->tlsext_hostname != nullptr ? 1 : 0;
}

// Goes by the length and not by the pointer, so code that removes a ticket must also set its
// length to 0.
int SSL_SESSION_holds_ticket(const SSL_SESSION *ss) { return ss->tlsext_tick_length != 0 ? 1 : 0; }

uint32_t SSL_SESSION_read_ticket_lifetime_hint(const SSL_SESSION *ss) { return ss->tlsext_tick_lifetime_hint; }

// len is required, while tick may be null for a caller that wants just the length. The bytes stay
// the session's.
void SSL_SESSION_read_ticket(const SSL_SESSION *ss, const unsigned char **tick, size_t *len) {
    *len = ss->tlsext_tick_length;
    if (tick != nullptr) {
        *tick = ss->tlsext_tick;
    }
}

uint32_t SSL_SESSION_read_max_early_data(const SSL_SESSION *ss) { return ss->max_early_data; }

int SSL_SESSION_store_max_early_data(SSL_SESSION *ss, uint32_t max_early_data) {
    ss->max_early_data = max_early_data;
    return 1;
}

// Both output pointers are required. The bytes are lent, and the next
// SSL_SESSION_store_alpn_selected frees them.
void SSL_SESSION_read_alpn_selected(const SSL_SESSION *ss, const unsigned char **alpn, size_t *len) {
    *alpn = ss->alpn_selected;
    *len = ss->alpn_selected_length;
}

int SSL_SESSION_store_alpn_selected(SSL_SESSION *ss, const unsigned char *alpn, size_t len) {
    return store_bytes(ss->alpn_selected, ss->alpn_selected_length, alpn, len);
}

int SSL_SESSION_store_ticket_appdata(SSL_SESSION *ss, const void *data, size_t len) {
    return store_bytes(ss->ticket_appdata, ss->ticket_appdata_length, static_cast<const unsigned char *>(data), len);
}

// Lends the session's own buffer: the caller must not free it, and the next
// SSL_SESSION_store_ticket_appdata does.
int SSL_SESSION_read_ticket_appdata(SSL_SESSION *ss, void **data, size_t *len) {
    *data = ss->ticket_appdata;
    *len = ss->ticket_appdata_length;
    return 1;
}

// Adds no reference, so the certificate lasts as long as the session keeps it.
X509 *SSL_SESSION_read_peer(const SSL_SESSION *ss) { return ss->peer; }

EVP_PKEY *SSL_SESSION_read_peer_rpk(const SSL_SESSION *ss) { return ss->peer_rpk; }

// Copies as much of the key as fits and returns the number of bytes copied. With a 48-byte key, an
// outlen of 16 copies 16 bytes and an outlen of 64 copies 48.
size_t SSL_SESSION_copy_master_key(const SSL_SESSION *ss, unsigned char *out, size_t outlen) {
    if (ss == nullptr) {
        return 0;
    }
    // A length query: out is not touched here and may be null.
    if (outlen == 0) {
        return ss->master_key_length;
    }
    const size_t n = outlen < ss->master_key_length ? outlen : ss->master_key_length;
    std::memcpy(out, ss->master_key, n);
    return n;
}

// Checks the length before it writes, so a refused key leaves the old one in place. With len 0 the
// input is not read.
int SSL_SESSION_store_master_key(SSL_SESSION *ss, const unsigned char *in, size_t len) {
    if (ss == nullptr || len > kvrl::ssl::max_master_key) {
        return 0;
    }
    if (len > 0) {
        std::memcpy(ss->master_key, in, len);
    }
    ss->master_key_length = static_cast<uint32_t>(len);
    return 1;
}

// A connection's current session.

SSL_SESSION *SSL_get_current_session(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->session : nullptr;
}

SSL_SESSION *SSL_acquire_session(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    // The lock spans both the read of the pointer and the new reference, so a task that holds it
    // exclusively can't swap and release the session between the two steps.
    if (sc == nullptr || CRYPTO_lock_shared(s->lock) == 0) {
        return nullptr;
    }
    SSL_SESSION *ss = sc->session;
    if (ss != nullptr && SSL_SESSION_add_ref(ss) == 0) {
        ss = nullptr;
    }
    CRYPTO_lock_leave(s->lock);
    return ss;
}

// Makes ss the connection's session under a reference of its own; the caller keeps theirs. Null
// removes the current session.
int SSL_install_session(SSL *s, SSL_SESSION *ss) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    // Taken before the old session is released: if ss is already the current one, releasing first
    // could drop its last reference and free it.
    if (ss != nullptr && SSL_SESSION_add_ref(ss) == 0) {
        return 0;
    }
    kvrl::ssl::ssl_evict_bad_session(sc);
    // The connection goes back to its default method before it takes the session. If that fails,
    // the reference taken above is given back.
    if (s->method != s->default_method && SSL_switch_protocol_method(s, s->default_method) == 0) {
        SSL_SESSION_release(ss);
        return 0;
    }
    // A resumed handshake brings no certificate to check, so the connection adopts the result
    // stored with the session.
    if (ss != nullptr) {
        sc->verify_result = ss->verify_result;
    }
    SSL_SESSION_release(sc->session);
    sc->session = ss;
    return 1;
}

const SSL_CIPHER_SUITE *SSL_get_session_cipher(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->cipher : nullptr;
}

X509 *SSL_get0_peer_cert(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->peer : nullptr;
}

// The caller owns the added reference and frees it with X509_free. If the reference can't be taken
// the result is null, not a borrowed pointer.
X509 *SSL_get1_peer_cert(const SSL *s) {
    X509 *x = SSL_get0_peer_cert(s);
    return x != nullptr && X509_up_ref(x) != 0 ? x : nullptr;
}

// Lends the stack. When ssl_session_install_peer filled it, the peer's own certificate is not in
// it; SSL_get0_peer_cert returns that one.
KOVREL_SK *SSL_get0_peer_cert_chain(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->peer_certs : nullptr;
}

EVP_PKEY *SSL_get0_peer_raw_key(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr && sc->session != nullptr ? sc->session->peer_rpk : nullptr;
}

// arg is stored as given and not owned here, so it must stay valid for as long as the callback can
// run.
int SSL_set_ticket_ext_callback(SSL *s, SSL_TICKET_EXT_CB cb, void *arg) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->ext_session_ticket_cb = cb;
    sc->ext_session_ticket_cb_arg = arg;
    return 1;
}

int SSL_set_session_secret_callback(SSL *s, SSL_SESSION_SECRET_CB cb, void *arg) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->session_secret_cb = cb;
    sc->session_secret_cb_arg = arg;
    return 1;
}

// Replaces the connection's ticket extension data with a copy of at most 0xFFFF bytes, the range
// of the 16-bit length. Null data gives a record with a null pointer and length 0, whatever len
// says. Non-null data with len 0 gives a non-null pointer and length 0, so a reader can tell the
// two apart.
int SSL_set_ticket_ext_data(SSL *s, const void *data, int len) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || len < 0 || len > 0xFFFF) {
        return 0;
    }
    KVRL_FREE(sc->ticket_ext_data);
    sc->ticket_ext_data = nullptr;
    const size_t n = data != nullptr ? static_cast<size_t>(len) : 0;
    // The header and the bytes share one allocation, so the single KVRL_FREE above releases both.
    // The data pointer is aimed just past the header.
    auto *rec = static_cast<SSL_TICKET_EXT_DATA *>(KVRL_MALLOC(sizeof(SSL_TICKET_EXT_DATA) + n));
    if (rec == nullptr) {
        return 0;
    }
    rec->length = static_cast<uint16_t>(n);
    rec->data = nullptr;
    if (data != nullptr) {
        rec->data = reinterpret_cast<unsigned char *>(rec + 1);
        if (n > 0) {
            std::memcpy(rec->data, data, n);
        }
    }
    sc->ticket_ext_data = rec;
    return 1;
}

// The session settings of a context.

int64_t SSL_CTX_store_session_timeout(SSL_CTX *ctx, int64_t seconds) {
    if (ctx == nullptr) {
        return 0;
    }
    // Read before the store, since the previous lifetime in whole seconds is the return value.
    const auto old = static_cast<int64_t>(ctx->session_timeout / kvrl::ssl::ns_per_second);
    // A negative lifetime would come out near the clock's end (sessions that
    // never expire); it is taken as 0, the protocol's default lifetime.
    ctx->session_timeout = static_cast<KVRL_TIME_VALUE>(seconds < 0 ? 0 : seconds) * kvrl::ssl::ns_per_second;
    return old;
}

int64_t SSL_CTX_read_session_timeout(const SSL_CTX *ctx) {
    return ctx != nullptr ? static_cast<int64_t>(ctx->session_timeout / kvrl::ssl::ns_per_second) : 0;
}

// These setters just replace the pointer kept in the context, and the getters return it unchanged.
// ctx must not be null, as it is dereferenced without a test.
void SSL_CTX_store_new_session_cb(SSL_CTX *ctx, SSL_NEW_SESSION_CB cb) { ctx->new_session_cb = cb; }
SSL_NEW_SESSION_CB SSL_CTX_read_new_session_cb(const SSL_CTX *ctx) { return ctx->new_session_cb; }
void SSL_CTX_store_remove_session_cb(SSL_CTX *ctx, SSL_REMOVE_SESSION_CB cb) { ctx->remove_session_cb = cb; }
SSL_REMOVE_SESSION_CB SSL_CTX_read_remove_session_cb(const SSL_CTX *ctx) { return ctx->remove_session_cb; }
void SSL_CTX_store_get_session_cb(SSL_CTX *ctx, SSL_GET_SESSION_CB cb) { ctx->get_session_cb = cb; }
SSL_GET_SESSION_CB SSL_CTX_read_get_session_cb(const SSL_CTX *ctx) { return ctx->get_session_cb; }

// The handshake's callbacks that live beside the session ones.
void SSL_CTX_store_info_cb(SSL_CTX *ctx, SSL_INFO_CB cb) { ctx->info_cb = cb; }
SSL_INFO_CB SSL_CTX_read_info_cb(const SSL_CTX *ctx) { return ctx->info_cb; }
void SSL_CTX_store_client_cert_cb(SSL_CTX *ctx, SSL_CLIENT_CERT_CB cb) { ctx->client_cert_cb = cb; }
SSL_CLIENT_CERT_CB SSL_CTX_read_client_cert_cb(const SSL_CTX *ctx) { return ctx->client_cert_cb; }
void SSL_CTX_store_cookie_generate_cb(SSL_CTX *ctx, SSL_COOKIE_GENERATE_CB cb) { ctx->cookie_generate_cb = cb; }
void SSL_CTX_store_cookie_verify_cb(SSL_CTX *ctx, SSL_COOKIE_VERIFY_CB cb) { ctx->cookie_verify_cb = cb; }
void SSL_CTX_store_stateless_cookie_generate_cb(SSL_CTX *ctx, SSL_STATELESS_COOKIE_GENERATE_CB cb) {
    ctx->stateless_cookie_generate_cb = cb;
}
void SSL_CTX_store_stateless_cookie_verify_cb(SSL_CTX *ctx, SSL_STATELESS_COOKIE_VERIFY_CB cb) {
    ctx->stateless_cookie_verify_cb = cb;
}

}  // extern "C"
