// TLS 1.0-1.2 record protection: block ciphers with HMAC (MAC then encrypt,
// or encrypt then MAC, RFC 7366), stream ciphers and AEAD ciphers (RFC 5246
// section 6.2.3).  The provider ciphers run in their TLS mode: they add and
// check the CBC padding and find the MAC themselves.
#include "recmethod_local.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include <cstring>

namespace rec = kvrl::record;

namespace {

// The TLSTREE re-keying controls (GOST suites): the digest context's and the
// cipher context's, each given the record's 8 sequence-number bytes.
constexpr int kMdCtrlTlstree = 4;
constexpr int kCipherCtrlTlstree = 42;

void sequence_bytes(const KVRL_RECORD_LAYER *rl, unsigned char out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(rl->sequence >> (56 - 8 * i));
    }
}

bool cipher_is_aead(const EVP_CIPHER *c) { return (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0; }

int mode_of(const EVP_CIPHER_CTX *ctx) {
    const EVP_CIPHER *c = EVP_CIPHER_CTX_get0_cipher(ctx);
    return c != nullptr ? static_cast<int>(EVP_CIPHER_get_mode(c)) : 0;
}

// The provider cipher learns the version (for the explicit IV) and the MAC
// it is to find after the padding.
int kvrl_set_tls_provider_parameters(KVRL_RECORD_LAYER *rl, EVP_CIPHER_CTX *ctx, const EVP_CIPHER *ciph,
                                     const EVP_MD *md) {
    size_t macsize = 0;
    if (!cipher_is_aead(ciph) && !rl->use_etm && md != nullptr) {
        macsize = static_cast<size_t>(EVP_MD_get_size(md));
    }
    int version = rl->version;
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_int("tls-version", &version),
        KVRL_PARAM_make_size_t("tls-mac-size", &macsize),
        KVRL_PARAM_make_end(),
    };
    if (!EVP_CIPHER_CTX_set_params(ctx, params)) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

}  // namespace

int tls1_set_crypto_state(KVRL_RECORD_LAYER *rl, int level, const unsigned char *, const unsigned char *key,
                          size_t keylen, const unsigned char *iv, size_t ivlen, const unsigned char *mackey,
                          size_t mackeylen, const EVP_CIPHER *, const EVP_CIPHER *ciph, size_t taglen, int mactype,
                          const EVP_MD *md, const void *) {
    (void)keylen;
    if (level != rec::kLevelApplication || ciph == nullptr) {
        return rec::kFatal;
    }
    rl->cipher_ctx = EVP_CIPHER_CTX_new();
    if (rl->cipher_ctx == nullptr) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_EVP_LIB);
        return rec::kFatal;
    }
    rl->md_ctx = EVP_MD_CTX_new();
    if (rl->md_ctx == nullptr) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    const int enc = rl->direction == rec::kWrite ? 1 : 0;
    EVP_CIPHER_CTX *ctx = rl->cipher_ctx;
    if (!cipher_is_aead(ciph)) {
        // The record MAC is a digest-sign operation with a MAC key; the
        // HMAC behind it hashes a CBC record in constant time when told the
        // record's size ("tls-data-size", tls1_mac).
        kvrl::Owned<EVP_PKEY, EVP_PKEY_release> mac_key(
            mactype == rec::kMacTypeHmac
                ? EVP_PKEY_from_raw_private_bytes(rl->libctx, "HMAC", rl->propq, mackey, mackeylen)
                : EVP_PKEY_make_mac_key(mactype, nullptr, mackey, static_cast<int>(mackeylen)));
        const KVRL_PARAM params[] = {
            rl->propq != nullptr ? KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(rl->propq), 0)
                                 : KVRL_PARAM_make_end(),
            KVRL_PARAM_make_end(),
        };
        if (mac_key == nullptr || md == nullptr ||
            EVP_DigestSignInit_by_name(rl->md_ctx, nullptr, EVP_MD_get0_name(md), rl->libctx, rl->propq, mac_key.get(),
                                       params) <= 0) {
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
            return rec::kFatal;
        }
        rl->mac_size = static_cast<size_t>(EVP_MD_get_size(md));
    }
    const int mode = static_cast<int>(EVP_CIPHER_get_mode(ciph));
    bool ok;
    if (mode == EVP_CIPH_GCM_MODE) {
        ok = EVP_CipherInit_ex(ctx, ciph, nullptr, key, nullptr, enc) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IV_FIXED, static_cast<int>(ivlen),
                                 const_cast<unsigned char *>(iv)) > 0;
    } else if (mode == EVP_CIPH_CCM_MODE) {
        ok = EVP_CipherInit_ex(ctx, ciph, nullptr, nullptr, nullptr, enc) &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) > 0 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(taglen), nullptr) > 0 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IV_FIXED, static_cast<int>(ivlen),
                                 const_cast<unsigned char *>(iv)) > 0 &&
             EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, enc);
    } else {
        ok = EVP_CipherInit_ex(ctx, ciph, nullptr, key, iv, enc) != 0;
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    if (cipher_is_aead(ciph) && mackeylen > 0 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, static_cast<int>(mackeylen),
                            const_cast<unsigned char *>(mackey)) <= 0) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
        return rec::kFatal;
    }
    if (EVP_CIPHER_get0_provider(ciph) != nullptr && !kvrl_set_tls_provider_parameters(rl, ctx, ciph, md)) {
        return rec::kFatal;
    }
    rl->explicit_iv_length = 0;
    if (tls_rl_has_explicit_iv(rl->version)) {
        if (mode == EVP_CIPH_CBC_MODE) {
            const int n = EVP_CIPHER_CTX_get_iv_length(ctx);
            if (n < 0) {
                RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_LIBRARY_BUG);
                return rec::kFatal;
            }
            rl->explicit_iv_length = n <= 1 ? 0 : static_cast<size_t>(n);
        } else if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) {
            rl->explicit_iv_length = 8;
        }
    }
    return rec::kSuccess;
}

