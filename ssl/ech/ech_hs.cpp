// The ECH steps of the handshake that stand apart from the extension
// handlers: the GREASE extension of a client, the outer ClientHello's ECH
// extension as a server that cannot open it sees it, the retry
// configurations and the acceptance signal.
#include "ech_local.h"

#include "../ssl_ext_types.h"
#include "../ssl_local.h"
#include "../statem/statem_local.h"
#include "../ssl_kex.h"
#include "../tls13_enc.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace kvrl::ech {

namespace {

void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A handshake message's header: its type and the body's 24-bit length.
std::array<uint8_t, 4> hs_header(uint8_t type, size_t body_len) {
    std::array<uint8_t, 4> h{type};
    store_be24(h.data() + 1, static_cast<uint32_t>(body_len));
    return h;
}

}  // namespace

bool grease_wanted(const SSL_CONNECTION *s) {
    const SSL_ECH_STATE &e = s->ech;
    return e.ech_attempted != 1 && (e.ech_grease == 1 || (s->options & SSL_OPTION_ECH_GREASE) != 0);
}

void server_cannot_open(SSL_CONNECTION *s) {
    // No configuration of ours opens this offer: the outer ClientHello is
    // answered as it stands and the client gets our retry configurations.
    SSL_ECH_STATE &e = s->ech;
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    e.ech_done = 1;
    e.ech_success = 0;
    e.ech_grease = 1;
}

bool store_retry_configs(SSL_CONNECTION *s, std::span<const uint8_t> list) {
    SSL_ECH_STATE &e = s->ech;
    KVRL_FREE(e.ech_returned);
    e.ech_returned = nullptr;
    e.ech_returned_len = 0;
    if (list.size() > INT32_MAX) {
        return false;
    }
    uint32_t len = 0;
    if (!set_bytes(e.ech_returned, len, list.data(), list.size())) {
        return false;
    }
    e.ech_returned_len = static_cast<int32_t>(len);
    return true;
}

}  // namespace kvrl::ech

int kvrl_ech_send_grease(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (s == nullptr || pkt == nullptr) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    auto fail = [&] {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    };
    KVRL_LIB_CTX *libctx = s->base.ctx->libctx;
    const char *propq = s->base.ctx->propq;
    unsigned char r[2] = {};
    if (RAND_bytes_ex(libctx, r, sizeof(r), 0) != 1) {
        return fail();
    }
    e.ech_attempted_cid = r[1];
    KVRL_HPKE_SUITE_IDS wanted{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_AES_GCM_128};
    if (e.ech_grease_suite != nullptr && KVRL_HPKE_parse_suite(e.ech_grease_suite, &wanted) != 1) {
        return fail();
    }
    // Payloads of 144 to 240 bytes in steps of 32, as real ones padded to
    // hide the inner name length would be.
    const size_t payload_len = 144 + 32 * (r[0] % 4);
    KVRL_HPKE_SUITE_IDS suite{};
    unsigned char enc[256];
    size_t enc_len = sizeof(enc);
    std::vector<uint8_t> payload(payload_len);
    if (KVRL_HPKE_get_grease_value(&wanted, &suite, enc, &enc_len, payload.data(), payload.size(), libctx, propq) !=
        1) {
        return fail();
    }
    kvrl::PacketWriterRef w(pkt);
    const size_t at = w.total();
    w.put_u16(static_cast<uint16_t>(e.ech_attempted_type));
    {
        auto body = w.prefixed(2);
        w.put_u8(0);  // outer
        w.put_u16(suite.kdf_id);
        w.put_u16(suite.aead_id);
        w.put_u8(r[1]);
        {
            auto key = w.prefixed(2);
            w.put({enc, enc_len});
        }
        auto sealed = w.prefixed(2);
        w.put(payload);
    }
    unsigned char *end = w.ok() ? w.cursor() : nullptr;
    if (end == nullptr) {
        return fail();
    }
    // Kept whole: a second ClientHello repeats it byte for byte.
    const size_t n = w.total() - at;
    if (!kvrl::ech::set_bytes(e.ech_sent, e.ech_sent_len, end - n, n)) {
        return fail();
    }
    e.ech_grease = 1;
    return 1;
}

// ---- The client's real offer ----

namespace kvrl::ech {

namespace {

// The configuration to encrypt to: the first entry whose public name is the
// outer name asked for (when one is), else the first one with a suite HPKE
// supports; it must carry a public key.
bool pick_config(const SSL_ECH_STATE &e, int &index, KVRL_HPKE_SUITE_IDS &suite) {
    const KVRL_ECHSTORE *es = e.ech_store;
    if (es == nullptr) {
        return false;
    }
    const std::string_view outer_name = e.ech_outer_name != nullptr ? e.ech_outer_name : "";
    auto same_name = [&](std::string_view n) {
        if (n.size() != outer_name.size()) {
            return false;
        }
        for (size_t i = 0; i < n.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
            if (lower(n[i]) != lower(outer_name[i])) {
                return false;
            }
        }
        return true;
    };
    const bool by_name = e.ech_outer_name != nullptr && e.ech_no_outer != 1;
    int fallback = -1;
    KVRL_HPKE_SUITE_IDS fallback_suite{};
    for (int i = 0; i < entry_count(es); ++i) {
        const KVRL_ECHSTORE_ENTRY &x = *entry_at(es, i);
        KVRL_HPKE_SUITE_IDS s{};
        if (x.version != KVRL_ECH_CURRENT_VERSION || !first_supported_suite(x, s)) {
            continue;
        }
        if (!by_name || same_name(x.public_name != nullptr ? x.public_name : "")) {
            index = i;
            suite = s;
            return x.pub_len != 0;
        }
        if (fallback < 0) {
            fallback = i;
            fallback_suite = s;
        }
    }
    if (fallback < 0) {
        return false;
    }
    index = fallback;
    suite = fallback_suite;
    return entry_at(es, fallback)->pub_len != 0;
}

}  // namespace

}  // namespace kvrl::ech

int ech_pick_config(SSL_CONNECTION *s, KVRL_ECHSTORE_ENTRY **ee, KVRL_HPKE_SUITE_IDS *suite) {
    if (s == nullptr || ee == nullptr || suite == nullptr) {
        return 0;
    }
    int index = -1;
    if (!kvrl::ech::pick_config(s->ech, index, *suite)) {
        return 0;
    }
    *ee = kvrl::ech::entry_at(s->ech.ech_store, index);
    return 1;
}

