// Certificates, requests and CRLs as PEM by type, PEM bundles as X509_INFO
// records, and the PEM signing calls.  certtool's files (test/vectors/
// pem_x509, made by its gen.sh, with the text certtool writes before each
// block) read to the DER certtool gives for them; what we write, certtool
// reads back to the same DER (skipped, saying so, without certtool).
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/stack.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using kvrl_test::Raised;

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string fixture(const char *name) { return slurp(kvrl_test::vector_path(std::string("pem_x509/") + name)); }

Bytes fixture_der(const char *name) {
    const std::string s = fixture(name);
    return Bytes(s.begin(), s.end());
}

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// A memory BIO holding a copy of text.
Bio mem_in(const std::string &text) {
    Bio b(BIO_new(BIO_s_mem()));
    if (!text.empty()) {
        BIO_write(b.get(), text.data(), static_cast<int>(text.size()));
    }
    return b;
}

std::string mem_text(BIO *b) {
    BUF_MEM *bm = nullptr;
    BIO_ctrl(b, BIO_C_GET_BUF_MEM, 0, &bm);
    return bm != nullptr ? std::string(bm->data, bm->length) : std::string();
}

template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KOVREL_free(out);
    return b;
}

// The function the newest error was raised in.
std::string newest_func() {
    const char *func = nullptr;
    ERR_peek_newest_full(nullptr, nullptr, &func, nullptr, nullptr);
    return func != nullptr ? func : "";
}

bool have_certtool() { return std::system("certtool --version >/dev/null 2>&1") == 0; }

// A scratch directory for the peer's files.
struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kovrel-pem-x509-XXXXXX";
        path = mkdtemp(t) != nullptr ? t : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::system(("rm -rf " + path).c_str());
        }
    }
    std::string at(const char *name) const { return path + "/" + name; }
    void put(const char *name, const std::string &s) const { std::ofstream(at(name), std::ios::binary) << s; }
};

class PemX509 : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// ---- Typed readers and writers -------------------------------------------

// One row per record type: certtool's PEM (text before the block; the
// request under "NEW CERTIFICATE REQUEST") reads to certtool's DER, and our
// block of it reads back in certtool to the same DER.
struct Typed {
    const char *pem;
    const char *der;
    const char *certtool_info;    // the certtool option that reads the type
    Bytes (*read)(BIO *);         // our reader, giving the record's DER
    bool (*write)(BIO *, BIO *);  // read from the first, written to the second
};

template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *), int (*I2d)(const T *, unsigned char **),
          void (*Free)(T *)>
Bytes read_as(BIO *in) {
    T *v = Read(in, nullptr, nullptr, nullptr);
    Bytes b = v != nullptr ? der_of(v, I2d) : Bytes();
    Free(v);
    return b;
}

template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *), int (*Write)(BIO *, const T *),
          void (*Free)(T *)>
bool rewrite(BIO *in, BIO *out) {
    T *v = Read(in, nullptr, nullptr, nullptr);
    const bool ok = v != nullptr && Write(out, v) == 1;
    Free(v);
    return ok;
}

const Typed kTyped[] = {
    {"ca.pem", "ca.der", "--certificate-info", read_as<X509, PEM_read_bio_X509, i2d_X509, X509_free>,
     rewrite<X509, PEM_read_bio_X509, PEM_write_bio_X509, X509_free>},
    {"leaf.pem", "leaf.der", "--certificate-info", read_as<X509, PEM_read_bio_X509, i2d_X509, X509_free>,
     rewrite<X509, PEM_read_bio_X509, PEM_write_bio_X509, X509_free>},
    {"req.pem", "req.der", "--crq-info", read_as<X509_REQ, PEM_read_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free>,
     rewrite<X509_REQ, PEM_read_bio_X509_REQ, PEM_write_bio_X509_REQ, X509_REQ_free>},
    {"req.pem", "req.der", "--crq-info", read_as<X509_REQ, PEM_read_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free>,
     rewrite<X509_REQ, PEM_read_bio_X509_REQ, PEM_write_bio_X509_REQ_NEW, X509_REQ_free>},
    {"crl.pem", "crl.der", "--crl-info", read_as<X509_CRL, PEM_read_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free>,
     rewrite<X509_CRL, PEM_read_bio_X509_CRL, PEM_write_bio_X509_CRL, X509_CRL_free>},
};

