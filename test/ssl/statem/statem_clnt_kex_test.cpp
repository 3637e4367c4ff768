// The client's TLS 1.0-1.2 key exchange on crafted messages: the
// ServerKeyExchange of every kind with its signature, the CertificateRequest
// of both versions, ServerHelloDone and the suite-and-certificate check,
// each refusal asserted by alert and reason; then what the client writes
// (RSA key transport, ECDHE, the PSK preamble) and its certificate
// callbacks.  Runs on the library's own code with certtool-made keys.
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_clnt_local.h"
#include "ssl/statem/statem_local.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using ssl_cert_test::Pki;
using ssl_test::conn;
using ssl_test::Reason;
using ssl_test::take_reason;

// Pairs the reason with the SSL library's number, so a comparison also fails when another library
// raised an error that has the same reason value.
constexpr Reason ssl_reason(int r) { return {ERR_LIB_SSL, r}; }

// Writes the high byte first and drops bits above the low sixteen: 0x0804 becomes 08 04.
void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// Produces the two-byte length framing that TLS uses for vectors. An empty input gives 00 00, and
// {2} gives 00 01 02. The length wraps above 65535 bytes, so inputs have to stay below that.
Bytes prefixed16(const Bytes &v) {
    Bytes b;
    put16(b, v.size());
    append(b, v);
    return b;
}

// Suites by their code.
constexpr uint32_t kEcdheRsaAes128Gcm = 0x0300C02F, kEcdheEcdsaAes128Gcm = 0x0300C02B, kDheRsaAes128Gcm = 0x0300009E,
                   kRsaAes128Gcm = 0x0300009C, kPskAes128Gcm = 0x030000A8;
// These are code points as they stand on the wire: signed_message() writes them with put16, and
// the library's peer_sigalg_record is compared with them directly.
constexpr uint16_t kRsaPssRsaeSha256 = 0x0804, kEcdsaP256Sha256 = 0x0403;

