// Certificate revocation lists (RFC 5280 section 5): the items, the
// callback that derives what revocation checking reads once per decode
// (issuing distribution point, authority key identifier, CRL numbers, the
// entries' certificate issuers and reasons), the replaceable method record
// with the default serial lookup and signature check, and sorting.
#include "internal/x509_crl.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

namespace tpl = kvrl::asn1::tpl;

X509_CRL *as_crl(ASN1_VALUE *v) { return reinterpret_cast<X509_CRL *>(v); }

// Declared ahead because the initializer of g_methods names both functions before their
// definitions.
int def_crl_lookup(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *serial, const X509_NAME *issuer);
int def_crl_verify(X509_CRL *crl, EVP_PKEY *r);

// The built-in record has flags 0, so X509_CRL_METHOD_free ignores it. current is borrowed: this
// code never frees it when another record takes its place.
struct MethodState {
    X509_CRL_METHOD builtin;
    const X509_CRL_METHOD *current;  // null: the built-in record
};
KVRL_OPENER_DATA kvrl::OpenerVar<MethodState> g_methods{
    MethodState{X509_CRL_METHOD{0, nullptr, nullptr, def_crl_lookup, def_crl_verify}, nullptr}};

// Never returns null, which is why the lookup and verify functions use crl->meth without testing
// it once reset_derived has run.
const X509_CRL_METHOD *default_method() {
    const X509_CRL_METHOD *m = g_methods->current;
    return m != nullptr ? m : &g_methods->builtin;
}

void free_general_names(void *names) { GENERAL_NAMES_free(static_cast<GENERAL_NAMES *>(names)); }

// Releases what decoding derived (the fields of the DER stay).
void release_derived(X509_CRL *crl) {
    AUTHORITY_KEYID_free(crl->akid);
    ISSUING_DIST_POINT_free(crl->idp);
    ASN1_INTEGER_free(crl->crl_number);
    ASN1_INTEGER_free(crl->base_crl_number);
    // The stack owns the name lists. Each entry's issuer only points into them, so after this call
    // these pointers must be cleared or the entries must go too.
    KOVREL_sk_release_all(crl->issuers, free_general_names);
}

// Overwrites pointers without freeing them, so an already used list needs release_derived first.
// meth_data is dropped as well; whoever needs it must save it, as kvrl_x509_crl_refresh does.
void reset_derived(X509_CRL *crl) {
    crl->flags = 0;
    crl->idp_flags = 0;
    // Without an IDP that names reasons, the list counts as covering all of them.
    crl->idp_reasons = CRLDP_ALL_REASONS;
    crl->akid = nullptr;
    crl->idp = nullptr;
    crl->crl_number = nullptr;
    crl->base_crl_number = nullptr;
    crl->issuers = nullptr;
    crl->meth_data = nullptr;
    // The default is read at this moment, so a later X509_CRL_set_default_method does not reach
    // lists that already exist until they are decoded into again.
    crl->meth = default_method();
    kvrl_crl_entries_changed(crl);
}

