// Signing and verifying certificates: for each key type a CA and a leaf
// built and signed here, which certtool reads and verifies as a chain;
// certtool's own certificates verified here; the signing refusals and the
// version rule; the digests.
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/x509_cert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Ctx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

// A file that cannot be opened gives an empty vector and no test failure here; a caller learns of
// it from what it does with the bytes.
Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509_cert/" + name + ".der"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Cert decode(const Bytes &der) {
    // d2i_X509 takes the address of a pointer and moves it past what it read, so it gets a local
    // copy and the vector stays untouched.
    const unsigned char *p = der.data();
    return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes der_of(const X509 *x) {
    // Starting from null makes i2d_X509 allocate the buffer itself, which then belongs to this
    // function. A failed encoding comes back as an empty vector.
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    // The bytes were copied into b just before, so the library's buffer can go now; releasing it
    // earlier would leave b reading freed memory.
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

// A new key of the type: "RSA" (2048 bits), "RSA-PSS", "EC" with a curve,
// "ED25519", "ED448".
Key generate(const char *type, const char *curve = nullptr) {
    // Each step that fails returns an empty Key instead of raising a test failure, so callers
    // check the result with ASSERT_NE before using it.
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1) {
        return Key();
    }
    // The curve has to be chosen after the key generation is initialised and before the key is
    // generated. A null curve skips the call.
    if (curve != nullptr && EVP_PKEY_CTX_set_group_name(c.get(), curve) != 1) {
        return Key();
    }
    // Comparing three characters catches both "RSA" and "RSA-PSS", so one branch sets 2048 bits
    // for the two of them.
    if (std::strncmp(type, "RSA", 3) == 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(c.get(), 2048) != 1) {
        return Key();
    }
    EVP_PKEY *k = nullptr;
    if (EVP_PKEY_generate(c.get(), &k) != 1) {
        return Key();
    }
    // EVP_PKEY_generate hands over a new reference in k, which the returned Key takes and releases
    // later.
    return Key(k);
}

using x509_test::Ext;

using x509_test::make_ext;
using x509_test::tlv;

// The extension helpers take their contents as hex, so plain text has to be turned first: "leaf"
// becomes 6c656166.
std::string hex_of(const std::string &text) {
    return to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// The SHA-1 of the certificate's key bits: its subject key identifier.
std::string key_id(const X509 *x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The hash covers the key stored in x, so the public key must be set before this is called. If
    // the call fails, n stays 0 and the result is an empty string.
    EXPECT_EQ(1, X509_pubkey_digest(x, EVP_sha1(), md, &n));
    return to_hex(md, n);
}

// What build needs to tell a CA from a leaf. The flag picks the extension values and whether the
// two leaf extensions are added; issuer_key_id is hex, as key_id returns it, not raw bytes.
struct Spec {
    const char *cn;
    bool ca;
    std::string issuer_key_id;  // empty: none
};

// A certificate of key over the subject CN, issued by issuer (null:
// itself) and signed with signer's key.
Cert build(EVP_PKEY *key, const Spec &spec, const X509 *issuer, EVP_PKEY *signer, const EVP_MD *md, long serial) {
    // The checks below are EXPECT since ASSERT can only leave a function that returns void. A
    // failed step is thus recorded and building goes on, so a result that is not null does not by
    // itself mean that each step worked.
    Cert x(X509_new());
    // The version field counts from zero, so 2 stands for version 3, the one that may carry
    // extensions.
    EXPECT_EQ(1, X509_set_version(x.get(), 2));
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    EXPECT_EQ(1, ASN1_INTEGER_set(sn.get(), serial));
    EXPECT_EQ(1, X509_set_serialNumber(x.get(), sn.get()));
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("NL"), -1, -1, 0));
    EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>(spec.cn), -1, -1, 0));
    EXPECT_EQ(1, X509_set_subject_name(x.get(), name.get()));
    // With no issuer the certificate's own subject name is used on both sides, which makes it
    // self-issued; passing its own key as signer as well makes it self-signed.
    EXPECT_EQ(1, X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get0_subject(issuer) : name.get()));
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
    EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "250101000000Z"));
    EXPECT_EQ(1, X509_set1_notBefore(x.get(), t.get()));
    // The same time object is rewritten for the end date. This works because the set1 call above
    // took a copy, so the start date does not change with it.
    EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "20491231235959Z"));
    EXPECT_EQ(1, X509_set1_notAfter(x.get(), t.get()));
    // This has to come before the extensions are made, because key_id below hashes the key it
    // finds in the certificate.
    EXPECT_EQ(1, X509_set_pubkey(x.get(), key));
    std::vector<Ext> exts;
    exts.push_back(make_ext("551d13", true, spec.ca ? "30060101ff020100" : "3000"));
    exts.push_back(make_ext("551d0f", true, spec.ca ? "03020106" : "03020780"));
    // The identifier is computed from the certificate under construction and wrapped as an element
    // of tag 04, so it follows whichever key was passed in.
    exts.push_back(make_ext("551d0e", false, tlv("04", key_id(x.get()))));
    // A root passes an empty identifier and gets no such extension. For a leaf the value must be
    // the key_id of the issuing certificate, wrapped from the inside out: first tag 80, then the
    // sequence around it.
    if (!spec.issuer_key_id.empty()) {
        exts.push_back(make_ext("551d23", false, tlv("30", tlv("80", spec.issuer_key_id))));
    }
    if (!spec.ca) {
        // The common name is repeated here as an alternative name, so the leaf names its host in
        // both places.
        exts.push_back(make_ext("551d11", false, tlv("30", tlv("82", hex_of(spec.cn)))));
        exts.push_back(make_ext("551d25", false, "300a06082b06010505070301"));
    }
    for (Ext &e : exts) {
        EXPECT_NE(e, nullptr);
        // The position -1 appends, so the extensions are encoded in the order in which they were
        // pushed above. X509_add_ext leaves e with its owner, and the vector frees it.
        EXPECT_EQ(1, X509_add_ext(x.get(), e.get(), -1));
    }
    // Signing comes last since the signature covers the whole body: a field set afterwards would
    // no longer match it. Success is a positive length, not just 1, and md is null for key types
    // that take no separate digest.
    EXPECT_GT(X509_sign(x.get(), signer, md), 0);
    return x;
}

