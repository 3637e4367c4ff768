/*
 * Kovrel: the library frame's own calls, made by every task that uses the
 * library: the per-task set-up with its tags, and the clean-up.
 */
#ifndef KOVREL_VOSSIK_H
#define KOVREL_VOSSIK_H

#include <kovrel/platform.h>

#define VOSSIK_LIBRARY_NAME "vossik.library"
#define VOSSIK_LIBRARY_VERSION 6
#define VOSSIK_LIBRARY_REVISION 2

/* Set-up tags (vossik_init_task). */
#define VOSSIK_TAG_SOCKET_BASE 0x80000001u        /* socket library base; the library gets its interface */
#define VOSSIK_TAG_SOCKET_IFACE 0x80000007u       /* the caller's socket interface, used unchanged */
#define VOSSIK_TAG_SOCKET_IFACE_PTR 0x80000008u   /* address of the caller's socket interface variable */
#define VOSSIK_TAG_ERRNO_PTR 0x8000000Bu          /* address of the caller's error-number variable */
#define VOSSIK_TAG_GET_LIBRARY_BASE 0x8000000Du   /* out: the opener base */
#define VOSSIK_TAG_GET_EXTENSION_BASE 0x8000000Eu /* out: the opener's extension base */
#define VOSSIK_TAG_GET_INTERFACE 0x8000000Fu      /* out: the interface of this call */
#define VOSSIK_TAG_TIMER_PORT 0x80000011u         /* the caller's port for timer replies */
#define VOSSIK_TAG_TIMER_SIGNAL 0x80000012u       /* signal number of the port the library makes */

#include <kovrel/gen/vossik.h>

#endif
