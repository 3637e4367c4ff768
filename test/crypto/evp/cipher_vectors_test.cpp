// Every published vector file of the provider ciphers through the envelope
// layer: the cipher fetched by the name the case gives (the legacy ones from
// the legacy provider), sealed and opened through EVP_CipherInit_ex2,
// EVP_CipherUpdate and EVP_CipherFinal_ex in one update and in pieces, AEAD
// tags set and read with the control calls, and every case the file marks
// as bad refused.
#include "test/providers/implementations/ciphers/cipher_vectors.h"
#include "test/support/builtin_providers.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using kvrl_test::Check;
using kvrl_test::CipherVector;
using kvrl_test::to_hex;

struct Result {
    bool ok = false;
    Bytes out, tag;
};

bool set_param_utf8(EVP_CIPHER_CTX *ctx, const char *key, const std::string &value) {
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string(key, const_cast<char *>(value.c_str()), 0),
                            KVRL_PARAM_make_end()};
    return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

bool set_param_uint(EVP_CIPHER_CTX *ctx, const char *key, unsigned int value) {
    const KVRL_PARAM p[] = {KVRL_PARAM_make_uint(key, &value), KVRL_PARAM_make_end()};
    return EVP_CIPHER_CTX_set_params(ctx, p) == 1;
}

// How the data goes through: as given; in place (one update whose output
// is its input); or after half of it (all of it for the ciphers that take
// one update) under another IV, left unfinished (an initialisation with
// the case's IV then starts the message afresh); or with a duplicate of
// the context taken after the first piece, which must finish the same.
enum class Way { plain, in_place, after_other_iv, duplicate };

