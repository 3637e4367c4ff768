// Test support for the provider MACs: a MAC computed through the envelope
// layer (fetched by name from the default provider) in pieces, and a
// provider context driven straight through a dispatch table.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/dispatch_table.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kvrl_test {

using Bytes = std::vector<unsigned char>;

inline Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

// A key's bytes: never null, since a null key means "no key" to a MAC
// while an empty one is a key.
inline const unsigned char *key_bytes(const Bytes &key) {
    static const unsigned char kNone = 0;
    return key.empty() ? &kNone : key.data();
}

// Parameter entries over the caller's text and bytes.
inline KVRL_PARAM utf8(const char *key, const char *v) {
    return KVRL_PARAM_make_utf8_string(key, const_cast<char *>(v), 0);
}
inline KVRL_PARAM octets(const char *key, const Bytes &v) {
    return KVRL_PARAM_make_octet_string(key, const_cast<unsigned char *>(v.data()), v.size());
}

using OwnedMac = kvrl::Owned<EVP_MAC, EVP_MAC_free>;
using OwnedMacCtx = kvrl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;

// The MAC of msg under key, through EVP_MAC_init (with params), updates of
// piece bytes (0: one update) and EVP_MAC_final; empty when a step fails.
inline Bytes envelope_mac(const char *name, const KVRL_PARAM *params, const Bytes &key, const Bytes &msg,
                          size_t piece = 0) {
    OwnedMac mac(EVP_MAC_fetch(nullptr, name, nullptr));
    if (mac == nullptr) {
        ADD_FAILURE() << "no MAC " << name;
        return {};
    }
    OwnedMacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    if (ctx == nullptr || EVP_MAC_init(ctx.get(), key_bytes(key), key.size(), params) != 1) {
        return {};
    }
    const size_t step = piece == 0 ? std::max<size_t>(msg.size(), 1) : piece;
    for (size_t off = 0; off < msg.size(); off += step) {
        if (EVP_MAC_update(ctx.get(), msg.data() + off, std::min(step, msg.size() - off)) != 1) {
            return {};
        }
    }
    Bytes out(1024);  // room for the longest MAC a test asks for
    size_t len = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

template <class F>
F mac_fn(const KVRL_DISPATCH *table, int id) {
    return reinterpret_cast<F>(kvrl::dispatch::find(table, id));
}

// One provider MAC context of a dispatch table, freed through it.
class ProvMac {
  public:
    using NewCtx = void *(*)(void *);
    using FreeCtx = void (*)(void *);
    using DupCtx = void *(*)(void *);
    using Init = int (*)(void *, const unsigned char *, size_t, const KVRL_PARAM *);
    using Update = int (*)(void *, const unsigned char *, size_t);
    using Final = int (*)(void *, unsigned char *, size_t *, size_t);
    using GetCtx = int (*)(void *, KVRL_PARAM *);
    using SetCtx = int (*)(void *, const KVRL_PARAM *);

    explicit ProvMac(const KVRL_DISPATCH *t, void *provctx = nullptr) : t_(t) {
        ctx_ = mac_fn<NewCtx>(t_, KVRL_FUNC_MAC_NEWCTX)(provctx);
    }
    ProvMac(const KVRL_DISPATCH *t, void *ctx, bool) : t_(t), ctx_(ctx) {}
    ~ProvMac() {
        if (ctx_ != nullptr) {
            mac_fn<FreeCtx>(t_, KVRL_FUNC_MAC_FREECTX)(ctx_);
        }
    }
    ProvMac(const ProvMac &) = delete;
    ProvMac &operator=(const ProvMac &) = delete;
    ProvMac(ProvMac &&o) noexcept : t_(o.t_), ctx_(o.ctx_) { o.ctx_ = nullptr; }

    void *get() const { return ctx_; }
    ProvMac dup() const { return ProvMac(t_, mac_fn<DupCtx>(t_, KVRL_FUNC_MAC_DUPCTX)(ctx_), true); }
    int init(const Bytes *key, const KVRL_PARAM *params = nullptr) {
        return mac_fn<Init>(t_, KVRL_FUNC_MAC_INIT)(ctx_, key != nullptr ? key_bytes(*key) : nullptr,
                                                    key != nullptr ? key->size() : 0, params);
    }
    int update(const Bytes &in) { return update(in.data(), in.size()); }
    int update(const unsigned char *in, size_t n) { return mac_fn<Update>(t_, KVRL_FUNC_MAC_UPDATE)(ctx_, in, n); }
    int final(unsigned char *out, size_t *outl, size_t outsize) {
        return mac_fn<Final>(t_, KVRL_FUNC_MAC_FINAL)(ctx_, out, outl, outsize);
    }
    // The whole output, or empty when final fails.
    Bytes final(size_t capacity = 128) {
        Bytes out(capacity);
        size_t len = 0;
        if (final(out.data(), &len, out.size()) != 1) {
            return {};
        }
        out.resize(len);
        return out;
    }
    int set(const KVRL_PARAM *params) { return mac_fn<SetCtx>(t_, KVRL_FUNC_MAC_SET_CTX_PARAMS)(ctx_, params); }
    int get(KVRL_PARAM *params) { return mac_fn<GetCtx>(t_, KVRL_FUNC_MAC_GET_CTX_PARAMS)(ctx_, params); }
    int set_text(const char *key, const char *v) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string(key, const_cast<char *>(v), 0), KVRL_PARAM_make_end()};
        return set(p);
    }
    int set_size(const char *key, size_t v) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t(key, &v), KVRL_PARAM_make_end()};
        return set(p);
    }
    int set_octets(const char *key, const Bytes &v) {
        const KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string(key, const_cast<unsigned char *>(v.data()), v.size()),
                                KVRL_PARAM_make_end()};
        return set(p);
    }
    size_t get_size(const char *key) {
        size_t v = 99;
        KVRL_PARAM p[] = {KVRL_PARAM_make_size_t(key, &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(get(p), 1) << key;
        return v;
    }
    int get_int(const char *key) {
        int v = 99;
        KVRL_PARAM p[] = {KVRL_PARAM_make_int(key, &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(get(p), 1) << key;
        return v;
    }

  private:
    const KVRL_DISPATCH *t_;
    void *ctx_ = nullptr;
};

// The newest error is the provider reason given; the queue is cleared.
inline void expect_prov_reason(int reason, const std::string &what) {
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV) << what;
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason) << what;
    ERR_clear_all();
}

}  // namespace kvrl_test
