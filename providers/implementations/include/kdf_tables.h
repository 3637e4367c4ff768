// The KDF implementations' dispatch tables, listed by the built-in
// providers' KDF tables.
#pragma once

#include <kovrel/core.h>

extern const KVRL_DISPATCH kvrl_argon2d_functions[];
extern const KVRL_DISPATCH kvrl_argon2i_functions[];
extern const KVRL_DISPATCH kvrl_argon2id_functions[];
extern const KVRL_DISPATCH kvrl_pbkdf1_functions[];
extern const KVRL_DISPATCH kvrl_pbkdf2_functions[];
extern const KVRL_DISPATCH kvrl_pkcs12kdf_functions[];
extern const KVRL_DISPATCH kvrl_pvkkdf_functions[];
extern const KVRL_DISPATCH kvrl_scrypt_functions[];
extern const KVRL_DISPATCH kvrl_snmpkdf_functions[];
extern const KVRL_DISPATCH kvrl_srtpkdf_functions[];
