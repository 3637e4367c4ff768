// TLS 1.0-1.2 key derivation (NIST ACVP's TLS KDF vectors through the
// connection's PRF and master-secret calls, the key block and its halves,
// Finished, exporter), the PSK pre-master layouts, key exchange round trips
// for each group kind, the hello random and the key-log line format.
#include "kex_support.h"

#include "ssl/ech/ech_local.h"

#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include <cstring>
#include <functional>

namespace {

using kex_test::Bytes;
using kex_test::hex;
using kex_test::Installed;
using namespace kvrl::ssl;

// A suite record whose handshake and PRF digest are the digest table's
// index (SHA-256 4, SHA-384 5, MD5-SHA1 9, SHA-512 11), for the PRF
// vectors of hashes no real suite pairs with.
SSL_CIPHER_SUITE prf_suite(uint32_t index) {
    SSL_CIPHER_SUITE c{};
    c.valid = 1;
    c.name = "test-prf";
    c.kx_bits = kvrl::ciph::kKxECDHE;
    c.enc_bits = kvrl::ciph::kEncAES128GCM;
    c.mac_bits = kvrl::ciph::kMacAEAD;
    c.digest_and_flags = index | index << 8;
    return c;
}

uint32_t digest_index(const std::string &acvp) {
    if (acvp == "SHA2-256") {
        return 4;
    }
    if (acvp == "SHA2-384") {
        return 5;
    }
    if (acvp == "SHA2-512") {
        return 11;
    }
    return 9;  // SHA-1 in TLS 1.0/1.1: the MD5 and SHA-1 PRF
}

class Tls12Kdf : public kex_test::KexTest {
  protected:
    void randoms(const Bytes &client, const Bytes &server) {
        ASSERT_EQ(32u, client.size());
        ASSERT_EQ(32u, server.size());
        std::memcpy(sc_->tls_state.client_random, client.data(), 32);
        std::memcpy(sc_->tls_state.server_random, server.data(), 32);
    }
    Bytes key_expansion(const Bytes &master, size_t n) {
        Bytes out(n);
        static const char kLabel[] = "key expansion";
        EXPECT_EQ(1, tls1_PRF(sc_, kLabel, 13, sc_->tls_state.server_random, 32, sc_->tls_state.client_random, 32,
                              nullptr, 0, nullptr, 0, master.data(), master.size(), out.data(), n, 1));
        return out;
    }
};

// kdf-components-tls-1.0: the master secret from the hello randoms, the
// key block from the later randoms, for TLS 1.0/1.1 and 1.2.
TEST_F(Tls12Kdf, AcvpTlsComponents) {
    const kvrl_test::Json v = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/kdf-components-tls-1.0.json"));
    size_t cases = 0;
    for (const kvrl_test::Json &g : v["testGroups"].array()) {
        const bool tls12 = g["tlsVersion"].str() == "v1.2";
        open(tls12 ? m_tls12_generic : m_tls10_generic);
        const SSL_CIPHER_SUITE suite = prf_suite(digest_index(g["hashAlg"].str()));
        use_suite(&suite);
        const size_t kb_len = size_t(g["keyBlockLength"].integer()) / 8;
        for (const kvrl_test::Json &tc : g["tests"].array()) {
            randoms(tc.hex("clientHelloRandom"), tc.hex("serverHelloRandom"));
            const Bytes pms = tc.hex("preMasterSecret");
            Bytes master(48);
            size_t len = 0;
            ASSERT_EQ(1, tls1_derive_master_secret(sc_, master.data(), pms.data(), pms.size(), &len));
            EXPECT_EQ(48u, len);
            EXPECT_EQ(hex(tc.hex("masterSecret")), hex(master)) << tc["tcId"].integer();
            randoms(tc.hex("clientRandom"), tc.hex("serverRandom"));
            EXPECT_EQ(hex(tc.hex("keyBlock")), hex(key_expansion(master, kb_len))) << tc["tcId"].integer();
            ++cases;
        }
        sc_->tls_state.new_suite = nullptr;
        sc_->session->cipher = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
    EXPECT_GT(cases, 0u);
}

// TLS-v1.2-KDF-RFC7627: the extended master secret from the session hash,
// then the key block.  The session hash of a real connection is its
// transcript's: the last case runs through the transcript too.
TEST_F(Tls12Kdf, AcvpExtendedMasterSecret) {
    const kvrl_test::Json v = kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/TLS-v1.2-KDF-RFC7627.json"));
    size_t cases = 0;
    for (const kvrl_test::Json &g : v["testGroups"].array()) {
        open(m_tls12_generic);
        const SSL_CIPHER_SUITE suite = prf_suite(digest_index(g["hashAlg"].str()));
        use_suite(&suite);
        const size_t kb_len = size_t(g["keyBlockLength"].integer()) / 8;
        for (const kvrl_test::Json &tc : g["tests"].array()) {
            randoms(tc.hex("clientRandom"), tc.hex("serverRandom"));
            const Bytes pms = tc.hex("preMasterSecret"), hash = tc.hex("sessionHash");
            Bytes master(48);
            static const char kLabel[] = "extended master secret";
            ASSERT_EQ(1, tls1_PRF(sc_, kLabel, 22, hash.data(), hash.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                  pms.data(), pms.size(), master.data(), 48, 1));
            EXPECT_EQ(hex(tc.hex("masterSecret")), hex(master)) << tc["tcId"].integer();
            EXPECT_EQ(hex(tc.hex("keyBlock")), hex(key_expansion(master, kb_len))) << tc["tcId"].integer();
            ++cases;
        }
        sc_->tls_state.new_suite = nullptr;
        sc_->session->cipher = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
    EXPECT_GT(cases, 0u);
}

// With the session's extended-master-secret flag the master secret comes
// from the transcript hash and the randoms do not enter it.
TEST_F(Tls12Kdf, ExtendedMasterSecretUsesTranscript) {
    open(m_tls12_generic);
    const SSL_CIPHER_SUITE *suite = ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    ASSERT_NE(suite, nullptr);
    use_suite(suite);
    sc_->session->flags |= session_flag_extms;
    const Bytes messages = {1, 0, 0, 2, 0xAA, 0xBB, 2, 0, 0, 1, 0xCC};
    ASSERT_EQ(1, transcript_add(sc_, messages.data(), messages.size()));
    const Bytes pms(48, 0x33);
    Bytes a(48), b(48), hash(32);
    size_t len = 0;
    std::memset(sc_->tls_state.client_random, 1, 32);
    ASSERT_EQ(1, tls1_derive_master_secret(sc_, a.data(), pms.data(), pms.size(), &len));
    std::memset(sc_->tls_state.client_random, 2, 32);
    ASSERT_EQ(1, tls1_derive_master_secret(sc_, b.data(), pms.data(), pms.size(), &len));
    EXPECT_EQ(hex(a), hex(b));
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(messages.data(), messages.size(), hash.data(), &n, EVP_sha256(), nullptr));
    Bytes want(48);
    ASSERT_EQ(1, tls1_PRF(sc_, "extended master secret", 22, hash.data(), 32, nullptr, 0, nullptr, 0, nullptr, 0,
                          pms.data(), pms.size(), want.data(), 48, 1));
    EXPECT_EQ(hex(want), hex(a));
}

// The key block's layout and halves, and the tag length per kind of
// cipher; a second set-up derives nothing new.
TEST_F(Tls12Kdf, KeyBlockAndDirections) {
    const struct {
        const char *suite;
        size_t mac, key, iv, tag;
    } cases[] = {
        {"TLS_RSA_WITH_AES_128_CBC_SHA", 20, 16, 16, 20},
        {"TLS_RSA_WITH_AES_256_CBC_SHA256", 32, 32, 16, 32},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0, 16, 4, 16},
        {"TLS_RSA_WITH_AES_128_CCM_8", 0, 16, 4, 8},
        {"TLS_RSA_WITH_AES_128_CCM", 0, 16, 4, 16},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0, 32, 12, 16},
    };
    for (const auto &c : cases) {
        open(m_tls12_generic);
        const SSL_CIPHER_SUITE *suite = ssl3_cipher_by_standard_name(c.suite);
        ASSERT_NE(suite, nullptr) << c.suite;
        use_suite(suite);
        std::memset(sc_->session->master_key, 0x4D, 48);
        sc_->session->master_key_length = 48;
        std::memset(sc_->tls_state.client_random, 0xC1, 32);
        std::memset(sc_->tls_state.server_random, 0x5E, 32);
        ASSERT_EQ(1, tls1_setup_key_block(sc_)) << c.suite;
        const size_t total = 2 * (c.mac + c.key + c.iv);
        ASSERT_EQ(total, sc_->tls_state.pending_key_block_len) << c.suite;
        const Bytes master(sc_->session->master_key, sc_->session->master_key + 48);
        const Bytes block = key_expansion(master, total);
        EXPECT_EQ(hex(block), hex(sc_->tls_state.pending_key_block, total)) << c.suite;
        sc_->tls_state.pending_key_block[0] ^= 1;  // a second set-up keeps the block
        ASSERT_EQ(1, tls1_setup_key_block(sc_));
        EXPECT_NE(hex(block), hex(sc_->tls_state.pending_key_block, total));
        sc_->tls_state.pending_key_block[0] ^= 1;
        installed_.clear();
        ASSERT_EQ(1, tls1_change_cipher_state(sc_, cs_client | cs_write));
        ASSERT_EQ(1, tls1_change_cipher_state(sc_, cs_server | cs_read));
        ASSERT_EQ(1, tls1_change_cipher_state(sc_, cs_server | cs_write));
        ASSERT_EQ(1, tls1_change_cipher_state(sc_, cs_client | cs_read));
        ASSERT_EQ(4u, installed_.size());
        const auto part = [&](size_t off, size_t n) {
            return hex(Bytes(block.begin() + off, block.begin() + off + n));
        };
        const size_t ck = 2 * c.mac, civ = 2 * c.mac + 2 * c.key;
        for (size_t i = 0; i < 4; ++i) {
            const bool client_half = i < 2;
            const Installed &in = installed_[i];
            EXPECT_EQ(part(client_half ? 0 : c.mac, c.mac), hex(in.mac_key)) << c.suite << " " << i;
            EXPECT_EQ(part(ck + (client_half ? 0 : c.key), c.key), hex(in.key)) << c.suite << " " << i;
            EXPECT_EQ(part(civ + (client_half ? 0 : c.iv), c.iv), hex(in.iv)) << c.suite << " " << i;
            EXPECT_EQ(c.tag, in.tag_len) << c.suite;
            EXPECT_EQ(3, in.level);
            EXPECT_EQ(i % 2 == 0 ? 1 : 0, in.direction);
        }
        sc_->tls_state.new_suite = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

// Finished: 12 bytes of PRF(master, label, transcript hash).
TEST_F(Tls12Kdf, FinishedMac) {
    open(m_tls12_generic);
    use_suite(ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
    std::memset(sc_->session->master_key, 0x4D, 48);
    sc_->session->master_key_length = 48;
    const Bytes messages = {20, 0, 0, 1, 7};
    ASSERT_EQ(1, transcript_add(sc_, messages.data(), messages.size()));
    unsigned char out[64];
    ASSERT_EQ(12u, tls1_compute_finished_mac(sc_, "client finished", 15, out));
    Bytes hash(32), want(12);
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(messages.data(), messages.size(), hash.data(), &n, EVP_sha256(), nullptr));
    ASSERT_EQ(1, tls1_PRF(sc_, "client finished", 15, hash.data(), 32, nullptr, 0, nullptr, 0, nullptr, 0,
                          sc_->session->master_key, 48, want.data(), 12, 1));
    EXPECT_EQ(hex(want), hex(out, 12));
    // The buffer is gone: the transcript runs as a digest from here.
    EXPECT_EQ(nullptr, sc_->transcript_buffer);
}

// The exporter refuses the handshake's own labels, also as prefixes, and
// contexts longer than 16 bits; an empty context differs from none.
TEST_F(Tls12Kdf, Exporter) {
    open(m_tls12_generic);
    use_suite(ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
    std::memset(sc_->session->master_key, 0x4D, 48);
    sc_->session->master_key_length = 48;
    unsigned char a[20], b[20];
    const struct {
        const char *label;
        bool ok;
    } labels[] = {
        {"master secret", false},   {"key expansionX", false},         {"client finished", false},
        {"server finished", false}, {"extended master secret", false}, {"EXPORTER-Kovrel", true},
        {"master secre", true},
    };
    for (const auto &l : labels) {
        const int rv = tls1_export_keying_material(sc_, a, sizeof a, l.label, std::strlen(l.label), nullptr, 0, 0);
        EXPECT_EQ(l.ok ? 1 : 0, rv) << l.label;
        if (!l.ok) {
            EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_TLS_ILLEGAL_EXPORTER_LABEL}), ssl_test::take_reason());
        }
    }
    const Bytes big(65536, 1);
    EXPECT_EQ(0, tls1_export_keying_material(sc_, a, sizeof a, "EXPORTER", 8, big.data(), big.size(), 0));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT}), ssl_test::take_reason());
    ASSERT_EQ(1, tls1_export_keying_material(sc_, a, sizeof a, "EXPORTER", 8, nullptr, 0, 0));
    ASSERT_EQ(1, tls1_export_keying_material(sc_, b, sizeof b, "EXPORTER", 8, big.data(), 0, 1));
    EXPECT_NE(hex(a, 20), hex(b, 20));
    // RFC 5705: PRF(master, label + client_random + server_random + len + context).
    Bytes seed = {'E', 'X', 'P', 'O', 'R', 'T', 'E', 'R'};
    seed.insert(seed.end(), sc_->tls_state.client_random, sc_->tls_state.client_random + 32);
    seed.insert(seed.end(), sc_->tls_state.server_random, sc_->tls_state.server_random + 32);
    seed.push_back(0);
    seed.push_back(0);
    Bytes want(20);
    ASSERT_EQ(1, tls1_PRF(sc_, seed.data(), seed.size(), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                          sc_->session->master_key, 48, want.data(), 20, 0));
    EXPECT_EQ(hex(want), hex(b, 20));
    EXPECT_EQ(MSG_FLOW_UNSET, sc_->handshake_machine.flow);
}

