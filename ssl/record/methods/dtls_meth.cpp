// The DTLS record-layer method: the TLS engine's buffers and protection
// with what datagrams need on top.  Every record carries its epoch and
// sequence number (RFC 6347 section 4.1; RFC 9147 section 4 for the DTLS
// 1.3 unified header with its encrypted record number), a replay window
// guards each epoch, records of the next epoch wait until its keys arrive,
// and the DTLS 1.3 read side keeps the previous epoch's instance for late
// records.  Records that fail any check are dropped without a word to the
// peer (RFC 6347 section 4.1.2.7, RFC 9147 section 4.5.2): one forged
// datagram must not end a connection.
#include "recmethod_local.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include <cstdint>
#include <cstring>

namespace rec = kvrl::record;

namespace {

constexpr size_t kDtlsHeaderLength = 13;
constexpr size_t kMaxBufferedRecords = 16;
constexpr size_t kMaxCiphertext = 16384 + 320;
constexpr uint64_t kMaxSeq48 = (uint64_t{1} << 48) - 1;
constexpr size_t kSampleLength = 16;
constexpr int kNidChaCha20 = 1019;
constexpr int kDtls13 = 0xFEFC;
constexpr int kDtls12 = 0xFEFD;
constexpr uint8_t kAck = 26;

bool is_dtls13(const KVRL_RECORD_LAYER *rl) { return rl->version == kDtls13; }
bool is_dtls_any(const KVRL_RECORD_LAYER *rl) { return rl->version == rec::kDtlsAnyVersion; }
bool is_unified(uint8_t first) { return (first & 0xE0) == 0x20; }

// A record kept for the next epoch: its bytes exactly as received.
struct BufferedRecord {
    unsigned char *raw;
    size_t len;
};

void free_buffered(DTLS_PQUEUE_ITEM *item) {
    auto *b = static_cast<BufferedRecord *>(item->data);
    if (b != nullptr) {
        KVRL_FREE(b->raw);
        KVRL_FREE(b);
    }
    pqueue_item_free(item);
}

int write_next(KVRL_RECORD_LAYER *rl, const unsigned char *p, size_t n) {
    return rl->next != nullptr && BIO_write(rl->next, p, static_cast<int>(n)) == static_cast<int>(n) ? 1 : 0;
}

// Hands unread bytes and every kept record on to the instance that reads
// from `next`; kept records go one datagram each.
int dtls_rl_flush_unread(KVRL_RECORD_LAYER *rl) {
    int ret = 1;
    TLS_RECORD_BUFFER &rb = rl->read_buffer;
    if (rb.left > 0) {
        ret &= write_next(rl, rb.buf + rb.offset, rb.left);
        rb.left = 0;
    }
    // Datagrams an earlier instance handed on that this one never came to
    // read go on as well: early data behind the ClientHello in its
    // datagram waits here when the handshake keys follow the early ones
    // before the next read.
    while (rl->prev != nullptr) {
        const size_t pending = BIO_pending_bytes(rl->prev);
        if (pending == 0) {
            break;
        }
        auto *datagram = static_cast<unsigned char *>(KVRL_MALLOC(pending));
        if (datagram == nullptr) {
            ret = 0;
            break;
        }
        const int n = BIO_read(rl->prev, datagram, static_cast<int>(pending));
        if (n > 0) {
            ret &= write_next(rl, datagram, static_cast<size_t>(n));
        }
        KVRL_FREE(datagram);
        if (n <= 0) {
            break;
        }
    }
    while (DTLS_PQUEUE_ITEM *item = pqueue_take_first(&rl->buffered_records)) {
        const auto *b = static_cast<const BufferedRecord *>(item->data);
        ret &= write_next(rl, b->raw, b->len);
        free_buffered(item);
    }
    return ret;
}

int dtls_rl_free(KVRL_RECORD_LAYER *rl);

int free_older_chain(KVRL_RECORD_LAYER *rl) {
    int ret = 1;
    if (rl->older_layer != nullptr) {
        ret = dtls_rl_free(rl->older_layer);
        rl->older_layer = nullptr;
    }
    return ret;
}

int dtls_rl_free(KVRL_RECORD_LAYER *rl) {
    if (rl == nullptr) {
        return 1;
    }
    int ret = dtls_rl_flush_unread(rl);
    ret &= free_older_chain(rl);
    ret &= tls_rl_free(rl);
    return ret;
}

}  // namespace

