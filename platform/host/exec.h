// Host stand-in for the system's exec: library records and interfaces,
// mutexes, memory and pools, the current task, processor information, and
// the 68k emulator's native-code test and call entry.
//
// Only the platform frame (platform/) includes this header; the rest of the
// library reaches the system through include/internal/platform.h.
#pragma once

#include <kovrel/platform.h>

#include <cstddef>
#include <cstdint>

// The system's record of a library.  A library base starts with it.
struct kvrl_library {
    uint8_t node_type;  // 9: library
    int8_t priority;
    const char *name;
    uint8_t flags;  // 8: delayed expunge
    uint16_t version;
    uint16_t revision;
    const char *id_string;
    uint32_t open_count;
    uint32_t data_size;  // bytes of the whole base record
    // What the system keeps of the library:
    kvrl_interface_data *main_interface;
    kvrl_interface_data *interfaces[4];
    unsigned interface_count;
    const void *m68k_table;     // the 68k jump table given at creation
    kvrl_library *next_loaded;  // system library list
    bool in_system_list;
};

namespace hostos {

// Library creation tags.
constexpr kvrl_tag kLibVectors = 0x80000001;  // library: 68k table; interface: vector table
constexpr kvrl_tag kLibInit = 0x80000003;
constexpr kvrl_tag kIfaceVersion = 0x80000005;
constexpr kvrl_tag kIfaceFlags = 0x80000006;
constexpr kvrl_tag kLibInterfaces = 0x80000009;  // library: interface list; interface: name
constexpr kvrl_tag kLibDataSize = 0x8000000A;
constexpr kvrl_tag kLibNoLegacy = 0x8000000C;

constexpr uint8_t kNodeLibrary = 9;
constexpr uint8_t kLibFlagDelayedExpunge = 8;

// The resident record through which the loader finds a library file.
struct [[gnu::packed]] Resident {
    uint16_t match_word;        // 0x4AFC
    const Resident *match_tag;  // the record's own address
    const void *end_skip;
    uint8_t flags;  // 0xA0: auto-initialise, native code
    uint8_t version;
    uint8_t type;  // 9: library
    int8_t priority;
    const char *name;
    const char *id_string;
    const kvrl_tag_item *init;  // creation tags
};

using LibInitFn = kvrl_library *(*)(kvrl_library *base, void *seglist, void *exec_iface);

// Library records.
kvrl_library *create_library(const kvrl_tag_item *tags, void *seglist);
void delete_library(kvrl_library *lib);
void remove_from_system_list(kvrl_library *lib);
kvrl_library *open_library(const char *name, uint32_t version);
void close_library(kvrl_library *lib);
// Expunge request from outside (what the system does under low memory).
void *expunge_library(kvrl_library *lib);
kvrl_interface_data *get_interface(kvrl_library *lib, const char *name, uint32_t version);
void drop_interface(kvrl_interface_data *iface);
void *exec_interface();  // what a library's init receives

// Tests may make a system library unavailable to exercise failure paths.
void set_library_available(const char *name, bool available);

// How often a system library is open and its main interface obtained, as
// the system counts them: what is opened must be closed again.
struct LibraryUse {
    uint32_t opens;
    uint32_t interfaces;
};
LibraryUse system_library_use(const char *name);

// Mutexes: a task that holds one may obtain it again.
struct Mutex;
Mutex *mutex_create();
void mutex_obtain(Mutex *m);
bool mutex_attempt(Mutex *m);
void mutex_release(Mutex *m);
void mutex_free(Mutex *m);

// Memory.
void *alloc_shared_clear(size_t size);
void free_shared(void *p);
struct Pool;
Pool *pool_create(size_t puddle, size_t threshold, const char *name);
void pool_delete(Pool *pool);  // frees every block still in the pool
void *pool_alloc(Pool *pool, size_t size);
void *pool_resize(Pool *pool, void *block, size_t size);
void pool_free(Pool *pool, void *block);
size_t pool_blocks(const Pool *pool);
size_t pool_block_header();  // the bytes before a block's data

// Tasks: on the host a task is a thread.
struct Task;
Task *find_task();
void suspend_task(Task *t);  // does not return to normal operation

// Processor information.
uint32_t cpu_family();       // 8: no classic floating-point unit
uint32_t cpu_vector_unit();  // 1: AltiVec
// The x86-64 host's vector extensions (kHostSsse3, kHostPclmul, kHostSha),
// for the host build's own forms; 0 on other processors and while a test
// describes a processor (set_cpu_info), which then has only what it
// describes.
inline constexpr uint32_t kHostSsse3 = 0x1;
inline constexpr uint32_t kHostPclmul = 0x2;
inline constexpr uint32_t kHostSha = 0x4;
uint32_t cpu_host_vector();
uint32_t exec_version();
uint32_t exec_revision();
namespace testing {
void set_cpu_info(uint32_t family, uint32_t vector_unit, uint32_t version, uint32_t revision);
void reset_cpu_info();
}  // namespace testing

}  // namespace hostos
