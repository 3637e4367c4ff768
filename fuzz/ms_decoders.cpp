// The MSBLOB and PVK decoders of the built-in providers through the
// decoder chain, from hostile bytes.  The first byte picks the input type
// (MSBLOB or PVK) and the key type asked for (none, RSA, DSA), the second
// the selection; the rest is the input, read with the passphrase
// "kovrel".  No crash, no access outside a buffer; a read that succeeds
// gives a key of the type asked for and leaves no error behind, and a key
// read from a blob writes a blob that reads back to the same key; one that
// fails gives no key.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/pkey.h>

#include <vector>

namespace {

constexpr const char *kInputTypes[] = {"MSBLOB", "PVK"};
constexpr const char *kKeyTypes[] = {nullptr, "RSA", "DSA"};
constexpr int kSelections[] = {0, 1, 2, 3, 0x84, 0x86, 0x87};

template <class T, size_t N>
T pick(const T (&table)[N], unsigned v) {
    return table[v % N];
}

EVP_PKEY *decode(const char *input_type, const char *keytype, int selection, std::span<const uint8_t> in, int *ok,
                 size_t *left) {
    EVP_PKEY *pkey = nullptr;
    KVRL_DECODER_CTX *ctx =
        KVRL_DECODER_CTX_new_for_pkey(&pkey, input_type, nullptr, keytype, selection, nullptr, nullptr);
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(KVRL_DECODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char *>("kovrel"), 6) == 1);
    static const unsigned char kEmpty[1] = {0};
    const unsigned char *p = in.empty() ? kEmpty : in.data();
    size_t len = in.size();
    *ok = KVRL_DECODER_from_data(ctx, &p, &len);
    *left = len;
    KVRL_DECODER_CTX_free(ctx);
    return pkey;
}

// The key's blob of the kind it was read as, read back through the chain.
void check_rewrite(EVP_PKEY *pk, int selection) {
    const bool pub = (selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 && selection != 0;
    BIO *b = BIO_new(BIO_s_mem());
    FUZZ_CHECK(b != nullptr);
    const int n = pub ? i2b_PublicKey_bio(b, pk) : i2b_PrivateKey_bio(b, pk);
    if (n > 0) {
        std::vector<uint8_t> blob(static_cast<size_t>(n));
        FUZZ_CHECK(BIO_read(b, blob.data(), n) == n);
        int ok = 0;
        size_t left = 0;
        EVP_PKEY *again = decode("MSBLOB", nullptr, pub ? KVRL_KEYMGMT_SELECT_PUBLIC_KEY : 0, blob, &ok, &left);
        FUZZ_CHECK(ok == 1 && again != nullptr);
        FUZZ_CHECK(EVP_PKEY_compare_keys(again, pk) == 1);
        EVP_PKEY_release(again);
    }
    BIO_free(b);
    ERR_clear_all();
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() > 16384) {
        return;
    }
    const fuzz_params::BuiltinProviders providers;
    const char *input_type = pick(kInputTypes, data[0] & 1u);
    const char *keytype = pick(kKeyTypes, data[0] >> 1);
    const int selection = pick(kSelections, data[1]);
    const std::span<const uint8_t> in = data.subspan(2);
    int ok = 0;
    size_t left = 0;
    EVP_PKEY *pk = decode(input_type, keytype, selection, in, &ok, &left);
    if (ok == 1) {
        FUZZ_CHECK(pk != nullptr);
        FUZZ_CHECK(left <= in.size());
        FUZZ_CHECK(ERR_peek_oldest_code() == 0);
        if (keytype != nullptr) {
            FUZZ_CHECK(EVP_PKEY_has_type_name(pk, keytype) == 1);
        }
        if (input_type[0] == 'M') {
            check_rewrite(pk, selection);
        }
    } else {
        FUZZ_CHECK(pk == nullptr);
    }
    EVP_PKEY_release(pk);
    ERR_clear_all();
}
