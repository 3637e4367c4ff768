/* Every public header compiles as C99, both as prototypes and as calls
 * through the interface: this program includes them all, twice. */
#include <kovrel/kovrel.h>

#include "public_headers_via_interface.h"

int main(void) { return kvrl_headers_via_interface() == 0 ? 0 : 1; }
