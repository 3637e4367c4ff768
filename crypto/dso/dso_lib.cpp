// The shared-object layer over the one method this platform has, which
// loads nothing.
#include "internal/dso.h"

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>

namespace {

// Every operation absent: nothing can be loaded.
constexpr DSO_METHOD_TABLE kNullMethod = {.name = "NULL shared library method"};

// Works on a plain int through atomic_ref and returns the new count: fetch_add yields the old
// value, so 2 with a delta of -1 gives 1.
int add_reference(int *refs, int delta) noexcept {
    return std::atomic_ref<int>(*refs).fetch_add(delta, std::memory_order_acq_rel) + delta;
}

// The reason of a handle that could not be made for a load: the library's
// own number as a common reason, which has no text.
constexpr int kNoHandle = ERR_LIB_DSO | ERR_REASON_COMMON;

using OwnedDso = kvrl::Owned<DSO, DSO_free>;

}  // namespace

const DSO_METHOD_TABLE *DSO_default_method() { return &kNullMethod; }

// The argument is ignored: each handle gets the default method. The zeroed block supplies the null
// names, null hooks and clear flags that the other functions test for.
DSO *DSO_new_method(const DSO_METHOD_TABLE *) {
    auto *dso = static_cast<DSO *>(KVRL_ZALLOC(sizeof(DSO)));
    if (dso == nullptr) {
        return nullptr;
    }
    if ((dso->method_data = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_CRYPTO_LIB);
        // DSO_free cannot be used yet, as it reads the count and the method, which are set below.
        KVRL_FREE(dso);
        return nullptr;
    }
    dso->references = 1;
    dso->method = DSO_default_method();
    if (dso->method->init != nullptr && kvrl::call_app(dso->method->init, dso) == 0) {
        // The count is 1 by now, so this call is the last release and runs the whole teardown.
        DSO_free(dso);
        return nullptr;
    }
    return dso;
}

DSO *DSO_create() { return DSO_new_method(nullptr); }

// Null, or a handle with other holders, answers 1 at once. The last holder runs unload, then
// finish, then frees the memory; a 0 from either hook stops there with the memory still allocated.
int DSO_free(DSO *dso) {
    if (dso == nullptr || add_reference(&dso->references, -1) > 0) {
        return 1;
    }
    // With DSO_FLAG_KEEP_LOADED the library outlives its handle: unload is skipped, but finish
    // still runs.
    if ((dso->flags & DSO_FLAG_KEEP_LOADED) == 0 && dso->method->unload != nullptr &&
        kvrl::call_app(dso->method->unload, dso) == 0) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_COULD_NOT_UNLOAD_THE_SHARED_LIBRARY);
        return 0;
    }
    if (dso->method->finish != nullptr && kvrl::call_app(dso->method->finish, dso) == 0) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_CLEANUP_METHOD_FUNCTION_FAILED);
        return 0;
    }
    KOVREL_sk_release(dso->method_data);
    KVRL_FREE(dso->file_name);
    KVRL_FREE(dso->loaded_name);
    KVRL_FREE(dso);
    return 1;
}

int DSO_up_ref(DSO *dso) {
    if (dso == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return add_reference(&dso->references, 1) > 1 ? 1 : 0;
}

// Loads into the caller's handle, or into a new one when dso is null. On failure only a handle
// made here is freed. The null method has no load, so with it even a good file name ends in
// DSO_R_FUNCTIONALITY_NOT_SUPPORTED.
DSO *DSO_load(DSO *dso, const char *filename, const DSO_METHOD_TABLE *meth, int flags) {
    OwnedDso made;  // a handle this call made, freed again on failure
    if (dso == nullptr) {
        made.reset(DSO_new_method(meth));
        if (made == nullptr) {
            KVRL_RAISE(ERR_LIB_DSO, kNoHandle);
            return nullptr;
        }
        // The flags reach only a new handle; one passed in keeps its own.
        if (DSO_ctrl(made.get(), DSO_CMD_SET_FLAGS, flags, nullptr) < 0) {
            KVRL_RAISE(ERR_LIB_DSO, DSO_R_CONTROL_COMMAND_FAILED);
            return nullptr;
        }
        dso = made.get();
    }
    // A file name already set counts as loaded, so a handle named beforehand through
    // DSO_set_filename is refused too.
    if (dso->file_name != nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_DSO_ALREADY_LOADED);
        return nullptr;
    }
    if (filename == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_NO_FILENAME);
        return nullptr;
    }
    if (!DSO_set_filename(dso, filename)) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_SET_FILENAME_FAILED);
        return nullptr;
    }
    if (dso->method->load == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
        return nullptr;
    }
    if (kvrl::call_app(dso->method->load, dso) == 0) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_COULD_NOT_LOAD_THE_SHARED_LIBRARY);
        return nullptr;
    }
    // Success hands the handle to the caller; without this, made would free it on return. For a
    // handle passed in, made is empty and nothing happens.
    made.release();
    return dso;
}

