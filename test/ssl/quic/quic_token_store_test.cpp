// The address-token store: per-address replacement, references that
// outlive replacement, refused inputs, and concurrent use of one store.
#include "ssl/quic/quic_token_store.h"

#include "ssl/ssl_local.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/bio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The caller owns the result and must pass it to BIO_ADDR_free. The port is given in host order
// and converted here. The check is an EXPECT because gtest's ASSERT macros work only in functions
// returning void.
BIO_ADDR *ipv4(uint8_t last, uint16_t port) {
    const uint8_t ip[4] = {192, 0, 2, last};
    BIO_ADDR *a = BIO_ADDR_new();
    EXPECT_EQ(1, BIO_ADDR_set_raw(a, BIO_AF_INET, ip, 4, kvrl::bio::to_net16(port)));
    return a;
}

// Copies by token_len rather than up to a terminator, so zero bytes are kept and the string stays
// valid once the token is released.
std::string text(const QUIC_PEER_TOKEN *t) {
    return std::string(reinterpret_cast<const char *>(t->token), t->token_len);
}

// Borrows the string's buffer: the pointer is good only while s lives unchanged, so callers keep s
// in a variable across the put.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

class QuicTokenStore : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        // A new context has no store, so the assignment below overwrites nothing that would leak.
        ASSERT_EQ(nullptr, ctx_->token_store);
        ctx_->token_store = kvrl_quic_token_store_new();
        ASSERT_NE(nullptr, ctx_->token_store);
    }
    void TearDown() override {
        // The store is freed while the context still exists, and the pointer is cleared before the
        // context is released: a context releases the store it still points to, which would free
        // it twice. A test that already freed the store leaves null here, which the free accepts.
        kvrl_quic_token_store_free(ctx_->token_store);
        ctx_->token_store = nullptr;
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }

    // The token kept for addr, or "<none>".
    std::string get(const BIO_ADDR *addr) {
        QUIC_PEER_TOKEN *t = nullptr;
        if (kvrl_quic_peer_token_get(ctx_, addr, &t) != 1) {
            // A failed get must leave the output pointer as it was, so there is nothing to release
            // on this path.
            EXPECT_EQ(nullptr, t);
            return "<none>";
        }
        // The bytes are copied first because the release gives up the reference that get handed
        // out.
        std::string s = text(t);
        kvrl_quic_peer_token_release(t);
        return s;
    }

    SSL_CTX *ctx_ = nullptr;
};

TEST_F(QuicTokenStore, SecondTokenForAnAddressReplacesTheFirst) {
    BIO_ADDR *server = ipv4(1, 4433);
    BIO_ADDR *other_port = ipv4(1, 4434);
    BIO_ADDR *other_host = ipv4(2, 4433);
    const std::string first = "first token", second = "second";
    ASSERT_EQ(1, kvrl_quic_peer_token_put(ctx_, server, bytes(first), first.size()));
    EXPECT_EQ(first, get(server));
    ASSERT_EQ(1, kvrl_quic_peer_token_put(ctx_, server, bytes(second), second.size()));
    EXPECT_EQ(second, get(server));
    // Same host, other port; other host, same port: nothing.
    EXPECT_EQ("<none>", get(other_port));
    EXPECT_EQ("<none>", get(other_host));
    ASSERT_EQ(1, kvrl_quic_peer_token_put(ctx_, other_port, bytes(first), first.size()));
    EXPECT_EQ(first, get(other_port));
    // Adding an entry for the second port must leave the first port's entry alone.
    EXPECT_EQ(second, get(server));
    BIO_ADDR_free(server);
    BIO_ADDR_free(other_port);
    BIO_ADDR_free(other_host);
}

TEST_F(QuicTokenStore, HeldTokenOutlivesItsReplacementAndTheStore) {
    BIO_ADDR *server = ipv4(1, 443);
    const std::string old_token = "old", new_token = "new";
    ASSERT_EQ(1, kvrl_quic_peer_token_put(ctx_, server, bytes(old_token), old_token.size()));
    QUIC_PEER_TOKEN *held = nullptr;
    ASSERT_EQ(1, kvrl_quic_peer_token_get(ctx_, server, &held));
    ASSERT_EQ(1, kvrl_quic_peer_token_put(ctx_, server, bytes(new_token), new_token.size()));
    // The store now maps the address to the new token; only the held reference keeps these old
    // bytes readable.
    EXPECT_EQ(old_token, text(held));
    QUIC_PEER_TOKEN *current = nullptr;
    ASSERT_EQ(1, kvrl_quic_peer_token_get(ctx_, server, &current));
    // The store goes while both are held (the sanitizer sees a use after
    // free or a leak).
    kvrl_quic_token_store_free(ctx_->token_store);
    // Cleared so that TearDown does not free the same store again.
    ctx_->token_store = nullptr;
    EXPECT_EQ(new_token, text(current));
    kvrl_quic_peer_token_release(current);
    kvrl_quic_peer_token_release(held);
    kvrl_quic_peer_token_release(nullptr);
    BIO_ADDR_free(server);
}