std::string pem_of(const Bytes &der) {
    // Base64 turns each started group of 3 bytes into 4 characters, and a closing zero is added.
    // For 100 bytes that is 34 * 4 + 1 = 137, and the formula gives 133 + 8 = 141.
    std::vector<unsigned char> b64(der.size() * 4 / 3 + 8);
    const int n = EVP_EncodeBlock(b64.data(), der.data(), static_cast<int>(der.size()));
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold 64 characters and the last one what is left: 136 characters make lines of 64,
    // 64 and 8.
    for (int i = 0; i < n; i += 64) {
        out.append(reinterpret_cast<const char *>(b64.data()) + i, static_cast<size_t>(std::min(64, n - i)));
        out += "\n";
    }
    return out + "-----END CERTIFICATE-----\n";
}

// The result is 0 only if the shell found the program and it ended with status 0, so an absent
// tool reads as false.
bool have_certtool() { return std::system("certtool --version >/dev/null 2>&1") == 0; }

// certtool's exit status and output for a command over a file of text.
int certtool_on(const std::string &args, const std::string &text, std::string *output) {
    // mkstemp writes the chosen name over the X characters, so the path must be a writable array
    // and not a string literal.
    char path[] = "/tmp/kovrel-x509-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    // A short write counts as a failure: the tool is then not run on cut-off input, and the caller
    // sees -1.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    int rc = -1;
    if (written) {
        // The tool's error stream is joined to its output, so a failing check can print the
        // complaint as its message.
        const std::string cmd = "certtool " + args + " --infile " + path + " 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        if (f != nullptr) {
            char buf[512];
            // Reading until the end comes before pclose, so the tool can write all it has and
            // never meets a closed pipe. Text is appended: what output held before is kept.
            while (std::fgets(buf, sizeof buf, f) != nullptr) {
                *output += buf;
            }
            // pclose gives a wait status rather than the plain exit code; comparing it with 0 is
            // still right, as 0 means a normal end with status 0.
            rc = pclose(f);
        }
    }
    // Reached whether or not the write or the command worked, so no temporary file stays behind.
    std::remove(path);
    return rc;
}

class X509Sign : public kvrl_test::OpenerTest {
  protected:
    // Several tests look at the oldest queued error, so what one test leaves behind must not reach
    // the next.
    void TearDown() override { ERR_clear_all(); }
};

// One row of the chain test. The curve is null except for EC, md is a function to call rather than
// a digest, and certtool_alg is the text that certtool's output must contain.
struct KeyType {
    const char *name;
    const char *type;
    const char *curve;
    const EVP_MD *(*md)();
    const char *certtool_alg;
};

// Stands in the md column for the Edwards-curve types, which sign the message without a separately
// chosen digest; the loop can then call kt.md() for each row alike.
const EVP_MD *no_md() { return nullptr; }

const KeyType kKeyTypes[] = {
    {"rsa", "RSA", nullptr, EVP_sha256, "RSA-SHA256"},
    {"rsa-pss", "RSA-PSS", nullptr, EVP_sha256, "RSA-PSS-SHA256"},
    {"p256", "EC", "P-256", EVP_sha256, "ECDSA-SHA256"},
    {"p384", "EC", "P-384", EVP_sha384, "ECDSA-SHA384"},
    {"ed25519", "ED25519", nullptr, no_md, "EdDSA-Ed25519"},
    {"ed448", "ED448", nullptr, no_md, "EdDSA-Ed448"},
};

