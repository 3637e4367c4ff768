// The extension cache and certificate purposes.
//
// A certificate's extensions are decoded and summarised once, by the first
// caller that needs them, under the certificate's lock; the result is
// published by a release store of ext_cached, and every later caller that
// loads it with acquire ordering reads the cached fields without the lock
// (on the 32-bit PowerPC target the pair is an lwsync before the store and
// after the load).  On that cache rest the purposes, X509_check_ca,
// X509_check_issued and the accessors of the cached values.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/lhash.h>
#include <kovrel/rand.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/siphash.h"
#include "internal/strings.h"
#include "internal/threads.h"
#include "internal/x509v3.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstring>
#include <vector>

namespace {

// NIDs of the extensions and purposes the cache reads.
constexpr int kNidNsCertType = 71, kNidKeyUsage = 83, kNidSubjectAltName = 85, kNidBasicConstraints = 87,
              kNidCertPolicies = 89, kNidCrlDistPoints = 103, kNidExtKeyUsage = 126, kNidIpAddrBlock = 290,
              kNidAsNum = 291, kNidNoCheck = 369, kNidPolicyConstraints = 401, kNidProxyCertInfo = 663,
              kNidNameConstraints = 666, kNidPolicyMappings = 747, kNidInhibitAnyPolicy = 748, kNidSubjectKeyId = 82,
              kNidAuthorityKeyId = 90, kNidIssuerAltName = 86, kNidFreshestCrl = 857, kNidRsassaPss = 912,
              kNidSmtpUtf8Mailbox = 1208;

// The supported extensions, in ascending NID order (binary search).
constexpr std::array<int, 15> kSupported{kNidNsCertType,       kNidKeyUsage,          kNidSubjectAltName,
                                         kNidBasicConstraints, kNidCertPolicies,      kNidCrlDistPoints,
                                         kNidExtKeyUsage,      kNidIpAddrBlock,       kNidAsNum,
                                         kNidNoCheck,          kNidPolicyConstraints, kNidProxyCertInfo,
                                         kNidNameConstraints,  kNidPolicyMappings,    kNidInhibitAnyPolicy};
// supported_nid searches by halves and would miss entries of an unsorted list, which would turn
// supported critical extensions into unsupported ones. This stops the build instead.
static_assert(std::is_sorted(kSupported.begin(), kSupported.end()));

// The extended key usages the cache knows, as bits.
struct XkuBit {
    int nid;
    uint32_t bit;
};
// Two usages share XKU_SGC, so the purposes cannot tell them apart. A usage that is not in the
// table sets no bit, yet EXFLAG_XKUSAGE is set for the extension, so a certificate having only
// such usages is refused by xku_forbids.
constexpr XkuBit kXkuBits[] = {
    {129, XKU_SSL_SERVER}, {130, XKU_SSL_CLIENT}, {132, XKU_SMIME},     {131, XKU_CODE_SIGN}, {137, XKU_SGC},
    {139, XKU_SGC},        {180, XKU_OCSP_SIGN},  {133, XKU_TIMESTAMP}, {297, XKU_DVCS},      {910, XKU_ANYEKU},
};

// The NIDs of the built-in object table, recorded one bit each by the
// duplicate check.
constexpr int kBuiltinNids = 1504;

const AUTHORITY_KEYID *akid_of(const X509 *x) { return static_cast<const AUTHORITY_KEYID *>(x->akid); }

bool supported_nid(int nid) { return std::binary_search(kSupported.begin(), kSupported.end(), nid); }

// A decoded value of an extension, freed through the item of its method
// (the cache keeps some whose records other modules define).
void free_value(int nid, void *value) {
    if (value == nullptr) {
        return;
    }
    // The method is looked up by NID at the time of the call, so this code needs no knowledge of
    // the record types behind the void pointers.
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    if (m != nullptr && m->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE *>(value), kvrl::call_app(m->it));
    } else if (m != nullptr && m->ext_free != nullptr) {
        kvrl::call_app(m->ext_free, value);
    }
}

// ------------------------------------------------------------------------
// The cache's computation: every value lands in a Computed first and is
// published into the certificate only once, under its lock.

struct Computed {
    uint32_t flags = 0;
    // -1 stands for no limit, here and in proxy_path_length. 0 is a real limit.
    int32_t path_length = -1;
    int32_t proxy_path_length = -1;
    uint32_t key_usage = 0;
    uint32_t ext_key_usage = 0;
    uint32_t ns_cert_type = 0;
    unsigned char sha1[20] = {};
    ASN1_OCTET_STRING *skid = nullptr;
    AUTHORITY_KEYID *akid = nullptr;
    GENERAL_NAMES *altname = nullptr;
    void *name_constraints = nullptr;
    KOVREL_SK *crldp = nullptr;
    KOVREL_SK *ip_addr_blocks = nullptr;
    void *as_ids = nullptr;
    // The same values to which compute returns when the signature's details cannot be found.
    X509_SIG_INFO sig_info{0, 0, -1, 0};

    Computed() = default;
    // The struct owns the decoded values through plain pointers; a copy would free them a second
    // time.
    Computed(const Computed &) = delete;
    Computed &operator=(const Computed &) = delete;
    // Frees what publish did not take. After publish the pointers are null; when another task has
    // published first, the whole set of values is dropped here.
    ~Computed() {
        ASN1_OCTET_STRING_free(skid);
        AUTHORITY_KEYID_free(akid);
        GENERAL_NAMES_free(altname);
        free_value(kNidNameConstraints, name_constraints);
        free_value(kNidCrlDistPoints, crldp);
        free_value(kNidIpAddrBlock, ip_addr_blocks);
        free_value(kNidAsNum, as_ids);
    }
};

// The decoded extension of a NID (first and only occurrence), or null; a
// present extension that does not decode, or occurs twice, marks the
// certificate invalid.
void *read_ext(const X509 *x, int nid, Computed &c) {
    // The lookup leaves crit at -1 when the extension is absent. A null value with any other crit
    // therefore means present but unusable, which is what separates a bad extension from a missing
    // one.
    int crit = -1;
    void *v = X509_get_ext_d2i(x, nid, &crit, nullptr);
    if (v == nullptr && crit != -1) {
        c.flags |= EXFLAG_INVALID;
    }
    return v;
}

// EXFLAG_BCONS records that the extension was there and EXFLAG_CA that it says CA; check_ca needs
// both to tell "not a CA" from "not stated". A path length of 0 is stored as 0, while an absent
// one stays -1. A negative one marks the certificate invalid and also leaves -1.
void read_basic_constraints(const X509 *x, Computed &c) {
    BASIC_CONSTRAINTS *bs = static_cast<BASIC_CONSTRAINTS *>(read_ext(x, kNidBasicConstraints, c));
    c.path_length = -1;
    if (bs == nullptr) {
        return;
    }
    if (bs->ca) {
        c.flags |= EXFLAG_CA;
    }
    if (bs->pathlen != nullptr) {
        if (bs->pathlen->type == V_ASN1_NEG_INTEGER) {
            c.flags |= EXFLAG_INVALID;
        } else {
            c.path_length = static_cast<int32_t>(ASN1_INTEGER_get(bs->pathlen));
        }
    }
    c.flags |= EXFLAG_BCONS;
    BASIC_CONSTRAINTS_free(bs);
}

// proxyCertInfo (RFC 3820 section 3.8): a proxy certificate is no CA and
// carries no alternative names of its own.
void read_proxy_cert_info(const X509 *x, Computed &c) {
    auto *pci = static_cast<PROXY_CERT_INFO_EXTENSION *>(read_ext(x, kNidProxyCertInfo, c));
    if (pci == nullptr) {
        return;
    }
    // Relies on EXFLAG_CA having been set by read_basic_constraints, so compute must call that
    // first. The alternative names are only searched for here, not decoded.
    if ((c.flags & EXFLAG_CA) != 0 || X509_get_ext_by_NID(x, kNidSubjectAltName, -1) >= 0 ||
        X509_get_ext_by_NID(x, kNidIssuerAltName, -1) >= 0) {
        c.flags |= EXFLAG_INVALID;
    }
    // Replaces a value set earlier through X509_set_proxy_pathlen, also when the extension gives
    // no limit. Without the extension the earlier value stands.
    c.proxy_path_length = pci->pcPathLengthConstraint != nullptr
                              ? static_cast<int32_t>(ASN1_INTEGER_get(pci->pcPathLengthConstraint))
                              : -1;
    c.flags |= EXFLAG_PROXY;
    PROXY_CERT_INFO_EXTENSION_free(pci);
}