// RFC 2409's 768-bit MODP group: a safe prime far below the default
// security level.
const char kOakley768[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF9519B3CD3A"
    "431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF";

// Takes two digits at a time, so "FF90" becomes FF 90, and an odd last digit is dropped. hex[i +
// 1] is read only once hex[i] is known not to be the terminator, which keeps the loop inside the
// string.
Bytes hex_bytes(const char *hex) {
    Bytes b;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        b.push_back(static_cast<unsigned char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return b;
}

// Puts one client connection straight into the state a handler expects, without running a
// handshake. A test picks suite and certificate with suite_and_peer(), passes a body through
// feed() or lets the client write one, then checks the result, alert() and the error queue. Since
// several cases share a connection, fresh() has to run after a refusal before the next message
// goes in.
class ClientKex : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok());
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        SSL_set_client_role(s_);
        ssl_test::give_memory_bio(s_);
        sc_ = conn(s_);
        sc_->base.method = ssl_test::method(kvrl::ssl::m_tls12_client);
        sc_->version = TLS1_2_VERSION;
        sc_->client_version = TLS1_2_VERSION;
        // The tests need a session from the start: the peer certificate, the PSK hint and the
        // group are stored in it or read from it.
        ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
        // A ServerKeyExchange signature covers both randoms. Fixed values here let sign() hash the
        // same 64 bytes that the handler verifies against.
        std::memset(sc_->tls_state.client_random, 0xC1, 32);
        std::memset(sc_->tls_state.server_random, 0x5E, 32);
        ERR_clear_all();
    }
    void TearDown() override {
        // SetUp and the TLS 1.3 test replace base.method; the default one is put back before the
        // connection is released.
        sc_->base.method = sc_->base.default_method;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    // Makes the connection usable again after a refused message: the state machine leaves its
    // error state, the recorded alert goes back to -1 (none) and the error queue is emptied.
    // Suite, session, peer key, callbacks and pha_state are not touched, so they carry over from
    // one case to the next.
    void fresh() {
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->handshake_machine.in_handshake = 0;
        sc_->kex.fatal_alert = -1;
        ERR_clear_all();
    }
    int alert() const { return sc_->kex.fatal_alert; }
    // The handshake's reason where a lower layer may have queued its own
    // error first.
    static Reason take_newest() {
        // The code has to be read before the queue is cleared, because the library and the reason
        // are both unpacked from it afterwards.
        const uint32_t code = ERR_peek_newest_code();
        ERR_clear_all();
        return {ERR_CODE_LIB(code), ERR_CODE_REASON(code)};
    }
    // The negotiated suite and the server's certificate ("rsa", "p256").
    void suite_and_peer(uint32_t suite, const std::string &kind) {
        sc_->tls_state.new_suite = ssl3_cipher_by_id(suite);
        // A failed ASSERT leaves just this helper, not the test that called it, so the caller
        // still runs on with whatever state was reached.
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        // An empty kind is for the PSK suites, which use no server certificate. A peer installed
        // earlier stays in the session.
        if (kind.empty()) {
            return;
        }
        KOVREL_SK *chain = KOVREL_sk_create();
        X509 *x = Pki::get().cert(kind + ".pem");
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(KOVREL_sk_append(chain, x), 1);
        // The chain and the certificate in it pass to the session here, which is why no release
        // follows.
        kvrl::ssl::ssl_session_install_peer(sc_->session, chain, nullptr, 0);
    }
    template <class F>
    STATEM_MSG_RESULT feed(F fn, const Bytes &body) {
        // The reader holds pointers, not a copy, and the body is often a temporary. Keeping it in
        // held_ leaves those pointers valid until the next feed().
        held_ = body;
        KVRL_PKT_READER r{held_.data(), held_.data(), held_.size()};
        return fn(sc_, &r);
    }
    // The signature of a ServerKeyExchange over the randoms and params.
    Bytes sign(const std::string &kind, uint16_t scheme, const Bytes &params) {
        // The order is fixed by the protocol: client random, server random, then the parameters
        // exactly as sent. Any other order or a changed byte gives a signature that the client
        // refuses.
        Bytes tbs(sc_->tls_state.client_random, sc_->tls_state.client_random + 32);
        tbs.insert(tbs.end(), sc_->tls_state.server_random, sc_->tls_state.server_random + 32);
        append(tbs, params);
        EVP_PKEY *key = Pki::get().key(kind + ".key");
        EXPECT_NE(key, nullptr);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = nullptr;
        size_t len = 0;
        Bytes sig;
        // PSS padding with a salt as long as the digest (32 bytes for SHA-256) is set just for the
        // RSA-PSS scheme; an ECDSA key skips both calls. The first EVP_DigestSign has no output
        // buffer and asks for the size. If a step fails, sig stays empty and the check at the end
        // reports it.
        if (EVP_DigestSignInit_by_name(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            (scheme != kRsaPssRsaeSha256 ||
             (EVP_PKEY_CTX_choose_rsa_padding(pctx, KVRL_RSA_PAD_PSS) > 0 &&
              EVP_PKEY_CTX_choose_rsa_pss_saltlen(pctx, KVRL_RSA_PSS_SALTLEN_DIGEST) > 0)) &&
            EVP_DigestSign(md, nullptr, &len, tbs.data(), tbs.size()) == 1) {
            sig.resize(len);
            EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, tbs.data(), tbs.size()), 1);
            // The size asked for beforehand is an upper bound. A DER-encoded ECDSA signature can
            // come out shorter, so the vector is cut to the length really written.
            sig.resize(len);
        }
        EVP_MD_CTX_free(md);
        EVP_PKEY_release(key);
        EXPECT_FALSE(sig.empty());
        return sig;
    }
    // ECDHE parameters: named curve, the group, a fresh public point.
    Bytes ecdhe_params(uint16_t group = 0x001D, uint8_t curve_type = 3) {
        // A whole key pair is generated, but just the encoded public point goes into the message.
        // The private half is released with k, so a test that needs the server's side of the
        // agreement has to make its own key.
        EVP_PKEY *k = ssl_generate_pkey_group(sc_, group);
        unsigned char *pub = nullptr;
        const size_t n = k != nullptr ? EVP_PKEY_get1_encoded_pubkey(k, &pub) : 0;
        EXPECT_NE(n, 0u);
        // Layout: curve type at offset 0, group at 1 and 2, point length at 3, the point from 4.
        // With x25519 that is 03 00 1D 20 and 32 bytes, 36 in all. The refusal tests patch bytes
        // by these offsets.
        Bytes b = {curve_type};
        put16(b, group);
        b.push_back(static_cast<unsigned char>(n));
        b.insert(b.end(), pub, pub + n);
        KVRL_FREE(pub);
        EVP_PKEY_release(k);
        return b;
    }
    // Appends the scheme and a length-prefixed signature over params alone. After 36 bytes of
    // x25519 parameters the scheme is at 36 and 37, the signature length at 38 and 39, and the
    // signature starts at 40.
    Bytes signed_message(const Bytes &params, const std::string &kind, uint16_t scheme) {
        Bytes b = params;
        put16(b, scheme);
        append(b, prefixed16(sign(kind, scheme, params)));
        return b;
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    // Points at the connection inside s_. It is not released on its own and must not be used after
    // s_ is gone.
    SSL_CONNECTION *sc_ = nullptr;
    // Backing store for the reader that feed() builds; the next feed() overwrites it.
    Bytes held_;
};

TEST_F(ClientKex, SignedEcdheParametersAreTakenFromBothKinds) {
    struct Case {
        const char *what;
        uint32_t suite;
        const char *kind;
        uint16_t scheme;
        uint16_t group;
    };
    const Case cases[] = {
        {"ECDHE-RSA x25519, RSA-PSS", kEcdheRsaAes128Gcm, "rsa", kRsaPssRsaeSha256, 0x001D},
        {"ECDHE-RSA P-256, RSA-PSS", kEcdheRsaAes128Gcm, "rsa", kRsaPssRsaeSha256, 0x0017},
        {"ECDHE-ECDSA P-384, ECDSA P-256", kEcdheEcdsaAes128Gcm, "p256", kEcdsaP256Sha256, 0x0018},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        suite_and_peer(c.suite, c.kind);
        EXPECT_EQ(feed(tls_process_key_exchange, signed_message(ecdhe_params(c.group), c.kind, c.scheme)),
                  MSG_RESULT_CONTINUE_READING);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        EXPECT_NE(sc_->tls_state.peer_ephemeral_key, nullptr);
        // fresh() does not clear the key of the previous case, so a non-null key alone proves
        // little from the second round on. The group and the scheme differ between cases and show
        // that this message was the one taken.
        EXPECT_EQ(sc_->session->kex_group, c.group);
        ASSERT_NE(sc_->tls_state.peer_sigalg_record, nullptr);
        EXPECT_EQ(sc_->tls_state.peer_sigalg_record->code_point, c.scheme);
        EXPECT_EQ(ssl3_check_cert_and_algorithm(sc_), 1);
    }
}

