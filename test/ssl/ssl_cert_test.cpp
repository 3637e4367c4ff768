// The certificate record: creation, key-slot choice, slot movement, copies;
// the default security policy by level and the certificate security checks;
// the verification settings of contexts and connections.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_ciph.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_session.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/ssl.h>

#include <memory>
#include <vector>

namespace {

using ssl_cert_test::Pki;
using ssl_test::Reason;
using ssl_test::take_reason;

// These deleters let a test stop at an ASSERT without leaking. Owners are destroyed in reverse
// order of declaration, so a connection declared after its context is released before it.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
// Drops one reference, which ends the record here because the tests hold records from
// ssl_cert_create and ssl_cert_dup that nobody else shares.
struct CertFree {
    void operator()(SSL_CERT *c) const { kvrl::ssl::ssl_cert_release(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using CertPtr = std::unique_ptr<SSL_CERT, CertFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

using CertRecord = kvrl_test::OpenerTest;

TEST_F(CertRecord, CreateNeedsNineSlots) {
    // Nine is the smallest accepted size, because the built-in key kinds use the indexes 0 to 8.
    // With eight slots an Ed448 key, whose index is 8, would have no place.
    EXPECT_EQ(kvrl::ssl::ssl_cert_create(8), nullptr);
    CertPtr c(kvrl::ssl::ssl_cert_create(9));
    ASSERT_NE(c, nullptr);
    // The current key points at the first slot even while that slot is empty, so code that reads
    // it after creation does not meet a null pointer.
    EXPECT_EQ(c->current_key, &c->key_slots[0]);
    EXPECT_EQ(c->security_level, 2);
    EXPECT_EQ(c->security_cb, kvrl::ssl::ssl_default_security_policy);
    EXPECT_EQ(c->reference_count, 1);
}

TEST_F(CertRecord, KeysChooseTheirSlot) {
    ASSERT_TRUE(Pki::get().ok());
    struct Case {
        const char *file;
        size_t slot;
        // The authentication bit is coarser than the slot: P-256, Ed25519 and Ed448 keys use three
        // slots but share 0x8. The two EC curves even share slot 3, so a record holds one key of
        // either curve, not both.
        uint32_t auth;
    };
    const Case cases[] = {{"rsa.key", 0, 0x1},
                          {"p256.key", 3, 0x8},
                          {"p384.key", 3, 0x8},
                          {"ed25519.key", 7, 0x8},
                          {"ed448.key", 8, 0x8}};
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    for (const Case &c : cases) {
        KeyPtr k(Pki::get().key(c.file));
        ASSERT_NE(k, nullptr) << c.file;
        // 99 is no slot in this table, so a lookup that fails to write its result is caught, even
        // for the RSA row, where 0 is the right answer.
        size_t idx = 99;
        const ssl_key_slot_kind *kind = kvrl::ssl::ssl_cert_find_slot_for_key(k.get(), &idx, ctx.get());
        ASSERT_NE(kind, nullptr) << c.file;
        EXPECT_EQ(idx, c.slot) << c.file;
        EXPECT_EQ(kind->auth_mask, c.auth) << c.file;
    }
    // The first index past the end: the built-in kinds come first, then the provider's. The lookup
    // must answer null there instead of reading beyond its tables.
    EXPECT_EQ(kvrl::ssl::ssl_cert_slot_by_index(kvrl::ssl::builtin_key_slots + ctx->provider_key_kinds_len, ctx.get()),
              nullptr);
    size_t idx = 0;
    EXPECT_EQ(kvrl::ssl::ssl_cert_slot_for_nid(912, &idx, ctx.get()), 1);
    EXPECT_EQ(idx, 1u) << "RSASSA-PSS";
}

// A key type that a provider adds through its signature algorithms has a
// slot of its own after the nine built-in ones, and a context takes such a
// key into it.
TEST_F(CertRecord, ProviderKeyTypesHaveSlotsAfterTheBuiltInOnes) {
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    ASSERT_NE(ctx, nullptr);
    for (const char *type : {"ML-DSA-44", "ML-DSA-87", "SLH-DSA-SHAKE-128f"}) {
        SCOPED_TRACE(type);
        // Stays null if key generation fails, so the ASSERT on the owner below stops the round.
        EVP_PKEY *made = nullptr;
        EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr);
        ASSERT_NE(gen, nullptr);
        // These two steps use EXPECT so that a failure still reaches the release of the generation
        // context; an ASSERT would return before it.
        EXPECT_EQ(EVP_PKEY_init_keygen(gen), 1);
        EXPECT_EQ(EVP_PKEY_generate(gen, &made), 1);
        EVP_PKEY_CTX_release(gen);
        KeyPtr k(made);
        ASSERT_NE(k, nullptr);
        size_t idx = 0;
        const ssl_key_slot_kind *kind = kvrl::ssl::ssl_cert_find_slot_for_key(k.get(), &idx, ctx.get());
        ASSERT_NE(kind, nullptr);
        EXPECT_GE(idx, kvrl::ssl::builtin_key_slots);
        // Compares addresses: the lookup by key and the lookup by index must lead to the same
        // entry, not just to equal ones.
        EXPECT_EQ(kind, kvrl::ssl::ssl_cert_slot_by_index(idx, ctx.get()));
        EXPECT_EQ(kind->nid, OBJ_txt2nid(type));
        // Provider kinds have no authentication bit, unlike the built-in kinds tested above. Code
        // that selects a slot by such a bit alone cannot find them.
        EXPECT_EQ(kind->auth_mask, 0u);
        size_t by_nid = 0;
        // Closes the circle: key to index, index to kind, and the kind's NID back to the same
        // index.
        EXPECT_EQ(kvrl::ssl::ssl_cert_slot_for_nid(kind->nid, &by_nid, ctx.get()), 1);
        EXPECT_EQ(by_nid, idx);
        // No certificate was loaded, so this shows that a private key alone is enough to make its
        // slot the current one.
        ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), k.get()), 1);
        const SSL_CERT *c = kvrl::ssl::own_cert(ctx.get());
        EXPECT_EQ(static_cast<size_t>(c->current_key - c->key_slots), idx);
    }
}

