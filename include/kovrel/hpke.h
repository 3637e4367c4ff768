/*
 * Hybrid public-key encryption (RFC 9180): a suite of three registry
 * identifiers, passed by value, and the context of one sender or receiver
 * with its set-up, sealing, opening and secret export.
 */
#ifndef KOVREL_HPKE_H
#define KOVREL_HPKE_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

/* KEM, KDF and AEAD identifiers of the RFC 9180 registries. */
typedef struct kvrl_hpke_suite_ids_st {
    uint16_t kem_id;
    uint16_t kdf_id;
    uint16_t aead_id;
} KVRL_HPKE_SUITE_IDS;

typedef struct kvrl_hpke_ctx_st KVRL_HPKE_CTX;

#define KVRL_HPKE_MODE_BASE 0
#define KVRL_HPKE_MODE_PSK 1
#define KVRL_HPKE_MODE_AUTH 2
#define KVRL_HPKE_MODE_PSKAUTH 3
#define KVRL_HPKE_ROLE_SENDER 0
#define KVRL_HPKE_ROLE_RECEIVER 1

#define KVRL_HPKE_KEM_ID_P256 0x0010
#define KVRL_HPKE_KEM_ID_P384 0x0011
#define KVRL_HPKE_KEM_ID_P521 0x0012
#define KVRL_HPKE_KEM_ID_X25519 0x0020
#define KVRL_HPKE_KEM_ID_X448 0x0021
#define KVRL_HPKE_KDF_ID_HKDF_SHA256 0x0001
#define KVRL_HPKE_KDF_ID_HKDF_SHA384 0x0002
#define KVRL_HPKE_KDF_ID_HKDF_SHA512 0x0003
#define KVRL_HPKE_AEAD_ID_AES_GCM_128 0x0001
#define KVRL_HPKE_AEAD_ID_AES_GCM_256 0x0002
#define KVRL_HPKE_AEAD_ID_CHACHA_POLY1305 0x0003
#define KVRL_HPKE_AEAD_ID_EXPORTONLY 0xFFFF

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/hpke.h>

#endif
