// HPKE (RFC 9180): the suite text and size queries, the labelled
// derivations, the context's checks, and the key schedule, sealing, opening
// and export against the Appendix A vectors, entered from each vector's KEM
// shared secret and end to end through the providers' DHKEM.
#include <gtest/gtest.h>

#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/hpke.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::common;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::oldest_error;
using kvrl_test::to_hex;

struct CtxFree {
    void operator()(KVRL_HPKE_CTX *c) const { KVRL_HPKE_CTX_release(c); }
};
using Ctx = std::unique_ptr<KVRL_HPKE_CTX, CtxFree>;

constexpr KVRL_HPKE_SUITE_IDS kX25519Aes128{0x0020, 0x0001, 0x0001};
constexpr KVRL_HPKE_SUITE_IDS kX25519Export{0x0020, 0x0001, 0xFFFF};

// The newest error, the one the called function itself adds after its
// inner step's, is the common reason r of library CRYPTO.
void expect_crypto(int reason) {
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_CRYPTO);
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, common(reason));
    ERR_clear_all();
}

// The oldest error, the inner step's, is the common reason r of CRYPTO.
void expect_first_crypto(int reason) {
    const kvrl_test::Raised e = oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_CRYPTO);
    EXPECT_EQ(e.reason, common(reason));
}

// Leaves a KEM's shared secret in a context, as the KEM step does, and runs
// the key schedule on it.
int setup_from_shared_secret(KVRL_HPKE_CTX *c, const uint8_t *ss, size_t sslen, const uint8_t *info, size_t infolen) {
    if (c->shared_secret.p != nullptr || !c->shared_secret.set(ss, sslen)) {
        return 0;
    }
    return hpke_do_middle(c, info, infolen);
}

class Hpke : public kvrl_test::OpenerTest {
  protected:
    // A context set up from a fixed shared secret, as a KEM would leave it.
    Ctx ready(int mode, KVRL_HPKE_SUITE_IDS suite, int role) {
        Ctx c(KVRL_HPKE_CTX_new(mode, suite, role, nullptr, nullptr));
        EXPECT_NE(c, nullptr);
        const Bytes ss(32, 0x5A);
        EXPECT_EQ(setup_from_shared_secret(c.get(), ss.data(), ss.size(), nullptr, 0), 1);
        return c;
    }
};

// --- RFC 9180 Appendix A: one loader for the whole file. -----------------

struct Vector {
    int mode;
    KVRL_HPKE_SUITE_IDS suite;
    std::string name;
    Bytes info, ss, psk;
    std::string pskid;
    Bytes ikmE, ikmR, ikmS, pkRm, pkSm, enc;  // the KEM's (ikmS, pkSm: authenticated modes)
    struct Enc {
        uint64_t seq;
        Bytes pt, aad, ct;
    };
    std::vector<Enc> encs;
    struct Exp {
        Bytes context, value;
    };
    std::vector<Exp> exps;
};

std::vector<Vector> load_vectors() {
    const Json doc = Json::parse_file(kvrl_test::vector_path("hpke/rfc9180-appendix-a.json"));
    std::vector<Vector> out;
    for (const Json &v : doc.array()) {
        Vector t;
        t.mode = static_cast<int>(v["mode"].integer());
        t.suite = {static_cast<uint16_t>(v["kem_id"].integer()), static_cast<uint16_t>(v["kdf_id"].integer()),
                   static_cast<uint16_t>(v["aead_id"].integer())};
        t.name = v["_suite"].str() + " / " + v["_mode_name"].str();
        t.info = v.hex("info");
        t.ss = v.hex("shared_secret");
        t.ikmE = v.hex("ikmE");
        t.ikmR = v.hex("ikmR");
        t.pkRm = v.hex("pkRm");
        t.enc = v.hex("enc");
        if (v.has("ikmS")) {
            t.ikmS = v.hex("ikmS");
            t.pkSm = v.hex("pkSm");
        }
        if (v.has("psk")) {
            t.psk = v.hex("psk");
            const Bytes id = v.hex("psk_id");
            t.pskid.assign(id.begin(), id.end());
        }
        if (v.has("encryptions")) {
            for (const Json &e : v["encryptions"].array()) {
                t.encs.push_back(
                    {static_cast<uint64_t>(e["sequence_number"].integer()), e.hex("pt"), e.hex("aad"), e.hex("ct")});
            }
        }
        for (const Json &e : v["exports"].array()) {
            Bytes value = e.hex("exported_value");
            EXPECT_EQ(value.size(), static_cast<size_t>(e["L"].integer()));
            t.exps.push_back({e.hex("exporter_context"), value});
        }
        out.push_back(std::move(t));
    }
    return out;
}

Ctx vector_ctx(const Vector &t, int role) {
    Ctx c(KVRL_HPKE_CTX_new(t.mode, t.suite, role, nullptr, nullptr));
    EXPECT_NE(c, nullptr);
    if (!t.psk.empty()) {
        EXPECT_EQ(KVRL_HPKE_CTX_set1_psk(c.get(), t.pskid.c_str(), t.psk.data(), t.psk.size()), 1);
    }
    EXPECT_EQ(setup_from_shared_secret(c.get(), t.ss.data(), t.ss.size(), t.info.data(), t.info.size()), 1);
    return c;
}

void check_exports(const Vector &t, KVRL_HPKE_CTX *c) {
    for (const Vector::Exp &e : t.exps) {
        Bytes got(e.value.size());
        ASSERT_EQ(KVRL_HPKE_export(c, got.data(), got.size(), e.context.empty() ? nullptr : e.context.data(),
                                   e.context.size()),
                  1);
        EXPECT_EQ(to_hex(got), to_hex(e.value));
    }
}

