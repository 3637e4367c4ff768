// The file loader's last decoders: each reads raw bytes of one kind from
// its input (one DER or BER object, a Microsoft key BLOB, a PVK file, or
// raw bytes as a symmetric key) and hands them on uninterpreted, with the
// object type, data type and structure it can tell, for the store
// framework to make the object.  They are in no provider's algorithm
// table: the file loader builds them from its own.
//
// A DER, BLOB or PVK input that is not of a decoder's kind passes nothing
// on and leaves no error, so the other decoders of the chain can try it.
// Every buffer handed on is wiped when it goes.
#include "store_tables.h"

#include <kovrel/bio.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/pem.h"
#include "internal/prov_common.h"
#include "endecoder_common.h"

#include <cstring>

namespace {

using kvrl::call_app;

constexpr size_t kBlobHeader = 16;
constexpr size_t kPvkHeader = 24;
constexpr unsigned kMaxBlobBody = 102400;

struct Any2ObjCtx {
    PROV_CTX *provctx;
    char data_structure[32];
};

constexpr kvrl::params::Field<Any2ObjCtx> kSettable[] = {
    {KVRL_OBJECT_PARAM_DATA_STRUCTURE,
     [](const KVRL_PARAM &p, Any2ObjCtx &c) {
         char *out = c.data_structure;
         return KVRL_PARAM_get_utf8_string(&p, &out, sizeof c.data_structure) != 0;
     },
     1, nullptr, KVRL_PARAM_UTF8_TEXT, 0},
};
constexpr auto kSettableList = kvrl::params::describe(kSettable);

void *any2obj_newctx(void *provctx) {
    auto *ctx = static_cast<Any2ObjCtx *>(KVRL_ZALLOC(sizeof(Any2ObjCtx)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
    }
    return ctx;
}

void any2obj_freectx(void *ctx) { KVRL_FREE(ctx); }

const KVRL_PARAM *any2obj_settable_ctx_params(void *) { return kSettableList.data(); }

int any2obj_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Any2ObjCtx *>(vctx);
    return ctx != nullptr && kvrl::params::decode(params, kSettable, *ctx) ? 1 : 0;
}

// Hands the bytes on (none: the input was not of this kind) and wipes them.
int decode_final(const Any2ObjCtx *ctx, int objtype, const char *input_type, const char *data_type, unsigned char *buf,
                 size_t len, KVRL_CALLBACK data_cb, void *data_cbarg) {
    if (buf == nullptr) {
        return 1;
    }
    KVRL_PARAM params[6];
    size_t n = 0;
    if (data_type != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(data_type), 0);
    }
    if (input_type != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_INPUT_TYPE, const_cast<char *>(input_type), 0);
    }
    if (ctx->data_structure[0] != '\0') {
        params[n++] =
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(ctx->data_structure), 0);
    }
    params[n++] = KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &objtype);
    params[n++] = KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_DATA, buf, len);
    params[n] = KVRL_PARAM_make_end();
    const int ok = call_app(data_cb, static_cast<const KVRL_PARAM *>(params), data_cbarg);
    KVRL_CLEAR_FREE(buf, len);
    return ok;
}

// Reads exactly len bytes into buf; false for a short read.
bool read_all(BIO *in, unsigned char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        size_t got = 0;
        if (!BIO_read_ex(in, buf + done, len - done, &got) || got == 0) {
            return false;
        }
        done += got;
    }
    return true;
}

int der2obj_decode(void *vctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<Any2ObjCtx *>(vctx);
    BIO *in = kvrl_bio_new_from_core_bio(ctx->provctx, cin);
    if (in == nullptr) {
        return 0;
    }
    BUF_MEM *mem = nullptr;
    const int len = kvrl::err::quietly([&] { return asn1_d2i_read_bio(in, &mem); });
    BIO_free(in);
    unsigned char *der = nullptr;
    if (len > 0) {
        der = reinterpret_cast<unsigned char *>(mem->data);
        mem->data = nullptr;
        mem->length = mem->capacity = 0;
    }
    BUF_MEM_release(mem);
    // Named as DER: left unnamed, the bytes would also go to the PEM
    // decoder, which finds a block in any text they hold.  Stray bytes
    // framing an object over a bundle's next block would then load that
    // block from inside the object and lose the one after it, whose start
    // the object took.
    return decode_final(ctx, KVRL_OBJECT_UNKNOWN, "DER", nullptr, der, static_cast<size_t>(len), data_cb, data_cbarg);
}

// A BLOB or PVK file: the header tells the key type and the body length.
struct Header {
    size_t size;
    const char *input_type;
    // Whether the header is one of this kind (and announces no more than
    // the kind allows), with *isdss and the body length *body set.
    bool (*body)(const unsigned char *hdr, size_t len, int *isdss, size_t *body);
};

bool blob_body(const unsigned char *hdr, size_t len, int *isdss, size_t *body) {
    const unsigned char *p = hdr;
    unsigned magic = 0, bitlen = 0;
    int ispub = -1;
    *isdss = -1;
    if (kvrl_do_blob_header(&p, static_cast<unsigned>(len), &magic, &bitlen, isdss, &ispub) <= 0) {
        return false;
    }
    *body = kvrl_blob_length(bitlen, *isdss, ispub);
    return *body <= kMaxBlobBody;
}

bool pvk_body(const unsigned char *hdr, size_t len, int *isdss, size_t *body) {
    const unsigned char *p = hdr;
    unsigned saltlen = 0, keylen = 0;
    *isdss = -1;
    if (!kvrl_do_PVK_header(&p, static_cast<unsigned>(len), 0, isdss, &saltlen, &keylen)) {
        return false;
    }
    *body = static_cast<size_t>(saltlen) + keylen;
    return true;
}