// --- record numbers ---

// The record-number mask of RFC 9147 section 4.2.3 over the 16 protected
// bytes that follow the header: AES encrypts the sample, ChaCha20 takes it
// as counter and nonce and encrypts zeros.  1 on success.
int dtls_rl_record_number_mask(KVRL_RECORD_LAYER *rl, const unsigned char sample[16], unsigned char mask[16]) {
    EVP_CIPHER_CTX *ctx = rl->record_number_cipher_ctx;
    const EVP_CIPHER *c = ctx != nullptr ? EVP_CIPHER_CTX_get0_cipher(ctx) : nullptr;
    if (c == nullptr) {
        return 0;
    }
    static const unsigned char kZeros[kSampleLength] = {};
    const unsigned char *in = sample;
    if (EVP_CIPHER_get_nid(c) == kNidChaCha20) {
        if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, sample, 1)) {
            return 0;
        }
        in = kZeros;
    }
    int outl = 0;
    return EVP_CipherUpdate(ctx, mask, &outl, in, static_cast<int>(kSampleLength)) && outl == 16 ? 1 : 0;
}

// The header length a first byte announces: 13 for a DTLS 1.0/1.2 header
// (anything not 001xxxxx, and unified headers with a connection id, which
// this library never negotiates), else the unified header's own length.
size_t dtls_rl_unified_header_length(uint8_t first) {
    if (!is_unified(first) || (first & 0x10) != 0) {
        return kDtlsHeaderLength;
    }
    return 1 + ((first & 0x08) != 0 ? 2 : 1) + ((first & 0x04) != 0 ? 2 : 0);
}

// RFC 9147 section 4.2.2: of the numbers whose low `bits` bits are `low`,
// the one closest to the next expected number; ties go to the larger.
uint64_t dtls_rl_reconstruct_sequence(uint64_t expected, uint64_t low, unsigned bits) {
    const uint64_t span = uint64_t{1} << bits;
    const uint64_t candidate = (expected & ~(span - 1)) | (low & (span - 1));
    uint64_t best = candidate;
    uint64_t best_dist = candidate > expected ? candidate - expected : expected - candidate;
    auto consider = [&](uint64_t c) {
        const uint64_t d = c > expected ? c - expected : expected - c;
        if (d < best_dist || (d == best_dist && c > best)) {
            best = c;
            best_dist = d;
        }
    };
    if (candidate >= span) {
        consider(candidate - span);
    }
    if (candidate <= UINT64_MAX - span) {
        consider(candidate + span);
    }
    return best;
}

// --- the replay window ---

namespace {

// d = seq - highest accepted, capped to +-128.
int64_t window_distance(const DTLS_REPLAY_WINDOW &w, uint64_t seq) {
    if (seq > w.max_seq_num) {
        const uint64_t d = seq - w.max_seq_num;
        return d > 128 ? 128 : static_cast<int64_t>(d);
    }
    const uint64_t d = w.max_seq_num - seq;
    return d > 128 ? -128 : -static_cast<int64_t>(d);
}

}  // namespace

int dtls_replay_check(const DTLS_REPLAY_WINDOW *w, uint64_t seq) {
    const int64_t d = window_distance(*w, seq);
    if (d > 0) {
        return 1;
    }
    const int64_t back = -d;
    return back <= 63 && (w->map & (uint64_t{1} << back)) == 0 ? 1 : 0;
}

void dtls_replay_update(DTLS_REPLAY_WINDOW *w, uint64_t seq) {
    const int64_t d = window_distance(*w, seq);
    if (d > 0) {
        w->map = d > 63 ? 1 : (w->map << d) | 1;
        w->max_seq_num = seq;
    } else if (-d <= 63) {
        w->map |= uint64_t{1} << -d;
    }
}

