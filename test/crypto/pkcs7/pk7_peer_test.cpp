// PKCS#7 against independent implementations, both ways: GnuTLS's
// certtool (--p7-sign, --p7-detached-sign, --p7-verify, --p7-info,
// --p7-generate, --smime-to-p7) and NSS's cmsutil (-S, -E, -D).  A peer
// that is not installed fails the test.
#include "test/crypto/pkcs7/pk7_fixtures.h"

#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using namespace kvrl_test::pk7;

// A temporary directory for one test's files, removed afterwards.
class TempDir {
  public:
    // mkdtemp overwrites the X's in place, so the template has to be a writable array. The
    // returned pointer points into that array, and its text is copied into path_ before tmpl goes
    // out of scope.
    TempDir() {
        char tmpl[] = "/tmp/kovrel-pkcs7-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path_ = d != nullptr ? d : "";
    }
    ~TempDir() {
        // An empty path_ means no directory was made, so there is nothing to remove.
        if (!path_.empty()) {
            (void)std::system(("rm -rf " + path_).c_str());
        }
    }
    // Builds a path without touching the disk. The tests paste the result unquoted into shell
    // commands, so names must hold no spaces or shell characters.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        // The unnamed stream closes at the end of this statement, so the file is complete before a
        // later command reads it.
        std::ofstream(file(name), std::ios::binary) << bytes;
    }
    std::string read(const std::string &name) const {
        // A file that cannot be opened reads as an empty string, not as an error.
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

// Runs a shell command; its standard output and whether it exited 0.
struct Outcome {
    bool ok;
    std::string out;
};
// The shell's redirection binds to the last command of an && chain. A tool's own error text is
// dropped and never reaches Outcome::out.
Outcome run(const std::string &cmd) {
    std::string out;
    FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (f == nullptr) {
        return {false, out};
    }
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        // Appends by count, not as a C string, so zero bytes in a tool's output survive.
        out.append(buf, n);
    }
    // The pipe has been read to its end by now, so the child is not cut off while writing. pclose
    // gives the wait status, which is 0 only for a normal exit with code 0; a command the shell
    // cannot find exits with 127 and so counts as not ok.
    return {pclose(f) == 0, out};
}

// The shell looks the name up without starting the tool.
bool have(const char *tool) { return run(std::string("command -v ") + tool).ok; }

std::string vec(const std::string &name) { return kvrl_test::vector_path("pkcs7/" + name); }

// Gives an empty string when the message does not encode, as der_of does.
std::string der_text(const PKCS7 *p7) {
    const Bytes d = der_of(p7);
    return std::string(d.begin(), d.end());
}

P7 read_der(const std::string &bytes) { return from_der(Bytes(bytes.begin(), bytes.end())); }

// The lines end in bare line feeds, so a conversion to CRLF on either side would show in the exact
// comparisons below.
const std::string kText = "Interop content, line one.\nline two.\n";

class Pkcs7Certtool : public kvrl_test::OpenerTest {
  protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can take the tool
    // for granted.
    void SetUp() override { ASSERT_TRUE(have("certtool")) << "GnuTLS's certtool is needed"; }
    // googletest builds a new fixture object for each test, so no two tests share a directory.
    TempDir dir_;
};

