/*
 * Builds the headers in interface mode, set before the include.
 */
#define KOVREL_VIA_INTERFACE
#include <kovrel/kovrel.h>

#include "public_headers_via_interface.h"

/* Static storage starts null, so main exits 0. */
struct KovrelIFace *IKovrel;

int kvrl_headers_via_interface(void) { return IKovrel != 0; }
