// BLAKE2b and BLAKE2s: the RFC 7693 answers and its self-test over the
// cores, and the BLAKE2 digests of the default provider with their "size".
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/blake2.h"
#include "internal/prov_digests.h"

#include "test/providers/implementations/digests/blake2_selftest.h"

#include <gtest/gtest.h>

namespace kvrl_test {
namespace {

// Runs the BLAKE2 digests by two routes: EVP calls on a fetched method, for results, and the
// entries of a dispatch table through TableCtx, for what a single entry returns. Keyed hashes skip
// both and go to the core functions, and the self-test joins them with the provider's unkeyed ones
// into one string that is hashed again. Where a table call is refused, the reason is read from the
// newest entry of the error queue, so that check has to follow the refused call directly.
class Blake2Prov : public OpenerTest {};

// One family as the tests drive it: unkeyed through the provider's
// "size", keyed through the core.
struct Family {
    const char *row;
    size_t max;
    // A reference, so building kFamilies copies no vectors and reads nothing out of the self-test
    // tables before the tests run.
    const Blake2SelfTest &selftest;
    Bytes (*keyed)(size_t outlen, const Bytes &key, const Bytes &in);
};

// The context type, the parameter type and the four core functions are template arguments, so each
// instantiation is a plain function of one common signature. That is what lets a single pointer
// member in Family hold the BLAKE2b and the BLAKE2s version.
template <class Ctx, class Param, void (*ParamInit)(Param *), int (*InitKey)(Ctx *, const Param *, const void *),
          int (*Update)(Ctx *, const void *, size_t), int (*Final)(unsigned char *, Ctx *)>
Bytes keyed(size_t outlen, const Bytes &key, const Bytes &in) {
    Param p;
    ParamInit(&p);
    // Both lengths belong to BLAKE2's parameter block and must be set before the key goes in,
    // since they enter the starting state. Each is one byte there, enough for the 64 that is the
    // largest used here. The init call gets the key as a bare pointer, so its length travels in p
    // alone.
    p.digest_length = static_cast<uint8_t>(outlen);
    p.key_length = static_cast<uint8_t>(key.size());
    Ctx c;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // Bytes does not allow.
    EXPECT_EQ(InitKey(&c, &p, key.data()), 1);
    EXPECT_EQ(Update(&c, in.data(), in.size()), 1);
    Bytes out(outlen);
    EXPECT_EQ(Final(out.data(), &c), 1);
    return out;
}

const Family kFamilies[] = {
    {"BLAKE2B-512", 64, kBlake2bSelfTest,
     keyed<BLAKE2B_CTX, BLAKE2B_PARAM, kvrl_blake2b_param_init, kvrl_blake2b_init_key, kvrl_blake2b_update,
           kvrl_blake2b_final>},
    {"BLAKE2S-256", 32, kBlake2sSelfTest,
     keyed<BLAKE2S_CTX, BLAKE2S_PARAM, kvrl_blake2s_param_init, kvrl_blake2s_init_key, kvrl_blake2s_update,
           kvrl_blake2s_final>},
};

Bytes sized(const EVP_MD *md, size_t size, const Bytes &in) {
    // The parameter carries the address of size, which is this function's own copy and so outlives
    // the calls that read it.
    const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    MdCtxPtr c = started(md, p);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), in.data(), in.size()), 1);
    Bytes out(size + 1);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out.data(), &len), 1);
    // The result is cut to the length the final reported, not to the one asked for, so a caller
    // can compare the two.
    out.resize(len);
    return out;
}