// The IDP's restrictions and reasons as flags (RFC 5280 section 5.2.5).
[[nodiscard]] bool setup_idp(X509_CRL *crl, ISSUING_DIST_POINT *idp) {
    // Set first, so that the comparison with IDP_PRESENT alone further down can tell whether any
    // other field added a flag.
    crl->idp_flags |= IDP_PRESENT;
    int restrictions = 0;
    if (idp->onlyuser > 0) {
        ++restrictions;
        crl->idp_flags |= IDP_ONLYUSER;
    }
    if (idp->onlyCA > 0) {
        ++restrictions;
        crl->idp_flags |= IDP_ONLYCA;
    }
    if (idp->onlyattr > 0) {
        ++restrictions;
        crl->idp_flags |= IDP_ONLYATTR;
    }
    // The three "only" restrictions exclude one another. With onlyuser and onlyCA both set,
    // restrictions is 2 and the IDP is marked invalid, though both flags stay set.
    if (restrictions > 1) {
        crl->idp_flags |= IDP_INVALID;
    }
    if (idp->indirectCRL > 0) {
        crl->idp_flags |= IDP_INDIRECT;
    }
    if (const ASN1_BIT_STRING *r = idp->onlysomereasons) {
        crl->idp_flags |= IDP_REASONS;
        // The first byte fills the low eight bits and the second the next eight: bytes 0x60 and
        // 0x80 give 0x8060 before the mask drops undefined bits. A zero-length string leaves the
        // value from reset_derived.
        if (r->length > 0) {
            crl->idp_reasons = r->data[0];
        }
        if (r->length > 1) {
            crl->idp_reasons |= r->data[1] << 8;
        }
        crl->idp_reasons &= CRLDP_ALL_REASONS;
    }
    // A distribution point name may be given relative to the CRL issuer, so the issuer is needed
    // to build the full name. A failure is held back until the remaining check has run, and derive
    // turns it into EXFLAG_INVALID.
    const bool named = DIST_POINT_set_dpname(idp->distpoint, crl->crl.issuer) != 0;
    // An IDP that says nothing at all is no use (RFC 5280: at least one
    // field must be present).
    if (crl->idp_flags == IDP_PRESENT && idp->distpoint == nullptr) {
        crl->idp_flags |= IDP_INVALID;
    }
    return named;
}

// Returns false in every case, so that a caller can raise and fail in one statement. The text goes
// through "%s" and is never read as a format itself.
[[nodiscard]] bool fail_with(int lib, int reason, const char *data) {
    KVRL_RAISE_DATA(lib, reason, "%s", data);
    return false;
}

// Gives each entry its certificate issuer (carried over to the entries
// after it, RFC 5280 section 5.3.3) and reason.  False (raised) fails the
// decode; an undecodable issuer or reason marks the list invalid instead.
[[nodiscard]] bool set_issuers(X509_CRL *crl) {
    if (crl->crl.lastUpdate == nullptr) {
        crl->flags |= EXFLAG_INVALID;
        return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TIME_VALUE, "lastUpdate in CRL is not well-formed");
    }
    KOVREL_SK *revoked = crl->crl.revoked;
    // The certificate issuer that applies to the current entry, borrowed from crl->issuers. It
    // stays null until the first entry that names one; such entries belong to the list's own
    // issuer.
    GENERAL_NAMES *in_force = nullptr;
    for (int i = 0; i < KOVREL_sk_count(revoked); ++i) {
        auto *rev = static_cast<X509_REVOKED *>(KOVREL_sk_get(revoked, i));
        if (rev->revocationDate == nullptr) {
            crl->flags |= EXFLAG_INVALID;
            return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TIME_VALUE, "revocationDate in CRL is not well-formed");
        }
        // Null with crit at -1 means that the extension is absent, which is fine. Null with any
        // other crit means that it is there but could not be used.
        int crit = 0;
        auto *gens =
            static_cast<GENERAL_NAMES *>(X509V3_get_d2i(rev->extensions, NID_certificateIssuer, &crit, nullptr));
        if (gens != nullptr) {
            // Only an indirect CRL may list certificates of other issuers, so the extension
            // without that flag fails the decode. This relies on derive having read the IDP before
            // it calls set_issuers.
            if (crl->idp == nullptr || crl->idp->indirectCRL <= 0) {
                crl->flags |= EXFLAG_INVALID;
                GENERAL_NAMES_free(gens);
                return fail_with(ERR_LIB_ASN1, ASN1_R_INVALID_VALUE,
                                 "CRL Certificate Issuer extension requires Indirect CRL flag to be set");
            }
            if (crl->issuers == nullptr && (crl->issuers = KOVREL_sk_create()) == nullptr) {
                GENERAL_NAMES_free(gens);
                return false;
            }
            // Ownership of gens passes to crl->issuers here. Until the append has succeeded, each
            // failure path must free it itself.
            if (KOVREL_sk_append(crl->issuers, gens) == 0) {
                GENERAL_NAMES_free(gens);
                return false;
            }
            in_force = gens;
        } else if (crit != -1) {
            // Stops at this entry: it and the ones after it get neither issuer nor reason. The
            // call still succeeds, so EXFLAG_INVALID is the only sign that the entries are
            // incomplete.
            crl->flags |= EXFLAG_INVALID;
            return true;
        }
        // Carries the last named issuer forward. If entries 1 and 3 of four name A and B, the
        // issuers of entries 0 to 3 are null, A, A and B.
        rev->issuer = reinterpret_cast<KOVREL_SK *>(in_force);
        auto *reason = static_cast<ASN1_ENUMERATED *>(X509V3_get_d2i(rev->extensions, NID_CRLReason, &crit, nullptr));
        if (reason == nullptr && crit != -1) {
            crl->flags |= EXFLAG_INVALID;
            return true;
        }
        if (reason != nullptr) {
            rev->reason = static_cast<int32_t>(ASN1_ENUMERATED_get(reason));
            ASN1_ENUMERATED_free(reason);
        } else {
            // Stored explicitly so that an entry without a reason differs from one whose reason
            // has the value 0.
            rev->reason = CRL_REASON_NONE;
        }
        for (int j = 0; j < X509v3_get_ext_count(rev->extensions); ++j) {
            X509_EXTENSION *ext = X509v3_get_ext(rev->extensions, j);
            const int nid = OBJ_obj2nid(X509_EXTENSION_get0_object(ext));
            // The date is decoded only to prove that it is well-formed and is then freed; nothing
            // of it is kept in the entry.
            if (nid == NID_invalidityDate) {
                auto *when = static_cast<ASN1_GENERALIZEDTIME *>(X509V3_EXT_d2i(ext));
                if (when == nullptr) {
                    crl->flags |= EXFLAG_INVALID;
                    return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TIME_VALUE,
                                     "invalidityDate in CRL is not well-formed");
                }
                ASN1_GENERALIZEDTIME_free(when);
            }
            // The certificate issuer was dealt with above, so it may be critical. Any other
            // critical entry extension, the reason code included, flags the whole list and not
            // just the entry.
            if (X509_EXTENSION_get_critical(ext) && nid != NID_certificateIssuer) {
                crl->flags |= EXFLAG_CRITICAL;
            }
        }
    }
    return true;
}

