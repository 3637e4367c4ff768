// The per-thread error queue: a ring of 16 slots of which at most 15 hold
// records; a further raise drops the oldest.
#include <kovrel/err.h>

#include "internal/threads.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/strings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
constexpr int kSlots = 16;
constexpr size_t kFormatBlock = 1024;
constexpr size_t kAppendBlock = 81;
}  // namespace

struct kvrl_err_queue_st {
    int record_flags[kSlots];
    int mark_count[kSlots];
    uint32_t packed_code[kSlots];
    char *data_text[kSlots];
    size_t data_capacity[kSlots];
    int data_flags[kSlots];
    char *source_file[kSlots];
    int source_line[kSlots];
    char *function_name[kSlots];
    int newest;
    int before_oldest;
};

namespace {

using Q = kvrl_err_queue_st;

void *const kSentinel = reinterpret_cast<void *>(-1);

int prev(int i) { return i == 0 ? kSlots - 1 : i - 1; }
int next(int i) { return (i + 1) % kSlots; }
bool empty(const Q *q) { return q->newest == q->before_oldest; }

char *copy_text(const char *s) {
    if (s == nullptr || *s == '\0') {
        return nullptr;
    }
    // No source location: a failed copy inside a raise must not raise.
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n, nullptr, 0));
    if (p != nullptr) {
        std::memcpy(p, s, n);
    }
    return p;
}

void free_location(Q *q, int i) {
    CRYPTO_mem_release(q->source_file[i], nullptr, 0);
    q->source_file[i] = nullptr;
    CRYPTO_mem_release(q->function_name[i], nullptr, 0);
    q->function_name[i] = nullptr;
}

// Emptying keeps an owned data block for reuse; freeing gives it back.
void empty_data(Q *q, int i) {
    if ((q->data_flags[i] & ERR_DATA_OWNED) && q->data_text[i] != nullptr) {
        q->data_text[i][0] = '\0';
        q->data_flags[i] = ERR_DATA_OWNED;
    } else {
        q->data_text[i] = nullptr;
        q->data_capacity[i] = 0;
        q->data_flags[i] = 0;
    }
}

void free_data(Q *q, int i) {
    if (q->data_flags[i] & ERR_DATA_OWNED) {
        CRYPTO_mem_release(q->data_text[i], nullptr, 0);
    }
    q->data_text[i] = nullptr;
    q->data_capacity[i] = 0;
    q->data_flags[i] = 0;
}

void empty_slot(Q *q, int i) {
    empty_data(q, i);
    q->mark_count[i] = 0;
    q->record_flags[i] = 0;
    q->packed_code[i] = 0;
    q->source_line[i] = -1;
    free_location(q, i);
}

void free_slot(Q *q, int i) {
    free_data(q, i);
    q->mark_count[i] = 0;
    q->record_flags[i] = 0;
    q->packed_code[i] = 0;
    q->source_line[i] = -1;
    free_location(q, i);
}

void free_all_slots(Q *q) {
    for (int i = 0; i < kSlots; ++i) {
        free_slot(q, i);
    }
}

uint32_t pack(int lib, int reason) {
    if (lib == ERR_LIB_SYS) {
        return static_cast<uint32_t>(reason) | ERR_SYSTEM_FLAG;
    }
    return ERR_PACK(lib, reason);
}

void begin(Q *q) {
    q->newest = next(q->newest);
    if (q->newest == q->before_oldest) {
        q->before_oldest = next(q->before_oldest);
    }
    empty_slot(q, q->newest);
}

// Stores a block as the newest record's data, freeing an owned one.
void set_data(Q *q, int i, char *block, size_t capacity, int flags) {
    free_data(q, i);
    q->data_text[i] = block;
    q->data_capacity[i] = capacity;
    q->data_flags[i] = flags;
}

}  // namespace

extern "C" {

kvrl_err_queue_st *kvrl_err_get_queue(int keep_errno) {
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
    Q *q = static_cast<Q *>(v);
    free_all_slots(q);
    CRYPTO_mem_release(q, nullptr, 0);
}

void ERR_begin_record(void) {
    if (Q *q = kvrl_err_get_queue(1)) {
        begin(q);
    }
}

void ERR_record_location(const char *file, int line, const char *func) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return;
    }
    int i = q->newest;
    free_location(q, i);
    q->source_file[i] = copy_text(file);
    q->source_line[i] = line;
    q->function_name[i] = copy_text(func);
}