// RFC 7693 appendices A and B ("abc"), the empty message, and the
// self-test of appendix E: a 32-byte hash over the unkeyed and keyed hashes
// of every length pair, the unkeyed ones through the provider.
TEST_F(Blake2Prov, Rfc7693) {
    MdPtr b = fetch_md("BLAKE2B-512");
    MdPtr s = fetch_md("BLAKE2s256");
    EXPECT_EQ(to_hex(envelope_digest(b.get(), text("abc"))),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(to_hex(envelope_digest(s.get(), text("abc"))),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    EXPECT_EQ(to_hex(envelope_digest(b.get(), {})),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
    EXPECT_EQ(to_hex(envelope_digest(s.get(), {})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

    for (const Family &f : kFamilies) {
        MdPtr md = fetch_md(f.row);
        Bytes all;
        for (size_t outlen : f.selftest.md_lengths) {
            for (size_t inlen : f.selftest.in_lengths) {
                // The seed is the length itself, so inputs of different lengths also differ in
                // content. The lengths sit around the block size: 128 and 129 for BLAKE2b, 64 and
                // 65 for BLAKE2s.
                const Bytes in = selftest_seq(inlen, static_cast<uint32_t>(inlen));
                const Bytes plain = sized(md.get(), outlen, in);
                // Stops the test here, because a result of the wrong length would shift the bytes
                // after it in the joined string and leave the last comparison meaningless.
                ASSERT_EQ(plain.size(), outlen);
                all.insert(all.end(), plain.begin(), plain.end());
                // The key is as long as the output: for outlen 20 it is 20 bytes from seed 20.
                const Bytes key = selftest_seq(outlen, static_cast<uint32_t>(outlen));
                const Bytes mac = f.keyed(outlen, key, in);
                all.insert(all.end(), mac.begin(), mac.end());
            }
        }
        // The order of joining is part of the answer: output length outside, input length inside,
        // unkeyed before keyed. BLAKE2b gathers (20 + 32 + 48 + 64) * 6 * 2 = 1968 bytes and
        // BLAKE2s (16 + 20 + 28 + 32) * 6 * 2 = 1152. Both are then hashed to 32 bytes, which for
        // BLAKE2b is itself a shortened output.
        EXPECT_EQ(f.selftest.grand, to_hex(sized(md.get(), 32, all))) << f.row;
    }
}

// b2sum (GNU coreutils, an independent implementation) with -l 160 and
// -l 256 of "abc": shorter outputs are their own functions.
TEST_F(Blake2Prov, SizeSelectsAShorterBlake2) {
    MdPtr b = fetch_md("BLAKE2b512");
    EXPECT_EQ("384264f676f39536840523f284921cdc68b6846b", to_hex(sized(b.get(), 20, text("abc"))));
    const std::string full = to_hex(envelope_digest(b.get(), text("abc")));
    const std::string half = to_hex(sized(b.get(), 32, text("abc")));
    EXPECT_EQ(64u, half.size());
    // 64 hex digits are 32 bytes. A digest that merely cut the full output would give equal
    // strings here; BLAKE2 mixes the output length into its starting state, so they differ.
    EXPECT_NE(full.substr(0, 64), half);

    for (const auto &[table, max] :
         {std::pair{&kvrl_blake2b512_functions[0], size_t{64}}, std::pair{&kvrl_blake2s256_functions[0], size_t{32}}}) {
        TableCtx t(table);
        // The nearest values outside BLAKE2's range of 1 to max: 0 and 65, or 0 and 33. The same
        // context is then started with 12, so a refused init must not spoil it.
        for (size_t bad : {size_t{0}, max + 1}) {
            const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &bad), KVRL_PARAM_make_end()};
            EXPECT_EQ(t.init(p), 0) << bad;
            EXPECT_EQ(newest_reason(), PROV_R_INVALID_DIGEST_SIZE) << bad;
        }
        // Two sizes are in play from here: the init takes 12, then 16 is set. The context reports
        // 16, the running final still gives 12 bytes, and the init after it, given no parameters,
        // gives 16.
        size_t twelve = 12, got = 0;
        const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &twelve), KVRL_PARAM_make_end()};
        KVRL_PARAM get[] = {KVRL_PARAM_make_size_t("size", &got), KVRL_PARAM_make_end()};
        ASSERT_EQ(t.init(p), 1);
        // A size set after the init is reported but leaves the running
        // computation as it was.
        size_t later = 16;
        const KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("size", &later), KVRL_PARAM_make_end()};
        ASSERT_EQ(t.set_params(q), 1);
        ASSERT_EQ(t.get_params(get), 1);
        EXPECT_EQ(got, 16u);
        ASSERT_EQ(t.update(text("abc")), 1);
        unsigned char out[64];
        size_t outl = 0;
        ASSERT_EQ(t.final(out, &outl, sizeof out), 1);
        EXPECT_EQ(outl, 12u);
        // The next init takes the size last set.
        ASSERT_EQ(t.init(), 1);
        ASSERT_EQ(t.update(text("abc")), 1);
        ASSERT_EQ(t.final(out, &outl, sizeof out), 1);
        EXPECT_EQ(outl, 16u);
    }
    // The method's constants do not follow a context's size.
    EXPECT_EQ((Constants{128, 64, 0, 0}), constants_of(b.get()));
    MdPtr s = fetch_md("1.3.6.1.4.1.1722.12.2.2.8");
    EXPECT_EQ((Constants{64, 32, 0, 0}), constants_of(s.get()));
    MdPtr b_oid = fetch_md("1.3.6.1.4.1.1722.12.2.1.16");
    // Compares the pointers and not the contents: the dotted identifier has to lead to the very
    // method object that the name gave.
    EXPECT_EQ(b_oid.get(), b.get());
}

