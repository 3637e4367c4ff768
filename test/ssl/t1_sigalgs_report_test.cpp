// What a connection reports of its signature algorithms and of the other
// results a handshake leaves behind, read after a whole TLS 1.3 handshake of
// our client with our server over a BIO pair: the shared and the peer's
// lists, the schemes and key types of both signatures, the temporary key,
// the negotiated and shared groups and the raw suite list; and the ECDSA
// curve question on the own list.
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_groups.h"
#include "ssl/ssl_sigalgs.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The client offers these, in this order; the server's certificate is an
// ECDSA P-256 one, so its TLS 1.3 signature must be 0x0403 although the
// client put 0x0503 first.
constexpr const char *kClientSigalgs = "ecdsa_secp384r1_sha384:ECDSA+SHA256:rsa_pss_rsae_sha256:ed25519";
constexpr uint16_t kClientCodes[] = {0x0503, 0x0403, 0x0804, 0x0807};

class SigalgReport : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(sctx_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        cl_ = SSL_new(cctx_);
        sv_ = SSL_new(sctx_);
        ASSERT_NE(cl_, nullptr);
        ASSERT_NE(sv_, nullptr);
        SSL_set_client_role(cl_);
        SSL_set_server_role(sv_);
        BIO *a = nullptr;
        BIO *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(cl_, a, a);
        SSL_set_bio_pair(sv_, b, b);
    }
    void TearDown() override {
        SSL_release(cl_);
        SSL_release(sv_);
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }

    // Both sides to the end of their handshakes, in bounded turns.
    void handshake() {
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl_, sv_, ssl_test::every_turn(100));
        ASSERT_EQ(r.client, 1) << SSL_state_text(cl_);
        ASSERT_EQ(r.server, 1) << SSL_state_text(sv_);
    }

    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    SSL *cl_ = nullptr;
    SSL *sv_ = nullptr;
};

