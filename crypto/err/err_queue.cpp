// The per-thread error queue: a ring of 16 slots of which at most 15 hold
// records; a further raise drops the oldest.
#include <kovrel/err.h>

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/platform.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr int kSlots = 16;
constexpr size_t kFormatBlock = 1024;
constexpr size_t kAppendBlock = 81;

// A copy of a file or function name that the record owns, or null for an
// empty one.  No source location: a failed copy inside a raise must not
// raise.
char *copy_text(const char *s) {
    if (s == nullptr || *s == '\0') {
        return nullptr;
    }
    const size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n, nullptr, 0));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

}  // namespace

// The ring: sixteen record slots held as parallel arrays, then the two
// indexes.  The live records are before_oldest + 1 .. newest (mod 16), so
// at most 15 of the 16 slots hold records; empty when the two meet.  A
// zeroed queue is a valid empty one; a cleared slot has line -1.
struct kvrl_err_queue_st {
    int record_flags[kSlots];  // ERR_RECORD_CLEAR
    int mark_count[kSlots];
    uint32_t packed_code[kSlots];
    char *data_text[kSlots];  // freed or reused only with ERR_DATA_OWNED
    uint32_t data_capacity[kSlots];
    int data_flags[kSlots];
    char *source_file[kSlots];  // the queue's own copies
    int source_line[kSlots];
    char *function_name[kSlots];
    int newest;
    int before_oldest;
};

namespace {

// One slot of a queue, seen through its fields in the parallel arrays.
struct Record {
    int &flags;
    int &marks;
    uint32_t &code;
    char *&data;
    uint32_t &data_cap;
    int &data_flags;
    char *&file;
    int &line;
    char *&func;

    Record(kvrl_err_queue_st *q, int i)
        : flags(q->record_flags[i]),
          marks(q->mark_count[i]),
          code(q->packed_code[i]),
          data(q->data_text[i]),
          data_cap(q->data_capacity[i]),
          data_flags(q->data_flags[i]),
          file(q->source_file[i]),
          line(q->source_line[i]),
          func(q->function_name[i]) {}

    // Empties the slot.  With keep_block an owned data block stays, its
    // text emptied, for the next raise in this slot; without it the block
    // is freed.
    void clear(bool keep_block) {
        clear_data(keep_block);
        marks = 0;
        flags = 0;
        code = 0;
        set_location(nullptr, -1, nullptr);
    }
    void clear_data(bool keep_block) {
        if ((data_flags & ERR_DATA_OWNED) != 0 && data != nullptr) {
            if (keep_block) {
                data[0] = '\0';
                data_flags = ERR_DATA_OWNED;
                return;
            }
            CRYPTO_mem_release(data, nullptr, 0);
        }
        data = nullptr;
        data_cap = 0;
        data_flags = 0;
    }
    // Stores a block as the data, freeing an owned one held before.
    void set_data(char *block, size_t cap, int dflags) {
        clear_data(false);
        data = block;
        data_cap = static_cast<uint32_t>(cap);
        data_flags = dflags;
    }
    // Hands an owned data block over, detached from the slot; null when
    // there is none (a text the slot does not own stays).
    char *take_owned_block(size_t *cap) {
        if ((data_flags & ERR_DATA_OWNED) == 0) {
            *cap = 0;
            return nullptr;
        }
        char *b = std::exchange(data, nullptr);
        *cap = std::exchange(data_cap, 0u);
        data_flags = 0;
        return b;
    }
    void set_location(const char *f, int l, const char *fn) {
        CRYPTO_mem_release(file, nullptr, 0);
        CRYPTO_mem_release(func, nullptr, 0);
        file = copy_text(f);
        line = l;
        func = copy_text(fn);
    }
    // Moves every field of another slot here (this slot's own strings must
    // be freed first) and zeroes the other slot.
    void take_from(Record &o) {
        flags = std::exchange(o.flags, 0);
        marks = std::exchange(o.marks, 0);
        code = std::exchange(o.code, 0u);
        data = std::exchange(o.data, nullptr);
        data_cap = std::exchange(o.data_cap, 0u);
        data_flags = std::exchange(o.data_flags, 0);
        file = std::exchange(o.file, nullptr);
        line = std::exchange(o.line, 0);
        func = std::exchange(o.func, nullptr);
    }
};

}  // namespace

