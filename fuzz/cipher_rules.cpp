// The cipher rule language and the TLS 1.3 suite-list text: a compiled
// list holds usable suites once each, the TLS 1.3 suites first, with a
// matching list by id; every refusal carries its reason and leaves the
// lists alone.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_local.h"
#include "ssl/ssl_methods.h"

#include <set>
#include <string>

namespace {

bool newest_reason_is(int reason) { return int(ERR_peek_newest_code() & ERR_REASON_MASK) == reason; }

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > 4096) {
        return;
    }
    // A TLS or DTLS context whose method may or may not use TLS 1.2 suites,
    // with some key exchanges and ciphers taken away as if its providers
    // lacked them.
    const bool dtls = (data[0] & 1) != 0;
    const bool old = (data[0] & 2) != 0;
    const SSL_PROTOCOL_METHOD *method = dtls ? (old ? kvrl::ssl::dtls10_generic_method() : DTLS_generic_method())
                                             : (old ? kvrl::ssl::tls11_generic_method() : TLS_generic_method());
    SSL_CTX *ctx = SSL_CTX_create(method);
    FUZZ_CHECK(ctx != nullptr);
    ctx->disabled_enc_bits |= (data[0] & 4) != 0 ? 0xC40410u : 0;
    ctx->disabled_kx_bits |= (data[0] & 8) != 0 ? 0x102u : 0;
    SSL_CERT *cert = kvrl::ssl::own_cert(ctx);
    const std::string text(reinterpret_cast<const char *>(data.data()) + 1, data.size() - 1);
    const char *rules = text.c_str();

    KOVREL_SK *tls13 = nullptr;
    ERR_clear_all();
    if (set_ciphersuites(&tls13, rules) == 1) {
        std::set<uint32_t> ids;
        for (int i = 0; i < KOVREL_sk_count(tls13); ++i) {
            FUZZ_CHECK(ssl_suite_at(tls13, i)->min_tls_version == 0x0304);
            FUZZ_CHECK(ids.insert(ssl_suite_at(tls13, i)->id).second);
        }
    } else {
        FUZZ_CHECK(tls13 == nullptr);
        FUZZ_CHECK(newest_reason_is(SSL_R_NO_CIPHER_MATCH));
        FUZZ_CHECK(set_ciphersuites(&tls13, "TLS_AES_128_GCM_SHA256:TLS_SM4_GCM_SM3") == 1);
    }

    KOVREL_SK *list = nullptr;
    KOVREL_SK *by_id = nullptr;
    ERR_clear_all();
    if (ssl_compile_cipher_list(ctx, tls13, &list, &by_id, rules, cert) != nullptr) {
        FUZZ_CHECK(KOVREL_sk_count(list) == KOVREL_sk_count(by_id));
        std::set<uint32_t> ids;
        bool in_tls13 = true;
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            const SSL_CIPHER_SUITE *c = ssl_suite_at(list, i);
            FUZZ_CHECK(c->valid == 1);
            FUZZ_CHECK(ids.insert(c->id).second);
            const bool is13 = c->min_tls_version == 0x0304;
            FUZZ_CHECK(!is13 || in_tls13);
            in_tls13 = in_tls13 && is13;
            FUZZ_CHECK((c->kx_bits & ctx->disabled_kx_bits) == 0 && (c->enc_bits & ctx->disabled_enc_bits) == 0);
            FUZZ_CHECK(is13 || (dtls ? c->min_dtls_version : c->min_tls_version) != 0);
        }
        for (int i = 1; i < KOVREL_sk_count(by_id); ++i) {
            FUZZ_CHECK(ssl_suite_at(by_id, i - 1)->id < ssl_suite_at(by_id, i)->id);
        }
        FUZZ_CHECK(cert->security_level >= 0 && cert->security_level <= 5);
    } else {
        FUZZ_CHECK(list == nullptr && by_id == nullptr);
        FUZZ_CHECK(newest_reason_is(SSL_R_INVALID_COMMAND) ||
                   (old && newest_reason_is(SSL_R_AT_LEAST_TLS_1_2_NEEDED_IN_SUITEB_MODE)));
    }

    // The checked setter installs a list with a suite below TLS 1.3; one
    // without any is installed too, and refused with "no cipher match";
    // a string that does not compile leaves the list in force.
    KOVREL_SK *before = list;
    ERR_clear_all();
    if (ssl_set_cipher_list_checked(ctx, dtls ? 1 : 0, tls13, &list, &by_id, rules, cert) == 1) {
        FUZZ_CHECK(ssl_count_pre_tls13_ciphers(list, dtls ? 1 : 0) > 0);
    } else if (list != before) {
        FUZZ_CHECK(ssl_count_pre_tls13_ciphers(list, dtls ? 1 : 0) == 0 && newest_reason_is(SSL_R_NO_CIPHER_MATCH));
    }
    KOVREL_sk_release(list);
    KOVREL_sk_release(by_id);
    KOVREL_sk_release(tls13);
    SSL_CTX_release(ctx);
}
