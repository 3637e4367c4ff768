// The BIOs of a connection: the read and write BIOs, the buffering BIO of
// handshakes, descriptors and their attachment.
#include "d1_listener.h"
#include "quic/quic_obj_local.h"
#include "ssl_methods.h"

#include "record/recordmethod.h"

#include <kovrel/bio.h>

#include "internal/err.h"

namespace {

using kvrl::ssl::connection_of;

bool is_quic(const SSL *s) { return s != nullptr && (s->type & kvrl::ssl::kind_quic_bit) != 0; }

SSL_CONNECTION *tls_only(SSL *s) {
    return s != nullptr && s->type == kvrl::ssl::kind_connection ? connection_of(s) : nullptr;
}
const SSL_CONNECTION *tls_only(const SSL *s) { return tls_only(const_cast<SSL *>(s)); }

// The write BIO callers see: the one behind the buffering BIO when it is
// pushed.
BIO *visible_wbio(const SSL_CONNECTION *sc) {
    if (sc->buffering_bio != nullptr) {
        return BIO_next(sc->buffering_bio);
    }
    return sc->wbio;
}

// The descriptor of the first descriptor BIO of a chain, or -1.
int chain_descriptor(BIO *b) {
    for (; b != nullptr; b = BIO_next(b)) {
        if ((BIO_method_type(b) & BIO_CLASS_DESCRIPTOR) != 0) {
            int fd = -1;
            BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, &fd);
            return fd;
        }
    }
    return -1;
}

// The BIO a descriptor is wrapped in: a QUIC object speaks datagrams over
// it, every other object a byte stream.  The descriptor stays open.
BIO *socket_bio(const SSL *s, int fd) {
    BIO *b = BIO_new(is_quic(s) ? BIO_s_datagram() : BIO_s_socket());
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BUF_LIB);
        return nullptr;
    }
    BIO_ctrl(b, BIO_C_SET_DESCRIPTOR, BIO_NOCLOSE, &fd);
    return b;
}

// Whether b is a BIO of the kind socket_bio makes for s over descriptor fd.
bool socket_over(const SSL *s, BIO *b, int fd) {
    if (b == nullptr || BIO_method_type(b) != (is_quic(s) ? BIO_TYPE_DATAGRAM : BIO_TYPE_SOCKET)) {
        return false;
    }
    int have = -1;
    BIO_ctrl(b, BIO_C_GET_DESCRIPTOR, 0, &have);
    return have == fd;
}

// The record layer instances read and write through the connection's BIOs:
// each change of a chain's head is passed on to the instance, which holds
// its own reference.  Without this a layer would keep writing into a
// buffering BIO already unlinked from the transport.
int pass_wbio(SSL_CONNECTION *sc) {
    SSL_RLAYER &rl = sc->record_front;
    if (rl.write_layer == nullptr || rl.write_method == nullptr || rl.write_method->set1_bio == nullptr) {
        return 1;
    }
    return rl.write_method->set1_bio(rl.write_layer, sc->wbio);
}

int pass_rbio(SSL_CONNECTION *sc) {
    SSL_RLAYER &rl = sc->record_front;
    if (rl.read_layer == nullptr || rl.read_method == nullptr || rl.read_method->set1_bio == nullptr) {
        return 1;
    }
    return rl.read_method->set1_bio(rl.read_layer, sc->rbio);
}

}  // namespace

int ssl_init_wbio_buffer(SSL_CONNECTION *sc) {
    if (sc->buffering_bio != nullptr) {
        return 1;
    }
    BIO *buf = BIO_new(BIO_f_buffer());
    if (buf == nullptr || BIO_int_ctrl(buf, BIO_C_SET_BUFFER_SIZE, 1, 0) <= 0) {
        BIO_free(buf);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BUF_LIB);
        return 0;
    }
    sc->buffering_bio = buf;
    sc->wbio = BIO_push(buf, sc->wbio);
    if (!pass_wbio(sc)) {
        sc->wbio = BIO_pop(sc->wbio);
        BIO_free(buf);
        sc->buffering_bio = nullptr;
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_BUF_LIB);
        return 0;
    }
    return 1;
}

int ssl_remove_wbio_buffer(SSL_CONNECTION *sc) {
    if (sc->buffering_bio == nullptr) {
        return 1;
    }
    sc->wbio = BIO_pop(sc->wbio);
    // The old epoch's layer a DTLS server keeps for resending its last
    // flight lets go of the buffering BIO too, or its two 4 KiB buffers
    // stay for the connection's life.
    const int passed = pass_wbio(sc) & dtls1_pass_wbio_to_kept_layers(sc);
    BIO_free(sc->buffering_bio);
    sc->buffering_bio = nullptr;
    return passed;
}

extern "C" {

void SSL_set_read_bio(SSL *s, BIO *rbio) {
    if (is_quic(s)) {
        (void)kvrl_quic_set_net_rbio(s, rbio);
        return;
    }
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        dtls_listener_set0_read_bio(s, rbio);
        return;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return;
    }
    BIO_free_all(sc->rbio);
    sc->rbio = rbio;
    pass_rbio(sc);
}

