// The RSA, DSA, EC and DH records as PEM by type, and as DER through
// streams, both ways with GnuTLS's certtool and Botan's command line: each
// kind's records are made by the peers in the test (keys, public keys,
// parameters), read with our typed reader and compared with the public
// key or parameters the peer states for them; then written with our
// writer (the private keys also encrypted) and read by a peer, whose
// rewrite we read back and compare whole.  Where a peer writes no block of
// a kind's own ("RSA PUBLIC KEY", "DSA PARAMETERS", "EC PARAMETERS" by
// name), the block is cut from the SubjectPublicKeyInfo it writes (the key
// bits, or the algorithm's parameters), and ours goes back the same way.
// A missing peer fails.
#include "test/crypto/x509/peer_support.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/x509.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvrl_test::Bytes;
using kvrl_test::from_base64;
using kvrl_test::pem_of;

constexpr char kPass[] = "kovrel-legacy";

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kovrel-pem-legacy-XXXXXX";
        path = mkdtemp(t) != nullptr ? t : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::system(("rm -rf " + path).c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string at(const char *name) const { return path + "/" + name; }
    // The command run in the directory; its output is kept for the failure message.
    bool run(const std::string &cmd, std::string *out) const {
        const kvrl_test::Ran r = kvrl_test::run("cd " + path + " && { " + cmd + "; }");
        *out = r.out;
        return r.status == 0;
    }
};

Bytes slurp(const std::string &file) {
    std::FILE *f = std::fopen(file.c_str(), "rb");
    Bytes b;
    if (f != nullptr) {
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            b.push_back(static_cast<uint8_t>(c));
        }
        std::fclose(f);
    }
    return b;
}

void spill(const std::string &file, const Bytes &b) {
    std::FILE *f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(b.size(), std::fwrite(b.data(), 1, b.size(), f));
    std::fclose(f);
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// ---- DER framing of a SubjectPublicKeyInfo --------------------------------

// The element at *pos (tag, header and contents), *pos moved past it;
// empty when it does not fit.
Bytes element(const Bytes &d, size_t *pos, size_t *content = nullptr) {
    size_t i = *pos;
    if (i + 2 > d.size()) {
        return {};
    }
    size_t len = d[i + 1];
    size_t hdr = 2;
    if (len & 0x80) {
        const size_t n = len & 0x7f;
        len = 0;
        for (size_t k = 0; k < n && i + 2 + k < d.size(); k++) {
            len = len << 8 | d[i + 2 + k];
        }
        hdr += n;
    }
    if (i + hdr + len > d.size()) {
        return {};
    }
    if (content != nullptr) {
        *content = i + hdr;
    }
    *pos = i + hdr + len;
    return Bytes(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + hdr + len));
}

// SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }: the parameters,
// or the bit string's bytes after its unused-bits octet.
Bytes spki_part(const Bytes &spki, bool key_bits) {
    size_t pos = 0, inner = 0;
    if (element(spki, &pos, &inner).empty()) {
        return {};
    }
    size_t alg_in = 0, after_alg = inner;
    if (element(spki, &after_alg, &alg_in).empty()) {
        return {};
    }
    if (key_bits) {
        size_t bits = 0, p = after_alg;
        const Bytes b = element(spki, &p, &bits);
        return b.empty() ? Bytes{}
                         : Bytes(spki.begin() + static_cast<long>(bits + 1), spki.begin() + static_cast<long>(p));
    }
    size_t p = alg_in;
    element(spki, &p);  // the OID
    return element(spki, &p);
}

