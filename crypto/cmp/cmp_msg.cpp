// Building CMP messages (RFC 4210 section 5.3, RFC 9480) from the context,
// and the reading side: the message codec and files, body types and their
// names, lookups by request id and the extraction of issued certificates.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/cms.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/cms.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"

#include <climits>
#include <cstring>
#include <cstdint>
#include <ctime>

namespace {

using Msg = kvrl::Owned<KVRL_CMP_MSG, KVRL_CMP_MSG_free>;

// The body type names, indexed by PKIBody type number.
constexpr const char *kBodyNames[] = {
    "IR",     "IP",      "CR",     "CP",   "P10CR", "POPDECC", "POPDECR",  "KUR",     "KUP",
    "KRR",    "KRP",     "RR",     "RP",   "CCR",   "CCP",     "CKUANN",   "CANN",    "RANN",
    "CRLANN", "PKICONF", "NESTED", "GENM", "GENP",  "ERROR",   "CERTCONF", "POLLREQ", "POLLREP",
};
// The table has 27 entries, IR at 0 to POLLREP at 26, and the type number is used directly as the
// index. An entry added or dropped without the matching constant stops the build here. Two entries
// swapped would still pass, so their order has to be checked by hand.
static_assert(sizeof(kBodyNames) / sizeof(kBodyNames[0]) == KVRL_CMP_PKIBODY_POLLREP + 1, "one name per body");

// A builder's failure: its own reason after the step's.
KVRL_CMP_MSG *fail_with(int reason, KVRL_CMP_MSG *msg) {
    // The reason is added after whatever the failing step raised, so the specific cause and the
    // name of the failed message are both recorded. The message is released here, so a caller must
    // not touch it afterwards. The result is null so that builders can write return
    // fail_with(...). They pass a null message when creation itself failed.
    KVRL_RAISE(ERR_LIB_CMP, reason);
    KVRL_CMP_MSG_free(msg);
    return nullptr;
}

// These types share the CertRepMessage content, which callers read through value.ip whichever of
// them the message has.
bool is_certrep_type(int type) {
    return type == KVRL_CMP_PKIBODY_IP || type == KVRL_CMP_PKIBODY_CP || type == KVRL_CMP_PKIBODY_KUP ||
           type == KVRL_CMP_PKIBODY_CCP;
}

// Compares by object identifier alone, so an extension with the same type but another value or
// critical flag also counts as present.
bool has_extension(const KOVREL_SK *exts, const ASN1_OBJECT *obj) {
    for (int i = 0; i < KOVREL_sk_count(exts); i++) {
        const auto *e = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts, i));
        if (OBJ_cmp(X509_EXTENSION_get0_object(e), obj) == 0) {
            return true;
        }
    }
    return false;
}

// Releases the list together with the extensions in it, so it suits a list that owns its elements.
void free_exts(KOVREL_SK *exts) {
    KOVREL_sk_release_all(exts, [](void *p) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(p)); });
}

// The lookup of a response entry by request id shared by CertRepMessage
// and PollRepContent; get_id reads an entry's certReqId.
template <class T>
T *find_by_id(const KOVREL_SK *list, int rid) {
    // An rid of -1 means the caller has no id to match, so the first entry is taken whatever its
    // own certReqId says. No error is raised on this path, not even for an empty list, so the
    // caller has to deal with a null result.
    if (rid == -1) {
        return static_cast<T *>(KOVREL_sk_get(list, 0));
    }
    for (int i = 0; i < KOVREL_sk_count(list); i++) {
        auto *entry = static_cast<T *>(KOVREL_sk_get(list, i));
        const int id = kvrl_cmp_asn1_get_int(entry->certReqId);
        // An id of -1 is legal in a response, and anything lower is malformed. Such an entry is
        // reported and skipped rather than ending the search. With entries -5 and 0 and rid 0, the
        // first raises BAD_REQUEST_ID and the second is still returned, so a recorded error does
        // not by itself mean that the lookup failed.
        if (id < -1) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_BAD_REQUEST_ID);
            continue;
        }
        if (id == rid) {
            return entry;
        }
    }
    KVRL_RAISE_DATA(ERR_LIB_CMP, CMP_R_CERTRESPONSE_NOT_FOUND, "expected certReqId = %d", rid);
    return nullptr;
}

}  // namespace

extern "C" {

// ---- Message records and the codec ------------------------------------------

void KVRL_CMP_MSG_free(KVRL_CMP_MSG *msg) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(msg), KVRL_CMP_MSG_it()); }

// A caller that passes an existing message has its library context and property query used for
// decoding. Without one both stay null. They are copied out before the call because the decoder
// receives the address of the message pointer and may change it.
KVRL_CMP_MSG *d2i_KVRL_CMP_MSG(KVRL_CMP_MSG **msg, const unsigned char **in, long len) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (msg != nullptr && *msg != nullptr) {
        libctx = (*msg)->libctx;
        propq = (*msg)->propq;
    }
    return reinterpret_cast<KVRL_CMP_MSG *>(
        ASN1_item_d2i_ex(reinterpret_cast<ASN1_VALUE **>(msg), in, len, KVRL_CMP_MSG_it(), libctx, propq));
}

int i2d_KVRL_CMP_MSG(const KVRL_CMP_MSG *msg, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(msg), out, KVRL_CMP_MSG_it());
}

// Takes the library context from an existing message in the same way as the memory variant, which
// is how KVRL_CMP_MSG_read gets its context into the decoder.
KVRL_CMP_MSG *d2i_KVRL_CMP_MSG_bio(BIO *bio, KVRL_CMP_MSG **msg) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (msg != nullptr && *msg != nullptr) {
        libctx = (*msg)->libctx;
        propq = (*msg)->propq;
    }
    return static_cast<KVRL_CMP_MSG *>(ASN1_item_d2i_bio_ex(KVRL_CMP_MSG_it(), bio, msg, libctx, propq));
}

int i2d_KVRL_CMP_MSG_bio(BIO *bio, const KVRL_CMP_MSG *msg) { return ASN1_item_i2d_bio(KVRL_CMP_MSG_it(), bio, msg); }

// Allocates a message bound to the context first and decodes into it, since the decoder learns
// libctx and propq only from an existing message. The caller owns the result.
KVRL_CMP_MSG *KVRL_CMP_MSG_read(const char *file, KVRL_LIB_CTX *libctx, const char *propq) {
    if (file == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_new_bound(libctx, propq);
    if (msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, ERR_LIB_CMP | ERR_REASON_COMMON);  // 0x8003A, no text of its own
        return nullptr;
    }
    BIO *bio = BIO_new_file(file, "rb");
    // The decoder is given the address of msg, so the release below acts on whatever msg holds
    // after the attempt, not on a stale copy of the pointer.
    if (bio == nullptr || d2i_KVRL_CMP_MSG_bio(bio, &msg) == nullptr) {
        BIO_free(bio);
        KVRL_CMP_MSG_free(msg);
        return nullptr;
    }
    BIO_free(bio);
    return msg;
}