namespace {

// --- reading ---

enum class Step { kRecord, kDrop };

// The sequence number bits of a unified header (RFC 9147 section 4): one
// or two bytes after its first.
uint64_t unified_seq(const unsigned char *p, size_t seq_len) { return seq_len == 2 ? kvrl::load_be16(p + 1) : p[1]; }

// Drops what was read of the current record; the rest of the datagram
// stays for the next record.
void drop_record(KVRL_RECORD_LAYER *rl) {
    rl->packet_length = 0;
    rl->read_phase = rec::kReadHeader;
}

// Drops a record refused on its header, before its body was read: the
// 13 bytes read as its header may hold part of its body, which must not be
// taken for the next record.  The body is skipped when the datagram holds
// it all; a record whose extent is unknown or runs past the datagram takes
// the rest of the datagram with it.
void drop_unread_record(KVRL_RECORD_LAYER *rl, size_t extent) {
    TLS_RECORD_BUFFER &rb = rl->read_buffer;
    if (extent >= rl->packet_length && extent - rl->packet_length <= rb.left) {
        const size_t rest = extent - rl->packet_length;
        rb.offset += rest;
        rb.left -= rest;
    } else {
        rb.left = 0;
    }
    drop_record(rl);
}

int keep_for_next_epoch(KVRL_RECORD_LAYER *rl, uint64_t key) {
    if (pqueue_count(&rl->buffered_records) >= kMaxBufferedRecords) {
        return rec::kNonFatal;
    }
    auto *b = static_cast<BufferedRecord *>(KVRL_ZALLOC(sizeof(BufferedRecord)));
    if (b == nullptr) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return rec::kFatal;
    }
    b->raw = static_cast<unsigned char *>(KVRL_MALLOC(rl->packet_length));
    if (b->raw == nullptr) {
        KVRL_FREE(b);
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return rec::kFatal;
    }
    std::memcpy(b->raw, rl->packet, rl->packet_length);
    b->len = rl->packet_length;
    DTLS_PQUEUE_ITEM *item = pqueue_item_create_u64(key, b);
    if (item == nullptr) {
        KVRL_FREE(b->raw);
        KVRL_FREE(b);
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    if (pqueue_insert_ordered(&rl->buffered_records, item) == nullptr) {
        free_buffered(item);  // a duplicate: the first copy stays
    }
    return rec::kSuccess;
}

// Removes protection from the record in `r` with the keys of `pl` (the
// reading instance or its retained older one).  kSuccess, kNonFatal (drop)
// or kFatal.
int unprotect(KVRL_RECORD_LAYER *rl, KVRL_RECORD_LAYER *pl, TLS_RECORD_SLOT &r) {
    const size_t mac_size = pl->mac_size;
    if (mac_size > 64) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return rec::kFatal;
    }
    unsigned char mac_tmp[64];
    if (pl->use_etm && mac_size > 0) {
        // Encrypt-then-MAC: the MAC is checked first; a record too short
        // to hold one, or with a wrong one, is dropped like any forgery.
        // Not fatal: anyone who can send a datagram from the peer's address
        // could otherwise end the association with one forged record
        // (RFC 6347 section 4.1.2.7).
        if (r.length < mac_size) {
            return rec::kNonFatal;
        }
        r.length -= mac_size;
        const unsigned char *mac = r.data + r.length;
        const int ok = pl->version_functions->mac(pl, &r, mac_tmp, 0);
        const bool bad = !ok || CRYPTO_mem_differ(mac_tmp, mac, mac_size) != 0;
        KOVREL_mem_wipe(mac_tmp, sizeof mac_tmp);
        if (bad) {
            return rec::kNonFatal;
        }
    }
    const bool mac_after = mac_size > 0 && !pl->use_etm;
    rec::RecordMacs macs;
    if (mac_after && !macs.make(1)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_CRYPTO_LIB);
        return rec::kFatal;
    }
    {
        kvrl::err::Mark mark;
        pl->alert = -1;
        const int enc = pl->version_functions->cipher(pl, &r, 1, 0, macs.list, mac_size);
        if (enc == 0) {
            if (pl->alert != -1) {
                mark.keep();
                rl->alert = pl->alert;
                return rec::kFatal;
            }
            mark.unwind();
            return rec::kNonFatal;
        }
        mark.keep();
    }
    if (mac_after && pl->cipher_ctx != nullptr) {
        // CT: as for TLS, the padding verdict shows only through the MAC
        // comparison, and the data's length is public only after it.
        const unsigned char *mac = macs.list[0].mac;
        uint32_t bad = static_cast<uint32_t>(mac == nullptr);
        const int ok = pl->version_functions->mac(pl, &r, mac_tmp, 0);
        bad |= static_cast<uint32_t>(!ok);
        if (mac != nullptr) {
            bad |= static_cast<uint32_t>(CRYPTO_mem_differ(mac_tmp, mac, mac_size) != 0);
        }
        bad |= static_cast<uint32_t>(r.length > rec::kMaxPlaintext + mac_size);
        KOVREL_mem_wipe(mac_tmp, sizeof mac_tmp);
        if (kvrl::ct::declassify(bad) != 0) {
            return rec::kNonFatal;
        }
        r.length = kvrl::ct::declassify(r.length);
    }
    // A DTLS 1.3 plaintext still holds its content type (and padding)
    // here: its length is checked once they are taken off (below), or a
    // peer's full fragment under an agreed maximum would be refused.
    if (pl->version_functions->post_process_record == nullptr && r.length > rl->max_frag_len) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
        return rec::kFatal;
    }
    return rec::kSuccess;
}