void read_usages(const X509 *x, Computed &c) {
    if (ASN1_BIT_STRING *usage = static_cast<ASN1_BIT_STRING *>(read_ext(x, kNidKeyUsage, c))) {
        // The first octet fills the low 8 bits and the second the next 8, which is the layout of
        // the KU constants. The single octet 06 gives 0x0006 (certificate and CRL signing), and
        // the octets 00 80 give 0x8000 (decipher only). Further octets are ignored.
        c.key_usage = usage->length > 0 ? usage->data[0] : 0;
        if (usage->length > 1) {
            c.key_usage |= static_cast<uint32_t>(usage->data[1]) << 8;
        }
        c.flags |= EXFLAG_KUSAGE;
        // RFC 5280 section 4.2.1.3: at least one bit is set.
        if (c.key_usage == 0) {
            c.flags |= EXFLAG_INVALID;
        }
        ASN1_BIT_STRING_free(usage);
    }
    c.ext_key_usage = 0;
    if (KOVREL_SK *eku = static_cast<KOVREL_SK *>(read_ext(x, kNidExtKeyUsage, c))) {
        // Set for the extension's presence, before any usage is recognised. The flag and the bits
        // together let xku_forbids distinguish an unrestricted certificate from one restricted to
        // other usages.
        c.flags |= EXFLAG_XKUSAGE;
        for (int i = 0; i < KOVREL_sk_count(eku); ++i) {
            const int nid = OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(eku, i)));
            for (const XkuBit &b : kXkuBits) {
                if (b.nid == nid) {
                    c.ext_key_usage |= b.bit;
                }
            }
        }
        KOVREL_sk_release_all(eku, [](void *p) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(p)); });
    }
    if (ASN1_BIT_STRING *ns = static_cast<ASN1_BIT_STRING *>(read_ext(x, kNidNsCertType, c))) {
        // The first octet holds the certificate type bits that the purposes test; an empty bit
        // string gives 0 and so permits none of them.
        c.ns_cert_type = ns->length > 0 ? ns->data[0] : 0;
        c.flags |= EXFLAG_NSCERT;
        ASN1_BIT_STRING_free(ns);
    }
}

// A name constraint on an SmtpUTF8Mailbox other-name is malformed: mailbox
// constraints are written as rfc822Name (RFC 9598).
void read_name_constraints(const X509 *x, Computed &c) {
    auto *nc = static_cast<NAME_CONSTRAINTS *>(read_ext(x, kNidNameConstraints, c));
    // Handed to the Computed before the checks, so the early returns below need no freeing. An
    // invalid set of constraints is still kept and published, together with the flag.
    c.name_constraints = nc;
    if (nc == nullptr) {
        return;
    }
    for (const KOVREL_SK *subtrees : {nc->permittedSubtrees, nc->excludedSubtrees}) {
        for (int i = 0; i < KOVREL_sk_count(subtrees); ++i) {
            const GENERAL_NAME *base = static_cast<const GENERAL_SUBTREE *>(KOVREL_sk_get(subtrees, i))->base;
            if (base->type == GEN_OTHERNAME && OBJ_obj2nid(base->d.otherName->type_id) == kNidSmtpUtf8Mailbox) {
                c.flags |= EXFLAG_INVALID;
                return;
            }
        }
    }
}

void read_crldp(const X509 *x, Computed &c) {
    c.crldp = static_cast<KOVREL_SK *>(read_ext(x, kNidCrlDistPoints, c));
    for (int i = 0; i < KOVREL_sk_count(c.crldp); ++i) {
        DIST_POINT *dp = static_cast<DIST_POINT *>(KOVREL_sk_get(c.crldp, i));
        // RFC 5280 section 4.2.1.13: a point names a place or an issuer.
        if (dp->distpoint == nullptr && KOVREL_sk_count(dp->CRLissuer) <= 0) {
            c.flags |= EXFLAG_INVALID;
            break;
        }
        // The point's reasons are put into one number and kept in the decoded record itself, so
        // later readers need not touch the bit string. The layout is that of the key usage: the
        // second octet is shifted up by 8, and bits outside CRLDP_ALL_REASONS are dropped. A point
        // without the field covers every reason.
        if (dp->reasons != nullptr) {
            int r = dp->reasons->length > 0 ? dp->reasons->data[0] : 0;
            if (dp->reasons->length > 1) {
                r |= dp->reasons->data[1] << 8;
            }
            dp->dp_reasons = r & CRLDP_ALL_REASONS;
        } else {
            dp->dp_reasons = CRLDP_ALL_REASONS;
        }
    }
}

// An extension object outside the built-in table, as the duplicate
// check's hash table holds it: the object and the key its hash is drawn
// under.
struct UnknownExt {
    const ASN1_OBJECT *obj;
    // Points to the key inside the UnknownExts that made the entry. The hash function receives
    // nothing but the entry, so the key has to travel with it.
    const unsigned char *key;
};

// SipHash-2-4 of the object's content under the certificate's random key;
// the first four output bytes are the table's hash.
uint32_t unknown_ext_hash(const void *item) {
    const auto *e = static_cast<const UnknownExt *>(item);
    SIPHASH_CTX sh{};
    unsigned char out[KVRL_SIPHASH_MIN_DIGEST_SIZE];
    // Returning 0 on failure costs only speed: entries then share a bucket, and unknown_ext_cmp
    // still decides whether two objects are equal.
    if (!kvrl_siphash_set_hash_size(&sh, sizeof out) || !kvrl_siphash_init(&sh, e->key, 0, 0)) {
        return 0;
    }
    kvrl_siphash_update(&sh, OBJ_get0_data(e->obj), static_cast<size_t>(OBJ_length(e->obj)));
    if (!kvrl_siphash_final(&sh, out, sizeof out)) {
        return 0;
    }
    // The first byte is the lowest, whatever the machine's byte order: 01 02 03 04 gives
    // 0x04030201.
    return static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 | static_cast<uint32_t>(out[2]) << 16 |
           static_cast<uint32_t>(out[3]) << 24;
}

// The key is left out of the comparison; entries of one table share it.
int unknown_ext_cmp(const void *stored, const void *key) {
    return OBJ_cmp(static_cast<const UnknownExt *>(stored)->obj, static_cast<const UnknownExt *>(key)->obj);
}

// The duplicate check's table of the objects outside the built-in table,
// prepared by the first such object.  Its key is drawn for this
// certificate, so that no one can choose objects that all land in one
// bucket.
class UnknownExts {
  public:
    UnknownExts() = default;
    UnknownExts(const UnknownExts &) = delete;
    UnknownExts &operator=(const UnknownExts &) = delete;
    // The table goes first, since it holds pointers into the entries. The key is wiped last
    // because the entries refer to it.
    ~UnknownExts() {
        KOVREL_lhash_release(table_);
        KVRL_FREE(entries_);
        KOVREL_mem_wipe(key_, sizeof key_);
    }

    // Makes room for n entries at once, where n is the number of all extensions. The array is not
    // grown later, because the table keeps the entries' addresses. When this returns false, the
    // destructor releases whatever was already made.
    bool prepare(const X509 *x, int n) {
        if (RAND_bytes_ex(x->libctx, key_, sizeof key_, 0) <= 0) {
            return false;
        }
        entries_ = static_cast<UnknownExt *>(KVRL_MALLOC(sizeof(UnknownExt) * static_cast<size_t>(n)));
        if (entries_ == nullptr) {
            return false;
        }
        table_ = KOVREL_lhash_create(unknown_ext_hash, unknown_ext_cmp);
        return table_ != nullptr;
    }
    bool prepared() const { return table_ != nullptr; }

    // 1 when an equal object was inserted before, 0 when this one is new
    // and now inserted, -1 when it cannot be inserted.
    int repeat(const ASN1_OBJECT *obj) {
        UnknownExt *e = &entries_[used_];
        e->obj = obj;
        e->key = key_;
        if (KOVREL_lhash_find(table_, e) != nullptr) {
            return 1;
        }
        (void)KOVREL_lhash_put(table_, e);
        // The failure of an insertion is read from the table's error state, because the result of
        // the insertion itself does not tell it apart from a new entry.
        if (KOVREL_lhash_error(table_) > 0) {
            return -1;
        }
        ++used_;
        return 0;
    }

  private:
    unsigned char key_[KVRL_SIPHASH_KEY_SIZE] = {};
    UnknownExt *entries_ = nullptr;
    KOVREL_LHASH_TABLE *table_ = nullptr;
    int used_ = 0;
};

