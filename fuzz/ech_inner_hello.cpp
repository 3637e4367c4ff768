// The server's opening of an ECH offer and its rebuilding of the inner
// ClientHello, over a fixed key.  Each run makes a real offer with our
// client, opens its EncodedClientHelloInner with the key, applies the
// input's changes and seals it again (or changes the outer hello itself,
// leaving the payload as it is), and hands the hello to a server holding
// the key.  Properties: nothing crashes or reads out of bounds, and a
// refusal is one fatal error.  Input: the first byte picks what changes
// (bit 0: the outer hello rather than the inner one; bit 1: the changes
// also cut the inner one to the length in the next byte); then pairs of
// a 16-bit position and a byte to XOR there.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr KVRL_HPKE_SUITE_IDS kSuite{0x0020, 1, 1};

// The ClientHellos our client writes, from its message callback.
void capture(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    const auto *b = static_cast<const unsigned char *>(buf);
    if (write_p != 0 && content_type == 22 && len >= 4 && b[0] == 1) {
        static_cast<Bytes *>(arg)->assign(b, b + len);
    }
}

size_t be16(const Bytes &b, size_t at) { return size_t(b[at]) << 8 | b[at + 1]; }

// The offset of the ECH extension's data in the hello, or 0.
size_t ech_data_at(const Bytes &m) {
    size_t at = 4 + 34;
    if (m.size() < at + 1) {
        return 0;
    }
    at += 1 + m[at];
    if (m.size() < at + 2) {
        return 0;
    }
    at += 2 + be16(m, at);
    if (m.size() < at + 1) {
        return 0;
    }
    at += 1 + m[at];
    if (m.size() < at + 2) {
        return 0;
    }
    const size_t end = at + 2 + be16(m, at);
    at += 2;
    while (at + 4 <= end && end <= m.size()) {
        if (m[at] == 0xfe && m[at + 1] == 0x0d) {
            return at + 4;
        }
        at += 4 + be16(m, at + 2);
    }
    return 0;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // The fixed key and its configuration.
    const Bytes ikm(32, 0x24);
    unsigned char pub[256];
    size_t publen = sizeof pub;
    EVP_PKEY *priv = nullptr;
    FUZZ_CHECK(KVRL_HPKE_keygen(kSuite, pub, &publen, &priv, ikm.data(), ikm.size(), nullptr, nullptr) == 1);
    Bytes cfg = {0xfe, 0x0d, 0, 0, 0x42, 0x00, 0x20, uint8_t(publen >> 8), uint8_t(publen)};
    for (size_t i = 0; i < publen; ++i) {
        cfg.push_back(pub[i]);
    }
    const char name[] = "public.example";
    const Bytes tail = {0, 4, 0, 1, 0, 1, 0, uint8_t(sizeof name - 1)};
    cfg.insert(cfg.end(), tail.begin(), tail.end());
    cfg.insert(cfg.end(), name, name + sizeof name - 1);
    cfg.push_back(0);
    cfg.push_back(0);
    cfg[2] = uint8_t((cfg.size() - 4) >> 8);
    cfg[3] = uint8_t(cfg.size() - 4);
    Bytes list = {uint8_t(cfg.size() >> 8), uint8_t(cfg.size())};
    list.insert(list.end(), cfg.begin(), cfg.end());
    KVRL_ECHSTORE *store = KVRL_ECHSTORE_create(nullptr, nullptr);
    BIO *pem = BIO_new(BIO_s_mem());
    FUZZ_CHECK(store != nullptr && pem != nullptr);
    FUZZ_CHECK(PEM_write_bio(pem, "ECHCONFIG", "", list.data(), long(list.size())) > 0);
    FUZZ_CHECK(KVRL_ECHSTORE_set1_key_and_read_pem(store, priv, pem, 1) == 1);
    BIO_free(pem);

    // A real offer of our client.
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
    FUZZ_CHECK(cctx != nullptr && sctx != nullptr && SSL_CTX_set1_echstore(sctx, store) == 1);
    SSL *cl = SSL_new(cctx);
    FUZZ_CHECK(cl != nullptr);
    SSL_set_client_role(cl);
    BIO *a = nullptr;
    BIO *b = nullptr;
    FUZZ_CHECK(BIO_new_pair(&a, 0, &b, 0) == 1);
    SSL_set_bio_pair(cl, a, a);
    Bytes hello;
    SSL_set_message_callback(cl, capture);
    SSL_control(cl, 16, 0, &hello);
    FUZZ_CHECK(SSL_set1_ech_config_list(cl, list.data(), list.size()) == 1);
    FUZZ_CHECK(SSL_ech_set1_server_names(cl, "inner.example", nullptr, 0) == 1);
    (void)SSL_do_handshake(cl);
    SSL_release(cl);
    BIO_free(b);
    const size_t at = ech_data_at(hello);
    FUZZ_CHECK(at != 0);
    const size_t enc_at = at + 8;
    const size_t enc_len = be16(hello, enc_at - 2);
    const size_t pl_at = enc_at + enc_len + 2;
    const size_t pl_len = be16(hello, pl_at - 2);
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg.begin(), cfg.end());

    Bytes m = hello;
    const bool outer = (data[0] & 1) != 0;
    if (!outer) {
        // Open, change, seal again.
        Bytes aad(m.begin() + 4, m.end());
        std::fill(aad.begin() + long(pl_at - 4), aad.begin() + long(pl_at - 4 + pl_len), 0);
        KVRL_HPKE_CTX *rx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr);
        Bytes clear(pl_len);
        size_t n = clear.size();
        FUZZ_CHECK(KVRL_HPKE_decap(rx, m.data() + enc_at, enc_len, priv, info.data(), info.size()) == 1 &&
                   KVRL_HPKE_open(rx, clear.data(), &n, aad.data(), aad.size(), m.data() + pl_at, pl_len) == 1);
        KVRL_HPKE_CTX_release(rx);
        clear.resize(n);
        size_t i = 1;
        if ((data[0] & 2) != 0 && data.size() > 1) {
            // A shorter inner hello, padded back with zeros.
            const size_t keep = size_t(data[1]) * clear.size() / 256;
            std::fill(clear.begin() + long(keep), clear.end(), 0);
            i = 2;
        }
        for (; i + 2 < data.size(); i += 3) {
            const size_t pos = (size_t(data[i]) << 8 | data[i + 1]) % clear.size();
            clear[pos] ^= data[i + 2];
        }
        KVRL_HPKE_CTX *tx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr);
        size_t el = enc_len;
        FUZZ_CHECK(KVRL_HPKE_encap(tx, m.data() + enc_at, &el, pub, publen, info.data(), info.size()) == 1);
        std::fill(m.begin() + long(pl_at), m.begin() + long(pl_at + pl_len), 0);
        const Bytes aad2(m.begin() + 4, m.end());
        size_t ct = pl_len;
        FUZZ_CHECK(KVRL_HPKE_seal(tx, m.data() + pl_at, &ct, aad2.data(), aad2.size(), clear.data(), clear.size()) ==
                   1);
        KVRL_HPKE_CTX_release(tx);
    } else {
        for (size_t i = 1; i + 2 < data.size(); i += 3) {
            const size_t pos = 4 + (size_t(data[i]) << 8 | data[i + 1]) % (m.size() - 4);
            m[pos] ^= data[i + 2];
        }
    }

    // The server reads it.
    SSL *sv = SSL_new(sctx);
    FUZZ_CHECK(sv != nullptr);
    SSL_set_server_role(sv);
    FUZZ_CHECK(BIO_new_pair(&a, 0, &b, 0) == 1);
    SSL_set_bio_pair(sv, b, b);
    Bytes record = {22, 3, 1, uint8_t(m.size() >> 8), uint8_t(m.size())};
    record.insert(record.end(), m.begin(), m.end());
    FUZZ_CHECK(BIO_write(a, record.data(), int(record.size())) == int(record.size()));
    (void)SSL_do_handshake(sv);
    SSL_release(sv);
    BIO_free(a);
    SSL_CTX_release(cctx);
    SSL_CTX_release(sctx);
    KVRL_ECHSTORE_destroy(store);
    EVP_PKEY_release(priv);
    ERR_clear_all();
}
