// CertificateVerify, the Certificate message's chain and raw public key,
// CA-name lists and the alert for a verification result, with keys and
// certificates that certtool makes.
#include "test/ssl/ssl_cert_fixtures.h"
#include "ssl/ssl_sigalgs.h"
#include "test/ssl/statem/statem_msgs_support.h"

#include <kovrel/pem.h>

#include <cstring>
#include <string>

namespace {

using msgs_test::Body;
using msgs_test::MsgsTest;
using msgs_test::Reader;
using ssl_cert_test::Pki;

// Looks a record up by its code point with a linear scan of the context's table. The result points
// into that table, so it is borrowed and must not be freed or changed; a test that wants a
// different record copies it first. An unknown code gives nullptr, which the signing helper
// reports as a failed expectation.
const TLS_SIGALG_RECORD *scheme(SSL_CTX *ctx, uint16_t code) {
    for (size_t i = 0; i < ctx->sigalg_table_len; ++i) {
        if (ctx->sigalg_table[i].code_point == code) {
            return &ctx->sigalg_table[i];
        }
    }
    return nullptr;
}

// Sets up both ends of a CertificateVerify without running a handshake: one connection builds the
// message, the other checks it, and the fields they need (method, transcript, handshake state, key
// slot, peer certificate) are filled in by hand. In the TLS 1.3 tests sc_ signs and client_
// checks; the tests for 1.2 and 1.1 let client_ sign.
class CertVerify : public MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        client_ = another();
    }
    // Some tests call TearDown and SetUp themselves between rows, and the framework calls TearDown
    // once more at the end. The pointers are therefore cleared after release: if a SetUp stopped
    // early, the next TearDown would otherwise free the same certificate and key again. Clearing
    // the slot drops its borrowed pointer to the released key.
    void TearDown() override {
        X509_free(cert_);
        EVP_PKEY_release(key_);
        cert_ = nullptr;
        key_ = nullptr;
        slot_ = SSL_CERT_KEY_SLOT{};
        MsgsTest::TearDown();
    }
    // The server (sc_) signs with the kind's key under the scheme over the
    // transcript; the client holds the certificate as its peer's and the
    // hash saved before the CertificateVerify.
    std::vector<unsigned char> sign(const std::string &kind, uint16_t code, const TLS_SIGALG_RECORD *row = nullptr) {
        // The kind is a file stem: "p256" loads p256.pem and p256.key. The loaded objects replace
        // cert_ and key_ without releasing what was there, so a test that signs more than once has
        // to go through TearDown in between.
        const Pki &pki = Pki::get();
        cert_ = pki.cert(kind + ".pem");
        key_ = pki.key(kind + ".key");
        EXPECT_NE(nullptr, cert_);
        EXPECT_NE(nullptr, key_);
        use_method(sc_, kvrl::ssl::m_tls13_server);
        transcript(sc_, msgs_test::kAes128GcmSha256, transcript_);
        // The state machine is not running, so the state it would have reached is set directly
        // before the message function is called.
        sc_->handshake_machine.hand_state = HS_SW_CERT_VERIFY;
        slot_.private_key = key_;
        sc_->tls_state.handshake_key_slot = &slot_;
        // A row given by the caller takes the place of the table lookup, which lets a test sign
        // with a record that is not in the context's table. The pointer is stored as it is, so the
        // row has to outlive the signing.
        sc_->tls_state.own_sigalg_record = row != nullptr ? row : scheme(ctx_, code);
        EXPECT_NE(nullptr, sc_->tls_state.own_sigalg_record);
        Body out;
        EXPECT_EQ(CONSTRUCT_SUCCESS, tls_construct_cert_verify(sc_, &out.w));
        expect_ok(sc_);

        use_method(client_, kvrl::ssl::m_tls13_client);
        // The checking side gets the same bytes and the same cipher suite as the signer. With
        // either one different its hash would differ and a good signature would be refused.
        transcript(client_, msgs_test::kAes128GcmSha256, transcript_);
        client_->handshake_machine.hand_state = HS_CR_CERT_VERIFY;
        EXPECT_EQ(1, kvrl::ssl::transcript_start(client_, true));
        // The hash has to be saved here, before the message is checked: it is the value the
        // signature covers, 32 bytes for this SHA-256 suite. The 64 is the capacity of the buffer,
        // and the real length comes back through the last argument.
        EXPECT_EQ(1,
                  kvrl::ssl::transcript_hash(client_, client_->cert_verify_hash, 64, &client_->cert_verify_hash_len));
        client_->session = SSL_SESSION_create();
        // The session's peer field and cert_ each need a reference of their own, because TearDown
        // frees cert_ separately from the connection.
        X509_up_ref(cert_);
        client_->session->peer = cert_;
        return out.bytes();
    }
    // Feeds a message to the client's check and hands back its verdict, leaving alerts and errors
    // for the caller to look at. It relies on an earlier sign() for the peer certificate and the
    // saved hash.
    STATEM_MSG_RESULT verify(const std::vector<unsigned char> &msg) {
        Reader in(msg);
        return tls_process_cert_verify(client_, &in.r);
    }

    // Two tiny handshake messages, each with a type byte and a 3-byte length: type 1 with 4 bytes
    // of body, then type 2 with 2 bytes, 14 bytes in all. Their content does not matter, as long
    // as both sides use the same bytes.
    std::vector<unsigned char> transcript_ = {1, 0, 0, 4, 3, 3, 0xaa, 0xbb, 2, 0, 0, 2, 3, 3};
    SSL_CONNECTION *client_ = nullptr;
    // Borrows key_ and owns nothing, so it is reset rather than released.
    SSL_CERT_KEY_SLOT slot_{};
    X509 *cert_ = nullptr;
    EVP_PKEY *key_ = nullptr;
};