constexpr Header kBlob = {kBlobHeader, "msblob", blob_body};
constexpr Header kPvk = {kPvkHeader, "pvk", pvk_body};

template <const Header &H>
int keyfile2obj_decode(void *vctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK data_cb, void *data_cbarg,
                       KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<Any2ObjCtx *>(vctx);
    BIO *in = kvrl_bio_new_from_core_bio(ctx->provctx, cin);
    if (in == nullptr) {
        return 0;
    }
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(H.size));
    if (buf == nullptr) {
        BIO_free(in);
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_BUF_LIB);
        return 0;
    }
    size_t total = H.size;
    int isdss = -1;
    bool ok = false;
    kvrl::err::Mark mark;
    size_t body = 0;
    if (read_all(in, buf, H.size) && H.body(buf, H.size, &isdss, &body)) {
        ok = true;  // a header with an empty body is whole already
        if (body > 0) {
            auto *grown = static_cast<unsigned char *>(KVRL_MALLOC(H.size + body));
            if (grown == nullptr) {
                mark.keep();
                KVRL_CLEAR_FREE(buf, H.size);
                BIO_free(in);
                KVRL_RAISE(ERR_LIB_PEM, ERR_R_BUF_LIB);
                return 0;
            }
            std::memcpy(grown, buf, H.size);
            KVRL_CLEAR_FREE(buf, H.size);
            buf = grown;
            total = H.size + body;
            ok = read_all(in, buf + H.size, body);
        }
    }
    mark.unwind();
    BIO_free(in);
    if (!ok) {
        KVRL_CLEAR_FREE(buf, total);
        buf = nullptr;
        total = 0;
    }
    return decode_final(ctx, KVRL_OBJECT_PKEY, H.input_type, isdss == 1 ? "DSA" : "RSA", buf, total, data_cb,
                        data_cbarg);
}

// The BLOB and PVK decoders, each a function of its own over the shared
// header reading.
int msblob2obj_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                      KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    return keyfile2obj_decode<kBlob>(vctx, cin, selection, data_cb, data_cbarg, pw_cb, pw_cbarg);
}

int pvk2obj_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg) {
    return keyfile2obj_decode<kPvk>(vctx, cin, selection, data_cb, data_cbarg, pw_cb, pw_cbarg);
}

// Raw bytes as a symmetric key: one read of up to the limit; what lies
// beyond it is not read.
int raw2obj_decode(void *vctx, KVRL_CORE_BIO *cin, int, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<Any2ObjCtx *>(vctx);
    BIO *in = kvrl_bio_new_from_core_bio(ctx->provctx, cin);
    if (in == nullptr) {
        return 0;
    }
    // The bytes are a key: the buffer is wiped when it goes.
    BUF_MEM *mem = BUF_MEM_create_flagged(BUF_MEM_FLAG_SECURE);
    if (mem == nullptr || BUF_MEM_grow(mem, kvrl_file_store_raw_limit) == 0) {
        BUF_MEM_release(mem);
        BIO_free(in);
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_BUF_LIB);
        return 0;
    }
    size_t len = 0;
    if (!BIO_read_ex(in, mem->data, kvrl_file_store_raw_limit, &len)) {
        const bool empty = BIO_eof(in) != 0;
        BIO_free(in);
        BUF_MEM_release(mem);
        if (empty) {
            KVRL_RAISE(ERR_LIB_PEM, ERR_R_UNSUPPORTED);
        } else {
            KVRL_RAISE(ERR_LIB_BIO, ERR_R_BIO_LIB);
        }
        return 0;
    }
    BIO_free(in);
    if (len == 0) {
        BUF_MEM_release(mem);
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_UNSUPPORTED);
        return 0;
    }
    // Shrunk to the bytes read, then handed over.
    auto *key = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (key == nullptr) {
        BUF_MEM_release(mem);
        KVRL_RAISE(ERR_LIB_PEM, ERR_R_BUF_LIB);
        return 0;
    }
    std::memcpy(key, mem->data, len);
    BUF_MEM_release(mem);
    return decode_final(ctx, KVRL_OBJECT_SKEY, "raw", "SKEY", key, len, data_cb, data_cbarg);
}

}  // namespace

#define KVRL_ANY2OBJ_ROWS(decode)                                                                                  \
    (KVRL_FUNC_DECODER_NEWCTX, &any2obj_newctx), (KVRL_FUNC_DECODER_FREECTX, &any2obj_freectx),                    \
        (KVRL_FUNC_DECODER_DECODE, decode), (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &any2obj_settable_ctx_params), \
        (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &any2obj_set_ctx_params)

KVRL_DISPATCH_TABLE(kvrl_der_to_obj_decoder_functions, KVRL_ANY2OBJ_ROWS(&der2obj_decode));
KVRL_DISPATCH_TABLE(kvrl_msblob_to_obj_decoder_functions, KVRL_ANY2OBJ_ROWS(&msblob2obj_decode));
KVRL_DISPATCH_TABLE(kvrl_pvk_to_obj_decoder_functions, KVRL_ANY2OBJ_ROWS(&pvk2obj_decode));
KVRL_DISPATCH_TABLE(kvrl_raw_to_obj_decoder_functions, KVRL_ANY2OBJ_ROWS(&raw2obj_decode));

const KVRL_ALGORITHM kvrl_file_store_any2obj_algorithms[] = {
    {"obj", "input=DER", kvrl_der_to_obj_decoder_functions, nullptr},
    {"obj", "input=MSBLOB", kvrl_msblob_to_obj_decoder_functions, nullptr},
    {"obj", "input=PVK", kvrl_pvk_to_obj_decoder_functions, nullptr},
    {"obj", "input=RAW", kvrl_raw_to_obj_decoder_functions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};
