// The ECH steps of the handshake that stand apart from the extension
// handlers: the GREASE extension of a client, the outer ClientHello's ECH
// extension as a server that cannot open it sees it, the retry
// configurations and the acceptance signal.
#include "ech_local.h"

#include "../ssl_ext_types.h"
#include "../ssl_local.h"
#include "../statem/statem_local.h"
#include "../tls13_enc.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/hmac.h>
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
    const SSL_ECH_STATE *e = s->ech;
    return e != nullptr && e->ech_attempted != 1 && (e->ech_grease == 1 || (s->options & SSL_OPTION_ECH_GREASE) != 0);
}

bool grease_extension(SSL_CONNECTION *s, std::vector<uint8_t> &out) {
    SSL_ECH_STATE &e = *s->ech;
    if (s->hrr_state != 0 && !e.ech_sent.empty()) {
        // The second ClientHello repeats the first one's extension exactly.
        out = e.ech_sent;
        return true;
    }
    if (e.ech_attempted_type == -1 || e.ech_attempted_type == 0xffff) {
        e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    }
    KVRL_LIB_CTX *libctx = s->base.ctx->libctx;
    const char *propq = s->base.ctx->propq;
    unsigned char r[2] = {};
    if (RAND_bytes_ex(libctx, r, sizeof(r), 0) != 1) {
        return false;
    }
    e.ech_attempted_cid = r[1];
    KVRL_HPKE_SUITE_IDS wanted{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256, KVRL_HPKE_AEAD_ID_AES_GCM_128};
    if (e.has_grease_suite && KVRL_HPKE_parse_suite(e.ech_grease_suite.c_str(), &wanted) != 1) {
        return false;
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
        return false;
    }
    std::vector<uint8_t> body;
    body.push_back(0);  // outer
    put16(body, suite.kdf_id);
    put16(body, suite.aead_id);
    body.push_back(r[1]);
    put16(body, static_cast<unsigned>(enc_len));
    body.insert(body.end(), enc, enc + enc_len);
    put16(body, static_cast<unsigned>(payload.size()));
    body.insert(body.end(), payload.begin(), payload.end());
    out.clear();
    put16(out, static_cast<unsigned>(e.ech_attempted_type));
    put16(out, static_cast<unsigned>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    e.ech_sent = out;
    e.ech_grease = 1;
    return true;
}

void server_cannot_open(SSL_CONNECTION *s) {
    // No configuration of ours opens this offer: the outer ClientHello is
    // answered as it stands and the client gets our retry configurations.
    SSL_ECH_STATE &e = *s->ech;
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    e.ech_done = 1;
    e.ech_success = 0;
    e.ech_grease = 1;
}

bool keep_inner_custom(SSL_CONNECTION *s, uint16_t type, const unsigned char *body, size_t len) {
    if (len > 0xffff || (len != 0 && body == nullptr)) {
        return false;
    }
    std::vector<uint8_t> whole;
    put16(whole, type);
    put16(whole, static_cast<unsigned>(len));
    whole.insert(whole.end(), body, body + len);
    s->ech->inner_custom.push_back(std::move(whole));
    return true;
}

int copy_inner_custom(SSL_CONNECTION *s, uint16_t type, KVRL_PKT_WRITER *pkt) {
    for (const std::vector<uint8_t> &x : s->ech->inner_custom) {
        uint16_t kept = 0;
        if (x.size() >= 4 && PacketReader(x).get_u16(kept) && kept == type) {
            return PacketWriterRef(pkt).put(x) ? 1 : -1;
        }
    }
    return 0;
}

bool store_retry_configs(SSL_CONNECTION *s, std::span<const uint8_t> list) {
    SSL_ECH_STATE &e = *s->ech;
    e.ech_returned.assign(list.begin(), list.end());
    e.has_returned = true;
    return true;
}

}  // namespace kvrl::ech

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
    auto same_name = [&](const std::string &n) {
        if (n.size() != e.ech_outer_name.size()) {
            return false;
        }
        for (size_t i = 0; i < n.size(); ++i) {
            const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
            if (lower(n[i]) != lower(e.ech_outer_name[i])) {
                return false;
            }
        }
        return true;
    };
    const bool by_name = e.has_outer_name && e.ech_no_outer != 1;
    int fallback = -1;
    KVRL_HPKE_SUITE_IDS fallback_suite{};
    for (size_t i = 0; i < es->entries.size(); ++i) {
        const KVRL_ECHSTORE_ENTRY &x = es->entries[i];
        KVRL_HPKE_SUITE_IDS s{};
        if (x.version != KVRL_ECH_CURRENT_VERSION || !first_supported_suite(x, s)) {
            continue;
        }
        if (!by_name || same_name(x.public_name)) {
            index = int(i);
            suite = s;
            return !x.pub.empty();
        }
        if (fallback < 0) {
            fallback = int(i);
            fallback_suite = s;
        }
    }
    if (fallback < 0) {
        return false;
    }
    index = fallback;
    suite = fallback_suite;
    return !es->entries[size_t(fallback)].pub.empty();
}