struct SchemeRow {
    const char *kind;
    uint16_t code;
};

// RFC 8446 section 4.4.3 for each key kind both sides share: the scheme
// goes first, then the signature over 64 spaces, the server's context
// string with its zero byte and the transcript hash.
TEST_F(CertVerify, SignedAndCheckedForEveryKeyKind) {
    // The codes are the TLS SignatureScheme values: 0x0804 is RSA-PSS with SHA-256, 0x0403 and
    // 0x0503 are ECDSA on P-256 with SHA-256 and on P-384 with SHA-384, 0x0807 is Ed25519 and
    // 0x0808 is Ed448.
    const SchemeRow rows[] = {
        {"rsa", 0x0804}, {"p256", 0x0403}, {"p384", 0x0503}, {"ed25519", 0x0807}, {"ed448", 0x0808},
    };
    for (const SchemeRow &r : rows) {
        SCOPED_TRACE(r.kind);
        // A fresh fixture for each row releases the previous key and certificate and keeps one
        // row's connection state out of the next.
        TearDown();
        SetUp();
        const std::vector<unsigned char> msg = sign(r.kind, r.code);
        ASSERT_GE(msg.size(), 4u);
        EXPECT_EQ(r.code, (msg[0] << 8) | msg[1]);
        // Bytes 2 and 3 hold the signature length. An Ed25519 message, for example, is 08 07 00 40
        // followed by 64 signature bytes: 68 bytes in all, and 68 - 4 = 0x0040.
        EXPECT_EQ(msg.size() - 4, size_t((msg[2] << 8) | msg[3]));
        EXPECT_EQ(MSG_RESULT_CONTINUE_READING, verify(msg));
        expect_ok(client_);
        EXPECT_EQ(r.code, client_->tls_state.peer_sigalg_record->code_point);

        // The signature covers exactly the layout of the RFC.
        const char context[] = "TLS 1.3, server CertificateVerify";
        // The whole buffer starts as spaces and the two copies then overwrite everything after the
        // first 64. sizeof counts the string's terminating zero, which is the separator byte the
        // layout needs: 33 characters give 34, so with a 32-byte hash the signed data is 64 + 34 +
        // 32 = 130 bytes.
        std::vector<unsigned char> tbs(64 + sizeof context + client_->cert_verify_hash_len, 0x20);
        std::memcpy(tbs.data() + 64, context, sizeof context);
        std::memcpy(tbs.data() + 64 + sizeof context, client_->cert_verify_hash, client_->cert_verify_hash_len);
        EVP_MD_CTX *m = EVP_MD_CTX_new();
        // Ed25519 and Ed448 hash internally and take no digest name, hence the nullptr. Of the
        // other rows only P-384 uses SHA-384.
        const char *md = r.code == 0x0807 || r.code == 0x0808 ? nullptr : r.code == 0x0503 ? "SHA384" : "SHA256";
        ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(m, nullptr, md, nullptr, nullptr, key_, nullptr));
        // A plain RSA verification would not expect PSS, so the padding and the salt length are
        // set on the key context. That context exists only after the init call, and both settings
        // have to be in place before the verification.
        if (r.code == 0x0804) {
            EVP_PKEY_CTX *p = EVP_MD_CTX_get_pkey_ctx(m);
            ASSERT_GT(EVP_PKEY_CTX_choose_rsa_padding(p, 6), 0);
            ASSERT_GT(EVP_PKEY_CTX_choose_rsa_pss_saltlen(p, -1), 0);
        }
        // The signature starts after the 2-byte scheme and the 2-byte length. Checking it here
        // with the key directly shows what was signed independently of the client's own code,
        // which could share a mistake with the signer.
        EXPECT_EQ(1, EVP_DigestVerify(m, msg.data() + 4, msg.size() - 4, tbs.data(), tbs.size()));
        EVP_MD_CTX_free(m);
    }
}

// A provider's scheme names its digest by object only (no index into the
// context's digest table): the digest is still found.
TEST_F(CertVerify, ASchemeNamingItsDigestByObjectOnlySigns) {
    const TLS_SIGALG_RECORD *table_row = scheme(ctx_, 0x0403);
    ASSERT_NE(nullptr, table_row);
    // Works on a copy, so the context's table stays as it was for the client. Only the index
    // changes; the code point sent is still 0x0403.
    TLS_SIGALG_RECORD row = *table_row;
    row.hash_index = -1;
    const std::vector<unsigned char> msg = sign("p256", 0x0403, &row);
    EXPECT_EQ(MSG_RESULT_CONTINUE_READING, verify(msg));
    expect_ok(client_);
}

TEST_F(CertVerify, ClientAskedForACertificateGoesOnProcessing) {
    const std::vector<unsigned char> msg = sign("p256", 0x0403);
    // The pending certificate request is the one difference from the plain case, and it alone
    // turns the result for a good signature from continue-reading into continue-processing.
    client_->cert_request_state = CERT_REQ_SEND;
    EXPECT_EQ(MSG_RESULT_CONTINUE_PROCESSING, verify(msg));
}

