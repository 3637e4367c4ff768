// The TLS record-layer method: creating and freeing instances, their small
// operations, and the engine shared by every TLS version that cuts the
// transport's bytes into records and builds records from write templates.
// Protection is the per-version table's (tls1_meth.cpp, tls13_meth.cpp).
#include "recmethod_local.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace rec = kvrl::record;

// Queues the error and records its alert in rl->alert, where tls_rl_get_alert_code reads it. An
// alert of -1 means that there is none to send, as after a failed allocation. The text goes
// through "%s", so a percent sign in it is never taken for a conversion.
void rlayer_set_fatal(KVRL_RECORD_LAYER *rl, int alert, int reason, const char *file, int line, const char *func,
                      const char *text) {
    if (text != nullptr) {
        kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, "%s", text);
    } else {
        kvrl_err_raise(ERR_LIB_SSL, reason, file, line, func, nullptr);
    }
    rl->alert = alert;
}

namespace {

// Bytes to skip after p so that what follows a header of hlen bytes starts
// on an 8-byte boundary.
size_t align_padding(const unsigned char *p, size_t hlen) {
    // The mask works because kAlign is a power of two. With p on an 8-byte boundary and a 5-byte
    // header, (0 - 5) & 7 is 3: the header takes bytes 3 to 7 and its payload starts at byte 8.
    return (0 - (reinterpret_cast<uintptr_t>(p) + hlen)) & (rec::kAlign - 1);
}

// Forgets memory the application owns and wipes and frees memory of our own. The buffer's
// default_len, offset and left stay as they are: default_len must outlive a release, since
// tls_setup_read_buffer reads it at the next allocation.
void free_buffer(KVRL_RECORD_LAYER *, TLS_RECORD_BUFFER &b) {
    if (b.app_buffer) {
        b.buf = nullptr;
    } else if (b.buf != nullptr) {
        // Plaintext passes through every buffer: always wiped on release,
        // as far as anything was ever written into it.
        KVRL_CLEAR_FREE(b.buf, b.used < b.len ? b.used : b.len);
        b.buf = nullptr;
    }
    b.len = 0;
    b.used = 0;
    b.app_buffer = 0;
}

// Raises b's high-water mark to cover buf[0, end).
void mark_used(TLS_RECORD_BUFFER &b, size_t end) {
    // The end may be an estimate beyond the buffer, as from tls_write_records_default, so it is
    // cut to the length. The mark only rises, because bytes written earlier still need wiping.
    if (end > b.len) {
        end = b.len;
    }
    if (end > b.used) {
        b.used = end;
    }
}

}  // namespace

// The packet pointer goes together with the buffer it points into. With packet null, a later
// extending read in tls_default_read_n fails with an internal error instead of writing through a
// stale pointer.
void tls_rl_release_read_buffer(KVRL_RECORD_LAYER *rl) {
    free_buffer(rl, rl->read_buffer);
    rl->read_buffer.offset = 0;
    rl->read_buffer.left = 0;
    rl->packet = nullptr;
    rl->packet_length = 0;
}

// Allocates the read buffer on first use or after a release. The caller must treat 0 as fatal; no
// alert is set then.
int tls_setup_read_buffer(KVRL_RECORD_LAYER *rl) {
    TLS_RECORD_BUFFER &b = rl->read_buffer;
    // A buffer that exists is kept whatever its size, so a later change of max_frag_len,
    // max_pipelines or default_len counts only once this one has been released.
    if (b.buf != nullptr) {
        return 1;
    }
    const size_t hlen = tls_rl_header_length(rl);
    size_t len = hlen + rl->max_frag_len + rec::kReadBufferExtra;
    // Each pipelined record needs its own room: with max_pipelines 4 the buffer is four times as
    // long, while 0 and 1 both mean a single record.
    if (rl->max_pipelines > 1) {
        len *= rl->max_pipelines;
    }
    // The configured length can only enlarge the buffer, never shrink it below what the records
    // need.
    if (b.default_len > len) {
        len = b.default_len;
    }
    auto *p = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (p == nullptr) {
        RLAYERfatal(rl, -1, ERR_R_CRYPTO_LIB);
        return 0;
    }
    b.buf = p;
    b.len = len;
    b.used = 0;
    b.offset = 0;
    b.left = 0;
    return 1;
}

namespace {

// Reads one value; a value of the wrong type leaves only our reason.
template <class Read>
bool read_quietly(Read &&read) {
    kvrl::err::Mark mark;
    if (read()) {
        mark.keep();
        return true;
    }
    mark.unwind();
    KVRL_RAISE(ERR_LIB_SSL, SSL_R_FAILED_TO_GET_PARAMETER);
    return false;
}

// The creation-only settings: every key must be known.
int apply_settings(KVRL_RECORD_LAYER *rl, const KVRL_PARAM *settings) {
    // A null list is an empty one, and a null key ends the list. Settings before a bad one have
    // already been stored, which does no harm because the caller then frees the whole instance.
    for (const KVRL_PARAM *p = settings; p != nullptr && p->key != nullptr; ++p) {
        bool ok;
        if (std::strcmp(p->key, "use_etm") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_int(p, &rl->use_etm) != 0; });
        } else if (std::strcmp(p->key, "max_frag_len") == 0) {
            // The parameter is read as an unsigned int and then widened into the field, which is
            // left at its default when the read fails.
            unsigned int frag = 0;
            ok = read_quietly([&] { return KVRL_PARAM_get_uint(p, &frag) != 0; });
            if (ok) {
                rl->max_frag_len = frag;
            }
        } else if (std::strcmp(p->key, "max_early_data") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_uint32(p, &rl->max_early_data) != 0; });
        } else if (std::strcmp(p->key, "stream_mac") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_int(p, &rl->stream_mac) != 0; });
        } else if (std::strcmp(p->key, "tlstree") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_int(p, &rl->tlstree) != 0; });
        } else {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNKNOWN_MANDATORY_PARAMETER);
            return 0;
        }
        if (!ok) {
            return 0;
        }
    }
    return 1;
}

// The callbacks of a new instance (those not given stay null).
void apply_callbacks(KVRL_RECORD_LAYER *rl, const KVRL_RLCB_ENTRY *fns) {
    // An id of 0 ends the list. Unknown ids are passed over, unlike unknown settings. Each pointer
    // is cast back to the type that its id stands for, so a wrong pairing in the caller's table
    // would go unnoticed here.
    for (const KVRL_RLCB_ENTRY *f = fns; f != nullptr && f->id != 0; ++f) {
        switch (f->id) {
        case KVRL_RLCB_SKIP_EARLY_DATA:
            rl->skip_early_data = reinterpret_cast<kvrl_rlcb_skip_early_data_fn>(f->fn);
            break;
        case KVRL_RLCB_MSG_TRACE:
            rl->msg_callback = reinterpret_cast<kvrl_rlcb_msg_trace_fn>(f->fn);
            break;
        case KVRL_RLCB_SECURITY:
            rl->security = reinterpret_cast<kvrl_rlcb_security_fn>(f->fn);
            break;
        case KVRL_RLCB_PADDING:
            rl->padding = reinterpret_cast<kvrl_rlcb_padding_fn>(f->fn);
            break;
        case KVRL_RLCB_NEXT_DATAGRAM:
            rl->next_datagram = reinterpret_cast<kvrl_rlcb_next_datagram_fn>(f->fn);
            break;
        case KVRL_RLCB_RELEASE_DATAGRAM:
            rl->release_datagram = reinterpret_cast<kvrl_rlcb_release_datagram_fn>(f->fn);
            break;
        case KVRL_RLCB_WAIT_DATAGRAM:
            rl->wait_datagram = reinterpret_cast<kvrl_rlcb_wait_datagram_fn>(f->fn);
            break;
        default:
            break;
        }
    }
}

}  // namespace

// Serves both creation and later changes. Unknown keys, and keys that do not apply to this
// direction or level, are ignored, so one list can be given to readers and writers alike. A
// failure part-way leaves the earlier options applied.
int tls_set_options(KVRL_RECORD_LAYER *rl, const KVRL_PARAM *options) {
    for (const KVRL_PARAM *p = options; p != nullptr && p->key != nullptr; ++p) {
        bool ok = true;
        // Direction and level decide which keys count, so both must be set before the first call,
        // as tls_int_new_record_layer does.
        const bool writing = rl->direction == rec::kWrite;
        if (std::strcmp(p->key, "options") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_uint64(p, &rl->options) != 0; });
        } else if (std::strcmp(p->key, "mode") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_uint32(p, &rl->mode) != 0; });
        } else if (writing && std::strcmp(p->key, "block_padding") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_size_t(p, &rl->block_padding) != 0; });
        } else if (writing && std::strcmp(p->key, "hs_padding") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_size_t(p, &rl->hs_padding) != 0; });
        } else if (!writing && std::strcmp(p->key, "read_buffer_len") == 0) {
            // Only the wish is stored here; it takes effect when tls_setup_read_buffer next
            // allocates.
            ok = read_quietly([&] { return KVRL_PARAM_get_size_t(p, &rl->read_buffer.default_len) != 0; });
        } else if (rl->level == rec::kLevelApplication && std::strcmp(p->key, "read_ahead") == 0) {
            ok = read_quietly([&] { return KVRL_PARAM_get_int(p, &rl->read_ahead) != 0; });
        }
        if (!ok) {
            return 0;
        }
    }
    return 1;
}

