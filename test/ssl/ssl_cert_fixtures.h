// Certificates and keys for the TLS certificate tests, made by GnuTLS's
// certtool (a test peer) once per test program in a temporary directory:
// a root and an intermediate CA, leaves of every key kind in PEM, DER and
// pass-phrase-encrypted PKCS#8, and the leaves that verification must
// refuse (expired, client-only, revoked with a CRL, from a stranger CA, a
// 1024-bit RSA key).
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ssl_cert_test {

// The leaf key kinds, named as the files are.
inline const std::vector<std::string> &leaf_kinds() {
    static const std::vector<std::string> kinds = {"rsa", "p256", "p384", "ed25519", "ed448"};
    return kinds;
}

// The space in the pass phrase is why make() puts it in single quotes on the certtool command
// line. A value with a single quote in it would end that quoting early.
inline constexpr char kPassphrase[] = "kovrel pass";
inline constexpr char kHost[] = "server.example";

// Owns the temporary directory and everything in it. The constructor is private and get() holds
// the one instance, so the tests of a program share the directory, and a file that a test adds
// stays there until the program exits.
class Pki {
  public:
    // The generated set; a failed generation (certtool missing included)
    // fails the calling test.
    static const Pki &get() {
        // Generation runs on the first call only. A failure is therefore reported in the test that
        // came first, and later tests learn of it through ok() alone.
        static Pki pki;
        return pki;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // A file that cannot be opened reads as an empty string, with no failure recorded here.
    std::string text(const std::string &name) const {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::vector<unsigned char> bytes(const std::string &name) const {
        const std::string t = text(name);
        return std::vector<unsigned char>(t.begin(), t.end());
    }
    // Objects read from the generated files (one reference for the caller).
    X509 *cert(const std::string &name) const {
        // Null comes back both when the file cannot be opened and when it holds no readable
        // certificate, so a caller has to check before it uses the result.
        BIO *b = BIO_new_file(path(name).c_str(), "r");
        X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return x;
    }
    EVP_PKEY *key(const std::string &name) const {
        BIO *b = BIO_new_file(path(name).c_str(), "r");
        // No callback and no pass phrase are given, so the plain .key files are the ones to read
        // here, not the .enc.pem ones.
        EVP_PKEY *k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return k;
    }
    X509_CRL *crl(const std::string &name) const {
        BIO *b = BIO_new_file(path(name).c_str(), "r");
        X509_CRL *c = b != nullptr ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(b);
        return c;
    }
    ~Pki() {
        // dir_ stays empty until mkdtemp has succeeded, so without a directory no rm is run. A
        // generation that broke off halfway still has its directory removed.
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_ + "'";
            (void)std::system(cmd.c_str());
        }
    }

  private:
    Pki() { ok_ = make(); }

    // Changes into the directory first, so the file names in args are relative to it. The output
    // of certtool is discarded, which leaves the arguments in the failure message as the only hint
    // of which step went wrong.
    bool run(const std::string &args) const {
        const std::string cmd = "cd '" + dir_ + "' && certtool " + args + " >/dev/null 2>&1";
        const bool done = std::system(cmd.c_str()) == 0;
        if (!done) {
            ADD_FAILURE() << "certtool " << args;
        }
        return done;
    }
    bool write(const std::string &name, const std::string &content) const {
        std::ofstream f(path(name), std::ios::binary);
        f << content;
        return f.good();
    }
    // Writes a new private key of the given kind to out, a name relative to the directory.
    bool key_of(const std::string &kind, const std::string &out) const {
        std::string type;
        if (kind == "rsa") {
            type = "--key-type rsa --bits 2048";
        } else if (kind == "rsa1024") {
            type = "--key-type rsa --bits 1024";
        } else if (kind == "p256") {
            type = "--key-type ecdsa --curve secp256r1";
        } else if (kind == "p384") {
            type = "--key-type ecdsa --curve secp384r1";
        } else {
            // The remaining kinds are passed on under their own name: "ed25519" becomes
            // "--key-type ed25519". A new kind whose name certtool does not accept as a key type
            // needs a branch of its own above.
            type = "--key-type " + kind;
        }
        return run("--generate-privkey " + type + " --outfile " + out);
    }
    // ca is a base name without extension: "inter" makes certtool read inter.pem and inter.key, so
    // both must exist before the call. tmpl and out are full file names.
    bool signed_by(const std::string &key, const std::string &tmpl, const std::string &ca,
                   const std::string &out) const {
        return run("--generate-certificate --load-privkey " + key + " --load-ca-certificate " + ca +
                   ".pem --load-ca-privkey " + ca + ".key --template " + tmpl + " --outfile " + out);
    }

    // Builds the set in order of dependency: templates, CAs, leaves, then the special leaves and
    // the joined files. Each step is chained with &&, so after the first failure no later command
    // runs.
    bool make() {
        if (std::system("certtool --version >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "certtool (GnuTLS) is not installed: tools/install-deps.sh installs it";
            return false;
        }
        char tmpl[] = "/tmp/kovrel-sslcert-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        // mkdtemp has replaced the X's in tmpl in place. dir_ has to be set before the first
        // write() or run(), because both build their paths from it.
        dir_ = tmpl;
        // Shared by the three CAs. crl_signing_key is what entitles the intermediate to issue
        // inter.crl, and the absence of signing_key gives root.pem a key usage without digital
        // signature, which a loading test relies on.
        const std::string ca_tmpl = "ca\ncert_signing_key\ncrl_signing_key\nexpiration_days = 3650\n";
        const std::string server = "dns_name = \"server.example\"\ntls_www_server\nsigning_key\n";
        bool ok = write("root.tmpl", "cn = \"Kovrel Test Root\"\n" + ca_tmpl) &&
                  write("inter.tmpl", "cn = \"Kovrel Test Intermediate\"\n" + ca_tmpl) &&
                  write("stranger.tmpl", "cn = \"Kovrel Stranger Root\"\n" + ca_tmpl) &&
                  write("leaf.tmpl", "cn = \"server.example\"\n" + server + "expiration_days = 365\n") &&
                  write("expired.tmpl", "cn = \"server.example\"\n" + server +
                                            "activation_date = \"2001-01-01 00:00:00 UTC\"\n"
                                            "expiration_date = \"2002-01-01 00:00:00 UTC\"\n") &&
                  write("client.tmpl",
                        "cn = \"server.example\"\ndns_name = \"server.example\"\ntls_www_client\n"
                        "signing_key\nexpiration_days = 365\n") &&
                  write("crl.tmpl", "crl_next_update = 30\ncrl_number = 1\n");
        // The root must exist before the intermediate it signs. The stranger root is self-signed
        // and signs nothing in the main hierarchy, so a leaf from it has no path to root.pem.
        ok = ok && key_of("p256", "root.key") &&
             run("--generate-self-signed --load-privkey root.key --template root.tmpl --outfile root.pem") &&
             key_of("p256", "inter.key") && signed_by("inter.key", "inter.tmpl", "root", "inter.pem") &&
             key_of("p256", "stranger.key") &&
             run("--generate-self-signed --load-privkey stranger.key --template stranger.tmpl --outfile stranger.pem");
        // ok is tested first in each round, so the remaining kinds are skipped once a command has
        // failed.
        for (const std::string &k : leaf_kinds()) {
            ok = ok && key_of(k, k + ".key") && signed_by(k + ".key", "leaf.tmpl", "inter", k + ".pem") &&
                 run("--certificate-info --infile " + k + ".pem --outder --outfile " + k + ".der") &&
                 run("--key-info --infile " + k + ".key --outder --outfile " + k + ".key.der") &&
                 run("--to-p8 --load-privkey " + k + ".key --password '" + kPassphrase + "' --outfile " + k +
                     ".enc.pem");
        }
        // The expired, client, revoked and foreign leaves reuse p256.key from the loop above, so
        // this must come after it. All of them match that one key, and they differ from p256.pem
        // in their template, their issuer or their place on the CRL.
        ok = ok && key_of("rsa1024", "rsa1024.key") && signed_by("rsa1024.key", "leaf.tmpl", "inter", "rsa1024.pem") &&
             signed_by("p256.key", "expired.tmpl", "inter", "expired.pem") &&
             signed_by("p256.key", "client.tmpl", "inter", "client.pem") &&
             signed_by("p256.key", "leaf.tmpl", "inter", "revoked.pem") &&
             run("--generate-crl --load-ca-privkey inter.key --load-ca-certificate inter.pem --load-certificate "
                 "revoked.pem --template crl.tmpl --outfile inter.crl") &&
             signed_by("p256.key", "leaf.tmpl", "stranger", "foreign.pem");
        // These files join PEM texts made above, so they are written last. cas.pem holds root,
        // intermediate and root again: three certificates but two distinct subjects, which lets
        // the CA name tests see duplicates dropped.
        if (ok) {
            // A chain file: the leaf, then its issuer.
            ok = write("chain.pem", text("p256.pem") + text("inter.pem")) &&
                 write("cas.pem", text("root.pem") + text("inter.pem") + text("root.pem"));
        }
        return ok;
    }

    std::string dir_;
    bool ok_ = false;
};

// Digests and DER forms of certificates, for TLSA record data.
inline std::vector<unsigned char> sha256(const std::vector<unsigned char> &in) {
    std::vector<unsigned char> out(32);
    unsigned int n = 0;
    // EXPECT is used because a gtest ASSERT returns without a value and does not compile in a
    // function that returns a vector. After a failed digest the caller still gets 32 bytes, with
    // the failure recorded.
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr), 1);
    return out;
}

inline std::vector<unsigned char> sha512(const std::vector<unsigned char> &in) {
    std::vector<unsigned char> out(64);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha512(), nullptr), 1);
    return out;
}

// Encodes the public key of the certificate alone, as a SubjectPublicKeyInfo. The key is borrowed
// from x and is not released here.
inline std::vector<unsigned char> spki_of(X509 *x) {
    unsigned char *der = nullptr;
    // With der null on entry the encoder allocates the buffer itself, so it must be freed below. A
    // result of zero or less gives an empty vector.
    const int n = i2d_PUBKEY(X509_get0_pkey(x), &der);
    std::vector<unsigned char> v(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return v;
}

// Encodes the whole certificate, with the same buffer handling as spki_of().
inline std::vector<unsigned char> der_of(X509 *x) {
    unsigned char *der = nullptr;
    const int n = i2d_X509(x, &der);
    std::vector<unsigned char> v(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return v;
}

}  // namespace ssl_cert_test