// The two early failures have return codes of their own, for a null argument and for a file that
// cannot be opened. Past them, the encoder's result is passed through unchanged. The file is
// opened for writing before anything is encoded, so earlier contents are lost even if encoding
// then fails.
int KVRL_CMP_MSG_write(const char *file, const KVRL_CMP_MSG *msg) {
    if (file == nullptr || msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return KVRL_CMP_MSG_WRITE_NULL_ARGUMENT;
    }
    BIO *bio = BIO_new_file(file, "wb");
    if (bio == nullptr) {
        return KVRL_CMP_MSG_WRITE_CANNOT_OPEN;
    }
    const int res = i2d_KVRL_CMP_MSG_bio(bio, msg);
    BIO_free(bio);
    return res;
}

// The header stays owned by the message and must not be freed by the caller.
KVRL_CMP_PKIHEADER *KVRL_CMP_MSG_get0_header(const KVRL_CMP_MSG *msg) {
    if (msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    return msg->header;
}

// A missing message or body gives the NONE value without raising an error. Other functions here
// rely on that: once the result equals a real body type, msg and msg->body are known to be
// non-null and can be dereferenced without another check.
int KVRL_CMP_MSG_get_bodytype(const KVRL_CMP_MSG *msg) {
    if (msg == nullptr || msg->body == nullptr) {
        return KVRL_CMP_BODYTYPE_NONE;
    }
    return msg->body->type;
}

// Changes the type tag alone and leaves the content as it is. The caller has to set a content that
// fits the new type, as kvrl_cmp_msg_create does right after this call, because the tag decides
// how the content is read and released.
int kvrl_cmp_msg_put_bodytype(KVRL_CMP_MSG *msg, int type) {
    if (msg == nullptr || msg->body == nullptr) {
        return 0;
    }
    msg->body->type = type;
    return 1;
}

// Accepts any integer and gives a fixed string that must not be freed. For example, 0 gives IR, 26
// gives POLLREP, and both -1 and 27 give the illegal type text instead of reading outside the
// table.
const char *kvrl_cmp_bodytype_name(int type) {
    if (type < 0 || type > KVRL_CMP_PKIBODY_POLLREP) {
        return "illegal body type";
    }
    return kBodyNames[type];
}

// Takes ownership of os and releases the string held before. Because the old one is freed first,
// os must not be the string already in the slot. A null os simply clears the slot. When slot
// itself is null nothing is taken over, and os still belongs to the caller.
int kvrl_cmp_octet_string_put0(ASN1_OCTET_STRING **slot, ASN1_OCTET_STRING *os) {
    if (slot == nullptr) {
        return 0;
    }
    ASN1_OCTET_STRING_free(*slot);
    *slot = os;
    return 1;
}

// Gives null for any other body type without raising an error, so callers can use it as a test.
// The content remains owned by the message.
KVRL_CMP_CERTREPMESSAGE *kvrl_cmp_msg_certrep(const KVRL_CMP_MSG *msg) {
    const int type = KVRL_CMP_MSG_get_bodytype(msg);
    return is_certrep_type(type) ? msg->body->value.ip : nullptr;
}

// Distinguishes an error message whose status is waiting, which asks the other side to be patient,
// from a real failure. A message of another type or without error content counts as not waiting.
int kvrl_cmp_is_waiting_error(const KVRL_CMP_MSG *msg) {
    if (KVRL_CMP_MSG_get_bodytype(msg) != KVRL_CMP_PKIBODY_ERROR || msg->body->value.error == nullptr) {
        return 0;
    }
    return kvrl_cmp_pkisi_status_of(msg->body->value.error->pKIStatusInfo) == KVRL_CMP_PKISTATUS_waiting ? 1 : 0;
}

KVRL_CMP_CERTRESPONSE *kvrl_cmp_certrepmessage_get0_certresponse(const KVRL_CMP_CERTREPMESSAGE *crm, int rid) {
    if (crm == nullptr) {
        return nullptr;
    }
    return find_by_id<KVRL_CMP_CERTRESPONSE>(crm->response, rid);
}

// PollRepContent is a bare list without a wrapping structure, so the stack is passed directly. The
// id rules are those of find_by_id, including -1 for the first entry.
KVRL_CMP_POLLREP *kvrl_cmp_pollrepcontent_get0_pollrep(const KOVREL_SK *prc, int rid) {
    if (prc == nullptr) {
        return nullptr;
    }
    return find_by_id<KVRL_CMP_POLLREP>(prc, rid);
}

// Here rsid is a position in the list, not an id stored in the entries, so the order of the
// revocation response matters. The status found is still owned by rrep.
KVRL_CMP_PKISI *kvrl_cmp_revrepcontent_get_pkisi(const KVRL_CMP_REVREPCONTENT *rrep, int rsid) {
    if (rrep == nullptr) {
        return nullptr;
    }
    auto *si = static_cast<KVRL_CMP_PKISI *>(KOVREL_sk_get(rrep->status, rsid));
    if (si == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_PKISTATUSINFO_NOT_FOUND);
    }
    return si;
}

// Uses the same position as the status lookup, in the parallel revCerts list. That list is
// optional in the standard and kvrl_cmp_rp_new leaves it empty when it has no CertId, so a missing
// entry here does not mean that the status is missing too.
KVRL_CRMF_CERTID *kvrl_cmp_revrepcontent_get_CertId(const KVRL_CMP_REVREPCONTENT *rrep, int rsid) {
    if (rrep == nullptr) {
        return nullptr;
    }
    auto *cid = static_cast<KVRL_CRMF_CERTID *>(KOVREL_sk_get(rrep->revCerts, rsid));
    if (cid == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERTID_NOT_FOUND);
    }
    return cid;
}