// What revocation checking reads, derived from the list's fields (RFC 5280
// sections 5.2 and 5.3); false (raised) for what makes a received list
// undecodable.
[[nodiscard]] bool derive(X509_CRL *crl) {
    unsigned int len = 0;
    // A failed digest does not fail the decode; the flag tells users of sha1_hash that it holds no
    // usable value.
    if (!X509_CRL_digest(crl, EVP_sha1(), crl->sha1_hash, &len)) {
        crl->flags |= EXFLAG_NO_FINGERPRINT;
    }
    int crit = 0;
    // The IDP comes first because set_issuers, run at the end, checks its indirect flag. A
    // malformed one fails the decode, while one that decodes but contradicts itself is only
    // marked.
    crl->idp =
        static_cast<ISSUING_DIST_POINT *>(X509_CRL_get_ext_d2i(crl, NID_issuingDistributionPoint, &crit, nullptr));
    if (crl->idp != nullptr) {
        if (!setup_idp(crl, crl->idp)) {
            crl->flags |= EXFLAG_INVALID;
        }
    } else if (crit != -1) {
        return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OBJECT, "CRL: malformed CRL issuing distribution point");
    }
    crl->akid = static_cast<AUTHORITY_KEYID *>(X509_CRL_get_ext_d2i(crl, NID_authorityKeyIdentifier, &crit, nullptr));
    // Milder than the checks around it: an unusable key identifier marks the list invalid but lets
    // the decode go on, whereas a malformed CRL number or delta indicator ends it.
    if (crl->akid == nullptr && crit != -1) {
        crl->flags |= EXFLAG_INVALID;
    }
    crl->crl_number = static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_crlNumber, &crit, nullptr));
    if (crl->crl_number == nullptr && crit != -1) {
        return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OBJECT, "CRL: malformed CRL number extension");
    }
    crl->base_crl_number = static_cast<ASN1_INTEGER *>(X509_CRL_get_ext_d2i(crl, NID_deltaCRL, &crit, nullptr));
    if (crl->base_crl_number == nullptr && crit != -1) {
        return fail_with(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OBJECT, "CRL: malformed Delta CRL Indicator");
    }
    // A delta CRL must carry the number of the CRL it completes
    // (RFC 5280 section 5.2.4).
    if (crl->base_crl_number != nullptr && crl->crl_number == nullptr) {
        crl->flags |= EXFLAG_INVALID;
    }
    const KOVREL_SK *exts = crl->crl.extensions;
    for (int i = 0; i < X509v3_get_ext_count(exts); ++i) {
        X509_EXTENSION *ext = X509v3_get_ext(exts, i);
        const int nid = OBJ_obj2nid(X509_EXTENSION_get0_object(ext));
        if (nid == NID_freshestCRL) {
            crl->flags |= EXFLAG_FRESHEST;
        }
        // These three are the extensions accepted as critical. A critical CRL number therefore
        // sets EXFLAG_CRITICAL even though its value was read above. A critical freshestCRL gets
        // both flags, as its own test comes first.
        if (X509_EXTENSION_get_critical(ext) && nid != NID_issuingDistributionPoint &&
            nid != NID_authorityKeyIdentifier && nid != NID_deltaCRL) {
            crl->flags |= EXFLAG_CRITICAL;
            break;
        }
    }
    return set_issuers(crl);
}