// Only a null output asks for the length; every capacity below the output
// length, 0 among them, is refused with nothing written.
TEST_F(Blake2Prov, FinalCapacity) {
    for (const auto &[table, size] :
         {std::pair{&kvrl_blake2b512_functions[0], size_t{64}}, std::pair{&kvrl_blake2s256_functions[0], size_t{32}}}) {
        TableCtx t(table);
        ASSERT_EQ(t.init(), 1);
        ASSERT_EQ(t.update(text("abc")), 1);
        size_t outl = 0;
        ASSERT_EQ(t.final(nullptr, &outl, 0), 1);
        EXPECT_EQ(outl, size);
        // Filled with a marker byte, so that a call which should write nothing can be checked over
        // the whole buffer.
        Bytes out(size, 0xee);
        // A capacity of 0 asks for the length alone, and leaves the
        // computation running.
        outl = 0;
        EXPECT_EQ(t.final(out.data(), &outl, 0), 1);
        EXPECT_EQ(outl, size);
        EXPECT_EQ(Bytes(size, 0xee), out);
        // One byte short, 63 or 31. The full-size final below runs on the same context without a
        // new init and must give the right digest, so the refusal may not use up the computation.
        EXPECT_EQ(t.final(out.data(), &outl, size - 1), 0);
        EXPECT_EQ(newest_reason(), PROV_R_INVALID_DIGEST_SIZE);
        EXPECT_EQ(Bytes(size, 0xee), out);
        ASSERT_EQ(t.final(out.data(), &outl, size), 1);
        MdPtr md = fetch_md(size == 64 ? "BLAKE2B-512" : "BLAKE2S-256");
        EXPECT_EQ(to_hex(envelope_digest(md.get(), text("abc"))), to_hex(out));
    }
}

// Whole blocks stay buffered until the final, whatever the pieces; a copy
// taken on the way finishes alike.
TEST_F(Blake2Prov, PiecesAndCopies) {
    const Bytes msg = pattern(1000);
    for (const char *row : {"BLAKE2B-512", "BLAKE2S-256"}) {
        MdPtr md = fetch_md(row);
        const size_t block = static_cast<size_t>(EVP_MD_get_block_size(md.get()));
        // BLAKE2 marks its last block when compressing it, so a full buffer has to wait until more
        // input is known to follow. For BLAKE2b these lengths are 127, 128, 129, 256 and 389,
        // which end just before, on and after a block edge.
        for (size_t len : {block - 1, block, block + 1, 2 * block, 3 * block + 5}) {
            const Bytes part(msg.begin(), msg.begin() + static_cast<long>(len));
            const std::string want = to_hex(envelope_digest(md.get(), part));
            for (size_t piece : {size_t{1}, block - 1, block, block + 1}) {
                MdCtxPtr c = started(md.get());
                MdCtxPtr copy(EVP_MD_CTX_new());
                for (size_t off = 0; off < len; off += piece) {
                    ASSERT_EQ(EVP_DigestUpdate(c.get(), part.data() + off, std::min(piece, len - off)), 1);
                    // The copy is taken once, after the first piece, and gets the rest in one
                    // update. With len 127 and piece 128 the minimum is 127, so the rest is empty
                    // and the pointer stays within part.
                    if (off == 0) {
                        ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), c.get()), 1);
                        ASSERT_EQ(EVP_DigestUpdate(copy.get(), part.data() + std::min(piece, len),
                                                   len - std::min(piece, len)),
                                  1);
                    }
                }
                // The original finishes first, so the copy also shows that it shares no state with
                // a finished context.
                for (EVP_MD_CTX *x : {c.get(), copy.get()}) {
                    unsigned char out[64];
                    unsigned int n = 0;
                    ASSERT_EQ(EVP_DigestFinal_ex(x, out, &n), 1);
                    EXPECT_EQ(want, to_hex(out, n)) << row << " " << len << " in pieces of " << piece;
                }
            }
        }
    }
}