// Frees an instance in whatever state it is, including one that tls_int_new_record_layer gave up
// on half-way: it was allocated zeroed, so what was never set is still null or 0. Unprocessed
// bytes are lost here; tls_rl_free passes them on first.
void tls_rl_free_internal(KVRL_RECORD_LAYER *rl) {
    // The transport may be a chain the instance was handed whole; the
    // hand-over BIOs are single ones.
    BIO_free(rl->prev);
    BIO_free_all(rl->bio);
    BIO_free(rl->next);
    tls_rl_release_read_buffer(rl);
    // The count covers each write buffer that holds memory, also after a failed allocation,
    // because tls_setup_write_buffer raises it before it returns.
    for (size_t i = 0; i < rl->write_pipeline_count; ++i) {
        free_buffer(rl, rl->write_buffers[i]);
    }
    EVP_CIPHER_CTX_free(rl->cipher_ctx);
    EVP_CIPHER_CTX_free(rl->record_number_cipher_ctx);
    EVP_MAC_CTX_free(rl->mac_ctx);
    EVP_MD_CTX_free(rl->md_ctx);
    // The IV and the nonce share one length, and at least one byte is wiped even when iv_len is 0.
    const size_t iv_block = rl->iv_len > 0 ? rl->iv_len : 1;
    if (rl->iv != nullptr) {
        KVRL_CLEAR_FREE(rl->iv, iv_block);
    }
    if (rl->nonce != nullptr) {
        KVRL_CLEAR_FREE(rl->nonce, iv_block);
    }
    KOVREL_clear_free(rl, sizeof *rl);
}

// Does the part of creation that does not depend on the version's function table. The caller must
// still set version_functions and install the keys before the instance can carry records.
int tls_int_new_record_layer(KVRL_LIB_CTX *libctx, const char *propq, int version, int role, int direction, int level,
                             const EVP_CIPHER *ciph, size_t taglen, const EVP_MD *md, BIO *prev, BIO *transport,
                             BIO *next, const KVRL_PARAM *settings, const KVRL_PARAM *options,
                             const KVRL_RLCB_ENTRY *fns, void *cbarg, KVRL_RECORD_LAYER **out) {
    *out = nullptr;
    auto *rl = static_cast<KVRL_RECORD_LAYER *>(KVRL_ZALLOC(sizeof(KVRL_RECORD_LAYER)));
    if (rl == nullptr) {
        return rec::kFatal;
    }
    // The default comes before the settings, which may replace it.
    rl->max_frag_len = rec::kMaxPlaintext;
    rl->direction = direction;
    rl->level = level;
    if (!apply_settings(rl, settings)) {
        tls_rl_free_internal(rl);
        return rec::kFatal;
    }
    rl->libctx = libctx;
    rl->propq = propq;
    rl->version = version;
    rl->role = role;
    rl->md = md;
    rl->taglen = taglen;
    // -1 stands for no alert yet. The read and write paths rely on it to tell whether a
    // per-version function has already reported its own failure.
    rl->alert = -1;
    rl->read_phase = rec::kReadHeader;
    // Only an instance without protection level can see the connection's first record;
    // tls_get_more_records clears the flag once a record is in.
    rl->is_first_record = level == rec::kLevelNone ? 1 : 0;
    // Each reference is stored as soon as it is taken, so the free below
    // gives back exactly those taken.
    if (transport != nullptr && !BIO_up_ref(transport)) {
        tls_rl_free_internal(rl);
        return rec::kFatal;
    }
    rl->bio = transport;
    if (prev != nullptr && !BIO_up_ref(prev)) {
        tls_rl_free_internal(rl);
        return rec::kFatal;
    }
    rl->prev = prev;
    if (next != nullptr && !BIO_up_ref(next)) {
        tls_rl_free_internal(rl);
        return rec::kFatal;
    }
    rl->next = next;
    rl->callback_arg = cbarg;
    apply_callbacks(rl, fns);
    // The options need direction and level, set above, and must be in before the empty-fragment
    // decision below, which tests rl->options.
    if (!tls_set_options(rl, options)) {
        tls_rl_free_internal(rl);
        return rec::kFatal;
    }
    // RFC 4346 section 6.2.3.2 / the CBC IV attack: TLS 1.0 sends an empty
    // record before application data so the next IV is unpredictable.
    // Every cipher takes it but the null cipher and RC4 (an instance with
    // no cipher at all has nothing to protect).
    if ((rl->options & rec::kOptionNoEmptyFragments) == 0 && version <= 0x0301 && ciph != nullptr &&
        !EVP_CIPHER_is_a(ciph, "NULL") && !EVP_CIPHER_is_a(ciph, "RC4")) {
        rl->need_empty_fragments = 1;
    }
    *out = rl;
    return rec::kSuccess;
}

// Creates the instance, picks the function table for its version and lets that table install the
// keys. On success *out belongs to the caller, who frees it with tls_rl_free; on failure it is
// null and nothing is left to free.
int tls_new_record_layer(KVRL_LIB_CTX *libctx, const char *propq, int version, int role, int direction, int level,
                         uint64_t epoch, const unsigned char *secret, size_t secret_len, const unsigned char *snkey,
                         const unsigned char *key, size_t key_len, const unsigned char *iv, size_t iv_len,
                         const unsigned char *mackey, size_t mackey_len, const EVP_CIPHER *snciph,
                         const EVP_CIPHER *ciph, size_t taglen, int mactype, const EVP_MD *md, const void *comp,
                         const EVP_MD *kdfdigest, BIO *prev, BIO *transport, BIO *next, int use_dgram_cbs,
                         const KVRL_PARAM *settings, const KVRL_PARAM *options, const KVRL_RLCB_ENTRY *fns, void *cbarg,
                         void *rlarg, KVRL_RECORD_LAYER **out) {
    (void)epoch;
    (void)secret;
    (void)secret_len;
    (void)kdfdigest;
    (void)use_dgram_cbs;
    (void)rlarg;
    const int r = tls_int_new_record_layer(libctx, propq, version, role, direction, level, ciph, taglen, md, prev,
                                           transport, next, settings, options, fns, cbarg, out);
    if (r != rec::kSuccess) {
        return r;
    }
    KVRL_RECORD_LAYER *rl = *out;
    switch (version) {
    case 0x0301:
    case 0x0302:
    case 0x0303:
        rl->version_functions = &tls_1_funcs;
        break;
    case 0x0304:
        rl->version_functions = &tls_1_3_funcs;
        break;
    case rec::kTlsAnyVersion:
        rl->version_functions = &tls_any_funcs;
        break;
    default:
        // The error is raised without an alert, since the instance that would hold the alert is
        // freed on the next line.
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        tls_rl_free_internal(rl);
        *out = nullptr;
        return rec::kFatal;
    }
    // Runs last because it works on a complete instance: version, options and callbacks are in
    // place. Its result code goes back to the caller unchanged, so a failure other than a fatal
    // one stays recognisable.
    const int c = rl->version_functions->set_crypto_state(rl, level, snkey, key, key_len, iv, iv_len, mackey,
                                                          mackey_len, snciph, ciph, taglen, mactype, md, comp);
    if (c != rec::kSuccess) {
        tls_rl_free_internal(rl);
        *out = nullptr;
    }
    return c;
}

// Hands unprocessed bytes to the next instance and then frees this one in either case. A result of
// 0 means that bytes were lost, because there was no next BIO or it took fewer than offered.
int tls_rl_free(KVRL_RECORD_LAYER *rl) {
    if (rl == nullptr) {
        return 1;
    }
    int ret = 1;
    const size_t left = rl->read_buffer.left;
    if (left > 0) {
        // Bytes read ahead belong to the instance that follows this one.
        ret = rl->next != nullptr && BIO_write(rl->next, rl->read_buffer.buf + rl->read_buffer.offset,
                                               static_cast<int>(left)) == static_cast<int>(left);
    }
    // Comes after the hand-over, which still reads from the buffer freed here.
    tls_rl_free_internal(rl);
    return ret;
}