// The analysis after decoding, then the method's own.
[[nodiscard]] bool analyse(X509_CRL *crl) {
    if (!derive(crl)) {
        return false;
    }
    // The method's hook runs after derive so that it finds the derived fields filled in. A 0 from
    // it fails the decode.
    if (crl->meth->crl_init != nullptr && kvrl::call_app(crl->meth->crl_init, crl) == 0) {
        return false;
    }
    // Set last, so the flag is present only when both the derivation and the method's hook have
    // succeeded.
    crl->flags |= EXFLAG_SET;
    return true;
}

// Ties the derived fields, which are not in the ASN.1 template, to the life of the record: set up
// on creation, dropped and rebuilt around a decode, and released at the end. Returning 0 reports
// failure for the operation.
int crl_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    X509_CRL *crl = as_crl(*pval);
    switch (operation) {
    case ASN1_OP_NEW_POST:
        reset_derived(crl);
        return 1;
    case ASN1_OP_D2I_PRE:
        // Decoding can reuse a list that already holds values. Its current method must let go of
        // its data before reset_derived clears meth_data and may install a different method. If it
        // refuses, nothing has been changed yet.
        if (crl->meth != nullptr && crl->meth->crl_free != nullptr && kvrl::call_app(crl->meth->crl_free, crl) == 0) {
            return 0;
        }
        release_derived(crl);
        reset_derived(crl);
        return 1;
    case ASN1_OP_FREE_POST: {
        // A method that refuses to let go still sees the list go: the
        // record is freed whatever it answers, so the derived values are
        // released too rather than leaked.
        const bool ok =
            crl->meth == nullptr || crl->meth->crl_free == nullptr || kvrl::call_app(crl->meth->crl_free, crl) != 0;
        release_derived(crl);
        // propq is a private copy made by kvrl_x509_crl_set_libctx and no template field, so it
        // has to be freed here.
        KVRL_FREE(crl->propq);
        crl->propq = nullptr;
        return ok ? 1 : 0;
    }
    case ASN1_OP_DUP_POST: {
        // exarg is the list being copied. The library context and property query are not part of
        // the DER, so they are carried over by hand.
        const X509_CRL *src = reinterpret_cast<const X509_CRL *>(exarg);
        return kvrl_x509_crl_set_libctx(crl, src->libctx, src->propq);
    }
    case ASN1_OP_D2I_POST:
        return analyse(crl) ? 1 : 0;
    default:
        return 1;
    }
}

// Decoded entries keep their received order for printing and re-encoding;
// the first lookup sorts them.
int crl_inf_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    // Only the comparator is set here; nothing is reordered. Without it, the later sort and search
    // would have no order by serial to work with.
    if (operation == ASN1_OP_D2I_POST) {
        auto *info = reinterpret_cast<X509_CRL_INFO *>(*pval);
        if (info->revoked != nullptr) {
            (void)KOVREL_sk_set_comparator(info->revoked, kvrl::x509::revoked_order);
        }
    }
    return 1;
}

