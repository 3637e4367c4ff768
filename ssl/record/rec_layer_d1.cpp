// The record front end of a DTLS connection: what ssl3_read_bytes and
// ssl3_write_bytes are for TLS, over the DTLS record layer.  It keeps
// application data that arrives ahead of the handshake's end (after the
// peer's ChangeCipherSpec, or under DTLS 1.3 keys not yet announced), deals
// with alerts, answers a retransmitted Finished by retransmitting, and
// hands handshake, ChangeCipherSpec and DTLS 1.3 ACK records to the
// handshake.
#include "../d1_lib.h"
#include "../d1_listener.h"
#include "../ssl_kex.h"
#include "../ssl_local.h"
#include "../ssl_session.h"
#include "../statem/statem_dtls.h"
#include "../statem/statem_local.h"
#include "recordmethod.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace rec = kvrl::record;
using kvrl::ssl::connection_of;

constexpr uint8_t kAck = 26;
constexpr uint32_t kMaxBufferedAppData = 100;
constexpr uint8_t kFinished = 20;

// DTLS 1.3 rules: the method's version is a DTLS 1.3 one (not the
// pre-standard 0x0100 and not the any-version value).
bool dtls13_rules(const SSL_CONNECTION *s) {
    const int v = s->base.method->version;
    return v != 0x0100 && v <= DTLS1_3_VERSION;
}

