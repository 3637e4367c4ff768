// The providers' public-key implementations as the default provider's
// tables (providers/algorithms.cpp) take them: each row's dispatch table,
// by operation.
#pragma once

#include <kovrel/core.h>

// Key management.
extern "C" const KVRL_DISPATCH kvrl_x25519_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448_keymgmt_functions[];
// EC and SM2 key management.
extern "C" const KVRL_DISPATCH kvrl_ec_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_sm2_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_curve_sm2_keymgmt_functions[];

// Key exchange.
extern "C" const KVRL_DISPATCH kvrl_x25519_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdh_keyexch_functions[];

// Signatures.
extern "C" const KVRL_DISPATCH kvrl_ed25519_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519ph_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519ctx_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448ph_signature_functions[];
// ECDSA: the composable row and the rows of a fixed digest.
extern "C" const KVRL_DISPATCH kvrl_ecdsa_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha1_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha512_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_512_signature_functions[];

// The key objects of MAC and KDF keys, their exchanges and signatures.
extern "C" const KVRL_DISPATCH kvrl_kdf_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_cmac_legacy_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_kdf_tls1_prf_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_kdf_hkdf_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_kdf_scrypt_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_hmac_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_siphash_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_poly1305_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_cmac_signature_functions[];
