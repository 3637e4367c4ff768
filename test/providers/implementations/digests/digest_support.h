// Test support for the provider digests: a digest fetched through the
// envelope layer, the computations the tests repeat, and direct calls of
// one dispatch table where the envelope would hide what the provider does.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/dispatch_table.h"
#include "internal/mem.h"
#include "test/crypto/digest_support.h"
#include "test/support/raised.h"

#include <cstring>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<uint8_t>;
using MdPtr = kvrl::Owned<EVP_MD, EVP_MD_free>;
using MdCtxPtr = kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

inline MdPtr fetch_md(const char *name, const char *propq = nullptr) {
    MdPtr md(EVP_MD_fetch(nullptr, name, propq));
    EXPECT_NE(md.get(), nullptr) << name;
    return md;
}

// A context bound to the digest.
inline MdCtxPtr started(const EVP_MD *md, const KVRL_PARAM *params = nullptr) {
    MdCtxPtr c(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), md, params), 1);
    return c;
}

// The digest of msg through the envelope: the plain final for a fixed
// length (outlen 0), the extendable final otherwise.
inline Bytes envelope_digest(const EVP_MD *md, const Bytes &msg, size_t outlen = 0) {
    MdCtxPtr c = started(md);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), msg.data(), msg.size()), 1);
    Bytes out(outlen != 0 ? outlen : EVP_MAX_MD_SIZE);
    if (outlen != 0) {
        EXPECT_EQ(EVP_DigestFinalXOF(c.get(), out.data(), outlen), 1);
        return out;
    }
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out.data(), &len), 1);
    out.resize(len);
    return out;
}

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// The four constants of a method.
struct Constants {
    size_t blocksize = 0;
    size_t size = 0;
    int xof = -1;
    int algid_absent = -1;
    bool operator==(const Constants &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Constants &c) {
    return os << c.blocksize << ", " << c.size << ", " << c.xof << ", " << c.algid_absent;
}

inline Constants constants_of(const EVP_MD *md) {
    Constants c;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("blocksize", &c.blocksize), KVRL_PARAM_make_size_t("size", &c.size),
                      KVRL_PARAM_make_int("xof", &c.xof), KVRL_PARAM_make_int("algid-absent", &c.algid_absent),
                      KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_MD_get_params(const_cast<EVP_MD *>(md), p), 1);
    return c;
}

// One provider digest context of a dispatch table, driven by identifier.
class TableCtx {
  public:
    explicit TableCtx(const KVRL_DISPATCH *table) : t_(table) {
        ctx_ = fn<void *(*)(void *)>(KVRL_FUNC_DIGEST_NEWCTX)(nullptr);
        EXPECT_NE(ctx_, nullptr);
    }
    ~TableCtx() {
        if (ctx_ != nullptr) {
            fn<void (*)(void *)>(KVRL_FUNC_DIGEST_FREECTX)(ctx_);
        }
    }
    TableCtx(const TableCtx &) = delete;
    TableCtx &operator=(const TableCtx &) = delete;

    template <class F>
    F fn(int id) const {
        auto f = reinterpret_cast<F>(kvrl::dispatch::find(t_, id));
        EXPECT_NE(reinterpret_cast<void *>(f), nullptr) << "no function " << id;
        return f;
    }
    bool has(int id) const { return kvrl::dispatch::find(t_, id) != nullptr; }
    void *get() const { return ctx_; }

    int init(const KVRL_PARAM *params = nullptr) {
        return fn<int (*)(void *, const KVRL_PARAM *)>(KVRL_FUNC_DIGEST_INIT)(ctx_, params);
    }
    int update(const Bytes &m) {
        return fn<int (*)(void *, const unsigned char *, size_t)>(KVRL_FUNC_DIGEST_UPDATE)(ctx_, m.data(), m.size());
    }
    int final(unsigned char *out, size_t *outl, size_t cap) {
        return fn<int (*)(void *, unsigned char *, size_t *, size_t)>(KVRL_FUNC_DIGEST_FINAL)(ctx_, out, outl, cap);
    }
    int squeeze(unsigned char *out, size_t *outl, size_t n) {
        return fn<int (*)(void *, unsigned char *, size_t *, size_t)>(KVRL_FUNC_DIGEST_SQUEEZE)(ctx_, out, outl, n);
    }
    int set_params(const KVRL_PARAM *params) {
        return fn<int (*)(void *, const KVRL_PARAM *)>(KVRL_FUNC_DIGEST_SET_CTX_PARAMS)(ctx_, params);
    }
    int get_params(KVRL_PARAM *params) {
        return fn<int (*)(void *, KVRL_PARAM *)>(KVRL_FUNC_DIGEST_GET_CTX_PARAMS)(ctx_, params);
    }
    int serialize(unsigned char *out, size_t *outl) {
        return fn<int (*)(void *, unsigned char *, size_t *)>(KVRL_FUNC_DIGEST_SERIALIZE)(ctx_, out, outl);
    }
    int deserialize(const Bytes &in) {
        return fn<int (*)(void *, const unsigned char *, size_t)>(KVRL_FUNC_DIGEST_DESERIALIZE)(ctx_, in.data(),
                                                                                                in.size());
    }

  private:
    const KVRL_DISPATCH *t_;
    void *ctx_ = nullptr;
};

// The provider reason of the oldest error on the queue (0 when empty); the
// queue is then cleared.
inline int take_reason() {
    const Raised r = oldest_error();
    ERR_clear_all();
    return r.lib == ERR_LIB_PROV ? r.reason : (r.lib == 0 ? 0 : -r.lib);
}

// The provider reason of the newest error (a parameter getter may have
// raised its own before it); the queue is then cleared.
inline int newest_reason() {
    const uint32_t code = ERR_peek_newest_code();
    ERR_clear_all();
    return ERR_CODE_LIB(code) == ERR_LIB_PROV ? static_cast<int>(ERR_CODE_REASON(code) & 0xFFF) : -1;
}

}  // namespace kvrl_test