TEST_F(CertRecord, MoveCurrentAndChooseByCertificate) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    // Fills slot 0 with RSA and slot 7 with Ed25519 and leaves the others empty. Ed25519 comes
    // last and is current, so the first move below has to change something.
    for (const char *k : {"rsa", "ed25519"}) {
        ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), Pki::get().path(std::string(k) + ".pem").c_str(), 1), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), Pki::get().path(std::string(k) + ".key").c_str(), 1), 1);
    }
    SSL_CERT *c = kvrl::ssl::own_cert(ctx.get());
    // Operation 1 goes to the first filled slot, wherever the current one is: here from 7 back to
    // 0.
    EXPECT_EQ(kvrl::ssl::ssl_cert_move_current(c, 1), 1);
    EXPECT_EQ(c->current_key, &c->key_slots[0]);
    // Operation 2 goes to the next filled slot after the current one, so from 0 it passes the
    // empty slots 1 to 6 and stops at 7.
    EXPECT_EQ(kvrl::ssl::ssl_cert_move_current(c, 2), 1);
    EXPECT_EQ(c->current_key, &c->key_slots[7]);
    // Nothing filled follows slot 7. The move reports 0 and neither wraps round to slot 0 nor
    // touches the current key, so a caller can loop over the slots until it gets 0.
    EXPECT_EQ(kvrl::ssl::ssl_cert_move_current(c, 2), 0) << "the last filled slot";
    EXPECT_EQ(c->current_key, &c->key_slots[7]);
    // An operation other than 1 and 2 is refused.
    EXPECT_EQ(kvrl::ssl::ssl_cert_move_current(c, 3), 0);

    // The same certificate read again compares equal.
    X509Ptr again(Pki::get().cert("rsa.pem"));
    EXPECT_EQ(kvrl::ssl::ssl_cert_choose_by_certificate(c, again.get()), 1);
    EXPECT_EQ(c->current_key, &c->key_slots[0]);
    X509Ptr other(Pki::get().cert("p256.pem"));
    // A certificate that is in no slot and a null one both give 0; the caller learns of it only
    // through the result.
    EXPECT_EQ(kvrl::ssl::ssl_cert_choose_by_certificate(c, other.get()), 0);
    EXPECT_EQ(kvrl::ssl::ssl_cert_choose_by_certificate(c, nullptr), 0);

    // A copy is deep: clearing it leaves the original whole, and its
    // current slot is the same index.
    CertPtr dup(kvrl::ssl::ssl_cert_dup(c));
    ASSERT_NE(dup, nullptr);
    // Compared as an index because the copy has its own slot array. A current_key copied as a
    // plain pointer would still point into the original's array.
    EXPECT_EQ(dup->current_key - dup->key_slots, 0);
    // The slots are separate but the certificate in them is the same object, held by both records.
    // Clearing the copy must therefore drop only the copy's hold on it.
    EXPECT_EQ(dup->key_slots[7].certificate, c->key_slots[7].certificate);
    kvrl::ssl::ssl_cert_clear_key_slots(dup.get());
    EXPECT_NE(c->key_slots[7].certificate, nullptr);
    // The original's current slot is RSA again, chosen by certificate above, so this checks that
    // its certificate and key still match after the copy was cleared.
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