TEST_F(Hpke, Rfc9180VectorsFromTheSharedSecret) {
    const std::vector<Vector> vectors = load_vectors();
    ASSERT_EQ(vectors.size(), 28u);
    for (const Vector &t : vectors) {
        SCOPED_TRACE(t.name);
        Ctx sender = vector_ctx(t, KVRL_HPKE_ROLE_SENDER);
        Ctx receiver = vector_ctx(t, KVRL_HPKE_ROLE_RECEIVER);
        ASSERT_TRUE(sender != nullptr && receiver != nullptr);
        check_exports(t, sender.get());
        check_exports(t, receiver.get());
        if (t.suite.aead_id == KVRL_HPKE_AEAD_ID_EXPORTONLY) {
            unsigned char ct[64];
            size_t ctlen = sizeof ct;
            EXPECT_EQ(KVRL_HPKE_seal(sender.get(), ct, &ctlen, nullptr, 0, ct, 1), 0);
            expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
            continue;
        }
        ASSERT_FALSE(t.encs.empty());
        uint64_t seq = 0;
        for (const Vector::Enc &e : t.encs) {
            SCOPED_TRACE(e.seq);
            // The sender cannot skip numbers: it seals throw-away messages
            // up to the vector's sequence number.
            for (; seq < e.seq; seq++) {
                unsigned char junk[16];
                size_t junklen = sizeof junk;
                ASSERT_EQ(KVRL_HPKE_seal(sender.get(), junk, &junklen, nullptr, 0, nullptr, 0), 1);
            }
            Bytes ct(e.pt.size() + 16);
            size_t ctlen = ct.size();
            ASSERT_EQ(
                KVRL_HPKE_seal(sender.get(), ct.data(), &ctlen, e.aad.data(), e.aad.size(), e.pt.data(), e.pt.size()),
                1);
            seq++;
            ct.resize(ctlen);
            EXPECT_EQ(to_hex(ct), to_hex(e.ct));
            // The receiver jumps to the number and opens.
            ASSERT_EQ(KVRL_HPKE_CTX_set_seq(receiver.get(), e.seq), 1);
            Bytes pt(e.ct.size());
            size_t ptlen = pt.size();
            ASSERT_EQ(
                KVRL_HPKE_open(receiver.get(), pt.data(), &ptlen, e.aad.data(), e.aad.size(), e.ct.data(), e.ct.size()),
                1);
            pt.resize(ptlen);
            EXPECT_EQ(to_hex(pt), to_hex(e.pt));
            uint64_t after = 0;
            ASSERT_EQ(KVRL_HPKE_CTX_get_seq(receiver.get(), &after), 1);
            EXPECT_EQ(after, e.seq + 1);
        }
    }
}

// --- Suite texts, tables and sizes. --------------------------------------

TEST_F(Hpke, SuiteTexts) {
    struct Case {
        const char *text;
        int ok;
        KVRL_HPKE_SUITE_IDS ids;
    };
    const Case cases[] = {
        {"x25519,HKDF-SHA256,AES-128-GCM", 1, {0x0020, 0x0001, 0x0001}},
        {"16,2,255", 1, {0x0010, 0x0002, 0xFFFF}},
        {"0x20,1,0x01", 1, {0x0020, 0x0001, 0x0001}},
        {"P-521,0x03,chacha20-poly1305", 1, {0x0012, 0x0003, 0x0003}},
        {"X448,hkdf-sha512,exporter", 1, {0x0021, 0x0003, 0xFFFF}},
        {"X25519,hkdf-sha256", 0, {}},
        {"X25519,hkdf-sha256,aes-128-gcm,", 0, {}},
        {"X25519, hkdf-sha256,aes-128-gcm", 0, {}},
        {"X25519,hkdf-sha256,aes-128-gcm,1", 0, {}},
        {"X25519,hkdf-sha1,aes-128-gcm", 0, {}},
        {"X25519,,aes-128-gcm", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        KVRL_HPKE_SUITE_IDS s{0x1111, 0x2222, 0x3333};
        EXPECT_EQ(KVRL_HPKE_parse_suite(c.text, &s), c.ok);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        const KVRL_HPKE_SUITE_IDS want = c.ok == 1 ? c.ids : KVRL_HPKE_SUITE_IDS{0x1111, 0x2222, 0x3333};
        EXPECT_EQ(s.kem_id, want.kem_id);
        EXPECT_EQ(s.kdf_id, want.kdf_id);
        EXPECT_EQ(s.aead_id, want.aead_id);
    }
    KVRL_HPKE_SUITE_IDS s{};
    const std::string long_text(38, 'a');
    EXPECT_EQ(KVRL_HPKE_parse_suite(long_text.c_str(), &s), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_parse_suite("", &s), 0);
    expect_crypto(ERR_R_PASSED_NULL_PARAMETER);
    EXPECT_EQ(KVRL_HPKE_parse_suite("X25519,1,1", nullptr), 0);
    expect_crypto(ERR_R_PASSED_NULL_PARAMETER);
}

// The sizes of the tables are 32-bit numbers on every target.
static_assert(sizeof(KVRL_HPKE_KEM_INFO::Nsecret) == 4 && sizeof(KVRL_HPKE_KEM_INFO::Nenc) == 4 &&
              sizeof(KVRL_HPKE_KEM_INFO::Npk) == 4 && sizeof(KVRL_HPKE_KEM_INFO::Nsk) == 4 &&
              sizeof(KVRL_HPKE_KDF_INFO::Nh) == 4 && sizeof(KVRL_HPKE_AEAD_INFO::taglen) == 4 &&
              sizeof(KVRL_HPKE_AEAD_INFO::Nk) == 4 && sizeof(KVRL_HPKE_AEAD_INFO::Nn) == 4);

TEST_F(Hpke, TablesAndSizes) {
    EXPECT_EQ(KVRL_HPKE_get_sealed_size({0x0010, 0x0001, 0xFFFF}, 100), 100u);
    EXPECT_EQ(KVRL_HPKE_get_sealed_size({0x0010, 0x0001, 0x0001}, 100), 116u);
    EXPECT_EQ(KVRL_HPKE_get_encap_size({0x0012, 0x0001, 0x0001}), 133u);
    EXPECT_EQ(KVRL_HPKE_get_encap_size({0x0021, 0x0001, 0x0001}), 56u);
    EXPECT_EQ(KVRL_HPKE_get_ikm_length_hint({0x0012, 0x0001, 0x0001}), 66u);
    EXPECT_EQ(KVRL_HPKE_get_ikm_length_hint({0x0012, 0x0004, 0x0001}), 0u);
    EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_KDF);
    ERR_clear_all();
    EXPECT_EQ(KVRL_HPKE_get_encap_size({0x0020, 0x0001, 0x0004}), 0u);
    EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_AEAD);
    ERR_clear_all();

    EXPECT_EQ(KVRL_HPKE_suite_is_supported({0x0011, 0x0002, 0x0002}), 1);
    EXPECT_EQ(KVRL_HPKE_suite_is_supported({0x0000, 0x0001, 0x0001}), 0);
    EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_CURVE);
    ERR_clear_all();

    for (const char *name : {"p-384", "P-384", "x448", "X448"}) {
        const KVRL_HPKE_KEM_INFO *row = kvrl_HPKE_KEM_INFO_find_curve(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->kem_id, name[0] == 'p' || name[0] == 'P' ? 0x0011 : 0x0021);
    }
    EXPECT_EQ(kvrl_HPKE_KEM_INFO_find_curve("EC"), nullptr);
    EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_CURVE);
    ERR_clear_all();
}