// Each failure keeps to its path: inside the handshake it is fatal with
// alert 80 (internal_error), except the key block's cipher lookup, which
// only enters the error state; the PRF in its non-fatal mode and the
// exporter raise the reason and send nothing.
TEST_F(Tls12Kdf, FailuresAreFatalOnlyInsideTheHandshake) {
    const SSL_CIPHER_SUITE *gcm = ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    ASSERT_NE(gcm, nullptr);
    // A suite whose cipher no provider here serves.
    SSL_CIPHER_SUITE gost = prf_suite(4);
    gost.enc_bits = kvrl::ciph::kEncGOST89;
    gost.mac_bits = kvrl::ciph::kMacSHA256;
    unsigned char out[48];
    const struct {
        const char *what;
        const SSL_CIPHER_SUITE *suite;
        std::function<int(SSL_CONNECTION *)> call;
        int reason;
        bool fatal;
    } cases[] = {
        {"PRF without a digest, fatal", nullptr,
         [&](SSL_CONNECTION *sc) {
             return tls1_PRF(sc, "x", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, out, 48, out, 48, 1);
         },
         ERR_R_INTERNAL_ERROR, true},
        {"PRF without a digest, not fatal", nullptr,
         [&](SSL_CONNECTION *sc) {
             return tls1_PRF(sc, "x", 1, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, out, 48, out, 48, 0);
         },
         ERR_R_INTERNAL_ERROR, false},
        {"exporter without a digest", nullptr,
         [&](SSL_CONNECTION *sc) { return tls1_export_keying_material(sc, out, 20, "EXPORTER", 8, nullptr, 0, 0); },
         ERR_R_INTERNAL_ERROR, false},
        {"key block without its cipher", &gost, [](SSL_CONNECTION *sc) { return tls1_setup_key_block(sc); },
         SSL_R_UNKNOWN_CIPHER_TYPE, true},
        {"keys from a short key block", gcm,
         [](SSL_CONNECTION *sc) {
             if (tls1_setup_key_block(sc) != 1) {
                 return -1;
             }
             sc->tls_state.pending_key_block_len -= 1;
             return tls1_change_cipher_state(sc, cs_client | cs_write);
         },
         ERR_R_INTERNAL_ERROR, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        open(m_tls12_generic);
        if (c.suite != nullptr) {
            use_suite(c.suite);
        }
        std::memset(sc_->session->master_key, 0x4D, 48);
        sc_->session->master_key_length = 48;
        EXPECT_EQ(0, c.call(sc_));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, c.reason}), ssl_test::take_reason());
        EXPECT_EQ(c.fatal ? MSG_FLOW_FAILED : MSG_FLOW_UNSET, sc_->handshake_machine.flow);
        EXPECT_EQ(c.fatal ? 80 : 0, sc_->kex.fatal_alert);
        EXPECT_TRUE(installed_.empty());
        sc_->tls_state.new_suite = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

