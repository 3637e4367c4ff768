// ML-DSA-MU: mu of FIPS 204 as SHAKE256(tr || M') for pure and pre-hash
// messages, checked against the same construction over the SHAKE256 of the
// provider, and the rules for keys, context strings, pre-hash lengths and
// the capacity of a final.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

namespace kvrl_test {
namespace {

class MlDsaMu : public OpenerTest {};

// mu built by hand: tr = SHAKE256(pk, 64), then SHAKE256 of tr, the mode
// byte, the context length and string, the pre-hash OID (if any) and the
// message, 64 bytes.
Bytes expected_mu(const Bytes &pk, const Bytes &ctx, const Bytes &oid, const Bytes &msg) {
    MdPtr shake = fetch_md("SHAKE256");
    const Bytes tr = envelope_digest(shake.get(), pk, 64);
    Bytes m = tr;
    m.push_back(oid.empty() ? 0 : 1);
    m.push_back(static_cast<uint8_t>(ctx.size()));
    m.insert(m.end(), ctx.begin(), ctx.end());
    m.insert(m.end(), oid.begin(), oid.end());
    m.insert(m.end(), msg.begin(), msg.end());
    return envelope_digest(shake.get(), m, 64);
}

KVRL_PARAM octets(const char *key, const Bytes &v) {
    return KVRL_PARAM_make_octet_string(key, const_cast<uint8_t *>(v.data()), v.size());
}

Bytes mu_final(TableCtx &t, size_t cap = 64) {
    Bytes out(64);
    size_t outl = 0;
    if (t.final(out.data(), &outl, cap) != 1) {
        return {};
    }
    out.resize(outl);
    return out;
}

TEST_F(MlDsaMu, PureMessagesEveryKeySize) {
    const Bytes msg = pattern(300);
    for (size_t pklen : {size_t{1312}, size_t{1952}, size_t{2592}}) {
        const Bytes pk = pattern(pklen, static_cast<uint8_t>(pklen));
        for (const Bytes &ctx : {Bytes{}, text("a context"), Bytes(255, 0xc7)}) {
            MdPtr md = fetch_md("ML-DSA-MU");
            const KVRL_PARAM p[] = {octets("pub", pk), octets("context-string", ctx), KVRL_PARAM_make_end()};
            MdCtxPtr c = started(md.get(), p);
            for (size_t off = 0; off < msg.size(); off += 77) {
                ASSERT_EQ(EVP_DigestUpdate(c.get(), msg.data() + off, std::min<size_t>(77, msg.size() - off)), 1);
            }
            Bytes out(64);
            unsigned int len = 0;
            ASSERT_EQ(EVP_DigestFinal_ex(c.get(), out.data(), &len), 1);
            EXPECT_EQ(len, 64u);
            EXPECT_EQ(to_hex(expected_mu(pk, ctx, {}, msg)), to_hex(out)) << pklen << " " << ctx.size();
        }
    }
}

// Pre-hash mode: the updates carry exactly the pre-hash value.
TEST_F(MlDsaMu, PreHashTakesExactlyTheDigestLength) {
    const Bytes pk = pattern(1312);
    const Bytes oid = from_hex("0609608648016503040201");
    const char *sha256 = "SHA-256";
    const KVRL_PARAM p[] = {octets("pub", pk), KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha256), 0),
                            KVRL_PARAM_make_end()};
    TableCtx t(kvrl_ml_dsa_mu_functions);
    ASSERT_EQ(t.init(p), 1);
    const Bytes ph = pattern(32, 9);
    ASSERT_EQ(t.update(Bytes(ph.begin(), ph.begin() + 31)), 1);
    EXPECT_TRUE(mu_final(t).empty()) << "one byte missing";
    EXPECT_EQ(t.update(Bytes(2, 0)), 0);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_DATA);
    ASSERT_EQ(t.update(Bytes(ph.begin() + 31, ph.end())), 1);
    EXPECT_EQ(to_hex(expected_mu(pk, {}, oid, ph)), to_hex(mu_final(t)));

    // The names of the table in any case; others are refused by name.
    const char *sha3 = "sha3-512";
    const KVRL_PARAM q[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(sha3), 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.init(q), 1);
    const Bytes ph64 = pattern(64, 4);
    ASSERT_EQ(t.update(ph64), 1);
    EXPECT_EQ(to_hex(expected_mu(pk, {}, from_hex("060960864801650304020a"), ph64)), to_hex(mu_final(t)));
    const char *bad = "SHA2-256";
    const KVRL_PARAM r[] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(bad), 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(t.set_params(r), 0);
    const Raised e = oldest_error();
    ERR_clear_all();
    EXPECT_EQ(e.reason, PROV_R_INVALID_DIGEST);
    EXPECT_EQ(e.data, "SHA2-256 is not supported");
}