// A CA and a leaf of every key type, made and signed here: they verify
// here, re-read byte for byte, and certtool reads both and verifies the
// chain.
TEST_F(X509Sign, LibraryMadeChainsVerifyInCerttool) {
    for (const KeyType &kt : kKeyTypes) {
        SCOPED_TRACE(kt.name);
        // One key serves the CA and the leaf: RSA key generation is slow
        // under the sanitizers and the emulator.
        Key ca_key = generate(kt.type, kt.curve);
        // ASSERT leaves the whole test, so a key type that cannot be generated also ends the rows
        // after it.
        ASSERT_NE(ca_key, nullptr);
        // A borrowed pointer: ca_key stays the owner and must outlive its uses.
        EVP_PKEY *leaf_key = ca_key.get();
        Cert ca = build(ca_key.get(), Spec{"Kovrel made CA", true, {}}, nullptr, ca_key.get(), kt.md(), 1);
        ASSERT_NE(ca, nullptr);
        // The leaf's authority identifier must equal the CA's subject identifier, so it is read
        // from the finished CA. As both hold the same key, the leaf's own identifier has this
        // value too.
        const std::string ca_id = key_id(ca.get());
        Cert leaf =
            build(leaf_key, Spec{"leaf.kovrel.example", false, ca_id}, ca.get(), ca_key.get(), kt.md(), 0x1234567);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(1, X509_verify(ca.get(), ca_key.get()));
        EXPECT_EQ(1, X509_verify(leaf.get(), ca_key.get()));
        // A CA with a foreign key, for the negative check. The P-256 row takes the P-384 fixture
        // so that the wrong key is also on another curve.
        Cert other = decode(read_fixture(std::strcmp(kt.name, "p256") == 0 ? "ca_p384" : "ca_p256"));
        // Both 0 and a negative result pass: the wrong key may be of another type than the
        // signature, which need not end like a signature that merely does not fit.
        EXPECT_GE(0, X509_verify(leaf.get(), X509_get0_pkey(other.get())));
        ERR_clear_all();
        const Bytes ca_der = der_of(ca.get()), leaf_der = der_of(leaf.get());
        Cert back = decode(leaf_der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(to_hex(leaf_der), to_hex(der_of(back.get())));
        EXPECT_EQ(1, X509_verify(back.get(), ca_key.get()));
        // The issuer comes first and the subject second; swapping the two would ask whether the
        // leaf issued the CA.
        EXPECT_EQ(X509_V_OK, X509_check_issued(ca.get(), back.get()));
        EXPECT_EQ(1, X509_check_purpose(back.get(), 2, 0));
        EXPECT_EQ(1, X509_check_ca(ca.get()));
        EXPECT_EQ(1, X509_check_private_key(back.get(), leaf_key));
        // Asked only after the checks that need no tool, so those still run without it. A missing
        // certtool fails the test instead of skipping it.
        if (!have_certtool()) {
            FAIL() << "certtool is not installed";
        }
        std::string info;
        EXPECT_EQ(0, certtool_on("--certificate-info", pem_of(leaf_der), &info)) << info;
        EXPECT_NE(std::string::npos, info.find("Signature Algorithm: " + std::string(kt.certtool_alg))) << info;
        // The serial passed to build was 0x1234567, seven hex digits; certtool prints whole bytes,
        // hence the leading zero.
        EXPECT_NE(std::string::npos, info.find("Serial Number (hex): 01234567")) << info;
        // build adds C before CN, while certtool prints the name from its last entry to its first.
        EXPECT_NE(std::string::npos, info.find("Subject: CN=leaf.kovrel.example,C=NL")) << info;
        std::string chain;
        // The order matters: certtool expects the leaf first and the self-signed certificate at
        // the end, where the chain has to finish.
        EXPECT_EQ(0, certtool_on("--verify-chain", pem_of(leaf_der) + pem_of(ca_der), &chain)) << chain;
        EXPECT_NE(std::string::npos, chain.find("Chain verification output: Verified")) << chain;
    }
}

bool have_botan() { return std::system("botan version >/dev/null 2>&1") == 0; }

// Botan's ASN.1 dump of a DER file (its exit status and output).
int botan_asn1print(const Bytes &der, std::string *output) {
    char path[] = "/tmp/kovrel-x509-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    // Unlike certtool_on, this stores the raw DER, with no PEM text around it.
    const bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    int rc = -1;
    if (written) {
        const std::string cmd = std::string("botan asn1print --print-limit=64 ") + path + " 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        if (f != nullptr) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f) != nullptr) {
                *output += buf;
            }
            rc = pclose(f);
        }
    }
    std::remove(path);
    return rc;
}

// ---- RSASSA-PSS parameters with the peers ----------------------------------

// A command's exit status and what it wrote (stdout and stderr).
int shell(const std::string &cmd, std::string *output) {
    // The command goes through the shell, so quoting is up to the caller. Output is appended, and
    // a test that passes the same string again collects the text of several commands.
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        *output += buf;
    }
    return pclose(f);
}

// Takes a full path, where read_fixture takes a fixture's bare name. A file that cannot be read
// gives an empty vector.
Bytes file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory for the peers' files, removed with the object.
class PeerDir {
  public:
    PeerDir() {
        char name[] = "/tmp/kovrel-pss-XXXXXX";
        // mkdtemp fills in the name in place. An empty path records that no directory was made,
        // and the destructor then removes nothing.
        path_ = mkdtemp(name) != nullptr ? name : "";
    }
    ~PeerDir() {
        if (!path_.empty()) {
            std::string ignored;
            (void)shell("rm -rf " + path_, &ignored);
        }
    }
    // Copying is ruled out because each copy would remove the same directory when destroyed, the
    // first one while the other still needs it.
    PeerDir(const PeerDir &) = delete;
    PeerDir &operator=(const PeerDir &) = delete;
    std::string operator/(const char *file) const { return path_ + "/" + file; }
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the next command reads it.
    void put(const char *file, const std::string &text) const { std::ofstream(*this / file) << text; }

