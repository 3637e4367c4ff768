// Attribute certificates (RFC 5755): the items of the certificate and its
// holder, issuer, issuer-serial and object-digest records, the accessors
// and setters, attribute and extension list access, attributes from a
// configuration section, PEM, signing, verification and DER through
// streams.
#include "internal/owned.h"
#include "internal/x509_acert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1.h"
#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serial CertificateSerialNumber,
//     issuerUID UniqueIdentifier OPTIONAL }
constexpr ASN1_TEMPLATE kIssuerSerialFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, issuer, GENERAL_NAME)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, serial, ASN1_INTEGER)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_ISSUER_SERIAL, issuerUID, ASN1_BIT_STRING)),
};
// The rows stand in encoding order. An embedded field such as serial lies inside the record, so
// its getter returns an address that is never null; issuerUID is a separate pointer and is null
// when absent.
constexpr ASN1_ITEM kIssuerSerial =
    tpl::sequence(kIssuerSerialFields, sizeof(KVRL_ISSUER_SERIAL), "KVRL_ISSUER_SERIAL");

// ObjectDigestInfo ::= SEQUENCE { digestedObjectType ENUMERATED { publicKey (0),
//     publicKeyCert (1), otherObjectTypes (2) }, otherObjectTypeID OBJECT
//     IDENTIFIER OPTIONAL, digestAlgorithm AlgorithmIdentifier,
//     objectDigest BIT STRING }
constexpr ASN1_TEMPLATE kObjectDigestInfoFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, digestedObjectType, ASN1_ENUMERATED)),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, otherObjectTypeID, ASN1_OBJECT)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, digestAlgorithm, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(KVRL_OBJECT_DIGEST_INFO, objectDigest, ASN1_BIT_STRING)),
};
// otherObjectTypeID is the one field held by pointer here, null when absent. Neither the digest
// getter nor KVRL_OBJECT_DIGEST_INFO_set1_digest touches it.
constexpr ASN1_ITEM kObjectDigestInfo =
    tpl::sequence(kObjectDigestInfoFields, sizeof(KVRL_OBJECT_DIGEST_INFO), "KVRL_OBJECT_DIGEST_INFO");

}  // namespace

// The tables stay private to the unnamed namespace, while the exports stand outside it because a
// function defined inside would have internal linkage. The holder and V2Form templates name these
// two items, and the new and free functions below use their _it() functions.
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_issuer_serial, kIssuerSerial)
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_object_digest_info, kObjectDigestInfo)

namespace {

// Holder ::= SEQUENCE { baseCertificateID [0] IssuerSerial OPTIONAL,
//     entityName [1] GeneralNames OPTIONAL,
//     objectDigestInfo [2] ObjectDigestInfo OPTIONAL }
constexpr ASN1_TEMPLATE kHolderFields[] = {
    tpl::implicit_tag(0, tpl::optional(KVRL_ASN1_FIELD(X509_holder_st, baseCertificateID, kvrl_issuer_serial))),
    tpl::implicit_tag(1, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_holder_st, entityName, GENERAL_NAME)))),
    tpl::implicit_tag(2, tpl::optional(KVRL_ASN1_FIELD(X509_holder_st, objectDigestInfo, kvrl_object_digest_info))),
};
// With all three fields optional, the context tags [0], [1] and [2] are what tells the decoder
// which one is present. The template accepts a holder with none of them, so code that reads a
// holder has to expect null in each.
constexpr ASN1_ITEM kHolder = tpl::sequence(kHolderFields, sizeof(X509_holder_st), "X509_HOLDER");

// V2Form ::= SEQUENCE { issuerName GeneralNames OPTIONAL,
//     baseCertificateID [0] IssuerSerial OPTIONAL,
//     objectDigestInfo [1] ObjectDigestInfo OPTIONAL }
constexpr ASN1_TEMPLATE kV2FormFields[] = {
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_ACERT_ISSUER_V2FORM, issuerName, GENERAL_NAME))),
    tpl::implicit_tag(0,
                      tpl::optional(KVRL_ASN1_FIELD(X509_ACERT_ISSUER_V2FORM, baseCertificateId, kvrl_issuer_serial))),
    tpl::implicit_tag(
        1, tpl::optional(KVRL_ASN1_FIELD(X509_ACERT_ISSUER_V2FORM, objectDigestInfo, kvrl_object_digest_info))),
};
// issuerName has no context tag and is recognised by its SEQUENCE tag. The digest is [1] here but
// [2] in the holder, so the rows cannot be shared. The member is spelled baseCertificateId here
// and baseCertificateID in the holder.
constexpr ASN1_ITEM kV2Form =
    tpl::sequence(kV2FormFields, sizeof(X509_ACERT_ISSUER_V2FORM), "X509_ACERT_ISSUER_V2FORM");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_acert_holder, kHolder)
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_acert_issuer_v2form, kV2Form)