// Ours, RSA-2048 and P-256, attached, detached and without attributes,
// verify with certtool and print with --p7-info.
TEST_F(Pkcs7Certtool, VerifiesAndPrintsOurSignedData) {
    dir_.write("data", kText);
    dir_.write("bad", kText + "x");
    for (const char *k : {"rsa", "p256"}) {
        for (const int flags : {0, PKCS7_DETACHED, PKCS7_NOATTR, PKCS7_DETACHED | PKCS7_NOATTR}) {
            SCOPED_TRACE(std::string(k) + " flags " + std::to_string(flags));
            Signer s = signer(k);
            P7 p = sign(s, kText, flags);
            ASSERT_NE(p, nullptr);
            dir_.write("sig.der", der_text(p.get()));
            const std::string base = "certtool --p7-verify --inder --infile " + dir_.file("sig.der") +
                                     " --load-ca-certificate " + vec("ca.pem");
            // An attached message carries its content, so only the two detached flag sets name the
            // data file.
            const std::string data = (flags & PKCS7_DETACHED) ? " --load-data " + dir_.file("data") : "";
            EXPECT_TRUE(run(base + data).ok);
            if (flags & PKCS7_DETACHED) {
                // The same command passed just above with the right data, so a failure here comes
                // from the one added byte.
                EXPECT_FALSE(run(base + " --load-data " + dir_.file("bad")).ok) << "a changed content fails there";
            }
            const Outcome info = run("certtool --p7-info --inder --infile " + dir_.file("sig.der"));
            EXPECT_TRUE(info.ok);
            EXPECT_NE(info.out.find("Signers:"), std::string::npos);
            EXPECT_NE(info.out.find("Kovrel PKCS7"), std::string::npos) << info.out;
        }
    }
}

// certtool's signatures, attached and detached, with and without its
// signing time and embedded certificate, verify here.
TEST_F(Pkcs7Certtool, ItsSignedDataVerifiesHere) {
    dir_.write("data", kText);
    for (const char *k : {"rsa", "p256"}) {
        for (const char *mode : {"--p7-sign", "--p7-detached-sign"}) {
            // Each non-empty option starts with a space because it is joined straight onto the
            // mode. With two keys and two modes this makes 2 x 2 x 4 = 16 messages.
            for (const char *extra : {"", " --p7-time", " --p7-include-cert", " --p7-time --p7-include-cert"}) {
                SCOPED_TRACE(std::string(k) + " " + mode + extra);
                // Every round writes the same p7.der. Stopping on failure keeps an earlier round's
                // file from being read as this one's.
                ASSERT_TRUE(run(std::string("certtool ") + mode + extra + " --outder --load-privkey " +
                                vec(std::string(k) + ".key") + " --load-certificate " + vec(std::string(k) + ".pem") +
                                " --infile " + dir_.file("data") + " --outfile " + dir_.file("p7.der"))
                                .ok);
                P7 p = read_der(dir_.read("p7.der"));
                ASSERT_NE(p, nullptr);
                Cert x = cert(k);
                // Half of the rounds embed no certificate, so the signer's is always handed over
                // separately. The stack only borrows it: x stays the owner and outlives the stack.
                KOVREL_SK *certs = KOVREL_sk_create();
                KOVREL_sk_append(certs, x.get());
                Store store = ca_store();
                Bio out = new_mem();
                const bool detached = std::string(mode) == "--p7-detached-sign";
                // Null stands for content embedded in the message; a detached signature needs its
                // content supplied.
                Bio content = detached ? mem_of(kText) : nullptr;
                EXPECT_EQ(PKCS7_verify(p.get(), certs, store.get(), content.get(), out.get(), PKCS7_BINARY), 1)
                    << ERR_reason_text(ERR_peek_oldest_code());
                EXPECT_EQ(mem_text(out.get()), kText);
                if (detached) {
                    // The first verification has read content to its end, so the changed text gets
                    // a BIO of its own.
                    Bio changed = mem_of(kText + "!");
                    Bio out2 = new_mem();
                    EXPECT_EQ(PKCS7_verify(p.get(), certs, store.get(), changed.get(), out2.get(), PKCS7_BINARY), 0);
                }
                KOVREL_sk_release(certs);
                // The expected failure above leaves errors queued. Since the failure message
                // prints the oldest one, a leftover would be shown for a later round.
                ERR_clear_all();
            }
        }
    }
}

