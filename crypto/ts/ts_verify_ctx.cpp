// The verification context: what a response or token is checked against,
// usually taken from the request that asked for it.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstring>

extern "C" {

TS_VERIFY_CTX *TS_VERIFY_CTX_new(void) { return static_cast<TS_VERIFY_CTX *>(KVRL_ZALLOC(sizeof(TS_VERIFY_CTX))); }

void TS_VERIFY_CTX_init(TS_VERIFY_CTX *ctx) {
    KVRL_ASSERT(ctx != NULL);
    std::memset(ctx, 0, sizeof(*ctx));
}

void TS_VERIFY_CTX_cleanup(TS_VERIFY_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    X509_STORE_free(ctx->store);
    X509_chain_free(ctx->certs);
    ASN1_OBJECT_free(ctx->policy);
    X509_ALGOR_free(ctx->md_alg);
    KVRL_FREE(ctx->imprint);
    BIO_free_all(ctx->data);
    ASN1_INTEGER_free(ctx->nonce);
    GENERAL_NAME_free(ctx->tsa_name);
    std::memset(ctx, 0, sizeof(*ctx));
}

void TS_VERIFY_CTX_free(TS_VERIFY_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    TS_VERIFY_CTX_cleanup(ctx);
    KVRL_FREE(ctx);
}

unsigned TS_VERIFY_CTX_set_flags(TS_VERIFY_CTX *ctx, unsigned f) {
    ctx->flags = f;
    return ctx->flags;
}

unsigned TS_VERIFY_CTX_add_flags(TS_VERIFY_CTX *ctx, unsigned f) {
    ctx->flags |= f;
    return ctx->flags;
}

int TS_VERIFY_CTX_set0_data(TS_VERIFY_CTX *ctx, BIO *b) {
    BIO_free_all(ctx->data);
    ctx->data = b;
    return 1;
}

int TS_VERIFY_CTX_set0_store(TS_VERIFY_CTX *ctx, X509_STORE *s) {
    X509_STORE_free(ctx->store);
    ctx->store = s;
    return 1;
}

int TS_VERIFY_CTX_set0_certs(TS_VERIFY_CTX *ctx, KOVREL_SK *certs) {
    X509_chain_free(ctx->certs);
    ctx->certs = certs;
    return 1;
}

int TS_VERIFY_CTX_set0_imprint(TS_VERIFY_CTX *ctx, unsigned char *hexstr, long len) {
    KVRL_FREE(ctx->imprint);
    ctx->imprint = hexstr;
    ctx->imprint_len = static_cast<int>(len);
    return 1;
}

TS_VERIFY_CTX *TS_REQ_to_TS_VERIFY_CTX(const TS_REQ *req, TS_VERIFY_CTX *ctx) {
    KVRL_ASSERT(req != NULL);
    TS_VERIFY_CTX *ret = ctx;
    if (ret != nullptr) {
        TS_VERIFY_CTX_cleanup(ret);
    } else if ((ret = TS_VERIFY_CTX_new()) == nullptr) {
        return nullptr;
    }
    // The token's signature and chain are always checked: without them the
    // other checks compare values anyone could have written, and a
    // verification that skipped them would report success for a forgery.
    // The caller gives the trust store (and any untrusted certificates).
    ret->flags = TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_POLICY | TS_VFY_IMPRINT | TS_VFY_NONCE | TS_VFY_SIGNER;
    bool ok = true;
    if (req->policy_id != nullptr) {
        ok = (ret->policy = OBJ_dup(req->policy_id)) != nullptr;
    } else {
        ret->flags &= ~TS_VFY_POLICY;
    }
    const TS_MSG_IMPRINT *imprint = req->msg_imprint;
    ok = ok && (ret->md_alg = X509_ALGOR_dup(imprint->hash_algo)) != nullptr;
    const int len = imprint->hashed_msg->length;
    ok = ok && len > 0 &&
         (ret->imprint = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)))) != nullptr;
    if (ok) {
        std::memcpy(ret->imprint, imprint->hashed_msg->data, static_cast<size_t>(len));
        ret->imprint_len = len;
    }
    if (ok && req->nonce != nullptr) {
        ok = (ret->nonce = ASN1_INTEGER_dup(req->nonce)) != nullptr;
    } else if (req->nonce == nullptr) {
        ret->flags &= ~TS_VFY_NONCE;
    }
    if (!ok) {
        if (ctx != nullptr) {
            TS_VERIFY_CTX_cleanup(ctx);
        } else {
            TS_VERIFY_CTX_free(ret);
        }
        return nullptr;
    }
    return ret;
}

}  // extern "C"
