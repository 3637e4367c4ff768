// The certificate and key record of contexts and connections.  The record
// here carries what contexts and connections need of it so far: its key
// slots; the certificate module adds the rest.
#ifndef KOVREL_SSL_CERT_H
#define KOVREL_SSL_CERT_H

#include "ssl_local.h"

struct SSL_CERT {
    uint32_t key_slot_count;
};

namespace kvrl::ssl {

// A new record with the given number of key slots; null without memory.
SSL_CERT *cert_new(uint32_t key_slots);
// A copy of the record; null without memory.
SSL_CERT *cert_dup(const SSL_CERT *c);
// Frees the record (null allowed).
void cert_free(SSL_CERT *c);

}  // namespace kvrl::ssl

#endif
