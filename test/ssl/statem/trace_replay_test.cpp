// Whole TLS 1.3 handshakes replayed against the example traces (the
// simple 1-RTT, resumed 0-RTT (as the client), HelloRetryRequest,
// client-authentication and compatibility-mode handshakes): the
// connection's randoms and key shares come from a test generator installed
// on its library context, so that, fed the trace's peer records, it derives
// the trace's secrets and writes the trace's records byte for byte.
//
// The traces' ClientHello and EncryptedExtensions carry record_size_limit,
// which this library does not build.  The handshake's message hook checks
// that our message is the trace's without that extension and then sends the
// trace's bytes, so that the transcript (and every later record) is the
// trace's.
//
// The client-authentication trace does not give its two private keys (the
// client's RSA key, the server's P-256 key).  There each side signs with a
// stand-in credential of the same kind; the hook checks that our Certificate
// carries the stand-in and that our CertificateVerify verifies under the
// stand-in's key over the trace's transcript, checks that the trace's
// CertificateVerify verifies under the trace's certificate over the same
// transcript, and sends the trace's two messages.  The Finished and every
// record after them must then be the trace's byte for byte, and a side fed
// the trace's peer messages verifies the trace's signature itself.
#include "ssl/ssl_cert.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/kex_support.h"
#include "test/support/json.h"
#include "test/support/test_provider.h"

#include "fuzz/tls13_traces.h"
#include "internal/bn.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>
#include <kovrel/hmac.h>
#include <kovrel/pem.h>
#include <kovrel/rand.h>
#include <kovrel/rsa.h>
#include <kovrel/x509.h>

#include <cstring>
#include <optional>

namespace {

using kex_test::Bytes;
using kex_test::hex;
using kex_test::Trace;
using kex_test::TraceStep;

constexpr uint16_t kRecordSizeLimit = 0x001c;
constexpr uint16_t kCookie = 0x002c;

bool retry_request(const Bytes &m) {
    static constexpr uint8_t kRetryRandom[8] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11};
    return m.size() > 14 && m[0] == 2 && std::memcmp(m.data() + 6, kRetryRandom, 8) == 0;
}

// ---- The trace's records ----

// One record a side sends, as the trace gives it: the plaintext payload
// and the record on the wire.
struct Record {
    std::string side;
    std::string kind;  // "handshake", "application_data", "alert", "change_cipher_spec"
    Bytes payload, wire;
};

std::vector<Record> records_of(const std::vector<TraceStep> &steps) {
    std::vector<Record> out;
    const std::string pre = "send ", post = " record";
    for (const TraceStep &s : steps) {
        if (s.title.rfind(pre, 0) != 0 || !s.has("complete record")) {
            continue;
        }
        const size_t end = s.title.find(post);
        Record r{s.side, s.title.substr(pre.size(), end - pre.size()), {}, s.fields.at("complete record")};
        if (s.has("payload")) {
            r.payload = s.fields.at("payload");
        }
        out.push_back(r);
    }
    return out;
}

// The handshake messages a side constructs, in order ("construct a
// ClientHello handshake message").
std::vector<std::pair<std::string, Bytes>> messages_of(const std::vector<TraceStep> &steps, const std::string &side) {
    std::vector<std::pair<std::string, Bytes>> out;
    const std::string pre = "construct a ", post = " handshake message";
    for (const TraceStep &s : steps) {
        if (s.side != side || s.title.rfind(pre, 0) != 0) {
            continue;
        }
        const std::string type = s.title.substr(pre.size(), s.title.size() - pre.size() - post.size());
        if (s.has(type)) {
            out.emplace_back(type, s.fields.at(type));
        }
    }
    return out;
}

// ---- Extension lists ----

// The extensions of a ClientHello or EncryptedExtensions, in order.
std::vector<std::pair<uint16_t, Bytes>> extensions_of(const Bytes &msg) {
    std::vector<std::pair<uint16_t, Bytes>> out;
    size_t at = 4;
    if (msg.empty()) {
        return out;
    }
    if (msg[0] == 2 && msg.size() > 4 + 2 + 32) {
        at += 2 + 32;
        at += 1 + msg[at] + 3;
    } else if (msg[0] == 1) {
        at += 2 + 32;
        if (at >= msg.size()) {
            return out;
        }
        at += 1 + msg[at];
        if (at + 2 > msg.size()) {
            return out;
        }
        at += 2 + ((msg[at] << 8) | msg[at + 1]);
        if (at >= msg.size()) {
            return out;
        }
        at += 1 + msg[at];
    }
    if (at + 2 > msg.size()) {
        return out;
    }
    at += 2;
    while (at + 4 <= msg.size()) {
        const uint16_t type = uint16_t((msg[at] << 8) | msg[at + 1]);
        const size_t len = size_t((msg[at + 2] << 8) | msg[at + 3]);
        if (at + 4 + len > msg.size()) {
            break;
        }
        out.emplace_back(type, Bytes(msg.begin() + long(at + 4), msg.begin() + long(at + 4 + len)));
        at += 4 + len;
    }
    return out;
}

// The length of a ServerHello's extension block, its length field
// included.
size_t extensions_bytes(const Bytes &msg) {
    size_t n = 2;
    for (const auto &e : extensions_of(msg)) {
        n += 4 + e.second.size();
    }
    return n;
}

// ---- The message hook ----

// The extensions that must be the trace's, sorted by type.  The rest are
// lists the two implementations fill from their own tables or defaults (the
// signature algorithms, where the trace's include DSA; renegotiation_info,
// the ticket extension and the TLS 1.2 extensions that a client offering
// only TLS 1.3 may leave out or send): they do not change the handshake
// the trace shows and are not compared.
constexpr uint16_t kCompared[] = {0, 10, 16, 41, 42, 43, 44, 45, 51};
std::vector<std::pair<uint16_t, Bytes>> kept(std::vector<std::pair<uint16_t, Bytes>> exts) {
    std::erase_if(exts, [](const auto &e) {
        return std::find(std::begin(kCompared), std::end(kCompared), e.first) == std::end(kCompared);
    });
    std::sort(exts.begin(), exts.end());
    return exts;
}

// Checks each handshake message the connection writes against the trace's
// next message of its side.  A ClientHello or EncryptedExtensions must be
// the trace's without record_size_limit (extension by extension, in any
// order); the trace's bytes go out in its place.  Every other message goes
// out as written and must be the trace's.
struct MessageHook {
    std::vector<std::pair<std::string, Bytes>> expected;
    size_t next = 0;
    std::vector<std::string> faults;
    Bytes out;
    // With a stand-in credential: the side ("client" or "server"), the
    // stand-in's certificate, the trace's certificate of that side and the
    // trace's transcript up to that side's CertificateVerify.
    std::string side;
    X509 *stand_in = nullptr;
    X509 *trace_cert = nullptr;
    Bytes transcript;
    // With a resumption offer: the trace's binder finished key and the
    // obfuscated ticket age our client must send (see the 0-RTT replay).
    Bytes binder_key;
    uint32_t obfuscated_age = 0;
};

// The Certificate message of one certificate, no request context and no
// extensions, as TLS 1.3 writes it.
Bytes certificate_message(X509 *x) {
    const int n = i2d_X509(x, nullptr);
    Bytes der(n > 0 ? size_t(n) : 0);
    unsigned char *p = der.data();
    if (n <= 0 || i2d_X509(x, &p) != n) {
        return {};
    }
    auto u24 = [](Bytes &b, size_t v) {
        b.push_back(uint8_t(v >> 16));
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    };
    Bytes m{11};
    u24(m, 1 + 3 + 3 + der.size() + 2);
    m.push_back(0);
    u24(m, 3 + der.size() + 2);
    u24(m, der.size());
    m.insert(m.end(), der.begin(), der.end());
    m.push_back(0);
    m.push_back(0);
    return m;
}

