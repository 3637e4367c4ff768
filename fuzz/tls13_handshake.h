// What the TLS 1.3 handshake fuzz targets share: a connection of one role
// over memory BIOs whose randoms and key shares come from test generators
// holding one example trace's values (so that a seed made of the trace's
// peer records gets through the whole handshake), the handshake hook that
// sends the trace's ClientHello and EncryptedExtensions in place of ours
// (they carry record_size_limit, which this library does not build; the
// server's hellos and its salted signature are the trace's too), and
// the property every input is checked against: a connection whose
// handshake completed received a Finished that is the MAC of the
// transcript it saw under the peer's handshake traffic secret, recomputed
// here from the messages and the logged secret.
#pragma once

#include "fuzz/fuzz.h"
#include "fuzz/tls13_traces.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/rand.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_cipher.h>

#include "internal/bn.h"
#include "ssl/statem/statem_local.h"

#include <cstring>
#include <string>
#include <vector>

namespace tls13_fuzz {

using Bytes = std::vector<uint8_t>;

// What the callbacks of one run see; reached through the connection's
// extra data.
struct Run {
    const TraceValues *trace = nullptr;
    std::vector<std::pair<int, Bytes>> messages;  // handshake messages, (written, bytes)
    std::vector<std::string> log;                 // key-log lines
    Bytes out;                                    // the hook's message
    int client_hellos = 0;
};

inline Run *run_of(const SSL *s) { return static_cast<Run *>(SSL_get_extra_data(s, 0)); }

inline void on_message(int write_p, int, int content_type, const void *buf, size_t len, SSL *s, void *) {
    Run *r = run_of(s);
    if (r != nullptr && content_type == 22 && len >= 4) {
        const auto *p = static_cast<const uint8_t *>(buf);
        r->messages.emplace_back(write_p, Bytes(p, p + len));
    }
}

inline void on_key_log(const SSL *s, const char *line) {
    Run *r = run_of(s);
    if (r != nullptr) {
        r->log.emplace_back(line);
    }
}

// Sends the trace's ClientHello (first or second), server hellos,
// EncryptedExtensions and CertificateVerify in place of ours; every other
// message as written.
inline int hook(const unsigned char *in, size_t in_len, unsigned char **msg_out, size_t *out_len, void *arg) {
    auto *r = static_cast<Run *>(arg);
    const TraceValues &t = *r->trace;
    r->out.assign(in, in + in_len);
    if (in[0] == 1) {
        const bool second = r->client_hellos++ > 0;
        const uint8_t *m = second ? t.client_hello2 : t.client_hello1;
        const size_t n = second ? t.client_hello2_len : t.client_hello1_len;
        if (n > 0) {
            r->out.assign(m, m + n);
        }
    } else if (in[0] == 8) {
        r->out.assign(t.encrypted_extensions, t.encrypted_extensions + t.encrypted_extensions_len);
    } else if (in[0] == 2) {
        // The server's hellos: ours writes the same extensions in another
        // order, and the trace's HelloRetryRequest carries its own cookie.
        static constexpr uint8_t kRetryRandom[8] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11};
        const bool retry = in_len >= 14 && std::memcmp(in + 6, kRetryRandom, 8) == 0;
        if (retry && t.hello_retry_len > 0) {
            r->out.assign(t.hello_retry, t.hello_retry + t.hello_retry_len);
        } else if (!retry) {
            r->out.assign(t.server_hello, t.server_hello + t.server_hello_len);
        }
    } else if (in[0] == 15) {
        // RSA-PSS signs with a random salt: the trace's signature.
        r->out.assign(t.certificate_verify, t.certificate_verify + t.certificate_verify_len);
    }
    *msg_out = r->out.data();
    *out_len = r->out.size();
    return 1;
}