void set_retry_read(SSL_CONNECTION *s) {
    s->io_wait_reason = SSL_READING;
    if (s->rbio != nullptr) {
        BIO_clear_flags(s->rbio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
        BIO_set_flags(s->rbio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    }
}

int run_handshake(SSL_CONNECTION *s) {
    if (s->handshake_entry == nullptr) {
        return -1;
    }
    const int r = s->handshake_entry(&s->base);
    return r < 0 ? r : (r == 0 ? -1 : r);
}

// A kept record is a copy of the record descriptor without a record-layer
// handle, whose data is its own copy.
void free_kept(DTLS_PQUEUE_ITEM *item, bool wipe) {
    auto *k = static_cast<SSL_RLAYER_RECORD *>(item->data);
    if (k != nullptr) {
        if (wipe) {
            KVRL_CLEAR_FREE(k->owned_data, k->length);
        } else {
            KVRL_FREE(k->owned_data);
        }
        KVRL_FREE(k);
    }
    pqueue_item_free(item);
}

// Takes the next kept record as the front end's current one (its copy
// goes with it, freed when the record is consumed): 1, or 0 when none is
// kept.
int take_kept(SSL_CONNECTION *s) {
    SSL_RLAYER &rl = s->record_front;
    DTLS_PQUEUE_ITEM *item = rl.dtls != nullptr ? pqueue_take_first(&rl.dtls->buffered_app_data) : nullptr;
    if (item == nullptr) {
        return 0;
    }
    auto *k = static_cast<SSL_RLAYER_RECORD *>(item->data);
    rl.records[0] = *k;
    rl.record_count = 1;
    rl.next_record = 0;
    k->owned_data = nullptr;
    free_kept(item, false);
    return 1;
}

// Reads the next record into the front end's batch; the mapped result.
int read_one(SSL_CONNECTION *s) {
    SSL_RLAYER &rl = s->record_front;
    if (rl.read_layer == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (rl.read_method->set_in_handshake != nullptr) {
        rl.read_method->set_in_handshake(rl.read_layer, s->handshake_machine.in_handshake != 0 ? 1 : 0);
    }
    rl.next_record = 0;
    rl.record_count = 0;
    SSL_RLAYER_RECORD &r = rl.records[0];
    r = SSL_RLAYER_RECORD{};
    int version = 0;
    size_t length = 0;
    const int code = rl.read_method->read_record(rl.read_layer, &r.rechandle, &version, &r.type, &r.data, &length,
                                                 &r.epoch, r.seq_num);
    const int m = ssl_handle_rlayer_result(s, 0, code);
    if (m <= 0) {
        return m;
    }
    r.version = version;
    r.length = static_cast<uint32_t>(length);
    r.offset = 0;
    rl.record_count = 1;
    return 1;
}

uint64_t seq_of(const SSL_RLAYER_RECORD &r) { return kvrl::load_be64(r.seq_num); }

// After the handshake: with auto-retry on read on; else wait for the next
// datagram unless bytes of this one are still unread.
int auto_retry(SSL_CONNECTION *s, bool *again) {
    *again = (s->mode & SSL_MODE_RETRY_TRANSPARENTLY) != 0 || ssl_rlayer_has_unprocessed_input(&s->record_front) != 0;
    if (!*again) {
        set_retry_read(s);
        return -1;
    }
    return 1;
}

}  // namespace

int dtls_buffer_record(SSL_CONNECTION *s, SSL_RLAYER_RECORD *rr) {
    DTLS_RLAYER_STATE *d = s != nullptr ? s->record_front.dtls : nullptr;
    if (d == nullptr) {
        return -1;
    }
    if (pqueue_count(&d->buffered_app_data) >= kMaxBufferedAppData) {
        return 0;
    }
    if (rr->offset != 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    auto *k = static_cast<SSL_RLAYER_RECORD *>(KVRL_ZALLOC(sizeof(SSL_RLAYER_RECORD)));
    unsigned char *copy = static_cast<unsigned char *>(KVRL_MALLOC(rr->length > 0 ? rr->length : 1));
    if (k == nullptr || copy == nullptr) {
        KVRL_FREE(k);
        KVRL_FREE(copy);
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return -1;
    }
    std::memcpy(copy, rr->data, rr->length);
    *k = *rr;
    k->rechandle = nullptr;
    k->data = copy;
    k->owned_data = copy;
    const uint64_t key = ((rr->epoch & 0xFFFF) << 48) | (seq_of(*rr) & 0xFFFFFFFFFFFFULL);
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(key, k);
    if (item == nullptr) {
        KVRL_FREE(copy);
        KVRL_FREE(k);
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (pqueue_insert_ordered(&d->buffered_app_data, item) == nullptr) {
        free_kept(item, false);  // the same record twice
    }
    return 1;
}

int dtls_rlayer_state_new(SSL_RLAYER *rl) {
    if (rl->dtls == nullptr) {
        rl->dtls = static_cast<DTLS_RLAYER_STATE *>(KVRL_ZALLOC(sizeof(DTLS_RLAYER_STATE)));
    }
    return rl->dtls != nullptr ? 1 : 0;
}

void dtls_rlayer_state_clear(SSL_RLAYER *rl) {
    if (DTLS_RLAYER_STATE *d = rl->dtls) {
        const bool wipe = rl->conn != nullptr && (rl->conn->options & SSL_OPTION_WIPE_PLAINTEXT) != 0;
        while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&d->buffered_app_data)) {
            free_kept(item, wipe);
        }
        *d = DTLS_RLAYER_STATE{};
    }
}

void dtls_rlayer_state_free(SSL_RLAYER *rl) {
    dtls_rlayer_state_clear(rl);
    KVRL_FREE(rl->dtls);
    rl->dtls = nullptr;
}

uint64_t dtls1_current_epoch(SSL_CONNECTION *s, int direction) {
    const DTLS_RLAYER_STATE *d = s->record_front.dtls;
    if (d == nullptr) {
        return 0;
    }
    return (direction & 0x1) != 0 ? d->read_epoch : d->write_epoch;
}

// Below DTLS 1.3 the wire carries 16 bits of epoch; a DTLS 1.3 sender
// stops at 2^48 - 1 (RFC 9147 section 4.2.1).  Past the limit the peer
// would take records under new keys for ones of an old epoch.
int dtls1_advance_epoch(SSL_CONNECTION *s, int direction) {
    DTLS_RLAYER_STATE *d = s->record_front.dtls;
    if (d == nullptr) {
        return 0;
    }
    const bool dtls13 = dtls13_rules(s);
    if ((direction & 0x1) != 0) {
        if (!dtls13 && d->read_epoch >= 0xFFFF) {
            return 0;
        }
        ++d->read_epoch;
        // Fragments held for later belong to the old keys.
        dtls1_purge_received_messages(s);
        return d->read_epoch != 0 ? 1 : 0;
    }
    const uint64_t limit = dtls13 ? (uint64_t{1} << 48) - 1 : 0xFFFF;
    if (d->write_epoch >= limit) {
        return 0;
    }
    ++d->write_epoch;
    return 1;
}

size_t dtls_rlayer_buffered_app_data_length(SSL_CONNECTION *s) {
    const DTLS_RLAYER_STATE *d = s != nullptr ? s->record_front.dtls : nullptr;
    size_t n = 0;
    if (d != nullptr) {
        DTLS_PQUEUE_ITER it = pqueue_head(&d->buffered_app_data);
        while (DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
            n += static_cast<const SSL_RLAYER_RECORD *>(item->data)->length;
        }
    }
    return n;
}

int dtls_rlayer_has_buffered_app_data(SSL_CONNECTION *s) {
    const DTLS_RLAYER_STATE *d = s != nullptr ? s->record_front.dtls : nullptr;
    if (d == nullptr) {
        return 0;
    }
    DTLS_PQUEUE_ITER it = pqueue_head(&d->buffered_app_data);
    while (DTLS_PQUEUE_ITEM *item = pqueue_iterator_next(&it)) {
        if (static_cast<const SSL_RLAYER_RECORD *>(item->data)->length != 0) {
            return 1;
        }
    }
    return 0;
}

int dtls1_read_bytes(SSL *obj, uint8_t type, uint8_t *recvd_type, unsigned char *buf, size_t len, int peek,
                     size_t *readbytes) {
    SSL_CONNECTION *s = obj != nullptr && obj->type == SSL_KIND_CONNECTION ? connection_of(obj) : nullptr;
    DTLS_CONN_STATE *d = dtls1_state_of(s);
    if (s == nullptr || d == nullptr) {
        return -1;
    }
    if ((type != 0 && type != rec::kHandshake && type != rec::kApplicationData) ||
        (peek != 0 && type != rec::kApplicationData)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    SSL_RLAYER &rl = s->record_front;
    const bool dtls13 = dtls13_rules(s);
    if (kvrl_statem_handshake_running(s) == 0 && s->handshake_machine.in_handshake != 0) {
        const int r = run_handshake(s);
        if (r < 0) {
            return r;
        }
    }
    for (;;) {
        s->io_wait_reason = SSL_NOTHING;
        const bool pending = rl.next_record < rl.record_count;
        if (!pending && s->handshake_machine.in_handshake == 0 && s->ccs_received == 0) {
            take_kept(s);
        }
        if (dtls1_timer_expired(s)) {
            const int t = dtls1_on_timer_expiry(s);
            if (t < 0) {
                return -1;
            }
            if (t > 0) {
                continue;  // the flight went out again
            }
        }
        if (rl.next_record >= rl.record_count) {
            int r = read_one(s);
            if (r <= 0) {
                // A read that came back empty when the retransmission timer
                // ran out (a blocking socket waits only until then): the
                // flight goes out again now and the read goes on, rather
                // than the caller being told to retry on a blocking socket.
                r = dtls1_read_failed(s, r);
                if (r > 0) {
                    continue;
                }
                // A blocking listener-made connection comes back from its
                // wait when the retransmission timer runs out: the flight
                // goes out again and the read goes on.
                if (s->io_wait_reason == SSL_READING && s->dtls_rx != nullptr && dtls1_should_block(&s->base) &&
                    dtls1_timer_expired(s)) {
                    continue;
                }
                if (s->io_wait_reason == SSL_READING && s->rbio != nullptr &&
                    BIO_test_flags(s->rbio, BIO_FLAGS_SHOULD_RETRY) == 0) {
                    set_retry_read(s);
                }
                return r;
            }
        }
        SSL_RLAYER_RECORD *rr = &rl.records[rl.next_record];
        if (rr->type != rec::kAlert && rr->length != 0) {
            rl.warn_alert_count = 0;
        }
        // Application data between the peer's ChangeCipherSpec and its
        // Finished waits for the handshake's end (RFC 6347 section 4.1).
        // An alert does not wait: the handshake it ends would never come
        // to an end and would hang until its timer gave up.
        if (s->ccs_received != 0 && rr->type != rec::kHandshake && rr->type != rec::kAlert &&
            rr->rechandle != nullptr) {
            if (dtls_buffer_record(s, rr) < 0) {
                return -1;
            }
            ssl_consume_record(s, rr, 0);
            continue;
        }
        if ((s->shutdown & SSL_SHUTDOWN_RECEIVED_FLAG) != 0) {
            ssl_consume_record(s, rr, 0);
            s->io_wait_reason = SSL_NOTHING;
            return 0;
        }
        if (dtls13 && (rr->type == rec::kHandshake || rr->type == kAck)) {
            s->last_hs_epoch = rr->epoch;
            s->last_hs_seq = seq_of(*rr);
        }
        const bool match =
            rr->type == type || (type == rec::kHandshake && dtls13 && rr->type == kAck) ||
            (type == rec::kHandshake && !dtls13 && rr->type == rec::kChangeCipherSpec && recvd_type != nullptr);
        if (match) {
            if (s->handshake_machine.in_handshake != 0 && type == rec::kApplicationData &&
                (s->tls_state.own_finished_value_len == 0 || s->tls_state.peer_finished_value_len == 0)) {
                kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_APP_DATA_IN_HANDSHAKE);
                return -1;
            }
            if (recvd_type != nullptr) {
                *recvd_type = rr->type;
            }
            if (len == 0) {
                if (rr->length == 0) {
                    ssl_consume_record(s, rr, 0);
                }
                *readbytes = 0;
                return 0;
            }
            const size_t n = len < rr->length ? len : rr->length;
            if (n != 0) {
                std::memcpy(buf, rr->data + rr->offset, n);
            }
            if (peek == 0) {
                if (ssl_consume_record(s, rr, n == rr->length ? 0 : n) == 0) {
                    return -1;
                }
            } else if (rr->length == 0) {
                ssl_consume_record(s, rr, 0);
            }
            if (n == 0) {
                continue;
            }
            *readbytes = n;
            return 1;
        }
        if (rr->type == rec::kAlert) {
            const int a = ssl_take_received_alert(s, rr, dtls13, false, ssl_consume_record);
            if (a <= 0) {
                return a;
            }
            continue;
        }
        if ((s->shutdown & SSL_SHUTDOWN_SENT_FLAG) != 0) {
            s->io_wait_reason = SSL_NOTHING;
            ssl_consume_record(s, rr, 0);
            return 0;
        }
        if (rr->type == rec::kChangeCipherSpec) {
            ssl_consume_record(s, rr, 0);  // not asked for: a retransmission
            continue;
        }
        if ((rr->type == rec::kHandshake || (dtls13 && rr->type == kAck)) && s->handshake_machine.in_handshake == 0 &&
            kvrl_statem_handshake_running(s) == 0) {
            // Handshake records of the read epoch (under DTLS 1.3 also of
            // the one before, still readable behind it) are the peer's;
            // any other epoch is stale.
            const uint64_t current = dtls1_current_epoch(s, kvrl::ssl::cs_read);
            const bool this_epoch = rr->epoch == current || (dtls13 && current != 0 && rr->epoch == current - 1);
            if (rr->type == rec::kHandshake && !this_epoch) {
                ssl_consume_record(s, rr, 0);
                continue;
            }
            // The peer resent its last flight, its Finished lost on the way
            // back: our last flight goes out again (RFC 6347 section
            // 4.2.4).
            if (!dtls13 && rr->type == rec::kHandshake && rr->length >= 12 && rr->data[rr->offset] == kFinished) {
                if (dtls1_check_timeout_num(s) < 0) {
                    return -1;
                }
                if (dtls1_resend_flight(s) <= 0 && s->handshake_machine.flow == MSG_FLOW_FAILED) {
                    return -1;
                }
                ssl_consume_record(s, rr, 0);
                bool again = false;
                if (auto_retry(s, &again) < 0) {
                    return -1;
                }
                continue;
            }
            // A new handshake message (post-handshake under DTLS 1.3, or
            // a renegotiation): the handshake reads this record.  A server
            // reading early data has met the end of it here: what follows
            // is no early data, and the early-data read stops.
            const bool early = s->early_data_state == EARLY_PROGRESS_READING;
            kvrl_statem_set_handshaking(s, 1);
            const int r = run_handshake(s);
            if (r < 0) {
                return r;
            }
            if (early) {
                return -1;
            }
            bool again = false;
            if (auto_retry(s, &again) < 0) {
                return -1;
            }
            continue;
        }
        switch (rr->type) {
        case rec::kChangeCipherSpec:
        case rec::kAlert:
        case rec::kHandshake:
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, ERR_R_INTERNAL_ERROR);
            return -1;
        case rec::kApplicationData:
            if (kvrl_statem_app_data_allowed(s) != 0) {
                s->tls_state.app_read_state = 2;
                return -1;
            }
            if (dtls13) {
                // Data of a later epoch waits for the handshake's end; a
                // late record of an earlier one is let go, as datagrams
                // come in any order.
                if (rr->epoch > 2 && dtls_buffer_record(s, rr) < 0) {
                    return -1;
                }
                ssl_consume_record(s, rr, 0);
                continue;
            }
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_RECORD);
            return -1;
        default:
            // An ACK the handshake did not take: under DTLS 1.3 it should
            // have; before a version is agreed the peer may speak DTLS 1.3
            // and it is dropped; DTLS 1.0/1.2 know no such record.
            if (rr->type == kAck && s->instance_version == DTLS1_3_VERSION) {
                kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, ERR_R_INTERNAL_ERROR);
                return -1;
            }
            if (rr->type == kAck && s->instance_version == 0) {
                ssl_consume_record(s, rr, 0);
                continue;
            }
            kvrl_statem_fatal_error(s, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_RECORD);
            return -1;
        }
    }
}

