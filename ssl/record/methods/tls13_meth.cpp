// TLS 1.3 record protection (RFC 8446 section 5): AEAD with a per-record
// nonce, the inner content type with padding, the plaintext alerts a client
// may send with its early-data keys, and the integrity-only HMAC suites
// (RFC 9150).
#include "recmethod_local.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/params.h>

#include <cstring>

namespace rec = kvrl::record;

namespace {

// DTLS 1.3 record-number encryption (RFC 9147 section 4.2.3) keys its own
// context, which always runs forwards: the mask is an encryption output.
int set_record_number_cipher(KVRL_RECORD_LAYER *rl, const unsigned char *snkey, const EVP_CIPHER *snciph) {
    // TLS layers, and datagram layers given no record-number key or cipher, succeed here without
    // creating record_number_cipher_ctx.
    if (!rl->is_datagram || snciph == nullptr || snkey == nullptr) {
        return rec::kSuccess;
    }
    // Padding is off so that encrypting a whole block yields just that block of mask, with no
    // padding block after it.
    rl->record_number_cipher_ctx = EVP_CIPHER_CTX_new();
    if (rl->record_number_cipher_ctx == nullptr ||
        !EVP_CipherInit_ex(rl->record_number_cipher_ctx, snciph, nullptr, snkey, nullptr, 1) ||
        !EVP_CIPHER_CTX_set_padding(rl->record_number_cipher_ctx, 0)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    return rec::kSuccess;
}

// The DTLS 1.3 unified header's length from its first byte (RFC 9147
// section 4): 001CSLEE.
size_t unified_header_length(uint8_t first) {
    // For example 0x2C has both the 0x08 and 0x04 bits set, so the length is 1 + 2 + 2 = 5. With
    // neither bit set it is 1 + 1 = 2. A connection id is not counted.
    return 1 + ((first & 0x08) != 0 ? 2 : 1) + ((first & 0x04) != 0 ? 2 : 0);
}

}  // namespace

// Prepares one direction of the layer: the static IV, then either an HMAC context or an AEAD
// context, and last the record-number cipher. tls13_cipher later picks its path by whether mac_ctx
// is set. On failure, whatever was already allocated stays attached to rl.
int tls13_set_crypto_state(KVRL_RECORD_LAYER *rl, int level, const unsigned char *snkey, const unsigned char *key,
                           size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *, size_t,
                           const EVP_CIPHER *snciph, const EVP_CIPHER *ciph, size_t taglen, int mactype,
                           const EVP_MD *md, const void *) {
    (void)level;
    // The static IV and the nonce worked out from it per record.
    const size_t n = ivlen > 0 ? ivlen : 1;
    // At least one byte is requested even for an empty IV, so a null pointer here can only mean
    // that allocation failed.
    rl->iv = static_cast<unsigned char *>(KVRL_ZALLOC(n));
    rl->nonce = static_cast<unsigned char *>(KVRL_ZALLOC(n));
    if (rl->iv == nullptr || rl->nonce == nullptr) {
        return rec::kFatal;
    }
    rl->iv_len = ivlen;
    if (ivlen > 0) {
        std::memcpy(rl->iv, iv, ivlen);
    }
    if (ciph == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    // An integrity-only suite arrives as the NULL cipher with an HMAC digest. It creates no
    // cipher_ctx; the key goes into mac_ctx, which then serves as a keyed template for each
    // record.
    if (EVP_CIPHER_is_a(ciph, "NULL") && mactype == rec::kMacTypeHmac && md != nullptr) {
        kvrl::Owned<EVP_MAC, EVP_MAC_free> hmac(EVP_MAC_fetch(rl->libctx, "HMAC", rl->propq));
        rl->mac_ctx = hmac != nullptr ? EVP_MAC_CTX_new(hmac.get()) : nullptr;
        const KVRL_PARAM params[] = {
            KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
            KVRL_PARAM_make_end(),
        };
        if (rl->mac_ctx == nullptr || !EVP_MAC_init(rl->mac_ctx, key, keylen, params)) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            return rec::kFatal;
        }
        return set_record_number_cipher(rl, snkey, snciph);
    }
    const int enc = rl->direction == rec::kWrite ? 1 : 0;
    rl->cipher_ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *ctx = rl->cipher_ctx;
    // The order matters: the cipher is chosen first, then the IV length and, for CCM, the tag
    // length, and only then the key, because CCM's key setup depends on both sizes. No IV is given
    // here, since tls13_cipher supplies a new nonce for each record.
    if (ctx == nullptr || !EVP_CipherInit_ex(ctx, ciph, nullptr, nullptr, nullptr, enc) ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivlen), nullptr) <= 0 ||
        (EVP_CIPHER_get_mode(ciph) == EVP_CIPH_CCM_MODE &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(taglen), nullptr) <= 0) ||
        !EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, enc)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    return set_record_number_cipher(rl, snkey, snciph);
}

