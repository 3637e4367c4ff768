// ML-KEM decapsulation of any ciphertext under a fixed key (fuzz/pq.h: the
// first byte picks the variant; the rest changes an honest ciphertext).
// Every ciphertext of the right length gives 1: the honest one its shared
// secret, any other the implicit-rejection secret SHAKE256(z || c),
// computed here through the envelope layer.  Any other length gives 0.
#include "fuzz/fuzz.h"
#include "fuzz/pq.h"

#include "internal/mem.h"
#include "internal/ml_kem.h"

#include <algorithm>

namespace {

using Key = kvrl::Owned<ML_KEM_KEY, kvrl_ml_kem_key_release>;
constexpr int kTypes[] = {KVRL_NID_ML_KEM_512, KVRL_NID_ML_KEM_768, KVRL_NID_ML_KEM_1024};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const PqInput in(data);
    Key key(kvrl_ml_kem_key_new(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(key != nullptr);
    const ML_KEM_VARIANT_INFO &v = *key->vinfo;
    std::vector<uint8_t> c(static_cast<size_t>(v.ctext_bytes)), dk(static_cast<size_t>(v.prvkey_bytes));
    uint8_t k[32];
    const std::vector<uint8_t> seed = pq_seed(64, 3), m = pq_seed(32, 4);
    FUZZ_CHECK(kvrl_ml_kem_store_seed(seed.data(), seed.size(), key.get()) != nullptr &&
               kvrl_ml_kem_generate(nullptr, 0, key.get()) == 1 &&
               kvrl_ml_kem_write_private_key(dk.data(), dk.size(), key.get()) == 1 &&
               kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k, sizeof k, m.data(), m.size(), key.get()) == 1);

    const std::vector<uint8_t> ct = in.apply(c.data(), c.size());
    uint8_t out[33];
    out[32] = 0xa5;  // nothing is written past the 32 bytes asked for
    const int r = kvrl_ml_kem_decaps(out, 32, ct.data(), ct.size(), key.get());
    FUZZ_CHECK(out[32] == 0xa5);
    if (ct.size() != c.size()) {
        FUZZ_CHECK(r == 0);
        return;
    }
    FUZZ_CHECK(r == 1);
    if (in.unchanged(c.size())) {
        FUZZ_CHECK(std::equal(k, k + 32, out));
        return;
    }
    uint8_t reject[32];
    FUZZ_CHECK(pq_digest("SHAKE256", std::span(dk).last(32), ct, reject));
    FUZZ_CHECK(std::equal(reject, reject + 32, out));
}
