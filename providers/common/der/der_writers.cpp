// The AlgorithmIdentifiers of the providers' signature and key
// implementations, and the RSASSA-PSS parameters.  The object identifiers
// are those of RFC 3279 (DSA and ECDSA with SHA-1, rsaEncryption), RFC 5758
// (DSA and ECDSA with SHA-2), RFC 8017 (the PKCS #1 v1.5 signatures),
// RFC 4055 (RSASSA-PSS, MGF1 and the hash identifiers), RFC 8410 (X25519,
// X448, Ed25519, Ed448), the NIST registry under 2.16.840.1.101.3.4 (SHA-3
// signatures, ML-DSA, SLH-DSA) and GM/T 0006 (SM2 with SM3).
#include "internal/prov_der.h"

#include "der_oids.h"

#include <kovrel/crypto.h>

#include "internal/err.h"

#include <span>

namespace {

using kvrl::der_oid::alg_id_null;
using kvrl::der_oid::Der;
using kvrl::der_oid::mgf1;
using kvrl::der_oid::oid;
namespace nid = kvrl::nid;

// Writes DER AlgorithmIdentifiers into a packet writer, taking encodings built at compile time
// from tables keyed by digest nid, by name or by position in a nid range. The public writers pick
// an encoding and pass it to algorithm_id, which writes the parameters and then the identifier in
// front of them, because the writer runs backward. A lookup that finds nothing leaves the packet
// untouched. RSASSA-PSS is the involved case: key and signature identifiers treat default
// restrictions differently, and both use kvrl_DER_w_RSASSA_PSS_params for the rest. The closing
// function writes nothing and hands out a digest's identifier and size instead.
struct NidOid {
    int nid;
    Der der;
};

// clang-format off
constexpr NidOid kDsa[] = {
    {nid::sha1, oid("1.2.840.10040.4.3")},
    {nid::sha224, oid("2.16.840.1.101.3.4.3.1")},
    {nid::sha256, oid("2.16.840.1.101.3.4.3.2")},
    {nid::sha384, oid("2.16.840.1.101.3.4.3.3")},
    {nid::sha512, oid("2.16.840.1.101.3.4.3.4")},
    {nid::sha3_224, oid("2.16.840.1.101.3.4.3.5")},
    {nid::sha3_256, oid("2.16.840.1.101.3.4.3.6")},
    {nid::sha3_384, oid("2.16.840.1.101.3.4.3.7")},
    {nid::sha3_512, oid("2.16.840.1.101.3.4.3.8")},
};

constexpr NidOid kEcdsa[] = {
    {nid::sha1, oid("1.2.840.10045.4.1")},
    {nid::sha224, oid("1.2.840.10045.4.3.1")},
    {nid::sha256, oid("1.2.840.10045.4.3.2")},
    {nid::sha384, oid("1.2.840.10045.4.3.3")},
    {nid::sha512, oid("1.2.840.10045.4.3.4")},
    {nid::sha3_224, oid("2.16.840.1.101.3.4.3.9")},
    {nid::sha3_256, oid("2.16.840.1.101.3.4.3.10")},
    {nid::sha3_384, oid("2.16.840.1.101.3.4.3.11")},
    {nid::sha3_512, oid("2.16.840.1.101.3.4.3.12")},
};

// Rows follow the identifiers, which is why sha224 (ending in 14) comes after sha512 (ending in
// 13). by_nid scans from the top, so the order does not matter to a lookup as long as a nid has a
// single row.
constexpr NidOid kRsaSign[] = {
    {nid::md2, oid("1.2.840.113549.1.1.2")},
    {nid::md4, oid("1.2.840.113549.1.1.3")},
    {nid::md5, oid("1.2.840.113549.1.1.4")},
    {nid::sha1, oid("1.2.840.113549.1.1.5")},
    {nid::sha256, oid("1.2.840.113549.1.1.11")},
    {nid::sha384, oid("1.2.840.113549.1.1.12")},
    {nid::sha512, oid("1.2.840.113549.1.1.13")},
    {nid::sha224, oid("1.2.840.113549.1.1.14")},
    {nid::sha512_224, oid("1.2.840.113549.1.1.15")},
    {nid::sha512_256, oid("1.2.840.113549.1.1.16")},
    {nid::mdc2, oid("1.3.14.3.2.14")},
    {nid::ripemd160, oid("1.3.36.3.3.1.2")},
    {nid::sha3_224, oid("2.16.840.1.101.3.4.3.13")},
    {nid::sha3_256, oid("2.16.840.1.101.3.4.3.14")},
    {nid::sha3_384, oid("2.16.840.1.101.3.4.3.15")},
    {nid::sha3_512, oid("2.16.840.1.101.3.4.3.16")},
};

// The SLH-DSA parameter sets in the order of their identifiers.
constexpr Der kSlhDsa[] = {
    oid("2.16.840.1.101.3.4.3.20"), oid("2.16.840.1.101.3.4.3.21"), oid("2.16.840.1.101.3.4.3.22"),
    oid("2.16.840.1.101.3.4.3.23"), oid("2.16.840.1.101.3.4.3.24"), oid("2.16.840.1.101.3.4.3.25"),
    oid("2.16.840.1.101.3.4.3.26"), oid("2.16.840.1.101.3.4.3.27"), oid("2.16.840.1.101.3.4.3.28"),
    oid("2.16.840.1.101.3.4.3.29"), oid("2.16.840.1.101.3.4.3.30"), oid("2.16.840.1.101.3.4.3.31"),
};
// kvrl_DER_w_AlgId_SLH_DSA uses a nid's distance from slh_dsa_first as the index, so the table
// needs one row for each nid of the range. The assertion proves the count, not the order: two
// swapped rows would still compile and give keys each other's identifier.
static_assert(std::size(kSlhDsa) == nid::slh_dsa_last - nid::slh_dsa_first + 1);

// ML-DSA keys report their algorithm as a name and not as a nid, so their rows are found through
// by_name.
struct NamedOid {
    const char *name;
    Der der;
};
constexpr NamedOid kMlDsa[] = {
    {"ML-DSA-44", oid("2.16.840.1.101.3.4.3.17")},
    {"ML-DSA-65", oid("2.16.840.1.101.3.4.3.18")},
    {"ML-DSA-87", oid("2.16.840.1.101.3.4.3.19")},
};

// The hashes RSASSA-PSS parameters may name: the hash AlgorithmIdentifier
// (with NULL parameters, RFC 4055 section 2.1) and the MGF1 one over it.
struct PssHash {
    int nid;
    // Goes under tag 0 of the parameters, as the hash applied to the message.
    Der hash;
    // Goes under tag 1 as a whole MGF1 AlgorithmIdentifier, with the hash's own identifier nested
    // as its parameter.
    Der mgf1;
};
// One table serves both the message hash and the MGF1 hash, which are looked up separately and may
// differ. A hash without a row here, such as SHA3-256, cannot be named in the parameters, and the
// writer then returns 0.
constexpr PssHash kPssHashes[] = {
    {nid::sha1, alg_id_null("1.3.14.3.2.26"), mgf1("1.3.14.3.2.26")},
    {nid::sha224, alg_id_null("2.16.840.1.101.3.4.2.4"), mgf1("2.16.840.1.101.3.4.2.4")},
    {nid::sha256, alg_id_null("2.16.840.1.101.3.4.2.1"), mgf1("2.16.840.1.101.3.4.2.1")},
    {nid::sha384, alg_id_null("2.16.840.1.101.3.4.2.2"), mgf1("2.16.840.1.101.3.4.2.2")},
    {nid::sha512, alg_id_null("2.16.840.1.101.3.4.2.3"), mgf1("2.16.840.1.101.3.4.2.3")},
    {nid::sha512_224, alg_id_null("2.16.840.1.101.3.4.2.5"), mgf1("2.16.840.1.101.3.4.2.5")},
    {nid::sha512_256, alg_id_null("2.16.840.1.101.3.4.2.6"), mgf1("2.16.840.1.101.3.4.2.6")},
};

struct DigestOid {
    const char *name;
    // The bare object identifier, without the SEQUENCE and NULL that PssHash::hash carries for the
    // same hash.
    Der der;
    // Output size in bytes. The SHAKE functions have no fixed output length, so their rows state
    // one: 32 bytes for SHAKE-128 and 64 for SHAKE-256, twice the security strength.
    size_t md_size;
};
constexpr DigestOid kDigests[] = {
    {"SHAKE-128", oid("2.16.840.1.101.3.4.2.11"), 32},
    {"SHAKE-256", oid("2.16.840.1.101.3.4.2.12"), 64},
    {"SHA-224", oid("2.16.840.1.101.3.4.2.4"), 28},
    {"SHA-256", oid("2.16.840.1.101.3.4.2.1"), 32},
    {"SHA-384", oid("2.16.840.1.101.3.4.2.2"), 48},
    {"SHA-512", oid("2.16.840.1.101.3.4.2.3"), 64},
    {"SHA3-224", oid("2.16.840.1.101.3.4.2.7"), 28},
    {"SHA3-256", oid("2.16.840.1.101.3.4.2.8"), 32},
    {"SHA3-384", oid("2.16.840.1.101.3.4.2.9"), 48},
    {"SHA3-512", oid("2.16.840.1.101.3.4.2.10"), 64},
};
// clang-format on

constexpr Der kRsaEncryption = oid("1.2.840.113549.1.1.1");
constexpr Der kRsassaPss = oid("1.2.840.113549.1.1.10");
constexpr Der kX25519 = oid("1.3.101.110");
constexpr Der kX448 = oid("1.3.101.111");
constexpr Der kEd25519 = oid("1.3.101.112");
constexpr Der kEd448 = oid("1.3.101.113");
constexpr Der kSm2WithSm3 = oid("1.2.156.10197.1.501");

// Works for any row type with a nid member. The result points into the table that was passed in;
// with the constant tables of this namespace it stays valid for the program's life.
template <class Row>
const Row *by_nid(std::span<const Row> rows, int id) {
    for (const Row &r : rows) {
        if (r.nid == id) {
            return &r;
        }
    }
    return nullptr;
}

template <class Row>
const Row *by_name(std::span<const Row> rows, const char *name) {
    // Callers may pass a null name, as kvrl_DER_w_AlgId_ML_DSA does for a null key. It counts as
    // not found and never reaches the comparison.
    if (name != nullptr) {
        for (const Row &r : rows) {
            if (KOVREL_str_compare_nocase(r.name, name) == 0) {
                return &r;
            }
        }
    }
    return nullptr;
}

// A tag of -1 adds no context tag; 0 and up, as in the RSASSA-PSS parameters, select the numbered
// field. The int result becomes a bool so that calls can be chained with &&.
bool put(KVRL_PKT_WRITER *pkt, int tag, const Der &der) {
    return kvrl_der_put_encoded(pkt, tag, der.bytes, der.size) != 0;
}

// SEQUENCE { algorithm, parameters } inside the tag: the writer is
// backward, so params (which writes the parameters, or nothing) runs
// before the identifier is put in front of them.
template <class Params>
bool algorithm_id(KVRL_PKT_WRITER *pkt, int tag, const Der &algorithm, Params params) {
    // The chain stops at the first failure and leaves the sequence open, so after a false result
    // the packet does not hold a complete element.
    return kvrl_der_open_sequence(pkt, tag) && params() && put(pkt, -1, algorithm) && kvrl_der_close_sequence(pkt, tag);
}

// Leaves the parameters out altogether, which is a different encoding from the explicit NULL of
// algorithm_id_null.
int algorithm_id(KVRL_PKT_WRITER *pkt, int tag, const Der &algorithm) {
    return algorithm_id(pkt, tag, algorithm, [] { return true; }) ? 1 : 0;
}

int algorithm_id_null(KVRL_PKT_WRITER *pkt, int tag, const Der &algorithm) {
    return algorithm_id(pkt, tag, algorithm, [pkt] { return kvrl_der_put_null(pkt, -1) != 0; }) ? 1 : 0;
}

int by_digest(KVRL_PKT_WRITER *pkt, int tag, std::span<const NidOid> table, int mdnid) {
    const NidOid *row = by_nid(table, mdnid);
    return row != nullptr ? algorithm_id(pkt, tag, row->der) : 0;
}

// Makes a null pointer and a set of default values mean the same, so the comparison in
// is_unrestricted needs no null case.
const RSA_PSS_RESTRICTIONS &or_unrestricted(const RSA_PSS_RESTRICTIONS *pss) {
    return pss != nullptr ? *pss : kRsaPssUnrestricted;
}

// All five fields must equal the defaults. A set that differs in the salt length alone is already
// restricted and has to be written out.
bool is_unrestricted(const RSA_PSS_RESTRICTIONS *pss) {
    const RSA_PSS_RESTRICTIONS &p = or_unrestricted(pss);
    const RSA_PSS_RESTRICTIONS &d = kRsaPssUnrestricted;
    return p.hash_nid == d.hash_nid && p.mask_gen_nid == d.mask_gen_nid && p.mgf1_hash_nid == d.mgf1_hash_nid &&
           p.salt_length == d.salt_length && p.trailer_field == d.trailer_field;
}

}  // namespace

