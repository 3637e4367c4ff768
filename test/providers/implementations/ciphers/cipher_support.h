// Test support for the provider ciphers: a context of one dispatch table,
// driven through the functions the table offers by identifier, as the
// envelope layer will drive it.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#include "internal/dispatch_table.h"
#include "internal/providers.h"

#include <strings.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<unsigned char>;

template <class F>
F dispatch_fn(const KVRL_DISPATCH *table, int id) {
    return reinterpret_cast<F>(kvrl::dispatch::find(table, id));
}

using NewCtx = void *(*)(void *);
using FreeCtx = void (*)(void *);
using DupCtx = void *(*)(void *);
using Init = int (*)(void *, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *);
using Update = int (*)(void *, unsigned char *, size_t *, size_t, const unsigned char *, size_t);
using Final = int (*)(void *, unsigned char *, size_t *, size_t);
using GetParams = int (*)(KVRL_PARAM *);
using GetCtxParams = int (*)(void *, KVRL_PARAM *);
using SetCtxParams = int (*)(void *, const KVRL_PARAM *);
using Gettable = const KVRL_PARAM *(*)(void *);
using CtxGettable = const KVRL_PARAM *(*)(void *, void *);

// The dispatch table the default or legacy provider offers under one of
// its names (any case), or null.
inline const KVRL_DISPATCH *table_named(const std::string &name) {
    kvrl::providers::default_prov_exported_ciphers();
    int no_cache = 0;
    for (const KVRL_ALGORITHM *t : {kvrl::providers::default_prov_query(nullptr, KVRL_OP_CIPHER, &no_cache),
                                    kvrl::providers::legacy_prov_query(nullptr, KVRL_OP_CIPHER, &no_cache)}) {
        for (const KVRL_ALGORITHM *a = t; a->algorithm_names != nullptr; ++a) {
            const std::string names = std::string(a->algorithm_names) + ":";
            for (size_t at = 0, next; (next = names.find(':', at)) != std::string::npos; at = next + 1) {
                if (strcasecmp(names.substr(at, next - at).c_str(), name.c_str()) == 0) {
                    return a->implementation;
                }
            }
        }
    }
    return nullptr;
}

// The newest error on the queue is the provider reason given (a parameter
// getter may have raised its own before it); the queue is then cleared.
inline void expect_reason(int reason, const std::string &what) {
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV) << what;
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason) << what;
    ERR_clear_all();
}

// The newest error is the provider reason given, raised under the
// function named (an entry's own name, or its decoder's); the queue is
// then cleared.
inline void expect_raised_by(int reason, const std::string &func, const std::string &what) {
    const char *f = nullptr;
    const uint32_t code = ERR_peek_newest_func(&f);
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV) << what;
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason) << what;
    EXPECT_EQ(f != nullptr ? std::string(f) : std::string(), func) << what;
    ERR_clear_all();
}

// As expect_reason, and the error was raised under the function name func.
inline void expect_reason_at(int reason, const char *func, const std::string &what) {
    expect_raised_by(reason, func, what);
}

// A call that must fail (0) with a provider reason raised under a
// function name; expect_refusals runs a table of them from a clean queue.
struct Refusal {
    const char *what;
    std::function<int()> call;
    int reason;
    const char *func;
};
inline void expect_refusals(std::initializer_list<Refusal> cases) {
    for (const Refusal &k : cases) {
        ERR_clear_all();
        EXPECT_EQ(k.call(), 0) << k.what;
        expect_reason_at(k.reason, k.func, k.what);
    }
}

// One provider cipher context; freed through the table.
class CipherCtx {
  public:
    explicit CipherCtx(const KVRL_DISPATCH *table) : t_(table) {
        ctx_ = dispatch_fn<NewCtx>(t_, KVRL_FUNC_CIPHER_NEWCTX)(nullptr);
    }
    CipherCtx(const KVRL_DISPATCH *table, void *ctx) : t_(table), ctx_(ctx) {}
    ~CipherCtx() {
        if (ctx_ != nullptr) {
            dispatch_fn<FreeCtx>(t_, KVRL_FUNC_CIPHER_FREECTX)(ctx_);
        }
    }
    CipherCtx(const CipherCtx &) = delete;
    CipherCtx &operator=(const CipherCtx &) = delete;