// An RSAPublicKey inside an rsaEncryption SubjectPublicKeyInfo.
Bytes rsa_spki(const Bytes &rsa_public_key) {
    const auto framed = [](uint8_t tag, const Bytes &body) {
        Bytes out{tag};
        if (body.size() < 128) {
            out.push_back(static_cast<uint8_t>(body.size()));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(body.size() >> 8));
            out.push_back(static_cast<uint8_t>(body.size()));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const Bytes alg = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
    Bytes bits{0x00};
    bits.insert(bits.end(), rsa_public_key.begin(), rsa_public_key.end());
    Bytes body = alg;
    const Bytes bs = framed(0x03, bits);
    body.insert(body.end(), bs.begin(), bs.end());
    return framed(0x30, body);
}

// The body of the first PEM block in the text.
Bytes pem_body(const std::string &t) {
    const size_t begin = t.find("-----BEGIN ");
    const size_t start = t.find('\n', begin);
    const size_t end = t.find("-----END ", start);
    if (begin == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return {};
    }
    return from_base64(t.substr(start, end - start));
}

// ---- The record kinds -------------------------------------------------------

template <class T>
Bytes der(const T *x, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = x == nullptr ? -1 : i2d(x, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KOVREL_free(out);
    return b;
}

// One kind's calls, on its record as void *.
struct Codec {
    void *(*read_pem)(BIO *, void *pass);         // our typed reader (pass: the callback argument)
    int (*write_pem)(BIO *, const void *);        // our typed writer, unencrypted
    int (*write_encrypted)(BIO *, const void *);  // with AES-256-CBC and kPass; null for a public record
    void *(*read_back)(BIO *);                    // the reader of what the peer writes back
    Bytes (*stated)(const void *);                // what the peer states for a record: its SPKI or parameters
    Bytes (*whole)(const void *);                 // the whole record, compared after the peer's rewrite
    void (*release)(void *);
    void *(*read_der)(BIO *, void **cell);  // the typed DER stream calls; null where there are none
    int (*write_der)(BIO *, const void *);
};

template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *)>
void *pem_reader(BIO *b, void *pass) {
    return Read(b, nullptr, nullptr, pass);
}
template <class T, int (*Write)(BIO *, const T *)>
int pem_writer(BIO *b, const void *x) {
    return Write(b, static_cast<const T *>(x));
}
template <class T,
          int (*Write)(BIO *, const T *, const EVP_CIPHER *, const unsigned char *, int, pem_password_cb *, void *)>
int pem_private_writer(BIO *b, const void *x) {
    return Write(b, static_cast<const T *>(x), nullptr, nullptr, 0, nullptr, nullptr);
}
template <class T,
          int (*Write)(BIO *, const T *, const EVP_CIPHER *, const unsigned char *, int, pem_password_cb *, void *)>
int pem_encrypted_writer(BIO *b, const void *x) {
    return Write(b, static_cast<const T *>(x), EVP_aes_256_cbc(), reinterpret_cast<const unsigned char *>(kPass),
                 static_cast<int>(std::strlen(kPass)), nullptr, nullptr);
}
template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *)>
void *back_reader(BIO *b) {
    return Read(b, nullptr, nullptr, nullptr);
}
template <class T, int (*I2d)(const T *, unsigned char **)>
Bytes encoded(const void *x) {
    return der(static_cast<const T *>(x), I2d);
}
template <class T, void (*Release)(T *)>
void releaser(void *x) {
    Release(static_cast<T *>(x));
}
template <class T, T *(*D2i)(BIO *, T **)>
void *der_reader(BIO *b, void **cell) {
    return D2i(b, reinterpret_cast<T **>(cell));
}
template <class T, int (*I2d)(BIO *, const T *)>
int der_writer(BIO *b, const void *x) {
    return I2d(b, static_cast<const T *>(x));
}

// The group of the EC key in a "PUBLIC KEY" block (Botan's key made over
// our parameters).
void *ec_group_of_pubkey(BIO *b) {
    EC_KEY *key = PEM_read_bio_EC_PUBKEY(b, nullptr, nullptr, nullptr);
    EC_GROUP *g = key != nullptr ? EC_GROUP_duplicate(EC_KEY_get0_curve_group(key)) : nullptr;
    EC_KEY_release(key);
    return g;
}

// The DH key of an X9.42 "PUBLIC KEY" block (Botan's key made over our
// parameters).
void *dh_of_pubkey(BIO *b) {
    EVP_PKEY *key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    DH *dh = key != nullptr ? EVP_PKEY_get1_DH_inner(key) : nullptr;
    EVP_PKEY_release(key);
    return dh;
}

// PKCS #3 parameters, or X9.42 ones when there is a subgroup order: what
// the peer's block held.
Bytes dh_stated(const void *x) {
    const DH *dh = static_cast<const DH *>(x);
    return DH_get0_subgroup_order(dh) != nullptr ? der(dh, i2d_DH_x942_params) : der(dh, i2d_DH_domain_params);
}

// How a peer's output becomes the block we read.
enum class Cut {
    None,        // peer.pem is the block; fp.der what the peer states (the block's body when it writes none)
    KeyBits,     // fp.der is an SPKI: the block is its key bits under the kind's label
    Parameters,  // fp.der is an SPKI: the block is its algorithm's parameters under the kind's label
};

