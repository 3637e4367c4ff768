// The password-based MAC of RFC 4211 section 4.4 (PasswordBasedMac): the
// parameter record and the MAC itself.
#include "internal/crmf.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstdint>
#include <cstring>

namespace {

// RFC 4211 section 4.4 leaves the count to the parties; these bounds keep
// a weak key from being accepted and a huge count from stalling us.
constexpr int64_t kMinIterations = 100;
constexpr int64_t kMaxIterations = 100000;
constexpr int kMaxMacLen = EVP_MAX_MD_SIZE;

// An algorithm identifier of the NID without parameters.
bool set_algor(X509_ALGOR *alg, int nid) noexcept {
    ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    return obj != nullptr && X509_ALGOR_set0(alg, obj, V_ASN1_UNDEF, nullptr) == 1;
}

}  // namespace

extern "C" {

KVRL_CRMF_PBMPARAMETER *KVRL_CRMF_pbmp_new(KVRL_LIB_CTX *libctx, size_t slen, int owfnid, size_t itercnt, int macnid) {
    kvrl::Owned<KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER_free> pbm(KVRL_CRMF_PBMPARAMETER_new());
    if (pbm == nullptr) {
        return nullptr;
    }
    // RFC 4211 section 4.4: the salt is random, of the length asked for.
    unsigned char *salt = slen > 0 ? static_cast<unsigned char *>(KVRL_MALLOC(slen)) : nullptr;
    if (slen > 0 && salt == nullptr) {
        return nullptr;
    }
    const bool drawn = slen == 0 || RAND_bytes_ex(libctx, salt, slen, 0) > 0;
    const bool stored = drawn && ASN1_OCTET_STRING_set(pbm->salt, salt, static_cast<int>(slen)) == 1;
    KVRL_FREE(salt);
    if (!drawn) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_FAILURE_OBTAINING_RANDOM);
        return nullptr;
    }
    if (!stored) {
        return nullptr;
    }
    if (!set_algor(pbm->owf, owfnid)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_SETTING_OWF_ALGOR_FAILURE);
        return nullptr;
    }
    // Compared unsigned: a count beyond the int64_t range is too large, not
    // too small.
    if (itercnt < static_cast<size_t>(kMinIterations)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_ITERATIONCOUNT_BELOW_100);
        return nullptr;
    }
    if (itercnt > static_cast<size_t>(kMaxIterations)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_BAD_PBM_ITERATIONCOUNT);
        return nullptr;
    }
    if (ASN1_INTEGER_set(pbm->iterationCount, static_cast<long>(itercnt)) == 0) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_CRMFERROR);
        return nullptr;
    }
    if (!set_algor(pbm->mac, macnid)) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_SETTING_MAC_ALGOR_FAILURE);
        return nullptr;
    }
    return pbm.release();
}

// CT: the secret and the base key are digested and keyed whole; only their
// lengths and the iteration count leak.
int KVRL_CRMF_pbm_new(KVRL_LIB_CTX *libctx, const char *propq, const KVRL_CRMF_PBMPARAMETER *pbmp,
                      const unsigned char *msg, size_t msglen, const unsigned char *sec, size_t seclen,
                      unsigned char **out, size_t *outlen) {
    if (out == nullptr || pbmp == nullptr || pbmp->mac == nullptr || pbmp->mac->algorithm == nullptr ||
        msg == nullptr || sec == nullptr) {
        KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_NULL_ARGUMENT);
        return 0;
    }
    *out = nullptr;
    unsigned char basekey[EVP_MAX_MD_SIZE];
    unsigned int bklen = 0;
    unsigned char *mac_res = nullptr;
    bool ok = false;
    {
        kvrl::own::Md owf;
        kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
        char name[50];
        int64_t iterations = 0;
        int hmac_md_nid = NID_UNDEF;
        // The one-way function by the name of its OID (RFC 4211 section 4.4).
        if (OBJ_obj2txt(name, sizeof name, pbmp->owf != nullptr ? pbmp->owf->algorithm : nullptr, 0) <= 0 ||
            (owf.reset(EVP_MD_fetch(libctx, name, propq)), owf == nullptr)) {
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_ALGORITHM);
        } else if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), owf.get(), nullptr) == 0 ||
                   EVP_DigestUpdate(ctx.get(), sec, seclen) == 0 ||
                   (pbmp->salt != nullptr &&
                    EVP_DigestUpdate(ctx.get(), pbmp->salt->data, static_cast<size_t>(pbmp->salt->length)) == 0) ||
                   EVP_DigestFinal_ex(ctx.get(), basekey, &bklen) == 0) {
            // the digest raised its reason
        } else if (ASN1_INTEGER_get_int64(&iterations, pbmp->iterationCount) == 0 || iterations < kMinIterations ||
                   iterations > kMaxIterations) {
            KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_BAD_PBM_ITERATIONCOUNT);
        } else {
            bool digested = true;
            // The first digest above counts as one iteration.  On a core
            // the library computes itself each further one is a single
            // compression of a block built once, without a call through
            // the digest context per iteration.
            const kvrl::hmac::Core *core = kvrl::hmac::core_for(owf.get());
            if (core != nullptr && core->size == bklen) {
                core->rehash(basekey, static_cast<uint64_t>(iterations - 1));
            } else {
                for (int64_t i = 1; i < iterations && digested; ++i) {
                    digested = EVP_DigestInit_ex(ctx.get(), owf.get(), nullptr) == 1 &&
                               EVP_DigestUpdate(ctx.get(), basekey, bklen) == 1 &&
                               EVP_DigestFinal_ex(ctx.get(), basekey, &bklen) == 1;
                }
            }
            // The MAC is HMAC with the digest its OID names in the
            // pseudo-random-function table.
            const int mac_nid = OBJ_obj2nid(pbmp->mac->algorithm);
            char hmac_md[50];
            if (!digested) {
                // the digest raised its reason
            } else if (EVP_PBE_find(EVP_PBE_TYPE_PRF, mac_nid, nullptr, &hmac_md_nid, nullptr) == 0 ||
                       hmac_md_nid == NID_UNDEF || hmac_md_nid == -1 ||
                       OBJ_obj2txt(hmac_md, sizeof hmac_md, OBJ_nid2obj(hmac_md_nid), 0) <= 0) {
                KVRL_RAISE(ERR_LIB_CRMF, CRMF_R_UNSUPPORTED_ALGORITHM);
            } else if ((mac_res = static_cast<unsigned char *>(KVRL_MALLOC(kMaxMacLen))) != nullptr &&
                       EVP_Q_mac(libctx, "HMAC", propq, hmac_md, nullptr, basekey, bklen, msg, msglen, mac_res,
                                 kMaxMacLen, outlen) != nullptr) {
                ok = true;
            }
        }
    }
    KOVREL_mem_wipe(basekey, sizeof basekey);
    if (!ok) {
        KVRL_FREE(mac_res);
        char oid[128];
        if (pbmp->mac->algorithm != nullptr && OBJ_obj2txt(oid, sizeof oid, pbmp->mac->algorithm, 0) > 0) {
            ERR_append_data(1, oid);
        }
        return 0;
    }
    *out = mac_res;
    return 1;
}

}  // extern "C"
