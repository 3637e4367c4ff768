// PKCS#12 against independent implementations, both ways: files of
// GnuTLS's certtool (--to-p12) and NSS's pk12util (-o) parse here with the
// key, certificate, CA certificates, friendly name and local key id the
// tools show; files made here are read by certtool --p12-info and listed
// and imported by pk12util.  A peer that is not installed fails the test.
#include "test/crypto/pkcs12/pkcs12_fixtures.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using namespace kvrl_test::p12;

// Owns one scratch directory for a test: made in the constructor, removed with its contents in the
// destructor. The tests write fixed names such as out.p12 into it and overwrite them row after
// row.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/kovrel-pkcs12-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "";
    }
    ~TempDir() {
        // An empty path_ means mkdtemp failed and there is nothing to remove.
        if (!path_.empty()) {
            (void)std::system(("rm -rf " + path_).c_str());
        }
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const Bytes &bytes) const {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // a peer tool started next opens the file.
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes read(const std::string &name) const {
        std::ifstream in(file(name), std::ios::binary);
        // A file that cannot be opened gives empty Bytes, not an error.
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

struct Outcome {
    bool ok;
    std::string out;
};
// Runs a shell command and collects stdout and stderr in one string, so a failed expectation can
// print the tool's own message. ok is true when the command exits with status 0.
Outcome run(const std::string &cmd) {
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (f == nullptr) {
        return {false, out};
    }
    char buf[4096];
    // Reads up to end of file before pclose waits for the child; a child with more output than the
    // pipe holds would otherwise stay blocked.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        out.append(buf, n);
    }
    return {pclose(f) == 0, out};
}

// Looks the tool up with the shell's command -v, which does not run it. Returns void because
// gtest's ASSERT macros leave the function with a plain return.
void need(const char *tool) {
    ASSERT_EQ(0, std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()))
        << tool << " is not installed (tools/install-deps.sh)";
}

// Writes bytes as upper-case pairs joined by colons, to be compared with certtool's "Key ID" text:
// 0A FF becomes "0A:FF", and n = 0 gives an empty string.
std::string hex_colon(const unsigned char *p, int n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            s += ':';
        }
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

// The text after "<label>: " on the first line that has it.
std::string field(const std::string &text, const std::string &label) {
    const size_t at = text.find(label + ": ");
    if (at == std::string::npos) {
        return {};
    }
    // The 2 skips the colon and the space. For "Friendly name: ours" at offset 0 the label has 13
    // characters, so the value starts at 15.
    const size_t from = at + label.size() + 2;
    // Without a newline find gives npos, the count stays larger than what is left, and substr
    // stops at the end of the text.
    return text.substr(from, text.find('\n', from) - from);
}

// What parsing a file gives: the key matches the leaf, the CA certificates
// come in file order.
void expect_parsed(const Bytes &der, const char *pass, const Chain &c, const std::vector<X509 *> &cas,
                   const std::string &name, const std::string &keyid_hex) {
    P12 p12 = from_der(der);
    ASSERT_NE(p12, nullptr);
    EVP_PKEY *k = nullptr;
    X509 *x = nullptr;
    CertList ca;
    ASSERT_EQ(1, PKCS12_parse(p12.get(), pass, &k, &x, &ca.sk))
        << ERR_CODE_LIB(ERR_peek_oldest_code()) << "/" << ERR_CODE_REASON(ERR_peek_oldest_code());
    // Key and Cert take ownership before the next ASSERT, which may return early, so both objects
    // are freed on that path too.
    Key kk(k);
    Cert xx(x);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
    EXPECT_EQ(1, X509_check_private_key(c.leaf.get(), k));
    ASSERT_EQ(static_cast<int>(cas.size()), ca.count());
    for (size_t i = 0; i < cas.size(); ++i) {
        EXPECT_EQ(cert_der(cas[i]), cert_der(ca.at(static_cast<int>(i))));
    }
    // The alias comes with a length, which bounds the copy. A missing alias reads as an empty
    // name.
    int len = 0;
    const unsigned char *alias = X509_get0_alias(x, &len);
    EXPECT_EQ(name, alias != nullptr ? std::string(reinterpret_cast<const char *>(alias), static_cast<size_t>(len))
                                     : std::string());
    // An empty keyid_hex skips this check; field() also returns an empty string when the label is
    // not found.
    if (!keyid_hex.empty()) {
        const unsigned char *id = X509_get0_keyid(x, &len);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(keyid_hex, hex_colon(id, len));
    }
}

// A null and an empty password are different PKCS#12 passwords: null hashes no bytes, "" hashes
// the two zero bytes of its terminator. certtool has an option for each; other text goes in single
// quotes for the shell.
std::string certtool_pass(const char *pass) {
    if (pass == nullptr) {
        return "--null-password";
    }
    if (*pass == '\0') {
        return "--empty-password";
    }
    return std::string("--password='") + pass + "'";
}