// The key is not consulted: the digest alone decides the identifier.
int kvrl_DER_w_AlgId_DSA_digest(KVRL_PKT_WRITER *pkt, int tag, const DSA *, int mdnid) {
    return by_digest(pkt, tag, kDsa, mdnid);
}

int kvrl_DER_w_AlgId_ECDSA_digest(KVRL_PKT_WRITER *pkt, int tag, const EC_KEY *, int mdnid) {
    return by_digest(pkt, tag, kEcdsa, mdnid);
}

int kvrl_DER_w_AlgId_X25519(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *) { return algorithm_id(pkt, tag, kX25519); }

int kvrl_DER_w_AlgId_X448(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *) { return algorithm_id(pkt, tag, kX448); }

int kvrl_DER_w_AlgId_ED25519(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *) {
    return algorithm_id(pkt, tag, kEd25519);
}

int kvrl_DER_w_AlgId_ED448(KVRL_PKT_WRITER *pkt, int tag, const ECX_KEY *) { return algorithm_id(pkt, tag, kEd448); }

int kvrl_DER_w_AlgId_ML_DSA(KVRL_PKT_WRITER *pkt, int tag, const ML_DSA_KEY *key) {
    const NamedOid *row = by_name<NamedOid>(kMlDsa, key != nullptr ? kvrl_ml_dsa_key_alg_name(key) : nullptr);
    return row != nullptr ? algorithm_id(pkt, tag, row->der) : 0;
}

