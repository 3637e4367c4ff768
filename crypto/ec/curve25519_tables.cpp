// The constants and base-point tables of Curve25519, read-only data made by
// tools/gen_curve_tables.py (see its header); the test
// curve_tables_generated checks the file against the generator.
#include "internal/curve25519.h"

// The file is written in the 25.5-bit field form, whatever form the build
// computes in (internal/curve25519.h).
namespace kvrl::curve25519::radix25 {

#include "curve25519_tables.inc"

}  // namespace kvrl::curve25519::radix25
