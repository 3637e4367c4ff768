// The peer-address tables of a DTLS listener: a hash table of entries
// keyed by the encoded socket address, hashed with SipHash-2-4 under a key
// drawn from the private random generator for each table, so a peer cannot
// choose addresses that pile up in one bucket.
#include "dtls_conn_lookup.h"

#include <kovrel/lhash.h>
#include <kovrel/rand.h>

#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/siphash.h"

#include <cstring>

// Maps a peer's socket address to the SSL that serves it. The public functions check the table and
// dispatch through its method record to the conn_hash functions, which encode the address into a
// short byte key and use that key for hashing and comparing. Each entry owns its key bytes but
// only borrows the SSL, so an address must be removed before its connection is freed. Entries also
// point at the SipHash key inside their table's ConnHash, which therefore has to stay in place for
// as long as they exist. The code takes no lock of its own.
struct DTLS_CONN_ENTRY {
    BIO_ADDR address;
    SSL *connection;  // borrowed
    unsigned char *key;
    uint32_t key_len;
    const unsigned char *hash_key;  // the table's SipHash key
};

namespace {

// Allocated once per table and never moved, because every entry holds a pointer to sip_key.
struct ConnHash {
    KOVREL_LHASH_TABLE *table;
    unsigned char sip_key[KVRL_SIPHASH_KEY_SIZE];
};

ConnHash *impl(DTLS_CONN_LOOKUP *t) { return static_cast<ConnHash *>(t->impl); }

// Depends only on the key bytes and the table's SipHash key, so a probe built on the stack lands
// in the same bucket as the stored entry for that address.
uint32_t conn_hash_entry_hash(const void *item) {
    const auto *e = static_cast<const DTLS_CONN_ENTRY *>(item);
    if (e->key == nullptr || e->key_len == 0 || e->hash_key == nullptr) {
        return 0;
    }
    return dtls_conn_key_hash(e->hash_key, e->key, e->key_len);
}

// Tests equality only: 0 means the same address, anything else a different one, with no ordering
// implied. The length check comes first so that memcmp never reads past the shorter key.
int conn_hash_entry_cmp(const void *stored, const void *key) {
    const auto *a = static_cast<const DTLS_CONN_ENTRY *>(stored);
    const auto *b = static_cast<const DTLS_CONN_ENTRY *>(key);
    if (a->key_len != b->key_len) {
        return 1;
    }
    if (a->key != nullptr && b->key != nullptr) {
        return std::memcmp(a->key, b->key, a->key_len) != 0;
    }
    // Reached when at least one key is null; the entries are then equal only if both are.
    return a->key != b->key;
}

// Frees the entry and its key but leaves the SSL alone, which belongs to someone else.
void conn_hash_entry_free(void *item) {
    if (auto *e = static_cast<DTLS_CONN_ENTRY *>(item); e != nullptr) {
        KVRL_FREE(e->key);
        KVRL_FREE(e);
    }
}

// The table's typed adapters: every callback it makes takes an entry.
uint32_t conn_hash_hash_thunk(const void *item, KOVREL_LHASH_HASH_FN fn) {
    return fn(static_cast<const DTLS_CONN_ENTRY *>(item));
}

int conn_hash_cmp_thunk(const void *stored, const void *key, KOVREL_LHASH_COMP_FN fn) {
    return fn(static_cast<const DTLS_CONN_ENTRY *>(stored), static_cast<const DTLS_CONN_ENTRY *>(key));
}

void conn_hash_doall_thunk(void *item, KOVREL_LHASH_DOALL_FN fn) { fn(static_cast<DTLS_CONN_ENTRY *>(item)); }

void conn_hash_doall_arg_thunk(void *item, void *arg, KOVREL_LHASH_DOALL_ARG_FN fn) {
    fn(static_cast<DTLS_CONN_ENTRY *>(item), arg);
}

// The adapter of the for-each walk.
void conn_hash_doall_arg_call_thunk(void *item, void *arg, KOVREL_LHASH_DOALL_ARG_FN fn) {
    fn(static_cast<DTLS_CONN_ENTRY *>(item), arg);
}

// Fills a lookup entry on the stack, its key in buf.
bool lookup_entry(ConnHash *h, const BIO_ADDR *addr, DTLS_CONN_ENTRY &e, unsigned char *buf) {
    std::memset(&e, 0, sizeof e);
    const size_t n = dtls_conn_addr_key(addr, buf);
    if (n == 0) {
        return false;
    }
    e.key = buf;
    e.key_len = static_cast<uint32_t>(n);
    e.hash_key = h->sip_key;
    return true;
}

// Looks up by the datagram's peer address; its local address plays no part. The SSL is returned
// without taking a reference. Null stands for an unknown peer as well as for an address that
// cannot be encoded or a failed allocation.
SSL *conn_hash_find(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram) {
    ConnHash *h = impl(t);
    DTLS_CONN_ENTRY probe;
    unsigned char buf[DTLS_CONN_ADDR_KEY_MAX];
    if (dgram == nullptr || !lookup_entry(h, &dgram->peer, probe, buf)) {
        return nullptr;
    }
    // The probe holds its own copy of the key, as a stored entry does.
    probe.key = static_cast<unsigned char *>(KVRL_MALLOC(probe.key_len));
    if (probe.key == nullptr) {
        return nullptr;
    }
    std::memcpy(probe.key, buf, probe.key_len);
    const auto *found = static_cast<const DTLS_CONN_ENTRY *>(KOVREL_lhash_find(h->table, &probe));
    // Only the probe's copy is freed; found points to the stored entry, which still belongs to the
    // table.
    KVRL_FREE(probe.key);
    return found != nullptr ? found->connection : nullptr;
}

// Adds an address or redirects an existing one to another SSL. Returns 1 in both cases, so the
// caller is not told that a connection was displaced, and 0 when nothing was stored.
int conn_hash_insert(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr, SSL *s) {
    ConnHash *h = impl(t);
    if (s == nullptr || addr == nullptr) {
        return 0;
    }
    unsigned char buf[DTLS_CONN_ADDR_KEY_MAX];
    const size_t n = dtls_conn_addr_key(addr, buf);
    if (n == 0) {
        return 0;
    }
    auto *e = static_cast<DTLS_CONN_ENTRY *>(KVRL_ZALLOC(sizeof(DTLS_CONN_ENTRY)));
    if (e == nullptr) {
        return 0;
    }
    e->key = static_cast<unsigned char *>(KVRL_MALLOC(n));
    if (e->key == nullptr) {
        KVRL_FREE(e);
        return 0;
    }
    std::memcpy(e->key, buf, n);
    e->key_len = static_cast<uint32_t>(n);
    BIO_ADDR_copy(&e->address, addr);
    e->connection = s;
    // Must be set before the put, which hashes the entry through this pointer.
    e->hash_key = h->sip_key;
    auto *replaced = static_cast<DTLS_CONN_ENTRY *>(KOVREL_lhash_put(h->table, e));
    // An entry with the same key was already there. The new one has taken its place, so the old
    // one is now ours to free.
    if (replaced != nullptr) {
        conn_hash_entry_free(replaced);
        return 1;
    }
    // A null result from the put means either a new address or a failed insertion, and only the
    // error flag tells them apart. On failure the table did not take the entry, so it is freed
    // here.
    if (KOVREL_lhash_error(h->table)) {
        conn_hash_entry_free(e);
        return 0;
    }
    return 1;
}

int conn_hash_insert_from_datagram(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram, SSL *s) {
    return dgram != nullptr ? conn_hash_insert(t, &dgram->peer, s) : 0;
}

int conn_hash_remove(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr) {
    ConnHash *h = impl(t);
    DTLS_CONN_ENTRY probe;
    unsigned char buf[DTLS_CONN_ADDR_KEY_MAX];
    if (addr == nullptr || !lookup_entry(h, addr, probe, buf)) {
        return 0;
    }
    // The probe's key can stay in the stack buffer, since the table only reads it. What comes back
    // is the stored entry, now owned by this function.
    auto *gone = static_cast<DTLS_CONN_ENTRY *>(KOVREL_lhash_remove(h->table, &probe));
    if (gone == nullptr) {
        return 0;
    }
    conn_hash_entry_free(gone);
    return 1;
}

// Carries the caller's function and argument through the single argument pointer that the hash
// table's walk offers.
struct ForEach {
    DTLS_CONN_LOOKUP_FN fn;
    void *arg;
};

void conn_hash_for_each_call(void *item, void *arg) {
    auto *e = static_cast<DTLS_CONN_ENTRY *>(item);
    const auto *f = static_cast<const ForEach *>(arg);
    f->fn(e->connection, e, f->arg);
}

void conn_hash_for_each(DTLS_CONN_LOOKUP *t, DTLS_CONN_LOOKUP_FN fn, void *arg) {
    if (fn == nullptr) {
        return;
    }
    ForEach f{fn, arg};
    KOVREL_lhash_for_each_arg_thunk(impl(t)->table, conn_hash_doall_arg_call_thunk, conn_hash_for_each_call, &f);
}

// Entries go first, while the table can still be walked, then the table, and the SipHash key last
// because the entries refer to it. The key is wiped before its memory is returned. The connections
// themselves are not freed.
void conn_hash_free(DTLS_CONN_LOOKUP *t) {
    ConnHash *h = impl(t);
    if (h != nullptr) {
        if (h->table != nullptr) {
            KOVREL_lhash_for_each(h->table, conn_hash_entry_free);
            KOVREL_lhash_release(h->table);
        }
        KOVREL_mem_wipe(h->sip_key, sizeof h->sip_key);
        KVRL_FREE(h);
    }
    KVRL_FREE(t);
}

size_t conn_hash_count(DTLS_CONN_LOOKUP *t) { return KOVREL_lhash_count(impl(t)->table); }

// The initialisers are positional, so their order has to follow the members of
// DTLS_CONN_LOOKUP_METHOD.
constexpr DTLS_CONN_LOOKUP_METHOD kConnHashMethod = {
    conn_hash_find,     conn_hash_insert_from_datagram,
    conn_hash_insert,   conn_hash_remove,
    conn_hash_for_each, conn_hash_free,
    conn_hash_count,
};

// Lets the public functions accept a null table and treat it as an empty one: find gives null,
// insert and remove give 0, and the count is 0.
bool usable(DTLS_CONN_LOOKUP *t) { return t != nullptr && t->method != nullptr && t->impl != nullptr; }

}  // namespace

