/*
 * Kovrel generic stack: a growable array of element pointers that can keep
 * itself sorted by a comparator.  Every typed stack of the library is this
 * record; the stack never owns its elements.
 */
#ifndef KOVREL_STACK_H
#define KOVREL_STACK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_stack_st KOVREL_SK;
/* The comparator receives pointers to the element slots. */
typedef int (*KOVREL_SK_COMPFUNC)(const void *a, const void *b);
typedef void (*KOVREL_SK_FREEFUNC)(void *element);
typedef void *(*KOVREL_SK_COPYFUNC)(const void *element);
typedef int (*KOVREL_SK_CMP_THUNK)(KOVREL_SK_COMPFUNC cmp, const void *a, const void *b);
typedef void (*KOVREL_SK_FREE_THUNK)(KOVREL_SK_FREEFUNC fn, void *element);
typedef void *(*KOVREL_SK_COPY_THUNK)(KOVREL_SK_COPYFUNC fn, const void *element);

#define KOVREL_SK_MAX_COUNT 0x3FFFFFFF

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/stack.h>

#endif
