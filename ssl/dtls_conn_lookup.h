// The table of a DTLS listener that finds the connection owning a peer
// address: an operation table over one implementation, a hash table keyed
// by an encoding of the socket address under a per-table SipHash key.  The
// table holds no lock (the listener's lock covers it) and owns none of the
// connections it maps to.
#ifndef KOVREL_SSL_DTLS_CONN_LOOKUP_H
#define KOVREL_SSL_DTLS_CONN_LOOKUP_H

#include <kovrel/ssl.h>

#include "dgram_demux.h"

#include <cstddef>
#include <cstdint>

struct DTLS_CONN_LOOKUP;
struct DTLS_CONN_ENTRY;

// Called for every entry of a table: (connection, entry, argument).
using DTLS_CONN_LOOKUP_FN = void (*)(SSL *s, DTLS_CONN_ENTRY *entry, void *arg);

struct DTLS_CONN_LOOKUP_METHOD {
    SSL *(*find)(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram);
    int (*insert_from_datagram)(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram, SSL *s);
    int (*insert)(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr, SSL *s);
    int (*remove)(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr);
    void (*for_each)(DTLS_CONN_LOOKUP *t, DTLS_CONN_LOOKUP_FN fn, void *arg);
    void (*free)(DTLS_CONN_LOOKUP *t);
    size_t (*count)(DTLS_CONN_LOOKUP *t);
};

struct DTLS_CONN_LOOKUP {
    const DTLS_CONN_LOOKUP_METHOD *method;
    void *impl;
};

// The longest address encoding: family, port and an IPv6 address.
constexpr size_t DTLS_CONN_ADDR_KEY_MAX = 22;

extern "C" {

DTLS_CONN_LOOKUP *dtls_conn_lookup_new(void);
SSL *dtls_conn_lookup_find(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram);
int dtls_conn_lookup_insert_from_datagram(DTLS_CONN_LOOKUP *t, const KVRL_RX_DATAGRAM *dgram, SSL *s);
// An existing entry for the same address is replaced (the new connection
// wins); 0 for a null connection or an allocation failure.
int dtls_conn_lookup_insert(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr, SSL *s);
// 1 when an entry was removed, 0 when none matched.
int dtls_conn_lookup_remove(DTLS_CONN_LOOKUP *t, const BIO_ADDR *addr);
void dtls_conn_lookup_for_each(DTLS_CONN_LOOKUP *t, DTLS_CONN_LOOKUP_FN fn, void *arg);
// Frees the table and its entries, never the connections.
void dtls_conn_lookup_free(DTLS_CONN_LOOKUP *t);
size_t dtls_conn_lookup_count(DTLS_CONN_LOOKUP *t);

// The address as a table key: family (32-bit big-endian), the port as
// stored and the raw address bytes; 4 zero bytes without a family.  The
// length written, 0 when the address cannot be encoded.
size_t dtls_conn_addr_key(const BIO_ADDR *addr, unsigned char out[DTLS_CONN_ADDR_KEY_MAX]);
// The hash of an encoded key under a 16-byte SipHash-2-4 key: the low 32
// bits of the 64-bit output (read little-endian, as SipHash defines it).
uint32_t dtls_conn_key_hash(const unsigned char sip_key[16], const unsigned char *key, size_t key_len);

}  // extern "C"

#endif
