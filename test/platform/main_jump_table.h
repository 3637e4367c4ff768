// The 68k jump table of the library's main interface, as a 68k program
// reaches it.
#pragma once

#include "platform/frame.h"

#include <kovrel/interface.h>

#include <cstddef>
#include <initializer_list>

namespace kvrl_test {

// The slot of a member of the main interface record.
#define KVRL_TEST_SLOT_OF(member) ((offsetof(KovrelIFace, member) - offsetof(KovrelIFace, vossik_nop)) / sizeof(void *))

// The 68k entry of a main slot: the four library vectors come first, and the
// six variable-argument slots have none.
inline const kvrl_m68k_trap *jump_entry(size_t slot) {
    size_t skipped = 0;
    for (size_t v : {2, 4, 284, 464, 3934, 4230}) {
        skipped += v < slot ? 1 : 0;
    }
    return kvrl_m68k_vectors[4 + slot - skipped];
}

}  // namespace kvrl_test