// The PKCS#12 PBE algorithms take RC2 and 3DES from the legacy provider.
class Pkcs12Peer : public kvrl_test::OpenerTest {
  protected:
    // As a member it is built before SetUp and outlives TearDown, so the providers are there for
    // the whole test body.
    kvrl_test::BuiltinProviders providers_;
    void SetUp() override {
        ASSERT_TRUE(providers_.ok());
        // The failure messages print the oldest queued error, so one left from earlier would be
        // reported in place of the real cause.
        ERR_clear_all();
    }
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(Pkcs12Peer, CerttoolFilesParse) {
    need("certtool");
    Chain c;
    TempDir t;
    const std::string chain = t.file("chain.pem");
    // The order matters: sub comes first in the file, and it is the CA certificate expected back
    // below.
    ASSERT_EQ(0,
              std::system(("cat " + fixture_path("sub.pem") + " " + fixture_path("root.pem") + " > " + chain).c_str()));
    const struct {
        const char *options;
        const char *pass;
    } rows[] = {
        {"", "pw"},
        {"--pkcs-cipher=aes-256", "pw"},
        {"--pkcs-cipher=3des-pkcs12", "pw"},
        {"--pkcs-cipher=rc2-40", "pw"},
        {"", ""},
        {"", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.options) + " " + certtool_pass(r.pass));
        const std::string out = t.file("out.p12");
        const Outcome made =
            run("certtool --to-p12 --load-privkey " + fixture_path("rsa.key") + " --load-certificate " +
                fixture_path("rsa.pem") + " --load-ca-certificate " + chain + " --p12-name='leaf name' " + r.options +
                " " + certtool_pass(r.pass) + " --outder --outfile " + out);
        ASSERT_TRUE(made.ok) << made.out;
        // certtool reads its own file back, and the key id it prints becomes the value expected
        // from PKCS12_parse.
        const Outcome info = run("certtool --p12-info --inder --infile " + out + " " + certtool_pass(r.pass));
        ASSERT_TRUE(info.ok) << info.out;
        ASSERT_EQ("leaf name", field(info.out, "Friendly name"));
        // certtool takes one CA certificate: the first of the file.
        expect_parsed(t.read("out.p12"), r.pass, c, {c.sub.get()}, "leaf name", field(info.out, "Key ID"));
        if (r.pass != nullptr && *r.pass == '\0') {
            // The other spelling of "no password" opens it too.
            expect_parsed(t.read("out.p12"), nullptr, c, {c.sub.get()}, "leaf name", "");
        }
    }
}

// Files made here, in several layouts, read by certtool and pk12util.
TEST_F(Pkcs12Peer, OurFilesReadByPeers) {
    need("certtool");
    need("pk12util");
    need("certutil");
    Chain c;
    TempDir t;
    // In these rows 0 leaves the choice to PKCS12_create, nid_key -1 stores the key unencrypted
    // and mac_iter -1 leaves out the MAC.
    const struct {
        const char *label;
        const char *pass;
        int nid_key, nid_cert, mac_iter;
        bool rekey;
        bool nss;  // pk12util reads it
    } rows[] = {
        {"defaults", "pw", 0, 0, 0, false, true},
        {"3des keys, rc2-40 certs", "pw", NID_PBE_SHA1_3DES, NID_PBE_SHA1_RC2_40, 0, false, true},
        {"plain key bag", "pw", -1, 0, 0, false, true},
        // Neither peer takes a file without MacData: certtool lists its bags
        // and then reports the missing MAC, pk12util refuses it.
        {"no mac", "pw", 0, 0, -1, false, false},
        // pk12util is given "" for both; its listing and import must
        // still find the key.
        {"empty password", "", 0, 0, 0, false, true},
        {"absent password", nullptr, 0, 0, 0, false, true},
        {"re-keyed", "pw", 0, 0, 0, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label);
        P12 p12(PKCS12_create(r.rekey ? "before" : r.pass, "ours", c.k.get(), c.leaf.get(), c.ca.sk, r.nid_key,
                              r.nid_cert, 0, r.mac_iter, 0));
        ASSERT_NE(p12, nullptr);
        // The file was made under "before". The peers are given r.pass alone, so they can read it
        // if PKCS12_newpass changed both the MAC and the encrypted parts.
        if (r.rekey) {
            ASSERT_EQ(1, PKCS12_newpass(p12.get(), "before", r.pass));
        }
        t.write("ours.p12", der_of(p12.get()));
        const Outcome info =
            run("certtool --p12-info --inder --infile " + t.file("ours.p12") + " " + certtool_pass(r.pass));
        if (r.mac_iter != -1) {
            EXPECT_TRUE(info.ok) << info.out;
        } else {
            EXPECT_NE(std::string::npos, info.out.find("verify_mac")) << info.out;
        }
        // This holds for the file without a MAC too, since certtool prints the bags before it
        // reports the error.
        EXPECT_EQ("ours", field(info.out, "Friendly name")) << info.out;
        EXPECT_NE(std::string::npos, info.out.find(r.nid_key == -1 ? "Type: PKCS #8 Key" : "PKCS #8 Encrypted key"))
            << info.out;
        unsigned char digest[20];
        unsigned int dlen = 0;
        // The local key id expected in the file is the SHA-1 digest of the leaf certificate: 20
        // bytes, printed as 59 characters with the colons.
        ASSERT_EQ(1, X509_digest(c.leaf.get(), EVP_sha1(), digest, &dlen));
        EXPECT_EQ(hex_colon(digest, 20), field(info.out, "Key ID")) << info.out;
        if (!r.nss) {
            continue;
        }
        // pk12util takes both the empty and the absent password as "".
        const std::string nss_pass = r.pass != nullptr ? r.pass : "";
        const Outcome listed = run("pk12util -l " + t.file("ours.p12") + " -W '" + nss_pass + "'");
        EXPECT_TRUE(listed.ok) << listed.out;
        // r is a reference into rows, so the difference is the row's index: the third row gets
        // db-2. With a new database per row, a key imported earlier cannot satisfy the search for
        // "ours".
        const std::string db = t.file(std::string("db-") + std::to_string(&r - rows));
        ASSERT_EQ(
            0, std::system(
                   ("mkdir -p " + db + " && certutil -N -d sql:" + db + " --empty-password >/dev/null 2>&1").c_str()));
        // -W gives the password of the file, -K that of the database, which was created empty.
        const Outcome imported =
            run("pk12util -i " + t.file("ours.p12") + " -d sql:" + db + " -W '" + nss_pass + "' -K ''");
        EXPECT_TRUE(imported.ok) << imported.out;
        // Lists the private keys in the database, to show that the key itself arrived under its
        // friendly name and not just that the import reported success.
        const Outcome keys = run("certutil -K -d sql:" + db);
        EXPECT_NE(std::string::npos, keys.out.find("ours")) << keys.out;
    }
}