void ERR_record_reason_va(int lib, int reason, const char *fmt, va_list args) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return;
    }
    int i = q->newest;
    char *block = nullptr;
    size_t cap = 0;
    int flags = 0;
    if (fmt != nullptr) {
        // Take the slot's block (owned blocks only) and make it big enough.
        if (q->data_flags[i] & ERR_DATA_OWNED) {
            block = q->data_text[i];
            cap = q->data_capacity[i];
            q->data_text[i] = nullptr;
            q->data_capacity[i] = 0;
            q->data_flags[i] = 0;
        }
        if (cap < kFormatBlock) {
            auto *b = static_cast<char *>(CRYPTO_mem_resize(block, kFormatBlock, nullptr, 0));
            if (b != nullptr) {
                block = b;
                cap = kFormatBlock;
            }
        }
        if (block != nullptr) {
            va_list ap;
            va_copy(ap, args);
            int n = std::vsnprintf(block, cap, fmt, ap);
            va_end(ap);
            size_t len;
            if (n < 0) {
                len = 0;
            } else if (static_cast<size_t>(n) >= cap) {
                // Longer than the block: keep what fits rather than nothing.
                len = cap - 1;
            } else {
                len = static_cast<size_t>(n);
            }
            block[len] = '\0';
            auto *b = static_cast<char *>(CRYPTO_mem_resize(block, len + 1, nullptr, 0));
            if (b != nullptr) {
                block = b;
                cap = len + 1;
            }
            flags = ERR_DATA_OWNED | ERR_DATA_TEXT;
        }
    }
    empty_data(q, i);
    q->packed_code[i] = pack(lib, reason);
    if (fmt != nullptr) {
        set_data(q, i, block, cap, flags);
    }
}

void ERR_record_reason(int lib, int reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ERR_record_reason_va(lib, reason, fmt, ap);
    va_end(ap);
}

}  // extern "C"

namespace {

// Appends num texts, each taken by next(), to the newest record's data.
template <class Next>
void append_texts(int num, Next next) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return;
    }
    int i = q->newest;
    char *block;
    size_t cap;
    if ((q->data_flags[i] & (ERR_DATA_OWNED | ERR_DATA_TEXT)) == (ERR_DATA_OWNED | ERR_DATA_TEXT) &&
        q->data_text[i] != nullptr) {
        block = q->data_text[i];
        cap = q->data_capacity[i];
        q->data_text[i] = nullptr;
        q->data_capacity[i] = 0;
        q->data_flags[i] = 0;
    } else {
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
    empty_data(q, q->newest);
    set_data(q, q->newest, block, cap, ERR_DATA_OWNED | ERR_DATA_TEXT);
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
    size_t len = std::strlen(data);
    set_data(q, q->newest, data, len + 1, flags);
}

uint32_t kvrl_err_get_values(int mode, const char **file, int *line, const char **func, const char **data, int *flags) {
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return 0;
    }
    for (;;) {
        if (empty(q)) {
            return 0;
        }
        if (q->record_flags[q->newest] & ERR_RECORD_CLEAR) {
            empty_slot(q, q->newest);
            q->newest = prev(q->newest);
            continue;
        }
        int oldest = next(q->before_oldest);
        if (q->record_flags[oldest] & ERR_RECORD_CLEAR) {
            q->before_oldest = oldest;
            empty_slot(q, oldest);
            continue;
        }
        break;
    }
    int i = mode == 2 ? q->newest : next(q->before_oldest);
    uint32_t code = q->packed_code[i];
    if (mode == 0) {
        q->before_oldest = i;
        q->packed_code[i] = 0;
    }
    if (file != nullptr) {
        *file = q->source_file[i] != nullptr ? q->source_file[i] : "";
    }
    if (line != nullptr) {
        *line = q->source_line[i];
    }
    if (func != nullptr) {
        *func = q->function_name[i] != nullptr ? q->function_name[i] : "";
    }
    if (flags != nullptr) {
        *flags = q->data_flags[i];
    }
    if (data != nullptr) {
        if (q->data_text[i] != nullptr) {
            *data = q->data_text[i];
        } else {
            *data = "";
            if (flags != nullptr) {
                *flags = 0;
            }
        }
    } else if (mode == 0) {
        empty_data(q, i);
    }
    return code;
}

