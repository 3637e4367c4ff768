// The PEM reader on any text.  The first byte picks the reader flags (its
// low three bits) and the mode (bit 3): one block with PEM_read_bio_ex,
// whose result is written again and must read back to the same label,
// header and data (for text without NUL bytes); or PEM_bytes_read_bio for a wanted label (the second
// byte picks it), which decrypts what its header asks for with the
// passphrase in the bytes up to the first newline.  No crash, no access
// outside a buffer, and a failed read gives nothing back.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>

#include <cstring>
#include <string>

namespace {

struct Block {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    ~Block() {
        KOVREL_free(name);
        KOVREL_free(header);
        KOVREL_free(data);
    }
};

int read_one(const void *text, size_t n, unsigned flags, Block &b) {
    BIO *in = BIO_new_mem_buf(text, static_cast<int>(n));
    FUZZ_CHECK(in != nullptr);
    const int ok = PEM_read_bio_ex(in, &b.name, &b.header, &b.data, &b.len, flags);
    BIO_free(in);
    if (ok != 1) {
        FUZZ_CHECK(b.name == nullptr && b.header == nullptr && b.data == nullptr && b.len == 0);
    }
    return ok;
}

void one_block(std::span<const uint8_t> text, unsigned flags) {
    Block b;
    if (read_one(text.data(), text.size(), flags, b) != 1) {
        return;
    }
    FUZZ_CHECK(b.len >= 0 && static_cast<size_t>(b.len) <= text.size());
    // An empty body does not read back, and a header is a terminated text:
    // a NUL byte the lenient reader kept in a line cuts it when written.
    if (b.len == 0 || std::memchr(text.data(), 0, text.size()) != nullptr) {
        return;
    }
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(PEM_write_bio(out, b.name, b.header, b.data, b.len) > 0);
    BUF_MEM *bm = nullptr;
    BIO_ctrl(out, BIO_C_GET_BUF_MEM, 0, &bm);
    Block again;
    FUZZ_CHECK(read_one(bm->data, bm->length, flags, again) == 1);
    FUZZ_CHECK(std::strcmp(again.name, b.name) == 0);
    FUZZ_CHECK(std::strcmp(again.header, b.header) == 0);
    FUZZ_CHECK(again.len == b.len && std::memcmp(again.data, b.data, static_cast<size_t>(b.len)) == 0);
    BIO_free(out);
}

void wanted_label(std::span<const uint8_t> text, uint8_t pick) {
    static constexpr const char *kLabels[] = {"ANY PRIVATE KEY", "PARAMETERS",      "CERTIFICATE",
                                              "PKCS7",           "RSA PRIVATE KEY", "CMS"};
    const char *label = kLabels[pick % (sizeof kLabels / sizeof kLabels[0])];
    const auto *nl = static_cast<const uint8_t *>(std::memchr(text.data(), '\n', text.size()));
    const std::string pass =
        nl != nullptr ? std::string(reinterpret_cast<const char *>(text.data()), static_cast<size_t>(nl - text.data()))
                      : std::string();
    BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    FUZZ_CHECK(in != nullptr);
    unsigned char *data = nullptr;
    long len = 0;
    char *nm = nullptr;
    if (PEM_bytes_read_bio(&data, &len, &nm, label, in, nullptr, const_cast<char *>(pass.c_str())) == 1) {
        FUZZ_CHECK(nm != nullptr && len >= 0 && static_cast<size_t>(len) <= text.size());
    } else {
        FUZZ_CHECK(data == nullptr);
    }
    KOVREL_free(data);
    KOVREL_free(nm);
    BIO_free(in);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return;
    }
    const unsigned flags = data[0] & 7u;
    if ((data[0] & 8u) == 0) {
        one_block(data.subspan(2), flags);
    } else {
        wanted_label(data.subspan(2), data[1]);
    }
    ERR_clear_all();
}
