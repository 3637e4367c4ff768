// The Keccak family of the default provider through the envelope layer and
// through its dispatch tables: the published answers, the constants and
// names of each row, the extendable-output state machine, the length
// parameters and the capacity a final is given.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

#include <set>

namespace kvrl_test {
namespace {

class Sha3Prov : public OpenerTest {};

// XKCP ShortMsgKAT records through the envelope: the fixed rows by their
// plain final, SHAKE by the extendable final of the published length.
TEST_F(Sha3Prov, XkcpShortMessagesThroughTheEnvelope) {
    struct File {
        const char *file;
        const char *row;
        bool xof;
    };
    const File files[] = {{"SHA3-224", "SHA3-224", false}, {"SHA3-256", "SHA3-256", false},
                          {"SHA3-384", "SHA3-384", false}, {"SHA3-512", "SHA3-512", false},
                          {"SHAKE128", "SHAKE-128", true}, {"SHAKE256", "SHAKE256", true}};
    for (const auto &f : files) {
        MdPtr md = fetch_md(f.row);
        for (const auto &[msg, want] : xkcp_short_messages(f.file)) {
            ASSERT_EQ(to_hex(want), to_hex(envelope_digest(md.get(), msg, f.xof ? want.size() : 0)))
                << f.row << " of " << msg.size() << " bytes";
        }
    }
}

// NIST ACVP SHAKE files (fixed and variable output lengths).
TEST_F(Sha3Prov, AcvpShakeThroughTheEnvelope) {
    for (const char *file : {"SHAKE-128", "SHAKE-256"}) {
        MdPtr md = fetch_md(file);
        const auto j = Json::parse_file(vector_path(std::string("acvp/") + file + ".json"));
        for (const auto &g : j["testGroups"].array()) {
            for (const auto &t : g["tests"].array()) {
                auto msg = t.hex("msg");
                msg.resize(static_cast<size_t>(number_of(t["len"])) / 8);
                const auto want = t.hex("md");
                ASSERT_EQ(to_hex(want), to_hex(envelope_digest(md.get(), msg, want.size())))
                    << file << " tcId " << number_of(t["tcId"]);
            }
        }
    }
}

TEST_F(Sha3Prov, KeccakPaddingKnownAnswers) {
    MdPtr md = fetch_md("KECCAK-256");
    for (const auto &ka : known_answers("KECCAK-256")) {
        EXPECT_EQ(ka.digest, to_hex(envelope_digest(md.get(), ka.message))) << ka.label;
    }
}

// Every name of a row reaches the same method, which reports the row's
// constants.
TEST_F(Sha3Prov, NamesAndConstantsOfEveryRow) {
    struct Row {
        std::vector<const char *> names;
        Constants want;
    };
    // clang-format off
    const Row rows[] = {
        {{"SHA3-224", "2.16.840.1.101.3.4.2.7"},  {144, 28, 0, 1}},
        {{"SHA3-256", "2.16.840.1.101.3.4.2.8"},  {136, 32, 0, 1}},
        {{"SHA3-384", "2.16.840.1.101.3.4.2.9"},  {104, 48, 0, 1}},
        {{"SHA3-512", "2.16.840.1.101.3.4.2.10"}, {72, 64, 0, 1}},
        {{"KECCAK-224"}, {144, 28, 0, 1}},
        {{"KECCAK-256"}, {136, 32, 0, 1}},
        {{"KECCAK-384"}, {104, 48, 0, 1}},
        {{"KECCAK-512"}, {72, 64, 0, 1}},
        {{"CSHAKE-KECCAK-128", "KECCAK-KMAC-128", "KECCAK-KMAC128"}, {168, 32, 1, 0}},
        {{"CSHAKE-KECCAK-256", "KECCAK-KMAC-256", "KECCAK-KMAC256"}, {136, 64, 1, 0}},
        {{"SHAKE-128", "SHAKE128", "2.16.840.1.101.3.4.2.11"}, {168, 0, 1, 1}},
        {{"SHAKE-256", "SHAKE256", "2.16.840.1.101.3.4.2.12"}, {136, 0, 1, 1}},
    };
    // clang-format on
    for (const auto &row : rows) {
        MdPtr first = fetch_md(row.names[0]);
        EXPECT_EQ(row.want, constants_of(first.get())) << row.names[0];
        EXPECT_EQ(EVP_MD_xof(first.get()), row.want.xof) << row.names[0];
        for (const char *name : row.names) {
            MdPtr md = fetch_md(name, "provider=default");
            EXPECT_EQ(md.get(), first.get()) << name;
        }
    }
}

// The fixed rows differ only by padding byte and rate: each row's output
// of one message is its own (a row wired to another's constants shows).
TEST_F(Sha3Prov, FixedRowsAreDistinctAndStream) {
    const Bytes msg = pattern(700);
    std::set<std::string> seen;
    for (const char *name :
         {"SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512", "KECCAK-224", "KECCAK-256", "KECCAK-384", "KECCAK-512"}) {
        MdPtr md = fetch_md(name);
        const Bytes whole = envelope_digest(md.get(), msg);
        EXPECT_EQ(whole.size(), static_cast<size_t>(EVP_MD_get_size(md.get()))) << name;
        EXPECT_TRUE(seen.insert(to_hex(whole)).second) << name;
        // In pieces around the rate, and a duplicate taken half way.
        MdCtxPtr c = started(md.get());
        size_t off = 0;
        for (size_t n : {1u, 71u, 72u, 104u, 136u, 144u}) {
            ASSERT_EQ(EVP_DigestUpdate(c.get(), msg.data() + off, n), 1);
            off += n;
        }
        MdCtxPtr dup(EVP_MD_CTX_dup(c.get()));
        ASSERT_NE(dup.get(), nullptr);
        for (EVP_MD_CTX *x : {c.get(), dup.get()}) {
            ASSERT_EQ(EVP_DigestUpdate(x, msg.data() + off, msg.size() - off), 1);
            Bytes out(EVP_MAX_MD_SIZE);
            unsigned int len = 0;
            ASSERT_EQ(EVP_DigestFinal_ex(x, out.data(), &len), 1);
            out.resize(len);
            EXPECT_EQ(to_hex(whole), to_hex(out)) << name;
        }
    }
}

// The sponge's phases: squeezes continue one stream, and nothing but a
// zero-length update follows a final; only squeezes follow a squeeze.
TEST_F(Sha3Prov, ExtendableOutputPhases) {
    MdPtr md = fetch_md("SHAKE-256");
    const Bytes abc = text("abc");
    const Bytes want = envelope_digest(md.get(), abc, 32);

    MdCtxPtr c = started(md.get());
    ASSERT_EQ(EVP_DigestUpdate(c.get(), abc.data(), abc.size()), 1);
    Bytes got(32);
    ASSERT_EQ(EVP_DigestSqueeze(c.get(), got.data(), 10), 1);
    ASSERT_EQ(EVP_DigestSqueeze(c.get(), got.data() + 10, 0), 1);
    ASSERT_EQ(EVP_DigestSqueeze(c.get(), got.data() + 10, 22), 1);
    EXPECT_EQ(to_hex(want), to_hex(got));

    // Through the table, where the envelope's own flags do not stand in.
    TableCtx t(kvrl_shake_256_functions);
    ASSERT_EQ(t.init(), 1);
    ASSERT_EQ(t.update(abc), 1);
    size_t outl = 0;
    unsigned char buf[64];
    ASSERT_EQ(t.squeeze(buf, &outl, 5), 1);
    EXPECT_EQ(outl, 5u);
    EXPECT_EQ(t.update(abc), 0) << "update after a squeeze";
    EXPECT_EQ(t.final(buf, &outl, sizeof buf), 0) << "final after a squeeze";
    ERR_clear_all();

    size_t len = 16;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.init(p), 1);
    ASSERT_EQ(t.update(abc), 1);
    ASSERT_EQ(t.final(buf, &outl, sizeof buf), 1);
    EXPECT_EQ(outl, 16u);
    EXPECT_EQ(to_hex(want.data(), 16), to_hex(buf, 16)) << "the length set by init's parameters";
    EXPECT_EQ(t.squeeze(buf, &outl, 5), 0) << "squeeze after a final";
    EXPECT_EQ(t.update(abc), 0) << "update after a final";
    EXPECT_EQ(t.update(Bytes{}), 1) << "a zero-length update after a final";
    EXPECT_EQ(t.final(buf, &outl, sizeof buf), 0) << "a second final";

