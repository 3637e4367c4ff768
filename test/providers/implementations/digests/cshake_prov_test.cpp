// cSHAKE of the default provider: the published answers through the
// envelope, the choice of the inner sponge, the function names and
// customization strings it takes, and its lengths.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/prov_digests.h"

#include <gtest/gtest.h>

namespace kvrl_test {
namespace {

class CshakeProv : public OpenerTest {};

// cSHAKE of msg with the function name and customization given to init,
// outlen bytes through the extendable final.
Bytes cshake(const EVP_MD *md, const Bytes &msg, size_t outlen, const char *fname = nullptr,
             const std::string &custom = {}) {
    std::vector<KVRL_PARAM> p;
    if (fname != nullptr) {
        p.push_back(KVRL_PARAM_make_utf8_string("function-name", const_cast<char *>(fname), 0));
    }
    if (!custom.empty()) {
        p.push_back(KVRL_PARAM_make_utf8_string("customization", const_cast<char *>(custom.c_str()), 0));
    }
    p.push_back(KVRL_PARAM_make_end());
    MdCtxPtr c = started(md, p.data());
    EXPECT_EQ(EVP_DigestUpdate(c.get(), msg.data(), msg.size()), 1);
    Bytes out(outlen);
    EXPECT_EQ(EVP_DigestFinalXOF(c.get(), out.data(), outlen), 1);
    return out;
}

Bytes counting(size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i);
    }
    return v;
}

// NIST ACVP cSHAKE files (the text-customization groups) and the cSHAKE128
// samples published with SP 800-185.
TEST_F(CshakeProv, PublishedAnswersThroughTheEnvelope) {
    for (const auto &[file, row] : {std::pair{"cSHAKE-128", "CSHAKE-128"}, std::pair{"cSHAKE-256", "CSHAKE256"}}) {
        MdPtr md = fetch_md(row);
        const auto j = Json::parse_file(vector_path(std::string("acvp/") + file + ".json"));
        for (const auto &g : j["testGroups"].array()) {
            if (g["hexCustomization"].boolean()) {
                continue;  // a text parameter cannot carry every byte string
            }
            for (const auto &t : g["tests"].array()) {
                auto msg = t.hex("msg");
                msg.resize(static_cast<size_t>(number_of(t["len"])) / 8);
                const auto want = t.hex("md");
                const std::string fname = t["functionName"].str();
                EXPECT_EQ(to_hex(want),
                          to_hex(cshake(md.get(), msg, want.size(), fname.empty() ? nullptr : fname.c_str(),
                                        t["customization"].str())))
                    << file << " tcId " << number_of(t["tcId"]);
            }
        }
    }
    MdPtr md = fetch_md("CSHAKE128");
    EXPECT_EQ("c1c36925b6409a04f1b504fcbca9d82b4017277cb5ed2b2065fc1d3814d5aaf5",
              to_hex(cshake(md.get(), counting(4), 32, nullptr, "Email Signature")));
    EXPECT_EQ("c5221d50e4f822d96a2e8881a961420f294b7b24fe3d2094baed2c6524cc166b",
              to_hex(cshake(md.get(), counting(200), 32, nullptr, "Email Signature")));
}

// Without N and S cSHAKE is SHAKE; with them it is the KECCAK-KMAC sponge
// over bytepad(encode_string(N) || encode_string(S), rate) and the input.
TEST_F(CshakeProv, InnerSpongeAndItsPrefix) {
    const Bytes msg = pattern(300);
    for (const auto &[row, shake, kmac, rate] : {std::tuple{"CSHAKE-128", "SHAKE-128", "CSHAKE-KECCAK-128", 168},
                                                 std::tuple{"CSHAKE-256", "SHAKE-256", "CSHAKE-KECCAK-256", 136}}) {
        MdPtr md = fetch_md(row);
        MdPtr plain = fetch_md(shake);
        EXPECT_EQ(to_hex(envelope_digest(plain.get(), msg, 77)), to_hex(cshake(md.get(), msg, 77)));

        Bytes prefixed = {0x01, static_cast<uint8_t>(rate), 0x01, 0x20, 'K', 'M', 'A', 'C', 0x01, 0x00};
        prefixed.resize(static_cast<size_t>(rate), 0);
        prefixed.insert(prefixed.end(), msg.begin(), msg.end());
        MdPtr sponge = fetch_md(kmac);
        EXPECT_EQ(to_hex(envelope_digest(sponge.get(), prefixed, 40)), to_hex(cshake(md.get(), msg, 40, "KMAC")))
            << row;
    }
}