TEST_F(Hpke, LabeledDerivations) {
    // RFC 9180 A.1.1: secret = LabeledExtract(shared_secret, "secret", "")
    // for the base-mode X25519, HKDF-SHA256, AES-128-GCM suite, and the
    // base nonce expanded from it.
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> k(kvrl_kdf_ctx_create("HKDF", "sha256", nullptr, nullptr),
                                                                EVP_KDF_CTX_free);
    ASSERT_NE(k, nullptr);
    const Bytes ss = from_hex("fe0e18c9f024ce43799ae393c7e8fe8fce9d218875e8227b0187c04e7d2ea1fc");
    const Bytes ctx = from_hex(
        "00725611c9d98c07c03f60095cd32d400d8347d45ed67097bbad50fc56da742d07cb6cffde367bb0565ba28bb02c90744a20f5ef37"
        "f30523526106f637abb05449");
    const unsigned char sid[6] = {0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
    unsigned char secret[32];
    ASSERT_EQ(kvrl_hpke_labeled_extract(k.get(), secret, sizeof secret, ss.data(), ss.size(), "HPKE", sid, sizeof sid,
                                        "secret", nullptr, 0),
              1);
    EXPECT_EQ(to_hex(secret, sizeof secret), "12fff91991e93b48de37e7daddb52981084bd8aa64289c3788471d9a9712f397");
    unsigned char nonce[12];
    ASSERT_EQ(kvrl_hpke_labeled_expand(k.get(), nonce, sizeof nonce, secret, sizeof secret, "HPKE", sid, sizeof sid,
                                       "base_nonce", ctx.data(), ctx.size()),
              1);
    EXPECT_EQ(to_hex(nonce, sizeof nonce), "56d890e5accaaf011cff4b7d");

    Bytes big(65536);
    EXPECT_EQ(kvrl_hpke_labeled_expand(k.get(), big.data(), big.size(), secret, sizeof secret, "HPKE", sid, sizeof sid,
                                       "exp", nullptr, 0),
              0);
    EXPECT_EQ(oldest_error().lib, ERR_LIB_PROV);
    EXPECT_EQ(oldest_error().reason, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    ERR_clear_all();

    EXPECT_EQ(kvrl_kdf_ctx_create("NO-SUCH-KDF", nullptr, nullptr, nullptr), nullptr);
    expect_crypto(ERR_R_FETCH_FAILED);
}

// --- The context: creation, setters, order and limits. -------------------

TEST_F(Hpke, CreationRefusesBadModesRolesAndSuites) {
    EXPECT_EQ(KVRL_HPKE_CTX_new(4, kX25519Aes128, 0, nullptr, nullptr), nullptr);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_new(0, kX25519Aes128, 2, nullptr, nullptr), nullptr);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_new(0, {0x0020, 0x0001, 0x0004}, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(oldest_error().reason, PROV_R_INVALID_AEAD);
    ERR_clear_all();
    KVRL_HPKE_CTX_release(nullptr);
}

TEST_F(Hpke, SettersCheckModeRoleAndLimits) {
    const Bytes psk(32, 1), short_psk(31, 1), long_psk(67, 1);
    Ctx psk_ctx(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_PSK, kX25519Aes128, 1, nullptr, nullptr));
    Ctx base(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kX25519Aes128, 0, nullptr, nullptr));
    ASSERT_TRUE(psk_ctx != nullptr && base != nullptr);
    struct Case {
        KVRL_HPKE_CTX *ctx;
        const char *id;
        const Bytes *psk;
    };
    const std::string long_id(67, 'i');
    for (const Case &c :
         {Case{psk_ctx.get(), "id", &short_psk}, Case{psk_ctx.get(), "id", &long_psk}, Case{psk_ctx.get(), "", &psk},
          Case{psk_ctx.get(), long_id.c_str(), &psk}, Case{base.get(), "id", &psk}}) {
        EXPECT_EQ(KVRL_HPKE_CTX_set1_psk(c.ctx, c.id, c.psk->data(), c.psk->size()), 0);
        expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    }
    EXPECT_EQ(KVRL_HPKE_CTX_set1_psk(psk_ctx.get(), "id", psk.data(), psk.size()), 1);

    const unsigned char ikm[67] = {};
    EXPECT_EQ(KVRL_HPKE_CTX_set1_ikme(base.get(), nullptr, 1), 0);
    expect_crypto(ERR_R_PASSED_NULL_PARAMETER);
    EXPECT_EQ(KVRL_HPKE_CTX_set1_ikme(base.get(), ikm, 67), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_set1_ikme(psk_ctx.get(), ikm, 32), 0);  // a receiver
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_set1_ikme(base.get(), ikm, 66), 1);

    // The sequence number belongs to the receiver.
    EXPECT_EQ(KVRL_HPKE_CTX_set_seq(base.get(), 7), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_set_seq(psk_ctx.get(), 7), 1);
    uint64_t seq = 0;
    EXPECT_EQ(KVRL_HPKE_CTX_get_seq(psk_ctx.get(), &seq), 1);
    EXPECT_EQ(seq, 7u);
    EXPECT_EQ(KVRL_HPKE_CTX_get_seq(psk_ctx.get(), nullptr), 0);
    expect_crypto(ERR_R_PASSED_NULL_PARAMETER);

    // The authentication keys: wrong mode first.
    const unsigned char pub[32] = {9};
    EXPECT_EQ(KVRL_HPKE_CTX_set1_authpub(psk_ctx.get(), pub, sizeof pub), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_CTX_set1_authpub(psk_ctx.get(), pub, 0), 0);
    expect_crypto(ERR_R_PASSED_NULL_PARAMETER);
}