namespace {

// AttCertIssuer ::= CHOICE { v1Form GeneralNames, v2Form [0] V2Form }
constexpr ASN1_TEMPLATE kIssuerFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(X509_acert_issuer_st, u.v1Form, GENERAL_NAME)),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(X509_acert_issuer_st, u.v2Form, kvrl_acert_issuer_v2form)),
};
// The selector at the offset of type tells which member of the union u is live, so code must look
// at type before it reads u. The order of the rows belongs together with the values kAcertIssuerV1
// and kAcertIssuerV2.
constexpr ASN1_ITEM kIssuer =
    tpl::choice(kIssuerFields, offsetof(X509_acert_issuer_st, type), sizeof(X509_acert_issuer_st), "X509_ACERT_ISSUER");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_acert_issuer, kIssuer)

namespace {

// AttributeCertificateInfo ::= SEQUENCE { version AttCertVersion,
//     holder Holder, issuer AttCertIssuer, signature AlgorithmIdentifier,
//     serialNumber CertificateSerialNumber, attrCertValidityPeriod
//     AttCertValidityPeriod, attributes SEQUENCE OF Attribute,
//     issuerUniqueID UniqueIdentifier OPTIONAL, extensions Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kInfoFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, version, ASN1_INTEGER)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, holder, kvrl_acert_holder)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, issuer, kvrl_acert_issuer)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, signature, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, serialNumber, ASN1_INTEGER)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT_INFO, validityPeriod, X509_VAL)),
    tpl::seq_of(KVRL_ASN1_FIELD(X509_ACERT_INFO, attributes, X509_ATTRIBUTE)),
    tpl::optional(KVRL_ASN1_FIELD(X509_ACERT_INFO, issuerUID, ASN1_BIT_STRING)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_ACERT_INFO, extensions, X509_EXTENSION))),
};
// This is the part the signature covers: signing and verification encode it through this item.
// holder, issuer and validityPeriod are embedded, so the accessors reach through them without null
// checks; attributes, issuerUID and extensions are pointers.
constexpr ASN1_ITEM kInfo = tpl::sequence(kInfoFields, sizeof(X509_ACERT_INFO), "X509_ACERT_INFO");

// AttributeCertificate ::= SEQUENCE { acinfo AttributeCertificateInfo,
//     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
constexpr ASN1_TEMPLATE kAcertFields[] = {
    KVRL_ASN1_FIELD(X509_ACERT, acinfo, X509_ACERT_INFO),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT, sig_alg, X509_ALGOR)),
    tpl::embed(KVRL_ASN1_FIELD(X509_ACERT, signature, ASN1_BIT_STRING)),
};
// acinfo is a separate allocation, unlike the two embedded fields after it. sig_alg and signature
// lie outside the signed part, and the algorithm is given a second time inside it, as
// acinfo->signature.
constexpr ASN1_ITEM kAcert = tpl::sequence(kAcertFields, sizeof(X509_ACERT), "X509_ACERT");

}  // namespace

// Signing and verification need the item of the inner part by itself, so it is exported next to
// that of the whole certificate.
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ACERT_INFO, kInfo)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ACERT, kAcert)
KVRL_ASN1_FUNCTIONS(X509_ACERT, X509_ACERT)

namespace {

// The cast is right only if T is the structure whose size was given to the item; the compiler
// cannot check the pairing. The record must go back through item_free with the same item.
template <typename T>
T *item_new(const ASN1_ITEM *it) {
    return reinterpret_cast<T *>(ASN1_item_new(it));
}
// The item drives the release: it tells which fields are lists, separate pointers or embedded, so
// a wrong item would free the wrong things.
template <typename T>
void item_free(T *v, const ASN1_ITEM *it) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(v), it);
}

