/* Types of the test interface (test/platform/testiface.idl). */
#ifndef KOVREL_TESTIFACE_H
#define KOVREL_TESTIFACE_H

#include <stdarg.h>
#include <stdint.h>

#include <kovrel/platform.h>

typedef struct {
    int32_t a;
    uint8_t b[16];
} T_RECORD; /* 20 bytes, like a parameter entry on the target */

typedef struct {
    uint16_t kem, kdf, aead;
} T_SUITE;

/* The type of a function the interface hands out. */
typedef long long (*T_HANDED_FN)(int a, long long b, const char *c);
#ifdef __cplusplus
extern "C" {
#endif
long long t_handed(int a, long long b, const char *c);
#ifdef __cplusplus
}
#endif

#include <kovrel/gen/testiface.h>

#endif