const KVRL_ECHSTORE_ENTRY &chosen(const SSL_ECH_STATE &e) { return e.ech_store->entries[size_t(e.chosen_entry)]; }

}  // namespace

}  // namespace kvrl::ech

int ech_pick_config(SSL_CONNECTION *s, KVRL_ECHSTORE_ENTRY **ee, KVRL_HPKE_SUITE_IDS *suite) {
    if (s == nullptr || s->ech == nullptr || ee == nullptr || suite == nullptr) {
        return 0;
    }
    int index = -1;
    if (!kvrl::ech::pick_config(*s->ech, index, *suite)) {
        return 0;
    }
    *ee = &s->ech->ech_store->entries[size_t(index)];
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

namespace kvrl::ech {

bool client_start(SSL_CONNECTION *s) {
    SSL_ECH_STATE &e = *s->ech;
    KVRL_ECHSTORE_ENTRY *picked = nullptr;
    KVRL_HPKE_SUITE_IDS suite{};
    if (ech_pick_config(s, &picked, &suite) != 1) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    const int index = static_cast<int>(picked - e.ech_store->entries.data());
    if (s->hrr_state != 0 && index != e.chosen_entry) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    e.chosen_entry = index;
    e.chosen_suite = suite;
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    if (s->hrr_state == 0) {
        e.ech_attempted_cid = chosen(e).config_id;
        if ((s->options & SSL_OPTION_ECH_IGNORE_CID) != 0) {
            // A random id other than the real one: the server must then
            // try its keys in turn.
            unsigned char r = 0;
            int draws = 0;
            do {
                if (++draws > 1000 || RAND_bytes_ex(s->base.ctx->libctx, &r, 1, 0) != 1) {
                    kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
                    return false;
                }
            } while (r == chosen(e).config_id);
            e.ech_attempted_cid = r;
        }
    }
    return true;
}

bool client_inner_done(SSL_CONNECTION *s, std::span<const uint8_t> body) {
    SSL_ECH_STATE &e = *s->ech;
    // EncodedClientHelloInner (RFC 9849, section 5.1): the inner body with
    // an empty legacy session id (the server takes the outer one's) and
    // the extensions the outer hello repeats byte for byte named in one
    // outer_extensions extension.  The inner hello as the server rebuilds
    // it, with those extensions where outer_extensions stands, is what the
    // acceptance signal covers.
    PacketReader r(body);
    std::span<const uint8_t> head;
    PacketReader sid;
    PacketReader suites;
    PacketReader methods;
    PacketReader exts;
    if (!r.get_bytes(34, head) || !r.get_prefixed(1, sid) || !r.get_prefixed(2, suites) ||
        !r.get_prefixed(1, methods) || !r.get_prefixed(2, exts) || !r.empty()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return false;
    }
    std::vector<uint8_t> compressed;
    std::vector<uint8_t> others;
    std::vector<uint16_t> types;
    while (!exts.empty()) {
        const size_t before = exts.remaining();
        uint16_t type = 0;
        PacketReader data;
        if (!exts.get_u16(type) || !exts.get_prefixed(2, data)) {
            kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            return false;
        }
        const uint8_t *start = body.data() + (body.size() - before);
        const size_t n = before - exts.remaining();
        bool custom = false;
        for (size_t i = 0; i < s->ech_compressed_count; ++i) {
            custom = custom || s->ech_compressed_types[i] == type;
        }
        if (custom || ech_type_is_compressed(type) == 1) {
            // The outer hello repeats these in the inner one's order, so
            // none may fall outside the list.
            if (types.size() == 20) {
                kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION);
                return false;
            }
            types.push_back(type);
            compressed.insert(compressed.end(), start, start + n);
        } else {
            others.insert(others.end(), start, start + n);
        }
    }
    auto prefix_of = [](const PacketReader &p, size_t width, std::vector<uint8_t> &out) {
        const uint8_t *data = p.data();
        const size_t n = p.remaining();
        for (size_t i = width; i-- > 0;) {
            out.push_back(static_cast<uint8_t>(n >> (8 * i)));
        }
        out.insert(out.end(), data, data + n);
    };
    std::vector<uint8_t> shared;  // cipher suites and compression methods
    prefix_of(suites, 2, shared);
    prefix_of(methods, 1, shared);

    std::vector<uint8_t> enc_exts;
    if (!types.empty()) {
        put16(enc_exts, TLSEXT_TYPE_ech_outer_extensions);
        put16(enc_exts, static_cast<unsigned>(1 + 2 * types.size()));
        enc_exts.push_back(static_cast<uint8_t>(2 * types.size()));
        for (uint16_t t : types) {
            put16(enc_exts, t);
        }
    }
    enc_exts.insert(enc_exts.end(), others.begin(), others.end());
    e.ech_encoded_inner.assign(head.begin(), head.end());
    e.ech_encoded_inner.push_back(0);
    e.ech_encoded_inner.insert(e.ech_encoded_inner.end(), shared.begin(), shared.end());
    put16(e.ech_encoded_inner, static_cast<unsigned>(enc_exts.size()));
    e.ech_encoded_inner.insert(e.ech_encoded_inner.end(), enc_exts.begin(), enc_exts.end());

    // The rebuilt inner hello; its session id is the outer one's, filled
    // in once that is written.
    std::vector<uint8_t> &inner = e.ech_inner_hello;
    inner.assign(head.begin(), head.end());
    e.inner_sid_at = inner.size();
    inner.insert(inner.end(), shared.begin(), shared.end());
    put16(inner, static_cast<unsigned>(compressed.size() + others.size()));
    inner.insert(inner.end(), compressed.begin(), compressed.end());
    inner.insert(inner.end(), others.begin(), others.end());

    e.ech_padded_len = ech_padded_inner_length(s, &chosen(e), e.ech_encoded_inner.size());
    e.ech_payload_len = KVRL_HPKE_get_sealed_size(e.chosen_suite, e.ech_padded_len);
    if (e.ech_payload_len <= e.ech_padded_len || e.ech_payload_len > 1500) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return false;
    }
    return true;
}