TEST_F(Hpke, KeyScheduleRunsOnce) {
    Ctx c = ready(KVRL_HPKE_MODE_BASE, kX25519Aes128, 0);
    EXPECT_EQ(hpke_do_middle(c.get(), nullptr, 0), 0);
    expect_crypto(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);

    // A psk context without its PSK fails at the key schedule after the KEM
    // step, and keeps the shared secret, so it cannot be set up again.
    unsigned char pub[32], enc[32];
    size_t publen = sizeof pub, enclen = sizeof enc;
    EVP_PKEY *priv = nullptr;
    ASSERT_EQ(KVRL_HPKE_keygen(kX25519Aes128, pub, &publen, &priv, nullptr, 0, nullptr, nullptr), 1);
    Ctx p(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_PSK, kX25519Aes128, 0, nullptr, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(KVRL_HPKE_encap(p.get(), enc, &enclen, pub, publen, nullptr, 0), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    enclen = sizeof enc;
    EXPECT_EQ(KVRL_HPKE_encap(p.get(), enc, &enclen, pub, publen, nullptr, 0), 0);
    expect_crypto(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);

    // Info beyond 1024 bytes is refused.
    Ctx q(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kX25519Aes128, 1, nullptr, nullptr));
    const Bytes info(1025, 0);
    EXPECT_EQ(KVRL_HPKE_decap(q.get(), enc, sizeof enc, priv, info.data(), info.size()), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EVP_PKEY_release(priv);
}

TEST_F(Hpke, SealAndOpenChecks) {
    Ctx s = ready(KVRL_HPKE_MODE_BASE, kX25519Aes128, 0);
    Ctx r = ready(KVRL_HPKE_MODE_BASE, kX25519Aes128, 1);
    const Bytes pt(20, 0x33), aad{1, 2, 3};

    // One byte short of the tag's room is refused and uses no number.
    Bytes ct(pt.size() + 16);
    size_t ctlen = ct.size() - 1;
    EXPECT_EQ(KVRL_HPKE_seal(s.get(), ct.data(), &ctlen, aad.data(), aad.size(), pt.data(), pt.size()), 0);
    expect_first_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    expect_crypto(ERR_R_INTERNAL_ERROR);
    uint64_t seq = 1;
    KVRL_HPKE_CTX_get_seq(s.get(), &seq);
    EXPECT_EQ(seq, 0u);
    ctlen = ct.size();
    ASSERT_EQ(KVRL_HPKE_seal(s.get(), ct.data(), &ctlen, aad.data(), aad.size(), pt.data(), pt.size()), 1);
    EXPECT_EQ(ctlen, ct.size());

    // Roles are not interchangeable.
    size_t n = ct.size();
    EXPECT_EQ(KVRL_HPKE_seal(r.get(), ct.data(), &n, nullptr, 0, pt.data(), pt.size()), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    Bytes out(ct.size());
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(s.get(), out.data(), &n, nullptr, 0, ct.data(), ct.size()), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);

    // A changed tag byte: refused, the out wiped, the number kept.
    Bytes bad = ct;
    bad.back() ^= 1;
    out.assign(out.size(), 0xEE);
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, aad.data(), aad.size(), bad.data(), bad.size()), 0);
    expect_crypto(ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(out, Bytes(out.size(), 0));
    KVRL_HPKE_CTX_get_seq(r.get(), &seq);
    EXPECT_EQ(seq, 0u);
    // Wrong additional data fails the same way.
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, nullptr, 0, ct.data(), ct.size()), 0);
    ERR_clear_all();
    n = out.size();
    ASSERT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, aad.data(), aad.size(), ct.data(), ct.size()), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), pt);

    // The last number is never used.
    ASSERT_EQ(KVRL_HPKE_CTX_set_seq(r.get(), UINT64_MAX), 1);
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, aad.data(), aad.size(), ct.data(), ct.size()), 0);
    expect_crypto(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    // The one before it still works (and fails on the tag only).
    ASSERT_EQ(KVRL_HPKE_CTX_set_seq(r.get(), UINT64_MAX - 1), 1);
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, aad.data(), aad.size(), ct.data(), ct.size()), 0);
    expect_crypto(ERR_R_INTERNAL_ERROR);
}

