/*
 * Kovrel HMAC in one call, through the provider MAC "HMAC".
 */
#ifndef KOVREL_HMAC_H
#define KOVREL_HMAC_H

#include <kovrel/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HMAC_MAX_MD_CBLOCK 144

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/hmac.h>

#endif
