// The library shell: the resident record, the master base made at load
// time, the manager interface (Open, Close, Expunge), and a private copy of
// the data segment for every opener.
#include "platform/frame.h"
#include "platform/handout.h"

#include "internal/core.h"
#include "internal/threads.h"
#include "internal/entry.h"
#include "internal/platform.h"

#include <atomic>
#include <cstring>

namespace {

constexpr char kLibName[] = "vossik.library";
constexpr char kIdString[] = "vossik.library 6.2 (2.12.2026) os4 version\r\n";
// Nothing in the code refers to this string, so the attribute is what keeps it in the binary.
[[gnu::used]] constexpr char kVersionString[] = "$VER: vossik.library 6.2 (2.12.2026) os4 version\r\n";
constexpr uint16_t kVersion = 6;
constexpr uint16_t kRevision = 2;
constexpr uint8_t kLibFlagsInit = 6;

KVRL_OPENER_DATA kvrl::OpenerVar<frame_globals> g_frame;
// lib_init fills this in the segment as loaded, so an opener's copy starts with the exec, dos and
// utility pointers already set.
KVRL_OPENER_DATA kvrl::OpenerVar<frame_shared> g_shared;

// Manager interface "__library": Obtain, Release, -, -, Open, Close, Expunge, -.
void *const kManagerVectors[] = {
    reinterpret_cast<void *>(lib_manager_obtain),
    reinterpret_cast<void *>(lib_manager_release),
    nullptr,
    nullptr,
    reinterpret_cast<void *>(lib_open),
    reinterpret_cast<void *>(lib_close),
    reinterpret_cast<void *>(lib_manager_expunge),
    nullptr,
    reinterpret_cast<void *>(-1),
};

const kvrl_tag_item kManagerTags[] = {
    {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>("__library")},
    {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kManagerVectors)},
    {hostos::kIfaceFlags, 1},
    {KVRL_TAG_END, 0},
};

const kvrl_tag_item kMainTags[] = {
    {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>("main")},
    {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kvrl_main_vectors)},
    {hostos::kIfaceVersion, 1},
    {hostos::kIfaceFlags, 1},
    {KVRL_TAG_END, 0},
};

const kvrl_tag_item *const kInterfaces[] = {kManagerTags, kMainTags, nullptr};

// Serves both kinds of base: the master through the resident record, and the opener bases that
// lib_open creates. Both therefore pass through lib_init.
const kvrl_tag_item kCreationTags[] = {
    {hostos::kLibDataSize, sizeof(library_base)},
    {hostos::kLibInit, reinterpret_cast<kvrl_tag_data>(lib_init)},
    {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>(kInterfaces)},
    {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kvrl_m68k_vectors)},
    {KVRL_TAG_END, 0},
};

// The extension library of every opener: an empty manager interface and a
// 68k table whose one function returns 0.
void *const kExtensionVectors[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<void *>(-1)};
const kvrl_tag_item kExtensionManagerTags[] = {
    {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>("__library")},
    {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kExtensionVectors)},
    {hostos::kIfaceFlags, 1},
    {KVRL_TAG_END, 0},
};
const kvrl_tag_item *const kExtensionInterfaces[] = {kExtensionManagerTags, nullptr};
const kvrl_m68k_trap kExtensionTraps[] = {
    {KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, kvrl_m68k_null},
};
const kvrl_m68k_trap *const kExtension68k[] = {
    nullptr, nullptr, nullptr, nullptr, &kExtensionTraps[0], reinterpret_cast<const kvrl_m68k_trap *>(-1)};
// There is no init entry here, so lib_init does not run for an extension library.
const kvrl_tag_item kExtensionTags[] = {
    {hostos::kLibDataSize, sizeof(library_base)},
    {hostos::kLibInterfaces, reinterpret_cast<kvrl_tag_data>(kExtensionInterfaces)},
    {hostos::kLibVectors, reinterpret_cast<kvrl_tag_data>(kExtension68k)},
    {hostos::kLibNoLegacy, 1},
    {KVRL_TAG_END, 0},
};

// The cast holds only while lib stays the first member of library_base.
library_base *base_of(kvrl_interface_data *iface) { return reinterpret_cast<library_base *>(iface->lib_base); }

