// AES over the generic engine: the record of the ECB, CBC, OFB, CFB and
// CTR ciphers.
#pragma once

#include "ciphercommon.h"

#include "internal/aes.h"

struct PROV_AES_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) AES_KEY ks;
};
