// DigestedData (RFC 5652 section 7): content with a digest of it.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/err.h"
#include "internal/owned.h"

#include <cstring>

// Builds a DigestedData message and settles its digest once the content has run through a digest
// BIO. Creation records the algorithm and an id-data content type, the BIO step makes its filter
// from that algorithm, and the final step takes the digest out of the chain and either stores it
// or compares it with the stored one. The last two read cms->d.digestedData without a check, so
// they need a message of this type.
CMS_ContentInfo *kvrl_cms_DigestedData_create(const EVP_MD *md, KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(CMS_ContentInfo_new_ex(libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    auto *dd = reinterpret_cast<CMS_DigestedData *>(ASN1_item_new(CMS_DigestedData_it()));
    if (dd == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_ASN1_LIB);
        return nullptr;
    }
    ASN1_OBJECT_free(cms->contentType);
    cms->contentType = OBJ_nid2obj(NID_pkcs7_digestData);
    // From here cms owns dd, so the failure return below frees both; no exit lies between the
    // allocation check and this line.
    cms->d.digestedData = dd;
    dd->version = 0;
    ASN1_OBJECT_free(dd->encapContentInfo->eContentType);
    dd->encapContentInfo->eContentType = OBJ_nid2obj(NID_pkcs7_data);
    if (!X509_ALGOR_set_md(dd->digestAlgorithm, md)) {
        return nullptr;
    }
    return cms.release();
}

BIO *kvrl_cms_DigestedData_init_bio(const CMS_ContentInfo *cms) {
    return kvrl_cms_DigestAlgorithm_init_bio(cms->d.digestedData->digestAlgorithm, &cms->ctx);
}

int kvrl_cms_DigestedData_do_final(const CMS_ContentInfo *cms, BIO *chain, int verify) {
    CMS_DigestedData *dd = cms->d.digestedData;
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        KVRL_RAISE(ERR_LIB_CMS, ERR_R_EVP_LIB);
        return 0;
    }
    if (!kvrl_cms_DigestAlgorithm_find_ctx(mctx.get(), chain, dd->digestAlgorithm)) {
        return 0;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    if (EVP_MD_xof(EVP_MD_CTX_get0_md(mctx.get()))) {
        // An extendable-output digest has no fixed length of its own, so the size is read from the
        // context and held within the buffer before it is used.
        const int n = EVP_MD_CTX_get_size_ex(mctx.get());
        if (n <= 0 || n > static_cast<int>(sizeof(md)) ||
            EVP_DigestFinalXOF(mctx.get(), md, static_cast<size_t>(n)) <= 0) {
            return 0;
        }
        mdlen = static_cast<unsigned>(n);
    } else if (EVP_DigestFinal_ex(mctx.get(), md, &mdlen) <= 0) {
        return 0;
    }
    if (!verify) {
        return ASN1_OCTET_STRING_set(dd->digest, md, static_cast<int>(mdlen)) != 0;
    }
    // The lengths must agree first, or memcmp could read past the stored digest: 32 computed bytes
    // against 20 stored ones end here.
    if (mdlen != static_cast<unsigned>(dd->digest->length)) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_MESSAGEDIGEST_WRONG_LENGTH);
        return 0;
    }
    if (std::memcmp(md, dd->digest->data, mdlen) != 0) {
        KVRL_RAISE(ERR_LIB_CMS, CMS_R_VERIFICATION_FAILURE);
        return 0;
    }
    return 1;
}
