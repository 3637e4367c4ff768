// The default certificate locations and the calls that attach the built-in
// lookups to a store and point them at files, directories, store URIs or
// the defaults.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>

extern "C" {

// Every default lies below the library's own location, "Vossik:" (on the
// host a configurable directory stands for it).
const char *X509_get_default_cert_area(void) { return "Vossik:"; }
// The returned strings are constants owned by the library; callers must not free or change them.
const char *X509_get_default_cert_dir(void) { return "Vossik:certs"; }
const char *X509_get_default_cert_file(void) { return "Vossik:cert.pem"; }
const char *X509_get_default_private_dir(void) { return "Vossik:private"; }
// This and the next call return the names of environment variables, not their values; the caller
// does the reading.
const char *X509_get_default_cert_dir_env(void) { return "SSL_CERT_DIR"; }
const char *X509_get_default_cert_file_env(void) { return "SSL_CERT_FILE"; }

int X509_STORE_set_default_paths_ex(X509_STORE *ctx, KVRL_LIB_CTX *libctx, const char *propq) {
    // Attaching is the only step that can fail the call. X509_STORE_add_lookup returns the lookup
    // already present for a method, so calling this again adds no second one.
    X509_LOOKUP *lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_file());
    if (lookup == nullptr) {
        return 0;
    }
    // A null name with the DEFAULT type asks the method for its own default file. The result is
    // ignored, since the file may well not exist.
    X509_LOOKUP_ctrl_ex(lookup, X509_L_FILE_LOAD, nullptr, X509_FILETYPE_DEFAULT, nullptr, libctx, propq);
    // A failure from here on returns 0 but leaves the lookups attached so far in the store.
    if ((lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_dir())) == nullptr) {
        return 0;
    }
    // The directory lookup is given no library context or property query; only the file and
    // store-URI lookups receive them.
    X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr);
    if ((lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_store())) == nullptr) {
        return 0;
    }
    X509_LOOKUP_ctrl_ex(lookup, X509_L_ADD_STORE, nullptr, 0, nullptr, libctx, propq);
    // Missing defaults are no error: the queue is left empty.
    ERR_clear_all();
    return 1;
}

int X509_STORE_set_default_paths(X509_STORE *ctx) { return X509_STORE_set_default_paths_ex(ctx, nullptr, nullptr); }

int X509_STORE_load_file_ex(X509_STORE *ctx, const char *file, KVRL_LIB_CTX *libctx, const char *propq) {
    X509_LOOKUP *lookup;
    // The null test comes first, so a missing name attaches no lookup to the store.
    if (file == nullptr || (lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_file())) == nullptr) {
        return 0;
    }
    // Only exactly 1 counts as success: X509_LOOKUP_ctrl_ex can also return -1, which would pass a
    // plain truth test.
    return X509_LOOKUP_ctrl_ex(lookup, X509_L_FILE_LOAD, file, X509_FILETYPE_PEM, nullptr, libctx, propq) == 1 ? 1 : 0;
}

int X509_STORE_load_file(X509_STORE *ctx, const char *file) {
    return X509_STORE_load_file_ex(ctx, file, nullptr, nullptr);
}

int X509_STORE_load_path(X509_STORE *ctx, const char *path) {
    X509_LOOKUP *lookup;
    if (path == nullptr || (lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_dir())) == nullptr) {
        return 0;
    }
    // The directory is handed to the lookup as PEM; as for files, a result other than 1 is
    // reported as 0.
    return X509_LOOKUP_ctrl(lookup, X509_L_ADD_DIR, path, X509_FILETYPE_PEM, nullptr) == 1 ? 1 : 0;
}

int X509_STORE_load_store_ex(X509_STORE *ctx, const char *uri, KVRL_LIB_CTX *libctx, const char *propq) {
    X509_LOOKUP *lookup;
    if (uri == nullptr || (lookup = X509_STORE_add_lookup(ctx, X509_LOOKUP_method_store())) == nullptr) {
        return 0;
    }
    // The type argument is 0 because a URI is not tied to a PEM or DER file type.
    return X509_LOOKUP_ctrl_ex(lookup, X509_L_ADD_STORE, uri, 0, nullptr, libctx, propq) == 1 ? 1 : 0;
}

int X509_STORE_load_store(X509_STORE *ctx, const char *uri) {
    return X509_STORE_load_store_ex(ctx, uri, nullptr, nullptr);
}

int X509_STORE_load_locations_ex(X509_STORE *ctx, const char *file, const char *path, KVRL_LIB_CTX *libctx,
                                 const char *propq) {
    // Naming neither a file nor a directory is an error, not an empty success.
    if (file == nullptr && path == nullptr) {
        return 0;
    }
    // The file goes first. If the directory then fails, the call returns 0 although what the file
    // supplied stays in the store.
    if (file != nullptr && !X509_STORE_load_file_ex(ctx, file, libctx, propq)) {
        return 0;
    }
    if (path != nullptr && !X509_STORE_load_path(ctx, path)) {
        return 0;
    }
    return 1;
}

int X509_STORE_load_locations(X509_STORE *ctx, const char *file, const char *path) {
    return X509_STORE_load_locations_ex(ctx, file, path, nullptr, nullptr);
}

}  // extern "C"
