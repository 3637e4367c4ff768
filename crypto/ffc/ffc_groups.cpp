// The built-in named groups: RFC 7919 ffdhe, RFC 3526 MODP and the three
// RFC 5114 groups.  Their numbers are constants of the read-only data
// (ffc_groups.inc, made by tools/gen_ffc_groups.py; the MODP primes are the
// big-number module's own records), shared by pointer by every parameter
// record that uses them.
#include "internal/ffc.h"

#include <kovrel/crypto.h>
#include <kovrel/objects.h>

#include "internal/bn.h"

namespace {

#include "ffc_groups.inc"

using kvrl::bn::static_number;

// The word count is deduced from the array, so a number's length cannot disagree with its table.
template <size_t N>
constexpr BIGNUM number(const BN_ULONG (&w)[N]) {
    return static_number(w, static_cast<int>(N));
}

constexpr BN_ULONG k_two[] = {2};
// The ffdhe and MODP groups all point to this one generator, so a lookup by values can tell them
// apart only by their primes.
constexpr BIGNUM kTwo = number(k_two);

// clang-format off
constexpr BIGNUM kFfdhe2048P = number(k_ffdhe2048_p), kFfdhe2048Q = number(k_ffdhe2048_q);
constexpr BIGNUM kFfdhe3072P = number(k_ffdhe3072_p), kFfdhe3072Q = number(k_ffdhe3072_q);
constexpr BIGNUM kFfdhe4096P = number(k_ffdhe4096_p), kFfdhe4096Q = number(k_ffdhe4096_q);
constexpr BIGNUM kFfdhe6144P = number(k_ffdhe6144_p), kFfdhe6144Q = number(k_ffdhe6144_q);
constexpr BIGNUM kFfdhe8192P = number(k_ffdhe8192_p), kFfdhe8192Q = number(k_ffdhe8192_q);
// Only the subgroup orders are defined here for the MODP groups; their table rows take the primes
// from the big-number module.
constexpr BIGNUM kModp1536Q = number(k_modp1536_q);
constexpr BIGNUM kModp2048Q = number(k_modp2048_q);
constexpr BIGNUM kModp3072Q = number(k_modp3072_q);
constexpr BIGNUM kModp4096Q = number(k_modp4096_q);
constexpr BIGNUM kModp6144Q = number(k_modp6144_q);
constexpr BIGNUM kModp8192Q = number(k_modp8192_q);
// These three groups have generators of their own, and their rows carry a key length of 0 where
// the others give a number of bits.
constexpr BIGNUM kDh1024P = number(k_dh_1024_160_p), kDh1024Q = number(k_dh_1024_160_q),
                 kDh1024G = number(k_dh_1024_160_g);
constexpr BIGNUM kDh2048_224P = number(k_dh_2048_224_p), kDh2048_224Q = number(k_dh_2048_224_q),
                 kDh2048_224G = number(k_dh_2048_224_g);
constexpr BIGNUM kDh2048_256P = number(k_dh_2048_256_p), kDh2048_256Q = number(k_dh_2048_256_q),
                 kDh2048_256G = number(k_dh_2048_256_g);

// The private-value lengths are twice the groups' strengths (RFC 7919
// appendix A, SP 800-56A) rounded up to a multiple of 25.
constexpr FFC_NAMED_GROUP kGroups[] = {
    {"ffdhe2048", NID_ffdhe2048, 2048, 225, &kFfdhe2048P, &kFfdhe2048Q, &kTwo},
    {"ffdhe3072", NID_ffdhe3072, 3072, 275, &kFfdhe3072P, &kFfdhe3072Q, &kTwo},
    {"ffdhe4096", NID_ffdhe4096, 4096, 325, &kFfdhe4096P, &kFfdhe4096Q, &kTwo},
    {"ffdhe6144", NID_ffdhe6144, 6144, 375, &kFfdhe6144P, &kFfdhe6144Q, &kTwo},
    {"ffdhe8192", NID_ffdhe8192, 8192, 400, &kFfdhe8192P, &kFfdhe8192Q, &kTwo},
    {"modp_1536", NID_modp_1536, 1536, 200, &kvrl_bn_rfc3526_prime_1536, &kModp1536Q, &kTwo},
    {"modp_2048", NID_modp_2048, 2048, 225, &kvrl_bn_rfc3526_prime_2048, &kModp2048Q, &kTwo},
    {"modp_3072", NID_modp_3072, 3072, 275, &kvrl_bn_rfc3526_prime_3072, &kModp3072Q, &kTwo},
    {"modp_4096", NID_modp_4096, 4096, 325, &kvrl_bn_rfc3526_prime_4096, &kModp4096Q, &kTwo},
    {"modp_6144", NID_modp_6144, 6144, 375, &kvrl_bn_rfc3526_prime_6144, &kModp6144Q, &kTwo},
    {"modp_8192", NID_modp_8192, 8192, 400, &kvrl_bn_rfc3526_prime_8192, &kModp8192Q, &kTwo},
    {"dh_1024_160", KVRL_FFC_GROUP_DH_1024_160, 1024, 0, &kDh1024P, &kDh1024Q, &kDh1024G},
    {"dh_2048_224", KVRL_FFC_GROUP_DH_2048_224, 2048, 0, &kDh2048_224P, &kDh2048_224Q, &kDh2048_224G},
    {"dh_2048_256", KVRL_FFC_GROUP_DH_2048_256, 2048, 0, &kDh2048_256P, &kDh2048_256Q, &kDh2048_256G},
};
// clang-format on

}  // namespace

