// The task table and the per-task set-up and clean-up calls.
#include "platform/frame.h"

#include "platform/host/utility.h"

#include <kovrel/vossik.h>

#include "internal/entry.h"
#include "internal/handout.h"
#include "internal/threads.h"
#include "internal/platform.h"
#include "internal/sockets.h"

#include <cstring>

// ---------------------------------------------------------------------------
// The table: open addressing with double hashing, keyed by task address.

namespace {

constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kDeleted = 1;

// Visits the probe sequence of a key: i0, i0 + d, ... modulo the size; a
// walk that comes back to its start begins again one index further on,
// until that start is i0 again.  fn returns true to stop.
template <class F>
bool probe(const task_table *t, uintptr_t key, F fn) {
    uint32_t s = t->size;
    uint32_t h = static_cast<uint32_t>(key >> 3);
    uint32_t i0 = h % s;
    uint32_t d = (h % (s - 2)) + 1;
    uint32_t start = i0;
    do {
        uint32_t i = start;
        do {
            if (fn(i)) {
                return true;
            }
            i = (i + d) % s;
        } while (i != start);
        start = (start + 1) % s;
    } while (start != i0);
    return false;
}

bool place(task_table *t, uintptr_t key, void *value) {
    return probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty || t->slots[i].key == kDeleted) {
            t->slots[i].key = key;
            t->slots[i].value = value;
            return true;
        }
        return false;
    });
}

// Moves every live entry into a new array of new_size slots.
bool rehash(task_table *t, uint32_t new_size) {
    auto *slots = static_cast<task_table_slot *>(t->alloc(sizeof(task_table_slot) * new_size));
    if (slots == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < new_size; ++i) {
        slots[i] = {kEmpty, nullptr};
    }
    task_table_slot *old = t->slots;
    uint32_t old_size = t->size;
    t->slots = slots;
    t->size = new_size;
    for (uint32_t i = old_size; i-- > 0;) {
        if (old[i].key != kEmpty && old[i].key != kDeleted) {
            place(t, old[i].key, old[i].value);
        }
    }
    t->release(old);
    return true;
}

void maybe_shrink(task_table *t) {
    if (t->walk_depth == 0 && 4 * t->count < t->size && t->size > 2 * t->initial_size) {
        rehash(t, (t->size + 1) / 2 - 1);
    }
}

// The record of a task for one opener: a task that uses several openers
// has one record in each, under the same key.
task_record *find_for_opener(task_table *t, uintptr_t key, uint32_t opener_number) {
    task_record *found = nullptr;
    probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty) {
            return true;
        }
        auto *rec = static_cast<task_record *>(t->slots[i].value);
        if (t->slots[i].key == key && rec->opener_number == opener_number) {
            found = rec;
            return true;
        }
        return false;
    });
    return found;
}

// The first record of a task, whichever opener it belongs to.
task_record *find_any(task_table *t, uintptr_t key) {
    task_record *found = nullptr;
    probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty) {
            return true;
        }
        if (t->slots[i].key == key) {
            found = static_cast<task_record *>(t->slots[i].value);
            return true;
        }
        return false;
    });
    return found;
}

void remove_value(task_table *t, uintptr_t key, void *value) {
    bool removed = probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty) {
            return true;
        }
        if (t->slots[i].key == key && t->slots[i].value == value) {
            t->slots[i].key = kDeleted;
            t->slots[i].value = nullptr;
            --t->count;
            return true;
        }
        return false;
    });
    if (removed) {
        maybe_shrink(t);
    }
}

}  // namespace

extern "C" {

task_table *task_table_create(uint32_t s0, task_table_alloc_fn alloc, task_table_free_fn release) {
    auto *t = static_cast<task_table *>(alloc(sizeof(task_table)));
    if (t == nullptr) {
        return nullptr;
    }
    t->slots = static_cast<task_table_slot *>(alloc(sizeof(task_table_slot) * s0));
    if (t->slots == nullptr) {
        release(t);
        return nullptr;
    }
    for (uint32_t i = 0; i < s0; ++i) {
        t->slots[i] = {kEmpty, nullptr};
    }
    t->initial_size = s0;
    t->size = s0;
    t->count = 0;
    t->walk_depth = 0;
    t->alloc = alloc;
    t->release = release;
    return t;
}

void task_table_destroy(task_table *t) {
    if (t != nullptr) {
        task_table_free_fn release = t->release;
        release(t->slots);
        release(t);
    }
}

int task_table_insert(task_table *t, uintptr_t key, void *value) {
    if (t->walk_depth != 0) {
        return 0;
    }
    if (2 * t->count > t->size && !rehash(t, 2 * t->size + 1)) {
        return 0;
    }
    if (!place(t, key, value)) {
        return 0;
    }
    ++t->count;
    return 1;
}

void *task_table_find(task_table *t, uintptr_t key) {
    void *found = nullptr;
    probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty) {
            return true;
        }
        if (t->slots[i].key == key) {
            found = t->slots[i].value;
            return true;
        }
        return false;
    });
    return found;
}