namespace {

using Q = kvrl_err_queue_st;

void *const kSentinel = reinterpret_cast<void *>(-1);

int prev(int i) { return i == 0 ? kSlots - 1 : i - 1; }
int next(int i) { return (i + 1) % kSlots; }
bool empty(const Q *q) { return q->newest == q->before_oldest; }

void free_all_slots(Q *q) {
    for (int i = 0; i < kSlots; ++i) {
        Record(q, i).clear(false);
    }
}

uint32_t pack(int lib, int reason) {
    if (lib == ERR_LIB_SYS) {
        return static_cast<uint32_t>(reason) | ERR_SYSTEM_FLAG;
    }
    return ERR_PACK(lib, reason);
}

// Starts a new record in the newest slot, dropping the oldest when full.
Record begin(Q *q) {
    q->newest = next(q->newest);
    if (q->newest == q->before_oldest) {
        q->before_oldest = next(q->before_oldest);
    }
    Record r(q, q->newest);
    r.clear(true);
    return r;
}

// The code and the formatted data of the newest record.  The text goes into
// the slot's own block (made at least kFormatBlock bytes), which then
// shrinks to the text.
void set_reason(Record r, int lib, int reason, const char *fmt, va_list args) {
    char *block = nullptr;
    size_t cap = 0;
    int dflags = 0;
    if (fmt != nullptr) {
        block = r.take_owned_block(&cap);
        if (cap < kFormatBlock) {
            if (auto *b = static_cast<char *>(CRYPTO_mem_resize(block, kFormatBlock, nullptr, 0))) {
                block = b;
                cap = kFormatBlock;
            }
        }
        if (block != nullptr) {
            va_list ap;
            va_copy(ap, args);
            const int n = std::vsnprintf(block, cap, fmt, ap);
            va_end(ap);
            // A text that did not fit is dropped whole, not cut.
            const size_t len = n < 0 || static_cast<size_t>(n) >= cap ? 0 : static_cast<size_t>(n);
            block[len] = '\0';
            if (auto *b = static_cast<char *>(CRYPTO_mem_resize(block, len + 1, nullptr, 0))) {
                block = b;
                cap = len + 1;
            }
            dflags = ERR_DATA_OWNED | ERR_DATA_TEXT;
        }
    }
    r.clear_data(true);
    r.code = pack(lib, reason);
    if (fmt != nullptr) {
        r.set_data(block, cap, dflags);
    }
}

}  // namespace

extern "C" {

kvrl_err_queue_st *kvrl_err_get_queue(int keep_errno) {
    // A task's queue, once made, is all the look-up needs: whether the
    // library is set up or stopped, that queue is the answer (and a parked
    // one none), and nothing on the way sets the task's error number, so
    // it is neither saved nor restored.  Every raise, mark and read comes
    // here; the error number alone costs two task-table look-ups under
    // its lock.
    if (void *v = kvrl_thread_slot_get(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX)) {
        return v == kSentinel ? nullptr : static_cast<Q *>(v);
    }
    int saved = keep_errno ? get_task_errno() : 0;
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        // A stopped library makes no new queues, but a task's existing
        // queue still takes records, so that the refusal itself is seen.
        void *v = kvrl_thread_slot_get(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX);
        if (v == kSentinel || v == nullptr) {
            return nullptr;
        }
        if (keep_errno) {
            set_task_errno(saved);
        }
        return static_cast<Q *>(v);
    }
    void *v = kvrl_thread_slot_get(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX);
    if (v == kSentinel) {
        return nullptr;
    }
    Q *q = static_cast<Q *>(v);
    if (q == nullptr) {
        if (!kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, kSentinel)) {
            return nullptr;
        }
        q = static_cast<Q *>(CRYPTO_mem_alloc_zero(sizeof(Q), nullptr, 0));
        if (q == nullptr) {
            kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, nullptr);
            return nullptr;
        }
        if (!kvrl_thread_add_stop_handler(nullptr, nullptr, kvrl_err_delete_thread_queue) ||
            !kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, q)) {
            CRYPTO_mem_release(q, nullptr, 0);
            kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, nullptr);
            return nullptr;
        }
        KOVREL_init_crypto(KOVREL_INITOPT_ERROR_STRINGS, nullptr);
    }
    if (keep_errno) {
        set_task_errno(saved);
    }
    return q;
}