int kvrl_DER_w_AlgId_SLH_DSA(KVRL_PKT_WRITER *pkt, int tag, const SLH_DSA_KEY *key) {
    // A null key is given 0, which the range test refuses provided that slh_dsa_first is above 0.
    const int id = key != nullptr ? kvrl_slh_dsa_key_nid(key) : 0;
    // Has to precede the subtraction, whose result indexes the table unchecked. For example,
    // slh_dsa_first + 2 selects kSlhDsa[2], the identifier ending in 22.
    if (id < nid::slh_dsa_first || id > nid::slh_dsa_last) {
        return 0;
    }
    return algorithm_id(pkt, tag, kSlhDsa[id - nid::slh_dsa_first]);
}

int kvrl_DER_w_AlgId_SM2_SM3(KVRL_PKT_WRITER *pkt, int tag, const EC_KEY *, int mdnid) {
    // SM3 is the one digest with an identifier for SM2 here; another nid writes nothing and gives
    // 0.
    return mdnid == nid::sm3 ? algorithm_id(pkt, tag, kSm2WithSm3) : 0;
}

int kvrl_DER_w_AlgId_RSA_sign_digest(KVRL_PKT_WRITER *pkt, int tag, int mdnid) {
    const NidOid *row = by_nid<NidOid>(kRsaSign, mdnid);
    // An unknown digest gives -1 and a failed write 0. Callers must compare with 1 or test for a
    // positive value, since -1 also counts as true.
    return row != nullptr ? algorithm_id_null(pkt, tag, row->der) : -1;
}

