/*
 * The host system's calls that an application makes around the library:
 * opening and closing libraries and getting their interfaces, as a program
 * does on the real system, and the program's output handle.  C and C++.
 */
#ifndef KOVREL_HOST_SYSTEM_H
#define KOVREL_HOST_SYSTEM_H

#include <kovrel/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kvrl_library *kvrl_host_open_library(const char *name, uint32_t version);
void kvrl_host_close_library(struct kvrl_library *lib);
void *kvrl_host_get_interface(struct kvrl_library *lib, const char *name, uint32_t version);
void kvrl_host_drop_interface(void *iface);
/* The program's output file handle (standard output), for a file BIO made
 * with BIO_NOCLOSE: it is never closed. */
void *kvrl_host_output(void);

#ifdef __cplusplus
}
#endif
#endif
