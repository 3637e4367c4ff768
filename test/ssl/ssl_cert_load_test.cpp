// Loading certificates, keys, chains and serverinfo into contexts and
// connections, with certtool-made material; CA names from files,
// directories and stores.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

using ssl_cert_test::Pki;
using ssl_test::Reason;
using ssl_test::take_reason;

// These deleters let a failed ASSERT leave a test early without leaking. unique_ptr calls them for
// non-null pointers only.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Gives X509_NAME_free the void * signature that KOVREL_sk_release_all() takes for its elements.
void free_name(void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); }

// The reason this layer raised last (common reasons by their number), then
// an empty queue.
Reason newest_reason() {
    // The code has to be read before the queue is cleared. A failing load can leave several
    // errors, from the system or a parser first and from the SSL layer last, and this picks the
    // last one.
    const uint32_t c = ERR_peek_newest_code();
    ERR_clear_all();
    return {ERR_CODE_LIB(c), ERR_CODE_REASON(c)};
}
// Sends the reason through the same packing and extraction as a raised code, so the expected value
// has the form that newest_reason() yields, for common reasons such as ERR_R_PEM_LIB too.
Reason ssl(int reason) { return {ERR_LIB_SSL, ERR_CODE_REASON(ERR_PACK(ERR_LIB_SSL, reason))}; }

// Each test gets a fresh context, while the certificates and the directory are shared. Files and
// directories that a test creates there need names no other test uses.
class CertLoad : public kvrl_test::OpenerTest {
  protected:
    // Clearing the queue last means that an error seen in a test was raised by the test itself and
    // not by generating files or creating the context.
    void SetUp() override {
        ASSERT_TRUE(Pki::get().ok());
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(ctx_, nullptr);
        ERR_clear_all();
    }
    std::string path(const std::string &n) const { return Pki::get().path(n); }
    // The pointer belongs to ctx_ and must not be freed or kept beyond it.
    SSL_CERT *cert() const { return kvrl::ssl::own_cert(ctx_.get()); }
    // current_key points into the key_slots array, so the difference is the slot number: a pointer
    // to key_slots[3] gives 3.
    size_t current_index() const { return static_cast<size_t>(cert()->current_key - cert()->key_slots); }
    CtxPtr ctx_;
};

// Copies the pass phrase without its terminator and returns its length, 11 for "kovrel pass". One
// longer than the buffer gives -1 rather than a truncated copy. arg must be a terminated string.
int passphrase_cb(char *buf, int size, int /*rwflag*/, void *arg) {
    const char *pass = static_cast<const char *>(arg);
    const int n = static_cast<int>(std::strlen(pass));
    if (n > size) {
        return -1;
    }
    std::memcpy(buf, pass, static_cast<size_t>(n));
    return n;
}

// Every key kind in every form loads into its slot, with the certificate
// checked against it.
TEST_F(CertLoad, EveryKindAndFormLoadsIntoItsSlot) {
    struct Kind {
        const char *name;
        size_t slot;
    };
    // Both curves share slot 3, so a P-384 certificate or key meets whatever P-256 left there. The
    // mismatch tests below depend on this.
    const Kind kinds[] = {{"rsa", 0}, {"p256", 3}, {"p384", 3}, {"ed25519", 7}, {"ed448", 8}};
    for (const Kind &k : kinds) {
        const std::string n = k.name;
        struct Form {
            std::string cert;
            int cert_type;
            std::string key;
            int key_type;
        };
        // The third form pairs the plain certificate with the encrypted key, and is the one that
        // needs the pass phrase callback.
        const Form forms[] = {
            {n + ".pem", SSL_FILETYPE_PEM, n + ".key", SSL_FILETYPE_PEM},
            {n + ".der", SSL_FILETYPE_ASN1, n + ".key.der", SSL_FILETYPE_ASN1},
            {n + ".pem", SSL_FILETYPE_PEM, n + ".enc.pem", SSL_FILETYPE_PEM},
        };
        for (const Form &f : forms) {
            // A new context for each form keeps a certificate or key from an earlier form from
            // making a later one pass.
            CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
            ASSERT_NE(ctx, nullptr);
            ctx->passwd_cb = passphrase_cb;
            // The cast is needed because passwd_cb_arg is not const. passphrase_cb only reads
            // through it.
            ctx->passwd_cb_arg = const_cast<char *>(ssl_cert_test::kPassphrase);
            EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), path(f.cert).c_str(), f.cert_type), 1) << f.cert;
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), path(f.key).c_str(), f.key_type), 1) << f.key;
            EXPECT_EQ(take_reason(), (Reason{0, 0})) << f.key;
            // Loading makes the filled slot the current one, so its index shows where the
            // certificate and key went.
            EXPECT_EQ(static_cast<size_t>(ctx->cert->current_key - ctx->cert->key_slots), k.slot) << n;
            EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1) << f.key;
        }
    }
}