// Tells of raw bytes in the buffer that have not been cut into records yet; the function after it
// tells of records already cut and opened but not handed out.
int tls_rl_unprocessed_read_pending(KVRL_RECORD_LAYER *rl) { return rl->read_buffer.left != 0; }
int tls_rl_processed_read_pending(KVRL_RECORD_LAYER *rl) { return rl->next_record < rl->record_count; }

// Adds up the records not yet handed out and stops at the first of another type, since data behind
// it cannot be read before it. With 100 and 50 bytes of data, then an alert, then 30 bytes, the
// result is 150.
size_t tls_rl_app_data_pending(KVRL_RECORD_LAYER *rl) {
    size_t num = 0;
    for (size_t i = rl->next_record; i < rl->record_count; ++i) {
        if (rl->read_records[i].type != rec::kApplicationData) {
            break;
        }
        num += rl->read_records[i].length;
    }
    return num;
}

size_t tls_rl_get_max_records(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag) {
    return rl->version_functions->get_max_records(rl, type, len, maxfrag, preffrag);
}

int tls_rl_get_alert_code(KVRL_RECORD_LAYER *rl) { return rl->alert; }

// Takes the new reference before the old one is dropped, so setting the BIO that is already
// installed does not free it in between. On failure the old BIO stays. A null BIO merely removes
// the old one.
int tls_rl_set1_bio(KVRL_RECORD_LAYER *rl, BIO *bio) {
    if (bio != nullptr && !BIO_up_ref(bio)) {
        return 0;
    }
    BIO_free_all(rl->bio);
    rl->bio = bio;
    return 1;
}

int tls_rl_set_protocol_version(KVRL_RECORD_LAYER *rl, int version) {
    return rl->version_functions->set_protocol_version(rl, version);
}

void tls_rl_set_plain_alerts(KVRL_RECORD_LAYER *rl, int allow) { rl->allow_plain_alerts = allow; }
void tls_rl_set_first_handshake(KVRL_RECORD_LAYER *rl, int first) { rl->is_first_handshake = first; }
// More than one pipeline needs read-ahead, because tls_get_more_records adds a record to a batch
// only when it is already buffered. Going back to one pipeline does not turn read-ahead off again.
void tls_rl_set_max_pipelines(KVRL_RECORD_LAYER *rl, size_t max_pipelines) {
    rl->max_pipelines = max_pipelines;
    if (max_pipelines > 1) {
        rl->read_ahead = 1;
    }
}

// Either output pointer may be null. The strings are literals, so the caller must not free them.
void tls_rl_get_state(KVRL_RECORD_LAYER *rl, const char **shortstr, const char **longstr) {
    const char *s = "unknown";
    const char *l = "unknown";
    if (rl->read_phase == rec::kReadHeader) {
        s = "RH";
        l = "read header";
    } else if (rl->read_phase == rec::kReadBody) {
        s = "RB";
        l = "read body";
    }
    if (shortstr != nullptr) {
        *shortstr = s;
    }
    if (longstr != nullptr) {
        *longstr = l;
    }
}

const void *tls_rl_get_compression(KVRL_RECORD_LAYER *) { return nullptr; }
// Takes effect on the next record's length check and the next buffer set-up. A read buffer that
// already exists keeps its size.
void tls_rl_set_max_frag_len(KVRL_RECORD_LAYER *rl, size_t max_frag_len) { rl->max_frag_len = max_frag_len; }

// Allocates ahead of use. Buffers with work in progress are left alone: unsent records in a
// writer, and unread records or bytes in a reader.
int tls_rl_alloc_buffers(KVRL_RECORD_LAYER *rl) {
    if (rl->direction == rec::kWrite) {
        if (rl->next_write_buffer < rl->write_pipeline_count) {
            return 1;
        }
        // Leaves one buffer with nothing to send, a state that tls_rl_free_buffers knows as idle.
        if (!tls_setup_write_buffer(rl, 1, 0, 0)) {
            return 0;
        }
        rl->write_buffers[0].left = 0;
        return 1;
    }
    if (rl->next_record < rl->record_count || rl->read_buffer.left != 0) {
        return 1;
    }
    return tls_setup_read_buffer(rl);
}

// Frees the buffers of an idle instance and returns 0, changing nothing, when they are still in
// use.
int tls_rl_free_buffers(KVRL_RECORD_LAYER *rl) {
    if (rl->direction == rec::kWrite) {
        // One untouched buffer with nothing left is what tls_rl_alloc_buffers leaves behind. It
        // looks unsent by the counters alone, so it is singled out as free to go.
        if (rl->next_write_buffer < rl->write_pipeline_count &&
            !(rl->next_write_buffer == 0 && rl->write_pipeline_count == 1 && rl->write_buffers[0].left == 0)) {
            return 0;
        }
        for (size_t i = 0; i < rl->write_pipeline_count; ++i) {
            free_buffer(rl, rl->write_buffers[i]);
        }
        rl->write_pipeline_count = 0;
        rl->next_write_buffer = 0;
        return 1;
    }
    // Record slots point into the read buffer, so all of them must be released first. In the body
    // phase a header has been taken out of left but still lies in the buffer, and freeing it would
    // lose the record's start.
    if (rl->released_count != rl->record_count || rl->next_record != rl->record_count || rl->read_buffer.left != 0 ||
        rl->read_phase == rec::kReadBody) {
        return 0;
    }
    tls_rl_release_read_buffer(rl);
    return 1;
}

// --- reading ---

int tls_default_read_n(KVRL_RECORD_LAYER *rl, size_t n, size_t max, int extend, int clearold, size_t *readbytes) {
    // Asking for nothing is reported as a non-fatal failure, not as success, so a caller with an
    // empty body must skip the call, as tls_get_more_records does.
    if (n == 0) {
        return rec::kNonFatal;
    }
    // The record readers set the buffer up before they call this.
    TLS_RECORD_BUFFER &rb = rl->read_buffer;
    const size_t align = align_padding(rb.buf, rec::kHeaderLength);
    // Without extend a new packet starts at the first unread byte, or at the aligned front when
    // nothing is unread. With extend the new bytes are added to the packet that is already there.
    if (!extend) {
        if (rb.left == 0) {
            rb.offset = align;
        }
        rl->packet = rb.buf + rb.offset;
        rl->packet_length = 0;
    }
    // Reached when a caller extends a packet that was never started or whose buffer has been
    // released.
    if (rl->packet == nullptr) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    size_t len = rl->packet_length;
    unsigned char *pkt = rb.buf + align;
    // Moves the packet and the unread bytes behind it to the front, to win room for the rest. With
    // an empty packet, 20 unread bytes at offset 120 and an alignment of 3, those 20 bytes move to
    // offset 3. The ranges may overlap, hence memmove.
    if (clearold == 1 && rl->packet != pkt) {
        std::memmove(pkt, rl->packet, len + rb.left);
        rl->packet = pkt;
        rb.offset = len + align;
    }
    if (rl->is_datagram) {
        // A record never spans datagrams: a header without its body is
        // dropped, and a body is cut to what the datagram holds.
        if (extend && rb.left == 0) {
            return rec::kNonFatal;
        }
        if (rb.left > 0 && n > rb.left) {
            n = rb.left;
        }
    }
    size_t left = rb.left;
    // Enough is buffered, so the transport is not touched. With 30 bytes left and 5 wanted, left
    // becomes 25, and offset and packet_length each grow by 5.
    if (left >= n) {
        rb.left -= n;
        rb.offset += n;
        rl->packet_length += n;
        *readbytes = n;
        return rec::kSuccess;
    }
    // The offset is where the packet ends, so this is the room behind it. Past this point n fits,
    // and the cap on max below cannot push max under n.
    if (n > rb.len - rb.offset) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    // Without read-ahead exactly the record is read, so the bytes after it
    // stay in the transport for whoever reads next.
    if (!rl->read_ahead && !rl->is_datagram) {
        max = n;
    } else {
        // Read-ahead may take as much as the caller allows and the buffer holds; what exceeds n
        // stays in left for later calls.
        if (max < n) {
            max = n;
        }
        if (max > rb.len - rb.offset) {
            max = rb.len - rb.offset;
        }
    }
    int ret = rec::kSuccess;
    while (left < n) {
        // Bytes that the earlier instance read ahead come before those still in the transport, so
        // prev is drained first.
        BIO *bio = rl->prev != nullptr ? rl->prev : rl->bio;
        // Cleared so that a value from some earlier call is not mistaken for this read's error.
        errno = 0;
        if (rl->is_datagram && rl->use_datagram_callbacks && rl->prev == nullptr && rl->next_datagram != nullptr) {
            const unsigned char *dg = nullptr;
            size_t dglen = 0;
            void *handle = nullptr;
            // No datagram at hand is an ordinary retry.
            if (!rl->next_datagram(rl->callback_arg, &dg, &dglen, &handle)) {
                ret = rec::kRetry;
                break;
            }
            // A datagram longer than the room is cut, and its tail is lost when the datagram is
            // released.
            const size_t room = max - left;
            const size_t take = dglen < room ? dglen : room;
            std::memcpy(rl->packet + len + left, dg, take);
            mark_used(rb, static_cast<size_t>(rl->packet + len + left + take - rb.buf));
            if (rl->release_datagram != nullptr) {
                rl->release_datagram(rl->callback_arg, handle);
            }
            left += take;
            // A short datagram lowers the request to what arrived. An empty one makes n 0, which
            // is answered with a non-fatal result after the loop.
            if (left < n) {
                n = left;
            }
            break;
        }
        if (bio == nullptr) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_READ_BIO_NOT_SET);
            ret = rec::kFatal;
            break;
        }
        // New bytes land behind the packet and whatever was already unread; left moves up by each
        // read until n is reached.
        const int r = BIO_read(bio, rl->packet + len + left, static_cast<int>(max - left));
        if (r > 0) {
            mark_used(rb, static_cast<size_t>(rl->packet + len + left + r - rb.buf));
        }
        if (r <= 0) {
            if (BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY) != 0) {
                if (bio == rl->prev) {
                    // The earlier instance's bytes are used up.
                    BIO_free(rl->prev);
                    rl->prev = nullptr;
                    continue;
                }
                ret = rec::kRetry;
            } else if (r == 0 && rl->is_datagram && BIO_method_type(bio) == BIO_TYPE_DATAGRAM) {
                // A datagram socket has no end of file: nothing read is an
                // empty datagram, which anyone can send and which holds no
                // record; it is dropped like any other that holds none.
                ret = rec::kNonFatal;
            } else {
                ret = BIO_eof(bio) ? rec::kEof : rec::kFatal;
            }
            break;
        }
        left += static_cast<size_t>(r);
        if (rl->is_datagram) {
            // One datagram per read.
            if (left < n) {
                n = left;
            }
            break;
        }
    }
    if (ret != rec::kSuccess || n == 0) {
        // Bytes that arrived before a retry are kept as unread, and packet_length is unchanged, so
        // the caller can repeat the same call and continue where it stopped.
        rb.left = left;
        if (ret == rec::kSuccess) {
            return rec::kNonFatal;  // an empty datagram
        }
        // An idle stream connection gives its buffer back while it waits. This is done only when
        // neither packet bytes nor unread bytes are held; tls_get_more_records allocates a new
        // buffer next time.
        if (!rl->is_datagram && (rl->mode & rec::kModeReleaseBuffers) != 0 && len + left == 0) {
            tls_rl_release_read_buffer(rl);
        }
        return ret;
    }
    // Bytes beyond the request remain unread and form the start of the next record.
    rb.left = left - n;
    rb.offset += n;
    rl->packet_length += n;
    *readbytes = n;
    return rec::kSuccess;
}

