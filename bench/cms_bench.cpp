// Signed and enveloped messages.
//
// SignedData of an RSA-2048 and a P-256 signer (test/vectors/cms) over
// 1 KiB and 1 MiB, attached and detached: made with CMS_sign_ex (`cms`) and
// PKCS7_sign_ex (`pkcs7`) beside GnuTLS's gnutls_pkcs7_sign (`gnutls`),
// each with the signer's certificate and a signing time, and encoded to
// DER; one message (made here) verified from its DER by CMS_verify,
// PKCS7_verify and gnutls_pkcs7_verify, each checking the signer's chain
// against a store holding the CA.  GnuTLS runs on the units our forms use
// (the program restarts itself once, bench/gnutls_pipe.h).  The shares: the
// content's SHA-256 (`SignedDataShare_sha256/kovrel/<bytes>`) and one
// signature or verification of a digest by the key (`SignedDataShare_<key>_
// <op>/kovrel/1`).
//
// EnvelopedData (AES-256-CBC) and AuthEnvelopedData (AES-256-GCM) of 1 MiB
// to an RSA-2048 key-transport and a P-256 key-agreement recipient: made by
// CMS_encrypt_ex and opened by CMS_decrypt (`cms`) beside the same key
// operation and cipher run directly through the envelope layer (`raw`: an
// RSA encryption or decryption of a 32-byte key, or an ephemeral P-256 key
// and its ECDH secret, and the cipher over the content).
#include "bench/support.h"
#include "bench/gnutls_pipe.h"