// The 13-byte MAC pseudo-header, which is also the AEAD additional data
// (RFC 5246 sections 6.2.3.1 and 6.2.3.3).
namespace {

void mac_header(const KVRL_RECORD_LAYER *rl, const TLS_RECORD_SLOT *r, unsigned char out[13]) {
    // DTLS: the epoch's low 16 bits, then the 48-bit sequence number
    // (RFC 6347 section 4.1.2.1).
    const uint64_t seq =
        rl->is_datagram ? ((rl->epoch & 0xFFFF) << 48) | (rl->sequence & 0xFFFFFFFFFFFFULL) : rl->sequence;
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    }
    out[8] = static_cast<unsigned char>(r->type);
    out[9] = static_cast<unsigned char>(rl->version >> 8);
    out[10] = static_cast<unsigned char>(rl->version);
    out[11] = static_cast<unsigned char>(r->length >> 8);
    out[12] = static_cast<unsigned char>(r->length);
}

}  // namespace

int tls_rl_digest_has_cbc_mac_hint(const EVP_MD_CTX *ctx) {
    const EVP_MD *md = EVP_MD_CTX_get0_md(ctx);
    if (md == nullptr) {
        return 0;
    }
    // MD5, SHA-1, SHA-224, SHA-256, SHA-384, SHA-512: the digests whose
    // HMAC has the constant-time record mode.
    switch (EVP_MD_get_type(md)) {
    case 4:
    case 64:
    case 675:
    case 672:
    case 673:
    case 674:
        return 1;
    default:
        return 0;
    }
}