TEST_F(CertVerify, BadSignaturesAndBodiesAreRefused) {
    struct Row {
        const char *what;
        int alert;
        int reason;
    };
    const Row rows[] = {
        {"flipped signature byte", AD_DECRYPT_ERROR, SSL_R_BAD_SIGNATURE},
        {"trailing byte", AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"short signature", AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"no scheme", AD_DECODE_ERROR, SSL_R_BAD_PACKET},
        {"scheme of another key type", AD_ILLEGAL_PARAMETER, SSL_R_WRONG_SIGNATURE_TYPE},
        {"P-384 scheme on a P-256 key", AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CURVE},
        {"PKCS#1 scheme in TLS 1.3", AD_ILLEGAL_PARAMETER, SSL_R_WRONG_SIGNATURE_TYPE},
        {"unknown scheme", AD_ILLEGAL_PARAMETER, SSL_R_WRONG_SIGNATURE_TYPE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        TearDown();
        SetUp();
        // The row's text selects both the key and the change made to the message. It has to match
        // the strings below exactly: a row whose text matches none of them falls through to the
        // last branch and is tested as an unknown scheme.
        const std::string what = r.what;
        // The PKCS#1 row signs with an RSA key so that the key type fits the scheme put in later.
        // With a P-256 key the refusal could come from the key type alone and would say nothing
        // about PKCS#1.
        std::vector<unsigned char> msg = sign(what == "PKCS#1 scheme in TLS 1.3" ? "rsa" : "p256",
                                              what == "PKCS#1 scheme in TLS 1.3" ? 0x0804 : 0x0403);
        if (what == "flipped signature byte") {
            // Index 10 is byte 6 of the signature. An ECDSA signature is DER: two bytes of
            // sequence header, two of integer header, then the first integer, so the change lands
            // inside that number. All lengths stay valid and the failure has to come from the
            // signature check itself.
            msg[10] ^= 0x40;
        } else if (what == "trailing byte") {
            // The length field still holds the old value, so the body is now one byte longer than
            // it declares; the next case is the reverse, one byte shorter.
            msg.push_back(0);
        } else if (what == "short signature") {
            msg.pop_back();
        } else if (what == "no scheme") {
            // One byte is too short even for the 2-byte scheme, so this fails as a bad packet
            // before any length can be compared.
            msg.resize(1);
        } else if (what == "scheme of another key type") {
            // 0x0807 is Ed25519, which does not fit an EC key at all.
            msg[0] = 0x08, msg[1] = 0x07;
        } else if (what == "P-384 scheme on a P-256 key") {
            // 0x0503 does fit the key type, but a TLS 1.3 ECDSA scheme also fixes the curve, so
            // the reason reported is the curve and not the signature type.
            msg[0] = 0x05, msg[1] = 0x03;
        } else if (what == "PKCS#1 scheme in TLS 1.3") {
            // 0x0401 is RSA PKCS#1 with SHA-256, which TLS 1.3 allows in certificates but not in a
            // CertificateVerify.
            msg[0] = 0x04, msg[1] = 0x01;
        } else {
            msg[0] = 0x7a, msg[1] = 0x7a;
        }
        EXPECT_EQ(MSG_RESULT_ERROR, verify(msg));
        expect_fatal_newest(client_, r.alert, r.reason);
        // The raw transcript is gone whatever the outcome.
        EXPECT_EQ(nullptr, client_->transcript_buffer);
    }
}

// A scheme the client did not offer is a handshake failure (RFC 8446
// section 4.4.3: it MUST be one offered in signature_algorithms).
TEST_F(CertVerify, UnofferedSchemeIsAHandshakeFailure) {
    const std::vector<unsigned char> msg = sign("rsa", 0x0804);
    static const uint16_t only_ecdsa[] = {0x0403};
    // The client's list is narrowed after signing, so the message itself is a good RSA-PSS one and
    // only the offer rules it out. The count is in codes, not bytes: one entry, though two bytes
    // are copied.
    kvrl::ssl::own_cert(client_)->configured_sigalgs = static_cast<uint16_t *>(KOVREL_malloc(sizeof only_ecdsa));
    std::memcpy(client_->cert->configured_sigalgs, only_ecdsa, sizeof only_ecdsa);
    kvrl::ssl::own_cert(client_)->configured_sigalgs_count = 1;
    EXPECT_EQ(MSG_RESULT_ERROR, verify(msg));
    expect_fatal(client_, AD_HANDSHAKE_FAILURE, SSL_R_WRONG_SIGNATURE_TYPE);
}

TEST_F(CertVerify, NoPeerKeyAndNoOwnScheme) {
    use_method(client_, kvrl::ssl::m_tls13_client);
    // The body is well formed, scheme 0x0403 with an empty signature, so parsing cannot be what
    // fails. sign() was not called, so the client has no session with a peer certificate; an
    // internal error is expected rather than a decode error.
    Reader in(std::vector<unsigned char>{4, 3, 0, 0});
    EXPECT_EQ(MSG_RESULT_ERROR, tls_process_cert_verify(client_, &in.r));
    expect_fatal(client_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);

    use_method(sc_, kvrl::ssl::m_tls13_server);
    Body out;
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_cert_verify(sc_, &out.w));
    expect_fatal(sc_, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

// RFC 5246 section 7.4.8: up to 1.2 the signature covers every handshake
// byte so far, and the raw transcript is dropped afterwards.
TEST_F(CertVerify, Tls12SignsTheRawTranscript) {
    const Pki &pki = Pki::get();
    key_ = pki.key("p256.key");
    cert_ = pki.cert("p256.pem");
    // The roles are swapped here: the client signs and the server checks, as when a server has
    // asked for a client certificate.
    use_method(client_, kvrl::ssl::m_tls12_client);
    transcript(client_, msgs_test::kEcdheRsaAes128GcmSha256, transcript_);
    slot_.private_key = key_;
    client_->tls_state.handshake_key_slot = &slot_;
    client_->tls_state.own_sigalg_record = scheme(ctx_, 0x0403);
    client_->handshake_machine.hand_state = HS_CW_CERT_VERIFY;
    Body out;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_cert_verify(client_, &out.w));
    const std::vector<unsigned char> msg = out.bytes();
    EXPECT_EQ(nullptr, client_->transcript_buffer);
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    ASSERT_EQ(1, EVP_DigestVerifyInit_by_name(m, nullptr, "SHA256", nullptr, nullptr, key_, nullptr));
    // The transcript bytes themselves are the signed data, with no spaces, context string or
    // precomputed hash. The 4-byte offset still holds because TLS 1.2 also sends a 2-byte
    // algorithm before the length.
    EXPECT_EQ(1, EVP_DigestVerify(m, msg.data() + 4, msg.size() - 4, transcript_.data(), transcript_.size()));
    EVP_MD_CTX_free(m);

    use_method(sc_, kvrl::ssl::m_tls12_server);
    transcript(sc_, msgs_test::kEcdheRsaAes128GcmSha256, transcript_);
    sc_->handshake_machine.hand_state = HS_SR_CERT_VERIFY;
    sc_->session = SSL_SESSION_create();
    X509_up_ref(cert_);
    sc_->session->peer = cert_;
    Reader in(msg);
    EXPECT_EQ(MSG_RESULT_CONTINUE_READING, tls_process_cert_verify(sc_, &in.r));
    expect_ok(sc_);
    // The check only drops the raw transcript; the running digest is the
    // certificate processing's to start, and none was started here.
    EXPECT_EQ(nullptr, sc_->transcript_buffer);
    EXPECT_EQ(nullptr, sc_->transcript_digest);
}

TEST_F(MsgsTest, KeyExchangeSignedDataIsBothRandomsThenTheParameters) {
    // Different fill values make the borders visible: index 0 must read 1, index 32 must read 2,
    // and the parameters start at 64. The total is 32 + 32 + 3 = 67.
    std::memset(sc_->tls_state.client_random, 1, 32);
    std::memset(sc_->tls_state.server_random, 2, 32);
    const unsigned char params[3] = {3, 0, 23};
    unsigned char *tbs = nullptr;
    ASSERT_EQ(67u, construct_key_exchange_tbs(sc_, &tbs, params, sizeof params));
    EXPECT_EQ(1, tbs[0]);
    EXPECT_EQ(2, tbs[32]);
    EXPECT_EQ(0, std::memcmp(tbs + 64, params, 3));
    // The buffer was allocated for the caller, who has to free it.
    KOVREL_free(tbs);
}

// ---- Certificate chains and raw public keys ----

// The entries of a certificate_list: each DER certificate, and whether each
// carried a 2-byte extensions block.
struct Entry {
    std::vector<unsigned char> der;
    // Stays false for messages read as TLS 1.2 or older, where an entry is just the certificate.
    bool extensions;
};
// Expects the bytes to be the 3-byte list length and the list, nothing before or after. There is
// no certificate_request_context to skip even for TLS 1.3, because the chain writer's output
// starts at the list.
std::vector<Entry> entries(const std::vector<unsigned char> &msg, bool tls13) {
    kvrl::PacketReader in(msg.data(), msg.size()), list;
    std::vector<Entry> out;
    EXPECT_TRUE(in.whole_prefixed(3, list));
    while (!list.empty()) {
        kvrl::PacketReader der, ext;
        EXPECT_TRUE(list.get_prefixed(3, der));
        Entry e{{der.rest().begin(), der.rest().end()}, false};
        if (tls13) {
            EXPECT_TRUE(list.get_prefixed(2, ext));
            EXPECT_TRUE(ext.empty());
            e.extensions = true;
        }
        out.push_back(e);
        // An expectation that fails does not stop the loop. An entry that could not be read leaves
        // der empty, and without this exit a list that no longer shrinks would be read forever.
        if (der.empty()) {
            break;
        }
    }
    return out;
}

// Holds a P-256 leaf, its intermediate and the root, and lends them to the key slot. The slot and
// its chain do not own the certificates; the fixture frees each one itself.
class CertMsgs : public MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        leaf_ = Pki::get().cert("p256.pem");
        inter_ = Pki::get().cert("inter.pem");
        root_ = Pki::get().cert("root.pem");
        key_ = Pki::get().key("p256.key");
        slot_.certificate = leaf_;
        slot_.private_key = key_;
    }
    void TearDown() override {
        // Releases the stack but not its elements. The intermediate in it belongs to inter_ and is
        // freed two lines further down.
        KOVREL_sk_release(slot_.chain);
        X509_free(leaf_);
        X509_free(inter_);
        X509_free(root_);
        EVP_PKEY_release(key_);
        MsgsTest::TearDown();
    }
    // Expects success, so the case of a refused chain calls the writer directly instead.
    std::vector<unsigned char> chain_message(SSL_CONNECTION *c) {
        Body out;
        EXPECT_EQ(1, ssl3_output_cert_chain(c, &out.w, &slot_, 0));
        return out.bytes();
    }
    X509 *leaf_ = nullptr;
    X509 *inter_ = nullptr;
    X509 *root_ = nullptr;
    EVP_PKEY *key_ = nullptr;
    SSL_CERT_KEY_SLOT slot_{};
};