// The directory name of a list that holds exactly one entry which is one.
X509_NAME *single_dir_name(const GENERAL_NAMES *names) {
    // A list of two names gives null even if one of them is a directory name, as there would be no
    // single answer. The result still belongs to the list and must not be freed by the caller.
    if (names == nullptr || KOVREL_sk_count(names) != 1) {
        return nullptr;
    }
    const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, 0));
    return gen->type == GEN_DIRNAME ? gen->d.directoryName : nullptr;
}

// Replaces the list in *slot by a one-entry list holding a copy of the
// name; the slot stays as it was on failure.
int replace_dirName(GENERAL_NAMES **slot, const X509_NAME *name) {
    // The copy comes before anything is freed, so name may itself lie in the list that is about to
    // be replaced.
    kvrl::Owned<X509_NAME, X509_NAME_free> copy(X509_NAME_dup(name));
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    kvrl::own::GeneralNames names(GENERAL_NAMES_new());
    if (names == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> gen(GENERAL_NAME_new());
    if (gen == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    // If the append fails, gen still owns the entry and names frees a list without it.
    if (KOVREL_sk_append(names.get(), gen.get()) == 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // After the append both gen and names refer to the entry, so gen must let go before this
    // function returns or the entry would be freed twice. The entry takes over the name from copy,
    // and the old list goes only now that nothing more can fail.
    GENERAL_NAME_set0_value(gen.release(), GEN_DIRNAME, copy.release());
    GENERAL_NAMES_free(*slot);
    *slot = names.release();
    return 1;
}

// Stores a copy of a GeneralizedTime; any other time type is refused.
int replace_gentime(ASN1_TIME **slot, const ASN1_GENERALIZEDTIME *time) {
    // A UTCTime is refused here, without an error being raised.
    if (time == nullptr || time->type != V_ASN1_GENERALIZEDTIME) {
        return 0;
    }
    // Storing the value that is already there succeeds and changes nothing.
    if (*slot == time) {
        return 1;
    }
    // The copy is made before the old time is freed, so a failure leaves the slot as it was.
    ASN1_GENERALIZEDTIME *copy = ASN1_STRING_dup(time);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    ASN1_TIME_free(*slot);
    *slot = copy;
    return 1;
}

// Gives the address of the list pointer, not the list, so that the X509at_add1 functions can store
// a new list there when the certificate has none yet.
KOVREL_SK **attrs_of(X509_ACERT *x) { return &x->acinfo->attributes; }

}  // namespace

extern "C" {

// The copy is made by encoding the certificate and decoding the result, so it shares no memory
// with x, and a certificate that cannot be encoded cannot be copied.
X509_ACERT *X509_ACERT_dup(const X509_ACERT *x) { return static_cast<X509_ACERT *>(ASN1_item_dup(X509_ACERT_it(), x)); }

// This and the functions after it are typed fronts for item_new and item_free. A pair must name
// the same item, since that item describes both the allocation and the release.
X509_ACERT_INFO *X509_ACERT_INFO_new(void) { return item_new<X509_ACERT_INFO>(X509_ACERT_INFO_it()); }
void X509_ACERT_INFO_free(X509_ACERT_INFO *a) { item_free(a, X509_ACERT_INFO_it()); }
X509_ACERT_ISSUER_V2FORM *X509_ACERT_ISSUER_V2FORM_new(void) {
    return item_new<X509_ACERT_ISSUER_V2FORM>(kvrl_acert_issuer_v2form_it());
}
void X509_ACERT_ISSUER_V2FORM_free(X509_ACERT_ISSUER_V2FORM *a) { item_free(a, kvrl_acert_issuer_v2form_it()); }
KVRL_ISSUER_SERIAL *KVRL_ISSUER_SERIAL_new(void) { return item_new<KVRL_ISSUER_SERIAL>(kvrl_issuer_serial_it()); }
void KVRL_ISSUER_SERIAL_free(KVRL_ISSUER_SERIAL *a) { item_free(a, kvrl_issuer_serial_it()); }
KVRL_OBJECT_DIGEST_INFO *KVRL_OBJECT_DIGEST_INFO_new(void) {
    return item_new<KVRL_OBJECT_DIGEST_INFO>(kvrl_object_digest_info_it());
}
void KVRL_OBJECT_DIGEST_INFO_free(KVRL_OBJECT_DIGEST_INFO *a) { item_free(a, kvrl_object_digest_info_it()); }

// ---- PEM ----

X509_ACERT *PEM_read_bio_X509_ACERT(BIO *bp, X509_ACERT **x, pem_password_cb *cb, void *u) {
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_ACERT, bp, cb, u) == 0) {
        return nullptr;
    }
    // Frees the decoded bytes on both outcomes of the DER parse; the certificate does not keep
    // them.
    kvrl::OwnedBlock<unsigned char> owned(data);
    // d2i moves the pointer it is given, so it gets a second one and data keeps the start of the
    // block.
    const unsigned char *p = data;
    X509_ACERT *ret = d2i_X509_ACERT(x, &p, len);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    }
    return ret;
}

