// The built-in providers' key-to-DER and key-to-PEM encoders: one row per
// (key type, structure, output), in table order.  The provider tables in
// providers/algorithms.cpp expand this list once for "default" and once
// for "base"; encode_key2any.cpp expands it into the rows' dispatch
// tables.
//
// X(stem, kind, output, names, fips, structure): the dispatch table is
// kvrl_<stem>_to_<kind>_<output>_encoder_functions.
#pragma once

#include <kovrel/core.h>

// clang-format off
#define KVRL_KEY2ANY_NAMES_RSA     "RSA"
// Strings like this one become the first field of an algorithm row, while the stem beside them is
// pasted into the dispatch table's name. Nothing ties the two together: a row with stem rsapss and
// the RSA string would still compile and offer the wrong table under "RSA". This name stands in
// eight rows, the six standard containers and the two PKCS1 ones; RSA has those kinds too, plus
// type-specific and "rsa" rows.
#define KVRL_KEY2ANY_NAMES_RSAPSS  "RSA-PSS"
// DH and DHX are separate names with separate stems, so neither serves as an alias of the other.
// Each has twelve rows, which differ in their last pair: dh ends with "pkcs3", dhx with "X9.42".
#define KVRL_KEY2ANY_NAMES_DH      "DH"
#define KVRL_KEY2ANY_NAMES_DHX     "DHX"
#define KVRL_KEY2ANY_NAMES_DSA     "DSA"
#define KVRL_KEY2ANY_NAMES_EC      "EC"
// Used in eight rows, two type-specific and six standard containers. Unlike EC, this name has no
// row whose structure is the key type's own name, and none for "X9.62".
#define KVRL_KEY2ANY_NAMES_SM2     "SM2"
// This key type and the next three appear only through KVRL_KEY2ANY_STD, six rows each, so they
// have no "type-specific" row.
#define KVRL_KEY2ANY_NAMES_X25519  "X25519"
#define KVRL_KEY2ANY_NAMES_X448    "X448"
#define KVRL_KEY2ANY_NAMES_ED25519 "ED25519"
#define KVRL_KEY2ANY_NAMES_ED448   "ED448"
// The string has hyphens where the stem ml_kem_512 has underscores, because the stem is pasted
// into a C identifier and a hyphen would split it into several tokens.
#define KVRL_KEY2ANY_NAMES_ML_KEM_512  "ML-KEM-512"
#define KVRL_KEY2ANY_NAMES_ML_KEM_768  "ML-KEM-768"
#define KVRL_KEY2ANY_NAMES_ML_KEM_1024 "ML-KEM-1024"
#define KVRL_KEY2ANY_NAMES_ML_DSA_44 "ML-DSA-44"
#define KVRL_KEY2ANY_NAMES_ML_DSA_65 "ML-DSA-65"
#define KVRL_KEY2ANY_NAMES_ML_DSA_87 "ML-DSA-87"
// The twelve SLH-DSA strings end in a lower-case s or f although the macro names end in a capital.
// KVRL_KEY2ANY_SLH refers to these macros by name instead of taking the string as an argument, so
// renaming one means changing that list as well.
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_128S  "SLH-DSA-SHA2-128s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_128F  "SLH-DSA-SHA2-128f"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_192S  "SLH-DSA-SHA2-192s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_192F  "SLH-DSA-SHA2-192f"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_256S  "SLH-DSA-SHA2-256s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_256F  "SLH-DSA-SHA2-256f"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_128S "SLH-DSA-SHAKE-128s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_128F "SLH-DSA-SHAKE-128f"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_192S "SLH-DSA-SHAKE-192s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_192F "SLH-DSA-SHAKE-192f"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_256S "SLH-DSA-SHAKE-256s"
#define KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_256F "SLH-DSA-SHAKE-256f"