bool outer_extension(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    SSL_ECH_STATE &e = *s->ech;
    const KVRL_ECHSTORE_ENTRY &cfg = chosen(e);
    const bool second = e.ech_hpke_ctx != nullptr;
    if (!second) {
        unsigned char info[kHpkeInfoCapacity];
        size_t info_len = sizeof(info);
        if (ech_make_hpke_info(cfg.encoded.data(), cfg.encoded.size(), info, &info_len) != 1) {
            return false;
        }
        e.ech_hpke_ctx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, e.chosen_suite, KVRL_HPKE_ROLE_SENDER,
                                           s->base.ctx->libctx, s->base.ctx->propq);
        if (e.ech_hpke_ctx == nullptr) {
            return false;
        }
        e.ech_enc.assign(KVRL_HPKE_get_encap_size(e.chosen_suite), 0);
        size_t enc_len = e.ech_enc.size();
        if (enc_len == 0 || KVRL_HPKE_encap(e.ech_hpke_ctx, e.ech_enc.data(), &enc_len, cfg.pub.data(), cfg.pub.size(),
                                            info, info_len) != 1) {
            return false;
        }
        e.ech_enc.resize(enc_len);
    }
    PacketWriterRef w(pkt);
    w.put_u16(KVRL_ECH_CURRENT_VERSION);
    {
        auto body = w.prefixed(2);
        w.put_u8(0);  // outer
        w.put_u16(e.chosen_suite.kdf_id);
        w.put_u16(e.chosen_suite.aead_id);
        w.put_u8(static_cast<uint8_t>(e.ech_attempted_cid));
        {
            // The second ClientHello leaves the key out: the server keeps
            // the first one's (RFC 9849, section 6.1.5).
            auto enc = w.prefixed(2);
            if (!second) {
                w.put(e.ech_enc);
            }
        }
        w.put_u16(static_cast<uint16_t>(e.ech_payload_len));
        const size_t before = w.total();
        if (!w.ok() || before < 4) {
            return false;
        }
        e.ech_payload_offset = before - 4;  // within the ClientHello body
        w.fill(0, e.ech_payload_len);
    }
    return w.ok();
}

