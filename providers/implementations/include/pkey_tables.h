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
// ML-KEM.
extern "C" const KVRL_DISPATCH kvrl_ml_kem_512_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_kem_768_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_kem_1024_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_x25519_mlkem768_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_mlkem1024_keymgmt_functions[];

// Key exchange.
extern "C" const KVRL_DISPATCH kvrl_x25519_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_keyexch_functions[];

// KEMs: DHKEM over X25519 and X448, ML-KEM, the ML-KEM hybrids.
extern "C" const KVRL_DISPATCH kvrl_ecx_kem_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_kem_kem_functions[];
extern "C" const KVRL_DISPATCH kvrl_mlx_kem_functions[];

// Signatures.
extern "C" const KVRL_DISPATCH kvrl_ed25519_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519ph_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519ctx_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448ph_signature_functions[];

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