extern "C" {

// Layout: 4 bytes of family, 2 of port, then the raw address. An IPv4 peer gives 4 + 2 + 4 = 10
// bytes and an IPv6 peer 4 + 2 + 16 = 22. Returns the length used, or 0 if the address cannot be
// encoded.
size_t dtls_conn_addr_key(const BIO_ADDR *addr, unsigned char out[DTLS_CONN_ADDR_KEY_MAX]) {
    if (addr == nullptr) {
        return 0;
    }
    const int family = BIO_ADDR_family(addr);
    // An address with no family set still gets a valid key of four zero bytes, so all such
    // addresses share one entry.
    if (family == 0) {
        std::memset(out, 0, 4);
        return 4;
    }
    size_t raw_len = 0;
    // Asks for the length alone first, so that an address too long for the space left after the
    // 6-byte prefix is refused before anything is copied.
    if (!BIO_ADDR_rawaddress(addr, nullptr, &raw_len) || raw_len > DTLS_CONN_ADDR_KEY_MAX - 6) {
        return 0;
    }
    kvrl::store_be32(out, static_cast<uint32_t>(family));
    const unsigned short port = BIO_ADDR_rawport(addr);  // network order as stored
    std::memcpy(out + 4, &port, 2);
    if (!BIO_ADDR_rawaddress(addr, out + 6, &raw_len)) {
        return 0;
    }
    return 6 + raw_len;
}

uint32_t dtls_conn_key_hash(const unsigned char sip_key[16], const unsigned char *key, size_t key_len) {
    SIPHASH_CTX c{};
    unsigned char out[8];
    if (!kvrl_siphash_set_hash_size(&c, 8) ||
        !kvrl_siphash_init(&c, sip_key, KVRL_SIPHASH_C_ROUNDS, KVRL_SIPHASH_D_ROUNDS)) {
        return 0;
    }
    kvrl_siphash_update(&c, key, key_len);
    if (!kvrl_siphash_final(&c, out, sizeof out)) {
        return 0;
    }
    // Keeps the first 4 of the 8 output bytes: 01 02 03 04 at the start gives 0x04030201.
    // Addresses whose hashes coincide are still told apart by conn_hash_entry_cmp.
    return kvrl::load_le32(out);
}

DTLS_CONN_LOOKUP *dtls_conn_lookup_new(void) {
    auto *t = static_cast<DTLS_CONN_LOOKUP *>(KVRL_ZALLOC(sizeof(DTLS_CONN_LOOKUP)));
    auto *h = static_cast<ConnHash *>(KVRL_ZALLOC(sizeof(ConnHash)));
    // The steps run in order and stop at the first failure. Creating the table comes last, so the
    // cleanup below never has a table to release.
    if (t == nullptr || h == nullptr || RAND_priv_bytes(h->sip_key, sizeof h->sip_key) <= 0 ||
        (h->table = KOVREL_lhash_set_thunks(KOVREL_lhash_create(conn_hash_entry_hash, conn_hash_entry_cmp),
                                            conn_hash_hash_thunk, conn_hash_cmp_thunk, conn_hash_doall_thunk,
                                            conn_hash_doall_arg_thunk)) == nullptr) {
        if (h != nullptr) {
            KOVREL_mem_wipe(h->sip_key, sizeof h->sip_key);
        }
        KVRL_FREE(h);
        KVRL_FREE(t);
        return nullptr;
    }
    t->method = &kConnHashMethod;
    t->impl = h;
    return t;
}

SSL *dtls_conn_lookup_find(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram) {
    return usable(t) && t->method->find != nullptr ? t->method->find(t, dgram) : nullptr;
}

int dtls_conn_lookup_insert_from_datagram(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram, SSL *s) {
    return usable(t) && t->method->insert_from_datagram != nullptr ? t->method->insert_from_datagram(t, dgram, s) : 0;
}

int dtls_conn_lookup_insert(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr, SSL *s) {
    return usable(t) && t->method->insert != nullptr ? t->method->insert(t, addr, s) : 0;
}

int dtls_conn_lookup_remove(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr) {
    return usable(t) && t->method->remove != nullptr ? t->method->remove(t, addr) : 0;
}

void dtls_conn_lookup_for_each(DTLS_CONN_LOOKUP *t, DTLS_CONN_LOOKUP_FN fn, void *arg) {
    if (usable(t) && t->method->for_each != nullptr) {
        t->method->for_each(t, fn, arg);
    }
}

void dtls_conn_lookup_free(DTLS_CONN_LOOKUP *t) {
    if (usable(t) && t->method->free != nullptr) {
        t->method->free(t);
    }
}

size_t dtls_conn_lookup_count(DTLS_CONN_LOOKUP *t) {
    return usable(t) && t->method->count != nullptr ? t->method->count(t) : 0;
}

}  // extern "C"
