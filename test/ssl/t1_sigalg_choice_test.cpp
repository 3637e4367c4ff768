// The signature-algorithm choice and peer checks of a connection: the own
// algorithm and key slot for each key kind and version, the lists shared
// with the peer in both preference orders, the list writer, and the
// refusals of the algorithm a peer signed with.  Keys and certificates are
// certtool's.
#include "ssl/ssl_sigalgs.h"

#include "ssl/ssl_groups_ctx.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/statem/statem_msgs_support.h"

#include <string>
#include <vector>

namespace {

using kvrl::ssl::Method;
using msgs_test::Body;
using ssl_cert_test::Pki;

constexpr uint32_t kEcdheRsaAes128Gcm = 0x0300C02F;
constexpr uint32_t kEcdheEcdsaAes128Gcm = 0x0300C02B;
constexpr uint32_t kRsaAes128Sha = 0x0300002F;
constexpr uint32_t kEcdheRsaAes128Sha = 0x0300C013;

uint16_t *copy_codes(const std::vector<uint16_t> &v) {
    auto *p = static_cast<uint16_t *>(KOVREL_malloc(v.size() * sizeof(uint16_t) + 1));
    std::copy(v.begin(), v.end(), p);
    return p;
}

std::vector<uint16_t> shared(const SSL_CONNECTION *c) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < c->shared_sigalgs_len; ++i) {
        out.push_back(c->shared_sigalgs[i]->code_point);
    }
    return out;
}

// Refuses only the check of the peer's algorithm; everything else as the
// default policy at the record's level.
int refuse_peer_check(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid, void *other, void *ex) {
    if (op == kvrl::ssl::secop_sigalg_check) {
        return 0;
    }
    return kvrl::ssl::ssl_default_security_policy(s, ctx, op, bits, nid, other, ex);
}

class SigalgChoice : public msgs_test::MsgsTest {
  protected:
    void SetUp() override {
        MsgsTest::SetUp();
        ASSERT_TRUE(Pki::get().ok());
    }
    // A new connection of the method with the kinds' certificates and keys
    // (the last one becomes the current slot) at a security level.
    SSL_CONNECTION *conn(Method m, std::initializer_list<const char *> kinds, int level = 1) {
        SSL_CONNECTION *c = another();
        use_method(c, m);
        if (m == kvrl::ssl::m_tls11_server) {
            c->server = 1;
        }
        kvrl::ssl::own_cert(c)->security_level = level;
        for (const char *kind : kinds) {
            X509 *x = Pki::get().cert(std::string(kind) + ".pem");
            EVP_PKEY *k = Pki::get().key(std::string(kind) + ".key");
            EXPECT_EQ(1, kvrl::ssl::ssl_set_cert(kvrl::ssl::own_cert(c), x, ctx_)) << kind;
            EXPECT_EQ(1, kvrl::ssl::ssl_set_pkey(kvrl::ssl::own_cert(c), k, ctx_)) << kind;
            X509_free(x);
            EVP_PKEY_release(k);
        }
        return c;
    }
    static void suite(SSL_CONNECTION *c, uint32_t id) {
        c->tls_state.new_suite = kvrl::ssl::suite_by_id(id);
        ASSERT_NE(nullptr, c->tls_state.new_suite);
    }
    static void peer_offers(SSL_CONNECTION *c, const std::vector<uint16_t> &codes) {
        KOVREL_free(c->tls_state.peer_sigalgs);
        c->tls_state.peer_sigalgs = copy_codes(codes);
        c->tls_state.peer_sigalgs_len = codes.size();
    }
    static void configure(SSL_CONNECTION *c, const std::vector<uint16_t> &codes) {
        KOVREL_free(c->cert->configured_sigalgs);
        kvrl::ssl::own_cert(c)->configured_sigalgs = copy_codes(codes);
        kvrl::ssl::own_cert(c)->configured_sigalgs_count = codes.size();
    }
    // A TLS 1.2 server after ClientHello: the shared list and slot marks,
    // with the chain evaluation's mark on every slot that holds a key.
    static void server12_after_hello(SSL_CONNECTION *c, uint32_t id) {
        suite(c, id);
        ASSERT_EQ(1, tls1_set_server_sigalgs(c));
        for (uint32_t i = 0; i < c->key_slot_count; ++i) {
            if (c->cert->key_slots[i].private_key != nullptr) {
                c->tls_state.key_slot_validity[i] |= 0x1;
            }
        }
    }
    static uint16_t chosen(const SSL_CONNECTION *c) {
        return c->tls_state.own_sigalg_record != nullptr ? c->tls_state.own_sigalg_record->code_point : 0xffff;
    }
    EVP_PKEY *peer_key(const char *kind) {
        keys_.push_back(Pki::get().key(std::string(kind) + ".key"));
        return keys_.back();
    }
    void TearDown() override {
        for (EVP_PKEY *k : keys_) {
            EVP_PKEY_release(k);
        }
        keys_.clear();
        MsgsTest::TearDown();
    }
    std::vector<EVP_PKEY *> keys_;
};