// The default policy, one row per question.
TEST_F(CertRecord, DefaultSecurityPolicy) {
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    const SSL_CIPHER_SUITE *static_rsa = ssl3_cipher_by_standard_name("TLS_RSA_WITH_AES_128_GCM_SHA256");
    const SSL_CIPHER_SUITE *ecdhe = ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
    const SSL_CIPHER_SUITE *sha1_mac = ssl3_cipher_by_standard_name("TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA");
    const SSL_CIPHER_SUITE *anon = ssl3_cipher_by_standard_name("TLS_DH_anon_WITH_AES_128_GCM_SHA256");
    ASSERT_NE(static_rsa, nullptr);
    ASSERT_NE(ecdhe, nullptr);
    ASSERT_NE(sha1_mac, nullptr);
    // The meaning of id and other depends on op: id is a protocol version or a signature algorithm
    // code, and other is the suite for cipher questions. Rows that do not need them pass 0 and
    // null.
    struct Case {
        const char *what;
        int level;
        int op;
        int bits;
        int id;
        const void *other;
        int allowed;
    };
    // Some rows rule out strength as the cause. At level 3 both suites have 128 bits, yet static
    // RSA is refused and ECDHE is not, so the key exchange decides. At level 4 the SHA-1 MAC suite
    // is refused in spite of its 256 bits. Level 0 still has a floor for DH keys: 64 bits fail and
    // 80 pass.
    const Case cases[] = {
        {"level 0: 64-bit DH key", 0, SSL_SECOP_TMP_DH, 64, 0, nullptr, 0},
        {"level 0: 80-bit DH key", 0, SSL_SECOP_TMP_DH, 80, 0, nullptr, 1},
        {"level 0: 1024-bit RSA key", 0, SSL_SECOP_EE_KEY, 80, 0, nullptr, 1},
        {"level 1: TLS 1.1", 1, SSL_SECOP_VERSION, 0, 0x0302, nullptr, 0},
        {"level 1: TLS 1.2", 1, SSL_SECOP_VERSION, 0, 0x0303, nullptr, 1},
        {"level 2: TLS 1.0", 2, SSL_SECOP_VERSION, 0, 0x0301, nullptr, 0},
        {"level 2: TLS 1.3", 2, SSL_SECOP_VERSION, 0, 0x0304, nullptr, 1},
        {"level 2: 1024-bit RSA (80 bits)", 2, SSL_SECOP_EE_KEY, 80, 0, nullptr, 0},
        {"level 2: 2048-bit RSA (112 bits)", 2, SSL_SECOP_EE_KEY, 112, 0, nullptr, 1},
        {"level 2: 1024-bit DH group", 2, SSL_SECOP_TMP_DH, 80, 0, nullptr, 0},
        {"level 2: SHA-1 signature (63 bits)", 2, SSL_SECOP_SIGALG_SUPPORTED, 63, 0x0201, nullptr, 0},
        {"level 2: MD5 signature (39 bits)", 2, SSL_SECOP_SIGALG_SUPPORTED, 39, 0x0101, nullptr, 0},
        {"level 2: SHA-256 signature", 2, SSL_SECOP_SIGALG_SUPPORTED, 128, 0x0401, nullptr, 1},
        {"level 2: compression", 2, SSL_SECOP_COMPRESSION, 0, 0, nullptr, 0},
        {"level 1: compression", 1, SSL_SECOP_COMPRESSION, 0, 0, nullptr, 1},
        {"level 2: tickets", 2, SSL_SECOP_TICKET, 0, 0, nullptr, 1},
        {"level 3: tickets", 3, SSL_SECOP_TICKET, 0, 0, nullptr, 0},
        {"level 2: static RSA suite", 2, SSL_SECOP_CIPHER_SUPPORTED, 128, 0, static_rsa, 1},
        {"level 3: static RSA suite", 3, SSL_SECOP_CIPHER_SUPPORTED, 128, 0, static_rsa, 0},
        {"level 3: ECDHE suite", 3, SSL_SECOP_CIPHER_SUPPORTED, 128, 0, ecdhe, 1},
        {"level 4: SHA-1 MAC suite", 4, SSL_SECOP_CIPHER_SUPPORTED, 256, 0, sha1_mac, 0},
        {"level 2: suite below the bits", 2, SSL_SECOP_CIPHER_SHARED, 56, 0, ecdhe, 0},
        {"level 1: anonymous suite", 1, SSL_SECOP_CIPHER_SUPPORTED, 128, 0, anon, 0},
    };
    for (const Case &c : cases) {
        // The anonymous suite is not asserted above. If the lookup did not find it, its row is
        // skipped, because a cipher question with a null suite would test nothing useful.
        if (c.op == SSL_SECOP_CIPHER_SUPPORTED && c.other == nullptr) {
            continue;  // a suite the table lacks
        }
        // The policy is called with the connection and no context, so the level it applies is the
        // one set here.
        SSL_set_security_strength_level(s.get(), c.level);
        EXPECT_EQ(kvrl::ssl::ssl_default_security_policy(s.get(), nullptr, c.op, c.bits, c.id,
                                                         const_cast<void *>(c.other), nullptr),
                  c.allowed)
            << c.what;
    }
    // Levels clamp to 0-5.
    SSL_set_security_strength_level(s.get(), 9);
    int level = 0;
    // A requested 9 is stored as 5, for which the policy asks for at least 256 bits. Level and
    // bits are read together to show that both follow the clamped value.
    EXPECT_EQ(kvrl::ssl::ssl_security_level_min_bits(ssl_test::conn(s.get()), nullptr, &level), 256);
    EXPECT_EQ(level, 5);
}