TEST_F(ClientKex, CraftedEcdheServerKeyExchangeRefusals) {
    const Bytes params = ecdhe_params();
    const Bytes good = signed_message(params, "rsa", kRsaPssRsaeSha256);
    // Takes the vector by value, so good itself stays intact for the following cases.
    auto with = [](Bytes b, size_t at, unsigned char v) {
        b[at] = v;
        return b;
    };
    // One flipped bit in the last byte keeps all the lengths right. The message parses as before
    // and fails only when the signature is verified.
    Bytes bad_sig = good;
    bad_sig.back() ^= 0x01;
    Bytes trailing = good;
    trailing.push_back(0);
    // The length byte still announces 32 bytes of point while 31 are left.
    Bytes truncated_point = params;
    truncated_point.resize(params.size() - 1);
    // The announced length of 31 matches the bytes that follow, and the case signs these
    // parameters properly. What remains to be refused is the size itself, since an x25519 point
    // has 32 bytes.
    Bytes short_point = {3, 0x00, 0x1D, 31};
    short_point.insert(short_point.end(), 31, 0x09);
    struct Case {
        const char *what;
        Bytes body;
        int alert;
        int reason;
    };
    // Patching a byte of the parameters also spoils the signature over them. The curve cases still
    // expect SSL_R_WRONG_CURVE, which pins that the parameters are judged before the signature. In
    // the second of them the low group byte turns 0x001D into 0x0016.
    const Case cases[] = {
        {"a signature that does not match", bad_sig, AD_DECRYPT_ERROR, SSL_R_BAD_SIGNATURE},
        {"an explicit curve", with(good, 0, 1), AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CURVE},
        {"a group we did not offer (secp256k1)", with(good, 2, 0x16), AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CURVE},
        {"truncated in the group", {3, 0x00}, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT},
        {"a point longer than the message", truncated_point, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"a point of the wrong size", signed_message(short_point, "rsa", kRsaPssRsaeSha256), AD_ILLEGAL_PARAMETER,
         SSL_R_BAD_ECPOINT},
        {"no signature at all", params, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT},
        {"a byte after the signature", trailing, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"an ECDSA scheme for an RSA key", with(good, params.size() + 1, 0x03), AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
        EXPECT_EQ(feed(tls_process_key_exchange, c.body), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), c.alert);
        EXPECT_EQ(take_newest(), ssl_reason(c.reason));
    }
}

