// Stand-ins for the role functions and the handshake set-up while the
// client and server handshakes are being built: each fails the handshake
// with "unsupported".  They are weak, so the real definitions take their
// place wherever those are linked in; this file is the last member of the
// archive, so an archive link finds the real ones first.
#include "statem_local.h"

#include <kovrel/err.h>

namespace {

int unbuilt(SSL_CONNECTION *s) {
    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_UNSUPPORTED);
    return 0;
}

}  // namespace

#define KVRL_UNBUILT __attribute__((weak))

KVRL_UNBUILT int tls_setup_handshake(SSL_CONNECTION *s) { return unbuilt(s); }

KVRL_UNBUILT int kvrl_statem_client_read_transition(SSL_CONNECTION *s, int) { return unbuilt(s); }
KVRL_UNBUILT STATEM_WRITE_STEP kvrl_statem_client_write_transition(SSL_CONNECTION *s) {
    unbuilt(s);
    return WRITE_STEP_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_client_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_client_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}
KVRL_UNBUILT int kvrl_statem_client_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *, int *) {
    return unbuilt(s);
}
KVRL_UNBUILT size_t kvrl_statem_client_max_message_size(SSL_CONNECTION *) { return 0; }
KVRL_UNBUILT STATEM_MSG_RESULT kvrl_statem_client_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *) {
    unbuilt(s);
    return MSG_RESULT_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_client_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}
KVRL_UNBUILT int kvrl_statem_client_use_timer(SSL_CONNECTION *) { return 0; }

KVRL_UNBUILT int kvrl_statem_server_read_transition(SSL_CONNECTION *s, int) { return unbuilt(s); }
KVRL_UNBUILT STATEM_WRITE_STEP kvrl_statem_server_write_transition(SSL_CONNECTION *s) {
    unbuilt(s);
    return WRITE_STEP_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_server_pre_work(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_server_post_work(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}
KVRL_UNBUILT int kvrl_statem_server_construct_message(SSL_CONNECTION *s, STATEM_CONSTRUCT_FN *, int *) {
    return unbuilt(s);
}
KVRL_UNBUILT int kvrl_statem_server_use_timer(SSL_CONNECTION *) { return 0; }
KVRL_UNBUILT size_t kvrl_statem_server_max_message_size(SSL_CONNECTION *) { return 0; }
KVRL_UNBUILT STATEM_MSG_RESULT kvrl_statem_server_process_message(SSL_CONNECTION *s, KVRL_PKT_READER *) {
    unbuilt(s);
    return MSG_RESULT_ERROR;
}
KVRL_UNBUILT STATEM_WORK_RESULT kvrl_statem_server_post_process_message(SSL_CONNECTION *s, STATEM_WORK_RESULT) {
    unbuilt(s);
    return WORK_RESULT_ERROR;
}

KVRL_UNBUILT int ssl_compute_enabled_version_range(SSL_CONNECTION *, int *, int *, int *) { return ERR_R_UNSUPPORTED; }
