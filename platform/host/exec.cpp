// Host stand-in for exec.  Its state is the operating system's, not the
// library's: it lives in this file and is shared by every opener, as the
// real system's is.
#include "platform/host/exec.h"

#include "platform/host/loader.h"
#include "platform/host/socket.h"
#include "platform/host/utility.h"

#include <pthread.h>
#include <sys/auxv.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace hostos {
namespace {

// One instance of this record serves the whole process. The lock guards the library list, the
// unavailable names and the counts of the built-in libraries. The processor fields are read
// without it.
struct System {
    // Recursive because open_library runs a library's init and its Open vector while holding it,
    // and close_library and expunge_library do the same with Close and Expunge. That code can call
    // back into these functions on the same thread, where a plain mutex would deadlock.
    std::recursive_mutex lock;
    // Head of a list linked through next_loaded, newest library first. It holds only libraries
    // created from a resident record; the built-in ones live in static records inside
    // system_library.
    kvrl_library *loaded = nullptr;
    std::vector<std::string> unavailable;
    bool cpu_override = false;
    uint32_t family = 0, vector_unit = 0, version = 0, revision = 0;
};

// A function-local static is constructed at the first call, under the language's own guard, so the
// state is ready even for a caller that runs during static initialisation.
System &sys() {
    static System s;  // the operating system's own state
    return s;
}

// Callers cast the result to a pointer or a number, so a default of 0 reads as a null pointer
// where a tag is absent.
kvrl_tag_data tag_value(const kvrl_tag_item *list, kvrl_tag tag, kvrl_tag_data def) {
    return get_tag_data(tag, def, list);
}

// Allocates one block that holds the interface header with a private copy of the vector table
// directly behind it. Vector k is therefore found at the header's end plus k pointers, which is
// the arithmetic that manager_vectors, get_interface and drop_interface rely on. The block is
// released by delete_library.
kvrl_interface_data *make_interface(kvrl_library *lib, const kvrl_tag_item *tags) {
    auto *const *vectors = reinterpret_cast<void *const *>(tag_value(tags, kLibVectors, 0));
    size_t n = 0;
    if (vectors != nullptr) {
        // The table ends at an entry of all one bits, not at a null one, so a null vector in the
        // middle is counted and copied like the others. The terminator itself is not copied: a
        // table of seven vectors and the end mark gives n = 7.
        while (vectors[n] != reinterpret_cast<void *>(-1)) {
            ++n;
        }
    }
    size_t bytes = sizeof(kvrl_interface_data) + n * sizeof(void *);
    auto *iface = static_cast<kvrl_interface_data *>(std::calloc(1, bytes));
    if (iface == nullptr) {
        return nullptr;
    }
    iface->lib_base = lib;
    iface->version = static_cast<uint32_t>(tag_value(tags, kIfaceVersion, 1));
    iface->flags = static_cast<uint32_t>(tag_value(tags, kIfaceFlags, 0));
    // Within an interface's own tag list this tag carries the name, while in the library's list it
    // carries the array of interface tag lists.
    iface->name = reinterpret_cast<const char *>(tag_value(tags, kLibInterfaces, 0));
    // Without vectors the source pointer may be null, which memcpy does not allow even for zero
    // bytes.
    if (n > 0) {
        std::memcpy(reinterpret_cast<char *>(iface) + sizeof(kvrl_interface_data), vectors, n * sizeof(void *));
    }
    return iface;
}

using ManagerFn = void *(*)(kvrl_interface_data *, ...);

// Entries of the manager interface "__library": Obtain, Release, -, -, Open, Close, Expunge.
void **manager_vectors(kvrl_library *lib) {
    for (unsigned i = 0; i < lib->interface_count; ++i) {
        if (std::strcmp(lib->interfaces[i]->name, "__library") == 0) {
            return reinterpret_cast<void **>(reinterpret_cast<char *>(lib->interfaces[i]) +
                                             sizeof(kvrl_interface_data));
        }
    }
    return nullptr;
}

// Finds the same interface as manager_vectors but returns its header, since each vector takes the
// interface it belongs to as its first argument. Callers look up the vectors first and stop on
// null, so the header is found whenever this is called.
kvrl_interface_data *manager(kvrl_library *lib) {
    for (unsigned i = 0; i < lib->interface_count; ++i) {
        if (std::strcmp(lib->interfaces[i]->name, "__library") == 0) {
            return lib->interfaces[i];
        }
    }
    return nullptr;
}

// Built-in system libraries: records without vectors of their own; the
// frame calls their services directly.
struct SystemLibrary {
    const char *name;
    uint16_t version;
};
constexpr SystemLibrary kSystemLibraries[] = {
    {"dos.library", 54},       {"utility.library", 54}, {"elf.library", 53},
    {"intuition.library", 54}, {"locale.library", 53},  {"timezone.library", 53},
    {"requester.class", 53},   {"timer.device", 53},    {"bsdsocket.library", 4},
};

// Returns the static record of a built-in library, filling it at its first use, or null when the
// name is unknown or the version too low. Asking for version 5 of "bsdsocket.library", listed as
// 4, gives null. Callers hold the system lock, which makes the first filling happen once. The open
// count is left to open_library.
kvrl_library *system_library(const char *name, uint32_t version) {
    for (const auto &s : kSystemLibraries) {
        if (std::strcmp(s.name, name) == 0) {
            if (s.version < version) {
                return nullptr;
            }
            constexpr size_t n = sizeof kSystemLibraries / sizeof kSystemLibraries[0];
            static kvrl_library records[n];
            static kvrl_interface_data mains[n];
            // The position in the table also selects the record and its interface: "elf.library"
            // is the third entry, so it uses records[2] and mains[2].
            size_t i = static_cast<size_t>(&s - kSystemLibraries);
            kvrl_library &r = records[i];
            // Static storage starts zeroed, so a null name marks a record that has not been filled
            // yet.
            if (r.name != nullptr) {
                // Filled by the first opener (under the system lock); tasks
                // that opened it before read it without the lock, so it is
                // never written again.
                return &r;
            }
            r.node_type = kNodeLibrary;
            r.name = s.name;
            r.version = s.version;
            mains[i].lib_base = &r;
            mains[i].name = "main";
            mains[i].version = 1;
            r.main_interface = &mains[i];
            if (std::strcmp(s.name, "bsdsocket.library") == 0) {
                // The socket library has a real interface: its calls.
                kvrl_socket_iface *sock = socket_interface();
                // The interface must point back to its record, because drop_interface goes through
                // lib_base to decide whether it belongs to a built-in library.
                sock->Data.lib_base = &r;
                r.main_interface = &sock->Data;
            }
            return &r;
        }
    }
    return nullptr;
}

bool is_system_record(const kvrl_library *lib) {
    for (const auto &s : kSystemLibraries) {
        // Compares addresses, not text: system_library stores the table's own name pointer in the
        // record, so a record is recognised by carrying that very pointer.
        if (lib->name == s.name) {
            return true;
        }
    }
    return false;
}

}  // namespace