int dtls_get_more_records(KVRL_RECORD_LAYER *rl) {
    rl->record_count = rl->next_record = rl->released_count = 0;
    if (rl->read_buffer.buf == nullptr && !tls_setup_read_buffer(rl)) {
        return rec::kFatal;
    }
    TLS_RECORD_BUFFER &rb = rl->read_buffer;
    bool buffered_now = false;
    for (;;) {
        TLS_RECORD_SLOT &r = rl->read_records[0];
        std::memset(&r, 0, sizeof r);
        if (rl->read_phase != rec::kReadBody || rl->packet_length < kDtlsHeaderLength) {
            if (is_dtls13(rl) && buffered_now && rb.left == 0) {
                return rec::kRetry;
            }
            size_t n = 0;
            const int ret = rl->version_functions->read_n(rl, kDtlsHeaderLength, rb.len, 0, 1, &n);
            if (ret < rec::kSuccess) {
                if (ret == rec::kNonFatal) {
                    // An empty datagram holds no record: the next one is
                    // read.  Handed up, it would read as the end of the
                    // connection.
                    continue;
                }
                return ret;
            }
            if (rl->packet_length < kDtlsHeaderLength) {
                drop_record(rl);
                continue;
            }
        }
        rl->read_phase = rec::kReadBody;
        unsigned char *p = rl->packet;
        const uint8_t first = p[0];
        r.type = first;
        const bool unified = is_unified(first);
        if (is_dtls13(rl) && !unified && first != rec::kAlert && first != rec::kHandshake && first != kAck) {
            drop_unread_record(rl, kDtlsHeaderLength + kvrl::load_be16(p + 11));
            continue;
        }
        KVRL_RECORD_LAYER *pl = rl;  // the instance whose keys apply
        uint64_t epoch = 0;
        uint64_t seq = 0;
        size_t seq_len = 0;
        size_t hlen = kDtlsHeaderLength;
        if (unified) {
            if ((first & 0x10) != 0) {
                // No connection id was negotiated: the header's length is
                // unknown, and so is where the next record starts.
                drop_unread_record(rl, SIZE_MAX);
                continue;
            }
            seq_len = (first & 0x08) != 0 ? 2 : 1;
            hlen = dtls_rl_unified_header_length(first);
            if ((first & 0x04) != 0) {
                r.length = kvrl::load_be16(p + 1 + seq_len);
            } else {
                // Without a length the record takes the rest of the
                // datagram (RFC 9147 section 4).
                r.length = rl->packet_length + rb.left - hlen;
            }
            const uint64_t ee = first & 0x3;
            if (ee == (rl->epoch & 0x3)) {
                epoch = rl->epoch;
            } else if (ee == 2 && rl->epoch <= 1) {
                epoch = 2;  // handshake records ahead of the handshake keys
            } else if (rl->older_layer != nullptr && ee == (rl->older_layer->epoch & 0x3)) {
                pl = rl->older_layer;
                epoch = pl->epoch;
            } else {
                drop_unread_record(rl, hlen + r.length);
                continue;
            }
            r.rec_version = kDtls12;
            seq = unified_seq(p, seq_len);
        } else {
            // RFC 6347 section 4.1: type, version, epoch, a 48-bit sequence
            // number, length.
            r.rec_version = kvrl::load_be16(p + 1);
            epoch = kvrl::load_be16(p + 3);
            seq = uint64_t(kvrl::load_be16(p + 5)) << 32 | kvrl::load_be32(p + 7);
            r.length = kvrl::load_be16(p + 11);
        }
        tls_rl_trace(rl, 0, r.rec_version, 256, p, hlen);

        // Header checks.  A first flight may come in any version; the
        // version is pinned by then for everything else but alerts.
        if (!rl->is_first_record && r.type != rec::kAlert && r.rec_version != rl->version &&
            !(is_dtls13(rl) && r.rec_version == kDtls12)) {
            drop_unread_record(rl, hlen + r.length);
            continue;
        }
        const int major = is_dtls_any(rl) ? 0xFE : (rl->version >> 8);
        if ((r.rec_version >> 8) != major || r.length > kMaxCiphertext || r.length > rl->max_frag_len + 320) {
            drop_unread_record(rl, hlen + r.length);
            continue;
        }

        // The rest of the record, from this datagram only.
        const size_t total = hlen + r.length;
        if (rl->packet_length < total) {
            size_t n = 0;
            const int ret =
                rl->version_functions->read_n(rl, total - rl->packet_length, total - rl->packet_length, 1, 0, &n);
            if (ret == rec::kFatal && rl->alert != -1) {
                return rec::kFatal;
            }
            if (ret != rec::kSuccess || rl->packet_length < total) {
                drop_record(rl);
                continue;
            }
        } else if (rl->packet_length > total) {
            // The header read took bytes of the next record: give them back.
            const size_t extra = rl->packet_length - total;
            rb.offset -= extra;
            rb.left += extra;
            rl->packet_length = total;
        }
        rl->read_phase = rec::kReadHeader;

        // Only a record of the processing instance's own epoch is unmasked:
        // a next-epoch record kept for later goes on as it came, since
        // unmasking it under this epoch's key would spoil its number.
        if (is_dtls13(rl) && unified && !(rl->handshake_depth && rl->epoch == 0) && epoch == pl->epoch) {
            if (rl->packet_length < hlen + kSampleLength) {
                drop_record(rl);
                continue;
            }
            if (pl->record_number_cipher_ctx != nullptr) {
                unsigned char mask[kSampleLength];
                const int ok = dtls_rl_record_number_mask(pl, p + hlen, mask);
                for (size_t i = 0; i < seq_len; ++i) {
                    p[1 + i] ^= mask[i];
                }
                KOVREL_mem_wipe(mask, sizeof mask);
                if (!ok) {
                    drop_record(rl);
                    continue;
                }
                seq = unified_seq(p, seq_len);
            } else if (pl->mac_ctx == nullptr) {
                drop_record(rl);
                continue;
            }
        }
        if (is_dtls13(rl) && rl->epoch != 0 && !unified) {
            drop_record(rl);
            continue;
        }

        if (is_dtls13(rl) && unified && epoch == pl->epoch) {
            if (seq_len > 2) {
                RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return rec::kFatal;
            }
            seq = dtls_rl_reconstruct_sequence(pl->replay.max_seq_num + 1, seq, static_cast<unsigned>(8 * seq_len));
            pl->sequence = seq;
        } else if (!unified) {
            pl->sequence = seq;
        }

        if (epoch != pl->epoch) {
            bool keep = false;
            if (!is_dtls13(rl)) {
                keep = rl->handshake_depth &&
                       (epoch == rl->epoch + 1 || (is_dtls_any(rl) && rl->epoch == 0 && epoch == 2));
            } else {
                keep = epoch == 2 && ((rl->epoch == 0 && rl->handshake_depth) || rl->epoch == 1);
            }
            if (!keep) {
                drop_record(rl);
                continue;
            }
            uint64_t key = seq;
            if (epoch == 2 && (rl->epoch == 0 || is_dtls13(rl))) {
                key = static_cast<uint64_t>(rl->epoch2_key++);  // its sequence number is still masked
            }
            const int k = keep_for_next_epoch(rl, key);
            if (k == rec::kFatal) {
                return k;
            }
            buffered_now = buffered_now || k == rec::kSuccess;
            drop_record(rl);
            continue;
        }

        if (is_dtls13(rl) && rl->epoch == 0 && rl->allow_plain_alerts && r.type != rec::kAlert &&
            !(rl->role == 1 && r.type == kAck)) {
            drop_record(rl);
            continue;
        }

        if (!dtls_replay_check(&pl->replay, seq)) {
            drop_record(rl);
            continue;
        }
        r.seq_num = seq;
        r.epoch = epoch;
        if (r.length == 0) {
            drop_record(rl);
            continue;
        }

        r.data = r.input = p + hlen;
        r.received_length = r.length;
        r.off = 0;
        const int u = unprotect(rl, pl, r);
        if (u == rec::kFatal) {
            return u;
        }
        if (u != rec::kSuccess) {
            drop_record(rl);
            continue;
        }
        // Only an authentic record moves the window (RFC 6347 section
        // 4.1.2.6).
        dtls_replay_update(&pl->replay, seq);
        rl->packet_length = 0;
        if (pl->version_functions->post_process_record != nullptr &&
            !pl->version_functions->post_process_record(pl, &r)) {
            if (pl != rl) {
                rl->alert = pl->alert;
            }
            return rec::kFatal;
        }
        if (pl->version_functions->post_process_record != nullptr && r.length > rl->max_frag_len) {
            RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
            return rec::kFatal;
        }
        if (pl != rl && pl->epoch == 2 && r.type == rec::kApplicationData) {
            continue;  // never application data under handshake keys
        }
        if (r.length == 0) {
            continue;
        }
        rl->record_count = 1;
        return rec::kSuccess;
    }
}

