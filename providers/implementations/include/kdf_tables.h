// The KDF implementations' dispatch tables, listed by the built-in
// providers' KDF tables.
#pragma once

#include <kovrel/core.h>

// Declares constant arrays without their entries, so that a provider's table can take an array's
// address and leave the contents to the definition. The bounds are left open, so sizeof and
// range-based for do not compile on these names here.
extern const KVRL_DISPATCH kvrl_argon2d_functions[];
extern const KVRL_DISPATCH kvrl_argon2i_functions[];
extern const KVRL_DISPATCH kvrl_argon2id_functions[];
extern const KVRL_DISPATCH kvrl_hkdf_functions[];
// A const array at namespace scope is local to its source in C++, so its definition must see this
// declaration or say extern itself, else the link fails.
extern const KVRL_DISPATCH kvrl_hkdf_sha256_functions[];
extern const KVRL_DISPATCH kvrl_hkdf_sha384_functions[];
extern const KVRL_DISPATCH kvrl_hkdf_sha512_functions[];
extern const KVRL_DISPATCH kvrl_hmac_drbg_kdf_functions[];
extern const KVRL_DISPATCH kvrl_ikev2_kdf_functions[];
extern const KVRL_DISPATCH kvrl_kbkdf_functions[];
extern const KVRL_DISPATCH kvrl_krb5kdf_functions[];
extern const KVRL_DISPATCH kvrl_pbkdf1_functions[];
extern const KVRL_DISPATCH kvrl_pbkdf2_functions[];
extern const KVRL_DISPATCH kvrl_pkcs12kdf_functions[];
extern const KVRL_DISPATCH kvrl_pvkkdf_functions[];
extern const KVRL_DISPATCH kvrl_scrypt_functions[];
extern const KVRL_DISPATCH kvrl_snmpkdf_functions[];
extern const KVRL_DISPATCH kvrl_srtpkdf_functions[];
extern const KVRL_DISPATCH kvrl_sshkdf_functions[];
extern const KVRL_DISPATCH kvrl_sskdf_functions[];
extern const KVRL_DISPATCH kvrl_tls13_kdf_functions[];
extern const KVRL_DISPATCH kvrl_tls1_prf_functions[];
extern const KVRL_DISPATCH kvrl_x942_kdf_functions[];
// These names have C++ language linkage, unlike the MAC tables' extern "C"; a definition must
// agree.
extern const KVRL_DISPATCH kvrl_x963_kdf_functions[];