bool client_seal(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt) {
    SSL_ECH_STATE &e = *s->ech;
    PacketWriterRef w(pkt);
    const size_t total = w.total();
    if (!w.ok() || total < 4 || e.ech_payload_offset + e.ech_payload_len > total - 4) {
        return false;
    }
    unsigned char *end = w.cursor();
    if (end == nullptr) {
        return false;
    }
    unsigned char *body = end - (total - 4);
    const size_t body_len = total - 4;
    // The outer ClientHello as written, payload zeros and all, is the
    // additional data (RFC 9849, section 5.2).
    const std::vector<uint8_t> aad(body, body + body_len);
    std::vector<uint8_t> clear = e.ech_encoded_inner;
    clear.resize(e.ech_padded_len, 0);
    size_t ct_len = e.ech_payload_len;
    const int ok = KVRL_HPKE_seal(e.ech_hpke_ctx, body + e.ech_payload_offset, &ct_len, aad.data(), aad.size(),
                                  clear.data(), clear.size());
    KOVREL_mem_wipe(clear.data(), clear.size());
    if (ok != 1 || ct_len != e.ech_payload_len) {
        return false;
    }
    // The rebuilt inner hello takes the outer hello's session id and its
    // handshake header.
    std::vector<uint8_t> &inner = e.ech_inner_hello;
    std::vector<uint8_t> sid;
    sid.push_back(static_cast<uint8_t>(s->sent_session_id_len));
    sid.insert(sid.end(), s->sent_session_id, s->sent_session_id + s->sent_session_id_len);
    inner.insert(inner.begin() + long(e.inner_sid_at), sid.begin(), sid.end());
    const auto header = hs_header(MT_CLIENT_HELLO, inner.size());
    inner.insert(inner.begin(), header.begin(), header.end());
    return true;
}

}  // namespace kvrl::ech

