// The certificate and key record of contexts and connections: life, key
// slots, chains of the current slot, chain building, peer verification and
// the default security policy.
#include "ssl_cert.h"

#include "ssl_ciph.h"
#include "statem/statem_local.h"

#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/dane.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>
#include <cstring>

namespace kvrl::ssl {

namespace {

// Returns the value after the addition, not the one before: with a count of 2 and an amount of -1
// it gives 1. Acquire-release order makes the writes of earlier holders visible to the one that
// brings the count to zero and frees the record.
int32_t atomic_add(int32_t &word, int32_t amount) {
    return std::atomic_ref<int32_t>(word).fetch_add(amount, std::memory_order_acq_rel) + amount;
}

// Gives X509_free the void pointer signature that KOVREL_sk_release_all wants for its elements.
void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

// A copy of n 16-bit codes; true when there was nothing to copy too.
bool copy_codes(uint16_t *&dst, size_t &dst_n, const uint16_t *src, size_t n) {
    // A null source means the list was never set, and dst stays untouched. It must therefore be
    // null already, as it is in a record fresh from ssl_cert_create.
    if (src == nullptr) {
        return true;
    }
    // An empty but present list still gets one element of storage, so the copy is not null and
    // keeps the difference between "set to nothing" and "not set".
    dst = static_cast<uint16_t *>(KVRL_MALLOC_ARRAY(n > 0 ? n : 1, sizeof(uint16_t)));
    if (dst == nullptr) {
        return false;
    }
    if (n > 0) {
        std::memcpy(dst, src, n * sizeof(uint16_t));
    }
    dst_n = n;
    return true;
}

// The same rules as copy_codes, for bytes: a null source leaves dst alone, and a present but empty
// one yields a non-null copy of length 0.
bool copy_bytes(unsigned char *&dst, size_t &dst_n, const unsigned char *src, size_t n) {
    if (src == nullptr) {
        return true;
    }
    dst = static_cast<unsigned char *>(KVRL_MALLOC(n > 0 ? n : 1));
    if (dst == nullptr) {
        return false;
    }
    if (n > 0) {
        std::memcpy(dst, src, n);
    }
    dst_n = n;
    return true;
}

// One test for the four owned fields of a slot.
bool slot_is_empty(const SSL_CERT_KEY_SLOT &k) {
    // Or-ing the pointers gives zero only if all four are null, which takes one branch instead of
    // four. A new owned field of the slot has to join this test, or clearing and copying would
    // skip slots that hold nothing else.
    return (reinterpret_cast<uintptr_t>(k.certificate) | reinterpret_cast<uintptr_t>(k.private_key) |
            reinterpret_cast<uintptr_t>(k.chain) | reinterpret_cast<uintptr_t>(k.serverinfo)) == 0;
}

// The built-in kinds by slot index (object ids of objects.txt).
const ssl_key_slot_kind *builtin_kinds() {
    // The position of a row is the index of its slot in a record, so the order is part of the
    // contract: ssl_set_cert tests for index 3, the id-ecPublicKey row. Provider kinds are
    // numbered after the last row.
    static constexpr ssl_key_slot_kind kinds[builtin_key_slots] = {
        {6, 0x1},     // rsaEncryption
        {912, 0x1},   // RSASSA-PSS
        {116, 0x2},   // DSA
        {408, 0x8},   // id-ecPublicKey
        {811, 0x20},  // gost2001
        {979, 0x80},  // gost2012_256
        {980, 0x80},  // gost2012_512
        {1087, 0x8},  // ED25519
        {1088, 0x8},  // ED448
    };
    return kinds;
}

// A key is matched by name rather than by number, so that keys of providers are recognised too.
// Either the short or the long name of the object id is enough.
bool key_is_nid(const EVP_PKEY *pk, int nid) {
    const char *sn = OBJ_nid2sn(nid);
    const char *ln = OBJ_nid2ln(nid);
    return (sn != nullptr && EVP_PKEY_has_type_name(pk, sn) == 1) ||
           (ln != nullptr && EVP_PKEY_has_type_name(pk, ln) == 1);
}

}  // namespace

SSL_CERT *ssl_cert_create(uint32_t key_slots) {
    // A record must have at least the built-in slots, because slot indexes below builtin_key_slots
    // are used without a look at the count.
    if (key_slots < builtin_key_slots) {
        return nullptr;
    }
    auto *c = static_cast<SSL_CERT *>(KVRL_ZALLOC(sizeof(SSL_CERT)));
    if (c == nullptr) {
        return nullptr;
    }
    // Zeroed slots are what slot_is_empty takes for empty, and they let ssl_cert_release run on a
    // record that is only partly filled.
    c->key_slots = static_cast<SSL_CERT_KEY_SLOT *>(KVRL_ZALLOC_ARRAY(key_slots, sizeof(SSL_CERT_KEY_SLOT)));
    if (c->key_slots == nullptr) {
        KVRL_FREE(c);
        return nullptr;
    }
    c->key_slot_count = key_slots;
    // current_key always points into key_slots, from the first moment on; code that uses the
    // current slot does not test it for null.
    c->current_key = &c->key_slots[0];
    c->security_cb = ssl_default_security_policy;
    // Level 2 asks for 112 bits in ssl_security_level_min_bits, which a 2048-bit RSA key meets and
    // a 1024-bit one, at 80 bits, does not.
    c->security_level = 2;
    c->security_ex = nullptr;
    // The one reference belongs to the caller, who gives it back with ssl_cert_release.
    c->reference_count = 1;
    return c;
}

// Works on the record in place, so a shared record must first go through own_cert. Each pointer is
// set to null after its release, which makes a second call harmless, and current_key keeps its
// slot even though that slot is now empty.
void ssl_cert_clear_key_slots(SSL_CERT *c) {
    if (c == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < c->key_slot_count; ++i) {
        SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        // Most slots of a record are empty (one per key kind the providers
        // know); every connection releases its copy, so they cost nothing.
        if (slot_is_empty(k)) {
            continue;
        }
        X509_free(k.certificate);
        k.certificate = nullptr;
        EVP_PKEY_release(k.private_key);
        k.private_key = nullptr;
        KOVREL_sk_release_all(k.chain, free_cert);
        k.chain = nullptr;
        KVRL_FREE(k.serverinfo);
        k.serverinfo = nullptr;
        k.serverinfo_length = 0;
    }
}

void ssl_cert_release(const SSL_CERT *held) {
    // The last holder's reference is the only one left: the record is its.
    auto *c = const_cast<SSL_CERT *>(held);
    // Only the call that takes the count to zero goes on. With two holders the first release sees
    // 1 and returns, and the second sees 0 and frees.
    if (c == nullptr || atomic_add(c->reference_count, -1) > 0) {
        return;
    }
    EVP_PKEY_release(c->dh_params);
    ssl_cert_clear_key_slots(c);
    // Each connection releases its copy of the record, where these are
    // mostly unset: the checks keep them out of the allocator.
    for (void *p : {static_cast<void *>(c->configured_sigalgs), static_cast<void *>(c->client_sigalgs),
                    static_cast<void *>(c->client_cert_types), static_cast<void *>(c->psk_identity_hint)}) {
        if (p != nullptr) {
            KVRL_FREE(p);
        }
    }
    X509_STORE_free(c->verify_store);
    X509_STORE_free(c->chain_store);
    custom_exts_release(&c->custom_exts);
    // The slot array goes after its contents were released above, and the record that points to it
    // goes last.
    KVRL_FREE(c->key_slots);
    KVRL_FREE(c);
}

// Makes an independent record with a count of 1. Certificates, keys and stores are shared by
// reference, while lists, strings and server info are copied. Any failure releases the partial
// copy and returns null, so the caller never sees half a record.
SSL_CERT *ssl_cert_dup(const SSL_CERT *src) {
    if (src == nullptr) {
        return nullptr;
    }
    SSL_CERT *c = ssl_cert_create(src->key_slot_count);
    if (c == nullptr) {
        return nullptr;
    }
    // The pointer is carried over as an index, since src's own pointer leads into src's array:
    // slot 3 there becomes slot 3 here.
    c->current_key = &c->key_slots[src->current_key - src->key_slots];
    if (src->dh_params != nullptr) {
        if (EVP_PKEY_add_ref(src->dh_params) == 0) {
            ssl_cert_release(c);
            return nullptr;
        }
        c->dh_params = src->dh_params;
    }
    c->dh_params_cb = src->dh_params_cb;
    c->dh_params_auto = src->dh_params_auto;
    for (uint32_t i = 0; i < src->key_slot_count; ++i) {
        const SSL_CERT_KEY_SLOT &from = src->key_slots[i];
        if (slot_is_empty(from)) {
            continue;  // most are: one slot per key kind the providers know
        }
        SSL_CERT_KEY_SLOT &to = c->key_slots[i];
        // The field is filled only once the reference is held. A failed reference leaves it null,
        // which the test below notices, and ssl_cert_release then does not drop a reference that
        // was never taken.
        if (from.certificate != nullptr && X509_up_ref(from.certificate) != 0) {
            to.certificate = from.certificate;
        }
        if (from.private_key != nullptr && EVP_PKEY_add_ref(from.private_key) != 0) {
            to.private_key = from.private_key;
        }
        if ((from.certificate != nullptr && to.certificate == nullptr) ||
            (from.private_key != nullptr && to.private_key == nullptr)) {
            ssl_cert_release(c);
            return nullptr;
        }
        if (from.chain != nullptr) {
            // The copy gets a stack of its own whose certificates carry additional references, so
            // adding to one chain does not change the other.
            to.chain = X509_chain_dup_up_ref(from.chain);
            if (to.chain == nullptr) {
                KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
                ssl_cert_release(c);
                return nullptr;
            }
        }
        if (!copy_bytes(to.serverinfo, to.serverinfo_length, from.serverinfo, from.serverinfo_length)) {
            ssl_cert_release(c);
            return nullptr;
        }
    }
    // These lists are copied rather than shared because ssl_cert_release frees them with each
    // record.
    if (!copy_codes(c->configured_sigalgs, c->configured_sigalgs_count, src->configured_sigalgs,
                    src->configured_sigalgs_count) ||
        !copy_codes(c->client_sigalgs, c->client_sigalgs_count, src->client_sigalgs, src->client_sigalgs_count) ||
        !copy_bytes(c->client_cert_types, c->client_cert_types_length, src->client_cert_types,
                    src->client_cert_types_length)) {
        ssl_cert_release(c);
        return nullptr;
    }
    c->cert_flags = src->cert_flags;
    c->cert_cb = src->cert_cb;
    c->cert_cb_arg = src->cert_cb_arg;
    if (src->verify_store != nullptr) {
        // The reference comes before the pointer is stored, so the release on failure touches only
        // stores the copy really holds.
        if (X509_STORE_up_ref(src->verify_store) == 0) {
            ssl_cert_release(c);
            return nullptr;
        }
        c->verify_store = src->verify_store;
    }
    if (src->chain_store != nullptr) {
        if (X509_STORE_up_ref(src->chain_store) == 0) {
            ssl_cert_release(c);
            return nullptr;
        }
        c->chain_store = src->chain_store;
    }
    c->security_cb = src->security_cb;
    c->security_level = src->security_level;
    c->security_ex = src->security_ex;
    // The extension list is embedded in the record, not pointed to, so its contents need a deep
    // copy; a plain assignment would leave two records owning the same entries.
    if (custom_exts_dup(&c->custom_exts, &src->custom_exts) == 0) {
        ssl_cert_release(c);
        return nullptr;
    }
    if (src->psk_identity_hint != nullptr) {
        c->psk_identity_hint = KVRL_STRDUP(src->psk_identity_hint);
        if (c->psk_identity_hint == nullptr) {
            ssl_cert_release(c);
            return nullptr;
        }
    }
    return c;
}

// ---- Key slots ----

const ssl_key_slot_kind *ssl_cert_slot_by_index(size_t index, const SSL_CTX *ctx) {
    // The indexes form one continuous range, the built-in kinds first and then those of the
    // context's providers. With 9 built-in kinds, index 10 is provider kind 1. Null marks the end
    // of the range, and the search loops below depend on it to stop.
    if (index < builtin_key_slots) {
        return &builtin_kinds()[index];
    }
    index -= builtin_key_slots;
    if (ctx != nullptr && index < ctx->provider_key_kinds_len) {
        return &ctx->provider_key_kinds[index];
    }
    return nullptr;
}

// Walks the slot kinds in index order and takes the first whose name fits the key. The index is
// written only on success, and a null index is allowed for callers that want just the kind.
const ssl_key_slot_kind *ssl_cert_find_slot_for_key(const EVP_PKEY *pk, size_t *index, const SSL_CTX *ctx) {
    if (pk == nullptr) {
        return nullptr;
    }
    for (size_t i = 0;; ++i) {
        const ssl_key_slot_kind *k = ssl_cert_slot_by_index(i, ctx);
        if (k == nullptr) {
            return nullptr;
        }
        if (key_is_nid(pk, k->nid)) {
            if (index != nullptr) {
                *index = i;
            }
            return k;
        }
    }
}

// Compares numbers only and needs no key. Unlike ssl_cert_find_slot_for_key it requires a valid
// index pointer, which stays unwritten if nothing matches.
int ssl_cert_slot_for_nid(int nid, size_t *index, const SSL_CTX *ctx) {
    for (size_t i = 0;; ++i) {
        const ssl_key_slot_kind *k = ssl_cert_slot_by_index(i, ctx);
        if (k == nullptr) {
            return 0;
        }
        if (k->nid == nid) {
            *index = i;
            return 1;
        }
    }
}

int ssl_cert_choose_by_certificate(SSL_CERT *c, const X509 *x) {
    if (x == nullptr) {
        return 0;
    }
    // The same certificate object is looked for first, since that is cheap and exact when several
    // slots hold equal certificates. Only then are contents compared. Both passes want a private
    // key in the slot too.
    for (uint32_t i = 0; i < c->key_slot_count; ++i) {
        SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        if (k.certificate == x && k.private_key != nullptr) {
            c->current_key = &k;
            return 1;
        }
    }
    for (uint32_t i = 0; i < c->key_slot_count; ++i) {
        SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        if (k.certificate != nullptr && k.private_key != nullptr && X509_compare(k.certificate, x) == 0) {
            c->current_key = &k;
            return 1;
        }
    }
    // Without a match the current slot stays what it was.
    return 0;
}

// Operation 1 starts at the first slot and operation 2 just after the current one; other values
// are refused. The search does not wrap: from slot 3, operation 2 looks at slot 4 onwards and
// returns 0 at the end with current_key unchanged. Repeating operation 2 until it returns 0 thus
// visits each usable slot once.
int ssl_cert_move_current(SSL_CERT *c, int op) {
    size_t first;
    if (op == 1) {
        first = 0;
    } else if (op == 2) {
        first = static_cast<size_t>(c->current_key - c->key_slots) + 1;
    } else {
        return 0;
    }
    for (size_t i = first; i < c->key_slot_count; ++i) {
        SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        if (k.certificate != nullptr && k.private_key != nullptr) {
            c->current_key = &k;
            return 1;
        }
    }
    return 0;
}

void ssl_cert_store_cert_cb(SSL_CERT *c, SSL_CERT_CB cb, void *arg) {
    if (c == nullptr) {
        return;
    }
    c->cert_cb = cb;
    c->cert_cb_arg = arg;
}

int ssl_cert_store_x509_store(SSL_CERT *c, X509_STORE *store, int chain, int ref) {
    // With ref set the caller keeps its reference and the record takes another; without it the
    // caller's reference passes to the record. It is taken before the old store is freed, so
    // setting the store already in place cannot destroy it.
    if (ref != 0 && store != nullptr && X509_STORE_up_ref(store) == 0) {
        return 0;
    }
    X509_STORE *&slot = chain != 0 ? c->chain_store : c->verify_store;
    X509_STORE_free(slot);
    slot = store;
    return 1;
}

int ssl_cert_read_x509_store(const SSL_CERT *c, X509_STORE **store, int chain) {
    *store = chain != 0 ? c->chain_store : c->verify_store;
    // The store is handed out without a new reference: it is the record's and lasts only as long
    // as the record keeps it.
    return 1;
}

namespace {

// A count of 1 means the asking holder is the only one, so nobody else can be reading the record
// while it is changed.
bool record_is_shared(const SSL_CERT *c) {
    return std::atomic_ref<int32_t>(const_cast<SSL_CERT *>(c)->reference_count).load(std::memory_order_acquire) > 1;
}

// Replaces the holder's reference to a shared record by a copy of its own;
// a slot pointer into the old record is moved to the same slot of the copy.
SSL_CERT *make_own(const SSL_CERT *&held, SSL_CERT_KEY_SLOT **slot) {
    // This is the copy-on-write step behind own_cert. A record with one holder is returned as it
    // is, and a shared one is duplicated first. If that fails, held still names the old record.
    if (held == nullptr) {
        return nullptr;
    }
    if (!record_is_shared(held)) {
        return const_cast<SSL_CERT *>(held);
    }
    SSL_CERT *copy = ssl_cert_dup(held);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, kErrSslLib);
        return nullptr;
    }
    // The slot must be moved before the old record is released: the range test and the index both
    // read the old record, which the release may free if the other holders have gone meanwhile.
    if (slot != nullptr && *slot != nullptr && *slot >= held->key_slots &&
        *slot < held->key_slots + held->key_slot_count) {
        *slot = &copy->key_slots[*slot - held->key_slots];
    }
    ssl_cert_release(held);
    held = copy;
    return copy;
}

}  // namespace

