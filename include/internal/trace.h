// Trace internals: the clean-up step.
#pragma once

#include <cstddef>

extern "C" {
void kvrl_trace_cleanup(void);
}