void SSL_set_write_bio(SSL *s, BIO *wbio) {
    if (is_quic(s)) {
        (void)kvrl_quic_set_net_wbio(s, wbio);
        return;
    }
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        dtls_listener_set0_write_bio(s, wbio);
        return;
    }
    SSL_CONNECTION *sc = tls_only(s);
    if (sc == nullptr) {
        return;
    }
    if (sc->buffering_bio != nullptr) {
        sc->wbio = BIO_pop(sc->wbio);
    }
    BIO_free_all(sc->wbio);
    sc->wbio = wbio;
    if (sc->buffering_bio != nullptr) {
        sc->wbio = BIO_push(sc->buffering_bio, sc->wbio);
    }
    pass_wbio(sc);
}

BIO *SSL_get_read_bio(const SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_obj_net_read_bio(s);
    }
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        return dtls_listener_get_read_bio(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? sc->rbio : nullptr;
}

BIO *SSL_get_write_bio(const SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_obj_net_write_bio(s);
    }
    if (s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) {
        return dtls_listener_get_write_bio(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr ? visible_wbio(sc) : nullptr;
}

int SSL_get_descriptor(const SSL *s) { return chain_descriptor(SSL_get_read_bio(s)); }
int SSL_get_read_descriptor(const SSL *s) { return chain_descriptor(SSL_get_read_bio(s)); }
int SSL_get_write_descriptor(const SSL *s) { return chain_descriptor(SSL_get_write_bio(s)); }

// Blocking modes belong to DTLS and QUIC objects, which bring them.
int SSL_set_blocking(SSL *s, int blocking) {
    if (is_quic(s)) {
        return kvrl_quic_conn_set_blocking_mode(s, blocking);
    }
    // Every DTLS object asks the DTLS layer, which takes only listeners and
    // the connections they made and refuses the others with its reason.
    const SSL_CONNECTION *sc = tls_only(s);
    if ((s != nullptr && s->type == kvrl::ssl::kind_dtls_listener) || (sc != nullptr && kvrl::ssl::is_dtls(sc))) {
        return kvrl_dtls_set_blocking_mode(s, blocking);
    }
    return 0;
}
int SSL_get_blocking(SSL *s) { return is_quic(s) ? kvrl_quic_get_blocking_mode(s) : dtls_get_blocking_mode(s); }

int SSL_needs_network_read(SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_net_read_desired(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr && sc->io_wait_reason == SSL_READING ? 1 : 0;
}

int SSL_needs_network_write(SSL *s) {
    if (is_quic(s)) {
        return kvrl_quic_net_write_desired(s);
    }
    const SSL_CONNECTION *sc = tls_only(s);
    return sc != nullptr && sc->io_wait_reason == SSL_WRITING ? 1 : 0;
}

int SSL_set_bio_pair(SSL *s, BIO *rbio, BIO *wbio) {
    BIO *cur_r = SSL_get_read_bio(s);
    BIO *cur_w = SSL_get_write_bio(s);
    if (rbio == cur_r && wbio == cur_w) {
        return 1;
    }
    // One reference handed over for two uses.
    if (rbio != nullptr && rbio == wbio && BIO_up_ref(rbio) == 0) {
        return 0;
    }
    if (rbio == cur_r) {
        SSL_set_write_bio(s, wbio);
        return 1;
    }
    if (wbio == cur_w && cur_r != cur_w) {
        SSL_set_read_bio(s, rbio);
        return 1;
    }
    SSL_set_read_bio(s, rbio);
    SSL_set_write_bio(s, wbio);
    return 1;
}

int SSL_set_fd(SSL *s, int fd) {
    if (s != nullptr && s->type == kvrl::ssl::kind_quic_stream) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CONN_USE_ONLY);
        return 0;
    }
    BIO *b = socket_bio(s, fd);
    if (b == nullptr) {
        return 0;
    }
    SSL_set_bio_pair(s, b, b);
    return 1;
}

int SSL_set_rfd(SSL *s, int fd) {
    if (s != nullptr && s->type == kvrl::ssl::kind_quic_stream) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CONN_USE_ONLY);
        return 0;
    }
    BIO *other = SSL_get_write_bio(s);
    if (socket_over(s, other, fd)) {
        if (BIO_up_ref(other) == 0) {
            return 0;
        }
        SSL_set_read_bio(s, other);
        return 1;
    }
    BIO *b = socket_bio(s, fd);
    if (b == nullptr) {
        return 0;
    }
    SSL_set_read_bio(s, b);
    return 1;
}

int SSL_set_wfd(SSL *s, int fd) {
    if (s != nullptr && s->type == kvrl::ssl::kind_quic_stream) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CONN_USE_ONLY);
        return 0;
    }
    BIO *other = SSL_get_read_bio(s);
    if (socket_over(s, other, fd)) {
        if (BIO_up_ref(other) == 0) {
            return 0;
        }
        SSL_set_write_bio(s, other);
        return 1;
    }
    BIO *b = socket_bio(s, fd);
    if (b == nullptr) {
        return 0;
    }
    SSL_set_write_bio(s, b);
    return 1;
}

void *SSL_return_object(void *p) { return p; }

}  // extern "C"