// A test generator serving the bytes and then a fixed filler, so that
// draws the trace does not show (ticket nonces, say) do not fail.
inline EVP_RAND_CTX *serving(KVRL_LIB_CTX *libctx, Bytes bytes) {
    bytes.resize(bytes.size() + 4096, 0x5A);
    EVP_RAND *rand = EVP_RAND_fetch(libctx, "TEST-RAND", nullptr);
    EVP_RAND_CTX *c = rand != nullptr ? EVP_RAND_CTX_new(rand, nullptr) : nullptr;
    EVP_RAND_free(rand);
    unsigned int strength = 256;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("strength", &strength),
                      KVRL_PARAM_make_octet_string("test_entropy", bytes.data(), bytes.size()), KVRL_PARAM_make_end()};
    if (c != nullptr && EVP_RAND_instantiate(c, 0, 0, nullptr, 0, p) != 1) {
        EVP_RAND_CTX_free(c);
        c = nullptr;
    }
    return c;
}

// The generator bytes from which a P-256 key draw makes the private key d:
// the draw reads words c and keeps c * R^-1 mod n, so c = d * R mod n, in
// the machine's word layout (two spare words above n's).
inline Bytes p256_draw_for(const uint8_t *priv, size_t len) {
    Bytes out;
    EC_GROUP *group = EC_GROUP_new_by_curve_nid(NID_prime256v1);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *d = BN_bin2bn(priv, int(len), nullptr);
    BIGNUM *r = BN_new();
    BIGNUM *c = BN_new();
    if (group != nullptr && ctx != nullptr && d != nullptr && r != nullptr && c != nullptr) {
        const BIGNUM *n = EC_GROUP_get0_order_bn(group);
        const int nwords = bn_get_top(n);
        if (BN_set_word(r, 1) && BN_lshift(r, r, nwords * BN_BITS2) && BN_mod_mul(c, d, r, n, ctx) &&
            bn_wexpand(c, nwords + 2) != nullptr) {
            out.assign(sizeof(BN_ULONG) * size_t(nwords + 2), 0);
            std::memcpy(out.data(), bn_get_words(c), sizeof(BN_ULONG) * size_t(bn_get_top(c)));
        }
    }
    BN_free(c);
    BN_free(r);
    BN_free(d);
    BN_CTX_free(ctx);
    EC_GROUP_release(group);
    return out;
}

// Installs the generators on the library context: the public one serves
// public_bytes, the private one private_bytes.
inline bool fix_randomness(KVRL_LIB_CTX *libctx, const Bytes &public_bytes, const Bytes &private_bytes) {
    EVP_RAND_CTX *pub = serving(libctx, public_bytes);
    EVP_RAND_CTX *priv = serving(libctx, private_bytes);
    if (pub == nullptr || priv == nullptr || RAND_set0_public(libctx, pub) != 1) {
        EVP_RAND_CTX_free(pub);
        EVP_RAND_CTX_free(priv);
        return false;
    }
    if (RAND_set0_private(libctx, priv) != 1) {
        EVP_RAND_CTX_free(priv);
        return false;
    }
    return true;
}

inline Bytes unhex(const std::string &h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// HKDF-Expand-Label(secret, "finished", "", len), then HMAC over the
// transcript hash (RFC 8446 section 4.4.4), all through the public calls.
inline Bytes finished_mac(KVRL_LIB_CTX *libctx, const char *md_name, const Bytes &secret, const Bytes &hash) {
    Bytes key(hash.size());
    const uint8_t label[] = "tls13 finished";
    Bytes info = {uint8_t(hash.size() >> 8), uint8_t(hash.size()), uint8_t(sizeof label - 1)};
    info.insert(info.end(), label, label + sizeof label - 1);
    info.push_back(0);
    EVP_KDF *kdf = EVP_KDF_fetch(libctx, "HKDF", nullptr);
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    int mode = 2;  // expand only
    KVRL_PARAM kp[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(md_name), 0),
                       KVRL_PARAM_make_int("mode", &mode),
                       KVRL_PARAM_make_octet_string("key", const_cast<uint8_t *>(secret.data()), secret.size()),
                       KVRL_PARAM_make_octet_string("info", info.data(), info.size()), KVRL_PARAM_make_end()};
    const bool ok = kctx != nullptr && EVP_KDF_derive(kctx, key.data(), key.size(), kp) == 1;
    EVP_KDF_CTX_free(kctx);
    FUZZ_CHECK(ok);
    EVP_MAC *mac = EVP_MAC_fetch(libctx, "HMAC", nullptr);
    EVP_MAC_CTX *mctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);
    KVRL_PARAM mp[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(md_name), 0), KVRL_PARAM_make_end()};
    Bytes out(hash.size());
    size_t n = 0;
    const bool mac_ok = mctx != nullptr && EVP_MAC_init(mctx, key.data(), key.size(), mp) == 1 &&
                        EVP_MAC_update(mctx, hash.data(), hash.size()) == 1 &&
                        EVP_MAC_final(mctx, out.data(), &n, out.size()) == 1 && n == out.size();
    EVP_MAC_CTX_free(mctx);
    FUZZ_CHECK(mac_ok);
    return out;
}