namespace kvrl::ech {}  // namespace kvrl::ech

size_t ech_padded_inner_length(SSL_CONNECTION *s, const KVRL_ECHSTORE_ENTRY *ee, size_t encoded_len) {
    if (s == nullptr || ee == nullptr) {
        return 0;
    }
    // Name padding hides the inner name's length up to the configuration's
    // maximum; a maximum of 0 asks for none.
    const size_t l = ee->max_name_length;
    const char *inner_name = s->extension_state.hostname;
    size_t pad = 0;
    if (l != 0) {
        if (inner_name != nullptr) {
            const size_t d = std::strlen(inner_name);
            pad = d + 9 < l ? l - d - 9 : 0;
        } else {
            pad = l + 9;
        }
    }
    size_t n = encoded_len + pad;
    n = (n + 31) / 32 * 32;
    return n < 128 ? 128 : n;
}

int kvrl_ech_encode_inner(SSL_CONNECTION *s, unsigned char **out, size_t *out_len) {
    if (s == nullptr || out == nullptr || out_len == nullptr) {
        return 0;
    }
    *out = nullptr;
    *out_len = 0;
    SSL_ECH_STATE &e = s->ech;
    auto fail = [&] {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    };
    if (e.ech_store == nullptr || e.ech_inner_hello_len < 4) {
        return fail();
    }
    // EncodedClientHelloInner (RFC 9849, section 5.1): the inner body with
    // an empty legacy session id (the server takes the outer one's) and
    // the extensions the outer hello repeats byte for byte named in one
    // outer_extensions extension.  The inner hello as the server rebuilds
    // it, with those extensions where outer_extensions stands, is what the
    // acceptance signal covers: the kept inner hello must have that order.
    const std::span<const uint8_t> body(e.ech_inner_hello + 4, e.ech_inner_hello_len - 4);
    kvrl::PacketReader r(body);
    std::span<const uint8_t> head;
    kvrl::PacketReader sid;
    kvrl::PacketReader suites;
    kvrl::PacketReader methods;
    kvrl::PacketReader exts;
    if (!r.get_bytes(34, head) || !r.get_prefixed(1, sid) || !r.get_prefixed(2, suites) ||
        !r.get_prefixed(1, methods) || !r.get_prefixed(2, exts) || !r.empty()) {
        return fail();
    }
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> others;
    std::vector<uint16_t> types;
    while (!exts.empty()) {
        const size_t before = exts.remaining();
        uint16_t type = 0;
        kvrl::PacketReader data;
        if (!exts.get_u16(type) || !exts.get_prefixed(2, data)) {
            return fail();
        }
        const uint8_t *start = body.data() + (body.size() - before);
        const size_t n = before - exts.remaining();
        bool custom = false;
        for (int i = 0; i < e.ech_outer_only_count; ++i) {
            custom = custom || e.ech_outer_only[i] == type;
        }
        if (custom || ech_type_is_compressed(type) == 1) {
            // The outer hello repeats these in the inner one's order, so
            // none may fall outside the list.
            if (types.size() == 20) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
                return 0;
            }
            types.push_back(type);
            compressed.insert(compressed.end(), start, start + n);
        } else {
            others.insert(others.end(), start, start + n);
        }
    }
    auto prefix_of = [](const kvrl::PacketReader &p, size_t width, std::vector<uint8_t> &to) {
        const uint8_t *data = p.data();
        const size_t n = p.remaining();
        for (size_t i = width; i-- > 0;) {
            to.push_back(static_cast<uint8_t>(n >> (8 * i)));
        }
        to.insert(to.end(), data, data + n);
    };
    std::vector<uint8_t> shared;  // cipher suites and compression methods
    prefix_of(suites, 2, shared);
    prefix_of(methods, 1, shared);

    std::vector<uint8_t> enc_exts;
    if (!types.empty()) {
        kvrl::ech::put16(enc_exts, TLSEXT_TYPE_ech_outer_extensions);
        kvrl::ech::put16(enc_exts, static_cast<unsigned>(1 + 2 * types.size()));
        enc_exts.push_back(static_cast<uint8_t>(2 * types.size()));
        for (uint16_t t : types) {
            kvrl::ech::put16(enc_exts, t);
        }
    }
    enc_exts.insert(enc_exts.end(), others.begin(), others.end());
    std::vector<uint8_t> encoded(head.begin(), head.end());
    encoded.push_back(0);
    encoded.insert(encoded.end(), shared.begin(), shared.end());
    kvrl::ech::put16(encoded, static_cast<unsigned>(enc_exts.size()));
    encoded.insert(encoded.end(), enc_exts.begin(), enc_exts.end());

    std::vector<uint8_t> inner;
    inner.reserve(e.ech_inner_hello_len);
    inner.insert(inner.end(), e.ech_inner_hello, e.ech_inner_hello + 4 + 34);
    prefix_of(sid, 1, inner);
    inner.insert(inner.end(), shared.begin(), shared.end());
    kvrl::ech::put16(inner, static_cast<unsigned>(compressed.size() + others.size()));
    inner.insert(inner.end(), compressed.begin(), compressed.end());
    inner.insert(inner.end(), others.begin(), others.end());
    // The hello as written already has that order (the compressed rows
    // come first); it is in the transcript and read back by now, so it
    // stays as it is, and one in another order could not be accepted.
    if (inner.size() != e.ech_inner_hello_len || std::memcmp(inner.data(), e.ech_inner_hello, inner.size()) != 0) {
        return fail();
    }

    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(encoded.size()));
    if (copy == nullptr) {
        KOVREL_mem_wipe(encoded.data(), encoded.size());
        return fail();
    }
    std::memcpy(copy, encoded.data(), encoded.size());
    KOVREL_mem_wipe(encoded.data(), encoded.size());
    *out = copy;
    *out_len = encoded.size();
    return 1;
}

