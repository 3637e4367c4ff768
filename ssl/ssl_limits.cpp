// The number of TLS 1.3 tickets a server sends after a handshake, and the
// block sizes that records are padded to, on contexts and connections.
#include "ssl_local.h"

namespace {

using kvrl::ssl::connection_of;

// The largest record plaintext: a block above it could never be filled.
constexpr size_t kMaxBlock = 16384;

// Stores one block size: 1 means no padding and is kept as 0.
template <typename T>
bool store_block(size_t n, T *slot) {
    if (n > kMaxBlock) {
        return false;
    }
    *slot = n == 1 ? 0 : static_cast<T>(n);
    return true;
}

// QUIC protects its packets itself: record padding would never be used,
// so only "no padding" is accepted there.
// The context keeps its sizes as size_t, a connection's front end as uint32_t.
template <typename T>
int set_blocks(bool quic, size_t block, size_t hs_block, T *block_slot, T *hs_slot) {
    if (quic && (block > 1 || hs_block > 1)) {
        return 0;
    }
    return store_block(block, block_slot) && store_block(hs_block, hs_slot) ? 1 : 0;
}

}  // namespace

extern "C" {

int SSL_CTX_set_ticket_count(SSL_CTX *ctx, size_t count) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->num_tickets = count;
    return 1;
}

size_t SSL_CTX_get_ticket_count(const SSL_CTX *ctx) { return ctx != nullptr ? ctx->num_tickets : 0; }

int SSL_set_ticket_count(SSL *s, size_t count) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    sc->num_tickets = count;
    return 1;
}

size_t SSL_get_ticket_count(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->num_tickets : 0;
}

int SSL_CTX_set_padding_blocks(SSL_CTX *ctx, size_t block_size, size_t hs_block_size) {
    if (ctx == nullptr) {
        return 0;
    }
    return set_blocks(kvrl::ssl::is_quic_method(ctx->method), block_size, hs_block_size, &ctx->block_padding,
                      &ctx->hs_padding);
}

int SSL_set_padding_blocks(SSL *s, size_t block_size, size_t hs_block_size) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    return set_blocks((s->type & kvrl::ssl::kind_quic_bit) != 0, block_size, hs_block_size,
                      &sc->record_front.block_padding, &sc->record_front.hs_padding);
}

}  // extern "C"