// The walk over all extensions: duplicates (EXFLAG_DUPLICATE_EXT),
// freshestCRL, and the first critical extension this library does not
// support.  A repeat ends the walk.
void walk_extensions(const X509 *x, Computed &c) {
    const KOVREL_SK *exts = x->cert_info.extensions;
    const int n = KOVREL_sk_count(exts);
    std::bitset<kBuiltinNids> seen;
    UnknownExts unknown;
    for (int i = 0; i < n; ++i) {
        const X509_EXTENSION *ex = X509_get_ext(x, i);
        const ASN1_OBJECT *obj = X509_EXTENSION_get0_object(ex);
        const int nid = OBJ_obj2nid(obj);
        if (nid > 0 && nid < kBuiltinNids) {
            if (seen.test(static_cast<size_t>(nid))) {
                c.flags |= EXFLAG_DUPLICATE_EXT;
                break;
            }
            seen.set(static_cast<size_t>(nid));
        } else {
            // An object without content cannot be compared in a useful way and makes the
            // certificate invalid. A failure to prepare the table does the same: a check for
            // repeats that could not be made does not count as passed.
            if (OBJ_length(obj) == 0 || (!unknown.prepared() && !unknown.prepare(x, n))) {
                c.flags |= EXFLAG_INVALID;
                break;
            }
            const int r = unknown.repeat(obj);
            if (r < 0) {
                c.flags |= EXFLAG_INVALID;
                break;
            }
            if (r > 0) {
                c.flags |= EXFLAG_DUPLICATE_EXT;
                break;
            }
        }
        if (nid == kNidFreshestCrl) {
            c.flags |= EXFLAG_FRESHEST;
        }
        // The walk stops here too, so extensions further on add no flags of their own. One
        // unsupported critical extension is enough for EXFLAG_CRITICAL.
        if (X509_EXTENSION_get_critical(ex) && !supported_nid(nid)) {
            c.flags |= EXFLAG_CRITICAL;
            break;
        }
    }
}

// Compares the kind of key that the subject's signature algorithm calls for with the issuer's key,
// without verifying anything. The algorithm is split into digest and key type; for
// ecdsa-with-SHA256 the key type is id-ecPublicKey, so an RSA issuer key is a mismatch.
int check_sig_alg_match(const EVP_PKEY *issuer_key, const X509 *subject) {
    if (issuer_key == nullptr) {
        return X509_V_ERR_NO_ISSUER_PUBLIC_KEY;
    }
    int mdnid = 0, pknid = 0;
    if (OBJ_find_sigid_algs(OBJ_obj2nid(subject->cert_info.signature.algorithm), &mdnid, &pknid) == 0) {
        return X509_V_ERR_SIGNATURE_ALGORITHM_NOT_FOUND;
    }
    const char *name = OBJ_nid2sn(pknid);
    if (name != nullptr && EVP_PKEY_has_type_name(issuer_key, name)) {
        return X509_V_OK;
    }
    // A plain RSA key may also make PSS signatures, though its type name differs from that of the
    // algorithm.
    if (pknid == kNidRsassaPss && EVP_PKEY_has_type_name(issuer_key, "RSA")) {
        return X509_V_OK;
    }
    return X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH;
}

// Everything the cache holds, computed from the certificate's DER and
// extensions.
void compute(X509 *x, Computed &c) {
    // Starts from the values already in the certificate, so a flag set by X509_set_proxy_flag or a
    // length from X509_set_proxy_pathlen survives. The readers below replace them only where an
    // extension is present.
    c.flags = x->ext_flags;
    c.proxy_path_length = x->proxy_path_length;
    c.key_usage = x->key_usage;
    c.ns_cert_type = x->ns_cert_type;
    {
        kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(x->libctx, "SHA1", x->propq));
        // A missing SHA-1, for instance in a provider set without it, does not make the
        // certificate invalid. It is recorded in a flag, and publish then leaves the stored digest
        // alone.
        if (sha1 == nullptr || !ASN1_item_digest_ex(X509_it(), sha1.get(), x, c.sha1, nullptr, x->libctx, x->propq)) {
            c.flags |= EXFLAG_NO_FINGERPRINT;
        }
    }
    // The version field counts from 0, so 0 is a version 1 certificate. check_ca uses the flag for
    // old self-signed roots.
    if (X509_get_version(x) == 0) {
        c.flags |= EXFLAG_V1;
    }
    // The order matters from here on: the proxy check reads the CA flag of the basic constraints,
    // and the self-signed test further down needs both key identifiers.
    read_basic_constraints(x, c);
    read_proxy_cert_info(x, c);
    read_usages(x, c);
    c.skid = static_cast<ASN1_OCTET_STRING *>(read_ext(x, kNidSubjectKeyId, c));
    c.akid = static_cast<AUTHORITY_KEYID *>(read_ext(x, kNidAuthorityKeyId, c));
    // Equal names give EXFLAG_SI. EXFLAG_SS asks in addition that the key identifiers agree and
    // that the certificate's own key fits its signature algorithm. The signature is not verified
    // here; X509_self_signed does that on request.
    if (X509_NAME_compare(x->cert_info.subject, x->cert_info.issuer) == 0) {
        c.flags |= EXFLAG_SI;
        // Compared here because X509_check_akid reads the issuer's identifier from x->skid, which
        // is not yet published at this point. A missing identifier on either side is no
        // contradiction.
        const bool ids_agree = c.akid == nullptr || c.akid->keyid == nullptr || c.skid == nullptr ||
                               ASN1_OCTET_STRING_cmp(c.akid->keyid, c.skid) == 0;
        // The authority key identifier is checked against this very
        // certificate, with the values just computed.
        if (ids_agree && X509_check_akid(x, c.akid) == X509_V_OK &&
            check_sig_alg_match(X509_get0_pkey(x), x) == X509_V_OK) {
            c.flags |= EXFLAG_SS;
        }
    }
    c.altname = static_cast<GENERAL_NAMES *>(read_ext(x, kNidSubjectAltName, c));
    read_name_constraints(x, c);
    read_crldp(x, c);
    c.ip_addr_blocks = static_cast<KOVREL_SK *>(read_ext(x, kNidIpAddrBlock, c));
    c.as_ids = read_ext(x, kNidAsNum, c);
    walk_extensions(x, c);
    // Marks the flags as computed. kvrl_x509v3_cache_extensions tests this bit while holding the
    // lock, and it is set even for an invalid certificate, so the work is not repeated.
    c.flags |= EXFLAG_SET;
    // Unknown signature details are put back to the defaults and do not affect validity.
    if (!x509_sig_info_init(x, &c.sig_info)) {
        X509_SIG_INFO_set(&c.sig_info, 0, 0, -1, 0);
    }
}

// Frees what the certificate held and moves the new value in. Clearing the source is essential, as
// the destructor of the Computed would otherwise free a value that the certificate now uses.
template <class T>
void replace(T *&field, T *&value, void (*release)(T *)) {
    release(field);
    field = value;
    value = nullptr;
}

void release_dist_points(KOVREL_SK *sk) { free_value(kNidCrlDistPoints, sk); }
void release_ip_blocks(KOVREL_SK *sk) { free_value(kNidIpAddrBlock, sk); }
void release_name_constraints(void *v) { free_value(kNidNameConstraints, v); }
void release_as_ids(void *v) { free_value(kNidAsNum, v); }
void release_akid(void *v) { AUTHORITY_KEYID_free(static_cast<AUTHORITY_KEYID *>(v)); }
void release_altname(KOVREL_SK *v) { GENERAL_NAMES_free(v); }
void release_policy_cache(void *v) { kvrl_policy_cache_free(static_cast<X509_POLICY_CACHE *>(v)); }

// Stores the computed values; the caller holds the lock and publishes.
void publish(X509 *x, Computed &c) {
    x->proxy_path_length = c.proxy_path_length;
    x->path_length = c.path_length;
    x->ext_flags = c.flags;
    // Without a computed digest the certificate's field keeps its content; readers have to look at
    // EXFLAG_NO_FINGERPRINT before using it.
    if ((c.flags & EXFLAG_NO_FINGERPRINT) == 0) {
        std::memcpy(x->sha1_digest, c.sha1, sizeof x->sha1_digest);
    }
    // Stored only if the extension was present. The extended key usage below is stored in either
    // case, being 0 without its extension.
    if ((c.flags & EXFLAG_KUSAGE) != 0) {
        x->key_usage = c.key_usage;
    }
    x->ext_key_usage = c.ext_key_usage;
    if ((c.flags & EXFLAG_NSCERT) != 0) {
        x->ns_cert_type = c.ns_cert_type;
    }
    replace(x->skid, c.skid, ASN1_OCTET_STRING_free);
    // The certificate holds this value as a void pointer, so it is moved through one of that type.
    // The source must be cleared by hand here, since replace clears only the local pointer.
    void *akid = c.akid;
    c.akid = nullptr;
    replace(x->akid, akid, release_akid);
    replace(x->altname, c.altname, release_altname);
    replace(x->name_constraints, c.name_constraints, release_name_constraints);
    replace(x->crldp, c.crldp, release_dist_points);
    replace(x->ip_addr_blocks, c.ip_addr_blocks, release_ip_blocks);
    replace(x->as_ids, c.as_ids, release_as_ids);
    x->sig_info = c.sig_info;
    // This store has to stay last. A reader that sees the 1 with acquire ordering also sees the
    // writes above and takes no lock; a field written after it could be read half-done.
    std::atomic_ref<int32_t>(x->ext_cached).store(1, std::memory_order_release);
}

