// Growable byte buffers: what the library's own users of BUF_MEM share
// beyond the public calls.
#pragma once

#include <kovrel/buffer.h>

// Releases b's block as BUF_MEM_release does (secure memory wiped back to
// its heap, any other block wiped and freed) and leaves b empty; b itself
// is not freed, for a record that lives inside another object.
void kvrl_buf_mem_release_data(BUF_MEM *b) noexcept;

// Makes room for at least cap bytes in b without changing its length or
// filling the new room: for a writer that fills the room itself at once.
// The old block is wiped as BUF_MEM_grow_clean wipes it.  False (with the
// reason raised) leaves b as it was.
[[nodiscard]] bool kvrl_buf_mem_reserve_clean(BUF_MEM *b, size_t cap) noexcept;