// SSL_new() starts the connection with the context's certificates, and what is loaded into the
// connection afterwards must not reach back into the context.
TEST_F(CertLoad, ConnectionGetsItsOwnCopy) {
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), path("rsa.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), path("rsa.key").c_str(), SSL_FILETYPE_PEM), 1);
    SslPtr s(SSL_new(ctx_.get()));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(SSL_use_certificate_file(s.get(), path("ed25519.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_use_PrivateKey_file(s.get(), path("ed25519.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_check_private_key(s.get()), 1);
    // The connection holds both; the context still only its RSA slot.
    EXPECT_NE(ssl_test::conn(s.get())->cert->key_slots[0].certificate, nullptr);
    EXPECT_NE(ssl_test::conn(s.get())->cert->key_slots[7].certificate, nullptr);
    EXPECT_EQ(cert()->key_slots[7].certificate, nullptr);
    // The last load made slot 7 current, so the connection reports the Ed25519 certificate
    // although the RSA one in slot 0 is still there.
    EXPECT_EQ(SSL_get_own_certificate(s.get()), ssl_test::conn(s.get())->cert->key_slots[7].certificate);
}

// A key that does not fit the certificate in its slot is refused; a
// certificate that does not fit the key there replaces it silently.
TEST_F(CertLoad, MismatchingKeyIsRefusedAndMismatchingCertificateDropsTheKey) {
    // Both files are for elliptic curves and go to slot 3, so the key is checked against the
    // certificate there. An RSA key would go to slot 0 and meet no certificate to disagree with.
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), path("p256.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), path("p384.key").c_str(), SSL_FILETYPE_PEM), 0);
    EXPECT_NE(ERR_peek_oldest_code(), 0u) << "the key check reports the mismatch";
    ERR_clear_all();
    // The refused key must not be left behind in the slot.
    EXPECT_EQ(cert()->key_slots[3].private_key, nullptr);

    // Now the order is turned round: a matching pair is in place, and the P-384 certificate
    // arrives on top of it. The load succeeds with an empty error queue, yet the P-256 key is
    // gone, so a caller learns of it only from the check below.
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), path("p256.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), path("p384.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(take_reason(), (Reason{0, 0}));
    EXPECT_EQ(cert()->key_slots[3].private_key, nullptr);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx_.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NO_PRIVATE_KEY_ASSIGNED}));
}

// Loading asks only whether an elliptic-curve key can sign at all; a
// certificate whose key usage lacks digital signature is still stored (the
// server refuses it for ECDSA suites when it picks its certificate).
TEST_F(CertLoad, EcCertificateIsJudgedByItsKeyNotItsKeyUsage) {
    // root.pem has a P-256 key, and its template allows only certificate and CRL signing.
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), path("root.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(take_reason(), (Reason{0, 0}));
    EXPECT_NE(cert()->key_slots[3].certificate, nullptr);
    EXPECT_EQ(current_index(), 3u);
}

// The key and the certificate belong to different slots, so they are never compared and neither
// displaces the other. The current slot follows the later load.
TEST_F(CertLoad, TwoKindsFillTwoSlots) {
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), path("rsa.key").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_.get(), path("p256.pem").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_NE(cert()->key_slots[0].private_key, nullptr);
    EXPECT_NE(cert()->key_slots[3].certificate, nullptr);
    EXPECT_EQ(current_index(), 3u);
}