// RevokedCertificate ::= SEQUENCE { userCertificate CertificateSerialNumber,
//     revocationDate Time, crlEntryExtensions Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kRevokedFields[] = {
    KVRL_ASN1_FIELD(X509_REVOKED, serialNumber, ASN1_INTEGER),
    KVRL_ASN1_FIELD(X509_REVOKED, revocationDate, ASN1_TIME),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_REVOKED, extensions, X509_EXTENSION))),
};
// issuer, reason and sequence are absent from the fields above, so they are neither encoded nor
// released with an entry. That suits issuer, which is borrowed from the list.
constexpr ASN1_ITEM kRevoked = tpl::sequence(kRevokedFields, sizeof(X509_REVOKED), "X509_REVOKED");

// The encoding is kept in enc. Code that changes a field of the list must set enc.modified, as
// X509_CRL_add0_revoked and X509_CRL_sort do.
constexpr ASN1_AUX kCrlInfoAux = {
    nullptr, ASN1_AFLG_ENCODING, 0, 0, crl_inf_cb, static_cast<int32_t>(offsetof(X509_CRL_INFO, enc)), nullptr};

// TBSCertList ::= SEQUENCE { version Version OPTIONAL, signature
//     AlgorithmIdentifier, issuer Name, thisUpdate Time, nextUpdate Time
//     OPTIONAL, revokedCertificates SEQUENCE OF ... OPTIONAL,
//     crlExtensions [0] EXPLICIT Extensions OPTIONAL }
constexpr ASN1_TEMPLATE kCrlInfoFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(X509_CRL_INFO, version, ASN1_INTEGER)),
    tpl::embed(KVRL_ASN1_FIELD(X509_CRL_INFO, sig_alg, X509_ALGOR)),
    KVRL_ASN1_FIELD(X509_CRL_INFO, issuer, X509_NAME),
    KVRL_ASN1_FIELD(X509_CRL_INFO, lastUpdate, ASN1_TIME),
    tpl::optional(KVRL_ASN1_FIELD(X509_CRL_INFO, nextUpdate, ASN1_TIME)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(X509_CRL_INFO, revoked, X509_REVOKED))),
    tpl::optional(tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(X509_CRL_INFO, extensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kCrlInfo = tpl::sequence(kCrlInfoFields, sizeof(X509_CRL_INFO), "X509_CRL_INFO", &kCrlInfoAux);

// Gives the item its reference count and lock. ensure_sorted uses the same lock to sort a shared
// list.
constexpr ASN1_AUX kCrlAux = {nullptr,
                              ASN1_AFLG_REFCOUNT,
                              static_cast<int32_t>(offsetof(X509_CRL, references)),
                              static_cast<int32_t>(offsetof(X509_CRL, lock)),
                              crl_cb,
                              0,
                              nullptr};

// CertificateList ::= SEQUENCE { tbsCertList TBSCertList,
//     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
constexpr ASN1_TEMPLATE kCrlFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(X509_CRL, crl, X509_CRL_INFO)),
    tpl::embed(KVRL_ASN1_FIELD(X509_CRL, sig_alg, X509_ALGOR)),
    KVRL_ASN1_FIELD(X509_CRL, signature, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kCrl = tpl::sequence(kCrlFields, sizeof(X509_CRL), "X509_CRL", &kCrlAux);

// The entries whose issuer is the one sought: a direct entry (no
// certificate issuer) belongs to the list's issuer; an indirect one to the
// directory names of its certificate issuer.
bool issuer_matches(const X509_CRL *crl, const X509_REVOKED *rev, const X509_NAME *nm) {
    // A null nm asks for the list's own issuer, which a direct entry satisfies by definition.
    if (rev->issuer == nullptr) {
        return nm == nullptr || X509_NAME_compare(nm, crl->crl.issuer) == 0;
    }
    const X509_NAME *want = nm != nullptr ? nm : crl->crl.issuer;
    for (int i = 0; i < KOVREL_sk_count(rev->issuer); ++i) {
        const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(rev->issuer, i));
        // One matching directory name is enough. Names of other types are passed over, and the
        // type test must come first because d is read according to it.
        if (gen->type == GEN_DIRNAME && X509_NAME_compare(want, gen->d.directoryName) == 0) {
            return true;
        }
    }
    return false;
}

// Sorts the entries once for all the threads that look a shared list up:
// the guard is read without the lock and set under it.
[[nodiscard]] bool ensure_sorted(X509_CRL *crl) {
    // The usual path once the list is sorted: no lock is taken.
    if (kvrl_crl_entries_sorted(crl)) {
        return true;
    }
    if (crl->lock == nullptr) {
        return false;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(crl->lock));
    // Tested again under the lock, since another thread may have sorted while this one waited. The
    // mutex gives the ordering here, so a relaxed load is enough.
    if (std::atomic_ref<uint32_t>(crl->entries_sorted).load(std::memory_order_relaxed) == 0) {
        KOVREL_sk_order(crl->crl.revoked);
        // Must follow the sort. The release store makes the sorted order visible to a thread that
        // reads the guard without the lock. enc.modified stays as it is, because a lookup does not
        // count as a change to the list.
        std::atomic_ref<uint32_t>(crl->entries_sorted).store(1, std::memory_order_release);
    }
    return true;
}

// Returns 0 for no match, 1 for a revoked entry and 2 for one that a delta CRL removes. ret may be
// null; it is written only on a match and then points at an entry the list still owns.
int def_crl_lookup(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *serial, const X509_NAME *issuer) {
    KOVREL_SK *revoked = crl->crl.revoked;
    if (revoked == nullptr || serial == nullptr || !ensure_sorted(crl)) {
        return 0;
    }
    // The key is an entry whose serial is the one sought (a shallow view).
    X509_REVOKED key{};
    key.serialNumber = const_cast<ASN1_INTEGER *>(serial);
    // The search compares serials only, so key needs no other field. The cast drops const just to
    // fill the struct; key owns nothing.
    const int first = KOVREL_sk_search(revoked, &key);
    if (first < 0) {
        return 0;
    }
    // An indirect CRL can hold one serial for several issuers, and sorting puts these side by
    // side. If index 3 has serial 5 from A and index 4 has it from B, a search for B skips 3 and
    // returns 4. The walk only goes forward, so it must start at the first equal entry.
    for (int i = first; i < KOVREL_sk_count(revoked); ++i) {
        auto *rev = static_cast<X509_REVOKED *>(KOVREL_sk_get(revoked, i));
        if (ASN1_INTEGER_cmp(rev->serialNumber, serial) != 0) {
            return 0;
        }
        if (issuer_matches(crl, rev, issuer)) {
            if (ret != nullptr) {
                *ret = rev;
            }
            return rev->reason == CRL_REASON_REMOVE_FROM_CRL ? 2 : 1;
        }
    }
    return 0;
}

int def_crl_verify(X509_CRL *crl, EVP_PKEY *r) {
    // The algorithm is stated twice, and only the copy inside crl->crl is covered by the
    // signature. Requiring both to agree keeps the outer one from naming something else.
    if (X509_ALGOR_cmp(&crl->sig_alg, &crl->crl.sig_alg) != 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_CRL_SIGNATURE_ALGORITHM_MISMATCH);
        return 0;
    }
    return ASN1_item_verify_ex(X509_CRL_INFO_it(), &crl->sig_alg, crl->signature, &crl->crl, nullptr, r, crl->libctx,
                               crl->propq);
}

}  // namespace

