// Printing big numbers to a BIO.
#include "internal/bn.h"

#include <kovrel/bio.h>

namespace {

// One character per write: the text is handed over as it is produced, and
// a write that does not take exactly that character ends the printing.
int write_char(void *sink, char c) { return BIO_write(static_cast<BIO *>(sink), &c, 1) == 1 ? 1 : 0; }

}  // namespace

extern "C" int BN_print(BIO *bio, const BIGNUM *a) { return kvrl_bn_print_hex(a, write_char, bio); }