void kvrl_err_delete_thread_queue(void *) {
    void *v = kvrl_thread_slot_get(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX);
    if (v == nullptr || v == kSentinel) {
        return;
    }
    kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, nullptr);
    kvrl_err_free_queue(v);
}

void kvrl_err_free_queue(void *slot_value) {
    if (slot_value == nullptr || slot_value == kSentinel) {
        return;
    }
    Q *q = static_cast<Q *>(slot_value);
    free_all_slots(q);
    CRYPTO_mem_release(q, nullptr, 0);
}

void ERR_begin_record(void) {
    if (Q *q = kvrl_err_get_queue(1)) {
        begin(q);
    }
}

void ERR_record_location(const char *file, int line, const char *func) {
    if (Q *q = kvrl_err_get_queue(1)) {
        Record(q, q->newest).set_location(file, line, func);
    }
}

void ERR_record_reason_va(int lib, int reason, const char *fmt, va_list args) {
    if (Q *q = kvrl_err_get_queue(1)) {
        set_reason(Record(q, q->newest), lib, reason, fmt, args);
    }
}

void ERR_record_reason(int lib, int reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ERR_record_reason_va(lib, reason, fmt, ap);
    va_end(ap);
}

}  // extern "C"

// The library's own raise: the same three steps as an application's.
void kvrl_err_raise(int lib, int reason, const char *file, int line, const char *func, const char *fmt, ...) {
    ERR_begin_record();
    ERR_record_location(file, line, func);
    va_list ap;
    va_start(ap, fmt);
    ERR_record_reason_va(lib, reason, fmt, ap);
    va_end(ap);
}

namespace {

// Appends num texts, each taken by next(), to the newest record's data.
template <class Next>
void append_texts(int num, Next next) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return;
    }
    Record r(q, q->newest);
    char *block = nullptr;
    size_t cap = 0;
    if ((r.data_flags & (ERR_DATA_OWNED | ERR_DATA_TEXT)) == (ERR_DATA_OWNED | ERR_DATA_TEXT) && r.data != nullptr) {
        block = r.take_owned_block(&cap);
    } else {
        // A text the record does not own is replaced, not continued.
        block = static_cast<char *>(CRYPTO_mem_alloc(kAppendBlock, nullptr, 0));
        if (block == nullptr) {
            return;
        }
        block[0] = '\0';
        cap = kAppendBlock;
    }
    size_t len = std::strlen(block);
    for (int k = 0; k < num; ++k) {
        const char *a = next();
        if (a == nullptr) {
            a = "<NULL>";
        }
        len += std::strlen(a);
        if (len >= cap) {
            auto *b = static_cast<char *>(CRYPTO_mem_resize(block, len + 20, nullptr, 0));
            if (b == nullptr) {
                CRYPTO_mem_release(block, nullptr, 0);
                return;
            }
            block = b;
            cap = len + 20;
        }
        KOVREL_str_append_bounded(block, a, cap);
    }
    q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        CRYPTO_mem_release(block, nullptr, 0);
        return;
    }
    Record(q, q->newest).set_data(block, cap, ERR_DATA_OWNED | ERR_DATA_TEXT);
}

// Which record a read looks at, and whether it takes it.
enum class Pick { take_oldest, peek_oldest, peek_newest };