TEST_F(Hpke, ExportChecks) {
    Ctx early(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kX25519Export, 0, nullptr, nullptr));
    ASSERT_NE(early, nullptr);
    unsigned char out[32];
    EXPECT_EQ(KVRL_HPKE_export(early.get(), out, sizeof out, nullptr, 0), 0);
    expect_crypto(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    Ctx c = ready(KVRL_HPKE_MODE_BASE, kX25519Export, 0);
    const Bytes label(67, 'l');
    EXPECT_EQ(KVRL_HPKE_export(c.get(), out, sizeof out, label.data(), label.size()), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(KVRL_HPKE_export(c.get(), out, sizeof out, label.data(), 66), 1);
    EXPECT_EQ(KVRL_HPKE_export(c.get(), out, sizeof out, nullptr, 1), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
}

// A key pair of the suite's KEM from input keying material; the encoded
// public key in pub.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_release(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, KeyFree>;
PKey derived_key(KVRL_HPKE_SUITE_IDS suite, const Bytes &ikm, Bytes &pub) {
    pub.assign(133, 0);
    size_t len = pub.size();
    EVP_PKEY *priv = nullptr;
    if (KVRL_HPKE_keygen(suite, pub.data(), &len, &priv, ikm.data(), ikm.size(), nullptr, nullptr) != 1) {
        pub.clear();
        return nullptr;
    }
    pub.resize(len);
    return PKey(priv);
}

// RFC 9180 Appendix A end to end, through the providers' DHKEM: the key
// pairs from ikmR and ikmS, encapsulation with ikmE to the published enc,
// decapsulation by the receiver, and the first message and the exports on
// both sides, in all four modes, for every suite of the file
// (DHKEM(X25519), DHKEM(P-256) and DHKEM(P-521)).
TEST_F(Hpke, Rfc9180VectorsEndToEnd) {
    int x25519 = 0, p256 = 0, p521 = 0;
    for (const Vector &t : load_vectors()) {
        SCOPED_TRACE(t.name);
        x25519 += t.suite.kem_id == KVRL_HPKE_KEM_ID_X25519 ? 1 : 0;
        p256 += t.suite.kem_id == KVRL_HPKE_KEM_ID_P256 ? 1 : 0;
        p521 += t.suite.kem_id == KVRL_HPKE_KEM_ID_P521 ? 1 : 0;
        Bytes pkR, pkS;
        PKey skR = derived_key(t.suite, t.ikmR, pkR);
        ASSERT_NE(skR, nullptr);
        EXPECT_EQ(to_hex(pkR), to_hex(t.pkRm));
        PKey skS;
        if (!t.ikmS.empty()) {
            skS = derived_key(t.suite, t.ikmS, pkS);
            ASSERT_NE(skS, nullptr);
            EXPECT_EQ(to_hex(pkS), to_hex(t.pkSm));
        }

        Ctx sender(KVRL_HPKE_CTX_new(t.mode, t.suite, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
        Ctx receiver(KVRL_HPKE_CTX_new(t.mode, t.suite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
        ASSERT_TRUE(sender != nullptr && receiver != nullptr);
        if (!t.psk.empty()) {
            ASSERT_EQ(KVRL_HPKE_CTX_set1_psk(sender.get(), t.pskid.c_str(), t.psk.data(), t.psk.size()), 1);
            ASSERT_EQ(KVRL_HPKE_CTX_set1_psk(receiver.get(), t.pskid.c_str(), t.psk.data(), t.psk.size()), 1);
        }
        if (skS != nullptr) {
            ASSERT_EQ(KVRL_HPKE_CTX_set1_authpriv(sender.get(), skS.get()), 1);
            ASSERT_EQ(KVRL_HPKE_CTX_set1_authpub(receiver.get(), pkS.data(), pkS.size()), 1);
        }
        ASSERT_EQ(KVRL_HPKE_CTX_set1_ikme(sender.get(), t.ikmE.data(), t.ikmE.size()), 1);
        Bytes enc(133);
        size_t enclen = enc.size();
        ASSERT_EQ(
            KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), pkR.size(), t.info.data(), t.info.size()),
            1);
        enc.resize(enclen);
        EXPECT_EQ(to_hex(enc), to_hex(t.enc));
        ASSERT_EQ(KVRL_HPKE_decap(receiver.get(), enc.data(), enc.size(), skR.get(), t.info.data(), t.info.size()), 1);
        check_exports(t, sender.get());
        check_exports(t, receiver.get());
        if (t.encs.empty()) {
            continue;
        }
        const Vector::Enc &e = t.encs.front();
        ASSERT_EQ(e.seq, 0u);
        Bytes ct(e.pt.size() + 16);
        size_t ctlen = ct.size();
        ASSERT_EQ(KVRL_HPKE_seal(sender.get(), ct.data(), &ctlen, e.aad.data(), e.aad.size(), e.pt.data(), e.pt.size()),
                  1);
        ct.resize(ctlen);
        EXPECT_EQ(to_hex(ct), to_hex(e.ct));
        Bytes pt(ct.size());
        size_t ptlen = pt.size();
        ASSERT_EQ(KVRL_HPKE_open(receiver.get(), pt.data(), &ptlen, e.aad.data(), e.aad.size(), ct.data(), ct.size()),
                  1);
        pt.resize(ptlen);
        EXPECT_EQ(pt, e.pt);
    }
    EXPECT_EQ(x25519, 12);
    EXPECT_EQ(p256, 12);
    EXPECT_EQ(p521, 4);
}

// A derived key pair of the suite and a sealed message go through in the
// mode; in the authenticated mode the wrong sender key does not open it.
void round_trip(KVRL_HPKE_SUITE_IDS suite, int mode, size_t nsk, size_t npk) {
    Bytes pkR, pkS, pkO;
    PKey skR = derived_key(suite, Bytes(nsk, 1), pkR), skS = derived_key(suite, Bytes(nsk, 2), pkS),
         skO = derived_key(suite, Bytes(nsk, 3), pkO);
    ASSERT_TRUE(skR != nullptr && skS != nullptr && skO != nullptr);
    ASSERT_EQ(pkR.size(), npk);
    Ctx sender(KVRL_HPKE_CTX_new(mode, suite, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
    if (mode == KVRL_HPKE_MODE_AUTH) {
        ASSERT_EQ(KVRL_HPKE_CTX_set1_authpriv(sender.get(), skS.get()), 1);
    }
    Bytes enc(npk);
    size_t enclen = enc.size();
    ASSERT_EQ(KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 1);
    const Bytes msg = {'h', 'p', 'k', 'e'};
    Bytes ct(msg.size() + 16);
    size_t ctlen = ct.size();
    ASSERT_EQ(KVRL_HPKE_seal(sender.get(), ct.data(), &ctlen, nullptr, 0, msg.data(), msg.size()), 1);
    for (const Bytes *auth : {&pkS, &pkO}) {
        Ctx receiver(KVRL_HPKE_CTX_new(mode, suite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
        if (mode == KVRL_HPKE_MODE_AUTH) {
            ASSERT_EQ(KVRL_HPKE_CTX_set1_authpub(receiver.get(), auth->data(), auth->size()), 1);
        }
        ASSERT_EQ(KVRL_HPKE_decap(receiver.get(), enc.data(), enc.size(), skR.get(), nullptr, 0), 1);
        Bytes pt(ct.size());
        size_t ptlen = pt.size();
        const int opened = KVRL_HPKE_open(receiver.get(), pt.data(), &ptlen, nullptr, 0, ct.data(), ctlen);
        const bool right = mode != KVRL_HPKE_MODE_AUTH || auth == &pkS;
        EXPECT_EQ(opened, right ? 1 : 0);
        ERR_clear_all();
        if (right) {
            pt.resize(ptlen);
            EXPECT_EQ(pt, msg);
        }
        if (mode != KVRL_HPKE_MODE_AUTH) {
            break;
        }
    }
}

// X448 and P-384 have no vector in the file: a derived key pair and a
// sealed message go through, in the base and authenticated modes; the wrong
// sender key does not open it.
TEST_F(Hpke, X448AndP384RoundTrip) {
    struct Case {
        KVRL_HPKE_SUITE_IDS suite;
        size_t nsk, npk;
    };
    const Case cases[] = {{{KVRL_HPKE_KEM_ID_X448, 0x0003, 0x0002}, 56, 56},
                          {{KVRL_HPKE_KEM_ID_P384, 0x0002, 0x0002}, 48, 97}};
    for (const Case &k : cases) {
        for (int mode : {KVRL_HPKE_MODE_BASE, KVRL_HPKE_MODE_AUTH}) {
            SCOPED_TRACE(std::to_string(k.suite.kem_id) + " mode " + std::to_string(mode));
            round_trip(k.suite, mode, k.nsk, k.npk);
        }
    }
}

// The argument checks that come before any key: a short enc buffer, a key
// generation with too long an input, and GREASE with no room for a tag.
// A sender's public key that does not load (no point of the curve, no
// point encoding, no key of the length) is refused as a bad argument, after
// the loader's own error; a recipient's key that does not load makes
// encapsulation fail with an internal error at both levels.
TEST_F(Hpke, PublicKeysThatDoNotLoad) {
    constexpr KVRL_HPKE_SUITE_IDS kP256Aes128{0x0010, 0x0001, 0x0001};
    Bytes off_curve(65, 0x01), bad_form(65, 0x01), short_key(64, 0x04);
    off_curve[0] = 0x04;
    bad_form[0] = 0x05;
    for (const Bytes *key : {&off_curve, &bad_form, &short_key}) {
        SCOPED_TRACE(to_hex(*key).substr(0, 4) + " of " + std::to_string(key->size()));
        Ctx receiver(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_AUTH, kP256Aes128, 1, nullptr, nullptr));
        ASSERT_NE(receiver, nullptr);
        ERR_clear_all();
        EXPECT_EQ(KVRL_HPKE_CTX_set1_authpub(receiver.get(), key->data(), key->size()), 0);
        expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
        Ctx sender(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kP256Aes128, 0, nullptr, nullptr));
        ASSERT_NE(sender, nullptr);
        unsigned char enc[65];
        size_t enclen = sizeof enc;
        EXPECT_EQ(KVRL_HPKE_encap(sender.get(), enc, &enclen, key->data(), key->size(), nullptr, 0), 0);
        const uint32_t newest = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(newest), ERR_LIB_CRYPTO);
        EXPECT_EQ(ERR_CODE_REASON(newest) & 0xFFF, common(ERR_R_INTERNAL_ERROR));
        bool invalid_argument = false;
        for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
            invalid_argument |= ERR_CODE_LIB(code) == ERR_LIB_CRYPTO &&
                                (ERR_CODE_REASON(code) & 0xFFF) == common(ERR_R_PASSED_INVALID_ARGUMENT);
        }
        EXPECT_FALSE(invalid_argument);
    }
}

// A NIST-curve public key is read in any point form the EC key management
// reads: a compressed recipient's key and a compressed sender's key work as
// the uncompressed ones, and a receiver holds the sender's key in its
// encoded form.
TEST_F(Hpke, CompressedNistPublicKeys) {
    constexpr KVRL_HPKE_SUITE_IDS kP256Aes128{0x0010, 0x0001, 0x0001};
    const auto compressed = [](const Bytes &pub) {
        Bytes c(pub.begin(), pub.begin() + 33);
        c[0] = (pub.back() & 1) != 0 ? 0x03 : 0x02;
        return c;
    };
    Bytes pkR, pkS;
    PKey skR = derived_key(kP256Aes128, Bytes(32, 1), pkR), skS = derived_key(kP256Aes128, Bytes(32, 2), pkS);
    ASSERT_TRUE(skR != nullptr && skS != nullptr);
    ASSERT_EQ(pkR.size(), 65u);
    const Bytes cR = compressed(pkR), cS = compressed(pkS);
    for (int mode : {KVRL_HPKE_MODE_BASE, KVRL_HPKE_MODE_AUTH}) {
        SCOPED_TRACE(mode);
        Ctx sender(KVRL_HPKE_CTX_new(mode, kP256Aes128, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
        Ctx receiver(KVRL_HPKE_CTX_new(mode, kP256Aes128, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
        ASSERT_TRUE(sender != nullptr && receiver != nullptr);
        if (mode == KVRL_HPKE_MODE_AUTH) {
            ASSERT_EQ(KVRL_HPKE_CTX_set1_authpriv(sender.get(), skS.get()), 1);
            ASSERT_EQ(KVRL_HPKE_CTX_set1_authpub(receiver.get(), cS.data(), cS.size()), 1);
        }
        Bytes enc(65);
        size_t enclen = enc.size();
        ASSERT_EQ(KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, cR.data(), cR.size(), nullptr, 0), 1);
        EXPECT_EQ(enclen, 65u);
        ASSERT_EQ(KVRL_HPKE_decap(receiver.get(), enc.data(), enclen, skR.get(), nullptr, 0), 1);
        const Bytes msg = {'n', 'i', 's', 't'};
        Bytes ct(msg.size() + 16);
        size_t ctlen = ct.size();
        ASSERT_EQ(KVRL_HPKE_seal(sender.get(), ct.data(), &ctlen, nullptr, 0, msg.data(), msg.size()), 1);
        Bytes pt(ct.size());
        size_t ptlen = pt.size();
        ASSERT_EQ(KVRL_HPKE_open(receiver.get(), pt.data(), &ptlen, nullptr, 0, ct.data(), ctlen), 1);
        pt.resize(ptlen);
        EXPECT_EQ(pt, msg);
    }
    EXPECT_EQ(ERR_peek_newest_code(), 0u);

    // The loader itself: a key on the group, and "internal error" under its
    // own name for a point that is not one.
    PKey key(evp_pkey_new_raw_nist_public_key(nullptr, nullptr, "P-256", cR.data(), cR.size()));
    ASSERT_NE(key, nullptr);
    char group[16] = {};
    ASSERT_EQ(EVP_PKEY_get_text_param(key.get(), "group", group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    Bytes bad = cR;
    bad[0] = 0x05;
    EXPECT_EQ(evp_pkey_new_raw_nist_public_key(nullptr, nullptr, "P-256", bad.data(), bad.size()), nullptr);
    const char *func = nullptr;
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &func, nullptr, nullptr);
    EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_CRYPTO);
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, common(ERR_R_INTERNAL_ERROR));
    EXPECT_STREQ(func, "evp_pkey_new_raw_nist_public_key");
    ERR_clear_all();
}

// An authenticated mode without the sender's key fails at the KEM's init:
// an internal error at both levels, no argument error.
TEST_F(Hpke, AuthEncapsulationWithoutSenderKey) {
    Bytes pkR;
    PKey skR = derived_key(kX25519Aes128, Bytes(32, 1), pkR);
    ASSERT_NE(skR, nullptr);
    Ctx sender(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_AUTH, kX25519Aes128, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
    ASSERT_NE(sender, nullptr);
    Bytes enc(32);
    size_t enclen = enc.size();
    EXPECT_EQ(KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 0);
    int internal = 0;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_CRYPTO);
        EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, common(ERR_R_INTERNAL_ERROR));
        ++internal;
    }
    EXPECT_EQ(internal, 2);
}

// The function names the errors of the set-up are recorded under: the
// exported call's own, and "hpke_encap" or "hpke_decap" for the KEM step
// before it, whichever helper raised them.
std::vector<std::pair<int, std::string>> crypto_errors() {
    std::vector<std::pair<int, std::string>> got;
    const char *func = nullptr;
    for (uint32_t code; (code = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr)) != 0;) {
        if (ERR_CODE_LIB(code) == ERR_LIB_CRYPTO) {
            got.emplace_back(ERR_CODE_REASON(code) & 0xFFF, func != nullptr ? func : "");
        }
    }
    return got;
}

TEST_F(Hpke, SetUpErrorsNameTheCallAndItsKemStep) {
    using Errors = std::vector<std::pair<int, std::string>>;
    constexpr KVRL_HPKE_SUITE_IDS kP256Aes128{0x0010, 0x0001, 0x0001};
    const int internal = common(ERR_R_INTERNAL_ERROR), invalid = common(ERR_R_PASSED_INVALID_ARGUMENT);
    Bytes pkR, pkP;
    PKey skR = derived_key(kX25519Aes128, Bytes(32, 1), pkR), skP = derived_key(kP256Aes128, Bytes(32, 1), pkP);
    ASSERT_TRUE(skR != nullptr && skP != nullptr);
    Bytes enc(65);
    size_t enclen = enc.size();

    // Authenticated encapsulation without the sender's key.
    Ctx sender(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_AUTH, kX25519Aes128, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{internal, "hpke_encap"}, {internal, "KVRL_HPKE_encap"}}));
    // No room for the encapsulated key; a second set-up.
    enclen = 31;
    EXPECT_EQ(KVRL_HPKE_encap(sender.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{invalid, "KVRL_HPKE_encap"}}));
    Ctx base(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kX25519Aes128, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr));
    ASSERT_NE(base, nullptr);
    enclen = enc.size();
    ASSERT_EQ(KVRL_HPKE_encap(base.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 1);
    enclen = enc.size();
    EXPECT_EQ(KVRL_HPKE_encap(base.get(), enc.data(), &enclen, pkR.data(), pkR.size(), nullptr, 0), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{common(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED), "KVRL_HPKE_encap"}}));

    // Decapsulation: a short encapsulated key; an authenticated one without
    // the sender's public key.
    Ctx receiver(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_AUTH, kP256Aes128, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr));
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(KVRL_HPKE_decap(receiver.get(), pkP.data(), 64, skP.get(), nullptr, 0), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{invalid, "KVRL_HPKE_decap"}}));
    EXPECT_EQ(KVRL_HPKE_decap(receiver.get(), pkP.data(), pkP.size(), skP.get(), nullptr, 0), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{internal, "hpke_decap"}, {internal, "KVRL_HPKE_decap"}}));

    // A sender's public key that is no point: the loader's error, then the
    // setter's.
    Bytes bad = pkP;
    bad[0] = 0x05;
    EXPECT_EQ(KVRL_HPKE_CTX_set1_authpub(receiver.get(), bad.data(), bad.size()), 0);
    EXPECT_EQ(crypto_errors(),
              (Errors{{internal, "evp_pkey_new_raw_nist_public_key"}, {invalid, "KVRL_HPKE_CTX_set1_authpub"}}));
}

