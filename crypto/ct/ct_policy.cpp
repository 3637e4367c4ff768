// The policy context of a validation: the certificate, its issuer, the
// trusted log store and the time SCTs are judged at.
#include "internal/sct.h"

#include <kovrel/x509.h>

#include "internal/core.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstdint>

namespace {

constexpr uint64_t kNsPerMs = 1000000;
constexpr uint64_t kDriftNs = static_cast<uint64_t>(SCT_CLOCK_DRIFT_TOLERANCE_MS) * kNsPerMs;

// Now plus the drift an SCT may have, in milliseconds; 64-bit throughout
// (no long holds milliseconds on a 32-bit target), saturating at the top.
uint64_t default_time_ms() {
    const uint64_t now = kvrl_time_now();
    const uint64_t later = now > UINT64_MAX - kDriftNs ? UINT64_MAX : now + kDriftNs;
    return later / kNsPerMs;
}

}  // namespace

extern "C" {

CT_POLICY_CTX *CT_POLICY_CTX_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *ctx = static_cast<CT_POLICY_CTX *>(KVRL_ZALLOC(sizeof(CT_POLICY_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->libctx = libctx;
    if (propq != nullptr && (ctx->propq = KVRL_STRDUP(propq)) == nullptr) {
        KVRL_FREE(ctx);
        return nullptr;
    }
    ctx->epoch_time_in_ms = default_time_ms();
    return ctx;
}

CT_POLICY_CTX *CT_POLICY_CTX_new(void) { return CT_POLICY_CTX_new_ex(nullptr, nullptr); }

void CT_POLICY_CTX_free(CT_POLICY_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    X509_free(ctx->cert);
    X509_free(ctx->issuer);
    KVRL_FREE(ctx->propq);
    KVRL_FREE(ctx);
}

int CT_POLICY_CTX_set1_cert(CT_POLICY_CTX *ctx, X509 *cert) {
    if (cert != nullptr && X509_up_ref(cert) != 1) {
        return 0;
    }
    X509_free(ctx->cert);
    ctx->cert = cert;
    return 1;
}

int CT_POLICY_CTX_set1_issuer(CT_POLICY_CTX *ctx, X509 *issuer) {
    if (issuer != nullptr && X509_up_ref(issuer) != 1) {
        return 0;
    }
    X509_free(ctx->issuer);
    ctx->issuer = issuer;
    return 1;
}

void CT_POLICY_CTX_set0_log_store(CT_POLICY_CTX *ctx, CTLOG_STORE *log_store) { ctx->log_store = log_store; }

void CT_POLICY_CTX_set_time(CT_POLICY_CTX *ctx, uint64_t time_in_ms) { ctx->epoch_time_in_ms = time_in_ms; }

X509 *CT_POLICY_CTX_get0_cert(const CT_POLICY_CTX *ctx) { return ctx->cert; }

X509 *CT_POLICY_CTX_get0_issuer(const CT_POLICY_CTX *ctx) { return ctx->issuer; }

const CTLOG_STORE *CT_POLICY_CTX_get0_log_store(const CT_POLICY_CTX *ctx) { return ctx->log_store; }

uint64_t CT_POLICY_CTX_get_time(const CT_POLICY_CTX *ctx) { return ctx->epoch_time_in_ms; }

}  // extern "C"