// --- writing ---

int dtls_prepare_record_header(KVRL_RECORD_LAYER *rl, KVRL_PKT_WRITER *pkt, const TLS_WRITE_TEMPLATE *templ,
                               uint8_t rectype, unsigned char **recdata) {
    // The front end learns which record number carried what (DTLS 1.3
    // acknowledgements); the template array is the caller's own.
    auto *t = const_cast<TLS_WRITE_TEMPLATE *>(templ);
    t->seq_num = rl->sequence;
    t->epoch = rl->epoch;
    kvrl::PacketWriterRef w(pkt);
    if (is_dtls13(rl) && rl->epoch != 0) {
        w.put_uint(0x2C | (rl->epoch & 0x3), 1);
        w.put_uint(rl->sequence & 0xFFFF, 2);
    } else {
        w.put_uint(rectype, 1);
        w.put_uint(static_cast<uint64_t>(templ->version), 2);
        w.put_uint(rl->epoch & 0xFFFF, 2);
        w.put_uint(rl->sequence & kMaxSeq48, 6);
    }
    w.begin_prefixed(2);
    unsigned char *iv = nullptr;
    if (rl->explicit_iv_length > 0) {
        w.claim(rl->explicit_iv_length, &iv);
    }
    if (templ->buffer_length > 0) {
        w.reserve(templ->buffer_length, recdata);
    }
    if (!w.ok()) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int dtls_increment_sequence_ctr(KVRL_RECORD_LAYER *rl) {
    if (is_dtls13(rl)) {
        return tls_increment_sequence_ctr(rl);
    }
    // RFC 6347 section 4.1: the 48-bit number must not wrap.
    if (rl->sequence >= kMaxSeq48) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_SEQUENCE_CTR_WRAPPED);
        return 0;
    }
    ++rl->sequence;
    return 1;
}