kvrl_interface_data *interface_named(kvrl_library *lib, const char *name) {
    for (unsigned i = 0; i < lib->interface_count; ++i) {
        if (std::strcmp(lib->interfaces[i]->name, name) == 0) {
            return lib->interfaces[i];
        }
    }
    return nullptr;
}

// Each pointer is tested and then cleared, so this also works after a set-up that stopped halfway.
// An interface is dropped before the library it came from is closed.
void close_shared_libraries(frame_shared &s) {
    if (s.utility_iface != nullptr) {
        hostos::drop_interface(s.utility_iface);
        s.utility_iface = nullptr;
    }
    if (s.utility_base != nullptr) {
        hostos::close_library(s.utility_base);
        s.utility_base = nullptr;
    }
    if (s.dos_iface != nullptr) {
        hostos::drop_interface(s.dos_iface);
        s.dos_iface = nullptr;
    }
    if (s.dos_base != nullptr) {
        hostos::close_library(s.dos_base);
        s.dos_base = nullptr;
    }
}

// Gives back the interface and the open of elf.library made at load time; the
// interface knows the library it came from.
void drop_elf(library_base *base) {
    auto *iface = static_cast<kvrl_interface_data *>(base->elf_interface);
    if (iface != nullptr) {
        base->elf_interface = nullptr;
        // Read before the drop, because the interface may be gone afterwards.
        kvrl_library *elf = iface->lib_base;
        hostos::drop_interface(iface);
        hostos::close_library(elf);
    }
}

}  // namespace

// The resident record the loader looks for.
extern "C" const hostos::Resident kvrl_vossik_resident = {
    0x4AFC,    &kvrl_vossik_resident, &kvrl_vossik_resident + 1, 0xA0, kVersion, hostos::kNodeLibrary, 0, kLibName,
    kIdString, kCreationTags,
};

namespace kvrl::frame {
frame_globals &globals() { return *g_frame; }
frame_shared &shared() { return *g_shared; }
frame_shared &loaded_shared() { return g_shared.loaded(); }
}  // namespace kvrl::frame