// Each refusal is raised under the name of the family's entry (or decoder)
// that refused it.
TEST_F(Blake2Prov, RefusalsNameTheirEntry) {
    struct Names {
        const KVRL_DISPATCH *table;
        // One more than the family's largest output.
        unsigned too_big;
        const char *set, *get, *final;
    };
    const Names families[] = {
        {kvrl_blake2b512_functions, 65, "kvrl_blake2b_set_ctx_params", "kvrl_blake2b_get_ctx_params",
         "blake2b512_internal_final"},
        {kvrl_blake2s256_functions, 33, "kvrl_blake2s_set_ctx_params", "kvrl_blake2s_get_ctx_params",
         "blake2s256_internal_final"},
    };
    // Clears the queue after reading it, so the next check cannot pass on an older error. A null
    // function name becomes "(none)", since a std::string must not be built from a null pointer.
    auto expect = [](int reason, const char *func, const char *what) {
        const char *got = nullptr;
        const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, &got, nullptr, nullptr);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_PROV) << what;
        EXPECT_EQ(static_cast<int>(ERR_CODE_REASON(code) & 0xFFF), reason) << what;
        EXPECT_EQ(std::string(got != nullptr ? got : "(none)"), func) << what;
        ERR_clear_all();
    };
    for (const Names &f : families) {
        ERR_clear_all();
        TableCtx t(f.table);
        unsigned v = f.too_big;
        const KVRL_PARAM big[] = {KVRL_PARAM_make_uint("size", &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.set_params(big), 0);
        expect(PROV_R_INVALID_DIGEST_SIZE, f.set, "size too big");
        char word[] = "ten";
        const KVRL_PARAM as_text[] = {KVRL_PARAM_make_utf8_string("size", word, 0), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.set_params(as_text), 0);
        expect(PROV_R_FAILED_TO_GET_PARAMETER, f.set, "size as text");
        unsigned a = 16, b = 16;
        // Both values are acceptable sizes, so the repetition is the one thing left to refuse. It
        // is recorded under a decoder name common to both families, unlike the two refusals before
        // it.
        const KVRL_PARAM twice[] = {KVRL_PARAM_make_uint("size", &a), KVRL_PARAM_make_uint("size", &b),
                                    KVRL_PARAM_make_end()};
        EXPECT_EQ(t.set_params(twice), 0);
        expect(PROV_R_REPEATED_PARAMETER, "blake_set_ctx_params_decoder", "size set twice");
        KVRL_PARAM get_twice[] = {KVRL_PARAM_make_uint("size", &a), KVRL_PARAM_make_uint("size", &b),
                                  KVRL_PARAM_make_end()};
        EXPECT_EQ(t.get_params(get_twice), 0);
        expect(PROV_R_REPEATED_PARAMETER, "blake_get_ctx_params_decoder", "size asked twice");
        char room[4];
        KVRL_PARAM get_text[] = {KVRL_PARAM_make_utf8_string("size", room, sizeof room), KVRL_PARAM_make_end()};
        EXPECT_EQ(t.get_params(get_text), 0);
        expect(PROV_R_FAILED_TO_SET_PARAMETER, f.get, "size asked as text");
        ASSERT_EQ(t.init(), 1);
        unsigned char out[8];
        size_t outl = 0;
        // The capacity is 8 and not 0, because a final of capacity 0 succeeds and reports the
        // length.
        EXPECT_EQ(t.final(out, &outl, sizeof out), 0);
        expect(PROV_R_INVALID_DIGEST_SIZE, f.final, "small capacity");
    }
}

}  // namespace
}  // namespace kvrl_test