TEST_F(QuicTokenStore, RefusedInputs) {
    BIO_ADDR *server = ipv4(1, 443);
    BIO_ADDR *unset = BIO_ADDR_new();  // no raw address
    const uint8_t tok[3] = {1, 2, 3};
    QUIC_PEER_TOKEN *t = nullptr;
    struct Case {
        const char *name;
        SSL_CTX *ctx;
        const BIO_ADDR *addr;
        const uint8_t *token;
        size_t len;
    };
    // Each row spoils one argument and keeps the others valid, so a refusal can only come from
    // that argument.
    const Case cases[] = {
        {"null token with a length", ctx_, server, nullptr, 3},
        {"token without a length", ctx_, server, tok, 0},
        {"address without raw form", ctx_, unset, tok, 3},
        {"no context", nullptr, server, tok, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(0, kvrl_quic_peer_token_put(c.ctx, c.addr, c.token, c.len));
    }
    // Two rows used this address with the real context; a token kept despite the 0 result would
    // show up here.
    EXPECT_EQ("<none>", get(server));
    EXPECT_EQ(0, kvrl_quic_peer_token_get(ctx_, unset, &t));
    EXPECT_EQ(0, kvrl_quic_peer_token_get(ctx_, server, nullptr));
    // A context without a store keeps nothing.
    SSL_CTX *bare = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, bare);
    EXPECT_EQ(0, kvrl_quic_peer_token_put(bare, server, tok, 3));
    EXPECT_EQ(0, kvrl_quic_peer_token_get(bare, server, &t));
    // Still null after the failed gets that were given its address.
    EXPECT_EQ(nullptr, t);
    SSL_CTX_release(bare);
    BIO_ADDR_free(unset);
    BIO_ADDR_free(server);
}

TEST_F(QuicTokenStore, ContextReleasesItsStoreWithItsTokens) {
    // Leak checking shows a store (or token) the context forgot.
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    // A separate context is needed because TearDown detaches the store of ctx_ before releasing
    // it; this one is released with its store attached.
    ASSERT_NE(nullptr, ctx);
    ctx->token_store = kvrl_quic_token_store_new();
    ASSERT_NE(nullptr, ctx->token_store);
    BIO_ADDR *server = ipv4(1, 443);
    const uint8_t tok[3] = {1, 2, 3};
    EXPECT_EQ(1, kvrl_quic_peer_token_put(ctx, server, tok, 3));
    QUIC_PEER_TOKEN *held = nullptr;
    ASSERT_EQ(1, kvrl_quic_peer_token_get(ctx, server, &held));
    SSL_CTX_release(ctx);
    EXPECT_EQ(3u, held->token_len);  // a held token outlives the context
    kvrl_quic_peer_token_release(held);
    BIO_ADDR_free(server);
}

TEST_F(QuicTokenStore, StoreReferencesCountDown) {
    // The store lives until its last holder drops it.
    QUIC_TOKEN_STORE *s = kvrl_quic_token_store_new();
    ASSERT_NE(nullptr, s);
    // A new store starts with one reference, so this single call ends it.
    kvrl_quic_token_store_free(s);
    kvrl_quic_token_store_free(nullptr);
}

// Connections of one context on several threads put and get tokens for
// the same few addresses: each get sees a whole token that some thread
// put, and nothing is lost or freed twice (tsan and the sanitizer check).
using QuicTokenStoreConcurrency = QuicTokenStore;

TEST_F(QuicTokenStoreConcurrency, PutAndGetFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    // Workers only count failures here; the main thread checks the total after joining them.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while workers run; bad can be
        // captured by reference because it outlives the joins.
        threads.emplace_back([this, t, &bad] {
            kvrl_test::Opener::Install in(opener_);
            for (int i = 0; i < kRounds; ++i) {
                // i % 3 gives three addresses shared by four threads, so puts and gets collide on
                // the same entries.
                BIO_ADDR *addr = ipv4(static_cast<uint8_t>(i % 3), 443);
                // Every token is 16 copies of one letter.
                const std::string tok(16, static_cast<char>('a' + (t * kRounds + i) % 26));
                // The letter depends on thread and round: in round 0 threads 0 to 3 use a, k, u
                // and e (offsets 0, 400, 800 and 1200 modulo 26), so threads in the same round put
                // different tokens for the same address.
                if (kvrl_quic_peer_token_put(ctx_, addr, bytes(tok), tok.size()) != 1) {
                    bad.fetch_add(1);
                }
                QUIC_PEER_TOKEN *got = nullptr;
                // Must succeed, since this thread has just put a token for the address and nothing
                // removes one. Another thread may have replaced it, so the result is not compared
                // with tok.
                if (kvrl_quic_peer_token_get(ctx_, addr, &got) != 1) {
                    bad.fetch_add(1);
                } else {
                    const std::string s = text(got);
                    // Detects a torn token: eight a's followed by eight k's have the right size,
                    // but the search stops at index 8 instead of returning npos.
                    if (s.size() != 16 || s.find_first_not_of(s[0]) != std::string::npos) {
                        bad.fetch_add(1);
                    }
                    kvrl_quic_peer_token_release(got);
                }
                BIO_ADDR_free(addr);
            }
        });
    }
    // Joining comes before reading the count and before TearDown frees the store the workers use;
    // destroying a thread that is still joinable would also end the process.
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(0, bad.load());
}

}  // namespace