int kvrl_ech_aad_and_encrypt(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    if (s == nullptr || pkt == nullptr) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    auto fail = [&] {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    };
    kvrl::PacketWriterRef w(pkt);
    const size_t total = w.total();
    if (kvrl::ech::entry_count(e.ech_store) == 0 || s->base.ctx == nullptr || !w.ok() || total <= 3 ||
        e.ech_hpke_ctx == nullptr || e.ech_payload_offset + e.ech_payload_len > total - 4) {
        return fail();
    }
    unsigned char *end = w.cursor();
    if (end == nullptr) {
        return fail();
    }
    unsigned char *body = end - (total - 4);
    const size_t body_len = total - 4;
    // The outer ClientHello as written, payload zeros and all, is the
    // additional data (RFC 9849, section 5.2).
    const std::vector<uint8_t> aad(body, body + body_len);
    std::vector<uint8_t> clear(e.ech_encoded_inner, e.ech_encoded_inner + e.ech_encoded_inner_len);
    KVRL_CLEAR_FREE(e.ech_encoded_inner, e.ech_encoded_inner_len);
    e.ech_encoded_inner = nullptr;
    e.ech_encoded_inner_len = 0;
    clear.resize(e.ech_padded_len, 0);
    size_t ct_len = e.ech_payload_len;
    const int ok = KVRL_HPKE_seal(e.ech_hpke_ctx, body + e.ech_payload_offset, &ct_len, aad.data(), aad.size(),
                                  clear.data(), clear.size());
    KOVREL_mem_wipe(clear.data(), clear.size());
    if (ok != 1 || ct_len != e.ech_payload_len) {
        return fail();
    }
    return 1;
}

namespace kvrl::ech {

bool run_callback(SSL_CONNECTION *s) {
    SSL_ECH_STATE &e = s->ech;
    if (e.ech_callback == nullptr || e.ech_store == nullptr) {
        return true;
    }
    // The status of every entry, cut at 8192 bytes.
    BIO *mem = BIO_new(BIO_s_mem());
    if (mem == nullptr) {
        return false;
    }
    ech_status_print(mem, s, -2);
    std::vector<char> text(8193, '\0');
    const int got = BIO_read(mem, text.data(), 8192);
    BIO_free(mem);
    if (got < 0) {
        return false;
    }
    SSL *app = s->user_object != nullptr ? s->user_object : &s->base;
    return kvrl::call_app(e.ech_callback, app, static_cast<const char *>(text.data())) == 1;
}

int client_hrr(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len) {
    // The verdict stands in ech_success until the ServerHello, which must
    // give the same one.
    SSL_ECH_STATE &e = s->ech;
    if (e.ech_inner_hello == nullptr || msg_len < SSL3_HM_HEADER_LENGTH + 8) {
        e.ech_success = 0;
        return e.ech_hrr_signal.valid != 0 ? -1 : 0;
    }
    // The signal covers the inner first hello's hash and this message.
    if (ech_append_transcript(s, msg, msg_len, 1) != 1) {
        return -1;
    }
    unsigned char computed[8];
    unsigned char received[8];
    if (kvrl_ech_calc_confirm(s, 1, computed, msg_len - SSL3_HM_HEADER_LENGTH) != 1) {
        return -1;
    }
    if (ech_get_received_signal(s, 1, received) != 1 || CRYPTO_mem_differ(computed, received, 8) != 0) {
        e.ech_success = 0;
        return 0;
    }
    e.ech_success = 1;
    // The second ClientHello follows the inner first one's hash.
    return ech_reset_handshake_buffer(s, e.ech_transcript, e.ech_transcript_len) == 1 ? 1 : -1;
}

int client_accepted(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len) {
    SSL_ECH_STATE &e = s->ech;
    if (msg_len < SSL3_HM_HEADER_LENGTH + 38 || e.ech_inner_hello == nullptr) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_ECH_REQUIRED);
        return -1;
    }
    // Transcript: the inner ClientHello (after a HelloRetryRequest behind
    // the first inner hello's hash and the HelloRetryRequest), then this
    // ServerHello.
    if (ech_append_transcript(s, msg, msg_len, 0) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    unsigned char computed[8];
    unsigned char received[8];
    if (kvrl_ech_calc_confirm(s, 0, computed, msg_len - SSL3_HM_HEADER_LENGTH) != 1) {
        return -1;
    }
    if (ech_get_received_signal(s, 0, received) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // Compared in constant time: the signal is derived from the inner
    // random, which an observer of the outer hello never sees.
    return CRYPTO_mem_differ(computed, received, 8) == 0 ? 1 : 0;
}

bool client_rejected(SSL_CONNECTION *s) {
    SSL_ECH_STATE &e = s->ech;
    e.ech_done = 1;
    e.ech_success = 0;
    // The handshake goes on with the outer hello: the server must prove
    // the public name, not the inner one (RFC 9849, section 6.1.6).
    if (!set_string(e.ech_former_inner_name, s->extension_state.hostname)) {
        return false;
    }
    KVRL_ECHSTORE_ENTRY *picked = nullptr;
    KVRL_HPKE_SUITE_IDS suite{};
    const char *public_name = ech_pick_config(s, &picked, &suite) == 1 ? picked->public_name : nullptr;
    const std::string outer = e.ech_outer_name != nullptr ? e.ech_outer_name
                              : public_name != nullptr    ? public_name
                                                          : "";
    if (e.ech_no_outer == 1 || outer.empty()) {
        return true;
    }
    auto *copy = static_cast<char *>(KVRL_MALLOC(outer.size() + 1));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, outer.c_str(), outer.size() + 1);
    KVRL_FREE(s->extension_state.hostname);
    s->extension_state.hostname = copy;
    return SSL_set_expected_host(&s->base, outer.c_str()) == 1;
}

}  // namespace kvrl::ech

// ---- The acceptance signal and the transcripts ----

int ech_append_transcript(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len, int for_hrr) {
    if (s == nullptr || (msg == nullptr && msg_len != 0)) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    if (for_hrr != 0) {
        // What came before stands in the transcript as its hash, in a
        // message_hash message (RFC 8446, section 4.4.1).
        const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(s);
        unsigned char h[4 + EVP_MAX_MD_SIZE] = {MT_MESSAGE_HASH, 0, 0, 0};
        unsigned int n = 0;
        if (md == nullptr || EVP_Digest(e.ech_transcript, e.ech_transcript_len, h + 4, &n, md, nullptr) != 1) {
            return 0;
        }
        h[3] = static_cast<uint8_t>(n);
        if (!kvrl::ech::set_bytes(e.ech_transcript, e.ech_transcript_len, h, 4 + n)) {
            return 0;
        }
    }
    return kvrl::ech::append_bytes(e.ech_transcript, e.ech_transcript_len, msg, msg_len) ? 1 : 0;
}