TEST_F(CertRecord, SecurityLevelRefusesSmallKeys) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    X509Ptr weak(Pki::get().cert("rsa1024.pem"));
    KeyPtr weak_key(Pki::get().key("rsa1024.key"));
    // The context is at the default level 2, and a 1024-bit RSA key counts as 80 bits, which that
    // level refuses.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), weak.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_EE_KEY_TOO_SMALL}));
    // The same certificate gives another reason here, because its role decides: as a chain
    // certificate it is judged as a CA key, not as the end entity's.
    EXPECT_EQ(kvrl::ssl::ssl_cert_add_chain_cert_ref(nullptr, ctx.get(), weak.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_CA_KEY_TOO_SMALL}));
    // Installing certificate and key in one call goes through the same check, so it offers no way
    // past the level. The context's certificate is still null further down.
    EXPECT_EQ(SSL_CTX_install_cert_and_key(ctx.get(), weak.get(), weak_key.get(), nullptr, 1), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_EE_KEY_TOO_SMALL}));
    // A connection at level 1 takes it; the context is unchanged.
    SslPtr s(SSL_new(ctx.get()));
    // Lowering the level on the connection changes its own record only, which is why the context
    // still reports level 2 and has no certificate.
    SSL_set_security_strength_level(s.get(), 1);
    EXPECT_EQ(SSL_use_certificate(s.get(), weak.get()), 1);
    EXPECT_EQ(SSL_get_security_strength_level(s.get()), 1);
    EXPECT_EQ(SSL_CTX_get_security_strength_level(ctx.get()), 2);
    EXPECT_EQ(SSL_CTX_get_own_certificate(ctx.get()), nullptr);
    // A temporary DH key below the level stays the caller's.
    EXPECT_EQ(SSL_CTX_set0_tmp_dh_pkey(ctx.get(), weak_key.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_DH_KEY_TOO_SMALL}));
    EXPECT_EQ(ctx->cert->dh_params, nullptr);
}