void *exec_interface() {
    static int token;  // the system's exec interface stands in as an address
    return &token;
}

// Builds a library base with its interfaces from the creation tags, then hands it to the library's
// init, whose result becomes the result here. The base is not put on the system list; open_library
// does that once creation has succeeded.
kvrl_library *create_library(const kvrl_tag_item *tags, void *seglist) {
    size_t size = tag_value(tags, kLibDataSize, sizeof(kvrl_library));
    // The base always begins with the system's record, so a smaller requested size is raised to
    // it. A larger one leaves zeroed room behind the record for the library's own fields.
    if (size < sizeof(kvrl_library)) {
        size = sizeof(kvrl_library);
    }
    auto *lib = static_cast<kvrl_library *>(std::calloc(1, size));
    if (lib == nullptr) {
        return nullptr;
    }
    lib->data_size = static_cast<uint32_t>(size);
    lib->m68k_table = reinterpret_cast<const void *>(tag_value(tags, kLibVectors, 0));
    auto *const *lists = reinterpret_cast<const kvrl_tag_item *const *>(tag_value(tags, kLibInterfaces, 0));
    // The array of tag lists ends at a null pointer, and at most four are used because the record
    // has four interface slots.
    for (size_t i = 0; lists != nullptr && lists[i] != nullptr && i < 4; ++i) {
        kvrl_interface_data *iface = make_interface(lib, lists[i]);
        if (iface == nullptr) {
            // The count rises only after an interface is stored, so the base can be deleted at any
            // stage: if the third interface fails, exactly the two finished ones are freed with
            // it.
            delete_library(lib);
            return nullptr;
        }
        lib->interfaces[lib->interface_count++] = iface;
        if (iface->name != nullptr && std::strcmp(iface->name, "main") == 0) {
            lib->main_interface = iface;
        }
    }
    auto init = reinterpret_cast<LibInitFn>(tag_value(tags, kLibInit, 0));
    if (init != nullptr) {
        // init deletes the base itself when it fails.
        return init(lib, seglist, exec_interface());
    }
    return lib;
}

