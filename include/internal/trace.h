// Trace internals: the clean-up step and the printable form of data.
#pragma once

#include <cstddef>

extern "C" {
void kvrl_trace_cleanup(void);

// The form in which data that is not text is traced: a new block of the
// data with every control character other than line feed shown as a space,
// ended by a line feed (one is added when the data has none at its end).
// *out_len gets the length; null when the block cannot be had.
char *kvrl_trace_printable(const unsigned char *data, size_t len, size_t *out_len);
}