// Returns a certificate the caller must free, and may also store a centrally generated private key
// in ctx. The key is handled first because an encrypted certificate is decrypted with the new key
// held in ctx. A later failure does not take the key out of ctx again.
X509 *kvrl_cmp_certresponse_get1_cert(KVRL_CMP_CTX *ctx, const KVRL_CMP_CERTRESPONSE *crep) {
    if (ctx == nullptr || crep == nullptr) {
        return nullptr;
    }
    // Asking for no proof of possession is how the context requests a key generated by the other
    // side. The response has to agree: a private key that was not asked for is refused, and one
    // that was asked for but is absent is an error as well.
    const bool central_keygen = ctx->popo_kind == KVRL_CRMF_POPO_NONE;
    const KVRL_CMP_CERTIFIEDKEYPAIR *ckp = crep->certifiedKeyPair;
    if (ckp == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_FOUND);
        return nullptr;
    }
    if (ckp->privateKey != nullptr) {
        if (!central_keygen) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_CENTRAL_GEN_KEY);
            return nullptr;
        }
        // The call gets both kinds of credentials from ctx, its key with certificate and its
        // shared secret, along with the stores for checking the sender of the key.
        EVP_PKEY *key = KVRL_CRMF_ENCRYPTEDKEY_get1_pkey(ckp->privateKey, ctx->trustedStore, ctx->untrusted, ctx->pkey,
                                                         ctx->cert, ctx->secretValue, ctx->libctx, ctx->propq);
        if (key == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_FAILED_EXTRACTING_CENTRAL_GEN_KEY);
            return nullptr;
        }
        // On success ctx takes over the key, so it is released here on the failure path alone.
        if (KVRL_CMP_CTX_set0_newPkey(ctx, 1, key) == 0) {
            EVP_PKEY_release(key);
            return nullptr;
        }
    } else if (central_keygen) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_CENTRAL_GEN_KEY);
        return nullptr;
    }
    const KVRL_CMP_CERTORENCCERT *coec = ckp->certOrEncCert;
    if (coec == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_FOUND);
        return nullptr;
    }
    X509 *crt = nullptr;
    // Type 0 is a plain certificate and type 1 an encrypted one. The plain one is copied, so in
    // both cases the caller gets an object that outlives the response.
    switch (coec->type) {
    case 0:
        crt = coec->value.certificate != nullptr ? X509_dup(coec->value.certificate) : nullptr;
        break;
    case 1: {
        // The private half is required, since it decrypts the certificate. It is the key from the
        // caller's own setup or the centrally generated one stored a few lines above.
        EVP_PKEY *pkey = KVRL_CMP_CTX_get0_newPkey(ctx, 1);
        if (pkey == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_PRIVATE_KEY);
            return nullptr;
        }
        crt = KVRL_CRMF_ENCRYPTEDKEY_get1_encCert(coec->value.encryptedCert, ctx->libctx, ctx->propq, pkey, 0);
        break;
    }
    default:
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNKNOWN_CERT_TYPE);
        return nullptr;
    }
    if (crt == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERTIFICATE_NOT_FOUND);
        return nullptr;
    }
    // Binds the certificate to the context's library context and property query, so that later
    // operations on it use the same providers as the rest of the transaction.
    if (kvrl_x509_set_libctx(crt, ctx->libctx, ctx->propq) == 0) {
        X509_free(crt);
        return nullptr;
    }
    return crt;
}

// Reads the first request of the message and ignores further ones. P10CR is refused although it
// also carries a key, because its content is a PKCS#10 request and not a list of CRMF messages.
// The key returned is owned by msg.
X509_PUBKEY *KVRL_CMP_MSG_get0_certreq_publickey(const KVRL_CMP_MSG *msg) {
    const int type = KVRL_CMP_MSG_get_bodytype(msg);
    if (type != KVRL_CMP_PKIBODY_IR && type != KVRL_CMP_PKIBODY_CR && type != KVRL_CMP_PKIBODY_KUR) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
        return nullptr;
    }
    const auto *crm = static_cast<const KVRL_CRMF_MSG *>(KOVREL_sk_get(msg->body->value.ir, 0));
    if (crm == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_CERTREQMSG_NOT_FOUND);
        return nullptr;
    }
    const KVRL_CRMF_CERTTEMPLATE *tmpl = KVRL_CRMF_MSG_get0_tmpl(crm);
    if (tmpl == nullptr || tmpl->publicKey == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_POPO_MISSING_PUBLIC_KEY);
        return nullptr;
    }
    return tmpl->publicKey;
}

// The transactionID lies in the protected header, so changing it invalidates an existing
// protection value. The message is therefore protected again, but only if it names a protection
// algorithm. An unprotected message stays unprotected.
int KVRL_CMP_MSG_update_transactionID(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    if (kvrl_cmp_hdr_set_transactionID(ctx, msg->header) == 0) {
        return 0;
    }
    return msg->header->protectionAlg == nullptr || kvrl_cmp_msg_protect(ctx, msg) ? 1 : 0;
}

int KVRL_CMP_MSG_update_recipNonce(KVRL_CMP_CTX *ctx, KVRL_CMP_MSG *msg) {
    if (ctx == nullptr || msg == nullptr || msg->header == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    // Without a nonce in the context the message is left untouched, including its protection, and
    // the call counts as a success.
    if (ctx->recipNonce == nullptr) {
        return 1;
    }
    if (kvrl_cmp_asn1_octet_string_set1(&msg->header->recipNonce, ctx->recipNonce) == 0) {
        return 0;
    }
    // The nonce is part of the protected header too, so a protected message needs a new protection
    // value after the change.
    return msg->header->protectionAlg == nullptr || kvrl_cmp_msg_protect(ctx, msg) ? 1 : 0;
}

// ---- Construction ------------------------------------------------------------

KVRL_CMP_MSG *kvrl_cmp_msg_new_bound(KVRL_LIB_CTX *libctx, const char *propq) {
    // The binding has to follow allocation at once, because the decoders and the other message
    // functions take libctx and propq from the message itself. If binding fails the new message is
    // released and not handed out half set up.
    auto *msg = reinterpret_cast<KVRL_CMP_MSG *>(ASN1_item_new(KVRL_CMP_MSG_it()));
    if (msg == nullptr || kvrl_cmp_msg_bind_libctx(msg, libctx, propq) == 0) {
        KVRL_CMP_MSG_free(msg);
        return nullptr;
    }
    return msg;
}

// Prepares the header and an empty content of the right kind, leaving the caller to fill the body
// and then protect the message. The local owner frees the message on each early return, and
// release hands it to the caller once the content exists.
KVRL_CMP_MSG *kvrl_cmp_msg_create(KVRL_CMP_CTX *ctx, int type) {
    if (ctx == nullptr) {
        return nullptr;
    }
    Msg msg(kvrl_cmp_msg_new_bound(ctx->libctx, ctx->propq));
    if (msg == nullptr) {
        return nullptr;
    }
    if (msg->header == nullptr && (msg->header = KVRL_CMP_PKIHEADER_new()) == nullptr) {
        return nullptr;
    }
    if (msg->body == nullptr && (msg->body = KVRL_CMP_PKIBODY_new()) == nullptr) {
        return nullptr;
    }
    // The type is set before the content is allocated. From then on the body is tagged, and the
    // switch below must give it a content that fits the tag.
    if (kvrl_cmp_hdr_fill(ctx, msg->header) == 0 || kvrl_cmp_msg_put_bodytype(msg.get(), type) == 0) {
        return nullptr;
    }
    if (ctx->geninfo_ITAVs != nullptr && kvrl_cmp_hdr_add1_generalInfo_items(msg->header, ctx->geninfo_ITAVs) == 0) {
        return nullptr;
    }
    KVRL_CMP_PKIBODY *body = msg->body;
    // The members of value share their storage, so one member can stand for several types: ir also
    // serves CR and KUR, ip also serves CP and KUP, and rr serves the plain lists. Builders later
    // reach the same pointer under names such as certConf or pollReq.
    switch (type) {
    case KVRL_CMP_PKIBODY_IR:
    case KVRL_CMP_PKIBODY_CR:
    case KVRL_CMP_PKIBODY_KUR:
        body->value.ir = KVRL_CRMF_MSGS_new();
        return body->value.ir != nullptr ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_IP:
    case KVRL_CMP_PKIBODY_CP:
    case KVRL_CMP_PKIBODY_KUP:
        body->value.ip = KVRL_CMP_CERTREPMESSAGE_new();
        return body->value.ip != nullptr ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_P10CR:
        if (ctx->p10CSR == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_P10CSR);
            return nullptr;
        }
        // The request is copied because the message frees its content, while the context keeps its
        // own CSR.
        body->value.p10cr = X509_REQ_dup(ctx->p10CSR);
        return body->value.p10cr != nullptr ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_RP:
        body->value.rp = KVRL_CMP_REVREPCONTENT_new();
        return body->value.rp != nullptr ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_PKICONF:
        if ((body->value.pkiconf = ASN1_TYPE_new()) == nullptr) {
            return nullptr;
        }
        // PKIConfirmContent is an ASN.1 NULL, so an explicit NULL value is stored and not an
        // absent content.
        return ASN1_TYPE_set1(body->value.pkiconf, V_ASN1_NULL, nullptr) ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_ERROR:
        body->value.error = KVRL_CMP_ERRORMSGCONTENT_new();
        return body->value.error != nullptr ? msg.release() : nullptr;
    case KVRL_CMP_PKIBODY_RR:
    case KVRL_CMP_PKIBODY_GENM:
    case KVRL_CMP_PKIBODY_GENP:
    case KVRL_CMP_PKIBODY_CERTCONF:
    case KVRL_CMP_PKIBODY_POLLREQ:
    case KVRL_CMP_PKIBODY_POLLREP:
        // Every one of these contents is a SEQUENCE OF.
        body->value.rr = KOVREL_sk_create();
        return body->value.rr != nullptr ? msg.release() : nullptr;
    default:
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_UNEXPECTED_PKIBODY);
        return nullptr;
    }
}

