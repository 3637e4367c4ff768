// Test support: a built-in provider's encoder rows reached through the
// provider's own algorithm table (the row picked by its key type and by
// the properties its definition carries, such as "output=text"), run
// with newctx / set_ctx_params / encode / freectx into a memory BIO lent
// through a core handle; and keys read from PrivateKeyInfo DER through
// the decoders, whose provider key data the rows take.
#pragma once

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "test/support/bio_sink.h"

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/evp_pkey.h"
#include "internal/provider.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kvrl_test {

struct PkeyRelease {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_release(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyRelease>;

// A key of keytype (or any type, for null) read from DER of the structure
// ("PrivateKeyInfo", "SubjectPublicKeyInfo", or null for any) in libctx.
inline Pkey read_key(const std::vector<uint8_t> &der, const char *structure, const char *keytype, KVRL_LIB_CTX *libctx,
                     int selection = 0) {
    EVP_PKEY *pk = nullptr;
    KVRL_DECODER_CTX *ctx = KVRL_DECODER_CTX_new_for_pkey(&pk, "DER", structure, keytype, selection, libctx, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    const unsigned char *p = der.data();
    size_t len = der.size();
    const int ok = KVRL_DECODER_from_data(ctx, &p, &len);
    KVRL_DECODER_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_release(pk);
        return nullptr;
    }
    return Pkey(pk);
}

// One encoder row of a provider.
class EncoderRow {
  public:
    // The first row of prov's encoder table whose first name is keytype
    // and whose property definition holds every one of props.
    EncoderRow(KVRL_PROVIDER *prov, const char *keytype, std::initializer_list<const char *> props) : prov_(prov) {
        int no_store = 0;
        const KVRL_ALGORITHM *alg = kvrl_provider_call_query(prov, KVRL_OP_ENCODER, &no_store);
        for (; alg != nullptr && alg->algorithm_names != nullptr; ++alg) {
            const std::string names = alg->algorithm_names;
            if (names.substr(0, names.find(':')) != keytype) {
                continue;
            }
            bool all = true;
            for (const char *prop : props) {
                all = all && std::strstr(alg->property_definition, prop) != nullptr;
            }
            if (all) {
                row_ = alg;
                break;
            }
        }
    }

    [[nodiscard]] bool found() const { return row_ != nullptr; }
    [[nodiscard]] const KVRL_ALGORITHM *row() const { return row_; }

    // The row's function of the identifier, or null.
    template <class Fn>
    Fn *fn(int id) const {
        for (const KVRL_DISPATCH *d = row_ != nullptr ? row_->implementation : nullptr;
             d != nullptr && d->function_id != 0; ++d) {
            if (d->function_id == id) {
                return reinterpret_cast<Fn *>(d->function);
            }
        }
        return nullptr;
    }

    // The row's dispatch identifiers, in table order.
    [[nodiscard]] std::vector<int> ids() const {
        std::vector<int> out;
        for (const KVRL_DISPATCH *d = row_->implementation; d->function_id != 0; ++d) {
            out.push_back(d->function_id);
        }
        return out;
    }

    [[nodiscard]] int does_selection(int selection) const {
        using Fn = int(void *, int);
        Fn *f = fn<Fn>(KVRL_FUNC_ENCODER_DOES_SELECTION);
        return f != nullptr ? f(KVRL_PROVIDER_get0_provider_ctx(prov_), selection) : -1;
    }

    struct Result {
        int ok = 0;
        std::string out;
    };

    // Encodes key data (or an abstract key) with the selection: the
    // encode's answer and what it wrote.  params are set on the context
    // first (and must be taken).
    Result encode(const void *keydata, int selection, const KVRL_PARAM *params = nullptr,
                  KVRL_PASSPHRASE_CALLBACK cb = nullptr, void *cbarg = nullptr,
                  const KVRL_PARAM *abstract = nullptr) const {
        using NewCtx = void *(void *);
        using FreeCtx = void(void *);
        using SetParams = int(void *, const KVRL_PARAM *);
        Result r;
        void *ctx = fn<NewCtx>(KVRL_FUNC_ENCODER_NEWCTX)(KVRL_PROVIDER_get0_provider_ctx(prov_));
        if (params != nullptr) {
            SetParams *set = fn<SetParams>(KVRL_FUNC_ENCODER_SET_CTX_PARAMS);
            if (set == nullptr || set(ctx, params) != 1) {
                fn<FreeCtx>(KVRL_FUNC_ENCODER_FREECTX)(ctx);
                r.ok = -1;
                return r;
            }
        }
        BIO *mem = BIO_new(BIO_s_mem());
        KVRL_CORE_BIO *handle = kvrl_core_bio_new_from_bio(mem);
        auto encode = fn<std::remove_pointer_t<KVRL_FUNC_encoder_encode_fn>>(KVRL_FUNC_ENCODER_ENCODE);
        r.ok = encode(ctx, handle, keydata, abstract, selection, cb, cbarg);
        kvrl_core_bio_free(handle);
        r.out = mem_text(mem);
        BIO_free(mem);
        fn<FreeCtx>(KVRL_FUNC_ENCODER_FREECTX)(ctx);
        return r;
    }

  private:
    KVRL_PROVIDER *prov_;
    const KVRL_ALGORITHM *row_ = nullptr;
};

}  // namespace kvrl_test
