// Our server in TLS 1.2 fed an arbitrary client flight: the ClientHello,
// then (in the same input, as a client sends it once our first flight has
// arrived) Certificate, ClientKeyExchange, CertificateVerify,
// ChangeCipherSpec and Finished, records and all.  The server offers every
// TLS 1.2 key exchange it has a key for (ECDHE-RSA, DHE-RSA, static RSA,
// PSK, ECDHE-PSK, DHE-PSK), so the client's suite picks which
// ClientKeyExchange is parsed; the first byte's low bit has the server ask
// for a client certificate (accepted whatever its chain), so that
// CertificateVerify is reached.  The randoms are fixed, so a run is
// repeatable.  Properties: nothing crashes or reads out of bounds, a failed
// handshake has an error queued, and no PSK is left behind after a failed
// ClientKeyExchange.
#include "fuzz/tls13_handshake.h"

#include <kovrel/x509.h>

#include "ssl/ssl_cert.h"

namespace {

unsigned int psk_for(SSL *, const char *identity, unsigned char *psk, unsigned int max_len) {
    // One identity is known; its key is 16 bytes.
    if (std::strcmp(identity, "kovrel-user") != 0 || max_len < 16) {
        return 0;
    }
    std::memset(psk, 0x6b, 16);
    return 16;
}

int accept_any(int, X509_STORE_CTX *) { return 1; }

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    using namespace tls13_fuzz;
    if (data.empty() || data.size() > kFuzzMaxInput) {
        return;
    }
    const TraceValues &t = kTraces[0];
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    SSL_CTX *ctx = libctx != nullptr ? SSL_CTX_new_ex(libctx, nullptr, TLS_server_role_method()) : nullptr;
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    // The example trace's certificate and its RSA key.
    const uint8_t *der = t.certificate + 4 + 1 + 3 + 3;
    X509 *cert = d2i_X509(nullptr, &der, long(t.certificate_len - 11));
    const uint8_t *key_der = k_server_key;
    EVP_PKEY *key = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &key_der, long(k_server_key_len), libctx, nullptr);
    const Bytes pub(64, 0x11), priv(64, 0x22);
    if (s != nullptr) {
        // The RSA key has 1,024 bits, below the default level's minimum.
        kvrl::ssl::own_cert(reinterpret_cast<SSL_CONNECTION *>(s))->security_level = 0;
    }
    const bool ready = s != nullptr && in != nullptr && out != nullptr && cert != nullptr && key != nullptr &&
                       SSL_use_certificate(s, cert) == 1 && SSL_use_PrivateKey(s, key) == 1 &&
                       SSL_set_cipher_list(s, "ALL") == 1 && fix_randomness(libctx, pub, priv);
    X509_free(cert);
    EVP_PKEY_release(key);
    if (!ready) {
        BIO_free(in);
        BIO_free(out);
        SSL_release(s);
        SSL_CTX_release(ctx);
        KVRL_LIB_CTX_free(libctx);
        return;
    }
    SSL_set_server_role(s);
    SSL_set_bio_pair(s, in, out);
    SSL_control(s, 123, TLS1_2_VERSION, nullptr);
    SSL_control(s, 124, TLS1_2_VERSION, nullptr);
    SSL_set_psk_server_callback_fn(s, psk_for);
    SSL_use_psk_identity_hint(s, "kovrel");
    if ((data[0] & 1) != 0) {
        SSL_set_peer_verify(s, SSL_VERIFY_PEER, accept_any);
    }
    ERR_clear_all();

    const std::span<const uint8_t> flight = data.subspan(1);
    if (!flight.empty()) {
        BIO_write(in, flight.data(), int(flight.size()));
    }
    int r = 0;
    for (int turn = 0; turn < 8; ++turn) {
        r = SSL_do_handshake(s);
        if (r == 1 || SSL_classify_result(s, r) != 2) {
            break;
        }
    }
    SSL_CONNECTION *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    if (kvrl_statem_has_failed(sc) != 0) {
        FUZZ_CHECK(ERR_peek_oldest_code() != 0);
        FUZZ_CHECK(sc->tls_state.psk_secret == nullptr && sc->tls_state.psk_secret_len == 0);
    }
    ERR_clear_all();
    SSL_release(s);
    SSL_CTX_release(ctx);
    KVRL_LIB_CTX_free(libctx);
}