// ------------------------------------------------------------------------
// Purposes.

int check_ssl_ca(const X509 *x);
int check_purpose_ssl_client(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_ssl_server(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_ns_ssl_server(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_smime_sign(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_smime_encrypt(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_crl_sign(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int no_check_purpose(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_ocsp_helper(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_timestamp_sign(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_code_sign(const X509_PURPOSE *xp, const X509 *x, int require_ca);
int check_purpose_cmkga(const X509_PURPOSE *xp, const X509 *x, int require_ca);

// index_by_id_locked turns a built-in id into an index by subtraction, so this count, the order of
// the built-in records and the range from X509_PURPOSE_MIN to X509_PURPOSE_MAX have to agree.
constexpr int kBuiltinPurposes = 10;

// The trust ids of the built-in purposes (the trust settings' table).
constexpr int kTrustDefault = 0, kTrustCompat = 1, kTrustSslClient = 2, kTrustSslServer = 3, kTrustEmail = 4,
              kTrustObjectSign = 5, kTrustTsa = 8;

// An opener's copies of a record handed out (kvrl::x509::HandedPurposes).
struct HandedPurpose {
    // The table's record from which the copies were made. HandedPurposes::in leads back to it.
    const X509_PURPOSE *own;
    X509_PURPOSE native;
    X509_PURPOSE m68k;
    HandedPurpose *next;
};

struct PurposeTable {
    // These records can be changed by X509_PURPOSE_add but are not removed; their indexes are
    // therefore fixed, and the added ones follow behind them.
    X509_PURPOSE builtin[kBuiltinPurposes];
    KOVREL_SK *added;  // of X509_PURPOSE, compared by id, sorted by the id lookups
    CRYPTO_ONCE_WORD once;
    CRYPTO_LOCK *lock;      // taken by the calls that change the table and by the lookups of the added list
    HandedPurpose *handed;  // made and refreshed under the lock, read without it
};

constexpr PurposeTable kInitialPurposes{
    {
        {X509_PURPOSE_SSL_CLIENT, kTrustSslClient, 0, check_purpose_ssl_client, const_cast<char *>("SSL client"),
         const_cast<char *>("sslclient"), nullptr},
        {X509_PURPOSE_SSL_SERVER, kTrustSslServer, 0, check_purpose_ssl_server, const_cast<char *>("SSL server"),
         const_cast<char *>("sslserver"), nullptr},
        {X509_PURPOSE_NS_SSL_SERVER, kTrustSslServer, 0, check_purpose_ns_ssl_server,
         const_cast<char *>("Netscape SSL server"), const_cast<char *>("nssslserver"), nullptr},
        {X509_PURPOSE_SMIME_SIGN, kTrustEmail, 0, check_purpose_smime_sign, const_cast<char *>("S/MIME signing"),
         const_cast<char *>("smimesign"), nullptr},
        {X509_PURPOSE_SMIME_ENCRYPT, kTrustEmail, 0, check_purpose_smime_encrypt,
         const_cast<char *>("S/MIME encryption"), const_cast<char *>("smimeencrypt"), nullptr},
        {X509_PURPOSE_CRL_SIGN, kTrustCompat, 0, check_purpose_crl_sign, const_cast<char *>("CRL signing"),
         const_cast<char *>("crlsign"), nullptr},
        {X509_PURPOSE_ANY, kTrustDefault, 0, no_check_purpose, const_cast<char *>("Any Purpose"),
         const_cast<char *>("any"), nullptr},
        {X509_PURPOSE_OCSP_HELPER, kTrustCompat, 0, check_purpose_ocsp_helper, const_cast<char *>("OCSP helper"),
         const_cast<char *>("ocsphelper"), nullptr},
        {X509_PURPOSE_TIMESTAMP_SIGN, kTrustTsa, 0, check_purpose_timestamp_sign,
         const_cast<char *>("Time Stamp signing"), const_cast<char *>("timestampsign"), nullptr},
        {X509_PURPOSE_CODE_SIGN, kTrustObjectSign, 0, check_purpose_code_sign, const_cast<char *>("Code signing"),
         const_cast<char *>("codesign"), nullptr},
    },
    nullptr,
    CRYPTO_ONCE_INIT,
    nullptr,
    nullptr,
};

KVRL_OPENER_DATA kvrl::OpenerVar<PurposeTable> g_purposes{kInitialPurposes};

// The library's clean-up, which frees the lock, runs once the base stage
// has; without it the lock would outlive the opener.
void purpose_lock_setup() {
    if (KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        g_purposes->lock = CRYPTO_lock_create();
    }
}

// The table's lock for a scope (none when it cannot be made: the calls
// then run unlocked, as on a single task).
class PurposeLock {
  public:
    PurposeLock() noexcept : lock_(mutex()) {}

  private:
    static kvrl::sys::Mutex *mutex() noexcept {
        // The lock is made on first use, once for each initialised table;
        // kvrl_x509_purpose_cleanup resets the once word so that it can be made again.
        CRYPTO_once_run(&g_purposes->once, purpose_lock_setup);
        return kvrl::mutex_of(g_purposes->lock);
    }
    kvrl::MutexLock lock_;
};

// The library's checks, handed out as entries.
using Checks = kvrl::handout::List<&check_purpose_ssl_client, &check_purpose_ssl_server, &check_purpose_ns_ssl_server,
                                   &check_purpose_smime_sign, &check_purpose_smime_encrypt, &check_purpose_crl_sign,
                                   &no_check_purpose, &check_purpose_ocsp_helper, &check_purpose_timestamp_sign,
                                   &check_purpose_code_sign, &check_purpose_cmkga>;

// Walks the list without the lock. That works because a node is put in at the head by a release
// store, its link is set before that, and nodes are not taken out before the library's clean-up.
template <class Match>
HandedPurpose *find_handed(Match match) {
    for (HandedPurpose *c = std::atomic_ref<HandedPurpose *>(g_purposes->handed).load(std::memory_order_acquire);
         c != nullptr; c = c->next) {
        if (match(*c)) {
            return c;
        }
    }
    return nullptr;
}

int added_count() {
    const int n = KOVREL_sk_count(g_purposes->added);
    // A negative count, the stack's answer for a list that is not there, is taken as no added
    // purposes.
    return n < 0 ? 0 : n;
}

X509_PURPOSE *added_at(int i) { return static_cast<X509_PURPOSE *>(KOVREL_sk_get(g_purposes->added, i)); }

int purpose_cmp(const void *a, const void *b) {
    // The stack passes pointers to its elements, and these are pointers themselves, hence the
    // double indirection.
    const int ia = (*static_cast<const X509_PURPOSE *const *>(a))->purpose;
    const int ib = (*static_cast<const X509_PURPOSE *const *>(b))->purpose;
    return (ia > ib) - (ia < ib);
}

// The table index of a purpose id, with the lock held; -1 when unknown.
// The added list is put in id order first when it is not.
int index_by_id_locked(int purpose) {
    // A built-in id needs no search. The lowest gives index 0; an added purpose at place 2 of its
    // list gives 10 + 2 = 12.
    if (purpose >= X509_PURPOSE_MIN && purpose <= X509_PURPOSE_MAX) {
        return purpose - X509_PURPOSE_MIN;
    }
    if (g_purposes->added == nullptr) {
        return -1;
    }
    X509_PURPOSE key{};
    key.purpose = purpose;
    // Sorting may move the added records. An index obtained earlier can then name a different
    // record, so code that looks up an id must hold on to pointers and not to indexes.
    KOVREL_sk_order(g_purposes->added);
    const int i = KOVREL_sk_search(g_purposes->added, &key);
    return i < 0 ? -1 : kBuiltinPurposes + i;
}

// Covers both parts of the table with one index: 0 to 9 are built in, and 10 is the first added
// record. The pointer is to the table's own record, not to a copy.
X509_PURPOSE *purpose_at_locked(int idx) {
    if (idx < 0) {
        return nullptr;
    }
    if (idx < kBuiltinPurposes) {
        return &g_purposes->builtin[idx];
    }
    return added_at(idx - kBuiltinPurposes);
}

// Searches in index order, so a built-in purpose is found before an added one of the same short
// name. The comparison is exact, including case.
int find_by_sname_locked(const char *sname) {
    const int n = kBuiltinPurposes + added_count();
    for (int i = 0; i < n; ++i) {
        const X509_PURPOSE *xp = purpose_at_locked(i);
        if (xp->sname != nullptr && std::strcmp(xp->sname, sname) == 0) {
            return i;
        }
    }
    return -1;
}

// A record without X509_PURPOSE_DYNAMIC is left alone, names included; it is part of the table and
// not a block of its own. Names copied into built-in records are freed by
// kvrl_x509_purpose_cleanup.
void free_purpose(X509_PURPOSE *p) {
    if ((p->flags & X509_PURPOSE_DYNAMIC) == 0) {
        return;
    }
    if ((p->flags & X509_PURPOSE_DYNAMIC_NAME) != 0) {
        KVRL_FREE(p->name);
        KVRL_FREE(p->sname);
    }
    KVRL_FREE(p);
}

// The CA test (the cache is filled): 0 not a CA, 1 by basic constraints,
// 3 a self-signed version 1 certificate, 4 by key usage, 5 by certificate
// type.
int check_ca(const X509 *x) {
    // The key usage can veto before anything else is asked: a certificate whose basic constraints
    // say CA but whose key usage lacks certificate signing gives 0.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) != 0 && (x->key_usage & KU_KEY_CERT_SIGN) == 0) {
        return 0;
    }
    // Basic constraints settle the question when present. The weaker signs below count only for
    // certificates without them, and their distinct results let a caller accept or refuse each
    // kind.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_BCONS) != 0) {
        return (kvrl::x509::ext_flags_of(x) & EXFLAG_CA) != 0 ? 1 : 0;
    }
    if ((kvrl::x509::ext_flags_of(x) & (EXFLAG_V1 | EXFLAG_SS)) == (EXFLAG_V1 | EXFLAG_SS)) {
        return 3;
    }
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) != 0) {
        return 4;
    }
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_NSCERT) != 0 && (x->ns_cert_type & NS_ANY_CA) != 0) {
        return 5;
    }
    return 0;
}

// The three helpers share one rule: a missing extension forbids nothing, and a present one must
// contain at least one of the given bits. With two bits passed, either is sufficient.
bool ku_forbids(const X509 *x, uint32_t usage) {
    return (kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) != 0 && (x->key_usage & usage) == 0;
}
bool xku_forbids(const X509 *x, uint32_t usage) {
    return (kvrl::x509::ext_flags_of(x) & EXFLAG_XKUSAGE) != 0 && (x->ext_key_usage & usage) == 0;
}
bool ns_forbids(const X509 *x, uint32_t usage) {
    return (kvrl::x509::ext_flags_of(x) & EXFLAG_NSCERT) != 0 && (x->ns_cert_type & usage) == 0;
}

// Reduces the CA kinds to 1 or 0. Kind 5 rests on the certificate type alone, which then has to
// name an SSL CA in particular; an S/MIME CA of that kind gives 0.
int check_ssl_ca(const X509 *x) {
    const int ca_ret = check_ca(x);
    if (ca_ret == 0) {
        return 0;
    }
    return ca_ret != 5 || (x->ns_cert_type & NS_SSL_CA) != 0 ? 1 : 0;
}

int check_purpose_ssl_client(const X509_PURPOSE *, const X509 *x, int require_ca) {
    // The extended key usage is tested before the CA question, so a CA certificate restricted to
    // other usages fails as well.
    if (xku_forbids(x, XKU_SSL_CLIENT)) {
        return 0;
    }
    if (require_ca) {
        return check_ssl_ca(x);
    }
    // Signing covers the key exchanges in which the client signs, and key agreement those with a
    // fixed key; either one is sufficient.
    if (ku_forbids(x, KU_DIGITAL_SIGNATURE | KU_KEY_AGREEMENT) || ns_forbids(x, NS_SSL_CLIENT)) {
        return 0;
    }
    return 1;
}

int check_purpose_ssl_server(const X509_PURPOSE *, const X509 *x, int require_ca) {
    // XKU_SGC is accepted in place of the server usage, so either bit satisfies the extended key
    // usage.
    if (xku_forbids(x, XKU_SSL_SERVER | XKU_SGC)) {
        return 0;
    }
    if (require_ca) {
        return check_ssl_ca(x);
    }
    if (ns_forbids(x, NS_SSL_SERVER) || ku_forbids(x, KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)) {
        return 0;
    }
    return 1;
}

int check_purpose_ns_ssl_server(const X509_PURPOSE *xp, const X509 *x, int require_ca) {
    const int ret = check_purpose_ssl_server(xp, x, require_ca);
    // The extra demand for key encipherment applies to end certificates; a CA gets the plain
    // server result.
    if (ret == 0 || require_ca) {
        return ret;
    }
    return ku_forbids(x, KU_KEY_ENCIPHERMENT) ? 0 : ret;
}

// The part common to signing and encryption. For a CA the kind from check_ca is returned, so
// results above 1 are possible and callers should test for nonzero. For an end certificate the key
// usage is left to the two callers.
int purpose_smime(const X509 *x, int require_ca) {
    if (xku_forbids(x, XKU_SMIME)) {
        return 0;
    }
    if (require_ca) {
        const int ca_ret = check_ca(x);
        if (ca_ret == 0) {
            return 0;
        }
        if (ca_ret == 5 && (x->ns_cert_type & NS_SMIME_CA) == 0) {
            return 0;
        }
        return ca_ret;
    }
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_NSCERT) != 0) {
        if ((x->ns_cert_type & NS_SMIME) != 0) {
            return 1;
        }
        // A certificate type that names an SSL client but not S/MIME is tolerated, and the 2 lets
        // a caller notice this.
        if ((x->ns_cert_type & NS_SSL_CLIENT) != 0) {
            return 2;
        }
        return 0;
    }
    return 1;
}

int check_purpose_smime_sign(const X509_PURPOSE *, const X509 *x, int require_ca) {
    const int ret = purpose_smime(x, require_ca);
    if (ret == 0 || require_ca) {
        return ret;
    }
    // Either signing bit is sufficient. A result of 2 from purpose_smime is passed on and not
    // turned into 1.
    return ku_forbids(x, KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION) ? 0 : ret;
}

int check_purpose_smime_encrypt(const X509_PURPOSE *, const X509 *x, int require_ca) {
    const int ret = purpose_smime(x, require_ca);
    if (ret == 0 || require_ca) {
        return ret;
    }
    return ku_forbids(x, KU_KEY_ENCIPHERMENT) ? 0 : ret;
}

int check_purpose_crl_sign(const X509_PURPOSE *, const X509 *x, int require_ca) {
    if (require_ca) {
        return check_ca(x);
    }
    // A certificate without key usage passes, as ku_forbids refuses only when the extension is
    // there and lacks the bit.
    return ku_forbids(x, KU_CRL_SIGN) ? 0 : 1;
}

int no_check_purpose(const X509_PURPOSE *, const X509 *, int) { return 1; }

int check_purpose_ocsp_helper(const X509_PURPOSE *, const X509 *x, int require_ca) {
    // An end certificate passes without a test here, so a 1 says nothing about its right to sign
    // OCSP responses; the caller has to establish that.
    return require_ca ? check_ca(x) : 1;
}

// RFC 3161 section 2.3: the only extended key usage is timeStamping, in a
// critical extension.
int check_purpose_timestamp_sign(const X509_PURPOSE *, const X509 *x, int require_ca) {
    if (require_ca) {
        return check_ca(x);
    }
    // A key usage may be absent, but if present it must have at least one of the two signing bits
    // and no others. 0x80, 0x40 and 0xC0 pass; 0xA0, which adds key encipherment, does not.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) != 0 &&
        ((x->key_usage & ~(KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE)) != 0 ||
         (x->key_usage & (KU_NON_REPUDIATION | KU_DIGITAL_SIGNATURE)) == 0)) {
        return 0;
    }
    // Compared for equality and not by mask: another recognised usage beside time stamping is a
    // refusal.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_XKUSAGE) == 0 || x->ext_key_usage != XKU_TIMESTAMP) {
        return 0;
    }
    // The cache keeps no criticality for single extensions, so the extension is looked up again
    // for it.
    const int i_ext = X509_get_ext_by_NID(x, kNidExtKeyUsage, -1);
    if (i_ext >= 0 && !X509_EXTENSION_get_critical(X509_get_ext(x, i_ext))) {
        return 0;
    }
    return 1;
}

