// Configuration commands and the configuration file's TLS sections, as the
// rest of ssl/ uses them.
#ifndef KOVREL_SSL_CONF_LOCAL_H
#define KOVREL_SSL_CONF_LOCAL_H

#include <kovrel/ssl_conf.h>

#include "ssl_local.h"

// Applies a named command section of the loaded configuration to a
// connection or a context (at least one given).  In system mode a null
// name means "system_default", a missing section is no error, and failures
// are dropped unless the library context asks for configuration
// diagnostics.  1, or 0 with the errors queued.
int ssl_do_config(SSL *s, SSL_CTX *ctx, const char *name, int system);

// The "system_default" section for a new context.
int ssl_ctx_apply_system_section(SSL_CTX *ctx);

#endif
