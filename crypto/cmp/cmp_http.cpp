// CMP over HTTP (RFC 6712): the default transfer function of the client.
#include "internal/cmp.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/http.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstdio>

namespace {

constexpr const char *kContentType = "application/pkixcmp";

// Whether further messages of the transaction follow this request on the
// same connection.
bool keeps_connection(int type) {
    return type == KVRL_CMP_PKIBODY_IR || type == KVRL_CMP_PKIBODY_CR || type == KVRL_CMP_PKIBODY_P10CR ||
           type == KVRL_CMP_PKIBODY_KUR || type == KVRL_CMP_PKIBODY_POLLREQ;
}

}  // namespace

extern "C" {

KVRL_CMP_MSG *KVRL_CMP_MSG_http_perform(KVRL_CMP_CTX *ctx, const KVRL_CMP_MSG *req) {
    if (ctx == nullptr || req == nullptr) {
        KVRL_RAISE(ERR_LIB_CMP, CMP_R_NULL_ARGUMENT);
        return nullptr;
    }
    KOVREL_SK *headers = nullptr;
    if (X509V3_add_value("Pragma", "no-cache", &headers) == 0) {
        return nullptr;
    }
    const auto free_headers = [&headers] {
        KOVREL_sk_release_all(headers, [](void *p) { X509V3_conf_free(static_cast<CONF_VALUE *>(p)); });
    };
    BIO *req_mem = ASN1_item_i2d_mem_bio(KVRL_CMP_MSG_it(), reinterpret_cast<const ASN1_VALUE *>(req));
    if (req_mem == nullptr) {
        free_headers();
        return nullptr;
    }
    char port[32] = "";
    if (ctx->serverPort != 0) {
        std::snprintf(port, sizeof(port), "%d", ctx->serverPort);
    }
    const int tls_used = ctx->use_tls > 0 || (ctx->use_tls < 0 && ctx->http_cb_arg != nullptr) ? 1 : 0;
    // A transfer argument is a pair of BIOs: the one to exchange through and
    // the one to read the response from.
    BIO **bios = static_cast<BIO **>(ctx->transfer_cb_arg);
    BIO *bio = bios != nullptr ? bios[0] : nullptr;
    BIO *rbio = bios != nullptr ? bios[1] : nullptr;
    const char *path = ctx->serverPath != nullptr ? ctx->serverPath : "";
    if (*path == '/') {
        path++;
    }
    const char *server = ctx->server != nullptr ? ctx->server : "";
    if (ctx->http_ctx == nullptr) {
        if (bio != nullptr) {
            KVRL_CMP_LOG(DEBUG, ctx, "using existing connection with CMP server %s:%s and HTTP path /%s", server, port,
                         path);
        } else {
            KVRL_CMP_LOG(DEBUG, ctx, "connecting to CMP server via http%s://%s:%s/%s", tls_used != 0 ? "s" : "", server,
                         port, path);
        }
    }
    int keep_alive = ctx->http_keep_alive;
    if (bio == nullptr && !keeps_connection(KVRL_CMP_MSG_get_bodytype(req))) {
        keep_alive = 0;
    }
    BIO *rsp =
        KVRL_HTTP_transact(&ctx->http_ctx, ctx->server, port, ctx->serverPath, tls_used, ctx->proxy, ctx->no_proxy, bio,
                           rbio, ctx->http_cb, ctx->http_cb_arg, 0, headers, kContentType, req_mem, kContentType, 1,
                           KVRL_HTTP_DEFAULT_MAX_RESP_LEN, ctx->message_timeout, keep_alive);
    BIO_free(req_mem);
    KVRL_CMP_MSG *res = nullptr;
    if (rsp != nullptr) {
        res =
            static_cast<KVRL_CMP_MSG *>(ASN1_item_d2i_bio_ex(KVRL_CMP_MSG_it(), rsp, nullptr, ctx->libctx, ctx->propq));
        BIO_free(rsp);
    }
    if (ctx->http_ctx == nullptr) {
        KVRL_CMP_LOG(DEBUG, ctx, "disconnected from CMP server");
    }
    if (res != nullptr) {
        KVRL_CMP_LOG(DEBUG, ctx, "finished reading response from CMP server");
    }
    free_headers();
    return res;
}

}  // extern "C"