TEST_F(CertMsgs, ConfiguredChainFollowsTheLeaf) {
    slot_.chain = KOVREL_sk_create();
    KOVREL_sk_append(slot_.chain, inter_);
    use_method(sc_, kvrl::ssl::m_tls12_server);
    std::vector<Entry> e = entries(chain_message(sc_), false);
    ASSERT_EQ(2u, e.size());
    EXPECT_EQ(ssl_cert_test::der_of(leaf_), e[0].der);
    EXPECT_EQ(ssl_cert_test::der_of(inter_), e[1].der);

    // TLS 1.3: an extensions block after every certificate, even empty.
    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_tls13_server);
    // The second connection uses the same slot, so the chain is the same and the difference in
    // format comes from the protocol version alone.
    e = entries(chain_message(c), true);
    ASSERT_EQ(2u, e.size());
    EXPECT_TRUE(e[0].extensions && e[1].extensions);
}

// A chain the security level refuses is reported by the chain writer with
// the check's reason, with a configured chain and with a built one.
TEST_F(CertMsgs, ChainTheSecurityLevelRefusesIsReportedByTheChainWriter) {
    for (bool configured : {true, false}) {
        SCOPED_TRACE(configured);
        SSL_CONNECTION *c = another();
        use_method(c, kvrl::ssl::m_tls12_server);
        kvrl::ssl::own_cert(c)->security_level = 4;  // 192 bits: a P-256 leaf is too small
        KOVREL_sk_release(slot_.chain);
        // Cleared because the second pass needs a slot without a chain, and because TearDown
        // releases whatever the slot still holds.
        slot_.chain = nullptr;
        if (configured) {
            slot_.chain = KOVREL_sk_create();
            KOVREL_sk_append(slot_.chain, inter_);
        }
        Body out;
        EXPECT_EQ(0, ssl3_output_cert_chain(c, &out.w, &slot_, 0));
        EXPECT_EQ(1, kvrl_statem_has_failed(c));
        EXPECT_EQ(AD_INTERNAL_ERROR, c->kex.fatal_alert);
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        // Takes the oldest queued error, so the one examined is the first that was reported. The
        // reason is only required to be nonzero, while the function and file show which code
        // raised it.
        const uint32_t e = ERR_take_oldest_full(&file, &line, &func, &data, &flags);
        EXPECT_EQ(ERR_LIB_SSL, int(ERR_CODE_LIB(e)));
        EXPECT_NE(0, int(ERR_CODE_REASON(e)));
        EXPECT_STREQ("ssl_add_cert_chain", func);
        EXPECT_STREQ("ssl/statem/statem_lib", file);
        ERR_clear_all();
    }
}

