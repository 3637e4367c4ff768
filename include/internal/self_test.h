// The self-test and indicator callback slots of a library context, made
// and freed with the context.
#pragma once

#include <kovrel/self_test.h>

struct KVRL_SELF_TEST_SLOT {
    KVRL_CALLBACK cb;
    void *cbarg;
};

struct KVRL_INDICATOR_SLOT {
    KVRL_INDICATOR_CALLBACK cb;
};

KVRL_SELF_TEST_SLOT *kvrl_self_test_set_callback_new(KVRL_LIB_CTX *ctx);
void kvrl_self_test_set_callback_free(KVRL_SELF_TEST_SLOT *slot);
KVRL_INDICATOR_SLOT *kvrl_indicator_set_callback_new(KVRL_LIB_CTX *ctx);
void kvrl_indicator_set_callback_free(KVRL_INDICATOR_SLOT *slot);
