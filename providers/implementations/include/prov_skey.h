// The provider key data of an opaque symmetric key, as the providers'
// ciphers and KDFs read it: the raw key bytes first, then what only the
// symmetric key management knows (skeymgmt_generic.cpp).
#pragma once

#include <cstddef>

struct PROV_SKEY {
    unsigned char *data;
    size_t length;
};