int tls1_mac(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *r, unsigned char *md, int sending) {
    if (rl->md_ctx == nullptr) {
        return 0;
    }
    const int t = EVP_MD_CTX_get_size_ex(rl->md_ctx);
    if (t < 0) {
        return 0;
    }
    size_t md_size = static_cast<size_t>(t);
    // Each record is signed on a copy, so the running context stays at its
    // initial state; a stream MAC keeps running across records.
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> copy;
    EVP_MD_CTX *ctx = rl->md_ctx;
    if (!rl->stream_mac) {
        copy.reset(EVP_MD_CTX_new());
        if (copy == nullptr || !EVP_MD_CTX_copy_ex(copy.get(), rl->md_ctx)) {
            return 0;
        }
        // The copy is ours to finish: the final need not copy it again.
        EVP_MD_CTX_set_flags(copy.get(), EVP_MD_CTX_FLAG_FINALISE);
        ctx = copy.get();
    }
    // A suite that re-keys by TLSTREE needs the digest to take the new key
    // for this record; one that cannot is no MAC for that suite.
    if (!rl->is_datagram && rl->tlstree) {
        unsigned char seq[8];
        sequence_bytes(rl, seq);
        if (EVP_MD_CTX_ctrl(ctx, kMdCtrlTlstree, 0, seq) <= 0) {
            return 0;
        }
    }
    unsigned char header[13];
    mac_header(rl, r, header);
    if (!sending && !rl->use_etm && rl->cipher_ctx != nullptr && mode_of(rl->cipher_ctx) == EVP_CIPH_CBC_MODE &&
        tls_rl_digest_has_cbc_mac_hint(rl->md_ctx)) {
        // The length of the data is secret here: the MAC provider hashes
        // as many blocks as the largest data the record could hold.
        EVP_PKEY_CTX *pctx = EVP_MD_CTX_get_pkey_ctx(ctx);
        if (pctx == nullptr) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        size_t total = r->received_length;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("tls-data-size", &total), KVRL_PARAM_make_end()};
        if (EVP_PKEY_CTX_apply_params(pctx, params) <= 0) {
            return 0;
        }
    }
    if (EVP_DigestSignUpdate(ctx, header, sizeof header) <= 0 || EVP_DigestSignUpdate(ctx, r->input, r->length) <= 0 ||
        EVP_DigestSignFinal(ctx, md, &md_size) <= 0) {
        return 0;
    }
    // DTLS carries the sequence number in each header.
    return rl->is_datagram ? 1 : tls_increment_sequence_ctr(rl);
}

