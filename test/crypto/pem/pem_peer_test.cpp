// PEM blocks both ways with GnuTLS's certtool and Botan's command line:
// their blocks (with the text certtool writes before them) read here to
// the DER they write, ours read by certtool, an encrypted traditional key
// with DEK-Info that certtool decrypts, and one Botan encrypts (its key
// derived with coreutils' md5sum, as RFC 1421's scheme does) that we
// decrypt.  Each test skips, saying so, where a peer is not installed.
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool have(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kovrel-pem-peer-XXXXXX";
        path = mkdtemp(t) != nullptr ? t : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::system(("rm -rf " + path).c_str());
        }
    }
    std::string at(const char *name) const { return path + "/" + name; }
    bool run(const std::string &cmd) const { return std::system(("cd " + path + " && " + cmd).c_str()) == 0; }
};

std::string slurp(const std::string &file) {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spill(const std::string &file, const std::string &s) {
    std::ofstream f(file, std::ios::binary);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

int fixed_i2d(const void *x, unsigned char **out) {
    const auto *v = static_cast<const std::string *>(x);
    if (out != nullptr) {
        std::memcpy(*out, v->data(), v->size());
        *out += v->size();
    }
    return static_cast<int>(v->size());
}

// The first block of the wanted label in text, decrypted with pass.
std::string read_der(const std::string &text, const char *label, const char *pass) {
    BIO *b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    unsigned char *data = nullptr;
    long len = 0;
    std::string r;
    if (PEM_bytes_read_bio(&data, &len, nullptr, label, b, nullptr, const_cast<char *>(pass)) == 1) {
        r.assign(reinterpret_cast<char *>(data), static_cast<size_t>(len));
    }
    KOVREL_free(data);
    BIO_free(b);
    return r;
}

std::string write_pem(const std::string &der, const char *label, const EVP_CIPHER *enc, const char *pass) {
    BIO *b = BIO_new(BIO_s_mem());
    std::string r;
    if (PEM_ASN1_write_bio(fixed_i2d, label, b, &der, enc, reinterpret_cast<const unsigned char *>(pass),
                           pass != nullptr ? static_cast<int>(std::strlen(pass)) : 0, nullptr, nullptr) == 1) {
        BUF_MEM *bm = nullptr;
        BIO_ctrl(b, BIO_C_GET_BUF_MEM, 0, &bm);
        r.assign(bm->data, bm->length);
    }
    BIO_free(b);
    return r;
}

using PemPeers = kvrl_test::OpenerTest;

TEST_F(PemPeers, CerttoolKeysBothWays) {
    if (!have("certtool")) {
        FAIL() << "certtool (gnutls-bin) is not installed";
    }
    TempDir t;
    ASSERT_TRUE(
        t.run("certtool -p --key-type rsa --bits 1024 --outfile k.pem >/dev/null 2>&1 && "
              "certtool -k --infile k.pem --outder --outfile k.der >/dev/null 2>&1"));
    const std::string der = slurp(t.at("k.der"));
    ASSERT_FALSE(der.empty());
    // Its PEM (text before the block included) reads to its DER.
    EXPECT_EQ(read_der(slurp(t.at("k.pem")), "ANY PRIVATE KEY", nullptr), der);
    // Our blocks, plain and encrypted with DEK-Info, read back by certtool.
    for (const char *cipher : {static_cast<const char *>(nullptr), "AES-128-CBC", "AES-256-CBC", "DES-EDE3-CBC"}) {
        const EVP_CIPHER *enc = cipher != nullptr ? EVP_get_cipherbyname(cipher) : nullptr;
        const std::string pem = write_pem(der, "RSA PRIVATE KEY", enc, "peer passphrase");
        ASSERT_FALSE(pem.empty());
        spill(t.at("ours.pem"), pem);
        std::remove(t.at("back.der").c_str());
        EXPECT_TRUE(
            t.run("certtool -k --infile ours.pem --password 'peer passphrase' --outder --outfile back.der "
                  ">/dev/null 2>&1"))
            << (cipher ? cipher : "plain") << "\n"
            << pem;
        EXPECT_EQ(slurp(t.at("back.der")), der) << (cipher ? cipher : "plain");
    }
    // An encrypted PKCS#8 key of certtool: the envelope gives its DER.
    ASSERT_TRUE(
        t.run("certtool -k --infile k.pem --pkcs8 --password pw --outfile p8.pem >/dev/null 2>&1 && "
              "certtool -k --infile k.pem --pkcs8 --password pw --outder --outfile p8.der >/dev/null 2>&1"));
    const std::string p8 = read_der(slurp(t.at("p8.pem")), "ANY PRIVATE KEY", nullptr);
    EXPECT_FALSE(p8.empty());
    EXPECT_EQ(p8.size(), slurp(t.at("p8.der")).size());  // fresh salt and IV each time: the length matches
}

TEST_F(PemPeers, BotanEncryptsATraditionalKeyWeDecrypt) {
    if (!have("botan") || !have("md5sum") || !have("certtool")) {
        FAIL() << "botan, md5sum or certtool is not installed";
    }
    TempDir t;
    ASSERT_TRUE(t.run("certtool -p --key-type rsa --bits 1024 --outder --outfile k.der >/dev/null 2>&1"));
    const std::string der = slurp(t.at("k.der"));
    ASSERT_FALSE(der.empty());
    // RFC 1421's key: MD5(passphrase || first 8 IV bytes), 16 bytes for AES-128.
    const std::string iv = "F00DFACE0123456789ABCDEF00112233";
    ASSERT_TRUE(
        t.run("printf 'botan pass' > kdf.bin && printf '\\360\\015\\372\\316\\001\\043\\105\\147' >> kdf.bin && "
              "md5sum kdf.bin | cut -c1-32 > key.hex"));
    std::string key = slurp(t.at("key.hex"));
    key.resize(32);
    ASSERT_TRUE(t.run("botan encryption --mode=aes-128-cfb --key=" + key + " --iv=" + iv + " < k.der > ct.bin"));
    ASSERT_TRUE(t.run("base64 -w 64 ct.bin > ct.b64"));
    const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CFB," + iv +
                            "\n\n" + slurp(t.at("ct.b64")) + "-----END RSA PRIVATE KEY-----\n";
    EXPECT_EQ(read_der(pem, "RSA PRIVATE KEY", "botan pass"), der);
    EXPECT_NE(read_der(pem, "RSA PRIVATE KEY", "not the pass"), der);
    ERR_clear_all();
}

TEST_F(PemPeers, BotanBlocksReadToItsDer) {
    if (!have("botan")) {
        FAIL() << "botan is not installed";
    }
    TempDir t;
    ASSERT_TRUE(
        t.run("botan keygen --algo=ECDSA --params=secp256r1 > ec.pem && botan pkcs8 --der-out ec.pem > ec.der"));
    EXPECT_EQ(read_der(slurp(t.at("ec.pem")), "PRIVATE KEY", nullptr), slurp(t.at("ec.der")));
    ASSERT_TRUE(
        t.run("botan keygen --algo=Ed25519 --passphrase=pw > ed.pem && "
              "botan pkcs8 --pass-in=pw --pub-out --der-out ed.pem > ed.pub.der && "
              "botan pkcs8 --pass-in=pw --pub-out ed.pem > ed.pub.pem"));
    EXPECT_FALSE(read_der(slurp(t.at("ed.pem")), "ENCRYPTED PRIVATE KEY", nullptr).empty());
    EXPECT_EQ(read_der(slurp(t.at("ed.pub.pem")), "PUBLIC KEY", nullptr), slurp(t.at("ed.pub.der")));
    // Our public-key block read back by Botan.
    spill(t.at("ours.pub.pem"), write_pem(slurp(t.at("ed.pub.der")), "PUBLIC KEY", nullptr, nullptr));
    EXPECT_TRUE(
        t.run("botan fingerprint --no-fsname ours.pub.pem > fp1 && botan fingerprint --no-fsname ed.pub.pem > fp2 && "
              "cmp -s fp1 fp2"));
}

}  // namespace