int kvrl_DER_w_AlgId_RSA_type(KVRL_PKT_WRITER *pkt, int tag, int rsa_type, const RSA_PSS_RESTRICTIONS *pss) {
    switch (rsa_type) {
    case KVRL_RSA_FLAG_TYPE_RSA:
        return algorithm_id(pkt, tag, kRsaEncryption);
    case KVRL_RSA_FLAG_TYPE_PSS:
        // RFC 4055 section 3.1: absent parameters leave the key
        // unrestricted.
        return algorithm_id(pkt, tag, kRsassaPss,
                            [pkt, pss] { return is_unrestricted(pss) || kvrl_DER_w_RSASSA_PSS_params(pkt, -1, pss); })
                   ? 1
                   : 0;
    default:
        // The unrestricted test comes first because kvrl_DER_w_RSASSA_PSS_params returns 0 for
        // default restrictions, which would make a valid unrestricted key fail.
        return 0;
    }
}

// The key must not be null, since its pss_params member is read directly. The pointer passed on
// refers into the key and is used only during this call.
int kvrl_DER_w_AlgId_RSA_key(KVRL_PKT_WRITER *pkt, int tag, const RSA *rsa) {
    const auto type = static_cast<int>(RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK));
    const RSA_PSS_RESTRICTIONS *pss =
        kvrl_rsa_pss_restrictions_is_default(&rsa->pss_params) ? nullptr : &rsa->pss_params;
    return kvrl_DER_w_AlgId_RSA_type(pkt, tag, type, pss);
}

