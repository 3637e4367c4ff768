// The client's messages as the server reads them, crafted here and fed to
// the real processors: ClientKeyExchange for every key exchange built (PSK,
// RSA key transport with its countermeasure, FFDHE, ECDHE) and its
// post-processing, the client's Certificate (X.509 chains, raw public keys,
// the verify modes, a verification that asks to be retried, post-handshake
// authentication), NextProtocol, EndOfEarlyData and the HelloVerifyRequest
// body.  Certificates and keys come from certtool (test/ssl/ssl_cert_fixtures.h).
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/statem/statem_msgs_support.h"

#include <kovrel/asn1.h>
#include <kovrel/pkey.h>
#include <kovrel/rand.h>

#include "internal/endian.h"
#include "internal/owned.h"
#include "ssl/ssl_ciph.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using msgs_test::Body;
using msgs_test::MsgsTest;
using msgs_test::Reader;
using ssl_cert_test::Pki;
using Bytes = std::vector<unsigned char>;

// Ids are in the form suite_by_id looks up: the low 16 bits are the suite's two bytes on the wire,
// so TLS_AES_128_GCM_SHA256, 0x13 0x01, is 0x03001301 here. The TLS 1.2 suites named here use
// SHA-256 as PRF hash, which master_of relies on.
constexpr uint32_t kRsaAes128Gcm = 0x0300009C;
constexpr uint32_t kDheRsaAes128Gcm = 0x0300009E;
constexpr uint32_t kPskAes128Gcm = 0x030000A8;
constexpr uint32_t kRsaPskAes128Gcm = 0x030000AC;
constexpr uint32_t kEcdheRsaAes128Gcm = 0x0300C02F;
constexpr uint32_t kTls13Aes128Gcm = 0x03001301;

// An empty part adds nothing, so callers can pass Bytes{} for a field that a protocol version does
// not have, as certificate() does for the TLS 1.3 context and extensions.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// A vector behind a big-endian length of n bytes.
Bytes prefixed(size_t n, const Bytes &body) {
    // The n leading zero bytes are overwritten from the most significant one down. With n = 2 and
    // a body of 257 bytes, 257 >> 8 gives 01 and 257 >> 0 gives 01, so the output starts 01 01.
    // The size is not checked against n: a body of 256 bytes with n = 1 would get the length 00.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(body.size() >> (8 * (n - 1 - i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// What the application's PSK callback sees and answers.
struct PskAnswer {
    // Kept as a copy, because the identity pointer belongs to the server and the test compares
    // after the processor has returned.
    std::string identity_seen;
    unsigned int answer = 16;  // the PSK's length; its bytes are 0x5A
    // Lets a test prove that the exchange got as far as asking the application, and so failed
    // after it had a PSK.
    int calls = 0;
};
// Global because the callback is a plain function that gets no argument of the test's. It outlives
// a test, so ServerReads::SetUp resets it, and a loop over cases has to do so itself.
PskAnswer g_psk;
// The server's PSK callback. It returns the configured length even when that exceeds max, and then
// writes nothing: an answer of 513 thus checks that the server rejects the length itself. An
// answer of 0 stands for an unknown identity.
unsigned int psk_cb(SSL *, const char *identity, unsigned char *psk, unsigned int max) {
    ++g_psk.calls;
    g_psk.identity_seen = identity;
    if (g_psk.answer <= max) {
        std::fill(psk, psk + g_psk.answer, 0x5A);
    }
    return g_psk.answer;
}

// Base of the fixtures here: sc_ is a TLS 1.2 server by default, and a message is fed straight to
// its processor, without a record layer or a handshake before it. What the earlier messages would
// have left on the connection (suite, session, randoms, client version) is put there by prepare().
class ServerReads : public MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        // Must come before a test sets its own answer; the previous test's count and identity
        // would otherwise still be here.
        g_psk = PskAnswer{};
        server(kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
    }
    // sc_ as a server of the method with the suite, a fresh session and
    // both randoms set.
    void server(kvrl::ssl::Method m, uint32_t suite) { prepare(sc_, m, suite); }
    // Static and given the connection, so that sc_ and the connections of another() are set up
    // alike. It can be called again on a used connection, but it does not clear a recorded
    // failure: that takes kvrl_statem_reset. A failed ASSERT leaves this function alone, and the
    // calling test runs on.
    static void prepare(SSL_CONNECTION *c, kvrl::ssl::Method m, uint32_t suite) {
        // Sets the method, the version and the server flag together; a test that wants another
        // version has to assign it after prepare().
        use_method(c, m);
        c->tls_state.new_suite = kvrl::ssl::suite_by_id(suite);
        ASSERT_NE(nullptr, c->tls_state.new_suite);
        // A fresh session for each call, so that a master secret or a peer left by an earlier case
        // cannot satisfy the next one's checks. The old reference is dropped first, as the
        // connection owns it.
        SSL_SESSION_release(c->session);
        c->session = SSL_SESSION_create();
        ASSERT_NE(nullptr, c->session);
        c->session->cipher = c->tls_state.new_suite;
        // Fixed values, 00 to 1F for the client and F0 down to D1 for the server. The TLS 1.2
        // master secret depends on both randoms, so equal ones let a second connection compute the
        // value expected of the first.
        for (size_t i = 0; i < 32; ++i) {
            c->tls_state.client_random[i] = static_cast<unsigned char>(i);
            c->tls_state.server_random[i] = static_cast<unsigned char>(0xF0 - i);
        }
        // The version the ClientHello offered, which an RSA pre-master secret has to repeat in its
        // first two bytes. It is kept apart from the negotiated version, and the rollback test
        // makes the two differ.
        c->client_version = TLS1_2_VERSION;
    }
    // The Reader holds its own copy of the message and dies on return, so a test can look at
    // results on sc_ but not at the reader's position.
    STATEM_MSG_RESULT cke(const Bytes &msg) {
        Reader in(msg);
        return tls_process_client_key_exchange(sc_, &in.r);
    }
    // Takes the length from the session: a secret that was never made compares as an empty vector
    // and not as stale bytes.
    Bytes master(SSL_CONNECTION *c) const {
        return Bytes(c->session->master_key, c->session->master_key + c->session->master_key_length);
    }
    // The master secret a TLS 1.2 connection with sc_'s randoms makes of a
    // pre-master secret.
    Bytes master_of(const Bytes &pms) {
        // Computed on a separate connection so that sc_ and its session stay as the processor left
        // them. The suite is fixed to the RSA one whatever sc_ uses: it matters here through its
        // PRF hash alone, and that is SHA-256 for the PSK and RSA-PSK suites compared too.
        SSL_CONNECTION *c = another();
        prepare(c, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
        unsigned char out[48];
        size_t len = 0;
        // The derivation takes a pointer it may write through; the caller's secret is const and
        // often used again, so it gets a copy.
        Bytes copy = pms;
        EXPECT_EQ(1, c->base.method->enc->derive_master_secret(c, out, copy.data(), copy.size(), &len));
        return Bytes(out, out + len);
    }
    // Plants a PSK as if from an earlier step. It comes from KOVREL_malloc because the connection
    // owns it from here on, and the processor under test is what has to drop it.
    void give_psk(SSL_CONNECTION *c) {
        c->tls_state.psk_secret = static_cast<unsigned char *>(KOVREL_malloc(4));
        std::memset(c->tls_state.psk_secret, 7, 4);
        c->tls_state.psk_secret_len = 4;
    }
};

// ---- ClientKeyExchange: PSK ----

struct PskCase {
    const char *name;
    Bytes msg;
    // False leaves the connection without a callback, so the server has nobody to ask about the
    // identity.
    bool with_cb;
    // What psk_cb returns: 16 is a usable PSK, 0 an unknown identity, 513 more than the buffer
    // offered to it.
    unsigned int answer;
    int alert;  // 0: accepted
    int reason;
};

// RFC 4279 section 5.3: an identity of at most 128 bytes must be taken;
// this server takes up to 256 and refuses longer ones.
TEST_F(ServerReads, PskIdentitiesAndTheirRefusals) {
    // The two sides of the limit: prefixed(2, ...) writes 01 00 for 256, which is accepted, and 01
    // 01 for 257, which is refused before its content matters.
    const Bytes id256(256, 'a'), id257(257, 'b');
    const PskCase cases[] = {
        {"identity of 256 bytes", prefixed(2, id256), true, 16, 0, 0},
        {"identity of 257 bytes", prefixed(2, id257), true, 16, AD_DECODE_ERROR, SSL_R_DATA_LENGTH_TOO_LONG},
        {"a byte after the identity", concat({prefixed(2, {'i', 'd'}), {0}}), true, 16, AD_DECODE_ERROR,
         SSL_R_LENGTH_MISMATCH},
        {"identity cut short", {0, 5, 'i', 'd'}, true, 16, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"no identity length", {0}, true, 16, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"no server callback", prefixed(2, {'i', 'd'}), false, 16, AD_INTERNAL_ERROR, SSL_R_PSK_NO_SERVER_CB},
        {"unknown identity", prefixed(2, {'i', 'd'}), true, 0, AD_UNKNOWN_PSK_IDENTITY, SSL_R_PSK_IDENTITY_NOT_FOUND},
        {"PSK longer than the buffer", prefixed(2, {'i', 'd'}), true, 513, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR},
    };
    // Each case gets a connection of its own, since a refusal leaves the connection failed and the
    // next case has to start clean.
    for (const PskCase &c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CONNECTION *s = another();
        prepare(s, kvrl::ssl::m_tls12_server, kPskAes128Gcm);
        s->psk_server_cb = c.with_cb ? psk_cb : nullptr;
        g_psk = PskAnswer{};
        g_psk.answer = c.answer;
        give_psk(s);  // an earlier PSK: used and wiped, or dropped on failure
        Reader in(c.msg);
        const STATEM_MSG_RESULT r = tls_process_client_key_exchange(s, &in.r);
        // Checked before the outcome is looked at, because it holds for both: neither the planted
        // PSK nor one from the callback may stay on the connection after the message.
        EXPECT_EQ(nullptr, s->tls_state.psk_secret);
        EXPECT_EQ(0u, s->tls_state.psk_secret_len);
        // The row with 256 bytes of 'a' is the one accepted row, so the checks below name that
        // identity outright. Another accepted row would need them to compare with its own message.
        if (c.alert == 0) {
            EXPECT_EQ(MSG_RESULT_CONTINUE_PROCESSING, r);
            expect_ok(s);
            EXPECT_EQ(std::string(256, 'a'), g_psk.identity_seen);
            ASSERT_NE(nullptr, s->session->psk_identity);
            EXPECT_EQ(std::string(256, 'a'), s->session->psk_identity);
            // A TLS 1.2 master secret is 48 bytes whatever the length of the PSK.
            EXPECT_EQ(48u, s->session->master_key_length);
        } else {
            EXPECT_EQ(MSG_RESULT_ERROR, r);
            expect_fatal(s, c.alert, c.reason);
        }
    }
}

// A fault is raised under the operation the message's step names: the
// PSK preamble's own, the processor's for what follows it, the
// post-processing's for a certificate the verify mode requires.
TEST_F(ServerReads, FaultsNameTheirOperation) {
    SSL_CONNECTION *s = another();
    prepare(s, kvrl::ssl::m_tls12_server, kPskAes128Gcm);
    s->psk_server_cb = psk_cb;
    g_psk.answer = 16;
    // One byte over the limit, refused while the identity is read, hence under the preamble's
    // name. Reader copies the temporary vector, so the bytes live as long as long_id does.
    Reader long_id(prefixed(2, Bytes(257, 'b')));
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_client_key_exchange(s, &long_id.r));
    expect_fatal_in(s, AD_DECODE_ERROR, SSL_R_DATA_LENGTH_TOO_LONG, "tls_process_cke_psk_preamble");

    // A new connection for each fault: the last one has already failed, and expect_fatal_in reads
    // the alert and the error of exactly one report.
    s = another();
    prepare(s, kvrl::ssl::m_tls12_server, kPskAes128Gcm);
    s->psk_server_cb = psk_cb;
    // The identity itself is fine here, so the preamble succeeds; the extra byte is found
    // afterwards by the processor, which checks that nothing is left over.
    Reader trailing(concat({prefixed(2, {'i', 'd'}), {0}}));
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_client_key_exchange(s, &trailing.r));
    expect_fatal_in(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH, "tls_process_client_key_exchange");

    // The certificate type values of RFC 7250: 0 is X.509 and 2 a raw public key. The
    // post-processing branches on them, so the same refusal carries a different operation name.
    for (const int type : {0, 2}) {
        SCOPED_TRACE(type == 0 ? "X.509" : "raw public key");
        s = another();
        prepare(s, kvrl::ssl::m_tls12_server, kEcdheRsaAes128Gcm);
        // The bytes have the shape of a handshake message: type 1, a 24-bit length of 1 and one
        // byte of body. The content does not matter, only that the connection has a transcript
        // under the suite's digest.
        transcript(s, kEcdheRsaAes128Gcm, {1, 0, 0, 1, 9});
        s->verify_mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        s->extension_state.client_cert_type = static_cast<uint8_t>(type);
        // A 24-bit list length of zero, which is how a client says that it has no certificate.
        // Processing accepts it for both types; the verify mode is applied in the post-processing,
        // where the refusal is expected.
        Reader empty(Bytes{0, 0, 0});
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, tls_process_client_certificate(s, &empty.r));
        EXPECT_EQ(WORK_RESULT_ERROR, tls_post_process_client_certificate(s, WORK_RESULT_MORE_A));
        expect_fatal_in(s, AD_CERTIFICATE_REQUIRED, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE,
                        type == 0 ? "tls_post_process_client_certificate" : "tls_post_process_client_rpk");
    }
}