// Frees the interfaces and then the base that lists them. It does not unlink, so a library still
// on the system list has to go through remove_from_system_list first, or the list would keep a
// dangling pointer.
void delete_library(kvrl_library *lib) {
    if (lib == nullptr) {
        return;
    }
    for (unsigned i = 0; i < lib->interface_count; ++i) {
        std::free(lib->interfaces[i]);
    }
    std::free(lib);
}

void remove_from_system_list(kvrl_library *lib) {
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    // Walks the links themselves instead of the records, so removing the head needs no special
    // case: p then points at sys().loaded and is overwritten like any other link. A library that
    // is not on the list leaves it unchanged.
    for (kvrl_library **p = &sys().loaded; *p != nullptr; p = &(*p)->next_loaded) {
        if (*p == lib) {
            *p = lib->next_loaded;
            lib->in_system_list = false;
            return;
        }
    }
}

void set_library_available(const char *name, bool available) {
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    auto &u = sys().unavailable;
    // Any earlier entry is dropped first, so a name is held at most once however often it is made
    // unavailable, and a single later call with true brings it back.
    for (auto it = u.begin(); it != u.end(); ++it) {
        if (*it == name) {
            u.erase(it);
            break;
        }
    }
    if (!available) {
        u.emplace_back(name);
    }
}

// Looks first at the names made unavailable, then at the built-in libraries, then at those already
// loaded, and only then for a resident record to create one from. For a library that is not built
// in, the library's own Open vector has the last word, and its result is passed on as it is, so it
// can be null or a base other than the one on the list.
kvrl_library *open_library(const char *name, uint32_t version) {
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    // Comes before the other lookups, so an unavailable name is refused even if that library is
    // already open.
    for (const auto &u : sys().unavailable) {
        if (u == name) {
            return nullptr;
        }
    }
    if (kvrl_library *s = system_library(name, version)) {
        ++s->open_count;
        return s;
    }
    kvrl_library *master = nullptr;
    for (kvrl_library *l = sys().loaded; l != nullptr; l = l->next_loaded) {
        if (std::strcmp(l->name, name) == 0) {
            master = l;
            break;
        }
    }
    if (master == nullptr) {
        const Resident *res = find_resident(name);
        // The version in the resident record is compared before anything is created, so a request
        // that is too high leaves no library behind.
        if (res == nullptr || res->version < version) {
            return nullptr;
        }
        void *seglist = loader_segment_list(res);
        master = create_library(res->init, seglist);
        if (master == nullptr) {
            // No base took over the segment list, so it is given back here.
            loader_unload(seglist);
            return nullptr;
        }
        // Only a fully created library is linked, so a search never finds one whose init failed.
        master->next_loaded = sys().loaded;
        master->in_system_list = true;
        sys().loaded = master;
    }
    // Needed for a library found on the list: it may have been loaded for an earlier, lower
    // request.
    if (master->version < version) {
        return nullptr;
    }
    void **mv = manager_vectors(master);
    if (mv == nullptr) {
        return nullptr;
    }
    auto open = reinterpret_cast<kvrl_library *(*)(kvrl_interface_data *, uint32_t)>(mv[4]);
    return open(manager(master), version);
}

