// Whole QUIC handshakes between our client channel and our server port,
// below the API, each on an engine of its own, over loopback UDP with
// datagram BIOs.  The client verifies the server's chain against its root.
// An iteration makes a client channel, ticks both engines until both ends
// completed the handshake, and frees both channels.  Certificates:
// test/vectors/tls_bench (certtool).
//
//   QuicHandshake/ours/<group>_<certificate>
#include "bench/support.h"

#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_port.h"

#include "platform/host/exec.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/vossik.h>

#include "internal/bio.h"
#include "ssl/ssl_local.h"

#include <string>
#include <vector>

namespace {

std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

struct Shape {
    const char *name;
    const char *cert;   // file stem in tls_bench
    const char *group;  // our group list
};
constexpr Shape kShapes[] = {
    {"x25519_p256", "p256", "X25519"},
    {"x25519_rsa2048", "rsa2048", "X25519"},
};

constexpr unsigned char kAlpn[] = {2, 'h', '3'};

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

SSL *new_user(QUIC_CHANNEL *, void *arg) { return SSL_new(static_cast<SSL_CTX *>(arg)); }

BIO_ADDR *loopback(uint16_t port) {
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

// Frees a channel with its TLS connection (first: its record layers belong
// to the channel) and, for an accepted one, the application's object.
void free_channel(QUIC_CHANNEL *ch) {
    SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
    SSL *user = sc != nullptr && ch->is_server ? sc->user_ssl : nullptr;
    SSL_release(ch->tls);
    ch->tls = nullptr;
    kvrl_quic_channel_free(ch);
    SSL_release(user);
}

void handshakes(benchmark::State &state, Shape shape) {
    if (!kvrl_bench::sockets_ready()) {
        state.SkipWithError("no socket library");
        return;
    }
    SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    const std::string stem = shape.cert;
    bool ok = sctx != nullptr && cctx != nullptr &&
              SSL_CTX_use_certificate_file(sctx, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_use_PrivateKey_file(sctx, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_load_verify_file_path(cctx, vector_of(stem + "_root.pem").c_str()) == 1 &&
              SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn) == 0;
    for (SSL_CTX *c : {sctx, cctx}) {
        ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>(shape.group)) == 1;
    }
    if (ok) {
        SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
        SSL_CTX_add_option_bits(sctx, SSL_OPTION_NO_TICKET);
        SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
    }
    {
        Side server, client;
        ok = ok && server.open(sctx, true) && client.open(cctx, false);
        BIO_ADDR *to = loopback(server.udp_port);
        for (auto _ : state) {
            if (!ok) {
                state.SkipWithError("set-up failed");
                break;
            }
            SSL *tls = SSL_new(cctx);
            QUIC_CHANNEL *cch = tls != nullptr ? kvrl_quic_port_create_outgoing(client.port, tls) : nullptr;
            if (cch == nullptr || kvrl_quic_channel_set_peer_addr(cch, to) != 1 || kvrl_quic_channel_begin(cch) != 1) {
                state.SkipWithError("connect failed");
                break;
            }
            QUIC_CHANNEL *sch = nullptr;
            for (int i = 0; i < 100000; ++i) {
                client.tick();
                server.tick();
                if (sch == nullptr) {
                    sch = kvrl_quic_port_pop_incoming(server.port);
                }
                if (sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
                    kvrl_quic_channel_is_handshake_complete(sch)) {
                    break;
                }
            }
            const bool done = sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
                              kvrl_quic_channel_is_handshake_complete(sch);
            free_channel(cch);
            if (sch != nullptr) {
                free_channel(sch);
            }
            if (!done) {
                state.SkipWithError("handshake did not complete");
                break;
            }
        }
        BIO_ADDR_free(to);
    }
    ERR_clear_all();
    SSL_CTX_release(sctx);
    SSL_CTX_release(cctx);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void register_all() {
    for (const Shape &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("QuicHandshake/ours/") + s.name).c_str(), handshakes, s)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