// One direction of a case through a fresh context, the data in pieces of
// the given size (0: one update). The tag is read after a seal.
Result run(const EVP_CIPHER *c, const CipherVector &v, bool enc, size_t piece, Way way = Way::plain) {
    const bool in_place = way == Way::in_place;
    Result r;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const Bytes &in = enc ? v.plain : v.cipher;
    const int mode = EVP_CIPHER_get_mode(c);
    const bool aead = (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
    const bool ccm = mode == EVP_CIPH_CCM_MODE, ocb = mode == EVP_CIPH_OCB_MODE;
    bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc ? 1 : 0, nullptr) == 1;
    if (ok && static_cast<size_t>(EVP_CIPHER_CTX_get_key_length(ctx)) != v.key.size()) {
        ok = EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(v.key.size())) == 1;
    }
    if (ok && v.keybits != 0) {
        ok = set_param_uint(ctx, "keybits", v.keybits);
    }
    // An empty nonce is set as a length of 0 (which must be refused): given
    // no nonce at all, an encryption draws a random one.
    if (ok && aead && static_cast<size_t>(EVP_CIPHER_CTX_get_iv_length(ctx)) != v.iv.size()) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(v.iv.size()), nullptr) == 1;
    }
    // CCM and OCB fix the tag length before the key; CCM takes an
    // opening's tag there too.
    if (ok && (ccm || ocb) && (enc || ocb)) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(v.tag.size()), nullptr) == 1;
    }
    Bytes tag = v.tag;
    if (ok && ccm && !enc) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    }
    ok = ok && EVP_CipherInit_ex2(ctx, nullptr, v.key.data(), v.iv.empty() ? nullptr : v.iv.data(), -1, nullptr) == 1;
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, v.padding ? 1 : 0) == 1;
    for (const auto &[key, value] : v.settings) {
        ok = ok && set_param_utf8(ctx, key.c_str(), value);
    }
    int n = 0;
    if (ok && way == Way::after_other_iv) {
        Bytes other = v.iv, scratch(in.size() + 32);
        other[0] ^= 0x80;
        ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, other.data(), -1, nullptr) == 1 &&
             EVP_CipherUpdate(ctx, scratch.data(), &n, in.data(),
                              static_cast<int>(v.one_call ? in.size() : in.size() / 2)) == 1 &&
             EVP_CipherInit_ex2(ctx, nullptr, nullptr, v.iv.data(), -1, nullptr) == 1;
    }
    if (ok && aead && !ccm && !enc) {
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
    }
    if (ok && ccm) {
        ok = EVP_CipherUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(in.size())) == 1;
    }
    // An empty AAD string still counts (SIV): a pointer, no bytes.
    const unsigned char none = 0;
    for (const Bytes &a : v.aad) {
        ok = ok && EVP_CipherUpdate(ctx, nullptr, &n, a.empty() ? &none : a.data(), static_cast<int>(a.size())) == 1;
    }
    const size_t step = piece == 0 || v.one_call ? std::max<size_t>(in.size(), 1) : piece;
    // The data from offset from on in pieces of step, the final and the
    // tag, after the output already in out (total bytes of it).
    const auto finish = [&](EVP_CIPHER_CTX *x, size_t from, Bytes out, size_t total, Result *res) {
        bool good = true;
        int m = 0;
        for (size_t off = from; good && (off < in.size() || (off == 0 && v.one_call)); off += step) {
            const size_t len = std::min(step, in.size() - off);
            // An empty message is still a message (SIV): a pointer, no bytes.
            const unsigned char *p = in.empty() || in_place ? out.data() : in.data() + off;
            good = EVP_CipherUpdate(x, out.data() + total, &m, p, static_cast<int>(len)) == 1;
            total += static_cast<size_t>(m);
        }
        good = good && EVP_CipherFinal_ex(x, out.data() + total, &m) == 1;
        if (good) {
            total += static_cast<size_t>(m);
        }
        if (good && enc && aead) {
            res->tag.assign(v.tag.size(), 0);
            good =
                EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(res->tag.size()), res->tag.data()) == 1;
        }
        out.resize(good ? total : 0);
        res->out = out;
        return good;
    };
    Bytes out(in.size() + 32);
    if (in_place) {
        std::copy(in.begin(), in.end(), out.begin());
    }
    // A duplicate taken after the first piece finishes as its source does.
    size_t first = 0, total = 0;
    EVP_CIPHER_CTX *dup = nullptr;
    if (ok && way == Way::duplicate && step < in.size()) {
        ok = EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(step)) == 1;
        total = static_cast<size_t>(n);
        first = step;
        dup = ok ? EVP_CIPHER_CTX_dup(ctx) : nullptr;
        ok = ok && dup != nullptr;
    }
    ok = ok && finish(ctx, first, out, total, &r);
    if (dup != nullptr) {
        Result d;
        const bool dup_ok = finish(dup, first, out, total, &d);
        ok = ok && dup_ok && d.out == r.out && d.tag == r.tag;
        EVP_CIPHER_CTX_free(dup);
    }
    EVP_CIPHER_CTX_free(ctx);
    r.ok = ok;
    if (!ok) {
        r.out.clear();
    }
    ERR_clear_all();
    return r;
}

// The files, and the sizes of the pieces the data goes in after one
// update of the whole (the large ACVP sets in one odd size only).
struct File {
    const char *path;
    std::vector<size_t> pieces;
};

