// The signature information record's setter and getter (internal/x509.h).
#include "internal/x509.h"

void X509_SIG_INFO_set(X509_SIG_INFO *siginf, int mdnid, int pknid, int secbits, uint32_t flags) {
    siginf->mdnid = mdnid;
    siginf->pknid = pknid;
    siginf->secbits = secbits;
    siginf->flags = flags;
}

int X509_SIG_INFO_get(const X509_SIG_INFO *siginf, int *mdnid, int *pknid, int *secbits, uint32_t *flags) {
    if (mdnid != nullptr) {
        *mdnid = siginf->mdnid;
    }
    if (pknid != nullptr) {
        *pknid = siginf->pknid;
    }
    if (secbits != nullptr) {
        *secbits = siginf->secbits;
    }
    if (flags != nullptr) {
        *flags = siginf->flags;
    }
    return (siginf->flags & X509_SIG_INFO_VALID) != 0 ? 1 : 0;
}