// The six standard-container rows of one key type.
#define KVRL_KEY2ANY_STD(X, stem, names, fips) \
    X(stem, EncryptedPrivateKeyInfo, der, names, fips, "EncryptedPrivateKeyInfo") \
    X(stem, EncryptedPrivateKeyInfo, pem, names, fips, "EncryptedPrivateKeyInfo") \
    X(stem, PrivateKeyInfo, der, names, fips, "PrivateKeyInfo")                   \
    X(stem, PrivateKeyInfo, pem, names, fips, "PrivateKeyInfo")                   \
    X(stem, SubjectPublicKeyInfo, der, names, fips, "SubjectPublicKeyInfo")       \
    X(stem, SubjectPublicKeyInfo, pem, names, fips, "SubjectPublicKeyInfo")

// One container and output for the twelve SLH-DSA sets.
#define KVRL_KEY2ANY_SLH(X, kind, output, structure) \
    X(slh_dsa_sha2_128s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_128S, "yes", structure)   \
    X(slh_dsa_sha2_128f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_128F, "yes", structure)   \
    X(slh_dsa_sha2_192s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_192S, "yes", structure)   \
    X(slh_dsa_sha2_192f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_192F, "yes", structure)   \
    X(slh_dsa_sha2_256s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_256S, "yes", structure)   \
    X(slh_dsa_sha2_256f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHA2_256F, "yes", structure)   \
    X(slh_dsa_shake_128s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_128S, "yes", structure) \
    X(slh_dsa_shake_128f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_128F, "yes", structure) \
    X(slh_dsa_shake_192s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_192S, "yes", structure) \
    X(slh_dsa_shake_192f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_192F, "yes", structure) \
    X(slh_dsa_shake_256s, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_256S, "yes", structure) \
    X(slh_dsa_shake_256f, kind, output, KVRL_KEY2ANY_NAMES_SLH_DSA_SHAKE_256F, "yes", structure)

// The type-specific rows of the classic key types, before the SM2 ones.
#define KVRL_KEY2ANY_ROWS_TYPE_SPECIFIC(X) \
    X(rsa, type_specific_keypair, der, KVRL_KEY2ANY_NAMES_RSA, "yes", "type-specific") \
    X(rsa, type_specific_keypair, pem, KVRL_KEY2ANY_NAMES_RSA, "yes", "type-specific") \
    X(dh, type_specific_params, der, KVRL_KEY2ANY_NAMES_DH, "yes", "type-specific")    \
    X(dh, type_specific_params, pem, KVRL_KEY2ANY_NAMES_DH, "yes", "type-specific")    \
    X(dhx, type_specific_params, der, KVRL_KEY2ANY_NAMES_DHX, "yes", "type-specific")  \
    X(dhx, type_specific_params, pem, KVRL_KEY2ANY_NAMES_DHX, "yes", "type-specific")  \
    X(dsa, type_specific, der, KVRL_KEY2ANY_NAMES_DSA, "yes", "type-specific")         \
    X(dsa, type_specific, pem, KVRL_KEY2ANY_NAMES_DSA, "yes", "type-specific")         \
    X(ec, type_specific_no_pub, der, KVRL_KEY2ANY_NAMES_EC, "yes", "type-specific")    \
    X(ec, type_specific_no_pub, pem, KVRL_KEY2ANY_NAMES_EC, "yes", "type-specific")

// The "no" is joined into each row's property string, giving for the first one in the default
// provider "provider=default,fips=no,output=der,structure=type-specific". The flag is written out
// again in the sm2 line of the container rows, so a change to it has to be made in both places.
// The kind type_specific_no_pub shows only in the dispatch table's name; the structure text is the
// same "type-specific" that the rsa and dh rows carry.
#define KVRL_KEY2ANY_ROWS_SM2_TYPE_SPECIFIC(X) \
    X(sm2, type_specific_no_pub, der, KVRL_KEY2ANY_NAMES_SM2, "no", "type-specific") \
    X(sm2, type_specific_no_pub, pem, KVRL_KEY2ANY_NAMES_SM2, "no", "type-specific")

