// A lower layer that includes the TLS layer: the check names this line.
#include "internal/ssl_local.h"
