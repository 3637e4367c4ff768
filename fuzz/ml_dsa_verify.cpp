// ML-DSA verification of any signature under a fixed key (fuzz/pq.h: the
// first byte picks the parameter set and the form, 0 a message with a
// context, 1 an external mu; the rest changes the honest signature).
// Exactly the honest signature verifies: ML-DSA is strongly unforgeable,
// and its encoding leaves no two forms of one signature (the hint's
// indices strictly increase, its unused slots are zero, z stays within
// its bound).
#include "fuzz/fuzz.h"
#include "fuzz/pq.h"

#include "internal/mem.h"
#include "internal/ml_dsa.h"

namespace {

using Key = kvrl::Owned<ML_DSA_KEY, kvrl_ml_dsa_key_release>;
constexpr int kTypes[] = {KVRL_NID_ML_DSA_44, KVRL_NID_ML_DSA_65, KVRL_NID_ML_DSA_87};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const PqInput in(data);
    Key key(kvrl_ml_dsa_key_create(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(key != nullptr);
    const std::vector<uint8_t> seed = pq_seed(32, 7), ctx = pq_seed(3, 8);
    const std::vector<uint8_t> msg = in.form ? pq_seed(KVRL_ML_DSA_MU_BYTES, 9) : pq_seed(33, 9);
    const uint8_t rnd[32] = {};
    std::vector<uint8_t> honest(kvrl_ml_dsa_key_signature_length(key.get()));
    size_t len = 0;
    const int mu = in.form ? 1 : 0;
    FUZZ_CHECK(kvrl_ml_dsa_key_stage_material(key.get(), 0, 0, seed.data(), seed.size(), nullptr, 0) == 1 &&
               kvrl_ml_dsa_generate_key(key.get()) == 1 &&
               kvrl_ml_dsa_sign_message(key.get(), mu, msg.data(), msg.size(), ctx.data(), ctx.size(), rnd, sizeof rnd,
                                        1, honest.data(), &len, honest.size()) == 1);

    const std::vector<uint8_t> sig = in.apply(honest.data(), honest.size());
    const int ok = kvrl_ml_dsa_verify_message(key.get(), mu, msg.data(), msg.size(), ctx.data(), ctx.size(), 1,
                                              sig.data(), sig.size());
    FUZZ_CHECK(ok == (in.unchanged(honest.size()) ? 1 : 0));
}
