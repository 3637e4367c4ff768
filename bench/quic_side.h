// Our QUIC client and server below the API, for the benchmarks that run
// both in one process: an engine with its port on a UDP socket bound to
// 127.0.0.1 for each side, the server choosing ALPN "h3" (which the client
// offers, kAlpn), and the release of a channel with its TLS connection.
#pragma once

#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_port.h"

#include "platform/host/exec.h"

#include <kovrel/bio.h>
#include <kovrel/ssl.h>

#include "internal/bio.h"
#include "ssl/ssl_local.h"

namespace kvrl_bench {

inline constexpr unsigned char kAlpn[] = {2, 'h', '3'};

inline int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                     unsigned int inlen, void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

inline SSL *new_user(QUIC_CHANNEL *, void *arg) { return SSL_new(static_cast<SSL_CTX *>(arg)); }

inline BIO_ADDR *loopback(uint16_t port) {
    const uint8_t ip[4] = {127, 0, 0, 1};
    BIO_ADDR *a = BIO_ADDR_new();
    BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port));
    return a;
}

// One engine with its port on a UDP socket bound to 127.0.0.1.
struct Side {
    kvrl::sys::Mutex *mutex = nullptr;
    QUIC_ENGINE *qeng = nullptr;
    QUIC_PORT *port = nullptr;
    BIO *bio = nullptr;
    uint16_t udp_port = 0;

    bool open(SSL_CTX *ctx, bool server) {
        mutex = kvrl::sys::mutex_create();
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex, 0};
        if (mutex == nullptr || (qeng = kvrl_quic_engine_create(&ea)) == nullptr) {
            return false;
        }
        QUIC_PORT_ARGS pa{nullptr, server ? new_user : nullptr, server ? ctx : nullptr, ctx, 1, 0};
        if ((port = kvrl_quic_engine_create_port(qeng, &pa)) == nullptr) {
            return false;
        }
        const int s = BIO_socket(BIO_AF_INET, BIO_SOCK_DGRAM, 0);
        BIO_ADDR *a = loopback(0);
        BIO_ADDR *local = BIO_ADDR_new();
        BIO_SOCKINFO info{local};
        const bool bound = s >= 0 && BIO_bind(s, a, 0) == 1 &&
                           BIO_sock_info(s, BIO_SOCKINFO_LOCAL_ADDRESS, &info) == 1 && BIO_socket_nbio(s, 1) == 1;
        udp_port = kvrl::bio::from_net16(BIO_ADDR_rawport(local));
        BIO_ADDR_free(a);
        BIO_ADDR_free(local);
        if (!bound || (bio = BIO_new_datagram(s, BIO_CLOSE_ON_FREE)) == nullptr) {
            if (s >= 0) {
                BIO_closesocket(s);
            }
            return false;
        }
        kvrl_quic_port_set_allow_incoming(port, server ? 1 : 0);
        return kvrl_quic_port_set_net_rbio(port, bio) == 1 && kvrl_quic_port_set_net_wbio(port, bio) == 1;
    }
    void tick() { (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(qeng), 0); }
    ~Side() {
        kvrl_quic_port_free(port);
        kvrl_quic_engine_free(qeng);
        BIO_free(bio);
        kvrl::sys::mutex_free(mutex);
    }
};

// Frees a channel (if any) with its TLS connection (first: its record layers belong
// to the channel) and, for an accepted one, the application's object.
inline void free_channel(QUIC_CHANNEL *ch) {
    if (ch == nullptr) {
        return;
    }
    SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
    SSL *user = sc != nullptr && ch->is_server ? sc->user_object : nullptr;
    SSL_release(ch->tls);
    ch->tls = nullptr;
    kvrl_quic_channel_free(ch);
    SSL_release(user);
}

}  // namespace kvrl_bench