// The CA/Browser Forum code-signing requirements (section 7.1.2.3): a
// critical key usage with digitalSignature and no CA bits, and codeSigning
// without anyExtendedKeyUsage or serverAuth.
int check_purpose_code_sign(const X509_PURPOSE *, const X509 *x, int require_ca) {
    if (require_ca) {
        return check_ca(x);
    }
    // Unlike the other purposes, this one requires the key usage to be present: a certificate
    // without it is refused, where ku_forbids would let it pass.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) == 0 || (x->key_usage & KU_DIGITAL_SIGNATURE) == 0 ||
        (x->key_usage & (KU_KEY_CERT_SIGN | KU_CRL_SIGN)) != 0) {
        return 0;
    }
    const int i_ext = X509_get_ext_by_NID(x, kNidKeyUsage, -1);
    if (i_ext < 0 || !X509_EXTENSION_get_critical(X509_get_ext(x, i_ext))) {
        return 0;
    }
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_XKUSAGE) == 0 || (x->ext_key_usage & XKU_CODE_SIGN) == 0 ||
        (x->ext_key_usage & (XKU_ANYEKU | XKU_SSL_SERVER)) != 0) {
        return 0;
    }
    return 1;
}

// X509_PURPOSE_add with the table's lock held and the arguments checked.
int add_locked(int id, int trust, int flags, X509_PURPOSE_CHECK_FN ck, const char *name, const char *sname, void *arg) {
    // The short name decides between the two cases: an unknown one makes a new record, and a known
    // one changes the existing record in place, whether built in or added.
    const int idx = find_by_sname_locked(sname);
    X509_PURPOSE *ptmp;
    if (idx == -1) {
        if (index_by_id_locked(id) != -1) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_PURPOSE_NOT_UNIQUE);
            return 0;
        }
        ptmp = static_cast<X509_PURPOSE *>(KVRL_ZALLOC(sizeof(X509_PURPOSE)));
        if (ptmp == nullptr) {
            return 0;
        }
        ptmp->flags = X509_PURPOSE_DYNAMIC;
    } else {
        // The pointer is taken before the id lookup, which may sort the added list and so make idx
        // point elsewhere.
        ptmp = purpose_at_locked(idx);
        if (ptmp->purpose != id && index_by_id_locked(id) != -1) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_PURPOSE_NOT_UNIQUE);
            return 0;
        }
    }
    // The copies first: a failure leaves an existing record with its old,
    // usable names.
    char *name_copy = KVRL_STRDUP(name);
    char *sname_copy = KVRL_STRDUP(sname);
    if (name_copy == nullptr || sname_copy == nullptr) {
        KVRL_FREE(name_copy);
        KVRL_FREE(sname_copy);
        if (idx == -1) {
            KVRL_FREE(ptmp);
        }
        return 0;
    }
    // Names are freed only if they were copied by an earlier call. The names a built-in record
    // starts with are constants.
    if ((ptmp->flags & X509_PURPOSE_DYNAMIC_NAME) != 0) {
        KVRL_FREE(ptmp->name);
        KVRL_FREE(ptmp->sname);
    }
    ptmp->name = name_copy;
    ptmp->sname = sname_copy;
    // Whether the record was allocated is the table's own knowledge, so the caller's
    // X509_PURPOSE_DYNAMIC bit is dropped and the record's kept. The name bit is set because the
    // names are now copies.
    ptmp->flags = (ptmp->flags & X509_PURPOSE_DYNAMIC) | (flags & ~X509_PURPOSE_DYNAMIC) | X509_PURPOSE_DYNAMIC_NAME;
    const bool id_changed = ptmp->purpose != id;
    ptmp->purpose = id;
    ptmp->trust = trust;
    ptmp->check_purpose = ck;
    ptmp->usr_data = arg;
    if (idx == -1) {
        if ((g_purposes->added == nullptr && (g_purposes->added = KOVREL_sk_create_with_cmp(purpose_cmp)) == nullptr) ||
            KOVREL_sk_append(g_purposes->added, ptmp) <= 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            // The record has its copied names and both flags by now, so this frees all three
            // blocks.
            free_purpose(ptmp);
            return 0;
        }
    } else if (id_changed && idx >= kBuiltinPurposes) {
        // The record keeps its place; storing it again marks the list
        // unsorted, so the next id lookup sorts it.
        // (The id lookup above may have sorted the list: find its place.)
        for (int i = 0; i < added_count(); ++i) {
            if (added_at(i) == ptmp) {
                (void)KOVREL_sk_set(g_purposes->added, i, ptmp);
            }
        }
    }
    return 1;
}