int ech_get_transcript(SSL_CONNECTION *s, const unsigned char **out, size_t *out_len) {
    if (s == nullptr || out == nullptr || out_len == nullptr) {
        return 0;
    }
    *out = s->ech.ech_transcript;
    *out_len = s->ech.ech_transcript_len;
    return 1;
}

int ech_reset_handshake_buffer(SSL_CONNECTION *s, const unsigned char *buf, size_t len) {
    if (s == nullptr || ssl3_init_finished_mac(s) == 0) {
        return 0;
    }
    // The digest restarts from the new buffer when it is next wanted.
    EVP_MD_CTX_free(s->transcript_digest);
    s->transcript_digest = nullptr;
    return buf == nullptr || len == 0 || ssl3_finish_mac(s, buf, len) == 1 ? 1 : 0;
}

int kvrl_ech_calc_confirm(SSL_CONNECTION *s, int for_hrr, unsigned char acbuf[8], size_t shlen) {
    if (s == nullptr || acbuf == nullptr) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    const EVP_MD *md = kvrl::ssl::ssl_get_handshake_digest(s);
    unsigned char *t = e.ech_transcript;
    const size_t t_len = e.ech_transcript_len;
    if (md == nullptr || t == nullptr || t_len == 0) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_ECH_REQUIRED);
        return 0;
    }
    auto fail = [&] {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    };
    const int hash_len = EVP_MD_get_size(md);
    const size_t header = s->server != 0 ? 0 : SSL3_HM_HEADER_LENGTH;
    if (hash_len < 8 || hash_len > EVP_MAX_MD_SIZE || shlen > t_len || t_len - shlen < header) {
        return fail();
    }
    const size_t msg_at = t_len - shlen - header;
    size_t sig_at = 0;
    if (for_hrr == 0) {
        // The last 8 bytes of the ServerHello's random.
        if (t_len - msg_at < 38) {
            return fail();
        }
        sig_at = msg_at + 30;
    } else {
        if (s->server == 0 && e.ech_hrr_signal.valid == 0) {
            // Nothing to check against: a value no server can match.
            return RAND_bytes_ex(s->base.ctx->libctx, acbuf, 8, 0) == 1 ? 1 : fail();
        }
        // The HelloRetryRequest's ECH extension, its last 8 bytes.
        if (t_len - msg_at < 8) {
            return fail();
        }
        sig_at = t_len - 8;
    }
    std::memset(t + sig_at, 0, 8);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hlen = 0;
    unsigned char zeros[EVP_MAX_MD_SIZE] = {};
    unsigned char secret[EVP_MAX_MD_SIZE];
    const uint8_t *inner_random = s->server != 0 ? s->tls_state.client_random : e.ech_client_random;
    // HKDF-Extract with a zero salt of the hash's length over the inner
    // random, then the label's expansion over the transcript's hash.
    bool ok = EVP_Digest(t, t_len, hash, &hlen, md, nullptr) == 1;
    if (ok) {
        kvrl::Owned<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(s->base.ctx->libctx, "HKDF", s->base.ctx->propq));
        kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
        int mode = 1;  // extract only
        KVRL_PARAM params[] = {
            KVRL_PARAM_make_int("mode", &mode),
            KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0),
            KVRL_PARAM_make_octet_string("key", const_cast<uint8_t *>(inner_random), 32),
            KVRL_PARAM_make_octet_string("salt", zeros, static_cast<size_t>(hash_len)),
            KVRL_PARAM_make_end(),
        };
        // Extracting, the KDF gives exactly the hash's length or fails.
        ok = kctx != nullptr && EVP_KDF_derive(kctx.get(), secret, static_cast<size_t>(hash_len), params) > 0;
    }
    if (ok) {
        const char *label = for_hrr != 0 ? "hrr ech accept confirmation" : "ech accept confirmation";
        ok = tls13_hkdf_expand_label(s->base.ctx->libctx, s->base.ctx->propq, md, secret,
                                     reinterpret_cast<const unsigned char *>(label), std::strlen(label), hash, hlen,
                                     acbuf, 8, 1) == 1;
    }
    KOVREL_mem_wipe(secret, sizeof(secret));
    if (!ok) {
        return fail();
    }
    // The transcript goes on with the message as it travels: the client
    // has the HelloRetryRequest's signal as received.
    std::memcpy(t + sig_at, s->server == 0 && for_hrr != 0 ? e.ech_hrr_signal.signal : acbuf, 8);
    return 1;
}

int ech_get_received_signal(SSL_CONNECTION *s, int for_hrr, unsigned char out[8]) {
    if (s == nullptr || out == nullptr) {
        return 0;
    }
    if (for_hrr != 0) {
        if (s->ech.ech_hrr_signal.valid == 0) {
            return 0;
        }
        std::memcpy(out, s->ech.ech_hrr_signal.signal, 8);
        return 1;
    }
    std::memcpy(out, s->tls_state.server_random + 24, 8);
    return 1;
}

int ech_save_inner_key_shares(SSL_CONNECTION *s) {
    if (s == nullptr) {
        return 0;
    }
    SSL_ECH_KEY_SHARES &saved = s->ech.ech_saved_key_shares;
    for (size_t i = 0; i < saved.count; ++i) {
        EVP_PKEY_release(saved.keys[i]);
        saved.keys[i] = nullptr;
    }
    saved.count = 0;
    const size_t n = s->tls_state.key_share_count;
    if (n > std::size(saved.keys)) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        EVP_PKEY *k = s->tls_state.key_share_keys[i];
        if (k == nullptr || EVP_PKEY_add_ref(k) != 1) {
            return 0;
        }
        saved.keys[i] = k;
        saved.groups[i] = s->ks_group_id[i];
        saved.count = i + 1;
    }
    return 1;
}