namespace {

void trace(KVRL_RECORD_LAYER *rl, int write, int version, int type, const void *buf, size_t len) {
    tls_rl_trace(rl, write, version, type, buf, len);
}

// Without a cipher context there is nothing that could take several records at once, so the answer
// is no.
bool pipeline_capable(const KVRL_RECORD_LAYER *rl) {
    if (rl->cipher_ctx == nullptr) {
        return false;
    }
    const EVP_CIPHER *c = EVP_CIPHER_CTX_get0_cipher(rl->cipher_ctx);
    return c != nullptr && (EVP_CIPHER_get_flags(c) & 0x800000UL) != 0;
}

// Holds TLS 1.1 and 1.2 (0x0302, 0x0303) and DTLS 1.0 and 1.2 (0xFEFF, 0xFEFD) among others, but
// neither TLS 1.0 nor 1.3. The same list answers tls_rl_has_explicit_iv, so a change here alters
// both.
bool pipeline_version(int v) { return v == 0x0302 || v == 0x0303 || v == 0xFEFF || v == 0xFEFD || v == 0x0100; }

// The 5-byte header (type, version, length) of a record whose header bytes
// are all in.
void take_header(const unsigned char *h, TLS_RECORD_SLOT &r) {
    // Both numbers are big-endian: the bytes 17 03 03 00 20 in hex give type 23, version 0x0303
    // and length 32.
    r.type = h[0];
    r.rec_version = kvrl::load_be16(h + 1);
    r.length = kvrl::load_be16(h + 3);
}

}  // namespace

void tls_rl_trace(KVRL_RECORD_LAYER *rl, int write, int version, int type, const void *buf, size_t len) {
    if (rl->msg_callback != nullptr) {
        rl->msg_callback(write, version, type, buf, len, rl->callback_arg);
    }
}

size_t tls_rl_header_length(const KVRL_RECORD_LAYER *rl) {
    // DTLS 1.3 uses the short header only for protected records; in epoch 0 it still sends the
    // 13-byte one.
    if (!rl->is_datagram || (rl->version == 0xFEFC && rl->epoch != 0)) {
        return rec::kHeaderLength;
    }
    return 13;
}