// RFC 8446 section 4.2.3: a TLS 1.3 RSA signature is PSS whatever the
// client lists first; TLS 1.2 takes the client's first; before TLS 1.2 the
// key implies MD5-SHA1 (RFC 4346 section 7.4.3).
TEST_F(SigalgChoice, RsaSignsPssAtTls13AndPkcs1WhereThePeerPrefersIt) {
    SSL_CONNECTION *s13 = conn(kvrl::ssl::m_tls13_server, {"rsa"});
    peer_offers(s13, {0x0401, 0x0804});
    ASSERT_EQ(1, tls1_set_server_sigalgs(s13));
    EXPECT_EQ((std::vector<uint16_t>{0x0401, 0x0804}), shared(s13));
    ASSERT_EQ(1, tls_choose_sigalg(s13, 1));
    EXPECT_EQ(0x0804, chosen(s13));
    EXPECT_EQ(&s13->cert->key_slots[0], s13->tls_state.handshake_key_slot);
    EXPECT_EQ(s13->tls_state.handshake_key_slot, s13->cert->current_key);
    expect_ok(s13);

    SSL_CONNECTION *s12 = conn(kvrl::ssl::m_tls12_server, {"rsa"});
    peer_offers(s12, {0x0401, 0x0804});
    server12_after_hello(s12, kEcdheRsaAes128Gcm);
    ASSERT_EQ(1, tls_choose_sigalg(s12, 1));
    EXPECT_EQ(0x0401, chosen(s12));

    // The server's own order, when it prefers its own.
    SSL_CONNECTION *pref = conn(kvrl::ssl::m_tls12_server, {"rsa"});
    pref->options |= 0x400000;
    configure(pref, {0x0804, 0x0401});
    peer_offers(pref, {0x0401, 0x0804});
    server12_after_hello(pref, kEcdheRsaAes128Gcm);
    ASSERT_EQ(1, tls_choose_sigalg(pref, 1));
    EXPECT_EQ(0x0804, chosen(pref));

    SSL_CONNECTION *s11 = conn(kvrl::ssl::m_tls11_server, {"rsa"}, 0);
    suite(s11, kEcdheRsaAes128Sha);
    ASSERT_EQ(1, tls1_set_server_sigalgs(s11));
    ASSERT_EQ(1, tls_choose_sigalg(s11, 1));
    ASSERT_NE(nullptr, s11->tls_state.own_sigalg_record);
    EXPECT_STREQ("rsa_pkcs1_md5_sha1", s11->tls_state.own_sigalg_record->scheme_name);
    EXPECT_EQ(tls1_legacy_rsa_sigalg(), s11->tls_state.own_sigalg_record);
    // MD5-SHA1 is worth 67 bits: too weak for level 1.
    SSL_CONNECTION *weak = conn(kvrl::ssl::m_tls11_server, {"rsa"}, 1);
    suite(weak, kEcdheRsaAes128Sha);
    EXPECT_EQ(0, tls_choose_sigalg(weak, 1));
    expect_fatal(weak, AD_INTERNAL_ERROR, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
}

// PSS with a salt of the digest's size needs 2 * 64 + 2 bytes of modulus
// for SHA-512: a 1024-bit key (128 bytes) falls back to SHA-256.
TEST_F(SigalgChoice, PssDigestMustFitTheKey) {
    SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_server, {"rsa1024"}, 0);
    peer_offers(s, {0x0806, 0x0804});
    ASSERT_EQ(1, tls1_set_server_sigalgs(s));
    ASSERT_EQ(1, tls_choose_sigalg(s, 1));
    EXPECT_EQ(0x0804, chosen(s));
}