// Builds one certificate request from the context: template, validity, extensions and, for a key
// update, the reference to the old certificate. It does not add the proof of possession, which
// kvrl_cmp_certreq_new creates afterwards because it must cover the finished request. The caller
// owns the result.
KVRL_CRMF_MSG *KVRL_CMP_CTX_setup_CRM(KVRL_CMP_CTX *ctx, int for_KUR, int rid) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    // The reference certificate supplies defaults for subject, issuer and subject alternative
    // names. The certificate to be updated is preferred, and the client's own one is the fallback.
    X509 *refcert = ctx->oldCert != nullptr ? ctx->oldCert : ctx->cert;
    EVP_PKEY *rkey = kvrl_cmp_ctx_get0_enroll_pubkey(ctx);
    const bool have_sans = KOVREL_sk_count(ctx->subjectAltNames) > 0;
    const bool req_has_san = ctx->reqExtensions != nullptr && KVRL_CMP_CTX_reqExtensions_have_SAN(ctx) == 1;

    const X509_NAME *subject = nullptr;
    // A subject set in ctx wins even when it has no entries: an empty name is an explicit wish for
    // no subject and blocks the defaults below. After it come the CSR's subject and then the
    // reference certificate's. Outside a key update, that last default is dropped if alternative
    // names were given, since the old subject might not belong to them.
    if (ctx->subjectName != nullptr) {
        subject = X509_NAME_entry_count(ctx->subjectName) > 0 ? ctx->subjectName : nullptr;
    } else if (ctx->p10CSR != nullptr) {
        subject = X509_REQ_get0_subject(ctx->p10CSR);
    } else if (for_KUR == 0 && (have_sans || req_has_san)) {
        subject = nullptr;
    } else if (refcert != nullptr) {
        subject = X509_get0_subject(refcert);
    }
    const X509_NAME *issuer = nullptr;
    // Follows the rule for the subject: an issuer with no entries means leave it out, while an
    // unset one falls back to the reference certificate's issuer.
    if (ctx->issuer != nullptr) {
        issuer = X509_NAME_entry_count(ctx->issuer) > 0 ? ctx->issuer : nullptr;
    } else if (refcert != nullptr) {
        issuer = X509_get0_issuer(refcert);
    }
    // Without a subject the alternative names are the sole identity, and RFC 5280 wants the
    // extension critical then. So san_critical 0 with a null subject still gives 1. The value
    // applies to names added here from the reference certificate or from subjectAltNames; those
    // inside reqExtensions keep their own flag.
    const int crit = ctx->san_critical != 0 || subject == nullptr ? 1 : 0;

    // A missing public key is acceptable just for central key generation, where the other side
    // creates the key pair.
    if (rkey == nullptr && ctx->popo_kind != KVRL_CRMF_POPO_NONE) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_PUBLIC_KEY);
        return nullptr;
    }
    // A key update must say what it updates. A CSR is accepted in place of a reference
    // certificate, but then no oldCertID control is added at the end.
    if (for_KUR != 0 && refcert == nullptr && ctx->p10CSR == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_REFERENCE_CERT);
        return nullptr;
    }
    kvrl::Owned<KVRL_CRMF_MSG, KVRL_CRMF_MSG_free> crm(KVRL_CRMF_MSG_new());
    if (crm == nullptr || KVRL_CRMF_MSG_set_certReqId(crm.get(), rid) == 0 ||
        KVRL_CRMF_CERTTEMPLATE_fill(KVRL_CRMF_MSG_get0_tmpl(crm.get()), rkey, subject, issuer, nullptr) == 0) {
        return nullptr;
    }
    if (rkey != nullptr && ctx->popo_kind == KVRL_CRMF_POPO_NONE) {
        // Central key generation: the algorithm says what to generate, the
        // key bits stay empty.
        X509_PUBKEY *pub = KVRL_CRMF_CERTTEMPLATE_get0_publicKey(KVRL_CRMF_MSG_get0_tmpl(crm.get()));
        if (pub != nullptr) {
            (void)X509_PUBKEY_set0_public_key(pub, nullptr, 0);
        }
    }
    // Both times derive from one reading of the clock, so the span is exact: validity_days 30 asks
    // for now until 30 days later. Zero or a negative value leaves the validity out and the choice
    // to the issuer.
    if (ctx->validity_days > 0) {
        const KOVREL_TIME_T now = static_cast<KOVREL_TIME_T>(std::time(nullptr));
        ASN1_TIME *nb = ASN1_TIME_adj(nullptr, now, 0, 0);
        ASN1_TIME *na = ASN1_TIME_adj(nullptr, now, ctx->validity_days, 0);
        // On success the request owns both times. On failure they are still local and are freed
        // here.
        if (nb == nullptr || na == nullptr || KVRL_CRMF_MSG_set0_validity(crm.get(), nb, na) == 0) {
            ASN1_TIME_free(nb);
            ASN1_TIME_free(na);
            return nullptr;
        }
    }

    KOVREL_SK *exts = nullptr;
    // Captures exts by reference, because the calls below receive its address and can replace the
    // list. The cleanup then works on the current pointer. It must not be used once the request
    // has taken the list over.
    const auto drop = [&exts]() -> KVRL_CRMF_MSG * {
        free_exts(exts);
        return nullptr;
    };
    // A request whose extensions cannot be read fails the call rather than
    // being enrolled without them.
    if (ctx->p10CSR != nullptr && (exts = X509_REQ_get_extensions(ctx->p10CSR)) == nullptr) {
        return nullptr;
    }
    // Without a CSR an empty list is started, so the duplicate check and the appends below have a
    // list to work on.
    if (exts == nullptr && (exts = KOVREL_sk_create()) == nullptr) {
        return nullptr;
    }
    // The reference certificate's alternative names are copied only if neither subjectAltNames nor
    // reqExtensions supplies any and the default is not switched off. A reference certificate
    // without them is no error, and nothing is added.
    if (ctx->san_no_default == 0 && !have_sans && !req_has_san && refcert != nullptr) {
        auto *gens = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(refcert, NID_subjectAltName, nullptr, nullptr));
        if (gens != nullptr) {
            const int ok = X509V3_add1_i2d(&exts, NID_subjectAltName, gens, crit, X509V3_ADD_DEFAULT);
            GENERAL_NAMES_free(gens);
            if (ok != 1) {
                return drop();
            }
        }
    }
    for (int i = 0; i < KOVREL_sk_count(ctx->reqExtensions); i++) {
        const auto *e = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(ctx->reqExtensions, i));
        X509_EXTENSION *copy = nullptr;
        // An extension type already in the list, for instance from the CSR, makes the whole call
        // fail instead of being replaced or repeated. In that case copy is still null when it is
        // freed. After a failed append it is the unattached duplicate.
        if (has_extension(exts, X509_EXTENSION_get0_object(e)) || (copy = X509_EXTENSION_dup(e)) == nullptr ||
            KOVREL_sk_append(exts, copy) <= 0) {
            X509_EXTENSION_free(copy);
            return drop();
        }
    }
    if (have_sans && X509V3_add1_i2d(&exts, NID_subjectAltName, ctx->subjectAltNames, crit, X509V3_ADD_DEFAULT) != 1) {
        return drop();
    }
    if (ctx->policies != nullptr && X509V3_add1_i2d(&exts, NID_certificatePolicies, ctx->policies,
                                                    ctx->policies_critical, X509V3_ADD_DEFAULT) != 1) {
        return drop();
    }
    // From here on the request owns the extension list. Later failures therefore return null
    // directly and leave the cleanup to crm; calling drop would free the list twice.
    if (KVRL_CRMF_MSG_set0_extensions(crm.get(), exts) == 0) {
        return drop();
    }
    if (for_KUR != 0 && refcert != nullptr) {
        // Issuer and serial number identify the certificate being updated. The control stores a
        // copy, so the local id is freed on success and on failure alike.
        KVRL_CRMF_CERTID *cid = KVRL_CRMF_CERTID_gen(X509_get0_issuer(refcert), X509_get0_serialNumber(refcert));
        const int ok = cid != nullptr && KVRL_CRMF_MSG_set1_regCtrl_oldCertID(crm.get(), cid);
        KVRL_CRMF_CERTID_free(cid);
        if (!ok) {
            return nullptr;
        }
    }
    return crm.release();
}