// A chain built from the store, even one that does not reach a trusted
// root, is sent and leaves no error behind; the no-automatic-chain mode
// sends only the leaf.
TEST_F(CertMsgs, ChainIsBuiltFromTheStoreWhenNoneIsConfigured) {
    X509_STORE *store = X509_STORE_new();
    // With the intermediate alone the path cannot end at a root. The test then asks only for a
    // leaf in first place and an empty error queue, not for an exact number of entries.
    ASSERT_EQ(1, X509_STORE_add_cert(store, inter_));
    X509_STORE *saved = ctx_->cert_store;
    ctx_->cert_store = store;
    use_method(sc_, kvrl::ssl::m_tls12_server);
    std::vector<Entry> e = entries(chain_message(sc_), false);
    expect_ok(sc_);
    ASSERT_GE(e.size(), 1u);
    EXPECT_EQ(ssl_cert_test::der_of(leaf_), e[0].der);

    // Now the path is complete, and the built chain includes the root: leaf, intermediate, root,
    // three entries.
    ASSERT_EQ(1, X509_STORE_add_cert(store, root_));
    SSL_CONNECTION *full = another();
    use_method(full, kvrl::ssl::m_tls12_server);
    e = entries(chain_message(full), false);
    expect_ok(full);
    ASSERT_EQ(3u, e.size());
    EXPECT_EQ(ssl_cert_test::der_of(inter_), e[1].der);
    EXPECT_EQ(ssl_cert_test::der_of(root_), e[2].der);

    SSL_CONNECTION *c = another();
    use_method(c, kvrl::ssl::m_tls12_server);
    // The store still holds both issuers at this point, so a single entry shows that the mode bit
    // stopped the building and not that certificates were lacking.
    c->mode |= 0x8;
    EXPECT_EQ(1u, entries(chain_message(c), false).size());
    // The context gets its own store back before the test's store is freed; otherwise it would be
    // left pointing at freed memory.
    ctx_->cert_store = saved;
    X509_STORE_free(store);
}