// The application's security callback sees every question, with its data.
TEST_F(CertRecord, ApplicationSecurityCallback) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    // Static because the callback is a plain function pointer, and a lambda converts to one only
    // if it captures nothing. It is reset below since a static keeps its value when the test is
    // run again in the same process.
    static int seen_op;
    seen_op = 0;
    int data = 7;
    SSL_CTX_set_security_check_data(ctx.get(), &data);
    SSL_CTX_set_security_check_callback(ctx.get(),
                                        [](const SSL *s, const SSL_CTX *c, int op, int, int, void *, void *ex) {
                                            seen_op = op;
                                            // Refuses only when it is asked for a context, without
                                            // a connection, and with the data set above. If any of
                                            // these were wrong it would allow the certificate, and
                                            // the next check would fail.
                                            return s == nullptr && c != nullptr && *static_cast<int *>(ex) == 7 ? 0 : 1;
                                        });
    X509Ptr x(Pki::get().cert("rsa.pem"));
    // The default policy accepts this certificate in other tests, so the refusal comes from the
    // callback. The reason raised is the same one that a key below the level gets.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x.get()), 0);
    EXPECT_EQ(seen_op, SSL_SECOP_EE_KEY);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_EE_KEY_TOO_SMALL}));
    EXPECT_EQ(SSL_CTX_get_security_check_data(ctx.get()), &data);
}