// Adds a holder without copying anything. Each share needs its own ssl_cert_release, and whoever
// wants to write has to go through own_cert, or the change would show in every holder.
const SSL_CERT *ssl_cert_share(const SSL_CERT *c) {
    if (c != nullptr) {
        atomic_add(const_cast<SSL_CERT *>(c)->reference_count, 1);
    }
    return c;
}

SSL_CERT *own_cert(SSL_CONNECTION *s) {
    // The handshake's chosen key slot points into the record, so it is passed along to follow it
    // into the copy. Other pointers into the old record must not be used after this call.
    return s != nullptr ? make_own(s->cert, &s->tls_state.handshake_key_slot) : nullptr;
}

SSL_CERT *own_cert(SSL_CTX *ctx) { return ctx != nullptr ? make_own(ctx->cert, nullptr) : nullptr; }

// When both are given, the connection wins and the context's record is not touched.
SSL_CERT *cert_of(SSL_CONNECTION *s, SSL_CTX *ctx) { return s != nullptr ? own_cert(s) : own_cert(ctx); }

int ssl_cert_select_current(SSL_CONNECTION *s, const SSL_CERT_KEY_SLOT *slot) {
    // The slot must lie in the connection's present record; a pointer kept from before a copy was
    // made falls outside the array and is refused.
    if (s == nullptr || s->cert == nullptr || slot < s->cert->key_slots ||
        slot >= s->cert->key_slots + s->cert->key_slot_count) {
        return 0;
    }
    // Nothing would change here, so a shared record need not be copied for it.
    if (s->cert->current_key == slot) {
        return 1;
    }
    // The index is taken before own_cert, which may replace s->cert; afterwards slot would still
    // point into the old record.
    const ptrdiff_t index = slot - s->cert->key_slots;
    SSL_CERT *c = own_cert(s);
    if (c == nullptr) {
        return 0;
    }
    c->current_key = &c->key_slots[index];
    return 1;
}