// Names match the table's by first character exactly and by the rest in
// any letter case; an empty name clears it.
TEST_F(CshakeProv, FunctionNames) {
    MdPtr md = fetch_md("CSHAKE-128");
    MdPtr shake = fetch_md("SHAKE128");
    const Bytes msg = text("abc");
    const std::string kmac = to_hex(cshake(md.get(), msg, 32, "KMAC"));
    EXPECT_EQ(kmac, to_hex(cshake(md.get(), msg, 32, "Kmac")));
    EXPECT_NE(kmac, to_hex(cshake(md.get(), msg, 32, "TupleHash")));
    EXPECT_NE(to_hex(cshake(md.get(), msg, 32, "ParallelHash")), to_hex(cshake(md.get(), msg, 32, "TupleHash")));

    for (const char *bad : {"kmac", "KECCAK", "KMACX", "Tuple", "X"}) {
        TableCtx t(kvrl_cshake_128_functions);
        const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("function-name", const_cast<char *>(bad), 0),
                                KVRL_PARAM_make_end()};
        EXPECT_EQ(t.init(p), 0) << bad;
        EXPECT_EQ(newest_reason(), PROV_R_INVALID_FUNCTION_NAME) << bad;
    }

    // Set, then cleared by an empty name: SHAKE again.
    TableCtx t(kvrl_cshake_128_functions);
    const char *name = "KMAC";
    const char *empty = "";
    const KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("function-name", const_cast<char *>(name), 0),
                              KVRL_PARAM_make_end()};
    const KVRL_PARAM clear[] = {KVRL_PARAM_make_utf8_string("function-name", const_cast<char *>(empty), 0),
                                KVRL_PARAM_make_end()};
    ASSERT_EQ(t.init(set), 1);
    ASSERT_EQ(t.set_params(clear), 1);
    ASSERT_EQ(t.update(msg), 1);
    unsigned char out[32];
    size_t outl = 0;
    ASSERT_EQ(t.final(out, &outl, sizeof out), 1);
    EXPECT_EQ(outl, 32u);
    EXPECT_EQ(to_hex(envelope_digest(shake.get(), msg, 32)), to_hex(out, 32));

    // A function name that is not text.
    const KVRL_PARAM octets[] = {KVRL_PARAM_make_octet_string("function-name", const_cast<char *>(name), 4),
                                 KVRL_PARAM_make_end()};
    EXPECT_EQ(t.init(octets), 0);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
}

TEST_F(CshakeProv, CustomizationUpTo512Bytes) {
    TableCtx t(kvrl_cshake_256_functions);
    const std::string ok(512, 'c');
    const std::string long_one(513, 'c');
    const KVRL_PARAM p512[] = {KVRL_PARAM_make_utf8_string("customization", const_cast<char *>(ok.c_str()), 0),
                               KVRL_PARAM_make_end()};
    const KVRL_PARAM p513[] = {KVRL_PARAM_make_utf8_string("customization", const_cast<char *>(long_one.c_str()), 0),
                               KVRL_PARAM_make_end()};
    EXPECT_EQ(t.init(p512), 1);
    EXPECT_EQ(t.set_params(p513), 0);
    EXPECT_EQ(ERR_peek_newest_code(), 0u);

    // 512 bytes encode with a two-byte length and take part.
    MdPtr md = fetch_md("CSHAKE-256");
    MdPtr sponge = fetch_md("CSHAKE-KECCAK-256");
    Bytes prefixed(4 * 136 + 1, 0);  // 519 bytes, padded to the rate, and the input
    const uint8_t head[] = {0x01, 136, 0x01, 0x00, 0x02, 0x10, 0x00};
    std::copy(std::begin(head), std::end(head), prefixed.begin());
    std::copy(ok.begin(), ok.end(), prefixed.begin() + sizeof head);
    prefixed.back() = 'm';
    EXPECT_EQ(to_hex(envelope_digest(sponge.get(), prefixed, 64)),
              to_hex(cshake(md.get(), text("m"), 64, nullptr, ok)));
}