// The key generation authority of RFC 9483 section 4.1.6.1: a CA always
// passes, any other certificate needs id-kp-cmKGA in its extended key usage.
int check_purpose_cmkga(const X509_PURPOSE *, const X509 *x, int require_ca) {
    if (require_ca != 0) {
        return 1;
    }
    // Decoded afresh, because the cached bits hold only the usages of kXkuBits. A missing or
    // undecodable extension leaves the list null and the answer 0.
    auto *ekus = static_cast<KOVREL_SK *>(X509_get_ext_d2i(x, NID_extendedKeyUsage, nullptr, nullptr));
    bool found = false;
    for (int i = 0; i < KOVREL_sk_count(ekus) && !found; ++i) {
        found = OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(ekus, i))) == NID_cmKGA;
    }
    KOVREL_sk_release_all(ekus, [](void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); });
    return found ? 1 : 0;
}

}  // namespace

extern "C" {

// Fills the cache on the first call and answers from it afterwards. The result is 0 for an invalid
// certificate or when the lock cannot be had. The invalid certificate is reported as an error by
// the call that publishes it; later calls return 0 without raising one.
int kvrl_x509v3_cache_extensions(X509 *x) {
    // The path without the lock, taken once the release store in publish is visible.
    if (kvrl::x509::cache_published(x)) {
        return (kvrl::x509::ext_flags_of(x) & EXFLAG_INVALID) == 0 ? 1 : 0;
    }
    // Computing needs only the shared lock, since compute writes into the local Computed and not
    // into the certificate. Several tasks may do the work at the same time; the first to get the
    // exclusive lock publishes.
    if (x->lock == nullptr || !CRYPTO_lock_shared(x->lock)) {
        return 0;
    }
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_SET) != 0) {
        (void)CRYPTO_lock_leave(x->lock);
        return (kvrl::x509::ext_flags_of(x) & EXFLAG_INVALID) == 0 ? 1 : 0;
    }
    Computed c;
    {
        kvrl::err::Mark mark;
        compute(x, c);
        // What the decoders raised on the way is no failure of this call.
        mark.unwind();
    }
    (void)CRYPTO_lock_leave(x->lock);
    // The shared lock is released before the exclusive one is requested. In between the
    // certificate is unlocked, which is why the flag is tested again below.
    if (!CRYPTO_lock_exclusive(x->lock)) {
        return 0;
    }
    // Another task may have published its own values meanwhile.
    if ((kvrl::x509::ext_flags_of(x) & EXFLAG_SET) != 0) {
        (void)CRYPTO_lock_leave(x->lock);
        return (kvrl::x509::ext_flags_of(x) & EXFLAG_INVALID) == 0 ? 1 : 0;
    }
    // Read before the publishing step, so that the answer comes from this task's values and needs
    // no look at the certificate after the lock is left.
    const bool invalid = (c.flags & EXFLAG_INVALID) != 0;
    publish(x, c);
    (void)CRYPTO_lock_leave(x->lock);
    if (invalid) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_CERTIFICATE);
        return 0;
    }
    return 1;
}

// Returns -1 when the certificate is invalid or the purpose unknown; otherwise the result of the
// purpose's own check, where 0 is a refusal and some checks give values above 1. Treating the
// result as a plain truth value would take -1 for consent.
int X509_check_purpose(X509 *x, int id, int require_ca) {
    if (!kvrl_x509v3_cache_extensions(x)) {
        return -1;
    }
    // The id -1 asks for the cache to be filled and nothing more; the accessors below use it that
    // way, and require_ca then has no effect.
    if (id == -1) {
        return 1;
    }
    X509_PURPOSE *pt;
    {
        // The lock covers the lookup alone. The check runs after it has been released, since it
        // may be an application's function.
        PurposeLock lock;
        pt = purpose_at_locked(index_by_id_locked(id));
    }
    if (pt == nullptr) {
        return -1;
    }
    return kvrl::call_app(pt->check_purpose, static_cast<const X509_PURPOSE *>(pt), static_cast<const X509 *>(x),
                          require_ca);
}

int X509_get_signature_info(X509 *x, int *mdnid, int *pknid, int *secbits, uint32_t *flags) {
    // Called for its effect on the cache. The result is not looked at, and the final answer comes
    // from the stored signature details.
    X509_check_purpose(x, -1, -1);
    return X509_SIG_INFO_get(&x->sig_info, mdnid, pknid, secbits, flags);
}

int X509_check_ca(X509 *x) {
    if (!kvrl_x509v3_cache_extensions(x)) {
        return 0;
    }
    return check_ca(x);
}

int X509_supported_extension(X509_EXTENSION *ex) {
    const int nid = OBJ_obj2nid(X509_EXTENSION_get0_object(ex));
    // NID 0 is the number for an object that is not known, so unknown extensions are unsupported.
    return nid != 0 && supported_nid(nid) ? 1 : 0;
}