  private:
    std::string path_;
};

// RSASSA-PSS-params for SHA-256, MGF1 with SHA-256 and 32 bytes of salt as
// RFC 4055 allows and GnuTLS writes them: the hash identifiers, outer and
// inside MGF1, without a parameter.
constexpr const char *kPssSha256Params =
    "3030a00d300b0609608648016503040201a11a301806092a864886f70d010108300b0609608648016503040201a203020120";

// A provider RSA-PSS key restricted to SHA-256 and 32 bytes of salt, and
// its legacy copy, whose parameters the legacy method builds itself.
Key restricted_pss_key() {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "RSA-PSS", nullptr));
    unsigned int bits = 2048;
    int salt = 32;
    // The entries for bits and saltlen point at the variables above instead of holding values, so
    // both must live until the parameters have been applied.
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits),
                      KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA2-256"), 0),
                      KVRL_PARAM_make_utf8_string("mgf1-digest", const_cast<char *>("SHA2-256"), 0),
                      KVRL_PARAM_make_int("saltlen", &salt), KVRL_PARAM_make_end()};
    EVP_PKEY *k = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_apply_params(c.get(), p) != 1 ||
        EVP_PKEY_generate(c.get(), &k) != 1) {
        return Key();
    }
    Key provider(k);
    EVP_PKEY *legacy = nullptr;
    // The provider key is released on return and only the legacy copy leaves the function, as a
    // key of its own.
    return evp_pkey_copy_downgraded(&legacy, provider.get()) == 1 ? Key(legacy) : Key();
}

