// Moving a time value to a base time (or now) plus an offset, in the form
// it already has.
#include <kovrel/asn1.h>
#include <kovrel/x509.h>

#include "internal/core.h"

extern "C" {

// A UTCTime or GeneralizedTime of its own item keeps its form; a value of
// the Time CHOICE (or none) takes the form the date needs (RFC 5280
// section 4.1.2.5: UTCTime through 2049).
ASN1_TIME *X509_time_adj_ex(ASN1_TIME *s, int offset_day, long offset_sec, const KOVREL_TIME_T *in_tm) {
    const KOVREL_TIME_T t = in_tm != nullptr ? *in_tm : static_cast<KOVREL_TIME_T>(kvrl_time_now() / 1000000000u);
    if (s != nullptr && (s->flags & ASN1_STRING_FLAG_MSTRING) == 0) {
        if (s->type == V_ASN1_UTCTIME) {
            return ASN1_UTCTIME_adj(s, t, offset_day, offset_sec);
        }
        if (s->type == V_ASN1_GENERALIZEDTIME) {
            return ASN1_GENERALIZEDTIME_adj(s, t, offset_day, offset_sec);
        }
    }
    return ASN1_TIME_adj(s, t, offset_day, offset_sec);
}

ASN1_TIME *X509_time_adj(ASN1_TIME *s, long offset_sec, const KOVREL_TIME_T *in_tm) {
    return X509_time_adj_ex(s, 0, offset_sec, in_tm);
}

ASN1_TIME *X509_time_adj_now(ASN1_TIME *s, long offset_sec) { return X509_time_adj_ex(s, 0, offset_sec, nullptr); }

}  // extern "C"
