// CMS as DER, as PEM blocks labelled "CMS", streamed (indefinite-length
// encoding with the content written through the object's BIO chain) and
// as S/MIME.  Every reader binds what it decodes to a library context.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

namespace {

constexpr char kPemLabel[] = "CMS";

// A decoded object in the library context (and with the query) it was
// decoded in, its signers and certificates bound to them.
CMS_ContentInfo *bound(CMS_ContentInfo *cms, KVRL_LIB_CTX *libctx, kvrl::OwnedBlock<char> *query) {
    if (cms != nullptr) {
        cms->ctx.libctx = libctx;
        if (cms->ctx.propq == nullptr) {
            cms->ctx.propq = query->release();
        }
        kvrl::err::quietly([&] {
            kvrl_cms_resolve_libctx(cms);
            return 0;
        });
    }
    return cms;
}

int i2d_cms_void(const void *x, unsigned char **out) {
    return i2d_CMS_ContentInfo(static_cast<const CMS_ContentInfo *>(x), out);
}

// The S/MIME writer's flags from the CMS ones: the MIME type prefix flag
// has the opposite sense.
int smime_flags(unsigned flags) {
    int f = static_cast<int>(
        flags & (CMS_TEXT | CMS_DETACHED | CMS_BINARY | CMS_CRLFEOL | CMS_STREAM | CMS_REUSE_DIGEST | CMS_ASCIICRLF));
    if (!(flags & CMS_NOOLDMIMETYPE)) {
        f |= KVRL_SMIME_OLD_MIME;
    }
    return f;
}

}  // namespace

extern "C" {

CMS_ContentInfo *d2i_CMS_bio(BIO *bp, CMS_ContentInfo **cms) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (cms != nullptr && *cms != nullptr) {
        libctx = (*cms)->ctx.libctx;
        propq = (*cms)->ctx.propq;
    }
    kvrl::OwnedBlock<char> query(propq != nullptr ? KVRL_STRDUP(propq) : nullptr);
    auto *ret =
        static_cast<CMS_ContentInfo *>(ASN1_item_d2i_bio_ex(CMS_ContentInfo_it(), bp, cms, libctx, query.get()));
    return bound(ret, libctx, &query);
}

int i2d_CMS_bio(BIO *bp, const CMS_ContentInfo *cms) { return ASN1_item_i2d_bio(CMS_ContentInfo_it(), bp, cms); }

CMS_ContentInfo *PEM_read_bio_CMS(BIO *bp, CMS_ContentInfo **cms, pem_password_cb *cb, void *u) {
    unsigned char *data = nullptr;
    long len = 0;
    if (!PEM_bytes_read_bio(&data, &len, nullptr, kPemLabel, bp, cb, u)) {
        return nullptr;
    }
    const unsigned char *p = data;
    CMS_ContentInfo *ret = d2i_CMS_ContentInfo(cms, &p, len);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_ASN1_LIB);
    }
    KVRL_FREE(data);
    return ret;
}

int PEM_write_bio_CMS(BIO *bp, const CMS_ContentInfo *cms) {
    return PEM_ASN1_write_bio(i2d_cms_void, kPemLabel, bp, cms, nullptr, nullptr, 0, nullptr, nullptr);
}

BIO *BIO_new_CMS(BIO *out, CMS_ContentInfo *cms) {
    return BIO_new_NDEF(out, reinterpret_cast<ASN1_VALUE *>(cms), CMS_ContentInfo_it());
}

int i2d_CMS_bio_stream(BIO *out, CMS_ContentInfo *cms, BIO *in, int flags) {
    return i2d_ASN1_bio_stream(out, reinterpret_cast<ASN1_VALUE *>(cms), in, flags, CMS_ContentInfo_it());
}

int PEM_write_bio_CMS_stream(BIO *out, CMS_ContentInfo *cms, BIO *in, int flags) {
    return PEM_write_bio_ASN1_stream(out, reinterpret_cast<ASN1_VALUE *>(cms), in, flags, kPemLabel,
                                     CMS_ContentInfo_it());
}

int SMIME_write_CMS(BIO *bio, CMS_ContentInfo *cms, BIO *data, int flags) {
    const int ctype_nid = OBJ_obj2nid(CMS_get0_type(cms));
    const int econt_nid = kvrl::err::quietly([&] { return OBJ_obj2nid(CMS_get0_eContentType(cms)); });
    KOVREL_SK *mdalgs = nullptr;
    int sflags = smime_flags(static_cast<unsigned>(flags));
    if (ctype_nid == NID_pkcs7_signedData && cms->d.signedData != nullptr) {
        mdalgs = cms->d.signedData->digestAlgorithms;
        // A finished SignedData is written as it stands: running its
        // content through the signing chain again would sign it a second
        // time, with a second messageDigest attribute per signer.
        if (!cms->d.signedData->encapContentInfo->partial && !(flags & CMS_STREAM)) {
            sflags |= KVRL_SMIME_REUSE_DIGEST;
        }
    }
    return SMIME_write_ASN1_ex(bio, reinterpret_cast<ASN1_VALUE *>(cms), data, sflags, ctype_nid, econt_nid, mdalgs,
                               CMS_ContentInfo_it(), cms->ctx.libctx, cms->ctx.propq);
}

CMS_ContentInfo *SMIME_read_CMS_ex(BIO *bio, int flags, BIO **bcont, CMS_ContentInfo **cms) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (cms != nullptr && *cms != nullptr) {
        libctx = (*cms)->ctx.libctx;
        propq = (*cms)->ctx.propq;
    }
    kvrl::OwnedBlock<char> query(propq != nullptr ? KVRL_STRDUP(propq) : nullptr);
    auto *ret = reinterpret_cast<CMS_ContentInfo *>(SMIME_read_ASN1_ex(
        bio, flags, bcont, CMS_ContentInfo_it(), reinterpret_cast<ASN1_VALUE **>(cms), libctx, query.get()));
    return bound(ret, libctx, &query);
}

CMS_ContentInfo *SMIME_read_CMS(BIO *bio, BIO **bcont) { return SMIME_read_CMS_ex(bio, 0, bcont, nullptr); }

}  // extern "C"
