// Blowfish's initial tables (bf_pi.cpp, generated).
#pragma once

#include <cstdint>

namespace kvrl::bf_tables {

extern const uint32_t kInitP[18];
extern const uint32_t kInitS[4][256];

}  // namespace kvrl::bf_tables