TEST_F(CertLoad, FileErrors) {
    // The function pointer lets the certificate and the key loader share one table, as both take a
    // context, a file name and a type.
    struct Case {
        const char *what;
        int (*call)(SSL_CTX *, const char *, int);
        std::string file;
        int type;
        Reason reason;
    };
    const Case cases[] = {
        {"null name", SSL_CTX_use_certificate_file, "", 1, ssl(ERR_R_PASSED_NULL_PARAMETER)},
        {"missing file", SSL_CTX_use_certificate_file, path("absent.pem"), 1, ssl(ERR_R_SYS_LIB)},
        {"type 3", SSL_CTX_use_certificate_file, path("rsa.pem"), 3, ssl(SSL_R_BAD_SSL_FILETYPE)},
        {"key type 3", SSL_CTX_use_PrivateKey_file, path("rsa.key"), 3, ssl(SSL_R_BAD_SSL_FILETYPE)},
        {"DER read as PEM", SSL_CTX_use_certificate_file, path("rsa.der"), 1, ssl(ERR_R_PEM_LIB)},
        {"PEM read as DER", SSL_CTX_use_certificate_file, path("rsa.pem"), 2, ssl(ERR_R_ASN1_LIB)},
        {"key PEM read as DER", SSL_CTX_use_PrivateKey_file, path("rsa.key"), 2, ssl(ERR_R_ASN1_LIB)},
        {"encrypted key without pass phrase", SSL_CTX_use_PrivateKey_file, path("rsa.enc.pem"), 1, ssl(ERR_R_PEM_LIB)},
    };
    for (const Case &c : cases) {
        ERR_clear_all();
        // An empty name in the table stands for a null pointer. The loop compares the newest
        // error, since a parser or the system may have queued its own before it.
        EXPECT_EQ(c.call(ctx_.get(), c.file.empty() ? nullptr : c.file.c_str(), c.type), 0) << c.what;
        EXPECT_EQ(newest_reason(), c.reason) << c.what;
    }
    // The missing file is reported by the system first.
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), path("absent.pem").c_str(), 1), 0);
    // take_reason() gives the system's error here, while newest_reason() gave the SSL layer's for
    // the same kind of failure in the table above.
    EXPECT_EQ(take_reason().lib, ERR_LIB_SYS);
}

TEST_F(CertLoad, MemoryForms) {
    // The two calls order their arguments differently: the certificate form takes the length
    // before the data, the key form the data before the length.
    const std::vector<unsigned char> der = Pki::get().bytes("p256.der");
    const std::vector<unsigned char> key = Pki::get().bytes("p256.key.der");
    ASSERT_EQ(SSL_CTX_use_certificate_ASN1(ctx_.get(), static_cast<int>(der.size()), der.data()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, ctx_.get(), key.data(), static_cast<long>(key.size())), 1);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx_.get()), 1);
    // One byte short of the full encoding, the outer DER length reaches past the end of the data.
    EXPECT_EQ(SSL_CTX_use_certificate_ASN1(ctx_.get(), static_cast<int>(der.size() - 1), der.data()), 0);
    EXPECT_EQ(newest_reason(), ssl(ERR_R_ASN1_LIB));
    // This is well-formed DER but a certificate, so it is refused as a key.
    EXPECT_EQ(SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_EC, ctx_.get(), der.data(), static_cast<long>(der.size())), 0);
    EXPECT_EQ(newest_reason(), ssl(ERR_R_ASN1_LIB));
}

// The first certificate of the file becomes the leaf in its slot, and the ones after it become
// that slot's chain.
TEST_F(CertLoad, ChainFile) {
    ASSERT_EQ(SSL_CTX_use_chain_file(ctx_.get(), path("chain.pem").c_str()), 1);
    EXPECT_EQ(take_reason(), (Reason{0, 0}));
    ASSERT_NE(cert()->key_slots[3].chain, nullptr);
    // chain.pem holds the P-256 leaf and the intermediate, so one certificate is left for the
    // chain.
    ASSERT_EQ(KOVREL_sk_count(cert()->key_slots[3].chain), 1);
    X509Ptr inter(Pki::get().cert("inter.pem"));
    // The expected certificate was parsed separately, so the two are compared by content and not
    // by pointer.
    EXPECT_EQ(X509_compare(static_cast<X509 *>(KOVREL_sk_get(cert()->key_slots[3].chain, 0)), inter.get()), 0);

    // One certificate alone: no chain.  Not PEM at all: "PEM lib".
    CtxPtr one(SSL_CTX_create(TLS_generic_method()));
    EXPECT_EQ(SSL_CTX_use_chain_file(one.get(), path("rsa.pem").c_str()), 1);
    EXPECT_EQ(one->cert->key_slots[0].chain, nullptr);
    EXPECT_EQ(SSL_CTX_use_chain_file(one.get(), path("rsa.der").c_str()), 0);
    EXPECT_EQ(newest_reason(), ssl(ERR_R_PEM_LIB));
}