TEST_F(ClientKex, FiniteFieldParametersAreCheckedAndMeasured) {
    // The prime as 256 big-endian bytes. BN_num_bytes gives the size, so the vector is filled
    // exactly.
    const Bytes p2048 = [] {
        BIGNUM *p = BN_get_rfc3526_prime_2048(nullptr);
        Bytes b(size_t(BN_num_bytes(p)));
        BN_bn2bin(p, b.data());
        BN_free(p);
        return b;
    }();
    // Builds prime, generator 2 and public value, each with a two-byte length. For the 2048-bit
    // prime and the value 4 that is 258 + 3 + 3 = 264 bytes.
    auto dh = [](const Bytes &p, const Bytes &pub) {
        Bytes b = prefixed16(p);
        append(b, prefixed16({2}));
        append(b, prefixed16(pub));
        return b;
    };
    // 4 = 2^2 lies in the prime-order subgroup of a safe prime.
    suite_and_peer(kDheRsaAes128Gcm, "rsa");
    const Bytes good = dh(p2048, {4});
    EXPECT_EQ(feed(tls_process_key_exchange, signed_message(good, "rsa", kRsaPssRsaeSha256)),
              MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_NE(sc_->tls_state.peer_ephemeral_key, nullptr);

    struct Case {
        const char *what;
        Bytes body;
        int alert;
        int reason;
    };
    Bytes p_as_pub = p2048;
    // Just the 768-bit case carries a signature. The other bodies end at or before the public
    // value, so their reasons can be reached only if the numbers are checked before a signature is
    // looked for. 1251 bytes of FF make 10008 bits, just over the limit of 10000, and 256 bytes of
    // FE make an even number of 2048 bits.
    const Case cases[] = {
        {"a 768-bit group", signed_message(dh(hex_bytes(kOakley768), {4}), "rsa", kRsaPssRsaeSha256),
         AD_HANDSHAKE_FAILURE, SSL_R_DH_KEY_TOO_SMALL},
        {"the public value 1", dh(p2048, {1}), AD_ILLEGAL_PARAMETER, SSL_R_BAD_DH_VALUE},
        {"a modulus of more than 10000 bits", dh(Bytes(1251, 0xFF), {4}), AD_ILLEGAL_PARAMETER, SSL_R_BAD_DH_VALUE},
        {"an even modulus", dh(Bytes(256, 0xFE), {4}), AD_ILLEGAL_PARAMETER, SSL_R_BAD_DH_VALUE},
        {"the prime as public value", dh(p2048, p_as_pub), AD_ILLEGAL_PARAMETER, SSL_R_BAD_DH_VALUE},
        {"truncated in the generator",
         [&] {
             // A single byte stands where the generator's two-byte length belongs, so even the
             // length cannot be read.
             Bytes b = prefixed16(p2048);
             b.push_back(0);
             return b;
         }(),
         AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        EXPECT_EQ(feed(tls_process_key_exchange, c.body), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), c.alert);
        EXPECT_EQ(take_newest(), ssl_reason(c.reason));
        // The accepted message above left a key behind, so the first case also shows that a
        // refusal drops an older key.
        EXPECT_EQ(sc_->tls_state.peer_ephemeral_key, nullptr) << "no key is kept from refused parameters";
    }
}

TEST_F(ClientKex, PskIdentityHint) {
    suite_and_peer(kPskAes128Gcm, "");
    // The wire form is 00 04 and four letters without a terminator. The session keeps it as a C
    // string, hence the EXPECT_STREQ below.
    EXPECT_EQ(feed(tls_process_key_exchange, prefixed16({'h', 'i', 'n', 't'})), MSG_RESULT_CONTINUE_READING);
    ASSERT_NE(sc_->session->psk_identity_hint, nullptr);
    EXPECT_STREQ(sc_->session->psk_identity_hint, "hint");
    EXPECT_EQ(feed(tls_process_key_exchange, prefixed16({})), MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(sc_->session->psk_identity_hint, nullptr) << "an empty hint clears the old one";

    // ECDHE-PSK: the hint, then unsigned parameters.
    suite_and_peer(0x0300C037, "");
    Bytes ecdhe_psk = prefixed16({'h'});
    append(ecdhe_psk, ecdhe_params());
    EXPECT_EQ(feed(tls_process_key_exchange, ecdhe_psk), MSG_RESULT_CONTINUE_READING);
    EXPECT_NE(sc_->tls_state.peer_ephemeral_key, nullptr);
    // This suite expects no signature after the parameters, so one more byte is surplus data. With
    // a signed suite, bytes at this place would be read as the signature scheme.
    ecdhe_psk.push_back(0);
    EXPECT_EQ(feed(tls_process_key_exchange, ecdhe_psk), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_EXTRA_DATA_IN_MESSAGE));
    // Back to plain PSK for the cases below. Under ECDHE-PSK the bytes after the hint would be
    // taken as curve parameters instead of being refused as extra data.
    suite_and_peer(kPskAes128Gcm, "");

    struct Case {
        const char *what;
        Bytes body;
        int alert;
        int reason;
    };
    Bytes trailing = prefixed16({'h'});
    trailing.push_back(0);
    // The hint of 257 bytes is framed correctly (01 01 and the bytes) and is refused for its size,
    // so its alert is a handshake failure and not a decode error. The last case announces five
    // bytes and brings one.
    const Case cases[] = {
        {"a hint with trailing bytes", trailing, AD_DECODE_ERROR, SSL_R_EXTRA_DATA_IN_MESSAGE},
        {"a hint of 257 bytes", prefixed16(Bytes(257, 'a')), AD_HANDSHAKE_FAILURE, SSL_R_DATA_LENGTH_TOO_LONG},
        {"a hint longer than the message", {0x00, 0x05, 'a'}, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        EXPECT_EQ(feed(tls_process_key_exchange, c.body), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), c.alert);
        EXPECT_EQ(take_reason(), ssl_reason(c.reason));
    }
}

TEST_F(ClientKex, CertificateMustFitTheSuite) {
    // An ECDSA suite with an RSA certificate: the key in the certificate cannot make the signature
    // that the suite calls for.
    suite_and_peer(kEcdheEcdsaAes128Gcm, "rsa");
    EXPECT_EQ(ssl3_check_cert_and_algorithm(sc_), 0);
    EXPECT_EQ(alert(), AD_HANDSHAKE_FAILURE);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_MISSING_SIGNING_CERT));

    fresh();
    // RSA key transport needs no ServerKeyExchange, so the certificate alone satisfies the check.
    suite_and_peer(kRsaAes128Gcm, "rsa");
    EXPECT_EQ(ssl3_check_cert_and_algorithm(sc_), 1);
    fresh();
    // No ServerKeyExchange has been fed in this test, so the connection holds no ephemeral key of
    // the server. DHE cannot go on without one.
    suite_and_peer(kDheRsaAes128Gcm, "rsa");
    EXPECT_EQ(ssl3_check_cert_and_algorithm(sc_), 0) << "DHE without the server's parameters";
    EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
    ERR_clear_all();
}

