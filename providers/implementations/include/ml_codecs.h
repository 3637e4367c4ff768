// The ML-KEM and ML-DSA key codecs: the key bytes inside a
// SubjectPublicKeyInfo and inside a PKCS#8 PrivateKeyInfo (the IETF LAMPS
// forms: the seed, the expanded private key, or both in one SEQUENCE, and
// three older forms), with the private-key formats chosen and restricted
// by name.  The DER key decoders and encoders call these.
//
// The six private-key formats of a set, in their default order (seed S,
// private key K, public key P):
//     "seed-priv"   30 82 len { 04 len S, 04 82 len K }   (both)
//     "priv-only"   04 82 len K                           (expanded)
//     "oqskeypair"  04 82 len K || P
//     "seed-only"   80 len S                              (seed, [0] IMPLICIT)
//     "bare-priv"   K
//     "bare-seed"   S
// The provider settings "ml-dsa.input_formats" / "ml-kem.input_formats"
// restrict and order what is read, "ml-dsa.output_formats" /
// "ml-kem.output_formats" what is written (a list of name prefixes, see
// kvrl_ml_common_pkcs8_fmt_order).
#pragma once

#include <kovrel/bio.h>
#include <kovrel/core.h>

#include "internal/prov_common.h"
#include "internal/prov_der.h"

#include <cstddef>
#include <cstdint>

struct kvrl_ml_dsa_key_st;
struct kvrl_ml_kem_key_st;

// One parameter set's codec: its NID and name, the 22-byte
// SubjectPublicKeyInfo prefix that precedes exactly pub_bytes key bytes,
// and its six private-key formats.
struct ML_CODEC_SET {
    int nid;
    const char *name;
    uint32_t seed_bytes;
    uint32_t priv_bytes;
    uint32_t pub_bytes;
    uint8_t spki_prefix[22];
    ML_PKCS8_FORMAT formats[KVRL_ML_PKCS8_FORMATS];
};

extern "C" {

// The codec of an ML-DSA (1457-1459) or ML-KEM (1454-1456) NID, or null.
const ML_CODEC_SET *kvrl_ml_dsa_codec(int nid);
const ML_CODEC_SET *kvrl_ml_kem_codec(int nid);

// The raw public key for a SubjectPublicKeyInfo: its length P, and with
// out given a new block of P bytes in *out (freed with KOVREL_free).  0
// with PROV "not a public key" ("no <set> public key data available") for
// a key without one.  ML-DSA: a null out only sizes.  ML-KEM: out must be
// given; a failed writer is ENCODER "internal error" ("error encoding
// <set> public key"), *out then null.
int kvrl_ml_dsa_i2d_pubkey(const kvrl_ml_dsa_key_st *key, unsigned char **out);
int kvrl_ml_kem_i2d_pubkey(const kvrl_ml_kem_key_st *key, unsigned char **out);

// A new key from a whole SubjectPublicKeyInfo of the NID's set, or null:
// without an error for another NID, another length than 22 + P or another
// prefix; PROV "bad encoding" ("error parsing <set> public key from input
// SPKI") for key bytes the set refuses.
kvrl_ml_dsa_key_st *kvrl_ml_dsa_d2i_PUBKEY(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                           const char *propq);
kvrl_ml_kem_key_st *kvrl_ml_kem_d2i_PUBKEY(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                           const char *propq);

// A new key holding the seed and/or private key of a whole PrivateKeyInfo
// of the NID's set, staged for the key management's load (which derives
// and checks the rest), or null.  Without an error: another NID, a DER
// error, another algorithm, octets shorter than 4 bytes, or octets whose
// inner tags and lengths do not fit the format their length and prefix
// chose.  PROV "unexpected key parameters" ("unexpected parameters with a
// PKCS#8 <set> private key") for an AlgorithmIdentifier with parameters;
// "ml dsa no format" / "ml kem no format" ("no matching enabled <set>
// private key input formats") when no enabled format has the octets'
// length and prefix.  ML-KEM also: DECODER "internal error" ("error
// storing <set> private key seed"), PROV "invalid key" ("error parsing
// <set> private key") when the material cannot be kept.
kvrl_ml_dsa_key_st *kvrl_ml_dsa_d2i_PKCS8(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                          const char *propq);
kvrl_ml_kem_key_st *kvrl_ml_kem_d2i_PKCS8(const unsigned char *der, int der_len, int nid, PROV_CTX *provctx,
                                          const char *propq);

// The PKCS#8 private-key octets of a key in the first usable format of
// formats (a list of names; null: the provider's output setting, and then
// the seed is written only when the key's retain-seed flag is set): their
// length, and with out given a new block in *out (it holds the private
// key: wipe it when freeing, KOVREL_clear_free, as a PKCS#8 record that
// takes it over does).  A key with a seed takes the list's first
// format; one without, the first that needs no seed.  0 without an error
// for a key of no set of the family; PROV "not a private key" ("no <set>
// private key data available"); "ml dsa no format" / "ml kem no format"
// ("no matching enabled <set> private key output formats"); PROV "internal
// error" ("error encoding <set> private key").
int kvrl_ml_dsa_i2d_prvkey(const kvrl_ml_dsa_key_st *key, unsigned char **out, PROV_CTX *provctx, const char *formats);
int kvrl_ml_kem_i2d_prvkey(const kvrl_ml_kem_key_st *key, unsigned char **out, PROV_CTX *provctx, const char *formats);

// The text form of a key (1 or 0).  ML-DSA: "<set> Private-Key:" with
// "seed:" (when kept) and "priv:" for the private bit, else "<set>
// Public-Key:" for the public bit, then always "pub:"; PROV "missing key"
// ("no <set> key material available") without a public key, or with the
// private bit and no private key.  ML-KEM: "<set> Private-Key:" with
// "seed:" and "dk:" as far as the key holds them (private bit), then "ek:"
// under that header or under "<set> Public-Key:"; PROV "missing key" when
// nothing could be printed.  Null arguments: "passed a null parameter"
// (PROV for ML-DSA, ENCODER for ML-KEM).
int kvrl_ml_dsa_key_to_text(BIO *out, const kvrl_ml_dsa_key_st *key, int selection);
int kvrl_ml_kem_key_to_text(BIO *out, const kvrl_ml_kem_key_st *key, int selection);

}  // extern "C"
