// A TLS connection whose handshake an application's own QUIC stack carries
// (SSL_set_quic_tls_cbs): the application's six callbacks and their
// argument, held by the connection, and the QUIC-TLS glue that runs the
// handshake through them.
#pragma once

#include <kovrel/ssl.h>

#include <cstddef>

struct QUIC_TLS;

// The external-QUIC-stack state of a TLS connection (its quic_tls field;
// null until the first SSL_set_quic_tls_cbs).  An incomplete table leaves
// the callbacks it had here without a glue object.
struct SSL_QUIC_TLS {
    SSL_QUIC_TLS_CRYPTO_SEND_CB crypto_send;
    SSL_QUIC_TLS_CRYPTO_RECV_RCD_CB crypto_recv_rcd;
    SSL_QUIC_TLS_CRYPTO_RELEASE_RCD_CB crypto_release_rcd;
    SSL_QUIC_TLS_YIELD_SECRET_CB yield_secret;
    SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS_CB got_transport_params;
    SSL_QUIC_TLS_ALERT_CB alert;
    void *arg;
    // Null until a set-up has made one.
    QUIC_TLS *qtls;
    // Our copy of the local transport parameters, which the glue borrows.
    unsigned char *local_transport_params;
    size_t local_transport_params_len;
};

// Frees the state (null accepted): the glue, the copy of the parameters
// and the record.  The connection's record-layer instances never look at
// the glue once they are being freed, so the order does not matter.
void quic_tls_release(SSL_QUIC_TLS *link);
// Whether the connection's handshake runs over an external QUIC stack:
// set up with all six callbacks and a glue object (null accepted).
bool quic_tls_in_use(const SSL_QUIC_TLS *link);
// The connection was reset: the transport parameters may be sent again
// (null accepted).
void quic_tls_reset(SSL_QUIC_TLS *link);