int kvrl_ech_swaperoo(SSL_CONNECTION *s) {
    if (s == nullptr) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    auto fail = [&] {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    };
    // The inner hello's key shares (the outer one sent the same keys).
    SSL_ECH_KEY_SHARES &saved = e.ech_saved_key_shares;
    SSL_TLS_STATE &ts = s->tls_state;
    for (size_t i = 0; i < saved.count; ++i) {
        EVP_PKEY *k = saved.keys[i];
        if (k == ts.key_share_keys[i]) {
            continue;
        }
        if (EVP_PKEY_add_ref(k) != 1) {
            return fail();
        }
        if (ts.own_ephemeral_key == ts.key_share_keys[i]) {
            ts.own_ephemeral_key = k;
        }
        EVP_PKEY_release(ts.key_share_keys[i]);
        ts.key_share_keys[i] = k;
        s->ks_group_id[i] = saved.groups[i];
    }
    if (saved.count > ts.key_share_count) {
        ts.key_share_count = saved.count;
    }
    for (size_t i = 0; i < saved.count; ++i) {
        EVP_PKEY_release(saved.keys[i]);
        saved.keys[i] = nullptr;
    }
    saved.count = 0;
    // The transcript goes on from the inner hello.
    if (s->hrr_state == HRR_NOT_SEEN) {
        char *old = nullptr;
        const long old_len = s->transcript_buffer != nullptr ? BIO_ctrl(s->transcript_buffer, BIO_C_INFO, 0, &old) : 0;
        if (old_len < 4 || old == nullptr || old[0] != MT_CLIENT_HELLO) {
            return fail();
        }
        const size_t ch_len = 4 + kvrl::load_be24(reinterpret_cast<const unsigned char *>(old) + 1);
        if (ch_len > static_cast<size_t>(old_len)) {
            return fail();
        }
        // The rest of the old buffer (the ServerHello) outlives the reset.
        const std::vector<uint8_t> rest(old + ch_len, old + old_len);
        if (ech_reset_handshake_buffer(s, e.ech_inner_hello, e.ech_inner_hello_len) != 1 ||
            ssl3_finish_mac(s, rest.data(), rest.size()) != 1) {
            return fail();
        }
    } else if (ech_reset_handshake_buffer(s, e.ech_transcript, e.ech_transcript_len) != 1) {
        // After a HelloRetryRequest the buffer holds the outer second
        // hello: the signal's transcript (the first inner hello's hash,
        // the HelloRetryRequest, the inner second hello and the
        // ServerHello) replaces it whole.
        return fail();
    }
    std::memcpy(ts.client_random, e.ech_client_random, 32);
    e.ech_done = 1;
    e.ech_attempted = 1;
    e.ech_success = 1;
    e.ech_grease = 0;
    e.ech_inner_ext_seen = 0;  // this inner hello has yet to show its marker
    if (!kvrl::ech::run_callback(s)) {
        return fail();
    }
    return 1;
}

// ---- The server's side ----

namespace kvrl::ech {

namespace {

// The extensions of a ClientHello body, each as its whole bytes.
struct RawExt {
    uint16_t type;
    std::span<const uint8_t> whole;
    std::span<const uint8_t> data;
};

bool split_hello(std::span<const uint8_t> body, std::span<const uint8_t> &head, std::span<const uint8_t> &sid,
                 std::span<const uint8_t> &middle, std::vector<RawExt> &exts, size_t &after_exts) {
    PacketReader r(body);
    PacketReader id;
    PacketReader suites;
    PacketReader methods;
    PacketReader block;
    if (!r.get_bytes(34, head) || !r.get_prefixed(1, id) || !r.get_prefixed(2, suites) || !r.get_prefixed(1, methods) ||
        !r.get_prefixed(2, block)) {
        return false;
    }
    sid = {id.data(), id.remaining()};
    middle = {suites.data() - 2, size_t(methods.data() + methods.remaining() - (suites.data() - 2))};
    while (!block.empty()) {
        const uint8_t *start = block.data();
        uint16_t type = 0;
        PacketReader data;
        if (!block.get_u16(type) || !block.get_prefixed(2, data)) {
            return false;
        }
        exts.push_back({type, {start, size_t(block.data() - start)}, {data.data(), data.remaining()}});
    }
    after_exts = r.remaining();
    return true;
}

}  // namespace

bool zero_padding(std::span<const uint8_t> clear, size_t inner_len) {
    // Every byte is read and folded in the same way wherever the inner
    // hello ends: the padding is there to hide that length.  The barrier
    // keeps the optimiser from counting the loop from inner_len (it would
    // then address the bytes and end the loop by it).
    uint8_t acc = 0;
    for (size_t i = 0; i < clear.size(); ++i) {
        const auto pad = ct::Mask<uint8_t>::from_mask(~ct::Mask<size_t>::less(ct::value_barrier(i), inner_len));
        acc = static_cast<uint8_t>(acc | pad.if_set(clear[i]));
    }
    const auto fits = ~ct::Mask<size_t>::less(clear.size(), inner_len);
    return (ct::Mask<uint8_t>::is_zero(acc) & ct::Mask<uint8_t>::from_mask(fits)).as_bool();
}

}  // namespace kvrl::ech

