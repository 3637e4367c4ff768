// AES, vector-permutation family: the AltiVec form (placeholder until the
// vector routines land in this file).
#include "internal/aes.h"