extern "C" {

// Run as a program instead of being loaded as a library.
int kvrl_library_program_entry(void) { return 20; }

// fetch_add gives the count before the change, so 1 is added to return the new one: a count of 0
// becomes 1 and 1 is returned.
uint32_t lib_manager_obtain(kvrl_interface_data *mgr) {
    return std::atomic_ref<uint32_t>(mgr->ref_count).fetch_add(1) + 1;
}

// Reaching 0 frees nothing here; the base goes away through lib_close or lib_expunge.
uint32_t lib_manager_release(kvrl_interface_data *mgr) {
    return std::atomic_ref<uint32_t>(mgr->ref_count).fetch_sub(1) - 1;
}

// The main interface keeps no count of its own in these two calls; they leave it untouched and
// return 0.
uint32_t lib_main_obtain(kvrl_interface_data *) { return 0; }
uint32_t lib_main_release(kvrl_interface_data *) { return 0; }

// The environment field is the opener's data copy, placed there by lib_open, or the loaded segment
// for the master's interface.
void set_environment_base(const kvrl_interface_data *iface) {
    kvrl::set_data_base(static_cast<char *>(iface->environment));
}

// Runs with a segment list for the master and with null for an opener base, which needs only the
// node fields. On failure the master is undone step by step, the base itself is deleted and null
// is returned, so the caller must not touch lib again.
kvrl_library *lib_init(kvrl_library *lib, void *seglist, void *exec_iface) {
    auto *base = reinterpret_cast<library_base *>(lib);
    lib->node_type = hostos::kNodeLibrary;
    lib->priority = 0;
    lib->name = kLibName;
    lib->flags = kLibFlagsInit;
    lib->version = kVersion;
    lib->revision = kRevision;
    lib->id_string = kIdString;
    base->segment_list = seglist;
    if (seglist == nullptr) {
        return lib;  // an opener base being made by Open
    }
    // The master: what it writes into the data segment as loaded is
    // inherited by every opener's copy.
    char *saved = kvrl::data_base();
    kvrl::set_data_base(hostos::elf_loaded_data_segment());
    frame_shared &sh = g_shared.loaded();
    sh.exec_iface = exec_iface;
    bool ok = false;
    sh.dos_base = hostos::open_library("dos.library", 52);
    sh.dos_iface = hostos::get_interface(sh.dos_base, "main", 1);
    sh.utility_base = hostos::open_library("utility.library", 50);
    sh.utility_iface = hostos::get_interface(sh.utility_base, "main", 1);
    if (sh.dos_iface != nullptr && sh.utility_iface != nullptr) {
        base->base_mutex = hostos::mutex_create();
        if (base->base_mutex != nullptr) {
            kvrl_library *elf = hostos::open_library("elf.library", 52);
            kvrl_interface_data *elf_iface = hostos::get_interface(elf, "main", 1);
            hostos::ElfHandle *seg_handle = hostos::elf_handle_of_segment(seglist);
            // The private handle is what lib_open later copies data segments from, so it and the
            // elf interface stay open for the master's whole life.
            hostos::ElfHandle *priv = elf_iface != nullptr ? hostos::elf_open_private(seg_handle) : nullptr;
            if (priv != nullptr) {
                base->elf_interface = elf_iface;
                base->elf_handle = priv;
                // A master points to itself; lib_manager_expunge tells it from an opener base by
                // this.
                base->master = base;
            } else {
                // The base has not taken these over yet, so drop_elf in the failure path below
                // would not find them.
                hostos::drop_interface(elf_iface);
                hostos::close_library(elf);
                // Null makes the next test stop before any table is set up.
                base->master = nullptr;
            }
            if (base->master != nullptr && task_table_setup(base) && kvrl::handout::create_table()) {
                // opener_init raises the number before using it, so the first opener gets 1.
                base->last_opener_number = 0;
                if (lib->main_interface != nullptr) {
                    lib->main_interface->environment = hostos::elf_loaded_data_segment();
                }
                ok = true;
            }
        }
    }
    // Undoes whatever was reached, testing the base's fields to find out how far that was. The elf
    // handle is closed before the elf library, and the shared libraries go last.
    if (!ok) {
        kvrl::handout::destroy_table();
        if (base->tasks != nullptr) {
            task_table_teardown(base);
        }
        if (base->elf_handle != nullptr) {
            hostos::elf_close(base->elf_handle);
            base->elf_handle = nullptr;
        }
        drop_elf(base);
        if (base->base_mutex != nullptr) {
            hostos::mutex_free(base->base_mutex);
            base->base_mutex = nullptr;
        }
        close_shared_libraries(sh);
        kvrl::set_data_base(saved);
        hostos::delete_library(lib);
        return nullptr;
    }
    kvrl::set_data_base(saved);
    return lib;
}

// The reference to the opener's main interface belongs to the extension; whoever deletes the
// extension has to drop it first, as lib_close and the failure path of lib_open do.
kvrl_library *create_extension_library(library_base *opener) {
    kvrl_library *ext = hostos::create_library(kExtensionTags, nullptr);
    if (ext == nullptr) {
        return nullptr;
    }
    // Its main interface is the opener's, obtained once for it.
    ext->main_interface = hostos::get_interface(&opener->lib, "main", 1);
    return ext;
}

// Builds a new base for every call: mutex, extension library, data copy, then opener_init, each
// step only if the one before succeeded. Returns the opener's base, not the master's, or null with
// everything undone. The version argument is ignored.
kvrl_library *lib_open(kvrl_interface_data *mgr, uint32_t) {
    library_base *master = base_of(mgr);
    // A new open cancels an expunge that was waiting for the last close.
    master->lib.flags &= static_cast<uint8_t>(~hostos::kLibFlagDelayedExpunge);
    ++master->lib.open_count;  // no expunge while we work
    hostos::mutex_obtain(master->base_mutex);

    library_base *result = nullptr;
    // The new base has to come zeroed: extension_base and data_copy are tested below even when the
    // step that sets them was skipped.
    auto *opener = reinterpret_cast<library_base *>(hostos::create_library(kCreationTags, nullptr));
    if (opener != nullptr) {
        opener->base_mutex = hostos::mutex_create();
        opener->master = master;
        opener->opener_number = 0;
        if (opener->base_mutex != nullptr) {
            opener->extension_base = create_extension_library(opener);
        }
        size_t offset = 0;
        if (opener->extension_base != nullptr) {
            opener->data_copy = hostos::elf_copy_data_segment(master->elf_handle, &offset);
        }
        if (opener->data_copy != nullptr) {
            kvrl_interface_data *main = opener->lib.main_interface;
            // The data base lies offset bytes into the copied block: a block at 0x1000 with offset
            // 0x40 gives 0x1040. data_copy keeps the start of the block, which is what gets freed.
            main->environment = static_cast<char *>(opener->data_copy) + offset;
            // Lets a single lib_close bring the count to 0 and tear the base down.
            opener->lib.open_count = 1;
            int failed;
            {
                // opener_init writes the opener's own globals, so the environment must be set
                // before this. The guard's scope ends before the copy can be freed.
                kvrl::EntryGuard guard(main);
                failed = opener_init(reinterpret_cast<KovrelIFace *>(main), opener);
            }
            if (!failed) {
                // This count lasts until the opener closes, while the one taken at the top is
                // given back below. From 0, a successful open goes 1, 2, 1 and a failed one 1, 0.
                ++master->lib.open_count;
                result = opener;
            } else {
                hostos::elf_free_data_segment(master->elf_handle, opener->data_copy);
                opener->data_copy = nullptr;
            }
        }
        if (result == nullptr) {
            // The extension goes first because it holds a reference to the opener's main
            // interface.
            if (opener->extension_base != nullptr) {
                hostos::drop_interface(opener->extension_base->main_interface);
                hostos::delete_library(opener->extension_base);
            }
            if (opener->base_mutex != nullptr) {
                hostos::mutex_free(opener->base_mutex);
            }
            hostos::delete_library(&opener->lib);
        }
    }
    --master->lib.open_count;
    hostos::mutex_release(master->base_mutex);
    return result != nullptr ? &result->lib : nullptr;
}

// Works on the opener's base, found through its own manager interface. Returns null, except when
// this was the last opener and an expunge was waiting: then it returns the master's segment list.
void *lib_close(kvrl_interface_data *mgr) {
    library_base *opener = base_of(mgr);
    hostos::mutex_obtain(opener->base_mutex);
    // The close hook has nothing to do.
    hostos::mutex_release(opener->base_mutex);
    if (--opener->lib.open_count != 0) {
        return nullptr;
    }
    // Kept in a local because the opener is deleted before the last use of the master.
    library_base *master = opener->master;
    hostos::mutex_free(opener->base_mutex);
    opener->base_mutex = nullptr;
    bool delayed = (master->lib.flags & hostos::kLibFlagDelayedExpunge) != 0;
    master->lib.flags &= static_cast<uint8_t>(~hostos::kLibFlagDelayedExpunge);
    hostos::drop_interface(opener->extension_base->main_interface);
    hostos::delete_library(opener->extension_base);
    opener->extension_base = nullptr;
    {
        // The cleanup reads the opener's globals, so it runs with the guard in place and before
        // the data copy is freed.
        kvrl::EntryGuard guard(opener->lib.main_interface);
        opener_cleanup(reinterpret_cast<KovrelIFace *>(opener->lib.main_interface), opener);
    }
    // Needs the master's elf handle, which lib_expunge closes, so the master's count is lowered
    // only after this.
    hostos::elf_free_data_segment(master->elf_handle, opener->data_copy);
    hostos::delete_library(&opener->lib);
    --master->lib.open_count;
    if (delayed) {
        if (master->lib.open_count == 0) {
            return lib_expunge(master);
        }
        // Other openers remain, so the request cleared above is put back for the next close to
        // find.
        master->lib.flags |= hostos::kLibFlagDelayedExpunge;
    }
    return nullptr;
}

// Expunges at once only when asked through the master with no opens left. Otherwise it sets the
// delayed flag, which the last lib_close acts on, and returns null to say that nothing can be
// unloaded yet.
void *lib_manager_expunge(kvrl_interface_data *mgr) {
    library_base *base = base_of(mgr);
    library_base *master = base->master != nullptr ? base->master : base;
    if (master->lib.open_count == 0 && base == master) {
        return lib_expunge(master);
    }
    master->lib.flags |= hostos::kLibFlagDelayedExpunge;
    return nullptr;
}

// The caller must have checked that the open count is 0. Returns the segment list, after which the
// master no longer exists.
void *lib_expunge(library_base *master) {
    char *saved = kvrl::data_base();
    kvrl::set_data_base(hostos::elf_loaded_data_segment());
    // Fetched now because the base holding it is deleted below.
    void *seglist = master->segment_list;
    hostos::elf_close(master->elf_handle);
    master->elf_handle = nullptr;
    drop_elf(master);
    hostos::mutex_free(master->base_mutex);
    master->base_mutex = nullptr;
    hostos::remove_from_system_list(&master->lib);
    kvrl::handout::destroy_table();
    task_table_teardown(master);
    close_shared_libraries(g_shared.loaded());
    hostos::delete_library(&master->lib);
    kvrl::set_data_base(saved);
    return seglist;
}

// Must run with the opener's data copy current, since g_frame is filled here. Returns 0 on success
// and 1 on failure.
int opener_init(struct KovrelIFace *, library_base *opener) {
    frame_globals &g = *g_frame;
    g.master = opener->master;
    g.self = opener;
    if (!runtime_setup()) {
        // Nothing else has been set up yet, so opener_cleanup is not called.
        return 1;
    }
    library_base *master = opener->master;
    hostos::mutex_obtain(master->task_table_mutex);
    // Numbers are not given back on close: after openers 1, 2 and 3, closing 2 and opening again
    // gives 4.
    opener->opener_number = ++master->last_opener_number;
    hostos::mutex_release(master->task_table_mutex);
    // Without a free index the opener works, but hands out no entries.
    kvrl::handout::take_index();
    // If the first call fails the second is skipped, yet opener_cleanup closes both.
    bool ok = kvrl_mem_open() != 0 && kvrl_threads_open() != 0;
    if (ok) {
        g.intuition_base = hostos::open_library("intuition.library", 50);
        g.intuition_iface = hostos::get_interface(g.intuition_base, "main", 1);
        ok = g.intuition_iface != nullptr;
    }
    if (!ok) {
        opener_cleanup(nullptr, opener);
        return 1;
    }
    return 0;
}

// Serves lib_close as well as an opener_init that failed partway, so the intuition pointers are
// tested before use. The interface argument is unused, which is why opener_init can pass null.
void opener_cleanup(struct KovrelIFace *, library_base *opener) {
    kvrl::handout::give_back_index();  // its entries stop calling in first
    kvrl_library_close_cleanup();
    kvrl_threads_close();
    kvrl_mem_close();
    library_base *master = opener->master;
    if (master != nullptr && master->tasks != nullptr) {
        hostos::mutex_obtain(master->task_table_mutex);
        // The table is shared by all openers of the master, so the walk holds its mutex.
        task_table_for_each(master->tasks, drop_opener_task);
        hostos::mutex_release(master->task_table_mutex);
    }
    frame_globals &g = *g_frame;
    if (g.intuition_iface != nullptr) {
        hostos::drop_interface(g.intuition_iface);
        g.intuition_iface = nullptr;
    }
    if (g.intuition_base != nullptr) {
        hostos::close_library(g.intuition_base);
        g.intuition_base = nullptr;
    }
    // Last, as runtime_setup came first.
    runtime_cleanup();
}

// 68k library vectors: Open and Close of the base in A6.
kvrl_m68k_reg kvrl_m68k_open(kvrl_m68k_reg *r) {
    auto *lib = reinterpret_cast<kvrl_library *>(kvrl::m68k::to_native(r[kvrl::m68k::kA6]));
    kvrl_interface_data *mgr = interface_named(lib, "__library");
    // The 0 stands in for a version, which lib_open does not look at.
    return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(lib_open(mgr, 0)));
}

// The base in A6 must be the one that Open returned, as lib_close counts down on that opener and
// not on the master.
kvrl_m68k_reg kvrl_m68k_close(kvrl_m68k_reg *r) {
    auto *lib = reinterpret_cast<kvrl_library *>(kvrl::m68k::to_native(r[kvrl::m68k::kA6]));
    kvrl_interface_data *mgr = interface_named(lib, "__library");
    return kvrl::m68k::to_m68k(reinterpret_cast<uintptr_t>(lib_close(mgr)));
}

// Does nothing for 68k callers; an expunge goes through the manager interface.
kvrl_m68k_reg kvrl_m68k_expunge(kvrl_m68k_reg *) { return 0; }
// Also the one function in the extension library's 68k table.
kvrl_m68k_reg kvrl_m68k_null(kvrl_m68k_reg *) { return 0; }

}  // extern "C"