namespace {

using kvrl::PacketReader;
using kvrl::ech::RawExt;

// The ECH extension of an outer ClientHello as received.
struct ECH_INBOUND {
    uint16_t kdf_id = 0;
    uint16_t aead_id = 0;
    uint8_t config_id = 0;
    std::span<const uint8_t> enc;
    std::span<const uint8_t> payload;
};

// The outer extension's fields; a malformed one is refused with its alert.
int ech_decode_inbound_ech(SSL_CONNECTION *s, std::span<const uint8_t> data, ECH_INBOUND &out) {
    PacketReader r(data);
    uint8_t type = 0;
    PacketReader enc;
    PacketReader payload;
    if (!r.get_u8(type) || !r.get_u16(out.kdf_id) || !r.get_u16(out.aead_id) || !r.get_u8(out.config_id) ||
        !r.get_prefixed(2, enc) || !r.get_prefixed(2, payload) || !r.empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if (type != 0 || enc.remaining() > 256 || payload.empty() || payload.remaining() > 1500) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    out.enc = {enc.data(), enc.remaining()};
    out.payload = {payload.data(), payload.remaining()};
    return 1;
}

// The outer server name, read by the ClientHello's own server_name parser
// (its alerts for a malformed extension), is kept apart: the connection's
// server name is the inner hello's, or the outer one's again when the
// offer does not open and the outer hello is parsed as it stands.
int ech_get_outer_sni(SSL_CONNECTION *s, std::span<const uint8_t> data) {
    SSL_ECH_STATE &e = s->ech;
    const int32_t had_done = s->servername_done;
    KVRL_FREE(s->extension_state.hostname);
    s->extension_state.hostname = nullptr;
    KVRL_PKT_READER sni = PacketReader(data).c();
    if (tls_parse_ctos_server_name(s, &sni, SSL_EXT_CLIENT_HELLO, nullptr, 0) != 1) {
        return 0;
    }
    char *name = s->extension_state.hostname;
    s->extension_state.hostname = nullptr;
    s->servername_done = had_done;
    if (name == nullptr || name[0] == '\0') {
        KVRL_FREE(name);
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    KVRL_FREE(e.ech_outer_name);
    e.ech_outer_name = name;  // taken over
    return 1;
}

// Opens the payload with one configuration; an attempt that fails leaves
// no error behind.
bool hpke_decrypt_encch(SSL_CONNECTION *s, const KVRL_ECHSTORE_ENTRY &cfg, const ECH_INBOUND &o,
                        const std::vector<uint8_t> &aad, std::vector<uint8_t> &clear, uint64_t seq) {
    kvrl::err::Mark mark;
    const KVRL_HPKE_SUITE_IDS suite{cfg.nsuites == 0 ? uint16_t(0) : cfg.suites[0].kem_id, o.kdf_id, o.aead_id};
    unsigned char info[kvrl::ech::kHpkeInfoCapacity];
    size_t info_len = sizeof(info);
    if (ech_make_hpke_info(cfg.encoded, cfg.encoded_len, info, &info_len) != 1) {
        return false;
    }
    KVRL_HPKE_CTX *rx =
        KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, suite, KVRL_HPKE_ROLE_RECEIVER, s->base.ctx->libctx, s->base.ctx->propq);
    if (rx == nullptr) {
        return false;
    }
    clear.assign(o.payload.size(), 0);
    size_t n = clear.size();
    const bool ok =
        KVRL_HPKE_decap(rx, o.enc.data(), o.enc.size(), cfg.keyshare, info, info_len) == 1 &&
        (seq == 0 || KVRL_HPKE_CTX_set_seq(rx, seq) == 1) &&
        KVRL_HPKE_open(rx, clear.data(), &n, aad.data(), aad.size(), o.payload.data(), o.payload.size()) == 1;
    KVRL_HPKE_CTX_release(rx);
    clear.resize(ok ? n : 0);
    return ok;
}

// Appends the outer extension of the given type, looking forward from
// *next only: outer_extensions names them in the outer hello's order.
int ech_copy_ext(SSL_CONNECTION *s, const std::vector<RawExt> &outer, size_t *next, uint16_t type,
                 std::vector<uint8_t> &to) {
    while (*next < outer.size() && outer[*next].type != type) {
        ++*next;
    }
    if (*next == outer.size()) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    to.insert(to.end(), outer[*next].whole.begin(), outer[*next].whole.end());
    ++*next;
    return 1;
}

// The first outer_extensions extension of the encoded inner hello and the
// types it lists (none found: *at is inner.size()).
int ech_find_outers(SSL_CONNECTION *s, const std::vector<RawExt> &inner, size_t *at, std::vector<uint16_t> &types) {
    *at = inner.size();
    types.clear();
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i].type != TLSEXT_TYPE_ech_outer_extensions) {
            continue;
        }
        // OuterExtensions: a 1-byte length, then at most 20 types.
        PacketReader whole(inner[i].data);
        PacketReader list;
        if (!whole.whole_prefixed(1, list) || list.remaining() % 2 != 0 || list.remaining() > 40) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            return 0;
        }
        uint16_t want = 0;
        while (list.get_u16(want)) {
            if (want == TLSEXT_TYPE_ech_outer_extensions || want == KVRL_ECH_CURRENT_VERSION) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                return 0;
            }
            types.push_back(want);
        }
        *at = i;
        return 1;
    }
    return 1;
}

// The inner hello as the client wrote it, into ech_inner_hello: the outer
// session id and compression methods, and the extensions outer_extensions
// names taken from the outer hello in their order (RFC 9849, section 5.1).
int ech_reconstitute_inner(SSL_CONNECTION *s, std::span<const uint8_t> ihead, std::span<const uint8_t> imiddle,
                           const std::vector<RawExt> &inner, std::span<const uint8_t> sid,
                           const std::vector<RawExt> &outer) {
    size_t list_at = 0;
    std::vector<uint16_t> types;
    if (ech_find_outers(s, inner, &list_at, types) != 1) {
        return 0;
    }
    std::vector<uint8_t> exts;
    size_t next_outer = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i].type != TLSEXT_TYPE_ech_outer_extensions) {
            exts.insert(exts.end(), inner[i].whole.begin(), inner[i].whole.end());
            continue;
        }
        if (i != list_at) {
            // A second list is the client's fault, not ours:
            // illegal_parameter, as for any other malformed list.
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            return 0;
        }
        for (const uint16_t want : types) {
            if (ech_copy_ext(s, outer, &next_outer, want, exts) != 1) {
                return 0;
            }
        }
    }
    std::vector<uint8_t> ih;
    ih.reserve(16384);
    ih.assign({1, 0, 0, 0});
    ih.insert(ih.end(), ihead.begin(), ihead.end());
    ih.push_back(static_cast<uint8_t>(sid.size()));
    ih.insert(ih.end(), sid.begin(), sid.end());
    ih.insert(ih.end(), imiddle.begin(), imiddle.end());
    kvrl::ech::put16(ih, static_cast<unsigned>(exts.size()));
    ih.insert(ih.end(), exts.begin(), exts.end());
    const auto header = kvrl::ech::hs_header(MT_CLIENT_HELLO, ih.size() - 4);
    std::copy(header.begin(), header.end(), ih.begin());
    SSL_ECH_STATE &e = s->ech;
    if (!kvrl::ech::set_bytes(e.ech_inner_hello, e.ech_inner_hello_len, ih.data(), ih.size())) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Checks the opened EncodedClientHelloInner (one null compression method,
// an empty session id, nothing but zeros after the extensions) and
// rebuilds the inner hello from it.
int ech_decode_inner(SSL_CONNECTION *s, const std::vector<uint8_t> &clear, std::span<const uint8_t> sid,
                     const std::vector<RawExt> &outer) {
    std::span<const uint8_t> ihead;
    std::span<const uint8_t> isid;
    std::span<const uint8_t> imiddle;
    std::vector<RawExt> inner;
    size_t ipad = 0;
    if (!kvrl::ech::split_hello(clear, ihead, isid, imiddle, inner, ipad)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return 0;
    }
    const bool zeros = kvrl::ech::zero_padding(clear, clear.size() - ipad);
    uint16_t inner_version = 0;
    PacketReader parts(imiddle);
    PacketReader suites;
    PacketReader methods;
    uint8_t method = 0xff;
    const bool one_null_method = parts.get_prefixed(2, suites) && parts.get_prefixed(1, methods) &&
                                 methods.get_u8(method) && methods.empty() && method == 0;
    if (!zeros) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    // A hello that parses but is no EncodedClientHelloInner is a decoding
    // fault of the inner hello.
    if (!PacketReader(ihead).get_u16(inner_version) || inner_version != 0x0303 || !isid.empty() || !one_null_method ||
        inner.empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return 0;
    }
    return ech_reconstitute_inner(s, ihead, imiddle, inner, sid, outer);
}

}  // namespace

