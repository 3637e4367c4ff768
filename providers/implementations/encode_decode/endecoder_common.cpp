// The key-management lookups, key import and free, and the DER reader that
// the key encoders and decoders share.
#include "endecoder_common.h"

#include <kovrel/bio.h>
#include <kovrel/pkey.h>

#include "internal/asn1.h"
#include "internal/bio.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace {

// The first entry with the identifier, up to the end entry.
template <class Fn>
Fn *find(const KVRL_DISPATCH *fns, int id) {
    for (const KVRL_DISPATCH *f = fns; f != nullptr && f->function_id != 0; ++f) {
        if (f->function_id == id) {
            return reinterpret_cast<Fn *>(f->function);
        }
    }
    return nullptr;
}

// One element read from the stream, its buffer's data handed to the caller
// (who wipes and frees it); only the buffer's record is freed here.
bool take_element(BIO *in, unsigned char **data, long *len) {
    BUF_MEM *b = nullptr;
    const int n = asn1_d2i_read_bio(in, &b);
    if (n < 0) {
        return false;
    }
    *data = reinterpret_cast<unsigned char *>(b->data);
    *len = n;
    b->data = nullptr;
    b->length = b->capacity = 0;
    BUF_MEM_release(b);
    return true;
}
}  // namespace

extern "C" {

kvrl_prov_keymgmt_new_fn *kvrl_prov_get_keymgmt_new(const KVRL_DISPATCH *fns) {
    return find<kvrl_prov_keymgmt_new_fn>(fns, KVRL_FUNC_KEYMGMT_NEW);
}

kvrl_prov_keymgmt_free_fn *kvrl_prov_get_keymgmt_free(const KVRL_DISPATCH *fns) {
    return find<kvrl_prov_keymgmt_free_fn>(fns, KVRL_FUNC_KEYMGMT_FREE);
}

kvrl_prov_keymgmt_import_fn *kvrl_prov_get_keymgmt_import(const KVRL_DISPATCH *fns) {
    return find<kvrl_prov_keymgmt_import_fn>(fns, KVRL_FUNC_KEYMGMT_IMPORT);
}

kvrl_prov_keymgmt_export_fn *kvrl_prov_get_keymgmt_export(const KVRL_DISPATCH *fns) {
    return find<kvrl_prov_keymgmt_export_fn>(fns, KVRL_FUNC_KEYMGMT_EXPORT);
}

void *kvrl_prov_import_key(const KVRL_DISPATCH *fns, void *provctx, int selection, const KVRL_PARAM params[]) {
    kvrl_prov_keymgmt_new_fn *make = kvrl_prov_get_keymgmt_new(fns);
    kvrl_prov_keymgmt_free_fn *release = kvrl_prov_get_keymgmt_free(fns);
    kvrl_prov_keymgmt_import_fn *import = kvrl_prov_get_keymgmt_import(fns);
    if (make == nullptr || release == nullptr || import == nullptr) {
        return nullptr;
    }
    void *key = make(provctx);
    if (key != nullptr && import(key, selection, params) != 0) {
        return key;
    }
    release(key);
    return nullptr;
}

void kvrl_prov_free_key(const KVRL_DISPATCH *fns, void *key) {
    if (kvrl_prov_keymgmt_free_fn *release = kvrl_prov_get_keymgmt_free(fns); release != nullptr) {
        release(key);
    }
}

int kvrl_read_der(PROV_CTX *provctx, KVRL_CORE_BIO *cin, unsigned char **data, long *len) {
    if (cin == nullptr || data == nullptr || len == nullptr) {
        return 0;
    }
    kvrl::Owned<BIO, BIO_free_all> in(kvrl_bio_new_from_core_bio(provctx, cin));
    if (in == nullptr) {
        return 0;
    }
    return take_element(in.get(), data, len) ? 1 : 0;
}

}  // extern "C"