// The default lengths, the length in force, and the capacity of a final.
TEST_F(CshakeProv, Lengths) {
    for (const auto &[table, want] :
         {std::pair{&kvrl_cshake_128_functions[0], size_t{32}}, std::pair{&kvrl_cshake_256_functions[0], size_t{64}}}) {
        TableCtx t(table);
        ASSERT_EQ(t.init(), 1);
        size_t size = 0, xoflen = 0;
        KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_size_t("xoflen", &xoflen),
                            KVRL_PARAM_make_end()};
        ASSERT_EQ(t.get_params(get), 1);
        EXPECT_EQ(size, want);
        EXPECT_EQ(xoflen, want);

        unsigned char out[128];
        size_t outl = 77;
        EXPECT_EQ(t.squeeze(out, &outl, 0), 1) << "squeezing nothing";
        EXPECT_EQ(t.final(out, &outl, 0), 1) << "a final of capacity 0";
        EXPECT_EQ(outl, 77u);

        // A length raised after the start reaches the inner sponge; a final
        // whose capacity is below it writes nothing.
        ASSERT_EQ(t.update(text("abc")), 1);
        size_t more = want + 16;
        KVRL_PARAM set[] = {KVRL_PARAM_make_size_t("xoflen", &more), KVRL_PARAM_make_end()};
        ASSERT_EQ(t.set_params(set), 1);
        ASSERT_EQ(t.get_params(get), 1);
        EXPECT_EQ(size, more);
        Bytes buf(sizeof out, 0xee);
        EXPECT_EQ(t.final(buf.data(), &outl, want), 0);
        EXPECT_EQ(Bytes(sizeof out, 0xee), buf);
        ASSERT_EQ(t.final(buf.data(), &outl, more), 1);
        EXPECT_EQ(outl, more);
        EXPECT_EQ(buf[more], 0xee);

        // "size" and "xoflen" are one setting.
        KVRL_PARAM both[] = {KVRL_PARAM_make_size_t("size", &more), KVRL_PARAM_make_size_t("xoflen", &more),
                             KVRL_PARAM_make_end()};
        EXPECT_EQ(t.set_params(both), 0);
        EXPECT_EQ(newest_reason(), PROV_R_REPEATED_PARAMETER);
        // An init restores the default.
        ASSERT_EQ(t.init(), 1);
        ASSERT_EQ(t.get_params(get), 1);
        EXPECT_EQ(size, want);
    }
}

// A computation started with a customization, then an init without one:
// the next start binds SHAKE, and a duplicate carries on alone.
TEST_F(CshakeProv, RebindsAfterInitAndDuplicates) {
    MdPtr md = fetch_md("CSHAKE-128");
    MdPtr shake = fetch_md("SHAKE-128");
    const Bytes msg = pattern(400);
    MdCtxPtr c(EVP_MD_CTX_new());
    std::string custom = "app";
    const KVRL_PARAM p[] = {KVRL_PARAM_make_utf8_string("customization", custom.data(), 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md.get(), p), 1);
    ASSERT_EQ(EVP_DigestUpdate(c.get(), msg.data(), 10), 1);
    ASSERT_EQ(EVP_DigestInit_ex2(c.get(), md.get(), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(c.get(), msg.data(), 150), 1);
    MdCtxPtr dup(EVP_MD_CTX_dup(c.get()));
    ASSERT_NE(dup.get(), nullptr);
    const std::string want = to_hex(envelope_digest(shake.get(), msg, 50));
    for (EVP_MD_CTX *x : {c.get(), dup.get()}) {
        ASSERT_EQ(EVP_DigestUpdate(x, msg.data() + 150, msg.size() - 150), 1);
        Bytes out(50);
        ASSERT_EQ(EVP_DigestSqueeze(x, out.data(), 20), 1);
        ASSERT_EQ(EVP_DigestSqueeze(x, out.data() + 20, 30), 1);
        EXPECT_EQ(want, to_hex(out));
    }
}

}  // namespace
}  // namespace kvrl_test
