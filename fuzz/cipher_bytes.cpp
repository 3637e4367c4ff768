// A received cipher-suite vector: the parser keeps the known suites and
// the signalling suites in byte order, refuses with its reason and alert,
// and what the ClientHello writer makes of the known suites parses back to
// the same list.
#include "fuzz/fuzz.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>

#include "internal/mem.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"

#include <algorithm>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 0x10000) {
        return;
    }
    // The codes are looked up by a TLS connection's method: in the tables.
    SSL tls{};
    tls.method = TLS_generic_method();
    KOVREL_SK *suites = nullptr;
    KOVREL_SK *scsv = nullptr;
    int alert = 0;
    ERR_clear_all();
    const int ok = kvrl_bytes_to_cipher_list(&tls, kvrl::PacketReader(data), &suites, &scsv, &alert);
    const int reason = int(ERR_peek_newest_code() & ERR_REASON_MASK);
    uint8_t *raw = nullptr;
    size_t raw_len = 0;
    int cache_alert = 0;
    const int cached = ssl_cache_cipherlist(&raw, &raw_len, kvrl::PacketReader(data), &cache_alert);
    FUZZ_CHECK(cached == ok);
    if (!ok) {
        FUZZ_CHECK(suites == nullptr && scsv == nullptr);
        if (data.empty()) {
            FUZZ_CHECK(reason == SSL_R_NO_CIPHERS_SPECIFIED && alert == 47 && cache_alert == 50);
        } else {
            FUZZ_CHECK(reason == SSL_R_ERROR_IN_RECEIVED_CIPHER_LIST && alert == 50 && cache_alert == 50);
        }
        return;
    }
    FUZZ_CHECK(raw_len == data.size() && std::equal(data.begin(), data.end(), raw));
    KOVREL_free(raw);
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

    kvrl::ciph::ClientSuiteParams p;
    p.max_enabled_version = 0x0304;
    p.renegotiating = true;
    BUF_MEM *buf = BUF_MEM_create();
    kvrl::PacketWriter w;
    size_t written = 0;
    if (buf != nullptr && w.init_buffer(buf) && KOVREL_sk_count(suites) > 0 &&
        ssl_cipher_list_to_bytes(p, suites, w.raw(), nullptr) == 1 && (written = w.total(), w.finish())) {
        KOVREL_SK *again = nullptr;
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(buf->data);
        FUZZ_CHECK(kvrl_bytes_to_cipher_list(&tls, kvrl::PacketReader(bytes, written), &again, nullptr, nullptr) == 1);
        const int n = KOVREL_sk_count(suites);
        const int limit = n < 0x7FFF ? n : 0x7FFF;
        FUZZ_CHECK(KOVREL_sk_count(again) == limit);
        for (int i = 0; i < limit; ++i) {
            FUZZ_CHECK(ssl_suite_at(again, i) == ssl_suite_at(suites, i));
        }
        KOVREL_sk_release(again);
    }
    w.discard();
    BUF_MEM_release(buf);
    KOVREL_sk_release(suites);
    KOVREL_sk_release(scsv);
}
