// The raw-blob encoders ("output=blob"): the public point of an EC or SM2
// key as its bare octet string, in the key's point conversion form.  They
// keep no state: their context is the provider context.
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>

#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "endecoder_common.h"
#include "pkey_tables.h"
#include "text_blob_encoders.h"

namespace {

void *key2blob_newctx(void *provctx) { return provctx; }
void key2blob_freectx(void *) {}

// Only the public point is written: a selection that asks for the private
// key first is refused; one naming the public key or the parameters first
// (or nothing) is taken.
int key2blob_check_selection(int selection) {
    if (selection == 0) {
        return 1;
    }
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        return 0;
    }
    return (selection & (KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS)) != 0 ? 1 : 0;
}

// Each row's selection test and key import and release, over its key
// type's key management (ec2blob_..., sm22blob_...).
#define KVRL_KEY2BLOB_OBJECT_FNS(stem, keymgmt)                                                           \
    int stem##2blob_does_selection(void *, int selection) { return key2blob_check_selection(selection); } \
    void *stem##2blob_import_object(void *provctx, int selection, const KVRL_PARAM params[]) {            \
        return kvrl_prov_import_key(keymgmt, provctx, selection, params);                                 \
    }                                                                                                     \
    void stem##2blob_free_object(void *key) { kvrl_prov_free_key(keymgmt, key); }
KVRL_KEY2BLOB_OBJECT_FNS(ec, kvrl_ec_keymgmt_functions)
KVRL_KEY2BLOB_OBJECT_FNS(sm2, kvrl_sm2_keymgmt_functions)
#undef KVRL_KEY2BLOB_OBJECT_FNS

// 1 when the whole octet string was written, else 0.
int key2blob_encode(const char *name, void *provctx, KVRL_CORE_BIO *cout, const void *key,
                    const KVRL_PARAM key_abstract[]) {
    if (key_abstract != nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT, __FILE__, __LINE__, name, nullptr);
        return 0;
    }
    unsigned char *point = nullptr;
    const int len = key != nullptr ? i2o_ECPublicKey(static_cast<const EC_KEY *>(key), &point) : 0;
    if (len <= 0 || point == nullptr) {
        KVRL_FREE(point);
        return 0;
    }
    int ok = 0;
    if (BIO *out = kvrl_bio_new_from_core_bio(static_cast<PROV_CTX *>(provctx), cout); out != nullptr) {
        ok = BIO_write(out, point, len) == len ? 1 : 0;
        BIO_free(out);
    }
    KVRL_FREE(point);
    return ok;
}

int ec2blob_encode(void *provctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int,
                   KVRL_PASSPHRASE_CALLBACK, void *) {
    return key2blob_encode("ec2blob_encode", provctx, cout, key, key_abstract);
}

int sm22blob_encode(void *provctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[], int,
                    KVRL_PASSPHRASE_CALLBACK, void *) {
    return key2blob_encode("sm22blob_encode", provctx, cout, key, key_abstract);
}

}  // namespace

#define KVRL_KEY2BLOB_TABLE(stem)                                                                              \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_blob_encoder_functions, (KVRL_FUNC_ENCODER_NEWCTX, &key2blob_newctx), \
                        (KVRL_FUNC_ENCODER_FREECTX, &key2blob_freectx),                                        \
                        (KVRL_FUNC_ENCODER_DOES_SELECTION, &stem##2blob_does_selection),                       \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &stem##2blob_import_object),                         \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &stem##2blob_free_object),                             \
                        (KVRL_FUNC_ENCODER_ENCODE, &stem##2blob_encode))
KVRL_KEY2BLOB_TABLE(ec);
KVRL_KEY2BLOB_TABLE(sm2);
#undef KVRL_KEY2BLOB_TABLE