// Gives the list for reading: the connection's own once there is one, before that the one in its
// record. The result is borrowed and may point into a shared record, so changes go through
// own_custom_exts.
const SSL_CUSTOM_EXT_LIST *custom_exts(const SSL_CONNECTION *s) {
    if (s == nullptr) {
        return nullptr;
    }
    if (s->custext != nullptr) {
        return s->custext;
    }
    return s->cert != nullptr ? &s->cert->custom_exts : nullptr;
}

SSL_CUSTOM_EXT_LIST *own_custom_exts(SSL_CONNECTION *s) {
    if (s == nullptr || s->cert == nullptr) {
        return nullptr;
    }
    if (s->custext != nullptr) {
        return s->custext;
    }
    // Marks and registrations are the connection's: they go into a list of
    // its own, not into the record its context and other connections hold.
    auto *list = static_cast<SSL_CUSTOM_EXT_LIST *>(KVRL_ZALLOC(sizeof(SSL_CUSTOM_EXT_LIST)));
    if (list == nullptr) {
        return nullptr;
    }
    // The list is attached to the connection only when the copy is complete, so a failure leaves
    // the connection reading its record's list.
    if (custom_exts_dup(list, &s->cert->custom_exts) == 0) {
        KVRL_FREE(list);
        return nullptr;
    }
    s->custext = list;
    return list;
}

