// What the providers' signature and key implementations share: the DER
// AlgorithmIdentifiers they report and encode, written from precomputed
// object identifiers through the backward DER writer (internal/der.h); the
// digests' object identifiers and sizes; the approved-digest tables; and
// the policy checks on digests, key sizes and key operations.
//
// The writers take the backward writer and a context tag (negative: none)
// first and write one AlgorithmIdentifier, SEQUENCE { algorithm [,
// parameters] }, inside the tag when one is given.  Each answers 1, or 0
// when its input is not in its table or the writer fails (then discard
// the writer); they raise nothing unless they say so.
//
#pragma once

#include "internal/der.h"
#include "internal/ml_dsa.h"
#include "internal/rsa.h"
#include "internal/slh_dsa.h"

#include <cstddef>
#include <cstdint>

// The numeric identifiers of the object database for the digests and
// algorithms named here.
namespace kvrl::nid {
constexpr int md2 = 3;
constexpr int md5 = 4;
constexpr int sha1 = 64;
constexpr int mdc2 = 95;
constexpr int md5_sha1 = 114;
constexpr int ripemd160 = 117;
constexpr int md4 = 257;
constexpr int sha256 = 672;
constexpr int sha384 = 673;
constexpr int sha512 = 674;
constexpr int sha224 = 675;
constexpr int mgf1 = 911;
constexpr int rsassa_pss = 912;
constexpr int sha512_224 = 1094;
constexpr int sha512_256 = 1095;
constexpr int sha3_224 = 1096;
constexpr int sha3_256 = 1097;
constexpr int sha3_384 = 1098;
constexpr int sha3_512 = 1099;
constexpr int sm3 = 1143;
// SLH-DSA-SHA2-128s, -128f, -192s, -192f, -256s, -256f, then the SHAKE
// sets in the same order.
constexpr int slh_dsa_first = 1460;
constexpr int slh_dsa_last = 1471;
}  // namespace kvrl::nid

// The key types of the writers whose AlgorithmIdentifier does not depend
// on the key (the key is not read).
struct dsa_st;
struct ec_key_st;
struct ec_group_st;
struct evp_md_st;
typedef struct dsa_st DSA;
typedef struct ec_key_st EC_KEY;
typedef struct ec_group_st EC_GROUP;
typedef struct evp_md_st EVP_MD;
struct ECX_KEY;  // the record of internal/ecx.h

// What an RSASSA-PSS key restricts its signatures to (RFC 4055 section
// 3.1) is the key record's RSA_PSS_RESTRICTIONS, with the key type bits
// (internal/rsa.h); a null record here means unrestricted, which is SHA-1,
// MGF1 with SHA-1, 20 bytes of salt and trailer field 1.
constexpr RSA_PSS_RESTRICTIONS kRsaPssUnrestricted = {kvrl::nid::sha1, kvrl::nid::mgf1, kvrl::nid::sha1, 20, 1};

