// The processor capability word (KOVREL_PPC_* bits), probed once per
// opener at initialisation and read by every primitive that has a
// processor-specific form.
#pragma once

#include <cstdint>

// Bits of the capability word beside the KOVREL_PPC_* ones: the vector
// extensions of an x86-64 host that runs the library in place of the
// target (SSSE3's byte shuffle, PCLMULQDQ's carry-less product, the SHA
// extensions' SHA-1 and SHA-256 rounds).  They are never set on a
// PowerPC; the host build's forms for them are chosen like the AltiVec
// ones.
#define KVRL_CAP_HOST_SSSE3 0x100u
#define KVRL_CAP_HOST_PCLMUL 0x200u
#define KVRL_CAP_HOST_SHA 0x400u

extern "C" {
uint32_t kvrl_cpu_caps(void);
}

namespace kvrl {
// Sets the capability word from the processor information.
void cpu_probe() noexcept;
}  // namespace kvrl