// RFC 4279 section 2: the pre-master secret of plain PSK is a zero block
// of the PSK's length and the PSK, each behind a 16-bit length.
TEST_F(ServerReads, PlainPskMasterSecret) {
    server(kvrl::ssl::m_tls12_server, kPskAes128Gcm);
    sc_->psk_server_cb = psk_cb;
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, cke(prefixed(2, {'c', 'l', 'i'})));
    expect_ok(sc_);
    EXPECT_EQ("cli", g_psk.identity_seen);
    const Bytes psk(16, 0x5A), zeros(16, 0);
    // The expected pre-master secret is 36 bytes: 00 10, sixteen zeros, 00 10, sixteen times 5A.
    // Both halves have the PSK's length, so a change of PskAnswer's default answer has to be
    // matched in psk and zeros.
    EXPECT_EQ(master_of(concat({prefixed(2, zeros), prefixed(2, psk)})), master(sc_));
}

// ---- ClientKeyExchange: RSA key transport ----

class RsaTransport : public ServerReads {
  protected:
    void SetUp() override {
        ServerReads::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        key_ = Pki::get().key("rsa.key");
        ASSERT_NE(nullptr, key_);
        // Installed on the connection s_ and not on the context, so connections made by another()
        // have no RSA key. The missing-key case depends on that.
        ASSERT_EQ(1, SSL_use_PrivateKey(s_, key_));
    }
    // Gives up the fixture's own reference; the connection's is dropped by the base TearDown.
    void TearDown() override {
        EVP_PKEY_release(key_);
        key_ = nullptr;
        ServerReads::TearDown();
    }
    // The secret with the version in its first two bytes.
    static Bytes premaster(uint16_t version) {
        // A recognisable pattern instead of random bytes, so that a test can rebuild the same
        // secret. Bytes 0 and 1 are then overwritten by the version: for TLS 1.2 the secret starts
        // 03 03 0F, the third byte being 2 * 7 + 1.
        Bytes pms(48);
        for (size_t i = 0; i < pms.size(); ++i) {
            pms[i] = static_cast<unsigned char>(i * 7 + 1);
        }
        kvrl::store_be16(pms.data(), version);
        return pms;
    }
    Bytes encrypt(const Bytes &m, int padding) const {
        EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_key(nullptr, key_, nullptr);
        EXPECT_NE(nullptr, c);
        // 256 bytes is the size of a ciphertext under the 2048-bit test key. n goes in as the room
        // available and comes back as the length written, which the vector is cut to.
        Bytes out(256);
        size_t n = out.size();
        EXPECT_EQ(1, EVP_PKEY_init_encrypt(c));
        EXPECT_EQ(1, EVP_PKEY_CTX_choose_rsa_padding(c, padding));
        EXPECT_EQ(1, EVP_PKEY_encrypt(c, out.data(), &n, m.data(), m.size()));
        EVP_PKEY_CTX_release(c);
        out.resize(n);
        return out;
    }
    // A block that decrypts to no PKCS #1 v1.5 encryption block (type 1).
    Bytes bad_padding() const {
        // Laid out to be wrong in one place. The zero at index 207 leaves 48 bytes after it, the
        // right length for a secret, and the leading zero keeps the number below the modulus; but
        // the type byte is 1 where an encryption block has 2. The block fills the whole modulus,
        // so it is encrypted without further padding.
        Bytes block(256, 0x11);
        block[0] = 0;
        block[1] = 1;
        block[256 - 49] = 0;
        return encrypt(block, 3);
    }
    EVP_PKEY *key_ = nullptr;
};