uint32_t ERR_take_oldest_code(void) { return kvrl_err_get_values(0, nullptr, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_take_oldest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return kvrl_err_get_values(0, file, line, func, data, flags);
}
uint32_t ERR_peek_oldest_code(void) { return kvrl_err_get_values(1, nullptr, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_peek_oldest_location(const char **file, int *line) {
    return kvrl_err_get_values(1, file, line, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_oldest_func(const char **func) {
    return kvrl_err_get_values(1, nullptr, nullptr, func, nullptr, nullptr);
}
uint32_t ERR_peek_oldest_with_data(const char **data, int *flags) {
    return kvrl_err_get_values(1, nullptr, nullptr, nullptr, data, flags);
}
uint32_t ERR_peek_oldest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return kvrl_err_get_values(1, file, line, func, data, flags);
}
uint32_t ERR_peek_newest_code(void) { return kvrl_err_get_values(2, nullptr, nullptr, nullptr, nullptr, nullptr); }
uint32_t ERR_peek_newest_location(const char **file, int *line) {
    return kvrl_err_get_values(2, file, line, nullptr, nullptr, nullptr);
}
uint32_t ERR_peek_newest_func(const char **func) {
    return kvrl_err_get_values(2, nullptr, nullptr, func, nullptr, nullptr);
}
uint32_t ERR_peek_newest_with_data(const char **data, int *flags) {
    return kvrl_err_get_values(2, nullptr, nullptr, nullptr, data, flags);
}
uint32_t ERR_peek_newest_full(const char **file, int *line, const char **func, const char **data, int *flags) {
    return kvrl_err_get_values(2, file, line, func, data, flags);
}

void ERR_clear_all(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    for (int i = 0; i < kSlots; ++i) {
        empty_slot(q, i);
    }
    q->newest = q->before_oldest = 0;
}

int ERR_place_mark(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr || empty(q)) {
        return 0;
    }
    ++q->mark_count[q->newest];
    return 1;
}

int ERR_unwind_to_mark(void) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return 0;
    }
    while (!empty(q)) {
        if (q->mark_count[q->newest] != 0) {
            --q->mark_count[q->newest];
            return 1;
        }
        empty_slot(q, q->newest);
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
    for (int i = q->newest; i != q->before_oldest && q->mark_count[i] == 0; i = prev(i)) {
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
        if (q->mark_count[i] != 0) {
            --q->mark_count[i];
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
    empty_slot(q, q->newest);
    q->newest = prev(q->newest);
    return 1;
}

void ERR_flag_newest_cleared(int clear) {
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    // All ones when clear is non-zero, without branching on it.
    unsigned c = static_cast<unsigned>(clear);
    unsigned nonzero = ((c | (0u - c)) >> (sizeof(unsigned) * 8 - 1)) & 1u;
    unsigned mask = 0u - nonzero;
    q->record_flags[q->newest] |= static_cast<int>(ERR_RECORD_CLEAR & mask);
}

ERR_QUEUE *ERR_queue_create(void) { return static_cast<ERR_QUEUE *>(KVRL_ZALLOC(sizeof(ERR_QUEUE))); }

void ERR_queue_destroy(ERR_QUEUE *queue) {
    if (queue == nullptr) {
        return;
    }
    free_all_slots(queue);
    KVRL_FREE(queue);
}

void ERR_queue_save(ERR_QUEUE *dst) {
    if (dst == nullptr) {
        return;
    }
    free_all_slots(dst);
    Q *q = kvrl_err_get_queue(1);
    if (q == nullptr) {
        return;
    }
    std::memcpy(dst, q, sizeof(Q));
    std::memset(q, 0, sizeof(Q));
}

void ERR_queue_save_to_mark(ERR_QUEUE *dst) {
    if (dst == nullptr) {
        return;
    }
    Q *q = kvrl_err_get_queue(1);
    auto clear_dst = [dst] {
        free_all_slots(dst);
        dst->newest = dst->before_oldest = 0;
    };
    if (q == nullptr || empty(q) || q->mark_count[q->newest] != 0) {
        clear_dst();
        return;
    }
    int start = q->newest;
    int n = 0;
    while (prev(start) != q->before_oldest && q->mark_count[prev(start)] == 0) {
        start = prev(start);
        ++n;
    }
    for (int k = 0; k <= n; ++k) {
        int s = (start + k) % kSlots;
        free_slot(dst, k);
        dst->record_flags[k] = q->record_flags[s];
        dst->mark_count[k] = 0;
        dst->packed_code[k] = q->packed_code[s];
        dst->data_text[k] = q->data_text[s];
        dst->data_capacity[k] = q->data_capacity[s];
        dst->data_flags[k] = q->data_flags[s];
        dst->source_file[k] = q->source_file[s];
        dst->source_line[k] = q->source_line[s];
        dst->function_name[k] = q->function_name[s];
        q->record_flags[s] = q->mark_count[s] = 0;
        q->packed_code[s] = 0;
        q->data_text[s] = nullptr;
        q->data_capacity[s] = 0;
        q->data_flags[s] = 0;
        q->source_file[s] = q->function_name[s] = nullptr;
        q->source_line[s] = 0;
    }
    q->newest = prev(start);
    dst->before_oldest = kSlots - 1;
    dst->newest = n;
    for (int k = n + 1; k < kSlots; ++k) {
        free_slot(dst, k);
    }
}

void ERR_queue_replay(ERR_QUEUE *saved) {
    if (saved == nullptr || empty(saved)) {
        return;
    }
    Q *q = kvrl_err_get_queue(0);
    if (q == nullptr) {
        return;
    }
    for (int s = next(saved->before_oldest);; s = next(s)) {
        if (!(saved->record_flags[s] & ERR_RECORD_CLEAR)) {
            begin(q);
            int i = q->newest;
            q->record_flags[i] = saved->record_flags[s];
            q->packed_code[i] = saved->packed_code[s];
            q->source_file[i] = copy_text(saved->source_file[s]);
            q->function_name[i] = copy_text(saved->function_name[s]);
            q->source_line[i] = saved->source_line[s];
            if (saved->data_text[s] != nullptr && saved->data_capacity[s] != 0) {
                auto *b = static_cast<char *>(CRYPTO_mem_alloc(saved->data_capacity[s], nullptr, 0));
                if (b != nullptr) {
                    std::memcpy(b, saved->data_text[s], saved->data_capacity[s]);
                    set_data(q, i, b, saved->data_capacity[s], saved->data_flags[s] | ERR_DATA_OWNED);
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
