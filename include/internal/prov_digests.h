// The providers' digest implementations: their dispatch tables, listed by
// the built-in providers' digest tables, and what every digest shares.
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>

#include <cstddef>

// Digest constants' flag bits.
enum : unsigned long { KVRL_PROV_DIGEST_FLAG_XOF = 0x1, KVRL_PROV_DIGEST_FLAG_ALGID_ABSENT = 0x2 };

// Answers "blocksize", "size", "xof" and "algid-absent" from the
// constants: 1, or 0 with "repeated parameter" or "failed to set parameter".
int kvrl_digest_default_get_params(KVRL_PARAM params[], size_t blksz, size_t paramsz, unsigned long flags);
// The gettable list of every digest: those four keys.
const KVRL_PARAM *kvrl_digest_default_gettable_params(void *provctx);

extern const KVRL_DISPATCH kvrl_sha1_functions[];
extern const KVRL_DISPATCH kvrl_sha224_functions[];
extern const KVRL_DISPATCH kvrl_sha256_functions[];
extern const KVRL_DISPATCH kvrl_sha256_192_functions[];
extern const KVRL_DISPATCH kvrl_sha384_functions[];
extern const KVRL_DISPATCH kvrl_sha512_functions[];
extern const KVRL_DISPATCH kvrl_sha512_224_functions[];
extern const KVRL_DISPATCH kvrl_sha512_256_functions[];
extern const KVRL_DISPATCH kvrl_sha3_224_functions[];
extern const KVRL_DISPATCH kvrl_sha3_256_functions[];
extern const KVRL_DISPATCH kvrl_sha3_384_functions[];
extern const KVRL_DISPATCH kvrl_sha3_512_functions[];
extern const KVRL_DISPATCH kvrl_keccak_224_functions[];
extern const KVRL_DISPATCH kvrl_keccak_256_functions[];
extern const KVRL_DISPATCH kvrl_keccak_384_functions[];
extern const KVRL_DISPATCH kvrl_keccak_512_functions[];
extern const KVRL_DISPATCH kvrl_keccak_kmac_128_functions[];
extern const KVRL_DISPATCH kvrl_keccak_kmac_256_functions[];
extern const KVRL_DISPATCH kvrl_shake_128_functions[];
extern const KVRL_DISPATCH kvrl_shake_256_functions[];
extern const KVRL_DISPATCH kvrl_cshake_128_functions[];
extern const KVRL_DISPATCH kvrl_cshake_256_functions[];
extern const KVRL_DISPATCH kvrl_md5_sha1_functions[];
extern const KVRL_DISPATCH kvrl_md5_functions[];
extern const KVRL_DISPATCH kvrl_sm3_functions[];
extern const KVRL_DISPATCH kvrl_ripemd160_functions[];
extern const KVRL_DISPATCH kvrl_nullmd_functions[];
extern const KVRL_DISPATCH kvrl_md4_functions[];
extern const KVRL_DISPATCH kvrl_mdc2_functions[];
extern const KVRL_DISPATCH kvrl_whirlpool_functions[];
extern const KVRL_DISPATCH kvrl_blake2s256_functions[];
extern const KVRL_DISPATCH kvrl_blake2b512_functions[];
extern const KVRL_DISPATCH kvrl_ml_dsa_mu_functions[];