struct Make {
    std::string cmd;  // run in the directory: writes peer.pem and, mostly, fp.der
    Cut cut;
    const char *pass;  // the passphrase of an encrypted peer.pem, or null
    // The peer's DER of the record stands alone, for the stream calls.
    // certtool's DER of Botan's EC key does not: it keeps the ECPrivateKey
    // of Botan's PKCS#8, which names its curve only in the outer algorithm.
    bool stream = true;
};

struct Kind {
    const char *name;
    const char *label;  // of our writer's block
    std::vector<Make> makes;
    // Reads ours.pem (or, for Cut::KeyBits kinds, ours wrapped as an SPKI
    // "PUBLIC KEY" block) and writes back.pem; " --password <kPass>" is
    // added for an encrypted one.
    const char *reads;
    // The DER forms: peer.pem to peer.der, and ours.der (wrapped as for
    // reads) to back.pem.
    const char *der_make;
    const char *der_reads;
    Codec c;
};

#define CT_RSA "certtool --generate-privkey --key-type rsa --bits 2048 --outfile k.pem"
#define CT_DSA "certtool --generate-privkey --key-type dsa --bits 2048 --outfile k.pem"
#define CT_EC "certtool --generate-privkey --key-type ecdsa --curve secp256r1 --outfile k.pem"
#define CT_SPKI " && certtool --pubkey-info --load-privkey k.pem --outder --outfile fp.der"
#define CT_PUB " && certtool --pubkey-info --load-privkey k.pem --outfile peer.pem" CT_SPKI
#define BOTAN_SPKI " && botan pkcs8 --pub-out --der-out k.pem --output=fp.der"
#define BOTAN_PUB " && botan pkcs8 --pub-out k.pem --output=peer.pem" BOTAN_SPKI
#define CT_PRIVATE_READS "certtool -k --infile ours.pem --outfile back.pem"
#define CT_PUBLIC_READS "certtool --pubkey-info --infile ours.pem --outfile back.pem"
#define CT_PRIVATE_DER "certtool -k --infile peer.pem --outder --outfile peer.der"
#define CT_PRIVATE_DER_READS "certtool -k --inder --infile ours.der --outfile back.pem"
#define CT_PUBLIC_DER "certtool --pubkey-info --infile peer.pem --outder --outfile peer.der"
#define CT_PUBLIC_DER_READS "certtool --pubkey-info --inder --infile ours.der --outfile back.pem"

// A private key kind: Botan's PKCS#8 and encrypted PKCS#8 keys,
// certtool's traditional key.
std::vector<Make> private_makes(const char *certtool_key, const char *botan_algo, bool botan_stream = true) {
    const std::string key = std::string("botan keygen ") + botan_algo + " --output=k.pem";
    return {{key + " && cp k.pem peer.pem" BOTAN_SPKI, Cut::None, nullptr, botan_stream},
            {key + " && botan pkcs8 --pass-out=" + kPass + " k.pem --output=peer.pem" BOTAN_SPKI, Cut::None, kPass,
             botan_stream},
            {std::string(certtool_key) + " && cp k.pem peer.pem" CT_SPKI, Cut::None, nullptr}};
}

