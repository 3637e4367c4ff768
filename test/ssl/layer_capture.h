// A record-layer method that stands in for the real ones: every instance
// the connection's front end asks for (direction, level, keys) is noted,
// and the instance it gets is a stand-in the test chooses, so the tests of
// the key schedules and of the handshake see what new keys would reach the
// record layer without a record layer that uses them.
#pragma once

#include "ssl/record/recordmethod.h"
#include "ssl/ssl_local.h"

#include <kovrel/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ssl_test {

// One instance the front end asked for, its key material copied.
struct NewLayer {
    int version = 0, direction = 0, level = 0;
    uint64_t epoch = 0;
    std::vector<uint8_t> secret, key, iv, mac_key, sn_key;
    size_t tag_len = 0;
    int mac_type = 0;
    std::string sn_cipher;  // the record-number cipher's name, or empty
    const EVP_CIPHER *cipher = nullptr;
    const EVP_MD *mac_md = nullptr, *kdf_md = nullptr;
};

class LayerCapture {
  public:
    // base: the operations the stand-in instance answers (none by
    // default); instance: what every new instance is (null: a private
    // dummy that answers nothing).
    explicit LayerCapture(const KVRL_RECORD_LAYER_METHOD &base = {}, KVRL_RECORD_LAYER *instance = nullptr)
        : method_(base), instance_(instance) {
        method_.new_record_layer = new_layer;
        method_.free = [](KVRL_RECORD_LAYER *) { return 1; };
        // The stand-ins take the version the handshake fixes.
        if (method_.set_protocol_version == nullptr) {
            method_.set_protocol_version = [](KVRL_RECORD_LAYER *, int) { return 1; };
        }
    }
    // The stand-in method (its free does nothing: the front end owns none
    // of the stand-ins).
    const KVRL_RECORD_LAYER_METHOD *method() const { return &method_; }
    // Every later installation of the connection comes here.
    void attach(SSL_CONNECTION *c) { ssl_set_custom_record_layer(c, &method_, this); }
    // The connection goes back to the automatic choice; the stand-ins
    // leave its front end, which owns none of them.
    void detach(SSL_CONNECTION *c) {
        SSL_RLAYER &rl = c->record_front;
        if (rl.read_method == &method_) {
            rl.read_layer = nullptr;
            rl.read_method = nullptr;
        }
        if (rl.write_method == &method_) {
            rl.write_layer = nullptr;
            rl.write_method = nullptr;
        }
        ssl_set_custom_record_layer(c, nullptr, nullptr);
    }
    std::vector<NewLayer> installed;

  private:
    static int new_layer(KVRL_LIB_CTX *, const char *, int version, int, int direction, int level, uint64_t epoch,
                         const unsigned char *secret, size_t secret_len, const unsigned char *snkey,
                         const unsigned char *key, size_t key_len, const unsigned char *iv, size_t iv_len,
                         const unsigned char *mackey, size_t mackey_len, const EVP_CIPHER *snciph,
                         const EVP_CIPHER *ciph, size_t taglen, int mactype, const EVP_MD *md, const void *,
                         const EVP_MD *kdfdigest, BIO *, BIO *, BIO *, int, const KVRL_PARAM *, const KVRL_PARAM *,
                         const KVRL_RLCB_ENTRY *, void *, void *rlarg, KVRL_RECORD_LAYER **out) {
        auto *self = static_cast<LayerCapture *>(rlarg);
        NewLayer n;
        n.version = version;
        n.direction = direction;
        n.level = level;
        n.epoch = epoch;
        auto copy = [](const unsigned char *p, size_t len) {
            return p != nullptr ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{};
        };
        n.secret = copy(secret, secret_len);
        n.key = copy(key, key_len);
        n.iv = copy(iv, iv_len);
        n.mac_key = copy(mackey, mackey_len);
        n.sn_key = copy(snkey, key_len);
        n.tag_len = taglen;
        n.mac_type = mactype;
        n.sn_cipher = snciph != nullptr ? EVP_CIPHER_get0_name(snciph) : "";
        n.cipher = ciph;
        n.mac_md = md;
        n.kdf_md = kdfdigest;
        self->installed.push_back(std::move(n));
        *out = self->instance_ != nullptr ? self->instance_ : reinterpret_cast<KVRL_RECORD_LAYER *>(&self->dummy_);
        return 1;
    }
    KVRL_RECORD_LAYER_METHOD method_;
    KVRL_RECORD_LAYER *instance_;
    int dummy_ = 0;
};

}  // namespace ssl_test