// The order changes on the way down. The first 66 rows run key type by key type, six each; the
// next 72 run container by container, so the pem row of slh_dsa_sha2_128s follows its der row
// twelve places later; the ML-KEM and ML-DSA rows go by key type again. Moving SLH-DSA to
// KVRL_KEY2ANY_STD would keep the same rows but reorder the table. Kind and structure are given
// separately because X9_42 must be an identifier while "X9.42" is free text. A line comment among
// the rows would swallow all that follow, since the backslashes join the lines first.
#define KVRL_KEY2ANY_ROWS_CONTAINERS(X) \
    KVRL_KEY2ANY_STD(X, rsa, KVRL_KEY2ANY_NAMES_RSA, "yes")         \
    KVRL_KEY2ANY_STD(X, rsapss, KVRL_KEY2ANY_NAMES_RSAPSS, "yes")   \
    KVRL_KEY2ANY_STD(X, dh, KVRL_KEY2ANY_NAMES_DH, "yes")           \
    KVRL_KEY2ANY_STD(X, dhx, KVRL_KEY2ANY_NAMES_DHX, "yes")         \
    KVRL_KEY2ANY_STD(X, dsa, KVRL_KEY2ANY_NAMES_DSA, "yes")         \
    KVRL_KEY2ANY_STD(X, ec, KVRL_KEY2ANY_NAMES_EC, "yes")           \
    KVRL_KEY2ANY_STD(X, sm2, KVRL_KEY2ANY_NAMES_SM2, "no")          \
    KVRL_KEY2ANY_STD(X, x25519, KVRL_KEY2ANY_NAMES_X25519, "yes")   \
    KVRL_KEY2ANY_STD(X, x448, KVRL_KEY2ANY_NAMES_X448, "yes")       \
    KVRL_KEY2ANY_STD(X, ed25519, KVRL_KEY2ANY_NAMES_ED25519, "yes") \
    KVRL_KEY2ANY_STD(X, ed448, KVRL_KEY2ANY_NAMES_ED448, "yes")     \
    KVRL_KEY2ANY_SLH(X, EncryptedPrivateKeyInfo, der, "EncryptedPrivateKeyInfo") \
    KVRL_KEY2ANY_SLH(X, EncryptedPrivateKeyInfo, pem, "EncryptedPrivateKeyInfo") \
    KVRL_KEY2ANY_SLH(X, PrivateKeyInfo, der, "PrivateKeyInfo")                   \
    KVRL_KEY2ANY_SLH(X, PrivateKeyInfo, pem, "PrivateKeyInfo")                   \
    KVRL_KEY2ANY_SLH(X, SubjectPublicKeyInfo, der, "SubjectPublicKeyInfo")       \
    KVRL_KEY2ANY_SLH(X, SubjectPublicKeyInfo, pem, "SubjectPublicKeyInfo")       \
    KVRL_KEY2ANY_STD(X, ml_kem_512, KVRL_KEY2ANY_NAMES_ML_KEM_512, "yes")   \
    KVRL_KEY2ANY_STD(X, ml_kem_768, KVRL_KEY2ANY_NAMES_ML_KEM_768, "yes")   \
    KVRL_KEY2ANY_STD(X, ml_kem_1024, KVRL_KEY2ANY_NAMES_ML_KEM_1024, "yes") \
    KVRL_KEY2ANY_STD(X, ml_dsa_44, KVRL_KEY2ANY_NAMES_ML_DSA_44, "yes")     \
    KVRL_KEY2ANY_STD(X, ml_dsa_65, KVRL_KEY2ANY_NAMES_ML_DSA_65, "yes")     \
    KVRL_KEY2ANY_STD(X, ml_dsa_87, KVRL_KEY2ANY_NAMES_ML_DSA_87, "yes")     \
    X(rsa, RSA, der, KVRL_KEY2ANY_NAMES_RSA, "yes", "rsa")      \
    X(rsa, RSA, pem, KVRL_KEY2ANY_NAMES_RSA, "yes", "rsa")      \
    X(dh, DH, der, KVRL_KEY2ANY_NAMES_DH, "yes", "dh")          \
    X(dh, DH, pem, KVRL_KEY2ANY_NAMES_DH, "yes", "dh")          \
    X(dhx, DHX, der, KVRL_KEY2ANY_NAMES_DHX, "yes", "dhx")      \
    X(dhx, DHX, pem, KVRL_KEY2ANY_NAMES_DHX, "yes", "dhx")      \
    X(dsa, DSA, der, KVRL_KEY2ANY_NAMES_DSA, "yes", "dsa")      \
    X(dsa, DSA, pem, KVRL_KEY2ANY_NAMES_DSA, "yes", "dsa")      \
    X(ec, EC, der, KVRL_KEY2ANY_NAMES_EC, "yes", "ec")          \
    X(ec, EC, pem, KVRL_KEY2ANY_NAMES_EC, "yes", "ec")          \
    X(rsa, PKCS1, der, KVRL_KEY2ANY_NAMES_RSA, "yes", "pkcs1")       \
    X(rsa, PKCS1, pem, KVRL_KEY2ANY_NAMES_RSA, "yes", "pkcs1")       \
    X(rsapss, PKCS1, der, KVRL_KEY2ANY_NAMES_RSAPSS, "yes", "pkcs1") \
    X(rsapss, PKCS1, pem, KVRL_KEY2ANY_NAMES_RSAPSS, "yes", "pkcs1") \
    X(dh, PKCS3, der, KVRL_KEY2ANY_NAMES_DH, "yes", "pkcs3")         \
    X(dh, PKCS3, pem, KVRL_KEY2ANY_NAMES_DH, "yes", "pkcs3")         \
    X(dhx, X9_42, der, KVRL_KEY2ANY_NAMES_DHX, "yes", "X9.42")       \
    X(dhx, X9_42, pem, KVRL_KEY2ANY_NAMES_DHX, "yes", "X9.42")       \
    X(ec, X9_62, der, KVRL_KEY2ANY_NAMES_EC, "yes", "X9.62")         \
    X(ec, X9_62, pem, KVRL_KEY2ANY_NAMES_EC, "yes", "X9.62")