void release_custom_exts(SSL_CONNECTION *s) {
    if (s == nullptr || s->custext == nullptr) {
        return;
    }
    // custom_exts_release frees what the list holds and KVRL_FREE the list itself. The pointer is
    // then cleared, so custom_exts falls back to the record and a repeated call does nothing.
    custom_exts_release(s->custext);
    KVRL_FREE(s->custext);
    s->custext = nullptr;
}

int copy_custom_exts(SSL_CONNECTION *to, const SSL_CONNECTION *from) {
    // The target's old list goes first in any case. If the source has none, or the copy fails, the
    // target is left without one and reads the list of its record.
    release_custom_exts(to);
    if (from->custext == nullptr) {
        return 1;
    }
    auto *list = static_cast<SSL_CUSTOM_EXT_LIST *>(KVRL_ZALLOC(sizeof(SSL_CUSTOM_EXT_LIST)));
    if (list == nullptr) {
        return 0;
    }
    if (custom_exts_dup(list, from->custext) == 0) {
        KVRL_FREE(list);
        return 0;
    }
    to->custext = list;
    return 1;
}

// ---- Storing certificates and keys ----

int ssl_set_pkey(SSL_CERT *c, EVP_PKEY *pk, const SSL_CTX *ctx) {
    size_t i;
    // The index found goes straight into key_slots, so the record must have a slot for each kind
    // that ctx lists.
    if (ssl_cert_find_slot_for_key(pk, &i, ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return 0;
    }
    SSL_CERT_KEY_SLOT &k = c->key_slots[i];
    // A key is refused if it does not fit a certificate already in its slot. ssl_set_cert settles
    // the same conflict the other way, by dropping the old key.
    if (k.certificate != nullptr && X509_check_private_key(k.certificate, pk) == 0) {
        return 0;  // the check reported the mismatch
    }
    // The new reference is taken before the old key is released, so storing the key that is
    // already there keeps it alive.
    if (EVP_PKEY_add_ref(pk) == 0) {
        return 0;
    }
    EVP_PKEY_release(k.private_key);
    k.private_key = pk;
    c->current_key = &k;
    return 1;
}

int ssl_set_cert(SSL_CERT *c, X509 *x, const SSL_CTX *ctx) {
    // The public key is only borrowed from x, so no path below releases it.
    EVP_PKEY *pub = X509_get0_pkey(x);
    if (pub == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        return 0;
    }
    size_t i;
    if (ssl_cert_find_slot_for_key(pub, &i, ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        return 0;
    }
    // An elliptic-curve certificate serves ECDSA suites only: its key must
    // be one that can sign.  The key usage is judged per suite when the
    // server picks its certificate.
    if (i == 3 && EVP_PKEY_signing_supported(pub) != 1) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_ECC_CERT_NOT_FOR_SIGNING);
        return 0;
    }
    SSL_CERT_KEY_SLOT &k = c->key_slots[i];
    if (k.private_key != nullptr) {
        // The new certificate replaces a key that no longer fits it: the
        // key goes, silently, and the application loads the matching one.
        EVP_PKEY_copy_parameters(pub, k.private_key);
        // A key without parameters to copy is no failure here, so whatever the call reported is
        // cleared and only the comparison below decides.
        ERR_clear_all();
        if (X509_check_private_key(x, k.private_key) == 0) {
            EVP_PKEY_release(k.private_key);
            k.private_key = nullptr;
            ERR_clear_all();
        }
    }
    if (X509_up_ref(x) == 0) {
        return 0;
    }
    // Only the certificate is replaced; the chain and server info of the slot stay as they are.
    X509_free(k.certificate);
    k.certificate = x;
    c->current_key = &k;
    return 1;
}