// Protects or opens a single record in place of separate cipher and MAC steps. When sending,
// r.length grows by the tag; when receiving, it shrinks to the content, which still includes the
// inner type and padding. A record that is malformed or does not verify returns a plain 0, while
// inconsistent layer state is raised through RLAYERfatal.
int tls13_cipher(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *,
                 size_t) {
    if (n_recs != 1 || (rl->cipher_ctx == nullptr && rl->mac_ctx == nullptr)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    TLS_RECORD_SLOT &r = recs[0];
    // This branch comes before any nonce or sequence work, so a plaintext alert does not use up a
    // sequence number.
    if (r.type == rec::kAlert) {
        // A plaintext alert, allowed only while the peer cannot have our
        // keys yet (a client's early-data keys).
        if (!rl->allow_plain_alerts) {
            return 0;
        }
        if (r.data != r.input) {
            std::memmove(r.data, r.input, r.length);
        }
        r.input = r.data;
        return 1;
    }
    if (rl->is_datagram && (r.type & 0xE0) != 0x20) {
        return 0;  // only a unified header carries a protected record
    }
    const size_t taglen = rl->taglen;
    size_t nonce_len;
    if (rl->mac_ctx != nullptr) {
        // With HMAC suites the nonce is as long as the MAC output, so the static IV has to have
        // that length too; the check against iv_len below enforces it.
        nonce_len = EVP_MAC_CTX_get_mac_size(rl->mac_ctx);
    } else {
        const int n = EVP_CIPHER_CTX_get_iv_length(rl->cipher_ctx);
        if (n < 0) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        nonce_len = static_cast<size_t>(n);
    }
    if (!sending) {
        // Besides the tag there must be at least one byte for the inner content type. With a
        // 16-byte tag, a 16-byte record is refused and a 17-byte one goes on.
        if (r.length < taglen + 1) {
            return 0;
        }
        // From here r.length means the protected content without the tag in both directions, and a
        // received tag starts at r.input + r.length.
        r.length -= taglen;
    }
    // RFC 8446 section 5.3: the IV with the sequence number XORed into
    // its last 8 bytes.
    if (nonce_len < 8 || nonce_len != rl->iv_len) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // The nonce is rebuilt from the static IV every time; XORing into the previous record's nonce
    // would mix two sequence numbers.
    std::memcpy(rl->nonce, rl->iv, nonce_len);
    // The sequence number goes in big-endian. With a 12-byte IV and sequence number 1, only
    // nonce[11] changes, and bytes 0 to 3 always keep their IV values.
    for (size_t i = 0; i < 8; ++i) {
        rl->nonce[nonce_len - 8 + i] ^= static_cast<unsigned char>(rl->sequence >> (56 - 8 * i));
    }
    // Five bytes fit both forms: the TLS record header, and the longest unified header without a
    // connection id.
    unsigned char aad[5];
    size_t aad_len = sizeof aad;
    // The additional data carries the length on the wire, tag included, so both sides authenticate
    // the same value. Sending 100 bytes with a 16-byte tag gives 116, encoded as 00 74.
    const size_t protected_len = r.length + taglen;
    if (rl->is_datagram) {
        // RFC 9147 section 4.2.3: the additional data is the unified header
        // as sent, with the sequence number bits in the clear.
        const uint8_t first = static_cast<uint8_t>(r.type);
        // A header with the connection id bit would need more bytes than aad holds, so it is
        // refused before anything is written.
        if ((first & 0x10) != 0) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        size_t n = 0;
        aad[n++] = first;
        // Only the low 8 or 16 bits of the sequence number appear in the header; the nonce above
        // has already taken the full value.
        if ((first & 0x08) != 0) {
            aad[n++] = static_cast<unsigned char>(rl->sequence >> 8);
        }
        aad[n++] = static_cast<unsigned char>(rl->sequence);
        if ((first & 0x04) != 0) {
            aad[n++] = static_cast<unsigned char>(protected_len >> 8);
            aad[n++] = static_cast<unsigned char>(protected_len);
        }
        if (n != unified_header_length(first)) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        aad_len = n;
    } else {
        // The nonce already holds the current number, so the counter can move on to the next
        // record. This happens before verification, so a TLS record that then fails has still
        // advanced it. Datagram layers do not count here.
        if (!tls_increment_sequence_ctr(rl)) {
            return 0;
        }
        aad[0] = static_cast<unsigned char>(r.type);
        aad[1] = static_cast<unsigned char>(r.rec_version >> 8);
        aad[2] = static_cast<unsigned char>(r.rec_version);
        aad[3] = static_cast<unsigned char>(protected_len >> 8);
        aad[4] = static_cast<unsigned char>(protected_len);
    }

    if (rl->mac_ctx != nullptr) {
        // Working on a duplicate leaves the keyed context in mac_ctx untouched, ready for the next
        // record.
        kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> mac(EVP_MAC_CTX_dup(rl->mac_ctx));
        unsigned char tag[64];
        size_t outlen = 0;
        // The MAC covers the nonce, the additional data and the content, in that order. Its output
        // must be exactly taglen bytes, because protected_len was already authenticated on that
        // assumption.
        if (mac == nullptr || taglen > sizeof tag || !EVP_MAC_update(mac.get(), rl->nonce, nonce_len) ||
            !EVP_MAC_update(mac.get(), aad, aad_len) || !EVP_MAC_update(mac.get(), r.input, r.length) ||
            !EVP_MAC_final(mac.get(), tag, &outlen, sizeof tag) || outlen != taglen) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (r.data != r.input) {
            std::memmove(r.data, r.input, r.length);
        }
        if (sending) {
            std::memcpy(r.data + r.length, tag, taglen);
            r.length += taglen;
            return 1;
        }
        const int same = CRYPTO_mem_differ(tag, r.data + r.length, taglen) == 0;
        KOVREL_mem_wipe(tag, sizeof tag);
        return same;
    }

    EVP_CIPHER_CTX *ctx = rl->cipher_ctx;
    const bool ccm = EVP_CIPHER_get_mode(EVP_CIPHER_CTX_get0_cipher(ctx)) == EVP_CIPH_CCM_MODE;
    int outl = 0, finl = 0;
    // The steps depend on their order: nonce, expected tag when opening, total length for CCM,
    // which needs it before any data, then additional data, content and the final call. When
    // opening, the final call is what checks the tag, so after a return of 0 the bytes in r.data
    // are unauthenticated and must not be used.
    if (!EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, rl->nonce, sending) ||
        (!sending &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(taglen), r.input + r.length) <= 0) ||
        (ccm && !EVP_CipherUpdate(ctx, nullptr, &outl, nullptr, static_cast<int>(r.length))) ||
        !EVP_CipherUpdate(ctx, nullptr, &outl, aad, static_cast<int>(aad_len)) ||
        !EVP_CipherUpdate(ctx, r.data, &outl, r.input, static_cast<int>(r.length)) ||
        !EVP_CipherFinal_ex(ctx, r.data + outl, &finl) || static_cast<size_t>(outl + finl) != r.length) {
        return 0;
    }
    // The tag exists only once the final call has run. It is written straight after the
    // ciphertext, so the buffer needs taglen bytes of room there.
    if (sending) {
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(taglen), r.data + r.length) <= 0) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        r.length += taglen;
    }
    return 1;
}