TEST_F(CertLoad, InstallCertAndKey) {
    X509Ptr x(Pki::get().cert("p256.pem"));
    KeyPtr k(Pki::get().key("p256.key"));
    KeyPtr other(Pki::get().key("p384.key"));
    X509Ptr inter(Pki::get().cert("inter.pem"));
    KOVREL_SK *chain = KOVREL_sk_create();
    // The list holds a borrowed pointer, as inter keeps its own reference. That is why the list
    // alone is released at the end, without its element.
    KOVREL_sk_append(chain, inter.get());

    // The last argument allows replacing what the slot holds. A key that does not match is refused
    // even with it set.
    EXPECT_EQ(SSL_CTX_install_cert_and_key(ctx_.get(), x.get(), other.get(), nullptr, 1), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_PRIVATE_KEY_MISMATCH}));
    // The slot is still empty after the refusal above, so installing works without permission to
    // replace.
    EXPECT_EQ(SSL_CTX_install_cert_and_key(ctx_.get(), x.get(), k.get(), chain, 0), 1);
    EXPECT_EQ(KOVREL_sk_count(cert()->key_slots[3].chain), 1);
    // The same pair is refused now because the slot is occupied and the last argument is 0.
    EXPECT_EQ(SSL_CTX_install_cert_and_key(ctx_.get(), x.get(), k.get(), nullptr, 0), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NOT_REPLACING_CERTIFICATE}));
    // With replacing allowed and neither key nor chain given, the old chain is dropped and the old
    // private key does not survive.
    EXPECT_EQ(SSL_CTX_install_cert_and_key(ctx_.get(), x.get(), nullptr, nullptr, 1), 1);
    EXPECT_EQ(cert()->key_slots[3].chain, nullptr);
    EXPECT_EQ(cert()->key_slots[3].private_key, X509_get0_pkey(x.get())) << "the public key takes the key's place";
    KOVREL_sk_release(chain);
}