// ---- Lists built or changed in memory ---------------------------------------------------

void kvrl_x509_crl_refresh(X509_CRL *crl) {
    if (crl == nullptr) {
        return;
    }
    // The method and its data stay: only a new decode changes them.
    const X509_CRL_METHOD *meth = crl->meth;
    void *meth_data = crl->meth_data;
    release_derived(crl);
    // The entries borrow their certificate issuers from the list.
    for (int i = 0; i < KOVREL_sk_count(crl->crl.revoked); ++i) {
        // release_derived has just freed the name lists these pointers led to. derive may stop
        // early and not reach every entry, so they are cleared here first.
        static_cast<X509_REVOKED *>(KOVREL_sk_get(crl->crl.revoked, i))->issuer = nullptr;
    }
    reset_derived(crl);
    // Put back after reset_derived, which installs the default method and clears the data.
    // crl_init and crl_free are not called on this path.
    crl->meth = meth;
    crl->meth_data = meth_data;
    // What would refuse a received list marks this one instead (a list in
    // memory has no decode to fail); the errors are not the caller's.
    ERR_place_mark();
    // A false result becomes a flag, as there is no caller to refuse the list. The mark around it
    // removes only errors raised since, leaving older ones in the queue.
    if (!derive(crl)) {
        crl->flags |= EXFLAG_INVALID;
    }
    ERR_unwind_to_mark();
    crl->flags |= EXFLAG_SET;
}

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_REVOKED, kRevoked)
KVRL_ASN1_FUNCTIONS(X509_REVOKED, X509_REVOKED)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_CRL_INFO, kCrlInfo, kCrlInfoAux)
KVRL_ASN1_FUNCTIONS(X509_CRL_INFO, X509_CRL_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_CRL, kCrl, kCrlAux)
KVRL_ASN1_FUNCTIONS(X509_CRL, X509_CRL)