void task_table_remove(task_table *t, uintptr_t key) {
    bool removed = probe(t, key, [&](uint32_t i) {
        if (t->slots[i].key == kEmpty) {
            return true;
        }
        if (t->slots[i].key == key) {
            t->slots[i].key = kDeleted;
            t->slots[i].value = nullptr;
            --t->count;
            return true;
        }
        return false;
    });
    if (removed) {
        maybe_shrink(t);
    }
}

void task_table_for_each(task_table *t, task_table_walk_fn fn) {
    ++t->walk_depth;
    for (uint32_t i = t->size; i-- > 0;) {
        if (t->slots[i].key != kEmpty && t->slots[i].key != kDeleted) {
            fn(t->slots[i].key, t->slots[i].value);
        }
    }
    --t->walk_depth;
    maybe_shrink(t);
}

int task_table_setup(library_base *master) {
    master->tasks = task_table_create(7, hostos::alloc_shared_clear, hostos::free_shared);
    if (master->tasks == nullptr) {
        return 0;
    }
    master->task_table_mutex = hostos::mutex_create();
    if (master->task_table_mutex == nullptr) {
        task_table_destroy(master->tasks);
        master->tasks = nullptr;
        return 0;
    }
    master->last_opener_number = 0;
    return 1;
}

int task_table_teardown(library_base *master) {
    task_table_destroy(master->tasks);
    master->tasks = nullptr;
    hostos::mutex_free(master->task_table_mutex);
    master->task_table_mutex = nullptr;
    return 1;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Task records.

namespace {

library_base *master_base() { return kvrl::frame::globals().master; }

// The record of the calling task in the table, for the calling opener.
task_record *find_record() {
    library_base *m = master_base();
    library_base *self = kvrl::frame::globals().self;
    if (m == nullptr || m->tasks == nullptr || self == nullptr) {
        return nullptr;
    }
    hostos::mutex_obtain(m->task_table_mutex);
    task_record *rec = find_for_opener(m->tasks, reinterpret_cast<uintptr_t>(hostos::find_task()), self->opener_number);
    hostos::mutex_release(m->task_table_mutex);
    return rec;
}

void free_record(task_record *rec) {
    kvrl::sys::runtime_free(rec->env_buffer);
    kvrl::sys::runtime_free(rec);
}

}  // namespace

extern "C" {

// Every record of the closing opener goes; the walk allows removal of the
// entry it is given.
void drop_opener_task(uintptr_t key, void *value) {
    auto *rec = static_cast<task_record *>(value);
    library_base *self = kvrl::frame::globals().self;
    if (self != nullptr && rec->opener_number == self->opener_number) {
        library_base *m = master_base();
        // The walk holds the walk depth up: remove marks the slot without
        // shrinking, and the walk's own end applies the shrink test.
        remove_value(m->tasks, key, rec);
        free_record(rec);
    }
}

// Code outside every entry (an application calling an operation it took
// out of a record of the library) has no data base installed, so no opener
// to ask: the task's record is then looked up by the task alone, through the
// data of any open opener (the task table is the master's, shared by all).
task_record *current_task_record(void) {
    if (kvrl::data_base() != nullptr) {
        return find_record();
    }
    for (unsigned i = 0; i < kvrl::handout::kOpeners; ++i) {
        char *base = kvrl::handout::opener_base(i);
        if (base == nullptr) {
            continue;
        }
        kvrl::DataBaseScope scope(base);
        library_base *m = master_base();
        if (m == nullptr || m->tasks == nullptr) {
            return nullptr;
        }
        hostos::mutex_obtain(m->task_table_mutex);
        task_record *rec = find_any(m->tasks, reinterpret_cast<uintptr_t>(hostos::find_task()));
        hostos::mutex_release(m->task_table_mutex);
        return rec;
    }
    return nullptr;
}

int get_task_errno(void) {
    task_record *rec = find_record();
    return rec != nullptr ? *rec->errno_ptr : 0;
}

void set_task_errno(int value) {
    if (task_record *rec = find_record()) {
        *rec->errno_ptr = value;
    }
}

void *task_socket_interface(void) {
    task_record *rec = find_record();
    if (rec == nullptr) {
        return nullptr;
    }
    bridge_socket_setup(rec);
    return rec->socket_iface_location != nullptr ? *rec->socket_iface_location : nullptr;
}

kvrl_interface_data *task_interface(void) {
    task_record *rec = find_record();
    return rec != nullptr ? rec->iface : nullptr;
}

struct KovrelIFace *vossik_nop(struct KovrelIFace *self) {
    return self;
}

uint32_t vossik_init_task(struct KovrelIFace *self, const kvrl_tag_item *tags) {
    library_base *opener = kvrl::frame::globals().self;
    library_base *m = master_base();
    if (opener == nullptr || m == nullptr) {
        return 1;
    }
    void *task = hostos::find_task();
    // A task that sets up again without cleaning up gets a second record;
    // look-ups find the first until a clean-up removes it.
    hostos::mutex_obtain(m->task_table_mutex);
    auto *rec = static_cast<task_record *>(kvrl::sys::runtime_malloc(sizeof(task_record)));
    if (rec == nullptr) {
        hostos::mutex_release(m->task_table_mutex);
        return 1;
    }
    std::memset(rec, 0, sizeof *rec);
    rec->task = task;
    rec->timer_signal = -1;
    rec->errno_ptr = &rec->own_errno;
    rec->opener_number = opener->opener_number;
    if (!task_table_insert(m->tasks, reinterpret_cast<uintptr_t>(task), rec)) {
        kvrl::sys::runtime_free(rec);
        hostos::mutex_release(m->task_table_mutex);
        return 1;
    }
    hostos::mutex_release(m->task_table_mutex);

    rec->socket_base = reinterpret_cast<kvrl_library *>(hostos::get_tag_data(VOSSIK_TAG_SOCKET_BASE, 0, tags));
    if (const kvrl_tag_item *t = hostos::find_tag(tags, VOSSIK_TAG_TIMER_PORT)) {
        rec->timer_port = reinterpret_cast<hostos::MsgPort *>(t->data);
        rec->flags |= kTaskCallerPort;
    }
    rec->timer_signal =
        static_cast<int32_t>(hostos::get_tag_data(VOSSIK_TAG_TIMER_SIGNAL, static_cast<kvrl_tag_data>(-1), tags));
    void *iface = reinterpret_cast<void *>(hostos::get_tag_data(VOSSIK_TAG_SOCKET_IFACE, 0, tags));
    void **location = reinterpret_cast<void **>(hostos::get_tag_data(VOSSIK_TAG_SOCKET_IFACE_PTR, 0, tags));
    rec->opener_base = opener;
    rec->iface = reinterpret_cast<kvrl_interface_data *>(self);
    if (location != nullptr) {
        rec->socket_base = nullptr;
        rec->socket_iface = nullptr;
        rec->socket_iface_location = location;
    } else if (iface != nullptr) {
        rec->socket_base = nullptr;
        rec->socket_iface = iface;
        rec->socket_iface_location = &rec->socket_iface;
    } else {
        rec->socket_iface_location = &rec->socket_iface;
    }
    if (rec->socket_base != nullptr) {
        *rec->socket_iface_location = hostos::get_interface(rec->socket_base, "main", 1);
        if (*rec->socket_iface_location == nullptr) {
            // The record stays: the task's clean-up (or its opener's last
            // close) removes it.  No output tag is written.
            return 1;
        }
    }
    if (auto *out = reinterpret_cast<void **>(hostos::get_tag_data(VOSSIK_TAG_GET_INTERFACE, 0, tags))) {
        *out = self;
    }
    if (auto *p = reinterpret_cast<int32_t *>(hostos::get_tag_data(VOSSIK_TAG_ERRNO_PTR, 0, tags))) {
        rec->errno_ptr = p;
    }
    if (auto *out = reinterpret_cast<void **>(hostos::get_tag_data(VOSSIK_TAG_GET_LIBRARY_BASE, 0, tags))) {
        *out = opener;
    }
    if (auto *out = reinterpret_cast<void **>(hostos::get_tag_data(VOSSIK_TAG_GET_EXTENSION_BASE, 0, tags))) {
        *out = opener->extension_base;
    }
    bridge_socket_setup(rec);
    return 0;
}

uint32_t vossik_cleanup_task(struct KovrelIFace *, const kvrl_tag_item *) {
    task_record *rec = find_record();
    if (rec == nullptr) {
        return 0;
    }
    kvrl_thread_stop_all();
    free_task_timers(rec);
    if (rec->socket_base != nullptr && rec->socket_iface_location != nullptr &&
        *rec->socket_iface_location != nullptr) {
        hostos::drop_interface(static_cast<kvrl_interface_data *>(*rec->socket_iface_location));
        *rec->socket_iface_location = nullptr;
    }
    library_base *m = master_base();
    hostos::mutex_obtain(m->task_table_mutex);
    remove_value(m->tasks, reinterpret_cast<uintptr_t>(rec->task), rec);
    hostos::mutex_release(m->task_table_mutex);
    free_record(rec);
    return 0;
}

// Runs once per task: the socket library learns where the task's error
// number lives and which signal breaks a wait.
void bridge_socket_setup(task_record *rec) {
    if (rec->flags & kTaskSocketSetUp) {
        return;
    }
    rec->flags |= kTaskSocketSetUp;
    auto *s =
        static_cast<kvrl_socket_iface *>(rec->socket_iface_location != nullptr ? *rec->socket_iface_location : nullptr);
    if (s != nullptr) {
        const kvrl_tag_item tags[] = {
            {kvrl::sock::kTagErrnoLongPtr, reinterpret_cast<kvrl_tag_data>(rec->errno_ptr)},
            {kvrl::sock::kTagBreakMask, kvrl::sock::kBreakCtrlC},
            {KVRL_TAG_END, 0},
        };
        s->socket_base_tag_list(s, tags);
    }
}

}  // extern "C"