int do_dtls1_write(SSL_CONNECTION *s, uint8_t type, const unsigned char *buf, size_t len, size_t *written) {
    if (s->tls_state.alert_queue_state != 0) {
        const int r = s->base.method->dispatch_alert(&s->base);
        if (r <= 0) {
            return r;
        }
    }
    if (len == 0) {
        *written = 0;
        return 1;
    }
    if (len > kvrl::ssl::ssl_effective_max_fragment(s)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_EXCEEDS_MAX_FRAGMENT_SIZE);
        return 0;
    }
    SSL_RLAYER &rl = s->record_front;
    if (rl.write_layer == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    int version = s->version;
    if (version == DTLS1_3_VERSION) {
        version = DTLS1_2_VERSION;  // the legacy version of DTLS 1.3 headers
    } else if (s->base.method->version == DTLS_ANY_VERSION && s->max_proto_version != 0x0100) {
        version = DTLS1_VERSION;  // before negotiation: the lowest version the peer may speak
    }
    TLS_WRITE_TEMPLATE t{type, version, 0, 0, buf, len};
    const int r = ssl_handle_rlayer_result(s, 1, rl.write_method->write_records(rl.write_layer, &t, 1));
    if (r <= 0) {
        return r;
    }
    // DTLS 1.3: the record a handshake fragment went out in, for the ACK
    // that will name it (RFC 9147 section 7), epoch 0 included: the peer
    // may acknowledge a hello's records too.
    if (type == rec::kHandshake && dtls13_rules(s) && dtls1_note_sent_record(s, t.epoch, t.seq_num) == 0) {
        return -1;
    }
    *written = len;
    return 1;
}

int dtls1_write_bytes(SSL *obj, uint8_t type, const void *buf, size_t len, size_t *written) {
    SSL_CONNECTION *s = obj != nullptr && obj->type == SSL_KIND_CONNECTION ? connection_of(obj) : nullptr;
    if (s == nullptr) {
        return -1;
    }
    if (len > rec::kMaxPlaintext) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    s->io_wait_reason = SSL_NOTHING;
    return do_dtls1_write(s, type, static_cast<const unsigned char *>(buf), len, written);
}