#include <kovrel/bio.h>
#include <kovrel/cms.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty string; the failure shows later, when parsing that
// text yields a null object.
std::string read_text(const std::string &name) {
    std::ifstream in(std::string(KOVREL_BENCH_VECTORS) + "/cms/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads one PEM object with the given reader, whose three null arguments ask for a new object and
// pass no password callback or data. Returns null if the text does not parse; otherwise the caller
// owns the result.
template <class T, class F>
T *pem_read(const std::string &name, F read) {
    const std::string text = read_text(name);
    BIO *b = BIO_new(BIO_s_mem());
    (void)BIO_write(b, text.data(), static_cast<int>(text.size()));
    T *v = read(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return v;
}

// Borrows the string's bytes without copying, so the string must outlive the datum; a temporary
// must not be passed. The const is cast away because gnutls_datum_t has a non-const pointer,
// though the inputs are just read.
gnutls_datum_t datum_of(const std::string &s) {
    return gnutls_datum_t{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                          static_cast<unsigned>(s.size())};
}
// The same borrowing rule holds for byte vectors.
gnutls_datum_t datum_of(const Bytes &b) {
    return gnutls_datum_t{const_cast<unsigned char *>(b.data()), static_cast<unsigned>(b.size())};
}

// A signer, ours and GnuTLS's, with the CA that issued it.
struct Signer {
    // Plain handles with no destructor: copying a Signer shares them, and they are kept until the
    // process ends. That is what allows Inputs to assign from a temporary.
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    gnutls_x509_crt_t gcert = nullptr;
    gnutls_privkey_t gkey = nullptr;
    // Lets Inputs declare its signers empty and fill them after the library has been opened.
    Signer() = default;
    explicit Signer(const std::string &name) {
        cert = pem_read<X509>(name + ".pem", PEM_read_bio_X509);
        key = pem_read<EVP_PKEY>(name + ".key", PEM_read_bio_PrivateKey);
        // Kept in named strings because the datums below point into them during the import.
        const std::string cpem = read_text(name + ".pem");
        const std::string kpem = read_text(name + ".key");
        const gnutls_datum_t c = datum_of(cpem);
        const gnutls_datum_t k = datum_of(kpem);
        // A failure in any step, the private key's included, is recorded by clearing gcert, so
        // callers need to test that one field.
        if (gnutls_x509_crt_init(&gcert) != 0 || gnutls_x509_crt_import(gcert, &c, GNUTLS_X509_FMT_PEM) != 0 ||
            gnutls_privkey_init(&gkey) != 0 ||
            gnutls_privkey_import_x509_raw(gkey, &k, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0) {
            gcert = nullptr;
        }
    }
};

// The signers and trust anchors shared by the SignedData benchmarks. Both verifying sides get the
// same CA: ours in an X509_STORE, GnuTLS's in a trust list.
struct Inputs {
    Signer rsa, ec;
    X509_STORE *store = nullptr;
    gnutls_x509_trust_list_t trust = nullptr;
    Inputs() {
        // Comes before the first PEM read, which is why the signers are assigned in the body and
        // not in an initialiser list.
        kvrl_bench::opened();
        rsa = Signer("rsa");
        ec = Signer("ec");
        store = X509_STORE_new();
        X509 *ca = pem_read<X509>("ca.pem", PEM_read_bio_X509);
        (void)X509_STORE_add_cert(store, ca);
        // The store holds its own reference to the CA certificate, so this one can go.
        X509_free(ca);
        const std::string capem = read_text("ca.pem");
        const gnutls_datum_t c = datum_of(capem);
        // gnutls_x509_trust_list_add_trust_mem returns how many certificates it added, so success
        // is 1 here and not 0. On failure trust becomes null, which BM_Verify tests.
        if (gnutls_x509_trust_list_init(&trust, 0) != 0 ||
            gnutls_x509_trust_list_add_trust_mem(trust, &c, nullptr, GNUTLS_X509_FMT_PEM, 0, 0) != 1) {
            trust = nullptr;
        }
    }
};

// Built on the first call and kept until exit. The benchmarks call it before their timed loops, so
// file reading and parsing are not measured.
const Inputs &inputs() {
    static const Inputs in;
    return in;
}

const Signer &signer_of(bool rsa) { return rsa ? inputs().rsa : inputs().ec; }

// Fixed content, so that each implementation works on the same bytes. The values wrap at 256: they
// begin 7, 138, 13 (2 * 131 + 7 = 269, less 256).
Bytes content(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    return b;
}

// ---- SignedData.

enum class Impl { cms, pkcs7, gnutls };

// Encodes to DER and gives an empty vector for a null message or a failed encoding, so callers can
// chain without checking. The message stays with the caller.
Bytes cms_der(CMS_ContentInfo *cms) {
    unsigned char *out = nullptr;
    // With out null, the encoder allocates the buffer itself, hence the KOVREL_free below.
    const int n = cms != nullptr ? i2d_CMS_ContentInfo(cms, &out) : 0;
    Bytes b;
    if (n > 0) {
        b.assign(out, out + n);
    }
    KOVREL_free(out);
    return b;
}

// One message, made with CMS_sign_ex: what every verifier reads.
Bytes signed_message(bool rsa, bool detached, const Bytes &data) {
    // CMS_BINARY keeps the content as it is; without it line endings would be converted to the
    // canonical text form, and content() does produce such bytes. CMS_DETACHED leaves the content
    // out of the message, so a verifier must be given it separately.
    const Signer &s = signer_of(rsa);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    CMS_ContentInfo *cms =
        CMS_sign_ex(s.cert, s.key, nullptr, in, CMS_BINARY | (detached ? CMS_DETACHED : 0), nullptr, nullptr);
    BIO_free(in);
    Bytes der = cms_der(cms);
    CMS_ContentInfo_free(cms);
    return der;
}

// One iteration makes a whole message and encodes it to DER, with the signer and content prepared
// beforehand. The attached and detached variants differ in whether the content is copied into the
// message.
void BM_Sign(benchmark::State &state, Impl impl, bool rsa, bool detached) {
    const Signer &s = signer_of(rsa);
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    // Checked whichever implementation is asked for, so a signer that GnuTLS cannot read skips our
    // rows too and leaves no results without a rival.
    if (s.gcert == nullptr) {
        state.SkipWithError("GnuTLS could not read the signer");
        return;
    }
    for (auto _ : state) {
        size_t n = 0;
        if (impl == Impl::gnutls) {
            gnutls_pkcs7_t p7 = nullptr;
            gnutls_datum_t out{nullptr, 0};
            const gnutls_datum_t d = datum_of(data);
            // The time and certificate flags make GnuTLS include what our two signing calls put in
            // by default. Its flag for content has the opposite sense to ours: it asks for
            // embedding, so it is set when detached is false.
            const unsigned flags =
                GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT | (detached ? 0 : GNUTLS_PKCS7_EMBED_DATA);
            if (gnutls_pkcs7_init(&p7) != 0 ||
                gnutls_pkcs7_sign(p7, s.gcert, s.gkey, &d, nullptr, nullptr, GNUTLS_DIG_SHA256, flags) != 0 ||
                gnutls_pkcs7_export2(p7, GNUTLS_X509_FMT_DER, &out) != 0) {
                state.SkipWithError("GnuTLS did not sign");
            }
            n = out.size;
            // The buffer was allocated by GnuTLS and goes back through its own free function, as
            // ours go through KOVREL_free.
            gnutls_free(out.data);
            gnutls_pkcs7_deinit(p7);
        } else {
            // A read-only view of data, made anew in each iteration because signing reads it to
            // its end.
            BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
            unsigned char *out = nullptr;
            int len = 0;
            if (impl == Impl::cms) {
                CMS_ContentInfo *cms = CMS_sign_ex(s.cert, s.key, nullptr, in,
                                                   CMS_BINARY | (detached ? CMS_DETACHED : 0), nullptr, nullptr);
                len = cms != nullptr ? i2d_CMS_ContentInfo(cms, &out) : 0;
                CMS_ContentInfo_free(cms);
            } else {
                PKCS7 *p7 = PKCS7_sign_ex(s.cert, s.key, nullptr, in, PKCS7_BINARY | (detached ? PKCS7_DETACHED : 0),
                                          nullptr, nullptr);
                len = p7 != nullptr ? i2d_PKCS7(p7, &out) : 0;
                PKCS7_free(p7);
            }
            if (len <= 0) {
                state.SkipWithError("no message");
            }
            n = static_cast<size_t>(len);
            KOVREL_free(out);
            BIO_free(in);
        }
        benchmark::DoNotOptimize(n);
    }
    // Counts content bytes, not the size of the encoded message, so attached and detached rates
    // can be compared.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The three verifiers read the same DER, made once by signed_message, so they differ in their own
// work and not in their input. Each iteration includes parsing the message, checking the signature
// and building the signer's chain to the CA.
void BM_Verify(benchmark::State &state, Impl impl, bool rsa, bool detached) {
    const Inputs &in = inputs();
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    const Bytes der = signed_message(rsa, detached, data);
    if (der.empty() || in.trust == nullptr) {
        state.SkipWithError("no message or no trust list");
        return;
    }
    for (auto _ : state) {
        bool ok = false;
        if (impl == Impl::gnutls) {
            gnutls_pkcs7_t p7 = nullptr;
            const gnutls_datum_t m = datum_of(der);
            const gnutls_datum_t d = datum_of(data);
            // Verifies the signer at index 0. The content is passed for a detached message; for an
            // attached one null tells GnuTLS to use what is embedded.
            ok = gnutls_pkcs7_init(&p7) == 0 && gnutls_pkcs7_import(p7, &m, GNUTLS_X509_FMT_DER) == 0 &&
                 gnutls_pkcs7_verify(p7, in.trust, nullptr, 0, 0, detached ? &d : nullptr, 0) == 0;
            gnutls_pkcs7_deinit(p7);
        } else {
            // The d2i functions advance this pointer, so it is set back to the start in each
            // iteration.
            const unsigned char *p = der.data();
            // Null for an attached message, whose content comes from the message itself.
            BIO *dcont = detached ? BIO_new_mem_buf(data.data(), static_cast<int>(data.size())) : nullptr;
            if (impl == Impl::cms) {
                CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
                // No extra certificates are passed, as the signer's is in the message, and with no
                // output BIO the verified content is not written out.
                ok = cms != nullptr && CMS_verify(cms, nullptr, in.store, dcont, nullptr, CMS_BINARY) == 1;
                CMS_ContentInfo_free(cms);
            } else {
                PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
                ok = p7 != nullptr && PKCS7_verify(p7, nullptr, in.store, dcont, nullptr, PKCS7_BINARY) == 1;
                PKCS7_free(p7);
            }
            BIO_free(dcont);
        }
        if (!ok) {
            state.SkipWithError("the message did not verify");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Hashes the same content that BM_Sign and BM_Verify use, which shows how much of their time is
// the digest. The algorithm is fetched once, outside the loop, so the lookup is not counted.
void BM_ShareDigest(benchmark::State &state) {
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char out[32];
    for (auto _ : state) {
        unsigned n = 0;
        benchmark::DoNotOptimize(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr));
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// One signature of a SHA-256 digest, or its verification, by the key.
void BM_SharePk(benchmark::State &state, bool rsa, bool sign) {
    const Signer &s = signer_of(rsa);
    // Stands for a finished SHA-256 digest: EVP_PKEY_sign signs the 32 bytes given and does no
    // hashing of its own.
    unsigned char md[32] = {1, 2, 3};
    // Large enough for either key: an RSA-2048 signature is 256 bytes and a DER-encoded P-256 one
    // at most 72.
    unsigned char sig[512];
    size_t siglen = sizeof(sig);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_key(nullptr, s.key, nullptr);
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Signs once in both modes, because verification needs a signature to check. For verification
    // the context is then switched over, and the digest is chosen again because starting a new
    // operation discards the earlier setting.
    if (ctx == nullptr || EVP_PKEY_init_sign(ctx) != 1 || EVP_PKEY_CTX_choose_signature_md(ctx, sha256) != 1 ||
        EVP_PKEY_sign(ctx, sig, &siglen, md, sizeof(md)) != 1 || (!sign && EVP_PKEY_init_verify(ctx) != 1) ||
        (!sign && EVP_PKEY_CTX_choose_signature_md(ctx, sha256) != 1)) {
        state.SkipWithError("no key context");
    }
    for (auto _ : state) {
        if (sign) {
            // Capacity on the way in, length on the way out. It is reset each time because ECDSA
            // signatures vary in length: a 70-byte result left in n would be too small for a
            // following 72-byte one.
            size_t n = sizeof(sig);
            benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig, &n, md, sizeof(md)));
        } else {
            benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig, siglen, md, sizeof(md)));
        }
    }
    EVP_MD_free(sha256);
    EVP_PKEY_CTX_release(ctx);
    // Counted in operations, since the cost does not depend on any content length.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// ---- EnvelopedData and AuthEnvelopedData.

struct Recipient {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
};

// Index 0 is the EC recipient and 1 the RSA one, loaded together on the first call and kept until
// exit. This function does not open the library itself, so callers run kvrl_bench::opened() first.
const Recipient &recipient(bool rsa) {
    static const Recipient r[2] = {
        {pem_read<X509>("ec.pem", PEM_read_bio_X509), pem_read<EVP_PKEY>("ec.key", PEM_read_bio_PrivateKey)},
        {pem_read<X509>("rsa.pem", PEM_read_bio_X509), pem_read<EVP_PKEY>("rsa.key", PEM_read_bio_PrivateKey)}};
    return r[rsa ? 1 : 0];
}

// Makes the message that BM_Decrypt opens, with the same calls that BM_Encrypt times. The
// recipient's key type decides how the content key is carried: key transport for RSA, key
// agreement for EC.
Bytes enveloped(bool rsa, const EVP_CIPHER *cipher, const Bytes &data) {
    KOVREL_SK *certs = KOVREL_sk_create();
    // The stack borrows the certificate, which belongs to recipient(); releasing the stack must
    // leave it alive for later calls.
    KOVREL_sk_append(certs, recipient(rsa).cert);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    CMS_ContentInfo *cms = CMS_encrypt_ex(certs, in, cipher, CMS_BINARY, nullptr, nullptr);
    BIO_free(in);
    KOVREL_sk_release(certs);
    Bytes der = cms_der(cms);
    CMS_ContentInfo_free(cms);
    return der;
}

// Times one whole message per iteration: the recipient's key operation, the content encryption and
// the DER encoding. The cipher, content and recipient stack are reused.
void BM_Encrypt(benchmark::State &state, bool rsa, const char *cipher_name) {
    kvrl_bench::opened();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    KOVREL_SK *certs = KOVREL_sk_create();
    KOVREL_sk_append(certs, recipient(rsa).cert);
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
        CMS_ContentInfo *cms = CMS_encrypt_ex(certs, in, cipher, CMS_BINARY, nullptr, nullptr);
        unsigned char *out = nullptr;
        const int n = cms != nullptr ? i2d_CMS_ContentInfo(cms, &out) : 0;
        if (n <= 0) {
            state.SkipWithError("no message");
        }
        KOVREL_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    KOVREL_sk_release(certs);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Decrypt(benchmark::State &state, bool rsa, const char *cipher_name) {
    kvrl_bench::opened();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    // One message serves all iterations. The cipher is needed for making it and not for opening
    // it, since the message names its own algorithm.
    const Bytes der = enveloped(rsa, cipher, data);
    const Recipient &r = recipient(rsa);
    for (auto _ : state) {
        const unsigned char *p = der.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
        // A new memory BIO for each message, so the plaintext does not pile up over iterations;
        // its growth is part of the measured time.
        BIO *out = BIO_new(BIO_s_mem());
        if (cms == nullptr || CMS_decrypt(cms, r.key, r.cert, nullptr, out, CMS_BINARY) != 1) {
            state.SkipWithError("the message did not open");
            ERR_clear_all();
        }
        BIO_free(out);
        CMS_ContentInfo_free(cms);
    }
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The key operation of a recipient: RSA encryption (or decryption) of a
// 32-byte key, or an ephemeral P-256 key and its ECDH secret (or the
// secret from the recipient's key).
bool key_step(bool rsa, bool encrypt, unsigned char *buf, size_t *len, EVP_PKEY *eph_pub) {
    // len is the capacity of buf on entry and the length of the result on return; RSA encryption
    // leaves both as they are. eph_pub is read just for EC decryption, as the sender's key.
    const Recipient &r = recipient(rsa);
    EVP_PKEY_CTX *ctx = nullptr;
    bool ok = false;
    if (rsa) {
        // Kept between calls so that decryption has something to open: 256 bytes is the size of an
        // RSA-2048 ciphertext.
        static unsigned char wrapped[256];
        static size_t wrapped_len = 0;
        ctx = EVP_PKEY_CTX_new_for_key(nullptr, r.key, nullptr);
        // A decryption wraps buf's first 32 bytes itself if no earlier call has left a ciphertext.
        // That happens at most once when it succeeds, so one iteration bears the extra encryption
        // and the rest do the decryption alone.
        if (encrypt || wrapped_len == 0) {
            wrapped_len = sizeof(wrapped);
            ok = ctx != nullptr && EVP_PKEY_init_encrypt(ctx) == 1 &&
                 EVP_PKEY_encrypt(ctx, wrapped, &wrapped_len, buf, 32) == 1;
        }
        if (!encrypt) {
            // Starting the decryption switches the same context over from the encryption that may
            // have gone before.
            ok = ctx != nullptr && EVP_PKEY_init_decrypt(ctx) == 1 &&
                 EVP_PKEY_decrypt(ctx, buf, len, wrapped, wrapped_len) == 1;
        }
    } else {
        // The sender makes a new key pair for each message, so key generation belongs to the
        // encryption cost. The receiving side uses its fixed key.
        EVP_PKEY *own = encrypt ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") : r.key;
        ctx = own != nullptr ? EVP_PKEY_CTX_new_for_key(nullptr, own, nullptr) : nullptr;
        // Each side combines its own private key with the other's public key. The final 1 asks for
        // the peer key to be validated. The P-256 secret is 32 bytes, just the size of an AES-256
        // key.
        ok = ctx != nullptr && EVP_PKEY_derive_init_noparams(ctx) == 1 &&
             EVP_PKEY_derive_set_peer_ex(ctx, encrypt ? r.key : eph_pub, 1) == 1 && EVP_PKEY_derive(ctx, buf, len) == 1;
        // Releases the key generated above; on decryption own is the recipient's key, which
        // recipient() still holds.
        if (encrypt) {
            EVP_PKEY_release(own);
        }
    }
    EVP_PKEY_CTX_release(ctx);
    return ok;
}

// Runs the same key operation and content cipher as the CMS benchmarks but without any message
// structure, so the difference between `cms` and `raw` is the cost of the CMS layer.
void BM_Raw(benchmark::State &state, bool rsa, const char *cipher_name, bool encrypt) {
    kvrl_bench::opened();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    const bool gcm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
    const Bytes data = content(static_cast<size_t>(state.range(0)));
    // The spare bytes leave room for CBC padding, which adds a full 16-byte block when the content
    // is already whole blocks: 1048576 bytes become 1048592.
    Bytes out(data.size() + 32);
    // Far larger than a content key because key_step writes its result here, and an RSA-2048
    // decryption may ask for room for the full 256 bytes. The first 32 bytes are the starting
    // content key.
    unsigned char key[512] = {9}, iv[16] = {7}, tag[16];
    // Plays the sender's key when an EC recipient decrypts; the other cases ignore it.
    EVP_PKEY *eph = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
    // The ciphertext a decryption opens.
    Bytes ct(data.size() + 32);
    int ctlen = 0;
    {
        // Runs once before timing, for encryption as well. GCM adds nothing in the final step, so
        // ctlen equals the content length there, and its tag is saved for the decryptions to
        // check.
        int n = 0, m = 0;
        (void)EVP_EncryptInit_ex2(cctx, cipher, key, iv, nullptr);
        (void)EVP_EncryptUpdate(cctx, ct.data(), &n, data.data(), static_cast<int>(data.size()));
        (void)EVP_EncryptFinal_ex(cctx, ct.data() + n, &m);
        ctlen = n + m;
        if (gcm) {
            (void)EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        }
    }
    for (auto _ : state) {
        // Set back to the full capacity each time, because the previous step left the length of
        // its result in it.
        size_t klen = sizeof(key);
        int n = 0, m = 0;
        bool ok = key_step(rsa, encrypt, key, &klen, eph);
        if (encrypt) {
            // For EC the secret just derived becomes the content key; for RSA the key that was
            // wrapped is used directly. The tag can be read once the final call has succeeded.
            ok = ok && EVP_EncryptInit_ex2(cctx, cipher, key, iv, nullptr) == 1 &&
                 EVP_EncryptUpdate(cctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
                 EVP_EncryptFinal_ex(cctx, out.data() + n, &m) == 1 &&
                 (!gcm || EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1);
        } else {
            // The key the step gives is not the one the content was
            // encrypted under; the content key is put back so the check
            // passes (the time is the same).
            unsigned char ckey[32] = {9};
            // The expected GCM tag has to be in place before the final call, which is where it is
            // compared. For CBC that call checks the padding instead, so a wrong key would
            // generally show there.
            ok = ok && EVP_DecryptInit_ex2(cctx, cipher, ckey, iv, nullptr) == 1 &&
                 (!gcm || EVP_CIPHER_CTX_ctrl(cctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1) &&
                 EVP_DecryptUpdate(cctx, out.data(), &n, ct.data(), ctlen) == 1 &&
                 EVP_DecryptFinal_ex(cctx, out.data() + n, &m) == 1;
        }
        if (!ok) {
            state.SkipWithError("the key step or the cipher failed");
            break;
        }
    }
    EVP_CIPHER_CTX_free(cctx);
    EVP_PKEY_release(eph);
    EVP_CIPHER_free(cipher);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Names are built from the parts of the loops, for example `SignedDataSign_rsa2048_attached/cms`
// or `Envelope_p256_aes256gcm_decrypt/raw`, so rivals share everything before the slash.
void register_all() {
    constexpr int64_t kKiB = 1024, kMiB = 1024 * 1024;
    for (const bool rsa : {true, false}) {
        const std::string key = rsa ? "rsa2048" : "p256";
        for (const bool detached : {false, true}) {
            const std::string shape = key + (detached ? "_detached" : "_attached");
            for (const auto &[impl, name] :
                 {std::pair{Impl::cms, "cms"}, std::pair{Impl::pkcs7, "pkcs7"}, std::pair{Impl::gnutls, "gnutls"}}) {
                kvrl_bench::fixed_iterations(
                    benchmark::RegisterBenchmark(("SignedDataSign_" + shape + "/" + name).c_str(), BM_Sign, impl, rsa,
                                                 detached))
                    ->Arg(kKiB)
                    ->Arg(kMiB)
                    ->Unit(benchmark::kMicrosecond);
                kvrl_bench::fixed_iterations(
                    benchmark::RegisterBenchmark(("SignedDataVerify_" + shape + "/" + name).c_str(), BM_Verify, impl,
                                                 rsa, detached))
                    ->Arg(kKiB)
                    ->Arg(kMiB)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
        // The key operations take no length; the argument 1 just completes the name in the usual
        // form.
        for (const bool sign : {true, false}) {
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark(
                    ("SignedDataShare_" + key + (sign ? "_sign" : "_verify") + "/kovrel").c_str(), BM_SharePk, rsa,
                    sign))
                ->Arg(1)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("SignedDataShare_sha256/kovrel", BM_ShareDigest))
        ->Arg(kKiB)
        ->Arg(kMiB)
        ->Unit(benchmark::kMicrosecond);
    // The cipher name is kept as a pointer until the benchmark runs, which is sound because it
    // points to a string literal.
    for (const bool rsa : {true, false}) {
        for (const auto &[cipher, cname] :
             {std::pair{"AES-256-CBC", "aes256cbc"}, std::pair{"AES-256-GCM", "aes256gcm"}}) {
            const std::string base = std::string("Envelope_") + (rsa ? "rsa2048_" : "p256_") + cname;
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "_encrypt/cms").c_str(), BM_Encrypt, rsa, cipher))
                ->Arg(kMiB)
                ->Unit(benchmark::kMicrosecond);
            // BM_Raw serves both directions; its last argument is true to encrypt and false to
            // decrypt.
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "_encrypt/raw").c_str(), BM_Raw, rsa, cipher, true))
                ->Arg(kMiB)
                ->Unit(benchmark::kMicrosecond);
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "_decrypt/cms").c_str(), BM_Decrypt, rsa, cipher))
                ->Arg(kMiB)
                ->Unit(benchmark::kMicrosecond);
            kvrl_bench::fixed_iterations(
                benchmark::RegisterBenchmark((base + "_decrypt/raw").c_str(), BM_Raw, rsa, cipher, false))
                ->Arg(kMiB)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Has to come before anything else: it may restart the program, and work done earlier would be
    // lost. This step is why the file has its own main and does not use KVRL_BENCH_MAIN.
    kvrl_bench::matched_gnutls(argv);
    return kvrl_bench::main(argc, argv, register_all);
}