TEST_F(CertRecord, VerifySettings) {
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    const SSL_PEER_VERIFY_CB cb = [](int ok, X509_STORE_CTX *) { return ok; };
    // A connection keeps its callback when given none; a context clears it.
    SSL_set_peer_verify(s.get(), SSL_VERIFY_PEER, cb);
    // The new mode is stored although the callback is null, so the two are handled separately:
    // passing null here does not remove the callback set one line earlier.
    SSL_set_peer_verify(s.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    EXPECT_EQ(SSL_get_peer_verify_mode(s.get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(ssl_test::conn(s.get())->verify_cb, cb);
    SSL_CTX_set_peer_verify(ctx.get(), SSL_VERIFY_PEER, cb);
    // On a context the same null does remove the callback, so code that only wants to change the
    // mode has to pass the callback again.
    SSL_CTX_set_peer_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    EXPECT_EQ(ctx->verify_cb, nullptr);
    EXPECT_EQ(SSL_CTX_get_peer_verify_mode(ctx.get()), SSL_VERIFY_NONE) << "verify mode 0 is the default";

    SSL_set_peer_verify_depth(s.get(), 3);
    EXPECT_EQ(SSL_get_peer_verify_depth(s.get()), 3);
    EXPECT_EQ(SSL_set_expected_host(s.get(), "a.example"), 1);
    EXPECT_EQ(SSL_add_expected_host(s.get(), "b.example"), 1);
    // Index 1 is the second name: setting a host starts the list and adding one appends to it, so
    // "a.example" stays at index 0.
    EXPECT_STREQ(X509_VERIFY_PARAM_get0_host(SSL_get0_verify_param(s.get()), 1), "b.example");
    EXPECT_EQ(SSL_set_expected_ip(s.get(), "not an address"), 0);
    // The failed parse may leave errors behind. They are cleared so that the later checks of the
    // queue see only what their own calls raise.
    ERR_clear_all();
    EXPECT_EQ(SSL_set_expected_ip(s.get(), "192.0.2.1"), 1);

    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NO_CERTIFICATE_ASSIGNED}));
    EXPECT_EQ(SSL_check_private_key(nullptr), 0);
    // take_reason yields only the reason part of an error, so the expected code is packed and
    // reduced in the same way before the two are compared.
    EXPECT_EQ(take_reason().reason, ERR_CODE_REASON(ERR_PACK(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER)));
    // With neither a file nor a directory there is nothing to load, which counts as failure. The
    // empty queue checked at the end shows that no error is raised for it.
    EXPECT_EQ(SSL_CTX_load_verify_file_and_dir(ctx.get(), nullptr, nullptr), 0);
    SSL_set_verify_outcome(s.get(), 20);
    EXPECT_EQ(SSL_get_verify_outcome(s.get()), 20);

    // Objects without a TLS connection get the failure values.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_set_expected_host(listener.get(), "x"), 0);
    EXPECT_EQ(SSL_get_own_certificate(listener.get()), nullptr);
    EXPECT_EQ(SSL_use_certificate_file(listener.get(), "x", 1), 0);
    // The setters and getters above failed by their results alone. A caller that passes an object
    // without a TLS connection cannot rely on the error queue to notice.
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(CertRecord, TrustStoreLoading) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    X509_STORE *store = X509_STORE_new();
    // Hands the test's only reference to the context, so the store is not released here.
    SSL_CTX_set_trust_store(ctx.get(), store);
    EXPECT_EQ(SSL_CTX_get_trust_store(ctx.get()), store);
    // The context already holds the only reference. The new one has to be taken before the old one
    // is dropped, or the store would be freed while it is being set again.
    SSL_CTX_set1_trust_store(ctx.get(), store);
    EXPECT_EQ(SSL_CTX_get_trust_store(ctx.get()), store) << "the same store, one reference more and one less";
    EXPECT_EQ(SSL_CTX_load_verify_file_and_dir(ctx.get(), Pki::get().path("root.pem").c_str(), nullptr), 1);
    // A file named by the caller must exist, unlike the default locations tried below. Its errors
    // are cleared so that the final check covers only those defaults.
    EXPECT_EQ(SSL_CTX_load_verify_file_path(ctx.get(), Pki::get().path("absent.pem").c_str()), 0);
    ERR_clear_all();
    // Default locations that need not exist: success and a clean queue.
    EXPECT_EQ(SSL_CTX_use_default_verify_dir(ctx.get()), 1);
    EXPECT_EQ(SSL_CTX_use_default_verify_file(ctx.get()), 1);
    EXPECT_EQ(SSL_CTX_use_default_verify_store(ctx.get()), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// A client refuses an ECDSA suite's certificate whose key may not sign.
TEST_F(CertRecord, EcdsaSuiteNeedsASigningKey) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    SSL_CONNECTION *sc = ssl_test::conn(s.get());
    X509Ptr signing(Pki::get().cert("p256.pem"));
    X509Ptr ca(Pki::get().cert("root.pem"));  // key usage: certificate and CRL signing only
    struct Case {
        const char *suite;
        X509 *cert;
        int result;
    };
    // The CA certificate appears twice. With the ECDSA suite its key usage rules it out; with the
    // RSA suite the question is not asked and the same certificate passes.
    const Case cases[] = {
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", signing.get(), 1},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", ca.get(), 0},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", ca.get(), 1},
    };
    for (const Case &c : cases) {
        // Sets by hand the suite that a handshake would have negotiated, since the check reads it
        // from the connection.
        sc->tls_state.new_suite = ssl3_cipher_by_standard_name(c.suite);
        ASSERT_NE(sc->tls_state.new_suite, nullptr) << c.suite;
        EXPECT_EQ(kvrl::ssl::ssl_check_srvr_ecc_cert_and_alg(c.cert, sc), c.result) << c.suite;
        // On success the queue must stay empty, so a check that passes but leaves an error behind
        // fails this test as well.
        const Reason want = c.result == 1 ? Reason{0, 0} : Reason{ERR_LIB_SSL, SSL_R_ECC_CERT_NOT_FOR_SIGNING};
        EXPECT_EQ(take_reason(), want) << c.suite;
    }
    sc->tls_state.new_suite = nullptr;
}