TEST_F(CertMsgs, NoSlotGivesAnEmptyList) {
    Body out;
    ASSERT_EQ(1, ssl3_output_cert_chain(sc_, &out.w, nullptr, 0));
    // The three zeros are the 3-byte length of an empty list.
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0}), out.bytes());
}

TEST_F(CertMsgs, RawPublicKeyRoundTrips) {
    for (const kvrl::ssl::Method m : {kvrl::ssl::m_tls12_server, kvrl::ssl::m_tls13_server}) {
        SSL_CONNECTION *srv = another();
        use_method(srv, m);
        Body out;
        ASSERT_EQ(1, tls_output_rpk(srv, &out.w, &slot_));
        std::vector<unsigned char> msg = out.bytes();
        SSL_CONNECTION *cli = another();
        use_method(cli, m == kvrl::ssl::m_tls12_server ? kvrl::ssl::m_tls12_client : kvrl::ssl::m_tls13_client);
        if (m == kvrl::ssl::m_tls13_server) {
            // tls_output_rpk writes no context byte, but the TLS 1.3 reader expects one, so it is
            // put in front by hand. TLS 1.2 has no such field and its message goes through
            // unchanged.
            msg.insert(msg.begin(), 0);  // the empty certificate_request_context
        }
        Reader in(msg);
        EVP_PKEY *got = nullptr;
        ASSERT_EQ(1, tls_process_rpk(cli, &in.r, &got));
        expect_ok(cli);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(got, key_));
        // The parsed key is a new object that the caller owns.
        EVP_PKEY_release(got);
        EXPECT_EQ(0u, kvrl_pkt_reader_remaining(&in.r));
    }
}

TEST_F(CertMsgs, RawPublicKeyWithoutKey) {
    use_method(sc_, kvrl::ssl::m_tls13_client);
    Body out;
    // A client may answer with no key, which becomes an empty list. The server in the second half
    // has no such option and fails with an internal error.
    ASSERT_EQ(1, tls_output_rpk(sc_, &out.w, nullptr));
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0}), out.bytes());
    SSL_CONNECTION *srv = another();
    use_method(srv, kvrl::ssl::m_tls13_server);
    Body out2;
    EXPECT_EQ(0, tls_output_rpk(srv, &out2.w, nullptr));
    expect_fatal(srv, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR);
}

TEST_F(CertMsgs, MalformedRawPublicKeysAreRefused) {
    const std::vector<unsigned char> spki = ssl_cert_test::spki_of(leaf_);
    // Writes a 3-byte big-endian length: 91, the size of an uncompressed P-256 public key
    // structure, becomes 00 00 5b.
    auto u24 = [](size_t n) {
        return std::vector<unsigned char>{static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 8),
                                          static_cast<unsigned char>(n)};
    };
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> v;
        for (const auto &p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    struct Row {
        const char *what;
        kvrl::ssl::Method method;
        std::vector<unsigned char> body;
        int reason;
    };
    std::vector<unsigned char> spki_extra = spki;
    spki_extra.push_back(0);
    // The TLS 1.2 form is a 3-byte length and the key. TLS 1.3 puts a context before it, and gives
    // each entry its own length and an extensions block. So the empty entry has a list length of
    // 5: 3 for its zero length and 2 for the extensions. The entry without extensions declares the
    // key size plus 3, leaving no bytes for the block. The context row sends one context byte
    // where a server's must be empty.
    const Row rows[] = {
        {"trailing byte after the key", kvrl::ssl::m_tls12_client, cat({u24(spki.size() + 1), spki_extra}),
         SSL_R_LENGTH_MISMATCH},
        {"list longer than the message", kvrl::ssl::m_tls12_client, cat({u24(spki.size() + 5), spki}),
         SSL_R_LENGTH_MISMATCH},
        {"empty entry", kvrl::ssl::m_tls13_client, cat({{0}, u24(5), u24(0), {0, 0}}), SSL_R_EMPTY_RAW_PUBLIC_KEY},
        {"a context from the server", kvrl::ssl::m_tls13_client, cat({{1, 9}, u24(0)}), SSL_R_INVALID_CONTEXT},
        {"entry without extensions block", kvrl::ssl::m_tls13_client,
         cat({{0}, u24(spki.size() + 3), u24(spki.size()), spki}), SSL_R_LENGTH_MISMATCH},
        {"not a key", kvrl::ssl::m_tls12_client, cat({u24(3), {0x30, 1, 0}}), SSL_R_LENGTH_MISMATCH},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SSL_CONNECTION *c = another();
        use_method(c, r.method);
        Reader in(r.body);
        EVP_PKEY *got = nullptr;
        EXPECT_EQ(0, tls_process_rpk(c, &in.r, &got));
        EXPECT_EQ(nullptr, got);
        expect_fatal_newest(c, AD_DECODE_ERROR, r.reason);
    }
}

// ---- CA names ----

