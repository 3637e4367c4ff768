// The QUIC-TLS glue and its record-layer method.
// The source name the errors raised here carry.
#define KVRL_SOURCE_FILE "ssl/quic/quic_tls"

#include "quic_tls.h"

#include "quic_record_shared.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/gen/reasons.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "record/recordmethod.h"
#include "ssl_cert.h"
#include "ssl_local.h"
#include "ssl_session.h"
#include "statem/statem_local.h"

#include <cinttypes>
#include <cstring>

namespace rec = kvrl::record;

// State of the glue between one TLS connection and the QUIC code that owns it. The record layers
// and the registered transport parameters extension hold plain pointers to it, so it has to
// outlive their use or be replaced through another kvrl_quic_tls_configure.
struct QUIC_TLS {
    QUIC_TLS_ARGS args;
    const unsigned char *local_transport_params;  // borrowed
    size_t local_transport_params_len;
    // Created when args.is_internal is set; otherwise it stays null, and raise_error leaves the
    // errors on the thread's queue.
    ERR_QUEUE *error_state;  // the internal user's
    uint64_t error_code;
    const char *error_msg;  // static text
    unsigned configured : 1;
    // Sticky: once set, each later tick returns 0 at once, without touching the connection.
    unsigned inerror : 1;
    unsigned complete : 1;
    // Set when the extension is built from the parameters. From then on
    // kvrl_quic_tls_set_transport_params refuses new ones, until kvrl_quic_tls_clear.
    unsigned local_transport_params_consumed : 1;
};

