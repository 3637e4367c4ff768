// The opener indexes behind the entries that the library hands out
// (internal/handout.h describes the entries and the conversions at the
// slots).
//
// Every opener takes one of kOpeners indexes when it opens and gives it
// back when it closes; the master keeps the table of the indexes' data
// bases in shared memory, reachable from the data segment as loaded.
#pragma once

#include "internal/handout.h"

namespace kvrl::handout {

// The master's table of indexes, made at its initialisation and freed at
// its expunge.
[[nodiscard]] bool create_table() noexcept;
void destroy_table() noexcept;
// An opener's index: taken at its set-up (false when none is free), given
// back at its clean-up, under the master's task-table mutex.
bool take_index() noexcept;
void give_back_index() noexcept;

}  // namespace kvrl::handout