void X509_set_proxy_flag(X509 *x) {
    if (x->lock == nullptr || !CRYPTO_lock_exclusive(x->lock)) {
        return;
    }
    // Added under the exclusive lock because the flags are one shared word. If set before the
    // cache is filled, the flag is carried over by compute.
    kvrl::x509::ext_flags_add(x, EXFLAG_PROXY);
    (void)CRYPTO_lock_leave(x->lock);
}

// Takes effect as the starting value of compute, so a proxy certificate extension read later
// replaces it.
void X509_set_proxy_pathlen(X509 *x, long l) { x->proxy_path_length = static_cast<int32_t>(l); }

uint32_t X509_get_extension_flags(X509 *x) {
    // The result of the check is ignored so that the flags of an invalid certificate,
    // EXFLAG_INVALID among them, can still be read.
    X509_check_purpose(x, -1, 0);
    return kvrl::x509::ext_flags_of(x);
}

uint32_t X509_get_key_usage(X509 *x) {
    if (X509_check_purpose(x, -1, 0) != 1) {
        return 0;
    }
    // Without the extension all bits are set, so that a test for any usage succeeds, in keeping
    // with the rule that a missing extension restricts nothing. An invalid certificate gives 0,
    // which permits nothing.
    return (kvrl::x509::ext_flags_of(x) & EXFLAG_KUSAGE) != 0 ? x->key_usage : UINT32_MAX;
}

uint32_t X509_get_extended_key_usage(X509 *x) {
    if (X509_check_purpose(x, -1, 0) != 1) {
        return 0;
    }
    // Follows the same convention as the key usage: all bits without the extension, 0 for an
    // invalid certificate.
    return (kvrl::x509::ext_flags_of(x) & EXFLAG_XKUSAGE) != 0 ? x->ext_key_usage : UINT32_MAX;
}

const ASN1_OCTET_STRING *X509_get0_subject_key_id(X509 *x) {
    // The result points into the cache and belongs to the certificate; it must not be freed or
    // used after the certificate is gone. The same holds for the three accessors that follow.
    return X509_check_purpose(x, -1, 0) != 1 ? nullptr : x->skid;
}

const ASN1_OCTET_STRING *X509_get0_authority_key_id(X509 *x) {
    return X509_check_purpose(x, -1, 0) != 1 || x->akid == nullptr ? nullptr : akid_of(x)->keyid;
}

const GENERAL_NAMES *X509_get0_authority_issuer(X509 *x) {
    return X509_check_purpose(x, -1, 0) != 1 || x->akid == nullptr ? nullptr : akid_of(x)->issuer;
}

const ASN1_INTEGER *X509_get0_authority_serial(X509 *x) {
    return X509_check_purpose(x, -1, 0) != 1 || x->akid == nullptr ? nullptr : akid_of(x)->serial;
}

long X509_get_pathlen(X509 *x) {
    // -1 is the answer for an invalid certificate, for one without basic constraints and for one
    // without a limit. A caller that must tell these apart has to look at the extension flags.
    if (X509_check_purpose(x, -1, 0) != 1 || (kvrl::x509::ext_flags_of(x) & EXFLAG_BCONS) == 0) {
        return -1;
    }
    return x->path_length;
}

long X509_get_proxy_pathlen(X509 *x) {
    if (X509_check_purpose(x, -1, 0) != 1 || (kvrl::x509::ext_flags_of(x) & EXFLAG_PROXY) == 0) {
        return -1;
    }
    return x->proxy_path_length;
}

// Tests whichever parts the identifier has, and absent parts count as agreement. A null identifier
// matches any issuer. The issuer's cached skid is used, so its cache should be filled beforehand;
// compute, which calls this earlier, compares the key identifiers itself.
int X509_check_akid(const X509 *issuer, const AUTHORITY_KEYID *akid) {
    if (akid == nullptr) {
        return X509_V_OK;
    }
    if (akid->keyid != nullptr && issuer->skid != nullptr && ASN1_OCTET_STRING_cmp(akid->keyid, issuer->skid) != 0) {
        return X509_V_ERR_AKID_SKID_MISMATCH;
    }
    if (akid->serial != nullptr && ASN1_INTEGER_cmp(X509_get0_serialNumber(issuer), akid->serial) != 0) {
        return X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH;
    }
    if (akid->issuer != nullptr) {
        // Only the first directory name is compared. It is matched with the issuer's own issuer
        // name, because the identifier names the issuer certificate by who issued it and its
        // serial number.
        const X509_NAME *nm = nullptr;
        for (int i = 0; i < KOVREL_sk_count(akid->issuer); ++i) {
            const GENERAL_NAME *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(akid->issuer, i));
            if (gen->type == GEN_DIRNAME) {
                nm = gen->d.directoryName;
                break;
            }
        }
        if (nm != nullptr && X509_NAME_compare(nm, X509_get0_issuer(issuer)) != 0) {
            return X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH;
        }
    }
    return X509_V_OK;
}

int kvrl_x509_likely_issued(X509 *issuer, X509 *subject) {
    // The names are compared first, so a wrong candidate is turned away before any extension is
    // decoded.
    if (X509_NAME_compare(X509_get0_subject(issuer), X509_get0_issuer(subject)) != 0) {
        return X509_V_ERR_SUBJECT_ISSUER_MISMATCH;
    }
    if (!kvrl_x509v3_cache_extensions(issuer) || !kvrl_x509v3_cache_extensions(subject)) {
        return X509_V_ERR_UNSPECIFIED;
    }
    // One certificate, or two with the same issuer and serial: only a
    // self-signed one issues itself.
    if (issuer == subject || (X509_NAME_compare(X509_get0_issuer(issuer), X509_get0_issuer(subject)) == 0 &&
                              ASN1_INTEGER_cmp(X509_get0_serialNumber(issuer), X509_get0_serialNumber(subject)) == 0)) {
        return (kvrl::x509::ext_flags_of(issuer) & EXFLAG_SS) != 0 ? X509_V_OK : X509_V_ERR_CERT_SIGNATURE_FAILURE;
    }
    // The remaining steps compare the subject's authority key identifier with the issuer and then
    // the key type with the signature algorithm. The signature is not verified, hence only
    // "likely".
    const int ret = X509_check_akid(issuer, akid_of(subject));
    if (ret != X509_V_OK) {
        return ret;
    }
    return check_sig_alg_match(X509_get0_pkey(issuer), subject);
}

// A proxy certificate is signed by an end certificate, which needs digitalSignature and not
// certificate signing. Reads the flags as they are, so both caches have to be filled before;
// X509_check_issued gets that from kvrl_x509_likely_issued.
int kvrl_x509_signing_allowed(const X509 *issuer, const X509 *subject) {
    if ((kvrl::x509::ext_flags_of(subject) & EXFLAG_PROXY) != 0) {
        if (ku_forbids(issuer, KU_DIGITAL_SIGNATURE)) {
            return X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
        }
    } else if (ku_forbids(issuer, KU_KEY_CERT_SIGN)) {
        return X509_V_ERR_KEYUSAGE_NO_CERTSIGN;
    }
    return X509_V_OK;
}

int X509_check_issued(X509 *issuer, X509 *subject) {
    const int ret = kvrl_x509_likely_issued(issuer, subject);
    if (ret != X509_V_OK) {
        return ret;
    }
    return kvrl_x509_signing_allowed(issuer, subject);
}

// Returns -1 on error, 0 when not self-signed and 1 when the names, identifiers and key type say
// that it is. With verify_signature the last case is replaced by the result of the real signature
// check.
int X509_self_signed(X509 *cert, int verify_signature) {
    EVP_PKEY *pkey = X509_get0_pkey(cert);
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY);
        return -1;
    }
    if (!kvrl_x509v3_cache_extensions(cert)) {
        return -1;
    }
    if ((kvrl::x509::ext_flags_of(cert) & EXFLAG_SS) == 0) {
        return 0;
    }
    if (!verify_signature) {
        return 1;
    }
    return X509_verify(cert, pkey);
}

int X509_PURPOSE_get_count(void) {
    PurposeLock lock;
    // An upper bound for the indexes of X509_PURPOSE_get0. Later additions raise it, so it holds
    // for the moment of the call.
    return kBuiltinPurposes + added_count();
}

X509_PURPOSE *X509_PURPOSE_get0(int idx) {
    PurposeLock lock;
    return purpose_at_locked(idx);
}

int X509_PURPOSE_get_by_id(int purpose) {
    PurposeLock lock;
    // The index of an added purpose may change when a later addition or a changed id causes the
    // list to be sorted again; the id is the lasting name.
    return index_by_id_locked(purpose);
}

int X509_PURPOSE_find_by_short_name(const char *sname) {
    PurposeLock lock;
    return find_by_sname_locked(sname);
}