int PEM_write_bio_X509_ACERT(BIO *bp, const X509_ACERT *x) {
    unsigned char *der = nullptr;
    // der is null on entry, which makes i2d allocate the buffer; owned frees it after the write.
    const int n = i2d_X509_ACERT(x, &der);
    if (n <= 0) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
        return 0;
    }
    kvrl::OwnedBlock<unsigned char> owned(der);
    // PEM_write_bio reports a byte count, which is reduced to 1 or 0 here.
    return PEM_write_bio(bp, PEM_STRING_ACERT, "", der, n) > 0 ? 1 : 0;
}

// ---- Getters ----

long X509_ACERT_get_version(const X509_ACERT *x) { return ASN1_INTEGER_get(&x->acinfo->version); }

// Either output may be null if it is not wanted. The pointers lead into x and live only as long as
// it does. The algorithm is the outer one; X509_ACERT_get0_info_sigalg gives the one inside the
// signed part.
void X509_ACERT_get0_signature(const X509_ACERT *x, const ASN1_BIT_STRING **psig, const X509_ALGOR **palg) {
    if (psig != nullptr) {
        *psig = &x->signature;
    }
    if (palg != nullptr) {
        *palg = &x->sig_alg;
    }
}

// Reads the outer algorithm, which X509_ACERT_verify requires to equal the inner one.
int X509_ACERT_get_signature_nid(const X509_ACERT *x) { return OBJ_obj2nid(x->sig_alg.algorithm); }

const X509_ALGOR *X509_ACERT_get0_info_sigalg(const X509_ACERT *x) { return &x->acinfo->signature; }

const ASN1_INTEGER *X509_ACERT_get0_serialNumber(const X509_ACERT *x) { return &x->acinfo->serialNumber; }

const ASN1_GENERALIZEDTIME *X509_ACERT_get0_notBefore(const X509_ACERT *x) {
    return x->acinfo->validityPeriod.notBefore;
}

const ASN1_GENERALIZEDTIME *X509_ACERT_get0_notAfter(const X509_ACERT *x) { return x->acinfo->validityPeriod.notAfter; }

const ASN1_BIT_STRING *X509_ACERT_get0_issuerUID(const X509_ACERT *x) { return x->acinfo->issuerUID; }

// This and the next two getters each return null when the holder does not use that form. The
// results stay owned by the certificate.
const GENERAL_NAMES *X509_ACERT_get0_holder_entityName(const X509_ACERT *x) { return x->acinfo->holder.entityName; }

const KVRL_ISSUER_SERIAL *X509_ACERT_get0_holder_baseCertId(const X509_ACERT *x) {
    return x->acinfo->holder.baseCertificateID;
}

const KVRL_OBJECT_DIGEST_INFO *X509_ACERT_get0_holder_digest(const X509_ACERT *x) {
    return x->acinfo->holder.objectDigestInfo;
}

const X509_NAME *X509_ACERT_get0_issuerName(const X509_ACERT *x) {
    const X509_acert_issuer_st &iss = x->acinfo->issuer;
    // type is tested first because u.v2Form means nothing while the v1 form is live. A v1 issuer
    // therefore gives null, even if its list holds a directory name.
    if (iss.type != kAcertIssuerV2 || iss.u.v2Form == nullptr) {
        return nullptr;
    }
    return single_dir_name(iss.u.v2Form->issuerName);
}

const KOVREL_SK *X509_ACERT_get0_extensions(const X509_ACERT *x) { return x->acinfo->extensions; }

// Null unless the issuer list is exactly one directory name, as for X509_ACERT_get0_issuerName.
const X509_NAME *KVRL_ISSUER_SERIAL_get0_issuer(const KVRL_ISSUER_SERIAL *isss) {
    return single_dir_name(isss->issuer);
}

const ASN1_INTEGER *KVRL_ISSUER_SERIAL_get0_serial(const KVRL_ISSUER_SERIAL *isss) { return &isss->serial; }

