// The scalar constants and base-point tables of Curve448, read-only data
// made by tools/gen_curve_tables.py (see its header); the test
// curve_tables_generated checks the file against the generator.
#include "internal/curve448.h"

namespace kvrl::curve448 {

#include "curve448_tables.inc"

}  // namespace kvrl::curve448