// RFC 8446 section 4.2.3: an ECDSA scheme names its curve in TLS 1.3, and
// EdDSA keys take their own schemes.
TEST_F(SigalgChoice, Tls13BindsEcdsaCurvesAndPicksEdDsaSchemes) {
    struct Row {
        const char *kind;
        std::vector<uint16_t> offered;
        uint16_t want;
    };
    const Row rows[] = {
        {"p256", {0x0503, 0x0403}, 0x0403},
        {"p384", {0x0403, 0x0503}, 0x0503},
        {"ed25519", {0x0403, 0x0808, 0x0807}, 0x0807},
        {"ed448", {0x0807, 0x0808}, 0x0808},
        {"p384", {0x0403, 0x0807}, 0xffff},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind + std::string(" wants ") + std::to_string(r.want));
        SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_server, {r.kind});
        peer_offers(s, r.offered);
        ASSERT_EQ(1, tls1_set_server_sigalgs(s));
        EXPECT_EQ(r.offered.size(), s->shared_sigalgs_len);
        if (r.want == 0xffff) {
            EXPECT_EQ(1, tls_choose_sigalg(s, 0)) << "not fatal: nothing chosen";
            EXPECT_EQ(nullptr, s->tls_state.own_sigalg_record);
            expect_ok(s);
            EXPECT_EQ(0, tls_choose_sigalg(s, 1));
            expect_fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);
            continue;
        }
        ASSERT_EQ(1, tls_choose_sigalg(s, 1));
        EXPECT_EQ(r.want, chosen(s));
        // The same answer for the slot's certificate and key given, none
        // for a key of another kind.
        EXPECT_EQ(s->tls_state.own_sigalg_record,
                  tls13_find_sigalg_for_cert(s, s->tls_state.handshake_key_slot->certificate,
                                             s->tls_state.handshake_key_slot->private_key));
        X509 *rsa = Pki::get().cert("rsa.pem");
        EXPECT_EQ(nullptr, tls13_find_sigalg_for_cert(s, rsa, peer_key("rsa")));
        X509_free(rsa);
    }
    // With several keys the shared order picks the slot.
    SSL_CONNECTION *both = conn(kvrl::ssl::m_tls13_server, {"rsa", "p256", "ed25519"});
    peer_offers(both, {0x0807, 0x0403, 0x0804});
    ASSERT_EQ(1, tls1_set_server_sigalgs(both));
    ASSERT_EQ(1, tls_choose_sigalg(both, 1));
    EXPECT_EQ(0x0807, chosen(both));
    EXPECT_EQ(&both->cert->key_slots[7], both->cert->current_key);
}

// signature_algorithms_cert: the certificate's own signature (ECDSA with
// SHA-256 by the test intermediate) must be one the peer accepts.
TEST_F(SigalgChoice, PeersCertificateListJudgesTheCertificatesSignature) {
    for (const auto &[cert_list, ok] :
         {std::pair{std::vector<uint16_t>{0x0807}, false}, std::pair{std::vector<uint16_t>{0x0807, 0x0403}, true}}) {
        SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_server, {"ed25519"});
        peer_offers(s, {0x0807});
        s->tls_state.peer_cert_sigalgs = copy_codes(cert_list);
        s->tls_state.peer_cert_sigalgs_len = cert_list.size();
        ASSERT_EQ(1, tls1_set_server_sigalgs(s));
        EXPECT_EQ(ok, tls_choose_sigalg(s, 0) == 1 && s->tls_state.own_sigalg_record != nullptr);
    }
}