int ssl_set_cert_and_key(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int replace) {
    SSL_CTX *slot_ctx = s != nullptr ? s->base.ctx : ctx;
    // The record becomes the caller's own before anything is checked, so k below points into the
    // record that is really changed.
    SSL_CERT *c = cert_of(s, ctx);
    // A null certificate would be read by the checks below; it is refused
    // the way the other storing calls refuse one.
    if (c == nullptr || x == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The check returns 1 or a reason code, never 0, so the result has to be compared with 1; the
    // code can be raised as it stands.
    int r = ssl_cert_security_check(s, ctx, x, 1);
    if (r != 1) {
        KVRL_RAISE(ERR_LIB_SSL, r);
        return 0;
    }
    for (int j = 0; j < KOVREL_sk_count(chain); ++j) {
        r = ssl_cert_security_check(s, ctx, static_cast<X509 *>(KOVREL_sk_get(chain, j)), 0);
        if (r != 1) {
            KVRL_RAISE(ERR_LIB_SSL, r);
            return 0;
        }
    }
    // This reference is ours and is given back at out on every path from here on.
    EVP_PKEY *pub = X509_get1_pkey(x);
    if (pub == nullptr) {
        return 0;
    }
    // The variables stand here because C++ does not let the jumps to out pass over an
    // initialisation.
    int ok = 0;
    size_t i;
    KOVREL_SK *dup = nullptr;
    SSL_CERT_KEY_SLOT *k = nullptr;
    if (pk == nullptr) {
        // Without a key the slot gets the certificate's public key in its place. It takes a
        // reference of its own further down, so the release of pub at the end does not take it
        // away.
        pk = pub;
    } else {
        const bool priv_lacks = EVP_PKEY_lacks_parameters(pk) != 0;
        const bool pub_lacks = EVP_PKEY_lacks_parameters(pub) != 0;
        if (priv_lacks && pub_lacks) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_MISSING_PARAMETERS);
            goto out;
        }
        // One side can supply parameters the other lacks, and they are written into the key
        // itself, the caller's pk included. They must be complete before the keys are compared.
        if ((priv_lacks && EVP_PKEY_copy_parameters(pk, pub) <= 0) ||
            (pub_lacks && EVP_PKEY_copy_parameters(pub, pk) <= 0)) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_COPY_PARAMETERS_FAILED);
            goto out;
        }
        if (EVP_PKEY_compare_keys(pub, pk) != 1) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_PRIVATE_KEY_MISMATCH);
            goto out;
        }
    }
    if (ssl_cert_find_slot_for_key(pub, &i, slot_ctx) == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
        goto out;
    }
    k = &c->key_slots[i];
    // With replace at 0 a slot that holds a certificate, key or chain is left alone. Server info
    // alone does not count as occupied.
    if (replace == 0 && (k->certificate != nullptr || k->private_key != nullptr || k->chain != nullptr)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NOT_REPLACING_CERTIFICATE);
        goto out;
    }
    if (chain != nullptr) {
        dup = X509_chain_dup_up_ref(chain);
        if (dup == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
            goto out;
        }
    }
    // All references are taken before the slot is touched, and each failure undoes the ones before
    // it. The slot therefore changes completely or not at all, and x or pk may already be in it.
    if (X509_up_ref(x) == 0) {
        KOVREL_sk_release_all(dup, free_cert);
        goto out;
    }
    if (EVP_PKEY_add_ref(pk) == 0) {
        X509_free(x);
        KOVREL_sk_release_all(dup, free_cert);
        goto out;
    }
    KOVREL_sk_release_all(k->chain, free_cert);
    X509_free(k->certificate);
    EVP_PKEY_release(k->private_key);
    k->chain = dup;
    k->certificate = x;
    k->private_key = pk;
    c->current_key = k;
    ok = 1;
out:
    EVP_PKEY_release(pub);
    return ok;
}

// ---- Chains of the current slot ----

int ssl_cert_set0_chain(SSL_CONNECTION *s, SSL_CTX *ctx, KOVREL_SK *chain) {
    SSL_CERT *c = cert_of(s, ctx);
    if (c == nullptr) {
        return 0;
    }
    // The whole chain is judged before the old one is released, so a refusal leaves the slot as it
    // was and the new chain still with the caller. On success the chain belongs to the slot, and a
    // null chain clears it.
    for (int i = 0; i < KOVREL_sk_count(chain); ++i) {
        const int r = ssl_cert_security_check(s, ctx, static_cast<X509 *>(KOVREL_sk_get(chain, i)), 0);
        if (r != 1) {
            KVRL_RAISE(ERR_LIB_SSL, r);
            return 0;
        }
    }
    KOVREL_sk_release_all(c->current_key->chain, free_cert);
    c->current_key->chain = chain;
    return 1;
}

int ssl_cert_set_chain_copy(SSL_CONNECTION *s, SSL_CTX *ctx, KOVREL_SK *chain) {
    if (chain == nullptr) {
        return ssl_cert_set0_chain(s, ctx, nullptr);
    }
    // The slot gets a stack of its own with added references; the caller keeps the chain it passed
    // in. The copy must be released here if it is refused, because ssl_cert_set0_chain takes
    // ownership only on success.
    KOVREL_SK *dup = X509_chain_dup_up_ref(chain);
    if (dup == nullptr) {
        return 0;
    }
    if (ssl_cert_set0_chain(s, ctx, dup) == 0) {
        KOVREL_sk_release_all(dup, free_cert);
        return 0;
    }
    return 1;
}

