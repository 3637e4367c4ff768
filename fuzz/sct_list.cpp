// SCT lists in their TLS form and inside a DER OCTET STRING: whatever
// decodes is written back to the same bytes, printed with a fixed log
// store and validated against a fixed certificate and issuer, from each
// of the three sources.  The first byte picks the form.
#include "fuzz/ct_fixtures.h"
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/ct.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>

#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kP256Prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                         0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

void add_log(CTLOG_STORE *store, const unsigned char (&point)[65], const char *name) {
    std::vector<unsigned char> spki(kP256Prefix, kP256Prefix + sizeof kP256Prefix);
    spki.insert(spki.end(), point, point + sizeof point);
    const unsigned char *p = spki.data();
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    FUZZ_CHECK(key != nullptr);
    CTLOG *log = CTLOG_new(key, name);
    FUZZ_CHECK(log != nullptr && CTLOG_STORE_add0_log(store, log) == 1);
}

std::vector<unsigned char> written(const KOVREL_SK *list, bool der) {
    unsigned char *out = nullptr;
    const int n = der ? i2d_SCT_LIST(list, &out) : i2o_SCT_LIST(list, &out);
    std::vector<unsigned char> v;
    if (n > 0) {
        v.assign(out, out + n);
    }
    KOVREL_free(out);
    return v;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    ERR_clear_all();
    const bool der = (data[0] & 1) != 0;
    const std::span<const uint8_t> in = data.subspan(1);
    const unsigned char *p = in.data();
    KOVREL_SK *list =
        der ? d2i_SCT_LIST(nullptr, &p, static_cast<long>(in.size())) : o2i_SCT_LIST(nullptr, &p, in.size());
    if (list == nullptr) {
        FUZZ_CHECK(p == in.data());
        ERR_clear_all();
        return;
    }
    FUZZ_CHECK(p == in.data() + in.size());
    // The TLS form reads exactly one list and writes it back byte for
    // byte, unless an SCT carried bytes after its signature (they are
    // skipped); the DER form may differ in its length octets.
    const std::vector<unsigned char> back = written(list, false);
    if (!der) {
        FUZZ_CHECK(back.size() <= in.size());
        if (back.size() == in.size()) {
            FUZZ_CHECK(std::memcmp(back.data(), in.data(), in.size()) == 0);
        }
    }
    if (!back.empty()) {
        const unsigned char *q = back.data();
        KOVREL_SK *again = o2i_SCT_LIST(nullptr, &q, back.size());
        FUZZ_CHECK(again != nullptr && written(again, false) == back);
        SCT_LIST_free(again);
    }

    CTLOG_STORE *store = CTLOG_STORE_new();
    FUZZ_CHECK(store != nullptr);
    add_log(store, ct_fuzz::kPilotPoint, "Google Pilot");
    add_log(store, ct_fuzz::kSymantecPoint, "Symantec");
    BIO *sink = BIO_new(BIO_s_mem());
    SCT_LIST_print(list, sink, 4, "\n", store);
    BIO_free(sink);

    const unsigned char *c = ct_fuzz::kGoogleCert;
    X509 *cert = d2i_X509(nullptr, &c, sizeof ct_fuzz::kGoogleCert);
    FUZZ_CHECK(cert != nullptr);
    CT_POLICY_CTX *policy = CT_POLICY_CTX_new();
    FUZZ_CHECK(policy != nullptr && CT_POLICY_CTX_set1_cert(policy, cert) == 1 &&
               CT_POLICY_CTX_set1_issuer(policy, cert) == 1);
    CT_POLICY_CTX_set0_log_store(policy, store);
    for (const sct_source_t source :
         {SCT_SOURCE_TLS_EXTENSION, SCT_SOURCE_X509V3_EXTENSION, SCT_SOURCE_OCSP_STAPLED_RESPONSE}) {
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            FUZZ_CHECK(SCT_set_source(static_cast<SCT *>(KOVREL_sk_get(list, i)), source) == 1);
        }
        const int r = SCT_LIST_validate(list, policy);
        FUZZ_CHECK(r == 0 || r == 1);
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            const auto *sct = static_cast<const SCT *>(KOVREL_sk_get(list, i));
            const sct_validation_status_t s = SCT_get_validation_status(sct);
            // The issuer is the certificate itself, so no precertificate
            // entry can hold: only an X.509 entry signed by one of the two
            // logs over that certificate is valid.
            FUZZ_CHECK(s != SCT_VALIDATION_STATUS_NOT_SET);
            if (s == SCT_VALIDATION_STATUS_VALID) {
                FUZZ_CHECK(SCT_get_log_entry_type(sct) == CT_LOG_ENTRY_TYPE_X509);
            }
        }
    }
    CT_POLICY_CTX_free(policy);
    X509_free(cert);
    CTLOG_STORE_free(store);
    SCT_LIST_free(list);
    ERR_clear_all();
}
