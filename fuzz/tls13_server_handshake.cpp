// Our TLS 1.3 server fed an arbitrary client flight: the first byte picks
// the example trace whose randoms and key shares the server draws, whose
// certificate and key it serves and whose EncryptedExtensions it sends
// (see tls13_handshake.h; the trace's server sends one ticket in the first
// trace, none in the others); the rest is what the client sends, records
// and all.  Properties: nothing crashes or reads out of bounds, a failed
// handshake has an error queued, and a completed one received the client's
// valid Finished.  Every PSK identity the client offers names an external
// PSK (the resumption PSK of the example traces' resumed handshake), so
// that identities, binders and the early-data decision are fuzzed too.
#include "fuzz/tls13_handshake.h"

#include <kovrel/x509.h>

#include "ssl/ssl_cert.h"

namespace {

int find_psk(SSL *s, const unsigned char *, size_t, SSL_SESSION **sess) {
    static const uint8_t kPsk[32] = {0xca, 0xe5, 0xce, 0x63, 0xca, 0x4b, 0x2a, 0x73, 0x33, 0xa7, 0xce,
                                     0xf4, 0x43, 0x51, 0xee, 0xa4, 0xb6, 0xa0, 0xb6, 0xda, 0xbf, 0xe5,
                                     0x2e, 0x8f, 0xa8, 0x82, 0x8c, 0x57, 0x60, 0x2b, 0x80, 0x7c};
    static const unsigned char kAes128GcmSha256[2] = {0x13, 0x01};
    SSL_SESSION *ss = SSL_SESSION_create();
    const SSL_CIPHER_SUITE *suite = ssl_method_cipher_by_bytes(s, kAes128GcmSha256);
    if (ss == nullptr || suite == nullptr || SSL_SESSION_store_master_key(ss, kPsk, sizeof kPsk) != 1 ||
        SSL_SESSION_store_cipher(ss, suite) != 1 || SSL_SESSION_store_version(ss, TLS1_3_VERSION) != 1 ||
        SSL_SESSION_store_max_early_data(ss, 16384) != 1) {
        SSL_SESSION_release(ss);
        return 0;
    }
    *sess = ss;
    return 1;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    using namespace tls13_fuzz;
    if (data.empty() || data.size() > kFuzzMaxInput) {
        return;
    }
    Run run;
    const size_t which = data[0] % (sizeof kTraces / sizeof kTraces[0]);
    run.trace = &kTraces[which];
    const TraceValues &t = *run.trace;
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    SSL_CTX *ctx = libctx != nullptr ? SSL_CTX_new_ex(libctx, nullptr, TLS_server_role_method()) : nullptr;
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    // The certificate as the trace's Certificate message carries it: after
    // the header, the empty context and the two lengths.
    const uint8_t *der = t.certificate + 4 + 1 + 3 + 3;
    X509 *cert = d2i_X509(nullptr, &der, long(t.certificate_len - 11));
    const uint8_t *key_der = k_server_key;
    EVP_PKEY *key = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &key_der, long(k_server_key_len), libctx, nullptr);
    Bytes pub(t.server_random, t.server_random + 32);
    if (t.hello_retry_len > 0) {
        // A random is drawn for the HelloRetryRequest too, then the
        // ServerHello's.
        pub.insert(pub.end(), t.server_random, t.server_random + 32);
    }
    Bytes priv;
    if (t.server_p256_len > 0) {
        priv = p256_draw_for(t.server_p256, t.server_p256_len);
    } else {
        priv.assign(t.server_x25519, t.server_x25519 + t.server_x25519_len);
    }
    if (s != nullptr) {
        // The trace's RSA key has 1,024 bits, below the default level's
        // minimum.
        kvrl::ssl::own_cert(reinterpret_cast<SSL_CONNECTION *>(s))->security_level = 0;
        reinterpret_cast<SSL_CONNECTION *>(s)->num_tickets = which == 0 ? 1 : 0;
    }
    const bool ready = s != nullptr && in != nullptr && out != nullptr && cert != nullptr && key != nullptr &&
                       SSL_use_certificate(s, cert) == 1 && SSL_use_PrivateKey(s, key) == 1 &&
                       fix_randomness(libctx, pub, priv);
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
    SSL_set_extra_data(s, 0, &run);
    SSL_CTX_set_key_log_callback(ctx, on_key_log);
    SSL_set_message_callback(s, on_message);
    SSL_control(s, 123, TLS1_3_VERSION, nullptr);
    SSL_control(s, 124, TLS1_3_VERSION, nullptr);
    // The retry trace's server asks for a P-256 share.
    SSL_control(s, 92, 0, const_cast<char *>(t.server_p256_len > 0 ? "P-256" : "x25519:P-256:P-384"));
    if (t.compat) {
        SSL_add_option_bits(s, SSL_OPTION_MIDDLEBOX_COMPAT);
    } else {
        SSL_remove_option_bits(s, SSL_OPTION_MIDDLEBOX_COMPAT);
    }
    SSL_set_psk_find_session_fn(s, find_psk);
    SSL_set_early_data_limit(s, 16384);
    kvrl_statem_set_mutator(s, hook, nullptr, &run);
    ERR_clear_all();

    const std::span<const uint8_t> flight = data.subspan(1);
    if (!flight.empty()) {
        BIO_write(in, flight.data(), int(flight.size()));
    }
    drive(s);
    if (kvrl_statem_has_failed(reinterpret_cast<SSL_CONNECTION *>(s)) != 0) {
        FUZZ_CHECK(ERR_peek_oldest_code() != 0);
    }
    check_peer_finished(s, libctx, run, true);
    ERR_clear_all();
    SSL_release(s);
    SSL_CTX_release(ctx);
    KVRL_LIB_CTX_free(libctx);
}
