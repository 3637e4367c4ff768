// The providers' public-key implementations as the default provider's
// tables (providers/algorithms.cpp) take them: each row's dispatch table,
// by operation.
#pragma once

#include <kovrel/core.h>

// Key management.
extern "C" const KVRL_DISPATCH kvrl_x25519_keymgmt_functions[];
// The unbraced extern "C" form makes this a declaration with external linkage, although a const
// array in C++ would otherwise be internal to its file. The array has no bound here, so sizeof
// cannot be applied to it through this header.
extern "C" const KVRL_DISPATCH kvrl_x448_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448_keymgmt_functions[];
// RSA and RSA-PSS.
extern "C" const KVRL_DISPATCH kvrl_rsa_keymgmt_functions[];
// RSA-PSS keys get a management table of their own, but the signature tables further down use the
// rsa prefix alone.
extern "C" const KVRL_DISPATCH kvrl_rsapss_keymgmt_functions[];

// ML-DSA and SLH-DSA key management.
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_44_keymgmt_functions[];
// The digits are the matrix dimensions of the parameter set: 65 means 6 by 5, 44 means 4 by 4. Key
// management and signature tables are declared per set, so a new set needs a line in both groups.
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_65_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_87_keymgmt_functions[];
// Two hash families, three security levels and two variants (s for small signatures, f for fast
// signing) give 2 * 3 * 2 = 12 tables. The signature group below repeats the same twelve suffixes.
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_128s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_128f_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_192s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_192f_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_256s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_256f_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_128s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_128f_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_192s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_192f_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_256s_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_256f_keymgmt_functions[];

// The finite-field keys: DH, DHX and DSA key management, the DH exchange
// and DSA signatures (the composable "DSA" and one row per digest).
extern "C" const KVRL_DISPATCH kvrl_dh_keymgmt_functions[];
// DH and DHX keys are managed by separate tables, while one DH exchange table is declared for
// both.
extern "C" const KVRL_DISPATCH kvrl_dhx_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_dh_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_signature_functions[];
// The nine digest rows from here carry exactly the names KVRL_SIG_SHA_TABLES (sig_common.h) pastes
// together: prefix dsa with sha3_256 gives kvrl_dsa_sha3_256_signature_functions. A name changed
// on one side alone no longer links.
extern "C" const KVRL_DISPATCH kvrl_dsa_sha1_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha512_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha3_224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha3_256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha3_384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_sha3_512_signature_functions[];
// ML-KEM.
extern "C" const KVRL_DISPATCH kvrl_ml_kem_512_keymgmt_functions[];
// The number is the module rank times 256: 768 = 3 * 256. The three sets have separate key
// management but share kvrl_ml_kem_kem_functions, so that table alone does not tell which set is
// in use.
extern "C" const KVRL_DISPATCH kvrl_ml_kem_768_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_kem_1024_keymgmt_functions[];
// Five hybrids start here, each pairing a classical curve with ML-KEM-768 or ML-KEM-1024. Their
// encapsulation goes through the single kvrl_mlx_kem_functions.
extern "C" const KVRL_DISPATCH kvrl_x25519_mlkem768_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_mlkem1024_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_secp256r1_mlkem768_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_secp384r1_mlkem1024_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_curve_sm2_mlkem768_keymgmt_functions[];
// EC and SM2 key management.
extern "C" const KVRL_DISPATCH kvrl_ec_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_sm2_keymgmt_functions[];
// This array is distinct from kvrl_sm2_keymgmt_functions. Every table here has the same type, so
// the compiler accepts one put in the other's row.
extern "C" const KVRL_DISPATCH kvrl_curve_sm2_keymgmt_functions[];

// Key exchange.
extern "C" const KVRL_DISPATCH kvrl_x25519_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_x448_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdh_keyexch_functions[];