// Creates an IR, CR, KUR or P10CR. With crm given, a copy of it is sent as it is, with no proof of
// possession made here. Without it the request is built from ctx. P10CR takes its content from the
// context's CSR, so a crm alongside it is rejected.
KVRL_CMP_MSG *kvrl_cmp_certreq_new(KVRL_CMP_CTX *ctx, int type, const KVRL_CRMF_MSG *crm) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (type != KVRL_CMP_PKIBODY_IR && type != KVRL_CMP_PKIBODY_CR && type != KVRL_CMP_PKIBODY_KUR &&
        !(type == KVRL_CMP_PKIBODY_P10CR && crm == nullptr)) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, type);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREQ, nullptr);
    }
    if (ctx->ask_implicit_confirm != 0 && kvrl_cmp_hdr_request_implicitConfirm(msg->header) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREQ, msg);
    }
    if (type != KVRL_CMP_PKIBODY_P10CR) {
        EVP_PKEY *privkey = KVRL_CMP_CTX_get0_newPkey(ctx, 1);
        // Kinds above zero need the private key to prove possession, so its absence is reported
        // before any request is built.
        if (ctx->popo_kind > 0 && privkey == nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, CMP_R_MISSING_PRIVATE_KEY_FOR_POPO);
            return fail_with(CMP_R_ERROR_CREATING_CERTREQ, msg);
        }
        KVRL_CRMF_MSG *local = nullptr;
        if (crm != nullptr) {
            // The second argument is true just for KUR, which makes the request carry the old
            // certificate's id, and the request id is 0. The proof is computed last, over the
            // completed request. If that fails, local is cleared so that the check below handles
            // it like a failed build.
            local = KVRL_CRMF_MSG_dup(crm);
        } else if ((local = KVRL_CMP_CTX_setup_CRM(ctx, type == KVRL_CMP_PKIBODY_KUR, 0)) != nullptr &&
                   KVRL_CRMF_MSG_create_popo(ctx->popo_kind, local, privkey, ctx->signing_digest, ctx->libctx,
                                             ctx->propq) == 0) {
            KVRL_CRMF_MSG_free(local);
            local = nullptr;
        }
        if (local == nullptr || KOVREL_sk_append(msg->body->value.ir, local) <= 0) {
            KVRL_CRMF_MSG_free(local);
            return fail_with(CMP_R_ERROR_CREATING_CERTREQ, msg);
        }
    }
    // Protection comes last in this and the other builders, because it covers header and body. Any
    // change after this point would need protecting again.
    if (kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREQ, msg);
    }
    return msg;
}

