// The signed public key and challenge: signed here and checked by Botan's
// CLI, signed by Botan and checked here (RSA, ECDSA P-256, Ed25519 keys of
// certtool), the base64 text form both ways with its failures, a key that
// cannot be decoded, every strict prefix refused, and the text printer.
#include "test/crypto/x509/peer_support.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::der_of;
using kvrl_test::read_vector;
using Spki = kvrl::Owned<NETSCAPE_SPKI, NETSCAPE_SPKI_free>;
using Pkey = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;

struct KeyCase {
    const char *name;         // certtool_<name>_{pkcs8,spki}.der
    bool sha256;              // signed with SHA-256 (else the key's own scheme)
    const char *botan_flags;  // the same scheme for Botan's sign and verify
};
constexpr KeyCase kKeys[] = {
    {"rsa", true, " --emsa=EMSA3 "}, {"p256", true, " --der-format "}, {"ed25519", false, " --hash=Pure "}};

class SignedKeyAndChallenge : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }

    static Pkey private_key(const char *name) {
        const Bytes der = read_vector(std::string("spki_pkcs8/certtool_") + name + "_pkcs8.der");
        const unsigned char *p = der.data();
        return Pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    }

    // A structure holding the certtool key's SubjectPublicKeyInfo and the
    // challenge, unsigned.
    static Spki unsigned_spki(const char *name, const char *challenge) {
        Spki spki(NETSCAPE_SPKI_new());
        const Bytes der = read_vector(std::string("spki_pkcs8/certtool_") + name + "_spki.der");
        const unsigned char *p = der.data();
        X509_PUBKEY *pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(pub, nullptr);
        X509_PUBKEY_free(spki->spkac->pubkey);
        spki->spkac->pubkey = pub;
        EXPECT_EQ(ASN1_STRING_set1_text(spki->spkac->challenge, challenge), 1);
        return spki;
    }
};

TEST_F(SignedKeyAndChallenge, BothWaysWithBotan) {
    if (!kvrl_test::have_botan()) {
        FAIL() << "botan not installed";
    }
    for (const KeyCase &k : kKeys) {
        SCOPED_TRACE(k.name);
        Pkey key = private_key(k.name);
        ASSERT_NE(key, nullptr);
        Spki spki = unsigned_spki(k.name, "MozillaIsMyFriend");
        ASSERT_GT(NETSCAPE_SPKI_sign(spki.get(), key.get(), k.sha256 ? EVP_sha256() : nullptr), 0);
        EXPECT_EQ(NETSCAPE_SPKI_verify(spki.get(), key.get()), 1);

        // What we signed, Botan verifies.
        const Bytes body = der_of(spki->spkac, i2d_NETSCAPE_SPKAC);
        const Bytes spki_der = read_vector(std::string("spki_pkcs8/certtool_") + k.name + "_spki.der");
        const Bytes key_der = read_vector(std::string("spki_pkcs8/certtool_") + k.name + "_pkcs8.der");
        kvrl_test::TempFile msg(body), pub(kvrl_test::pem_of(spki_der, "PUBLIC KEY")),
            priv(kvrl_test::pem_of(key_der, "PRIVATE KEY"));
        const Bytes sig(spki->signature->data, spki->signature->data + spki->signature->length);
        kvrl_test::TempFile ours(kvrl_test::pem_of(sig, "X").substr(std::strlen("-----BEGIN X-----\n")));
        // Botan reads the signature as bare base64: drop the PEM end line.
        std::string b64 = ours.text();
        b64 = b64.substr(0, b64.find("-----END"));
        kvrl_test::TempFile ours_b64(b64);
        const std::string fmt = k.botan_flags;
        const kvrl_test::Ran v =
            kvrl_test::run("botan verify" + fmt + pub.path() + " " + msg.path() + " " + ours_b64.path());
        EXPECT_NE(v.out.find("Signature is valid"), std::string::npos) << v.out;

        // What Botan signs, we verify; a changed challenge fails.
        const kvrl_test::Ran s = kvrl_test::run("botan sign" + fmt + priv.path() + " " + msg.path());
        ASSERT_EQ(s.status, 0) << s.out;
        const Bytes theirs = kvrl_test::from_base64(s.out);
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(ASN1_BIT_STRING_set1(spki->signature, theirs.data(), theirs.size(), 0), 1);
        EXPECT_EQ(NETSCAPE_SPKI_verify(spki.get(), key.get()), 1);
        if (std::strcmp(k.name, "p256") != 0) {
            // PKCS #1 v1.5 and Ed25519 are deterministic: Botan's bytes are ours.
            EXPECT_EQ(theirs, sig);
        }
        ASSERT_EQ(ASN1_STRING_set1_text(spki->spkac->challenge, "MozillaIsMyFoe"), 1);
        EXPECT_EQ(NETSCAPE_SPKI_verify(spki.get(), key.get()), 0);
    }
}