// We write: a legacy RSA-PSS key carries the parameters it built in its
// SubjectPublicKeyInfo and PKCS#8 forms and signs a certificate with them;
// certtool reads the key and the certificate and verifies it.  They
// write: certtool's RSA-PSS key and certificate (the same parameter form)
// and Botan's PSS-signed certificate (hash identifiers with NULL) are read
// and verified here, and certtool's key, through a provider and back,
// writes the bytes certtool wrote.
TEST_F(X509Sign, PssParametersWithThePeers) {
    if (!have_certtool()) {
        FAIL() << "certtool is not installed";
    }
    if (!have_botan()) {
        FAIL() << "botan is not installed";
    }
    PeerDir dir;
    Key key = restricted_pss_key();
    ASSERT_NE(key, nullptr);
    // A null keymgmt marks a key not held by a provider. Without this the test could pass without
    // touching the legacy method's parameter building.
    ASSERT_EQ(nullptr, key->keymgmt) << "a legacy key";
    ASSERT_NE(nullptr, kvrl_rsa_get0_legacy_pss_params(EVP_PKEY_get0_RSA_inner(key.get())));
    // The whole algorithm identifier as it must appear in the encodings. Its length byte 3d is 61:
    // 11 bytes for the object identifier's element and 50 for kPssSha256Params. Parameters of
    // another size need another prefix.
    const std::string algor = std::string("303d06092a864886f70d01010a") + kPssSha256Params;
    unsigned char *der = nullptr;
    int n = i2d_PUBKEY(key.get(), &der);
    ASSERT_GT(n, 0);
    const Bytes spki(der, der + n);
    KOVREL_free(der);
    EXPECT_NE(std::string::npos, to_hex(spki).find(algor)) << to_hex(spki);
    // The pointer still holds the freed buffer's address. It must be null again, or the next call
    // would write there instead of allocating.
    der = nullptr;
    n = i2d_PrivateKey(key.get(), &der);
    ASSERT_GT(n, 0);
    const Bytes p8(der, der + n);
    KOVREL_free(der);
    EXPECT_NE(std::string::npos, to_hex(p8).find(algor)) << to_hex(p8);
    {
        // The temporary stream closes with this statement, so the key is fully written before
        // certtool opens it.
        std::ofstream(dir / "ours.key", std::ios::binary)
            .write(reinterpret_cast<const char *>(p8.data()), static_cast<std::streamsize>(p8.size()));
        std::string info;
        EXPECT_EQ(0, shell("certtool --key-info --inder --infile " + (dir / "ours.key"), &info)) << info;
        EXPECT_NE(std::string::npos, info.find("RSA-PSS")) << info;
        EXPECT_NE(std::string::npos, info.find("Hash Algorithm: SHA256")) << info;
        EXPECT_NE(std::string::npos, info.find("Salt Length: 32")) << info;
    }
    Cert ca = build(key.get(), Spec{"Kovrel PSS CA", true, {}}, nullptr, key.get(), EVP_sha256(), 0x77);
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(1, X509_verify(ca.get(), key.get()));
    const Bytes ca_der = der_of(ca.get());
    EXPECT_NE(std::string::npos, to_hex(ca_der).find(algor)) << to_hex(ca_der);
    std::string info;
    EXPECT_EQ(0, certtool_on("--certificate-info", pem_of(ca_der), &info)) << info;
    EXPECT_NE(std::string::npos, info.find("Signature Algorithm: RSA-PSS-SHA256")) << info;
    std::string chain;
    // A self-signed certificate alone is a complete chain of one.
    EXPECT_EQ(0, certtool_on("--verify-chain", pem_of(ca_der), &chain)) << chain;
    EXPECT_NE(std::string::npos, chain.find("Chain verification output: Verified")) << chain;

    // certtool's key and self-signed certificate.
    std::string out;
    // The size, hash and salt length are those of restricted_pss_key, so certtool's algorithm
    // identifier can be compared with the same algor bytes.
    ASSERT_EQ(0, shell("certtool --generate-privkey --key-type rsa-pss --bits 2048 --hash SHA256 --salt-size 32 "
                       "--pkcs8 --password= --outder --outfile " +
                           (dir / "theirs.key"),
                       &out))
        << out;
    // The template supplies what certtool would otherwise ask for, so the command runs without a
    // prompt.
    dir.put("ca.tmpl", "cn = \"certtool PSS CA\"\nexpiration_days = 30\nca\ncert_signing_key\n");
    ASSERT_EQ(0, shell("certtool --generate-self-signed --hash SHA256 --load-privkey " + (dir / "theirs.key") +
                           " --inder --template " + (dir / "ca.tmpl") + " --outder --outfile " + (dir / "theirs.der"),
                       &out))
        << out;
    const Bytes their_p8 = file_bytes(dir / "theirs.key");
    EXPECT_NE(std::string::npos, to_hex(their_p8).find(algor)) << "certtool's form is ours";
    // The decoder moves q, not the vector; their_p8 is needed unchanged for the byte comparison
    // further down.
    const unsigned char *q = their_p8.data();
    Key theirs(d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(their_p8.size())));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(EVP_PKEY_RSA_PSS, EVP_PKEY_get_type_id(theirs.get()));
    Cert their_ca = decode(file_bytes(dir / "theirs.der"));
    ASSERT_NE(their_ca, nullptr);
    EXPECT_EQ(1, X509_verify(their_ca.get(), X509_get0_pkey(their_ca.get())));
    // Ties the separate key file to the certificate: the check above only used the public key
    // inside the certificate.
    EXPECT_EQ(1, X509_check_private_key(their_ca.get(), theirs.get()));
    // Through a provider key and back to a legacy one: the parameters are
    // built again, to certtool's bytes.
    KVRL_PARAM *params = nullptr;
    ASSERT_EQ(1, EVP_PKEY_export_to_params(theirs.get(), KVRL_KEYMGMT_SELECT_ALL, &params));
    Ctx fc(EVP_PKEY_CTX_new_for_name(nullptr, "RSA-PSS", nullptr));
    EVP_PKEY *made = nullptr;
    ASSERT_NE(fc, nullptr);
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(fc.get()));
    // The result is kept so that the parameters can be wiped and released first; an ASSERT around
    // the call would leave the test before that on failure.
    const int from = EVP_PKEY_fromdata(fc.get(), &made, KVRL_KEYMGMT_SELECT_ALL, params);
    KVRL_PARAM_wipe_release(params);
    ASSERT_EQ(1, from);
    Key provider(made);
    EVP_PKEY *again = nullptr;
    ASSERT_EQ(1, evp_pkey_copy_downgraded(&again, provider.get()));
    Key legacy(again);
    der = nullptr;
    n = i2d_PrivateKey(legacy.get(), &der);
    ASSERT_GT(n, 0);
    // The comparison takes in the whole PKCS#8 structure, so the key's numbers as well as the
    // parameters must survive the round trip.
    EXPECT_EQ(to_hex(their_p8), to_hex(Bytes(der, der + n)));
    KOVREL_free(der);

    // Botan's certificate: an RSA key, signed with PSS.
    ASSERT_EQ(0, shell("botan keygen --algo=RSA --params=2048 --output=" + (dir / "botan.key"), &out)) << out;
    // The key was made as plain RSA; PSS with SHA-256 and 32 bytes of salt is chosen only for the
    // signature.
    ASSERT_EQ(0, shell("botan gen_self_signed " + (dir / "botan.key") +
                           " botan-pss --ca --der --emsa='EMSA4(SHA-256,MGF1,32)' --output=" + (dir / "botan.der"),
                       &out))
        << out;
    Cert botan_ca = decode(file_bytes(dir / "botan.der"));
    ASSERT_NE(botan_ca, nullptr);
    EXPECT_EQ(NID_RSASSA_PSS, X509_get_signature_nid(botan_ca.get()));
    // The certificate's key carries no PSS restriction, so the verifier has to take hash and salt
    // length from the signature's algorithm parameters.
    EXPECT_EQ(1, X509_verify(botan_ca.get(), X509_get0_pkey(botan_ca.get())));
}

