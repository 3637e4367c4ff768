// PEM bundles and the typed certificate readers on any text.  The bundle
// reader groups the blocks into X509_INFO records; every record it gives
// holds something, and each is written again (a stored encrypted key with
// a cipher given) and must read back to a record with the same
// certificate.  The certificate, trusted-certificate, request and CRL
// readers take the same text; what one reads is written and must read
// back to the same DER.  Encrypted blocks are opened with the passphrase
// "kovrel".  No crash, no access outside a buffer, nothing leaked.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstring>
#include <string>

namespace {

int passphrase(char *buf, int size, int, void *) {
    static constexpr char kPass[] = "kovrel";
    if (size < static_cast<int>(sizeof kPass)) {
        return -1;
    }
    std::memcpy(buf, kPass, sizeof kPass - 1);
    return static_cast<int>(sizeof kPass - 1);
}

BIO *mem_of(std::span<const uint8_t> data) {
    BIO *b = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    FUZZ_CHECK(b != nullptr);
    return b;
}

template <class T>
std::string der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    std::string s;
    if (n > 0) {
        s.assign(reinterpret_cast<char *>(out), static_cast<size_t>(n));
    }
    KOVREL_free(out);
    return s;
}

void free_info(void *p) { X509_INFO_free(static_cast<X509_INFO *>(p)); }

void bundle(std::span<const uint8_t> data) {
    BIO *in = mem_of(data);
    KOVREL_SK *sk = PEM_X509_INFO_read_bio(in, nullptr, passphrase, nullptr);
    BIO_free(in);
    if (sk == nullptr) {
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        const auto *r = static_cast<const X509_INFO *>(KOVREL_sk_get(sk, i));
        FUZZ_CHECK(r->certificate != nullptr || r->crl != nullptr || r->key_container != nullptr);
        FUZZ_CHECK(r->encrypted_data == nullptr || r->encrypted_length >= 0);
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        const EVP_CIPHER *enc = r->encrypted_data != nullptr ? EVP_aes_128_cbc() : nullptr;
        if (PEM_X509_INFO_write_bio(out, r, enc, nullptr, 0, nullptr, nullptr) == 1 && r->certificate != nullptr) {
            KOVREL_SK *again = PEM_X509_INFO_read_bio(out, nullptr, passphrase, nullptr);
            FUZZ_CHECK(again != nullptr);
            bool found = false;
            const std::string want = der_of<X509>(r->certificate, i2d_X509);
            for (int k = 0; k < KOVREL_sk_count(again); ++k) {
                const auto *a = static_cast<const X509_INFO *>(KOVREL_sk_get(again, k));
                found = found || (a->certificate != nullptr && der_of<X509>(a->certificate, i2d_X509) == want);
            }
            FUZZ_CHECK(found);
            KOVREL_sk_release_all(again, free_info);
        }
        BIO_free(out);
    }
    KOVREL_sk_release_all(sk, free_info);
}

// One typed reader, and its writer's block read back.
template <class T, T *(*Read)(BIO *, T **, pem_password_cb *, void *), int (*Write)(BIO *, const T *),
          int (*I2d)(const T *, unsigned char **), void (*Free)(T *)>
void typed(std::span<const uint8_t> data) {
    BIO *in = mem_of(data);
    T *v = Read(in, nullptr, passphrase, nullptr);
    BIO_free(in);
    if (v == nullptr) {
        return;
    }
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    const std::string der = der_of<T>(v, I2d);
    if (!der.empty() && Write(out, v) == 1) {
        T *back = Read(out, nullptr, nullptr, nullptr);
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(der_of<T>(back, I2d) == der);
        Free(back);
    }
    BIO_free(out);
    Free(v);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > kFuzzMaxInput) {
        data = data.first(kFuzzMaxInput);
    }
    bundle(data);
    typed<X509, PEM_read_bio_X509, PEM_write_bio_X509, i2d_X509, X509_free>(data);
    typed<X509, PEM_read_bio_X509_AUX, PEM_write_bio_X509_AUX, i2d_X509_AUX, X509_free>(data);
    typed<X509_REQ, PEM_read_bio_X509_REQ, PEM_write_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free>(data);
    typed<X509_CRL, PEM_read_bio_X509_CRL, PEM_write_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free>(data);
    ERR_clear_all();
}