// Fills the slots with a new batch: it cuts records from the buffer, checks and decrypts them,
// lets the version's table judge the result, and only then publishes the counts. Slots are
// overwritten from the first on, so the previous batch must be released. Success can also mean no
// record, when one was dropped; tls_read_record then calls again.
int tls_get_more_records(KVRL_RECORD_LAYER *rl) {
    if (rl->read_buffer.buf == nullptr && !tls_setup_read_buffer(rl)) {
        return rec::kFatal;
    }
    // 0 means no pipelining and so one record; the upper cap keeps num_recs within the batch
    // limit.
    size_t limit = rl->max_pipelines == 0 ? 1 : rl->max_pipelines;
    if (limit > rec::kMaxPipelines) {
        limit = rec::kMaxPipelines;
    }
    size_t num_recs = 0;
    TLS_RECORD_SLOT *rr = rl->read_records;
    for (;;) {
        TLS_RECORD_SLOT &r = rr[num_recs];
        // A header is read unless an earlier call already took one and was then interrupted in its
        // body.
        if (rl->read_phase != rec::kReadBody || rl->packet_length < rec::kHeaderLength) {
            size_t n = 0;
            // Old bytes may be moved to the front only for the first record of a batch. Later on,
            // the slots before this one already point into the buffer, and a move would shift
            // their data.
            const int ret =
                rl->version_functions->read_n(rl, rec::kHeaderLength, rl->read_buffer.len, 0, num_recs == 0, &n);
            if (ret <= 0) {
                return ret;
            }
            // Set before the body is read, so a retry resumes with the body and the header is
            // neither read nor traced twice.
            rl->read_phase = rec::kReadBody;
            const unsigned char *h = rl->packet;
            take_header(h, r);
            // 256 lies outside the one-byte record types, so the callback can tell a traced header
            // from a record; 257 is used in the same way for a lone inner type byte.
            trace(rl, 0, r.rec_version, 256, h, rec::kHeaderLength);
            if (!rl->version_functions->validate_record_header(rl, &r)) {
                return rec::kFatal;
            }
            // The whole record must fit in the buffer. Caught here, an oversized one earns the
            // peer a record-overflow alert instead of an internal error from the read function.
            if (r.length > rl->read_buffer.len - rec::kHeaderLength) {
                RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_PACKET_LENGTH_TOO_LONG);
                return rec::kFatal;
            }
        } else {
            // A body read was interrupted: the header is still in packet.
            take_header(rl->packet, r);
        }
        // A successful read of the header leaves 5 bytes in the packet, and an interrupted body
        // read adds none, so this is the full body length both times. An empty body needs no read
        // at all.
        const size_t more = r.length + rec::kHeaderLength - rl->packet_length;
        if (more > 0) {
            size_t n = 0;
            const int ret = rl->version_functions->read_n(rl, more, more, 1, 0, &n);
            if (ret <= 0) {
                return ret;
            }
        }
        rl->read_phase = rec::kReadHeader;
        // Input and output are the same bytes, so records are decrypted in place in the read
        // buffer, which must therefore stay until they are released.
        r.data = r.input = rl->packet + rec::kHeaderLength;
        r.received_length = r.length;
        r.off = 0;
        rl->is_first_record = 0;
        // Ends the packet, so the next pass or call starts a new one.
        rl->packet_length = 0;
        ++num_recs;
        // A further record joins the batch only when it is already buffered
        // whole and the cipher can take several at once.
        const unsigned char *nx = rl->read_buffer.buf + rl->read_buffer.offset;
        // The test for more than 4 unread bytes stands before the reads through nx, so a full
        // header is there to look at. A record with a 100-byte body joins only when 105 bytes are
        // buffered.
        if (num_recs >= limit || r.type != rec::kApplicationData || !pipeline_version(rl->version) ||
            !pipeline_capable(rl) || rl->read_buffer.left <= 4 || nx[0] != rec::kApplicationData ||
            rl->read_buffer.left < size_t(kvrl::load_be16(nx + 3)) + rec::kHeaderLength) {
            break;
        }
    }

    // RFC 8446 section 5: a ChangeCipherSpec of the one byte 1 may arrive
    // unprotected during the handshake and is dropped.
    if (num_recs == 1 && rr[0].type == rec::kChangeCipherSpec && rl->version == 0x0304 && rl->is_first_handshake) {
        // The length is tested first, so the byte is read only when there is exactly one.
        if (rr[0].length != 1 || rr[0].data[0] != 1) {
            RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_INVALID_CCS_MESSAGE);
            return rec::kFatal;
        }
        trace(rl, 0, 0x0304, rec::kChangeCipherSpec, rr[0].data, 1);
        // Dropped records share the counter of empty ones, which puts an end to a peer that sends
        // nothing else; the next record with content sets it back to 0.
        if (++rl->empty_record_count > rec::kMaxEmptyRecords) {
            RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_CCS_MESSAGE);
            return rec::kFatal;
        }
        // With all three counts at 0 there is nothing to hand out, and tls_read_record goes round
        // again.
        rl->record_count = rl->next_record = rl->released_count = 0;
        return rec::kSuccess;
    }

    const size_t mac_size = rl->mac_size;
    // Keeps the MAC within mac_tmp and must come before its first use below.
    if (mac_size > 64) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return rec::kFatal;
    }
    unsigned char mac_tmp[64];
    if (rl->use_etm && mac_size > 0) {
        for (size_t j = 0; j < num_recs; ++j) {
            TLS_RECORD_SLOT &r = rr[j];
            if (r.length < mac_size) {
                RLAYERfatal(rl, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT);
                return rec::kFatal;
            }
            // The MAC is the record's tail. With 80 bytes and a 32-byte MAC, length becomes 48 and
            // the MAC starts at byte 48. The shorter length is also what the MAC function and then
            // the cipher see.
            r.length -= mac_size;
            const unsigned char *mac = r.data + r.length;
            // RFC 7366 section 3: the MAC covers the ciphertext and is
            // checked before anything is decrypted.
            const int ok = rl->version_functions->mac(rl, &r, mac_tmp, 0);
            if (!ok || CRYPTO_mem_differ(mac_tmp, mac, mac_size) != 0) {
                RLAYERfatal(rl, AD_BAD_RECORD_MAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
                return rec::kFatal;
            }
        }
    }
    // The MACs the cipher takes off the records, one per record; those it
    // hands over as the record layer's go with the list on every exit.
    const bool mac_after = mac_size > 0 && !rl->use_etm;
    rec::RecordMacs macs;
    if (mac_after && !macs.make(num_recs)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return rec::kFatal;
    }
    {
        // Marks the error queue, so that what a failed decryption raises can be removed again if
        // the record turns out to be skippable early data.
        kvrl::err::Mark mark;
        const int enc = rl->version_functions->cipher(rl, rr, num_recs, 0, macs.list, mac_size);
        if (enc == 0) {
            // An alert already set means that the per-version function reported its own fatal
            // error, which must be neither replaced nor treated as skippable early data.
            if (rl->alert != -1) {
                mark.keep();
                return rec::kFatal;
            }
            if (num_recs == 1 && rl->skip_early_data != nullptr && rl->skip_early_data(rl->callback_arg)) {
                // Early data the server chose not to accept (RFC 8446
                // section 4.2.10) is dropped, up to the early-data limit.
                mark.unwind();
                // The record was not decrypted, so its length still includes protection bytes; the
                // overhead argument allows for them on top of the limit.
                if (!rlayer_early_data_count_ok(rl, rr[0].length, rec::kEarlyDataOverhead, 0)) {
                    return rec::kFatal;
                }
                rr[0].length = 0;
                rl->record_count = rl->next_record = rl->released_count = 0;
                // A dropped record must not count towards the numbering, so the next record is
                // tried with sequence number 0.
                rl->sequence = 0;
                return rec::kSuccess;
            }
            // What the cipher raised stays before our reason; the peer
            // hears the same alert whatever the record's fault.
            mark.keep();
            RLAYERfatal(rl, AD_BAD_RECORD_MAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
            return rec::kFatal;
        }
        mark.keep();
    }
    if (mac_after && rl->cipher_ctx != nullptr) {
        // Every record's MAC is compared before the verdict is used, and a
        // bad padding shows up here only as a bad MAC (RFC 5246 section
        // 6.2.3.2, Lucky Thirteen).
        uint32_t bad = 0;
        for (size_t j = 0; j < num_recs; ++j) {
            TLS_RECORD_SLOT &r = rr[j];
            const int ok = rl->version_functions->mac(rl, &r, mac_tmp, 0);
            const unsigned char *mac = macs.list[j].mac;
            // A missing MAC or a failed computation is noted in the verdict like a mismatch, and
            // the loop goes on to the remaining records.
            bad |= static_cast<uint32_t>(mac == nullptr) | static_cast<uint32_t>(!ok);
            if (mac != nullptr) {
                bad |= static_cast<uint32_t>(CRYPTO_mem_differ(mac_tmp, mac, mac_size) != 0);
            }
            bad |= static_cast<uint32_t>(r.length > rec::kMaxPlaintext + mac_size);
        }
        KOVREL_mem_wipe(mac_tmp, sizeof mac_tmp);
        // The verdict, and with it the data's length, is public from here.
        if (kvrl::ct::declassify(bad) != 0) {
            if (rl->alert == -1) {
                // An alert that the MAC function has set is kept; otherwise the peer gets the one
                // used for a failed decryption.
                RLAYERfatal(rl, AD_BAD_RECORD_MAC, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
            }
            return rec::kFatal;
        }
        for (size_t j = 0; j < num_recs; ++j) {
            rr[j].length = kvrl::ct::declassify(rr[j].length);
        }
    }
    for (size_t j = 0; j < num_recs; ++j) {
        TLS_RECORD_SLOT &r = rr[j];
        if (!rl->version_functions->post_process_record(rl, &r)) {
            return rec::kFatal;
        }
        // Only a limit other than the standard maximum is tested here, after the version's own
        // check has run.
        if (rl->max_frag_len != rec::kMaxPlaintext && r.length > rl->max_frag_len) {
            RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
            return rec::kFatal;
        }
        r.off = 0;
        if (r.length != 0) {
            // Content resets the counter, so just an unbroken run of empty records can reach the
            // limit, and the record after the last one allowed is refused.
            rl->empty_record_count = 0;
        } else if (++rl->empty_record_count > rec::kMaxEmptyRecords) {
            RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_RECORD_TOO_SMALL);
            return rec::kFatal;
        }
    }
    // Accepted early data is counted by its decrypted length, so no overhead is granted here.
    if (rl->level == rec::kLevelEarly && rr[0].type == rec::kApplicationData &&
        !rlayer_early_data_count_ok(rl, rr[0].length, 0, 0)) {
        return rec::kFatal;
    }
    // Published last: a failure above returns before any record of this batch can be handed out.
    rl->record_count = num_recs;
    rl->next_record = 0;
    rl->released_count = 0;
    return rec::kSuccess;
}

// Runs on the header alone, before the body is read, so a wrong version or an excessive length is
// refused without waiting for more bytes.
int tls_default_validate_record_header(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    if (r->rec_version != rl->version) {
        RLAYERfatal(rl, AD_PROTOCOL_VERSION, SSL_R_WRONG_VERSION_NUMBER);
        return 0;
    }
    if (r->length > rec::kMaxTls12Ciphertext) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
        return 0;
    }
    return 1;
}

int tls_default_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    if (r->length > rec::kMaxPlaintext) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
        return 0;
    }
    return 1;
}

int tls13_common_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    // Runs on the type the record has after decryption. Type 26 is let through for datagrams only.
    if (r->type != rec::kHandshake && r->type != rec::kAlert && r->type != rec::kApplicationData &&
        (r->type != 26 || !rl->is_datagram)) {
        RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_RECORD_TYPE);
        return 0;
    }
    const unsigned char t = static_cast<unsigned char>(r->type);
    trace(rl, 0, rl->version, 257, &t, 1);
    // Empty application data passes and is limited by the empty-record counter; empty handshake
    // and alert records are refused outright.
    if ((r->type == rec::kHandshake || r->type == rec::kAlert) && r->length == 0) {
        RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_LENGTH);
        return 0;
    }
    return 1;
}

