// TEMPORARY until the extension cache lands.
#include "internal/x509_cert.h"
void kvrl_x509_release_cached_extensions(X509 *x) { (void)x; }
