// The four QUIC method records and the slots through which the TLS API
// reaches QUIC: what a QUIC record refuses, what it shares with the TLS
// records, and how a record says which kind of QUIC object it makes.
#include "quic_obj_local.h"

#include "../ssl_ciph.h"
#include "../ssl_ctrl.h"
#include "../ssl_methods.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

// The key-derivation table of the QUIC records: QUIC derives its keys in
// its own transport, so every operation is refused.
SSL *object_of(SSL_CONNECTION *s) { return s != nullptr ? &s->base : nullptr; }
int ssl_undefined_setup_key_block(SSL_CONNECTION *s) { return ssl_undefined_function(object_of(s)); }
int ssl_undefined_generate_master_secret(SSL_CONNECTION *s, unsigned char *, const unsigned char *, size_t, size_t *) {
    return ssl_undefined_function(object_of(s));
}
int ssl_undefined_change_cipher_state(SSL_CONNECTION *s, int) { return ssl_undefined_function(object_of(s)); }
size_t ssl_undefined_final_finish_mac(SSL_CONNECTION *s, const char *, size_t, unsigned char *) {
    (void)ssl_undefined_function(object_of(s));
    // The slot's result is a length, so the refusal reads as zero MAC bytes and the helper's int
    // result is dropped.
    return 0;
}
int ssl_undefined_alert_code(int) { return ssl_undefined_function(nullptr); }
int ssl_undefined_export_keying_material(SSL_CONNECTION *s, unsigned char *, size_t, const char *, size_t,
                                         const unsigned char *, size_t, int) {
    return ssl_undefined_function(object_of(s));
}

// Fills both the start_message and the finish_message slot, whose signatures match, so a change
// here affects both ends of message construction.
int ssl_undefined_start_message(SSL_CONNECTION *s, KVRL_PKT_WRITER *, int) {
    return ssl_undefined_function(object_of(s));
}
int ssl_undefined_send_message(SSL_CONNECTION *s) { return ssl_undefined_function(object_of(s)); }

// One table serves all four records. The Finished labels are null with length 0, so no code may
// take label bytes from it.
constexpr SSL_ENC_METHOD kQuicEnc = {
    .derive_key_block = ssl_undefined_setup_key_block,
    .derive_master_secret = ssl_undefined_generate_master_secret,
    .install_direction_keys = ssl_undefined_change_cipher_state,
    .compute_finished_mac = ssl_undefined_final_finish_mac,
    .client_label = nullptr,
    .client_label_length = 0,
    .server_label = nullptr,
    .server_label_length = 0,
    .map_alert = ssl_undefined_alert_code,
    .export_keys = ssl_undefined_export_keying_material,
    .version_flags = 0,
    .start_message = ssl_undefined_start_message,
    .finish_message = ssl_undefined_start_message,
    .send_message = ssl_undefined_send_message,
};

// Shared by all four records, so the version cannot tell one from another; the predicates below
// compare addresses instead.
constexpr int32_t kQuicMethodVersion = 0xFFFFF;

// Builds a record at compile time. Only accept and connect depend on server: the slot of the
// opposite role refuses the call, so a client record cannot accept and a server record cannot
// connect. Slots set to nullptr have no fallback, so callers must test them or take the QUIC path
// before calling through them.
constexpr SSL_PROTOCOL_METHOD quic_record(bool server) {
    return SSL_PROTOCOL_METHOD{
        .version = kQuicMethodVersion,
        .flags = 0,
        .disable_option = 0,
        .new_connection = kvrl_quic_new,
        .free_connection = kvrl_quic_method_free,
        .reset_connection = kvrl_quic_reset,
        .init_connection = kvrl_quic_method_init,
        .clear_connection = nullptr,
        .deinit_connection = kvrl_quic_method_deinit,
        .accept = server ? kvrl_quic_method_accept : ssl_undefined_function,
        .connect = server ? ssl_undefined_function : kvrl_quic_method_connect,
        .read = kvrl_quic_method_read,
        .peek = kvrl_quic_method_peek,
        .write = kvrl_quic_method_write,
        .shutdown = nullptr,
        .renegotiate = nullptr,
        .renegotiate_check = kvrl_quic_method_renegotiate_check,
        .read_bytes = nullptr,
        .write_bytes = nullptr,
        .dispatch_alert = nullptr,
        .ctrl = kvrl_quic_ctrl,
        .ctx_ctrl = kvrl_quic_method_ctx_ctrl,
        .cipher_by_bytes = kvrl_quic_method_cipher_by_bytes,
        .cipher_to_bytes = nullptr,
        .pending = kvrl_quic_method_pending,
        .cipher_count = kvrl_quic_method_cipher_count,
        .cipher_by_index = kvrl_quic_method_cipher_at,
        .default_timeout = kvrl::ssl::tls1_default_session_timeout,
        .enc = &kQuicEnc,
        .version_query = ssl_undefined_void_function,
        .callback_ctrl = kvrl_quic_method_callback_ctrl,
        .ctx_callback_ctrl = kvrl_quic_method_ctx_callback_ctrl,
    };
}