namespace {

// Checks the outer header before decryption. Besides application data it admits a
// change-cipher-spec only during the first handshake, and an alert only while plaintext alerts are
// allowed.
int tls13_validate_record_header(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    if (r->type != rec::kApplicationData && (r->type != rec::kChangeCipherSpec || !rl->is_first_handshake) &&
        (r->type != rec::kAlert || !rl->allow_plain_alerts)) {
        RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_RECORD_TYPE);
        return 0;
    }
    // The outer version field is frozen at the TLS 1.2 value 0x0303 in TLS 1.3, so it says nothing
    // about the negotiated version.
    if (r->rec_version != 0x0303) {
        RLAYERfatal(rl, AD_DECODE_ERROR, SSL_R_WRONG_VERSION_NUMBER);
        return 0;
    }
    if (r->length > rec::kMaxTls13Ciphertext) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
        return 0;
    }
    return 1;
}

}  // namespace

// Turns an opened record into its real type and content length by stripping the padding and the
// inner type byte, then hands it to the common checks.
int tls13_post_process_record(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r) {
    // An outer alert type means tls13_cipher passed the record through as plaintext, so there is
    // no inner type or padding to strip.
    if (r->type == rec::kAlert) {
        if (r->length > rec::kMaxPlaintext) {
            RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
            return 0;
        }
        return 1;
    }
    const bool outer_ok = rl->is_datagram ? (r->type & 0xE0) == 0x20 : r->type == rec::kApplicationData;
    // An empty record cannot even hold the inner type byte.
    if (r->length == 0 || !outer_ok) {
        RLAYERfatal(rl, AD_UNEXPECTED_MESSAGE, SSL_R_BAD_RECORD_TYPE);
        return 0;
    }
    // The inner content type is the last nonzero byte; the zeros after it
    // are padding (RFC 8446 section 5.4).  The scan runs over the whole
    // record whatever the padding, eight bytes at a time: it keeps the
    // last nonzero eight-byte word and its offset, then finds the last
    // nonzero byte within that word.  Only the lengths it finds leak.
    // CT: only the content's length and type leak, not the padding's shape.
    using WordMask = kvrl::ct::Mask<uint64_t>;
    const size_t n = r->length;
    uint64_t last = 0;     // the last nonzero word (little-endian: byte j at bits 8j)
    uint64_t last_at = 0;  // its offset
    size_t i = 0;
    // Take a 16-byte record with 3 content bytes, type 0x17 and 12 zeros. The first word is
    // nonzero and is kept with offset 0; the second is zero, so the masks leave both values alone.
    // The byte loop then finds 0x17 at j = 3, giving type 0x17 and length 3.
    for (; n - i >= 8; i += 8) {
        const uint64_t w = kvrl::load_le64(r->data + i);
        const WordMask nz = WordMask::is_nonzero(w);
        last = nz.select(w, last);
        last_at = nz.select(i, last_at);
    }
    // The last 1 to 7 bytes go through a zeroed buffer so that the eight-byte load stays inside
    // the record. The added zeros look like padding and cannot change the result.
    if (i < n) {
        uint8_t tail[8] = {};
        std::memcpy(tail, r->data + i, n - i);
        const uint64_t w = kvrl::load_le64(tail);
        const WordMask nz = WordMask::is_nonzero(w);
        last = nz.select(w, last);
        last_at = nz.select(i, last_at);
        KOVREL_mem_wipe(tail, sizeof tail);
    }
    uint64_t end = 0;
    uint64_t type = 0;
    // All eight bytes are visited with no early exit, and later nonzero bytes replace earlier
    // ones. The index of the type byte equals the length of the content before it, so end needs no
    // adjustment.
    for (unsigned j = 0; j < 8; ++j) {
        const uint64_t b = (last >> (8 * j)) & 0xff;
        const WordMask nz = WordMask::is_nonzero(b);
        end = nz.select(last_at + j, end);
        type = nz.select(b, type);
    }
    // A record of nothing but zeros has no inner type; it goes on with type 0 and length 0.
    if (kvrl::ct::declassify(type) == 0) {
        r->type = 0;
        r->length = 0;
    } else {
        r->type = static_cast<int>(kvrl::ct::declassify(type));
        r->length = static_cast<size_t>(kvrl::ct::declassify(end));
    }
    // The limit applies to the content alone, after padding and the type byte are gone.
    if (r->length > rec::kMaxPlaintext) {
        RLAYERfatal(rl, AD_RECORD_OVERFLOW, SSL_R_DATA_LENGTH_TOO_LONG);
        return 0;
    }
    return tls13_common_post_process_record(rl, r);
}