std::vector<Kind> kinds() {
    return {
        {"RSAPrivateKey", "RSA PRIVATE KEY", private_makes(CT_RSA, "--algo=RSA --params=2048"), CT_PRIVATE_READS,
         CT_PRIVATE_DER, CT_PRIVATE_DER_READS,
         Codec{pem_reader<RSA, PEM_read_bio_RSAPrivateKey>, pem_private_writer<RSA, PEM_write_bio_RSAPrivateKey>,
               pem_encrypted_writer<RSA, PEM_write_bio_RSAPrivateKey>, back_reader<RSA, PEM_read_bio_RSAPrivateKey>,
               encoded<RSA, i2d_RSA_PUBKEY>, encoded<RSA, i2d_RSA_private_key>, releaser<RSA, RSA_release>,
               der_reader<RSA, d2i_RSAPrivateKey_bio>, der_writer<RSA, i2d_RSAPrivateKey_bio>}},
        {"RSAPublicKey",
         "RSA PUBLIC KEY",
         {{"botan keygen --algo=RSA --params=2048 --output=k.pem" BOTAN_SPKI, Cut::KeyBits, nullptr},
          {CT_RSA CT_SPKI, Cut::KeyBits, nullptr}},
         CT_PUBLIC_READS,
         nullptr,
         CT_PUBLIC_DER_READS,
         Codec{pem_reader<RSA, PEM_read_bio_RSAPublicKey>, pem_writer<RSA, PEM_write_bio_RSAPublicKey>, nullptr,
               back_reader<RSA, PEM_read_bio_RSA_PUBKEY>, encoded<RSA, i2d_RSA_PUBKEY>,
               encoded<RSA, i2d_RSA_public_key>, releaser<RSA, RSA_release>, der_reader<RSA, d2i_RSAPublicKey_bio>,
               der_writer<RSA, i2d_RSAPublicKey_bio>}},
        {"RSA_PUBKEY",
         "PUBLIC KEY",
         {{"botan keygen --algo=RSA --params=2048 --output=k.pem" BOTAN_PUB, Cut::None, nullptr},
          {CT_RSA CT_PUB, Cut::None, nullptr}},
         CT_PUBLIC_READS,
         CT_PUBLIC_DER,
         CT_PUBLIC_DER_READS,
         Codec{pem_reader<RSA, PEM_read_bio_RSA_PUBKEY>, pem_writer<RSA, PEM_write_bio_RSA_PUBKEY>, nullptr,
               back_reader<RSA, PEM_read_bio_RSA_PUBKEY>, encoded<RSA, i2d_RSA_PUBKEY>, encoded<RSA, i2d_RSA_PUBKEY>,
               releaser<RSA, RSA_release>, der_reader<RSA, d2i_RSA_PUBKEY_bio>, der_writer<RSA, i2d_RSA_PUBKEY_bio>}},
        {"DSAPrivateKey", "DSA PRIVATE KEY", private_makes(CT_DSA, "--algo=DSA --params=dsa/botan/2048"),
         CT_PRIVATE_READS, CT_PRIVATE_DER, CT_PRIVATE_DER_READS,
         Codec{pem_reader<DSA, PEM_read_bio_DSAPrivateKey>, pem_private_writer<DSA, PEM_write_bio_DSAPrivateKey>,
               pem_encrypted_writer<DSA, PEM_write_bio_DSAPrivateKey>, back_reader<DSA, PEM_read_bio_DSAPrivateKey>,
               encoded<DSA, i2d_DSA_PUBKEY>, encoded<DSA, i2d_DSA_private_key>, releaser<DSA, DSA_release>,
               der_reader<DSA, d2i_DSAPrivateKey_bio>, der_writer<DSA, i2d_DSAPrivateKey_bio>}},
        {"DSA_PUBKEY",
         "PUBLIC KEY",
         {{"botan keygen --algo=DSA --params=dsa/botan/2048 --output=k.pem" BOTAN_PUB, Cut::None, nullptr},
          {CT_DSA CT_PUB, Cut::None, nullptr}},
         CT_PUBLIC_READS,
         CT_PUBLIC_DER,
         CT_PUBLIC_DER_READS,
         Codec{pem_reader<DSA, PEM_read_bio_DSA_PUBKEY>, pem_writer<DSA, PEM_write_bio_DSA_PUBKEY>, nullptr,
               back_reader<DSA, PEM_read_bio_DSA_PUBKEY>, encoded<DSA, i2d_DSA_PUBKEY>, encoded<DSA, i2d_DSA_PUBKEY>,
               releaser<DSA, DSA_release>, der_reader<DSA, d2i_DSA_PUBKEY_bio>, der_writer<DSA, i2d_DSA_PUBKEY_bio>}},
        // Botan makes a DSA key over our parameters; its public key carries them back.
        {"DSAparams",
         "DSA PARAMETERS",
         {{"botan keygen --algo=DSA --params=dsa/botan/2048 --output=k.pem" BOTAN_SPKI, Cut::Parameters, nullptr},
          {CT_DSA CT_SPKI, Cut::Parameters, nullptr}},
         "botan keygen --algo=DSA --params=\"$(cat ours.pem)\" --output=k2.pem && botan pkcs8 --pub-out k2.pem "
         "--output=back.pem",
         nullptr,
         nullptr,
         Codec{pem_reader<DSA, PEM_read_bio_DSAparams>, pem_writer<DSA, PEM_write_bio_DSAparams>, nullptr,
               back_reader<DSA, PEM_read_bio_DSA_PUBKEY>, encoded<DSA, i2d_DSA_params>, encoded<DSA, i2d_DSA_params>,
               releaser<DSA, DSA_release>, nullptr, nullptr}},
        {"ECPrivateKey", "EC PRIVATE KEY", private_makes(CT_EC, "--algo=ECDSA --params=secp256r1", false),
         CT_PRIVATE_READS, CT_PRIVATE_DER, CT_PRIVATE_DER_READS,
         Codec{pem_reader<EC_KEY, PEM_read_bio_ECPrivateKey>, pem_private_writer<EC_KEY, PEM_write_bio_ECPrivateKey>,
               pem_encrypted_writer<EC_KEY, PEM_write_bio_ECPrivateKey>, back_reader<EC_KEY, PEM_read_bio_ECPrivateKey>,
               encoded<EC_KEY, i2d_EC_PUBKEY>, encoded<EC_KEY, i2d_ECPrivateKey>, releaser<EC_KEY, EC_KEY_release>,
               der_reader<EC_KEY, d2i_ECPrivateKey_bio>, der_writer<EC_KEY, i2d_ECPrivateKey_bio>}},
        {"EC_PUBKEY",
         "PUBLIC KEY",
         {{"botan keygen --algo=ECDSA --params=secp384r1 --output=k.pem" BOTAN_PUB, Cut::None, nullptr},
          {CT_EC CT_PUB, Cut::None, nullptr}},
         CT_PUBLIC_READS,
         CT_PUBLIC_DER,
         CT_PUBLIC_DER_READS,
         Codec{pem_reader<EC_KEY, PEM_read_bio_EC_PUBKEY>, pem_writer<EC_KEY, PEM_write_bio_EC_PUBKEY>, nullptr,
               back_reader<EC_KEY, PEM_read_bio_EC_PUBKEY>, encoded<EC_KEY, i2d_EC_PUBKEY>,
               encoded<EC_KEY, i2d_EC_PUBKEY>, releaser<EC_KEY, EC_KEY_release>, der_reader<EC_KEY, d2i_EC_PUBKEY_bio>,
               der_writer<EC_KEY, i2d_EC_PUBKEY_bio>}},
        // A named curve from certtool's key; Botan's explicit form of P-256.
        {"ECPKParameters",
         "EC PARAMETERS",
         {{CT_EC CT_SPKI, Cut::Parameters, nullptr},
          {"botan ec_group_info --pem secp256r1 > peer.pem", Cut::None, nullptr}},
         "botan keygen --algo=ECDSA --params=\"$(cat ours.pem)\" --output=k2.pem && botan pkcs8 --pub-out k2.pem "
         "--output=back.pem",
         nullptr,
         nullptr,
         Codec{pem_reader<EC_GROUP, PEM_read_bio_ECPKParameters>, pem_writer<EC_GROUP, PEM_write_bio_ECPKParameters>,
               nullptr, ec_group_of_pubkey, encoded<EC_GROUP, i2d_ECPKParameters>,
               encoded<EC_GROUP, i2d_ECPKParameters>, releaser<EC_GROUP, EC_GROUP_release>, nullptr, nullptr}},
        // certtool's PKCS #3 parameters; Botan's X9.42 ones, which the
        // "DH PARAMETERS" reader takes too and the writer writes as PKCS #3.
        {"DHparams",
         "DH PARAMETERS",
         {{"certtool --generate-dh-params --bits 1024 --outfile peer.pem && certtool --dh-info --infile peer.pem "
           "--outder --outfile fp.der",
           Cut::None, nullptr},
          {"botan gen_dl_group --pbits=1024 --qbits=160 --output=peer.pem", Cut::None, nullptr}},
         "certtool --dh-info --infile ours.pem --outfile back.pem",
         nullptr,
         nullptr,
         Codec{pem_reader<DH, PEM_read_bio_DHparams>, pem_writer<DH, PEM_write_bio_DHparams>, nullptr,
               back_reader<DH, PEM_read_bio_DHparams>, dh_stated, encoded<DH, i2d_DH_domain_params>,
               releaser<DH, DH_release>, nullptr, nullptr}},
        // Botan makes a DH key over our X9.42 parameters.
        {"DHxparams",
         "X9.42 DH PARAMETERS",
         {{"botan gen_dl_group --pbits=1024 --qbits=160 --output=peer.pem", Cut::None, nullptr}},
         "botan keygen --algo=DH --params=\"$(cat ours.pem)\" --output=k2.pem && botan pkcs8 --pub-out k2.pem "
         "--output=back.pem",
         nullptr,
         nullptr,
         Codec{pem_reader<DH, PEM_read_bio_DHparams>, pem_writer<DH, PEM_write_bio_DHxparams>, nullptr, dh_of_pubkey,
               dh_stated, encoded<DH, i2d_DH_x942_params>, releaser<DH, DH_release>, nullptr, nullptr}},
    };
}

