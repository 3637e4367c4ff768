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

// One element of definite length that lies whole in a memory BIO's bytes
// (every "data" the chain hands on is one): found without the element
// reader's buffer, reads and wipe.  What this takes
// the element reader would read the same way (its header, then its
// content); anything else (a high tag number, an indefinite length, an
// element cut short, a header the header reader refuses) is left to it,
// with the BIO untouched, so that what is accepted and every error stay
// the element reader's.
bool locate_der(BIO *in, const unsigned char **at, size_t *size) {
    kvrl::bio::MemView view;
    if (!kvrl::bio::mem_view(in, &view) || view.len < 2) {
        return false;
    }
    const auto *q = reinterpret_cast<const unsigned char *>(view.data);
    if ((q[0] & 0x1F) == 0x1F || q[1] == 0x80 || (q[1] > 0x80 && q[1] - 0x80 > 4)) {
        return false;
    }
    const unsigned char *p = q;
    long slen = 0;
    int tag = 0, xclass = 0, past = 0;
    kvrl::err::Mark mark;
    const int inf = kvrl_asn1_get_header(&p, &slen, &tag, &xclass, static_cast<long>(view.len), &past);
    if ((inf & 0x81) != 0 || past != 0 || slen < 0) {
        mark.unwind();
        return false;
    }
    mark.keep();
    const size_t total = static_cast<size_t>(p - q) + static_cast<size_t>(slen);
    if (total > view.len || total > INT_MAX) {
        return false;
    }
    *at = q;
    *size = total;
    return true;
}

// The element locate_der finds, copied out and consumed.
bool read_der_in_place(BIO *in, unsigned char **data, long *len) {
    const unsigned char *q = nullptr;
    size_t total = 0;
    if (!locate_der(in, &q, &total)) {
        return false;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(total));
    if (copy == nullptr) {
        return false;
    }
    std::memcpy(copy, q, total);
    if (!kvrl::bio::mem_skip(in, total)) {
        KVRL_CLEAR_FREE(copy, total);
        return false;
    }
    *data = copy;
    *len = static_cast<long>(total);
    return true;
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
    if (read_der_in_place(in.get(), data, len)) {
        return 1;
    }
    return take_element(in.get(), data, len);
}

int kvrl_read_der_view(PROV_CTX *provctx, KVRL_CORE_BIO *cin, const unsigned char **data, long *len,
                       unsigned char **owned) {
    if (cin == nullptr || data == nullptr || len == nullptr || owned == nullptr) {
        return 0;
    }
    *owned = nullptr;
    kvrl::Owned<BIO, BIO_free_all> in(kvrl_bio_new_from_core_bio(provctx, cin));
    if (in == nullptr) {
        return 0;
    }
    const unsigned char *q = nullptr;
    size_t total = 0;
    if (locate_der(in.get(), &q, &total) && kvrl::bio::mem_skip(in.get(), total)) {
        *data = q;
        *len = static_cast<long>(total);
        return 1;
    }
    if (!take_element(in.get(), owned, len)) {
        return 0;
    }
    *data = *owned;
    return 1;
}

}  // extern "C"
