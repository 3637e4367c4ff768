// ML-DSA key encodings (fuzz/pq.h: the first byte picks the parameter set
// and the form, 0 the public key, 1 the private key; the rest changes an
// honest encoding of a fixed key).  Any public key of the right length
// reads, writes back to itself and verifies the honest signature exactly
// when it is the honest key.  A private key reads exactly when its length
// is right and it differs from the honest one in K at most (a changed rho,
// tr, s1, s2 or t0 no longer fits the rest, an out-of-range s1 or s2
// coefficient has no value); what reads keeps its encoding and signs
// messages the honest public key verifies.
#include "fuzz/fuzz.h"
#include "fuzz/pq.h"

#include "internal/mem.h"
#include "internal/ml_dsa.h"

#include <algorithm>
#include <cstring>

namespace {

using Key = kvrl::Owned<ML_DSA_KEY, kvrl_ml_dsa_key_release>;
constexpr int kTypes[] = {KVRL_NID_ML_DSA_44, KVRL_NID_ML_DSA_65, KVRL_NID_ML_DSA_87};

std::vector<uint8_t> sign(const ML_DSA_KEY *key, std::span<const uint8_t> msg) {
    std::vector<uint8_t> sig(kvrl_ml_dsa_key_signature_length(key));
    const uint8_t rnd[32] = {};
    size_t len = 0;
    FUZZ_CHECK(kvrl_ml_dsa_sign_message(key, 0, msg.data(), msg.size(), nullptr, 0, rnd, sizeof rnd, 1, sig.data(),
                                        &len, sig.size()) == 1 &&
               len == sig.size());
    return sig;
}

bool verifies(const ML_DSA_KEY *key, std::span<const uint8_t> msg, const std::vector<uint8_t> &sig) {
    return kvrl_ml_dsa_verify_message(key, 0, msg.data(), msg.size(), nullptr, 0, 1, sig.data(), sig.size()) == 1;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const PqInput in(data);
    Key honest(kvrl_ml_dsa_key_create(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(honest != nullptr);
    const std::vector<uint8_t> seed = pq_seed(32, 5), msg = pq_seed(20, 6);
    FUZZ_CHECK(kvrl_ml_dsa_key_stage_material(honest.get(), 0, 0, seed.data(), seed.size(), nullptr, 0) == 1 &&
               kvrl_ml_dsa_generate_key(honest.get()) == 1);
    const size_t pk_len = kvrl_ml_dsa_key_public_length(honest.get());
    const size_t sk_len = kvrl_ml_dsa_key_private_length(honest.get());
    const uint8_t *pk = kvrl_ml_dsa_key_public_encoding(honest.get());
    const uint8_t *sk = kvrl_ml_dsa_key_private_encoding(honest.get());
    const std::vector<uint8_t> sig = sign(honest.get(), msg);

    Key key(kvrl_ml_dsa_key_create(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(key != nullptr);
    if (!in.form) {
        const std::vector<uint8_t> enc = in.apply(pk, pk_len);
        const int read = kvrl_ml_dsa_read_public_key(key.get(), enc.data(), enc.size());
        FUZZ_CHECK(read == (enc.size() == pk_len ? 1 : 0));
        if (read == 1) {
            FUZZ_CHECK(std::memcmp(kvrl_ml_dsa_key_public_encoding(key.get()), enc.data(), pk_len) == 0);
            FUZZ_CHECK(verifies(key.get(), msg, sig) == in.unchanged(pk_len));
        } else {
            FUZZ_CHECK(kvrl_ml_dsa_key_has(key.get(), KVRL_ML_DSA_SELECT_PUBLIC) == 0);
        }
        return;
    }
    const std::vector<uint8_t> enc = in.apply(sk, sk_len);
    // K is bytes 32 to 63; everything else is bound to the rest.
    const bool valid = enc.size() == sk_len && std::equal(enc.begin(), enc.begin() + 32, sk) &&
                       std::equal(enc.begin() + 64, enc.end(), sk + 64);
    const int read = kvrl_ml_dsa_sk_decode(key.get(), enc.data(), enc.size());
    FUZZ_CHECK(read == (valid ? 1 : 0));
    if (read != 1) {
        FUZZ_CHECK(kvrl_ml_dsa_key_has(key.get(), KVRL_ML_DSA_SELECT_PRIVATE) == 0 &&
                   kvrl_ml_dsa_key_has(key.get(), KVRL_ML_DSA_SELECT_PUBLIC) == 0);
        return;
    }
    FUZZ_CHECK(std::memcmp(kvrl_ml_dsa_key_private_encoding(key.get()), enc.data(), sk_len) == 0);
    FUZZ_CHECK(std::memcmp(kvrl_ml_dsa_key_public_encoding(key.get()), pk, pk_len) == 0);
    FUZZ_CHECK(verifies(honest.get(), msg, sign(key.get(), msg)));
}