BIO *mem_of(const Bytes &b) { return BIO_new_mem_buf(b.data(), static_cast<int>(b.size())); }

Bytes mem_contents(BIO *b) {
    Bytes out;
    unsigned char buf[1024];
    int n;
    while ((n = BIO_read(b, buf, sizeof buf)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Our output as the peer is to read it: the record's block (or DER), or,
// for the RSAPublicKey kind, the same key framed as an SPKI.
Bytes for_peer(const Kind &k, const Bytes &ours, bool pem) {
    if (k.makes.front().cut != Cut::KeyBits) {
        return ours;
    }
    const Bytes spki = rsa_spki(pem ? pem_body(text(ours)) : ours);
    if (!pem) {
        return spki;
    }
    const std::string block = pem_of(spki, "PUBLIC KEY");
    return Bytes(block.begin(), block.end());
}

// What the peer wrote back, read with the kind's back reader and compared
// whole with the record.
void expect_peer_rewrite(const Kind &k, const TempDir &dir, const void *record) {
    const Bytes back = slurp(dir.at("back.pem"));
    BIO *b = mem_of(back);
    void *again = k.c.read_back(b);
    BIO_free(b);
    ASSERT_NE(again, nullptr) << text(back);
    EXPECT_EQ(k.c.whole(record), k.c.whole(again));
    k.c.release(again);
}

class PemLegacyKey : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PemLegacyKey, BothWaysWithCerttoolAndBotan) {
    ASSERT_TRUE(kvrl_test::have_certtool()) << "certtool (GnuTLS) is needed";
    ASSERT_TRUE(kvrl_test::have_botan()) << "Botan's command line is needed";
    const Kind k = kinds()[GetParam()];
    for (const Make &m : k.makes) {
        SCOPED_TRACE(m.cmd);
        TempDir dir;
        std::string out;
        ASSERT_TRUE(dir.run(m.cmd, &out)) << out;
        Bytes fp = slurp(dir.at("fp.der"));
        if (m.cut != Cut::None) {
            const Bytes cut = spki_part(fp, m.cut == Cut::KeyBits);
            ASSERT_FALSE(cut.empty());
            const std::string block = pem_of(cut, k.label);
            spill(dir.at("peer.pem"), Bytes(block.begin(), block.end()));
            spill(dir.at("peer.der"), cut);
            if (m.cut == Cut::Parameters) {
                fp = cut;
            }
        } else if (fp.empty()) {
            fp = pem_body(text(slurp(dir.at("peer.pem"))));
        }

        // The peer's block read with our reader is the key or parameters the peer states.
        const Bytes peer = slurp(dir.at("peer.pem"));
        BIO *in = mem_of(peer);
        void *record = k.c.read_pem(in, const_cast<char *>(m.pass));
        BIO_free(in);
        ASSERT_NE(record, nullptr) << text(peer);
        EXPECT_EQ(fp, k.c.stated(record));

        // Ours, plain and (for a private key) encrypted, read by the peer.
        for (const bool encrypt : {false, true}) {
            if (encrypt && k.c.write_encrypted == nullptr) {
                continue;
            }
            SCOPED_TRACE(encrypt ? "encrypted" : "plain");
            BIO *w = BIO_new(BIO_s_mem());
            ASSERT_EQ(1, encrypt ? k.c.write_encrypted(w, record) : k.c.write_pem(w, record));
            const Bytes ours = mem_contents(w);
            BIO_free(w);
            const std::string t = text(ours);
            EXPECT_EQ(0u, t.find(std::string("-----BEGIN ") + k.label + "-----\n")) << t;
            EXPECT_EQ(encrypt, t.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,") != std::string::npos) << t;
            spill(dir.at("ours.pem"), for_peer(k, ours, true));
            std::remove(dir.at("back.pem").c_str());
            ASSERT_TRUE(dir.run(std::string(k.reads) + (encrypt ? std::string(" --password ") + kPass : ""), &out))
                << out << t;
            expect_peer_rewrite(k, dir, record);
        }

        // The DER stream calls, the same ways.
        if (k.c.read_der != nullptr && m.stream) {
            SCOPED_TRACE("DER");
            if (k.der_make != nullptr) {
                const std::string pass = m.pass != nullptr ? std::string(" --password ") + m.pass : "";
                ASSERT_TRUE(dir.run(k.der_make + pass, &out)) << out;
            }
            const Bytes peer_der = slurp(dir.at("peer.der"));
            BIO *din = mem_of(peer_der);
            void *cell = nullptr;
            void *from_der = k.c.read_der(din, &cell);
            BIO_free(din);
            ASSERT_NE(from_der, nullptr);
            EXPECT_EQ(from_der, cell);
            EXPECT_EQ(k.c.whole(record), k.c.whole(from_der));
            BIO *dw = BIO_new(BIO_s_mem());
            ASSERT_EQ(1, k.c.write_der(dw, from_der));
            const Bytes ours_der = mem_contents(dw);
            BIO_free(dw);
            EXPECT_EQ(k.c.whole(record), ours_der) << "the stream writer writes the record's own DER";
            spill(dir.at("ours.der"), for_peer(k, ours_der, false));
            std::remove(dir.at("back.pem").c_str());
            ASSERT_TRUE(dir.run(k.der_reads, &out)) << out;
            expect_peer_rewrite(k, dir, record);
            k.c.release(from_der);
        }
        k.c.release(record);
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// ---- The caller's cell, the reader's name, refused records ----------------

class PemLegacyKeyCells : public kvrl_test::OpenerTest {
  protected:
    static Bytes vector(const char *name) { return kvrl_test::read_vector(std::string("decoder/") + name); }
    template <class T>
    static T *read(T *(*reader)(BIO *, T **, pem_password_cb *, void *), const Bytes &pem, T **cell) {
        BIO *b = mem_of(pem);
        T *r = reader(b, cell, nullptr, nullptr);
        BIO_free(b);
        return r;
    }
};

// A key of another type gives null and leaves the caller's key, and its
// count, as they were; a key read into a cell replaces the one there and
// drops the cell's reference on it.
TEST_F(PemLegacyKeyCells, CellIsReplacedOnlyByAKeyOfItsType) {
    const Bytes rsa_pem = vector("certtool_rsa_ts.pem");
    RSA *cell = read(PEM_read_bio_RSAPrivateKey, rsa_pem, static_cast<RSA **>(nullptr));
    ASSERT_NE(cell, nullptr);
    RSA *const first = cell;
    EXPECT_EQ(1, first->references.load());

    ERR_clear_all();
    EXPECT_EQ(nullptr, read(PEM_read_bio_RSAPrivateKey, vector("certtool_p256_ts.pem"), &cell));
    EXPECT_EQ(first, cell);
    EXPECT_EQ(1, first->references.load());
    EXPECT_EQ(ERR_LIB_EVP, kvrl_test::oldest_error().lib);
    EXPECT_EQ(EVP_R_EXPECTING_AN_RSA_KEY, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    ASSERT_EQ(1, RSA_add_ref(first));  // kept here, to see the cell's reference go
    RSA *second = read(PEM_read_bio_RSAPrivateKey, rsa_pem, &cell);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second, cell);
    EXPECT_EQ(1, first->references.load());
    EXPECT_EQ(1, second->references.load());
    RSA_release(first);

    // The same through the DER stream reader, over the cell as d2i does.
    BIO *w = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, i2d_RSAPrivateKey_bio(w, second));
    RSA *third = d2i_RSAPrivateKey_bio(w, &cell);
    BIO_free(w);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third, cell);
    EXPECT_EQ(der(second, i2d_RSA_private_key), der(third, i2d_RSA_private_key));
    RSA_release(cell);

    // EC and DSA the same way: the wrong type refused, no key made.
    EC_KEY *ec = nullptr;
    EXPECT_EQ(nullptr, read(PEM_read_bio_ECPrivateKey, rsa_pem, &ec));
    EXPECT_EQ(nullptr, ec);
    EXPECT_EQ(EVP_R_EXPECTING_AN_EC_KEY, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    DSA *dsa = nullptr;
    EXPECT_EQ(nullptr, read(PEM_read_bio_DSAPrivateKey, vector("certtool_p256_ts.pem"), &dsa));
    EXPECT_EQ(nullptr, dsa);
    EXPECT_EQ(EVP_R_EXPECTING_A_DSA_KEY, kvrl_test::oldest_error().reason);
    ERR_clear_all();
}

// Bytes that do not decode are "ASN1 lib" under the reader's own name; a
// block of another label is "no start line"; SPKI readers refuse another
// key type.
TEST_F(PemLegacyKeyCells, RefusalsNameTheReader) {
    struct Case {
        const char *reader;
        const char *label;
        bool (*read)(BIO *);
    };
    const Case cases[] = {
        {"PEM_read_bio_RSAPublicKey", "RSA PUBLIC KEY",
         [](BIO *b) { return PEM_read_bio_RSAPublicKey(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_RSA_PUBKEY", "PUBLIC KEY",
         [](BIO *b) { return PEM_read_bio_RSA_PUBKEY(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_DSA_PUBKEY", "PUBLIC KEY",
         [](BIO *b) { return PEM_read_bio_DSA_PUBKEY(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_DSAparams", "DSA PARAMETERS",
         [](BIO *b) { return PEM_read_bio_DSAparams(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_EC_PUBKEY", "PUBLIC KEY",
         [](BIO *b) { return PEM_read_bio_EC_PUBKEY(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_ECPKParameters", "EC PARAMETERS",
         [](BIO *b) { return PEM_read_bio_ECPKParameters(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_DHparams", "DH PARAMETERS",
         [](BIO *b) { return PEM_read_bio_DHparams(b, nullptr, nullptr, nullptr) != nullptr; }},
        {"PEM_read_bio_DHparams", "X9.42 DH PARAMETERS",
         [](BIO *b) { return PEM_read_bio_DHparams(b, nullptr, nullptr, nullptr) != nullptr; }},
    };
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};  // SEQUENCE { INTEGER 5 }
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.reader) + " " + c.label);
        ERR_clear_all();
        const std::string block = pem_of(junk, c.label);
        BIO *b = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
        EXPECT_FALSE(c.read(b));
        BIO_free(b);
        const char *func = nullptr;
        const uint32_t newest = ERR_peek_newest_func(&func);
        EXPECT_EQ(ERR_LIB_PEM, ERR_CODE_LIB(newest));
        EXPECT_EQ(kvrl_test::common(ERR_R_ASN1_LIB), ERR_CODE_REASON(newest) & 0xFFF);
        EXPECT_STREQ(c.reader, func);
    }
    ERR_clear_all();

    // An EC public key is no RSA or DSA one.
    const Bytes ec_spki = vector("certtool_p256_spki.pem");
    BIO *b = mem_of(ec_spki);
    EXPECT_EQ(nullptr, PEM_read_bio_RSA_PUBKEY(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    b = mem_of(ec_spki);
    EXPECT_EQ(nullptr, PEM_read_bio_DSA_PUBKEY(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    ERR_clear_all();
    // Only a parameters block of the reader's own kind is taken.
    const Bytes dh_params = vector("certtool_dh_params.pem");
    b = mem_of(dh_params);
    EXPECT_EQ(nullptr, PEM_read_bio_DSAparams(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    EXPECT_EQ(PEM_R_NO_START_LINE, ERR_CODE_REASON(ERR_peek_oldest_code()));
    ERR_clear_all();
}

// The writers refuse what they cannot write: no record, and X9.42
// parameters of a PKCS #3 group (no subgroup order), which still write as
// PKCS #3.
TEST_F(PemLegacyKeyCells, WritersRefuseWhatTheyCannotWrite) {
    const Bytes dh_params = vector("certtool_dh_params.pem");
    BIO *b = mem_of(dh_params);
    DH *dh = PEM_read_bio_DHparams(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    ASSERT_NE(dh, nullptr);
    ASSERT_EQ(nullptr, DH_get0_subgroup_order(dh));
    BIO *w = BIO_new(BIO_s_mem());
    EXPECT_EQ(0, PEM_write_bio_DHxparams(w, dh));
    EXPECT_EQ(0u, BIO_pending_bytes(w));
    EXPECT_EQ(1, PEM_write_bio_DHparams(w, dh));
    BIO_free(w);
    DH_release(dh);
    ERR_clear_all();

    w = BIO_new(BIO_s_mem());
    EXPECT_EQ(0, PEM_write_bio_RSAPrivateKey(w, nullptr, nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, PEM_write_bio_RSA_PUBKEY(w, nullptr));
    EXPECT_EQ(0, PEM_write_bio_ECPKParameters(w, nullptr));
    EXPECT_EQ(0, PEM_write_bio_DHparams(w, nullptr));
    EXPECT_EQ(0, i2d_RSAPrivateKey_bio(w, nullptr));
    EXPECT_EQ(0, i2d_EC_PUBKEY_bio(w, nullptr));
    EXPECT_EQ(0u, BIO_pending_bytes(w));
    BIO_free(w);
    ERR_clear_all();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PemLegacyKey, ::testing::Range<size_t>(0, kinds().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return std::string(kinds()[i.param].name); });

}  // namespace
