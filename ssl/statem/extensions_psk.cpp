// TLS 1.3 pre-shared keys: the binders of the pre_shared_key extension, the
// client's offer of a resumption ticket and of an external PSK with its
// early_data extension, and the server's choice of an offered identity
// (RFC 8446 sections 4.2.10, 4.2.11 and 8).
// The source name the errors raised here carry (one name for all the
// files of a part of the handshake).
#define KVRL_SOURCE_FILE "ssl/statem/extensions"

#include "../ssl_cert.h"
#include "../ssl_ext_types.h"
#include "../ssl_ciph.h"
#include "../ssl_ciph_impl.h"
#include "../ssl_kex.h"
#include "../ssl_session.h"
#include "../tls13_enc.h"
#include "extensions_local.h"
#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/ct.h"
#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <kovrel/crypto.h>
#include <kovrel/rand.h>

#include <span>
#include <vector>

#include <cstring>

using namespace kvrl::ssl::ext;
using kvrl::PacketReader;
using kvrl::PacketWriterRef;

namespace {

constexpr size_t kMaxHash = 64;
constexpr size_t kMaxPskIdentity = 256;
constexpr size_t kMaxPskKey = 512;
constexpr size_t kMaxIdentitiesRead = 16;
constexpr uint32_t kSuiteAes128GcmSha256 = 0x03001301;
constexpr size_t kTlsHeader = 4, kDtlsHeader = 12;

// The failure helpers take the source, the line and the name of the
// function that calls them (through the macros below), so that an error is recorded
// under the handler that found it.
int fail_at(SSL_CONNECTION *s, int alert, int reason, const char *file, int line, const char *func) {
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return 0;
}

EXT_RETURN fail_ext_at(SSL_CONNECTION *s, int alert, int reason, const char *file, int line, const char *func) {
    kvrl_statem_fatal_error_at(s, alert, reason, file, line, func);
    return EXT_RETURN_FAIL;
}

#define fail(s, alert, reason) fail_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, __func__)
#define fail_ext(s, alert, reason) fail_ext_at((s), (alert), (reason), KVRL_SOURCE_FILE, __LINE__, __func__)
#define internal_error(s) fail_ext((s), AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR)

// The hash of a suite's handshake and HKDF (its handshake-digest index), or
// null when the context has none.
const EVP_MD *suite_md(const SSL_CONNECTION *s, const SSL_CIPHER_SUITE *c) {
    return c != nullptr ? ssl_md_by_index(s->base.ctx, static_cast<int>(c->digest_and_flags & 0xFF)) : nullptr;
}

size_t md_len(const EVP_MD *md) {
    const int n = md != nullptr ? EVP_MD_get_size(md) : 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool same_md(const EVP_MD *a, const EVP_MD *b) {
    return a != nullptr && b != nullptr && (a == b || EVP_MD_is_a(a, EVP_MD_get0_name(b)) != 0);
}

bool hrr_pending(const SSL_CONNECTION *s) { return s->hrr_state == HRR_RECEIVED; }

// A hash over the binder's transcript: on the digest's own core (the
// state on the stack) where md is the default provider's, else through a
// digest context.
class TranscriptHash {
  public:
    explicit TranscriptHash(const EVP_MD *md) : md_(md), core_(kvrl::hmac::core_for(md)) {}
    ~TranscriptHash() { KOVREL_mem_wipe(&state_, sizeof state_); }
    TranscriptHash(const TranscriptHash &) = delete;
    TranscriptHash &operator=(const TranscriptHash &) = delete;
    bool init() {
        if (core_ != nullptr) {
            core_->init(state_);
            return true;
        }
        if (d_ == nullptr) {
            d_.reset(EVP_MD_CTX_new());
        }
        return d_ != nullptr && EVP_DigestInit_ex(d_.get(), md_, nullptr) > 0;
    }
    bool update(const unsigned char *p, size_t n) {
        if (core_ != nullptr) {
            core_->update(state_, p, n);
            return true;
        }
        return EVP_DigestUpdate(d_.get(), p, n) > 0;
    }
    bool final(unsigned char *out) {
        if (core_ != nullptr) {
            core_->final(state_, out);
            return true;
        }
        unsigned int n = 0;
        return EVP_DigestFinal_ex(d_.get(), out, &n) > 0;
    }
    // Hash(""): on the core without a compression.
    bool empty(unsigned char *out) {
        if (core_ != nullptr) {
            kvrl::hmac::empty_hash(*core_, out);
            return true;
        }
        return init() && final(out);
    }

  private:
    const EVP_MD *md_;
    const kvrl::hmac::Core *core_;
    kvrl::hmac::CoreState state_;
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> d_;
};

// The first handshake messages buffered before a HelloRetryRequest's
// answer: the client hashes them all; a server only the ClientHello's
// replacement and the HelloRetryRequest itself (the buffer may hold more).
int hash_first_exchange(SSL_CONNECTION *s, TranscriptHash &d) {
    char *data = nullptr;
    const long n = s->transcript_buffer != nullptr ? BIO_ctrl(s->transcript_buffer, BIO_C_INFO, 0, &data) : 0;
    if (n <= 0 || data == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, SSL_R_BAD_HANDSHAKE_LENGTH);
    }
    kvrl::PacketReader r(reinterpret_cast<const unsigned char *>(data), static_cast<size_t>(n));
    const kvrl::PacketReader all = r;
    // One buffered message: its type-and-length head, the further header
    // bytes a DTLS message carries, and the body that length counts.
    auto next = [&r](size_t extra, std::span<const uint8_t> &head, std::span<const uint8_t> &body) {
        kvrl::PacketReader m = r;
        uint8_t type = 0;
        uint32_t body_len = 0;
        if (!m.peek_bytes(kTlsHeader, head) || !m.get_u8(type) || !m.get_u24(body_len) || !m.skip(extra) ||
            !m.get_bytes(body_len, body)) {
            return false;
        }
        r = m;
        return true;
    };
    std::span<const uint8_t> head, body;
    if (kvrl::ssl::is_dtls(s) && s->version == 0xfefc) {
        // First message with a TLS-style header, then the second with its
        // DTLS header of which the sequence and fragment fields are skipped.
        // The second message's body must lie in the buffer too: its length
        // comes from our own buffer, and hashing on past the buffer's end
        // would read memory that is not the transcript.
        if (!next(0, head, body)) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        const size_t first = r.consumed();
        if (!next(kDtlsHeader - kTlsHeader, head, body)) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        if (!d.update(all.data(), first) || !d.update(head.data(), head.size()) ||
            !d.update(body.data(), body.size())) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        return 1;
    }
    size_t take = all.remaining();
    if (s->server != 0) {
        if (!next(0, head, body) || !next(0, head, body)) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        take = r.consumed();
    }
    const unsigned char *p = all.data();
    if (!d.update(p, take)) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    return 1;
}

}  // namespace

