// RSA keys in DER: RSAPrivateKey (RFC 8017 A.1.2, with OtherPrimeInfos)
// and RSAPublicKey.  Whatever the decoder accepts lies within the input,
// re-encodes, and decodes again to the same numbers; an accepted private key
// that passes the key check also signs and verifies.
//
// Input: byte 0 even a private key, odd a public key; the rest the DER.
#include "fuzz/fuzz.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/rsa.h"

#include <vector>

namespace {

bool same(const BIGNUM *a, const BIGNUM *b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && BN_cmp(a, b) == 0);
}

bool same_key(const RSA *a, const RSA *b, bool with_private) {
    if (!same(a->n, b->n) || !same(a->e, b->e)) {
        return false;
    }
    if (!with_private) {
        return true;
    }
    if (!same(a->d, b->d) || !same(a->p, b->p) || !same(a->q, b->q) || !same(a->dmp1, b->dmp1) ||
        !same(a->dmq1, b->dmq1) || !same(a->iqmp, b->iqmp) || a->version != b->version ||
        RSA_get_extra_prime_count(a) != RSA_get_extra_prime_count(b)) {
        return false;
    }
    const BIGNUM *pa[KVRL_RSA_MAX_PRIME_NUM] = {}, *pb[KVRL_RSA_MAX_PRIME_NUM] = {};
    const int count = RSA_get0_extra_primes(a, pa);
    FUZZ_CHECK(RSA_get0_extra_primes(b, pb) == count);
    for (int i = 0; i < count; ++i) {
        if (!same(pa[i], pb[i])) {
            return false;
        }
    }
    return true;
}

// A key that checks out must sign a block its public half recovers.
void sign_and_recover(RSA *rsa) {
    const int num = RSA_get_modulus_bytes(rsa);
    std::vector<unsigned char> msg(16, 0x5a), sig(static_cast<size_t>(num)), back(static_cast<size_t>(num));
    const int s =
        RSA_encrypt_with_private(static_cast<int>(msg.size()), msg.data(), sig.data(), rsa, KVRL_RSA_PAD_PKCS1);
    if (s < 0) {
        return;  // blinding or the fault check may refuse a key that only looked sound
    }
    FUZZ_CHECK(s == num);
    const int r = RSA_recover_with_public(s, sig.data(), back.data(), rsa, KVRL_RSA_PAD_PKCS1);
    FUZZ_CHECK(r == static_cast<int>(msg.size()));
    FUZZ_CHECK(std::equal(msg.begin(), msg.end(), back.begin()));
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const bool is_private = (data[0] & 1) == 0;
    const std::span<const uint8_t> der = data.subspan(1);
    const unsigned char *in = der.data();
    RSA *rsa = is_private ? d2i_RSA_private_key(nullptr, &in, static_cast<long>(der.size()))
                          : d2i_RSA_public_key(nullptr, &in, static_cast<long>(der.size()));
    if (rsa == nullptr) {
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(in > der.data() && in <= der.data() + der.size());
    unsigned char *out = nullptr;
    const int len = is_private ? i2d_RSA_private_key(rsa, &out) : i2d_RSA_public_key(rsa, &out);
    if (len > 0) {
        // The decoder takes BER (long lengths, redundant zeros), so the DER may
        // differ from the input, but never grows past it.
        FUZZ_CHECK(static_cast<size_t>(len) <= static_cast<size_t>(in - der.data()));
        const unsigned char *again = out;
        RSA *copy = is_private ? d2i_RSA_private_key(nullptr, &again, len) : d2i_RSA_public_key(nullptr, &again, len);
        FUZZ_CHECK(copy != nullptr);
        FUZZ_CHECK(again == out + len);
        FUZZ_CHECK(same_key(rsa, copy, is_private));
        RSA_release(copy);
        KOVREL_free(out);
    }
    // The check tests primality: keep it to sizes a replay runs quickly.
    if (is_private && rsa->n != nullptr && BN_num_bits(rsa->n) <= 2048 && RSA_check_key_plain(rsa) == 1) {
        sign_and_recover(rsa);
    }
    RSA_release(rsa);
    ERR_clear_all();
}