// Seal and open record their errors under their own names, the AEAD
// step's before them: a refusal before the step names only the call.
TEST_F(Hpke, MessageErrorsNameTheCallAndItsAeadStep) {
    using Errors = std::vector<std::pair<int, std::string>>;
    const int internal = common(ERR_R_INTERNAL_ERROR), invalid = common(ERR_R_PASSED_INVALID_ARGUMENT),
              uncalled = common(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    Ctx s = ready(KVRL_HPKE_MODE_BASE, kX25519Aes128, KVRL_HPKE_ROLE_SENDER);
    Ctx r = ready(KVRL_HPKE_MODE_BASE, kX25519Aes128, KVRL_HPKE_ROLE_RECEIVER);
    Ctx x = ready(KVRL_HPKE_MODE_BASE, kX25519Export, KVRL_HPKE_ROLE_SENDER);
    const Bytes pt(8, 0x33);
    Bytes ct(pt.size() + 16), out(ct.size());
    size_t n = ct.size() - 1;
    EXPECT_EQ(KVRL_HPKE_seal(s.get(), ct.data(), &n, nullptr, 0, pt.data(), pt.size()), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{invalid, "hpke_aead_enc"}, {internal, "KVRL_HPKE_seal"}}));
    n = ct.size();
    EXPECT_EQ(KVRL_HPKE_seal(x.get(), ct.data(), &n, nullptr, 0, pt.data(), pt.size()), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{invalid, "KVRL_HPKE_seal"}}));
    ASSERT_EQ(KVRL_HPKE_seal(s.get(), ct.data(), &n, nullptr, 0, pt.data(), pt.size()), 1);

    ct.back() ^= 1;
    n = out.size();
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, nullptr, 0, ct.data(), ct.size()), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{internal, "hpke_aead_dec"}, {internal, "KVRL_HPKE_open"}}));
    ASSERT_EQ(KVRL_HPKE_CTX_set_seq(r.get(), UINT64_MAX), 1);
    EXPECT_EQ(KVRL_HPKE_open(r.get(), out.data(), &n, nullptr, 0, ct.data(), ct.size()), 0);
    EXPECT_EQ(crypto_errors(), (Errors{{uncalled, "KVRL_HPKE_open"}}));
}

