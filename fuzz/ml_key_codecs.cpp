// The ML-KEM and ML-DSA key codecs from hostile bytes: the first byte picks
// the parameter set (ML-KEM-512/768/1024, ML-DSA-44/65/87) and whether the
// rest is a SubjectPublicKeyInfo or a PrivateKeyInfo.  Decoding may fail
// but never reads or writes outside its buffers; a private key that
// decodes and loads writes its octets again, and those decode and load to
// the same private key.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>

#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "providers/implementations/include/ml_codecs.h"
#include "providers/implementations/include/pkey_tables.h"

#include <vector>

namespace {

// One parameter set under test. Keys travel through the helpers as void pointers, so kem is what
// tells each helper which key type to cast back to; it has to agree with nid and keymgmt.
struct Set {
    int nid;
    const KVRL_DISPATCH *keymgmt;
    bool kem;
};
// The order gives the first input byte its meaning, and fuzz() reduces that byte modulo 6, so a
// new row needs that number changed too.
const Set kSets[] = {
    {KVRL_NID_ML_KEM_512, kvrl_ml_kem_512_keymgmt_functions, true},
    {KVRL_NID_ML_KEM_768, kvrl_ml_kem_768_keymgmt_functions, true},
    {KVRL_NID_ML_KEM_1024, kvrl_ml_kem_1024_keymgmt_functions, true},
    {KVRL_NID_ML_DSA_44, kvrl_ml_dsa_44_keymgmt_functions, false},
    {KVRL_NID_ML_DSA_65, kvrl_ml_dsa_65_keymgmt_functions, false},
    {KVRL_NID_ML_DSA_87, kvrl_ml_dsa_87_keymgmt_functions, false},
};

// Walks the table to its entry with function_id 0 and calls the load function on the address of
// the key pointer, with the size of a pointer, not of a key. Gives null when the table has no load
// entry.
void *load(const KVRL_DISPATCH *table, void *key) {
    using LoadFn = void *(const void *, size_t);
    for (const KVRL_DISPATCH *f = table; f->function_id != 0; ++f) {
        if (f->function_id == KVRL_FUNC_KEYMGMT_LOAD) {
            return reinterpret_cast<LoadFn *>(f->function)(&key, sizeof key);
        }
    }
    return nullptr;
}

void release(const Set &s, void *key) {
    if (s.kem) {
        kvrl_ml_kem_key_release(static_cast<ML_KEM_KEY *>(key));
    } else {
        kvrl_ml_dsa_key_release(static_cast<ML_DSA_KEY *>(key));
    }
}

// Two stages: the PKCS#8 decoder yields a staged key, which the set's own key management then
// loads. Null from either stage means the input was refused.
void *decode(const Set &s, const uint8_t *p, size_t n, PROV_CTX *pctx) {
    void *staged = s.kem ? static_cast<void *>(kvrl_ml_kem_d2i_PKCS8(p, static_cast<int>(n), s.nid, pctx, nullptr))
                         : static_cast<void *>(kvrl_ml_dsa_d2i_PKCS8(p, static_cast<int>(n), s.nid, pctx, nullptr));
    return staged != nullptr ? load(s.keymgmt, staged) : nullptr;
}

std::vector<uint8_t> private_encoding(const Set &s, void *key) {
    if (s.kem) {
        auto *k = static_cast<ML_KEM_KEY *>(key);
        std::vector<uint8_t> out(static_cast<size_t>(k->vinfo->prvkey_bytes));
        FUZZ_CHECK(kvrl_ml_kem_write_private_key(out.data(), out.size(), k) == 1);
        return out;
    }
    // The ML-DSA encoding is reached through a pointer, so it is copied to give the caller a
    // vector that does not depend on the key's lifetime.
    auto *k = static_cast<ML_DSA_KEY *>(key);
    const uint8_t *p = kvrl_ml_dsa_key_private_encoding(k);
    FUZZ_CHECK(p != nullptr);
    return std::vector<uint8_t>(p, p + kvrl_ml_dsa_key_private_length(k));
}

// The PrivateKeyInfo of the key's octets: version 0, the set's OID.
std::vector<uint8_t> pkcs8_of(const Set &s, const uint8_t *octets, int n) {
    const ML_CODEC_SET *c = s.kem ? kvrl_ml_kem_codec(s.nid) : kvrl_ml_dsa_codec(s.nid);
    // SEQUENCE of 11 bytes: the OID's tag and length plus its nine content bytes, which leaves no
    // room for parameters.
    std::vector<uint8_t> alg = {0x30, 0x0b, 0x06, 0x09};
    alg.insert(alg.end(), c->spki_prefix + 8, c->spki_prefix + 17);
    // Long-form length in two bytes, minimal as DER demands only from 256 to 65535. For n = 2400
    // the octet string gets 82 09 60, and the body of 3 + 13 + 4 + 2400 = 2420 bytes gets 82 09
    // 74.
    auto len = [](std::vector<uint8_t> &b, size_t v) {
        b.insert(b.end(), {0x82, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    };
    std::vector<uint8_t> body = {0x02, 0x01, 0x00};
    body.insert(body.end(), alg.begin(), alg.end());
    body.push_back(0x04);
    len(body, static_cast<size_t>(n));
    body.insert(body.end(), octets, octets + n);
    std::vector<uint8_t> der = {0x30};
    len(der, body.size());
    der.insert(der.end(), body.begin(), body.end());
    return der;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const fuzz_params::BuiltinProviders providers;
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx, "default");
    FUZZ_CHECK(prov != nullptr);
    auto *pctx = static_cast<PROV_CTX *>(KVRL_PROVIDER_get0_provider_ctx(prov));
    const Set &s = kSets[data[0] % 6];
    // A first byte of 9 gives set 3 (ML-DSA-44) and, as 9 / 6 is odd, the public form; 3 gives the
    // same set in the private form.
    const bool spki = (data[0] / 6) % 2 == 1;
    const uint8_t *p = data.data() + 1;
    const size_t n = data.size() - 1;
    if (spki) {
        void *key = s.kem ? static_cast<void *>(kvrl_ml_kem_d2i_PUBKEY(p, static_cast<int>(n), s.nid, pctx, nullptr))
                          : static_cast<void *>(kvrl_ml_dsa_d2i_PUBKEY(p, static_cast<int>(n), s.nid, pctx, nullptr));
        if (key != nullptr) {
            release(s, key);
        }
    } else if (void *key = decode(s, p, n, pctx); key != nullptr) {
        unsigned char *out = nullptr;
        const int len = s.kem ? kvrl_ml_kem_i2d_prvkey(static_cast<ML_KEM_KEY *>(key), &out, pctx, nullptr)
                              : kvrl_ml_dsa_i2d_prvkey(static_cast<ML_DSA_KEY *>(key), &out, pctx, nullptr);
        FUZZ_CHECK(len > 0);
        const std::vector<uint8_t> der = pkcs8_of(s, out, len);
        // Wiped because it holds private key octets; der already has its own copy.
        KOVREL_clear_free(out, static_cast<size_t>(len));
        void *again = decode(s, der.data(), der.size(), pctx);
        FUZZ_CHECK(again != nullptr);
        // Compares the keys' encodings, not der with the input, whose bytes need not match.
        FUZZ_CHECK(private_encoding(s, again) == private_encoding(s, key));
        release(s, again);
        release(s, key);
    }
    // Refused inputs may leave errors queued, which would otherwise carry over to the next run.
    ERR_clear_all();
    KVRL_PROVIDER_release(prov);
    KVRL_LIB_CTX_free(ctx);
}
