// CMP general-info values and key specifications: whatever d2i_KVRL_CMP_ITAV
// and d2i_KVRL_CMP_ATAVS decode re-encodes to a stable DER, and every typed
// getter answers without crashing: the one of the value's own type
// succeeds, the others refuse it.
#include "fuzz/der_round_trip.h"

#include <kovrel/cmp.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/cmp.h"

namespace {

KVRL_CMP_ITAV *decode_itav(KVRL_CMP_ITAV **a, const unsigned char **in, long len) {
    return d2i_KVRL_CMP_ITAV(a, in, len);
}
KVRL_CMP_ATAVS *decode_atavs(KVRL_CMP_ATAVS **a, const unsigned char **in, long len) {
    return d2i_KVRL_CMP_ATAVS(a, in, len);
}

// Each get0 result must equal the type comparison exactly: a caCerts value makes that getter give
// 1 and the other five get0 calls give 0. What get0 hands out still belongs to itav and is not
// freed here, while the get1 results and the copy are.
void inspect(KVRL_CMP_ITAV *itav) {
    const int nid = OBJ_obj2nid(KVRL_CMP_ITAV_get0_type(itav));
    KOVREL_SK *list = nullptr;
    X509 *a = nullptr, *b = nullptr, *c = nullptr;
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_certProfile(itav, &list) == (nid == NID_id_it_certProfile));
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_caCerts(itav, &list) == (nid == NID_id_it_caCerts));
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_rootCaCert(itav, &a) == (nid == NID_id_it_rootCaCert));
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_rootCaKeyUpdate(itav, &a, &b, &c) == (nid == NID_id_it_rootCaKeyUpdate));
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_crlStatusList(itav, &list) == (nid == NID_id_it_crlStatusList));
    FUZZ_CHECK(KVRL_CMP_ITAV_get0_crls(itav, &list) == (nid == NID_id_it_crls));
    // The crls getter was handed the same list variable after the status list was fetched, so this
    // loop counts on a refusing getter leaving it alone.
    if (nid == NID_id_it_crlStatusList) {
        for (int i = 0; i < KOVREL_sk_count(list); ++i) {
            DIST_POINT_NAME *dpn = nullptr;
            GENERAL_NAMES *issuer = nullptr;
            ASN1_TIME *t = nullptr;
            (void)KVRL_CMP_CRLSTATUS_get0(static_cast<KVRL_CMP_CRLSTATUS *>(KOVREL_sk_get(list, i)), &dpn, &issuer, &t);
        }
    }
    KVRL_CRMF_CERTTEMPLATE *tmpl = nullptr;
    KVRL_CMP_ATAVS *spec = nullptr;
    const int got = KVRL_CMP_ITAV_get1_certReqTemplate(itav, &tmpl, &spec);
    // This check runs one way only: success proves the type, but a value of the right type may
    // still be refused.
    FUZZ_CHECK(got == 0 || nid == NID_id_it_certReqTemplate);
    if (got == 0) {
        // A refusal must leave no half-built result behind, so the frees below get either the
        // caller's own objects or null.
        FUZZ_CHECK(tmpl == nullptr && spec == nullptr);
    }
    KVRL_CRMF_CERTTEMPLATE_free(tmpl);
    KVRL_CMP_ATAVS_free(spec);
    KVRL_CMP_ITAV *copy = KVRL_CMP_ITAV_dup(itav);
    FUZZ_CHECK(copy != nullptr);
    KVRL_CMP_ITAV_free(copy);
}

void inspect_atavs(KVRL_CMP_ATAVS *atavs) {
    for (int i = 0; i < KOVREL_sk_count(atavs); ++i) {
        const auto *atav = static_cast<const KVRL_CMP_ATAV *>(KOVREL_sk_get(atavs, i));
        const int len = KVRL_CMP_ATAV_get_rsaKeyLen(atav);
        // The two negative results are the permitted failures. A length of 2048 passes, while 0
        // fails the check.
        FUZZ_CHECK(len == -1 || len == -2 || len > 0);
        const X509_ALGOR *alg = KVRL_CMP_ATAV_get0_algId(atav);
        // Null is accepted for any type, algId included; an algorithm from another type is not.
        FUZZ_CHECK(alg == nullptr || OBJ_obj2nid(KVRL_CMP_ATAV_get0_type(atav)) == NID_id_regCtrl_algId);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    // Both decoders get the same bytes, so input that one refuses can still exercise the other.
    fuzz_der::round_trip<KVRL_CMP_ITAV>(data, decode_itav, i2d_KVRL_CMP_ITAV, KVRL_CMP_ITAV_free, inspect);
    fuzz_der::round_trip<KVRL_CMP_ATAVS>(data, decode_atavs, i2d_KVRL_CMP_ATAVS, KVRL_CMP_ATAVS_free, inspect_atavs);
    ERR_clear_all();
}