int ssl_cert_add0_chain_cert(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x) {
    SSL_CERT *c = cert_of(s, ctx);
    if (c == nullptr) {
        return 0;
    }
    const int r = ssl_cert_security_check(s, ctx, x, 0);
    if (r != 1) {
        KVRL_RAISE(ERR_LIB_SSL, r);
        return 0;
    }
    // The stack is created with the first certificate. If appending then fails, the slot keeps an
    // empty chain and x remains the caller's.
    if (c->current_key->chain == nullptr) {
        c->current_key->chain = KOVREL_sk_create();
        if (c->current_key->chain == nullptr) {
            return 0;
        }
    }
    return KOVREL_sk_append(c->current_key->chain, x) > 0 ? 1 : 0;
}

int ssl_cert_add_chain_cert_ref(SSL_CONNECTION *s, SSL_CTX *ctx, X509 *x) {
    // The reference is taken first since the add0 form consumes one on success; on failure it is
    // still ours and is dropped again.
    if (x == nullptr || X509_up_ref(x) == 0) {
        return 0;
    }
    if (ssl_cert_add0_chain_cert(s, ctx, x) == 0) {
        X509_free(x);
        return 0;
    }
    return 1;
}

// Verifies the current certificate and stores the chain found, without the certificate itself, in
// the current slot. It returns 1 for a verified chain, 2 for one kept in spite of a verification
// error, and 0 on failure, when the slot's chain is unchanged.
int ssl_build_cert_chain(SSL_CONNECTION *s, SSL_CTX *ctx, int flags) {
    SSL_CERT *c = cert_of(s, ctx);
    SSL_CTX *real_ctx = s != nullptr ? s->base.ctx : ctx;
    if (c == nullptr || real_ctx == nullptr) {
        return 0;
    }
    SSL_CERT_KEY_SLOT *cpk = c->current_key;
    if (cpk->certificate == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_SET);
        return 0;
    }
    X509_STORE *own_store = nullptr;
    X509_STORE *store;
    KOVREL_SK *untrusted = nullptr;
    if ((flags & build_chain_check) != 0) {
        // Only what the slot holds: the chain must close on its own.
        own_store = X509_STORE_new();
        if (own_store == nullptr) {
            return 0;
        }
        for (int i = 0; i < KOVREL_sk_count(cpk->chain); ++i) {
            if (X509_STORE_add_cert(own_store, static_cast<X509 *>(KOVREL_sk_get(cpk->chain, i))) == 0) {
                X509_STORE_free(own_store);
                return 0;
            }
        }
        if (X509_STORE_add_cert(own_store, cpk->certificate) == 0) {
            X509_STORE_free(own_store);
            return 0;
        }
        store = own_store;
    } else {
        // The record's own chain store comes before the context's general store. The slot's
        // present chain can help as untrusted material, from which a path may be built but which
        // is no trust anchor.
        store = c->chain_store != nullptr ? c->chain_store : real_ctx->cert_store;
        if ((flags & build_chain_untrusted) != 0) {
            untrusted = cpk->chain;
        }
    }
    // Declared before the first jump to out, which may not cross an initialisation.
    int rv = 0;
    KOVREL_SK *chain = nullptr;
    X509_STORE_CTX *xs = X509_STORE_CTX_new_ex(real_ctx->libctx, real_ctx->propq);
    if (xs == nullptr || X509_STORE_CTX_init(xs, store, cpk->certificate, untrusted) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        goto out;
    }
    X509_STORE_CTX_set_flags(xs, c->cert_flags & cert_flag_suiteb_mask);
    if (X509_verify_cert(xs) > 0) {
        rv = 1;
    } else {
        // Ignoring the error still leaves the partial chain to be stored. The error queue is
        // cleared only if that was asked for as well.
        if ((flags & build_chain_ignore_error) == 0) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "Verify error:%s",
                            X509_verify_cert_error_text(X509_STORE_CTX_get_error(xs)));
            goto out;
        }
        if ((flags & build_chain_clear_error) != 0) {
            ERR_clear_all();
        }
        rv = 2;
    }
    chain = X509_STORE_CTX_get1_chain(xs);
    if (chain == nullptr) {
        rv = 0;
        goto out;
    }
    // The first entry is the slot's certificate, which has its own field. Of leaf, intermediate
    // and root, intermediate and root remain; with build_chain_no_root a self-signed last entry
    // goes too, leaving just the intermediate.
    X509_free(static_cast<X509 *>(KOVREL_sk_take_first(chain)));
    if ((flags & build_chain_no_root) != 0 && KOVREL_sk_count(chain) > 0) {
        auto *last = static_cast<X509 *>(KOVREL_sk_get(chain, KOVREL_sk_count(chain) - 1));
        if (X509_self_signed(last, 0) == 1) {
            X509_free(static_cast<X509 *>(KOVREL_sk_take_last(chain)));
        }
    }
    // The entries may come from a store and so may never have passed the security policy; they are
    // judged before the slot takes them.
    for (int i = 0; i < KOVREL_sk_count(chain); ++i) {
        const int r = ssl_cert_security_check(s, ctx, static_cast<X509 *>(KOVREL_sk_get(chain, i)), 0);
        if (r != 1) {
            KVRL_RAISE(ERR_LIB_SSL, r);
            KOVREL_sk_release_all(chain, free_cert);
            rv = 0;
            goto out;
        }
    }
    KOVREL_sk_release_all(cpk->chain, free_cert);
    cpk->chain = chain;
out:
    X509_STORE_CTX_free(xs);
    X509_STORE_free(own_store);
    return rv;
}

// ---- Peer verification ----