// clang-format off
const File kFiles[] = {
    {"acvp/aes_ecb_aft.json", {16}},           {"acvp/aes_cbc_aft.json", {16}},
    {"acvp/aes_ofb_aft.json", {7}},            {"acvp/aes_cfb128_aft.json", {7}},
    {"acvp/aes_cfb8_aft.json", {7}},           {"acvp/aes_cfb1_aft.json", {7}},
    {"acvp/aes_ctr_aft.json", {7}},            {"acvp/aes_gcm_aft.json", {1, 17}},
    {"acvp/aes_cbc_cs1_aft.json", {}},         {"acvp/aes_cbc_cs2_aft.json", {}},
    {"acvp/aes_cbc_cs3_aft.json", {}},
    {"acvp/ACVP-TDES-ECB-1.0-AFT.json", {8}},  {"acvp/ACVP-TDES-CBC-1.0-AFT.json", {8}},
    {"acvp/ACVP-TDES-OFB-1.0-AFT.json", {5}},  {"acvp/ACVP-TDES-CFB64-1.0-AFT.json", {5}},
    {"acvp/ACVP-TDES-CFB8-1.0-AFT.json", {5}}, {"acvp/ACVP-TDES-CFB1-1.0-AFT.json", {5}},
    {"standards/sp800_38a.json", {1, 7, 17}},  {"standards/sp800_38c_ccm.json", {}},
    {"standards/gcm_mcgrew_viega.json", {1, 7, 17}}, {"kat/gcm_long.json", {4093}},
    {"standards/rfc3394_5649.json", {}},       {"standards/rfc3962_cts.json", {}},
    {"standards/rfc5297_siv.json", {}},        {"standards/rfc7253_ocb.json", {1, 7, 17}},
    {"standards/ieee1619_xts.json", {}},       {"standards/sm4_xts.json", {}},
    {"wycheproof/aes_gcm_test.json", {13}},    {"wycheproof/aes_ccm_test.json", {}},
    {"wycheproof/aes_gcm_siv_test.json", {}},  {"wycheproof/aes_siv_cmac_test.json", {}},
    {"wycheproof/aes_cbc_pkcs5_test.json", {1, 17}}, {"wycheproof/aes_wrap_test.json", {}},
    {"wycheproof/aes_kwp_test.json", {}},      {"wycheproof/aes_xts_test.json", {}},
    {"wycheproof/chacha20_poly1305_test.json", {13}},
    {"wycheproof/aria_gcm_test.json", {13}},   {"wycheproof/aria_ccm_test.json", {}},
    {"wycheproof/aria_cbc_pkcs5_test.json", {17}},
    {"wycheproof/camellia_cbc_pkcs5_test.json", {17}},
    {"wycheproof/sm4_gcm_test.json", {13}},    {"wycheproof/sm4_ccm_test.json", {}},
    {"kat/rfc8439.json", {1, 63, 65}},         {"kat/aria.json", {3}},
    {"kat/camellia.json", {3}},                {"kat/sm4.json", {3}},
    {"kat/des.json", {5}},                     {"kat/blowfish.json", {5}},
    {"kat/cast128.json", {3}},                 {"kat/idea.json", {3}},
    {"kat/seed.json", {5}},                    {"kat/rc2.json", {3}},
    {"kat/rc4_rfc6229.json", {1, 100}},
};
// clang-format on

void PrintTo(const File &f, std::ostream *os) { *os << f.path; }