int kvrl_ech_get_ch_offsets(SSL_CONNECTION *s, KVRL_PKT_READER *pkt, size_t *sessid, size_t *exts, size_t *echoffset,
                            uint16_t *echtype, int *inner, size_t *snioffset) {
    if (s == nullptr || pkt == nullptr || sessid == nullptr || exts == nullptr || echoffset == nullptr ||
        echtype == nullptr || inner == nullptr || snioffset == nullptr) {
        return 0;
    }
    SSL_ECH_CH_OFFSETS &c = s->ech.ech_ch_offsets;
    if (c.valid == 0) {
        c = SSL_ECH_CH_OFFSETS{};
        const std::span<const uint8_t> body(pkt->curr, pkt->remaining);
        PacketReader r(body);
        uint16_t version = 0;
        std::span<const uint8_t> random;
        PacketReader skip;
        if (r.get_u16(version) && version == 0x0303 && r.get_bytes(32, random)) {
            c.sessid = 34;
            if (r.get_prefixed(1, skip) && r.get_prefixed(2, skip) && r.get_prefixed(1, skip)) {
                c.exts = body.size() - r.remaining();
                PacketReader block;
                bool ech_seen = false;
                bool sni_seen = false;
                if (r.get_prefixed(2, block)) {
                    while (!block.empty() && !(ech_seen && sni_seen)) {
                        const size_t at = body.size() - r.remaining() - block.remaining();
                        uint16_t type = 0;
                        PacketReader data;
                        if (!block.get_u16(type) || !block.get_prefixed(2, data)) {
                            break;
                        }
                        if (type == KVRL_ECH_CURRENT_VERSION && !ech_seen) {
                            uint8_t kind = 0;
                            if (!PacketReader(data).peek_u8(kind)) {
                                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                                return 0;
                            }
                            ech_seen = true;
                            c.echoffset = at;
                            c.echtype = type;
                            c.inner = kind;
                        } else if (type == TLSEXT_TYPE_server_name && !sni_seen) {
                            sni_seen = true;
                            c.snioffset = at;
                        }
                    }
                }
            }
        }
        c.valid = 1;
    }
    *sessid = c.sessid;
    *exts = c.exts;
    *echoffset = c.echoffset;
    *echtype = c.echtype;
    *inner = c.inner;
    *snioffset = c.snioffset;
    return 1;
}

