// Calls of the stream objects and their data path that the connection
// object and the method records reach.  Until stream objects exist each
// fails as an internal error with its failure value.
#include "quic_obj_local.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

int pending_call(const char *func) { return QUIC_RAISE_NORMAL(nullptr, func, ERR_R_INTERNAL_ERROR); }

}  // namespace

extern "C" {

QUIC_XSO *create_xso_from_stream(QUIC_CONNECTION *, QUIC_STREAM *) {
    (void)pending_call("create_xso_from_stream");
    return nullptr;
}

void qc_set_default_xso(QUIC_CONNECTION *, QUIC_XSO *, int) { (void)pending_call("qc_set_default_xso"); }

int qc_wait_for_default_xso_for_read(QUIC_OP_CONTEXT *, int) {
    return pending_call("qc_wait_for_default_xso_for_read");
}

int kvrl_quic_method_read(SSL *, void *, size_t, size_t *) { return pending_call("quic_read"); }

int kvrl_quic_method_peek(SSL *, void *, size_t, size_t *) { return pending_call("quic_read"); }

int kvrl_quic_method_write(SSL *, const void *, size_t, size_t *) { return pending_call("kvrl_quic_write_flags"); }

size_t kvrl_quic_method_pending(const SSL *) {
    (void)pending_call("kvrl_quic_pending_int");
    return 0;
}

}  // extern "C"