// ---- Binders ----

int tls_psk_do_binder(SSL_CONNECTION *s, const EVP_MD *md, const unsigned char *msgstart, size_t binderoffset,
                      const unsigned char *binderin, unsigned char *binderout, SSL_SESSION *sess, int sign,
                      int external) {
    using namespace kvrl::ssl;
    static constexpr unsigned char kResLabel[] = "res binder";
    static constexpr unsigned char kExtLabel[] = "ext binder";
    const size_t hash_len = md_len(md);
    if (hash_len == 0 || hash_len > kMaxHash) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    const unsigned char *label = external != 0 ? kExtLabel : kResLabel;
    const bool for_early =
        external != 0 && s->early_data_state == EARLY_PROGRESS_CONNECTING && s->early_data_session == sess;
    // A client's external PSK that early data does not use keeps its
    // early secret in its own session until the server picks it.
    unsigned char *early =
        (s->server != 0 || external == 0 || for_early) ? tls13_secret(s, ts_early) : sess->early_secret;
    kvrl::Wiped<unsigned char[kMaxHash]> binder_key, finished_key;
    unsigned char hash[kMaxHash], computed[kMaxHash];
    if (tls13_generate_secret(s, md, nullptr, sess->master_key, sess->master_key_length, early) == 0) {
        return -1;
    }
    TranscriptHash d(md);
    if (!d.empty(hash)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (tls13_hkdf_expand(s, md, early, label, 10, hash, hash_len, binder_key.v, hash_len, 1) == 0 ||
        tls13_derive_finished_key(s, md, binder_key.v, finished_key.v, hash_len) == 0) {
        return -1;
    }
    if (!d.init()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (hrr_pending(s) && hash_first_exchange(s, d) == 0) {
        return -1;
    }
    const size_t header = is_dtls(s) ? kDtlsHeader : kTlsHeader;
    if (binderoffset < header || !d.update(msgstart, kTlsHeader) ||
        !d.update(msgstart + header, binderoffset - header) || !d.final(hash)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // The binder is the HMAC of the transcript hash under the finished key
    // (RFC 8446 section 4.2.11.2): a raw HMAC key in the context's library
    // context, signed through digest-and-sign with the digest's name.
    const SSL_CTX *sctx = s->base.ctx;
    const kvrl::Owned<EVP_PKEY, EVP_PKEY_release> mac_key(
        EVP_PKEY_from_raw_private_bytes(sctx->libctx, "HMAC", sctx->propq, finished_key.v, hash_len));
    if (mac_key == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    KVRL_PARAM params[2];
    size_t nparams = 0;
    if (sctx->propq != nullptr) {
        params[nparams++] = KVRL_PARAM_make_utf8_string("properties", sctx->propq, 0);
    }
    params[nparams] = KVRL_PARAM_make_end();
    const kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mac(EVP_MD_CTX_new());
    unsigned char *out = sign != 0 ? binderout : computed;
    size_t out_len = hash_len;
    if (mac == nullptr ||
        EVP_DigestSignInit_by_name(mac.get(), nullptr, EVP_MD_get0_name(md), sctx->libctx, sctx->propq, mac_key.get(),
                                   params) <= 0 ||
        EVP_DigestSignUpdate(mac.get(), hash, hash_len) <= 0 || EVP_DigestSignFinal(mac.get(), out, &out_len) <= 0 ||
        out_len != hash_len) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (sign != 0) {
        return 1;
    }
    const bool differ = kvrl::ct::declassify(CRYPTO_mem_differ(computed, binderin, hash_len)) != 0;
    KOVREL_mem_wipe(computed, sizeof computed);
    if (differ) {
        kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, SSL_R_BINDER_DOES_NOT_VERIFY);
        return 0;
    }
    return 1;
}

// ---- Client ----

#undef KVRL_SOURCE_FILE
#define KVRL_SOURCE_FILE "ssl/statem/extensions_clnt"

EXT_RETURN tls_construct_ctos_psk(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    s->tick_identity = 0;
    SSL_SESSION *ss = s->session;
    const int v13 = tls13_version(s);
    if (ss == nullptr || ss->ssl_version != v13 || (ss->tlsext_tick_length == 0 && s->psk_session == nullptr)) {
        return EXT_RETURN_NOT_SENT;
    }
    const EVP_MD *hs_md = hrr_pending(s) ? kvrl::ssl::ssl_get_handshake_digest(s) : nullptr;
    const EVP_MD *res_md = nullptr, *ext_md = nullptr;
    size_t res_len = 0, ext_len = 0;
    uint32_t age = 0;
    if (ss->tlsext_tick != nullptr && ss->tlsext_tick_length != 0) {
        if (ss->cipher == nullptr) {
            return internal_error(s);
        }
        const EVP_MD *md = suite_md(s, ss->cipher);
        if (md != nullptr && (hs_md == nullptr || same_md(md, hs_md)) && tls_check_ticket_age(s) != 0 &&
            md_len(md) != 0) {
            res_md = md;
            res_len = md_len(md);
            // The obfuscated age (RFC 8446 section 4.2.11.1), modulo 2^32.
            age = static_cast<uint32_t>(s->tick_age_ms) + ss->tlsext_tick_age_add;
        }
    }
    if (s->psk_session != nullptr) {
        ext_md = suite_md(s, s->psk_session->cipher);
        if (ext_md == nullptr || (hs_md != nullptr && !same_md(ext_md, hs_md)) || md_len(ext_md) == 0) {
            return fail_ext(s, AD_INTERNAL_ERROR, SSL_R_BAD_PSK);
        }
        ext_len = md_len(ext_md);
    }
    // With ECH the outer hello carries what the inner one offered, in
    // look-alike form only (random identities, age and binders of the same
    // sizes): the ticket is for the server that opens the offer.
    const bool ech_outer = kvrl::ech::offering(s) && !kvrl::ech::building_inner(s);
    if (kvrl::ech::building_inner(s)) {
        s->ech.ech_psk_index = res_md != nullptr ? 1 : 0;
    } else if (ech_outer && s->ech.ech_psk_index == 0) {
        res_md = nullptr;
    }
    if (res_md == nullptr && ext_md == nullptr) {
        return EXT_RETURN_NOT_SENT;
    }
    PacketWriterRef w(pkt);
    if (ech_outer) {
        const size_t id_len = res_md != nullptr ? ss->tlsext_tick_length : 0;
        const size_t ext_id_len = ext_md != nullptr ? s->psk_session_id_len : 0;
        std::vector<uint8_t> rnd(4 + id_len + res_len + ext_id_len + ext_len);
        if (RAND_bytes_ex(s->base.ctx->libctx, rnd.data(), rnd.size(), 0) <= 0) {
            return internal_error(s);
        }
        const uint8_t *p = rnd.data() + 4;
        auto take = [&p](size_t n) {
            const std::span<const uint8_t> out(p, n);
            p += n;
            return out;
        };
        w.put_u16(TLSEXT_TYPE_pre_shared_key);
        {
            auto body = w.prefixed(2);
            {
                auto ids = w.prefixed(2);
                if (res_md != nullptr) {
                    {
                        auto id = w.prefixed(2);
                        w.put(take(id_len));
                    }
                    w.put({rnd.data(), 4});
                    ++s->tick_identity;
                }
                if (ext_md != nullptr) {
                    {
                        auto id = w.prefixed(2);
                        w.put(take(ext_id_len));
                    }
                    w.put_u32(0);
                    ++s->tick_identity;
                }
            }
            auto binders = w.prefixed(2);
            if (res_md != nullptr) {
                w.put_u8(static_cast<uint8_t>(res_len));
                w.put(take(res_len));
            }
            if (ext_md != nullptr) {
                w.put_u8(static_cast<uint8_t>(ext_len));
                w.put(take(ext_len));
            }
        }
        return w.ok() ? EXT_RETURN_SENT : internal_error(s);
    }
    size_t binder_offset = 0, res_at = 0, ext_at = 0;
    w.put_u16(TLSEXT_TYPE_pre_shared_key);
    {
        auto body = w.prefixed(2);
        {
            auto ids = w.prefixed(2);
            if (res_md != nullptr) {
                {
                    auto id = w.prefixed(2);
                    w.put({ss->tlsext_tick, ss->tlsext_tick_length});
                }
                w.put_u32(age);
                ++s->tick_identity;
            }
            if (ext_md != nullptr) {
                {
                    auto id = w.prefixed(2);
                    w.put({s->psk_session_id, s->psk_session_id_len});
                }
                w.put_u32(0);
                ++s->tick_identity;
            }
        }
        binder_offset = w.total();
        auto binders = w.prefixed(2);
        if (res_md != nullptr) {
            w.put_u8(static_cast<uint8_t>(res_len));
            res_at = w.total();
            w.fill(0, res_len);
        }
        if (ext_md != nullptr) {
            w.put_u8(static_cast<uint8_t>(ext_len));
            ext_at = w.total();
            w.fill(0, ext_len);
        }
    }
    if (!w.fill_lengths()) {
        return internal_error(s);
    }
    if (w.counting()) {
        return EXT_RETURN_SENT;
    }
    // The placeholders are filled in place: the message header already
    // holds the final length, so the binders cover the real prefix.
    unsigned char *end = w.cursor();
    const size_t total = w.total();
    if (end == nullptr) {
        return internal_error(s);
    }
    unsigned char *msgstart = end - total;
    if (res_md != nullptr &&
        tls_psk_do_binder(s, res_md, msgstart, binder_offset, nullptr, msgstart + res_at, s->session, 1, 0) != 1) {
        return EXT_RETURN_FAIL;
    }
    if (ext_md != nullptr &&
        tls_psk_do_binder(s, ext_md, msgstart, binder_offset, nullptr, msgstart + ext_at, s->psk_session, 1, 1) != 1) {
        return EXT_RETURN_FAIL;
    }
    return EXT_RETURN_SENT;
}

int tls_parse_stoc_psk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    PacketReader r(*pkt);
    uint16_t identity = 0;
    if (!r.get_u16(identity) || !r.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
    }
    if (identity >= s->tick_identity) {
        return fail(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_PSK_IDENTITY);
    }
    if (identity == 0 && (s->psk_session == nullptr || s->tick_identity == 2)) {
        s->session_reused = 1;
        SSL_SESSION_release(s->psk_session);
        s->psk_session = nullptr;
        return 1;
    }
    SSL_SESSION *psk = s->psk_session;
    if (psk == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    // Sending early data under this PSK derived the connection's early
    // secret from it already.
    const bool early =
        (s->early_data_state == EARLY_PROGRESS_WRITE_RETRY || s->early_data_state == EARLY_PROGRESS_DONE_WRITING) &&
        s->early_data_session == psk;
    if (!early) {
        std::memcpy(kvrl::ssl::tls13_secret(s, kvrl::ssl::ts_early), psk->early_secret, sizeof psk->early_secret);
    }
    SSL_SESSION *copy = kvrl::ssl::ssl_session_copy(psk, false);
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    std::memcpy(copy->session_id_context, s->session_id_context, s->session_id_context_length);
    copy->session_id_context_length = s->session_id_context_length;
    SSL_SESSION_release(s->session);
    s->session = copy;
    SSL_SESSION_release(s->psk_session);
    s->psk_session = nullptr;
    s->session_reused = 1;
    if (identity != 0) {
        s->extension_state.early_data_ok = 0;
    }
    return 1;
}

namespace {

// The external PSK the application offers, through the session callback or
// the older identity-and-key callback: 1 (with or without a session), 0
// after a fatal error.
int client_external_psk(SSL_CONNECTION *s, const EVP_MD *hs_md) {
    SSL_SESSION *psk = nullptr;
    const unsigned char *id = nullptr;
    size_t id_len = 0;
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    if (s->psk_use_session_cb != nullptr) {
        if (kvrl::call_app(s->psk_use_session_cb, app, hs_md, &id, &id_len, &psk) == 0 ||
            (psk != nullptr && psk->ssl_version != tls13_version(s))) {
            SSL_SESSION_release(psk);
            return fail(s, AD_INTERNAL_ERROR, SSL_R_BAD_PSK);
        }
    }
    char identity[kMaxPskIdentity + 1];
    if (psk == nullptr && s->psk_client_cb != nullptr) {
        std::memset(identity, 0, sizeof identity);
        kvrl::Wiped<unsigned char[kMaxPskKey]> key;
        const unsigned int key_len =
            kvrl::call_app(s->psk_client_cb, app, static_cast<const char *>(nullptr), identity,
                           static_cast<unsigned int>(kMaxPskIdentity), key.v, static_cast<unsigned int>(kMaxPskKey));
        if (key_len > kMaxPskKey) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        if (key_len != 0) {
            // An identity that fills the whole buffer has no terminator
            // within it: it is longer than the 256 bytes allowed.
            if (identity[kMaxPskIdentity] != '\0') {
                return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            id_len = std::strlen(identity);
            id = reinterpret_cast<const unsigned char *>(identity);
            const SSL_CIPHER_SUITE *suite = kvrl::ssl::suite_by_id(kSuiteAes128GcmSha256);
            if (suite == nullptr) {
                return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            psk = SSL_SESSION_create();
            if (psk == nullptr || SSL_SESSION_store_master_key(psk, key.v, key_len) == 0 ||
                SSL_SESSION_store_cipher(psk, suite) == 0 || SSL_SESSION_store_version(psk, tls13_version(s)) == 0) {
                SSL_SESSION_release(psk);
                return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
        }
    }
    SSL_SESSION_release(s->psk_session);
    s->psk_session = psk;
    KVRL_FREE(s->psk_session_id);
    s->psk_session_id = nullptr;
    s->psk_session_id_len = 0;
    if (psk != nullptr) {
        s->psk_session_id = static_cast<unsigned char *>(KVRL_MEMDUP(id, id_len));
        if (s->psk_session_id == nullptr && id_len != 0) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        s->psk_session_id_len = id_len;
    }
    return 1;
}

// Early data may go with a session only for the server name and the
// protocol it was made with (RFC 8446 section 4.2.10).
int early_data_consistent(SSL_CONNECTION *s, const SSL_SESSION *ed) {
    const char *host = s->extension_state.hostname;
    if (ed->tlsext_hostname != nullptr && (host == nullptr || std::strcmp(ed->tlsext_hostname, host) != 0)) {
        return fail(s, AD_INTERNAL_ERROR, SSL_R_INCONSISTENT_EARLY_DATA_SNI);
    }
    if (ed->alpn_selected == nullptr) {
        return 1;
    }
    const unsigned char *list = s->extension_state.alpn;
    const size_t len = s->extension_state.alpn_len;
    if (list == nullptr || len == 0) {
        return fail(s, AD_INTERNAL_ERROR, SSL_R_INCONSISTENT_EARLY_DATA_ALPN);
    }
    PacketReader r(list, len), proto;
    while (!r.empty()) {
        if (!r.get_prefixed(1, proto)) {
            break;
        }
        if (proto.remaining() == ed->alpn_selected_length &&
            std::memcmp(proto.data(), ed->alpn_selected, ed->alpn_selected_length) == 0) {
            return 1;
        }
    }
    return fail(s, AD_INTERNAL_ERROR, SSL_R_INCONSISTENT_EARLY_DATA_ALPN);
}

}  // namespace

EXT_RETURN tls_construct_ctos_early_data(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, unsigned int, X509 *, size_t) {
    s->ticket_age_checked = 0;
    // The outer hello of an ECH offer follows what the inner one decided:
    // the application's PSK callbacks answered for the inner hello, whose
    // external PSK the outer one's look-alike identity stands for.
    if (kvrl::ech::offering(s) && !kvrl::ech::building_inner(s)) {
        if (!kvrl::ech::inner_early_data(s) || s->early_data_outcome != EARLY_OUTCOME_REJECTED ||
            s->extension_state.early_data_ok == 0) {
            return EXT_RETURN_NOT_SENT;
        }
        PacketWriterRef w(pkt);
        w.put_u16(TLSEXT_TYPE_early_data);
        w.put_u16(0);
        return w.ok() ? EXT_RETURN_SENT : internal_error(s);
    }
    const EVP_MD *hs_md = hrr_pending(s) ? kvrl::ssl::ssl_get_handshake_digest(s) : nullptr;
    if ((s->psk_use_session_cb != nullptr || s->psk_client_cb != nullptr) && client_external_psk(s, hs_md) == 0) {
        return EXT_RETURN_FAIL;
    }
    SSL_SESSION *ss = s->session;
    SSL_SESSION *ed = s->psk_session;
    if (ss != nullptr && ss->ssl_version == tls13_version(s) && ss->tlsext_tick_length != 0) {
        const EVP_MD *md = suite_md(s, ss->cipher);
        if (md != nullptr && (hs_md == nullptr || same_md(md, hs_md)) && tls_check_ticket_age(s) != 0) {
            ed = ss;
        }
    }
    if (s->early_data_state != EARLY_PROGRESS_CONNECTING || ed == nullptr || ed->max_early_data == 0) {
        s->max_early_data = 0;
        if (s->early_data_state == EARLY_PROGRESS_CONNECTING) {
            // The application asked for early data that cannot be sent:
            // the early exporter must not give a usable secret either.
            s->early_data_unavailable = 1;
            s->early_data_outcome = EARLY_OUTCOME_REJECTED;
            if (RAND_bytes_ex(s->base.ctx->libctx, kvrl::ssl::tls13_secret(s, kvrl::ssl::ts_early_exporter_master),
                              kMaxHash, 0) <= 0) {
                return internal_error(s);
            }
            s->early_data_state = EARLY_PROGRESS_NONE;
        }
        return EXT_RETURN_NOT_SENT;
    }
    s->max_early_data = ed->max_early_data;
    if (SSL_SESSION_add_ref(ed) == 0) {
        return internal_error(s);
    }
    SSL_SESSION_release(s->early_data_session);
    s->early_data_session = ed;
    if (early_data_consistent(s, ed) == 0) {
        return EXT_RETURN_FAIL;
    }
    PacketWriterRef w(pkt);
    w.put_u16(TLSEXT_TYPE_early_data);
    w.put_u16(0);
    if (!w.ok()) {
        return internal_error(s);
    }
    s->extension_state.early_data_ok = 1;
    s->early_data_outcome = EARLY_OUTCOME_REJECTED;
    if (kvrl::ech::building_inner(s)) {
        kvrl::ech::note_inner_early_data(s, true);
    }
    return EXT_RETURN_SENT;
}

// ---- Server ----

#undef KVRL_SOURCE_FILE
#define KVRL_SOURCE_FILE "ssl/statem/extensions_srvr"

namespace {

// The session an identity names: from the application's PSK callbacks
// (external), else from a ticket.  1 with *out set or null (skip), 0 after a
// fatal error.
int find_external(SSL_CONNECTION *s, PacketReader id, SSL_SESSION **out) {
    *out = nullptr;
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    SSL_SESSION *found = nullptr;
    if (s->psk_find_session_cb != nullptr &&
        kvrl::call_app(s->psk_find_session_cb, app, id.data(), id.remaining(), &found) == 0) {
        return fail(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (found == nullptr && s->psk_server_cb != nullptr && id.remaining() <= kMaxPskIdentity) {
        kvrl::OwnedBlock<char> identity(static_cast<char *>(KVRL_MALLOC(id.remaining() + 1)));
        if (identity == nullptr) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        std::memcpy(identity.get(), id.data(), id.remaining());
        identity.get()[id.remaining()] = '\0';
        kvrl::Wiped<unsigned char[kMaxPskKey]> key;
        const unsigned int n = kvrl::call_app(s->psk_server_cb, app, static_cast<const char *>(identity.get()), key.v,
                                              static_cast<unsigned int>(kMaxPskKey));
        identity.reset();
        if (n > kMaxPskKey) {
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
        if (n != 0) {
            static constexpr uint8_t kAes128GcmSha256[2] = {0x13, 0x01};
            const SSL_CIPHER_SUITE *suite = ssl_lookup_cipher_by_bytes(&s->base, kAes128GcmSha256, 0);
            found = suite != nullptr ? SSL_SESSION_create() : nullptr;
            if (found == nullptr || SSL_SESSION_store_master_key(found, key.v, n) == 0 ||
                SSL_SESSION_store_cipher(found, suite) == 0 ||
                SSL_SESSION_store_version(found, tls13_version(s)) == 0) {
                SSL_SESSION_release(found);
                return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
        }
    }
    if (found == nullptr) {
        return 1;
    }
    SSL_SESSION *copy = kvrl::ssl::ssl_session_copy(found, false);
    SSL_SESSION_release(found);
    if (copy == nullptr) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    std::memcpy(copy->session_id_context, s->session_id_context, s->session_id_context_length);
    copy->session_id_context_length = s->session_id_context_length;
    copy->is_external_psk = 1;
    *out = copy;
    return 1;
}

// A ticket identity: opened statelessly, or looked up in the cache when
// tickets are stateful (early data with anti-replay).  1 with *out set or
// null, 0 after a fatal error.
int find_ticket(SSL_CONNECTION *s, PacketReader id, SSL_SESSION **out) {
    *out = nullptr;
    const bool no_ticket = (s->options & kOptNoTicket) != 0;
    const bool anti_replay = (s->options & SSL_OPTION_NO_ANTI_REPLAY) == 0;
    if (!no_ticket && (s->max_early_data == 0 || !anti_replay)) {
        SSL_SESSION *ss = nullptr;
        switch (tls_open_session_ticket(s, id.data(), id.remaining(), nullptr, 0, &ss)) {
        case SSL_TICKET_EMPTY:
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        case SSL_TICKET_SUCCESS:
        case SSL_TICKET_SUCCESS_RENEW:
            *out = ss;
            return 1;
        case SSL_TICKET_NONE:
        case SSL_TICKET_NO_DECRYPT:
            return 1;
        default:
            return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        }
    }
    s->extension_state.ticket_expected = 1;
    if (id.remaining() != kvrl::ssl::max_session_id) {
        return 1;  // none of our session ids: the identity is skipped
    }
    *out = kvrl::ssl::ssl_session_cache_lookup(s, id.data(), id.remaining());
    return 1;
}

// The age check of a ticket's first identity, which decides whether its
// early data may be read (RFC 8446 section 8.3): the client's age must lie
// within ten seconds below the server's view of it.
bool ticket_age_fresh(const SSL_SESSION *ss, uint32_t obfuscated) {
    const uint64_t age_ms = static_cast<uint32_t>(obfuscated - ss->tlsext_tick_age_add);
    const uint64_t age = age_ms * 1000000u;
    const KVRL_TIME_VALUE now = kvrl_time_now();
    const uint64_t elapsed = ss->time > now ? 0 : now - ss->time;
    const uint64_t second = kvrl::ssl::ns_per_second;
    const uint64_t elapsed1 = elapsed > UINT64_MAX - second ? UINT64_MAX : elapsed + second;
    const uint64_t window = 10 * second;
    const uint64_t age_hi = age > UINT64_MAX - window ? UINT64_MAX : age + window;
    return static_cast<uint64_t>(ss->timeout) >= elapsed && age <= elapsed1 && age_hi >= elapsed1;
}

// Whether the server may go on without any PSK: it needs a certificate
// (or a raw key it may send) to authenticate itself.
bool server_can_authenticate(const SSL_CONNECTION *s) {
    const SSL_CERT *c = s->cert;
    if (c == nullptr) {
        return false;
    }
    const unsigned char *types = s->server != 0 ? s->server_cert_type : s->client_cert_type;
    const size_t ntypes = s->server != 0 ? s->server_cert_type_len : s->client_cert_type_len;
    const bool rpk = types != nullptr && std::memchr(types, 2, ntypes) != nullptr;
    for (size_t i = 0; c->key_slots != nullptr && i < c->key_slot_count; ++i) {
        const SSL_CERT_KEY_SLOT &k = c->key_slots[i];
        if (k.private_key != nullptr && (k.certificate != nullptr || rpk)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int tls_parse_ctos_psk(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, unsigned int, X509 *, size_t) {
    if (s->psk_kex_mode == 0) {
        return 1;
    }
    PacketReader r(*pkt), ids;
    if (!r.get_prefixed(2, ids) || ids.empty()) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    s->extension_state.ticket_expected = 0;
    SSL_SESSION *found = nullptr;
    bool external = false;
    size_t index = 0;
    for (size_t i = 0; !ids.empty() && i < kMaxIdentitiesRead; ++i) {
        PacketReader id;
        uint32_t age = 0;
        if (!ids.get_prefixed(2, id) || !ids.get_u32(age) || id.empty()) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
        SSL_SESSION *ss = nullptr;
        if (find_external(s, id, &ss) == 0) {
            return 0;
        }
        bool ext = ss != nullptr;
        if (ext) {
            if (i == 0) {
                s->extension_state.early_data_ok = 1;
            }
            s->extension_state.ticket_expected = 1;
        } else {
            if (find_ticket(s, id, &ss) == 0) {
                return 0;
            }
            if (ss == nullptr) {
                continue;
            }
            if (s->max_early_data != 0 && (s->options & SSL_OPTION_NO_ANTI_REPLAY) == 0) {
                // A ticket that allows early data is good for one use: a
                // replay finds it gone from the cache.
                if (SSL_CTX_evict_session(kvrl::ssl::session_context(s), ss) == 0) {
                    SSL_SESSION_release(ss);
                    continue;
                }
            }
            if (i == 0 && ticket_age_fresh(ss, age)) {
                s->extension_state.early_data_ok = 1;
            }
        }
        const SSL_CIPHER_SUITE *c = ss->cipher;
        const SSL_CIPHER_SUITE *chosen = s->tls_state.new_suite;
        const EVP_MD *md = suite_md(s, c);
        if (c == nullptr || c->min_tls_version < 0x0304 || md == nullptr || chosen == nullptr ||
            !same_md(md, suite_md(s, chosen))) {
            if (c != nullptr && c->min_tls_version >= 0x0304 && md == nullptr) {
                SSL_SESSION_release(ss);
                return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            }
            SSL_SESSION_release(ss);
            s->extension_state.early_data_ok = 0;
            s->extension_state.ticket_expected = 1;
            continue;
        }
        if (c != chosen) {
            // Same hash, another suite: resumption is fine, early data
            // was protected with the other suite's keys.
            s->extension_state.early_data_ok = 0;
        }
        found = ss;
        external = ext;
        index = i;
        break;
    }
    if (found == nullptr) {
        if (server_can_authenticate(s)) {
            return 1;
        }
        return fail(s, AD_DECRYPT_ERROR, SSL_R_BAD_EXTENSION);
    }
    kvrl::Owned<SSL_SESSION, SSL_SESSION_release> held(found);
    const size_t hash_len = md_len(suite_md(s, found->cipher));
    if (hash_len == 0) {
        return 0;
    }
    PacketReader binders, binder;
    // The binders cover the ClientHello this extension came in: with an ECH
    // offer we opened, the inner one, not the message on the wire.
    const unsigned char *msg = reinterpret_cast<const unsigned char *>(s->message_buffer->data);
    size_t msg_len = s->message_buffer->length;
    size_t inner_len = 0;
    if (const unsigned char *inner = kvrl::ech::server_inner_hello(s, &inner_len); inner != nullptr) {
        msg = inner;
        msg_len = inner_len;
    }
    if (r.data() < msg || r.data() > msg + msg_len) {
        return fail(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    }
    const size_t binder_offset = static_cast<size_t>(r.data() - msg);
    if (!r.get_prefixed(2, binders)) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    for (size_t i = 0; i <= index; ++i) {
        if (!binders.get_prefixed(1, binder)) {
            return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        }
    }
    if (binder.remaining() != hash_len) {
        return fail(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
    }
    if (tls_psk_do_binder(s, suite_md(s, found->cipher), msg, binder_offset, binder.data(), nullptr, found, 0,
                          external ? 1 : 0) != 1) {
        return 0;
    }
    s->tick_identity = static_cast<int32_t>(index);
    SSL_SESSION_release(s->session);
    s->session = held.release();
    return 1;
}
