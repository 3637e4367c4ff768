// Authority key identifier (RFC 5280 section 4.2.1.1): the value record.
// The subject key identifier is a plain OCTET STRING.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509v3.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] KeyIdentifier OPTIONAL,
//     authorityCertIssuer [1] GeneralNames OPTIONAL,
//     authorityCertSerialNumber [2] CertificateSerialNumber OPTIONAL }
constexpr ASN1_TEMPLATE kAuthorityKeyIdFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(AUTHORITY_KEYID, keyid, ASN1_OCTET_STRING))),
    tpl::optional(tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(AUTHORITY_KEYID, issuer, GENERAL_NAME)))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(AUTHORITY_KEYID, serial, ASN1_INTEGER))),
};
// With implicit tags, the context tag replaces the type's own: the key identifier starts with
// 0x80, the issuer names with 0xA1 and the serial with 0x82. Nothing is mandatory, so a record
// without fields is a valid empty SEQUENCE.
constexpr ASN1_ITEM kAuthorityKeyId = tpl::sequence(kAuthorityKeyIdFields, sizeof(AUTHORITY_KEYID), "AUTHORITY_KEYID");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(AUTHORITY_KEYID, kAuthorityKeyId)
KVRL_ASN1_FUNCTIONS(AUTHORITY_KEYID, AUTHORITY_KEYID)

// ---- Text forms ---------------------------------------------------------

namespace {

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// The level a word sets: 2 bare (or an empty option), 1 "nonss", 3 "always".
constexpr int kNonSelfSigned = 1;
// For "keyid" this takes the identifier if there is one; for "issuer" it fills in name and serial
// only when no key identifier was obtained.
constexpr int kIfAvailable = 2;
// Turns missing data into an error instead of leaving the field out.
constexpr int kAlways = 3;

}  // namespace

// Appends name and value pairs for the fields that are set, to the given list or to a new one. A
// record without fields returns extlist as it came, so null in gives null out without an error.
extern "C" KOVREL_SK *i2v_AUTHORITY_KEYID(const X509V3_EXT_METHOD *method, void *ext, KOVREL_SK *extlist) {
    const auto *akeyid = static_cast<const AUTHORITY_KEYID *>(ext);
    KOVREL_SK *const given = extlist;
    // Captures by reference, so it sees the list as it stands at the time of the failure. Only a
    // list started here is released; a caller's list stays the caller's, along with entries
    // already added. Reason 0 raises no further error.
    auto fail = [&](int reason) -> KOVREL_SK * {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_X509V3, reason);
        }
        if (given == nullptr) {
            KOVREL_sk_release_all(extlist, free_conf_value);
        }
        return nullptr;
    };
    if (akeyid->keyid != nullptr) {
        kvrl::OwnedBlock<char> tmp(i2s_ASN1_OCTET_STRING(nullptr, akeyid->keyid));
        if (tmp == nullptr) {
            return fail(ERR_R_ASN1_LIB);
        }
        // A key identifier on its own gets no label; "keyid" is used only when an issuer or serial
        // has to be told apart from it.
        const char *name = akeyid->issuer != nullptr || akeyid->serial != nullptr ? "keyid" : nullptr;
        if (X509V3_add_value(name, tmp.get(), &extlist) == 0) {
            return fail(ERR_R_X509_LIB);
        }
    }
    if (akeyid->issuer != nullptr) {
        // The result goes to tmp first: assigning null straight to extlist would lose the list
        // that fail may have to release.
        KOVREL_SK *tmp = i2v_GENERAL_NAMES(method, akeyid->issuer, extlist);
        if (tmp == nullptr) {
            return fail(ERR_R_X509_LIB);
        }
        extlist = tmp;
    }
    if (akeyid->serial != nullptr) {
        kvrl::OwnedBlock<char> tmp(i2s_ASN1_INTEGER(nullptr, akeyid->serial));
        if (tmp == nullptr) {
            return fail(ERR_R_ASN1_LIB);
        }
        if (X509V3_add_value("serial", tmp.get(), &extlist) == 0) {
            return fail(0);
        }
    }
    return extlist;
}

