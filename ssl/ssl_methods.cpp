// The protocol method records and the encryption method tables.
#include "ssl_methods.h"

#include "d1_lib.h"
#include "ssl_ciph.h"
#include "ssl_ctrl.h"
#include "ssl_kex.h"
#include "statem/statem_dtls.h"
#include "statem/statem_local.h"

#include <kovrel/err.h>

#include "internal/err.h"

#include <iterator>

namespace {

using kvrl::ssl::connection_of;

constexpr char kClientFinished[] = "client finished";
constexpr char kServerFinished[] = "server finished";

constexpr SSL_ENC_METHOD enc_table(uint32_t flags, bool tls13 = false) {
    return SSL_ENC_METHOD{
        .derive_key_block = tls13 ? tls13_select_record_algorithms : tls1_setup_key_block,
        .derive_master_secret = tls13 ? tls13_generate_master_secret : tls1_derive_master_secret,
        .install_direction_keys = tls13 ? tls13_change_cipher_state : tls1_change_cipher_state,
        .compute_finished_mac = tls13 ? tls13_final_finish_mac : tls1_compute_finished_mac,
        .client_label = kClientFinished,
        .client_label_length = sizeof kClientFinished - 1,
        .server_label = kServerFinished,
        .server_label_length = sizeof kServerFinished - 1,
        .map_alert = tls13 ? tls13_map_alert_code : tls1_map_alert_code,
        .export_keys = tls13 ? tls13_keying_material_export : tls1_export_keying_material,
        .version_flags = flags,
        .start_message =
            (flags & kvrl::ssl::enc_flag_dtls) != 0 ? dtls1_start_handshake_header : ssl3_start_handshake_header,
        .finish_message =
            (flags & kvrl::ssl::enc_flag_dtls) != 0 ? dtls1_finish_message_packet : tls_finish_message_packet,
        .send_message =
            (flags & kvrl::ssl::enc_flag_dtls) != 0 ? dtls1_write_pending_handshake : ssl3_write_pending_handshake,
    };
}

using kvrl::ssl::enc_flag_dtls;
using kvrl::ssl::enc_flag_sha256_prf;
using kvrl::ssl::enc_flag_sigalgs;
using kvrl::ssl::enc_flag_tls12_suites;

constexpr SSL_ENC_METHOD kTls13Enc = enc_table(enc_flag_sigalgs | enc_flag_sha256_prf, true);
constexpr SSL_ENC_METHOD kTls12Enc = enc_table(enc_flag_sigalgs | enc_flag_sha256_prf | enc_flag_tls12_suites);
constexpr SSL_ENC_METHOD kTls11Enc = enc_table(0);
constexpr SSL_ENC_METHOD kTls10Enc = enc_table(0);
constexpr SSL_ENC_METHOD kDtls13Enc = enc_table(enc_flag_sigalgs | enc_flag_sha256_prf | enc_flag_dtls, true);
constexpr SSL_ENC_METHOD kDtls12Enc =
    enc_table(enc_flag_sigalgs | enc_flag_sha256_prf | enc_flag_dtls | enc_flag_tls12_suites);
constexpr SSL_ENC_METHOD kDtls10Enc = enc_table(enc_flag_dtls);

static_assert(kTls13Enc.version_flags == 0x06 && kTls12Enc.version_flags == 0x16 && kDtls13Enc.version_flags == 0x0e &&
              kDtls12Enc.version_flags == 0x1e && kDtls10Enc.version_flags == 0x08);
static_assert(kTls13Enc.client_label_length == 15 && kTls13Enc.server_label_length == 15);

enum class Family { tls, dtls };
enum class Role { either, server, client };

constexpr uint64_t kNoTls13 = SSL_OPTION_NO_TLS1_3;
constexpr uint64_t kNoTls12 = SSL_OPTION_NO_TLS1_2;
constexpr uint64_t kNoTls11 = SSL_OPTION_NO_TLS1_1;
constexpr uint64_t kNoTls10 = SSL_OPTION_NO_TLS1;

constexpr SSL_PROTOCOL_METHOD record(Family family, Role role, int32_t version, uint32_t flags, uint64_t disable,
                                     const SSL_ENC_METHOD *enc) {
    const bool tls = family == Family::tls;
    return SSL_PROTOCOL_METHOD{
        .version = version,
        .flags = flags,
        .disable_option = disable,
        .new_connection = kvrl_ssl_connection_new,
        .free_connection = kvrl_ssl_connection_free,
        .reset_connection = kvrl_ssl_connection_reset,
        .init_connection = tls ? kvrl::ssl::tls1_connection_init : kvrl::ssl::dtls1_state_create,
        .clear_connection = tls ? kvrl::ssl::tls1_connection_clear : kvrl::ssl::dtls1_reset_state,
        .deinit_connection = tls ? kvrl::ssl::tls1_connection_deinit : kvrl::ssl::dtls1_state_free,
        .accept = role == Role::client ? ssl_undefined_function : kvrl_statem_accept,
        .connect = role == Role::server ? ssl_undefined_function : kvrl_statem_connect,
        // The data path is the same for both; the DTLS one reaches its own
        // record front end through read_bytes and write_bytes.
        .read = ssl3_read_app_data,
        .peek = ssl3_peek_app_data,
        .write = ssl3_write_app_data,
        .shutdown = tls ? ssl3_shutdown_connection : kvrl::ssl::dtls1_shutdown_connection,
        .renegotiate = ssl3_request_renegotiation,
        .renegotiate_check = ssl3_check_pending_renegotiation,
        .read_bytes = tls ? ssl3_read_bytes : dtls1_read_bytes,
        .write_bytes = tls ? ssl3_write_bytes : dtls1_write_app_data_bytes,
        .dispatch_alert = tls ? ssl3_send_pending_alert : dtls1_dispatch_alert,
        .ctrl = tls ? kvrl::ssl::ssl3_ctrl : kvrl::ssl::dtls1_control,
        .ctx_ctrl = kvrl::ssl::ssl3_ctx_ctrl,
        .cipher_by_bytes = ssl3_cipher_by_code,
        .cipher_to_bytes = ssl3_write_cipher_code,
        .pending = ssl3_pending_app_data,
        .cipher_count = ssl3_count_ciphers,
        .cipher_by_index = ssl3_cipher_at,
        .default_timeout = tls ? kvrl::ssl::tls1_default_session_timeout : kvrl::ssl::dtls1_session_lifetime,
        .enc = enc,
        .version_query = ssl_undefined_void_function,
        .callback_ctrl = kvrl::ssl::ssl3_set_connection_callback,
        .ctx_callback_ctrl = kvrl::ssl::ssl3_set_context_callback,
    };
}

constexpr Family T = Family::tls;
constexpr Family D = Family::dtls;
constexpr Role E = Role::either;
constexpr Role S = Role::server;
constexpr Role C = Role::client;

// In the order of kvrl::ssl::Method.
constexpr SSL_PROTOCOL_METHOD kMethods[] = {
    record(T, E, TLS_ANY_VERSION, 0, 0, &kTls12Enc),         record(T, E, TLS1_3_VERSION, 0, kNoTls13, &kTls13Enc),
    record(T, E, TLS1_2_VERSION, 0, kNoTls12, &kTls12Enc),   record(T, E, TLS1_1_VERSION, 0x2, kNoTls11, &kTls11Enc),
    record(T, E, TLS1_VERSION, 0x2, kNoTls10, &kTls10Enc),   record(T, S, TLS_ANY_VERSION, 0, 0, &kTls12Enc),
    record(T, S, TLS1_3_VERSION, 0, kNoTls13, &kTls13Enc),   record(T, S, TLS1_2_VERSION, 0, kNoTls12, &kTls12Enc),
    record(T, S, TLS1_1_VERSION, 0x2, kNoTls11, &kTls11Enc), record(T, S, TLS1_VERSION, 0x2, kNoTls10, &kTls10Enc),
    record(T, C, TLS_ANY_VERSION, 0, 0, &kTls12Enc),         record(T, C, TLS1_3_VERSION, 0, kNoTls13, &kTls13Enc),
    record(T, C, TLS1_2_VERSION, 0, kNoTls12, &kTls12Enc),   record(T, C, TLS1_1_VERSION, 0x2, kNoTls11, &kTls11Enc),
    record(T, C, TLS1_VERSION, 0x2, kNoTls10, &kTls10Enc),   record(D, E, DTLS1_VERSION, 0x2, kNoTls10, &kDtls10Enc),
    record(D, E, DTLS1_2_VERSION, 0, kNoTls12, &kDtls12Enc), record(D, E, DTLS1_3_VERSION, 0, kNoTls13, &kDtls13Enc),
    record(D, E, DTLS_ANY_VERSION, 0, 0, &kDtls12Enc),       record(D, S, DTLS1_VERSION, 0x2, kNoTls10, &kDtls10Enc),
    record(D, S, DTLS1_2_VERSION, 0, kNoTls12, &kDtls12Enc), record(D, S, DTLS1_3_VERSION, 0, kNoTls13, &kDtls13Enc),
    record(D, S, DTLS_ANY_VERSION, 0, 0, &kDtls12Enc),       record(D, C, DTLS1_VERSION, 0x2, kNoTls10, &kDtls10Enc),
    record(D, C, DTLS1_BAD_VER, 0x2, kNoTls10, &kDtls10Enc), record(D, C, DTLS1_2_VERSION, 0, kNoTls12, &kDtls12Enc),
    record(D, C, DTLS1_3_VERSION, 0, kNoTls13, &kDtls13Enc), record(D, C, DTLS_ANY_VERSION, 0, 0, &kDtls12Enc),
};
static_assert(std::size(kMethods) == kvrl::ssl::method_count);
static_assert(kMethods[kvrl::ssl::m_tls_generic].version == TLS_ANY_VERSION);
static_assert(kMethods[kvrl::ssl::m_dtls_prestandard_client].version == DTLS1_BAD_VER);
static_assert(kMethods[kvrl::ssl::m_dtls_client].version == DTLS_ANY_VERSION);
static_assert(kMethods[kvrl::ssl::m_dtls13_server].enc == &kDtls13Enc);

}  // namespace