TEST_F(CertLoad, ServerinfoData) {
    // One version-1 record, type 18, four bytes.
    const unsigned char v1[] = {0x00, 0x12, 0x00, 0x04, 1, 2, 3, 4};
    ASSERT_EQ(SSL_CTX_use_serverinfo_plain(ctx_.get(), v1, sizeof v1), 1);
    // Data is stored in the version-2 form, where each record starts with a four-byte context. The
    // eight bytes of the version-1 record therefore become twelve, with 00 00 01 D0 in front.
    const unsigned char want[] = {0x00, 0x00, 0x01, 0xD0, 0x00, 0x12, 0x00, 0x04, 1, 2, 3, 4};
    SSL_CERT_KEY_SLOT *k = cert()->current_key;
    ASSERT_EQ(k->serverinfo_length, sizeof want);
    EXPECT_EQ(std::memcmp(k->serverinfo, want, sizeof want), 0);
    const unsigned char *data = nullptr;
    size_t len = 0;
    EXPECT_EQ(kvrl::ssl::ssl_serverinfo_find(k->serverinfo, k->serverinfo_length, 18, &data, &len), 1);
    EXPECT_EQ(len, 4u);
    // Type 19 is not in the data, and a result of 0 says so.
    EXPECT_EQ(kvrl::ssl::ssl_serverinfo_find(k->serverinfo, k->serverinfo_length, 19, &data, &len), 0);

    // The handshake reads the data of the slot it chose: none chosen yet
    // gives 0 and a length of 0, the chosen slot its whole data.
    SslPtr s(SSL_new(ctx_.get()));
    SSL_CONNECTION *sc = ssl_test::conn(s.get());
    // The 99 shows that the call writes the length itself even when it finds no data.
    len = 99;
    EXPECT_EQ(kvrl::ssl::ssl_get_server_cert_serverinfo(sc, &data, &len), 0);
    EXPECT_EQ(len, 0u);
    // Stands in for the handshake's choice of certificate. The pointer goes into the connection's
    // own certificate store, not the context's.
    sc->tls_state.handshake_key_slot = sc->cert->current_key;
    EXPECT_EQ(kvrl::ssl::ssl_get_server_cert_serverinfo(sc, &data, &len), 1);
    EXPECT_EQ(len, sizeof want);
    // The data is handed out by pointer into the slot and not copied, so it is the slot's to free.
    EXPECT_EQ(data, sc->cert->current_key->serverinfo);
    // Puts back the state in which no slot is chosen.
    sc->tls_state.handshake_key_slot = nullptr;

    struct Bad {
        const char *what;
        unsigned version;
        std::vector<unsigned char> data;
    };
    // The first entry is one complete record with a single data byte, followed by two bytes too
    // few to start another. The second announces five bytes and has one, and the third announces
    // four and has one. The last is a complete record, so only its version number can be the
    // reason for refusal.
    const Bad bad[] = {
        {"two stray bytes", 2, {0, 0, 1, 0xD0, 0, 18, 0, 1, 9, 0, 0}},
        {"length beyond the data", 2, {0, 0, 1, 0xD0, 0, 18, 0, 5, 9}},
        {"version 1 cut record", 1, {0, 18, 0, 4, 1}},
        {"version 3", 3, {0, 0, 1, 0xD0, 0, 18, 0, 0}},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(SSL_CTX_use_serverinfo_ex(ctx_.get(), b.version, b.data.data(), b.data.size()), 0) << b.what;
        EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_INVALID_SERVERINFO_DATA})) << b.what;
    }
    EXPECT_EQ(SSL_CTX_use_serverinfo_ex(ctx_.get(), 2, nullptr, 0), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER}));

    // A type the application registered first refuses the registration:
    // the load fails and the slot keeps the data it had.
    ASSERT_EQ(SSL_CTX_register_custom_ext(ctx_.get(), 1000, 0x1D0, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    // 03 E8 is 1000, the type registered just above, and the context 00 00 01 D0 is the same
    // 0x1D0. The record itself is well formed with one data byte, so the refusal comes from the
    // type being taken.
    const unsigned char taken[] = {0x00, 0x00, 0x01, 0xD0, 0x03, 0xE8, 0x00, 0x01, 7};
    EXPECT_EQ(SSL_CTX_use_serverinfo_ex(ctx_.get(), 2, taken, sizeof taken), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_INVALID_SERVERINFO_DATA}));
    // The slot is read again to see what the context holds now, which must still be the twelve
    // bytes of the first load.
    k = cert()->current_key;
    ASSERT_EQ(k->serverinfo_length, sizeof want);
    EXPECT_EQ(std::memcmp(k->serverinfo, want, sizeof want), 0);
}

TEST_F(CertLoad, ServerinfoFiles) {
    // "AAAABAECAwQ=" is 00 12 00 04 01 02 03 04; the V2 block adds the
    // context word 00 00 01 D0.
    struct Case {
        const char *what;
        std::string pem;
        int result;
        int reason;
    };
    const Case cases[] = {
        {"v1 block",
         "-----BEGIN SERVERINFO FOR example.com-----\nABIABAECAwQ=\n-----END SERVERINFO FOR example.com-----\n", 1, 0},
        {"v2 block",
         "-----BEGIN SERVERINFOV2 FOR example.com-----\nAAAB0AASAAQBAgME\n-----END SERVERINFOV2 FOR example.com-----\n",
         1, 0},
        {"ten-character label", "-----BEGIN SERVERINFO-----\nABIABAECAwQ=\n-----END SERVERINFO-----\n", 0,
         SSL_R_PEM_NAME_TOO_SHORT},
        {"neither prefix", "-----BEGIN SERVERINFOV3 FOR x-----\nABIABAECAwQ=\n-----END SERVERINFOV3 FOR x-----\n", 0,
         SSL_R_PEM_NAME_BAD_PREFIX},
        {"record length off",
         "-----BEGIN SERVERINFO FOR x.org-----\nABIABQECAwQ=\n-----END SERVERINFO FOR x.org-----\n", 0, SSL_R_BAD_DATA},
        {"no blocks", "nothing here\n", 0, SSL_R_NO_PEM_EXTENSIONS},
    };
    // Each case overwrites this one file.
    const std::string file = path("serverinfo.pem");
    for (const Case &c : cases) {
        {
            // The inner block closes the stream, and so flushes it, before the loader opens the
            // file.
            std::ofstream f(file);
            f << c.pem;
        }
        // A fresh context keeps the data of an earlier successful case from being mistaken for the
        // result of this one.
        CtxPtr ctx(SSL_CTX_create(TLS_generic_method()));
        EXPECT_EQ(SSL_CTX_use_serverinfo_file(ctx.get(), file.c_str()), c.result) << c.what;
        if (c.result == 1) {
            EXPECT_EQ(take_reason(), (Reason{0, 0})) << c.what;
            // Both block versions must end in the same stored bytes, because a version-1 record is
            // given its context word on loading.
            const unsigned char want[] = {0x00, 0x00, 0x01, 0xD0, 0x00, 0x12, 0x00, 0x04, 1, 2, 3, 4};
            ASSERT_EQ(ctx->cert->current_key->serverinfo_length, sizeof want) << c.what;
            EXPECT_EQ(std::memcmp(ctx->cert->current_key->serverinfo, want, sizeof want), 0) << c.what;
        } else {
            EXPECT_EQ(newest_reason(), ssl(c.reason)) << c.what;
        }
    }
}