// The property: when the handshake completed, the peer's Finished (the
// first Finished the connection read) is the MAC of every handshake
// message before it (a HelloRetryRequest's first ClientHello as its
// message_hash) under the peer's handshake traffic secret.
inline void check_peer_finished(SSL *s, KVRL_LIB_CTX *libctx, const Run &run, bool server) {
    if (SSL_is_handshake_done(s) != 1) {
        return;
    }
    const SSL_CIPHER_SUITE *suite = SSL_get_negotiating_cipher(s);
    FUZZ_CHECK(suite != nullptr);
    const EVP_MD *md = SSL_CIPHER_SUITE_get_handshake_digest(suite);
    FUZZ_CHECK(md != nullptr);
    const char *md_name = EVP_MD_get0_name(md);
    const std::string label = server ? "CLIENT_HANDSHAKE_TRAFFIC_SECRET " : "SERVER_HANDSHAKE_TRAFFIC_SECRET ";
    Bytes secret;
    for (const std::string &l : run.log) {
        if (l.rfind(label, 0) == 0) {
            secret = unhex(l.substr(l.rfind(' ') + 1));
        }
    }
    FUZZ_CHECK(!secret.empty());
    Bytes transcript;
    const Bytes *finished = nullptr;
    for (const auto &[written, m] : run.messages) {
        if (!written && m[0] == 20) {
            finished = &m;
            break;
        }
        static constexpr uint8_t kRetryRandom[8] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11};
        if (m[0] == 2 && m.size() >= 14 && std::memcmp(m.data() + 6, kRetryRandom, 8) == 0) {
            unsigned char h[EVP_MAX_MD_SIZE];
            unsigned int hn = 0;
            FUZZ_CHECK(EVP_Digest(transcript.data(), transcript.size(), h, &hn, md, nullptr) == 1);
            transcript = {254, 0, 0, uint8_t(hn)};
            transcript.insert(transcript.end(), h, h + hn);
        }
        transcript.insert(transcript.end(), m.begin(), m.end());
    }
    FUZZ_CHECK(finished != nullptr);
    unsigned char h[EVP_MAX_MD_SIZE];
    unsigned int hn = 0;
    FUZZ_CHECK(EVP_Digest(transcript.data(), transcript.size(), h, &hn, md, nullptr) == 1);
    const Bytes want = finished_mac(libctx, md_name, secret, Bytes(h, h + hn));
    FUZZ_CHECK(finished->size() == 4 + want.size());
    FUZZ_CHECK(std::memcmp(finished->data() + 4, want.data(), want.size()) == 0);
}

// Drives the handshake over the fed bytes: every call either completes,
// fails, or waits for bytes that never come; a bounded number of calls.
inline void drive(SSL *s) {
    for (int i = 0; i < 8; ++i) {
        const int rc = SSL_do_handshake(s);
        if (rc == 1 || SSL_classify_result(s, rc) != 2) {
            return;
        }
    }
}

}  // namespace tls13_fuzz