TEST_F(ClientKex, ServerHelloDoneIsEmpty) {
    suite_and_peer(kRsaAes128Gcm, "rsa");
    // The empty body reaches the handler as a reader with zero bytes left. The result differs from
    // that of the other messages because ServerHelloDone ends the server's flight.
    EXPECT_EQ(feed(tls_process_server_done, {}), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(feed(tls_process_server_done, {0}), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
}

// A TLS 1.2 CertificateRequest: types, signature algorithms, CA names.
Bytes request12(const Bytes &types, const Bytes &sigalgs, const Bytes &names = {}) {
    // The certificate types have a one-byte length, the two other lists a two-byte one.
    // request12({1}, {0x08, 0x04}) gives 01 01 00 02 08 04 00 00, where the last two bytes are the
    // empty list of CA names.
    Bytes b = {static_cast<unsigned char>(types.size())};
    append(b, types);
    append(b, prefixed16(sigalgs));
    append(b, prefixed16(names));
    return b;
}

TEST_F(ClientKex, Tls12CertificateRequest) {
    suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
    // In TLS 1.2 the client can go on to choose its certificate at once, hence
    // MSG_RESULT_CONTINUE_PROCESSING. The in-handshake TLS 1.3 request below returns
    // MSG_RESULT_CONTINUE_READING instead.
    EXPECT_EQ(feed(tls_process_certificate_request, request12({1, 64}, {0x08, 0x04, 0x04, 0x03})),
              MSG_RESULT_CONTINUE_PROCESSING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(sc_->cert_request_state, CERT_REQ_SEND);
    ASSERT_EQ(sc_->tls_state.received_cert_types_len, 2u);
    EXPECT_EQ(sc_->tls_state.received_cert_types[1], 64);
    EXPECT_EQ(sc_->shared_sigalgs_len, 2u) << "both schemes are ours too";

    struct Case {
        const char *what;
        Bytes body;
    };
    Bytes trailing = request12({1}, {0x08, 0x04});
    trailing.push_back(0);
    // In the second case the list announces eight bytes and two follow. In the last one the
    // message stops where the length of the signature algorithms should begin.
    const Case cases[] = {
        {"types longer than the message", {5, 1}},
        {"signature algorithms longer than the message", {1, 1, 0x00, 0x08, 0x08, 0x04}},
        {"a byte after the CA names", trailing},
        {"nothing after the types", {1, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        EXPECT_EQ(feed(tls_process_certificate_request, c.body), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), AD_DECODE_ERROR);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
    }
}

TEST_F(ClientKex, Tls13CertificateRequestDuringAndAfterTheHandshake) {
    sc_->base.method = ssl_test::method(kvrl::ssl::m_tls13_client);
    sc_->version = TLS1_3_VERSION;
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x03001301);
    // signature_algorithms: rsa_pss_rsae_sha256.
    const Bytes exts = {0x00, 0x0D, 0x00, 0x04, 0x00, 0x02, 0x08, 0x04};
    // A TLS 1.3 request starts with a one-byte context length, zero during the handshake, followed
    // by the extensions behind a two-byte length: 00, 00 08, then the eight bytes above.
    Bytes in_handshake = {0};
    append(in_handshake, prefixed16(exts));
    EXPECT_EQ(feed(tls_process_certificate_request, in_handshake), MSG_RESULT_CONTINUE_READING)
        << "the certificate is chosen after the server's CertificateVerify";
    EXPECT_EQ(sc_->cert_request_state, CERT_REQ_SEND);
    EXPECT_EQ(sc_->post_handshake_auth_context, nullptr);

    fresh();
    // Marks the next request as one made after the handshake. Such a request carries a context,
    // here three bytes, which the client has to keep because its Certificate must repeat it.
    sc_->pha_state = PHA_REQUESTED;
    Bytes after = {3, 0xAA, 0xBB, 0xCC};
    append(after, prefixed16(exts));
    EXPECT_EQ(feed(tls_process_certificate_request, after), MSG_RESULT_CONTINUE_PROCESSING);
    ASSERT_EQ(sc_->post_handshake_auth_context_len, 3u);
    EXPECT_EQ(sc_->post_handshake_auth_context[2], 0xCC);

    fresh();
    // The three zero bytes are well formed, an empty context and an empty extension block. The
    // refusal is for the absent signature_algorithms, which TLS 1.3 makes mandatory in this
    // message.
    Bytes no_sigalgs = {0};
    append(no_sigalgs, prefixed16({}));
    EXPECT_EQ(feed(tls_process_certificate_request, no_sigalgs), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_MISSING_EXTENSION);
    ERR_clear_all();

    fresh();
    // The extension block announces eight bytes and one is there.
    Bytes cut = {0, 0x00, 0x08, 0x00};
    EXPECT_EQ(feed(tls_process_certificate_request, cut), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_BAD_LENGTH));

    fresh();
    sc_->shutdown |= SSL_SHUTDOWN_SENT_FLAG;
    // Parsed as a request, 0xFF would announce a context of 255 bytes that is not there and end in
    // a decode error. The clean result therefore shows that the body was not looked at.
    EXPECT_EQ(feed(tls_process_certificate_request, {0xFF}), MSG_RESULT_FINISHED_READING)
        << "after our close_notify the request is ignored unread";
    EXPECT_EQ(sc_->pha_state, PHA_OFFERED);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// What the client writes.
struct Written {
    Written() {
        buf = BUF_MEM_create();
        EXPECT_EQ(kvrl_pkt_writer_init_buffer(&w, buf), 1);
    }
    // The writer works on buf, so it is closed first: discarded here, unless bytes() has already
    // finished it. This also covers tests where the construction failed halfway.
    ~Written() {
        if (!done) {
            kvrl_pkt_writer_discard(&w);
        }
        BUF_MEM_release(buf);
    }
    // May be called once, since it finishes the writer. The total is taken before that, and the
    // result is a copy that outlives the buffer.
    Bytes bytes() {
        size_t n = 0;
        EXPECT_EQ(kvrl_pkt_writer_total(&w, &n), 1);
        EXPECT_EQ(kvrl_pkt_writer_finish(&w), 1);
        done = true;
        return Bytes(buf->data, buf->data + n);
    }
    BUF_MEM *buf;
    KVRL_PKT_WRITER w{};
    bool done = false;
};

TEST_F(ClientKex, RsaPremasterSecretLeadsWithTheOfferedVersion) {
    suite_and_peer(kRsaAes128Gcm, "rsa");
    // The ClientHello offered TLS 1.2 over an older negotiated version.
    sc_->client_version = TLS1_2_VERSION;
    // The two versions have to differ for the test to tell them apart: the secret must begin with
    // 03 03 from client_version, not with 03 02 from the negotiated version. That lets a server
    // notice a rolled-back version.
    sc_->version = TLS1_1_VERSION;
    Written out;
    ASSERT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_SUCCESS) << ssl_test::take_reason().reason;
    sc_->version = TLS1_2_VERSION;
    const Bytes msg = out.bytes();
    // Two bytes of length and one RSA block of 256 bytes, the size of the server's modulus.
    ASSERT_EQ(msg.size(), 2u + 256u);
    EXPECT_EQ((size_t(msg[0]) << 8) | msg[1], 256u);
    ASSERT_NE(sc_->tls_state.premaster_secret, nullptr);
    ASSERT_EQ(sc_->tls_state.premaster_secret_len, 48u);
    EXPECT_EQ(sc_->tls_state.premaster_secret[0], 0x03);
    EXPECT_EQ(sc_->tls_state.premaster_secret[1], 0x03);

    // The server's key opens it to the same secret.
    EVP_PKEY *key = Pki::get().key("rsa.key");
    ASSERT_NE(key, nullptr);
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr);
    unsigned char pms[256];
    // Goes in as the size of the buffer and comes back as the length of the plaintext. The
    // comparison below therefore checks the 48 bytes and that there are no more of them.
    size_t n = sizeof pms;
    ASSERT_EQ(EVP_PKEY_init_decrypt(pctx), 1);
    ASSERT_EQ(EVP_PKEY_decrypt(pctx, pms, &n, msg.data() + 2, 256), 1);
    EXPECT_EQ(Bytes(pms, pms + n), Bytes(sc_->tls_state.premaster_secret, sc_->tls_state.premaster_secret + 48));
    EVP_PKEY_CTX_release(pctx);
    EVP_PKEY_release(key);

    // Turns the pre-master secret into the session's 48-byte master secret.
    EXPECT_EQ(tls_client_key_exchange_post_work(sc_), 1);
    EXPECT_EQ(sc_->tls_state.premaster_secret, nullptr) << "the pre-master secret is consumed";
    EXPECT_EQ(sc_->session->master_key_length, 48u);
}

TEST_F(ClientKex, EcdheShareAgreesWithTheServersKey) {
    suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
    EVP_PKEY *server = ssl_generate_pkey_group(sc_, 0x001D);
    ASSERT_NE(server, nullptr);
    unsigned char *pub = nullptr;
    const size_t n = EVP_PKEY_get1_encoded_pubkey(server, &pub);
    // The client's view of the server's key: an object with the group's parameters, into which
    // only the public point is put. The private half stays in server for the second derivation.
    sc_->tls_state.peer_ephemeral_key = ssl_generate_param_group(sc_, 0x001D);
    ASSERT_EQ(EVP_PKEY_set1_encoded_pubkey(sc_->tls_state.peer_ephemeral_key, pub, n), 1);
    KVRL_FREE(pub);
    Written out;
    ASSERT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_SUCCESS);
    const Bytes msg = out.bytes();
    // One length byte and the 32 bytes of an x25519 share.
    ASSERT_EQ(msg.size(), 33u);
    EXPECT_EQ(msg[0], 32);
    ASSERT_NE(sc_->tls_state.premaster_secret, nullptr);
    // Copied because ssl_derive() below stores its own result in the same premaster_secret field.
    const Bytes client_secret(sc_->tls_state.premaster_secret,
                              sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len);
    // The server's side of the agreement.
    EVP_PKEY *client = EVP_PKEY_new();
    // The empty key has to know its group before an encoded public point can be set on it.
    ASSERT_EQ(EVP_PKEY_copy_parameters(client, server), 1);
    ASSERT_EQ(EVP_PKEY_set1_encoded_pubkey(client, msg.data() + 1, 32), 1);
    ASSERT_EQ(ssl_derive(sc_, server, client, 0), 1);
    EXPECT_EQ(
        Bytes(sc_->tls_state.premaster_secret, sc_->tls_state.premaster_secret + sc_->tls_state.premaster_secret_len),
        client_secret);
    EVP_PKEY_release(client);
    EVP_PKEY_release(server);
}

