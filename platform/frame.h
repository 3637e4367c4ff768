// The library frame's own records: the library base, the task record and
// the task table.  Internal to platform/.
#pragma once

#include "platform/host/exec.h"
#include "platform/host/loader.h"
#include "platform/host/timer.h"

#include <kovrel/interface.h>

#include "internal/m68k.h"
#include "internal/opener_data.h"

#include <cstdint>

struct task_table;

// A library base: the master (made by the loader) or an opener's.
struct library_base {
    kvrl_library lib;                 // the system's header
    library_base *master;             // master: itself; opener: the master
    void *elf_interface;              // master: elf.library's main interface
    hostos::ElfHandle *elf_handle;    // master: the private ELF handle
    void *data_copy;                  // opener: its copy of the data segment
    void *segment_list;               // master: from the loader
    hostos::Mutex *base_mutex;        // master: serialises Open; opener: around the close hook
    kvrl_library *extension_base;     // opener: its extension library
    uint32_t opener_number;           // opener: 1, 2, ...
    hostos::Mutex *task_table_mutex;  // master: guards the task table and the counter
    task_table *tasks;                // master
    uint32_t last_opener_number;      // master
};

// Globals of the frame in every opener's copy.
struct frame_globals {
    library_base *master;
    library_base *self;
    kvrl_library *intuition_base;
    kvrl_interface_data *intuition_iface;
    uint32_t handout_slot;  // 1 + the opener's index of handed-out entries; 0: none
};
// Globals written once into the data segment as loaded, before any copy.
struct frame_shared {
    void *exec_iface;
    kvrl_library *dos_base;
    kvrl_interface_data *dos_iface;
    kvrl_library *utility_base;
    kvrl_interface_data *utility_iface;
    char **handout_bases;  // the data base of each opener index (platform/handout.h), shared memory
};

extern "C" {
kvrl_library *lib_init(kvrl_library *base, void *seglist, void *exec_iface);
kvrl_library *lib_open(kvrl_interface_data *mgr, uint32_t version);
void *lib_close(kvrl_interface_data *mgr);
void *lib_manager_expunge(kvrl_interface_data *mgr);
void *lib_expunge(library_base *master);
uint32_t lib_manager_obtain(kvrl_interface_data *mgr);
uint32_t lib_manager_release(kvrl_interface_data *mgr);
uint32_t lib_main_obtain(kvrl_interface_data *self);
uint32_t lib_main_release(kvrl_interface_data *self);
kvrl_library *create_extension_library(library_base *opener);
int opener_init(struct KovrelIFace *main, library_base *opener);
void opener_cleanup(struct KovrelIFace *main, library_base *opener);
void set_environment_base(const kvrl_interface_data *iface);
int kvrl_library_program_entry(void);

// The exported vectors (generated from the interface description).
extern void *const kvrl_main_vectors[];
extern const kvrl_m68k_trap kvrl_m68k_traps[];
extern const kvrl_m68k_trap *const kvrl_m68k_vectors[];

kvrl_m68k_reg kvrl_m68k_open(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_close(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_expunge(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_null(kvrl_m68k_reg *r);

// 68k entries of the list-object slots (platform/m68k_lists.cpp).
kvrl_m68k_reg kvrl_m68k_BIO_printf_va(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_ERR_record_reason_va(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_ERR_append_data_va(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_EVP_PKEY_Q_vkeygen(kvrl_m68k_reg *r);

// 68k entries of the slots whose 68k callers get another record
// (platform/ui_entries.cpp).
kvrl_m68k_reg kvrl_m68k_UI_get_default_method(kvrl_m68k_reg *r);
kvrl_m68k_reg kvrl_m68k_UI_get_builtin_method(kvrl_m68k_reg *r);

// Per-opener runtime (memory pool, runtime mutex, time-zone offset).
int runtime_setup(void);
void runtime_cleanup(void);
int32_t runtime_utc_offset_minutes(void);
}

namespace kvrl::frame {
frame_globals &globals();
frame_shared &shared();
// The shared globals as loaded, reachable without a data base.
frame_shared &loaded_shared();
}  // namespace kvrl::frame

// The per-task record.
struct task_record {
    library_base *opener_base;
    void *task;
    uint32_t flags;  // 1: socket set-up done; 2: the timer port is the caller's
    int32_t own_errno;
    int32_t *errno_ptr;
    char *env_buffer;
    kvrl_library *socket_base;
    hostos::MsgPort *timer_port;
    hostos::TimeRequest *timer_request;
    uint32_t opener_number;
    kvrl_interface_data *iface;
    void *socket_iface;
    void **socket_iface_location;
    void *timer_iface;
    hostos::TimeRequest *entropy_request;
    int32_t timer_signal;
};
constexpr uint32_t kTaskSocketSetUp = 1;
constexpr uint32_t kTaskCallerPort = 2;

// The master's hash table of task records, keyed by task address.
using task_table_alloc_fn = void *(*)(size_t);
using task_table_free_fn = void (*)(void *);
using task_table_walk_fn = void (*)(uintptr_t key, void *value);
struct task_table_slot {
    uintptr_t key;  // 0: empty; 1: deleted
    void *value;
};
struct task_table {
    uint32_t initial_size;
    uint32_t size;
    uint32_t count;
    uint32_t walk_depth;
    task_table_alloc_fn alloc;
    task_table_free_fn release;
    task_table_slot *slots;
};

extern "C" {
task_table *task_table_create(uint32_t s0, task_table_alloc_fn alloc, task_table_free_fn release);
void task_table_destroy(task_table *t);
int task_table_insert(task_table *t, uintptr_t key, void *value);
void *task_table_find(task_table *t, uintptr_t key);
void task_table_remove(task_table *t, uintptr_t key);
void task_table_for_each(task_table *t, task_table_walk_fn fn);
int task_table_setup(library_base *master);
int task_table_teardown(library_base *master);
void drop_opener_task(uintptr_t key, void *record);

hostos::TimeRequest *open_task_timer(task_record *rec);
hostos::TimeRequest *open_task_timer_second(task_record *rec);
void free_task_timers(task_record *rec);
void bridge_socket_setup(task_record *rec);
}
