// Printing big numbers to a BIO.
#include "internal/bn.h"

#include <kovrel/bio.h>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// One character per write: the text is handed over as it is produced, and
// a write that does not take exactly that character ends the printing.
bool write_char(BIO *bio, char c) { return BIO_write(bio, &c, 1) == 1; }

}  // namespace

extern "C" int BN_print(BIO *bio, const BIGNUM *a) {
    if (a->neg && !write_char(bio, '-')) {
        return 0;
    }
    if (BN_is_zero(a) && !write_char(bio, '0')) {
        return 0;
    }
    // Leading zero digits are skipped one by one.
    bool started = false;
    for (int i = a->top - 1; i >= 0; --i) {
        for (int j = BN_BITS2 - 4; j >= 0; j -= 4) {
            unsigned v = static_cast<unsigned>((a->d[i] >> j) & 0x0F);
            if (started || v != 0) {
                if (!write_char(bio, kHex[v])) {
                    return 0;
                }
                started = true;
            }
        }
    }
    return 1;
}