TEST_F(CertMsgs, CaNamesRoundTripAndTheNoNamesOption) {
    KOVREL_SK *names = KOVREL_sk_create();
    // The names are duplicated because this list is released together with its elements, while the
    // subjects belong to the certificates.
    KOVREL_sk_append(names, X509_NAME_dup(X509_get0_subject(root_)));
    KOVREL_sk_append(names, X509_NAME_dup(X509_get0_subject(inter_)));
    Body out;
    ASSERT_EQ(1, construct_ca_names(sc_, names, &out.w));
    const std::vector<unsigned char> msg = out.bytes();
    SSL_CONNECTION *c = another();
    Reader in(msg);
    ASSERT_EQ(1, parse_ca_names(c, &in.r));
    ASSERT_EQ(2, KOVREL_sk_count(c->tls_state.received_ca_names));
    // Index 1 being the intermediate also shows that the order survives the round trip.
    EXPECT_EQ(0, X509_NAME_compare(static_cast<X509_NAME *>(KOVREL_sk_get(c->tls_state.received_ca_names, 1)),
                                   X509_get0_subject(inter_)));

    SSL_CONNECTION *quiet = another();
    quiet->options |= 0x200;
    Body empty;
    ASSERT_EQ(1, construct_ca_names(quiet, names, &empty.w));
    // The same two names go in, yet only the 2-byte zero length comes out: the field is still
    // sent, just empty.
    EXPECT_EQ((std::vector<unsigned char>{0, 0}), empty.bytes());
    KOVREL_sk_release_all(names, [](void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); });

    // A server sends its client CA list when it has one, a client the
    // general list.
    SSL_CONNECTION *srv = another();
    srv->server = 1;
    KOVREL_SK *client_cas = KOVREL_sk_create();
    KOVREL_sk_append(client_cas, X509_NAME_dup(X509_get0_subject(root_)));
    srv->client_ca_names = client_cas;
    // Compares pointers, not contents: the very list set on the connection must come back. The
    // test does not release it, since it stays attached to srv.
    EXPECT_EQ(client_cas, get_ca_names(srv));
    srv->server = 0;
    EXPECT_NE(client_cas, get_ca_names(srv));
}

TEST_F(CertMsgs, MalformedCaNameListsKeepTheOldNames) {
    unsigned char *der = nullptr;
    // With a null output pointer the encoder allocates the buffer, which is freed as soon as the
    // bytes are copied.
    const int n = i2d_X509_NAME(X509_get0_subject(root_), &der);
    ASSERT_GT(n, 0);
    const std::vector<unsigned char> name(der, der + n);
    KOVREL_free(der);
    auto u16 = [](size_t v) {
        return std::vector<unsigned char>{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    };
    auto cat = [](std::initializer_list<std::vector<unsigned char>> parts) {
        std::vector<unsigned char> v;
        for (const auto &p : parts) {
            v.insert(v.end(), p.begin(), p.end());
        }
        return v;
    };
    std::vector<unsigned char> padded = name;
    padded.push_back(0);
    struct Row {
        const char *what;
        std::vector<unsigned char> body;
        int reason;
    };
    // With a name of N bytes, the first row declares N + 1 for it but only N remain. The second
    // declares a list of N + 3 with N + 2 present. In the third all lengths agree, but the DER
    // ends one byte before its field does. The last is an empty octet string, valid DER but not a
    // name.
    const Row rows[] = {
        {"inner length beyond the list", cat({u16(name.size() + 2), u16(name.size() + 1), name}),
         SSL_R_LENGTH_MISMATCH},
        {"list beyond the message", cat({u16(name.size() + 3), u16(name.size()), name}), SSL_R_LENGTH_MISMATCH},
        {"DER shorter than its field", cat({u16(padded.size() + 2), u16(padded.size()), padded}),
         SSL_R_CA_DN_LENGTH_MISMATCH},
        {"not a name", cat({u16(4), u16(2), {0x04, 0x00}}), ERR_R_ASN1_LIB},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SSL_CONNECTION *c = another();
        Reader in(r.body);
        EXPECT_EQ(0, parse_ca_names(c, &in.r));
        expect_fatal_newest(c, AD_DECODE_ERROR, r.reason);
        // The connection is new, so this shows that a refused list stores nothing, not even the
        // part read before the fault.
        EXPECT_EQ(nullptr, c->tls_state.received_ca_names);
    }
}

// ---- Verification results as alerts ----

TEST_F(MsgsTest, VerificationCodesMapToAlerts) {
    // Each pair is a verification code and the TLS alert number expected for it; code 10, an
    // expired certificate, gives 45, certificate_expired. The codes -1 and 99 give 46,
    // certificate_unknown, the same as code 0.
    const int rows[][2] = {{0, 46},  {1, 80},  {2, 48},  {7, 51},  {9, 42},  {10, 45}, {12, 45}, {17, 80},
                           {18, 48}, {20, 48}, {23, 44}, {24, 46}, {26, 43}, {27, 42}, {50, 40}, {62, 42},
                           {65, 42}, {69, 80}, {79, 48}, {94, 42}, {99, 46}, {-1, 46}};
    for (const auto &r : rows) {
        EXPECT_EQ(r[1], ssl_x509_error_to_alert(r[0])) << "code " << r[0];
    }
}

// The codes the verification of certtool's bad chains gives, and the alert
// each is reported with.
TEST_F(CertMsgs, BadChainsReportTheirAlerts) {
    struct Row {
        const char *leaf;
        const char *host;
        bool crl;
        const char *purpose;
        int code;
        int alert;
    };
    // The first row verifies, and each later one departs from it in a way that should give one
    // particular code. The alert for code 0 is still certificate_unknown, because the mapping has
    // no value for success.
    const Row rows[] = {
        {"p256.pem", "server.example", false, "ssl_server", 0, AD_CERTIFICATE_UNKNOWN},
        {"expired.pem", "server.example", false, "ssl_server", 10, AD_CERTIFICATE_EXPIRED},
        {"foreign.pem", "server.example", false, "ssl_server", 20, AD_UNKNOWN_CA},
        {"revoked.pem", "server.example", true, "ssl_server", 23, AD_CERTIFICATE_REVOKED},
        {"client.pem", "server.example", false, "ssl_server", 26, AD_UNSUPPORTED_CERTIFICATE},
        {"p256.pem", "other.example", false, "ssl_server", 62, AD_BAD_CERTIFICATE},
    };
    const Pki &pki = Pki::get();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.leaf);
        X509_STORE *store = X509_STORE_new();
        ASSERT_EQ(1, X509_STORE_add_cert(store, root_));
        X509_CRL *crl = r.crl ? pki.crl("inter.crl") : nullptr;
        if (crl != nullptr) {
            ASSERT_EQ(1, X509_STORE_add_crl(store, crl));
        }
        X509 *leaf = pki.cert(r.leaf);
        KOVREL_SK *untrusted = KOVREL_sk_create();
        // The intermediate is offered as untrusted: it may help to build the path, but the path
        // has to end at the root in the store.
        KOVREL_sk_append(untrusted, inter_);
        X509_STORE_CTX *v = X509_STORE_CTX_new_ex(nullptr, nullptr);
        ASSERT_EQ(1, X509_STORE_CTX_init(v, store, leaf, untrusted));
        ASSERT_EQ(1, X509_STORE_CTX_set_default(v, r.purpose));
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(v), r.host, 0);
        // Revocation is checked only in the row that loads a list. With the flag set for the
        // others, verification would fail for want of a CRL and hide the code being tested.
        if (crl != nullptr) {
            X509_STORE_CTX_set_flags(v, X509_V_FLAG_CRL_CHECK);
        }
        EXPECT_EQ(r.code == 0 ? 1 : 0, X509_verify_cert(v));
        EXPECT_EQ(r.code, X509_STORE_CTX_get_error(v));
        EXPECT_EQ(r.alert, ssl_x509_error_to_alert(X509_STORE_CTX_get_error(v)));
        // The verification context goes first because it refers to the store, the leaf and the
        // untrusted stack. Releasing that stack leaves inter_ to the fixture.
        X509_STORE_CTX_free(v);
        KOVREL_sk_release(untrusted);
        X509_free(leaf);
        X509_CRL_free(crl);
        X509_STORE_free(store);
        ERR_clear_all();
    }
}

}  // namespace