const ASN1_BIT_STRING *KVRL_ISSUER_SERIAL_get0_issuerUID(const KVRL_ISSUER_SERIAL *isss) { return isss->issuerUID; }

void KVRL_OBJECT_DIGEST_INFO_get0_digest(const KVRL_OBJECT_DIGEST_INFO *o, int *digestedObjectType,
                                         const X509_ALGOR **digestAlgorithm, const ASN1_BIT_STRING **digest) {
    // Each output may be null. The type is handed out as a plain int, while the other two point
    // into o.
    if (digestedObjectType != nullptr) {
        *digestedObjectType = static_cast<int>(ASN1_ENUMERATED_get(&o->digestedObjectType));
    }
    if (digestAlgorithm != nullptr) {
        *digestAlgorithm = &o->digestAlgorithm;
    }
    if (digest != nullptr) {
        *digest = &o->objectDigest;
    }
}

// ---- Setters ----

int X509_ACERT_set_version(X509_ACERT *x, long version) { return ASN1_INTEGER_set(&x->acinfo->version, version); }

// Takes over name, frees the list held before and makes no copy, so the caller must not free name
// afterwards. Null removes this form from the holder. The two setters below work in the same way.
void X509_ACERT_set0_holder_entityName(X509_ACERT *x, GENERAL_NAMES *name) {
    GENERAL_NAMES_free(x->acinfo->holder.entityName);
    x->acinfo->holder.entityName = name;
}

void X509_ACERT_set0_holder_baseCertId(X509_ACERT *x, KVRL_ISSUER_SERIAL *isss) {
    KVRL_ISSUER_SERIAL_free(x->acinfo->holder.baseCertificateID);
    x->acinfo->holder.baseCertificateID = isss;
}

void X509_ACERT_set0_holder_digest(X509_ACERT *x, KVRL_OBJECT_DIGEST_INFO *dinfo) {
    KVRL_OBJECT_DIGEST_INFO_free(x->acinfo->holder.objectDigestInfo);
    x->acinfo->holder.objectDigestInfo = dinfo;
}

// serialNumber is embedded, so the value is copied into it and the caller keeps serial.
int X509_ACERT_set1_serialNumber(X509_ACERT *x, const ASN1_INTEGER *serial) {
    return ASN1_STRING_copy(&x->acinfo->serialNumber, serial);
}

// Only a GeneralizedTime is taken, and it is copied. Nothing here compares notBefore with
// notAfter.
int X509_ACERT_set1_notBefore(X509_ACERT *x, const ASN1_GENERALIZEDTIME *time) {
    return replace_gentime(&x->acinfo->validityPeriod.notBefore, time);
}

int X509_ACERT_set1_notAfter(X509_ACERT *x, const ASN1_GENERALIZEDTIME *time) {
    return replace_gentime(&x->acinfo->validityPeriod.notAfter, time);
}

