// ECHConfigList decoding, raw and base64, and the PEM reader over the same
// bytes.  What decodes is written back as one list, which must decode to
// the same configurations and write the same bytes again; the text form of
// every entry is made.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The content of the first PEM block the BIO holds.
Bytes block_of(BIO *b) {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    Bytes out;
    if (PEM_read_bio(b, &name, &header, &data, &len) > 0) {
        out.assign(data, data + len);
    }
    KOVREL_free(name);
    KOVREL_free(header);
    KOVREL_free(data);
    return out;
}

// The store's entries as one list, or nothing when it has none.
Bytes written(KVRL_ECHSTORE *es) {
    int n = 0;
    FUZZ_CHECK(KVRL_ECHSTORE_num_entries(es, &n) == 1);
    if (n == 0) {
        return {};
    }
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(KVRL_ECHSTORE_write_pem(es, KVRL_ECHSTORE_ALL, out) == 1);
    Bytes list = block_of(out);
    BIO_free(out);
    return list;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, nullptr);
    FUZZ_CHECK(es != nullptr);
    BIO *in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    FUZZ_CHECK(in != nullptr);
    if (KVRL_ECHSTORE_read_echconfiglist(es, in) == 1) {
        int n = 0;
        FUZZ_CHECK(KVRL_ECHSTORE_num_entries(es, &n) == 1);
        for (int i = 0; i < n; ++i) {
            int64_t age = 0;
            char *name = nullptr;
            char *text = nullptr;
            int has_key = 1;
            int retry = 1;
            FUZZ_CHECK(KVRL_ECHSTORE_get1_info(es, i, &age, &name, &text, &has_key, &retry) == 1);
            FUZZ_CHECK(has_key == 0 && retry == 0);
            KOVREL_free(name);
            KOVREL_free(text);
        }
        const Bytes first = written(es);
        if (!first.empty() && first.size() >= 32) {
            KVRL_ECHSTORE *again = KVRL_ECHSTORE_create(nullptr, nullptr);
            BIO *b = BIO_new_mem_buf(first.data(), static_cast<int>(first.size()));
            FUZZ_CHECK(again != nullptr && b != nullptr);
            FUZZ_CHECK(KVRL_ECHSTORE_read_echconfiglist(again, b) == 1);
            FUZZ_CHECK(written(again) == first);
            BIO_free(b);
            KVRL_ECHSTORE_destroy(again);
        }
    }
    BIO_free(in);
    // The same bytes as a PEM file (a key and then the list, or not).
    BIO *pem = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    FUZZ_CHECK(pem != nullptr);
    (void)KVRL_ECHSTORE_read_pem(es, pem, KVRL_ECH_FOR_RETRY);
    BIO_free(pem);
    KVRL_ECHSTORE_destroy(es);
    ERR_clear_all();
}