int kvrl_ech_early_decrypt(SSL_CONNECTION *s, KVRL_PKT_READER *outer_pkt, KVRL_PKT_READER *newpkt) {
    if (s == nullptr || outer_pkt == nullptr || newpkt == nullptr) {
        return 0;
    }
    SSL_ECH_STATE &e = s->ech;
    const bool second = s->hrr_state != 0;
    if (!second && e.ech_done == 1) {
        return 1;
    }
    const std::span<const uint8_t> body(outer_pkt->curr, outer_pkt->remaining);
    std::span<const uint8_t> head;
    std::span<const uint8_t> sid;
    std::span<const uint8_t> middle;
    std::vector<RawExt> outer;
    size_t after = 0;
    if (!kvrl::ech::split_hello(body, head, sid, middle, outer, after)) {
        return 1;  // the ClientHello parser reports what is wrong with it
    }
    size_t sessid_at = 0;
    size_t exts_at = 0;
    size_t ech_at = 0;
    uint16_t ech_type = 0;
    int kind = 0;
    size_t sni_at = 0;
    if (kvrl_ech_get_ch_offsets(s, outer_pkt, &sessid_at, &exts_at, &ech_at, &ech_type, &kind, &sni_at) != 1) {
        return 0;
    }
    const RawExt *ech = nullptr;
    const RawExt *sni = nullptr;
    for (const RawExt &x : outer) {
        const size_t at = size_t(x.whole.data() - body.data());
        ech = ech_type != 0 && at == ech_at ? &x : ech;
        sni = sni_at != 0 && at == sni_at ? &x : sni;
    }
    if (ech == nullptr) {
        return 1;  // no offer
    }
    if (kind == 1) {
        // An inner hello is the ClientHello parser's to keep, not ours to
        // open.
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if (kind != 0) {
        return 1;  // an unknown type is refused by its handler
    }
    if (sid.size() > 32) {
        // The inner hello takes this session id: it must be one.
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if (sni != nullptr && ech_get_outer_sni(s, sni->data) != 1) {
        return 0;
    }
    ECH_INBOUND o;
    if (ech_decode_inbound_ech(s, ech->data, o) != 1) {
        return 0;
    }
    // The second hello is decoded as the first was, whatever became of the
    // first offer: it repeats the first one's config id, and its key, if
    // any, is the one kept from the first hello (a GREASE offer repeats
    // itself byte for byte).  After an accepted offer the key must be left
    // out.
    const bool other_key =
        second && !o.enc.empty() &&
        (e.ech_success == 1 || e.ech_enc_len != o.enc.size() || !std::equal(o.enc.begin(), o.enc.end(), e.ech_enc));
    if ((!second && o.enc.empty()) || other_key || (second && o.config_id != e.ech_attempted_cid)) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if (second) {
        o.enc = {e.ech_enc, e.ech_enc_len};  // the first ClientHello's key (RFC 9849, section 6.1.5)
    } else if (!kvrl::ech::set_bytes(e.ech_enc, e.ech_enc_len, o.enc.data(), o.enc.size())) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    e.ech_attempted_cid = o.config_id;
    // The additional data: the outer hello with the payload zeroed.
    std::vector<uint8_t> aad(body.begin(), body.end());
    std::memset(aad.data() + (o.payload.data() - body.data()), 0, o.payload.size());
    std::vector<uint8_t> clear;
    bool opened = false;
    auto suits = [&](const KVRL_ECHSTORE_ENTRY &x) {
        if (x.keyshare == nullptr || x.version != KVRL_ECH_CURRENT_VERSION) {
            return false;
        }
        for (uint32_t k = 0; k < x.nsuites; ++k) {
            if (x.suites[k].kdf_id == o.kdf_id && x.suites[k].aead_id == o.aead_id) {
                return true;
            }
        }
        return false;
    };
    const KVRL_ECHSTORE *es = e.ech_store;
    const int count = kvrl::ech::entry_count(es);
    // The second hello (the same config id, the first one's key) is the
    // context's second message.
    const uint64_t seq = second ? 1 : 0;
    for (int i = 0; i < count; ++i) {
        const KVRL_ECHSTORE_ENTRY &x = *kvrl::ech::entry_at(es, i);
        if (x.config_id == o.config_id && suits(x)) {
            opened = hpke_decrypt_encch(s, x, o, aad, clear, seq);
            break;
        }
    }
    if (!opened && (s->options & SSL_OPTION_ECH_TRIAL_DECRYPT) != 0) {
        for (int i = 0; i < count; ++i) {
            const KVRL_ECHSTORE_ENTRY &x = *kvrl::ech::entry_at(es, i);
            if (suits(x) && hpke_decrypt_encch(s, x, o, aad, clear, seq)) {
                opened = true;
                break;
            }
        }
    }
    if (!opened) {
        // Answered as an offer we cannot open: the outer hello is parsed as
        // it stands and its ECH extension counts as GREASE from here on.
        // A second hello after an accepted first one is refused by the
        // ClientHello parser for it.
        kvrl::ech::server_cannot_open(s);
        return 1;
    }
    if (ech_decode_inner(s, clear, sid, outer) != 1) {
        return 0;
    }
    e.ech_done = 1;
    e.ech_success = 1;
    e.ech_grease = 0;
    // The handshake goes on with the inner hello, in the transcript too
    // (after a HelloRetryRequest behind the first inner hello's hash and
    // the HelloRetryRequest).
    if (!second) {
        kvrl::ech::free_bytes(e.ech_transcript, e.ech_transcript_len);
    }
    if (ech_append_transcript(s, e.ech_inner_hello, e.ech_inner_hello_len, 0) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (ech_reset_handshake_buffer(s, e.ech_transcript, e.ech_transcript_len) != 1) {
        return 0;
    }
    *newpkt = PacketReader(e.ech_inner_hello + 4, e.ech_inner_hello_len - 4).c();
    return 1;
}

void ech_trace_buffer(const char *, const unsigned char *, size_t) {}

void ech_trace_transcript(const char *, SSL_CONNECTION *) {}

namespace kvrl::ech {

bool server_write_signal(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    PacketWriterRef w(pkt);
    const size_t total = w.total();
    if (!w.ok() || total < 4 + 34) {
        return false;
    }
    unsigned char *end = w.cursor();
    if (end == nullptr) {
        return false;
    }
    unsigned char *body = end - (total - 4);
    const size_t body_len = total - 4;
    const auto header = hs_header(MT_SERVER_HELLO, body_len);
    std::vector<uint8_t> msg(header.begin(), header.end());
    msg.insert(msg.end(), body, body + body_len);
    uint8_t signal[8];
    if (ech_append_transcript(s, msg.data(), msg.size(), 0) != 1 ||
        kvrl_ech_calc_confirm(s, 0, signal, msg.size()) != 1) {
        return false;
    }
    std::memcpy(body + 26, signal, 8);
    std::memcpy(s->tls_state.server_random + 24, signal, 8);
    return true;
}

bool server_write_hrr_signal(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    PacketWriterRef w(pkt);
    const size_t total = w.total();
    unsigned char *end = w.cursor();
    if (!w.ok() || total < 4 + 8 || end == nullptr) {
        return false;
    }
    unsigned char *body = end - (total - 4);
    const size_t body_len = total - 4;
    const auto header = hs_header(MT_SERVER_HELLO, body_len);
    std::vector<uint8_t> hrr(header.begin(), header.end());
    hrr.insert(hrr.end(), body, body + body_len);
    // The first inner hello goes into the transcript as its hash.
    uint8_t signal[8];
    if (ech_append_transcript(s, hrr.data(), hrr.size(), 1) != 1 ||
        kvrl_ech_calc_confirm(s, 1, signal, hrr.size()) != 1) {
        return false;
    }
    std::memcpy(body + body_len - 8, signal, 8);
    return true;
}

}  // namespace kvrl::ech

int ech_collect_retry_configs(SSL_CONNECTION *s, unsigned char **rcfgs, size_t *rcfgslen) {
    if (s == nullptr || rcfgs == nullptr || rcfgslen == nullptr) {
        return 0;
    }
    *rcfgs = nullptr;
    *rcfgslen = 0;
    const KVRL_ECHSTORE *es = s->ech.ech_store;
    if (es == nullptr) {
        return 1;
    }
    size_t total = 0;
    for (int i = 0; i < kvrl::ech::entry_count(es); ++i) {
        const KVRL_ECHSTORE_ENTRY &x = *kvrl::ech::entry_at(es, i);
        total += x.for_retry == 1 ? x.encoded_len : 0;
    }
    if (total == 0) {
        return 1;
    }
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(total));
    if (out == nullptr) {
        return 0;
    }
    size_t at = 0;
    for (int i = 0; i < kvrl::ech::entry_count(es); ++i) {
        const KVRL_ECHSTORE_ENTRY &x = *kvrl::ech::entry_at(es, i);
        if (x.for_retry == 1) {
            std::memcpy(out + at, x.encoded, x.encoded_len);
            at += x.encoded_len;
        }
    }
    *rcfgs = out;
    *rcfgslen = total;
    return 1;
}