TEST_F(CertLoad, CaNamesFromFileDirectoryAndStore) {
    // The file lists the root twice: one name each.
    KOVREL_SK *names = SSL_load_client_CA_file_basic(path("cas.pem").c_str());
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(KOVREL_sk_count(names), 2);
    EXPECT_EQ(take_reason(), (Reason{0, 0}));
    // The same names through the library-context form; no file is refused.
    KOVREL_SK *ex = SSL_load_client_CA_file_ex(path("cas.pem").c_str(), nullptr, nullptr);
    ASSERT_NE(ex, nullptr);
    // This count is asserted because the loop below reads two elements from each list.
    ASSERT_EQ(KOVREL_sk_count(ex), 2);
    // Comparing by index also requires both loaders to keep the names in the same order.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(X509_NAME_compare(static_cast<const X509_NAME *>(KOVREL_sk_get(ex, i)),
                                    static_cast<const X509_NAME *>(KOVREL_sk_get(names, i))),
                  0);
    }
    // The names are owned by the list the loader returned, so they are freed together with it.
    KOVREL_sk_release_all(ex, free_name);
    EXPECT_EQ(SSL_load_client_CA_file_ex(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(take_reason(), ssl(ERR_R_PASSED_NULL_PARAMETER));
    // A second pass over the same file adds nothing; a directory with the
    // stranger root adds one more.
    EXPECT_EQ(SSL_add_file_cert_subjects_to_stack(names, path("cas.pem").c_str()), 1);
    EXPECT_EQ(KOVREL_sk_count(names), 2);
    const std::string dir = path("cadir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The subdirectory holds no certificate, and its presence must not make the scan of cadir
    // fail.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    {
        std::ofstream f(dir + "/a.pem");
        // Of these two subjects the root is in the list already, so the count goes from 2 to 3 and
        // not to 4.
        f << Pki::get().text("stranger.pem") << Pki::get().text("root.pem");
    }
    EXPECT_EQ(SSL_add_dir_cert_subjects_to_stack(names, dir.c_str()), 1);
    EXPECT_EQ(KOVREL_sk_count(names), 3);
    // A plain file path is accepted as a store here, just as a directory is in the next test.
    EXPECT_EQ(SSL_add_store_subjects_to_names(names, path("inter.pem").c_str()), 1);
    EXPECT_EQ(KOVREL_sk_count(names), 3) << "the intermediate is known already";
    KOVREL_SK *fresh = KOVREL_sk_create();
    EXPECT_EQ(SSL_add_store_subjects_to_names(fresh, path("cas.pem").c_str()), 1);
    // Starting from an empty list shows that the store form drops the repeated root by itself.
    EXPECT_EQ(KOVREL_sk_count(fresh), 2);
    KOVREL_sk_release_all(fresh, free_name);

    // Into the context: the connection falls back to it.
    SSL_CTX_replace_client_CA_names(ctx_.get(), names);
    // The context has taken over names, so the test does not release it. The connection returns
    // the very same pointer, which means no copy was made.
    SslPtr s(SSL_new(ctx_.get()));
    SSL_set_server_role(s.get());
    EXPECT_EQ(SSL_read_client_CA_names(s.get()), names);

    // No certificate in the file: null.  A missing directory: a system error.
    EXPECT_EQ(SSL_load_client_CA_file_basic(path("root.tmpl").c_str()), nullptr);
    // The failed load left its errors queued. Without this, the oldest error checked below would
    // be one of those and not the system's.
    ERR_clear_all();
    KOVREL_SK *none = KOVREL_sk_create();
    EXPECT_EQ(SSL_add_dir_cert_subjects_to_stack(none, path("absent").c_str()), 0);
    // The oldest error is the system's own, and the newest is the SSL layer's report that a system
    // call failed.
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_oldest_code()), ERR_LIB_SYS);
    EXPECT_EQ(newest_reason(), ssl(ERR_R_SYS_LIB));
    // The list is still empty, so there are no names to free with it.
    KOVREL_sk_release(none);
}