// Certificates-only messages both ways, and our opaque S/MIME in both
// MIME-type families, converted by certtool, verifies there.
TEST_F(Pkcs7Certtool, CertificatesOnlyAndSmimeBothWays) {
    // Two PEM blocks in one file make certtool put both certificates in the message, hence the
    // count of 2 below.
    dir_.write("both.pem", file_text("rsa.pem") + file_text("ca.pem"));
    ASSERT_TRUE(run("certtool --p7-generate --outder --load-certificate " + dir_.file("both.pem") + " --outfile " +
                    dir_.file("gen.der"))
                    .ok);
    P7 gen = read_der(dir_.read("gen.der"));
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(KOVREL_sk_count(pkcs7_get0_certificates(gen.get())), 2);
    EXPECT_EQ(KOVREL_sk_count(PKCS7_get_signer_info(gen.get())), 0);

    Cert ca = cert("ca"), p256 = cert("p256");
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, p256.get());
    KOVREL_sk_append(certs, ca.get());
    Bio empty = mem_of("");
    // Without signer and key, the call makes a message that only carries the certificates.
    P7 ours(PKCS7_sign(nullptr, nullptr, certs, empty.get(), 0));
    KOVREL_sk_release(certs);
    ASSERT_NE(ours, nullptr);
    dir_.write("ours.der", der_text(ours.get()));
    const Outcome info = run("certtool --p7-info --inder --infile " + dir_.file("ours.der"));
    EXPECT_TRUE(info.ok);
    EXPECT_NE(info.out.find("Number of certificates: 2"), std::string::npos) << info.out;

    // certtool converts the opaque form (its --smime-to-p7 reads one
    // base64 body, not a multipart/signed message).
    for (const int flags : {0, PKCS7_NOOLDMIMETYPE}) {
        SCOPED_TRACE(flags);
        Signer rsa = signer("rsa");
        P7 p = sign(rsa, kText, flags);
        Bio out = new_mem();
        Bio data = mem_of(kText);
        // The flags are passed again because the MIME type is chosen when writing, not when
        // signing. The content comes from a fresh BIO, as sign used up its own.
        ASSERT_EQ(SMIME_write_PKCS7(out.get(), p.get(), data.get(), flags | PKCS7_BINARY), 1);
        dir_.write("smime", mem_text(out.get()));
        ASSERT_TRUE(
            run("certtool --smime-to-p7 --infile " + dir_.file("smime") + " --outfile " + dir_.file("p7.pem")).ok);
        // The converted file is PEM, so --inder is left out here.
        EXPECT_TRUE(
            run("certtool --p7-verify --infile " + dir_.file("p7.pem") + " --load-ca-certificate " + vec("ca.pem")).ok);
    }
}

// An NSS database with the CA trusted and the RSA signer's key (through a
// PKCS#12 file that certtool writes).
class Pkcs7Cmsutil : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(have("cmsutil") && have("certutil") && have("pk12util")) << "NSS's tools are needed";
        ASSERT_TRUE(have("certtool")) << "certtool writes the PKCS#12 file";
        // The sql: prefix selects NSS's SQLite database format; the rest is the directory, which
        // must exist before certutil -N fills it.
        db_ = "sql:" + dir_.file("db");
        // The empty password lets the later commands open the database without a prompt.
        ASSERT_TRUE(run("mkdir " + dir_.file("db") + " && certutil -N -d " + db_ + " --empty-password").ok);
        // The three trust fields stand for SSL, e-mail and object signing; C marks a trusted CA in
        // each.
        ASSERT_TRUE(run("certutil -A -d " + db_ + " -n ca -t C,C,C -i " + vec("ca.pem")).ok);
        // The name given here becomes the nickname that cmsutil's -N rsa and -r rsa look up, and
        // the password must match pk12util's -W.
        ASSERT_TRUE(run("certtool --to-p12 --load-privkey " + vec("rsa.key") + " --load-certificate " + vec("rsa.pem") +
                        " --p12-name rsa --password pw --outder --outfile " + dir_.file("rsa.p12"))
                        .ok);
        ASSERT_TRUE(run("pk12util -i " + dir_.file("rsa.p12") + " -d " + db_ + " -W pw").ok);
    }
    TempDir dir_;
    std::string db_;
};