int tls1_cipher(KVRL_RECORD_LAYER *rl, TLS_RECORD_SLOT *recs, size_t n_recs, int sending, TLS_RL_MAC_BUFFER *macs,
                size_t macsize) {
    if (n_recs == 0 || rl->cipher_ctx == nullptr || EVP_CIPHER_CTX_get0_cipher(rl->cipher_ctx) == nullptr ||
        (rl->md_ctx != nullptr && EVP_MD_CTX_get0_md(rl->md_ctx) != nullptr &&
         EVP_MD_CTX_get_size_ex(rl->md_ctx) < 0)) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    EVP_CIPHER_CTX *ctx = rl->cipher_ctx;
    const EVP_CIPHER *c = EVP_CIPHER_CTX_get0_cipher(ctx);
    const int mode = static_cast<int>(EVP_CIPHER_get_mode(c));
    const bool aead = cipher_is_aead(c);
    const int ivlen = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (sending && tls_rl_has_explicit_iv(rl->version) && mode == EVP_CIPH_CBC_MODE && ivlen > 1) {
        // RFC 5246 section 6.2.3.2: a fresh, unpredictable IV per record.
        for (size_t j = 0; j < n_recs; ++j) {
            if (recs[j].data != recs[j].input ||
                RAND_bytes_ex(rl->libctx, recs[j].input, static_cast<size_t>(ivlen), 0) <= 0) {
                RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                return 0;
            }
        }
    }
    const int bs_i = EVP_CIPHER_CTX_get_block_size(ctx);
    if (bs_i <= 0) {
        RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_BAD_CIPHER);  // no block size: a broken cipher
        return 0;
    }
    const size_t bs = static_cast<size_t>(bs_i);
    if (n_recs > 1) {
        // Envelope-layer ciphers take one record per call.
        RLAYERfatal(rl, AD_INTERNAL_ERROR, SSL_R_PIPELINE_FAILURE);
        return 0;
    }
    TLS_RECORD_SLOT &r = recs[0];
    size_t reclen = r.length;
    if (aead) {
        if (!sending && r.length < rl->explicit_iv_length + rl->taglen) {
            return 0;
        }
        unsigned char aad[13];
        mac_header(rl, &r, aad);
        if (!rl->is_datagram && !tls_increment_sequence_ctr(rl)) {
            return 0;
        }
        const int pad = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, 13, aad);
        if (pad <= 0) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (sending) {
            reclen += static_cast<size_t>(pad);
            r.length += static_cast<size_t>(pad);
        } else if (reclen == 0 || reclen % bs != 0) {
            return 0;
        }
    } else if (!sending && (reclen == 0 || reclen % bs != 0)) {
        return 0;
    }
    if (!rl->is_datagram && rl->tlstree) {
        // The MAC has advanced the sequence number already when it was
        // computed before the cipher runs (sending, MAC then encrypt).
        unsigned char seq[8];
        sequence_bytes(rl, seq);
        const int decrement = sending && !rl->use_etm ? 1 : 0;
        if (EVP_CIPHER_CTX_ctrl(ctx, kCipherCtrlTlstree, decrement, seq) <= 0) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    int outl = 0;
    if (!EVP_CipherUpdate(ctx, r.data, &outl, r.input, static_cast<int>(reclen))) {
        return 0;
    }
    r.length = static_cast<size_t>(outl);
    if (sending) {
        return 1;
    }
    if (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE) {
        r.data += 8;
        r.input += 8;
    } else if (tls_rl_has_explicit_iv(rl->version) && bs > 1) {
        r.data += bs;
        r.input += bs;
        r.received_length -= bs;
    }
    if (macs != nullptr) {
        void *mac = nullptr;
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr("tls-mac", &mac, macsize), KVRL_PARAM_make_end()};
        if (!EVP_CIPHER_CTX_get_params(ctx, params)) {
            RLAYERfatal(rl, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // The cipher keeps the MAC it hands out.
        macs[0].mac = static_cast<unsigned char *>(mac);
        macs[0].alloced = 0;
    }
    return 1;
}

int tls1_rl_allocate_write_buffers(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count, size_t *prefix) {
    // The empty record before application data needs room for its header,
    // alignment, MAC and padding only.
    *prefix = rl->need_empty_fragments && templates[0].type == rec::kApplicationData ? 1 : 0;
    const size_t prefix_len = rec::kHeaderLength + (rec::kAlign - 1) + rec::kSendOverhead;
    return tls_setup_write_buffer(rl, count + *prefix, *prefix ? prefix_len : 0, 0);
}

int tls1_initialise_write_packets(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count,
                                  TLS_WRITE_TEMPLATE *prefixtempl, KVRL_PKT_WRITER *pkt, TLS_RECORD_BUFFER *bufs,
                                  size_t *wpinited) {
    size_t prefix = 0;
    if (rl->need_empty_fragments && templates[0].type == rec::kApplicationData) {
        prefixtempl->type = rec::kApplicationData;
        prefixtempl->version = templates[0].version;
        prefixtempl->buf = nullptr;
        prefixtempl->buffer_length = 0;
        if (!tls_initialise_write_packets_default(rl, prefixtempl, 1, nullptr, pkt, bufs, wpinited)) {
            return 0;
        }
        prefix = 1;
    }
    return tls_initialise_write_packets_default(rl, templates, count, nullptr, pkt + prefix, bufs + prefix, wpinited);
}

namespace {

int tls1_rl_write_records(KVRL_RECORD_LAYER *rl, TLS_WRITE_TEMPLATE *templates, size_t count) {
    return tls_write_records_default(rl, templates, count) > 0 ? 1 : 0;
}

size_t tls1_rl_get_max_records(KVRL_RECORD_LAYER *rl, uint8_t type, size_t len, size_t maxfrag, size_t *preffrag) {
    return tls_rl_pipeline_count(rl, type, len, maxfrag, preffrag);
}

}  // namespace

const TLS_RECORD_FUNCTIONS tls_1_funcs = {
    tls1_set_crypto_state,
    tls1_cipher,
    tls1_mac,
    tls_rl_version_matches,
    tls_default_read_n,
    tls_get_more_records,
    tls_default_validate_record_header,
    tls_default_post_process_record,
    tls1_rl_get_max_records,
    tls1_rl_write_records,
    tls1_rl_allocate_write_buffers,
    tls1_initialise_write_packets,
    nullptr,  // get_record_type
    tls_prepare_record_header_default,
    nullptr,  // add_record_padding
    tls_prepare_for_encryption_default,
    tls_post_encryption_processing_default,
    nullptr,  // prepare_write_bio
};
