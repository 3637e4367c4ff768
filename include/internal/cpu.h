// The processor capability word (KOVREL_PPC_* bits), probed once per
// opener at initialisation and read by every primitive that has a
// processor-specific form.
#pragma once

#include <cstdint>

extern "C" {
uint32_t kvrl_cpu_caps(void);
}

namespace kvrl {
// Sets the capability word from the processor information.
void cpu_probe() noexcept;
}  // namespace kvrl