// The worker of every get and peek: the code of the chosen record (0 when
// the queue holds none) and each output asked for.  Records flagged to be
// dropped are dropped from either end first.
uint32_t get_values(Pick pick, const char **file, int *line, const char **func, const char **data, int *flags) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return 0;
    }
    for (;;) {
        if (empty(q)) {
            return 0;
        }
        if (Record(q, q->newest).flags & ERR_RECORD_CLEAR) {
            Record(q, q->newest).clear(true);
            q->newest = prev(q->newest);
            continue;
        }
        const int oldest = next(q->before_oldest);
        if (Record(q, oldest).flags & ERR_RECORD_CLEAR) {
            q->before_oldest = oldest;
            Record(q, oldest).clear(true);
            continue;
        }
        break;
    }
    const int i = pick == Pick::peek_newest ? q->newest : next(q->before_oldest);
    Record r(q, i);
    const uint32_t code = r.code;
    if (pick == Pick::take_oldest) {
        q->before_oldest = i;
        r.code = 0;
    }
    if (file != nullptr) {
        *file = r.file != nullptr ? r.file : "";
    }
    if (line != nullptr) {
        *line = r.line;
    }
    if (func != nullptr) {
        *func = r.func != nullptr ? r.func : "";
    }
    if (flags != nullptr) {
        *flags = r.data_flags;
    }
    if (data != nullptr) {
        if (r.data != nullptr) {
            *data = r.data;
        } else {
            *data = "";
            if (flags != nullptr) {
                *flags = 0;
            }
        }
    } else if (pick == Pick::take_oldest) {
        // Without a data output nothing can still point at the text.
        r.clear_data(true);
    }
    if (pick == Pick::take_oldest) {
    }
    return code;
}

}  // namespace

extern "C" {

void ERR_append_data_va(int num, va_list args) {
    va_list ap;
    va_copy(ap, args);
    append_texts(num, [&ap] { return va_arg(ap, const char *); });
    va_end(ap);
}

void kvrl_err_append_data_array(int num, const char *const *texts) {
    int k = 0;
    append_texts(num, [&] { return texts[k++]; });
}

void ERR_append_data(int num, ...) {
    va_list ap;
    va_start(ap, num);
    ERR_append_data_va(num, ap);
    va_end(ap);
}

void ERR_attach_data(char *data, int flags) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr || data == nullptr) {
        return;
    }
    Record(q, q->newest).set_data(data, std::strlen(data) + 1, flags);
}

uint32_t ERR_take_oldest_code(void) {
    return get_values(Pick::take_oldest, nullptr, nullptr, nullptr, nullptr, nullptr);
}
uint32_t ERR_take_oldest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return get_values(Pick::take_oldest, file, line, func, data, flags);
}
uint32_t ERR_peek_oldest_code(void) {
    return get_values(Pick::peek_oldest, nullptr, nullptr, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_oldest_location(const char **file, int *line) {
    return get_values(Pick::peek_oldest, file, line, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_oldest_func(const char **func) {
    return get_values(Pick::peek_oldest, nullptr, nullptr, func, nullptr, nullptr);
}
uint32_t ERR_peek_oldest_with_data(const char **data, int *flags) {
    return get_values(Pick::peek_oldest, nullptr, nullptr, nullptr, data, flags);
}
uint32_t ERR_peek_oldest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return get_values(Pick::peek_oldest, file, line, func, data, flags);
}
uint32_t ERR_peek_newest_code(void) {
    return get_values(Pick::peek_newest, nullptr, nullptr, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_newest_location(const char **file, int *line) {
    return get_values(Pick::peek_newest, file, line, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_newest_func(const char **func) {
    return get_values(Pick::peek_newest, nullptr, nullptr, func, nullptr, nullptr);
}
uint32_t ERR_peek_newest_with_data(const char **data, int *flags) {
    return get_values(Pick::peek_newest, nullptr, nullptr, nullptr, data, flags);
}
uint32_t ERR_peek_newest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return get_values(Pick::peek_newest, file, line, func, data, flags);
}

void ERR_clear_all(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        Record(q, i).clear(true);
    }
    q->newest = q->before_oldest = 0;
}

int ERR_place_mark(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr || empty(q)) {
        return 0;
    }
    ++Record(q, q->newest).marks;
    return 1;
}

int ERR_unwind_to_mark(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return 0;
    }
    while (!empty(q)) {
        Record r(q, q->newest);
        if (r.marks != 0) {
            --r.marks;
            return 1;
        }
        r.clear(true);
        q->newest = prev(q->newest);
    }
    return 0;
}

int ERR_count_since_mark(void) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return 0;
    }
    int n = 0;
    for (int i = q->newest; i != q->before_oldest && Record(q, i).marks == 0; i = prev(i)) {
        ++n;
    }
    return n;
}

int ERR_drop_last_mark(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return 0;
    }
    for (int i = q->newest; i != q->before_oldest; i = prev(i)) {
        if (Record(q, i).marks != 0) {
            --Record(q, i).marks;
            return 1;
        }
    }
    return 0;
}