TEST_F(PemX509, CerttoolFilesReadToItsDer) {
    for (const Typed &t : kTyped) {
        SCOPED_TRACE(t.pem);
        Bio in = mem_in(fixture(t.pem));
        const Bytes der = t.read(in.get());
        EXPECT_FALSE(der.empty());
        EXPECT_EQ(der, fixture_der(t.der));
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
    }
}

TEST_F(PemX509, CerttoolReadsWhatWeWrite) {
    if (!have_certtool()) {
        FAIL() << "certtool is not installed";
    }
    TempDir dir;
    for (const Typed &t : kTyped) {
        SCOPED_TRACE(t.pem);
        Bio in = mem_in(fixture(t.pem));
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(t.write(in.get(), out.get()));
        dir.put("ours.pem", mem_text(out.get()));
        const std::string cmd = std::string("certtool ") + t.certtool_info + " --infile " + dir.at("ours.pem") +
                                " --outder --outfile " + dir.at("back.der") + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << mem_text(out.get());
        const std::string back = slurp(dir.at("back.der"));
        EXPECT_EQ(Bytes(back.begin(), back.end()), fixture_der(t.der));
    }
}

// The label rule: older labels are taken, other blocks are passed over, and
// a block that does not decode fails under the reader's own name.
TEST_F(PemX509, LabelsAndDecodeFailures) {
    const std::string crl = fixture("crl.pem"), ca = fixture("ca.pem");
    // A CRL before the certificate is passed over.
    Bio in = mem_in(crl + ca);
    X509 *x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(der_of<X509>(x, i2d_X509), fixture_der("ca.der"));
    X509_free(x);

    // "X509 CERTIFICATE" is a certificate to both certificate readers.
    Bio plain(BIO_new(BIO_s_mem()));
    const Bytes der = fixture_der("ca.der");
    ASSERT_GT(PEM_write_bio(plain.get(), "X509 CERTIFICATE", "", der.data(), static_cast<long>(der.size())), 0);
    const std::string old_label = mem_text(plain.get());
    for (auto *read : {PEM_read_bio_X509, PEM_read_bio_X509_AUX}) {
        Bio b = mem_in(old_label);
        x = read(b.get(), nullptr, nullptr, nullptr);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(der_of<X509>(x, i2d_X509), der);
        X509_free(x);
    }

    // A certificate reader does not take a request, and says what it wanted.
    Bio req = mem_in(fixture("req.pem"));
    EXPECT_EQ(PEM_read_bio_X509(req.get(), nullptr, nullptr, nullptr), nullptr);
    const Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_PEM);
    EXPECT_EQ(r.reason, PEM_R_NO_START_LINE);
    EXPECT_EQ(r.data, "Expecting: CERTIFICATE");
    ERR_clear_all();

    // A "CERTIFICATE" block holding a CRL's bytes.
    const Bytes crl_der = fixture_der("crl.der");
    Bio wrong(BIO_new(BIO_s_mem()));
    ASSERT_GT(PEM_write_bio(wrong.get(), "CERTIFICATE", "", crl_der.data(), static_cast<long>(crl_der.size())), 0);
    const std::string wrong_text = mem_text(wrong.get());
    struct Case {
        const char *func;
        bool (*read)(BIO *);
    };
    const Case cases[] = {
        {"PEM_read_bio_X509", [](BIO *b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_X509_AUX",
         [](BIO *b) { return PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_NETSCAPE_CERT_SEQUENCE",
         [](BIO *b) { return PEM_read_bio_NETSCAPE_CERT_SEQUENCE(b, nullptr, nullptr, nullptr) != nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        Bio b = mem_in(wrong_text);
        EXPECT_FALSE(c.read(b.get()));
        EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_PEM);
        EXPECT_EQ(kvrl_test::common(ERR_CODE_REASON(ERR_peek_newest_code())), kvrl_test::common(ERR_R_ASN1_LIB));
        EXPECT_EQ(newest_func(), c.func);
        ERR_clear_all();
    }
}

// A trusted certificate keeps its trust data through PEM; the plain writer
// drops it, and the reuse of the caller's object follows d2i.
TEST_F(PemX509, TrustedCertificateRoundTrip) {
    Bio in = mem_in(fixture("ca.pem"));
    X509 *x = PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    ASN1_OBJECT *server_auth = OBJ_txt2obj("1.3.6.1.5.5.7.3.1", 1);
    ASSERT_EQ(X509_add1_trust_object(x, server_auth), 1);
    ASN1_OBJECT_free(server_auth);
    Bio out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_X509_AUX(out.get(), x), 1);
    ASSERT_EQ(PEM_write_bio_X509(out.get(), x), 1);
    const std::string text = mem_text(out.get());
    EXPECT_NE(text.find("-----BEGIN TRUSTED CERTIFICATE-----\n"), std::string::npos);

    Bio back = mem_in(text);
    X509 *reused = X509_new();
    X509 *slot = reused;
    X509 *t = PEM_read_bio_X509_AUX(back.get(), &slot, nullptr, nullptr);
    ASSERT_EQ(t, reused);
    EXPECT_EQ(der_of<X509>(t, i2d_X509_AUX), der_of<X509>(x, i2d_X509_AUX));
    EXPECT_EQ(KOVREL_sk_count(X509_get0_trust_objects(t)), 1);
    // The second block is the plain certificate, without trust data.
    X509 *p = PEM_read_bio_X509_AUX(back.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(X509_get0_trust_objects(p), nullptr);
    EXPECT_EQ(der_of<X509>(p, i2d_X509), fixture_der("ca.der"));
    X509_free(p);
    X509_free(t);
    X509_free(x);
}

// ---- Signing -------------------------------------------------------------

TEST_F(PemX509, SignFinalGivesOneBase64LineThatVerifies) {
    Bio kin = mem_in(fixture("ca_key.pem"));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(key, nullptr);
    const int size = EVP_PKEY_get_size(key);
    ASSERT_EQ(size, 256);
    const char msg[] = "a message signed for PEM";
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ASSERT_EQ(PEM_SignInit(ctx, EVP_sha256()), 1);
    // Split updates sign the same bytes as one.
    ASSERT_EQ(PEM_SignUpdate(ctx, reinterpret_cast<const unsigned char *>(msg), 5), 1);
    ASSERT_EQ(PEM_SignUpdate(ctx, reinterpret_cast<const unsigned char *>(msg) + 5, sizeof msg - 6), 1);
    std::vector<unsigned char> text((size + 2) / 3 * 4 + 1, 0xAA);
    unsigned int len = 0;
    ASSERT_EQ(PEM_SignFinal(ctx, text.data(), &len, key), 1);
    EXPECT_EQ(len, 344u);
    EXPECT_EQ(text[len], 0);
    EXPECT_EQ(std::strlen(reinterpret_cast<char *>(text.data())), len);
    EXPECT_EQ(std::memchr(text.data(), '\n', len), nullptr);

    std::vector<unsigned char> sig(len);
    ASSERT_GE(EVP_DecodeBlock(sig.data(), text.data(), static_cast<int>(len)), size);
    EVP_MD_CTX *vctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(vctx, EVP_sha256(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(vctx, msg, sizeof msg - 1), 1);
    EXPECT_EQ(EVP_VerifyFinal_plain(vctx, sig.data(), static_cast<unsigned int>(size), key), 1);
    EVP_MD_CTX_free(vctx);

    // A failed signature gives 0 and leaves the length alone.
    ASSERT_EQ(PEM_SignInit(ctx, EVP_sha256()), 1);
    Bio pub(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PUBKEY(pub.get(), key), 1);
    EVP_PKEY *pubkey = PEM_read_bio_PUBKEY(pub.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(pubkey, nullptr);
    len = 7;
    EXPECT_EQ(PEM_SignFinal(ctx, text.data(), &len, pubkey), 0);
    EXPECT_EQ(len, 7u);
    EVP_PKEY_release(pubkey);
    ERR_clear_all();
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_release(key);
}

// ---- Bundles -------------------------------------------------------------

struct InfoStack {
    KOVREL_SK *sk = nullptr;
    ~InfoStack() {
        KOVREL_sk_release_all(sk, [](void *p) { X509_INFO_free(static_cast<X509_INFO *>(p)); });
    }
    int count() const { return KOVREL_sk_count(sk); }
    X509_INFO *at(int i) const { return static_cast<X509_INFO *>(KOVREL_sk_get(sk, i)); }
};

// What a record holds, as letters: C certificate, R CRL, K decoded key,
// E encrypted key.
std::string shape(const X509_INFO *r) {
    std::string s;
    if (r->key_container != nullptr) {
        s += r->key_container->key != nullptr ? "K" : "";
        s += r->encrypted_data != nullptr ? "E" : "";
    }
    s += r->certificate != nullptr ? "C" : "";
    s += r->crl != nullptr ? "R" : "";
    return s;
}

std::vector<std::string> shapes(const InfoStack &st) {
    std::vector<std::string> v;
    for (int i = 0; i < st.count(); ++i) {
        v.push_back(shape(st.at(i)));
    }
    return v;
}

int no_passphrase(char *, int, int, void *called) {
    *static_cast<bool *>(called) = true;
    return -1;
}

// A key file's key in its traditional form, encrypted under "kovrel".
std::string encrypted_key(const char *key_file, const EVP_CIPHER *cipher) {
    Bio kin = mem_in(fixture(key_file));
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr);
    Bio out(BIO_new(BIO_s_mem()));
    const unsigned char pass[] = "kovrel";
    EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(out.get(), key, cipher, pass, 6, nullptr, nullptr), 1);
    EVP_PKEY_release(key);
    return mem_text(out.get());
}

TEST_F(PemX509, CerttoolBundleGroupsIntoRecords) {
    bool asked = false;
    Bio in = mem_in(fixture("bundle.pem"));
    InfoStack st;
    st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, no_passphrase, &asked);
    ASSERT_NE(st.sk, nullptr);
    EXPECT_FALSE(asked);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
    // RSA key + CA; EC key + leaf + CRL; the encrypted PKCS#8 key alone.
    EXPECT_EQ(shapes(st), (std::vector<std::string>{"KC", "KCR", "E"}));
    ASSERT_EQ(st.count(), 3);
    EXPECT_EQ(der_of<X509>(st.at(0)->certificate, i2d_X509), fixture_der("ca.der"));
    EXPECT_EQ(EVP_PKEY_get_base_type_id(st.at(0)->key_container->key), EVP_PKEY_RSA);
    EXPECT_EQ(der_of<X509>(st.at(1)->certificate, i2d_X509), fixture_der("leaf.der"));
    EXPECT_EQ(EVP_PKEY_get_base_type_id(st.at(1)->key_container->key), EVP_PKEY_EC);
    EXPECT_EQ(der_of<X509_CRL>(st.at(1)->crl, i2d_X509_CRL), fixture_der("crl.der"));
    // Encrypted PKCS#8: the DER as stored, no cipher information.
    EXPECT_EQ(st.at(2)->cipher_info.cipher, nullptr);
    EXPECT_GT(st.at(2)->encrypted_length, 100);
    EXPECT_EQ(static_cast<unsigned char>(st.at(2)->encrypted_data[0]), 0x30);
}

TEST_F(PemX509, BundleGrouping) {
    const std::string ca = fixture("ca.pem"), leaf = fixture("leaf.pem"), key = fixture("ca_key.pem");
    const std::string crl = fixture("crl.pem"), req = fixture("req.pem");
    // The EC key as unencrypted PKCS#8 ("PRIVATE KEY").
    Bio kin = mem_in(fixture("leaf_key.pem"));
    EVP_PKEY *ec = PEM_read_bio_PrivateKey(kin.get(), nullptr, nullptr, nullptr);
    ASSERT_NE(ec, nullptr);
    Bio p8(BIO_new(BIO_s_mem()));
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(p8.get(), ec, nullptr, nullptr, 0, nullptr, nullptr), 1);
    EVP_PKEY_release(ec);
    const std::string pkcs8 = mem_text(p8.get());
    ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"two certificates, then a key", ca + leaf + key, {"C", "KC"}},
        {"key, then its certificate", key + ca, {"KC"}},
        {"a request is passed over", req + ca + req + crl, {"CR"}},
        {"two CRLs", crl + crl, {"R", "R"}},
        {"a PKCS#8 key between certificates", ca + pkcs8 + leaf, {"KC", "C"}},
        {"nothing", "", {}},
        {"no PEM at all", "just some text\nand more\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bio in = mem_in(c.text);
        InfoStack st;
        st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
        ASSERT_NE(st.sk, nullptr);
        EXPECT_EQ(shapes(st), c.records);
        EXPECT_EQ(ERR_peek_newest_code(), 0u);
    }
}