// Builds a response with a single entry. The bodytype has to be IP, CP or KUP, since the content
// is accessed as a CertRepMessage. The arguments stay the caller's: status and certificates are
// copied or get an extra reference.
KVRL_CMP_MSG *kvrl_cmp_certrep_new(KVRL_CMP_CTX *ctx, int bodytype, int certReqId, const KVRL_CMP_PKISI *si, X509 *cert,
                                   const EVP_PKEY *pkey, const X509 *encryption_recip, KOVREL_SK *chain,
                                   KOVREL_SK *caPubs, int unprotectedErrors) {
    if (ctx == nullptr || si == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, bodytype);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, nullptr);
    }
    if (ctx->ask_implicit_confirm != 0 && kvrl_cmp_hdr_request_implicitConfirm(msg->header) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
    }
    KVRL_CMP_CERTREPMESSAGE *repMsg = msg->body->value.ip;
    kvrl::Owned<KVRL_CMP_CERTRESPONSE, KVRL_CMP_CERTRESPONSE_free> resp(KVRL_CMP_CERTRESPONSE_new());
    if (resp == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
    }
    // The new response may already hold an empty status, which is freed before the copy takes its
    // place.
    KVRL_CMP_PKISI_free(resp->status);
    if ((resp->status = KVRL_CMP_PKISI_dup(si)) == nullptr ||
        (resp->certReqId == nullptr && (resp->certReqId = ASN1_INTEGER_new()) == nullptr) ||
        ASN1_INTEGER_set(resp->certReqId, certReqId) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
    }
    const int status = kvrl_cmp_pkisi_status_of(si);
    // A certificate goes out only with a status that grants one. With a rejection or waiting
    // status the cert argument is ignored and the entry carries the status alone; the same happens
    // when cert is null.
    if (status != KVRL_CMP_PKISTATUS_rejection && status != KVRL_CMP_PKISTATUS_waiting && cert != nullptr) {
        if (encryption_recip != nullptr) {
            KVRL_RAISE(ERR_LIB_CMP, ERR_R_UNSUPPORTED);
            return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
        }
        // The extra reference is taken because the response frees its certificate later while the
        // caller keeps its own. The key pair is allocated first, so a failed allocation leaves the
        // reference count unchanged.
        if ((resp->certifiedKeyPair = KVRL_CMP_CERTIFIEDKEYPAIR_new()) == nullptr || X509_up_ref(cert) == 0) {
            return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
        }
        resp->certifiedKeyPair->certOrEncCert->type = 0;
        resp->certifiedKeyPair->certOrEncCert->value.certificate = cert;
        // A centrally generated key travels next to the certificate. It is written to a memory
        // BIO, signed with the context's own key and certificate, and encrypted with AES-256-CBC
        // for validatedSrvCert, the peer certificate held in ctx. Without such an env the whole
        // response fails, so the certificate is not sent without its key.
        if (pkey != nullptr) {
            BIO *bio = BIO_new(BIO_s_mem());
            KOVREL_SK *recips = KOVREL_sk_create();
            EVP_CIPHER *cipher = nullptr;
            CMS_EnvelopedData *env = nullptr;
            if (bio != nullptr && recips != nullptr && i2d_PrivateKey_bio(bio, pkey) > 0 &&
                KOVREL_sk_append(recips, ctx->validatedSrvCert) > 0) {
                (void)kvrl_cmp_set_own_chain(ctx);
                cipher = EVP_CIPHER_fetch(ctx->libctx, "AES-256-CBC", ctx->propq);
                if (cipher != nullptr) {
                    env = kvrl_cms_sign_encrypt(bio, ctx->cert, ctx->chain, ctx->pkey, CMS_BINARY, recips, cipher,
                                                CMS_BINARY, ctx->libctx, ctx->propq);
                }
            }
            EVP_CIPHER_free(cipher);
            // The recipient in the list is borrowed from ctx with no reference taken, so just the
            // list is given up here.
            KOVREL_sk_release(recips);
            BIO_free(bio);
            // Once wrapped, env belongs to the response. If wrapping fails it is still local and
            // has to be freed.
            if (env == nullptr ||
                (resp->certifiedKeyPair->privateKey = KVRL_CRMF_ENCRYPTEDKEY_init_envdata(env)) == nullptr) {
                CMS_EnvelopedData_free(env);
                return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
            }
        }
    }
    if (KOVREL_sk_append(repMsg->response, resp.get()) <= 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
    }
    // The message now owns the entry, so the local owner has to let go, or the entry would be
    // freed twice.
    resp.release();
    // CA certificates are sent in an IP alone. For CP and KUP the caPubs argument is ignored
    // without an error.
    if (bodytype == KVRL_CMP_PKIBODY_IP && caPubs != nullptr) {
        if ((repMsg->caPubs = KOVREL_sk_create()) == nullptr ||
            X509_add_certs(repMsg->caPubs, caPubs, X509_ADD_FLAG_UP_REF) == 0) {
            return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
        }
    }
    // Duplicates are filtered out of extraCerts. The list is created on demand, because the
    // message may or may not have one already.
    if (KOVREL_sk_count(chain) > 0) {
        if ((msg->extraCerts == nullptr && (msg->extraCerts = KOVREL_sk_create()) == nullptr) ||
            X509_add_certs(msg->extraCerts, chain, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP) == 0) {
            return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
        }
    }
    // Protection is skipped only when both conditions hold. With unprotectedErrors 1, a rejection
    // goes out unprotected, but an accepted status is still protected. With 0, each response is
    // protected.
    if (!(unprotectedErrors != 0 && status == KVRL_CMP_PKISTATUS_rejection) && kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTREP, msg);
    }
    return msg;
}

// Builds a revocation request for one certificate, which must be identified by issuer and serial
// number, by oldCert or by a CSR. If none is available the result is null and no error is raised.
KVRL_CMP_MSG *kvrl_cmp_rr_new(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (ctx->oldCert == nullptr && ctx->p10CSR == nullptr && (ctx->serialNumber == nullptr || ctx->issuer == nullptr)) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_RR);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_RR, nullptr);
    }
    kvrl::Owned<KVRL_CMP_REVDETAILS, KVRL_CMP_REVDETAILS_free> rd(KVRL_CMP_REVDETAILS_new());
    if (rd == nullptr || (rd->certDetails == nullptr && (rd->certDetails = KVRL_CRMF_CERTTEMPLATE_new()) == nullptr)) {
        return fail_with(CMP_R_ERROR_CREATING_RR, msg);
    }
    int ok = 0;
    // An explicit serial number with issuer takes precedence over oldCert, and the CSR comes last.
    // A serial number without an issuer is not enough, and the next source is used. The CSR knows
    // neither value, so public key and subject identify the certificate instead.
    if (ctx->serialNumber != nullptr && ctx->issuer != nullptr) {
        ok = KVRL_CRMF_CERTTEMPLATE_fill(rd->certDetails, nullptr, nullptr, ctx->issuer, ctx->serialNumber);
    } else if (ctx->oldCert != nullptr) {
        ok = KVRL_CRMF_CERTTEMPLATE_fill(rd->certDetails, nullptr, nullptr, X509_get0_issuer(ctx->oldCert),
                                         X509_get0_serialNumber(ctx->oldCert));
    } else {
        ok = KVRL_CRMF_CERTTEMPLATE_fill(rd->certDetails, X509_REQ_get0_pkey(ctx->p10CSR),
                                         X509_REQ_get0_subject(ctx->p10CSR), nullptr, nullptr);
    }
    if (ok == 0) {
        return fail_with(CMP_R_ERROR_CREATING_RR, msg);
    }
    // The value -1 means that no reason was chosen, and the extension is left out. Any other
    // value, 0 included, is sent as a CRL reason extension that is not critical.
    if (ctx->revoke_reason != -1) {
        ASN1_ENUMERATED *reason = ASN1_ENUMERATED_new();
        ok = reason != nullptr && ASN1_ENUMERATED_set(reason, ctx->revoke_reason) &&
             X509V3_add1_i2d(&rd->crlEntryDetails, NID_CRLReason, reason, 0, X509V3_ADD_DEFAULT) == 1;
        ASN1_STRING_free(reason);
        if (!ok) {
            return fail_with(CMP_R_ERROR_CREATING_RR, msg);
        }
    }
    if (KOVREL_sk_append(msg->body->value.rr, rd.get()) <= 0) {
        return fail_with(CMP_R_ERROR_CREATING_RR, msg);
    }
    rd.release();
    if (kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_RR, msg);
    }
    return msg;
}

