// SM2 ciphertexts ("SM2_Ciphertext" DER) as the size query and decryption
// read them, with a fixed SM2 key: no crash and no access past a buffer;
// a failed decryption leaves the whole output buffer zeroed, and whatever
// decrypts has the length the size query gave.  An input whose first byte
// is 0xE5 encrypts the rest first and flips one bit of the ciphertext, so
// that the later checks (C3, the mask, the point) see near-valid input.
#include "fuzz/ec_key.h"
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/sm2.h"

#include <vector>

namespace {}  // namespace

void fuzz(std::span<const uint8_t> data) {
    EC_KEY *key = fixed_ec_key(1172, "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    EVP_MD *sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    FUZZ_CHECK(sm3 != nullptr);
    std::vector<uint8_t> ct(data.begin(), data.end());
    if (data.size() > 3 && data[0] == 0xE5) {
        const std::vector<uint8_t> msg(data.begin() + 3, data.end());
        size_t len = 0;
        FUZZ_CHECK(kvrl_sm2_ciphertext_size(key, sm3, msg.size(), &len) == 1);
        ct.assign(len, 0);
        FUZZ_CHECK(kvrl_sm2_encrypt(key, sm3, msg.data(), msg.size(), ct.data(), &len) == 1);
        ct.resize(len);
        const unsigned flip = (unsigned(data[1]) << 8 | data[2]) % (8 * len + 1);
        if (flip < 8 * len) {
            ct[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
        }
    }
    size_t size = 0;
    const int sized = kvrl_sm2_plaintext_size(ct.data(), ct.size(), &size);
    std::vector<uint8_t> pt(sized == 1 && size < 4096 ? size + 1 : 16, 0x55);
    size_t pt_len = pt.size();
    const int ok = kvrl_sm2_decrypt(key, sm3, ct.data(), ct.size(), pt.data(), &pt_len);
    if (ok == 1) {
        FUZZ_CHECK(sized == 1 && pt_len == size);
    } else {
        for (uint8_t b : pt) {
            FUZZ_CHECK(b == 0);
        }
    }
    ERR_clear_all();
    EVP_MD_free(sm3);
    EC_KEY_release(key);
}
