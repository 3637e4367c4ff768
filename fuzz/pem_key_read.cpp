// The PEM key readers on any text.  The first byte picks the reader (a
// private key, a public key, parameters) and whether the text is read
// through a BIO that cannot tell its position; the rest is the text, read
// with the passphrase "kovrel".  No crash, no access outside a buffer; a
// key read and written again by the matching writer reads back, and that
// key is written as the same text (a key whose parts disagree, such as a
// DSA key whose public value is not its private one's, keeps only what
// the written form carries); a failed read leaves the caller's key as it
// was.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include <cstring>
#include <string>

namespace {

int passphrase(char *buf, int size, int, void *) {
    if (size < 6) {
        return -1;
    }
    std::memcpy(buf, "kovrel", 6);
    return 6;
}

enum Reader { kPrivate, kPublic, kParams };

EVP_PKEY *read(Reader r, BIO *in, EVP_PKEY **x) {
    switch (r) {
    case kPrivate:
        return PEM_read_bio_PrivateKey(in, x, passphrase, nullptr);
    case kPublic:
        return PEM_read_bio_PUBKEY(in, x, passphrase, nullptr);
    default:
        return PEM_read_bio_Parameters(in, x);
    }
}

int write(Reader r, BIO *out, const EVP_PKEY *key) {
    switch (r) {
    case kPrivate:
        return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    case kPublic:
        return PEM_write_bio_PUBKEY(out, key);
    default:
        return PEM_write_bio_Parameters(out, key);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 1 || data.size() > 65536) {
        return;
    }
    const auto reader = static_cast<Reader>((data[0] & 3u) % 3u);
    const bool untold = (data[0] & 4u) != 0;
    const std::span<const uint8_t> text = data.subspan(1);
    static const unsigned char kEmpty[1] = {0};
    BIO *mem = BIO_new_mem_buf(text.empty() ? kEmpty : text.data(), static_cast<int>(text.size()));
    FUZZ_CHECK(mem != nullptr);
    // A line-buffer filter cannot tell its position: the readers push a
    // read buffer of their own in front of it.
    BIO *in = mem;
    if (untold) {
        BIO *filter = BIO_new(BIO_f_line_buffer());
        FUZZ_CHECK(filter != nullptr);
        in = BIO_push(filter, mem);
    }
    EVP_PKEY *placeholder = EVP_PKEY_new();
    EVP_PKEY *x = placeholder;
    EVP_PKEY *key = read(reader, in, &x);
    if (key == nullptr) {
        FUZZ_CHECK(x == placeholder);
        EVP_PKEY_release(x);
    } else {
        FUZZ_CHECK(x == key);
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        if (write(reader, out, key) == 1) {
            BUF_MEM *first = nullptr;
            BIO_ctrl(out, BIO_C_GET_BUF_MEM, 0, &first);
            FUZZ_CHECK(first != nullptr);
            const std::string written(first->data, first->length);
            EVP_PKEY *back = read(reader, out, nullptr);
            FUZZ_CHECK(back != nullptr);
            BIO *again = BIO_new(BIO_s_mem());
            FUZZ_CHECK(again != nullptr && write(reader, again, back) == 1);
            BUF_MEM *second = nullptr;
            BIO_ctrl(again, BIO_C_GET_BUF_MEM, 0, &second);
            FUZZ_CHECK(second != nullptr && std::string(second->data, second->length) == written);
            BIO_free(again);
            EVP_PKEY_release(back);
        }
        BIO_free(out);
        EVP_PKEY_release(key);
    }
    BIO_free_all(in);
    ERR_clear_all();
}
