// What every key encoder and decoder of the built-in providers shares:
// the key-management functions they need, found in the dispatch table of
// their key type, a key made from a parameter array through that table,
// and one whole DER object read from the core's input.
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>

#include "internal/prov_common.h"

#include <cstddef>

extern "C" {

typedef void *kvrl_prov_keymgmt_new_fn(void *provctx);
typedef void kvrl_prov_keymgmt_free_fn(void *keydata);
typedef int kvrl_prov_keymgmt_import_fn(void *keydata, int selection, const KVRL_PARAM params[]);
typedef int kvrl_prov_keymgmt_export_fn(void *keydata, int selection, KVRL_CALLBACK cb, void *cbarg);

// The function of the first entry with the identifier (1 new, 10 free, 40
// import, 42 export) in a key-management dispatch table, up to its end
// entry; null when the table has none (or is null).
kvrl_prov_keymgmt_new_fn *kvrl_prov_get_keymgmt_new(const KVRL_DISPATCH *fns);
kvrl_prov_keymgmt_free_fn *kvrl_prov_get_keymgmt_free(const KVRL_DISPATCH *fns);
kvrl_prov_keymgmt_import_fn *kvrl_prov_get_keymgmt_import(const KVRL_DISPATCH *fns);
kvrl_prov_keymgmt_export_fn *kvrl_prov_get_keymgmt_export(const KVRL_DISPATCH *fns);

// A new key of the table's type holding the selected parameters, or null:
// when the table lacks new, free or import (nothing is called then), or
// when new or the import fails (a half-made key is freed).  The encoders'
// import-object operation.  Raises nothing itself.
void *kvrl_prov_import_key(const KVRL_DISPATCH *fns, void *provctx, int selection, const KVRL_PARAM params[]);
// Frees a key through the table's free; nothing when the table has none.
// The encoders' free-object operation.
void kvrl_prov_free_key(const KVRL_DISPATCH *fns, void *key);

// One whole DER or BER object (indefinite lengths included) read from the
// core input handle: 1 with a new block in *data (the caller frees it with
// KOVREL_free) and its length in *len; 0 when the BIO cannot be made or no
// complete object can be read (empty input included).  Only the first
// object is read.
int kvrl_read_der(PROV_CTX *provctx, KVRL_CORE_BIO *cin, unsigned char **data, long *len);

}  // extern "C"