// Builds a revocation response with one status and at most one CertId, both copied. They end up at
// position 0 of their lists, which is the index a reader passes to the lookups above.
KVRL_CMP_MSG *kvrl_cmp_rp_new(KVRL_CMP_CTX *ctx, const KVRL_CMP_PKISI *si, const KVRL_CRMF_CERTID *cid,
                              int unprotectedErrors) {
    if (ctx == nullptr || si == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_RP);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_RP, nullptr);
    }
    KVRL_CMP_REVREPCONTENT *rep = msg->body->value.rp;
    KVRL_CMP_PKISI *copy = KVRL_CMP_PKISI_dup(si);
    if (copy == nullptr || (rep->status == nullptr && (rep->status = KOVREL_sk_create()) == nullptr) ||
        KOVREL_sk_append(rep->status, copy) <= 0) {
        KVRL_CMP_PKISI_free(copy);
        return fail_with(CMP_R_ERROR_CREATING_RP, msg);
    }
    if ((rep->revCerts = KOVREL_sk_create()) == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_RP, msg);
    }
    if (cid != nullptr) {
        KVRL_CRMF_CERTID *cid_copy = KVRL_CRMF_CERTID_dup(cid);
        if (cid_copy == nullptr || KOVREL_sk_append(rep->revCerts, cid_copy) <= 0) {
            KVRL_CRMF_CERTID_free(cid_copy);
            return fail_with(CMP_R_ERROR_CREATING_RP, msg);
        }
    }
    // The same rule as for certificate responses: only a rejection may go unprotected, and only if
    // the caller allows it.
    if (!(unprotectedErrors != 0 && kvrl_cmp_pkisi_status_of(si) == KVRL_CMP_PKISTATUS_rejection) &&
        kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_RP, msg);
    }
    return msg;
}

KVRL_CMP_MSG *kvrl_cmp_pkiconf_new(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_PKICONF);
    // Creation and protection share one failure path, and msg is null there if creation was what
    // failed.
    if (msg == nullptr || kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_PKICONF, msg);
    }
    return msg;
}

// On success the message owns itav. On failure the caller still does, which
// kvrl_cmp_msg_gen_push1_ITAVs relies on when it frees its copy.
int kvrl_cmp_msg_gen_push0_ITAV(KVRL_CMP_MSG *msg, KVRL_CMP_ITAV *itav) {
    const int type = KVRL_CMP_MSG_get_bodytype(msg);
    if (type != KVRL_CMP_PKIBODY_GENM && type != KVRL_CMP_PKIBODY_GENP) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_INVALID_ARGS);
        return 0;
    }
    KOVREL_SK *list = msg->body->value.genm;
    const int r = KVRL_CMP_ITAV_push0_stack_item(&list, itav);
    // The push works on a local pointer that it may change, so the pointer is stored back before
    // the result is looked at.
    msg->body->value.genm = list;
    return r;
}

// Appends copies, so the caller's list is unchanged. A failure halfway leaves the earlier copies
// in the message, so the caller should discard it, as gen_new does. The body type is checked per
// item, which means that an empty list succeeds for any type.
int kvrl_cmp_msg_gen_push1_ITAVs(KVRL_CMP_MSG *msg, const KOVREL_SK *itavs) {
    if (msg == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(itavs); i++) {
        KVRL_CMP_ITAV *copy = KVRL_CMP_ITAV_dup(static_cast<const KVRL_CMP_ITAV *>(KOVREL_sk_get(itavs, i)));
        if (copy == nullptr || kvrl_cmp_msg_gen_push0_ITAV(msg, copy) == 0) {
            KVRL_CMP_ITAV_free(copy);
            return 0;
        }
    }
    return 1;
}

namespace {
// The steps depend on each other from left to right: items can be added only to a message that
// exists, and protection has to cover them. A null msg from the first step is passed on to
// fail_with.
KVRL_CMP_MSG *gen_new(KVRL_CMP_CTX *ctx, const KOVREL_SK *itavs, int bodytype, int reason) {
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, bodytype);
    if (msg == nullptr || kvrl_cmp_msg_gen_push1_ITAVs(msg, itavs) == 0 || kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(reason, msg);
    }
    return msg;
}
}  // namespace

KVRL_CMP_MSG *kvrl_cmp_genm_from_ctx(KVRL_CMP_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return gen_new(ctx, ctx->genm_ITAVs, KVRL_CMP_PKIBODY_GENM, CMP_R_ERROR_CREATING_GENM);
}

// The items come from the caller and are copied, unlike those of a GENM, which are taken from the
// context.
KVRL_CMP_MSG *kvrl_cmp_genp_from_itavs(KVRL_CMP_CTX *ctx, const KOVREL_SK *itavs) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return gen_new(ctx, itavs, KVRL_CMP_PKIBODY_GENP, CMP_R_ERROR_CREATING_GENP);
}

