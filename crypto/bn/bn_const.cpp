// The built-in Diffie-Hellman MODP primes (RFC 2409, RFC 3526) and the
// other constant numbers of the module.
#include "internal/bn.h"

namespace {

#include "bn_tables.inc"

// Number objects are built over fixed tables and reach callers in two ways: the constants
// themselves are shared and read-only, while the BN_get_* functions fill the caller's number or
// make a new one when given null. The RFC 3526 primes are word arrays wrapped by static_number;
// the two RFC 2409 primes are byte arrays decoded on each call.
constexpr BIGNUM k_small_factors_bn = kvrl::bn::static_number(k_small_factors, 33);

// The word counts given to static_number are written by hand, so a change in the length of either
// table stops the build here.
static_assert(sizeof(k_small_factors) / sizeof(k_small_factors[0]) == 33);
static_assert(sizeof(k_inv_sqrt_2) / sizeof(k_inv_sqrt_2[0]) == 8);

// A copy of a static prime into bn, or a new number when bn is null.
BIGNUM *get_prime(const BIGNUM *p, BIGNUM *bn) { return bn != nullptr ? BN_copy(bn, p) : BN_dup(p); }

}  // namespace

extern "C" {

const BIGNUM kvrl_bn_inv_sqrt_2 = kvrl::bn::static_number(k_inv_sqrt_2, 8);
// The second argument counts 32-bit words: 1536 / 32 = 48, and so on up to 8192 / 32 = 256.
const BIGNUM kvrl_bn_rfc3526_prime_1536 = kvrl::bn::static_number(k_rfc3526_1536, 48);
const BIGNUM kvrl_bn_rfc3526_prime_2048 = kvrl::bn::static_number(k_rfc3526_2048, 64);
const BIGNUM kvrl_bn_rfc3526_prime_3072 = kvrl::bn::static_number(k_rfc3526_3072, 96);
const BIGNUM kvrl_bn_rfc3526_prime_4096 = kvrl::bn::static_number(k_rfc3526_4096, 128);
const BIGNUM kvrl_bn_rfc3526_prime_6144 = kvrl::bn::static_number(k_rfc3526_6144, 192);
const BIGNUM kvrl_bn_rfc3526_prime_8192 = kvrl::bn::static_number(k_rfc3526_8192, 256);

// Returns the shared object itself, not a copy, so the caller must neither change nor free it.
const BIGNUM *kvrl_bn_get0_small_factors(void) { return &k_small_factors_bn; }

BIGNUM *BN_get_rfc2409_prime_768(BIGNUM *bn) { return BN_bin2bn(k_rfc2409_768, sizeof(k_rfc2409_768), bn); }
BIGNUM *BN_get_rfc2409_prime_1024(BIGNUM *bn) { return BN_bin2bn(k_rfc2409_1024, sizeof(k_rfc2409_1024), bn); }
BIGNUM *BN_get_rfc3526_prime_1536(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_1536, bn); }
BIGNUM *BN_get_rfc3526_prime_2048(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_2048, bn); }
BIGNUM *BN_get_rfc3526_prime_3072(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_3072, bn); }
BIGNUM *BN_get_rfc3526_prime_4096(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_4096, bn); }
BIGNUM *BN_get_rfc3526_prime_6144(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_6144, bn); }
BIGNUM *BN_get_rfc3526_prime_8192(BIGNUM *bn) { return get_prime(&kvrl_bn_rfc3526_prime_8192, bn); }

}  // extern "C"