TEST_F(PemX509, EncryptedTraditionalKeyStaysEncrypted) {
    struct Case {
        const char *key_file;
        const char *label;
        int type;
    };
    const Case cases[] = {{"ca_key.pem", "-----BEGIN RSA PRIVATE KEY-----", EVP_PKEY_RSA},
                          {"leaf_key.pem", "-----BEGIN EC PRIVATE KEY-----", EVP_PKEY_EC}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_file);
        const std::string enc = encrypted_key(c.key_file, EVP_aes_256_cbc());
        ASSERT_EQ(enc.rfind(std::string(c.label) + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,", 0), 0u);
        bool asked = false;
        Bio in = mem_in(enc + fixture("ca.pem"));
        InfoStack st;
        st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, no_passphrase, &asked);
        ASSERT_NE(st.sk, nullptr);
        EXPECT_FALSE(asked);
        ASSERT_EQ(shapes(st), (std::vector<std::string>{"EC"}));
        const X509_INFO *r = st.at(0);
        EXPECT_EQ(r->cipher_info.cipher, EVP_aes_256_cbc());
        EXPECT_EQ(r->encrypted_length % 16, 0);

        // Written back with some cipher given: the stored ciphertext
        // unchanged under its own label and the record's own cipher, even
        // when the given one has another IV length, so that it decrypts as
        // before.
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(PEM_X509_INFO_write_bio(out.get(), r, EVP_des_ede3_cbc(), nullptr, 0, nullptr, nullptr), 1);
        const std::string text = mem_text(out.get());
        EXPECT_EQ(text.rfind(enc, 0), 0u) << text;
        EXPECT_NE(text.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
        Bio back = mem_in(text);
        EVP_PKEY *k = PEM_read_bio_PrivateKey(back.get(), nullptr, nullptr, const_cast<char *>("kovrel"));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_type_id(k), c.type);
        EVP_PKEY_release(k);

        // Without a cipher it cannot say how the key is encrypted.
        Bio none(BIO_new(BIO_s_mem()));
        EXPECT_EQ(PEM_X509_INFO_write_bio(none.get(), r, nullptr, nullptr, 0, nullptr, nullptr), 0);
        EXPECT_EQ(kvrl_test::oldest_error().reason, PEM_R_CIPHER_IS_NULL);
        ERR_clear_all();
    }
}