// Builds an error message from a copied status, a numeric code and optional texts. Unlike in the
// certificate and revocation responses, unprotected skips the protection whatever the status is.
KVRL_CMP_MSG *kvrl_cmp_error_new(KVRL_CMP_CTX *ctx, const KVRL_CMP_PKISI *si, int64_t errorCode, const char *details,
                                 int unprotected) {
    if (ctx == nullptr || si == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_ERROR);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_ERROR, nullptr);
    }
    KVRL_CMP_ERRORMSGCONTENT *err = msg->body->value.error;
    KVRL_CMP_PKISI_free(err->pKIStatusInfo);
    if ((err->pKIStatusInfo = KVRL_CMP_PKISI_dup(si)) == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_ERROR, msg);
    }
    if ((err->errorCode == nullptr && (err->errorCode = ASN1_INTEGER_new()) == nullptr) ||
        ASN1_INTEGER_set_int64(err->errorCode, errorCode) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_ERROR, msg);
    }
    const char *lib = nullptr;
    const char *reason = nullptr;
    // Library and reason texts exist for 32-bit error codes, so the range is checked before the
    // cast. The code 4294967295 is still looked up, while 4294967296 would be cut to 0 and is sent
    // as a bare number instead. Zero and negative codes are not looked up either.
    if (errorCode > 0 && static_cast<uint64_t>(errorCode) < (UINT64_C(1) << 32)) {
        lib = ERR_library_text(static_cast<uint32_t>(errorCode));
        reason = ERR_reason_text(static_cast<uint32_t>(errorCode));
    }
    if (details != nullptr || lib != nullptr || reason != nullptr) {
        if ((err->errorDetails = KOVREL_sk_create()) == nullptr) {
            return fail_with(CMP_R_ERROR_CREATING_ERROR, msg);
        }
        // The order is fixed as library, reason, then the caller's details. Empty library and
        // reason texts are left out, while an empty details string is kept because the caller
        // passed it on purpose.
        for (const char *text : {lib, reason, details}) {
            if (text != nullptr && (text != details ? *text != '\0' : true) &&
                kvrl_cmp_utf8_list_push_text(err->errorDetails, text, static_cast<int>(std::strlen(text))) == 0) {
                return fail_with(CMP_R_ERROR_CREATING_ERROR, msg);
            }
        }
    }
    if (unprotected == 0 && kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_ERROR, msg);
    }
    return msg;
}

// Confirms or rejects the certificate in ctx->newCert, which must be set. The id may be 0, the one
// used for requests here, or -1 for none. A fail_info of 0 means acceptance, and any other bit
// pattern in range means rejection.
KVRL_CMP_MSG *kvrl_cmp_certConf_new(KVRL_CMP_CTX *ctx, int certReqId, int fail_info, const char *text) {
    if (ctx == nullptr || ctx->newCert == nullptr || certReqId < -1 || certReqId > 0) {
        return nullptr;
    }
    if (fail_info < 0 || fail_info > KVRL_CMP_PKIFAILUREINFO_MAX_BIT_PATTERN) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_FAIL_INFO_OUT_OF_RANGE);
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_CERTCONF);
    if (msg == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, nullptr);
    }
    kvrl::Owned<KVRL_CMP_CERTSTATUS, KVRL_CMP_CERTSTATUS_free> cs(KVRL_CMP_CERTSTATUS_new());
    if (cs == nullptr || (cs->certReqId == nullptr && (cs->certReqId = ASN1_INTEGER_new()) == nullptr) ||
        ASN1_INTEGER_set(cs->certReqId, certReqId) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
    }
    EVP_MD *md = nullptr;
    int is_fallback = 0;
    // The hash tells the other side which certificate is meant. It uses the digest of the
    // certificate's signature algorithm, so the receiver can normally derive the algorithm itself.
    // The digest returned in md has to be freed on each path from here on.
    ASN1_OCTET_STRING *hash = X509_digest_sig(ctx->newCert, &md, &is_fallback);
    if (hash == nullptr) {
        EVP_MD_free(md);
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
    }
    ASN1_OCTET_STRING_free(cs->certHash);
    cs->certHash = hash;
    if (is_fallback != 0) {
        // The signature algorithm has no digest of its own (EdDSA): name the
        // one used, which RFC 9480 section 2.10 allows from pvno 3 on.
        if (kvrl_cmp_hdr_put_pvno(msg->header, 3) == 0 || (cs->hashAlg = X509_ALGOR_new()) == nullptr ||
            md == nullptr || X509_ALGOR_set_md(cs->hashAlg, md) == 0) {
            EVP_MD_free(md);
            return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
        }
    }
    EVP_MD_free(md);
    const bool reject = fail_info != 0;
    // The status follows from fail_info alone. For example, fail_info 0 gives accepted, and 4
    // gives rejection with those bits as the reason. The text is passed along in both cases.
    if ((cs->statusInfo = kvrl_cmp_statusinfo_new(reject ? KVRL_CMP_PKISTATUS_rejection : KVRL_CMP_PKISTATUS_accepted,
                                                  fail_info, text)) == nullptr) {
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
    }
    if (KOVREL_sk_append(msg->body->value.certConf, cs.get()) <= 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
    }
    // The message owns the entry after the append, so the local owner gives it up before
    // protection, whose failure path frees the whole message.
    cs.release();
    if (kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_CERTCONF, msg);
    }
    return msg;
}

// Asks for the state of one pending request, named by crid. The local owner keeps the entry until
// it is in the message, so a failure in the combined check below frees both parts separately.
KVRL_CMP_MSG *kvrl_cmp_pollReq_new(KVRL_CMP_CTX *ctx, int crid) {
    if (ctx == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_POLLREQ);
    kvrl::Owned<KVRL_CMP_POLLREQ, KVRL_CMP_POLLREQ_free> preq(KVRL_CMP_POLLREQ_new());
    if (msg == nullptr || preq == nullptr ||
        (preq->certReqId == nullptr && (preq->certReqId = ASN1_INTEGER_new()) == nullptr) ||
        ASN1_INTEGER_set(preq->certReqId, crid) == 0 || KOVREL_sk_append(msg->body->value.pollReq, preq.get()) <= 0) {
        return fail_with(CMP_R_ERROR_CREATING_POLLREQ, msg);
    }
    preq.release();
    if (kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_POLLREQ, msg);
    }
    return msg;
}

// Answers a poll for request crid. By RFC 4210 poll_after is a number of seconds, and it is stored
// as a 64-bit value while the id is a plain int.
KVRL_CMP_MSG *kvrl_cmp_pollRep_new(KVRL_CMP_CTX *ctx, int crid, int64_t poll_after) {
    if (ctx == nullptr) {
        return nullptr;
    }
    KVRL_CMP_MSG *msg = kvrl_cmp_msg_create(ctx, KVRL_CMP_PKIBODY_POLLREP);
    kvrl::Owned<KVRL_CMP_POLLREP, KVRL_CMP_POLLREP_free> prep(KVRL_CMP_POLLREP_new());
    if (msg == nullptr || prep == nullptr ||
        (prep->certReqId == nullptr && (prep->certReqId = ASN1_INTEGER_new()) == nullptr) ||
        (prep->checkAfter == nullptr && (prep->checkAfter = ASN1_INTEGER_new()) == nullptr) ||
        ASN1_INTEGER_set(prep->certReqId, crid) == 0 || ASN1_INTEGER_set_int64(prep->checkAfter, poll_after) == 0 ||
        KOVREL_sk_append(msg->body->value.pollRep, prep.get()) <= 0) {
        return fail_with(CMP_R_ERROR_CREATING_POLLREP, msg);
    }
    // Must stay between append and protection: earlier the entry would leak if the append failed,
    // and later a failed protection would free it twice.
    prep.release();
    if (kvrl_cmp_msg_protect(ctx, msg) == 0) {
        return fail_with(CMP_R_ERROR_CREATING_POLLREP, msg);
    }
    return msg;
}

}  // extern "C"