// KEMs: RSA-SVE, DHKEM over the NIST curves, X25519 and X448, ML-KEM, the
// ML-KEM hybrids.
extern "C" const KVRL_DISPATCH kvrl_rsa_kem_functions[];
extern "C" const KVRL_DISPATCH kvrl_ec_kem_functions[];
// X25519 and X448 share this KEM table, although their key management and key exchange tables are
// separate.
extern "C" const KVRL_DISPATCH kvrl_ecx_kem_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_kem_kem_functions[];
extern "C" const KVRL_DISPATCH kvrl_mlx_kem_functions[];

// Asymmetric ciphers: RSA encryption and decryption.
extern "C" const KVRL_DISPATCH kvrl_rsa_asym_cipher_functions[];

// Signatures.
extern "C" const KVRL_DISPATCH kvrl_ed25519_signature_functions[];
// The ph variant signs a hash of the message and the ctx variant binds a context string.
// Signatures of the three Ed25519 variants do not verify as one another, though the key type is
// the same.
extern "C" const KVRL_DISPATCH kvrl_ed25519ph_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed25519ctx_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ed448_signature_functions[];
// Ed448 has no ctx table because the plain scheme already takes a context, which may be empty.
extern "C" const KVRL_DISPATCH kvrl_ed448ph_signature_functions[];
// RSA: the composable row and one PKCS#1 v1.5 row per digest.
extern "C" const KVRL_DISPATCH kvrl_rsa_signature_functions[];
// RSA has thirteen digest rows: the nine of KVRL_SIG_SHA_TABLES plus RIPEMD160, SHA2-512/224,
// SHA2-512/256 and SM3, which that macro does not generate.
extern "C" const KVRL_DISPATCH kvrl_rsa_ripemd160_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha1_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha512_signature_functions[];
// SHA2-512/224 is not SHA2-224 despite the equal output length. Its initial values and its
// identifier differ, and PKCS#1 v1.5 encodes the identifier in the signature, so the rows are not
// interchangeable.
extern "C" const KVRL_DISPATCH kvrl_rsa_sha512_224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha512_256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha3_224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha3_256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha3_384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sha3_512_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_sm3_signature_functions[];

// ML-DSA and SLH-DSA signatures.
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_44_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_65_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ml_dsa_87_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_128s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_128f_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_192s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_192f_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_256s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_sha2_256f_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_128s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_128f_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_192s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_192f_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_256s_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_slh_dsa_shake_256f_signature_functions[];
// ECDSA: the composable row and the rows of a fixed digest.
extern "C" const KVRL_DISPATCH kvrl_ecdsa_signature_functions[];
// With the row macros of sig_common.h, a fixed-digest row streams through the sign-message and
// verify-message functions, whereas a composable row does so through digest-sign and
// digest-verify, whose init takes the digest name.
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha1_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha512_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_224_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_256_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_384_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_ecdsa_sha3_512_signature_functions[];
// SM2 signatures.
extern "C" const KVRL_DISPATCH kvrl_sm2_signature_functions[];

// Asymmetric ciphers: SM2 encryption.
extern "C" const KVRL_DISPATCH kvrl_sm2_asym_cipher_functions[];

// The key objects of MAC and KDF keys, their exchanges and signatures.
extern "C" const KVRL_DISPATCH kvrl_kdf_keymgmt_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_keymgmt_functions[];
// CMAC has its own key management, yet its signature table below carries the mac_legacy prefix
// like those of HMAC, SipHash and Poly1305.
extern "C" const KVRL_DISPATCH kvrl_cmac_legacy_keymgmt_functions[];
// The three KDFs appear as key exchanges, so derivation is reached through the exchange operation.
// They share kvrl_kdf_keymgmt_functions.
extern "C" const KVRL_DISPATCH kvrl_kdf_tls1_prf_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_kdf_hkdf_keyexch_functions[];
extern "C" const KVRL_DISPATCH kvrl_kdf_scrypt_keyexch_functions[];
// A MAC exposed as a signature yields its tag as the signature. The key is symmetric, so whoever
// can check a tag can also produce one.
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_hmac_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_siphash_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_poly1305_signature_functions[];
extern "C" const KVRL_DISPATCH kvrl_mac_legacy_cmac_signature_functions[];
