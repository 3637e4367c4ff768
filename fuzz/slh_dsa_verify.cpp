// SLH-DSA verification of any signature under a fixed key (fuzz/pq.h: the
// first byte picks SLH-DSA-SHA2-128f, SLH-DSA-SHAKE-128f or
// SLH-DSA-SHA2-192f, and the form, 0 a message with a context, 1 the
// encoded message given as it is; the rest changes the honest signature).  Exactly the
// honest signature verifies: every byte of it is hashed into the root the
// verifier compares, and no byte may be left over or missing.  The honest
// signatures are made once per run (as bytes; the keys are made per input).
#include "fuzz/fuzz.h"
#include "fuzz/pq.h"

#include "internal/mem.h"
#include "internal/slh_dsa.h"

#include <vector>

namespace {

using Key = kvrl::Owned<SLH_DSA_KEY, kvrl_slh_dsa_key_release>;
using Hash = kvrl::Owned<SLH_DSA_HASH_CONTEXT, kvrl_slh_dsa_hash_ctx_release>;
constexpr const char *kSets[] = {"SLH-DSA-SHA2-128f", "SLH-DSA-SHAKE-128f", "SLH-DSA-SHA2-192f"};

struct Honest {
    std::vector<uint8_t> pk, sig;
};

// One signature per set, of M' = 0 || |ctx| || ctx || msg given as it is:
// the same signature then verifies the encoded message and M' itself.
const Honest &honest(int set, const std::vector<uint8_t> &encoded) {
    static Honest made[3];
    Honest &h = made[set];
    if (h.sig.empty()) {
        Key key(kvrl_slh_dsa_key_create(nullptr, nullptr, kSets[set]));
        FUZZ_CHECK(key != nullptr);
        const std::vector<uint8_t> seeds = pq_seed(3 * kvrl_slh_dsa_key_n(key.get()), 11);
        Hash hc(kvrl_slh_dsa_hash_ctx_create(key.get()));
        FUZZ_CHECK(hc != nullptr &&
                   kvrl_slh_dsa_generate_key_pair(hc.get(), key.get(), nullptr, seeds.data(), seeds.size()) == 1);
        h.pk.assign(kvrl_slh_dsa_key_public_bytes(key.get()),
                    kvrl_slh_dsa_key_public_bytes(key.get()) + kvrl_slh_dsa_key_public_length(key.get()));
        h.sig.resize(kvrl_slh_dsa_key_signature_length(key.get()));
        size_t len = 0;
        FUZZ_CHECK(kvrl_slh_dsa_sign_message(hc.get(), encoded.data(), encoded.size(), nullptr, 0, nullptr, 0,
                                             h.sig.data(), &len, h.sig.size()) == 1);
    }
    return h;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const PqInput in(data);
    const std::vector<uint8_t> msg = pq_seed(21, 12), ctx = pq_seed(4, 13);
    std::vector<uint8_t> encoded = {0, static_cast<uint8_t>(ctx.size())};
    encoded.insert(encoded.end(), ctx.begin(), ctx.end());
    encoded.insert(encoded.end(), msg.begin(), msg.end());
    const Honest &h = honest(in.set, encoded);
    Key key(kvrl_slh_dsa_key_create(nullptr, nullptr, kSets[in.set]));
    FUZZ_CHECK(key != nullptr && kvrl_slh_dsa_key_load_public(key.get(), h.pk.data(), h.pk.size()) == 1);
    Hash hc(kvrl_slh_dsa_hash_ctx_create(key.get()));
    FUZZ_CHECK(hc != nullptr);
    const std::vector<uint8_t> sig = in.apply(h.sig.data(), h.sig.size());
    const int ok = in.form ? kvrl_slh_dsa_verify_message(hc.get(), encoded.data(), encoded.size(), nullptr, 0, 0,
                                                         sig.data(), sig.size())
                           : kvrl_slh_dsa_verify_message(hc.get(), msg.data(), msg.size(), ctx.data(), ctx.size(), 1,
                                                         sig.data(), sig.size());
    FUZZ_CHECK(ok == (in.unchanged(h.sig.size()) ? 1 : 0));
}