int X509_PURPOSE_set(int *p, int purpose) {
    // 0 is accepted without a lookup and stands for no purpose set. On an unknown id the caller's
    // variable is left unchanged.
    if (purpose != 0 && X509_PURPOSE_get_by_id(purpose) == -1) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_PURPOSE);
        return 0;
    }
    *p = purpose;
    return 1;
}

int X509_PURPOSE_next_free_id(void) {
    PurposeLock lock;
    // Starts just above the built-in ids and takes the first gap. The id is not reserved: the lock
    // is released on return, and another addition may take the number before the caller does.
    int id = X509_PURPOSE_MAX + 1;
    while (index_by_id_locked(id) != -1) {
        ++id;
    }
    return id;
}

int X509_PURPOSE_add(int id, int trust, int flags, X509_PURPOSE_CHECK_FN ck, const char *name, const char *sname,
                     void *arg) {
    // Ids have to be positive, which keeps 0 and -1 free for their special meanings in
    // X509_PURPOSE_set and X509_check_purpose.
    if (id < 1) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_PURPOSE);
        return 0;
    }
    if (trust < 0 || name == nullptr || sname == nullptr || ck == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A check taken from a handed-out record is the library's own.
    ck = Checks::in(ck);
    PurposeLock lock;
    return add_locked(id, trust, flags, ck, name, sname, arg);
}

int kvrl_x509_purpose_cmkga_id(void) {
    PurposeLock lock;
    // Registers the purpose on first use and finds it by name afterwards. Search, choice of the id
    // and addition happen under one hold of the lock, so two tasks cannot both add it. The locked
    // helpers are called directly, because the public functions would take the lock again.
    int idx = find_by_sname_locked("cmKGA");
    if (idx == -1) {
        int id = X509_PURPOSE_MAX + 1;
        while (index_by_id_locked(id) != -1) {
            ++id;
        }
        if (add_locked(id, X509_TRUST_COMPAT, 0, check_purpose_cmkga, "Certificate Management Key Generation Authority",
                       "cmKGA", nullptr) == 0) {
            return -1;
        }
        // Looked up again because add_locked reports success but not the new record's place.
        idx = find_by_sname_locked("cmKGA");
    }
    const X509_PURPOSE *p = purpose_at_locked(idx);
    return p != nullptr ? p->purpose : -1;
}

void X509_PURPOSE_cleanup(void) {
    PurposeLock lock;
    KOVREL_sk_release_all(g_purposes->added, [](void *p) { free_purpose(static_cast<X509_PURPOSE *>(p)); });
    // Cleared so that the next X509_PURPOSE_add starts a new list. Pointers to added purposes
    // obtained earlier are invalid after this.
    g_purposes->added = nullptr;
}

int X509_PURPOSE_get_id(const X509_PURPOSE *xp) { return xp->purpose; }

char *X509_PURPOSE_get0_name(const X509_PURPOSE *xp) { return xp->name; }

char *X509_PURPOSE_get0_sname(const X509_PURPOSE *xp) { return xp->sname; }

int X509_PURPOSE_get_trust(const X509_PURPOSE *xp) { return xp->trust; }

// The library's clean-up: the added purposes, the names copied into the
// built-in ones, the copies handed out and the table's lock.
void kvrl_x509_purpose_cleanup(void) {
    X509_PURPOSE_cleanup();
    for (HandedPurpose *c = g_purposes->handed; c != nullptr;) {
        // The link is read before the node that holds it is freed.
        HandedPurpose *next = c->next;
        KVRL_FREE(c);
        c = next;
    }
    for (X509_PURPOSE &p : g_purposes->builtin) {
        // The flag tells copied names from the constants of the initial table, which must not be
        // freed.
        if ((p.flags & X509_PURPOSE_DYNAMIC_NAME) != 0) {
            KVRL_FREE(p.name);
            KVRL_FREE(p.sname);
        }
    }
    // The last use of the lock was in X509_PURPOSE_cleanup, which has released it by now. Putting
    // the initial table back afterwards also clears the lock pointer and the once word, so later
    // use starts anew.
    CRYPTO_lock_destroy(g_purposes->lock);
    *g_purposes = kInitialPurposes;
}

}  // extern "C"

namespace kvrl::x509 {

// Gives the caller a copy of the record in which the library's check is replaced by an entry the
// caller can call. There is one node for each record, reused on later calls, so the pointer
// returned for a record stays the same until the clean-up.
X509_PURPOSE *HandedPurposes::out(X509_PURPOSE *own) noexcept {
    if (own == nullptr || Checks::out(own->check_purpose) == own->check_purpose) {
        return own;  // an application's check
    }
    const unsigned index = handout::calling_index();
    if (index >= handout::kOpeners) {
        return nullptr;
    }
    PurposeLock lock;
    HandedPurpose *c = find_handed([own](const HandedPurpose &h) { return h.own == own; });
    if (c == nullptr) {
        c = static_cast<HandedPurpose *>(KVRL_ZALLOC(sizeof(HandedPurpose)));
        if (c == nullptr) {
            return nullptr;
        }
        // The node is linked in at the head with its owner and link already set, as readers follow
        // the list without the lock.
        c->own = own;
        c->next = g_purposes->handed;
        std::atomic_ref<HandedPurpose *>(g_purposes->handed).store(c, std::memory_order_release);
    }
    // Written only when the record changed (X509_PURPOSE_add), so that
    // callers reading a copy meet no write of the same values.
    X509_PURPOSE native = *own;
    native.check_purpose = Checks::out(own->check_purpose);
    X509_PURPOSE m68k = native;
    // The second copy differs from the first in the check function alone, so both have to be
    // derived again whenever the record changes.
    m68k.check_purpose = Checks::for_m68k(native.check_purpose);
    const auto same = [](const X509_PURPOSE &a, const X509_PURPOSE &b) {
        // Names are compared by pointer. X509_PURPOSE_add replaces them with new copies, so a
        // change normally shows even if the text is the same.
        return a.purpose == b.purpose && a.trust == b.trust && a.flags == b.flags &&
               a.check_purpose == b.check_purpose && a.name == b.name && a.sname == b.sname && a.usr_data == b.usr_data;
    };
    if (!same(c->native, native)) {
        c->native = native;
    }
    if (!same(c->m68k, m68k)) {
        c->m68k = m68k;
    }
    return &c->native;
}

// Finds the sibling copy by the address of the native one. A pointer that is no such copy, null
// and an application's record included, is returned as it came.
X509_PURPOSE *HandedPurposes::for_m68k(X509_PURPOSE *p) noexcept {
    HandedPurpose *c = p != nullptr ? find_handed([p](const HandedPurpose &h) { return &h.native == p; }) : nullptr;
    return c != nullptr ? &c->m68k : p;
}

// The reverse of the two functions above: either copy leads back to the table's record, which the
// library has to use for its own work. Other pointers pass through unchanged.
X509_PURPOSE *HandedPurposes::in(X509_PURPOSE *p) noexcept {
    HandedPurpose *c =
        p != nullptr ? find_handed([p](const HandedPurpose &h) { return &h.native == p || &h.m68k == p; }) : nullptr;
    return c != nullptr ? const_cast<X509_PURPOSE *>(c->own) : p;
}

const X509_PURPOSE *HandedPurposes::out(const X509_PURPOSE *own) noexcept {
    return out(const_cast<X509_PURPOSE *>(own));
}

const X509_PURPOSE *HandedPurposes::for_m68k(const X509_PURPOSE *p) noexcept {
    return for_m68k(const_cast<X509_PURPOSE *>(p));
}

const X509_PURPOSE *HandedPurposes::in(const X509_PURPOSE *p) noexcept { return in(const_cast<X509_PURPOSE *>(p)); }

}  // namespace kvrl::x509

// Frees the values that publish stored and clears each pointer, so none is left dangling. The
// flags and ext_cached are not touched: after this the cache still counts as filled, though its
// pointers are null, and code that goes on using the certificate must reset them.
void kvrl_x509_release_cached_extensions(X509 *x) {
    ASN1_OCTET_STRING_free(x->skid);
    x->skid = nullptr;
    release_akid(x->akid);
    x->akid = nullptr;
    release_altname(x->altname);
    x->altname = nullptr;
    release_name_constraints(x->name_constraints);
    x->name_constraints = nullptr;
    release_dist_points(x->crldp);
    x->crldp = nullptr;
    release_ip_blocks(x->ip_addr_blocks);
    x->ip_addr_blocks = nullptr;
    release_as_ids(x->as_ids);
    x->as_ids = nullptr;
    // The policy cache is not part of what publish stores, but it is released here with the rest.
    release_policy_cache(x->policy_cache);
    x->policy_cache = nullptr;
}