TEST_F(CertRecord, ChainSecurityAndTickets) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    SSL_CONNECTION *sc = ssl_test::conn(s.get());
    X509Ptr leaf(Pki::get().cert("p256.pem"));
    X509Ptr inter(Pki::get().cert("inter.pem"));
    X509Ptr weak(Pki::get().cert("rsa1024.pem"));
    struct Case {
        const char *what;
        std::vector<X509 *> chain;
        X509 *ee;
        int result;
    };
    // The result is 1 or a reason code, so testing it for non-zero would take failures for
    // success. Without a separate leaf, the first certificate of the chain is judged as the leaf;
    // with one, the whole chain is judged as CAs. That is why the weak certificate gives two
    // different reasons.
    const Case cases[] = {
        {"leaf and intermediate", {leaf.get(), inter.get()}, nullptr, 1},
        {"weak leaf first in the chain", {weak.get(), inter.get()}, nullptr, SSL_R_EE_KEY_TOO_SMALL},
        {"weak CA", {weak.get()}, leaf.get(), SSL_R_CA_KEY_TOO_SMALL},
        {"no certificate at all", {}, nullptr, ERR_R_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        KOVREL_SK *chain = KOVREL_sk_create();
        for (X509 *x : c.chain) {
            KOVREL_sk_append(chain, x);
        }
        EXPECT_EQ(kvrl::ssl::ssl_chain_security_check(sc, chain, c.ee), c.result) << c.what;
        // Releases the stack only. The certificates in it are borrowed from the owners above,
        // which are used again in the next rounds.
        KOVREL_sk_release(chain);
    }
    EXPECT_EQ(take_reason(), (Reason{0, 0})) << "the checks raise nothing";

    EXPECT_EQ(kvrl::ssl::tls_ticket_use_allowed(sc), 1);
    SSL_set_security_strength_level(s.get(), 3);
    EXPECT_EQ(kvrl::ssl::tls_ticket_use_allowed(sc), 0);
    // The level goes back to 2, where tickets were allowed a moment ago, so the refusal below can
    // come only from the option.
    SSL_set_security_strength_level(s.get(), 2);
    SSL_add_option_bits(s.get(), SSL_OPTION_NO_TICKET);
    EXPECT_EQ(kvrl::ssl::tls_ticket_use_allowed(sc), 0);
}

TEST_F(CertRecord, MaxFragmentLength) {
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    // The code 5 is refused and 4 is accepted. The refusal raises an error, unlike the refusals
    // for the listener and QUIC objects below.
    EXPECT_EQ(SSL_CTX_set_tlsext_max_fragment_length(ctx.get(), 5), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH}));
    EXPECT_EQ(SSL_CTX_set_tlsext_max_fragment_length(ctx.get(), 4), 1);
    EXPECT_EQ(ctx->max_fragment_len_mode, 4);
    EXPECT_EQ(SSL_set_tlsext_max_fragment_length(s.get(), 5), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH}));
    EXPECT_EQ(SSL_set_tlsext_max_fragment_length(s.get(), 0), 1) << "0 switches the request off";
    EXPECT_EQ(ssl_test::conn(s.get())->extension_state.max_fragment_len_mode, 0);
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_set_tlsext_max_fragment_length(listener.get(), 1), 0);
    ssl_test::FakeObject quic(SSL_KIND_QUIC_CONNECTION);
    // A QUIC connection refuses to ask for a fragment length but accepts 0, which asks for
    // nothing. Neither answer leaves an error in the queue.
    EXPECT_EQ(SSL_set_tlsext_max_fragment_length(quic.get(), 1), 0);
    EXPECT_EQ(SSL_set_tlsext_max_fragment_length(quic.get(), 0), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    SSL_SESSION *ss = SSL_SESSION_create();
    EXPECT_EQ(SSL_SESSION_get_max_frag_len_code(ss), 0) << "stored 255: none negotiated";
    // Written straight into the field, because no handshake has run that would have negotiated it.
    // A negotiated code is returned as it is; only the stored 255 is turned into 0.
    ss->tlsext_max_fragment_len_mode = 2;
    EXPECT_EQ(SSL_SESSION_get_max_frag_len_code(ss), 2);
    SSL_SESSION_release(ss);
}

