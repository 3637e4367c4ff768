// The fields of responses, status infos, TSTInfos and accuracies.  Setters
// store a copy (nothing to do when handed the value already stored) and
// free what was there.
#include "internal/ts.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"

namespace {

// The copy is made before the old value is freed, so a failure raises the given reason and leaves
// the slot as it was. The identity test avoids a needless copy when a getter's result is passed
// back in.
template <class T, class Dup, class Free>
int set_copy(T *&slot, const T *value, Dup dup, Free fr, int reason) {
    if (slot == value) {
        return 1;
    }
    T *copy = dup(value);
    if (copy == nullptr) {
        KVRL_RAISE(ERR_LIB_TS, reason);
        return 0;
    }
    fr(slot);
    slot = copy;
    return 1;
}

// Like set_copy, where null removes the value.
int set_optional_integer(ASN1_INTEGER *&slot, const ASN1_INTEGER *value) {
    if (value == nullptr) {
        ASN1_INTEGER_free(slot);
        slot = nullptr;
        return 1;
    }
    return set_copy(slot, value, ASN1_INTEGER_dup, ASN1_INTEGER_free, ERR_R_ASN1_LIB);
}

}  // namespace

extern "C" {

// The status is copied, so the caller still frees its own; TS_RESP_CTX_set_status_info relies on
// this when its local object goes out of scope.
int TS_RESP_set_status_info(TS_RESP *a, const TS_STATUS_INFO *status_info) {
    return set_copy(a->status_info, status_info, TS_STATUS_INFO_dup, TS_STATUS_INFO_free, kvrl::ts::kTsLib);
}
TS_STATUS_INFO *TS_RESP_get_status_info(TS_RESP *a) { return a->status_info; }

// Unlike the copying setters, this one takes over both objects, and the caller must not free them
// afterwards. Null is stored like another value and so empties the field.
void TS_RESP_set_tst_info(TS_RESP *a, PKCS7 *token, TS_TST_INFO *tst_info) {
    // What the response already holds stays (freeing it would leave it
    // pointing at freed memory).
    if (a->token != token) {
        PKCS7_free(a->token);
    }
    a->token = token;
    if (a->tst_info != tst_info) {
        TS_TST_INFO_free(a->tst_info);
    }
    a->tst_info = tst_info;
}
PKCS7 *TS_RESP_get_token(TS_RESP *a) { return a->token; }
TS_TST_INFO *TS_RESP_get_tst_info(TS_RESP *a) { return a->tst_info; }

int TS_TST_INFO_set_version(TS_TST_INFO *a, long version) { return ASN1_INTEGER_set(a->version, version); }
long TS_TST_INFO_get_version(const TS_TST_INFO *a) { return ASN1_INTEGER_get(a->version); }

int TS_TST_INFO_set_policy_id(TS_TST_INFO *a, const ASN1_OBJECT *policy) {
    return set_copy(a->policy_id, policy, OBJ_dup, ASN1_OBJECT_free, ERR_R_OBJ_LIB);
}
// The getters hand out the stored object, which stays owned by the structure. A later set call
// with another value frees it, so the pointer must not be kept across one.
ASN1_OBJECT *TS_TST_INFO_get_policy_id(TS_TST_INFO *a) { return a->policy_id; }

int TS_TST_INFO_set_msg_imprint(TS_TST_INFO *a, const TS_MSG_IMPRINT *imprint) {
    return set_copy(a->msg_imprint, imprint, TS_MSG_IMPRINT_dup, TS_MSG_IMPRINT_free, kvrl::ts::kTsLib);
}
TS_MSG_IMPRINT *TS_TST_INFO_get_msg_imprint(TS_TST_INFO *a) { return a->msg_imprint; }

int TS_TST_INFO_set_serial(TS_TST_INFO *a, const ASN1_INTEGER *serial) {
    return set_copy(a->serial, serial, ASN1_INTEGER_dup, ASN1_INTEGER_free, ERR_R_ASN1_LIB);
}
const ASN1_INTEGER *TS_TST_INFO_get_serial(const TS_TST_INFO *a) { return a->serial; }

// A GeneralizedTime is held as an ASN1_STRING, so the general string copy serves here.
int TS_TST_INFO_set_time(TS_TST_INFO *a, const ASN1_GENERALIZEDTIME *gtime) {
    return set_copy(a->time, gtime, ASN1_STRING_dup, ASN1_GENERALIZEDTIME_free, ERR_R_ASN1_LIB);
}
const ASN1_GENERALIZEDTIME *TS_TST_INFO_get_time(const TS_TST_INFO *a) { return a->time; }

int TS_TST_INFO_set_accuracy(TS_TST_INFO *a, const TS_ACCURACY *accuracy) {
    return set_copy(a->accuracy, accuracy, TS_ACCURACY_dup, TS_ACCURACY_free, kvrl::ts::kTsLib);
}
TS_ACCURACY *TS_TST_INFO_get_accuracy(TS_TST_INFO *a) { return a->accuracy; }

int TS_TST_INFO_set_ordering(TS_TST_INFO *a, int ordering) {
    // DER writes a true BOOLEAN as 0xFF, so any non-zero argument is stored in that form. Setting
    // 5 stores 0xFF, and the getter turns it back into 1.
    a->ordering = ordering ? 0xFF : 0;
    return 1;
}
int TS_TST_INFO_get_ordering(const TS_TST_INFO *a) { return a->ordering ? 1 : 0; }

int TS_TST_INFO_set_nonce(TS_TST_INFO *a, const ASN1_INTEGER *nonce) {
    return set_copy(a->nonce, nonce, ASN1_INTEGER_dup, ASN1_INTEGER_free, ERR_R_ASN1_LIB);
}
const ASN1_INTEGER *TS_TST_INFO_get_nonce(const TS_TST_INFO *a) { return a->nonce; }

int TS_TST_INFO_set_tsa(TS_TST_INFO *a, const GENERAL_NAME *tsa) {
    return set_copy(a->tsa, tsa, GENERAL_NAME_dup, GENERAL_NAME_free, ERR_R_ASN1_LIB);
}
GENERAL_NAME *TS_TST_INFO_get_tsa(TS_TST_INFO *a) { return a->tsa; }

KOVREL_SK *TS_TST_INFO_get_exts(TS_TST_INFO *a) { return a->extensions; }

// Null is no request for removal here, in contrast to the two setters below; fill_tst_info skips
// the call when no seconds are set.
int TS_ACCURACY_set_seconds(TS_ACCURACY *a, const ASN1_INTEGER *seconds) {
    return set_copy(a->seconds, seconds, ASN1_INTEGER_dup, ASN1_INTEGER_free, ERR_R_ASN1_LIB);
}
const ASN1_INTEGER *TS_ACCURACY_get_seconds(const TS_ACCURACY *a) { return a->seconds; }
// Null removes the part and succeeds, which lets fill_tst_info pass unset millis straight through;
// micros behave the same way.
int TS_ACCURACY_set_millis(TS_ACCURACY *a, const ASN1_INTEGER *millis) {
    return set_optional_integer(a->millis, millis);
}
const ASN1_INTEGER *TS_ACCURACY_get_millis(const TS_ACCURACY *a) { return a->millis; }
int TS_ACCURACY_set_micros(TS_ACCURACY *a, const ASN1_INTEGER *micros) {
    return set_optional_integer(a->micros, micros);
}
const ASN1_INTEGER *TS_ACCURACY_get_micros(const TS_ACCURACY *a) { return a->micros; }

// The stored integer is changed in place, so a pointer obtained earlier from
// TS_STATUS_INFO_get0_status remains valid and shows the new value.
int TS_STATUS_INFO_set_status(TS_STATUS_INFO *a, long status) { return ASN1_INTEGER_set(a->status, status); }
const ASN1_INTEGER *TS_STATUS_INFO_get0_status(const TS_STATUS_INFO *a) { return a->status; }
// Null when the status has no text, as for the granted status that the responder stores; the
// failure info below is likewise null until a first bit is added.
const KOVREL_SK *TS_STATUS_INFO_get0_text(const TS_STATUS_INFO *a) { return a->text; }
const ASN1_BIT_STRING *TS_STATUS_INFO_get0_failure_info(const TS_STATUS_INFO *a) { return a->failure_info; }

}  // extern "C"