// A TLS 1.2 server whose client offers nothing its key can do: fatal
// handshake_failure only when asked for; nothing shared at all fails at
// once.
TEST_F(SigalgChoice, ClientOfferingNothingTheKeyCanDo) {
    SSL_CONNECTION *s = conn(kvrl::ssl::m_tls12_server, {"rsa"});
    peer_offers(s, {0x0403});
    server12_after_hello(s, kEcdheRsaAes128Gcm);
    EXPECT_EQ(0x102u, s->tls_state.key_slot_validity[3]) << "the shared row marks its slot";
    EXPECT_EQ(0x1u, s->tls_state.key_slot_validity[0]);
    EXPECT_EQ(1, tls_choose_sigalg(s, 0));
    EXPECT_EQ(nullptr, s->tls_state.own_sigalg_record);
    expect_ok(s);
    EXPECT_EQ(0, tls_choose_sigalg(s, 1));
    expect_fatal(s, AD_HANDSHAKE_FAILURE, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM);

    SSL_CONNECTION *none = conn(kvrl::ssl::m_tls13_server, {"rsa"});
    peer_offers(none, {0x7a7a, 0x0202});
    EXPECT_EQ(0, tls1_set_server_sigalgs(none));
    expect_fatal(none, AD_HANDSHAKE_FAILURE, SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS);

    // Under RSA key exchange the rsae scheme of the RSA slot still serves
    // (only the RSA-PSS slot may not).
    SSL_CONNECTION *rsa_kx = conn(kvrl::ssl::m_tls12_server, {"rsa"});
    peer_offers(rsa_kx, {0x0804});
    server12_after_hello(rsa_kx, kRsaAes128Sha);
    EXPECT_EQ(1, tls_choose_sigalg(rsa_kx, 1));
    EXPECT_EQ(0x0804, chosen(rsa_kx)) << "the rsae scheme is slot 0's";
}

// Without any list from the client, each slot whose implied algorithm
// this side would accept may sign (RFC 5246 section 7.4.1.4.1).
TEST_F(SigalgChoice, ServerWithoutClientListsMarksImpliedSlots) {
    SSL_CONNECTION *s = conn(kvrl::ssl::m_tls12_server, {"rsa", "p256"}, 0);
    ASSERT_EQ(1, tls1_set_server_sigalgs(s));
    EXPECT_EQ(0x2u, s->tls_state.key_slot_validity[0]);
    EXPECT_EQ(0x2u, s->tls_state.key_slot_validity[3]);
    EXPECT_EQ(0u, s->tls_state.key_slot_validity[7]) << "Ed25519 implies nothing";
    EXPECT_EQ(0u, s->shared_sigalgs_len);
    s->tls_state.key_slot_validity[3] |= 0x1;
    suite(s, kEcdheEcdsaAes128Gcm);
    ASSERT_EQ(1, tls_choose_sigalg(s, 1));
    EXPECT_EQ(0x0203, chosen(s));

    // The implied SHA-1 algorithm is not one a strict own list holds.
    SSL_CONNECTION *own = conn(kvrl::ssl::m_tls12_server, {"p256"}, 0);
    configure(own, {0x0403});
    ASSERT_EQ(1, tls1_set_server_sigalgs(own));
    EXPECT_EQ(0u, own->tls_state.key_slot_validity[3]);
    suite(own, kEcdheEcdsaAes128Gcm);
    EXPECT_EQ(0, tls_choose_sigalg(own, 1));
    expect_fatal(own, AD_HANDSHAKE_FAILURE, SSL_R_WRONG_SIGNATURE_TYPE);
}