// Every row of this family, in table order.
#define KVRL_KEY2ANY_ROWS(X)            \
    KVRL_KEY2ANY_ROWS_TYPE_SPECIFIC(X)     \
    KVRL_KEY2ANY_ROWS_SM2_TYPE_SPECIFIC(X) \
    KVRL_KEY2ANY_ROWS_CONTAINERS(X)
// clang-format on

#define KVRL_KEY2ANY_DECLARE(stem, kind, output, names, fips, structure) \
    extern "C" const KVRL_DISPATCH kvrl_##stem##_to_##kind##_##output##_encoder_functions[];
// Declares one array for each of the 206 rows, so that KVRL_KEY2ANY_ALGORITHM can name them in a
// provider's table. For example, X(rsa, PKCS1, der, ...) becomes a declaration of
// kvrl_rsa_to_PKCS1_der_encoder_functions with C linkage; names, fips and structure are dropped.
// The list puts no separator between rows, so each expanding macro brings its own: a semicolon
// here, a comma in the algorithm row. A row listed twice would pass unnoticed at this point,
// because repeating an identical declaration is legal.
KVRL_KEY2ANY_ROWS(KVRL_KEY2ANY_DECLARE)
#undef KVRL_KEY2ANY_DECLARE

// One algorithm row of a provider's encoder table.
#define KVRL_KEY2ANY_ALGORITHM(provider, stem, kind, output, names, fips, structure)       \
    {names, "provider=" provider ",fips=" fips ",output=" #output ",structure=" structure, \
     kvrl_##stem##_to_##kind##_##output##_encoder_functions, nullptr},
