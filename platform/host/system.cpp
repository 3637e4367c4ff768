/*
 * Forwards C-linkage calls one for one to the hostos functions for libraries, interfaces and
 * output; an interface is handed out as void * and cast back to kvrl_interface_data when dropped.
 */
#include <hostos/system.h>

#include "platform/host/dos.h"
#include "platform/host/exec.h"

extern "C" {
kvrl_library *kvrl_host_open_library(const char *name, uint32_t version) { return hostos::open_library(name, version); }
void kvrl_host_close_library(kvrl_library *lib) { hostos::close_library(lib); }
void *kvrl_host_get_interface(kvrl_library *lib, const char *name, uint32_t version) {
    return hostos::get_interface(lib, name, version);
}
void kvrl_host_drop_interface(void *iface) { hostos::drop_interface(static_cast<kvrl_interface_data *>(iface)); }
void *kvrl_host_output(void) { return hostos::dos_output(); }
}