TEST_F(MlDsaMu, KeysAndContextStrings) {
    TableCtx t(kvrl_ml_dsa_mu_functions);
    ASSERT_EQ(t.init(), 1);
    ASSERT_EQ(t.update(text("m")), 0) << "no key";
    EXPECT_EQ(newest_reason(), PROV_R_MISSING_KEY);
    for (size_t bad : {size_t{1311}, size_t{1313}, size_t{0}, size_t{2048}}) {
        const Bytes key(bad, 1);
        const KVRL_PARAM p[] = {octets("pub", key), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.set_params(p), 0) << bad;
        EXPECT_EQ(take_reason(), PROV_R_INVALID_KEY_LENGTH) << bad;
    }
    const Bytes pk = pattern(1952);
    const Bytes msg = text("message");
    // A context string of 256 bytes fails and leaves none.
    const Bytes first_ctx = text("first"), second_ctx = text("second"), long_ctx(256, 1);
    const KVRL_PARAM set[] = {octets("pub", pk), octets("context-string", first_ctx), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.init(set), 1);
    const KVRL_PARAM too_long[] = {octets("context-string", long_ctx), KVRL_PARAM_make_end()};
    EXPECT_EQ(t.set_params(too_long), 0);
    ERR_clear_all();
    ASSERT_EQ(t.update(msg), 1);
    EXPECT_EQ(to_hex(expected_mu(pk, {}, {}, msg)), to_hex(mu_final(t)));
    // Settings persist across inits; the same message gives the same mu.
    const KVRL_PARAM again[] = {octets("context-string", second_ctx), KVRL_PARAM_make_end()};
    std::string first;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(t.init(again), 1);
        ASSERT_EQ(t.update(msg), 1);
        const std::string mu = to_hex(mu_final(t));
        EXPECT_EQ(to_hex(expected_mu(pk, text("second"), {}, msg)), mu);
        EXPECT_TRUE(first.empty() || first == mu);
        first = mu;
    }
}

// The lengths it reports, and a final's capacity: a null output or a
// capacity of 0 asks for the length, any other capacity below 64 fails.
TEST_F(MlDsaMu, LengthsAndCapacity) {
    MdPtr md = fetch_md("ML-DSA-MU");
    EXPECT_EQ((Constants{136, 64, 0, 1}), constants_of(md.get()));
    TableCtx t(kvrl_ml_dsa_mu_functions);
    const Bytes pk = pattern(2592);
    const KVRL_PARAM p[] = {octets("pub", pk), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.init(p), 1);
    size_t size = 0, xoflen = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_size_t("xoflen", &xoflen),
                        KVRL_PARAM_make_end()};
    ASSERT_EQ(t.get_params(get), 1);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(xoflen, 64u);

    ASSERT_EQ(t.update(text("abc")), 1);
    size_t outl = 0;
    EXPECT_EQ(t.final(nullptr, &outl, 0), 1);
    EXPECT_EQ(outl, 64u);
    EXPECT_EQ(t.final(nullptr, nullptr, 64), 0);
    Bytes out(64, 0xee);
    outl = 5;
    EXPECT_EQ(t.final(out.data(), &outl, 0), 1);
    EXPECT_EQ(Bytes(64, 0xee), out);
    EXPECT_EQ(outl, 64u);
    outl = 5;
    EXPECT_EQ(t.final(out.data(), &outl, 63), 0);
    EXPECT_EQ(Bytes(64, 0xee), out);
    EXPECT_EQ(outl, 5u);
    EXPECT_EQ(to_hex(expected_mu(pk, {}, {}, text("abc"))), to_hex(mu_final(t)));
    EXPECT_FALSE(t.has(KVRL_FUNC_DIGEST_SQUEEZE));
    EXPECT_FALSE(t.has(KVRL_FUNC_DIGEST_SERIALIZE));
}

}  // namespace
}  // namespace kvrl_test
