// The scalar constants and base-point tables of Curve448, read-only data
// made by tools/gen_curve_tables.py (see its header); the test
// curve_tables_generated checks the file against the generator.
#include "internal/curve448.h"

namespace kvrl::curve448 {

#include "curve448_tables.inc"

KVRL_OPENER_DATA kvrl::OpenerVar<const pt448_comb_table *> g_comb_table{&kCombTable};
KVRL_OPENER_DATA kvrl::OpenerVar<const pt448_niels *> g_wnaf_table{kWnafTable};

}  // namespace kvrl::curve448