TEST_F(SignedKeyAndChallenge, Base64TextRoundTrip) {
    Pkey key = private_key("p256");
    ASSERT_NE(key, nullptr);
    // The key set from the private key is certtool's SubjectPublicKeyInfo.
    Spki spki(NETSCAPE_SPKI_new());
    ASSERT_EQ(NETSCAPE_SPKI_set_pubkey(spki.get(), key.get()), 1);
    EXPECT_EQ(der_of(spki->spkac->pubkey, i2d_X509_PUBKEY), read_vector("spki_pkcs8/certtool_p256_spki.der"));
    ASSERT_EQ(ASN1_STRING_set1_text(spki->spkac->challenge, "challenge"), 1);
    ASSERT_GT(NETSCAPE_SPKI_sign(spki.get(), key.get(), EVP_sha256()), 0);
    const Bytes der = der_of(spki.get(), i2d_NETSCAPE_SPKI);
    char *text = NETSCAPE_SPKI_b64_encode(spki.get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strchr(text, '\n'), nullptr);
    EXPECT_EQ(std::strlen(text), (der.size() + 2) / 3 * 4);
    // Length 0 reads up to the NUL; an explicit length reads that much.
    for (const int len : {0, static_cast<int>(std::strlen(text))}) {
        Spki back(NETSCAPE_SPKI_b64_decode(text, len));
        ASSERT_NE(back, nullptr) << len;
        EXPECT_EQ(der_of(back.get(), i2d_NETSCAPE_SPKI), der);
        Pkey pub(NETSCAPE_SPKI_get_pubkey(back.get()));
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(NETSCAPE_SPKI_verify(back.get(), pub.get()), 1);
    }
    KOVREL_free(text);
}

TEST_F(SignedKeyAndChallenge, Base64Failures) {
    // A character outside the alphabet.
    EXPECT_EQ(NETSCAPE_SPKI_b64_decode("MIIB*AAA", 0), nullptr);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_X509);
    EXPECT_EQ(r.reason, X509_R_BASE64_DECODE_ERROR);
    ERR_clear_all();
    // Base64 of an INTEGER, no signed key and challenge: the DER error.
    EXPECT_EQ(NETSCAPE_SPKI_b64_decode("AgEB", 4), nullptr);
    EXPECT_EQ(kvrl_test::oldest_error().lib, ERR_LIB_ASN1);
}

TEST_F(SignedKeyAndChallenge, PrefixesAndUndecodableKey) {
    Pkey key = private_key("rsa");
    ASSERT_NE(key, nullptr);
    Spki spki = unsigned_spki("rsa", "x");
    ASSERT_GT(NETSCAPE_SPKI_sign(spki.get(), key.get(), EVP_sha256()), 0);
    const Bytes der = der_of(spki.get(), i2d_NETSCAPE_SPKI);
    for (size_t n = 0; n < der.size(); ++n) {
        const unsigned char *p = der.data();
        NETSCAPE_SPKI *cut = d2i_NETSCAPE_SPKI(nullptr, &p, static_cast<long>(n));
        ASSERT_EQ(cut, nullptr) << n;
    }
    ERR_clear_all();
    // An algorithm no decoder knows: the structure reads, its key does not.
    Spki odd(NETSCAPE_SPKI_new());
    auto *bits = static_cast<unsigned char *>(KOVREL_malloc(1));
    bits[0] = 0;
    ASSERT_EQ(
        X509_PUBKEY_set0_components(odd->spkac->pubkey, OBJ_txt2obj("1.3.6.1.4.1.99999.7", 1), -1, nullptr, bits, 1),
        1);
    ASSERT_EQ(X509_ALGOR_set0(&odd->sig_algor, OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr), 1);
    const Bytes odd_der = der_of(odd.get(), i2d_NETSCAPE_SPKI);
    const unsigned char *p = odd_der.data();
    Spki back(d2i_NETSCAPE_SPKI(nullptr, &p, static_cast<long>(odd_der.size())));
    ASSERT_NE(back, nullptr);
    ERR_clear_all();
    EXPECT_EQ(NETSCAPE_SPKI_get_pubkey(back.get()), nullptr);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.lib, ERR_LIB_EVP);
    EXPECT_EQ(r.reason, EVP_R_DECODE_ERROR);
}

TEST_F(SignedKeyAndChallenge, PrintsAsText) {
    Pkey key = private_key("ed25519");
    ASSERT_NE(key, nullptr);
    Spki spki = unsigned_spki("ed25519", "MozillaIsMyFriend");
    ASSERT_GT(NETSCAPE_SPKI_sign(spki.get(), key.get(), nullptr), 0);
    kvrl_test::BioSink out;
    EXPECT_EQ(NETSCAPE_SPKI_print(out.bio(), spki.get()), 1);
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("Netscape SPKI:\n  Public Key Algorithm: ED25519\n", 0), 0u) << text;
    EXPECT_NE(text.find("  Challenge String: MozillaIsMyFriend\n  Signature Algorithm: ED25519\n      "),
              std::string::npos)
        << text;
    // 64 signature bytes: lines of 24, 24 and 16 after the algorithm's line,
    // colon-separated.
    const size_t sig = text.find("ED25519\n      ", text.find("Signature Algorithm"));
    const std::string bytes = text.substr(sig + std::strlen("ED25519"));
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), ':'), 63);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 4);
    EXPECT_EQ(bytes.back(), '\n');
}

}  // namespace