TEST_F(PemX509, WritingRecords) {
    Bio in = mem_in(fixture("bundle.pem"));
    InfoStack st;
    st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    ASSERT_EQ(st.count(), 3);
    // Key, then certificate.
    {
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(PEM_X509_INFO_write_bio(out.get(), st.at(0), nullptr, nullptr, 0, nullptr, nullptr), 1);
        const std::string text = mem_text(out.get());
        EXPECT_EQ(text.find("-----BEGIN RSA PRIVATE KEY-----"), 0u) << text;
        Bio back = mem_in(text);
        InfoStack again;
        again.sk = PEM_X509_INFO_read_bio(back.get(), nullptr, nullptr, nullptr);
        ASSERT_EQ(shapes(again), (std::vector<std::string>{"KC"}));
        EXPECT_EQ(der_of<EVP_PKEY>(again.at(0)->key_container->key, i2d_PrivateKey),
                  der_of<EVP_PKEY>(st.at(0)->key_container->key, i2d_PrivateKey));
        EXPECT_EQ(der_of<X509>(again.at(0)->certificate, i2d_X509), der_of<X509>(st.at(0)->certificate, i2d_X509));
    }
    // A decoded key is written as an RSA key; an EC key is refused, and
    // nothing of the record (certificate, CRL) follows.
    {
        Bio out(BIO_new(BIO_s_mem()));
        EXPECT_EQ(PEM_X509_INFO_write_bio(out.get(), st.at(1), nullptr, nullptr, 0, nullptr, nullptr), 0);
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(e.lib, ERR_LIB_EVP);
        EXPECT_EQ(e.reason, EVP_R_EXPECTING_AN_RSA_KEY);
        EXPECT_EQ(mem_text(out.get()), "");
        ERR_clear_all();
    }
    // A stored PKCS#8 ciphertext has no cipher of its own to name.
    Bio out(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_X509_INFO_write_bio(out.get(), st.at(2), EVP_aes_128_cbc(), nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(kvrl_test::oldest_error().reason, PEM_R_UNSUPPORTED_CIPHER);
}

// A stack made by the reader calls the application's element functions
// through the bridge; a stack the caller gives keeps its own.
TEST_F(PemX509, MadeStackCallsElementFunctionsThroughTheBridge) {
    Bio in = mem_in(fixture("ca.pem"));
    InfoStack st;
    st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    ASSERT_EQ(st.count(), 1);
    EXPECT_NE(st.sk->cmp_thunk, nullptr);
    EXPECT_NE(st.sk->free_thunk, nullptr);
    EXPECT_NE(st.sk->copy_thunk, nullptr);
    InfoStack given;
    given.sk = KOVREL_sk_create();
    Bio again = mem_in(fixture("ca.pem"));
    ASSERT_EQ(PEM_X509_INFO_read_bio(again.get(), given.sk, nullptr, nullptr), given.sk);
    EXPECT_EQ(given.sk->free_thunk, nullptr);
    EXPECT_EQ(given.count(), 1);
}

TEST_F(PemX509, FailedReadFreesOnlyItsOwnRecords) {
    // The caller's stack already holds one record.
    Bio first = mem_in(fixture("ca.pem"));
    InfoStack st;
    st.sk = PEM_X509_INFO_read_bio(first.get(), nullptr, nullptr, nullptr);
    ASSERT_EQ(st.count(), 1);
    const X509_INFO *kept = st.at(0);

    // A good certificate, then one whose body is a CRL.
    const Bytes crl_der = fixture_der("crl.der");
    Bio bad(BIO_new(BIO_s_mem()));
    ASSERT_GT(PEM_write_bio(bad.get(), "CERTIFICATE", "", crl_der.data(), static_cast<long>(crl_der.size())), 0);
    Bio in = mem_in(fixture("leaf.pem") + fixture("crl.pem") + mem_text(bad.get()));
    EXPECT_EQ(PEM_X509_INFO_read_bio(in.get(), st.sk, nullptr, nullptr), nullptr);
    EXPECT_EQ(kvrl_test::common(ERR_CODE_REASON(ERR_peek_newest_code())), kvrl_test::common(ERR_R_ASN1_LIB));
    EXPECT_EQ(newest_func(), "PEM_X509_INFO_read_bio_ex");
    ERR_clear_all();
    ASSERT_EQ(st.count(), 1);
    EXPECT_EQ(st.at(0), kept);

    // A broken block (bad base64) fails the read too, and its error stays.
    Bio broken = mem_in("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(PEM_X509_INFO_read_bio(broken.get(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(ERR_peek_newest_code(), 0u);
    ERR_clear_all();
}

// certtool reads a record we write: the certificate to its DER, the key to
// the same public key.
TEST_F(PemX509, CerttoolReadsWrittenRecords) {
    if (!have_certtool()) {
        FAIL() << "certtool is not installed";
    }
    Bio in = mem_in(fixture("bundle.pem"));
    InfoStack st;
    st.sk = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    ASSERT_EQ(st.count(), 3);
    TempDir dir;
    // The RSA record (an EC key is not written: WritingRecords).
    for (int i = 0; i < 1; ++i) {
        SCOPED_TRACE(i);
        Bio out(BIO_new(BIO_s_mem()));
        ASSERT_EQ(PEM_X509_INFO_write_bio(out.get(), st.at(i), nullptr, nullptr, 0, nullptr, nullptr), 1);
        dir.put("rec.pem", mem_text(out.get()));
        const std::string rec = dir.at("rec.pem");
        ASSERT_EQ(std::system(("certtool --certificate-info --infile " + rec + " --outder --outfile " +
                               dir.at("cert.der") + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string cert = slurp(dir.at("cert.der"));
        EXPECT_EQ(Bytes(cert.begin(), cert.end()), der_of<X509>(st.at(i)->certificate, i2d_X509));
        ASSERT_EQ(std::system(("certtool --pubkey-info --load-privkey " + rec + " --outder --outfile " +
                               dir.at("spki.der") + " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        const std::string spki = slurp(dir.at("spki.der"));
        EXPECT_EQ(Bytes(spki.begin(), spki.end()), der_of<EVP_PKEY>(st.at(i)->key_container->key, i2d_PUBKEY));
    }
}

}  // namespace