// For the same default restrictions a key identifier ends after the object identifier, while this
// one carries the two bytes 30 00 as its parameters.
int kvrl_DER_w_AlgId_RSASSA_PSS_signature(KVRL_PKT_WRITER *pkt, int tag, const RSA_PSS_RESTRICTIONS *pss) {
    // RFC 4055 section 3.1: the parameters MUST be present beside a
    // signature value, so the defaults are an empty SEQUENCE.
    return algorithm_id(pkt, tag, kRsassaPss,
                        [pkt, pss] {
                            return is_unrestricted(pss)
                                       ? kvrl_der_open_sequence(pkt, -1) && kvrl_der_close_sequence(pkt, -1)
                                       : kvrl_DER_w_RSASSA_PSS_params(pkt, -1, pss) == 1;
                        })
               ? 1
               : 0;
}

// Writes only restrictions that differ from the defaults. Null or default ones give 0 without an
// error being raised, so callers handle that case before calling.
int kvrl_DER_w_RSASSA_PSS_params(KVRL_PKT_WRITER *pkt, int tag, const RSA_PSS_RESTRICTIONS *pss) {
    if (pss == nullptr || is_unrestricted(pss)) {
        return 0;
    }
    // Checked ahead of the cast to uint32_t further down, which would turn -1 into 4294967295.
    if (pss->salt_length < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_SALT_LENGTH);
        return 0;
    }
    if (pss->trailer_field != 1) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
        return 0;
    }
    const PssHash *hash = by_nid<PssHash>(kPssHashes, pss->hash_nid);
    const PssHash *mgf1 = by_nid<PssHash>(kPssHashes, pss->mgf1_hash_nid);
    // MGF1 is the only mask generation function that can be encoded, and both hashes need a row.
    // Nothing has been written yet when this fails.
    if (hash == nullptr || pss->mask_gen_nid != nid::mgf1 || mgf1 == nullptr) {
        return 0;
    }
    // Backward: the last field first.  Each is left out at its DEFAULT,
    // and the trailer field, which must be 1 (trailerFieldBC), always is.
    const RSA_PSS_RESTRICTIONS &d = kRsaPssUnrestricted;
    // If SHA-256 is used for both hashes with a salt of 32, none of them the RFC 4055 default, the
    // writes run salt under tag 2, MGF1 under tag 1, hash under tag 0. A reader then meets tags 0,
    // 1 and 2 in ascending order.
    const bool ok =
        kvrl_der_open_sequence(pkt, tag) &&
        (pss->salt_length == d.salt_length || kvrl_der_put_ulong(pkt, 2, static_cast<uint32_t>(pss->salt_length))) &&
        (mgf1->nid == d.mgf1_hash_nid || put(pkt, 1, mgf1->mgf1)) &&
        (hash->nid == d.hash_nid || put(pkt, 0, hash->hash)) && kvrl_der_close_sequence(pkt, tag);
    return ok ? 1 : 0;
}

// The name is compared without regard to case but otherwise in full: "sha-256" gives 32 bytes,
// while "SHA256" is not found. The identifier returned points into the constant table, so the
// caller must not free it.
int kvrl_digest_name_to_der_oid(const char *name, const unsigned char **oid, size_t *oid_len, size_t *md_size) {
    const DigestOid *row = by_name<DigestOid>(kDigests, name);
    // The three outputs are left as they were when the name is unknown.
    if (row == nullptr) {
        return 0;
    }
    *oid = row->der.bytes;
    *oid_len = row->der.size;
    *md_size = row->md_size;
    return 1;
}