// The client after CertificateRequest: the shared list marks the slots and
// the current slot signs.
TEST_F(SigalgChoice, ClientSignsWithItsCurrentSlot) {
    SSL_CONNECTION *c = conn(kvrl::ssl::m_tls13_client, {"rsa", "p256"});
    peer_offers(c, {0x0804, 0x0403});
    ASSERT_EQ(1, tls1_process_peer_sigalgs(c));
    EXPECT_EQ(0x102u, c->tls_state.key_slot_validity[0]);
    EXPECT_EQ(0x102u, c->tls_state.key_slot_validity[3]);
    ASSERT_EQ(1, tls_choose_sigalg(c, 1));
    EXPECT_EQ(0x0804, chosen(c)) << "the first shared row a slot can serve";

    SSL_CONNECTION *c12 = conn(kvrl::ssl::m_tls12_client, {"rsa", "p256"});
    suite(c12, kEcdheRsaAes128Gcm);
    peer_offers(c12, {0x0804, 0x0403});
    ASSERT_EQ(1, tls1_process_peer_sigalgs(c12));
    ASSERT_EQ(1, tls_choose_sigalg(c12, 1));
    EXPECT_EQ(0x0403, chosen(c12)) << "below TLS 1.3 only the current slot (EC, stored last)";

    SSL_CONNECTION *nokey = conn(kvrl::ssl::m_tls12_client, {});
    suite(nokey, kEcdheRsaAes128Gcm);
    EXPECT_EQ(1, tls_choose_sigalg(nokey, 1)) << "no certificate: nothing to sign";
    EXPECT_EQ(nullptr, nokey->tls_state.own_sigalg_record);
}

// The shared list follows the client's order unless the server prefers its
// own; Suite B walks its own fixed list.
TEST_F(SigalgChoice, SharedListsInBothOrders) {
    struct Row {
        const char *what;
        uint64_t options;
        uint32_t cert_flags;
        std::vector<uint16_t> want;
    };
    const Row rows[] = {
        {"peer's order", 0, 0, {0x0807, 0x0503, 0x0403}},
        {"own order", 0x400000, 0, {0x0403, 0x0503, 0x0807}},
        {"Suite B 128", 0, 0x30000, {0x0403, 0x0503}},
        {"Suite B 192", 0, 0x20000, {0x0503}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_server, {});
        s->options |= r.options;
        kvrl::ssl::own_cert(s)->cert_flags |= r.cert_flags;
        configure(s, {0x0804, 0x0403, 0x0503, 0x0807});
        peer_offers(s, {0x0807, 0x0503, 0x7a7a, 0x0403, 0x0401});
        ASSERT_EQ(1, tls1_compute_shared_sigalgs(s));
        EXPECT_EQ(r.want, shared(s));
    }
    SSL_CONNECTION *empty = conn(kvrl::ssl::m_tls13_server, {});
    ASSERT_EQ(1, tls1_compute_shared_sigalgs(empty));
    EXPECT_EQ(nullptr, empty->shared_sigalgs) << "no peer list, nothing shared";
}

// Every usable code walked for the shared list is put to the security
// callback before it is looked for in the other list.
std::vector<uint16_t> g_asked_sigalgs;
int record_shared_checks(const SSL *, const SSL_CTX *, int op, int, int, void *other, void *) {
    if (op == kvrl::ssl::secop_sigalg_shared) {
        const auto *code = static_cast<const unsigned char *>(other);
        g_asked_sigalgs.push_back(static_cast<uint16_t>(code[0] << 8 | code[1]));
    }
    return 1;
}

