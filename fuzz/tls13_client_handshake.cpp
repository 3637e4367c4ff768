// Our TLS 1.3 client fed an arbitrary server flight after its ClientHello:
// the first byte picks the example trace whose randoms and key shares the
// client draws (and whose ClientHello it sends, see tls13_handshake.h), the
// rest is what the server sends, records and all.  Properties: nothing
// crashes or reads out of bounds, a failed handshake has an error queued,
// and a completed one received the server's valid Finished.
#include "fuzz/tls13_handshake.h"

void fuzz(std::span<const uint8_t> data) {
    using namespace tls13_fuzz;
    if (data.empty() || data.size() > kFuzzMaxInput) {
        return;
    }
    Run run;
    run.trace = &kTraces[data[0] % (sizeof kTraces / sizeof kTraces[0])];
    const TraceValues &t = *run.trace;
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    SSL_CTX *ctx = libctx != nullptr ? SSL_CTX_new_ex(libctx, nullptr, TLS_client_role_method()) : nullptr;
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    Bytes pub(t.client_random, t.client_random + 32);
    pub.insert(pub.end(), t.session_id, t.session_id + t.session_id_len);
    Bytes priv(t.client_x25519, t.client_x25519 + 32);
    if (t.client_p256_len > 0) {
        const Bytes p256 = p256_draw_for(t.client_p256, t.client_p256_len);
        priv.insert(priv.end(), p256.begin(), p256.end());
    }
    if (s == nullptr || in == nullptr || out == nullptr || !fix_randomness(libctx, pub, priv)) {
        BIO_free(in);
        BIO_free(out);
        SSL_release(s);
        SSL_CTX_release(ctx);
        KVRL_LIB_CTX_free(libctx);
        return;
    }
    SSL_set_client_role(s);
    SSL_set_bio_pair(s, in, out);
    SSL_set_extra_data(s, 0, &run);
    SSL_CTX_set_key_log_callback(ctx, on_key_log);
    SSL_set_message_callback(s, on_message);
    SSL_control(s, 123, TLS1_3_VERSION, nullptr);
    SSL_control(s, 124, TLS1_3_VERSION, nullptr);
    SSL_control(s, 55, 0, const_cast<char *>("server"));
    SSL_control(s, 92, 0, const_cast<char *>("x25519:P-256:P-384"));
    SSL_set_peer_verify(s, SSL_VERIFY_NONE, nullptr);
    if (t.compat) {
        SSL_add_option_bits(s, SSL_OPTION_MIDDLEBOX_COMPAT);
    } else {
        SSL_remove_option_bits(s, SSL_OPTION_MIDDLEBOX_COMPAT);
    }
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
    check_peer_finished(s, libctx, run, false);
    ERR_clear_all();
    SSL_release(s);
    SSL_CTX_release(ctx);
    KVRL_LIB_CTX_free(libctx);
}