// RFC 4279: the PSK pre-master layouts enter the master secret; the PSK is
// wiped and dropped afterwards.
TEST_F(Tls12Kdf, PskPremasterLayouts) {
    const struct {
        const char *suite;
        size_t other;
    } cases[] = {{"TLS_PSK_WITH_AES_128_CBC_SHA", 0}, {"TLS_RSA_PSK_WITH_AES_128_CBC_SHA", 48}};
    for (const auto &c : cases) {
        open(m_tls12_generic);
        const SSL_CIPHER_SUITE *suite = ssl3_cipher_by_standard_name(c.suite);
        ASSERT_NE(suite, nullptr) << c.suite;
        use_suite(suite);
        const Bytes psk(16, 0x70);
        sc_->tls_state.psk_secret = static_cast<unsigned char *>(KOVREL_malloc(16));
        std::memcpy(sc_->tls_state.psk_secret, psk.data(), 16);
        sc_->tls_state.psk_secret_len = 16;
        Bytes other(c.other, 0x03);
        // other_secret behind its length (zeros as long as the PSK for
        // plain PSK), then the PSK behind its length.
        const size_t n = c.other == 0 ? 16 : c.other;
        Bytes layout(4 + n + 16, 0);
        layout[1] = uint8_t(n);
        if (c.other != 0) {
            std::memcpy(layout.data() + 2, other.data(), n);
        }
        layout[3 + n] = 16;
        std::memcpy(layout.data() + 4 + n, psk.data(), 16);
        EXPECT_EQ(c.other == 0 ? 36u : 68u, layout.size());
        Bytes want(48);
        ASSERT_EQ(1, tls1_PRF(sc_, "master secret", 13, nullptr, 0, sc_->tls_state.client_random, 32,
                              sc_->tls_state.server_random, 32, nullptr, 0, layout.data(), layout.size(), want.data(),
                              48, 1));
        ASSERT_EQ(1, ssl_generate_master_secret(sc_, c.other ? other.data() : nullptr, c.other, 0)) << c.suite;
        EXPECT_EQ(48u, sc_->session->master_key_length);
        EXPECT_EQ(hex(want), hex(sc_->session->master_key, 48)) << c.suite;
        EXPECT_EQ(nullptr, sc_->tls_state.psk_secret);
        EXPECT_EQ(0u, sc_->tls_state.psk_secret_len);
        if (c.other != 0) {
            EXPECT_EQ(hex(Bytes(c.other, 0)), hex(other));  // the caller's pre-master secret is wiped
        }
        sc_->tls_state.new_suite = nullptr;
        sc_->session->cipher = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

// A server that hands its own pre-master secret over to be freed does not
// keep the freed pointer (the release of the connection would free it a
// second time); a client hands the buffer to the caller.
TEST_F(Tls12Kdf, PremasterOwnership) {
    for (const int server : {1, 0}) {
        open(m_tls12_generic);
        use_suite(ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
        sc_->server = server;
        auto *pms = static_cast<unsigned char *>(KOVREL_malloc(48));
        ASSERT_NE(pms, nullptr);
        std::memset(pms, 0x21, 48);
        sc_->tls_state.premaster_secret = pms;
        sc_->tls_state.premaster_secret_len = 48;
        ASSERT_EQ(1, ssl_generate_master_secret(sc_, pms, 48, server));
        EXPECT_EQ(nullptr, sc_->tls_state.premaster_secret) << server;
        EXPECT_EQ(0u, sc_->tls_state.premaster_secret_len);
        EXPECT_EQ(48u, sc_->session->master_key_length);
        if (!server) {
            EXPECT_EQ(hex(Bytes(48, 0)), hex(pms, 48));  // wiped, and the caller's to free
            KOVREL_free(pms);
        }
        sc_->tls_state.new_suite = nullptr;
        sc_->session->cipher = nullptr;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        s_ = nullptr;
        ctx_ = nullptr;
    }
}

// Key exchange for each kind of group, both ways: the two sides end with
// the same pre-master secret (TLS 1.2) or handshake secret (TLS 1.3).
class KeyExchange : public kex_test::KexTest {};

TEST_F(KeyExchange, RoundTripPerGroup) {
    const struct {
        const char *name;
        uint16_t id;
        bool kem;
        size_t secret_len;
    } groups[] = {
        {"x25519", 0x001D, false, 32},
        {"secp256r1", 0x0017, false, 32},
        {"ffdhe2048", 0x0100, false, 256},
        {"X25519MLKEM768", 0x11EC, true, 64},
    };
    for (const auto &g : groups) {
        for (const bool tls13 : {false, true}) {
            if (g.kem && !tls13) {
                continue;  // the hybrids are TLS 1.3 groups
            }
            open(tls13 ? m_tls13_server : m_tls12_generic);
            use_suite(tls13 ? ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256")
                            : ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
            EVP_PKEY *client = ssl_generate_pkey_group(sc_, g.id);
            ASSERT_NE(client, nullptr) << g.name;
            Bytes a, b;
            if (g.kem) {
                unsigned char *ct = nullptr;
                size_t ct_len = 0;
                ASSERT_EQ(1, ssl_encapsulate(sc_, client, &ct, &ct_len, 0)) << g.name;
                a.assign(sc_->tls_state.premaster_secret,
                         sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len);
                ASSERT_EQ(1, ssl_decapsulate(sc_, client, ct, ct_len, 0)) << g.name;
                b.assign(sc_->tls_state.premaster_secret,
                         sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len);
                KOVREL_free(ct);
            } else {
                EVP_PKEY *server = ssl_generate_pkey_group(sc_, g.id);
                ASSERT_NE(server, nullptr) << g.name;
                ASSERT_EQ(1, ssl_derive(sc_, client, server, 0)) << g.name;
                a.assign(sc_->tls_state.premaster_secret,
                         sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len);
                ASSERT_EQ(1, ssl_derive(sc_, server, client, 0)) << g.name;
                b.assign(sc_->tls_state.premaster_secret,
                         sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len);
                // Installing feeds the key schedule: TLS 1.3 gets a
                // handshake secret, TLS 1.2 a master secret.
                ASSERT_EQ(1, ssl_derive(sc_, server, client, 1)) << g.name;
                if (tls13) {
                    EXPECT_NE(hex(Bytes(32, 0)), hex(tls13_secret(sc_, ts_handshake), 32));
                } else {
                    EXPECT_EQ(48u, sc_->session->master_key_length);
                }
                EVP_PKEY_release(server);
            }
            EXPECT_EQ(hex(a), hex(b)) << g.name;
            // Finite-field secrets keep the prime's length in TLS 1.3.
            if (tls13 || g.id != 0x0100) {
                EXPECT_EQ(g.secret_len, a.size()) << g.name;
            }
            EVP_PKEY_release(client);
            EXPECT_EQ(0u, ERR_peek_oldest_code()) << g.name;
            sc_->tls_state.new_suite = nullptr;
            sc_->session->cipher = nullptr;
            SSL_release(s_);
            SSL_CTX_release(ctx_);
            s_ = nullptr;
            ctx_ = nullptr;
        }
    }
}

// A peer share that cannot be used is illegal_parameter "bad key share";
// a missing key internal_error.
TEST_F(KeyExchange, Refusals) {
    open(m_tls13_server);
    use_suite(ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256"));
    EVP_PKEY *x = ssl_generate_pkey_group(sc_, 0x001D);
    EVP_PKEY *p = ssl_generate_pkey_group(sc_, 0x0017);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(0, ssl_derive(sc_, x, nullptr, 0));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(80, sc_->kex.fatal_alert);
    sc_->handshake_machine.flow = MSG_FLOW_UNSET;
    EXPECT_EQ(0, ssl_derive(sc_, x, p, 0));  // a P-256 share for an X25519 key
    EXPECT_EQ(MSG_FLOW_FAILED, sc_->handshake_machine.flow);
    ERR_clear_all();
    sc_->handshake_machine.flow = MSG_FLOW_UNSET;
    EXPECT_EQ(nullptr, ssl_generate_pkey_group(sc_, 0x7777));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(nullptr, ssl_generate_param_group(sc_, 0x7777));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EVP_PKEY_release(x);
    EVP_PKEY_release(p);
}

// The hello random: the downgrade sentinels of RFC 8446 section 4.1.3, and
// the lengths that are refused.
TEST_F(KeyExchange, HelloRandom) {
    open(m_tls12_generic);
    unsigned char r[32];
    const struct {
        int kind;
        uint8_t last;
    } cases[] = {{1, 0x01}, {2, 0x00}};
    for (const auto &c : cases) {
        ASSERT_GT(ssl_make_hello_random(sc_, 1, r, sizeof r, c.kind), 0);
        EXPECT_EQ(std::string("444f574e475244") + (c.last ? "01" : "00"), hex(r + 24, 8));
    }
    Bytes first(32), second(32);
    ASSERT_GT(ssl_make_hello_random(sc_, 0, first.data(), 32, 0), 0);
    ASSERT_GT(ssl_make_hello_random(sc_, 0, second.data(), 32, 0), 0);
    EXPECT_NE(hex(first), hex(second));
    EXPECT_EQ(0, ssl_make_hello_random(sc_, 0, r, 8, 0));
    EXPECT_EQ(0, ssl_make_hello_random(sc_, 0, r, 3, 0));
    // The time mode puts the seconds first.
    sc_->mode |= 0x40;
    ASSERT_GT(ssl_make_hello_random(sc_, 1, r, sizeof r, 0), 0);
    const uint32_t t = uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3];
    EXPECT_GT(t, 1700000000u);
}

// The key-log line: label, client random and secret in lowercase hex.
TEST_F(KeyExchange, KeyLogLines) {
    open(m_tls12_generic);
    EXPECT_EQ(nullptr, SSL_CTX_get_key_log_callback(ctx_));
    SSL_CTX_set_key_log_callback(ctx_, kex_test::capture_line);
    EXPECT_EQ(kex_test::capture_line, SSL_CTX_get_key_log_callback(ctx_));
    for (int i = 0; i < 32; ++i) {
        sc_->tls_state.client_random[i] = uint8_t(i);
    }
    const Bytes secret(48, 0xAB);
    ASSERT_EQ(1, ssl_log_labelled_secret(sc_, "CLIENT_RANDOM", secret.data(), secret.size()));
    ASSERT_EQ(1u, kex_test::log_lines().size());
    const std::string &line = kex_test::log_lines()[0];
    EXPECT_EQ(175u, line.size());
    std::string ab;
    for (int i = 0; i < 48; ++i) {
        ab += "ab";
    }
    EXPECT_EQ("CLIENT_RANDOM 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f " + ab, line);
    Bytes enc(256, 0xEE);
    enc[0] = 0x01;
    ASSERT_EQ(1, ssl_log_rsa_client_key_exchange(sc_, enc.data(), enc.size(), secret.data(), 48));
    EXPECT_EQ("RSA 01eeeeeeeeeeeeee " + ab, kex_test::log_lines()[1]);
    EXPECT_EQ(0, ssl_log_rsa_client_key_exchange(sc_, enc.data(), 7, secret.data(), 48));
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), ssl_test::take_reason());
    EXPECT_EQ(80, sc_->kex.fatal_alert);
    EXPECT_EQ(2u, kex_test::log_lines().size());
}

// A client that offered Encrypted Client Hello names its secrets by the
// inner hello's random once ECH was accepted; without acceptance only the
// early-data secrets (which belong to the inner hello) do.  Servers and
// clients that did not offer ECH always use the connection's random.
TEST_F(KeyExchange, KeyLogRandomWithEncryptedClientHello) {
    open(m_tls13_generic);
    SSL_CTX_set_key_log_callback(ctx_, kex_test::capture_line);
    std::memset(sc_->tls_state.client_random, 0x11, 32);
    std::memset(sc_->ech.ech_client_random, 0x22, 32);
    const std::string outer(64, '1');
    const std::string inner(64, '2');
    struct Case {
        const char *label;
        int server, attempted, success;
        bool uses_inner;
    } const kCases[] = {
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", 0, 1, 1, true},
        {"SERVER_TRAFFIC_SECRET_0", 0, 1, 1, true},
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", 0, 1, 0, false},
        {"CLIENT_EARLY_TRAFFIC_SECRET", 0, 1, 0, true},
        {"EARLY_EXPORTER_SECRET", 0, 1, 0, true},
        {"EXPORTER_SECRET", 0, 1, 0, false},
        {"CLIENT_EARLY_TRAFFIC_SECRET", 0, 0, 0, false},
        {"CLIENT_EARLY_TRAFFIC_SECRET", 0, 0, 1, false},
        {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", 1, 1, 1, false},
        {"CLIENT_EARLY_TRAFFIC_SECRET", 1, 1, 0, false},
    };
    const Bytes secret(32, 0xCD);
    std::string digits;
    for (int i = 0; i < 32; ++i) {
        digits += "cd";
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.label) + " server " + std::to_string(c.server) + " attempted " +
                     std::to_string(c.attempted) + " success " + std::to_string(c.success));
        sc_->server = c.server;
        sc_->ech.ech_attempted = c.attempted;
        sc_->ech.ech_success = c.success;
        kex_test::log_lines().clear();
        ASSERT_EQ(1, ssl_log_labelled_secret(sc_, c.label, secret.data(), secret.size()));
        ASSERT_EQ(1u, kex_test::log_lines().size());
        EXPECT_EQ(std::string(c.label) + " " + (c.uses_inner ? inner : outer) + " " + digits, kex_test::log_lines()[0]);
    }
}

}  // namespace