// id-dsa-with-sha1, or dsa-with-sha224 ... dsa-with-sha3-512.
int kvrl_DER_w_AlgId_DSA_digest(KVRL_PKT_WRITER *pkt, int tag, const DSA *dsa, int mdnid);
// ecdsa-with-SHA1 ... ecdsa-with-SHA512, id-ecdsa-with-sha3-224 ... -512.
int kvrl_DER_w_AlgId_ECDSA_digest(KVRL_PKT_WRITER *pkt, int tag, const EC_KEY *ec, int mdnid);
// id-X25519, id-X448, id-Ed25519, id-Ed448 (RFC 8410: no parameters).
int kvrl_DER_w_AlgId_X25519(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *key);
int kvrl_DER_w_AlgId_X448(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *key);
int kvrl_DER_w_AlgId_ED25519(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *key);
int kvrl_DER_w_AlgId_ED448(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *key);
// id-ml-dsa-44/65/87 by the key's algorithm name ("ML-DSA-44", any case).
int kvrl_DER_w_AlgId_ML_DSA(KVRL_PKT_WRITER *pkt, int tag, const ML_DSA_KEY *key);
// id-slh-dsa-* by the key's parameter set identifier.
int kvrl_DER_w_AlgId_SLH_DSA(KVRL_PKT_WRITER *pkt, int tag, const SLH_DSA_KEY *key);
// SM2-with-SM3; only SM3.
int kvrl_DER_w_AlgId_SM2_SM3(KVRL_PKT_WRITER *pkt, int tag, const EC_KEY *ec, int mdnid);
// md2WithRSAEncryption ... sha512-256WithRSAEncryption, the SHA-3 ones,
// MDC-2 and RIPEMD-160 with RSA, each with NULL parameters: 1; 0 when
// writing fails; -1, nothing written, for a digest not in the table.
int kvrl_DER_w_AlgId_RSA_sign_digest(KVRL_PKT_WRITER *pkt, int tag, int mdnid);
// rsaEncryption (no parameters) for key type KVRL_RSA_FLAG_TYPE_RSA;
// id-RSASSA-PSS for KVRL_RSA_FLAG_TYPE_PSS, with the parameters
// only when pss restricts anything; 0 for any other type.
int kvrl_DER_w_AlgId_RSA_type(KVRL_PKT_WRITER *pkt, int tag, int rsa_type, const RSA_PSS_RESTRICTIONS *pss);
// As kvrl_DER_w_AlgId_RSA_type with the key's type bits and its PSS
// restrictions (unset restrictions: unrestricted).
int kvrl_DER_w_AlgId_RSA_key(KVRL_PKT_WRITER *pkt, int tag, const RSA *rsa);
// id-RSASSA-PSS as a signature's algorithm: always with its parameters,
// an empty SEQUENCE for unrestricted (or null) pss.  1, or 0 as
// kvrl_DER_w_RSASSA_PSS_params.
int kvrl_DER_w_AlgId_RSASSA_PSS_signature(KVRL_PKT_WRITER *pkt, int tag, const RSA_PSS_RESTRICTIONS *pss);
// RSASSA-PSS-params (RFC 4055 section 3.1), each field left out at its
// default.  0 for null or unrestricted restrictions (callers leave the
// parameters out then), a hash or MGF1 hash other than SHA-1 and the
// SHA-2 digests of up to 512 bits, or a mask generation other than MGF1;
// 0 with RSA "invalid salt length" for a negative salt length and RSA
// "invalid trailer" for a trailer field other than 1.
int kvrl_DER_w_RSASSA_PSS_params(KVRL_PKT_WRITER *pkt, int tag, const RSA_PSS_RESTRICTIONS *pss);

// The DER of a digest's object identifier ("SHA-256", "SHAKE-128", any
// case) and its output size in bytes: 1 with the outputs set, else 0.
int kvrl_digest_name_to_der_oid(const char *name, const unsigned char **oid, size_t *oid_len, size_t *md_size);

// Digest policy.
struct KVRL_DIGEST_ROW {
    int nid;
    const char *name;
};

namespace kvrl::prov_check {

// The approved digests, in their order of search.
inline constexpr KVRL_DIGEST_ROW kApprovedDigests[] = {
    {kvrl::nid::sha1, "SHA1"},
    {kvrl::nid::sha224, "SHA2-224"},
    {kvrl::nid::sha256, "SHA2-256"},
    {kvrl::nid::sha384, "SHA2-384"},
    {kvrl::nid::sha512, "SHA2-512"},
    {kvrl::nid::sha512_224, "SHA2-512/224"},
    {kvrl::nid::sha512_256, "SHA2-512/256"},
    {kvrl::nid::sha3_224, "SHA3-224"},
    {kvrl::nid::sha3_256, "SHA3-256"},
    {kvrl::nid::sha3_384, "SHA3-384"},
    {kvrl::nid::sha3_512, "SHA3-512"},
};
// The further digests that RSA signatures may use.
inline constexpr KVRL_DIGEST_ROW kRsaSignDigests[] = {
    {kvrl::nid::md5, "MD5"},   {kvrl::nid::md5_sha1, "MD5-SHA1"},   {kvrl::nid::md2, "MD2"}, {kvrl::nid::md4, "MD4"},
    {kvrl::nid::mdc2, "MDC2"}, {kvrl::nid::ripemd160, "RIPEMD160"}, {kvrl::nid::sm3, "SM3"},
};

// Key operations, by their numbers.
constexpr int kOpSign = 16;
constexpr int kOpVerify = 32;
constexpr int kOpVerifyRecover = 64;
constexpr int kOpEncrypt = 512;
constexpr int kOpDecrypt = 1024;
constexpr int kOpEncapsulate = 4096;
constexpr int kOpDecapsulate = 8192;
constexpr int kOpSignMessage = 16384;
constexpr int kOpVerifyMessage = 32768;

}  // namespace kvrl::prov_check