int ssl_verify_internal(SSL_CONNECTION *s, KOVREL_SK *chain, EVP_PKEY *rpk) {
    // Exactly one of the two must be given, a chain with at least one certificate or a raw public
    // key. The first entry of the chain is the peer's certificate.
    if ((chain != nullptr && KOVREL_sk_count(chain) == 0) || (chain == nullptr && rpk == nullptr) ||
        (chain != nullptr && rpk != nullptr)) {
        return 0;
    }
    SSL_CTX *ctx = s->base.ctx;
    X509_STORE *store = s->cert->verify_store != nullptr ? s->cert->verify_store : ctx->cert_store;
    X509_STORE_CTX *xs = X509_STORE_CTX_new_ex(ctx->libctx, ctx->propq);
    if (xs == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        return 0;
    }
    const int inited = chain != nullptr
                           ? X509_STORE_CTX_init(xs, store, static_cast<X509 *>(KOVREL_sk_get(chain, 0)), chain)
                           : X509_STORE_CTX_init_rpk(xs, store, rpk);
    if (inited == 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
        X509_STORE_CTX_free(xs);
        return 0;
    }
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(xs);
    X509_VERIFY_PARAM_set_auth_level(param, s->cert->security_level);
    X509_STORE_CTX_set_flags(xs, s->cert->cert_flags & cert_flag_suiteb_mask);
    // Callbacks are to see the object the application holds; without a separate one that is the
    // connection's own base object.
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    const int idx = verify_ctx_ex_index();
    if (idx < 0 || X509_STORE_CTX_set_ex_data(xs, idx, app) == 0) {
        X509_STORE_CTX_free(xs);
        return 0;
    }
    // The DANE records go to verification in the verifier's own record,
    // with the context's matching types; the outcome comes back after.
    const EVP_MD *mds[256] = {};
    dane::MatchingTypes mtypes{mds, ctx->dane_digest_order, ctx->dane_max_matching_type};
    dane::Data dane_data{};
    const bool with_dane = KOVREL_sk_count(s->dane.tlsa_records) > 0;
    if (with_dane) {
        for (unsigned i = 0; ctx->dane_digests != nullptr && i <= ctx->dane_max_matching_type; ++i) {
            mds[i] = ctx->dane_digests[i].md;
        }
        dane_data.dctx = &mtypes;
        dane_data.trecs = s->dane.tlsa_records;
        dane_data.certs = s->dane.extra_certs;
        dane_data.umask = s->dane.usage_mask;
        // Depth -1 means "no match yet", and it is what the connection gets back if no record
        // matches.
        dane_data.mdpth = -1;
        dane_data.pdpth = -1;
        dane_data.flags = static_cast<unsigned long>(s->dane.flags);
        X509_STORE_CTX_set0_dane(xs, &dane_data);
    }
    // TLS 1.3 staples a response to each certificate entry; they reach
    // the revocation checks position by position.
    if (is_tls13(s) && s->extension_state.status_type == 1 && s->ocsp_responses != nullptr) {
        X509_STORE_CTX_set0_ocsp_responses(xs, s->ocsp_responses);
    }
    // The peer of a server is a client and the other way round.
    X509_STORE_CTX_set_default(xs, s->server != 0 ? "ssl_client" : "ssl_server");
    // The connection's parameters come after the purpose defaults, so that what was set on the
    // connection prevails.
    X509_VERIFY_PARAM_set1(param, s->param);
    if (s->verify_cb != nullptr) {
        X509_STORE_CTX_set_verify_cb(xs, s->verify_cb);
    }
    int ok;
    // A callback of the context replaces the built-in verification altogether and its result is
    // returned as it is. The built-in one can be negative on an internal error, which becomes 0 so
    // that callers testing for nonzero do not take it for success.
    if (ctx->chain_verify_cb != nullptr) {
        ok = call_app(ctx->chain_verify_cb, xs, ctx->chain_verify_arg);
    } else {
        ok = X509_verify_cert(xs);
        if (ok < 0) {
            ok = 0;
        }
    }
    // The outcome is saved on failure too, and the chain of an earlier verification is dropped
    // even when this one yields none, as with a raw key.
    s->verify_result = X509_STORE_CTX_get_error(xs);
    KOVREL_sk_release_all(s->verified_chain, free_cert);
    s->verified_chain = nullptr;
    if (chain != nullptr && X509_STORE_CTX_get0_chain(xs) != nullptr) {
        s->verified_chain = X509_STORE_CTX_get1_chain(xs);
        if (s->verified_chain == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_X509_LIB);
            ok = 0;
        }
    }
    // param belongs to xs, so the matched peer name has to be moved out before xs is freed.
    X509_VERIFY_PARAM_move_peername(s->param, param);
    X509_STORE_CTX_free(xs);
    if (with_dane) {
        X509_free(s->dane.matched_cert);
        s->dane.matched_cert = dane_data.mcert;  // the verifier's reference moves over
        // This points to an entry of the connection's own TLSA records, so it holds nothing to
        // release, unlike the certificate above.
        s->dane.matched_record = const_cast<dane::tlsa_record *>(dane_data.mtlsa);
        s->dane.match_depth = dane_data.mdpth;
        s->dane.pkix_depth = dane_data.pdpth;
    }
    return ok;
}

int ssl_verify_peer_chain(SSL_CONNECTION *s, KOVREL_SK *chain) { return ssl_verify_internal(s, chain, nullptr); }

int ssl_verify_peer_raw_key(SSL_CONNECTION *s, EVP_PKEY *rpk) { return ssl_verify_internal(s, nullptr, rpk); }

// ---- Security ----

int ssl_security_level_min_bits(const SSL_CONNECTION *s, const SSL_CTX *ctx, int *level) {
    static constexpr int kMinBits[6] = {0, 80, 112, 128, 192, 256};
    // The context's level is used if a context is given, otherwise the connection's; one of the
    // two must be there. Levels outside the table are clamped: 7 counts as 5 and asks for 256
    // bits, -1 counts as 0. The caller gets the clamped level.
    int l = ctx != nullptr ? ctx->cert->security_level : s->cert->security_level;
    l = l < 0 ? 0 : (l > 5 ? 5 : l);
    if (level != nullptr) {
        *level = l;
    }
    return kMinBits[l];
}