TEST_F(SigalgReport, ListsAndSignaturesAfterAHandshake) {
    ASSERT_EQ(1u, SSL_control(cl_, 98, 0, const_cast<char *>(kClientSigalgs)));
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("P-256")));
    handshake();

    // The server received the client's list as sent.
    const int n = SSL_get_peer_sigalg_info(sv_, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(n, int(std::size(kClientCodes)));
    EXPECT_EQ(SSL_get_peer_sigalg_name(sv_, -1, nullptr, nullptr), n) << "a negative index only counts";
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        uint16_t code = 0;
        const char *name = nullptr;
        EXPECT_EQ(SSL_get_peer_sigalg_name(sv_, i, &code, &name), n);
        EXPECT_EQ(code, kClientCodes[i]);
        ASSERT_NE(name, nullptr);
        int sign = -1, hash = -1, signhash = -1;
        unsigned char lo = 0, hi = 0;
        EXPECT_EQ(SSL_get_peer_sigalg_info(sv_, i, &sign, &hash, &signhash, &lo, &hi), n);
        EXPECT_EQ(uint16_t(hi << 8 | lo), kClientCodes[i]) << "high byte, then low byte";
        EXPECT_NE(sign, 0);
    }
    EXPECT_EQ(SSL_get_peer_sigalg_info(sv_, n, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SSL_get_peer_sigalg_name(sv_, n, nullptr, nullptr), 0);
    {
        const char *name = nullptr;
        int sign = 0, hash = 0;
        ASSERT_EQ(SSL_get_peer_sigalg_name(sv_, 1, nullptr, &name), n);
        EXPECT_STREQ(name, "ecdsa_secp256r1_sha256");
        ASSERT_EQ(SSL_get_peer_sigalg_info(sv_, 1, &sign, &hash, nullptr, nullptr, nullptr), n);
        EXPECT_EQ(sign, NID_id_ecPublicKey);
        EXPECT_EQ(hash, NID_SHA256);
    }
    // The client was sent no list (no CertificateRequest).
    EXPECT_EQ(SSL_get_peer_sigalg_info(cl_, -1, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // Shared: the client's order, every code the server's default list has.
    const int shared = SSL_get_shared_sigalg_name(sv_, -1, nullptr, nullptr);
    ASSERT_EQ(shared, int(std::size(kClientCodes)));
    EXPECT_EQ(SSL_get_shared_sigalg_info(sv_, -1, nullptr, nullptr, nullptr, nullptr, nullptr), 0)
        << "a negative index is a bad one here";
    for (int i = 0; i < shared; ++i) {
        SCOPED_TRACE(i);
        uint16_t code = 0;
        const char *name = nullptr;
        EXPECT_EQ(SSL_get_shared_sigalg_name(sv_, i, &code, &name), shared);
        EXPECT_EQ(code, kClientCodes[i]);
        unsigned char lo = 0, hi = 0;
        int sign = 0, hash = 0, signhash = 0;
        EXPECT_EQ(SSL_get_shared_sigalg_info(sv_, i, &sign, &hash, &signhash, &lo, &hi), shared);
        EXPECT_EQ(uint16_t(hi << 8 | lo), kClientCodes[i]);
    }
    {
        int sign = 0, hash = 0, signhash = 0;
        ASSERT_EQ(SSL_get_shared_sigalg_info(sv_, 0, &sign, &hash, &signhash, nullptr, nullptr), shared);
        EXPECT_EQ(sign, NID_id_ecPublicKey);
        EXPECT_EQ(hash, NID_SHA384);
        EXPECT_EQ(signhash, NID_ecdsa_with_SHA384);
    }
    EXPECT_EQ(SSL_get_shared_sigalg_info(sv_, shared, nullptr, nullptr, nullptr, nullptr, nullptr), 0);

    // The server signed with the scheme of its curve, and both sides say so.
    int nid = 0;
    ASSERT_EQ(SSL_get_own_sigalg_key_nid(sv_, &nid), 1);
    EXPECT_EQ(nid, NID_id_ecPublicKey);
    nid = 0;
    ASSERT_EQ(SSL_get_peer_sigalg_key_nid(cl_, &nid), 1);
    EXPECT_EQ(nid, NID_id_ecPublicKey);
    EXPECT_EQ(SSL_get_own_sigalg_key_nid(cl_, &nid), 0) << "the client did not sign";
    EXPECT_EQ(SSL_get_peer_sigalg_key_nid(sv_, &nid), 0);
    const char *scheme = nullptr;
    ASSERT_EQ(SSL_control(sv_, 140, 0, &scheme), 1u);
    EXPECT_STREQ(scheme, "ecdsa_secp256r1_sha256");
    scheme = nullptr;
    ASSERT_EQ(SSL_control(cl_, 141, 0, &scheme), 1u);
    EXPECT_STREQ(scheme, "ecdsa_secp256r1_sha256");
    EXPECT_EQ(SSL_control(sv_, 141, 0, &scheme), 0u);
    nid = 0;
    ASSERT_EQ(SSL_control(cl_, 108, 0, &nid), 1u);
    EXPECT_EQ(nid, NID_SHA256);
    nid = 0;
    ASSERT_EQ(SSL_control(sv_, 132, 0, &nid), 1u);
    EXPECT_EQ(nid, NID_SHA256);
}

TEST_F(SigalgReport, GroupsKeysAndSuitesAfterAHandshake) {
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("P-256:P-384")));
    handshake();

    EXPECT_EQ(SSL_control(cl_, 134, 0, nullptr), uint32_t(NID_prime256v1));
    EXPECT_EQ(SSL_control(sv_, 134, 0, nullptr), uint32_t(NID_prime256v1));
    EXPECT_EQ(SSL_control(sv_, 93, UINT32_MAX, nullptr), 2u) << "two groups shared";
    EXPECT_EQ(SSL_control(sv_, 93, 0, nullptr), uint32_t(NID_prime256v1));
    EXPECT_EQ(SSL_control(sv_, 93, 1, nullptr), uint32_t(NID_secp384r1));
    EXPECT_EQ(SSL_control(sv_, 93, 2, nullptr), 0u);

    EVP_PKEY *peer = nullptr;
    ASSERT_EQ(SSL_control(cl_, 109, 0, &peer), 1u);
    ASSERT_NE(peer, nullptr);
    EXPECT_TRUE(EVP_PKEY_has_type_name(peer, "EC") == 1);
    EVP_PKEY_release(peer);  // the reference was the caller's

    // The server kept the client's suite bytes as received.
    const unsigned char *raw = nullptr;
    const uint32_t len = SSL_control(sv_, 110, 0, &raw);
    ASSERT_GT(len, 0u);
    ASSERT_EQ(len % 2, 0u);
    std::vector<uint16_t> codes;
    for (uint32_t i = 0; i < len; i += 2) {
        codes.push_back(uint16_t(raw[i] << 8 | raw[i + 1]));
    }
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x1301), codes.end()) << "TLS_AES_128_GCM_SHA256";
    EXPECT_EQ(SSL_control(cl_, 110, 0, &raw), 0u) << "a client keeps none";
}

TEST_F(SigalgReport, OwnListNamesAnEcdsaCurve) {
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(cl_);
    // The default list holds the three curve-bound ECDSA schemes.
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_prime256v1), 1);
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_secp384r1), 1);
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_secp521r1), 1);
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_X25519), 0);
    // A configured list replaces it.
    ASSERT_EQ(1u, SSL_control(cl_, 98, 0, const_cast<char *>("ECDSA+SHA384:RSA+SHA256:ecdsa_sha1")));
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_secp384r1), 1);
    EXPECT_EQ(tls1_sigalg_list_has_ec_curve(sc, NID_prime256v1), 0) << "ecdsa_sha1 names no curve";
}

TEST_F(SigalgReport, ObjectsWithoutAHandshake) {
    int nid = 0;
    uint16_t code = 0;
    EXPECT_EQ(SSL_get_shared_sigalg_info(cl_, 0, &nid, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(SSL_get_shared_sigalg_name(cl_, -1, &code, nullptr), 0);
    EXPECT_EQ(SSL_get_peer_sigalg_name(cl_, 0, &code, nullptr), 0);
    EXPECT_EQ(SSL_get_own_sigalg_key_nid(cl_, &nid), 0);
    EXPECT_EQ(SSL_get_shared_sigalg_name(nullptr, 0, &code, nullptr), 0);
    EXPECT_EQ(SSL_get_peer_sigalg_key_nid(nullptr, &nid), 0);
}

}  // namespace
