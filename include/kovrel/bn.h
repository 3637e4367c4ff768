/*
 * Kovrel big numbers: arbitrary-precision signed integers in 32-bit words,
 * the scratch-number context, modular, Montgomery and reciprocal
 * arithmetic, exponentiation, GCD and inverses, primes, random numbers,
 * blinding, square roots, NIST fast reduction and binary-field polynomials.
 *
 * Operations return 1 or 0 (or the result number or null); results are
 * written into caller-given numbers, which may be the operands unless a
 * function says otherwise.  Failures leave an entry on the error queue.
 */
#ifndef KOVREL_BN_H
#define KOVREL_BN_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/bio.h>
#include <kovrel/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One word of a number: 32 bits on every build, least significant first. */
typedef uint32_t BN_ULONG;
#define BN_BYTES 4
#define BN_BITS2 32
#define BN_MASK2 0xFFFFFFFFu

typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;
typedef struct bn_mont_ctx_st BN_MONT_CTX;
typedef struct bn_recp_ctx_st BN_RECP_CTX;
typedef struct bn_blinding_st BN_BLINDING;
typedef struct bn_gencb_st BN_GENCB;

#define BN_num_bytes(a) ((BN_num_bits(a) + 7) / 8)

/* Number flags. */
#define BN_FLG_MALLOCED 0x01
#define BN_FLG_STATIC_DATA 0x02
#define BN_FLG_CONSTTIME 0x04
#define BN_FLG_SECURE 0x08

/* Top and bottom bits of random numbers. */
#define BN_RAND_TOP_ANY (-1)
#define BN_RAND_TOP_ONE 0
#define BN_RAND_TOP_TWO 1
#define BN_RAND_BOTTOM_ANY 0
#define BN_RAND_BOTTOM_ODD 1

/* Outcomes of the Miller-Rabin test. */
#define BN_PRIMETEST_COMPOSITE 0
#define BN_PRIMETEST_COMPOSITE_WITH_FACTOR 1
#define BN_PRIMETEST_COMPOSITE_NOT_POWER_OF_PRIME 2
#define BN_PRIMETEST_PROBABLY_PRIME 3

/* Blinding record flags. */
#define BN_BLINDING_NO_UPDATE 0x00000001
#define BN_BLINDING_NO_RECREATE 0x00000002

/* Progress callbacks of prime generation: version 1 and version 2. */
typedef void (*BN_GENCB_OLD_FN)(int a, int b, void *arg);
typedef int (*BN_GENCB_FN)(int a, int b, BN_GENCB *cb);

/* The exponentiation a blinding record may use to make its factor. */
typedef int (*BN_BLINDING_MOD_EXP_FN)(BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
                                      BN_MONT_CTX *m_ctx);

/* A reduction function modulo one NIST prime. */
typedef int (*BN_nist_mod_func_t)(BIGNUM *r, const BIGNUM *a, const BIGNUM *field, BN_CTX *ctx);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/bn.h>

#endif
