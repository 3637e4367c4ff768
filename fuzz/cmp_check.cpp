// Received CMP messages through the checks of the client and the server:
// d2i_KVRL_CMP_MSG, then kvrl_cmp_msg_check_update on three client
// contexts (a shared secret, signatures with a fixed and empty trust store,
// 3GPP mode trusting self-signed extraCerts of an ip), then
// KVRL_CMP_SRV_process_request on a server that accepts MAC-protected
// requests.  No message is accepted without a protection that can validate
// (no secret matches random bytes, an empty store anchors nothing, only an
// ip may be anchored by its own extraCerts in 3GPP mode), and no check adds
// a trust anchor.
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/cmp.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509_vfy.h>

#include "internal/cmp.h"

namespace {

constexpr unsigned char kSecret[] = "fuzz secret";

int anchors(X509_STORE *s) {
    KOVREL_SK *all = X509_STORE_get1_all_certs(s);
    const int n = KOVREL_sk_count(all);
    KOVREL_sk_release_all(all, [](void *p) { X509_free(static_cast<X509 *>(p)); });
    return n;
}

KVRL_CMP_CTX *client(int kind) {
    KVRL_CMP_CTX *c = KVRL_CMP_CTX_new(nullptr, nullptr);
    FUZZ_CHECK(c != nullptr);
    if (kind == 0) {
        FUZZ_CHECK(KVRL_CMP_CTX_set1_secretValue(c, kSecret, sizeof(kSecret) - 1) == 1);
    }
    FUZZ_CHECK(KVRL_CMP_CTX_set0_trustedStore(c, X509_STORE_new()) == 1);
    if (kind == 2) {
        FUZZ_CHECK(KVRL_CMP_CTX_set_option(c, KVRL_CMP_OPT_TRUST_IP_EXTRACERTS, 1) == 1);
    }
    return c;
}

KVRL_CMP_PKISI *refuse(KVRL_CMP_SRV_CTX *, const KVRL_CMP_MSG *, int, const KVRL_CRMF_MSG *, const X509_REQ *, X509 **,
                       KOVREL_SK **, KOVREL_SK **) {
    return kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_rejection, 0, "fuzz");
}

int no_info(KVRL_CMP_SRV_CTX *, const KVRL_CMP_MSG *, const KOVREL_SK *, KOVREL_SK **out) {
    *out = nullptr;
    return 1;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    for (int kind = 0; kind < 3; kind++) {
        const unsigned char *p = data.data();
        KVRL_CMP_MSG *msg = d2i_KVRL_CMP_MSG(nullptr, &p, static_cast<long>(data.size()));
        if (msg == nullptr) {
            ERR_clear_all();
            return;
        }
        KVRL_CMP_CTX *c = client(kind);
        const int ok = kvrl_cmp_msg_check_update(c, msg, nullptr, 0);
        if (ok == 1) {
            FUZZ_CHECK(msg->header->protectionAlg != nullptr);
            FUZZ_CHECK(kind != 1);
            FUZZ_CHECK(kind != 2 || KVRL_CMP_MSG_get_bodytype(msg) == KVRL_CMP_PKIBODY_IP);
            FUZZ_CHECK(kind != 0 || kvrl_cmp_hdr_protection_nid(msg->header) == NID_id_PasswordBasedMAC);
        }
        FUZZ_CHECK(anchors(KVRL_CMP_CTX_get0_trustedStore(c)) == 0);
        KVRL_CMP_CTX_free(c);
        KVRL_CMP_MSG_free(msg);
        ERR_clear_all();
    }

    const unsigned char *p = data.data();
    KVRL_CMP_MSG *req = d2i_KVRL_CMP_MSG(nullptr, &p, static_cast<long>(data.size()));
    KVRL_CMP_SRV_CTX *srv = KVRL_CMP_SRV_CTX_new(nullptr, nullptr);
    FUZZ_CHECK(req != nullptr && srv != nullptr);
    KVRL_CMP_CTX *sc = KVRL_CMP_SRV_CTX_get0_cmp_ctx(srv);
    FUZZ_CHECK(KVRL_CMP_CTX_set1_secretValue(sc, kSecret, sizeof(kSecret) - 1) == 1);
    FUZZ_CHECK(KVRL_CMP_CTX_set0_trustedStore(sc, X509_STORE_new()) == 1);
    FUZZ_CHECK(KVRL_CMP_SRV_CTX_init(srv, nullptr, refuse, nullptr, no_info, nullptr, nullptr, nullptr) == 1);
    KVRL_CMP_MSG *rsp = KVRL_CMP_SRV_process_request(srv, req);
    if (rsp != nullptr) {
        // Every answer to a request no secret validates is an error message.
        FUZZ_CHECK(KVRL_CMP_MSG_get_bodytype(rsp) == KVRL_CMP_PKIBODY_ERROR);
    }
    FUZZ_CHECK(anchors(KVRL_CMP_CTX_get0_trustedStore(sc)) == 0);
    FUZZ_CHECK(KOVREL_sk_count(KVRL_CMP_CTX_get0_untrusted(sc)) == 0);
    KVRL_CMP_MSG_free(rsp);
    KVRL_CMP_MSG_free(req);
    KVRL_CMP_SRV_CTX_free(srv);
    ERR_clear_all();
}