// Three client records of identical content, told apart by identity, and
// the server record.
constexpr SSL_PROTOCOL_METHOD kQuicClient = quic_record(false);
// Needs its own object although its content equals kQuicClient's: quic_default_domain_flags
// singles out this address to pick the thread-assisted flags.
constexpr SSL_PROTOCOL_METHOD kQuicClient2 = quic_record(false);
constexpr SSL_PROTOCOL_METHOD kQuicClient3 = quic_record(false);
constexpr SSL_PROTOCOL_METHOD kQuicServer = quic_record(true);

}  // namespace

namespace kvrl::ssl {

// Compares addresses, so a copy of a record is not recognised. A further record must be added here
// and, for a client, in quic_client_record.
bool quic_method_record(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient || m == &kQuicClient2 || m == &kQuicClient3 || m == &kQuicServer;
}

bool quic_client_record(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient || m == &kQuicClient2 || m == &kQuicClient3;
}

// kQuicClient2 gets 0x2 | 0x4 | 0x8 = 0xE; every other pointer, a non-QUIC record included, gets
// 0x2 | 0x10 = 0x12. Both sets hold a blocking bit, which kvrl_quic_obj_blocking_possible
// requires.
uint64_t quic_default_domain_flags(const SSL_PROTOCOL_METHOD *m) {
    return m == &kQuicClient2 ? (kQuicDomainFlagMultiThread | kQuicDomainFlagThreadAssisted | kQuicDomainFlagBlocking)
                              : (kQuicDomainFlagMultiThread | kQuicDomainFlagLegacyBlocking);
}

bool quic_record_has_token_store(const SSL_PROTOCOL_METHOD *m) { return m == &kQuicClient; }

}  // namespace kvrl::ssl

extern "C" {

const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client(void) { return &kQuicClient; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client2(void) { return &kQuicClient2; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_client3(void) { return &kQuicClient3; }
const SSL_PROTOCOL_METHOD *KVRL_QUIC_method_server(void) { return &kQuicServer; }

int kvrl_quic_reset(SSL *s) {
    (void)s;
    kvrl_err_raise(ERR_LIB_SSL, ERR_R_UNSUPPORTED, __FILE__, __LINE__, "kvrl_quic_reset", nullptr);
    return 0;
}

int kvrl_quic_method_init(SSL *s) {
    (void)s;
    kvrl_err_raise(ERR_LIB_SSL, ERR_R_UNSUPPORTED, __FILE__, __LINE__, "kvrl_quic_clear", nullptr);
    return 0;
}

// Has nothing to undo, because kvrl_quic_method_init sets nothing up and always fails.
void kvrl_quic_method_deinit(SSL *) {}

// QUIC runs over TLS 1.3, which has no renegotiation, so the answer is 0 whatever the arguments.
int kvrl_quic_method_renegotiate_check(SSL *, int) { return 0; }

long kvrl_quic_method_ctx_ctrl(SSL_CTX *ctx, int cmd, long larg, void *parg) {
    return kvrl::ssl::ssl3_ctx_ctrl(ctx, cmd, larg, parg);
}

// Looks the code up among the TLS suites, then hides those without kSuiteQuic, so a known but
// unsuitable suite looks the same as an unknown one. The null test must precede the flag test.
const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_by_bytes(const unsigned char *code) {
    const SSL_CIPHER_SUITE *c = ssl3_cipher_by_code(code);
    return c != nullptr && (c->digest_and_flags & kvrl::ciph::kSuiteQuic) != 0 ? c : nullptr;
}

// Goes with kvrl_quic_method_cipher_at, which returns null for every index: a loop bounded by this
// count never asks for a suite. Change the two together.
int kvrl_quic_method_cipher_count(void) { return 0; }

const SSL_CIPHER_SUITE *kvrl_quic_method_cipher_at(unsigned) { return nullptr; }

long kvrl_quic_method_ctx_callback_ctrl(SSL_CTX *ctx, int cmd, SSL_GENERIC_CB fp) {
    return kvrl::ssl::ssl3_set_context_callback(ctx, cmd, fp);
}

}  // extern "C"
