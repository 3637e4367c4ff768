// A received cipher-suite vector: the parser keeps the known suites and
// the signalling suites in byte order, refuses with its reason and alert,
// and what the ClientHello writer makes of the known suites parses back to
// the same list.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/mem.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_choose.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"

#include <algorithm>
#include <vector>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 0x10000) {
        return;
    }
    // The codes are looked up by a TLS connection's method: in the tables.
    // One connection parses as the handshake does, another keeps the copy.
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    SSL *parser = ctx != nullptr ? SSL_new(ctx) : nullptr;
    SSL *keeper = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (parser == nullptr || keeper == nullptr) {
        SSL_release(parser);
        SSL_release(keeper);
        SSL_CTX_release(ctx);
        return;
    }
    // A refusal sends its alert: memory BIOs take it.
    for (SSL *s : {parser, keeper}) {
        BIO *b = BIO_new(BIO_s_mem());
        if (b == nullptr) {
            SSL_release(parser);
            SSL_release(keeper);
            SSL_CTX_release(ctx);
            return;
        }
        SSL_set_bio_pair(s, b, b);
    }
    auto *tls = reinterpret_cast<SSL_CONNECTION *>(parser);
    auto *kept = reinterpret_cast<SSL_CONNECTION *>(keeper);
    KOVREL_SK *suites = nullptr;
    KOVREL_SK *scsv = nullptr;
    ERR_clear_all();
    KVRL_PKT_READER r{data.data(), data.data(), data.size()};
    const int ok = kvrl_bytes_to_cipher_list(tls, &r, &suites, &scsv, 1);
    const int reason = int(ERR_peek_newest_code() & ERR_REASON_MASK);
    KVRL_PKT_READER c{data.data(), data.data(), data.size()};
    const int cached = ssl_cache_cipherlist(kept, &c);
    FUZZ_CHECK(cached == ok);
    const auto done = [&] {
        SSL_release(parser);
        SSL_release(keeper);
        SSL_CTX_release(ctx);
        ERR_clear_all();
    };
    if (!ok) {
        FUZZ_CHECK(suites == nullptr && scsv == nullptr);
        if (data.empty()) {
            FUZZ_CHECK(reason == SSL_R_NO_CIPHERS_SPECIFIED && tls->kex.fatal_alert == 47 &&
                       kept->kex.fatal_alert == 50);
        } else {
            FUZZ_CHECK(reason == SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST && tls->kex.fatal_alert == 50 &&
                       kept->kex.fatal_alert == 50);
        }
        done();
        return;
    }
    FUZZ_CHECK(kept->tls_state.client_hello_suites_len == data.size() &&
               std::equal(data.begin(), data.end(), kept->tls_state.client_hello_suites));
    FUZZ_CHECK(size_t(KOVREL_sk_count(suites) + KOVREL_sk_count(scsv)) <= data.size() / 2);
    // Every kept suite is the one its code names, in the order of the bytes.
    int next = 0;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        const SSL_CIPHER_SUITE *c = ssl3_cipher_by_code(&data[i]);
        if (c != nullptr && c->valid != 0) {
            FUZZ_CHECK(next < KOVREL_sk_count(suites) && ssl_suite_at(suites, next) == c);
            ++next;
        }
    }
    FUZZ_CHECK(next == KOVREL_sk_count(suites));
    for (int i = 0; i < KOVREL_sk_count(scsv); ++i) {
        FUZZ_CHECK(ssl_suite_at(scsv, i)->valid == 0);
    }

    // A renegotiating client writes the suites it could use, in order.
    SSL *writer = SSL_new(ctx);
    SSL_CONNECTION *wc = writer != nullptr ? reinterpret_cast<SSL_CONNECTION *>(writer) : nullptr;
    if (wc != nullptr) {
        wc->tls_state.own_finished_value_len = wc->tls_state.peer_finished_value_len = 12;
    }
    BUF_MEM *buf = BUF_MEM_create();
    kvrl::PacketWriter w;
    size_t written = 0;
    if (wc != nullptr && buf != nullptr && w.init_buffer(buf) && KOVREL_sk_count(suites) > 0 &&
        ssl_cipher_list_to_bytes(wc, suites, w.raw()) == 1 && (written = w.total(), w.finish())) {
        std::vector<const SSL_CIPHER_SUITE *> usable;
        for (int i = 0; i < KOVREL_sk_count(suites); ++i) {
            const SSL_CIPHER_SUITE *c = ssl_suite_at(suites, i);
            if (kvrl::ssl::ssl_cipher_is_disabled(wc, c, kvrl::ssl::secop_cipher_supported) == 0) {
                usable.push_back(c);
            }
        }
        KOVREL_SK *again = nullptr;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(buf->data);
        KVRL_PKT_READER back{bytes, bytes, written};
        FUZZ_CHECK(kvrl_bytes_to_cipher_list(tls, &back, &again, nullptr, 0) == 1);
        const size_t limit = usable.size() < 0x7FFF ? usable.size() : 0x7FFF;
        FUZZ_CHECK(size_t(KOVREL_sk_count(again)) == limit);
        for (size_t i = 0; i < limit; ++i) {
            FUZZ_CHECK(ssl_suite_at(again, int(i)) == usable[i]);
        }
        KOVREL_sk_release(again);
    }
    SSL_release(writer);
    w.discard();
    BUF_MEM_release(buf);
    KOVREL_sk_release(suites);
    KOVREL_sk_release(scsv);
    done();
}
