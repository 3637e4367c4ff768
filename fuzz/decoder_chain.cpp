// The decoder chain from any bytes to a key.  The first byte picks the
// input type the caller names (none, PEM or DER) and the key type (its
// high bits: none or one of the built-in types), the second the input
// structure (none or one a caller can name), the third the selection;
// the rest is the input, read with the passphrase "kovrel".  No crash, no
// access outside a buffer; a read that succeeds gives a key of the type
// asked for and leaves no error behind, one that fails gives no key.
#include "fuzz/fuzz.h"

#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include <string_view>

namespace {

constexpr const char *kInputTypes[] = {nullptr, "PEM", "DER", "der"};
constexpr const char *kKeyTypes[] = {nullptr,
                                     "RSA",
                                     "EC",
                                     "DSA",
                                     "DH",
                                     "DHX",
                                     "ED25519",
                                     "X25519",
                                     "X448",
                                     "ED448",
                                     "RSA-PSS",
                                     "SM2",
                                     "id-ecPublicKey",
                                     "SLH-DSA-SHA2-128s"};
constexpr const char *kStructures[] = {
    nullptr, "PrivateKeyInfo", "SubjectPublicKeyInfo", "EncryptedPrivateKeyInfo", "type-specific", "rsa", "ec", "dsa",
    "dh"};
constexpr int kSelections[] = {0, 1, 2, 3, 4, 0x84, 0x87, 0x80};

template <class T, size_t N>
T pick(const T (&table)[N], unsigned v) {
    return table[v % N];
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 3) {
        return;
    }
    const char *input_type = pick(kInputTypes, data[0] & 3u);
    const char *keytype = pick(kKeyTypes, data[0] >> 2);
    const char *structure = pick(kStructures, data[1]);
    const int selection = pick(kSelections, data[2]);
    const std::span<const uint8_t> in = data.subspan(3);
    EVP_PKEY *pkey = nullptr;
    KVRL_DECODER_CTX *ctx =
        KVRL_DECODER_CTX_new_for_pkey(&pkey, input_type, structure, keytype, selection, nullptr, nullptr);
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(KVRL_DECODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char *>("kovrel"), 6) == 1);
    const unsigned char *p = in.data();
    size_t len = in.size();
    static const unsigned char kEmpty[1] = {0};
    if (p == nullptr) {
        p = kEmpty;
    }
    const int ok = KVRL_DECODER_from_data(ctx, &p, &len);
    if (ok == 1) {
        FUZZ_CHECK(pkey != nullptr);
        FUZZ_CHECK(len <= in.size());
        FUZZ_CHECK(ERR_peek_oldest_code() == 0);
        if (keytype != nullptr && std::string_view(keytype) != "id-ecPublicKey") {
            FUZZ_CHECK(EVP_PKEY_has_type_name(pkey, keytype) == 1);
        }
    } else {
        FUZZ_CHECK(pkey == nullptr);
    }
    EVP_PKEY_release(pkey);
    KVRL_DECODER_CTX_free(ctx);
    ERR_clear_all();
}