// Adds a record to the early-data total when it fits. With a limit of 16384, no overhead and 16000
// bytes counted, a record of 400 would make 16400: it is refused and the total stays at 16000. The
// alert depends on whose fault it is, ours when sending and the peer's when receiving.
int rlayer_early_data_count_ok(KVRL_RECORD_LAYER *rl, size_t length, size_t overhead, int send) {
    const int alert = send ? AD_INTERNAL_ERROR : AD_UNEXPECTED_MESSAGE;
    // Both sums in 64 bits: neither the limit plus the overhead nor the
    // count plus a record can wrap, and a count that no longer fits its
    // 32 bits is too much as well (it would start again from nothing).
    const uint64_t count = uint64_t(rl->early_data_count) + uint64_t(length);
    // A limit of 0 refuses even an empty record.
    if (rl->max_early_data == 0 || count > uint64_t(rl->max_early_data) + uint64_t(overhead) || count > UINT32_MAX) {
        RLAYERfatal(rl, alert, SSL_R_TOO_MUCH_EARLY_DATA);
        return 0;
    }
    rl->early_data_count = static_cast<uint32_t>(count);
    return 1;
}

// Hands out the next record and fetches a new batch when none is left. The data still lies in the
// read buffer and belongs to the instance; the caller gives it back through tls_release_record
// with the handle, which is the slot's address.
int tls_read_record(KVRL_RECORD_LAYER *rl, void **rechandle, int *version, uint8_t *type, const unsigned char **data,
                    size_t *datalen, uint64_t *epoch, unsigned char *seq_num) {
    while (rl->next_record >= rl->record_count) {
        // A new batch would overwrite the slots and the buffer, so it is not fetched while the
        // caller still holds a record.
        if (rl->released_count != rl->record_count) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_RECORDS_NOT_RELEASED);
            return rec::kFatal;
        }
        const int ret = rl->version_functions->get_more_records(rl);
        if (ret != rec::kSuccess) {
            return ret;
        }
    }
    TLS_RECORD_SLOT &r = rl->read_records[rl->next_record];
    *rechandle = &r;
    *version = r.rec_version;
    *type = static_cast<uint8_t>(r.type);
    *data = r.data + r.off;
    *datalen = r.length;
    // For stream transports epoch and seq_num are left untouched, so a caller must not read them
    // there.
    if (rl->is_datagram) {
        if (epoch != nullptr) {
            *epoch = r.epoch;
        }
        if (seq_num != nullptr) {
            for (int i = 0; i < 8; ++i) {
                // Writes the number big-endian: the first step takes bits 56 to 63, the last one
                // bits 0 to 7.
                seq_num[i] = static_cast<unsigned char>(r.seq_num >> (56 - 8 * i));
            }
        }
    }
    ++rl->next_record;
    return rec::kSuccess;
}

// Takes back length bytes of the oldest record still held. Records must be released in the order
// in which they were handed out, since the handle is compared with that one slot.
int tls_release_record(KVRL_RECORD_LAYER *rl, void *rechandle, size_t length) {
    if (rl->released_count >= rl->next_record || rechandle != &rl->read_records[rl->released_count]) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_INVALID_RECORD);
        return rec::kFatal;
    }
    TLS_RECORD_SLOT &r = rl->read_records[rl->released_count];
    if (length > r.length) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    if ((rl->options & rec::kOptionCleanseBuffers) != 0) {
        // Wipes just the part given back, and before off moves past it.
        KOVREL_mem_wipe(r.data + r.off, length);
    }
    // A release may be partial. From a record of 100 bytes, releasing 40 leaves 60 at offset 40
    // and the record still held; releasing those 60 completes it. An empty record is completed by
    // a release of 0.
    r.length -= length;
    r.off += length;
    if (r.length == 0) {
        ++rl->released_count;
        if (rl->released_count == rl->next_record && (rl->mode & rec::kModeReleaseBuffers) != 0 &&
            rl->read_buffer.left == 0) {
            tls_rl_release_read_buffer(rl);
        }
    }
    return rec::kSuccess;
}

int tls_increment_sequence_ctr(KVRL_RECORD_LAYER *rl) {
    // RFC 5246 section 6.1: a sequence number must not wrap.
    if (++rl->sequence == 0) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_SEQUENCE_CTR_WRAPPED);
        return 0;
    }
    return 1;
}

// Tells how many records of the preferred size to write at once. For 40000 bytes and a size of
// 16384 it is 39999 / 16384 + 1 = 3, capped at max_pipelines.
size_t tls_rl_pipeline_count(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag) {
    (void)type;
    (void)maxfrag;
    // The tests for a zero length and a zero fragment size also protect the arithmetic below from
    // wrapping and from dividing by zero.
    if (rl->max_pipelines == 0 || !pipeline_capable(rl) || !pipeline_version(rl->version) || len == 0 ||
        *preffrag == 0) {
        return 1;
    }
    const size_t n = (len - 1) / *preffrag + 1;
    return n < rl->max_pipelines ? n : rl->max_pipelines;
}

int tls_rl_version_matches(KVRL_RECORD_LAYER *rl, int version) { return rl->version == version ? 1 : 0; }

// From TLS 1.1 on, CBC records carry their own IV, while TLS 1.0 chains it and TLS 1.3 derives its
// nonce, so neither of those is in the list.
bool tls_rl_has_explicit_iv(int v) { return pipeline_version(v); }

// --- writing ---

int tls_setup_write_buffer(KVRL_RECORD_LAYER *rl, size_t numwpipes, size_t firstlen, size_t nextlen) {
    // One buffer more than the pipeline limit is allowed, for a prefix record ahead of a full
    // batch.
    if (numwpipes > rec::kMaxPipelines + 1) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    const size_t hlen = tls_rl_header_length(rl);
    // The worst case for one record: header, alignment gap, explicit IV, the largest payload, and
    // what protection may add.
    size_t defltlen = hlen + (rec::kAlign - 1) + rl->explicit_iv_length + rl->max_frag_len + rec::kSendOverhead;
    if (rl->version == 0x0304 || rl->version == 0xFEFC) {
        defltlen += 1;  // the inner content type
    }
    // Room for an extra empty record, which has a header, an alignment gap and protection but no
    // payload.
    if ((rl->options & rec::kOptionNoEmptyFragments) == 0) {
        defltlen += hlen + (rec::kAlign - 1) + rec::kSendOverhead;
    }
    for (size_t i = 0; i < numwpipes; ++i) {
        TLS_RECORD_BUFFER &b = rl->write_buffers[i];
        // A length of 0 asks for the default size; the first buffer can be sized apart from the
        // rest.
        const size_t want = i == 0 ? (firstlen != 0 ? firstlen : defltlen) : (nextlen != 0 ? nextlen : defltlen);
        if (b.buf != nullptr && b.len != want) {
            free_buffer(rl, b);
        }
        if (b.buf == nullptr) {
            auto *p = static_cast<unsigned char *>(KVRL_MALLOC(want));
            if (p == nullptr) {
                // The count must cover the buffers made so far, or they would never be freed. If
                // the third allocation fails with a count of 0, it becomes 2.
                if (rl->write_pipeline_count < i) {
                    rl->write_pipeline_count = i;
                }
                RLAYERfatal(rl, -1, ERR_R_CRYPTO_LIB);
                return 0;
            }
            b.buf = p;
            b.len = want;
            // Only new memory starts with nothing written. A kept buffer may hold older plaintext
            // up to its mark, which free_buffer must still wipe.
            b.used = 0;
        }
        b.default_len = 0;
        b.offset = 0;
        b.left = 0;
        b.app_buffer = 0;
        b.type = 0;
    }
    // Buffers that an earlier, larger batch used and this one does not need are freed before the
    // count drops below them.
    for (size_t i = numwpipes; i < rl->write_pipeline_count; ++i) {
        free_buffer(rl, rl->write_buffers[i]);
    }
    rl->write_pipeline_count = numwpipes;
    return 1;
}

// The default has no record ahead of the batch, so prefix is 0 and each template gets one buffer.
int tls_rl_allocate_write_buffers(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *, size_t count, size_t *prefix) {
    if (!tls_setup_write_buffer(rl, count, 0, 0)) {
        return 0;
    }
    *prefix = 0;
    return 1;
}