    void *get() const { return ctx_; }
    CipherCtx dup() const { return CipherCtx(t_, dispatch_fn<DupCtx>(t_, KVRL_FUNC_CIPHER_DUPCTX)(ctx_)); }
    CipherCtx(CipherCtx &&o) noexcept : t_(o.t_), ctx_(o.ctx_) { o.ctx_ = nullptr; }

    int init(bool enc, const Bytes *key, const Bytes *iv, const KVRL_PARAM *params = nullptr) {
        auto f = dispatch_fn<Init>(t_, enc ? KVRL_FUNC_CIPHER_ENCRYPT_INIT : KVRL_FUNC_CIPHER_DECRYPT_INIT);
        return f(ctx_, key != nullptr ? key->data() : nullptr, key != nullptr ? key->size() : 0,
                 iv != nullptr ? iv->data() : nullptr, iv != nullptr ? iv->size() : 0, params);
    }
    int init(bool enc, const Bytes &key, const Bytes &iv, const KVRL_PARAM *params = nullptr) {
        return init(enc, &key, &iv, params);
    }
    // An update into out, which holds outsize bytes.
    int update(unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
        return dispatch_fn<Update>(t_, KVRL_FUNC_CIPHER_UPDATE)(ctx_, out, outl, outsize, in, inl);
    }
    int final(unsigned char *out, size_t *outl, size_t outsize) {
        return dispatch_fn<Final>(t_, KVRL_FUNC_CIPHER_FINAL)(ctx_, out, outl, outsize);
    }
    int cipher(unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
        return dispatch_fn<Update>(t_, KVRL_FUNC_CIPHER_CIPHER)(ctx_, out, outl, outsize, in, inl);
    }
    int set(const KVRL_PARAM *params) {
        return dispatch_fn<SetCtxParams>(t_, KVRL_FUNC_CIPHER_SET_CTX_PARAMS)(ctx_, params);
    }
    int get(KVRL_PARAM *params) { return dispatch_fn<GetCtxParams>(t_, KVRL_FUNC_CIPHER_GET_CTX_PARAMS)(ctx_, params); }
    int set_uint(const char *key, unsigned int v) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_uint(key, &v), KVRL_PARAM_make_end()};
        return set(p);
    }
    int set_size(const char *key, size_t v) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t(key, &v), KVRL_PARAM_make_end()};
        return set(p);
    }
    int set_octets(const char *key, const void *data, size_t len) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string(key, const_cast<void *>(data), len),
                                KVRL_PARAM_make_end()};
        return set(p);
    }
    size_t get_size(const char *key) {
        size_t v = 0;
        KVRL_PARAM p[] = {KVRL_PARAM_make_size_t(key, &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(get(p), 1) << key;
        return v;
    }
    Bytes get_octets(const char *key, size_t len) {
        Bytes v(len);
        KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string(key, v.data(), v.size()), KVRL_PARAM_make_end()};
        if (get(p) != 1) {
            return {};
        }
        return v;
    }

    // The whole input through update in pieces of cut bytes (0: one
    // update), then final; the output, or nothing with ok false.
    Bytes run(const Bytes &in, size_t cut, bool *ok, size_t extra = 16) {
        Bytes out(in.size() + extra + 1);
        size_t total = 0;
        *ok = false;
        const size_t step = cut == 0 ? std::max<size_t>(in.size(), 1) : cut;
        for (size_t off = 0; off < in.size(); off += step) {
            const size_t n = std::min(step, in.size() - off);
            size_t outl = 0;
            if (update(out.data() + total, &outl, out.size() - total, in.data() + off, n) != 1) {
                return {};
            }
            total += outl;
        }
        size_t outl = 0;
        if (final(out.data() + total, &outl, out.size() - total) != 1) {
            return {};
        }
        total += outl;
        out.resize(total);
        *ok = true;
        return out;
    }

  private:
    const KVRL_DISPATCH *t_;
    void *ctx_ = nullptr;
};

}  // namespace kvrl_test
