// The built-in providers' key encoders that write no ASN.1: the key text
// forms ("output=text", one per key type), the EC and SM2 raw public
// points ("output=blob"), and the Microsoft key blobs and PVK files of RSA
// and DSA keys ("output=msblob", "output=pvk").
#pragma once

#include <kovrel/core.h>

// clang-format off
#define KVRL_TEXT_ENCODER_STEMS(X) \
    X(rsa) X(rsapss) X(dh) X(dhx) X(dsa) X(ec) X(ed25519) X(ed448) X(x25519) X(x448) X(sm2) \
    X(ml_kem_512) X(ml_kem_768) X(ml_kem_1024) X(ml_dsa_44) X(ml_dsa_65) X(ml_dsa_87) \
    X(slh_dsa_sha2_128s) X(slh_dsa_sha2_128f) X(slh_dsa_sha2_192s) X(slh_dsa_sha2_192f) \
    X(slh_dsa_sha2_256s) X(slh_dsa_sha2_256f) X(slh_dsa_shake_128s) X(slh_dsa_shake_128f) \
    X(slh_dsa_shake_192s) X(slh_dsa_shake_192f) X(slh_dsa_shake_256s) X(slh_dsa_shake_256f)
// clang-format on

#define KVRL_TEXT_ENCODER_DECLARE(stem) extern "C" const KVRL_DISPATCH kvrl_##stem##_to_text_encoder_functions[];
KVRL_TEXT_ENCODER_STEMS(KVRL_TEXT_ENCODER_DECLARE)
#undef KVRL_TEXT_ENCODER_DECLARE

extern "C" const KVRL_DISPATCH kvrl_ec_to_blob_encoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_sm2_to_blob_encoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_to_msblob_encoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_to_msblob_encoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_rsa_to_pvk_encoder_functions[];
extern "C" const KVRL_DISPATCH kvrl_dsa_to_pvk_encoder_functions[];