int tls_initialise_write_packets_default(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count,
                                         TLS_WRITE_TEMPLATE *, KVRL_PKT_WRITER *pkt, TLS_RECORD_BUFFER *bufs,
                                         size_t *wpinited) {
    for (size_t j = 0; j < count; ++j) {
        TLS_RECORD_BUFFER &b = bufs[j];
        b.type = templates[j].type;
        const size_t align = align_padding(b.buf, rec::kHeaderLength);
        // The first byte to send lies behind the alignment gap; tls_retry_write_records starts
        // from this offset.
        b.offset = align;
        kvrl::PacketWriterRef w(&pkt[j]);
        if (!w.start_fixed({b.buf, b.len})) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // Counted as soon as the writer is started, before the claim that can still fail, because
        // the caller discards exactly this many writers.
        ++*wpinited;
        unsigned char *skip = nullptr;
        if (align > 0 && !w.claim(align, &skip)) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    return 1;
}

// Writes the type and version and opens the length field. The steps that follow rely on that field
// being open: they measure the record by it, and tls_post_encryption_processing_default closes it.
int tls_prepare_record_header_default(KVRL_RECORD_LAYER *rl, KVRL_PKT_WRITER *pkt, const TLS_WRITE_TEMPLATE *templ,
                                      uint8_t rectype, unsigned char **recdata) {
    kvrl::PacketWriterRef w(pkt);
    unsigned char *iv = nullptr;
    const size_t maxcomp = 0;
    w.put_uint(rectype, 1);
    w.put_uint(static_cast<uint64_t>(templ->version), 2);
    w.begin_prefixed(2);
    if (rl->explicit_iv_length > 0) {
        // The explicit IV is claimed inside the length field, so it counts towards the record's
        // length.
        w.claim(rl->explicit_iv_length, &iv);
    }
    if (templ->buffer_length + maxcomp > 0) {
        // Reserving only makes sure of the space; tls_write_records_default claims it when it
        // copies the payload.
        w.reserve(templ->buffer_length + maxcomp, recdata);
    }
    // The results of the calls above are not looked at one by one; the writer's state is checked
    // here once for them all.
    if (!w.ok()) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int tls_prepare_for_encryption_default(KVRL_RECORD_LAYER *rl, size_t macsize, KVRL_PKT_WRITER *pkt,
                                       TLS_RECORD_SLOT *r) {
    kvrl::PacketWriterRef w(pkt);
    unsigned char *mac = nullptr;
    // Without encrypt-then-MAC, the MAC is computed now, while the slot still covers just the
    // content, and is then encrypted with it.
    if (!rl->use_etm && macsize != 0 && (!w.claim(macsize, &mac) || !rl->version_functions->mac(rl, r, mac, 1))) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char *grow = nullptr;
    size_t len = 0;
    // Reserves what the cipher may add behind the cursor without claiming it, since the amount is
    // known only after encryption. The MAC's share is left out because it is claimed separately.
    if (!w.reserve(rec::kSendOverhead - macsize, &grow) || !w.sub_length(len)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // From here the slot covers everything after the header. With a 16-byte explicit IV, 100 bytes
    // of content and a 20-byte MAC, the length is 136 and data points at the IV.
    r->length = len;
    r->data = r->input = w.cursor() - len;
    return 1;
}

int tls_post_encryption_processing_default(KVRL_RECORD_LAYER *rl, size_t macsize, const TLS_WRITE_TEMPLATE *templ,
                                           KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *r) {
    kvrl::PacketWriterRef w(pkt);
    size_t origlen = 0;
    // The cipher may only have grown the record, and by no more than was reserved for it; any
    // other length means that the slot and the writer disagree.
    if (!w.sub_length(origlen) || r->length < origlen || r->length > origlen + rec::kSendOverhead - macsize) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char *p = nullptr;
    // The added bytes are already in place, and the claim makes the writer count them. For a
    // record grown from 136 to 144 bytes, 8 are claimed.
    if (r->length > origlen && !w.claim(r->length - origlen, &p)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (rl->use_etm && macsize != 0) {
        unsigned char *mac = nullptr;
        // Under encrypt-then-MAC the slot's length is still that of the ciphertext here, so the
        // MAC covers just that; the MAC's own size is added afterwards.
        if (!w.claim(macsize, &mac) || !rl->version_functions->mac(rl, r, mac, 1)) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        r->length += macsize;
    }
    size_t total = 0;
    // The total is taken while the length field is still open, and closing it writes the final
    // length into the header. The trace below must come later, or it would show an unfinished
    // header.
    if (!w.sub_length(total) || !w.end_prefixed()) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // 5 bytes for TLS; a DTLS header is 13 bytes, or a unified one of 5
    // under DTLS 1.3 keys.
    const size_t hlen = tls_rl_header_length(rl);
    unsigned char *end = w.cursor();
    // Header and body are adjacent and end at the cursor, so stepping back over both finds the
    // header's start.
    unsigned char *header = end - total - hlen;
    if (rl->is_datagram && (header[0] & 0xE0) == 0x20 && rl->record_number_cipher_ctx != nullptr) {
        // RFC 9147 section 4.2.3: the sequence-number bytes of a unified
        // header are masked with the record-number key over the first 16
        // protected bytes.
        const size_t seq_len = (header[0] & 0x08) != 0 ? 2 : 1;
        unsigned char mask[16];
        const bool ok =
            hlen >= 1 + seq_len && total >= sizeof mask && dtls_rl_record_number_mask(rl, header + hlen, mask) != 0;
        if (ok) {
            for (size_t i = 0; i < seq_len; ++i) {
                header[1 + i] ^= mask[i];
            }
        }
        KOVREL_mem_wipe(mask, sizeof mask);
        if (!ok) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    trace(rl, 1, templ->version, 256, header, hlen);
    if ((rl->version == 0x0304 || rl->version == 0xFEFC) && rl->cipher_ctx != nullptr) {
        const unsigned char t = templ->type;
        trace(rl, 1, templ->version, 257, &t, 1);
    }
    if (!w.finish_writer()) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The slot now covers header and body, which is the number of bytes to send.
    r->length += hlen;
    return 1;
}

// Builds a batch in passes: all records are laid out, then encrypted, then finished. The batch is
// encrypted in one cipher call so that a pipelining cipher can work on it at once, which is why
// layout cannot be merged with finishing.
int tls_write_records_default(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count) {
    KVRL_PKT_WRITER pkt[rec::kMaxPipelines + 1];
    TLS_RECORD_SLOT wr[rec::kMaxPipelines + 1];
    TLS_WRITE_TEMPLATE prefixtempl{};
    size_t wpinited = 0, prefix = 0;
    int ret = 0;
    const size_t macsize = rl->mac_size;
    std::memset(wr, 0, sizeof wr);

    if (!rl->version_functions->allocate_write_buffers(rl, templates, count, &prefix) ||
        !rl->version_functions->initialise_write_packets(rl, templates, count, &prefixtempl, pkt, rl->write_buffers,
                                                         &wpinited)) {
        goto done;
    }
    for (size_t j = 0; j < count + prefix; ++j) {
        // A prefix record takes writer, slot and buffer 0 and shifts the rest: with one prefix,
        // templates[0] is record 1.
        TLS_WRITE_TEMPLATE *t = (prefix > 0 && j == 0) ? &prefixtempl : &templates[j - prefix];
        TLS_RECORD_SLOT &r = wr[j];
        const uint8_t rectype =
            rl->version_functions->get_record_type != nullptr ? rl->version_functions->get_record_type(rl, t) : t->type;
        r.type = rectype;
        r.rec_version = t->version;
        unsigned char *data = nullptr;
        if (!rl->version_functions->prepare_record_header(rl, &pkt[j], t, rectype, &data)) {
            goto done;
        }
        r.length = t->buffer_length;
        r.input = const_cast<unsigned char *>(t->buf);
        if (t->buffer_length > 0) {
            unsigned char *claimed = nullptr;
            if (!kvrl::PacketWriterRef(&pkt[j]).claim(t->buffer_length, &claimed)) {
                RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                goto done;
            }
            // The payload is copied into our buffer and encrypted there, so the caller's data is
            // never altered despite the cast above.
            std::memcpy(claimed, t->buf, t->buffer_length);
            r.input = r.data = claimed;
        }
        if (rl->version_functions->add_record_padding != nullptr &&
            !rl->version_functions->add_record_padding(rl, t, &pkt[j], &r)) {
            goto done;
        }
        if (!rl->version_functions->prepare_for_encryption(rl, macsize, &pkt[j], &r)) {
            goto done;
        }
    }
    // The prefix record leaves first, so it is encrypted first and in a call of its own.
    if (prefix > 0 && rl->version_functions->cipher(rl, wr, 1, 1, nullptr, macsize) < 1) {
        if (rl->alert == -1) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        goto done;
    }
    if (rl->version_functions->cipher(rl, wr + prefix, count, 1, nullptr, macsize) < 1) {
        if (rl->alert == -1) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        goto done;
    }
    for (size_t j = 0; j < count + prefix; ++j) {
        TLS_WRITE_TEMPLATE *t = (prefix > 0 && j == 0) ? &prefixtempl : &templates[j - prefix];
        if (!rl->version_functions->post_encryption_processing(rl, macsize, t, &pkt[j], &wr[j])) {
            goto done;
        }
        // The buffer's offset was set at initialisation; with left set too, it is ready to send.
        rl->write_buffers[j].left = wr[j].length;
    }
    ret = 1;
done:
    // Runs on success and failure alike. Only writers that were started are discarded, whatever
    // step failed.
    for (size_t j = 0; j < wpinited; ++j) {
        kvrl::PacketWriterRef(&pkt[j]).discard_writer();
        // Writer j built its record in buffer j.  A record that was built
        // ends at offset + left, and only the space reserved for the MAC,
        // padding and tag lies beyond it; one that failed part-way may have
        // left bytes anywhere in the buffer.
        TLS_RECORD_BUFFER &b = rl->write_buffers[j];
        mark_used(b, ret == 1 ? b.offset + b.left + rec::kSendOverhead : b.len);
    }
    return ret;
}

namespace {

// Under the release-buffers mode, once the last buffer has left (or, for
// DTLS, been dropped) the write buffers go until the next write.
void release_sent_write_buffers(KVRL_RECORD_LAYER *rl) {
    if (rl->next_write_buffer < rl->write_pipeline_count || (rl->mode & rec::kModeReleaseBuffers) == 0) {
        return;
    }
    for (size_t i = 0; i < rl->write_pipeline_count; ++i) {
        free_buffer(rl, rl->write_buffers[i]);
    }
    rl->write_pipeline_count = 0;
    rl->next_write_buffer = 0;
}

}  // namespace

// Sends the prepared buffers in order, starting with next_write_buffer. Progress is kept in that
// index and in each buffer's offset and left, so after a retry result the caller calls again and
// sending resumes at the first unsent byte.
int tls_retry_write_records(KVRL_RECORD_LAYER *rl) {
    for (;;) {
        if (rl->next_write_buffer >= rl->write_pipeline_count) {
            release_sent_write_buffers(rl);
            return rec::kSuccess;
        }
        TLS_RECORD_BUFFER &b = rl->write_buffers[rl->next_write_buffer];
        errno = 0;
        if (rl->bio == nullptr) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_BIO_NOT_SET);
            return rec::kFatal;
        }
        if (rl->version_functions->prepare_write_bio != nullptr) {
            // The version's table can hold back a buffer; its result goes to the caller with the
            // buffer untouched.
            const int r = rl->version_functions->prepare_write_bio(rl, b.type);
            if (r != rec::kSuccess) {
                return r;
            }
        }
        int ret = rec::kSuccess;
        // With a peer address the datagram goes out whole in one message, or not at all.
        while (rl->is_datagram && BIO_ADDR_family(&rl->peer) != 0 && b.left > 0) {
            BIO_MSG msg{};
            msg.data = b.buf + b.offset;
            msg.data_len = b.left;
            msg.peer = &rl->peer;
            size_t done = 0;
            kvrl::err::Mark mark;
            if (BIO_sendmmsg(rl->bio, &msg, sizeof msg, 1, 0, &done) && done == 1) {
                mark.keep();
                b.offset += msg.data_len;
                b.left = 0;
                break;
            }
            // A socket that would block raises nothing and only asks for a
            // retry; a BIO that raises its own non-fatal error is one too.
            if (BIO_test_flags(rl->bio, BIO_FLAGS_SHOULD_RETRY) == 0 && !BIO_err_is_non_fatal(ERR_peek_newest_code())) {
                mark.keep();
                KVRL_RAISE_DATA(ERR_LIB_SYS, errno, "%s", "tls_retry_write_records BIO_sendmmsg failure");
                ret = rec::kFatal;
                break;
            }
            mark.unwind();
            // If the callback has waited successfully, the same datagram is tried again; otherwise
            // the caller gets a retry.
            if (rl->wait_datagram != nullptr && rl->wait_datagram(rl->callback_arg)) {
                continue;
            }
            ret = rec::kRetry;
            break;
        }
        // Without a peer, a plain write; a datagram that found no room above
        // must not be written again here, to no one in particular.
        while (ret == rec::kSuccess && b.left > 0) {
            const int w = BIO_write(rl->bio, b.buf + b.offset, static_cast<int>(b.left));
            if (w <= 0) {
                if (BIO_test_flags(rl->bio, BIO_FLAGS_SHOULD_RETRY) != 0) {
                    ret = rec::kRetry;
                } else {
                    // A write of 0 bytes without a retry flag is fatal as well, but leaves no
                    // system error to report.
                    if (w < 0) {
                        KVRL_RAISE_DATA(ERR_LIB_SYS, errno, "%s", "tls_retry_write_records failure");
                    }
                    ret = rec::kFatal;
                }
                break;
            }
            // A transport may take only a part: with 1000 bytes left and 400 written, 600 remain
            // for the next pass.
            b.offset += static_cast<size_t>(w);
            b.left -= static_cast<size_t>(w);
        }
        if (ret != rec::kSuccess) {
            // The caller owns an application buffer and, under the movable
            // write buffer mode, may hand another one to the retry: what is
            // still unsent must live in a buffer of the instance's own.
            if (b.app_buffer && (rl->mode & rec::kModeMovableWriteBuffer) != 0 && b.left != 0) {
                auto *own = static_cast<unsigned char *>(KVRL_MALLOC(b.left));
                if (own == nullptr) {
                    RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
                    return rec::kFatal;
                }
                std::memcpy(own, b.buf + b.offset, b.left);
                b.buf = own;
                // The new buffer holds unsent record bytes from end to end, so all of it is marked
                // as used. As app_buffer is cleared next, free_buffer will wipe and free it.
                b.len = b.used = b.left;
                b.offset = 0;
                b.app_buffer = 0;
            }
            if (rl->is_datagram) {
                // A datagram that could not leave now is lost, as the
                // network could lose it: DTLS retransmits by itself.
                b.left = 0;
                // The lost datagram counts as dealt with, so the next tls_write_records is not
                // refused because of it.
                ++rl->next_write_buffer;
                release_sent_write_buffers(rl);
            }
            return ret;
        }
        ++rl->next_write_buffer;
    }
}

// Builds a batch and sends as much as the transport takes. After a retry result the caller must go
// on with tls_retry_write_records and not pass the same templates here again.
int tls_write_records(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count) {
    // Unsent bytes of an earlier batch would be overwritten by a new one, so the call is refused.
    if (rl->next_write_buffer < rl->write_pipeline_count && rl->write_buffers[rl->next_write_buffer].left != 0) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return rec::kFatal;
    }
    // A batch the write buffers cannot hold is a caller's fault.
    if (count == 0 || count > rec::kMaxPipelines) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    // The per-version step said why it failed (no alert for a buffer that
    // could not be allocated).
    if (!rl->version_functions->write_records(rl, templates, count)) {
        return rec::kFatal;
    }
    // Starts from the first buffer, and only after the batch was built completely.
    rl->next_write_buffer = 0;
    return tls_retry_write_records(rl);
}

// The entries are matched by position, so their order must follow the struct's. A null entry is an
// operation this method does not offer.
const KVRL_RECORD_LAYER_METHOD kvrl_tls_record_method = {
    tls_new_record_layer,
    tls_rl_free,
    tls_rl_unprocessed_read_pending,
    tls_rl_processed_read_pending,
    tls_rl_app_data_pending,
    tls_rl_get_max_records,
    tls_write_records,
    tls_retry_write_records,
    tls_read_record,
    tls_release_record,
    tls_rl_get_alert_code,
    tls_rl_set1_bio,
    nullptr,  // set_peer_address: datagrams only
    nullptr,  // set_use_datagram_callbacks
    tls_rl_set_protocol_version,
    tls_rl_set_plain_alerts,
    tls_rl_set_first_handshake,
    tls_rl_set_max_pipelines,
    nullptr,  // set_in_handshake
    tls_rl_get_state,
    tls_set_options,
    tls_rl_get_compression,
    tls_rl_set_max_frag_len,
    nullptr,  // get_max_record_overhead
    tls_increment_sequence_ctr,
    nullptr,  // get_sequence
    nullptr,  // set_sequence
    nullptr,  // get_epoch
    nullptr,  // set_record_space_limit
    nullptr,  // buffered_record_count
    tls_rl_alloc_buffers,
    tls_rl_free_buffers,
    nullptr,  // retain_older_layer
};