int ssl_run_security_callback(const SSL_CONNECTION *s, int op, int bits, int nid, void *other) {
    // The callback always gets one of object and context and null for the other. The default
    // policy tells by the null context that it is judging a connection.
    const SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    return call_app(s->cert->security_cb, app, static_cast<const SSL_CTX *>(nullptr), op, bits, nid, other,
                    s->cert->security_ex);
}

int ssl_ctx_run_security_callback(const SSL_CTX *ctx, int op, int bits, int nid, void *other) {
    return call_app(ctx->cert->security_cb, static_cast<const SSL *>(nullptr), ctx, op, bits, nid, other,
                    ctx->cert->security_ex);
}

int ssl_default_security_policy(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid, void *other,
                                void * /*ex*/) {
    // The context takes precedence; without one the object must lead to a connection, or the
    // operation is refused.
    const SSL_CONNECTION *sc = ctx == nullptr ? connection_of(s) : nullptr;
    if (ctx == nullptr && sc == nullptr) {
        return 0;
    }
    int level;
    const int minbits = ssl_security_level_min_bits(sc, ctx, &level);
    if (level <= 0) {
        // Below any level a temporary DH key still needs 80 bits: weaker
        // ones are broken outright (RFC 7919 section 1 on small groups).
        return op == secop_tmp_dh && bits < 80 ? 0 : 1;
    }
    switch (op) {
    case secop_cipher_supported:
    case secop_cipher_shared:
    case secop_cipher_check: {
        const auto *c = static_cast<const SSL_CIPHER_SUITE *>(other);
        if (c == nullptr || bits < minbits) {
            return 0;
        }
        if ((c->auth_bits & 0x4) != 0 || (c->mac_bits & 0x1) != 0) {
            return 0;  // anonymous, or an MD5 MAC
        }
        // At level 3 the minimum is 128 and at level 4 it is 192, so this test starts to bite at
        // level 4.
        if (minbits > 160 && (c->mac_bits & 0x2) != 0) {
            return 0;
        }
        if (level >= 3) {
            const bool dtls = sc != nullptr && is_dtls(sc);
            // Suites that exist only from TLS 1.3 on are exempt, because they do not name a key
            // exchange and would fail the test of kx_bits. A context has no connection to ask, so
            // there the TLS version counts.
            const bool tls13_only =
                dtls ? (c->min_dtls_version == DTLS1_3_VERSION) : (c->min_tls_version >= TLS1_3_VERSION);
            if (!tls13_only && (c->kx_bits & (0x2 | 0x4 | 0x80 | 0x100)) == 0) {
                return 0;  // no forward secrecy
            }
        }
        return 1;
    }
    case secop_version: {
        // The nid argument carries the protocol version here. Which family it belongs to is known
        // only from a connection, so a bare context is refused. From level 1 on, versions before
        // 1.2 do not pass.
        if (sc == nullptr) {
            return 0;
        }
        const bool dtls = is_dtls(sc);
        return ssl_version_older(nid, dtls ? DTLS1_2_VERSION : TLS1_2_VERSION, dtls) ? 0 : 1;
    }
    case secop_ticket:
        // Tickets and compression are judged by level alone, without bits: tickets pass up to
        // level 2 and compression up to level 1.
        return level < 3 ? 1 : 0;
    case secop_compression:
        return level < 2 ? 1 : 0;
    default:
        // Everything else, such as the keys of certificates, is a plain comparison of strength: at
        // level 2, 112 bits pass and 80 do not.
        return bits >= minbits ? 1 : 0;
    }
}

int ssl_cert_security_check(const SSL_CONNECTION *s, const SSL_CTX *ctx, X509 *x, int is_ee) {
    EVP_PKEY *pk = X509_get0_pkey(x);
    // A key that cannot be read counts as -1 bits, which the default policy refuses from level 1
    // on.
    const int bits = pk != nullptr ? EVP_PKEY_get_security_bits(pk) : -1;
    const int op = is_ee != 0 ? secop_ee_key : secop_ca_key;
    const int ok = s != nullptr ? ssl_run_security_callback(s, op, bits, 0, x)
                                : ssl_ctx_run_security_callback(ctx, op, bits, 0, x);
    if (ok == 0) {
        // The failure value is a nonzero reason code for KVRL_RAISE. Callers must test for 1,
        // since a plain truth test would accept a refused certificate.
        return is_ee != 0 ? SSL_R_EE_KEY_TOO_SMALL : SSL_R_CA_KEY_TOO_SMALL;
    }
    return 1;
}

int ssl_chain_security_check(const SSL_CONNECTION *s, KOVREL_SK *chain, X509 *x) {
    int start = 0;
    // If no leaf is given, the first entry of the chain is taken as the leaf and the loop starts
    // at entry 1, so it is not judged again as an issuer. With a separate leaf the whole chain is
    // issuers.
    if (x == nullptr) {
        x = static_cast<X509 *>(KOVREL_sk_get(chain, 0));
        start = 1;
        if (x == nullptr) {
            return ERR_R_INTERNAL_ERROR;
        }
    }
    int r = ssl_cert_security_check(s, nullptr, x, 1);
    // The loop ends at the first refusal, so r is the reason of the earliest certificate that
    // failed.
    for (int i = start; r == 1 && i < KOVREL_sk_count(chain); ++i) {
        r = ssl_cert_security_check(s, nullptr, static_cast<X509 *>(KOVREL_sk_get(chain, i)), 0);
    }
    return r;
}

int tls_ticket_use_allowed(const SSL_CONNECTION *s) {
    // The option decides before the policy is asked, so a security callback cannot turn tickets
    // back on.
    if ((s->options & SSL_OPTION_NO_TICKET) != 0) {
        return 0;
    }
    // Tickets have no key strength to judge, so bits is 0; the default policy looks at the level
    // only, allowing them at 2 and refusing them at 3.
    return ssl_run_security_callback(s, secop_ticket, 0, 0, nullptr);
}

}  // namespace kvrl::ssl