TEST_F(ClientKex, DheShareTakesThePrimesLength) {
    suite_and_peer(kDheRsaAes128Gcm, "rsa");
    BIGNUM *p = BN_get_rfc3526_prime_2048(nullptr);
    Bytes prime(size_t(BN_num_bytes(p)));
    BN_bn2bin(p, prime.data());
    BN_free(p);
    Bytes params = prefixed16(prime);
    append(params, prefixed16({2}));
    append(params, prefixed16({4}));
    ASSERT_EQ(feed(tls_process_key_exchange, signed_message(params, "rsa", kRsaPssRsaeSha256)),
              MSG_RESULT_CONTINUE_READING);
    // Every share is one value of the prime's 256 bytes, whatever its
    // leading bytes.
    for (int round = 0; round < 4; ++round) {
        // Writing does not use up the server's key, so the client can make a new share for the
        // same parameters in each round. The writer does need to be new, as bytes() finishes it.
        Written out;
        ASSERT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_SUCCESS);
        const Bytes msg = out.bytes();
        ASSERT_EQ(msg.size(), 2u + 256u);
        EXPECT_EQ((size_t(msg[0]) << 8) | msg[1], 256u);
        ASSERT_NE(sc_->tls_state.premaster_secret, nullptr);
    }
}

// Returning 0 tells the client that there is no identity for this server.
unsigned int psk_none(SSL *, const char *, char *, unsigned int, unsigned char *, unsigned int) { return 0; }
// The return value is the length of the key in bytes. The identity goes out as a terminated
// string, and the hint must arrive as it is stored in the session.
unsigned int psk_alice(SSL *, const char *hint, char *id, unsigned int, unsigned char *psk, unsigned int) {
    EXPECT_STREQ(hint, "hint");
    std::strcpy(id, "alice");
    std::memset(psk, 0x77, 16);
    return 16;
}

