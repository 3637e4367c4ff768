// The shared-object layer: handles that name a code module, load it through
// a method table, look symbols up in it and unload it with the last
// reference.  The provider store and the configuration modules load their
// modules through it.
//
// This platform loads no code: the only method is the default one, "NULL
// shared library method", whose operations are all absent.  Handles are
// made, named, referenced and freed, but every load, symbol lookup, path
// query and method control fails with "functionality not supported", so
// no module is ever loaded.  Names are not converted (conversion gives a
// copy of the name) or merged (merging gives nothing).
//
// None of these calls is exported.  Method operations, where a method has
// them, are application code and go through the callback bridge.
#pragma once

#include <kovrel/stack.h>

struct dso_st;
typedef struct dso_st DSO;

typedef void (*DSO_FUNC_TYPE)(void);
typedef char *(*DSO_NAME_CONVERTER_FUNC)(DSO *dso, const char *name);
typedef char *(*DSO_MERGER_FUNC)(DSO *dso, const char *first, const char *second);

// Every member starts null, so a table names only the operations it has.
struct DSO_METHOD_TABLE {
    const char *name = nullptr;
    int (*load)(DSO *dso) = nullptr;
    int (*unload)(DSO *dso) = nullptr;
    DSO_FUNC_TYPE (*bind)(DSO *dso, const char *symname) = nullptr;
    long (*ctrl)(DSO *dso, int cmd, long larg, void *parg) = nullptr;
    DSO_NAME_CONVERTER_FUNC convert_name = nullptr;
    DSO_MERGER_FUNC merge = nullptr;
    int (*init)(DSO *dso) = nullptr;
    int (*finish)(DSO *dso) = nullptr;
    int (*path_by_address)(void *addr, char *path, int size) = nullptr;
    void *(*global_lookup)(const char *name) = nullptr;
};

struct dso_st {
    const DSO_METHOD_TABLE *method;  // always the default method here
    KOVREL_SK *method_data;          // the method's own; freed without its elements
    int references;                  // changed atomically only; 1 at creation
    int flags;                       // DSO_FLAG_*
    DSO_NAME_CONVERTER_FUNC name_mapper;
    DSO_MERGER_FUNC path_joiner;
    char *file_name;    // owned: the name given to the handle
    char *loaded_name;  // owned: what a load actually loaded (never set here)
};

constexpr int DSO_FLAG_KEEP_NAMES = 0x01;      // names are used as given
constexpr int DSO_FLAG_EXTENSION_ONLY = 0x02;  // only the extension is added
constexpr int DSO_FLAG_KEEP_LOADED = 0x04;     // the last free does not unload

// Controls that the layer answers itself; any other goes to the method.
constexpr int DSO_CMD_GET_FLAGS = 1;
constexpr int DSO_CMD_SET_FLAGS = 2;
constexpr int DSO_CMD_OR_FLAGS = 3;

// The default method: "NULL shared library method", with no operations.
const DSO_METHOD_TABLE *DSO_default_method();

// A new handle with one reference and no name, or null.  The method
// argument is not used: the default method is always taken.
DSO *DSO_new_method(const DSO_METHOD_TABLE *meth);
DSO *DSO_create();
// Drops a reference (1 for null); the last one unloads (unless
// DSO_FLAG_KEEP_LOADED) and frees the handle.  0 when the method's unload
// or finish fails.
int DSO_free(DSO *dso);
// 1 when the count after the increment is above 1, else 0.
int DSO_up_ref(DSO *dso);
// Loads the file into the handle (null: a new handle with the flags,
// freed again on failure); the handle, or null.  A caller's handle keeps
// the name it was given, so a second load of it fails with "dso already
// loaded".  The method argument is not used.
DSO *DSO_load(DSO *dso, const char *filename, const DSO_METHOD_TABLE *meth, int flags);
// Loads the module that holds the address; null.
DSO *DSO_load_by_address(void *addr, int flags);
DSO_FUNC_TYPE DSO_bind_func(DSO *dso, const char *symname);
// DSO_CMD_GET_FLAGS answers the flags; SET and OR change them and answer
// 0; any other command goes to the method (-1 without one); -1 for null.
long DSO_ctrl(DSO *dso, int cmd, long larg, void *parg);
const char *DSO_get_filename(DSO *dso);
// Names a handle that has not loaded anything; 1 or 0.
int DSO_set_filename(DSO *dso, const char *filename);
// The platform's file name of a module name (null: the handle's name), as
// new text the caller frees; here a copy of the name.
char *DSO_convert_filename(DSO *dso, const char *filename);
// Joins two file names as new text; here null.
char *DSO_merge(DSO *dso, const char *filespec1, const char *filespec2);
// The file name of the module holding an address, into path (size bytes);
// its length, or -1.
int DSO_pathbyaddr(void *addr, char *path, int size);
void *DSO_global_lookup(const char *name);
// The flags; 0 for null.
int DSO_read_flags(DSO *dso);