std::string file_name(const ::testing::TestParamInfo<File> &info) {
    std::string s = info.param.path;
    s = s.substr(s.find('/') + 1);
    s = s.substr(0, s.find('.'));
    std::replace_if(
        s.begin(), s.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
    return s;
}

class EnvelopeVectors : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<File> {
  protected:
    void SetUp() override {
        kvrl_test::OpenerTest::SetUp();
        providers_.emplace();
        ASSERT_TRUE(providers_->ok());
    }
    void TearDown() override {
        for (auto &[name, c] : fetched_) {
            EVP_CIPHER_free(c);
        }
        providers_.reset();
        kvrl_test::OpenerTest::TearDown();
    }
    // Each name fetched once, from the provider the case names.
    const EVP_CIPHER *cipher(const CipherVector &v) {
        EVP_CIPHER *&c = fetched_[v.name];
        if (c == nullptr) {
            c = EVP_CIPHER_fetch(nullptr, v.name.c_str(), v.legacy ? "provider=legacy" : "provider=default");
        }
        return c;
    }

    std::optional<kvrl_test::BuiltinProviders> providers_;
    std::map<std::string, EVP_CIPHER *> fetched_;
};

// The output (or the known spans of it) and the tag of a seal, the text of
// an open; a case marked bad is refused in the direction it names.
TEST_P(EnvelopeVectors, SealAndOpenInOneUpdateAndInPieces) {
    const File &f = GetParam();
    const std::vector<CipherVector> cases = kvrl_test::load_cipher_vectors(f.path);
    ASSERT_FALSE(cases.empty()) << f.path;
    for (const CipherVector &v : cases) {
        const EVP_CIPHER *c = cipher(v);
        ASSERT_NE(c, nullptr) << v.what << ": no " << v.name;
        // Lengths in bits go through EVP_Cipher only, not through updates.
        if (v.bits != 0) {
            continue;
        }
        // The envelope hands the provider an IV of the cipher's length;
        // other lengths exist for the AEAD ciphers only (set by control).
        if ((EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) == 0 && !v.iv.empty() &&
            v.iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(c))) {
            continue;
        }
        std::vector<size_t> pieces = {0};
        pieces.insert(pieces.end(), f.pieces.begin(), f.pieces.end());
        for (size_t piece : pieces) {
            const std::string what = v.what + " (" + v.name + ", piece " + std::to_string(piece) + ")";
            if (v.seal != Check::skip) {
                const Result r = run(c, v, true, piece);
                EXPECT_EQ(r.ok, v.seal == Check::works) << what << " seal";
                if (r.ok && v.spans.empty()) {
                    EXPECT_EQ(to_hex(r.out), to_hex(v.cipher)) << what << " seal";
                    EXPECT_EQ(to_hex(r.tag), to_hex(v.tag)) << what << " tag";
                }
                for (const auto &[at, bytes] : v.spans) {
                    ASSERT_GE(r.out.size(), at + bytes.size()) << what;
                    EXPECT_EQ(to_hex(r.out.data() + at, bytes.size()), to_hex(bytes)) << what << " at " << at;
                }
            }
            if (v.open != Check::skip) {
                const Result r = run(c, v, false, piece);
                EXPECT_EQ(r.ok, v.open == Check::works) << what << " open";
                if (r.ok) {
                    EXPECT_EQ(to_hex(r.out), to_hex(v.plain)) << what << " open";
                }
            }
            // In place, where the output is as long as the input.
            if (piece == 0 && !v.padding && v.spans.empty() && EVP_CIPHER_get_mode(c) != EVP_CIPH_WRAP_MODE) {
                for (bool enc : {true, false}) {
                    if ((enc ? v.seal : v.open) != Check::works) {
                        continue;
                    }
                    const Result r = run(c, v, enc, 0, Way::in_place);
                    EXPECT_TRUE(r.ok) << what << " in place";
                    EXPECT_EQ(to_hex(r.out), to_hex(enc ? v.cipher : v.plain)) << what << " in place";
                }
            }
            // A duplicate mid-message finishes as its source.
            if (piece != 0 && piece == pieces.back() && !v.one_call && v.spans.empty()) {
                for (bool enc : {true, false}) {
                    if ((enc ? v.seal : v.open) != Check::works) {
                        continue;
                    }
                    const Result r = run(c, v, enc, piece, Way::duplicate);
                    EXPECT_TRUE(r.ok) << what << " duplicate";
                    EXPECT_EQ(to_hex(r.out), to_hex(enc ? v.cipher : v.plain)) << what << " duplicate";
                }
            }
            // A new IV on a context left mid-message starts afresh.
            if (piece == pieces.back() && !v.iv.empty() && (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER) == 0) {
                for (bool enc : {true, false}) {
                    if ((enc ? v.seal : v.open) != Check::works) {
                        continue;
                    }
                    const Result r = run(c, v, enc, piece, Way::after_other_iv);
                    EXPECT_TRUE(r.ok) << what << " after another IV";
                    EXPECT_EQ(to_hex(r.out), to_hex(enc ? v.cipher : v.plain)) << what << " after another IV";
                }
            }
            // Any changed tag bit is refused.
            if (v.open == Check::works && !v.tag.empty() && piece == pieces.back()) {
                CipherVector forged = v;
                forged.tag[piece % forged.tag.size()] ^= static_cast<unsigned char>(1u << (piece % 8));
                EXPECT_FALSE(run(c, forged, false, piece).ok) << what << " forged tag";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, EnvelopeVectors, ::testing::ValuesIn(kFiles), file_name);

}  // namespace