// Our signed data (attached and detached) is a good signature for cmsutil.
TEST_F(Pkcs7Cmsutil, DecodesOurSignedDataAsGoodSignatures) {
    dir_.write("data", kText);
    for (const int flags : {0, PKCS7_DETACHED, PKCS7_NOATTR}) {
        SCOPED_TRACE(flags);
        Signer rsa = signer("rsa");
        P7 p = sign(rsa, kText, flags);
        dir_.write("sig.der", der_text(p.get()));
        const std::string content = (flags & PKCS7_DETACHED) ? " -c " + dir_.file("data") : "";
        // -n suppresses the content and -h 2 prints the message's details, among them the signer
        // status searched for below.
        const Outcome r = run("cmsutil -D -n -h 2 -d " + db_ + " -i " + dir_.file("sig.der") + content);
        EXPECT_TRUE(r.ok);
        EXPECT_NE(r.out.find("signer0.status=GoodSignature"), std::string::npos) << r.out;
    }
}

// cmsutil decrypts what we encrypt for the RSA recipient, with AES-256-CBC
// and DES-EDE3-CBC.
TEST_F(Pkcs7Cmsutil, DecryptsOurEnvelopedData) {
    Cert rsa = cert("rsa");
    for (const char *cipher : {"AES-256-CBC", "DES-EDE3-CBC"}) {
        SCOPED_TRACE(cipher);
        KOVREL_SK *recipients = KOVREL_sk_create();
        KOVREL_sk_append(recipients, rsa.get());
        Bio in = mem_of(kText);
        P7 p(PKCS7_encrypt_ex(recipients, in.get(), EVP_get_cipherbyname(cipher), PKCS7_BINARY, nullptr, nullptr));
        KOVREL_sk_release(recipients);
        ASSERT_NE(p, nullptr);
        dir_.write("env.der", der_text(p.get()));
        const Outcome r = run("cmsutil -D -d " + db_ + " -i " + dir_.file("env.der"));
        EXPECT_TRUE(r.ok);
        // cmsutil finds the private key in the database by itself and writes the plain content to
        // standard output, so the whole output must match.
        EXPECT_EQ(r.out, kText);
    }
}

// cmsutil's signed and enveloped messages verify and decrypt here.
TEST_F(Pkcs7Cmsutil, ItsMessagesVerifyAndDecryptHere) {
    dir_.write("data", kText);
    Signer rsa = signer("rsa");
    // -G adds a signing time, -P the S/MIME capabilities, and -T leaves the content out, which
    // makes the last form detached.
    for (const char *opts : {"-S -N rsa", "-S -N rsa -G -P", "-S -T -N rsa"}) {
        SCOPED_TRACE(opts);
        ASSERT_TRUE(run(std::string("cmsutil ") + opts + " -d " + db_ + " -i " + dir_.file("data") + " -o " +
                        dir_.file("s.der"))
                        .ok);
        P7 p = read_der(dir_.read("s.der"));
        ASSERT_NE(p, nullptr);
        Store store = ca_store();
        Bio out = new_mem();
        const bool detached = std::string(opts).find("-T") != std::string::npos;
        Bio content = detached ? mem_of(kText) : nullptr;
        // No certificates are passed, so the signer's has to come from the message itself.
        EXPECT_EQ(PKCS7_verify(p.get(), nullptr, store.get(), content.get(), out.get(), PKCS7_BINARY), 1)
            << ERR_reason_text(ERR_peek_oldest_code());
        EXPECT_EQ(mem_text(out.get()), kText);
        ERR_clear_all();
    }
    ASSERT_TRUE(run("cmsutil -E -r rsa -d " + db_ + " -i " + dir_.file("data") + " -o " + dir_.file("e.der")).ok);
    P7 env = read_der(dir_.read("e.der"));
    ASSERT_NE(env, nullptr);
    // The key alone must be enough, with or without the certificate. The cast gives both list
    // elements the same type, without which the loop does not compile. Both rounds decrypt the
    // same env, so decryption must leave it usable.
    for (X509 *with : {rsa.x.get(), static_cast<X509 *>(nullptr)}) {
        Bio out = new_mem();
        EXPECT_EQ(PKCS7_decrypt(env.get(), rsa.k.get(), with, out.get(), PKCS7_BINARY), 1)
            << ERR_reason_text(ERR_peek_oldest_code());
        EXPECT_EQ(mem_text(out.get()), kText);
    }
}

}  // namespace
