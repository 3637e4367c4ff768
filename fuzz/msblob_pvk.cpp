// Microsoft key blobs and PVK files from hostile bytes: the first byte
// picks the reader (a private or public blob from memory or from a BIO, or
// a PVK file, plain or encrypted under the passphrase "kovrel"), the rest
// is its input.  Reading may fail but never reads or writes outside its
// buffers; a key that was read and can be written as a blob again writes
// a blob that reads back to the same bytes.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include <cstring>
#include <vector>

namespace {

int pass_cb(char *buf, int size, int, void *) {
    if (size < 6) {
        return -1;
    }
    std::memcpy(buf, "kovrel", 6);
    return 6;
}

// The blob a key writes, empty when it cannot be written.
std::vector<unsigned char> blob_of(const EVP_PKEY *pk, bool pub) {
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);
    const int n = pub ? i2b_PublicKey_bio(b, pk) : i2b_PrivateKey_bio(b, pk);
    std::vector<unsigned char> out;
    if (n > 0) {
        FUZZ_CHECK(BIO_pending_bytes(b) == static_cast<size_t>(n));
        out.resize(static_cast<size_t>(n));
        FUZZ_CHECK(BIO_read(b, out.data(), n) == n);
    }
    BIO_free(b);
    return out;
}

void check_rewrite(const EVP_PKEY *pk, bool pub) {
    const std::vector<unsigned char> first = blob_of(pk, pub);
    if (first.empty()) {
        ERR_clear_all();
        return;
    }
    const unsigned char *p = first.data();
    EVP_PKEY *again =
        pub ? b2i_PublicKey(&p, static_cast<long>(first.size())) : b2i_PrivateKey(&p, static_cast<long>(first.size()));
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(p > first.data() && p <= first.data() + first.size());  // a DSA seed structure is not read
    FUZZ_CHECK(blob_of(again, pub) == first);
    EVP_PKEY_release(again);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const fuzz_params::BuiltinProviders providers;
    const unsigned mode = data[0] % 5;
    const std::span<const uint8_t> in = data.subspan(1);
    EVP_PKEY *pk = nullptr;
    bool pub = false;
    if (mode < 2) {
        pub = mode == 1;
        const unsigned char *p = in.data();
        pk = pub ? b2i_PublicKey(&p, static_cast<long>(in.size())) : b2i_PrivateKey(&p, static_cast<long>(in.size()));
        FUZZ_CHECK(p >= in.data() && p <= in.data() + in.size());
    } else {
        BIO *b = BIO_new_mem_buf(in.data(), static_cast<int>(in.size()));
        FUZZ_CHECK(b != nullptr);
        if (mode == 4) {
            pk = b2i_PVK_bio(b, pass_cb, nullptr);
        } else {
            pub = mode == 3;
            pk = pub ? b2i_PublicKey_bio(b) : b2i_PrivateKey_bio(b);
        }
        BIO_free(b);
    }
    if (pk != nullptr) {
        check_rewrite(pk, pub);
        EVP_PKEY_release(pk);
    }
    ERR_clear_all();
}