// Counts a built-in library down, stopping at zero, and leaves any other to its Close vector. A
// segment list returned by Close asks for the unload; null means that nothing is to be unloaded
// now. The base is not touched after Close has run.
void close_library(kvrl_library *lib) {
    if (lib == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    if (is_system_record(lib)) {
        if (lib->open_count > 0) {
            --lib->open_count;
        }
        return;
    }
    void **mv = manager_vectors(lib);
    if (mv == nullptr) {
        return;
    }
    auto close = reinterpret_cast<void *(*)(kvrl_interface_data *)>(mv[5]);
    if (void *seglist = close(manager(lib))) {
        loader_unload(seglist);
    }
}

void *expunge_library(kvrl_library *lib) {
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    void **mv = manager_vectors(lib);
    if (mv == nullptr) {
        return nullptr;
    }
    auto expunge = reinterpret_cast<void *(*)(kvrl_interface_data *)>(mv[6]);
    // Expunge decides for itself: null means that the library stays, and a segment list means that
    // it can be unloaded.
    void *seglist = expunge(manager(lib));
    if (seglist != nullptr) {
        loader_unload(seglist);
    }
    return seglist;
}

// For a built-in library the reference is counted here directly; for any other the interface's
// Obtain vector is called. Each interface obtained needs one drop_interface, which splits the two
// cases in the same way.
kvrl_interface_data *get_interface(kvrl_library *lib, const char *name, uint32_t version) {
    if (lib == nullptr) {
        return nullptr;
    }
    if (is_system_record(lib)) {
        if (std::strcmp(name, "main") != 0) {
            return nullptr;
        }
        std::lock_guard<std::recursive_mutex> g(sys().lock);
        ++lib->main_interface->ref_count;
        return lib->main_interface;
    }
    for (unsigned i = 0; i < lib->interface_count; ++i) {
        kvrl_interface_data *iface = lib->interfaces[i];
        if (iface->name != nullptr && std::strcmp(iface->name, name) == 0 && iface->version >= version) {
            auto obtain = reinterpret_cast<uint32_t (*)(kvrl_interface_data *)>(
                reinterpret_cast<void **>(reinterpret_cast<char *>(iface) + sizeof(kvrl_interface_data))[0]);
            // A null vector is allowed here: the interface is then handed out without being
            // counted.
            if (obtain != nullptr) {
                obtain(iface);
            }
            return iface;
        }
    }
    return nullptr;
}

void drop_interface(kvrl_interface_data *iface) {
    if (iface == nullptr) {
        return;
    }
    // The interface's back pointer selects the path, so lib_base must still be a live record when
    // an interface is dropped. Drop interfaces before closing their library.
    if (is_system_record(iface->lib_base)) {
        std::lock_guard<std::recursive_mutex> g(sys().lock);
        if (iface->ref_count > 0) {
            --iface->ref_count;
        }
        return;
    }
    auto release = reinterpret_cast<uint32_t (*)(kvrl_interface_data *)>(
        reinterpret_cast<void **>(reinterpret_cast<char *>(iface) + sizeof(kvrl_interface_data))[1]);
    if (release != nullptr) {
        release(iface);
    }
}

LibraryUse system_library_use(const char *name) {
    std::lock_guard<std::recursive_mutex> g(sys().lock);
    for (const auto &s : kSystemLibraries) {
        if (std::strcmp(s.name, name) == 0) {
            // Version 0 is never too high, so the record always comes back, filled now if nobody
            // has opened the library. In that case both counts are 0.
            kvrl_library *r = system_library(name, 0);
            return {r->open_count, r->main_interface->ref_count};
        }
    }
    return {0, 0};
}

// Mutexes.
struct Mutex {
    pthread_mutex_t m;
};

Mutex *mutex_create() {
    auto *m = static_cast<Mutex *>(std::malloc(sizeof(Mutex)));
    if (m == nullptr) {
        return nullptr;
    }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // The recursive type lets the holder lock again; every successful lock then needs its own
    // release before another thread can get in.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m->m, &a);
    pthread_mutexattr_destroy(&a);
    return m;
}

void mutex_obtain(Mutex *m) { pthread_mutex_lock(&m->m); }
// Also succeeds when the calling thread already holds the mutex, and such a success has to be
// released like any other.
bool mutex_attempt(Mutex *m) { return pthread_mutex_trylock(&m->m) == 0; }
void mutex_release(Mutex *m) { pthread_mutex_unlock(&m->m); }

void mutex_free(Mutex *m) {
    if (m != nullptr) {
        pthread_mutex_destroy(&m->m);
        std::free(m);
    }
}

// calloc may return null for zero bytes, which a caller would take for lack of memory, so an empty
// request gets one byte.
void *alloc_shared_clear(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }
void free_shared(void *p) { std::free(p); }

// Pools: every block carries a header so that the pool can give back all
// of its blocks when it is deleted, and so that blocks can be resized.
// The header is the two links alone (the C library knows each block's
// size): every block of the library pays for it.
struct PoolBlock {
    PoolBlock *prev;
    PoolBlock *next;
    // The alignment makes the data fit for any ordinary type. With 8-byte pointers and 16-byte
    // maximum alignment the two links fill the header exactly, so data starts at offset 16.
    alignas(std::max_align_t) unsigned char data[1];
};

// The list needs no order; new blocks go to the front. The lock guards the links of all its blocks
// as well as head and count.
struct Pool {
    pthread_mutex_t lock;
    PoolBlock *head;
    size_t count;
};

namespace {
PoolBlock *block_of(void *p) {
    return reinterpret_cast<PoolBlock *>(static_cast<unsigned char *>(p) - offsetof(PoolBlock, data));
}
}  // namespace

// The sizes and the name are ignored, since each block comes from malloc on its own. The zeroed
// record is already a valid empty pool.
Pool *pool_create(size_t, size_t, const char *) {
    auto *p = static_cast<Pool *>(std::calloc(1, sizeof(Pool)));
    if (p != nullptr) {
        pthread_mutex_init(&p->lock, nullptr);
    }
    return p;
}

// Takes no lock, so no other thread may still be using the pool. Pointers to its blocks are
// invalid afterwards.
void pool_delete(Pool *pool) {
    if (pool == nullptr) {
        return;
    }
    for (PoolBlock *b = pool->head; b != nullptr;) {
        // The link is read before the block that holds it is freed.
        PoolBlock *n = b->next;
        std::free(b);
        b = n;
    }
    pthread_mutex_destroy(&pool->lock);
    std::free(pool);
}

void *pool_alloc(Pool *pool, size_t size) {
    // Adding the header to a size near SIZE_MAX would wrap to a tiny allocation that the caller
    // then overruns.
    if (size > SIZE_MAX - offsetof(PoolBlock, data)) {
        return nullptr;
    }
    auto *b = static_cast<PoolBlock *>(std::malloc(offsetof(PoolBlock, data) + size));
    if (b == nullptr) {
        return nullptr;
    }
    // The block is not yet visible to other threads, so allocation and this write need no lock;
    // only the linking does.
    b->prev = nullptr;
    pthread_mutex_lock(&pool->lock);
    b->next = pool->head;
    if (pool->head != nullptr) {
        pool->head->prev = b;
    }
    pool->head = b;
    ++pool->count;
    pthread_mutex_unlock(&pool->lock);
    return b->data;
}

void *pool_resize(Pool *pool, void *block, size_t size) {
    if (block == nullptr) {
        return pool_alloc(pool, size);
    }
    if (size > SIZE_MAX - offsetof(PoolBlock, data)) {
        return nullptr;
    }
    // Held across realloc because the old block may be freed there while its neighbours still
    // point at it. Another thread unlinking a neighbour in between would write into freed memory.
    pthread_mutex_lock(&pool->lock);
    PoolBlock *old = block_of(block);
    // Because the header is added, a size of 0 still asks for a nonzero amount, so realloc does
    // not free the block.
    auto *b = static_cast<PoolBlock *>(std::realloc(old, offsetof(PoolBlock, data) + size));
    if (b != nullptr) {
        // realloc carries the links along, so the moved block knows its neighbours, and they or
        // the head are pointed to its new address. On failure the old block stays linked and
        // usable.
        if (b->prev != nullptr) {
            b->prev->next = b;
        } else {
            pool->head = b;
        }
        if (b->next != nullptr) {
            b->next->prev = b;
        }
    }
    pthread_mutex_unlock(&pool->lock);
    return b == nullptr ? nullptr : b->data;
}

// The block must come from this pool: a first block has no predecessor, and its removal rewrites
// this pool's head.
void pool_free(Pool *pool, void *block) {
    if (block == nullptr) {
        return;
    }
    PoolBlock *b = block_of(block);
    pthread_mutex_lock(&pool->lock);
    if (b->prev != nullptr) {
        b->prev->next = b->next;
    } else {
        pool->head = b->next;
    }
    if (b->next != nullptr) {
        b->next->prev = b->prev;
    }
    --pool->count;
    pthread_mutex_unlock(&pool->lock);
    std::free(b);
}

size_t pool_blocks(const Pool *pool) { return pool == nullptr ? 0 : pool->count; }

size_t pool_block_header() { return offsetof(PoolBlock, data); }

// Tasks.
struct Task {
    int id;
};

Task *find_task() {
    // Each thread has its own record with a stable address for as long as it runs. The id is 0 in
    // all of them, so tasks are told apart by address.
    thread_local Task task{0};  // the system's task record of this thread
    return &task;
}

void suspend_task(Task *) {
    // A suspended task never runs again; the host ends the process so that
    // a broken invariant cannot go unnoticed.
    std::abort();
}

// Processor information.
namespace {
constexpr uint32_t kFamilyNoFpu = 8;
constexpr uint32_t kFamilyClassic = 3;
}  // namespace

uint32_t cpu_family() {
    if (sys().cpu_override) {
        return sys().family;
    }
#if defined(__powerpc__) && defined(PPC_FEATURE_HAS_FPU)
    return (getauxval(AT_HWCAP) & PPC_FEATURE_HAS_FPU) ? kFamilyClassic : kFamilyNoFpu;
#else
    (void)kFamilyClassic;
    return kFamilyNoFpu;  // not a PowerPC: no classic FPU to offer
#endif
}

uint32_t cpu_vector_unit() {
    if (sys().cpu_override) {
        return sys().vector_unit;
    }
#if defined(__powerpc__) && defined(PPC_FEATURE_HAS_ALTIVEC)
    return (getauxval(AT_HWCAP) & PPC_FEATURE_HAS_ALTIVEC) ? 1 : 0;
#else
    return 0;
#endif
}

uint32_t cpu_host_vector() {
    if (sys().cpu_override) {
        return 0;
    }
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    uint32_t v = 0;
    // The query gives 0 when the processor lacks the leaf, and the bits are then left clear. SSSE3
    // and PCLMUL are reported in leaf 1, SHA in leaf 7, so a processor with all three yields 0x7.
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        v |= ((c & bit_SSSE3) ? kHostSsse3 : 0) | ((c & bit_PCLMUL) ? kHostPclmul : 0);
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_SHA) != 0) {
        v |= kHostSha;
    }
    return v;
#else
    return 0;
#endif
}

uint32_t exec_version() { return sys().cpu_override ? sys().version : 53; }
uint32_t exec_revision() { return sys().cpu_override ? sys().revision : 90; }

namespace testing {
void set_cpu_info(uint32_t family, uint32_t vector_unit, uint32_t version, uint32_t revision) {
    auto &s = sys();
    s.cpu_override = true;
    s.family = family;
    s.vector_unit = vector_unit;
    s.version = version;
    s.revision = revision;
}
// The four values stay stored but have no effect, as every reader tests the flag first.
void reset_cpu_info() { sys().cpu_override = false; }
}  // namespace testing

}  // namespace hostos