// Whether a CertificateVerify message (RSA-PSS with SHA-256 or ECDSA with
// SHA-256) verifies under the key over the transcript, as the side signs it.
bool verifies(EVP_PKEY *key, const Bytes &cv, const Bytes &transcript, const std::string &side) {
    if (key == nullptr || cv.size() < 8 || cv[0] != 15) {
        return false;
    }
    const int scheme = (cv[4] << 8) | cv[5];
    const size_t sig_len = size_t((cv[6] << 8) | cv[7]);
    if (cv.size() != 8 + sig_len || (scheme != 0x0804 && scheme != 0x0403)) {
        return false;
    }
    unsigned char hash[32];
    unsigned int hash_len = 0;
    if (EVP_Digest(transcript.data(), transcript.size(), hash, &hash_len, EVP_sha256(), nullptr) != 1) {
        return false;
    }
    Bytes tbs(64, 0x20);
    const std::string context = "TLS 1.3, " + side + " CertificateVerify";
    tbs.insert(tbs.end(), context.begin(), context.end());
    tbs.push_back(0);
    tbs.insert(tbs.end(), hash, hash + hash_len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = nullptr;
    const bool ok =
        md != nullptr && EVP_DigestVerifyInit_by_name(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
        (scheme != 0x0804 || (EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS) > 0 &&
                              EVP_PKEY_CTX_choose_rsa_pss_saltlen(pctx, KVRL_RSA_PSS_SALTLEN_DIGEST) > 0)) &&
        EVP_DigestVerify(md, cv.data() + 8, sig_len, tbs.data(), tbs.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
}

// The identities and binders of a pre_shared_key extension: each
// identity with its obfuscated age, then the binders; false when the body
// does not parse.
struct PskOffer {
    std::vector<std::pair<Bytes, uint32_t>> identities;
    std::vector<Bytes> binders;
    size_t binders_bytes = 0;  // the binder list with its length field
};
bool parse_psk(const Bytes &body, PskOffer &out) {
    auto u16 = [&](size_t at) { return size_t((body[at] << 8) | body[at + 1]); };
    if (body.size() < 2 || 2 + u16(0) + 2 > body.size()) {
        return false;
    }
    const size_t ids_end = 2 + u16(0);
    size_t at = 2;
    while (at < ids_end) {
        if (at + 2 > ids_end || at + 2 + u16(at) + 4 > ids_end) {
            return false;
        }
        const size_t n = u16(at);
        const Bytes id(body.begin() + long(at + 2), body.begin() + long(at + 2 + n));
        at += 2 + n;
        out.identities.emplace_back(
            id, uint32_t(body[at]) << 24 | uint32_t(body[at + 1]) << 16 | uint32_t(body[at + 2]) << 8 | body[at + 3]);
        at += 4;
    }
    out.binders_bytes = 2 + u16(at);
    if (at + out.binders_bytes != body.size()) {
        return false;
    }
    for (at += 2; at < body.size(); at += 1 + body[at]) {
        if (at + 1 + body[at] > body.size()) {
            return false;
        }
        out.binders.emplace_back(body.begin() + long(at + 1), body.begin() + long(at + 1 + body[at]));
    }
    return true;
}

// Checks our ClientHello's resumption offer: the trace's ticket, the
// obfuscated age expected, and a binder that is the HMAC, under the
// trace's binder finished key, of the hash of our ClientHello up to its
// binders (our ClientHello is not the trace's byte for byte, so neither is
// the binder over it; the key is what must be the trace's).
void check_psk_offer(MessageHook *h, const Bytes &ours, const Bytes &theirs) {
    auto offer = [](const Bytes &m, PskOffer &out) {
        const auto exts = extensions_of(m);
        return !exts.empty() && exts.back().first == 41 && parse_psk(exts.back().second, out);
    };
    PskOffer got, want;
    if (!offer(ours, got) || !offer(theirs, want) || got.identities.size() != 1 || got.binders.size() != 1 ||
        want.identities.size() != 1) {
        h->faults.push_back("no single pre_shared_key offer last in the ClientHello: " + hex(ours));
        return;
    }
    if (got.identities[0].first != want.identities[0].first) {
        h->faults.push_back("the offered ticket is " + hex(got.identities[0].first) + ", the trace's " +
                            hex(want.identities[0].first));
    }
    if (got.identities[0].second != h->obfuscated_age) {
        h->faults.push_back("the obfuscated ticket age is " + std::to_string(got.identities[0].second) + ", not " +
                            std::to_string(h->obfuscated_age));
    }
    unsigned char hash[32], binder[32];
    unsigned int hash_len = 0, binder_len = 0;
    const size_t prefix = ours.size() - got.binders_bytes;
    if (EVP_Digest(ours.data(), prefix, hash, &hash_len, EVP_sha256(), nullptr) != 1 ||
        HMAC(EVP_sha256(), h->binder_key.data(), int(h->binder_key.size()), hash, hash_len, binder, &binder_len) ==
            nullptr ||
        got.binders[0] != Bytes(binder, binder + binder_len)) {
        h->faults.push_back("the binder " + hex(got.binders[0]) + " is not the trace's key's over our ClientHello");
    }
}

int hook_message(const unsigned char *in, size_t in_len, unsigned char **msg_out, size_t *out_len, void *arg) {
    auto *h = static_cast<MessageHook *>(arg);
    const Bytes ours(in, in + in_len);
    h->out = ours;
    if (h->next >= h->expected.size()) {
        h->faults.push_back("a message beyond the trace's: " + hex(ours));
    } else {
        const auto &[type, theirs] = h->expected[h->next++];
        if (type == "ClientHello" || type == "EncryptedExtensions") {
            // Every extension of ours must be the trace's; the trace's
            // EncryptedExtensions may hold more (the server name's and the
            // groups' acknowledgements, which a server may leave out).
            auto want = type == "EncryptedExtensions" ? extensions_of(theirs) : kept(extensions_of(theirs));
            auto got = type == "EncryptedExtensions" ? extensions_of(ours) : kept(extensions_of(ours));
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            if (type == "ClientHello" && !h->binder_key.empty()) {
                check_psk_offer(h, ours, theirs);
                std::erase_if(want, [](const auto &e) { return e.first == 41; });
                std::erase_if(got, [](const auto &e) { return e.first == 41; });
            }
            if (type == "EncryptedExtensions") {
                std::erase_if(want, [&](const auto &e) { return std::find(got.begin(), got.end(), e) == got.end(); });
            }
            const size_t head = theirs[0] == 1 ? 4 + 2 + 32 : 4;
            if (!std::equal(ours.begin() + 4, ours.begin() + long(head), theirs.begin() + 4) || want != got) {
                std::string diff;
                for (const auto &e : got) {
                    if (std::find(want.begin(), want.end(), e) == want.end()) {
                        diff += " ours " + std::to_string(e.first) + ":" + hex(e.second);
                    }
                }
                for (const auto &e : want) {
                    if (std::find(got.begin(), got.end(), e) == got.end()) {
                        diff += " trace's " + std::to_string(e.first) + ":" + hex(e.second);
                    }
                }
                h->faults.push_back(type + " differs from the trace's:" + diff + " (ours " + hex(ours) + ")");
            }
            h->out = theirs;
        } else if (type == "ServerHello" && !retry_request(theirs)) {
            // Our server writes its extensions in its table's order, the
            // trace's in another: the same extensions, the trace's order.
            auto want = extensions_of(theirs), got = extensions_of(ours);
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            if (want != got || ours.size() != theirs.size() ||
                !std::equal(ours.begin(), ours.end() - long(extensions_bytes(theirs)), theirs.begin())) {
                h->faults.push_back("ServerHello is " + hex(ours) + ", the trace's " + hex(theirs));
            }
            h->out = theirs;
        } else if (h->stand_in != nullptr && type == "Certificate") {
            // Our stand-in goes out as the trace's certificate.
            if (ours != certificate_message(h->stand_in)) {
                h->faults.push_back("Certificate is " + hex(ours) + ", not the stand-in's");
            }
            h->out = theirs;
        } else if (h->stand_in != nullptr && type == "CertificateVerify") {
            // Signed with the stand-in's key over the trace's transcript, in
            // the trace's scheme; the trace's own signature goes out.
            if (ours.size() < 6 || !std::equal(ours.begin(), ours.begin() + 2, theirs.begin()) ||
                !std::equal(ours.begin() + 4, ours.begin() + 6, theirs.begin() + 4) ||
                !verifies(X509_get0_pkey(h->stand_in), ours, h->transcript, h->side)) {
                h->faults.push_back("CertificateVerify " + hex(ours) + " does not verify over the trace's transcript");
            }
            if (!verifies(X509_get0_pkey(h->trace_cert), theirs, h->transcript, h->side)) {
                h->faults.push_back("the trace's CertificateVerify does not verify over its transcript");
            }
            h->out = theirs;
        } else if (type == "CertificateRequest") {
            // The request context and the extensions' types must be the
            // trace's; the signature algorithms are the server's own list
            // (the trace's holds SHA-1 and DSA schemes), and the trace's
            // request goes out.
            auto types = [](const Bytes &m) {
                std::vector<uint16_t> t;
                if (m.size() >= 5) {
                    Bytes tail{0, 0, 0, 0};
                    tail.insert(tail.end(), m.begin() + 5 + m[4], m.end());
                    for (const auto &e : extensions_of(tail)) {
                        t.push_back(e.first);
                    }
                }
                std::sort(t.begin(), t.end());
                return t;
            };
            if (ours.size() < 5 || ours[4] != theirs[4] || types(ours) != types(theirs)) {
                h->faults.push_back("CertificateRequest is " + hex(ours) + ", the trace's " + hex(theirs));
            }
            h->out = theirs;
        } else if (type == "NewSessionTicket") {
            // The ticket is the server's own sealing of the session, its
            // lifetime, age mask and nonce its own choice.
            h->out = theirs;
        } else if (retry_request(theirs)) {
            // The cookie is the server's own; the rest must be the trace's.
            auto want = extensions_of(theirs), got = extensions_of(ours);
            std::erase_if(want, [](const auto &e) { return e.first == kCookie; });
            std::erase_if(got, [](const auto &e) { return e.first == kCookie; });
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            if (want != got || !std::equal(ours.begin() + 4, ours.begin() + 38, theirs.begin() + 4)) {
                h->faults.push_back("HelloRetryRequest is " + hex(ours) + ", the trace's " + hex(theirs));
            }
            h->out = theirs;
        } else if (ours != theirs) {
            h->faults.push_back(type + " is " + hex(ours) + ", the trace's " + hex(theirs));
        }
    }
    *msg_out = h->out.data();
    *out_len = h->out.size();
    return 1;
}

// ---- The generator ----

// A test generator serving the given bytes and then failing.
EVP_RAND_CTX *serving(KVRL_LIB_CTX *libctx, const Bytes &bytes) {
    EVP_RAND *r = EVP_RAND_fetch(libctx, "TEST-RAND", nullptr);
    EVP_RAND_CTX *c = r != nullptr ? EVP_RAND_CTX_new(r, nullptr) : nullptr;
    EVP_RAND_free(r);
    unsigned int strength = 256;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("strength", &strength),
                      KVRL_PARAM_make_octet_string("test_entropy", const_cast<uint8_t *>(bytes.data()), bytes.size()),
                      KVRL_PARAM_make_end()};
    if (c != nullptr && EVP_RAND_instantiate(c, 0, 0, nullptr, 0, p) != 1) {
        EVP_RAND_CTX_free(c);
        c = nullptr;
    }
    return c;
}

// The generator bytes from which a P-256 key draw makes the private key d:
// the draw reads one bit more than n has (33 bytes, big-endian), drops
// that top bit and keeps a value in 1..n-1, so a zero byte and then d.
// Then bytes for the random projective factors of the ladder, which the
// public point and later the shared secret are computed with (their
// values do not change the results; each is below p).
Bytes p256_draw_for(const Bytes &priv) {
    Bytes out(33 - priv.size(), 0);
    out.insert(out.end(), priv.begin(), priv.end());
    out.insert(out.end(), 8 * 33, 0x5A);
    return out;
}

// The salt of the trace's RSA-PSS CertificateVerify (SHA-256, MGF1 with
// SHA-256, salt as long as the hash), recovered with the public key, so
// that the server's generator can hand it out again: EM = s^e mod n, the
// masked block before H and the 0xbc byte, unmasked with MGF1(H).
// The integers of a DER SEQUENCE of INTEGERs (an RSAPrivateKey).
std::vector<Bytes> der_integers(const uint8_t *p, size_t len) {
    std::vector<Bytes> out;
    auto length = [&](size_t &at) {
        size_t n = p[at++];
        if (n & 0x80) {
            const size_t k = n & 0x7f;
            n = 0;
            for (size_t i = 0; i < k; ++i) {
                n = (n << 8) | p[at++];
            }
        }
        return n;
    };
    size_t at = 1;
    length(at);
    while (at < len && p[at] == 0x02) {
        ++at;
        const size_t n = length(at);
        out.emplace_back(p + at, p + at + n);
        at += n;
    }
    return out;
}

Bytes pss_salt(const Bytes &signature) {
    const std::vector<Bytes> ints = der_integers(k_server_key, k_server_key_len);
    EXPECT_GE(ints.size(), 3u);
    if (ints.size() < 3) {
        return {};
    }
    BIGNUM *n = BN_bin2bn(ints[1].data(), int(ints[1].size()), nullptr);
    BIGNUM *e = BN_bin2bn(ints[2].data(), int(ints[2].size()), nullptr);
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *sig = BN_bin2bn(signature.data(), int(signature.size()), nullptr);
    BIGNUM *m = BN_new();
    Bytes em(signature.size());
    const bool ok = n != nullptr && e != nullptr && BN_mod_exp(m, sig, e, n, ctx) == 1 &&
                    BN_bn2binpad(m, em.data(), int(em.size())) == int(em.size());
    BN_free(m);
    BN_free(sig);
    BN_CTX_free(ctx);
    BN_free(e);
    BN_free(n);
    EXPECT_TRUE(ok);
    constexpr size_t h = 32;
    if (!ok || em.back() != 0xbc) {
        ADD_FAILURE() << "the signature does not open to a PSS block";
        return {};
    }
    const size_t db_len = em.size() - h - 1;
    const Bytes hash(em.begin() + long(db_len), em.begin() + long(db_len + h));
    Bytes mask;
    for (uint32_t counter = 0; mask.size() < db_len; ++counter) {
        Bytes in = hash;
        for (int shift = 24; shift >= 0; shift -= 8) {
            in.push_back(uint8_t(counter >> shift));
        }
        unsigned char out[32];
        unsigned int len = 0;
        EXPECT_EQ(1, EVP_Digest(in.data(), in.size(), out, &len, EVP_sha256(), nullptr));
        mask.insert(mask.end(), out, out + len);
    }
    Bytes db(db_len);
    for (size_t i = 0; i < db_len; ++i) {
        db[i] = em[i] ^ mask[i];
    }
    return Bytes(db.end() - long(h), db.end());
}

// The inner plaintext of a TLS 1.3 record under AES-128-GCM (the record's
// sequence number given), its content type and padding removed; empty when
// it does not open.
Bytes open_record(const Bytes &key, const Bytes &iv, uint64_t seq, const uint8_t *rec, size_t len) {
    constexpr size_t kTag = 16;
    if (key.size() != 16 || iv.size() != 12 || len < 5 + kTag + 1) {
        return {};
    }
    Bytes nonce = iv;
    for (size_t i = 0; i < 8; ++i) {
        nonce[11 - i] ^= uint8_t(seq >> (8 * i));
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    Bytes out(len - 5 - kTag);
    int n = 0, fin = 0;
    const bool ok =
        c != nullptr && EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(c, nullptr, &n, rec, 5) == 1 &&
        EVP_DecryptUpdate(c, out.data(), &n, rec + 5, int(out.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, int(kTag), const_cast<uint8_t *>(rec + len - kTag)) == 1 &&
        EVP_DecryptFinal_ex(c, out.data() + n, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    while (ok && !out.empty() && out.back() == 0) {
        out.pop_back();
    }
    if (!ok || out.empty() || out.back() != 22) {
        return {};
    }
    out.pop_back();
    return out;
}

// ---- The replay ----

class TraceReplay : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override {
        for (const std::string &f : hook_.faults) {
            ADD_FAILURE() << f;
        }
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        X509_free(cert_);
        X509_free(trace_cert_);
        EVP_PKEY_release(key_);
        KVRL_LIB_CTX_free(libctx_);
        kex_test::log_lines().clear();
    }

    // The value of a field of the first step of the side with that title.
    Bytes value(const std::string &side, const std::string &title, const std::string &field) {
        const TraceStep *s = kex_test::find_step(*steps_, side, title, field);
        EXPECT_NE(s, nullptr) << title << " / " << field;
        return s != nullptr ? s->fields.at(field) : Bytes();
    }

    void load(int section) {
        trace_ = Trace::load();
        steps_ = &trace_.section(section);
        records_ = records_of(*steps_);
        ASSERT_GE(records_.size(), 6u);
    }

    // A client of TLS 1.3 only, configured as the trace's.
    void make_client(const char *groups, bool compat, const Bytes &public_bytes, const Bytes &private_bytes) {
        libctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(libctx_, nullptr);
        ctx_ = SSL_CTX_new_ex(libctx_, nullptr, TLS_client_role_method());
        ASSERT_NE(ctx_, nullptr);
        SSL_CTX_set_key_log_callback(ctx_, kex_test::capture_line);
        client_connection(groups, compat, public_bytes, private_bytes);
    }

    // A connection of the client's context, configured as the trace's.
    void client_connection(const char *groups, bool compat, const Bytes &public_bytes, const Bytes &private_bytes) {
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        SSL_set_client_role(s_);
        ASSERT_EQ(1u, SSL_control(s_, 123, TLS1_3_VERSION, nullptr));
        ASSERT_EQ(1u, SSL_control(s_, 124, TLS1_3_VERSION, nullptr));
        ASSERT_EQ(1u, SSL_control(s_, 55, 0, const_cast<char *>("server")));
        ASSERT_EQ(1u, SSL_control(s_, 92, 0, const_cast<char *>(groups)));
        ASSERT_EQ(1, SSL_set_tls13_suite_list(s_,
                                              "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                                              "TLS_AES_256_GCM_SHA384"));
        SSL_set_peer_verify(s_, SSL_VERIFY_NONE, nullptr);
        if (compat) {
            SSL_add_option_bits(s_, SSL_OPTION_MIDDLEBOX_COMPAT);
        } else {
            SSL_remove_option_bits(s_, SSL_OPTION_MIDDLEBOX_COMPAT);
        }
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        ASSERT_EQ(1, SSL_set_bio_pair(s_, rbio_, wbio_));
        EVP_RAND_CTX *pub = serving(libctx_, public_bytes);
        EVP_RAND_CTX *priv = serving(libctx_, private_bytes);
        ASSERT_NE(pub, nullptr);
        ASSERT_NE(priv, nullptr);
        ASSERT_EQ(1, RAND_set0_public(libctx_, pub));
        ASSERT_EQ(1, RAND_set0_private(libctx_, priv));
        hook_.expected = messages_of(*steps_, "client");
        ASSERT_EQ(1, kvrl_statem_set_mutator(s_, hook_message, nullptr, &hook_));
        kex_test::log_lines().clear();
    }

    // A server of TLS 1.3 only with the trace's certificate and key.
    void make_server(const char *groups, bool compat, const Bytes &public_bytes, const Bytes &private_bytes) {
        libctx_ = KVRL_LIB_CTX_new();
        ASSERT_NE(libctx_, nullptr);
        ctx_ = SSL_CTX_new_ex(libctx_, nullptr, TLS_server_role_method());
        ASSERT_NE(ctx_, nullptr);
        SSL_CTX_set_key_log_callback(ctx_, kex_test::capture_line);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        SSL_set_server_role(s_);
        ASSERT_EQ(1u, SSL_control(s_, 123, TLS1_3_VERSION, nullptr));
        ASSERT_EQ(1u, SSL_control(s_, 124, TLS1_3_VERSION, nullptr));
        ASSERT_EQ(1u, SSL_control(s_, 92, 0, const_cast<char *>(groups)));
        ASSERT_NE(cert_, nullptr);
        ASSERT_NE(key_, nullptr);
        // The trace's RSA key has 1,024 bits, below the default level's
        // minimum.
        kvrl::ssl::own_cert(ssl_test::conn(s_))->security_level = 0;
        // As many tickets as the trace's server sends.
        ssl_test::conn(s_)->num_tickets = messages_of(*steps_, "server").back().first == "NewSessionTicket" ? 1 : 0;
        if (compat) {
            SSL_add_option_bits(s_, SSL_OPTION_MIDDLEBOX_COMPAT);
        } else {
            SSL_remove_option_bits(s_, SSL_OPTION_MIDDLEBOX_COMPAT);
        }
        ASSERT_EQ(1, SSL_use_certificate(s_, cert_)) << errors();
        ASSERT_EQ(1, SSL_use_PrivateKey(s_, key_));
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        ASSERT_EQ(1, SSL_set_bio_pair(s_, rbio_, wbio_));
        Bytes pub = public_bytes, priv = private_bytes;
        pub.resize(pub.size() + 256, 0x5a);
        priv.resize(priv.size() + 256, 0x5a);
        EVP_RAND_CTX *pg = serving(libctx_, pub);
        EVP_RAND_CTX *vg = serving(libctx_, priv);
        ASSERT_NE(pg, nullptr);
        ASSERT_NE(vg, nullptr);
        ASSERT_EQ(1, RAND_set0_public(libctx_, pg));
        ASSERT_EQ(1, RAND_set0_private(libctx_, vg));
        hook_.expected = messages_of(*steps_, "server");
        ASSERT_EQ(1, kvrl_statem_set_mutator(s_, hook_message, nullptr, &hook_));
        kex_test::log_lines().clear();
    }

    // The trace's certificate, as its Certificate message carries it, and
    // the key of section 2.
    void load_credentials() {
        const Bytes msg = value("server", "construct a Certificate", "Certificate");
        ASSERT_GT(msg.size(), 11u);
        const unsigned char *p = msg.data() + 11;
        cert_ = d2i_X509(nullptr, &p, long(msg.size() - 11));
        const unsigned char *k = k_server_key;
        key_ = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &k, long(k_server_key_len), libctx_, nullptr);
    }

    // Plays the server through the trace: fed the client's records, it
    // writes the trace's plaintext records byte for byte, its handshake
    // messages are the trace's (the hook checks each, see above), and its
    // records under the application keys are the trace's.
    void play_server() {
        std::vector<Record> theirs, ours;
        for (const Record &r : records_) {
            (r.side == "server" ? ours : theirs).push_back(r);
        }
        size_t next_ours = 0, next_theirs = 0;
        // The encrypted handshake flight may be cut into records other than
        // the trace's (one per message here); its messages are checked by
        // the hook and its keys by the client's Finished.  Every other
        // record must be the trace's.
        auto check_written = [&](const char *when) {
            Bytes w = written();
            while (!w.empty()) {
                ASSERT_LT(next_ours, ours.size()) << when << ": a record beyond the trace's: " << hex(w);
                const Record &want = ours[next_ours];
                if (want.kind == "handshake" && want.wire[0] == 23 && !handshake_done_) {
                    // Our records of the flight, up to the next plaintext
                    // record or the end.
                    size_t at = 0;
                    while (at + 5 <= w.size() && w[at] == 23) {
                        at += 5 + size_t((w[at + 3] << 8) | w[at + 4]);
                    }
                    w.erase(w.begin(), w.begin() + long(std::min(at, w.size())));
                    ++next_ours;
                    continue;
                }
                ++next_ours;
                const size_t n = std::min(w.size(), want.wire.size());
                EXPECT_EQ(hex(want.wire), hex(Bytes(w.begin(), w.begin() + long(n))))
                    << when << ": " << want.kind << " record " << next_ours - 1;
                w.erase(w.begin(), w.begin() + long(n));
            }
        };
        int rc = 2;
        for (int guard = 0; guard < 16; ++guard) {
            ASSERT_LT(next_theirs, theirs.size());
            feed(theirs[next_theirs++].wire);
            rc = step();
            if (rc == 1) {
                break;
            }
            ASSERT_EQ(2, rc) << errors();
            check_written("handshake");
        }
        ASSERT_EQ(1, rc) << errors();
        handshake_done_ = true;
        check_written("the server's ticket");
        // The client's data, then ours.
        while (next_theirs < theirs.size() && theirs[next_theirs].kind == "application_data") {
            const Record &r = theirs[next_theirs++];
            feed(r.wire);
            Bytes got(r.payload.size() + 16);
            const int n = SSL_read(s_, got.data(), int(got.size()));
            ASSERT_EQ(int(r.payload.size()), n) << errors();
            got.resize(size_t(n));
            EXPECT_EQ(hex(r.payload), hex(got));
            ASSERT_LT(next_ours, ours.size());
            ASSERT_EQ("application_data", ours[next_ours].kind);
            const Bytes &data = ours[next_ours].payload;
            ASSERT_EQ(int(data.size()), SSL_write(s_, data.data(), int(data.size()))) << errors();
            check_written("the server's application data");
        }
        // The client closes first; the server answers.
        ASSERT_LT(next_theirs, theirs.size());
        ASSERT_EQ("alert", theirs[next_theirs].kind);
        feed(theirs[next_theirs++].wire);
        Bytes none(16);
        EXPECT_EQ(0, SSL_read(s_, none.data(), int(none.size()))) << errors();
        EXPECT_EQ(1, SSL_shutdown(s_)) << errors();
        check_written("close");
        EXPECT_EQ(next_ours, ours.size());
        EXPECT_EQ(next_theirs, theirs.size());
    }

    // The trace's handshake messages of both sides, in order, up to the
    // side's CertificateVerify: what that CertificateVerify signs.
    Bytes transcript_before_verify(const std::string &side) {
        Bytes out;
        const std::string pre = "construct a ", post = " handshake message";
        for (const TraceStep &s : *steps_) {
            if (s.title.rfind(pre, 0) != 0) {
                continue;
            }
            const std::string type = s.title.substr(pre.size(), s.title.size() - pre.size() - post.size());
            if (s.side == side && type == "CertificateVerify") {
                return out;
            }
            if (s.has(type)) {
                out.insert(out.end(), s.fields.at(type).begin(), s.fields.at(type).end());
            }
        }
        ADD_FAILURE() << "no CertificateVerify of the " << side;
        return out;
    }

    // The certificate a Certificate message of the trace carries.
    static X509 *certificate_of(const Bytes &msg) {
        if (msg.size() <= 11) {
            return nullptr;
        }
        const unsigned char *p = msg.data() + 11;
        return d2i_X509(nullptr, &p, long(msg.size() - 11));
    }

    // Signs as the side with a stand-in credential (see above).
    void use_stand_in(const std::string &side) {
        hook_.side = side;
        hook_.stand_in = cert_;
        trace_cert_ = certificate_of(value(side, "construct a Certificate", "Certificate"));
        ASSERT_NE(trace_cert_, nullptr);
        hook_.trace_cert = trace_cert_;
        hook_.transcript = transcript_before_verify(side);
    }

    // What the connection wrote since the last call.
    Bytes written() {
        Bytes out(BIO_pending_bytes(wbio_));
        if (!out.empty()) {
            EXPECT_EQ(int(out.size()), BIO_read(wbio_, out.data(), int(out.size())));
        }
        return out;
    }
    void feed(const Bytes &b) { ASSERT_EQ(int(b.size()), BIO_write(rbio_, b.data(), int(b.size()))); }

    // Runs the handshake once; 1 when it completed, else the classified
    // result (2 for want-read).
    int step() {
        const int rc = SSL_do_handshake(s_);
        return rc == 1 ? 1 : SSL_classify_result(s_, rc) == 2 ? 2 : -SSL_classify_result(s_, rc);
    }

    std::string errors() {
        std::string out;
        uint32_t c;
        const char *file = nullptr;
        int line = 0;
        while ((c = ERR_take_oldest_full(&file, &line, nullptr, nullptr, nullptr)) != 0) {
            out += " lib " + std::to_string(ERR_CODE_LIB(c)) + " reason " + std::to_string(ERR_CODE_REASON(c)) +
                   " at " + (file != nullptr ? file : "?") + ":" + std::to_string(line);
        }
        return out;
    }

    // The key-log line of the label, its secret in hex.
    std::string logged(const std::string &label) {
        for (const std::string &l : kex_test::log_lines()) {
            if (l.rfind(label + " ", 0) == 0) {
                return l.substr(l.rfind(' ') + 1);
            }
        }
        return "(not logged)";
    }

    // Plays the client through the trace: each record it writes is the
    // trace's next client record; the server's records are fed as the
    // trace gives them, until the close_notify alerts.
    void play_client() {
        std::vector<Record> theirs, ours;
        for (const Record &r : records_) {
            (r.side == "client" ? ours : theirs).push_back(r);
        }
        size_t next_ours = 0, next_theirs = 0;
        // What the client wrote must be the trace's next records.  With a
        // certificate the client's encrypted flight may be cut into records
        // other than the trace's (one per message here): opened with the
        // trace's keys, its records must hold the trace's messages.
        const bool cut_flight = hook_.stand_in != nullptr;
        uint64_t flight_seq = 0;
        auto check_written = [&](const char *when) {
            Bytes w = written();
            while (!w.empty()) {
                ASSERT_LT(next_ours, ours.size()) << when << ": a record beyond the trace's: " << hex(w);
                const Record &want = ours[next_ours++];
                if (cut_flight && want.kind == "handshake" && want.wire[0] == 23) {
                    const Bytes key = value("server", "derive read traffic keys for handshake data", "key expanded");
                    const Bytes iv = value("server", "derive read traffic keys for handshake data", "iv expanded");
                    Bytes plain;
                    size_t at = 0;
                    while (plain.size() < want.payload.size() && at + 5 <= w.size() && w[at] == 23) {
                        const size_t len = 5 + size_t((w[at + 3] << 8) | w[at + 4]);
                        ASSERT_LE(at + len, w.size()) << when << ": a record cut short";
                        const Bytes inner = open_record(key, iv, flight_seq++, w.data() + at, len);
                        ASSERT_FALSE(inner.empty()) << when << ": record " << flight_seq - 1 << " does not open";
                        plain.insert(plain.end(), inner.begin(), inner.end());
                        at += len;
                    }
                    EXPECT_EQ(hex(want.payload), hex(plain)) << when << ": the encrypted flight";
                    w.erase(w.begin(), w.begin() + long(at));
                    continue;
                }
                const size_t n = std::min(w.size(), want.wire.size());
                EXPECT_EQ(hex(want.wire), hex(Bytes(w.begin(), w.begin() + long(n))))
                    << when << ": " << want.kind << " record " << next_ours - 1;
                w.erase(w.begin(), w.begin() + long(n));
            }
        };
        // The handshake: write, then feed the server's records until the
        // client writes again or completes.
        int rc = step();
        for (int guard = 0; guard < 16 && rc != 1; ++guard) {
            ASSERT_EQ(2, rc) << errors();
            check_written("handshake");
            ASSERT_LT(next_theirs, theirs.size());
            feed(theirs[next_theirs++].wire);
            rc = step();
        }
        ASSERT_EQ(1, rc) << errors();
        EXPECT_EQ(1, SSL_is_handshake_done(s_)) << SSL_state_text(s_) << errors();
        EXPECT_EQ(0, kvrl_statem_has_failed(ssl_test::conn(s_))) << "after the handshake";
        check_written("the client's last flight");
        client_random_ = Bytes(32);
        SSL_copy_client_random(s_, client_random_.data(), 32);

        // After the handshake: the ticket and the server's data, then ours.
        while (next_theirs < theirs.size() && theirs[next_theirs].kind != "alert") {
            const Record &r = theirs[next_theirs++];
            feed(r.wire);
            if (r.kind == "application_data") {
                // The client's data record comes first in the trace.
                ASSERT_LT(next_ours, ours.size());
                ASSERT_EQ("application_data", ours[next_ours].kind);
                const Bytes &data = ours[next_ours].payload;
                ASSERT_EQ(int(data.size()), SSL_write(s_, data.data(), int(data.size()))) << errors();
                EXPECT_EQ(hex(ours[next_ours].wire), hex(written())) << "the client's application data";
                ++next_ours;
                Bytes got(r.payload.size() + 16);
                const int n = SSL_read(s_, got.data(), int(got.size()));
                ASSERT_EQ(int(r.payload.size()), n) << errors();
                got.resize(size_t(n));
                EXPECT_EQ(hex(r.payload), hex(got));
            }
        }
        // The client closes first, then reads the server's close_notify.
        ASSERT_LT(next_ours, ours.size());
        ASSERT_EQ("alert", ours[next_ours].kind);
        EXPECT_EQ(0, SSL_shutdown(s_)) << errors();
        check_written("close");
        ASSERT_LT(next_theirs, theirs.size());
        feed(theirs[next_theirs++].wire);
        EXPECT_EQ(1, SSL_shutdown(s_)) << errors();
        EXPECT_EQ(next_ours, ours.size());
        EXPECT_EQ(next_theirs, theirs.size());
    }

    // Every secret the trace derives, as the connection logged it.
    void check_secrets() {
        const std::pair<const char *, const char *> rows[] = {
            {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "derive secret \"tls13 c hs traffic\""},
            {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "derive secret \"tls13 s hs traffic\""},
            {"CLIENT_TRAFFIC_SECRET_0", "derive secret \"tls13 c ap traffic\""},
            {"SERVER_TRAFFIC_SECRET_0", "derive secret \"tls13 s ap traffic\""},
            {"EXPORTER_SECRET", "derive secret \"tls13 exp master\""},
        };
        for (const auto &[label, title] : rows) {
            EXPECT_EQ(hex(value("server", title, "expanded")), logged(label)) << label;
        }
    }

    Trace trace_;
    const std::vector<TraceStep> *steps_ = nullptr;
    std::vector<Record> records_;
    KVRL_LIB_CTX *libctx_ = nullptr;
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    BIO *rbio_ = nullptr;
    BIO *wbio_ = nullptr;
    MessageHook hook_;
    Bytes client_random_;
    X509 *cert_ = nullptr;
    X509 *trace_cert_ = nullptr;
    EVP_PKEY *key_ = nullptr;
    bool handshake_done_ = false;
};

// The random of the trace's first ClientHello.
Bytes random_of(const Bytes &client_hello) { return Bytes(client_hello.begin() + 6, client_hello.begin() + 38); }

// The client's generators: the public one serves the hello random (and the
// compatibility-mode session id), the private one the key shares.
struct ClientCase {
    const char *name;
    int section;
    const char *groups;
    bool compat;
};
constexpr ClientCase kClientCases[] = {
    {"SimpleOneRtt", 3, "x25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", false},
    {"HelloRetryRequest", 5, "x25519:P-256:P-384", false},
    {"CompatibilityMode", 7, "x25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", true},
};

class ClientReplay : public TraceReplay, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(ClientReplay, WritesTheTracesRecordsAndDerivesItsSecrets) {
    const ClientCase &c = GetParam();
    load(c.section);
    const Bytes hello = value("client", "construct a ClientHello", "ClientHello");
    Bytes pub = random_of(hello);
    if (c.compat) {
        pub.insert(pub.end(), hello.begin() + 39, hello.begin() + 39 + hello[38]);
    }
    Bytes priv = value("client", "create an ephemeral x25519 key pair", "private key");
    if (kex_test::find_step(*steps_, "client", "create an ephemeral P-256 key pair", "private key") != nullptr) {
        const Bytes p256 = p256_draw_for(value("client", "create an ephemeral P-256 key pair", "private key"));
        priv.insert(priv.end(), p256.begin(), p256.end());
    }
    make_client(c.groups, c.compat, pub, priv);
    play_client();
    if (HasFatalFailure()) {
        return;
    }
    check_secrets();
}

INSTANTIATE_TEST_SUITE_P(Traces, ClientReplay, ::testing::ValuesIn(kClientCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The server's generators: the public one serves the hello random and the
// salt of its CertificateVerify, the private one its key share.
struct ServerCase {
    const char *name;
    int section;
    const char *groups;
    bool compat;
};
constexpr ServerCase kServerCases[] = {
    {"SimpleOneRtt", 3, "x25519:P-256:P-384", false},
    {"HelloRetryRequest", 5, "P-256", false},
    {"CompatibilityMode", 7, "x25519:P-256:P-384", true},
};

class ServerReplay : public TraceReplay, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerReplay, WritesTheTracesRecordsAndDerivesItsSecrets) {
    const ServerCase &c = GetParam();
    load(c.section);
    load_credentials();
    ASSERT_NE(key_, nullptr);
    const Bytes hello =
        messages_of(*steps_, "server")[retry_request(messages_of(*steps_, "server")[0].second) ? 1 : 0].second;
    Bytes pub(hello.begin() + 6, hello.begin() + 38);
    if (c.section == 5) {
        // A random is drawn for the HelloRetryRequest too (which carries the
        // fixed one), then the ServerHello's.
        pub.insert(pub.end(), hello.begin() + 6, hello.begin() + 38);
    }
    const Bytes cv = value("server", "construct a CertificateVerify", "CertificateVerify");
    const Bytes salt = pss_salt(Bytes(cv.begin() + 8, cv.end()));
    pub.insert(pub.end(), salt.begin(), salt.end());
    Bytes priv;
    if (kex_test::find_step(*steps_, "server", "create an ephemeral P-256 key pair", "private key") != nullptr) {
        priv = p256_draw_for(value("server", "create an ephemeral P-256 key pair", "private key"));
    } else {
        priv = value("server", "create an ephemeral x25519 key pair", "private key");
    }
    make_server(c.groups, c.compat, pub, priv);
    play_server();
    if (HasFatalFailure()) {
        return;
    }
    check_secrets();
}

INSTANTIATE_TEST_SUITE_P(Traces, ServerReplay, ::testing::ValuesIn(kServerCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The client-authentication trace: the server asks for a certificate, the
// client answers with an RSA one; neither private key is given, so each
// side signs with a stand-in and the hook sends the trace's Certificate and
// CertificateVerify in place of its own (see above).
constexpr int kClientAuthSection = 6;

int accept_certificate(int, X509_STORE_CTX *) {
    // The trace's client certificate is self-signed and has expired; what
    // the server must prove here is the client's CertificateVerify, which
    // the handshake checks whatever the chain's verdict.
    return 1;
}

TEST_F(TraceReplay, ClientAuthenticationClientWritesTheTracesRecords) {
    load(kClientAuthSection);
    const Bytes hello = value("client", "construct a ClientHello", "ClientHello");
    // The hello random, then the salt of the client's RSA-PSS signature
    // (any: the signature the trace's server reads is the trace's).
    Bytes pub = random_of(hello);
    pub.resize(pub.size() + 64, 0x5a);
    // The key share, then what the RSA key's blinding draws.
    Bytes priv = value("client", "create an ephemeral x25519 key pair", "private key");
    priv.resize(priv.size() + 256, 0x5a);
    make_client("x25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192", false, pub, priv);
    // The stand-in: the RSA certificate and key of the other traces.
    const TraceStep *rsa = kex_test::find_step(trace_.section(3), "server", "construct a Certificate", "Certificate");
    ASSERT_NE(rsa, nullptr);
    cert_ = certificate_of(rsa->fields.at("Certificate"));
    ASSERT_NE(cert_, nullptr);
    const unsigned char *k = k_server_key;
    key_ = d2i_PrivateKey_ex(EVP_PKEY_RSA, nullptr, &k, long(k_server_key_len), libctx_, nullptr);
    ASSERT_NE(key_, nullptr);
    kvrl::ssl::own_cert(ssl_test::conn(s_))->security_level = 0;
    ASSERT_EQ(1, SSL_use_certificate(s_, cert_)) << errors();
    ASSERT_EQ(1, SSL_use_PrivateKey(s_, key_)) << errors();
    use_stand_in("client");
    play_client();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(hook_.next, hook_.expected.size()) << "the client wrote fewer messages than the trace's";
    check_secrets();
}

TEST_F(TraceReplay, ClientAuthenticationServerWritesTheTracesRecords) {
    load(kClientAuthSection);
    // The stand-in: a P-256 certificate and its key.
    BIO *cb = BIO_new_file(kvrl_test::vector_path("pkcs7/p256.pem").c_str(), "r");
    BIO *kb = BIO_new_file(kvrl_test::vector_path("pkcs7/p256.key").c_str(), "r");
    cert_ = cb != nullptr ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    key_ = kb != nullptr ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cb);
    BIO_free(kb);
    ASSERT_NE(cert_, nullptr);
    ASSERT_NE(key_, nullptr);
    const std::vector<std::pair<std::string, Bytes>> sent = messages_of(*steps_, "server");
    ASSERT_FALSE(sent.empty());
    const Bytes pub(sent[0].second.begin() + 6, sent[0].second.begin() + 38);
    const Bytes priv = value("server", "create an ephemeral x25519 key pair", "private key");
    make_server("x25519:P-256:P-384", false, pub, priv);
    if (HasFatalFailure()) {
        return;
    }
    SSL_set_peer_verify(s_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_certificate);
    use_stand_in("server");
    play_server();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(hook_.next, hook_.expected.size()) << "the server wrote fewer messages than the trace's";
    // The client's certificate is the trace's, proved by its signature.
    X509 *client = certificate_of(value("client", "construct a Certificate", "Certificate"));
    ASSERT_NE(client, nullptr);
    EXPECT_NE(SSL_get0_peer_cert(s_), nullptr);
    EXPECT_EQ(0, SSL_get0_peer_cert(s_) != nullptr ? X509_compare(SSL_get0_peer_cert(s_), client) : 1);
    X509_free(client);
    check_secrets();
}

// ---- The resumed 0-RTT handshake ----
//
// The trace's second connection resumes the first one's session with the
// ticket the simple 1-RTT server sent, and sends early data.  Our client
// keeps the session its replay of the simple 1-RTT handshake read from that
// NewSessionTicket, and offers it with the trace's random and key share.
//
// Two things of its ClientHello cannot be the trace's byte for byte:
// - the obfuscated ticket age: the trace's client counted 5 ms, and ours
//   counts whole seconds less one (no age at all here), so it sends the
//   ticket's age_add as it stands, 5 below the trace's;
// - the binder: it covers our ClientHello, which is the trace's without
//   record_size_limit and padding, in our extension order.  The hook checks
//   that it is the HMAC of our ClientHello's hash under the trace's binder
//   finished key, i.e. that our client derived the trace's early secret and
//   binder key from the ticket, and sends the trace's ClientHello as for
//   the other traces.
// Every record after it (the early data, EndOfEarlyData, Finished and the
// application data) must be the trace's.
//
// The server role: the trace's ticket was sealed by another server, and our
// server takes a ticket only by opening it or, with stateful tickets, as one
// of its 32-byte session ids.  So the server's replay opens the trace's
// ticket as a stateless one, keyed by the application's ticket-key
// callback with a stand-in MAC and cipher from a test provider: the MAC
// gives the trace server's tag for exactly the bytes that server covered,
// and the cipher opens exactly the sealed part, to the session our client
// read from the trace's ticket.
constexpr int kSimpleSection = 3;
constexpr int kResumedSection = 4;
constexpr const char *kClientGroups = "x25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

class EarlyDataReplay : public TraceReplay {
  protected:
    void TearDown() override {
        SSL_SESSION_release(session_);
        TraceReplay::TearDown();
        SSL_CTX_release(first_ctx_);
        KVRL_LIB_CTX_free(first_libctx_);
    }

    // The trace's client generator bytes of a section: the hello random,
    // then the x25519 key share.
    std::pair<Bytes, Bytes> client_draws() {
        return {random_of(value("client", "construct a ClientHello", "ClientHello")),
                value("client", "create an ephemeral x25519 key pair", "private key")};
    }

    // Replays the simple 1-RTT handshake as the client and keeps the session
    // it read from the server's NewSessionTicket.
    void first_connection() {
        load(kSimpleSection);
        const auto [pub, priv] = client_draws();
        make_client(kClientGroups, false, pub, priv);
        play_client();
        ASSERT_FALSE(HasFailure()) << "the simple 1-RTT replay";
        session_ = SSL_acquire_session(s_);
        ASSERT_NE(session_, nullptr);
        SSL_release(s_);
        s_ = nullptr;
        for (const std::string &f : hook_.faults) {
            ADD_FAILURE() << "the simple 1-RTT replay: " << f;
        }
        hook_ = MessageHook{};
    }

    // The session must carry what the ticket gave.
    void check_session() {
        const TraceStep *st = kex_test::find_step(trace_.section(kSimpleSection), "server",
                                                  "construct a NewSessionTicket", "NewSessionTicket");
        ASSERT_NE(st, nullptr);
        const Bytes &ticket_msg = st->fields.at("NewSessionTicket");
        ASSERT_GT(ticket_msg.size(), 15u);
        const size_t nonce_len = ticket_msg[12];
        const size_t at = 13 + nonce_len;
        const Bytes ticket(ticket_msg.begin() + long(at + 2),
                           ticket_msg.begin() + long(at + 2 + ((ticket_msg[at] << 8) | ticket_msg[at + 1])));
        const unsigned char *tick = nullptr;
        size_t tick_len = 0;
        SSL_SESSION_read_ticket(session_, &tick, &tick_len);
        EXPECT_EQ(hex(ticket), hex(tick, tick_len));
        EXPECT_EQ(uint32_t(ticket_msg[4] << 24 | ticket_msg[5] << 16 | ticket_msg[6] << 8 | ticket_msg[7]),
                  SSL_SESSION_read_ticket_lifetime_hint(session_));
        // The ticket's early_data extension: its limit.
        EXPECT_EQ(uint32_t(ticket_msg[ticket_msg.size() - 4] << 24 | ticket_msg[ticket_msg.size() - 3] << 16 |
                           ticket_msg[ticket_msg.size() - 2] << 8 | ticket_msg[ticket_msg.size() - 1]),
                  SSL_SESSION_read_max_early_data(session_));
        EXPECT_EQ(uint32_t(ticket_msg[8] << 24 | ticket_msg[9] << 16 | ticket_msg[10] << 8 | ticket_msg[11]),
                  session_->tlsext_tick_age_add);
        ticket_age_add_ = session_->tlsext_tick_age_add;
    }

    // What the connection wrote, as the trace's records of the indices.
    void expect_records(const std::vector<Record> &ours, std::initializer_list<size_t> which, const char *when) {
        Bytes w = written();
        for (const size_t i : which) {
            ASSERT_LT(i, ours.size());
            const size_t n = std::min(w.size(), ours[i].wire.size());
            EXPECT_EQ(hex(ours[i].wire), hex(Bytes(w.begin(), w.begin() + long(n))))
                << when << ": " << ours[i].kind << " record " << i;
            w.erase(w.begin(), w.begin() + long(n));
        }
        EXPECT_EQ("", hex(w)) << when << ": records beyond the trace's";
    }

    // A TLS 1.3 secret the connection holds, in hex.
    std::string held(kvrl::ssl::Tls13Secret which) {
        const unsigned char *p = kvrl::ssl::tls13_secret(ssl_test::conn(s_), which);
        return hex(p, 32);
    }

    // Our server, as the one that issued the ticket: the first connection's
    // context stays until the end (its session refers to it), and the
    // server's is made anew.
    void server_after_first_connection() {
        first_ctx_ = ctx_;
        first_libctx_ = libctx_;
        ctx_ = nullptr;
        libctx_ = nullptr;
    }

    SSL_SESSION *session_ = nullptr;
    uint32_t ticket_age_add_ = 0;
    SSL_CTX *first_ctx_ = nullptr;
    KVRL_LIB_CTX *first_libctx_ = nullptr;
};

// The test look-up of the server role: the session the trace's ticket
// stands for, found by the ticket's bytes.
// ---- The trace's ticket, opened by stand-ins ----

// The ticket as our server's opening cuts it: key name and IV, the sealed
// part, the tag; and the DER of the session it stands for.
struct ForeignTicket {
    // The stand-in cipher takes no IV and the stand-in MAC's tag is 16
    // bytes: the sealed part then holds the session.
    static constexpr size_t kIvLen = 0;
    static constexpr size_t kTagLen = 16;
    Bytes ticket, session_der;
    int opened = 0;  // ticket-key callback calls for opening
    Bytes covered() const { return Bytes(ticket.begin(), ticket.end() - long(kTagLen)); }
    Bytes tag() const { return Bytes(ticket.end() - long(kTagLen), ticket.end()); }
    Bytes sealed() const { return Bytes(ticket.begin() + 16 + long(kIvLen), ticket.end() - long(kTagLen)); }
};
ForeignTicket *g_foreign = nullptr;

// The MAC: the trace's tag for exactly the bytes it covers, another for
// anything else.
struct TagState {
    Bytes in;
};
void *tag_newctx(void *) { return new TagState; }
void tag_freectx(void *t) { delete static_cast<TagState *>(t); }
int tag_set_ctx_params(void *, const KVRL_PARAM[]) { return 1; }
int tag_init(void *t, const unsigned char *, size_t, const KVRL_PARAM[]) {
    static_cast<TagState *>(t)->in.clear();
    return 1;
}
int tag_update(void *t, const unsigned char *in, size_t n) {
    auto *st = static_cast<TagState *>(t);
    st->in.insert(st->in.end(), in, in + n);
    return 1;
}
int tag_final(void *t, unsigned char *out, size_t *outl, size_t outsize) {
    Bytes tag = g_foreign->tag();
    if (static_cast<TagState *>(t)->in != g_foreign->covered()) {
        tag[0] ^= 0xFF;
    }
    if (outsize < tag.size()) {
        return 0;
    }
    std::memcpy(out, tag.data(), tag.size());
    *outl = tag.size();
    return 1;
}
int tag_get_ctx_params(void *, KVRL_PARAM params[]) {
    KVRL_PARAM *p = KVRL_PARAM_find(params, "size");
    return p == nullptr || KVRL_PARAM_set_size_t(p, ForeignTicket::kTagLen);
}
const auto kTagFns = kvrl_test::fns(
    kvrl_test::fn(KVRL_FUNC_MAC_NEWCTX, &tag_newctx), kvrl_test::fn(KVRL_FUNC_MAC_FREECTX, &tag_freectx),
    kvrl_test::fn(KVRL_FUNC_MAC_INIT, &tag_init), kvrl_test::fn(KVRL_FUNC_MAC_UPDATE, &tag_update),
    kvrl_test::fn(KVRL_FUNC_MAC_FINAL, &tag_final), kvrl_test::fn(KVRL_FUNC_MAC_GET_CTX_PARAMS, &tag_get_ctx_params),
    kvrl_test::fn(KVRL_FUNC_MAC_SET_CTX_PARAMS, &tag_set_ctx_params));
const auto kTagAlgs =
    kvrl_test::algorithms(KVRL_ALGORITHM{"TRACE-TICKET-TAG", "provider=trace-ticket", kTagFns.data(), nullptr});

// The cipher: opens exactly the trace's sealed part, to the session; any
// other input to bytes that are no session.
void *seal_newctx(void *) { return new int(0); }
void seal_freectx(void *c) { delete static_cast<int *>(c); }
int seal_init(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM[]) { return 1; }
int seal_update(void *, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    const Bytes &der = g_foreign->session_der;
    if (Bytes(in, in + inl) == g_foreign->sealed() && outsize >= der.size()) {
        std::memcpy(out, der.data(), der.size());
        *outl = der.size();
        return 1;
    }
    if (outsize < inl) {
        return 0;
    }
    std::memset(out, 0, inl);
    *outl = inl;
    return 1;
}
int seal_final(void *, unsigned char *, size_t *outl, size_t) {
    *outl = 0;
    return 1;
}
int seal_params(KVRL_PARAM params[]) {
    for (KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        int ok = 1;
        if (std::strcmp(p->key, "blocksize") == 0) {
            ok = KVRL_PARAM_set_size_t(p, 1);
        } else if (std::strcmp(p->key, "keylen") == 0) {
            ok = KVRL_PARAM_set_size_t(p, 32);
        } else if (std::strcmp(p->key, "ivlen") == 0) {
            ok = KVRL_PARAM_set_size_t(p, ForeignTicket::kIvLen);
        } else if (std::strcmp(p->key, "mode") == 0) {
            ok = KVRL_PARAM_set_uint(p, 0);
        }
        if (ok == 0) {
            return 0;
        }
    }
    return 1;
}
int seal_get_ctx_params(void *, KVRL_PARAM params[]) { return seal_params(params); }
const auto kSealFns = kvrl_test::fns(
    kvrl_test::fn(KVRL_FUNC_CIPHER_NEWCTX, &seal_newctx), kvrl_test::fn(KVRL_FUNC_CIPHER_FREECTX, &seal_freectx),
    kvrl_test::fn(KVRL_FUNC_CIPHER_ENCRYPT_INIT, &seal_init), kvrl_test::fn(KVRL_FUNC_CIPHER_DECRYPT_INIT, &seal_init),
    kvrl_test::fn(KVRL_FUNC_CIPHER_UPDATE, &seal_update), kvrl_test::fn(KVRL_FUNC_CIPHER_FINAL, &seal_final),
    kvrl_test::fn(KVRL_FUNC_CIPHER_GET_PARAMS, &seal_params),
    kvrl_test::fn(KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &seal_get_ctx_params));
const auto kSealAlgs =
    kvrl_test::algorithms(KVRL_ALGORITHM{"TRACE-TICKET-SEAL", "provider=trace-ticket", kSealFns.data(), nullptr});

kvrl_test::TestProvider kTraceTicket{"trace-ticket",
                                     {{KVRL_OP_MAC, kTagAlgs.data()}, {KVRL_OP_CIPHER, kSealAlgs.data()}}};

// The application's ticket-key callback: the trace's key name gets the
// stand-ins.
int trace_ticket_keys(SSL *s, unsigned char name[16], unsigned char *iv, EVP_CIPHER_CTX *cctx, EVP_MAC_CTX *mctx,
                      int enc) {
    if (enc != 0 || !std::equal(name, name + 16, g_foreign->ticket.begin())) {
        return 0;
    }
    ++g_foreign->opened;
    static const unsigned char kKey[32] = {};
    EVP_CIPHER *seal = EVP_CIPHER_fetch(SSL_get_context(s)->libctx, "TRACE-TICKET-SEAL", nullptr);
    const int ok = seal != nullptr && EVP_DecryptInit_ex(cctx, seal, nullptr, kKey, iv) > 0 &&
                   EVP_MAC_init(mctx, kKey, sizeof kKey, nullptr) > 0;
    EVP_CIPHER_free(seal);
    return ok ? 1 : -1;
}

TEST_F(EarlyDataReplay, ClientResumesWithTheTracesTicketAndWritesItsRecords) {
    first_connection();
    if (HasFatalFailure()) {
        return;
    }
    load(kResumedSection);
    check_session();
    // The ticket's PSK, from the first connection's resumption secret and
    // the ticket's nonce, is what the resumed handshake extracts from.
    Bytes psk(64);
    psk.resize(SSL_SESSION_copy_master_key(session_, psk.data(), psk.size()));
    EXPECT_EQ(hex(value("client", "extract secret \"early\"", "IKM")), hex(psk));

    const auto [pub, priv] = client_draws();
    client_connection(kClientGroups, false, pub, priv);
    ASSERT_FALSE(HasFatalFailure());
    // The session is offered as just received: no age.
    const int64_t now = int64_t(kvrl_time_now() / kvrl::ssl::ns_per_second);
    ASSERT_EQ(now, SSL_SESSION_store_time(session_, now));
    ASSERT_EQ(1, SSL_install_session(s_, session_));
    // The trace sends the ClientHello with its binder; the trace's message
    // step gives it up to the binders.
    std::vector<Record> ours, theirs;
    for (const Record &r : records_) {
        (r.side == "client" ? ours : theirs).push_back(r);
    }
    ASSERT_EQ(6u, ours.size());
    ASSERT_EQ(4u, theirs.size());
    ASSERT_FALSE(hook_.expected.empty());
    hook_.expected[0].second = ours[0].payload;
    hook_.binder_key = value("client", "calculate PSK binder", "expanded");
    hook_.obfuscated_age = ticket_age_add_;
    // The trace's client counted 5 ms: that, and only that, is what our
    // whole-second count leaves out.
    const auto exts = extensions_of(ours[0].payload);
    PskOffer trace_offer;
    ASSERT_TRUE(!exts.empty() && exts.back().first == 41 && parse_psk(exts.back().second, trace_offer));
    ASSERT_EQ(1u, trace_offer.identities.size());
    EXPECT_EQ(5u, trace_offer.identities[0].second - ticket_age_add_);

    // The ClientHello and the early data go out at once.
    const Bytes &early = ours[1].payload;
    size_t n = 0;
    ASSERT_EQ(1, SSL_write_early_data(s_, early.data(), early.size(), &n)) << errors();
    EXPECT_EQ(early.size(), n);
    expect_records(ours, {0, 1}, "the first flight");
    EXPECT_EQ(hex(value("client", "extract secret \"early\"", "secret")), held(kvrl::ssl::ts_early));

    // The server's hello and its encrypted flight: our EndOfEarlyData and
    // Finished follow.
    feed(theirs[0].wire);
    feed(theirs[1].wire);
    int rc = 2;
    for (int guard = 0; guard < 4 && rc == 2; ++guard) {
        rc = step();
    }
    ASSERT_EQ(1, rc) << errors();
    EXPECT_EQ(1, SSL_session_was_reused(s_));
    EXPECT_EQ(EARLY_OUTCOME_ACCEPTED, ssl_test::conn(s_)->early_data_outcome);
    expect_records(ours, {2, 3}, "the client's last flight");
    EXPECT_EQ(hook_.next, hook_.expected.size()) << "the client wrote fewer messages than the trace's";

    // The application data both ways, then the close.
    ASSERT_EQ(int(ours[4].payload.size()), SSL_write(s_, ours[4].payload.data(), int(ours[4].payload.size())));
    expect_records(ours, {4}, "the client's application data");
    feed(theirs[2].wire);
    Bytes got(theirs[2].payload.size() + 16);
    ASSERT_EQ(int(theirs[2].payload.size()), SSL_read(s_, got.data(), int(got.size()))) << errors();
    got.resize(theirs[2].payload.size());
    EXPECT_EQ(hex(theirs[2].payload), hex(got));
    EXPECT_EQ(0, SSL_shutdown(s_)) << errors();
    expect_records(ours, {5}, "close");
    feed(theirs[3].wire);
    EXPECT_EQ(1, SSL_shutdown(s_)) << errors();

    check_secrets();
    for (const auto &[label, title] : {std::pair{"CLIENT_EARLY_TRAFFIC_SECRET", "derive secret \"tls13 c e traffic\""},
                                       std::pair{"EARLY_EXPORTER_SECRET", "derive secret \"tls13 e exp master\""}}) {
        EXPECT_EQ(hex(value("client", title, "expanded")), logged(label)) << label;
    }
    EXPECT_EQ(hex(value("server", "extract secret \"handshake\"", "secret")), held(kvrl::ssl::ts_handshake));
    EXPECT_EQ(hex(value("server", "extract secret \"master\"", "secret")), held(kvrl::ssl::ts_master));
    EXPECT_EQ(hex(value("client", "derive secret \"tls13 res master\"", "expanded")),
              held(kvrl::ssl::ts_resumption_master));
}

// Our server fed the trace's ClientHello and early data, the trace's ticket
// opening (through the application's ticket-key callback and the
// stand-ins) to the session our client read from it: it must accept the
// binder and the early data and write the trace's ServerHello record; its encrypted flight, cut into a record per
// message, must hold the trace's EncryptedExtensions and Finished under the trace's keys; every record after it must be
// the trace's.
TEST_F(EarlyDataReplay, ServerAcceptsTheTracesTicketAndEarlyData) {
    first_connection();
    if (HasFatalFailure()) {
        return;
    }
    load_credentials();
    ASSERT_NE(key_, nullptr);
    server_after_first_connection();
    load(kResumedSection);
    check_session();
    const Bytes hello = messages_of(*steps_, "server").at(0).second;
    make_server("x25519:P-256:P-384", false, Bytes(hello.begin() + 6, hello.begin() + 38),
                value("server", "create an ephemeral x25519 key pair", "private key"));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(1, SSL_set_early_data_limit(s_, SSL_SESSION_read_max_early_data(session_)));
    const int64_t now = int64_t(kvrl_time_now() / kvrl::ssl::ns_per_second);
    ASSERT_EQ(now, SSL_SESSION_store_time(session_, now));
    const unsigned char *tick = nullptr;
    size_t tick_len = 0;
    SSL_SESSION_read_ticket(session_, &tick, &tick_len);
    ForeignTicket foreign;
    foreign.ticket = Bytes(tick, tick + tick_len);
    ASSERT_GT(foreign.ticket.size(), 16 + ForeignTicket::kIvLen + ForeignTicket::kTagLen);
    {
        // What the ticket stands for: the session without the ticket and
        // the server's certificate (which a resumption does not look at),
        // for the ticket's sealed part to hold it.
        SSL_SESSION *bare = kvrl::ssl::ssl_session_copy(session_, false);
        ASSERT_NE(bare, nullptr);
        kvrl::ssl::ssl_session_install_peer(bare, nullptr, nullptr, bare->verify_result);
        const int n = ssl_session_encode_der(bare, nullptr);
        ASSERT_GT(n, 0);
        foreign.session_der.resize(size_t(n));
        unsigned char *p = foreign.session_der.data();
        ASSERT_EQ(n, ssl_session_encode_der(bare, &p));
        SSL_SESSION_release(bare);
    }
    ASSERT_LE(foreign.session_der.size(), foreign.sealed().size());
    g_foreign = &foreign;
    // Stateless tickets are opened where early data is read only without
    // anti-replay (which needs a ticket to be one of our session ids).
    SSL_add_option_bits(s_, SSL_OPTION_NO_ANTI_REPLAY);
    ASSERT_TRUE(kvrl_test::add_builtin<kTraceTicket>(libctx_));
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(libctx_, "trace-ticket");
    ASSERT_NE(prov, nullptr);
    EVP_MAC *tag = EVP_MAC_fetch(libctx_, "TRACE-TICKET-TAG", nullptr);
    ASSERT_NE(tag, nullptr);
    EVP_MAC_free(ctx_->ticket_mac);
    ctx_->ticket_mac = tag;
    ASSERT_EQ(1, SSL_CTX_set_ticket_key_callback(ctx_, trace_ticket_keys));

    std::vector<Record> ours, theirs;
    for (const Record &r : records_) {
        (r.side == "server" ? ours : theirs).push_back(r);
    }
    ASSERT_EQ(4u, ours.size());
    ASSERT_EQ(6u, theirs.size());

    // The ClientHello and the early data: our hello and flight go out and
    // the early data is read.
    feed(theirs[0].wire);
    feed(theirs[1].wire);
    Bytes buf(64);
    size_t n = 0;
    int r = SSL_READ_EARLY_DATA_ERROR;
    for (int guard = 0; guard < 4 && r != SSL_READ_EARLY_DATA_SUCCESS; ++guard) {
        r = SSL_read_early_data(s_, buf.data(), buf.size(), &n);
        ASSERT_NE(SSL_READ_EARLY_DATA_FINISH, r) << "early data refused" << errors();
    }
    ASSERT_EQ(SSL_READ_EARLY_DATA_SUCCESS, r) << errors();
    EXPECT_EQ(1, foreign.opened);
    buf.resize(n);
    EXPECT_EQ(hex(theirs[1].payload), hex(buf));
    EXPECT_EQ(EARLY_OUTCOME_ACCEPTED, ssl_test::conn(s_)->early_data_outcome);
    EXPECT_EQ(hex(value("client", "extract secret \"early\"", "secret")), held(kvrl::ssl::ts_early));
    {
        Bytes w = written();
        ASSERT_GE(w.size(), ours[0].wire.size());
        EXPECT_EQ(hex(ours[0].wire), hex(Bytes(w.begin(), w.begin() + long(ours[0].wire.size()))))
            << "the ServerHello record";
        w.erase(w.begin(), w.begin() + long(ours[0].wire.size()));
        const Bytes key = value("server", "derive write traffic keys for handshake data", "key expanded");
        const Bytes iv = value("server", "derive write traffic keys for handshake data", "iv expanded");
        Bytes plain;
        uint64_t seq = 0;
        size_t at = 0;
        while (at + 5 <= w.size()) {
            const size_t len = 5 + size_t((w[at + 3] << 8) | w[at + 4]);
            ASSERT_LE(at + len, w.size()) << "a record cut short";
            const Bytes inner = open_record(key, iv, seq++, w.data() + at, len);
            ASSERT_FALSE(inner.empty()) << "flight record " << seq - 1 << " does not open";
            plain.insert(plain.end(), inner.begin(), inner.end());
            at += len;
        }
        EXPECT_EQ(hex(ours[1].payload), hex(plain)) << "the encrypted flight";
    }

    // EndOfEarlyData ends the early data; the client's Finished the
    // handshake.
    feed(theirs[2].wire);
    feed(theirs[3].wire);
    r = SSL_read_early_data(s_, buf.data(), buf.size(), &n);
    EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, r) << errors();
    int rc = 2;
    for (int guard = 0; guard < 4 && rc == 2; ++guard) {
        rc = step();
    }
    ASSERT_EQ(1, rc) << errors();
    EXPECT_EQ(1, SSL_session_was_reused(s_));
    EXPECT_EQ(hook_.next, hook_.expected.size()) << "the server wrote fewer messages than the trace's";
    EXPECT_EQ("", hex(written())) << "after the client's Finished";

    // The application data both ways, then the close.
    feed(theirs[4].wire);
    Bytes got(theirs[4].payload.size() + 16);
    ASSERT_EQ(int(theirs[4].payload.size()), SSL_read(s_, got.data(), int(got.size()))) << errors();
    got.resize(theirs[4].payload.size());
    EXPECT_EQ(hex(theirs[4].payload), hex(got));
    ASSERT_EQ(int(ours[2].payload.size()), SSL_write(s_, ours[2].payload.data(), int(ours[2].payload.size())));
    expect_records(ours, {2}, "the server's application data");
    feed(theirs[5].wire);
    Bytes none(16);
    EXPECT_EQ(0, SSL_read(s_, none.data(), int(none.size()))) << errors();
    EXPECT_EQ(1, SSL_shutdown(s_)) << errors();
    expect_records(ours, {3}, "close");

    check_secrets();
    for (const auto &[label, title] : {std::pair{"CLIENT_EARLY_TRAFFIC_SECRET", "derive secret \"tls13 c e traffic\""},
                                       std::pair{"EARLY_EXPORTER_SECRET", "derive secret \"tls13 e exp master\""}}) {
        EXPECT_EQ(hex(value("client", title, "expanded")), logged(label)) << label;
    }
    EXPECT_EQ(hex(value("server", "extract secret \"handshake\"", "secret")), held(kvrl::ssl::ts_handshake));
    EXPECT_EQ(hex(value("server", "extract secret \"master\"", "secret")), held(kvrl::ssl::ts_master));
    EXPECT_EQ(hex(value("client", "derive secret \"tls13 res master\"", "expanded")),
              held(kvrl::ssl::ts_resumption_master));
    g_foreign = nullptr;
    KVRL_PROVIDER_release(prov);
}

}  // namespace