int dtls_finish_protected_record(KVRL_RECORD_LAYER *rl, size_t macsize, const TLS_WRITE_TEMPLATE *templ,
                                 KVRL_PKT_WRITER *pkt, TLS_RECORD_SLOT *r) {
    return tls_post_encryption_processing_default(rl, macsize, templ, pkt, r) && dtls_increment_sequence_ctr(rl);
}

int dtlsany_rl_set_protocol_version(KVRL_RECORD_LAYER *rl, int version) {
    if (rl->version != rec::kDtlsAnyVersion && rl->version != version) {
        return 0;
    }
    rl->version = version;
    return 1;
}

}  // namespace

const TLS_RECORD_FUNCTIONS dtls_1_funcs = {
    tls1_set_crypto_state,
    tls1_cipher,
    tls1_mac,
    tls_rl_version_matches,
    tls_default_read_n,
    dtls_get_more_records,
    nullptr,  // validate_record_header: the reader checks and drops
    nullptr,  // post_process_record: the reader checks the length
    nullptr,  // get_max_records: a datagram carries what it holds
    tls_write_records_default,
    tls_rl_allocate_write_buffers,         // no empty record first: each
    tls_initialise_write_packets_default,  // datagram is opened on its own
    nullptr,                               // get_record_type
    dtls_prepare_record_header,
    nullptr,  // add_record_padding
    tls_prepare_for_encryption_default,
    dtls_finish_protected_record,
    nullptr,  // prepare_write_bio
};

