// ML-KEM key encodings (fuzz/pq.h: the first byte picks the variant and
// the form, 0 the encapsulation key, 1 the decapsulation key; the rest
// changes an honest encoding).  An encapsulation key reads exactly when its
// length is right and every 12-bit coefficient is below q; a decapsulation
// key when, besides, those of s are and its stored hash is SHA3-256 of its
// public part.  What reads writes back to the same bytes and serves its
// operation.
#include "fuzz/fuzz.h"
#include "fuzz/pq.h"

#include "internal/mem.h"
#include "internal/ml_kem.h"

#include <algorithm>

namespace {

using Key = kvrl::Owned<ML_KEM_KEY, kvrl_ml_kem_key_release>;
constexpr int kTypes[] = {KVRL_NID_ML_KEM_512, KVRL_NID_ML_KEM_768, KVRL_NID_ML_KEM_1024};

// Every little-endian 12-bit value of the span below q.
bool coefficients_below_q(std::span<const uint8_t> p) {
    for (size_t i = 0; i + 3 <= p.size(); i += 3) {
        const unsigned a = p[i] | (p[i + 1] & 0x0f) << 8, b = p[i + 1] >> 4 | p[i + 2] << 4;
        if (a >= KVRL_ML_KEM_Q || b >= KVRL_ML_KEM_Q) {
            return false;
        }
    }
    return true;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const PqInput in(data);
    Key honest(kvrl_ml_kem_key_new(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(honest != nullptr);
    const ML_KEM_VARIANT_INFO &v = *honest->vinfo;
    const auto ek_len = static_cast<size_t>(v.pubkey_bytes), dk_len = static_cast<size_t>(v.prvkey_bytes);
    const auto s_len = static_cast<size_t>(v.vector_bytes);
    std::vector<uint8_t> ek(ek_len), dk(dk_len);
    const std::vector<uint8_t> seed = pq_seed(64, 1);
    FUZZ_CHECK(kvrl_ml_kem_store_seed(seed.data(), seed.size(), honest.get()) != nullptr &&
               kvrl_ml_kem_generate(ek.data(), ek.size(), honest.get()) == 1 &&
               kvrl_ml_kem_write_private_key(dk.data(), dk.size(), honest.get()) == 1);

    const std::vector<uint8_t> enc = in.form ? in.apply(dk.data(), dk.size()) : in.apply(ek.data(), ek.size());
    const std::span<const uint8_t> e(enc);
    bool valid;
    if (!in.form) {
        valid = enc.size() == ek_len && coefficients_below_q(e.first(s_len));
    } else {
        uint8_t h[32];
        valid = enc.size() == dk_len && coefficients_below_q(e.first(s_len)) &&
                coefficients_below_q(e.subspan(s_len, s_len)) &&
                pq_digest("SHA3-256", e.subspan(s_len, ek_len), {}, h) &&
                std::equal(h, h + 32, e.begin() + static_cast<std::ptrdiff_t>(s_len + ek_len));
    }

    Key key(kvrl_ml_kem_key_new(nullptr, nullptr, kTypes[in.set]));
    FUZZ_CHECK(key != nullptr);
    const int read = in.form ? kvrl_ml_kem_read_private_key(enc.data(), enc.size(), key.get())
                             : kvrl_ml_kem_read_public_key(enc.data(), enc.size(), key.get());
    FUZZ_CHECK(read == (valid ? 1 : 0));
    if (read != 1) {
        FUZZ_CHECK(key->t == nullptr && key->s == nullptr);  // a refused key is left empty
        return;
    }
    std::vector<uint8_t> back(enc.size());
    FUZZ_CHECK((in.form ? kvrl_ml_kem_write_private_key(back.data(), back.size(), key.get())
                        : kvrl_ml_kem_write_public_key(back.data(), back.size(), key.get())) == 1);
    FUZZ_CHECK(back == enc);

    std::vector<uint8_t> c(static_cast<size_t>(v.ctext_bytes));
    uint8_t k[32], k2[32];
    const std::vector<uint8_t> m = pq_seed(32, 2);
    FUZZ_CHECK(kvrl_ml_kem_encaps_seeded(c.data(), c.size(), k, sizeof k, m.data(), m.size(), key.get()) == 1);
    if (in.form) {
        FUZZ_CHECK(kvrl_ml_kem_decaps(k2, sizeof k2, c.data(), c.size(), key.get()) == 1);
        FUZZ_CHECK(enc != dk || std::equal(k, k + 32, k2));
    } else {
        FUZZ_CHECK(kvrl_ml_kem_decaps(k2, sizeof k2, c.data(), c.size(), key.get()) == 0);  // no private key
    }
}