int ERR_drop_newest(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr || empty(q)) {
        return 0;
    }
    Record(q, q->newest).clear(true);
    q->newest = prev(q->newest);
    return 1;
}

ERR_QUEUE *ERR_queue_create(void) { return static_cast<ERR_QUEUE *>(KVRL_ZALLOC(sizeof(ERR_QUEUE))); }

void ERR_queue_destroy(ERR_QUEUE *queue) {
    if (queue == nullptr) {
        return;
    }
    free_all_slots(queue);
    KVRL_FREE(queue);
}

// The thread's whole queue moves into the saved one, strings and all.
void ERR_queue_save(ERR_QUEUE *dst) {
    if (dst == nullptr) {
        return;
    }
    free_all_slots(dst);
    if (Q *q = kvrl_err_get_queue(1)) {
        *dst = std::exchange(*q, Q{});
    }
}

// The records after the newest mark move, oldest first, into slots 0.. of
// the saved queue, which the thread's queue then no longer holds.
void ERR_queue_save_to_mark(ERR_QUEUE *dst) {
    if (dst == nullptr) {
        return;
    }
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr || empty(q) || Record(q, q->newest).marks != 0) {
        free_all_slots(dst);
        dst->newest = dst->before_oldest = 0;
        return;
    }
    int start = q->newest;
    int n = 0;
    while (prev(start) != q->before_oldest && Record(q, prev(start)).marks == 0) {
        start = prev(start);
        ++n;
    }
    for (int k = 0; k <= n; ++k) {
        Record to(dst, k), from(q, (start + k) % kSlots);
        to.clear(false);
        to.take_from(from);
        to.marks = 0;
    }
    q->newest = prev(start);
    dst->before_oldest = kSlots - 1;
    dst->newest = n;
    for (int k = n + 1; k < kSlots; ++k) {
        Record(dst, k).clear(false);
    }
}

// Each live record of a saved queue, oldest first, raised again with fresh
// copies of its strings; the saved queue stays as it is.
void ERR_queue_replay(ERR_QUEUE *saved) {
    if (saved == nullptr || empty(saved)) {
        return;
    }
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    for (int s = next(saved->before_oldest);; s = next(s)) {
        const Record from(saved, s);
        if (!(from.flags & ERR_RECORD_CLEAR)) {
            Record r = begin(q);
            r.flags = from.flags;
            r.code = from.code;
            r.set_location(from.file, from.line, from.func);
            if (from.data != nullptr && from.data_cap != 0) {
                if (auto *b = static_cast<char *>(CRYPTO_mem_alloc(from.data_cap, nullptr, 0))) {
                    std::memcpy(b, from.data, from.data_cap);
                    r.set_data(b, from.data_cap, from.data_flags | ERR_DATA_OWNED);
                }
            }
        }
        if (s == saved->newest) {
            break;
        }
    }
}

int kvrl_err_shelve_queue(void **parked) {
    int saved = get_task_errno();
    if (!KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        return 0;
    }
    *parked = kvrl_thread_slot_get(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX);
    if (!kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, kSentinel)) {
        return 0;
    }
    set_task_errno(saved);
    return 1;
}

void kvrl_err_unshelve_queue(void *parked) {
    if (parked != kSentinel) {
        kvrl_thread_slot_set(KVRL_SLOT_ERR_QUEUE, KVRL_NO_LIB_CTX, parked);
    }
}

}  // extern "C"

void ERR_flag_newest_cleared(int clear) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    // A raise that is withdrawn and one that stands take the same path: the
    // mask decides, not a branch on clear.
    const auto withdrawn = kvrl::ct::Mask<unsigned>::is_nonzero(static_cast<unsigned>(clear));
    Record(q, q->newest).flags |= static_cast<int>(withdrawn.if_set(ERR_RECORD_CLEAR));
}
