// Test support for the record layer: instances made with given keys over a
// BIO pair, and reading and writing one record at a time.
#pragma once

#include <gtest/gtest.h>

#include "ssl/record/methods/recmethod_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace record_test {

using Bytes = std::vector<uint8_t>;
namespace rec = kvrl::record;

// What a suite needs to make an instance.
struct Suite {
    const char *name;
    int version;
    const char *cipher;  // "NULL" for the TLS 1.3 integrity-only suites
    const char *digest;  // the record MAC (TLS 1.0-1.2), or the HMAC (integrity-only)
    size_t key_len;
    size_t iv_len;
    size_t mac_key_len;
    size_t tag_len;
    bool etm;
};

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// The oldest queued error's reason (SSL library), then an empty queue.
inline int take_reason() {
    const uint32_t c = ERR_peek_oldest_code();
    ERR_clear_all();
    return ERR_CODE_REASON(c);
}

// One instance and the cipher and digest it was made with.
class Layer {
  public:
    Layer() = default;
    Layer(const Layer &) = delete;
    Layer &operator=(const Layer &) = delete;
    ~Layer() { reset(); }

    void reset() {
        if (rl_ != nullptr) {
            kvrl_tls_record_method.free(rl_);
            rl_ = nullptr;
        }
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(md_);
        cipher_ = nullptr;
        md_ = nullptr;
    }

    // Makes the instance; the result code of new_record_layer.
    int make(const Suite &s, int direction, BIO *bio, int level = rec::kLevelApplication,
             std::vector<KVRL_PARAM> settings = {}, std::vector<KVRL_PARAM> options = {}, BIO *next = nullptr,
             BIO *prev = nullptr, const KVRL_RLCB_ENTRY *fns = nullptr, uint8_t key_seed = 1) {
        reset();
        if (s.cipher != nullptr) {
            cipher_ = EVP_CIPHER_fetch(nullptr, s.cipher, nullptr);
            EXPECT_NE(cipher_, nullptr) << s.cipher;
        }
        if (s.digest != nullptr) {
            md_ = EVP_MD_fetch(nullptr, s.digest, nullptr);
            EXPECT_NE(md_, nullptr) << s.digest;
        }
        etm_ = s.etm ? 1 : 0;
        wire_version_ = s.version >= 0x0301 && s.version <= 0x0303 ? s.version : 0x0303;
        if (s.etm) {
            settings.push_back(KVRL_PARAM_make_int("use_etm", &etm_));
        }
        settings.push_back(KVRL_PARAM_make_end());
        options.push_back(KVRL_PARAM_make_end());
        const Bytes key = pattern(s.key_len, key_seed), iv = pattern(s.iv_len, 0x40),
                    mackey = pattern(s.mac_key_len, 0x80);
        return kvrl_tls_record_method.new_record_layer(
            nullptr, nullptr, s.version, direction == rec::kWrite ? 0 : 1, direction, level, 0, nullptr, 0, nullptr,
            key.data(), key.size(), iv.data(), iv.size(), mackey.data(), mackey.size(), nullptr, cipher_, s.tag_len,
            rec::kMacTypeHmac, md_, nullptr, nullptr, prev, bio, next, 0, settings.data(), options.data(), fns, this,
            nullptr, &rl_);
    }

    KVRL_RECORD_LAYER *get() const { return rl_; }
    KVRL_RECORD_LAYER *operator->() const { return rl_; }

    // version 0: the suite's record version (0x0303 for TLS 1.3).
    int write(uint8_t type, const Bytes &data, int version = 0) {
        TLS_WRITE_TEMPLATE t{};
        t.type = type;
        t.version = version != 0 ? version : wire_version_;
        t.buf = data.data();
        t.buffer_length = data.size();
        return kvrl_tls_record_method.write_records(rl_, &t, 1);
    }

    // Reads one record and releases it; the result code.
    int read(uint8_t &type, Bytes &out) {
        void *h = nullptr;
        int version = 0;
        const unsigned char *data = nullptr;
        size_t len = 0;
        const int r = kvrl_tls_record_method.read_record(rl_, &h, &version, &type, &data, &len, nullptr, nullptr);
        if (r != rec::kSuccess) {
            return r;
        }
        out.assign(data, data + len);
        return kvrl_tls_record_method.release_record(rl_, h, len);
    }

    int alert() const { return kvrl_tls_record_method.get_alert_code(rl_); }

  private:
    KVRL_RECORD_LAYER *rl_ = nullptr;
    EVP_CIPHER *cipher_ = nullptr;
    EVP_MD *md_ = nullptr;
    int etm_ = 0;
    int wire_version_ = 0x0303;
};

// A BIO pair: what one end writes the other reads.
struct Wire {
    BIO *a = nullptr;
    BIO *b = nullptr;
    explicit Wire(size_t size = 0) { EXPECT_EQ(1, BIO_new_pair(&a, size, &b, size)); }
    ~Wire() {
        BIO_free(a);
        BIO_free(b);
    }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    void inject(const Bytes &bytes) const {
        ASSERT_EQ(static_cast<int>(bytes.size()), BIO_write(a, bytes.data(), static_cast<int>(bytes.size())));
    }
    Bytes drain() const {
        Bytes out(BIO_pending_bytes(b));
        if (!out.empty()) {
            EXPECT_EQ(static_cast<int>(out.size()), BIO_read(b, out.data(), static_cast<int>(out.size())));
        }
        return out;
    }
};

inline Bytes header(uint8_t type, int version, size_t len) {
    return {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version), static_cast<uint8_t>(len >> 8),
            static_cast<uint8_t>(len)};
}

}  // namespace record_test