namespace {

constexpr unsigned int kExtQuicTransportParams = 57;
// ClientHello and EncryptedExtensions, TLS 1.3 only.
constexpr unsigned int kExtContext = 0x4A0;
constexpr uint64_t kOptionMiddleboxCompat = 0x100000;
// Both bits go into tls_state.state_flags: this one at the end of kvrl_quic_tls_configure, the
// internal one in the tick once configure has succeeded.
constexpr uint32_t kFlagQuicHandshake = 0x2000;
constexpr uint32_t kFlagQuicInternal = 0x4000;
constexpr int kCtrlMinProtoVersion = 123;
constexpr int kAlertInternalError = 80;
constexpr uint64_t kQuicErrInternal = 0x1;
// CRYPTO_ERROR carrying the TLS alert no_application_protocol (120).
constexpr uint64_t kQuicErrNoAlpn = 0x100 + 120;
constexpr int kMsgTypeCertificateRequest = 13;
// These pseudo content types lie above 255, so they cannot collide with a real record type, which
// is a uint8_t.
constexpr int kTraceHeader = 256;
constexpr int kTraceInnerType = 257;

// One instance per protection level and direction.
struct QuicRecordLayer {
    // Borrowed. It has to be set before the first QUIC_RL_FATAL, which writes inerror through it.
    QUIC_TLS *qtls;
    int level;
    BIO *dummybio;   // one reference
    size_t written;  // of the current handshake write, already taken by QUIC
    // The write being retried.
    uint8_t template_type;
    int template_version;
    // Points into the writer's buffer and is not a copy, so the buffer must stay in place and
    // unchanged until the retry.
    const unsigned char *template_buf;
    size_t template_len;
    int alert;
    const unsigned char *recread;  // the record handed out, or null
    size_t recread_len;
    // Bytes of the current record the TLS side still holds. It starts at recread_len and falls to
    // 0 over one or more releases.
    size_t recunreleased;
    kvrl_rlcb_msg_trace_fn msg_callback;
    void *cbarg;
};

// The opaque handle is the QuicRecordLayer pointer itself, cast both ways, so a handle made by
// another record method must not get here.
QuicRecordLayer *as_quic(KVRL_RECORD_LAYER *rl) { return reinterpret_cast<QuicRecordLayer *>(rl); }

// The retry flags of the null-sink BIO are how the TLS side learns that a
// write or read has to wait.
void clear_retry(QuicRecordLayer *rl) {
    // A layer created without a transport BIO has no sink; the flags are then skipped and the
    // return code alone tells of the wait.
    if (rl->dummybio != nullptr) {
        BIO_clear_flags(rl->dummybio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    }
}
void set_retry(QuicRecordLayer *rl, int direction_flag) {
    if (rl->dummybio != nullptr) {
        // Clearing first keeps one direction at a time: a read wait that follows a write wait must
        // not leave both flags set.
        BIO_clear_flags(rl->dummybio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
        BIO_set_flags(rl->dummybio, direction_flag | BIO_FLAGS_SHOULD_RETRY);
    }
}

SSL_CONNECTION *tls_connection(QUIC_TLS *qtls) { return kvrl::ssl::connection_of(qtls->args.s); }

// A fatal record-layer error: the alert becomes internal_error, the
// reason is raised where it was found, and the glue is in error.
#define QUIC_RL_FATAL(rl, reason) quic_rl_fatal((rl), (reason), KVRL_SOURCE_FILE, __LINE__, __func__)
void quic_rl_fatal(QuicRecordLayer *rl, int reason, const char *file, int line, const char *func) {
    kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, nullptr);
    rl->alert = kAlertInternalError;
    // No QUIC error code or message is set here. The tick adds them through raise_error when the
    // failed step comes back to it.
    rl->qtls->inerror = 1;
}

void trace(QuicRecordLayer *rl, int write, int content_type, const void *buf, size_t len) {
    if (rl->msg_callback != nullptr) {
        rl->msg_callback(write, TLS1_3_VERSION, content_type, buf, len, rl->cbarg);
    }
}

// Reports the header (and inner content type) of a record as TLS 1.3
// would have put it on the wire.
void trace_record(QuicRecordLayer *rl, int write, uint8_t type, int version, size_t len) {
    if (rl->msg_callback == nullptr) {
        return;
    }
    // On protected levels the header shows application data and the real type follows as a
    // separate inner-type event; without protection the header carries the real type. The length
    // is split big-endian, so 300 gives 0x01 0x2c.
    const bool protected_level = rl->level != rec::kLevelNone;
    const unsigned char header[rec::kHeaderLength] = {
        protected_level ? rec::kApplicationData : type, static_cast<unsigned char>((version >> 8) & 0xff),
        static_cast<unsigned char>(version & 0xff), static_cast<unsigned char>((len >> 8) & 0xff),
        static_cast<unsigned char>(len & 0xff)};
    trace(rl, write, kTraceHeader, header, sizeof header);
    if (protected_level) {
        trace(rl, write, kTraceInnerType, &type, 1);
    }
}

// Maps the negotiated cipher to a QUIC suite id by trying the name of each supported suite. 0
// means no match, also for a null cipher, and the caller treats it as fatal.
uint32_t suite_of(const EVP_CIPHER *ciph) {
    if (ciph == nullptr) {
        return 0;
    }
    for (const uint32_t id : {QUIC_SUITE_AES128GCM, QUIC_SUITE_AES256GCM, QUIC_SUITE_CHACHA20POLY1305}) {
        if (EVP_CIPHER_is_a(ciph, kvrl_qrl_get_suite_cipher_name(id)) != 0) {
            return id;
        }
    }
    return 0;
}

// Creates the state for one level and direction. For a protected level it also hands the traffic
// secret to QUIC through yield_secret_cb, since QUIC does its own packet protection. *out stays
// null on each failure path.
int quic_new_record_layer(KVRL_LIB_CTX *, const char *, int, int, int direction, int level, uint64_t,
                          const unsigned char *secret, size_t secret_len, const unsigned char *, const unsigned char *,
                          size_t, const unsigned char *, size_t, const unsigned char *, size_t, const EVP_CIPHER *,
                          const EVP_CIPHER *ciph, size_t, int, const EVP_MD *, const void *, const EVP_MD *kdfdigest,
                          BIO *, BIO *transport, BIO *, int, const KVRL_PARAM *, const KVRL_PARAM *,
                          const KVRL_RLCB_ENTRY *fns, void *cbarg, void *rlarg, KVRL_RECORD_LAYER **out) {
    auto *qtls = static_cast<QUIC_TLS *>(rlarg);
    *out = nullptr;
    // The memory has to come back zeroed: written, recread, recunreleased and alert are not set
    // below, and quic_read_record would refuse its first call if they held garbage.
    auto *rl = static_cast<QuicRecordLayer *>(KVRL_ZALLOC(sizeof(QuicRecordLayer)));
    if (rl == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    rl->qtls = qtls;
    rl->level = level;
    rl->cbarg = cbarg;
    if (transport != nullptr) {
        if (BIO_up_ref(transport) == 0) {
            QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
            // The reference was not taken and dummybio is still null, so the layer alone is freed
            // here.
            KVRL_FREE(rl);
            return rec::kFatal;
        }
        rl->dummybio = transport;
    }
    // The callback table ends at an entry with id 0, and a null table is accepted. Other ids than
    // the message trace are ignored.
    for (const KVRL_RLCB_ENTRY *f = fns; f != nullptr && f->id != 0; ++f) {
        if (f->id == KVRL_RLCB_MSG_TRACE) {
            rl->msg_callback = reinterpret_cast<kvrl_rlcb_msg_trace_fn>(f->fn);
        }
    }
    const auto fail = [&] {
        BIO_free(rl->dummybio);
        KVRL_FREE(rl);
        return rec::kFatal;
    };
    // The initial level has no traffic secret to yield, so the layer is complete at this point.
    if (level == rec::kLevelNone) {
        *out = reinterpret_cast<KVRL_RECORD_LAYER *>(rl);
        return rec::kSuccess;
    }
    uint32_t suite = 0;
    EVP_MD *md = nullptr;
    // The internal user gets a suite id and a digest reference with the secret. The external user
    // gets suite 0 and a null digest.
    if (qtls->args.is_internal != 0) {
        suite = suite_of(ciph);
        if (suite == 0) {
            QUIC_RL_FATAL(rl, SSL_R_UNKNOWN_CIPHER_TYPE);
            return fail();
        }
        md = const_cast<EVP_MD *>(kdfdigest);
        if (md == nullptr || EVP_MD_up_ref(md) == 0) {
            QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
            return fail();
        }
    }
    // On success the digest reference passes to the callback, as nothing here frees it; on refusal
    // it is still ours and is dropped below.
    if (qtls->args.yield_secret_cb == nullptr ||
        qtls->args.yield_secret_cb(static_cast<uint32_t>(level), direction, suite, md, secret, secret_len,
                                   qtls->args.yield_secret_cb_arg) == 0) {
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        EVP_MD_free(md);
        return fail();
    }
    *out = reinterpret_cast<KVRL_RECORD_LAYER *>(rl);
    return rec::kSuccess;
}

int quic_free(KVRL_RECORD_LAYER *layer) {
    QuicRecordLayer *rl = as_quic(layer);
    if (rl != nullptr) {
        BIO_free(rl->dummybio);
        KVRL_FREE(rl);
    }
    return 1;
}

// Records are handed out whole and no bytes are buffered in the layer, so both pending queries can
// answer 0.
int quic_nothing_pending(KVRL_RECORD_LAYER *) { return 0; }

// Raises an error but, unlike QUIC_RL_FATAL, leaves the glue's inerror and the alert as they are.
size_t quic_app_data_pending(KVRL_RECORD_LAYER *) {
    KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
}

// One record per write, in step with quic_write_records, which fails on a count other than 1.
size_t quic_get_max_records(KVRL_RECORD_LAYER *, uint8_t, size_t, size_t, size_t *) { return 1; }

// Passes a TLS record's content to QUIC without framing: alerts go to alert_cb, handshake bytes to
// crypto_send_cb. Other types are fatal. A handshake write that QUIC takes in part ends in kRetry
// and is resumed by quic_retry_write_records.
int quic_write_records(KVRL_RECORD_LAYER *layer, TLS_WRITE_TEMPLATE *templates, size_t count) {
    QuicRecordLayer *rl = as_quic(layer);
    if (count != 1) {
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    const TLS_WRITE_TEMPLATE &t = templates[0];
    clear_retry(rl);
    trace_record(rl, 1, t.type, t.version, t.buffer_length);
    QUIC_TLS *qtls = rl->qtls;
    switch (t.type) {
    case rec::kAlert:
        // QUIC carries no TLS alerts: the description becomes the QUIC
        // error code of the CONNECTION_CLOSE (RFC 9001 section 4.8).
        if (t.buffer_length != 2) {
            QUIC_RL_FATAL(rl, SSL_R_BAD_VALUE);
            return rec::kFatal;
        }
        // The first byte, the alert level, is dropped: an alert of bytes 2, 40 reaches the
        // callback as 40.
        if (qtls->args.alert_cb == nullptr || qtls->args.alert_cb(qtls->args.alert_cb_arg, t.buf[1]) == 0) {
            QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
            return rec::kFatal;
        }
        return rec::kSuccess;
    case rec::kHandshake: {
        // Catches a retry with a shorter buffer than before; without it the subtraction below
        // would wrap to a huge size_t.
        if (rl->written > t.buffer_length) {
            QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
            return rec::kFatal;
        }
        size_t consumed = 0;
        const size_t left = t.buffer_length - rl->written;
        // The callback needs no null test because kvrl_quic_tls_new refuses to build without it.
        // Rejecting consumed > left keeps written within the buffer.
        if (qtls->args.crypto_send_cb(t.buf + rl->written, left, &consumed, qtls->args.crypto_send_cb_arg) == 0 ||
            consumed > left) {
            QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
            return rec::kFatal;
        }
        if (consumed == left) {
            // The next message has to start from its first byte.
            rl->written = 0;
            return rec::kSuccess;
        }
        // The rest goes when the writer retries with this same template.
        rl->written += consumed;
        // With a 1000-byte message of which QUIC takes 600, written becomes 600, the template is
        // kept and the writer is told to wait. The retry then offers the remaining 400 bytes from
        // offset 600.
        rl->template_type = t.type;
        rl->template_version = t.version;
        rl->template_buf = t.buf;
        rl->template_len = t.buffer_length;
        set_retry(rl, BIO_FLAGS_WRITE);
        return rec::kRetry;
    }
    default:
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
}

// Rebuilds the saved template and goes through the normal write path. The resume point is in
// written, which is left alone here. It is meaningful only after a write that returned kRetry.
int quic_retry_write_records(KVRL_RECORD_LAYER *layer) {
    QuicRecordLayer *rl = as_quic(layer);
    TLS_WRITE_TEMPLATE t{};
    t.type = rl->template_type;
    t.version = rl->template_version;
    t.buf = rl->template_buf;
    t.buffer_length = rl->template_len;
    return quic_write_records(layer, &t, 1);
}

// Hands out the next run of handshake bytes from QUIC as if it were one TLS record. The bytes are
// lent, not copied: QUIC has to keep them until quic_release_record has given all of them back.
int quic_read_record(KVRL_RECORD_LAYER *layer, void **rechandle, int *version, uint8_t *type,
                     const unsigned char **data, size_t *datalen, uint64_t *epoch, unsigned char *seq_num) {
    QuicRecordLayer *rl = as_quic(layer);
    if (rl->recread != nullptr || rl->recunreleased != 0) {
        // One record at a time: the last one is not released yet.
        return rec::kFatal;
    }
    clear_retry(rl);
    QUIC_TLS *qtls = rl->qtls;
    const unsigned char *buf = nullptr;
    size_t len = 0;
    if (qtls->args.crypto_recv_rcd_cb(&buf, &len, qtls->args.crypto_recv_rcd_cb_arg) == 0) {
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    // No data yet is a wait, not an error or an end of stream.
    if (len == 0) {
        set_retry(rl, BIO_FLAGS_READ);
        return rec::kRetry;
    }
    *rechandle = rl;
    *version = TLS1_3_VERSION;
    *type = rec::kHandshake;
    *data = buf;
    *datalen = len;
    // QUIC handshake bytes carry no TLS epoch or sequence number, so zeros are reported. Either
    // pointer may be null; seq_num needs room for 8 bytes.
    if (epoch != nullptr) {
        *epoch = 0;
    }
    if (seq_num != nullptr) {
        std::memset(seq_num, 0, 8);
    }
    rl->recread = buf;
    rl->recread_len = len;
    rl->recunreleased = len;
    trace_record(rl, 0, rec::kHandshake, 0x0303, len);
    return rec::kSuccess;
}

// Takes releases in pieces but tells QUIC once, when the last byte is back. A 900-byte record
// released as 400 and then 500 gives one callback with 900. More than is outstanding, or another
// handle, is fatal.
int quic_release_record(KVRL_RECORD_LAYER *layer, void *rechandle, size_t length) {
    QuicRecordLayer *rl = as_quic(layer);
    if (rl->recread == nullptr || rechandle != rl || length > rl->recunreleased) {
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    rl->recunreleased -= length;
    if (rl->recunreleased != 0) {
        return rec::kSuccess;
    }
    QUIC_TLS *qtls = rl->qtls;
    const size_t whole = rl->recread_len;
    // The record is forgotten before the callback runs, so the layer no longer points at bytes
    // that QUIC may drop there.
    rl->recread = nullptr;
    rl->recread_len = 0;
    if (qtls->args.crypto_release_rcd_cb(whole, qtls->args.crypto_release_rcd_cb_arg) == 0) {
        QUIC_RL_FATAL(rl, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    return rec::kSuccess;
}

int quic_get_alert_code(KVRL_RECORD_LAYER *layer) { return as_quic(layer)->alert; }

int quic_set1_bio(KVRL_RECORD_LAYER *layer, BIO *bio) {
    QuicRecordLayer *rl = as_quic(layer);
    // The new reference is taken before the old one is dropped, so setting the same BIO again
    // cannot destroy it. Null just detaches the current one.
    if (bio != nullptr && BIO_up_ref(bio) == 0) {
        return 0;
    }
    BIO_free(rl->dummybio);
    rl->dummybio = bio;
    return 1;
}

int quic_set_protocol_version(KVRL_RECORD_LAYER *layer, int version) {
    if (version != TLS1_3_VERSION) {
        QUIC_RL_FATAL(as_quic(layer), ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// The settings served by these two are accepted and have no effect under QUIC; several slots of
// the method table share them.
void quic_ignore_int(KVRL_RECORD_LAYER *, int) {}
void quic_ignore_size(KVRL_RECORD_LAYER *, size_t) {}

void quic_get_state(KVRL_RECORD_LAYER *layer, const char **shortstr, const char **longstr) {
    const bool failed = as_quic(layer)->qtls->inerror != 0;
    if (shortstr != nullptr) {
        *shortstr = failed ? "unknown" : "RH";
    }
    if (longstr != nullptr) {
        *longstr = failed ? "unknown" : "read header";
    }
}

int quic_set_options(KVRL_RECORD_LAYER *, const KVRL_PARAM *) { return 1; }

const void *quic_get_compression(KVRL_RECORD_LAYER *) { return nullptr; }

size_t quic_get_max_record_overhead(KVRL_RECORD_LAYER *) {
    KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
}

int quic_increment_sequence_ctr(KVRL_RECORD_LAYER *) {
    KVRL_RAISE(ERR_LIB_SSL, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    return 0;
}

// Fills both the allocate and the free slot: the layer owns no buffers, so either call succeeds at
// once.
int quic_buffers(KVRL_RECORD_LAYER *) { return 1; }

// Designated initialisers in C++ must follow the declaration order of the struct, so a new entry
// has to go at its matching place.
constexpr KVRL_RECORD_LAYER_METHOD kQuicRecordMethod = {
    .new_record_layer = quic_new_record_layer,
    .free = quic_free,
    .unprocessed_read_pending = quic_nothing_pending,
    .processed_read_pending = quic_nothing_pending,
    .app_data_pending = quic_app_data_pending,
    .get_max_records = quic_get_max_records,
    .write_records = quic_write_records,
    .retry_write_records = quic_retry_write_records,
    .read_record = quic_read_record,
    .release_record = quic_release_record,
    .get_alert_code = quic_get_alert_code,
    .set1_bio = quic_set1_bio,
    .set_peer_address = nullptr,
    .set_use_datagram_callbacks = nullptr,
    .set_protocol_version = quic_set_protocol_version,
    .set_plain_alerts = quic_ignore_int,
    .set_first_handshake = quic_ignore_int,
    .set_max_pipelines = quic_ignore_size,
    .set_in_handshake = nullptr,
    .get_state = quic_get_state,
    .set_options = quic_set_options,
    .get_compression = quic_get_compression,
    .set_max_frag_len = quic_ignore_size,
    .get_max_record_overhead = quic_get_max_record_overhead,
    .increment_sequence_ctr = quic_increment_sequence_ctr,
    .get_sequence = nullptr,
    .set_sequence = nullptr,
    .get_epoch = nullptr,
    .set_record_space_limit = nullptr,
    .buffered_record_count = nullptr,
    .alloc_buffers = quic_buffers,
    .free_buffers = quic_buffers,
    .retain_older_layer = nullptr,
};

// Raises "quic handshake layer error" with the QUIC error code and message
// and puts the glue in error.  The internal user's errors since the tick's
// mark move into its saved state, which the channel replays when it raises
// the protocol error; the external user keeps them on the thread's queue.
int raise_error(QUIC_TLS *qtls, uint64_t code, const char *msg, const char *file, int line, const char *func) {
    // Code 376 appears in the text as "376 (0x178)". The raise comes before the save below, so
    // that this error is among those saved. The constant 0 return lets callers fail and return in
    // one statement.
    kvrl_err_raise(ERR_LIB_SSL, SSL_R_QUIC_HANDSHAKE_LAYER_ERROR, file, line, func,
                   "handshake layer error, error code %llu (0x%llx) (\"%s\")", static_cast<unsigned long long>(code),
                   static_cast<unsigned long long>(code), msg);
    if (qtls->args.is_internal != 0) {
        ERR_queue_save_to_mark(qtls->error_state);
    }
    qtls->error_code = code;
    qtls->error_msg = msg;
    qtls->inerror = 1;
    return 0;
}
#define RAISE_ERROR(qtls, code, msg) raise_error((qtls), (code), (msg), KVRL_SOURCE_FILE, __LINE__, __func__)

// Gives out the borrowed parameters themselves, which is why the free callback is empty. They have
// to stay alive until the extension has been written.
int add_transport_params_cb(SSL *, unsigned int ext_type, unsigned int, const unsigned char **out, size_t *outlen,
                            X509 *, size_t, int *, void *add_arg) {
    auto *qtls = static_cast<QUIC_TLS *>(add_arg);
    if (ext_type != kExtQuicTransportParams) {
        return 0;
    }
    *out = qtls->local_transport_params;
    *outlen = qtls->local_transport_params_len;
    qtls->local_transport_params_consumed = 1;
    return 1;
}

void free_transport_params_cb(SSL *, unsigned int, unsigned int, const unsigned char *, void *) {}

// Passes the peer's parameters to QUIC undecoded. A missing callback counts as a refusal, while
// another extension type is accepted and ignored.
int parse_transport_params_cb(SSL *, unsigned int ext_type, unsigned int, const unsigned char *in, size_t inlen, X509 *,
                              size_t, int *al, void *parse_arg) {
    auto *qtls = static_cast<QUIC_TLS *>(parse_arg);
    if (ext_type != kExtQuicTransportParams) {
        return 1;
    }
    if (qtls->args.got_transport_params_cb == nullptr ||
        qtls->args.got_transport_params_cb(in, inlen, qtls->args.got_transport_params_cb_arg) == 0) {
        // The refusal has its own QUIC error; the handshake ends with an
        // alert that says so rather than with close_notify.
        *al = kAlertInternalError;
        return 0;
    }
    return 1;
}

// A failed handshake step that only waits for something.
bool is_waiting(int kind) { return kind == 2 || kind == 3 || kind == 4 || kind == 11 || kind == 12; }

}  // namespace

// Three CRYPTO callbacks are mandatory; the others are tested where they are used. The argument
// struct is copied, so the caller's may go, but what its pointers refer to remains the caller's.
QUIC_TLS *kvrl_quic_tls_new(const QUIC_TLS_ARGS *args) {
    if (args == nullptr || args->crypto_send_cb == nullptr || args->crypto_recv_rcd_cb == nullptr ||
        args->crypto_release_rcd_cb == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    auto *qtls = static_cast<QUIC_TLS *>(KVRL_ZALLOC(sizeof(QUIC_TLS)));
    if (qtls == nullptr) {
        return nullptr;
    }
    // The internal user keeps its handshake errors for the channel to
    // replay: the state to keep them in is made with the object.
    if (args->is_internal != 0) {
        qtls->error_state = ERR_queue_create();
        if (qtls->error_state == nullptr) {
            KVRL_FREE(qtls);
            return nullptr;
        }
    }
    qtls->args = *args;
    return qtls;
}

// Frees the glue and its saved errors. The SSL object and the transport parameters are borrowed
// and stay.
void kvrl_quic_tls_free(QUIC_TLS *qtls) {
    if (qtls == nullptr) {
        return;
    }
    ERR_queue_destroy(qtls->error_state);
    KVRL_FREE(qtls);
}

int kvrl_quic_tls_set0_ssl(QUIC_TLS *qtls, SSL *s) {
    // The connection can be attached once, and not after set-up, because configure ties that
    // connection to this glue.
    if (qtls == nullptr || qtls->args.s != nullptr || qtls->configured != 0) {
        return 0;
    }
    qtls->args.s = s;
    return 1;
}

int kvrl_quic_tls_set_transport_params(QUIC_TLS *qtls, const unsigned char *params, size_t params_len) {
    if (qtls->local_transport_params_consumed != 0) {
        return 0;
    }
    qtls->local_transport_params = params;
    qtls->local_transport_params_len = params_len;
    return 1;
}

// Reopens the transport parameters for change and nothing else: the old pointer, the error and the
// handshake progress all stay.
void kvrl_quic_tls_clear(QUIC_TLS *qtls) {
    if (qtls != nullptr) {
        qtls->local_transport_params_consumed = 0;
    }
}

// Turns an ordinary TLS connection into one that runs over QUIC. Some failures raise the glue's
// error and others just return 0, so a caller has to look at inerror to tell them apart, as the
// tick does.
int kvrl_quic_tls_configure(QUIC_TLS *qtls) {
    SSL_CONNECTION *sc = tls_connection(qtls);
    if (sc == nullptr || SSL_control(qtls->args.s, kCtrlMinProtoVersion, TLS1_3_VERSION, nullptr) == 0) {
        return RAISE_ERROR(qtls, kQuicErrInternal, "internal error");
    }
    // Both directions share one null sink: the record method never uses it
    // but for its retry flags.
    BIO *nullbio = BIO_new(BIO_s_null());
    if (nullbio == nullptr) {
        return RAISE_ERROR(qtls, kQuicErrInternal, "internal error");
    }
    SSL_set_bio_pair(qtls->args.s, nullbio, nullbio);
    // RFC 9001 section 8.4: no ChangeCipherSpec under QUIC.
    SSL_remove_option_bits(qtls->args.s, kOptionMiddleboxCompat);
    // Must come before the reset below, which would otherwise rebuild the instances with the
    // previous method. The glue passed here is what quic_new_record_layer receives as rlarg.
    ssl_set_custom_record_layer(sc, &kQuicRecordMethod, qtls);
    // The instances the connection's reset made are plain TLS ones: the
    // handshake's records go through this glue's from the start.
    if (ssl_rlayer_reset(&sc->record_front) == 0) {
        return RAISE_ERROR(qtls, kQuicErrInternal, "internal error");
    }
    if (sc->cert == nullptr) {
        return 0;
    }
    // A connection set up again (the external stack's repeated set-up)
    // still has the extension of its earlier glue, which is about to go:
    // every such registration passes to this glue.
    const int role = qtls->args.is_server != 0 ? ENDPOINT_SERVER : ENDPOINT_CLIENT;
    bool registered = false;
    SSL_CUSTOM_EXT_LIST *list = kvrl::ssl::own_custom_exts(sc);
    if (list == nullptr) {
        return 0;
    }
    SSL_CUSTOM_EXT_LIST &exts = *list;
    for (size_t i = 0; i < exts.count; ++i) {
        SSL_CUSTOM_EXT &e = exts.entries[i];
        // Matching the callback as well as the type leaves alone an entry for the same extension
        // that belongs to someone else. An entry for the other role is repointed too, but does not
        // count as registered for this one.
        if (e.ext_type == kExtQuicTransportParams && e.add_cb == add_transport_params_cb) {
            e.add_arg = qtls;
            e.parse_arg = qtls;
            registered = registered || e.role == role;
        }
    }
    if (!registered &&
        custom_ext_register(nullptr, &exts, role, kExtQuicTransportParams, kExtContext, add_transport_params_cb,
                            free_transport_params_cb, qtls, parse_transport_params_cb, qtls) == 0) {
        return 0;
    }
    // Set last, after all steps have succeeded: kvrl_quic_tls_set_early_data_enabled refuses to
    // work without it.
    sc->tls_state.state_flags |= kFlagQuicHandshake;
    return 1;
}

// Drives the TLS side one step: set-up on the first call, then the handshake, then reads for later
// messages. Returns 1 on progress or when waiting, 0 on error. Past the mark, each exit has to go
// through leave exactly once, or marks would pile up on the error queue.
int kvrl_quic_tls_tick(QUIC_TLS *qtls) {
    if (qtls->inerror != 0) {
        return 0;
    }
    if (qtls->args.s == nullptr) {
        return 1;
    }
    (void)ERR_place_mark();
    // Leaves the tick: the internal user's errors were saved (or there are
    // none worth keeping) and go from the thread's queue with the mark; the
    // external user's stay.
    const auto leave = [qtls](int result) {
        if (qtls->args.is_internal != 0 || qtls->inerror == 0) {
            (void)ERR_unwind_to_mark();
        } else {
            (void)ERR_drop_last_mark();
        }
        return result;
    };
    SSL_CONNECTION *sc = tls_connection(qtls);
    // A failure in this block leaves configured at 0 but sets inerror, so the set-up is not tried
    // again by a later tick.
    if (qtls->configured == 0) {
        if (sc == nullptr) {
            return leave(RAISE_ERROR(qtls, kQuicErrInternal, "internal error"));
        }
        // RFC 9001 section 8.1: QUIC requires ALPN.
        if (qtls->args.is_server != 0) {
            if (sc->base.ctx == nullptr || sc->base.ctx->alpn_select_cb == nullptr) {
                return leave(RAISE_ERROR(qtls, kQuicErrInternal, "internal error"));
            }
        } else if (sc->extension_state.alpn == nullptr || sc->extension_state.alpn_len == 0) {
            return leave(RAISE_ERROR(qtls, kQuicErrNoAlpn, "ALPN must be configured when using QUIC"));
        }
        if (kvrl_quic_tls_configure(qtls) == 0) {
            // Covers the configure failures that returned 0 without raising, so that
            // kvrl_quic_tls_get_error has something to report.
            if (qtls->inerror == 0) {
                (void)RAISE_ERROR(qtls, kQuicErrInternal, "internal error");
            }
            return leave(0);
        }
        sc->tls_state.state_flags |= kFlagQuicInternal;
        if (qtls->args.is_server != 0) {
            SSL_set_server_role(qtls->args.s);
        } else {
            SSL_set_client_role(qtls->args.s);
        }
        qtls->configured = 1;
    }
    int ret;
    if (qtls->complete != 0) {
        // Post-handshake messages (NewSessionTicket) arrive through a read.
        unsigned char none = 0;
        // A zero-length read asks for no application data; it just lets TLS process what has
        // arrived.
        ret = SSL_read(qtls->args.s, &none, 0);
    } else {
        ret = SSL_do_handshake(qtls->args.s);
    }
    if (ret <= 0) {
        const int kind = kvrl_ssl_classify_result_internal(qtls->args.s, ret, 1);
        // The glue's own error takes precedence: a record-layer failure must not pass for a wait
        // because of how the result was classified.
        if (qtls->inerror == 0 && is_waiting(kind)) {
            return leave(1);
        }
        return leave(RAISE_ERROR(qtls, kQuicErrInternal, "internal error"));
    }
    if (qtls->complete == 0) {
        if (sc->tls_state.alpn_chosen == nullptr || sc->tls_state.alpn_chosen_len == 0) {
            return leave(RAISE_ERROR(qtls, kQuicErrNoAlpn, "no application protocol negotiated"));
        }
        // Set before the callback, so a tick made from inside it takes the read path and does not
        // report completion twice. The mark is gone by then too, so errors the callback raises
        // stay on the queue.
        qtls->complete = 1;
        (void)leave(1);
        return qtls->args.handshake_complete_cb != nullptr
                   ? qtls->args.handshake_complete_cb(qtls->args.handshake_complete_cb_arg)
                   : 1;
    }
    return leave(1);
}

// The outputs are written only when the glue is in error, and each may be null. The returned error
// state still belongs to the glue and goes with it.
int kvrl_quic_tls_get_error(QUIC_TLS *qtls, uint64_t *error_code, const char **error_msg, ERR_QUEUE **error_state) {
    if (qtls->inerror != 0) {
        if (error_code != nullptr) {
            *error_code = qtls->error_code;
        }
        if (error_msg != nullptr) {
            *error_msg = qtls->error_msg;
        }
        if (error_state != nullptr) {
            *error_state = qtls->error_state;
        }
    }
    return qtls->inerror;
}

int kvrl_quic_tls_is_cert_request(QUIC_TLS *qtls) {
    const SSL_CONNECTION *sc = tls_connection(qtls);
    return sc != nullptr && sc->received_message_type == kMsgTypeCertificateRequest ? 1 : 0;
}

// A session may carry 0 (no early data) or 0xffffffff. A value such as 16384 yields 1; having no
// session yields 0.
int kvrl_quic_tls_has_bad_max_early_data(QUIC_TLS *qtls) {
    const SSL_CONNECTION *sc = tls_connection(qtls);
    const SSL_SESSION *ss = sc != nullptr ? sc->session : nullptr;
    if (ss == nullptr) {
        return 0;
    }
    return ss->max_early_data != 0 && ss->max_early_data != 0xffffffffu ? 1 : 0;
}

// Works between configure and the start of the handshake; outside that window it returns 0 and
// changes nothing.
int kvrl_quic_tls_set_early_data_enabled(QUIC_TLS *qtls, int enabled) {
    SSL_CONNECTION *sc = tls_connection(qtls);
    if (sc == nullptr || (sc->tls_state.state_flags & kFlagQuicHandshake) == 0 ||
        SSL_is_before_handshake(qtls->args.s) == 0) {
        return 0;
    }
    if (enabled == 0) {
        sc->max_early_data = 0;
        sc->early_data_state = EARLY_PROGRESS_NONE;
        return 1;
    }
    if (qtls->args.is_server != 0) {
        sc->max_early_data = 0xffffffffu;
        sc->early_data_state = EARLY_PROGRESS_ACCEPTING;
        return 1;
    }
    // A client needs something to resume: a session with the 0xffffffff limit or a callback that
    // can supply a PSK session. With a session limit of 0 and no callback the call fails and the
    // state stays as it was.
    const bool resumable = sc->session != nullptr && sc->session->max_early_data == 0xffffffffu;
    if (!resumable && sc->psk_use_session_cb == nullptr) {
        return 0;
    }
    sc->early_data_state = EARLY_PROGRESS_CONNECTING;
    return 1;
}