// The edges of CA name loading: a missing list is refused rather than made
// and lost, a file without certificates keeps the error its reading left,
// and an entry of a store that cannot be opened does not end the walk.
TEST_F(CertLoad, CaNameLoadingEdges) {
    EXPECT_EQ(SSL_add_file_cert_subjects_to_stack(nullptr, path("cas.pem").c_str()), 0);
    ERR_clear_all();

    // root.tmpl is a certtool template, plain text without any PEM block.
    EXPECT_EQ(SSL_load_client_CA_file_basic(path("root.tmpl").c_str()), nullptr);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_PEM, PEM_R_NO_START_LINE}));

    // Entries that name nothing, around three CA certificates.
    const std::string dir = path("castore");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (const char *cert : {"root", "inter", "stranger"}) {
        // The temporary stream is destroyed at the end of the statement, so each file is complete
        // on disk before the store is read.
        std::ofstream(dir + "/" + cert + ".pem") << Pki::get().text(std::string(cert) + ".pem");
    }
    // The links point to a file that does not exist, so opening any of them fails. With five of
    // them among three certificates, a walk that stopped at the first failure would be likely to
    // miss a name.
    for (int i = 0; i < 5; ++i) {
        const std::string link = dir + "/gone" + std::to_string(i);
        ASSERT_EQ(symlink((dir + "/absent").c_str(), link.c_str()), 0);
    }
    KOVREL_SK *names = KOVREL_sk_create();
    (void)SSL_add_store_subjects_to_names(names, dir.c_str());
    // The return value is left unchecked above, as the test is about the names collected: all
    // three must be there wherever the broken links fall in the directory's order.
    EXPECT_EQ(KOVREL_sk_count(names), 3);
    KOVREL_sk_release_all(names, free_name);
    ERR_clear_all();
}

TEST_F(CertLoad, DirectoryPathTooLong) {
    // Four levels of 200-character names and a file of 200 more: joined,
    // the file's path passes 1024 characters.
    std::string dir = path("deep");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Each round adds a slash and 200 characters, 804 over the four. A single name of that total
    // length would exceed the usual limit of 255 for one path component.
    for (char c : {'a', 'b', 'c', 'd'}) {
        dir += "/" + std::string(200, c);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    // The directory's own path has to stay under 1024, so that the scan can start and only the
    // joined file path is too long. For example, a start of 31 characters gives 835 for the
    // directory and 835 + 1 + 200 = 1036 for the file.
    ASSERT_LT(dir.size(), 1024u);
    ASSERT_GE(dir.size() + 1 + 200, 1024u);
    {
        // The file holds a valid certificate, so the length of its path is the only thing in the
        // way of loading it.
        std::ofstream f(dir + "/" + std::string(200, 'e'));
        f << Pki::get().text("root.pem");
    }
    KOVREL_SK *names = KOVREL_sk_create();
    EXPECT_EQ(SSL_add_dir_cert_subjects_to_stack(names, dir.c_str()), 0);
    EXPECT_EQ(take_reason(), ssl(SSL_R_PATH_TOO_LONG));
    // The failure must not leave a name behind in the caller's list.
    EXPECT_EQ(KOVREL_sk_count(names), 0);
    KOVREL_sk_release(names);
}

}  // namespace