// DTLS 1.3 protects its records as TLS 1.3 does, with the unified header
// (tls13_meth.cpp reads is_datagram); before keys the connection speaks
// through a DTLS-any instance.
const TLS_RECORD_FUNCTIONS dtls_1_3_funcs = {
    tls13_set_crypto_state,
    tls13_cipher,
    nullptr,  // mac
    tls_rl_version_matches,
    tls_default_read_n,
    dtls_get_more_records,
    nullptr,  // validate_record_header
    tls13_post_process_record,
    nullptr,  // get_max_records
    tls_write_records_default,
    tls_rl_allocate_write_buffers,
    tls_initialise_write_packets_default,
    tls13_rl_get_record_type,
    dtls_prepare_record_header,
    tls13_add_record_padding,
    tls_prepare_for_encryption_default,
    dtls_finish_protected_record,
    nullptr,  // prepare_write_bio
};

const TLS_RECORD_FUNCTIONS dtls_any_funcs = {
    tls_any_set_crypto_state,
    tlsany_rl_cipher,
    nullptr,  // mac
    dtlsany_rl_set_protocol_version,
    tls_default_read_n,
    dtls_get_more_records,
    nullptr,  // validate_record_header
    nullptr,  // post_process_record
    nullptr,  // get_max_records
    tls_write_records_default,
    tls_rl_allocate_write_buffers,
    tls_initialise_write_packets_default,
    nullptr,  // get_record_type
    dtls_prepare_record_header,
    nullptr,  // add_record_padding
    tls_prepare_for_encryption_default,
    dtls_finish_protected_record,
    nullptr,  // prepare_write_bio
};

