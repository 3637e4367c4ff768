// The self-test and indicator callbacks of a library context, and the
// record that reports one self-test's phases to the self-test callback.
#include "internal/self_test.h"

#include <kovrel/params.h>

#include "internal/bridge.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"

// Stores one self-test callback and one indicator callback in slots of the library context, and
// tells a callback how a single self-test proceeds. A record is created with its own callback and
// argument; the code here never reads the context's slot for it, so a later change of the slot
// leaves existing records as they were. For each test the calls run onbegin, optionally oncorrupt,
// then onend, and each rebuilds the parameter list before calling out. With a null record or
// callback all three do nothing, so self-test code can call them unconditionally.
struct kvrl_self_test_st {
    const char *phase;
    const char *type;
    const char *desc;
    KVRL_CALLBACK cb;
    KVRL_PARAM params[4];  // "st-phase", "st-type", "st-desc", the end entry
    void *cbarg;
};

namespace {

KVRL_SELF_TEST_SLOT *self_test_slot(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_SELF_TEST_SLOT *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_SELF_TEST_CB_INDEX));
}

KVRL_INDICATOR_SLOT *indicator_slot(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_INDICATOR_SLOT *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_INDICATOR_CB_INDEX));
}

void set_params(KVRL_SELF_TEST *st) {
    // With no callback nobody reads the texts, so the list is just its end entry.
    if (st->cb == nullptr) {
        st->params[0] = KVRL_PARAM_make_end();
        return;
    }
    // Text entries over the texts themselves, their lengths measured.
    st->params[0] = KVRL_PARAM_make_utf8_string(KVRL_PROV_PARAM_SELF_TEST_PHASE, const_cast<char *>(st->phase), 0);
    st->params[1] = KVRL_PARAM_make_utf8_string(KVRL_PROV_PARAM_SELF_TEST_TYPE, const_cast<char *>(st->type), 0);
    st->params[2] = KVRL_PARAM_make_utf8_string(KVRL_PROV_PARAM_SELF_TEST_DESC, const_cast<char *>(st->desc), 0);
    st->params[3] = KVRL_PARAM_make_end();
}

// The entries point at the texts and not at the record's fields, so the phase must be stored
// before the list is rebuilt; changing the field alone would leave the old phase in the list.
void report(KVRL_SELF_TEST *st, const char *phase) {
    st->phase = phase;
    set_params(st);
}

}  // namespace

KVRL_SELF_TEST_SLOT *kvrl_self_test_set_callback_new(KVRL_LIB_CTX *) {
    return static_cast<KVRL_SELF_TEST_SLOT *>(KVRL_ZALLOC(sizeof(KVRL_SELF_TEST_SLOT)));
}
void kvrl_self_test_set_callback_free(KVRL_SELF_TEST_SLOT *slot) { KVRL_FREE(slot); }
KVRL_INDICATOR_SLOT *kvrl_indicator_set_callback_new(KVRL_LIB_CTX *) {
    return static_cast<KVRL_INDICATOR_SLOT *>(KVRL_ZALLOC(sizeof(KVRL_INDICATOR_SLOT)));
}
void kvrl_indicator_set_callback_free(KVRL_INDICATOR_SLOT *slot) { KVRL_FREE(slot); }

extern "C" {

// Without a slot the setting is silently dropped, and the getter then yields null for both values.
void KVRL_SELF_TEST_set_callback(KVRL_LIB_CTX *ctx, KVRL_CALLBACK cb, void *cbarg) {
    if (KVRL_SELF_TEST_SLOT *slot = self_test_slot(ctx)) {
        slot->cb = cb;
        slot->cbarg = cbarg;
    }
}

// Either output pointer may be null when the caller wants only the other value.
void KVRL_SELF_TEST_get_callback(KVRL_LIB_CTX *ctx, KVRL_CALLBACK *cb, void **cbarg) {
    KVRL_SELF_TEST_SLOT *slot = self_test_slot(ctx);
    if (cb != nullptr) {
        *cb = slot != nullptr ? slot->cb : nullptr;
    }
    if (cbarg != nullptr) {
        *cbarg = slot != nullptr ? slot->cbarg : nullptr;
    }
}

void KVRL_INDICATOR_set_callback(KVRL_LIB_CTX *ctx, KVRL_INDICATOR_CALLBACK cb) {
    if (KVRL_INDICATOR_SLOT *slot = indicator_slot(ctx)) {
        slot->cb = cb;
    }
}

void KVRL_INDICATOR_get_callback(KVRL_LIB_CTX *ctx, KVRL_INDICATOR_CALLBACK *cb) {
    if (cb != nullptr) {
        KVRL_INDICATOR_SLOT *slot = indicator_slot(ctx);
        *cb = slot != nullptr ? slot->cb : nullptr;
    }
}

KVRL_SELF_TEST *KVRL_SELF_TEST_new(KVRL_CALLBACK cb, void *cbarg) {
    auto *st = static_cast<KVRL_SELF_TEST *>(KVRL_ZALLOC(sizeof(KVRL_SELF_TEST)));
    if (st == nullptr) {
        return nullptr;
    }
    st->cb = cb;
    st->cbarg = cbarg;
    st->phase = st->type = st->desc = "";
    set_params(st);
    return st;
}

void KVRL_SELF_TEST_free(KVRL_SELF_TEST *st) { KVRL_FREE(st); }

void KVRL_SELF_TEST_onbegin(KVRL_SELF_TEST *st, const char *type, const char *desc) {
    if (st == nullptr || st->cb == nullptr) {
        return;
    }
    // Only the pointers are kept, so both texts must outlive the reports up to onend; oncorrupt
    // and onend send them again.
    st->type = type;
    st->desc = desc;
    report(st, KVRL_SELF_TEST_PHASE_START);
    kvrl::call_app(st->cb, static_cast<const KVRL_PARAM *>(st->params), st->cbarg);
}

// The callback decides: a return of 0 flips the lowest bit of the first byte (0x41 becomes 0x40)
// and yields 1, anything else leaves the data alone and yields 0. At least one writable byte is
// needed.
int KVRL_SELF_TEST_oncorrupt(KVRL_SELF_TEST *st, unsigned char *bytes) {
    if (st == nullptr || st->cb == nullptr) {
        return 0;
    }
    report(st, KVRL_SELF_TEST_PHASE_CORRUPT);
    if (kvrl::call_app(st->cb, static_cast<const KVRL_PARAM *>(st->params), st->cbarg) == 0) {
        bytes[0] ^= 1;
        return 1;
    }
    return 0;
}

void KVRL_SELF_TEST_onend(KVRL_SELF_TEST *st, int ret) {
    if (st == nullptr || st->cb == nullptr) {
        return;
    }
    // Only exactly 1 counts as a pass; 0, -1 or 2 are all reported as failures.
    report(st, ret == 1 ? KVRL_SELF_TEST_PHASE_PASS : KVRL_SELF_TEST_PHASE_FAIL);
    kvrl::call_app(st->cb, static_cast<const KVRL_PARAM *>(st->params), st->cbarg);
    // Another oncorrupt without a new onbegin would report this placeholder as type and
    // description.
    st->phase = st->type = st->desc = KVRL_SELF_TEST_PHASE_NONE;
}

}  // extern "C"