// RFC 5246 section 7.4.7.1: a wrong padding or version is not reported;
// the processing goes on with a random secret, exactly as for a good one,
// and only Finished will fail.
TEST_F(RsaTransport, PaddingAndVersionFailuresAreIndistinguishable) {
    const Bytes good = premaster(TLS1_2_VERSION);
    struct Row {
        const char *name;
        Bytes ciphertext;
        // True when the master secret must come from the secret that was sent, false when the
        // server has to have replaced it.
        bool yields_sent_secret;
    };
    // The last row has correct padding and the correct version, and fails by its length alone: 47
    // bytes instead of 48.
    const Row rows[] = {
        {"good secret", encrypt(good, 1), true},
        {"wrong version in the secret", encrypt(premaster(TLS1_1_VERSION), 1), false},
        {"bad padding", bad_padding(), false},
        {"secret of 47 bytes", encrypt(Bytes(good.begin(), good.end() - 1), 1), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<Bytes> masters;
        // Each ciphertext is processed twice, since one run cannot tell a random replacement from
        // a fixed one. prepare() sets the same randoms both times, so a difference between the two
        // masters can come from the pre-master secret alone.
        for (int run = 0; run < 2; ++run) {
            prepare(sc_, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
            // The heart of the rule: this line and the two checks after it are the same for good
            // and bad rows. An error, an alert or a different result here would tell the sender
            // whether the padding was right.
            ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, cke(prefixed(2, r.ciphertext)));
            expect_ok(sc_);
            ASSERT_EQ(48u, sc_->session->master_key_length);
            masters.push_back(master(sc_));
        }
        if (r.yields_sent_secret) {
            EXPECT_EQ(master_of(good), masters[0]);
            EXPECT_EQ(masters[0], masters[1]);
        } else {
            // A fresh random secret each time, never the one sent.
            const Bytes sent = r.ciphertext.size() == 256 ? master_of(good) : Bytes{};
            // A constant fallback secret would make both runs equal. It would pass the check
            // against the sent secret and still be wrong, because a client could compute with it.
            EXPECT_NE(masters[0], masters[1]);
            EXPECT_NE(sent, masters[0]);
        }
    }
}

// The rollback workaround accepts the negotiated version in the secret as
// well as the ClientHello's.
TEST_F(RsaTransport, RollbackWorkaroundAcceptsTheNegotiatedVersion) {
    // The secret carries TLS 1.1 while prepare() leaves client_version at TLS 1.2, so it matches
    // the negotiated version and not the offered one.
    const Bytes pms = premaster(TLS1_1_VERSION);
    const Bytes ct = encrypt(pms, 1);
    for (const bool workaround : {false, true}) {
        SCOPED_TRACE(workaround ? "with the workaround" : "without");
        prepare(sc_, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
        // Has to follow prepare(), which sets the version from the method again on each round.
        sc_->version = TLS1_1_VERSION;
        sc_->options = workaround ? 0x800000 : 0;
        // Accepted in both rounds: without the workaround the version mismatch is hidden behind a
        // random secret and shows up in the master secret alone.
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, cke(prefixed(2, ct)));
        expect_ok(sc_);
        // Derived here and not through master_of(), since that works on a TLS 1.2 connection and
        // sc_ now runs at TLS 1.1. Both sides of the comparison must use the same version.
        SSL_CONNECTION *c = another();
        prepare(c, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
        c->version = TLS1_1_VERSION;
        unsigned char out[48];
        size_t len = 0;
        Bytes copy = pms;
        ASSERT_EQ(1, c->base.method->enc->derive_master_secret(c, out, copy.data(), copy.size(), &len));
        // Compares two booleans: the master secrets have to be equal with the workaround and
        // different without it.
        EXPECT_EQ(workaround, Bytes(out, out + len) == master(sc_));
    }
}

TEST_F(RsaTransport, MalformedMessagesAndMissingKey) {
    const Bytes ct = encrypt(premaster(TLS1_2_VERSION), 1);
    struct Row {
        const char *name;
        Bytes msg;
        int alert;
        int reason;
    };
    // Shape errors and decryption errors get different alerts. With no length field, the
    // ciphertext's own first two bytes are read as one. The over-long row is 257 bytes with a
    // correct length, and the empty row is well formed too, so both get past the parsing and are
    // refused by the decryption.
    const Row rows[] = {
        {"length one short", concat({{1, 0xFF}, ct}), AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"byte after the ciphertext", concat({prefixed(2, ct), {0}}), AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"no length", ct, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"ciphertext longer than the key", prefixed(2, concat({{0}, ct})), AD_DECRYPT_ERROR, SSL_R_DECRYPTION_FAILED},
        {"empty ciphertext", {0, 0}, AD_DECRYPT_ERROR, SSL_R_DECRYPTION_FAILED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare(sc_, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
        // The row before left sc_ failed. The reset clears that, so the alert read below belongs
        // to this row and the connection can be reused with its key still installed.
        kvrl_statem_reset(sc_);
        EXPECT_EQ(MSG_RESULT_ERROR, cke(r.msg));
        // The RSA code may have queued an error of its own before the handshake's, so the newest
        // entry is compared and not the oldest.
        expect_fatal_newest(sc_, r.alert, r.reason);
    }
    // The message is a good one, so the lack of a key is the one thing that can be refused.
    SSL_CONNECTION *bare = another();  // a connection without the key
    prepare(bare, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
    Reader in(prefixed(2, ct));
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_client_key_exchange(bare, &in.r));
    expect_fatal(bare, AD_INTERNAL_ERROR, SSL_R_MISSING_RSA_CERTIFICATE);
}

// RFC 4279 section 4: the RSA-encrypted secret after the identity, and the
// PSK after the secret.
TEST_F(RsaTransport, RsaPskCombinesTheSecretAndThePsk) {
    // Replaces the plain RSA suite that SetUp chose; the message now starts with an identity and
    // the encrypted secret follows it.
    server(kvrl::ssl::m_tls12_server, kRsaPskAes128Gcm);
    sc_->psk_server_cb = psk_cb;
    const Bytes pms = premaster(TLS1_2_VERSION);
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, cke(concat({prefixed(2, {'r', 'p'}), prefixed(2, encrypt(pms, 1))})));
    expect_ok(sc_);
    EXPECT_EQ("rp", g_psk.identity_seen);
    // Same layout as for plain PSK, with the decrypted secret in the place of the zero block: 00
    // 30 and 48 bytes, then 00 10 and the PSK, 68 bytes in all.
    EXPECT_EQ(master_of(concat({prefixed(2, pms), prefixed(2, Bytes(16, 0x5A))})), master(sc_));
}

// ---- ClientKeyExchange: finite-field and elliptic-curve DH ----

class EphemeralDh : public ServerReads {
  protected:
    // sc_ with an ephemeral key of the group and a client's key of it;
    // the client's encoded public value.
    Bytes setup(uint32_t suite, uint16_t group) {
        // Can be called for each row: the keys of the round before are released before new ones
        // take their place, and sc_ is prepared anew.
        server(kvrl::ssl::m_tls12_server, suite);
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = ssl_generate_pkey_group(sc_, group);
        EXPECT_NE(nullptr, sc_->tls_state.own_ephemeral_key);
        // The client is a second connection with the same randoms, set by prepare(), so both ends
        // can arrive at the same master secret without a ServerHello or a ServerKeyExchange
        // between them.
        client_ = another();
        prepare(client_, kvrl::ssl::m_tls12_client, suite);
        EVP_PKEY_release(client_key_);
        client_key_ = ssl_generate_pkey_group(client_, group);
        EXPECT_NE(nullptr, client_key_);
        unsigned char *enc = nullptr;
        // The encoding is allocated for the caller, so it is copied into the vector and then
        // freed.
        const size_t n = EVP_PKEY_get1_encoded_pubkey(client_key_, &enc);
        Bytes pub(enc, enc + n);
        KOVREL_free(enc);
        return pub;
    }
    // The client's side of the same exchange.
    Bytes client_master() {
        // Needs keep_server_key() to have run in this round. The derivation, called with 1 as its
        // last argument, leaves the master secret in the client's session, from where master()
        // reads it.
        EXPECT_EQ(1, ssl_derive(client_, client_key_, server_pub_, 1));
        return master(client_);
    }
    // To be called after setup() and before the message is processed: the server gives up its
    // ephemeral key when the exchange succeeds, and the client's derivation still needs the public
    // half. The added reference keeps the key alive.
    void keep_server_key() {
        EVP_PKEY_add_ref(sc_->tls_state.own_ephemeral_key);
        EVP_PKEY_release(server_pub_);
        server_pub_ = sc_->tls_state.own_ephemeral_key;
    }
    void TearDown() override {
        EVP_PKEY_release(client_key_);
        EVP_PKEY_release(server_pub_);
        client_key_ = server_pub_ = nullptr;
        ServerReads::TearDown();
    }
    // Owned by the base fixture's list of other connections and released there, so TearDown leaves
    // it alone.
    SSL_CONNECTION *client_ = nullptr;
    EVP_PKEY *client_key_ = nullptr;
    EVP_PKEY *server_pub_ = nullptr;
};

TEST_F(EphemeralDh, BothSidesAgreeAndTheServerKeyIsSpent) {
    struct Row {
        const char *name;
        uint32_t suite;
        uint16_t group;
        // Width of the length field before the public value: one byte for an EC point, two for a
        // finite-field value.
        size_t prefix;
    };
    // The group numbers are the TLS named groups: 23 for P-256, 29 for X25519, 256 for ffdhe2048.
    const Row rows[] = {
        {"ECDHE P-256", kEcdheRsaAes128Gcm, 23, 1},
        {"ECDHE X25519", kEcdheRsaAes128Gcm, 29, 1},
        {"FFDHE 2048", kDheRsaAes128Gcm, 256, 2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const Bytes pub = setup(r.suite, r.group);
        keep_server_key();
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, cke(prefixed(r.prefix, pub)));
        expect_ok(sc_);
        // The key is for one exchange: leaving it in place would let a later handshake on the
        // connection use it again.
        EXPECT_EQ(nullptr, sc_->tls_state.own_ephemeral_key);
        // The strongest check here: the two ends derive separately, from their own private key and
        // the other's public one, and must meet in the same 48 bytes.
        EXPECT_EQ(client_master(), master(sc_));
    }
}

TEST_F(EphemeralDh, EcdheRefusals) {
    const Bytes pub = setup(kEcdheRsaAes128Gcm, 23);
    Bytes off_curve = pub;
    // Flips the lowest bit of the Y coordinate. Length and format stay right, so the point gets
    // through the parsing and is refused by the curve equation.
    off_curve.back() ^= 1;
    struct Row {
        const char *name;
        Bytes msg;
        bool server_key;
        int alert;
        int reason;
    };
    // An uncompressed P-256 point is 65 bytes, so a length of 66 runs one past the end. An empty
    // message and a zero length are different cases: the first is reported as a missing key with
    // handshake_failure, the second as a plain length mismatch.
    const Row rows[] = {
        {"empty message", {}, true, AD_HANDSHAKE_FAILURE, SSL_R_MISSING_TMP_ECDH_KEY},
        {"zero length", {0}, true, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"length beyond the message", concat({{66}, pub}), true, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"byte after the point", concat({prefixed(1, pub), {4}}), true, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"point not on the curve", prefixed(1, off_curve), true, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE},
        {"no server key", prefixed(1, pub), false, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_ECDH_KEY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Makes a new server key for the row. The messages were built from the first call's client
        // key and remain valid, as a public value depends on the group and not on the server's
        // key.
        setup(kEcdheRsaAes128Gcm, 23);
        if (!r.server_key) {
            EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
            sc_->tls_state.own_ephemeral_key = nullptr;
        }
        kvrl_statem_reset(sc_);
        EXPECT_EQ(MSG_RESULT_ERROR, cke(r.msg));
        expect_fatal_newest(sc_, r.alert, r.reason);
    }
}

TEST_F(EphemeralDh, FfdheRefusals) {
    const Bytes pub = setup(kDheRsaAes128Gcm, 256);
    // As long as a real public value, 256 bytes with leading zeros, so that the value and not its
    // length is the reason for the refusal.
    Bytes one(pub.size(), 0);
    one.back() = 1;  // y = 1 gives away the secret (RFC 7919 section 5.1)
    struct Row {
        const char *name;
        Bytes msg;
        bool server_key;
        int alert;
        int reason;
    };
    // One byte is too short to hold the two-byte length. The length 01 01 announces 257 bytes
    // before a value of 256. An empty value is well formed and gets a reason of its own, but still
    // decode_error, while a server without its key reports internal_error for the same reason
    // code.
    const Row rows[] = {
        {"one byte", {0}, true, AD_DECODE_ERROR, SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG},
        {"length beyond the message", concat({{1, 1}, pub}), true, AD_DECODE_ERROR,
         SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG},
        {"byte after the value", concat({prefixed(2, pub), {0}}), true, AD_DECODE_ERROR,
         SSL_R_DH_PUBLIC_VALUE_LENGTH_IS_WRONG},
        {"empty value", {0, 0}, true, AD_DECODE_ERROR, SSL_R_MISSING_TMP_DH_KEY},
        {"no server key", prefixed(2, pub), false, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_DH_KEY},
        {"value 1", prefixed(2, one), true, AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        setup(kDheRsaAes128Gcm, 256);
        if (!r.server_key) {
            EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
            sc_->tls_state.own_ephemeral_key = nullptr;
        }
        // Needed for each row, since sc_ is reused and the refusal before has marked it failed.
        kvrl_statem_reset(sc_);
        EXPECT_EQ(MSG_RESULT_ERROR, cke(r.msg));
        expect_fatal_newest(sc_, r.alert, r.reason);
    }
}

// A DHE-PSK exchange fails in its DH part: the PSK taken from the
// application is wiped and dropped.
TEST_F(EphemeralDh, FailureAfterThePskDropsIt) {
    setup(0x030000AA, 256);  // TLS_DHE_PSK_WITH_AES_128_GCM_SHA256
    sc_->psk_server_cb = psk_cb;
    // The body is 00 01 'x' for the identity and 00 00 for an empty public value: the PSK half
    // succeeds and the DH half fails.
    EXPECT_EQ(MSG_RESULT_ERROR, cke(concat({prefixed(2, {'x'}), {0, 0}})));
    expect_fatal(sc_, AD_DECODE_ERROR, SSL_R_MISSING_TMP_DH_KEY);
    // Proves that the application was asked, so there was a PSK to drop; without this the two
    // checks below would also pass if the message had been refused early.
    EXPECT_EQ(1, g_psk.calls);
    EXPECT_EQ(nullptr, sc_->tls_state.psk_secret);
    EXPECT_EQ(0u, sc_->tls_state.psk_secret_len);
}

// Key exchanges this server does not carry out: SRP is not built, and a
// TLS 1.3 suite has no ClientKeyExchange.
TEST_F(ServerReads, KeyExchangesNotCarriedOut) {
    struct Row {
        const char *name;
        uint32_t suite;
        int reason;
    };
    // Both suites are found by suite_by_id, as prepare() insists on that; the refusal comes from
    // the key exchange's choice by suite and not from an unknown id.
    const Row rows[] = {
        {"TLS 1.3 suite", kTls13Aes128Gcm, SSL_R_UNKNOWN_CIPHER_TYPE},
        {"SRP", 0x0300C01D, ERR_R_INTERNAL_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        server(kvrl::ssl::m_tls12_server, r.suite);
        kvrl_statem_reset(sc_);
        // The body is a token one: the suite is what decides, and the alert is internal_error
        // because the server itself picked a suite that it cannot carry out.
        EXPECT_EQ(MSG_RESULT_ERROR, cke({0, 0}));
        expect_fatal(sc_, AD_INTERNAL_ERROR, r.reason);
    }
}

// ---- ClientKeyExchange: GOST key transports ----

constexpr uint32_t kGost2001 = 0x03000081;                                     // aGOST01, kGOST
constexpr uint32_t kGost2012Iana = 0x0300C102;                                 // aGOST01 | aGOST12, kGOST
constexpr uint32_t kGost18Kuznyechik = 0x0300C100, kGost18Magma = 0x0300C101;  // kGOST18
// The three slots are consecutive, and prepare_with_key() walks from the first to the last of
// them.
constexpr size_t kGost01Slot = 4, kGost12_256Slot = 5, kGost12_512Slot = 6;

// No provider here offers GOST, so no GOST key can be installed.  An RSA
// key put into a GOST key slot stands in for the server's key: its context
// takes a decryption, so that a GOST 2001/2012 message is decoded; the RSA
// decryption then refuses whatever blob the message carries.
class GostTransport : public ServerReads {
  protected:
    void SetUp() override {
        ServerReads::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        key_ = Pki::get().key("rsa.key");
        // Not installed through SSL_use_PrivateKey, which would file it as an RSA key;
        // prepare_with_key() puts it straight into the slot that a case asks for.
        ASSERT_NE(nullptr, key_);
    }
    void TearDown() override {
        EVP_PKEY_release(key_);
        key_ = nullptr;
        ServerReads::TearDown();
    }
    // c as a server of the suite whose only key is the stand-in in slot
    // (none when slot is past the GOST slots).
    void prepare_with_key(SSL_CONNECTION *c, uint32_t suite, size_t slot) {
        prepare(c, kvrl::ssl::m_tls12_server, suite);
        kvrl_statem_reset(c);
        ASSERT_NE(nullptr, c->cert);
        // Checked before the loop, which indexes up to slot 6.
        ASSERT_GT(c->cert->key_slot_count, kGost12_512Slot);
        // Clears the three slots first. sc_ is reused from row to row, and a key left in another
        // slot could be chosen in place of the one under test.
        for (size_t i = kGost01Slot; i <= kGost12_512Slot; ++i) {
            EVP_PKEY_release(c->cert->key_slots[i].private_key);
            c->cert->key_slots[i].private_key = nullptr;
        }
        if (slot <= kGost12_512Slot) {
            // The slot owns a reference and drops it with the connection, or in the next call's
            // loop; key_ keeps the fixture's own.
            ASSERT_EQ(1, EVP_PKEY_add_ref(key_));
            c->cert->key_slots[slot].private_key = key_;
        }
    }
    // Where the message was refused: "form" when nothing below the
    // handshake raised (the message's shape), "decode" for the ASN.1
    // decoder, "decrypt" for the key's decryption.
    static std::string stage() {
        // The lowest layer raises first, so the oldest entry tells where the refusal began. It is
        // read without being removed: call this before expect_fatal_newest, which clears the
        // queue.
        const uint32_t lib = ERR_CODE_LIB(ERR_peek_oldest_code());
        return lib == ERR_LIB_SSL ? "form" : lib == ERR_LIB_ASN1 ? "decode" : "decrypt";
    }
    EVP_PKEY *key_ = nullptr;
};

// GOST_KX_MESSAGE: SEQUENCE { kxBlob ANY }, its encoding round trip.
TEST_F(GostTransport, KeyTransportMessageEncoding) {
    // Itself a complete DER value, a SEQUENCE holding INTEGER 5, because the field takes an
    // encoded element and not just its content.
    const Bytes blob = {0x30, 0x03, 0x02, 0x01, 0x05};
    kvrl::Owned<GOST_KX_MESSAGE, GOST_KX_MESSAGE_free> m(GOST_KX_MESSAGE_new());
    ASSERT_NE(nullptr, m);
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> seq(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    ASSERT_NE(nullptr, seq);
    ASSERT_EQ(1, ASN1_STRING_set1_data(seq.get(), blob.data(), static_cast<int>(blob.size())));
    // The allocation may leave the ANY field null or give it an empty value; both are handled.
    if (m->kxBlob == nullptr) {
        m->kxBlob = ASN1_TYPE_new();
    }
    ASSERT_NE(nullptr, m->kxBlob);
    // The type object takes over the string, so the owner lets go of it; keeping both would free
    // it twice.
    ASN1_TYPE_set(m->kxBlob, V_ASN1_SEQUENCE, seq.release());
    unsigned char *der = nullptr;
    const int n = i2d_GOST_KX_MESSAGE(m.get(), &der);
    ASSERT_GT(n, 0);
    // The outer header counts the blob's 5 bytes, so the whole encoding is 30 05 and the blob, 7
    // bytes.
    EXPECT_EQ(concat({{0x30, 0x05}, blob}), Bytes(der, der + n));
    // The decoder moves the pointer it is given, so it works on p and der keeps the start of the
    // allocation for the free.
    const unsigned char *p = der;
    kvrl::Owned<GOST_KX_MESSAGE, GOST_KX_MESSAGE_free> back(d2i_GOST_KX_MESSAGE(nullptr, &p, n));
    KOVREL_free(der);
    ASSERT_NE(nullptr, back);
    ASSERT_EQ(V_ASN1_SEQUENCE, ASN1_TYPE_get(back->kxBlob));
    const ASN1_STRING *got = back->kxBlob->value.sequence;
    // The stored string includes the inner SEQUENCE's own header, so it equals the blob byte for
    // byte.
    EXPECT_EQ(blob, Bytes(got->data, got->data + got->length));
}

// RFC 9189 section 8.2.4.1: the whole body is one GOST_KX_MESSAGE whose
// blob is a SEQUENCE; anything else, and a blob the key cannot decrypt,
// is refused with decode_error, "decryption failed".
TEST_F(GostTransport, MalformedMessagesAreRefused) {
    struct Row {
        const char *name;
        Bytes msg;
        const char *stage;
    };
    // The blob is of type ANY, so an OCTET STRING inside decodes well and is refused by the
    // handshake's own check, as are bytes left over after a complete message of four. In the
    // cut-short row the outer length promises 5 bytes and 4 follow, which the decoder finds. The
    // last row is well formed and reaches the key.
    const Row rows[] = {
        {"empty", {}, "decode"},
        {"not a SEQUENCE", {0x04, 0x01, 0x00}, "decode"},
        {"blob cut short", {0x30, 0x05, 0x30, 0x03, 0x02, 0x01}, "decode"},
        {"blob not a SEQUENCE", {0x30, 0x03, 0x04, 0x01, 0x00}, "form"},
        {"byte after the message", {0x30, 0x02, 0x30, 0x00, 0x00}, "form"},
        {"blob the key cannot decrypt", {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00}, "decrypt"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare_with_key(sc_, kGost2012Iana, kGost12_512Slot);
        EXPECT_EQ(MSG_RESULT_ERROR, cke(r.msg));
        // The three stages end in the same alert and reason, so the stage is what shows that each
        // row was refused where intended.
        EXPECT_EQ(r.stage, stage());
        // The flag marks a client key that the exchange itself has proved; a refused message must
        // not set it, or a CertificateVerify would be skipped.
        EXPECT_EQ(0, sc_->handshake_machine.cert_verify_skipped);
        expect_fatal_newest(sc_, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED);
    }
}

// The decrypting key: a GOST 2012 suite takes the 2012-512 key, else the
// 2012-256 one, else the 2001 one; a GOST 2001 suite only the 2001 key.
// Without one the key context cannot be made: internal_error, "EVP lib",
// before the message is looked at.  The GOST 2018 transport needs the
// suite's transport cipher and the keying material, a GOST digest, before
// its key: without a provider of that digest it ends there.
TEST_F(GostTransport, KeysAndRefusalsWithoutAGostProvider) {
    // An OCTET STRING, so a server that gets as far as decoding answers decode_error. Where a row
    // expects internal_error instead, the key or the digest was missed before the message was
    // read.
    const Bytes malformed = {0x04, 0x01, 0x00};
    struct Row {
        const char *name;
        uint32_t suite;
        size_t slot;  // past the GOST slots: no key
        int alert;
        int reason;
        const char *op;
    };
    // Slot 7, one past the last GOST slot, which prepare_with_key() takes as no key.
    constexpr size_t kNoKey = kGost12_512Slot + 1;
    const Row rows[] = {
        {"2012 suite, 2012-512 key", kGost2012Iana, kGost12_512Slot, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED,
         "tls_process_cke_gost"},
        {"2012 suite, 2012-256 key", kGost2012Iana, kGost12_256Slot, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED,
         "tls_process_cke_gost"},
        {"2012 suite, 2001 key", kGost2012Iana, kGost01Slot, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED,
         "tls_process_cke_gost"},
        {"2012 suite, no key", kGost2012Iana, kNoKey, AD_INTERNAL_ERROR, ERR_R_EVP_LIB, "tls_process_cke_gost"},
        {"2001 suite, 2001 key", kGost2001, kGost01Slot, AD_DECODE_ERROR, SSL_R_DECRYPTION_FAILED,
         "tls_process_cke_gost"},
        {"2001 suite, 2012-512 key only", kGost2001, kGost12_512Slot, AD_INTERNAL_ERROR, ERR_R_EVP_LIB,
         "tls_process_cke_gost"},
        {"2001 suite, no key", kGost2001, kNoKey, AD_INTERNAL_ERROR, ERR_R_EVP_LIB, "tls_process_cke_gost"},
        {"2018 Kuznyechik, no GOST digest", kGost18Kuznyechik, kGost12_512Slot, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR,
         "tls_process_cke_gost18"},
        {"2018 Magma, no GOST digest", kGost18Magma, kNoKey, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR,
         "tls_process_cke_gost18"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        prepare_with_key(sc_, r.suite, r.slot);
        EXPECT_EQ(MSG_RESULT_ERROR, cke(malformed));
        const char *func = nullptr;
        // The newest entry is the handshake's own; a decoder or key error may lie under it. It is
        // read here because expect_fatal_newest empties the queue.
        ERR_peek_newest_func(&func);
        EXPECT_STREQ(r.op, func);
        expect_fatal_newest(sc_, r.alert, r.reason);
    }

    // A GOST 2018 suite whose bulk cipher is neither Magma nor Kuznyechik
    // has no transport cipher.
    SSL_CIPHER_SUITE odd = *kvrl::ssl::suite_by_id(kGost18Magma);
    // Changes a local copy, so the shared suite table stays as it is for other tests.
    odd.enc_bits = kvrl::ciph::kEncAES128GCM;
    prepare_with_key(sc_, kGost18Magma, kGost12_512Slot);
    // Set after the preparation, which looks the suite up by id and would replace it.
    sc_->tls_state.new_suite = &odd;
    EXPECT_EQ(MSG_RESULT_ERROR, cke(malformed));
    EXPECT_EQ("form", stage()) << "refused before the keying material is made";
    expect_fatal_newest(sc_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
    // odd is a local and the connection is released later in TearDown, so the pointer must not
    // outlive this test.
    sc_->tls_state.new_suite = nullptr;
}

// Without a client certificate (or when its key agreement proved it) no
// CertificateVerify follows and the buffered messages go; with one they
// stay for its check.
TEST_F(ServerReads, PostProcessingKeepsTheMessagesOnlyForACertificateVerify) {
    // The rows vary three inputs: whether the session has a peer, whether the check is to be
    // skipped, and whether the raw messages are still buffered. kept says if the buffer must
    // survive, fails if the step has to end in an error.
    struct Row {
        const char *name;
        bool peer;
        int skipped;
        bool buffered;
        bool kept;
        bool fails;
    };
    const Row rows[] = {
        {"no client certificate", false, 0, true, false, false},
        {"client certificate", true, 0, true, true, false},
        {"certificate, verify skipped", true, 1, true, false, false},
        {"certificate, no buffer", true, 0, false, false, true},
    };
    ASSERT_TRUE(Pki::get().ok());
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SSL_CONNECTION *s = another();
        prepare(s, kvrl::ssl::m_tls12_server, kRsaAes128Gcm);
        transcript(s, kRsaAes128Gcm, {1, 0, 0, 1, 9});
        if (!r.buffered) {
            // Starts the digest without keeping the messages, so a CertificateVerify that needs
            // the buffered bytes has nothing to work on.
            ASSERT_EQ(1, kvrl::ssl::transcript_start(s, false));
        }
        if (r.peer) {
            // The session takes over the certificate and frees it when it is released.
            s->session->peer = Pki::get().cert("client.pem");
        }
        s->handshake_machine.cert_verify_skipped = r.skipped;
        const STATEM_WORK_RESULT w = tls_post_process_client_key_exchange(s, WORK_RESULT_MORE_A);
        if (r.fails) {
            EXPECT_EQ(WORK_RESULT_ERROR, w);
            expect_fatal(s, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
            continue;
        }
        EXPECT_EQ(WORK_RESULT_FINISHED_CONTINUE, w);
        expect_ok(s);
        // The digest runs in the accepted cases, kept buffer or not, since Finished needs it; the
        // buffer is kept in addition to it.
        EXPECT_NE(nullptr, s->transcript_digest);
        EXPECT_EQ(r.kept, s->transcript_buffer != nullptr);
    }
}

// ---- The client's Certificate ----

class ClientCert : public ServerReads {
  protected:
    void SetUp() override {
        ServerReads::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        X509 *root = Pki::get().cert("root.pem");
        ASSERT_NE(nullptr, root);
        // The store takes a reference of its own, so the local one is dropped right after.
        ASSERT_EQ(1, X509_STORE_add_cert(SSL_CTX_get_trust_store(ctx_), root));
        X509_free(root);
        tls12();
    }
    // Gives sc_ a fresh session and transcript for another round. It does not clear a failure; a
    // test that loops calls kvrl_statem_reset after it.
    void tls12() {
        server(kvrl::ssl::m_tls12_server, kEcdheRsaAes128Gcm);
        transcript(sc_, kEcdheRsaAes128Gcm, {1, 0, 0, 1, 9});
        sc_->verify_mode = SSL_VERIFY_PEER;
    }
    void tls13() {
        server(kvrl::ssl::m_tls13_server, kTls13Aes128Gcm);
        transcript(sc_, kTls13Aes128Gcm, {1, 0, 0, 1, 9});
        // In TLS 1.3 the digest is already running when the client's Certificate arrives; true
        // keeps the buffered messages as well.
        ASSERT_EQ(1, kvrl::ssl::transcript_start(sc_, true));
        sc_->verify_mode = SSL_VERIFY_PEER;
    }
    static Bytes der(const std::string &name) {
        X509 *x = Pki::get().cert(name);
        EXPECT_NE(nullptr, x);
        Bytes d = ssl_cert_test::der_of(x);
        X509_free(x);
        return d;
    }
    // A certificate_list of the DER entries; TLS 1.3 entries get an empty
    // extension block and the message a context.
    static Bytes certificate(const std::vector<Bytes> &entries, bool v13, const Bytes &context = {}) {
        // A client without a certificate sends 00 00 00 in TLS 1.2 and 00 00 00 00 in TLS 1.3,
        // where the first byte is the length of an empty context. An entry is a 24-bit length and
        // the DER, followed in TLS 1.3 by 00 00 for no extensions.
        Bytes list;
        for (const Bytes &e : entries) {
            list = concat({list, prefixed(3, e), v13 ? Bytes{0, 0} : Bytes{}});
        }
        return concat({v13 ? prefixed(1, context) : Bytes{}, prefixed(3, list)});
    }
    // Leaf and intermediate, without the root, which the server has in its trust store.
    Bytes good_chain(bool v13) const { return certificate({der("client.pem"), der("inter.pem")}, v13); }
    STATEM_MSG_RESULT process(const Bytes &msg) {
        Reader in(msg);
        return tls_process_client_certificate(sc_, &in.r);
    }
    // Called with the step's first state. When it returns that same state, it wants to be called
    // again, which the retry test does.
    STATEM_WORK_RESULT post() { return tls_post_process_client_certificate(sc_, WORK_RESULT_MORE_A); }
    std::string peer_name() const {
        // Borrowed from the session, so nothing is freed here; an empty string means that the
        // session holds no peer.
        X509 *p = sc_->session->peer;
        if (p == nullptr) {
            return "";
        }
        char buf[128] = {};
        X509_NAME_oneline(X509_get0_subject(p), buf, sizeof buf);
        return buf;
    }
};

// The verify modes (Peer 1, Require 3, Once 5, Require and once 7; the
// server sends no request without Peer, but the rule is the same) with no
// certificate and with a good chain.
TEST_F(ClientCert, VerifyModeTable) {
    struct Row {
        int mode;
        bool empty_refused;
    };
    // An empty list is refused when both bits are set. The last row has the require bit without
    // the peer bit, and then it has no effect.
    const Row rows[] = {{SSL_VERIFY_NONE, false},
                        {SSL_VERIFY_PEER, false},
                        {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, true},
                        {SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, false},
                        {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE, true},
                        {SSL_VERIFY_FAIL_IF_NO_PEER_CERT, false}};
    for (const Row &r : rows) {
        for (const bool empty : {true, false}) {
            SCOPED_TRACE(testing::Message() << "mode " << r.mode << (empty ? ", no certificate" : ", chain"));
            tls12();
            kvrl_statem_reset(sc_);
            sc_->verify_mode = r.mode;
            // Even a list that will be refused is accepted here: the verify mode is applied in the
            // post-processing.
            ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(empty ? certificate({}, false) : good_chain(false)));
            const STATEM_WORK_RESULT w = post();
            // Holds for refusal and success alike: the received chain is either dropped or handed
            // to the session.
            EXPECT_EQ(nullptr, sc_->received_chain);
            if (empty && r.empty_refused) {
                EXPECT_EQ(WORK_RESULT_ERROR, w);
                expect_fatal(sc_, AD_CERTIFICATE_REQUIRED, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE);
                continue;
            }
            EXPECT_EQ(WORK_RESULT_FINISHED_CONTINUE, w);
            expect_ok(sc_);
            EXPECT_EQ(X509_V_OK, sc_->verify_result);
            EXPECT_EQ(X509_V_OK, sc_->session->verify_result);
            if (empty) {
                EXPECT_EQ(nullptr, sc_->session->peer);
                // No CertificateVerify follows: the messages are digested.
                EXPECT_EQ(nullptr, sc_->transcript_buffer);
            } else {
                EXPECT_NE(std::string::npos, peer_name().find("server.example"));
                // Two certificates were sent and one is left: on the server's side the leaf is
                // moved to the session's peer, and the list holds the rest.
                EXPECT_EQ(1, KOVREL_sk_count(sc_->session->peer_certs));
                EXPECT_NE(nullptr, sc_->verified_chain);
                // Still buffered, as the client's CertificateVerify signs those messages and comes
                // later.
                EXPECT_NE(nullptr, sc_->transcript_buffer);
            }
        }
    }
}

TEST_F(ClientCert, ChainThatDoesNotVerifyIsRefused) {
    for (const char *name : {"foreign.pem", "expired.pem"}) {
        SCOPED_TRACE(name);
        tls12();
        kvrl_statem_reset(sc_);
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(certificate({der(name), der("inter.pem")}, false)));
        EXPECT_EQ(WORK_RESULT_ERROR, post());
        // Makes sure that the next line maps a real verification error; the alert follows from it,
        // so the rows need not list one.
        EXPECT_NE(X509_V_OK, sc_->verify_result);
        expect_fatal_newest(sc_, ssl_x509_error_to_alert(sc_->verify_result), SSL_R_CERTIFICATE_VERIFY_FAILED);
        EXPECT_EQ(nullptr, sc_->received_chain);
        EXPECT_EQ(nullptr, sc_->session->peer);
    }
}

TEST_F(ClientCert, MalformedCertificatesAreRefused) {
    const Bytes leaf = der("client.pem");
    Bytes garbage = leaf;
    // Turns the outer SEQUENCE tag into a SET tag. The lengths still fit, so the list is read
    // without trouble and the certificate decoder refuses the entry.
    garbage[0] = 0x31;
    struct Row {
        const char *name;
        bool v13;
        Bytes msg;
        int alert;
        int reason;
    };
    // The first row has a list length of zero with bytes behind it. An entry length of 00 FF FF
    // points far past the list, and two bytes cannot even hold an entry length. A completely empty
    // TLS 1.3 message lacks the context's length byte, hence the context reason and not a length
    // one.
    const Row rows[] = {
        {"list length one short", false, concat({{0, 0, 0}, prefixed(3, leaf)}), AD_DECODE_ERROR,
         SSL_R_LENGTH_MISMATCH},
        {"byte after the list", false, concat({certificate({leaf}, false), {0}}), AD_DECODE_ERROR,
         SSL_R_LENGTH_MISMATCH},
        {"entry with trailing garbage", false, certificate({concat({leaf, {0}})}, false), AD_DECODE_ERROR,
         SSL_R_CERT_LENGTH_MISMATCH},
        {"entry beyond the list", false, prefixed(3, concat({{0, 0xFF, 0xFF}, leaf})), AD_DECODE_ERROR,
         SSL_R_CERT_LENGTH_MISMATCH},
        {"entry of two bytes", false, prefixed(3, {0, 0}), AD_DECODE_ERROR, SSL_R_CERT_LENGTH_MISMATCH},
        {"not a certificate", false, certificate({garbage}, false), AD_DECODE_ERROR, ERR_R_ASN1_LIB},
        {"TLS 1.3 context without a request", true, certificate({leaf}, true, {1}), AD_DECODE_ERROR,
         SSL_R_INVALID_CONTEXT},
        {"TLS 1.3 entry without extensions", true, concat({{0}, prefixed(3, prefixed(3, leaf))}), AD_DECODE_ERROR,
         SSL_R_BAD_LENGTH},
        {"TLS 1.3 without a context", true, {}, AD_DECODE_ERROR, SSL_R_INVALID_CONTEXT},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.v13 ? tls13() : tls12();
        kvrl_statem_reset(sc_);
        EXPECT_EQ(MSG_RESULT_ERROR, process(r.msg));
        expect_fatal_newest(sc_, r.alert, r.reason);
        // A partly read list must not stay on the connection, where the post-processing would take
        // it for a chain.
        EXPECT_EQ(nullptr, sc_->received_chain);
    }
    tls12();
    kvrl_statem_reset(sc_);
    sc_->extension_state.client_cert_type = 1;  // neither X.509 nor a raw key
    // The chain is a good one, so the negotiated type is the only ground for the refusal.
    EXPECT_EQ(MSG_RESULT_ERROR, process(good_chain(false)));
    expect_fatal(sc_, AD_UNSUPPORTED_CERTIFICATE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
}

// A leaf whose key is of no known type (its algorithm identifier
// changed), accepted by the application's verification, still has no key
// to check a CertificateVerify with.
TEST_F(ClientCert, LeafWithoutAUsableKeyIsRefused) {
    Bytes leaf = der("client.pem");
    const Bytes ec_oid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // id-ecPublicKey
    // Finds the key's algorithm identifier. An ECDSA signature algorithm has a different OID, with
    // 04 where this one has 02, so it cannot be matched by mistake.
    const auto at = std::search(leaf.begin(), leaf.end(), ec_oid.begin(), ec_oid.end());
    ASSERT_NE(leaf.end(), at);
    // Changes the last byte of the OID and no length, so the certificate still parses; it then
    // names an algorithm that the library does not know.
    at[ec_oid.size() - 1] = 0x7F;
    // The change breaks the signature over the certificate, so ordinary verification would refuse
    // it first and the missing key would never be reached.
    SSL_CTX_set_chain_verify_callback(
        ctx_, [](X509_STORE_CTX *, void *) { return 1; }, nullptr);
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(certificate({leaf}, false)));
    EXPECT_EQ(WORK_RESULT_ERROR, post());
    expect_fatal_newest(sc_, AD_HANDSHAKE_FAILURE, SSL_R_UNKNOWN_CERTIFICATE_TYPE);
    EXPECT_EQ(nullptr, sc_->received_chain);
    EXPECT_EQ(nullptr, sc_->session->peer);
    SSL_CTX_set_chain_verify_callback(ctx_, nullptr, nullptr);
}

// A verification callback that asks to be called again: the step returns
// to the application and verifies the same chain on the next call.
struct RetryState {
    SSL_CONNECTION *s = nullptr;
    int calls = 0;
};
// Returns success on the first call too: it is the wait reason and not the return value that makes
// the step pause. From the second call on it verifies for real.
int retry_once(X509_STORE_CTX *xs, void *arg) {
    auto *st = static_cast<RetryState *>(arg);
    if (st->calls++ == 0) {
        st->s->io_wait_reason = 8;
        return 1;
    }
    return X509_verify_cert(xs);
}

TEST_F(ClientCert, VerificationRetryKeepsTheChain) {
    RetryState st{sc_, 0};
    SSL_CTX_set_chain_verify_callback(ctx_, retry_once, &st);
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(good_chain(false)));
    // The state passed in comes back, so the state machine would enter the same step again after
    // the application has had its turn.
    EXPECT_EQ(WORK_RESULT_MORE_A, post());
    expect_ok(sc_);
    EXPECT_EQ(8, sc_->io_wait_reason);
    // The chain has to survive the pause, because the client sends it once; the peer is not set
    // until the verification is complete.
    EXPECT_NE(nullptr, sc_->received_chain);
    EXPECT_EQ(nullptr, sc_->session->peer);
    EXPECT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
    expect_ok(sc_);
    EXPECT_EQ(2, st.calls);
    EXPECT_EQ(1, sc_->io_wait_reason);
    EXPECT_EQ(nullptr, sc_->received_chain);
    EXPECT_NE("", peer_name());
    // The context holds a pointer to the local st, so the callback is removed before st goes out
    // of scope.
    SSL_CTX_set_chain_verify_callback(ctx_, nullptr, nullptr);
}

// TLS 1.3: the transcript hash up to the client's Certificate is kept for
// its CertificateVerify, plain alerts end, and tickets are counted anew.
TEST_F(ClientCert, Tls13KeepsTheHashForCertificateVerify) {
    tls13();
    attach_reader(sc_);
    // Starts at 1, and sent_tickets below at 2, so that the zeros expected later must have been
    // written by the code under test.
    reader_.plain_alerts = 1;
    sc_->sent_tickets = 2;
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(good_chain(true)));
    EXPECT_EQ(0, reader_.plain_alerts);
    ASSERT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
    expect_ok(sc_);
    unsigned char want[64];
    size_t want_len = 0;
    // No message has been added since the post-processing, so the hash taken now equals the one it
    // saved.
    ASSERT_EQ(1, kvrl::ssl::transcript_hash(sc_, want, sizeof want, &want_len));
    EXPECT_EQ(Bytes(want, want + want_len),
              Bytes(sc_->cert_verify_hash, sc_->cert_verify_hash + sc_->cert_verify_hash_len));
    EXPECT_EQ(0, sc_->handshake_machine.cert_verify_skipped);
    EXPECT_EQ(0u, sc_->sent_tickets);
    EXPECT_NE("", peer_name());

    tls13();
    kvrl_statem_reset(sc_);
    // Without a certificate no CertificateVerify can follow, and the flag checked below tells the
    // state machine not to wait for one.
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(certificate({}, true)));
    ASSERT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
    EXPECT_EQ(1, sc_->handshake_machine.cert_verify_skipped);
}

// Post-handshake authentication: the Certificate answers the request's
// context, and the peer lands in a copy of the (maybe cached) session.
TEST_F(ClientCert, PostHandshakeAuthentication) {
    const Bytes context = {9, 8, 7, 6};
    for (const bool matching : {false, true}) {
        SCOPED_TRACE(matching ? "the request's context" : "one byte differs");
        tls13();
        kvrl_statem_reset(sc_);
        // The connection owns the context and frees it, so an old one is released and the new one
        // comes from the library's allocator.
        KOVREL_free(sc_->post_handshake_auth_context);
        sc_->post_handshake_auth_context = static_cast<unsigned char *>(KOVREL_malloc(context.size()));
        std::memcpy(sc_->post_handshake_auth_context, context.data(), context.size());
        sc_->post_handshake_auth_context_len = context.size();
        sc_->pha_state = PHA_REQUESTED;
        Bytes sent = context;
        if (!matching) {
            // Changes the last byte from 6 to 7 and keeps the length, so a server that compared
            // lengths or a prefix would wrongly accept it.
            sent[3] ^= 1;
        }
        const STATEM_MSG_RESULT r = process(certificate({der("client.pem"), der("inter.pem")}, true, sent));
        if (!matching) {
            EXPECT_EQ(MSG_RESULT_ERROR, r);
            expect_fatal(sc_, AD_DECODE_ERROR, SSL_R_INVALID_CONTEXT);
            continue;
        }
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, r);
        SSL_SESSION *before = sc_->session;
        // The post-processing swaps the connection's session for a copy and drops its reference to
        // the old one; this extra reference keeps the old one readable for the checks.
        ASSERT_EQ(1, SSL_SESSION_add_ref(before));
        ASSERT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
        expect_ok(sc_);
        EXPECT_NE(before, sc_->session);
        // Other connections may share the cached session, so the new peer must not appear in it.
        EXPECT_EQ(nullptr, before->peer);
        EXPECT_NE("", peer_name());
        SSL_SESSION_release(before);
    }
}

// RFC 7250: the raw public key in the place of the chain.
TEST_F(ClientCert, RawPublicKeys) {
    X509 *leaf = Pki::get().cert("client.pem");
    ASSERT_NE(nullptr, leaf);
    const Bytes spki = ssl_cert_test::spki_of(leaf);
    X509_free(leaf);
    // One entry in the place of the list: a 24-bit length, the SubjectPublicKeyInfo and an empty
    // extension block, all behind an empty context. Without a key the message is 00 00 00 00, the
    // same as an empty TLS 1.3 Certificate.
    const auto rpk_msg = [&](bool empty) {
        return concat({{0}, prefixed(3, empty ? Bytes{} : concat({prefixed(3, spki), {0, 0}}))});
    };

    // Accepted by the application's verification: the session holds it.
    tls13();
    sc_->extension_state.client_cert_type = 2;
    SSL_CTX_set_chain_verify_callback(
        ctx_, [](X509_STORE_CTX *, void *) { return 1; }, nullptr);
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(rpk_msg(false)));
    // The key waits on the connection between the two steps, as the chain does for X.509, and
    // moves to the session once accepted.
    EXPECT_NE(nullptr, sc_->received_rpk);
    ASSERT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
    expect_ok(sc_);
    EXPECT_NE(nullptr, sc_->session->peer_rpk);
    EXPECT_EQ(nullptr, sc_->received_rpk);
    EXPECT_EQ(0, sc_->handshake_machine.cert_verify_skipped);
    EXPECT_NE(0u, sc_->cert_verify_hash_len);
    // The next case needs the default verification, which the accepting callback would bypass.
    SSL_CTX_set_chain_verify_callback(ctx_, nullptr, nullptr);

    // An untrusted key (nothing configured to match it) is refused.
    tls13();
    kvrl_statem_reset(sc_);
    sc_->extension_state.client_cert_type = 2;
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(rpk_msg(false)));
    EXPECT_EQ(WORK_RESULT_ERROR, post());
    expect_fatal_newest(sc_, ssl_x509_error_to_alert(sc_->verify_result), SSL_R_CERTIFICATE_VERIFY_FAILED);
    EXPECT_EQ(nullptr, sc_->received_rpk);

    // No key: "Require" refuses, "Peer" goes on without one.
    for (const int mode : {SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, SSL_VERIFY_PEER}) {
        tls13();
        kvrl_statem_reset(sc_);
        sc_->extension_state.client_cert_type = 2;
        sc_->verify_mode = mode;
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(rpk_msg(true)));
        // The message was accepted in both modes; they part in the post-processing, as they do for
        // X.509.
        if (mode == SSL_VERIFY_PEER) {
            EXPECT_EQ(WORK_RESULT_FINISHED_CONTINUE, post());
            expect_ok(sc_);
            EXPECT_EQ(1, sc_->handshake_machine.cert_verify_skipped);
            EXPECT_EQ(nullptr, sc_->session->peer_rpk);
        } else {
            EXPECT_EQ(WORK_RESULT_ERROR, post());
            expect_fatal(sc_, AD_CERTIFICATE_REQUIRED, SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE);
        }
    }
}

// ---- NextProtocol, EndOfEarlyData, HelloVerifyRequest ----

TEST_F(ServerReads, NextProtocolMessages) {
    struct Row {
        const char *name;
        Bytes msg;
        bool ok;
        Bytes selected;
    };
    // Both accepted messages come to 32 bytes, 1 + 3 + 1 + 27 and 1 + 0 + 1 + 30, as the padding
    // is there to hide the protocol's length. The refused ones have bytes left over, no second
    // vector, or a length of 5 with one byte behind it.
    const Row rows[] = {
        {"protocol and padding",
         concat({prefixed(1, {'h', '2', 'x'}), prefixed(1, Bytes(27, 0))}),
         true,
         {'h', '2', 'x'}},
        {"empty protocol", concat({prefixed(1, {}), prefixed(1, Bytes(30, 0))}), true, {}},
        {"two bytes after the padding", concat({prefixed(1, {'a'}), prefixed(1, {0}), {0, 0}}), false, {}},
        {"no padding", prefixed(1, {'a'}), false, {}},
        {"protocol cut short", {5, 'a'}, false, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SSL_CONNECTION *s = another();
        // Planted so that an accepted message must replace it: a leftover would show up as 'zz'.
        // The connection owns it, hence the library's allocator.
        s->next_proto = static_cast<unsigned char *>(KOVREL_malloc(2));  // an earlier selection
        s->next_proto_len = 2;
        std::memset(s->next_proto, 'z', 2);
        Reader in(r.msg);
        const STATEM_MSG_RESULT res = tls_process_next_proto(s, &in.r);
        if (!r.ok) {
            EXPECT_EQ(MSG_RESULT_ERROR, res);
            expect_fatal(s, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH);
            continue;
        }
        EXPECT_EQ(MSG_RESULT_CONTINUE_READING, res);
        expect_ok(s);
        EXPECT_EQ(r.selected, Bytes(s->next_proto, s->next_proto + s->next_proto_len));
        // An empty choice is stored as a null pointer and a length of zero, not as an empty
        // allocation.
        EXPECT_EQ(r.selected.empty(), s->next_proto == nullptr);
    }
}

TEST_F(ServerReads, EndOfEarlyData) {
    struct Row {
        const char *name;
        Bytes msg;
        int32_t progress;
        int pending;
        int alert;
        int reason;
    };
    // The refusals differ in whose fault they are: a body or a bad record boundary is the
    // client's, while a connection that was not reading early data is the server's own state
    // error.
    const Row rows[] = {
        {"non-empty", {0}, EARLY_PROGRESS_READING, 0, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"not reading early data", {}, EARLY_PROGRESS_NONE, 0, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR},
        {"Finished in the same record",
         {},
         EARLY_PROGRESS_READ_RETRY,
         1,
         AD_UNEXPECTED_MESSAGE,
         SSL_R_NOT_ON_RECORD_BOUNDARY},
        {"read retry", {}, EARLY_PROGRESS_READ_RETRY, 0, 0, 0},
        {"reading", {}, EARLY_PROGRESS_READING, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        server(kvrl::ssl::m_tls13_server, kTls13Aes128Gcm);
        kvrl_statem_reset(sc_);
        // Two small messages, types 1 and 2, in the place of ClientHello and ServerHello, which
        // the handshake traffic secrets cover.
        transcript(sc_, kTls13Aes128Gcm, {1, 0, 0, 1, 9, 2, 0, 0, 1, 8});
        attach_reader(sc_);
        capture_.installed.clear();
        const Bytes shared(32, 0x33);
        // The key schedule is run in its order: digest, record algorithms, the transcript for the
        // traffic secrets, then the shared secret. The end of early data only switches to keys
        // that must already be derivable.
        ASSERT_EQ(1, kvrl::ssl::transcript_start(sc_, false));
        ASSERT_EQ(1, tls13_select_record_algorithms(sc_));
        ASSERT_EQ(1, tls13_save_handshake_traffic_transcript(sc_));
        Bytes copy = shared;
        ASSERT_EQ(1, ssl_install_shared_secret(sc_, copy.data(), copy.size()));
        // Set last, so that the preparation above cannot disturb the state that the row asks for.
        sc_->early_data_state = r.progress;
        reader_.pending = r.pending;
        Reader in(r.msg);
        const STATEM_MSG_RESULT res = tls_process_end_of_early_data(sc_, &in.r);
        if (r.alert != 0) {
            EXPECT_EQ(MSG_RESULT_ERROR, res);
            expect_fatal(sc_, r.alert, r.reason);
            // A refused message must leave the early data keys in use.
            EXPECT_TRUE(capture_.installed.empty());
            continue;
        }
        EXPECT_EQ(MSG_RESULT_CONTINUE_READING, res);
        expect_ok(sc_);
        EXPECT_EQ(EARLY_PROGRESS_DONE_READING, sc_->early_data_state);
        // The client's handshake keys, for reading.
        ASSERT_EQ(1u, capture_.installed.size());
        EXPECT_EQ(0, capture_.installed[0].direction);
        EXPECT_EQ(2, capture_.installed[0].level);
    }
}

TEST_F(ServerReads, HelloVerifyBodyCarriesDtls10AndTheCookie) {
    struct Row {
        size_t cookie_len;
        bool ok;
    };
    // The cookie's length is a single byte on the wire, so 255 is the longest that fits and 256
    // has to make the writer fail.
    for (const Row r : {Row{0, true}, Row{20, true}, Row{255, true}, Row{256, false}}) {
        SCOPED_TRACE(r.cookie_len);
        const Bytes cookie(r.cookie_len, 0xC0);
        Body out;
        ASSERT_EQ(r.ok ? 1 : 0, dtls_write_hello_verify_body(&out.w, cookie.data(), cookie.size()));
        if (r.ok) {
            // With a cookie of 20 bytes the body is FE FF 14 and the cookie, 23 bytes. bytes()
            // finishes the writer; after a failed write it is not called, and the destructor
            // discards the writer instead.
            EXPECT_EQ(concat({{0xFE, 0xFF}, prefixed(1, cookie)}), out.bytes());
        }
    }
}

}  // namespace