namespace kvrl::ech {

namespace {

// The acceptance signal (RFC 9849, section 7.2) over the transcript, whose
// last message is a ServerHello with the 8 signal bytes at sh_signal_at
// zeroed already.
bool compute_signal(SSL_CONNECTION *s, const EVP_MD *md, const uint8_t inner_random[32],
                    const std::vector<uint8_t> &transcript, uint8_t out[8], bool hrr = false) {
    const int hash_len = md != nullptr ? EVP_MD_get_size(md) : 0;
    if (hash_len < 8 || hash_len > 64) {
        return false;
    }
    unsigned char hash[64];
    unsigned int hlen = 0;
    unsigned char zeros[64] = {};
    unsigned char secret[64];
    unsigned int slen = 0;
    const bool ok = EVP_Digest(transcript.data(), transcript.size(), hash, &hlen, md, nullptr) == 1 &&
                    HMAC(md, zeros, hash_len, inner_random, 32, secret, &slen) != nullptr &&
                    tls13_hkdf_expand_label(s->base.ctx->libctx, s->base.ctx->propq, md, secret,
                                            reinterpret_cast<const unsigned char *>(hrr ? "hrr ech accept confirmation"
                                                                                        : "ech accept confirmation"),
                                            hrr ? 27 : 23, hash, hlen, out, 8, 1) == 1;
    KOVREL_mem_wipe(secret, sizeof(secret));
    return ok;
}

}  // namespace

bool run_callback(SSL_CONNECTION *s) {
    SSL_ECH_STATE &e = *s->ech;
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

namespace {

// message_hash (RFC 8446, section 4.4.1) of a ClientHello.
bool message_hash(const EVP_MD *md, const std::vector<uint8_t> &hello, std::vector<uint8_t> &out) {
    unsigned char h[64];
    unsigned int n = 0;
    if (md == nullptr || EVP_Digest(hello.data(), hello.size(), h, &n, md, nullptr) != 1) {
        return false;
    }
    out.assign({254, 0, 0, static_cast<uint8_t>(n)});
    out.insert(out.end(), h, h + n);
    return true;
}

}  // namespace

int client_hrr(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len, const EVP_MD *md) {
    SSL_ECH_STATE &e = *s->ech;
    std::vector<uint8_t> prefix;
    if (!e.ech_hrr_signal.valid || msg_len < 8 || e.ech_inner_hello.empty() ||
        !message_hash(md, e.ech_inner_hello, prefix)) {
        e.hrr_verdict = 0;
        return e.ech_hrr_signal.valid && (msg_len < 8 || e.ech_inner_hello.empty()) ? -1 : 0;
    }
    std::vector<uint8_t> transcript = prefix;
    transcript.insert(transcript.end(), msg, msg + msg_len);
    std::memset(transcript.data() + transcript.size() - 8, 0, 8);
    uint8_t signal[8];
    if (!compute_signal(s, md, e.ech_client_random, transcript, signal, true)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    if (CRYPTO_mem_differ(signal, msg + msg_len - 8, 8) != 0) {
        e.hrr_verdict = 0;
        return 0;
    }
    e.hrr_verdict = 1;
    prefix.insert(prefix.end(), msg, msg + msg_len);
    e.hrr_prefix = prefix;
    // The second ClientHello follows the inner first one's hash.
    if (ssl3_init_finished_mac(s) == 0 || ssl3_finish_mac(s, e.hrr_prefix.data(), e.hrr_prefix.size()) == 0) {
        return -1;
    }
    return 1;
}

int client_accepted(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len, const EVP_MD *md) {
    SSL_ECH_STATE &e = *s->ech;
    if (md == nullptr || msg_len < 38 || e.ech_inner_hello.empty()) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, SSL_R_ECH_REQUIRED);
        return -1;
    }
    // Transcript: the inner ClientHello (after a HelloRetryRequest that
    // accepted, behind its prefix), then this ServerHello with the last 8
    // bytes of its random zeroed.
    std::vector<uint8_t> transcript = e.hrr_prefix;
    transcript.insert(transcript.end(), e.ech_inner_hello.begin(), e.ech_inner_hello.end());
    const size_t sh_at = transcript.size();
    transcript.insert(transcript.end(), msg, msg + msg_len);
    std::memset(transcript.data() + sh_at + 30, 0, 8);
    uint8_t signal[8];
    if (!compute_signal(s, md, e.ech_client_random, transcript, signal)) {
        kvrl_statem_fatal_error(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // Compared in constant time: the signal is derived from the inner
    // random, which an observer of the outer hello never sees.
    return CRYPTO_mem_differ(signal, msg + 30, 8) == 0 ? 1 : 0;
}

bool client_accept(SSL_CONNECTION *s, const unsigned char *msg, size_t msg_len) {
    SSL_ECH_STATE &e = *s->ech;
    e.ech_done = 1;
    e.ech_success = 1;
    e.ech_inner_ext_seen = 0;  // this inner hello has yet to show its marker
    e.ech_grease = 0;
    // The handshake goes on with the inner hello: its transcript replaces
    // the outer one's (both hellos carried the same key shares).
    if (ssl3_init_finished_mac(s) == 0 ||
        (!e.hrr_prefix.empty() && ssl3_finish_mac(s, e.hrr_prefix.data(), e.hrr_prefix.size()) == 0) ||
        ssl3_finish_mac(s, e.ech_inner_hello.data(), e.ech_inner_hello.size()) == 0 ||
        ssl3_finish_mac(s, msg, msg_len) == 0) {
        return false;
    }
    std::memcpy(s->tls_state.client_random, e.ech_client_random, 32);
    return run_callback(s);
}

bool client_rejected(SSL_CONNECTION *s) {
    SSL_ECH_STATE &e = *s->ech;
    e.ech_done = 1;
    e.ech_success = 0;
    // The handshake goes on with the outer hello: the server must prove
    // the public name, not the inner one (RFC 9849, section 6.1.6).
    char *inner = s->extension_state.hostname;
    e.has_former_inner_name = inner != nullptr;
    e.ech_former_inner_name = inner != nullptr ? inner : "";
    const std::string outer = e.has_outer_name ? e.ech_outer_name : chosen(e).public_name;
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

// ---- The server's side ----

namespace kvrl::ech {

namespace {

struct Offer {
    uint16_t kdf = 0;
    uint16_t aead = 0;
    uint8_t cid = 0;
    std::span<const uint8_t> enc;
    std::span<const uint8_t> payload;
};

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

// Opens the payload with one configuration; an attempt that fails leaves
// no error behind.
bool try_open(SSL_CONNECTION *s, const KVRL_ECHSTORE_ENTRY &cfg, const Offer &o, const std::vector<uint8_t> &aad,
              std::vector<uint8_t> &clear, uint64_t seq) {
    kvrl::err::Mark mark;
    const KVRL_HPKE_SUITE_IDS suite{cfg.suites.empty() ? uint16_t(0) : cfg.suites[0].kem_id, o.kdf, o.aead};
    unsigned char info[kHpkeInfoCapacity];
    size_t info_len = sizeof(info);
    if (ech_make_hpke_info(cfg.encoded.data(), cfg.encoded.size(), info, &info_len) != 1) {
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

int server_early_decrypt(SSL_CONNECTION *s, KVRL_PKT_READER *pkt) {
    SSL_ECH_STATE &e = *s->ech;
    const bool second = s->hrr_state != 0;
    if (second ? e.ech_success != 1 && e.ech_backend != 1 : e.ech_done == 1) {
        return 1;  // after a HelloRetryRequest only an accepted offer goes on
    }
    const std::span<const uint8_t> body(pkt->curr, pkt->remaining);
    std::span<const uint8_t> head;
    std::span<const uint8_t> sid;
    std::span<const uint8_t> middle;
    std::vector<RawExt> outer;
    size_t after = 0;
    if (!split_hello(body, head, sid, middle, outer, after)) {
        return 1;  // the ClientHello parser reports what is wrong with it
    }
    const RawExt *ech = nullptr;
    for (const RawExt &x : outer) {
        if (x.type == KVRL_ECH_CURRENT_VERSION) {
            ech = &x;
            break;
        }
    }
    if (second && ech == nullptr) {
        kvrl_statem_fatal_error(s, AD_MISSING_EXTENSION, SSL_R_TLSV13_ALERT_MISSING_EXTENSION);
        return 0;
    }
    uint8_t kind = 0;
    if (ech == nullptr || !PacketReader(ech->data).peek_u8(kind)) {
        return 1;  // no offer; an empty extension is refused by its handler
    }
    const bool marker = kind == 1;
    if (second && marker != (e.ech_backend == 1)) {
        // The second hello must come as the first did: relayed inner, or
        // outer with an offer.
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if (marker) {
        // An inner ClientHello that a client-facing server opened and
        // relayed to us (split mode): it is the transcript as it stands,
        // and our ServerHello carries the acceptance signal over it.  The
        // marker's own form is checked by its handler.
        e.ech_backend = 1;
        e.ech_attempted = 1;
        e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
        e.ech_done = 1;
        e.ech_grease = 0;
        const auto header = hs_header(MT_CLIENT_HELLO, body.size());
        e.ech_inner_hello.assign(header.begin(), header.end());
        e.ech_inner_hello.insert(e.ech_inner_hello.end(), body.begin(), body.end());
        return 1;
    }
    if (kind != 0) {
        return 1;  // an unknown type is refused by its handler
    }
    if (sid.size() > 32) {
        // The inner hello takes this session id: it must be one.
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    // The outer name, read by the ClientHello's own server_name parser (its
    // alerts for a malformed extension), is kept apart: the connection's
    // server name is the inner hello's, or the outer one's again when the
    // offer does not open and the outer hello is parsed as it stands.
    for (const RawExt &x : outer) {
        if (x.type != TLSEXT_TYPE_server_name) {
            continue;
        }
        const int32_t had_done = s->servername_done;
        KVRL_FREE(s->extension_state.hostname);
        s->extension_state.hostname = nullptr;
        KVRL_PKT_READER sni = PacketReader(x.data).c();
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
        e.ech_outer_name = name;
        e.has_outer_name = true;
        KVRL_FREE(name);
        break;
    }
    PacketReader r(ech->data);
    Offer o;
    uint8_t type = 0;
    PacketReader enc;
    PacketReader payload;
    if (!r.get_u8(type) || !r.get_u16(o.kdf) || !r.get_u16(o.aead) || !r.get_u8(o.cid) || !r.get_prefixed(2, enc) ||
        !r.get_prefixed(2, payload) || !r.empty()) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return 0;
    }
    if ((!second && enc.empty()) || enc.remaining() > 256 || payload.empty() || payload.remaining() > 1500 ||
        (second && (!enc.empty() || o.cid != e.ech_attempted_cid))) {
        kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
        return 0;
    }
    o.enc = {enc.data(), enc.remaining()};
    if (second) {
        o.enc = e.ech_enc;  // the first ClientHello's key (RFC 9849, section 6.1.5)
    } else {
        e.ech_enc.assign(enc.data(), enc.data() + enc.remaining());
    }
    o.payload = {payload.data(), payload.remaining()};
    e.ech_attempted = 1;
    e.ech_attempted_type = KVRL_ECH_CURRENT_VERSION;
    e.ech_attempted_cid = o.cid;
    // The additional data: the outer hello with the payload zeroed.
    std::vector<uint8_t> aad(body.begin(), body.end());
    std::memset(aad.data() + (o.payload.data() - body.data()), 0, o.payload.size());
    std::vector<uint8_t> clear;
    bool opened = false;
    auto suits = [&](const KVRL_ECHSTORE_ENTRY &x) {
        if (x.keyshare == nullptr || x.version != KVRL_ECH_CURRENT_VERSION) {
            return false;
        }
        for (const KVRL_HPKE_SUITE_IDS &su : x.suites) {
            if (su.kdf_id == o.kdf && su.aead_id == o.aead) {
                return true;
            }
        }
        return false;
    };
    if (second) {
        // The same configuration, the context's second message.
        const KVRL_ECHSTORE_ENTRY &x = e.ech_store->entries[size_t(e.server_entry)];
        opened = suits(x) && try_open(s, x, o, aad, clear, 1);
        if (!opened) {
            kvrl_statem_fatal_error(s, AD_DECRYPT_ERROR, ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    for (size_t i = 0; !second && i < e.ech_store->entries.size(); ++i) {
        const KVRL_ECHSTORE_ENTRY &x = e.ech_store->entries[i];
        if (x.config_id == o.cid && suits(x)) {
            opened = try_open(s, x, o, aad, clear, 0);
            e.server_entry = opened ? int(i) : -1;
            break;
        }
    }
    if (!second && !opened && (s->options & SSL_OPTION_ECH_TRIAL_DECRYPT) != 0) {
        for (size_t i = 0; i < e.ech_store->entries.size(); ++i) {
            if (suits(e.ech_store->entries[i]) && try_open(s, e.ech_store->entries[i], o, aad, clear, 0)) {
                opened = true;
                e.server_entry = int(i);
                break;
            }
        }
    }
    if (!opened) {
        // Answered as an offer we cannot open: the outer hello is parsed as
        // it stands and its ECH extension counts as GREASE from here on.
        server_cannot_open(s);
        return 1;
    }
    // EncodedClientHelloInner: an empty session id, one null compression
    // method, and nothing but zeros after the extensions.
    std::span<const uint8_t> ihead;
    std::span<const uint8_t> isid;
    std::span<const uint8_t> imiddle;
    std::vector<RawExt> inner;
    size_t ipad = 0;
    if (!split_hello(clear, ihead, isid, imiddle, inner, ipad)) {
        kvrl_statem_fatal_error(s, AD_DECODE_ERROR, SSL_R_BAD_EXTENSION);
        return 0;
    }
    const bool zeros = zero_padding(clear, clear.size() - ipad);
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
    // The inner hello as the client wrote it: the outer session id, and
    // the extensions outer_extensions names taken from the outer hello in
    // their order (RFC 9849, section 5.1).
    std::vector<uint8_t> exts;
    size_t next_outer = 0;
    bool seen_outer_list = false;
    for (const RawExt &x : inner) {
        if (x.type != TLSEXT_TYPE_ech_outer_extensions) {
            exts.insert(exts.end(), x.whole.begin(), x.whole.end());
            continue;
        }
        // OuterExtensions: a 1-byte length, then at most 20 types.  A
        // second one is the client's fault, not ours: illegal_parameter,
        // as for any other malformed list.
        PacketReader whole(x.data);
        PacketReader types;
        if (seen_outer_list || !whole.whole_prefixed(1, types) || types.remaining() % 2 != 0 ||
            types.remaining() > 40) {
            kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
            return 0;
        }
        seen_outer_list = true;
        uint16_t want = 0;
        while (types.get_u16(want)) {
            if (want == TLSEXT_TYPE_ech_outer_extensions || want == KVRL_ECH_CURRENT_VERSION) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                return 0;
            }
            while (next_outer < outer.size() && outer[next_outer].type != want) {
                ++next_outer;
            }
            if (next_outer == outer.size()) {
                kvrl_statem_fatal_error(s, AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION);
                return 0;
            }
            exts.insert(exts.end(), outer[next_outer].whole.begin(), outer[next_outer].whole.end());
            ++next_outer;
        }
    }
    std::vector<uint8_t> &ih = e.ech_inner_hello;
    ih.assign({1, 0, 0, 0});
    ih.insert(ih.end(), ihead.begin(), ihead.end());
    ih.push_back(static_cast<uint8_t>(sid.size()));
    ih.insert(ih.end(), sid.begin(), sid.end());
    ih.insert(ih.end(), imiddle.begin(), imiddle.end());
    put16(ih, static_cast<unsigned>(exts.size()));
    ih.insert(ih.end(), exts.begin(), exts.end());
    const auto header = hs_header(MT_CLIENT_HELLO, ih.size() - 4);
    std::copy(header.begin(), header.end(), ih.begin());
    e.ech_done = 1;
    e.ech_success = 1;
    e.ech_grease = 0;
    // The handshake goes on with the inner hello, in the transcript too
    // (after a HelloRetryRequest behind the first inner hello's hash and
    // the HelloRetryRequest).
    if (ssl3_init_finished_mac(s) == 0 ||
        (second && ssl3_finish_mac(s, e.hrr_prefix.data(), e.hrr_prefix.size()) == 0) ||
        ssl3_finish_mac(s, ih.data(), ih.size()) == 0) {
        return 0;
    }
    *pkt = PacketReader(ih.data() + 4, ih.size() - 4).c();
    return 1;
}

bool server_write_signal(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, const EVP_MD *md) {
    SSL_ECH_STATE &e = *s->ech;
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
    std::memset(body + 26, 0, 8);
    std::vector<uint8_t> transcript = e.hrr_prefix;
    transcript.insert(transcript.end(), e.ech_inner_hello.begin(), e.ech_inner_hello.end());
    const auto header = hs_header(MT_SERVER_HELLO, body_len);
    transcript.insert(transcript.end(), header.begin(), header.end());
    transcript.insert(transcript.end(), body, body + body_len);
    uint8_t signal[8];
    if (!compute_signal(s, md, s->tls_state.client_random, transcript, signal)) {
        return false;
    }
    std::memcpy(body + 26, signal, 8);
    std::memcpy(s->tls_state.server_random + 24, signal, 8);
    return true;
}

}  // namespace kvrl::ech

namespace kvrl::ech {

bool server_write_hrr_signal(SSL_CONNECTION *s, KVRL_PKT_WRITER *pkt, const EVP_MD *md) {
    SSL_ECH_STATE &e = *s->ech;
    PacketWriterRef w(pkt);
    const size_t total = w.total();
    unsigned char *end = w.cursor();
    if (!w.ok() || total < 4 + 8 || end == nullptr) {
        return false;
    }
    unsigned char *body = end - (total - 4);
    const size_t body_len = total - 4;
    std::vector<uint8_t> prefix;
    if (!message_hash(md, e.ech_inner_hello, prefix)) {
        return false;
    }
    const auto header = hs_header(MT_SERVER_HELLO, body_len);
    std::vector<uint8_t> hrr(header.begin(), header.end());
    hrr.insert(hrr.end(), body, body + body_len);
    std::memset(hrr.data() + hrr.size() - 8, 0, 8);
    std::vector<uint8_t> transcript = prefix;
    transcript.insert(transcript.end(), hrr.begin(), hrr.end());
    uint8_t signal[8];
    if (!compute_signal(s, md, s->tls_state.client_random, transcript, signal, true)) {
        return false;
    }
    std::memcpy(body + body_len - 8, signal, 8);
    std::memcpy(hrr.data() + hrr.size() - 8, signal, 8);
    e.hrr_prefix = prefix;
    e.hrr_prefix.insert(e.hrr_prefix.end(), hrr.begin(), hrr.end());
    return true;
}

}  // namespace kvrl::ech

int ech_collect_retry_configs(SSL_CONNECTION *s, unsigned char **rcfgs, size_t *rcfgslen) {
    if (s == nullptr || rcfgs == nullptr || rcfgslen == nullptr) {
        return 0;
    }
    *rcfgs = nullptr;
    *rcfgslen = 0;
    const KVRL_ECHSTORE *es = s->ech != nullptr ? s->ech->ech_store : nullptr;
    if (es == nullptr) {
        return 1;
    }
    size_t total = 0;
    for (const KVRL_ECHSTORE_ENTRY &x : es->entries) {
        total += x.for_retry == 1 ? x.encoded.size() : 0;
    }
    if (total == 0) {
        return 1;
    }
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(total));
    if (out == nullptr) {
        return 0;
    }
    size_t at = 0;
    for (const KVRL_ECHSTORE_ENTRY &x : es->entries) {
        if (x.for_retry == 1) {
            std::memcpy(out + at, x.encoded.data(), x.encoded.size());
            at += x.encoded.size();
        }
    }
    *rcfgs = out;
    *rcfgslen = total;
    return 1;
}