TEST_F(ClientKex, PskPreamble) {
    suite_and_peer(kPskAes128Gcm, "");
    {
        Written out;
        // No callback has been set on this connection yet, which counts as an internal error; a
        // callback that finds no identity, below, is a handshake failure.
        EXPECT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_ERROR);
        EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_PSK_NO_CLIENT_CB));
    }
    fresh();
    sc_->psk_client_cb = psk_none;
    {
        Written out;
        EXPECT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_ERROR);
        EXPECT_EQ(alert(), AD_HANDSHAKE_FAILURE);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_PSK_IDENTITY_NOT_FOUND));
        EXPECT_EQ(sc_->tls_state.psk_secret, nullptr);
    }
    fresh();
    sc_->psk_client_cb = psk_alice;
    // Five bytes hold "hint" and its terminator. They come from the library's allocator because
    // the session owns the string from here on.
    sc_->session->psk_identity_hint = static_cast<char *>(KVRL_MALLOC(5));
    std::memcpy(sc_->session->psk_identity_hint, "hint", 5);
    Written out;
    ASSERT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_SUCCESS);
    // The identity has a two-byte length and goes out without its terminator. Nothing follows it
    // in plain PSK.
    EXPECT_EQ(out.bytes(), (Bytes{0, 5, 'a', 'l', 'i', 'c', 'e'}));
    EXPECT_STREQ(sc_->session->psk_identity, "alice");
    EXPECT_EQ(sc_->tls_state.psk_secret_len, 16u);
    EXPECT_EQ(tls_client_key_exchange_post_work(sc_), 1) << "plain PSK needs no pre-master secret";
    EXPECT_EQ(sc_->tls_state.psk_secret, nullptr) << "the PSK is consumed";
}

TEST_F(ClientKex, PostWorkWithoutAPremasterSecretIsRefused) {
    suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
    // No key exchange message has been written, so there is no secret to derive from. An ECDHE
    // suite cannot do without one, unlike the plain PSK suite above.
    EXPECT_EQ(tls_client_key_exchange_post_work(sc_), 0);
    EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_PASSED_INVALID_ARGUMENT));
}

// The callbacks are plain functions that cannot capture anything, so the test steers them through
// these globals and must set the answer before each call.
int cert_cb_answer = 1;
int cert_cb(SSL *, void *) { return cert_cb_answer; }
int client_cert_cb_answer = 1;
int client_cert_cb(SSL *, X509 **, EVP_PKEY **) { return client_cert_cb_answer; }

TEST_F(ClientKex, CertificateCallbacksMayAskToBeCalledAgain) {
    suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
    static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
    // No handshake ran to fill the transcript, so it is given a ClientHello that is just the
    // header: the type and a three-byte length of zero.
    ASSERT_EQ(kvrl::ssl::transcript_reset(sc_), 1);
    ASSERT_EQ(kvrl::ssl::transcript_add(sc_, kClientHello, sizeof kClientHello), 1);
    ASSERT_EQ(feed(tls_process_certificate_request, request12({1, 64}, {0x08, 0x04})), MSG_RESULT_CONTINUE_PROCESSING);
    SSL_set_certificate_callback(s_, cert_cb, nullptr);
    // A negative answer suspends the handshake. The step returns the state it was entered with, so
    // the same callback is asked again on the next call.
    cert_cb_answer = -1;
    EXPECT_EQ(tls_prepare_client_certificate(sc_, WORK_RESULT_MORE_A), WORK_RESULT_MORE_A);
    EXPECT_EQ(SSL_get_wait_reason(s_), 4) << "certificate lookup";
    // Zero is a failure of this callback, in contrast to the client certificate callback below,
    // where zero means that there is no certificate to offer.
    cert_cb_answer = 0;
    EXPECT_EQ(tls_prepare_client_certificate(sc_, WORK_RESULT_MORE_A), WORK_RESULT_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_CALLBACK_FAILED));

    fresh();
    cert_cb_answer = 1;
    SSL_CTX_store_client_cert_cb(ctx_, client_cert_cb);
    client_cert_cb_answer = -1;
    // The first callback now agrees, so the work gets as far as the second one and stops there.
    // WORK_RESULT_MORE_B records that, and the next call enters at this point.
    EXPECT_EQ(tls_prepare_client_certificate(sc_, WORK_RESULT_MORE_A), WORK_RESULT_MORE_B);
    EXPECT_EQ(SSL_get_wait_reason(s_), 4);
    client_cert_cb_answer = 0;
    EXPECT_EQ(tls_prepare_client_certificate(sc_, WORK_RESULT_MORE_B), WORK_RESULT_FINISHED_CONTINUE);
    EXPECT_EQ(sc_->cert_request_state, CERT_REQ_EMPTY) << "an empty Certificate answers";
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    // The empty answer: a certificate list of length 0.
    Written out;
    ASSERT_EQ(tls_construct_client_certificate(sc_, &out.w), CONSTRUCT_SUCCESS);
    // The three bytes are the list length itself, which TLS 1.2 writes as a 24-bit number.
    EXPECT_EQ(out.bytes(), (Bytes{0, 0, 0}));
}