TEST_F(SigalgChoice, SharedListAsksTheSecurityCallbackOfEveryWalkedCode) {
    SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_server, {});
    kvrl::ssl::own_cert(s)->security_cb = record_shared_checks;
    configure(s, {0x0403});
    peer_offers(s, {0x0807, 0x7a7a, 0x0403, 0x0804});
    g_asked_sigalgs.clear();
    ASSERT_EQ(1, tls1_compute_shared_sigalgs(s));
    EXPECT_EQ((std::vector<uint16_t>{0x0403}), shared(s));
    EXPECT_EQ((std::vector<uint16_t>{0x0807, 0x0403, 0x0804}), g_asked_sigalgs) << "0x7a7a has no row";
}

// A TLS 1.3 list must hold a code the handshake's own signature may use.
TEST_F(SigalgChoice, WriterNeedsOneCodeValidForTheVersion) {
    SSL_CONNECTION *s = conn(kvrl::ssl::m_tls13_client, {}, 0);
    {
        Body out;
        const uint16_t codes[] = {0x0201, 0x0401};
        EXPECT_EQ(0, tls12_copy_sigalgs(s, &out.w, codes, 2));
        EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM}), ssl_test::take_reason());
    }
    Body out;
    const uint16_t codes[] = {0x0201, 0x0401, 0x0804, 0x0202};
    ASSERT_EQ(1, tls12_copy_sigalgs(s, &out.w, codes, 4));
    EXPECT_EQ((std::vector<unsigned char>{0x04, 0x01, 0x08, 0x04}), out.bytes())
        << "TLS 1.2-only rows are left out, PKCS#1 stays for certificates";

    SSL_CONNECTION *any = conn(kvrl::ssl::m_tls_generic, {}, 0);
    Body out12;
    ASSERT_EQ(1, tls12_copy_sigalgs(any, &out12.w, codes, 2));
    EXPECT_EQ((std::vector<unsigned char>{0x02, 0x01, 0x04, 0x01}), out12.bytes());
}

// The checks of the algorithm a peer signed with, each refusal with its
// alert and reason.
TEST_F(SigalgChoice, PeerAlgorithmRefusals) {
    struct Row {
        const char *what;
        Method method;
        const char *key;
        uint16_t sig;
        int level;
        int alert;  // 0: accepted
        int reason;
    };
    const Row rows[] = {
        {"offered PSS at 1.3", kvrl::ssl::m_tls13_client, "rsa", 0x0804, 1, 0, 0},
        {"PKCS#1 at 1.3", kvrl::ssl::m_tls13_client, "rsa", 0x0401, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"P-384 key signing P-256's scheme at 1.3", kvrl::ssl::m_tls13_client, "p384", 0x0403, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_CURVE},
        {"P-384 key signing ECDSA+SHA256 at 1.2", kvrl::ssl::m_tls12_client, "p384", 0x0403, 1, 0, 0},
        {"Ed448 key, Ed25519 scheme", kvrl::ssl::m_tls13_client, "ed448", 0x0807, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"pss_pss scheme on an rsaEncryption key", kvrl::ssl::m_tls12_client, "rsa", 0x0809, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"unknown code", kvrl::ssl::m_tls13_client, "p256", 0x7a7a, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"SHA-1 at 1.3", kvrl::ssl::m_tls13_client, "p256", 0x0203, 0, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"unoffered SHA-256", kvrl::ssl::m_tls12_client, "p256", 0x0403, 0, AD_HANDSHAKE_FAILURE,
         SSL_R_WRONG_SIGNATURE_TYPE},
        {"unoffered SHA-1 outside strict mode", kvrl::ssl::m_tls12_client, "rsa", 0x0201, 0, 0, 0},
        {"SHA-1 below the security level", kvrl::ssl::m_tls12_client, "rsa", 0x0201, 1, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_SIGNATURE_TYPE},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        SSL_CONNECTION *c = conn(r.method, {}, r.level);
        if (std::string(r.what).rfind("unoffered", 0) == 0) {
            configure(c, {0x0804, 0x0401});
        }
        const int got = tls12_check_peer_sigalg(c, r.sig, peer_key(r.key));
        if (r.alert == 0) {
            EXPECT_EQ(1, got);
            expect_ok(c);
            ASSERT_NE(nullptr, c->tls_state.peer_sigalg_record);
            EXPECT_EQ(r.sig, c->tls_state.peer_sigalg_record->code_point);
        } else {
            EXPECT_EQ(0, got);
            expect_fatal(c, r.alert, r.reason);
        }
    }
}