DSO *DSO_load_by_address(void *addr, int flags) {
    // The first call, with no buffer, asks for the size; the second fills a block of that size and
    // must report the same number. With the null method the first already answers -1.
    const int n = DSO_pathbyaddr(addr, nullptr, 0);
    if (n < 0) {
        return nullptr;
    }
    kvrl::OwnedBlock<char> path(static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(n))));
    if (path == nullptr || DSO_pathbyaddr(addr, path.get(), n) != n) {
        return nullptr;
    }
    // The path can be freed on return because DSO_set_filename keeps its own copy.
    return DSO_load(nullptr, path.get(), nullptr, flags);
}

DSO_FUNC_TYPE DSO_bind_func(DSO *dso, const char *symname) {
    if (dso == nullptr || symname == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (dso->method->bind == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
        return nullptr;
    }
    DSO_FUNC_TYPE f = kvrl::call_app(dso->method->bind, dso, symname);
    if (f == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_COULD_NOT_BIND_TO_THE_REQUESTED_SYMBOL_NAME);
    }
    return f;
}

long DSO_ctrl(DSO *dso, int cmd, long larg, void *parg) {
    if (dso == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // The flag commands are answered here without the method: SET replaces the flags, OR adds to
    // them, so 1 OR 2 leaves 3. Other commands go to the method's ctrl, or give -1 if it has none.
    switch (cmd) {
    case DSO_CMD_GET_FLAGS:
        return dso->flags;
    case DSO_CMD_SET_FLAGS:
        dso->flags = static_cast<int>(larg);
        return 0;
    case DSO_CMD_OR_FLAGS:
        dso->flags |= static_cast<int>(larg);
        return 0;
    default:
        if (dso->method->ctrl == nullptr) {
            KVRL_RAISE(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
            return -1;
        }
        return kvrl::call_app(dso->method->ctrl, dso, cmd, larg, parg);
    }
}

const char *DSO_get_filename(DSO *dso) {
    if (dso == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return dso->file_name;
}

int DSO_set_filename(DSO *dso, const char *filename) {
    if (dso == nullptr || filename == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The test is on loaded_name, not file_name, so a name can be replaced until a loaded name is
    // recorded.
    if (dso->loaded_name != nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_DSO_ALREADY_LOADED);
        return 0;
    }
    // Copied before the old name is freed: a failed copy leaves the handle unchanged, and filename
    // may even be the handle's current name.
    char *copy = KVRL_STRDUP(filename);
    if (copy == nullptr) {
        return 0;
    }
    KVRL_FREE(dso->file_name);
    dso->file_name = copy;
    return 1;
}

// Returns a string of its own, never the handle's pointer, when no hook converts the name. The
// handle's name_mapper takes precedence over the method's convert_name, which is not tried if the
// mapper answers null.
char *DSO_convert_filename(DSO *dso, const char *filename) {
    if (dso == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // A null filename means the handle's own name; it is an error only if that is missing as well.
    if (filename == nullptr && (filename = dso->file_name) == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_NO_FILENAME);
        return nullptr;
    }
    if ((dso->flags & DSO_FLAG_KEEP_NAMES) == 0) {
        char *converted = nullptr;
        if (dso->name_mapper != nullptr) {
            converted = kvrl::call_app(dso->name_mapper, dso, filename);
        } else if (dso->method->convert_name != nullptr) {
            converted = kvrl::call_app(dso->method->convert_name, dso, filename);
        }
        if (converted != nullptr) {
            return converted;
        }
    }
    return KVRL_STRDUP(filename);
}

// Unlike DSO_convert_filename this has no fallback: with DSO_FLAG_KEEP_NAMES, or with no joiner at
// all, it answers null and raises nothing. filespec2 is passed on unchecked, so a joiner has to
// expect null there.
char *DSO_merge(DSO *dso, const char *filespec1, const char *filespec2) {
    if (dso == nullptr || filespec1 == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if ((dso->flags & DSO_FLAG_KEEP_NAMES) != 0) {
        return nullptr;
    }
    if (dso->path_joiner != nullptr) {
        return kvrl::call_app(dso->path_joiner, dso, filespec1, filespec2);
    }
    if (dso->method->merge != nullptr) {
        return kvrl::call_app(dso->method->merge, dso, filespec1, filespec2);
    }
    return nullptr;
}

// There is no handle to take a method from, so the default one is asked; -1 means it cannot map
// addresses to paths.
int DSO_pathbyaddr(void *addr, char *path, int size) {
    const DSO_METHOD_TABLE *meth = DSO_default_method();
    if (meth->path_by_address == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
        return -1;
    }
    return kvrl::call_app(meth->path_by_address, addr, path, size);
}

void *DSO_global_lookup(const char *name) {
    const DSO_METHOD_TABLE *meth = DSO_default_method();
    if (meth->global_lookup == nullptr) {
        KVRL_RAISE(ERR_LIB_DSO, DSO_R_FUNCTIONALITY_NOT_SUPPORTED);
        return nullptr;
    }
    return kvrl::call_app(meth->global_lookup, name);
}

// Null reads as no flags and raises nothing, whereas DSO_ctrl answers -1 with an error for it.
int DSO_read_flags(DSO *dso) { return dso != nullptr ? dso->flags : 0; }