namespace {

// The record-number cipher that goes with an AEAD (RFC 9147 section
// 4.2.3): AES in ECB mode of the same key size, or ChaCha20.
EVP_CIPHER *record_number_cipher_for(KVRL_LIB_CTX *libctx, const char *propq, const EVP_CIPHER *ciph, size_t key_len) {
    if (ciph == nullptr) {
        return nullptr;
    }
    const char *name = nullptr;
    if (EVP_CIPHER_is_a(ciph, "ChaCha20-Poly1305")) {
        name = "ChaCha20";
    } else if (key_len == 16) {
        name = "AES-128-ECB";
    } else if (key_len == 32) {
        name = "AES-256-ECB";
    }
    return name != nullptr ? EVP_CIPHER_fetch(libctx, name, propq) : nullptr;
}

int dtls_new_record_layer(KVRL_LIB_CTX *libctx, const char *propq, int version, int role, int direction, int level,
                          uint64_t epoch, const unsigned char *secret, size_t secret_len, const unsigned char *snkey,
                          const unsigned char *key, size_t key_len, const unsigned char *iv, size_t iv_len,
                          const unsigned char *mackey, size_t mackey_len, const EVP_CIPHER *snciph,
                          const EVP_CIPHER *ciph, size_t taglen, int mactype, const EVP_MD *md, const void *comp,
                          const EVP_MD *kdfdigest, BIO *prev, BIO *transport, BIO *next, int use_dgram_cbs,
                          const KVRL_PARAM *settings, const KVRL_PARAM *options, const KVRL_RLCB_ENTRY *fns,
                          void *cbarg, void *rlarg, KVRL_RECORD_LAYER **out) {
    (void)secret;
    (void)secret_len;
    (void)kdfdigest;
    (void)rlarg;
    const int r = tls_int_new_record_layer(libctx, propq, version, role, direction, level, ciph, taglen, md, prev,
                                           transport, next, settings, options, fns, cbarg, out);
    if (r != rec::kSuccess) {
        return r;
    }
    KVRL_RECORD_LAYER *rl = *out;
    rl->is_datagram = 1;
    rl->epoch = epoch;
    rl->use_datagram_callbacks = use_dgram_cbs != 0 ? 1U : 0U;
    rl->handshake_depth = 1;
    rl->epoch2_key = 100;
    switch (version) {
    case 0xFEFF:
    case kDtls12:
    case 0x0100:
        rl->version_functions = &dtls_1_funcs;
        break;
    case kDtls13:
        rl->version_functions = &dtls_1_3_funcs;
        break;
    case rec::kDtlsAnyVersion:
        rl->version_functions = &dtls_any_funcs;
        break;
    default:
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        dtls_rl_free(rl);
        *out = nullptr;
        return rec::kFatal;
    }
    EVP_CIPHER *own_snciph = nullptr;
    if (version == kDtls13 && level != rec::kLevelNone && snkey != nullptr && snciph == nullptr) {
        own_snciph = record_number_cipher_for(libctx, propq, ciph, key_len);
        snciph = own_snciph;
    }
    const int c = rl->version_functions->set_crypto_state(rl, level, snkey, key, key_len, iv, iv_len, mackey,
                                                          mackey_len, snciph, ciph, taglen, mactype, md, comp);
    EVP_CIPHER_free(own_snciph);
    if (c != rec::kSuccess) {
        dtls_rl_free(rl);
        *out = nullptr;
    }
    return c;
}

int tls_rl_set_peer_address(KVRL_RECORD_LAYER *rl, const void *addr) {
    if (addr == nullptr) {
        BIO_ADDR_clear(&rl->peer);
        return 1;
    }
    // Copied aside first: an address that cannot be taken leaves the
    // destination as it was.
    BIO_ADDR copy;
    if (!BIO_ADDR_copy(&copy, static_cast<const BIO_ADDR *>(addr))) {
        return 0;
    }
    rl->peer = copy;
    return 1;
}

void tls_rl_set_use_datagram_callbacks(KVRL_RECORD_LAYER *rl, int flag) {
    rl->use_datagram_callbacks = flag != 0 ? 1U : 0U;
}

void dtls_rl_set_in_handshake(KVRL_RECORD_LAYER *rl, int in_handshake) { rl->handshake_depth = in_handshake; }

size_t dtls_rl_get_max_record_overhead(KVRL_RECORD_LAYER *rl) {
    size_t block = 0;
    if (rl->cipher_ctx != nullptr) {
        const EVP_CIPHER *c = EVP_CIPHER_CTX_get0_cipher(rl->cipher_ctx);
        if (c != nullptr && EVP_CIPHER_get_mode(c) == EVP_CIPH_CBC_MODE) {
            const int bs = EVP_CIPHER_CTX_get_block_size(rl->cipher_ctx);
            block = bs > 0 ? static_cast<size_t>(bs) : 0;
        }
    }
    const size_t tag = rl->mac_size != 0 ? rl->mac_size : rl->taglen;
    return tls_rl_header_length(rl) + block + rl->explicit_iv_length + tag + (is_dtls13(rl) ? 1 : 0);
}

int dtls_rl_get_sequence(KVRL_RECORD_LAYER *rl, uint64_t *seq) {
    *seq = rl->sequence;
    return 1;
}

int dtls_rl_set_sequence(KVRL_RECORD_LAYER *rl, uint64_t seq) {
    rl->sequence = seq;
    return 1;
}

int dtls_rl_get_epoch(KVRL_RECORD_LAYER *rl, uint64_t *epoch) {
    *epoch = rl->epoch;
    return 1;
}

void dtls_rl_set_record_space_limit(KVRL_RECORD_LAYER *rl, size_t limit) { rl->record_space_limit = limit; }

size_t dtls_rl_buffered_record_count(KVRL_RECORD_LAYER *rl) { return pqueue_count(&rl->buffered_records); }

int dtls_rl_retain_older_layer(KVRL_RECORD_LAYER *rl, KVRL_RECORD_LAYER *old) {
    if (rl == nullptr || old == nullptr || rl == old) {
        return 0;
    }
    int ret = dtls_rl_flush_unread(old);
    ret &= free_older_chain(old);
    tls_rl_release_read_buffer(old);
    ret &= free_older_chain(rl);
    rl->older_layer = old;
    return ret;
}

}  // namespace

const KVRL_RECORD_LAYER_METHOD kvrl_dtls_record_method = {
    dtls_new_record_layer,
    dtls_rl_free,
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
    tls_rl_set_peer_address,
    tls_rl_set_use_datagram_callbacks,
    tls_rl_set_protocol_version,
    tls_rl_set_plain_alerts,
    tls_rl_set_first_handshake,
    tls_rl_set_max_pipelines,
    dtls_rl_set_in_handshake,
    tls_rl_get_state,
    tls_set_options,
    tls_rl_get_compression,
    tls_rl_set_max_frag_len,
    dtls_rl_get_max_record_overhead,
    dtls_increment_sequence_ctr,
    dtls_rl_get_sequence,
    dtls_rl_set_sequence,
    dtls_rl_get_epoch,
    dtls_rl_set_record_space_limit,
    dtls_rl_buffered_record_count,
    tls_rl_alloc_buffers,
    tls_rl_free_buffers,
    dtls_rl_retain_older_layer,
};