int kvrl::x509::revoked_order(const void *a, const void *b) {
    // The stack passes the addresses of its elements, hence the pointers to pointers.
    return X509_REVOKED_cmp(static_cast<const X509_REVOKED *const *>(a), static_cast<const X509_REVOKED *const *>(b));
}

int kvrl_x509_crl_set_libctx(X509_CRL *crl, KVRL_LIB_CTX *libctx, const char *propq) {
    if (crl == nullptr) {
        return 1;
    }
    // The copy is made before the old string is freed. So a failed allocation leaves the list
    // unchanged, and propq may even be the list's own string. A null propq clears the setting.
    char *copy = nullptr;
    if (propq != nullptr && (copy = KVRL_STRDUP(propq)) == nullptr) {
        return 0;
    }
    KVRL_FREE(crl->propq);
    crl->propq = copy;
    crl->libctx = libctx;
    return 1;
}

extern "C" {

X509_CRL *X509_CRL_dup(const X509_CRL *crl) { return static_cast<X509_CRL *>(ASN1_item_dup(X509_CRL_it(), crl)); }

X509_REVOKED *X509_REVOKED_dup(const X509_REVOKED *rev) {
    return static_cast<X509_REVOKED *>(ASN1_item_dup(X509_REVOKED_it(), rev));
}

// X509_CRL_new has already installed the default method. If the property query cannot be copied,
// the new list is freed and null returned, never a list with half its context.
X509_CRL *X509_CRL_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    X509_CRL *crl = X509_CRL_new();
    if (crl != nullptr && kvrl_x509_crl_set_libctx(crl, libctx, propq) == 0) {
        X509_CRL_free(crl);
        return nullptr;
    }
    return crl;
}

int X509_CRL_up_ref(X509_CRL *crl) {
    if (crl == nullptr) {
        return 0;
    }
    // The new count must exceed 1, since the caller has to hold a reference already: 1 becomes 2
    // and succeeds, while 0 becomes 1 and is reported as failure.
    const int now = std::atomic_ref<int32_t>(crl->references).fetch_add(1) + 1;
    return now > 1 ? 1 : 0;
}

int X509_REVOKED_cmp(const X509_REVOKED *const *a, const X509_REVOKED *const *b) {
    return ASN1_STRING_cmp((*a)->serialNumber, (*b)->serialNumber);
}

