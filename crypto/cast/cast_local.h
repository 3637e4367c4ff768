// CAST-128's S-boxes (cast_s.cpp): kS[0..3] are S1-S4, kS[4..7] S5-S8.
#pragma once

#include <cstdint>

namespace kvrl::cast_tables {

extern const uint32_t kS[8][256];

}  // namespace kvrl::cast_tables
