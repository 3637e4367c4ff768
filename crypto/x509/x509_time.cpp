// Moving a time value to now plus an offset, in the form it already has.
#include <kovrel/asn1.h>
#include <kovrel/x509.h>

#include "internal/core.h"

extern "C" {

ASN1_TIME *X509_time_adj_now(ASN1_TIME *s, long offset_sec) {
    const auto now = static_cast<KOVREL_TIME_T>(kvrl_time_now() / 1000000000u);
    // A UTCTime or GeneralizedTime of its own item keeps its form; a value
    // of the Time CHOICE (or none) takes the form the date needs (RFC 5280
    // section 4.1.2.5: UTCTime through 2049).
    if (s != nullptr && !(s->flags & ASN1_STRING_FLAG_MSTRING)) {
        if (s->type == V_ASN1_UTCTIME) {
            return ASN1_UTCTIME_adj(s, now, 0, offset_sec);
        }
        if (s->type == V_ASN1_GENERALIZEDTIME) {
            return ASN1_GENERALIZEDTIME_adj(s, now, 0, offset_sec);
        }
    }
    return ASN1_TIME_adj(s, now, 0, offset_sec);
}

}  // extern "C"