int X509_ACERT_set1_issuerName(X509_ACERT *x, const X509_NAME *name) {
    X509_acert_issuer_st &iss = x->acinfo->issuer;
    // An existing v2 form keeps its other fields, baseCertificateId and objectDigestInfo; only the
    // name list is replaced.
    if (iss.type == kAcertIssuerV2 && iss.u.v2Form != nullptr) {
        return replace_dirName(&iss.u.v2Form->issuerName, name);
    }
    kvrl::Owned<X509_ACERT_ISSUER_V2FORM, X509_ACERT_ISSUER_V2FORM_free> v2(X509_ACERT_ISSUER_V2FORM_new());
    if (v2 == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    // The new form is filled before the old one goes, so that a failure
    // leaves the issuer as it was.
    if (replace_dirName(&v2->issuerName, name) == 0) {
        return 0;
    }
    // Only a v1 list needs freeing: an issuer that gets here as v2 has a null v2Form, and one with
    // no form chosen has nothing to free.
    if (iss.type == kAcertIssuerV1) {
        GENERAL_NAMES_free(iss.u.v1Form);
    }
    // type and pointer change together, with no failure possible in between, so the union never
    // holds one form under the label of the other.
    iss.type = kAcertIssuerV2;
    iss.u.v2Form = v2.release();
    return 1;
}

// Puts a single directory name in place of the whole issuer list, so
// KVRL_ISSUER_SERIAL_get0_issuer finds it afterwards. The name is copied.
int KVRL_ISSUER_SERIAL_set1_issuer(KVRL_ISSUER_SERIAL *isss, const X509_NAME *issuer) {
    return replace_dirName(&isss->issuer, issuer);
}

int KVRL_ISSUER_SERIAL_set1_serial(KVRL_ISSUER_SERIAL *isss, const ASN1_INTEGER *serial) {
    return ASN1_STRING_copy(&isss->serial, serial);
}

int KVRL_ISSUER_SERIAL_set1_issuerUID(KVRL_ISSUER_SERIAL *isss, const ASN1_BIT_STRING *uid) {
    ASN1_BIT_STRING_free(isss->issuerUID);
    isss->issuerUID = ASN1_STRING_dup(uid);
    if (isss->issuerUID == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

int KVRL_OBJECT_DIGEST_INFO_set1_digest(KVRL_OBJECT_DIGEST_INFO *o, int digestedObjectType, X509_ALGOR *digestAlgorithm,
                                        ASN1_BIT_STRING *digest) {
    // The three parts are copied in turn, so a failure in a later one leaves the earlier ones
    // already changed. The caller keeps digestAlgorithm and digest.
    if (ASN1_ENUMERATED_set(&o->digestedObjectType, digestedObjectType) <= 0) {
        return 0;
    }
    if (X509_ALGOR_copy(&o->digestAlgorithm, digestAlgorithm) <= 0) {
        return 0;
    }
    return ASN1_STRING_copy(&o->objectDigest, digest) > 0 ? 1 : 0;
}

// ---- Attributes ----

int X509_ACERT_get_attr_count(const X509_ACERT *x) { return X509at_get_attr_count(x->acinfo->attributes); }

// lastpos and the result pass through unchanged, so the position rules are those of
// X509at_get_attr_by_NID.
int X509_ACERT_get_attr_by_NID(const X509_ACERT *x, int nid, int lastpos) {
    return X509at_get_attr_by_NID(x->acinfo->attributes, nid, lastpos);
}

int X509_ACERT_get_attr_by_OBJ(const X509_ACERT *x, const ASN1_OBJECT *obj, int lastpos) {
    return X509at_get_attr_by_OBJ(x->acinfo->attributes, obj, lastpos);
}

X509_ATTRIBUTE *X509_ACERT_get_attr(const X509_ACERT *x, int loc) {
    return X509at_get_attr(x->acinfo->attributes, loc);
}

X509_ATTRIBUTE *X509_ACERT_delete_attr(X509_ACERT *x, int loc) {
    return X509at_delete_attr(x->acinfo->attributes, loc);
}

// Turns the list pointer that X509at_add1_attr returns into 1 or 0. The callers of these functions
// thus never see the list, which stays with the certificate.
int X509_ACERT_add1_attr(X509_ACERT *x, X509_ATTRIBUTE *attr) {
    return X509at_add1_attr(attrs_of(x), attr) != nullptr ? 1 : 0;
}

int X509_ACERT_add1_attr_by_OBJ(X509_ACERT *x, const ASN1_OBJECT *obj, int type, const void *bytes, int len) {
    return X509at_add1_attr_by_OBJ(attrs_of(x), obj, type, static_cast<const unsigned char *>(bytes), len) != nullptr
               ? 1
               : 0;
}

int X509_ACERT_add1_attr_by_NID(X509_ACERT *x, int nid, int type, const void *bytes, int len) {
    return X509at_add1_attr_by_NID(attrs_of(x), nid, type, static_cast<const unsigned char *>(bytes), len) != nullptr
               ? 1
               : 0;
}

int X509_ACERT_add1_attr_by_txt(X509_ACERT *x, const char *attrname, int type, const unsigned char *bytes, int len) {
    return X509at_add1_attr_by_txt(attrs_of(x), attrname, type, bytes, len) != nullptr ? 1 : 0;
}

int X509_ACERT_add_attr_nconf(CONF *conf, const char *section, X509_ACERT *acert) {
    // The section belongs to conf and is only read here, so it is not freed.
    KOVREL_SK *values = NCONF_get_section(conf, section);
    if (values == nullptr) {
        return 0;
    }
    // The name of each entry is the attribute type, its value the attribute value. Attributes
    // added before a failure stay in acert.
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        if (v->value == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_INVALID_ATTRIBUTES, "name=%s,section=%s", v->name, section);
            return 0;
        }
        // The prefix chooses between the two readings of a value: "ASN1:" hands the rest to the
        // ASN.1 generator, anything else is taken as literal bytes. The match is case-sensitive
        // and must be at the very start.
        if (std::strncmp(v->value, "ASN1:", 5) == 0) {
            const char *text = v->value + 5;
            while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
                ++text;
            }
            // conf goes along because the generator text may refer to other sections of it, as
            // "SEQUENCE:name" does.
            kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> generated(ASN1_generate_nconf(text, conf));
            if (generated == nullptr) {
                return 0;
            }
            unsigned char *der = nullptr;
            // The encoding includes its own tag and length, and this whole block is what is stored
            // under V_ASN1_SEQUENCE.
            const int n = i2d_ASN1_TYPE(generated.get(), &der);
            if (n <= 0) {
                return 0;
            }
            kvrl::OwnedBlock<unsigned char> owned(der);
            if (X509_ACERT_add1_attr_by_txt(acert, v->name, V_ASN1_SEQUENCE, der, n) == 0) {
                return 0;
            }
            // Without this the text starting with "ASN1:" would be added a second time, as an
            // OCTET STRING.
            continue;
        }
        // The length leaves out the terminating NUL: the value "abc" becomes an OCTET STRING of 3
        // bytes.
        if (X509_ACERT_add1_attr_by_txt(acert, v->name, V_ASN1_OCTET_STRING,
                                        reinterpret_cast<const unsigned char *>(v->value),
                                        static_cast<int>(std::strlen(v->value))) == 0) {
            return 0;
        }
    }
    return 1;
}