int ssl_undefined_function(SSL *s) {
    if (SSL_CONNECTION *sc = connection_of(s); sc != nullptr) {
        sc->error_kind = 1;
    }
    KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
}

int ssl_undefined_void_function() {
    KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
}

namespace kvrl::ssl {

// The getters the library itself uses: the version-specific records.
const SSL_PROTOCOL_METHOD *tls13_generic_method(void) { return &kMethods[m_tls13_generic]; }
const SSL_PROTOCOL_METHOD *tls12_generic_method(void) { return &kMethods[m_tls12_generic]; }
const SSL_PROTOCOL_METHOD *tls11_generic_method(void) { return &kMethods[m_tls11_generic]; }
const SSL_PROTOCOL_METHOD *tls10_generic_method(void) { return &kMethods[m_tls10_generic]; }
const SSL_PROTOCOL_METHOD *tls13_server_method(void) { return &kMethods[m_tls13_server]; }
const SSL_PROTOCOL_METHOD *tls12_server_method(void) { return &kMethods[m_tls12_server]; }
const SSL_PROTOCOL_METHOD *tls11_server_method(void) { return &kMethods[m_tls11_server]; }
const SSL_PROTOCOL_METHOD *tls10_server_method(void) { return &kMethods[m_tls10_server]; }
const SSL_PROTOCOL_METHOD *tls13_client_method(void) { return &kMethods[m_tls13_client]; }
const SSL_PROTOCOL_METHOD *tls12_client_method(void) { return &kMethods[m_tls12_client]; }
const SSL_PROTOCOL_METHOD *tls11_client_method(void) { return &kMethods[m_tls11_client]; }
const SSL_PROTOCOL_METHOD *tls10_client_method(void) { return &kMethods[m_tls10_client]; }
const SSL_PROTOCOL_METHOD *dtls10_generic_method(void) { return &kMethods[m_dtls10_generic]; }
const SSL_PROTOCOL_METHOD *dtls12_generic_method(void) { return &kMethods[m_dtls12_generic]; }
const SSL_PROTOCOL_METHOD *dtls13_generic_method(void) { return &kMethods[m_dtls13_generic]; }
const SSL_PROTOCOL_METHOD *dtls10_server_method(void) { return &kMethods[m_dtls10_server]; }
const SSL_PROTOCOL_METHOD *dtls12_server_method(void) { return &kMethods[m_dtls12_server]; }
const SSL_PROTOCOL_METHOD *dtls13_server_method(void) { return &kMethods[m_dtls13_server]; }
const SSL_PROTOCOL_METHOD *dtls10_client_method(void) { return &kMethods[m_dtls10_client]; }
const SSL_PROTOCOL_METHOD *dtls_prestandard_client_method(void) { return &kMethods[m_dtls_prestandard_client]; }
const SSL_PROTOCOL_METHOD *dtls12_client_method(void) { return &kMethods[m_dtls12_client]; }
const SSL_PROTOCOL_METHOD *dtls13_client_method(void) { return &kMethods[m_dtls13_client]; }

const VersionRow kTlsVersionTable[] = {
    {TLS1_3_VERSION, tls13_client_method, tls13_server_method},
    {TLS1_2_VERSION, tls12_client_method, tls12_server_method},
    {TLS1_1_VERSION, tls11_client_method, tls11_server_method},
    {TLS1_VERSION, tls10_client_method, tls10_server_method},
    {0, nullptr, nullptr},
};

const VersionRow kDtlsVersionTable[] = {
    {DTLS1_3_VERSION, dtls13_client_method, dtls13_server_method},
    {DTLS1_2_VERSION, dtls12_client_method, dtls12_server_method},
    {DTLS1_VERSION, dtls10_client_method, dtls10_server_method},
    {DTLS1_BAD_VER, dtls_prestandard_client_method, dtls10_server_method},
    {0, nullptr, nullptr},
};

}  // namespace kvrl::ssl

extern "C" {

const SSL_PROTOCOL_METHOD *TLS_generic_method(void) { return &kMethods[kvrl::ssl::m_tls_generic]; }
const SSL_PROTOCOL_METHOD *TLS_server_role_method(void) { return &kMethods[kvrl::ssl::m_tls_server]; }
const SSL_PROTOCOL_METHOD *TLS_client_role_method(void) { return &kMethods[kvrl::ssl::m_tls_client]; }
const SSL_PROTOCOL_METHOD *DTLS_generic_method(void) { return &kMethods[kvrl::ssl::m_dtls_generic]; }
const SSL_PROTOCOL_METHOD *DTLS_server_role_method(void) { return &kMethods[kvrl::ssl::m_dtls_server]; }
const SSL_PROTOCOL_METHOD *DTLS_client_role_method(void) { return &kMethods[kvrl::ssl::m_dtls_client]; }

}  // extern "C"