TEST_F(Hpke, KeyStepArgumentChecks) {
    Ctx s(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kX25519Aes128, 0, nullptr, nullptr));
    ASSERT_NE(s, nullptr);
    unsigned char enc[32];
    size_t enclen = 31;
    const unsigned char pub[67] = {9};
    EXPECT_EQ(KVRL_HPKE_encap(s.get(), enc, &enclen, pub, 32, nullptr, 0), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    // A public key of the wrong length.
    enclen = sizeof enc;
    EXPECT_EQ(KVRL_HPKE_encap(s.get(), enc, &enclen, pub, 31, nullptr, 0), 0);
    expect_crypto(ERR_R_INTERNAL_ERROR);
    unsigned char out[16];
    EXPECT_EQ(KVRL_HPKE_export(s.get(), out, sizeof out, nullptr, 0), 0);
    expect_crypto(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);

    size_t publen = sizeof enc;
    EVP_PKEY *priv = nullptr;
    EXPECT_EQ(KVRL_HPKE_keygen(kX25519Aes128, enc, &publen, &priv, pub, 67, nullptr, nullptr), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(priv, nullptr);
    ASSERT_EQ(KVRL_HPKE_keygen(kX25519Aes128, enc, &publen, &priv, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(publen, 32u);
    EVP_PKEY_release(priv);

    // GREASE: a ciphertext no longer than the tag is refused; a good one
    // gives a random public key and ciphertext.
    KVRL_HPKE_SUITE_IDS got{};
    unsigned char ct[100];
    enclen = sizeof enc;
    EXPECT_EQ(KVRL_HPKE_get_grease_value(&kX25519Aes128, &got, enc, &enclen, ct, 16, nullptr, nullptr), 0);
    expect_crypto(ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(got.kem_id, 0x0020);
    EXPECT_EQ(KVRL_HPKE_get_grease_value(nullptr, &got, enc, &enclen, ct, 0, nullptr, nullptr), 0);
    expect_crypto(ERR_R_PASSED_INVALID_ARGUMENT);
    enclen = sizeof enc;
    EXPECT_EQ(KVRL_HPKE_get_grease_value(&kX25519Aes128, &got, enc, &enclen, ct, sizeof ct, nullptr, nullptr), 1);
    EXPECT_EQ(enclen, 32u);
}

// Every secret of a context (shared secret, PSK, input keying material, and
// the key, base nonce and exporter secret of the key schedule, here those
// of RFC 9180 A.1.2) is wiped before its memory goes back.
TEST(HpkeWipe, SecretsAreWipedOnRelease) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const Bytes ss = from_hex("727699f009ffe3c076315019c69648366b69171439bd7dd0807743bde76986cd");
        const Bytes psk = from_hex("0247fd33b913760fa1fa51e1892d9f307fbe65eb171e8132c2af18555a738b82");
        const Bytes info = from_hex("4f6465206f6e2061204772656369616e2055726e");
        const Bytes key = from_hex("15026dba546e3ae05836fc7de5a7bb26");
        const Bytes nonce = from_hex("9518635eba129d5ce0914555");
        const Bytes exporter = from_hex("3d76025dbbedc49448ec3f9080a1abab6b06e91c0b11ad23c912f043a0ee7655");
        const std::string ikme = "IKME-MARKER-0123456789abcdef";
        kvrl_test::g_released.clear();
        {
            Ctx c(KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_PSK, kX25519Aes128, 0, nullptr, nullptr));
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(
                KVRL_HPKE_CTX_set1_ikme(c.get(), reinterpret_cast<const unsigned char *>(ikme.data()), ikme.size()), 1);
            ASSERT_EQ(KVRL_HPKE_CTX_set1_psk(c.get(), "Ennyn Durin aran Moria", psk.data(), psk.size()), 1);
            ASSERT_EQ(setup_from_shared_secret(c.get(), ss.data(), ss.size(), info.data(), info.size()), 1);
            // The sealed message shows the schedule ran with these secrets.
            unsigned char ct[16];
            size_t ctlen = sizeof ct;
            ASSERT_EQ(KVRL_HPKE_seal(c.get(), ct, &ctlen, nullptr, 0, nullptr, 0), 1);
        }
        for (const Bytes *secret : {&ss, &psk, &key, &nonce, &exporter}) {
            EXPECT_FALSE(kvrl_test::released_holds(std::string(secret->begin(), secret->begin() + 12)))
                << to_hex(*secret);
        }
        EXPECT_FALSE(kvrl_test::released_holds(ikme.substr(0, 16)));
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

}  // namespace
