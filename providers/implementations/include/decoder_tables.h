// The built-in providers' decoders: the dispatch tables of the DER-to-key
// rows and of the three rows that turn their input into DER (PEM, an
// encrypted PrivateKeyInfo, a SubjectPublicKeyInfo), and what their
// contexts share.
#pragma once

#include <kovrel/core.h>
#include <kovrel/decoder.h>
#include <kovrel/params.h>

#include "internal/param_decode.h"
#include "internal/prov_common.h"

#include <cstddef>
#include <cstring>

// The DER-to-key rows: (key type, structure); a named structure (DH, DHX,
// DSA, EC, RSA) reads what the type-specific row reads.
// clang-format off
#define KVRL_DER2KEY_TABLES(X) \
    X(dh, PrivateKeyInfo)             \
    X(dh, SubjectPublicKeyInfo)       \
    X(dh, type_specific)              \
    X(dh, DH)                         \
    X(dhx, PrivateKeyInfo)            \
    X(dhx, SubjectPublicKeyInfo)      \
    X(dhx, type_specific)             \
    X(dhx, DHX)                       \
    X(dsa, PrivateKeyInfo)            \
    X(dsa, SubjectPublicKeyInfo)      \
    X(dsa, type_specific)             \
    X(dsa, DSA)                       \
    X(ec, PrivateKeyInfo)             \
    X(ec, SubjectPublicKeyInfo)       \
    X(ec, type_specific)              \
    X(ec, EC)                         \
    X(ed25519, PrivateKeyInfo)        \
    X(ed25519, SubjectPublicKeyInfo)  \
    X(ed448, PrivateKeyInfo)          \
    X(ed448, SubjectPublicKeyInfo)    \
    X(x25519, PrivateKeyInfo)         \
    X(x25519, SubjectPublicKeyInfo)   \
    X(x448, PrivateKeyInfo)           \
    X(x448, SubjectPublicKeyInfo)     \
    X(sm2, PrivateKeyInfo)            \
    X(sm2, SubjectPublicKeyInfo)      \
    X(sm2, type_specific)             \
    X(rsa, PrivateKeyInfo)            \
    X(rsa, SubjectPublicKeyInfo)      \
    X(rsa, type_specific)             \
    X(rsa, RSA)                       \
    X(rsapss, PrivateKeyInfo)         \
    X(rsapss, SubjectPublicKeyInfo)   \
    X(ml_kem_512, PrivateKeyInfo)     \
    X(ml_kem_512, SubjectPublicKeyInfo) \
    X(ml_kem_768, PrivateKeyInfo)     \
    X(ml_kem_768, SubjectPublicKeyInfo) \
    X(ml_kem_1024, PrivateKeyInfo)    \
    X(ml_kem_1024, SubjectPublicKeyInfo) \
    X(ml_dsa_44, PrivateKeyInfo)      \
    X(ml_dsa_65, PrivateKeyInfo)      \
    X(ml_dsa_87, PrivateKeyInfo)      \
    X(ml_dsa_44, SubjectPublicKeyInfo) \
    X(ml_dsa_65, SubjectPublicKeyInfo) \
    X(ml_dsa_87, SubjectPublicKeyInfo)
// clang-format on

#define KVRL_DER2KEY_DECLARE(type, structure) \
    extern "C" const KVRL_DISPATCH kvrl_##type##_##structure##_der2key_functions[];
KVRL_DER2KEY_TABLES(KVRL_DER2KEY_DECLARE)
#undef KVRL_DER2KEY_DECLARE

// The twelve SLH-DSA parameter sets, in the order of kvrl::pkey::kSlhDsaSets.
// clang-format off
#define KVRL_SLH_DSA_DECODER_SETS(X) \
    X(sha2_128s, 0)    \
    X(sha2_128f, 1)    \
    X(sha2_192s, 2)    \
    X(sha2_192f, 3)    \
    X(sha2_256s, 4)    \
    X(sha2_256f, 5)    \
    X(shake_128s, 6)   \
    X(shake_128f, 7)   \
    X(shake_192s, 8)   \
    X(shake_192f, 9)   \
    X(shake_256s, 10)  \
    X(shake_256f, 11)
// clang-format on

#define KVRL_SLH_DSA_DECODER_DECLARE(set, index)                                            \
    extern "C" const KVRL_DISPATCH kvrl_slh_dsa_##set##_PrivateKeyInfo_der2key_functions[]; \
    extern "C" const KVRL_DISPATCH kvrl_slh_dsa_##set##_SubjectPublicKeyInfo_der2key_functions[];
KVRL_SLH_DSA_DECODER_SETS(KVRL_SLH_DSA_DECODER_DECLARE)
#undef KVRL_SLH_DSA_DECODER_DECLARE

extern "C" const KVRL_DISPATCH kvrl_SubjectPublicKeyInfo_der2der_functions[];
extern "C" const KVRL_DISPATCH kvrl_pem_to_der_decoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_EncryptedPrivateKeyInfo_der2der_functions[];

// The Microsoft key blob and PVK rows of RSA and DSA.
extern "C" const KVRL_DISPATCH kvrl_msblob_to_rsa_decoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_msblob_to_dsa_decoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_pvk_to_rsa_decoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_pvk_to_dsa_decoder_functions[];

namespace kvrl::decoders {

// A fixed text buffer of a decoder context, set from a UTF-8 parameter; a
// value of another type or one that does not fit refuses it.
template <size_t N>
struct TextBuffer {
    char text[N];
};

template <size_t N>
bool set_text(const KVRL_PARAM &p, TextBuffer<N> &buf) {
    char *out = buf.text;
    return KVRL_PARAM_get_utf8_string(&p, &out, N) != 0;
}

}  // namespace kvrl::decoders