// Keys with no legacy form, only encoders: X509_set_pubkey takes them as
// it takes the others.  A self-signed ML-DSA-65 and SLH-DSA certificate
// is made, signed and verified, re-read byte for byte, its key record the
// algorithm's identifier with absent parameters and the raw public key;
// Botan's ASN.1 reader reads it (certtool 3.7 knows neither algorithm).
TEST_F(X509Sign, PostQuantumKeysTakenBySetPubkey) {
    // The identifier is compared in dotted form and pub_len counts the raw key bytes: 1952 for
    // ML-DSA-65, and 32 for this SLH-DSA set, two values of 16 bytes each.
    const struct {
        const char *type, *oid;
        size_t pub_len;
    } cases[] = {
        {"ML-DSA-65", "2.16.840.1.101.3.4.3.18", 1952},
        {"SLH-DSA-SHA2-128f", "2.16.840.1.101.3.4.3.21", 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        Key key = generate(c.type);
        ASSERT_NE(key, nullptr);
        // A bare certificate tries the key on its own first, so a refusal shows here and not among
        // the many checks in build.
        Cert x(X509_new());
        ASSERT_EQ(1, X509_set_pubkey(x.get(), key.get())) << "the key is refused";
        // The addresses are compared: the certificate must hand back the very key object it was
        // given, not an equal one.
        EXPECT_EQ(key.get(), X509_get0_pkey(x.get()));
        // These algorithms sign the message itself, so no digest is passed.
        Cert ca = build(key.get(), Spec{"Kovrel post-quantum CA", true, {}}, nullptr, key.get(), nullptr, 9);
        ASSERT_NE(ca, nullptr);
        EXPECT_EQ(1, X509_verify(ca.get(), key.get()));
        const Bytes der = der_of(ca.get());
        Cert back = decode(der);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(to_hex(der), to_hex(der_of(back.get())));
        // This time the key comes out of the decoded certificate, so reading the key record is
        // tested along with the signature.
        EXPECT_EQ(1, X509_verify(back.get(), X509_get0_pkey(back.get())));
        EXPECT_EQ(1, EVP_PKEY_compare_keys(X509_get0_pkey(back.get()), key.get()));
        EXPECT_EQ(1, X509_check_private_key(back.get(), key.get()));
        ASN1_OBJECT *alg = nullptr;
        const unsigned char *bits = nullptr;
        int bits_len = 0;
        X509_ALGOR *pa = nullptr;
        // The pointers received here lead into the certificate back, so they are not freed and are
        // valid only while it lives.
        ASSERT_EQ(1, X509_PUBKEY_get0_components(&alg, &bits, &bits_len, &pa, X509_get0_key(back.get())));
        char oid[64] = {0};
        // The last argument 1 asks for the dotted number even if the library knows a name, which
        // keeps the comparison independent of its name table.
        OBJ_obj2txt(oid, sizeof oid, alg, 1);
        EXPECT_STREQ(c.oid, oid);
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, nullptr, pa);
        // The undefined type means that the parameters are absent; an encoded NULL would show as a
        // different type.
        EXPECT_EQ(V_ASN1_UNDEF, ptype);
        EXPECT_EQ(c.pub_len, static_cast<size_t>(bits_len));
        if (!have_botan()) {
            FAIL() << "botan is not installed";
        }
        std::string dump;
        EXPECT_EQ(0, botan_asn1print(der, &dump)) << dump;
        EXPECT_NE(std::string::npos, dump.find(c.oid)) << dump;
        EXPECT_NE(std::string::npos, dump.find("Kovrel post-quantum CA")) << dump;
    }
}