// The GOST key transports, as far as they go without a provider of the GOST
// algorithms: the transport cipher by the suite's cipher, the refusal of a
// server without a certificate, and the keying material that cannot be
// made.
TEST_F(ClientKex, GostKeyTransportsWithoutAGostProvider) {
    // Works on a copy because the lookup returns an entry shared by the whole library. The copy
    // lives on this stack frame, so new_suite must be cleared before the test ends.
    SSL_CIPHER_SUITE gost = *ssl3_cipher_by_id(kEcdheRsaAes128Gcm);
    gost.auth_bits = kvrl::ciph::kAuthGOST12;
    sc_->tls_state.new_suite = &gost;
    for (const auto &[enc, nid] :
         {std::pair{kvrl::ciph::kEncMagma, NID_magma_ctr}, std::pair{kvrl::ciph::kEncKuznyechik, NID_kuznyechik_ctr},
          std::pair{kvrl::ciph::kEncAES128GCM, 0}}) {
        // The two GOST ciphers have a transport cipher in CTR mode; another cipher gives 0.
        gost.enc_bits = enc;
        EXPECT_EQ(gost18_transport_cipher_id(sc_), nid) << enc;
    }
    unsigned char ukm[32];
    EXPECT_EQ(gost_keying_material(sc_, ukm), 0) << "no md_gost12_256 here";
    ERR_clear_all();

    gost.kx_bits = kvrl::ciph::kKxGOST;
    {
        Written out;
        // No peer certificate was installed in this test, and this path asks for it first.
        EXPECT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_ERROR);
        EXPECT_EQ(alert(), AD_HANDSHAKE_FAILURE);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_NO_GOST_CERTIFICATE_SENT_BY_PEER));
    }
    // GOST 2018: the keying material comes before the peer's key.
    fresh();
    gost.kx_bits = kvrl::ciph::kKxGOST18;
    gost.enc_bits = kvrl::ciph::kEncMagma;
    {
        Written out;
        // There is still no peer certificate, yet the error is an internal one: this path fails on
        // the keying material before it looks for the certificate.
        EXPECT_EQ(tls_write_client_key_exchange(sc_, &out.w), CONSTRUCT_ERROR);
        EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
        // (The failed fetch of the digest comes first on the queue.)
        const uint32_t code = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_SSL);
        // Both sides go through the same macro, so the comparison does not depend on what else the
        // constant may carry beside the reason.
        EXPECT_EQ(ERR_CODE_REASON(code), ERR_CODE_REASON(ERR_R_INTERNAL_ERROR));
        ERR_clear_all();
    }
    EXPECT_EQ(sc_->tls_state.premaster_secret, nullptr);
    // gost is about to go out of scope, and TearDown still releases the connection that points at
    // it.
    sc_->tls_state.new_suite = nullptr;
}

// A client-certificate callback that hands over a certificate without its
// key: an empty Certificate answers, the callback's bad data is recorded
// (no alert), and what it returned is released (the sanitizer sees it).
int cert_without_key_cb(SSL *, X509 **x509, EVP_PKEY **) {
    *x509 = Pki::get().cert("p256.pem");
    return 1;
}

TEST_F(ClientKex, ClientCertificateCallbackWithoutAKey) {
    suite_and_peer(kEcdheRsaAes128Gcm, "rsa");
    static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
    ASSERT_EQ(kvrl::ssl::transcript_reset(sc_), 1);
    ASSERT_EQ(kvrl::ssl::transcript_add(sc_, kClientHello, sizeof kClientHello), 1);
    ASSERT_EQ(feed(tls_process_certificate_request, request12({1, 64}, {0x08, 0x04})), MSG_RESULT_CONTINUE_PROCESSING);
    SSL_CTX_store_client_cert_cb(ctx_, cert_without_key_cb);
    // No general certificate callback is set here, so a single call runs through to the client
    // certificate callback and finishes.
    EXPECT_EQ(tls_prepare_client_certificate(sc_, WORK_RESULT_MORE_A), WORK_RESULT_FINISHED_CONTINUE);
    EXPECT_EQ(sc_->cert_request_state, CERT_REQ_EMPTY);
    EXPECT_EQ(kvrl_statem_has_failed(sc_), 0) << "no alert";
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_BAD_DATA_RETURNED_BY_CALLBACK));
}

}  // namespace