TEST_F(CertRecord, AutomaticDhParameters) {
    ASSERT_TRUE(Pki::get().ok());
    CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
    SslPtr s(SSL_new(ctx.get()));
    SSL_CONNECTION *sc = ssl_test::conn(s.get());
    const SSL_CIPHER_SUITE *anon256 = ssl3_cipher_by_standard_name("TLS_DH_anon_WITH_AES_256_GCM_SHA384");
    const SSL_CIPHER_SUITE *dhe_rsa = ssl3_cipher_by_standard_name("TLS_DHE_RSA_WITH_AES_128_GCM_SHA256");
    ASSERT_NE(anon256, nullptr);
    ASSERT_NE(dhe_rsa, nullptr);
    KeyPtr rsa(Pki::get().key("rsa.key"));
    // A slot outside any record, so the test controls the key size without loading a certificate.
    // It borrows the RSA key, which the owner above releases, and has to outlive each use through
    // handshake_key_slot.
    SSL_CERT_KEY_SLOT chosen{};
    chosen.private_key = rsa.get();
    struct Case {
        const char *what;
        const SSL_CIPHER_SUITE *suite;
        int level;
        int autodh;
        int prime_bits;
    };
    // The prime follows the suite or the certificate's key, and the level can raise it: the
    // anonymous suite gets 3072 bits at level 1 but 8192 at level 4. Mode 2 starts from 1024 bits
    // whatever the certificate is, so the 2048-bit RSA key does not count, and level 3 raises that
    // to 3072.
    const Case cases[] = {
        {"anonymous 256-bit suite, level 1", anon256, 1, 1, 3072},
        {"anonymous 256-bit suite, level 4", anon256, 4, 1, 8192},
        {"2048-bit RSA certificate, level 1", dhe_rsa, 1, 1, 2048},
        {"mode 2 at level 0", dhe_rsa, 0, 2, 1024},
        {"mode 2 at level 3", dhe_rsa, 3, 2, 3072},
    };
    for (const Case &c : cases) {
        sc->tls_state.new_suite = c.suite;
        kvrl::ssl::own_cert(sc)->dh_params_auto = c.autodh;
        SSL_set_security_strength_level(s.get(), c.level);
        sc->tls_state.handshake_key_slot = &chosen;
        // The parameters come as a key that the caller owns, so every round releases its own.
        KeyPtr dh(kvrl::ssl::ssl_pick_dh_params(sc));
        ASSERT_NE(dh, nullptr) << c.what;
        EXPECT_EQ(EVP_PKEY_get_bits(dh.get()), c.prime_bits) << c.what;
    }
    sc->tls_state.new_suite = dhe_rsa;
    kvrl::ssl::own_cert(sc)->dh_params_auto = 1;
    sc->tls_state.handshake_key_slot = nullptr;
    // In mode 1 a suite with RSA authentication takes the size from the chosen slot's key. Without
    // a slot there is nothing to measure, so the result is null and callers have to expect that.
    EXPECT_EQ(kvrl::ssl::ssl_pick_dh_params(sc), nullptr) << "no chosen slot";
    sc->tls_state.new_suite = nullptr;
}

}  // namespace