    // The envelope's extendable final finalises the sponge.
    MdCtxPtr e = started(md.get());
    ASSERT_EQ(EVP_DigestFinalXOF(e.get(), buf, 8), 1);
    EXPECT_EQ(EVP_DigestSqueeze(e.get(), buf, 8), 0);
    ERR_clear_all();

    // Fixed rows have no squeeze.
    EXPECT_FALSE(TableCtx(kvrl_sha3_256_functions).has(KVRL_FUNC_DIGEST_SQUEEZE));
}

// SHAKE has no length until one is set; it then stays across inits.
TEST_F(Sha3Prov, ShakeLengthIsUnsetUntilSetAndKeptAcrossInits) {
    TableCtx t(kvrl_shake_128_functions);
    ASSERT_EQ(t.init(), 1);
    ASSERT_EQ(t.update(text("abc")), 1);
    unsigned char buf[64];
    size_t outl = 99;
    EXPECT_EQ(t.final(buf, &outl, sizeof buf), 0);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_DIGEST_LENGTH);

    size_t size = 0;
    KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.get_params(get), 1);
    EXPECT_EQ(size, 4294967295u);

    size_t len = 32;
    KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
    ASSERT_EQ(t.set_params(set), 1);
    ASSERT_EQ(t.final(buf, &outl, sizeof buf), 1);
    EXPECT_EQ(outl, 32u);
    MdPtr md = fetch_md("SHAKE128");
    EXPECT_EQ(to_hex(envelope_digest(md.get(), text("abc"), 32)), to_hex(buf, 32));

    ASSERT_EQ(t.init(), 1);
    size_t xoflen = 0;
    KVRL_PARAM both[] = {KVRL_PARAM_make_size_t("xoflen", &xoflen), KVRL_PARAM_make_size_t("size", &size),
                         KVRL_PARAM_make_end()};
    ASSERT_EQ(t.get_params(both), 1);
    EXPECT_EQ(xoflen, 32u);
    EXPECT_EQ(size, 32u);

    // One setting under two keys: both in one array is a repeat, and
    // nothing is applied.
    size_t other = 7;
    KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("size", &other), KVRL_PARAM_make_size_t("xoflen", &other),
                          KVRL_PARAM_make_end()};
    EXPECT_EQ(t.set_params(twice), 0);
    const Raised r = oldest_error();
    EXPECT_EQ(r.reason, PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(r.data, "param xoflen is repeated");
    ERR_clear_all();
    ASSERT_EQ(t.get_params(both), 1);
    EXPECT_EQ(size, 32u);

    // A length that is not a size.
    const char *word = "32";
    KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("size", const_cast<char *>(word), 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(t.set_params(bad), 0);
    EXPECT_EQ(newest_reason(), PROV_R_FAILED_TO_GET_PARAMETER);
}

// A final writes only into the capacity it is given: a length set after
// the caller sized its buffer must not run past it.
TEST_F(Sha3Prov, FinalRefusesACapacityBelowTheOutputLength) {
    struct Case {
        const KVRL_DISPATCH *table;
        const char *name;
        size_t length;  // 0: the row's own
        size_t own;
    };
    const Case cases[] = {
        {kvrl_sha3_256_functions, "SHA3-256", 0, 32},
        {kvrl_keccak_512_functions, "KECCAK-512", 0, 64},
        {kvrl_shake_128_functions, "SHAKE-128", 100, 0},
        {kvrl_keccak_kmac_128_functions, "KECCAK-KMAC-128", 0, 32},
        {kvrl_keccak_kmac_256_functions, "KECCAK-KMAC-256", 80, 64},
    };
    for (const auto &c : cases) {
        const size_t n = c.length != 0 ? c.length : c.own;
        TableCtx t(c.table);
        KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("xoflen", const_cast<size_t *>(&c.length)), KVRL_PARAM_make_end()};
        ASSERT_EQ(t.init(c.length != 0 ? set : nullptr), 1) << c.name;
        ASSERT_EQ(t.update(text("abc")), 1);
        Bytes out(n + 8, 0xee);
        size_t outl = 12345;
        EXPECT_EQ(t.final(out.data(), &outl, n - 1), 0) << c.name;
        EXPECT_EQ(Bytes(n + 8, 0xee), out) << c.name << " wrote past the capacity";
        EXPECT_EQ(outl, 12345u) << c.name;
        // The refusal leaves the sponge open: with room the final goes on.
        ASSERT_EQ(t.final(out.data(), &outl, n), 1) << c.name;
        EXPECT_EQ(outl, n);
        EXPECT_EQ(out[n], 0xee) << c.name;
    }
}

}  // namespace
}  // namespace kvrl_test