// On success the list owns rev; on failure it stays with the caller. The issuer and reason of rev
// are not derived here.
int X509_CRL_add0_revoked(X509_CRL *crl, X509_REVOKED *rev) {
    if (crl == nullptr || rev == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    X509_CRL_INFO *inf = &crl->crl;
    if (inf->revoked == nullptr && (inf->revoked = KOVREL_sk_create_with_cmp(kvrl::x509::revoked_order)) == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
        return 0;
    }
    if (KOVREL_sk_append(inf->revoked, rev) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
        return 0;
    }
    // The new entry sits at the end, whatever its serial, so the sorted state no longer holds and
    // the next default lookup has to sort again.
    kvrl_crl_entries_changed(crl);
    inf->enc.modified = 1;
    return 1;
}

// Unlike the sort done by a lookup, this one changes the list itself: it renumbers the entries and
// marks the encoding as modified. It takes no lock, so no other thread may be using the list.
int X509_CRL_sort(X509_CRL *crl) {
    if (crl == nullptr) {
        return 0;
    }
    KOVREL_SK *revoked = crl->crl.revoked;
    KOVREL_sk_order(revoked);
    for (int i = 0; i < KOVREL_sk_count(revoked); ++i) {
        static_cast<X509_REVOKED *>(KOVREL_sk_get(revoked, i))->sequence = i;
    }
    std::atomic_ref<uint32_t>(crl->entries_sorted).store(1, std::memory_order_release);
    crl->crl.enc.modified = 1;
    return 1;
}

int X509_CRL_get0_by_serial(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *serial) {
    if (crl == nullptr || crl->meth->crl_lookup == nullptr) {
        return 0;
    }
    // The null issuer makes the default lookup match entries of the list's own issuer only.
    // X509_CRL_get0_by_cert passes the certificate's issuer instead, which also finds entries of
    // an indirect CRL.
    return kvrl::call_app(crl->meth->crl_lookup, crl, ret, serial, static_cast<const X509_NAME *>(nullptr));
}

int X509_CRL_get0_by_cert(X509_CRL *crl, X509_REVOKED **ret, X509 *x) {
    if (crl == nullptr || x == nullptr || crl->meth->crl_lookup == nullptr) {
        return 0;
    }
    return kvrl::call_app(crl->meth->crl_lookup, crl, ret, static_cast<const ASN1_INTEGER *>(X509_get0_serialNumber(x)),
                          static_cast<const X509_NAME *>(X509_get0_issuer(x)));
}

int X509_CRL_verify(X509_CRL *crl, EVP_PKEY *r) {
    if (crl == nullptr || crl->meth->crl_verify == nullptr) {
        return 0;
    }
    return kvrl::call_app(crl->meth->crl_verify, crl, r);
}

// Any callback may be null. Without crl_init or crl_free the step is skipped; without crl_lookup
// or crl_verify the matching public function returns 0.
X509_CRL_METHOD *X509_CRL_METHOD_new(int (*crl_init)(X509_CRL *crl), int (*crl_free)(X509_CRL *crl),
                                     int (*crl_lookup)(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *ser,
                                                       const X509_NAME *issuer),
                                     int (*crl_verify)(X509_CRL *crl, EVP_PKEY *pk)) {
    auto *m = static_cast<X509_CRL_METHOD *>(KVRL_ZALLOC(sizeof(X509_CRL_METHOD)));
    if (m == nullptr) {
        return nullptr;
    }
    m->flags = X509_CRL_METHOD_DYNAMIC;
    m->crl_init = crl_init;
    m->crl_free = crl_free;
    m->crl_lookup = crl_lookup;
    m->crl_verify = crl_verify;
    return m;
}

// Lists keep a plain pointer to their method, so the record must outlive all lists created with it
// and must not still be the default.
void X509_CRL_METHOD_free(X509_CRL_METHOD *m) {
    if (m != nullptr && (m->flags & X509_CRL_METHOD_DYNAMIC)) {
        KVRL_FREE(m);
    }
}

// Null brings back the built-in record.
void X509_CRL_set_default_method(const X509_CRL_METHOD *meth) { g_methods->current = meth; }

// The data belongs to the method: this code never frees it, so crl_free is the place to do so. crl
// must not be null.
void X509_CRL_set_meth_data(X509_CRL *crl, void *dat) { crl->meth_data = dat; }

void *X509_CRL_get_meth_data(X509_CRL *crl) { return crl->meth_data; }

}  // extern "C"