// pk12util's exports, with its key cipher, certificate cipher and MAC
// choices, parse here.
TEST_F(Pkcs12Peer, Pk12utilFilesParse) {
    need("pk12util");
    need("certutil");
    Chain c;
    TempDir t;
    // The friendly name becomes the nickname in the NSS database, by which -n selects what to
    // export below.
    P12 p12(PKCS12_create("pw", "nsskey", c.k.get(), c.leaf.get(), c.ca.sk, 0, 0, 0, 0, 0));
    ASSERT_NE(p12, nullptr);
    t.write("in.p12", der_of(p12.get()));
    const std::string db = t.file("db");
    ASSERT_EQ(
        0,
        std::system(("mkdir -p " + db + " && certutil -N -d sql:" + db + " --empty-password >/dev/null 2>&1").c_str()));
    const Outcome imported = run("pk12util -i " + t.file("in.p12") + " -d sql:" + db + " -W pw -K ''");
    ASSERT_TRUE(imported.ok) << imported.out;
    // Each row is appended to the same export command; the first adds nothing and takes pk12util's
    // defaults. Names with spaces carry their own shell quotes.
    const char *rows[] = {
        "",
        "-c AES-256-CBC -C AES-128-CBC -M SHA-512",
        "-c 'PKCS #12 V2 PBE With SHA-1 And 3KEY Triple DES-CBC' -C 'PKCS #12 V2 PBE With SHA-1 And 40 Bit RC2 CBC'",
        "-C NONE -M SHA-1",
    };
    for (const char *opts : rows) {
        SCOPED_TRACE(opts);
        const Outcome out =
            run("pk12util -o " + t.file("out.p12") + " -n nsskey -d sql:" + db + " -W pw -K '' " + opts);
        ASSERT_TRUE(out.ok) << out.out;
        P12 back = from_der(t.read("out.p12"));
        ASSERT_NE(back, nullptr);
        EVP_PKEY *k = nullptr;
        X509 *x = nullptr;
        CertList ca;
        ASSERT_EQ(1, PKCS12_parse(back.get(), "pw", &k, &x, &ca.sk))
            << ERR_CODE_LIB(ERR_peek_oldest_code()) << "/" << ERR_CODE_REASON(ERR_peek_oldest_code());
        Key kk(k);
        Cert xx(x);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(cert_der(c.leaf.get()), cert_der(x));
        EXPECT_EQ(1, X509_check_private_key(c.leaf.get(), k));
        // The chain passed to PKCS12_create came through import and export. The count is compared
        // here, not the order.
        EXPECT_EQ(2, ca.count());
        int len = 0;
        const unsigned char *alias = X509_get0_alias(x, &len);
        EXPECT_EQ("nsskey", alias != nullptr
                                ? std::string(reinterpret_cast<const char *>(alias), static_cast<size_t>(len))
                                : std::string());
    }
}

}  // namespace