// ---- Extensions ----

void *X509_ACERT_get_ext_d2i(const X509_ACERT *x, int nid, int *crit, int *idx) {
    return X509V3_get_d2i(x->acinfo->extensions, nid, crit, idx);
}

// Passes the address of the extension pointer, so that X509V3_add1_i2d can change which list the
// certificate holds. An extension added after signing is not covered by the existing signature.
int X509_ACERT_add1_ext_i2d(X509_ACERT *x, int nid, void *value, int crit, unsigned long flags) {
    return X509V3_add1_i2d(&x->acinfo->extensions, nid, value, crit, flags);
}

// ---- Signing, verification, DER through streams ----

int X509_ACERT_sign(X509_ACERT *x, EVP_PKEY *pkey, const EVP_MD *md) {
    // x is tested first because the call below already reads x->acinfo to build its arguments.
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Both algorithm fields are passed so that they are set alike, which X509_ACERT_verify demands
    // later. The signature covers the encoding of acinfo, so call the setters before this; a
    // change made afterwards needs a new signature.
    return ASN1_item_sign_ex(X509_ACERT_INFO_it(), &x->acinfo->signature, &x->sig_alg, &x->signature, x->acinfo,
                             nullptr, pkey, md, nullptr, nullptr);
}

// Key and digest come from ctx, which the caller must have set up for signing. The fields filled
// are the same as in X509_ACERT_sign.
int X509_ACERT_sign_ctx(X509_ACERT *x, EVP_MD_CTX *ctx) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return ASN1_item_sign_ctx(X509_ACERT_INFO_it(), &x->acinfo->signature, &x->sig_alg, &x->signature, x->acinfo, ctx);
}

// The result has more than two values: -1 for a null certificate, 0 when the algorithms differ,
// otherwise what ASN1_item_verify_ex returns. Callers should test for a result above 0, since -1
// also counts as true.
int X509_ACERT_verify(X509_ACERT *a, EVP_PKEY *r) {
    if (a == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // The outer algorithm is not covered by the signature. Requiring it to equal the signed copy
    // inside acinfo means that a changed outer field is refused before any key is used.
    if (X509_ALGOR_cmp(&a->sig_alg, &a->acinfo->signature) != 0) {
        return 0;
    }
    return ASN1_item_verify_ex(X509_ACERT_INFO_it(), &a->sig_alg, &a->signature, a->acinfo, nullptr, r, nullptr,
                               nullptr);
}

// Reads DER, where PEM_read_bio_X509_ACERT expects the text form. acert is handed on as the place
// for the result.
X509_ACERT *d2i_X509_ACERT_bio(BIO *bp, X509_ACERT **acert) {
    return static_cast<X509_ACERT *>(ASN1_item_d2i_bio(X509_ACERT_it(), bp, acert));
}

int i2d_X509_ACERT_bio(BIO *bp, const X509_ACERT *acert) { return ASN1_item_i2d_bio(X509_ACERT_it(), bp, acert); }

}  // extern "C"