TEST_F(SigalgChoice, PeerAlgorithmModesAndPolicy) {
    // Strict mode wants even SHA-1 offered.
    SSL_CONNECTION *strict = conn(kvrl::ssl::m_tls12_client, {}, 0);
    kvrl::ssl::own_cert(strict)->cert_flags |= kvrl::ssl::cert_flag_strict;
    configure(strict, {0x0401});
    EXPECT_EQ(0, tls12_check_peer_sigalg(strict, 0x0201, peer_key("rsa")));
    expect_fatal(strict, AD_HANDSHAKE_FAILURE, SSL_R_WRONG_SIGNATURE_TYPE);

    // The security callback is asked about the peer's use last.
    SSL_CONNECTION *policy = conn(kvrl::ssl::m_tls13_client, {});
    kvrl::ssl::own_cert(policy)->security_cb = refuse_peer_check;
    EXPECT_EQ(0, tls12_check_peer_sigalg(policy, 0x0403, peer_key("p256")));
    expect_fatal(policy, AD_HANDSHAKE_FAILURE, SSL_R_WRONG_SIGNATURE_TYPE);

    // Below TLS 1.3 an EC key's curve must be one of the own groups.
    SSL_CONNECTION *groups = conn(kvrl::ssl::m_tls12_client, {});
    ASSERT_EQ(1, ssl_connection_set_groups_list(groups, "x25519:secp384r1"));
    EXPECT_EQ(0, tls12_check_peer_sigalg(groups, 0x0403, peer_key("p256")));
    expect_fatal(groups, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CURVE);
    SSL_CONNECTION *p384 = conn(kvrl::ssl::m_tls12_client, {});
    ASSERT_EQ(1, ssl_connection_set_groups_list(p384, "x25519:secp384r1"));
    EXPECT_EQ(1, tls12_check_peer_sigalg(p384, 0x0503, peer_key("p384")));

    // Suite B: the curve binds at every version, and only its two schemes.
    SSL_CONNECTION *suiteb = conn(kvrl::ssl::m_tls12_client, {});
    kvrl::ssl::own_cert(suiteb)->cert_flags |= 0x30000;
    suite(suiteb, kEcdheEcdsaAes128Gcm);
    EXPECT_EQ(1, tls12_check_peer_sigalg(suiteb, 0x0403, peer_key("p256")));
    SSL_CONNECTION *suiteb_rsa = conn(kvrl::ssl::m_tls12_client, {});
    kvrl::ssl::own_cert(suiteb_rsa)->cert_flags |= 0x30000;
    EXPECT_EQ(0, tls12_check_peer_sigalg(suiteb_rsa, 0x0804, peer_key("rsa")));
    expect_fatal(suiteb_rsa, AD_HANDSHAKE_FAILURE, SSL_R_WRONG_SIGNATURE_TYPE);

    // Before TLS 1.2 the key implies the algorithm.
    SSL_CONNECTION *old = conn(kvrl::ssl::m_tls11_client, {}, 0);
    ASSERT_EQ(1, tls1_set_peer_default_sigalg(old, peer_key("rsa")));
    EXPECT_EQ(tls1_legacy_rsa_sigalg(), old->tls_state.peer_sigalg_record);
    ASSERT_EQ(1, tls1_set_peer_default_sigalg(old, peer_key("p256")));
    EXPECT_EQ(0x0203, old->tls_state.peer_sigalg_record->code_point);
    EXPECT_EQ(0, tls1_set_peer_default_sigalg(old, peer_key("ed25519")));
    expect_ok(old);
}

}  // namespace