// certtool's chains verify here; a signature over other bytes does not;
// an outer algorithm that differs from the body's gives 0 without error.
TEST_F(X509Sign, CerttoolCertificatesVerify) {
    for (const char *t : {"rsa", "rsapss", "p256", "p384", "ed25519", "ed448"}) {
        SCOPED_TRACE(t);
        Cert ca = decode(read_fixture(std::string("ca_") + t));
        Cert leaf = decode(read_fixture(std::string("leaf_") + t));
        ASSERT_NE(ca, nullptr);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(1, X509_verify(ca.get(), X509_get0_pkey(ca.get())));
        EXPECT_EQ(1, X509_verify(leaf.get(), X509_get0_pkey(ca.get())));
        // The second argument 1 asks for the signature to be verified too, not just for the names
        // and identifiers to match.
        EXPECT_EQ(1, X509_self_signed(ca.get(), 1));
        // A changed field: the body is encoded afresh and no longer fits.
        ASSERT_EQ(1, X509_set1_notAfter(leaf.get(), X509_get0_notBefore(leaf.get())));
        // Exactly 0 is expected: the check ran and said no, where a negative value would mean that
        // it could not be carried out.
        EXPECT_EQ(0, X509_verify(leaf.get(), X509_get0_pkey(ca.get())));
        ERR_clear_all();
    }
    Bytes der = read_fixture("leaf_p256");
    Cert x = decode(der);
    ASSERT_NE(x, nullptr);
    // The body's algorithm named otherwise (ecdsa-with-SHA384).
    X509_ALGOR *inner = const_cast<X509_ALGOR *>(X509_get0_tbs_sigalg(x.get()));
    ASSERT_EQ(1, X509_ALGOR_set0(inner, OBJ_nid2obj(795), V_ASN1_UNDEF, nullptr));
    Cert ca = decode(read_fixture("ca_p256"));
    // Clearing here makes the last check speak for X509_verify alone: errors left by earlier calls
    // would otherwise be seen there.
    ERR_clear_all();
    EXPECT_EQ(0, X509_verify(x.get(), X509_get0_pkey(ca.get())));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Signing refuses an empty key identifier and makes a certificate with
// extensions version 3; one without stays as it was.
TEST_F(X509Sign, SigningRules) {
    Key key = generate("ED25519");
    ASSERT_NE(key, nullptr);
    Cert v1(X509_new());
    ASSERT_EQ(1, X509_set_pubkey(v1.get(), key.get()));
    ASSERT_GT(X509_sign(v1.get(), key.get(), nullptr), 0);
    // Version numbers count from zero: 0 is version 1, and the 2 expected below is version 3. No
    // version was set here, so this is the default after signing.
    EXPECT_EQ(0, X509_get_version(v1.get()));
    Ext bc = make_ext("551d13", true, "3000");
    ASSERT_EQ(1, X509_add_ext(v1.get(), bc.get(), -1));
    // Signing again replaces the first signature, which did not cover the new extension, and
    // raises the version on the way.
    ASSERT_GT(X509_sign(v1.get(), key.get(), nullptr), 0);
    EXPECT_EQ(2, X509_get_version(v1.get()));
    EXPECT_EQ(1, X509_verify(v1.get(), key.get()));

    // An empty subject key identifier slipped into the list.
    Cert empty_skid(X509_new());
    ASSERT_EQ(1, X509_set_pubkey(empty_skid.get(), key.get()));
    Ext skid = make_ext("551d0e", false, "0400");
    // Adding reports success although the extension is dropped, so the return value alone does not
    // show that it went in.
    ASSERT_EQ(1, X509_add_ext(empty_skid.get(), skid.get(), -1));
    EXPECT_EQ(0, X509_get_ext_count(empty_skid.get())) << "dropped when added";
    EXPECT_EQ(nullptr, X509_get0_extensions(empty_skid.get()));
    // Since X509_add_ext drops an empty identifier, the test writes to the list directly. v1 is
    // used because it already has an extension and therefore a list.
    KOVREL_SK *list = const_cast<KOVREL_SK *>(X509_get0_extensions(v1.get()));
    ASSERT_NE(list, nullptr);
    // The list takes ownership of what is appended, so it gets a duplicate; skid itself is still
    // freed by its own holder.
    ASSERT_GT(KOVREL_sk_append(list, X509_EXTENSION_dup(skid.get())), 0);
    ERR_clear_all();
    // The same certificate and key signed without trouble above, so the appended extension is what
    // makes the difference.
    EXPECT_EQ(0, X509_sign(v1.get(), key.get(), nullptr));
    EXPECT_NE(0u, ERR_peek_oldest_code());
    EXPECT_EQ(0, X509_sign(nullptr, key.get(), nullptr));
    ERR_clear_all();
}

// Signing through a prepared context; DER through memory streams.
TEST_F(X509Sign, ContextSigningAndStreams) {
    Key key = generate("EC", "P-256");
    ASSERT_NE(key, nullptr);
    // Signed with SHA-256 first, so the change to SHA-384 below shows that signing through the
    // context replaces the algorithm as well as the signature.
    Cert x = build(key.get(), Spec{"Kovrel ctx CA", true, {}}, nullptr, key.get(), EVP_sha256(), 9);
    ASSERT_NE(x, nullptr);
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    // The key and digest are bound to the context here, since X509_sign_ctx receives neither; it
    // must therefore run first.
    ASSERT_EQ(1, EVP_DigestSignInit_by_name(ctx.get(), nullptr, "SHA2-384", nullptr, nullptr, key.get(), nullptr));
    ASSERT_GT(X509_sign_ctx(x.get(), ctx.get()), 0);
    // The number is that of ecdsa-with-SHA384: the identifier follows the context's digest, not
    // the earlier SHA-256.
    EXPECT_EQ(795, X509_get_signature_nid(x.get()));
    EXPECT_EQ(1, X509_verify(x.get(), key.get()));
    EXPECT_EQ(0, X509_sign_ctx(nullptr, ctx.get()));
    ERR_clear_all();

    const Bytes der = der_of(x.get());
    kvrl::Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
    ASSERT_EQ(1, i2d_X509_bio(out.get(), x.get()));
    // The stream reads straight from the vector's memory without copying it, so der has to outlive
    // it.
    kvrl::Owned<BIO, BIO_free_all> in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    Cert back(d2i_X509_bio(in.get(), nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(to_hex(der), to_hex(der_of(back.get())));
    EXPECT_EQ(nullptr, X509_load_http("http://example/ca.der", nullptr, nullptr, 0));
    ERR_clear_all();
}

// The digests: SHA-1 from the cache while unchanged, the others encoded;
// the signature's own digest for channel bindings.
TEST_F(X509Sign, Digests) {
    // For each fixture the digest X509_digest_sig should pick, and whether it should report the
    // choice as a fallback, as it does for the two Edwards-curve certificates.
    struct Row {
        const char *cert;
        const char *md_name;
        int fallback;
    };
    constexpr Row rows[] = {
        {"leaf_rsa", "SHA2-256", 0},     {"leaf_rsapss", "SHA2-256", 0}, {"leaf_p384", "SHA2-384", 0},
        {"leaf_ed25519", "SHA2-512", 1}, {"leaf_ed448", "SHAKE-256", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.cert);
        const Bytes der = read_fixture(r.cert);
        Cert x = decode(der);
        EVP_MD *used = nullptr;
        // Neither expected value is -1, so a call that leaves the flag unwritten is noticed.
        int fallback = -1;
        ASN1_OCTET_STRING *h = X509_digest_sig(x.get(), &used, &fallback);
        ASSERT_NE(h, nullptr) << kvrl_test::oldest_error().lib << " " << kvrl_test::oldest_error().reason;
        ASSERT_NE(used, nullptr);
        EXPECT_TRUE(EVP_MD_is_a(used, r.md_name)) << EVP_MD_get0_name(used);
        EXPECT_EQ(r.fallback, fallback);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
        // The expected value is computed apart from the certificate code: the reported digest is
        // run over the fixture's bytes as read.
        ASSERT_EQ(1, EVP_DigestInit_ex(ctx.get(), used, nullptr));
        ASSERT_EQ(1, EVP_DigestUpdate(ctx.get(), der.data(), der.size()));
        if (EVP_MD_xof(used)) {
            // An extendable-output function has no fixed length of its own, so one must be named;
            // 64 bytes is what the returned digest has to match for SHAKE-256.
            n = 64;
            ASSERT_EQ(1, EVP_DigestFinalXOF(ctx.get(), md, n));
        } else {
            ASSERT_EQ(1, EVP_DigestFinal_ex(ctx.get(), md, &n));
        }
        EXPECT_EQ(to_hex(md, n), to_hex(h->data, static_cast<size_t>(h->length)));
        // Both the octet string and the digest were handed to the caller, so each is freed here,
        // after the last use of used.
        ASN1_OCTET_STRING_free(h);
        EVP_MD_free(used);
        unsigned int len = 0;
        ASSERT_EQ(1, X509_digest(x.get(), EVP_sha1(), md, &len));
        unsigned char expect[EVP_MAX_MD_SIZE];
        ASSERT_EQ(1, EVP_Digest(der.data(), der.size(), expect, &n, EVP_sha1(), nullptr));
        EXPECT_EQ(to_hex(expect, 20), to_hex(md, len));
        // Purpose -1 checks no particular use; the call makes the library work through the
        // extensions and fill its cached values. The SHA-1 is then asked for again and must be the
        // same as before.
        X509_check_purpose(x.get(), -1, 0);
        ASSERT_EQ(1, X509_digest(x.get(), EVP_sha1(), md, &len));
        EXPECT_EQ(to_hex(expect, 20), to_hex(md, len));
    }
    Cert x = decode(read_fixture("leaf_p256"));
    const Bytes der = read_fixture("leaf_p256");
    unsigned char md[EVP_MAX_MD_SIZE], expect[EVP_MAX_MD_SIZE];
    unsigned int n = 0, m = 0;
    const unsigned char *bits = nullptr;
    int bits_len = 0;
    // Only the bits of the key are fetched, without the algorithm identifier around them. They
    // point into x and are not freed.
    ASSERT_EQ(1, X509_PUBKEY_get0_components(nullptr, &bits, &bits_len, nullptr, X509_get0_key(x.get())));
    ASSERT_EQ(1, X509_pubkey_digest(x.get(), EVP_sha256(), md, &n));
    ASSERT_EQ(1, EVP_Digest(bits, static_cast<size_t>(bits_len), expect, &m, EVP_sha256(), nullptr));
    EXPECT_EQ(to_hex(expect, m), to_hex(md, n));
}

// A digest other than the cached SHA-1 is fetched under the certificate's
// own property query: one no provider answers makes it fail.
TEST_F(X509Sign, DigestUsesTheCertificatesQuery) {
    const Bytes der = read_fixture("leaf_rsa");
    // The property query is fixed when the object is created, which is why decode, which lets
    // d2i_X509 create it, cannot be used here.
    X509 *raw = X509_new_ex(nullptr, "provider=nosuch");
    ASSERT_NE(raw, nullptr);
    const unsigned char *p = der.data();
    // Decoding into the existing object must return that same object; a new one would not carry
    // the query.
    ASSERT_EQ(raw, d2i_X509(&raw, &p, static_cast<long>(der.size())));
    Cert bound(raw);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EXPECT_EQ(0, X509_digest(bound.get(), EVP_sha256(), md, &n));
    ERR_clear_all();
    // The counterpart: the same bytes and digest without the query succeed, so the failure above
    // comes from the query and not from the certificate.
    Cert plain = decode(der);
    ASSERT_EQ(1, X509_digest(plain.get(), EVP_sha256(), md, &n));
    EXPECT_EQ(32u, n);
}

}  // namespace
