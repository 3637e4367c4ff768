// The opener indexes behind the handed-out entries (platform/handout.h),
// and the call behind their trap records.
#include "platform/handout.h"

#include "platform/frame.h"

#include "platform/host/emul68k.h"

#include <atomic>

namespace kvrl::handout {

namespace {

// Gives atomic access to a plain pointer in the shared table, because opener_base reads entries
// without holding the mutex.
std::atomic_ref<char *> slot(char **bases, unsigned i) { return std::atomic_ref<char *>(bases[i]); }

}  // namespace

bool create_table() noexcept {
    frame_shared &sh = frame::loaded_shared();
    // The memory must come zeroed, since a null entry is what marks an index as free.
    sh.handout_bases = static_cast<char **>(hostos::alloc_shared_clear(kOpeners * sizeof(char *)));
    return sh.handout_bases != nullptr;
}

void destroy_table() noexcept {
    frame_shared &sh = frame::loaded_shared();
    if (sh.handout_bases != nullptr) {
        hostos::free_shared(sh.handout_bases);
        // With the pointer cleared, a repeated call does nothing and opener_base answers null.
        sh.handout_bases = nullptr;
    }
}

char *opener_base(unsigned i) noexcept {
    char **bases = frame::loaded_shared().handout_bases;
    // The range test comes first, so an index from outside never reads past the table. The acquire
    // load pairs with the release store in take_index.
    return i < kOpeners && bases != nullptr ? slot(bases, i).load(std::memory_order_acquire) : nullptr;
}

unsigned calling_index() noexcept {
    const uint32_t s = frame::globals().handout_slot;
    // The slot is stored one higher than the index: 3 means index 2. With 0 the result is
    // kOpeners, which opener_base rejects.
    return s != 0 ? s - 1 : kOpeners;
}

bool take_index() noexcept {
    frame_globals &g = frame::globals();
    char **bases = frame::loaded_shared().handout_bases;
    g.handout_slot = 0;
    if (bases == nullptr) {
        return false;
    }
    // Finding a free entry and claiming it must be one step, or two openers could take the same
    // index. Writers all hold this mutex, so the relaxed load below is enough.
    hostos::mutex_obtain(g.master->task_table_mutex);
    for (unsigned i = 0; i < kOpeners; ++i) {
        if (slot(bases, i).load(std::memory_order_relaxed) == nullptr) {
            slot(bases, i).store(data_base(), std::memory_order_release);
            g.handout_slot = i + 1;
            break;
        }
    }
    hostos::mutex_release(g.master->task_table_mutex);
    return g.handout_slot != 0;
}

void give_back_index() noexcept {
    frame_globals &g = frame::globals();
    // Covers a failed take_index as well as a second call.
    if (g.handout_slot == 0) {
        return;
    }
    hostos::mutex_obtain(g.master->task_table_mutex);
    slot(frame::loaded_shared().handout_bases, g.handout_slot - 1).store(nullptr, std::memory_order_release);
    hostos::mutex_release(g.master->task_table_mutex);
    g.handout_slot = 0;
}

kvrl_m68k_reg run_m68k_form(kvrl_m68k_reg *regs, kvrl_m68k_reg (*form)(kvrl_m68k_reg *)) noexcept {
    // D1 carries the opener index; if it is out of range or no longer taken, the form is not run
    // and the result is 0.
    char *base = opener_base(regs[m68k::kD1]);
    if (base == nullptr) {
        return 0;
    }
    DataBaseScope scope(base);
    return form(regs);
}

uint32_t m68k_stack_word(const kvrl_m68k_reg *regs, unsigned i) noexcept {
    // The first 4 skips the return address on top of the 68k stack, so word 0 is at A7+4 and word
    // 2 at A7+12.
    return hostos::m68k_read32(regs[m68k::kA7] + 4 + 4 * i);
}

}  // namespace kvrl::handout