namespace {

// Before TLS 1.2 an RSA key signs the MD5-SHA1 concatenation over the raw
// transcript (RFC 4346 section 7.4.8), with no scheme on the wire; the
// peer's key implies the same algorithm.
TEST_F(CertVerify, Tls11RsaSignsMd5Sha1) {
    const Pki &pki = Pki::get();
    key_ = pki.key("rsa.key");
    cert_ = pki.cert("rsa.pem");
    use_method(client_, kvrl::ssl::m_tls11_client);
    // Both sides are put at level 0, since MD5-SHA1 is too weak for the higher levels.
    kvrl::ssl::own_cert(client_)->security_level = 0;
    transcript(client_, 0x0300C013, transcript_);
    slot_.private_key = key_;
    client_->tls_state.handshake_key_slot = &slot_;
    // The record comes from its own function rather than scheme(), as this algorithm has no code
    // point to send or look up.
    client_->tls_state.own_sigalg_record = tls1_legacy_rsa_sigalg();
    client_->handshake_machine.hand_state = HS_CW_CERT_VERIFY;
    Body out;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_cert_verify(client_, &out.w));
    expect_ok(client_);
    std::vector<unsigned char> msg = out.bytes();
    ASSERT_EQ(2u + 256u, msg.size()) << "a length and the signature, no scheme";

    for (bool flip : {false, true}) {
        SCOPED_TRACE(flip ? "flipped" : "intact");
        SSL_CONNECTION *srv = another();
        use_method(srv, kvrl::ssl::m_tls11_server);
        srv->server = 1;
        kvrl::ssl::own_cert(srv)->security_level = 0;
        transcript(srv, 0x0300C013, transcript_);
        srv->handshake_machine.hand_state = HS_SR_CERT_VERIFY;
        srv->session = SSL_SESSION_create();
        X509_up_ref(cert_);
        srv->session->peer = cert_;
        std::vector<unsigned char> in_msg = msg;
        // The change is made on a copy, so each pass starts from the intact message. With no
        // scheme the signature begins at index 2, and index 20 lies well inside it; the length
        // stays right and only the signature check can fail.
        in_msg[20] ^= flip ? 1 : 0;
        Reader in(in_msg);
        if (!flip) {
            EXPECT_EQ(MSG_RESULT_CONTINUE_READING, tls_process_cert_verify(srv, &in.r));
            expect_ok(srv);
            // Nothing in the message names the algorithm, so the server must have chosen the
            // record from the peer's key. Both sides are expected to end up with the very same
            // record.
            EXPECT_EQ(tls1_legacy_rsa_sigalg(), srv->tls_state.peer_sigalg_record);
        } else {
            EXPECT_EQ(MSG_RESULT_ERROR, tls_process_cert_verify(srv, &in.r));
            expect_fatal_newest(srv, AD_DECRYPT_ERROR, SSL_R_BAD_SIGNATURE);
        }
    }
}

}  // namespace