// Case is ignored, so "FFDHE2048" finds the ffdhe2048 row. The result points into the constant
// table: it stays valid for the whole run and must not be freed.
const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_name(const char *name) noexcept {
    if (name == nullptr) {
        return nullptr;
    }
    for (const FFC_NAMED_GROUP &g : kGroups) {
        if (KOVREL_str_compare_nocase(g.name, name) == 0) {
            return &g;
        }
    }
    return nullptr;
}

const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_uid(int uid) noexcept {
    for (const FFC_NAMED_GROUP &g : kGroups) {
        if (g.uid == uid) {
            return &g;
        }
    }
    return nullptr;
}

// The prime and generator are required, while a null q matches any order. A q that is given must
// agree as well, so the right p and g with a different q find no group.
const FFC_NAMED_GROUP *kvrl_ffc_named_group_by_values(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g) noexcept {
    if (p == nullptr || g == nullptr) {
        return nullptr;
    }
    for (const FFC_NAMED_GROUP &group : kGroups) {
        // The prime is compared first, which already rules out nearly every wrong row.
        if (BN_cmp(p, group.p) == 0 && BN_cmp(g, group.g) == 0 && (q == nullptr || BN_cmp(q, group.q) == 0)) {
            return &group;
        }
    }
    return nullptr;
}

// The accessors from here on accept a null group, so a failed lookup can be passed straight in; 0
// or null then stands for no group.
int kvrl_ffc_named_group_uid(const FFC_NAMED_GROUP *group) noexcept { return group != nullptr ? group->uid : 0; }

const char *kvrl_ffc_named_group_name(const FFC_NAMED_GROUP *group) noexcept {
    return group != nullptr ? group->name : nullptr;
}

int kvrl_ffc_named_group_keylength(const FFC_NAMED_GROUP *group) noexcept {
    // 0 is ambiguous here: it comes back for a null group and also for the three dh_ rows, so it
    // cannot serve as a test for a missing group.
    return group != nullptr ? group->keylength : 0;
}

const BIGNUM *kvrl_ffc_named_group_q(const FFC_NAMED_GROUP *group) noexcept {
    return group != nullptr ? group->q : nullptr;
}

int kvrl_ffc_named_group_apply(FFC_PARAMS *params, const FFC_NAMED_GROUP *group) noexcept {
    if (params == nullptr || group == nullptr) {
        return 0;
    }
    // The setter takes non-const pointers, hence the casts, but the numbers remain the table's
    // read-only constants. Nothing may modify them through params, and every record given the same
    // group shares them.
    kvrl_ffc_params_set0_numbers(params, const_cast<BIGNUM *>(group->p), const_cast<BIGNUM *>(group->q),
                                 const_cast<BIGNUM *>(group->g));
    // The length comes from the row along with the numbers: modp_2048 stores 225 here, and
    // dh_2048_256 stores 0.
    params->keylength = group->keylength;
    params->nid = 0;
    return 1;
}
