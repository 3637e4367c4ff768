// What the PEM envelope (crypto/pem/) shares with the library's other PEM
// users: the key readers and the PEM-to-DER decoder.
#pragma once

#include <kovrel/pem.h>

// The length of the leading part when label is a non-empty part, a blank
// and exactly suffix ("RSA PRIVATE KEY" with "PRIVATE KEY" gives 3); else 0.
int kvrl_pem_check_suffix(const char *label, const char *suffix);

// PEM_bytes_read_bio with the reader flags of PEM_read_bio_ex: reads blocks
// until one whose label satisfies name, decrypts it as its header says and
// gives its bytes (and its label, when pnm is not null).  1 or 0.
int kvrl_pem_bytes_read_bio_flags(unsigned char **pdata, long *plen, char **pnm, const char *name, BIO *bp,
                                  pem_password_cb *cb, void *u, unsigned flags);
