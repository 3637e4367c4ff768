// The constants and base-point tables of Curve25519, read-only data made by
// tools/gen_curve_tables.py (see its header); the test
// curve_tables_generated checks the file against the generator.
#include "internal/curve25519.h"

namespace kvrl::curve25519 {

#include "curve25519_tables.inc"

}  // namespace kvrl::curve25519