// The identifier of the first row of the table whose name the digest
// answers to (EVP_MD_is_a), else 0; 0 for a null digest.
int kvrl_digest_find_nid_in(const EVP_MD *md, const KVRL_DIGEST_ROW *table, size_t count);
// The search over the approved digests.
int kvrl_digest_get_approved_nid(const EVP_MD *md);
// An approved digest, else one of the further RSA signature digests.
int kvrl_digest_rsa_sign_get_md_nid(const EVP_MD *md);

// Whether an operation protects data (1: signing, encryption and
// encapsulation) for the RSA key: 1 with *protect set; 0 with "internal
// error" (provider library, data "invalid operation: %d") for an
// operation of no RSA key, and "operation not supported for this keytype"
// (data "operation: %d") for verify-recover, encryption, decryption and
// the KEM operations on an RSASSA-PSS key.
int kvrl_rsa_key_op_get_protect(const RSA *rsa, int operation, int *protect);

// Key sizes, 1 acceptable, 0 not.  A missing part of a key counts as 0
// bits.  RSA: at least 2048 modulus bits when protecting, 1024 otherwise.
int kvrl_rsa_key_size_ok(const RSA *rsa, int protect);
// EC: the group's curve has a NIST name.
int kvrl_ec_curve_is_approved(const EC_GROUP *group);
// EC: the strength (half the bits of the group's order) at least 80, and
// 112 when protecting.
int kvrl_ec_strength_ok(const EC_GROUP *group, int protect);

// 1 when a symmetric key of keylen bytes has at least 112 bits.
int kvrl_sym_key_length_ok(size_t keylen);

// DSA with p of L and q of N bits (sign 0 for verification): (2048, 224),
// (2048, 256) and (3072, 256) pass; verification also passes the legacy
// sizes, L from 512 and N from 160 with L below 2048 or N below 224.
struct dh_st;
int kvrl_dsa_key_ok(const DSA *dsa, int sign);
// DH with p of L and q of N bits: p and q present, L at least 2048, and
// either a named group (DH_get_named_group_nid) or (2048, 224) or
// (2048, 256).
int kvrl_dh_key_ok(const struct dh_st *dh);

// The PKCS#8 private-key formats of the post-quantum keys.  A key type's
// table holds six format descriptions, each beginning with its name.  The
// layout: the key octets are p8_bytes long and start with a prefix of
// 4 - p8_shift bytes (p8_shift 0, 2 or 4), the first four octets read big
// endian and shifted right by 8 p8_shift bits being p8_magic; then the
// seed, the private key and the public key, each where its offset says
// (0 length: absent).  A seed offset 2 beyond the position reached is
// preceded by the 2-byte DER tag and length seed_magic, a private offset 4
// beyond it by the 4-byte priv_magic.
struct ML_PKCS8_FORMAT {
    const char *p8_name;
    uint32_t p8_bytes;
    uint32_t p8_shift;
    uint32_t p8_magic;
    uint16_t seed_magic;
    uint32_t seed_offset;
    uint32_t seed_length;
    uint32_t priv_magic;
    uint32_t priv_offset;
    uint32_t priv_length;
    uint32_t pub_offset;
    uint32_t pub_length;
};
struct ML_PKCS8_FORMAT_PREF {
    const ML_PKCS8_FORMAT *fmt;  // null ends the list
    int32_t pref;
};
constexpr int KVRL_ML_PKCS8_FORMATS = 6;

// The formats a list text enables, in its order: each token (separated by
// tabs, spaces or commas) selects the first format of the table not yet
// selected whose name it begins (any case); tokens that select nothing are
// ignored.  Without a list, all six in table order.  A new array (the
// caller frees it) of up to seven slots, ended by a null format; null when
// memory runs out, or with PROV "ml dsa no format" ("no <algorithm name>
// private key <direction> formats are enabled") when nothing is selected.
ML_PKCS8_FORMAT_PREF *kvrl_ml_common_pkcs8_fmt_order(const char *algorithm_name, const ML_PKCS8_FORMAT *p8fmt,
                                                     const char *direction, const char *formats);
