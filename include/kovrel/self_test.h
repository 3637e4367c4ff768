/*
 * Kovrel self-test and indicator callbacks.
 *
 * A library context carries two application callbacks that providers
 * reach through the core: the self-test callback, told the phases of each
 * self-test a provider runs ("st-phase": "Start", "Corrupt", "Pass" or
 * "Fail"; "st-type"; "st-desc"), and the indicator callback, asked by
 * implementations whether an operation that is not approved may go on.
 * Both may be 68k code.
 */
#ifndef KOVREL_SELF_TEST_H
#define KOVREL_SELF_TEST_H

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reports of one self-test run. */
typedef struct kvrl_self_test_st KVRL_SELF_TEST;

/* The indicator callback: type and description of the operation and its
 * parameters; 1 lets it go on. */
typedef int (*KVRL_INDICATOR_CALLBACK)(const char *type, const char *desc, const KVRL_PARAM params[]);

#define KVRL_SELF_TEST_PHASE_NONE "None"
#define KVRL_SELF_TEST_PHASE_START "Start"
#define KVRL_SELF_TEST_PHASE_CORRUPT "Corrupt"
#define KVRL_SELF_TEST_PHASE_PASS "Pass"
#define KVRL_SELF_TEST_PHASE_FAIL "Fail"
#define KVRL_PROV_PARAM_SELF_TEST_PHASE "st-phase"
#define KVRL_PROV_PARAM_SELF_TEST_TYPE "st-type"
#define KVRL_PROV_PARAM_SELF_TEST_DESC "st-desc"

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/self_test.h>

#endif