// Picks the outer type for a record being written. The real type is hidden inside by
// tls13_add_record_padding, except for a plaintext alert, which shows its own.
uint8_t tls13_rl_get_record_type(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *t) {
    if (rl->allow_plain_alerts && t->type == rec::kAlert) {
        return rec::kAlert;
    }
    if (rl->is_datagram) {
        // No connection id, 16-bit sequence number, length present.
        return static_cast<uint8_t>(0x2C | (rl->epoch & 0x3));
    }
    return rec::kApplicationData;
}

// Appends the inner type byte and any zero padding to the plaintext, so it must run before
// encryption. r->length is kept in step with what is written to pkt.
int tls13_add_record_padding(KVRL_RECORD_LAYER *rl, const TLS_WRITE_TEMPLATE *t, KVRL_PKT_WRITER *pkt,
                             TLS_RECORD_SLOT *r) {
    // A plaintext alert is not encrypted, so it gets neither an inner type nor padding.
    if (rl->allow_plain_alerts && t->type == rec::kAlert) {
        return 1;
    }
    kvrl::PacketWriterRef w(pkt);
    if (!w.put_u8(t->type)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    ++r->length;
    size_t room = rl->max_frag_len;
    if (rl->is_datagram && rl->record_space_limit != 0 && rl->record_space_limit < room) {
        room = rl->record_space_limit;
    }
    // A fragment that already fills the room gets no padding. Returning here also keeps the later
    // subtraction room - r->length from wrapping.
    if (r->length >= room) {
        return 1;
    }
    size_t padding = 0;
    // A padding callback takes precedence, and the block sizes are then ignored. The length it
    // sees includes the type byte.
    if (rl->padding != nullptr) {
        padding = rl->padding(rl->callback_arg, t->type, r->length);
    } else if (rl->block_padding > 0 || rl->hs_padding > 0) {
        size_t block = 0;
        if (t->type == rec::kHandshake || t->type == rec::kAlert) {
            block = rl->hs_padding;
        } else if (t->type == rec::kApplicationData) {
            block = rl->block_padding;
        }
        if (block > 0) {
            // Pads up to the next multiple of block, using a mask instead of a division for powers
            // of two. With block 512 and length 1000 the remainder is 488, so 24 bytes are added;
            // an exact multiple adds none.
            const size_t rem = (block & (block - 1)) == 0 ? (r->length & (block - 1)) : r->length % block;
            padding = rem == 0 ? 0 : block - rem;
        }
    }
    if (rl->is_datagram) {
        // Record-number encryption samples 16 protected bytes.
        const size_t mac_size = rl->mac_ctx != nullptr ? EVP_MAC_CTX_get_mac_size(rl->mac_ctx) : 0;
        const size_t total = padding + r->length + rl->taglen + mac_size;
        // With an 8-byte tag and 2 bytes of content and type, the total is 10, so 6 more bytes of
        // padding are requested.
        if (total < 16) {
            padding += 16 - total;
        }
    }
    // The clamp comes last, so it also bounds what the callback or the datagram minimum asked for.
    const size_t max_padding = room - r->length;
    if (padding > max_padding) {
        padding = max_padding;
    }
    if (padding > 0) {
        // The padding has to be zeros, because the receiver finds the type byte by skipping
        // trailing zeros.
        if (!w.fill(0, padding)) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        r->length += padding;
    }
    return 1;
}

// The entries are matched by position, so their order must follow the declaration of
// TLS_RECORD_FUNCTIONS. The mac slot is empty because tls13_cipher makes and checks the tag
// itself, for the HMAC suites too.
const TLS_RECORD_FUNCTIONS tls_1_3_funcs = {
    tls13_set_crypto_state,
    tls13_cipher,
    nullptr,  // mac
    tls_rl_version_matches,
    tls_default_read_n,
    tls_get_more_records,
    tls13_validate_record_header,
    tls13_post_process_record,
    tls_rl_pipeline_count,
    tls_write_records_default,
    tls_rl_allocate_write_buffers,
    tls_initialise_write_packets_default,
    tls13_rl_get_record_type,
    tls_prepare_record_header_default,
    tls13_add_record_padding,
    tls_prepare_for_encryption_default,
    tls_post_encryption_processing_default,
    nullptr,  // prepare_write_bio
};