// Turns words such as "keyid:always,issuer" into a record in three steps: read a level for each
// word, find out whether the subject's key is the issuer's, then collect the key identifier and,
// if needed, the issuer name and serial. The owner frees the partial record on each early return.
extern "C" void *v2i_AUTHORITY_KEYID(const X509V3_EXT_METHOD *, X509V3_CTX *ctx, KOVREL_SK *values) {
    kvrl::Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> akeyid(AUTHORITY_KEYID_new());
    if (akeyid == nullptr) {
        return nullptr;
    }
    // A list a caller built may hold a value without a name: it names no
    // word, so "unknown value" (not a read through null).
    auto word_of = [values](int i) {
        const char *name = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i))->name;
        return name != nullptr ? name : "";
    };
    const int n = KOVREL_sk_count(values);
    // "none" is valid only as the single word, and works without a context. Next to other words it
    // ends as a bad value below.
    if (n == 1 && std::strcmp(word_of(0), "none") == 0) {
        return akeyid.release();  // empty: the lists do not keep it
    }
    // Zero means the word was not given, which also catches repeats: in "keyid,keyid:always" the
    // second finds keyid at 2 and is refused as a bad value.
    int keyid = 0, issuer = 0;
    for (int i = 0; i < n; ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        const char *word = word_of(i);
        const char *opt = cnf->value;
        int level = kIfAvailable;
        if (opt != nullptr && *opt != '\0') {
            if (std::strcmp(opt, "always") == 0) {
                level = kAlways;
            } else if (std::strcmp(opt, "nonss") == 0) {
                level = kNonSelfSigned;
            } else {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_UNKNOWN_OPTION, "name=%s option=%s", word, opt);
                return nullptr;
            }
        }
        if (std::strcmp(word, "keyid") == 0 && keyid == 0) {
            keyid = level;
        } else if (std::strcmp(word, "issuer") == 0 && issuer == 0) {
            issuer = level;
        } else if (std::strcmp(word, "keyid") == 0 || std::strcmp(word, "issuer") == 0 ||
                   std::strcmp(word, "none") == 0) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_BAD_VALUE, "name=%s", word);
            return nullptr;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_UNKNOWN_VALUE, "name=%s", word);
            return nullptr;
        }
    }
    // Checked after the words, so a misspelt word is reported even when there is no context.
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // A test run checks only the syntax and returns an empty record without touching the
    // certificates.
    if ((ctx->flags & X509V3_CTX_TEST) != 0) {
        return akeyid.release();
    }
    X509 *issuer_cert = ctx->issuer_cert;
    if (issuer_cert == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_ISSUER_CERTIFICATE);
        return nullptr;
    }
    // Compares pointers, not contents: a separate copy of the same certificate counts as a
    // different issuer.
    const bool same_issuer = ctx->subject_cert == issuer_cert;
    bool ss;
    if (ctx->issuer_pkey != nullptr) {
        // Whether the subject's key is the issuer key; a failed comparison
        // only means no.
        ss = kvrl::err::quietly([&] {
            return ctx->subject_cert != nullptr && X509_check_private_key(ctx->subject_cert, ctx->issuer_pkey) != 0;
        });
    } else {
        // Without a signing key to compare, a certificate that is its own issuer is taken as
        // signed with its own key.
        ss = same_issuer;
    }
    // A self-issued certificate for another key: its own identifier is not
    // the issuer's.
    const bool other_key = same_issuer && !ss;
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ikeyid;
    // "nonss" skips a self-signed certificate: a root gets no identifier from "keyid:nonss", while
    // a certificate it issues does.
    if (keyid == kIfAvailable || keyid == kAlways || (keyid == kNonSelfSigned && !ss)) {
        if (!other_key) {
            const int at = X509_get_ext_by_NID(issuer_cert, NID_subjectKeyIdentifier, -1);
            const X509_EXTENSION *ext = at >= 0 ? X509_get_ext(issuer_cert, at) : nullptr;
            if (ext != nullptr) {
                // An identifier that is present but cannot be decoded is an error at any level;
                // one that is absent is an error only with "always".
                ikeyid.reset(static_cast<ASN1_OCTET_STRING *>(X509V3_EXT_d2i(ext)));
                if (ikeyid == nullptr) {
                    return nullptr;
                }
                // An empty identifier counts as absent, so the issuer fallback or the "always"
                // error applies.
                if (ASN1_STRING_length(ikeyid.get()) == 0) {
                    ikeyid.reset();
                }
            }
        } else if (ctx->issuer_pkey != nullptr) {
            X509_PUBKEY *pubkey = nullptr;
            // The issuer certificate is for another key, so the identifier is a hash of the key
            // that will really sign.
            if (X509_PUBKEY_set(&pubkey, ctx->issuer_pkey) != 0) {
                ikeyid.reset(kvrl_x509_pubkey_hash(pubkey));
            }
            X509_PUBKEY_free(pubkey);
        }
        if (keyid == kAlways && ikeyid == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNABLE_TO_GET_ISSUER_KEYID);
            return nullptr;
        }
    }
    kvrl::Owned<X509_NAME, X509_NAME_free> isname;
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> serial;
    // Name and serial would point to a certificate with the wrong key, so they are left out, or
    // refused if "always" asked for them.
    if (other_key) {
        if (issuer == kAlways) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
            return nullptr;
        }
    } else if (issuer == kAlways || (ikeyid == nullptr && issuer == kIfAvailable) ||
               (ikeyid == nullptr && issuer == kNonSelfSigned && !ss)) {
        // Takes the issuer certificate's own issuer, not its subject, because issuer and serial
        // together identify that certificate. For root, CA and leaf, the leaf gets the root's name
        // and the CA's serial.
        isname.reset(X509_NAME_dup(issuer_cert->cert_info.issuer));
        serial.reset(ASN1_INTEGER_dup(&issuer_cert->cert_info.serialNumber));
        if (issuer == kAlways && (isname == nullptr || serial == nullptr)) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNABLE_TO_GET_ISSUER_DETAILS);
            return nullptr;
        }
    }
    if (isname != nullptr) {
        kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> gens(KOVREL_sk_create());
        // Created only if the list exists, so the one null test below covers both.
        kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> gen(gens != nullptr ? GENERAL_NAME_new() : nullptr);
        if (gen == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
        gen->type = GEN_DIRNAME;
        gen->d.directoryName = isname.release();
        // Until the append succeeds, gen still owns the name and frees it on failure. Afterwards
        // the list owns the entry, so gen must let go or it would be freed twice.
        if (KOVREL_sk_append(gens.get(), gen.get()) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        (void)gen.release();
        akeyid->issuer = gens.release();
    }
    // Either pointer may be null here, which leaves the optional field out.
    akeyid->keyid = ikeyid.release();
    akeyid->serial = serial.release();
    return akeyid.release();
}
