// The AEAD modes over AES: GCM (the McGrew-Viega test cases, Wycheproof,
// ACVP), CCM (Wycheproof, SP 800-38C), OCB (RFC 7253), with their state rules and
// refusals; the Wycheproof GCM and CCM files of ARIA, Camellia, SEED and
// SM4 run through the same loaders.
#include "test/crypto/cpu_forms.h"
#include "test/crypto/cipher128_keys.h"
#include "test/crypto/modes/mode_support.h"

#include "internal/aes.h"
#include "internal/modes.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <random>
#include <string>

namespace {

using kvrl_test::AesKeys;
using kvrl_test::BlockCipher;
using kvrl_test::CipherFile;
using kvrl_test::CipherKeys;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using Bytes = std::vector<unsigned char>;

// Expands the counter block once for each 16-byte block and XORs the result into the data. The
// starting block is const and copied, so the caller has to advance its own counter by the number
// of blocks it passed. Each input byte is read before its output byte is written, so both pointers
// may name the same buffer. The block function is fixed to kvrl_aes_encrypt, so the key must be a
// schedule made for that function.
void ctr32_stream(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                  const unsigned char ivec[16]) {
    unsigned char ctr[16], ks[16];
    std::memcpy(ctr, ivec, 16);
    for (size_t b = 0; b < blocks; ++b) {
        kvrl_aes_encrypt(ctr, ks, key);
        for (int i = 0; i < 16; ++i) out[16 * b + i] = static_cast<unsigned char>(in[16 * b + i] ^ ks[i]);
        // Adds one to the last four bytes as a big-endian number. The loop moves to the next
        // higher byte just when a byte has wrapped to zero: 00 00 00 ff becomes 00 00 01 00 after
        // two rounds. It stops at byte 12, so ff ff ff ff wraps to zero and the first twelve bytes
        // keep their value, as GCM's 32-bit counter demands.
        for (int i = 15; i >= 12 && ++ctr[i] == 0; --i) {
        }
    }
}

// One message with its expected results. The size of tag sets how many tag bytes are compared.
// With valid false, pt is not looked at, because such a case is opened but not sealed.
struct GcmCase {
    Bytes key, iv, aad, pt, ct, tag;
    bool valid;
};

// The cipher as GCM takes it: a block function and its schedule, and a
// 32-bit-counter routine for the bulk path or null for the block path.
struct GcmCipher {
    block128_f block;
    // Borrowed from the key object of the caller, which must stay alive until check_gcm_with
    // returns.
    const void *key;
    ctr128_f stream;
};

// Seals and opens one case, with the data fed in pieces of `cut` bytes
// (0: one call), through the block path or the bulk routine.
void check_gcm_with(const GcmCase &c, size_t cut, const GcmCipher &g, const std::string &what) {
    // The same context serves the seal and the open. This works because each run begins with
    // setiv, which starts a new message under the key and table that init prepared.
    GCM128_CONTEXT ctx;
    CRYPTO_gcm128_init(&ctx, g.key, g.block);
    // Sends the input through the context piece by piece and collects the output, with the stream
    // pointer choosing the routine. It returns void because the fatal gtest assertions need that,
    // and such a failure leaves just the lambda.
    auto feed = [&](const Bytes &in, Bytes &out, bool enc) {
        out.assign(in.size(), 0);
        // With no cut the whole input is one step, and max keeps the step above zero. For empty
        // input the loop does not run at all, so the tag is then taken without any encrypt or
        // decrypt call. With cut 17, 37 bytes go in as 17, 17 and 3.
        const size_t step = cut == 0 ? std::max<size_t>(in.size(), 1) : cut;
        for (size_t off = 0; off < in.size(); off += step) {
            const size_t len = std::min(step, in.size() - off);
            int r;
            if (g.stream != nullptr) {
                r = enc ? CRYPTO_gcm128_encrypt_ctr32(&ctx, in.data() + off, out.data() + off, len, g.stream)
                        : CRYPTO_gcm128_decrypt_ctr32(&ctx, in.data() + off, out.data() + off, len, g.stream);
            } else {
                r = enc ? CRYPTO_gcm128_encrypt(&ctx, in.data() + off, out.data() + off, len)
                        : CRYPTO_gcm128_decrypt(&ctx, in.data() + off, out.data() + off, len);
            }
            ASSERT_EQ(r, 0) << what;
        }
    };
    // Associated data is cut at the same size as the message, so small cuts also leave partial
    // blocks in the AAD hash. It has to be complete before the first message byte, since a later
    // AAD call is refused.
    auto aad = [&]() {
        const size_t step = cut == 0 ? std::max<size_t>(c.aad.size(), 1) : cut;
        for (size_t off = 0; off < c.aad.size(); off += step) {
            ASSERT_EQ(CRYPTO_gcm128_aad(&ctx, c.aad.data() + off, std::min(step, c.aad.size() - off)), 0) << what;
        }
    };
    if (c.valid) {
        ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx, c.iv.data(), c.iv.size()), 0) << what;
        aad();
        Bytes ct;
        feed(c.pt, ct, true);
        unsigned char tag[16];
        // The full 16-byte tag is computed whatever the case asks for; the comparison below then
        // takes its first c.tag.size() bytes, which covers vectors with shortened tags.
        CRYPTO_gcm128_tag(&ctx, tag, 16);
        EXPECT_EQ(to_hex(ct), to_hex(c.ct)) << what;
        EXPECT_EQ(to_hex(tag, c.tag.size()), to_hex(c.tag)) << what;
    }
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx, c.iv.data(), c.iv.size()), 0) << what;
    aad();
    Bytes pt;
    feed(c.ct, pt, false);
    // The plaintext has been produced by now, before the tag is known to match. For a case that
    // must fail, just the verdict is tested and the bytes in pt are ignored.
    const int r = CRYPTO_gcm128_finish(&ctx, c.tag.data(), c.tag.size());
    if (c.valid) {
        EXPECT_EQ(r, 0) << what;
        EXPECT_EQ(to_hex(pt), to_hex(c.pt)) << what;
    } else {
        // Any non-zero result will do here, because a wrong tag gives 1 while a tag length that is
        // not accepted gives -1.
        EXPECT_NE(r, 0) << what;
    }
}

// The same over one of the test ciphers, optionally through the
// 32-bit-counter routine (which runs the AES table family).
void check_gcm(const GcmCase &c, size_t cut, bool ctr32, const std::string &what,
               BlockCipher cipher = BlockCipher::AesTable) {
    // ctr32_stream calls the AES block function by name, so with the key schedule of another
    // cipher it would produce a keystream unrelated to the block path.
    ASSERT_TRUE(!ctr32 || cipher == BlockCipher::AesTable) << what;
    // Owns the expanded schedule that GcmCipher points into, and so has to live until the check
    // has finished.
    const CipherKeys k(cipher, c.key);
    ASSERT_TRUE(k.ok()) << what;
    check_gcm_with(c, cut, GcmCipher{k.encrypt, k.enc, ctr32 ? ctr32_stream : nullptr}, what);
}

class Gcm : public kvrl_test::InitedOpenerTest {};

TEST_F(Gcm, McGrewViegaCasesAllSplits) {
    const Json doc = Json::parse_file(vector_path("standards/gcm_mcgrew_viega.json"));
    int i = 0;
    for (const Json &t : doc["cases"].array()) {
        const GcmCase c{t.hex("key"), t.hex("iv"), t.hex("aad"), t.hex("pt"), t.hex("ct"), t.hex("tag"), true};
        // The cuts mean one call, single bytes, less than a block, exactly one block, and one
        // block plus a byte. With 17 the position inside the block moves on by one at each call,
        // so partial blocks of many sizes are met.
        for (size_t cut : {0u, 1u, 5u, 16u, 17u}) {
            for (bool ctr32 : {false, true}) {
                check_gcm(c, cut, ctr32,
                          "case " + std::to_string(i) + " cut " + std::to_string(cut) + (ctr32 ? " ctr32" : ""));
            }
        }
        // The family the capability word selects for the modes.
        check_gcm(c, 0, false, "case " + std::to_string(i) + " selected family", BlockCipher::AesSelected);
        ++i;
    }
}

// A message of more than two 3,072-byte chunks: hashed chunk by chunk in
// one call, after a leading partial block, across a chunk boundary, and in
// pieces too short for the bulk loop; with both counter forms.
TEST_F(Gcm, LongMessageAcrossChunks) {
    const Json t = Json::parse_file(vector_path("kat/gcm_long.json"));
    const GcmCase c{t.hex("key"), t.hex("iv"), t.hex("aad"), t.hex("pt"), t.hex("ct"), t.hex("tag"), true};
    // Guards the purpose of the test: a vector file of 6,144 bytes or less would still pass the
    // checks below without crossing two chunk boundaries.
    ASSERT_GT(c.pt.size(), 2 * 3072u);
    // 5 and 15 stay below one block. 3,100 is 193 blocks and 12 bytes, so the first call passes
    // the 3,072-byte boundary and ends inside a block, and the second call has to supply 4 bytes
    // before it reaches whole blocks again.
    for (size_t cut : {0u, 5u, 15u, 3100u}) {
        for (bool ctr32 : {false, true}) {
            check_gcm(c, cut, ctr32, "cut " + std::to_string(cut) + (ctr32 ? " ctr32" : ""));
        }
    }
}

// GHASH over bulk input equals GHASH a block at a time, on random keys
// and data, for block counts around the chunk's 192 blocks; the hash
// state starts non-zero.  One multiplication (gmult) equals the hash of a
// zero block.
TEST_F(Gcm, BulkGhashMatchesBlockByBlock) {
    // A fixed seed makes the run repeatable, and it is printed with each failure. The values
    // depend on the order of the draws, so adding one changes the data of the cases after it.
    const uint32_t seed = 0x4748u;
    std::mt19937 rng(seed);
    std::vector<size_t> blocks;
    for (size_t n = 1; n <= 25; ++n) blocks.push_back(n);
    for (size_t n : {63u, 64u, 65u, 191u, 192u, 193u}) blocks.push_back(n);
    {
        for (size_t n : blocks) {
            for (bool first_bit : {false, true}) {
                const std::string what = std::string("blocks ") + std::to_string(n) +
                                         (first_bit ? " h0 set" : " h0 clear") + " seed " + std::to_string(seed);
                unsigned char h[16], xi[16], data[193 * 16];
                for (auto &b : h) b = static_cast<unsigned char>(rng());
                for (auto &b : xi) b = static_cast<unsigned char>(rng());
                for (auto &b : data) b = static_cast<unsigned char>(rng());
                // Forces the top bit of the first byte on or off, so both values are tested for
                // each block count rather than left to chance. In GCM's bit order this bit is the
                // coefficient of x^0.
                h[0] = static_cast<unsigned char>(first_bit ? h[0] | 0x80 : h[0] & 0x7f);
                uint64_t table[16][2], ref_table[16][2];
                kvrl_gcm_init_4bit(table, h);
                // The reference gets a table of its own, so the two computations share no working
                // state, just the inputs.
                kvrl_gcm_init_4bit(ref_table, h);
                unsigned char bulk[16], one[16];
                std::memcpy(bulk, xi, 16);
                std::memcpy(one, xi, 16);
                // The hash state is updated in place and the length is in bytes. Both copies start
                // from the same random xi, so a bulk routine that dropped the incoming state would
                // show up here.
                kvrl_gcm_ghash_4bit(bulk, table, data, 16 * n);
                for (size_t off = 0; off < 16 * n; off += 16) {
                    kvrl_gcm_ghash_4bit(one, ref_table, data + off, 16);
                }
                EXPECT_EQ(to_hex(bulk, 16), to_hex(one, 16)) << what;

                // A GHASH step is X = (X xor block) * H. A zero block leaves X as it is, so
                // hashing one must equal the bare multiplication.
                const unsigned char zero[16] = {};
                unsigned char mult[16], hashed[16];
                std::memcpy(mult, xi, 16);
                std::memcpy(hashed, xi, 16);
                kvrl_gcm_gmult_4bit(mult, table);
                kvrl_gcm_ghash_4bit(hashed, ref_table, zero, 16);
                EXPECT_EQ(to_hex(mult, 16), to_hex(hashed, 16)) << what << " gmult";
            }
        }
    }
}

// A keyed context hashes with the 4-bit table routines whatever the
// processor offers (an x86-64 host with PCLMULQDQ included): its table is
// the 4-bit table of H, and its ginit, ghash and gmult fields answer as
// the callable table routines.
TEST_F(Gcm, GhashIsTheTableMethodOnEveryProcessor) {
    AES_KEY ks;
    const Bytes key(16, 0x42);
    kvrl_aes_set_encrypt_key(key.data(), 128, &ks);
    GCM128_CONTEXT ctx;
    CRYPTO_gcm128_init(&ctx, &ks, kvrl_aes_encrypt);
    uint64_t table[16][2], built[16][2];
    kvrl_gcm_init_4bit(table, ctx.H);
    EXPECT_EQ(std::memcmp(table, ctx.Htable, sizeof table), 0);
    ctx.ginit(built, ctx.H);
    EXPECT_EQ(std::memcmp(table, built, sizeof table), 0);
    // 32 bytes, so the hash runs over two blocks and the state of the first feeds the second.
    const Bytes data = from_hex("0388dace60b6a392f328c2b971b2fe7842831ec2217774244b7221b784d0d49c");
    unsigned char a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
    ctx.ghash(a, ctx.Htable, data.data(), data.size());
    kvrl_gcm_ghash_4bit(b, table, data.data(), data.size());
    EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
    // Goes on from the hash results above rather than from fresh input. The two states were equal
    // at that point, so a difference here comes from the multiplication.
    ctx.gmult(a, ctx.Htable);
    kvrl_gcm_gmult_4bit(b, table);
    EXPECT_EQ(to_hex(a, 16), to_hex(b, 16));
}

// The bulk routine against the block path, for AAD of lengths around a
// block and messages of every length from 1 to 200 bytes and a chunk's
// 3,072 with one either side; in and out of unaligned buffers, whole and
// in uneven pieces (AAD split too).
TEST_F(Gcm, BulkRoutineOverAadAndMessageLengths) {
    std::mt19937 rng(0x47484c4eu);
    // Draws from one generator with a fixed seed, so the buffers differ from one another but are
    // the same in each run.
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<unsigned char>(rng());
        return b;
    };
    const Bytes key = random(16), iv = random(12);
    const AesKeys k(key);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {3071u, 3072u, 3073u}) lengths.push_back(n);
    {
        for (size_t aad_len : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 129u, 200u}) {
            const Bytes aad = random(aad_len);
            for (size_t len : lengths) {
                const Bytes pt = random(len);
                // The reference for this message: AAD and data in one call each, through the block
                // function. The four variants below, two cuts by two paths, must give its
                // ciphertext and tag.
                GCM128_CONTEXT ref;
                CRYPTO_gcm128_init(&ref, &k.enc, kvrl_aes_encrypt);
                ASSERT_EQ(CRYPTO_gcm128_setiv(&ref, iv.data(), iv.size()), 0);
                ASSERT_EQ(CRYPTO_gcm128_aad(&ref, aad.data(), aad.size()), 0);
                Bytes want(len);
                ASSERT_EQ(CRYPTO_gcm128_encrypt(&ref, pt.data(), want.data(), len), 0);
                unsigned char want_tag[16];
                CRYPTO_gcm128_tag(&ref, want_tag, 16);
                for (size_t cut : {0u, 13u}) {
                    // Pieces of 13 bytes are used for messages of up to 200 bytes; the lengths
                    // around 3,072 run in one call.
                    if (cut != 0 && len > 200) {
                        continue;
                    }
                    for (bool bulk : {false, true}) {
                        const std::string what = std::string("aad ") + std::to_string(aad_len) + " len " +
                                                 std::to_string(len) + " cut " + std::to_string(cut) +
                                                 (bulk ? " bulk" : "");
                        GCM128_CONTEXT ctx;
                        CRYPTO_gcm128_init(&ctx, &k.enc, kvrl_aes_encrypt);
                        ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx, iv.data(), iv.size()), 0) << what;
                        // Splits the AAD into two calls. With cut 13, 17 bytes become 13 and 4,
                        // and 1 byte becomes 1 and 0. Without a cut the second call has length
                        // zero, so the test also requires that an empty AAD call succeeds and
                        // changes nothing.
                        const size_t asplit = cut == 0 ? aad_len : std::min(aad_len, cut);
                        ASSERT_EQ(CRYPTO_gcm128_aad(&ctx, aad.data(), asplit), 0) << what;
                        ASSERT_EQ(CRYPTO_gcm128_aad(&ctx, aad.data() + asplit, aad_len - asplit), 0) << what;
                        // One spare byte lets the data start at offset 1 in both buffers, which
                        // moves it off the alignment of the allocation.
                        Bytes in(len + 1), out(len + 1);
                        std::memcpy(in.data() + 1, pt.data(), len);
                        // The lengths begin at 1 in this test, so the step cannot be zero.
                        const size_t step = cut == 0 ? len : cut;
                        for (size_t off = 0; off < len; off += step) {
                            const size_t n = std::min(step, len - off);
                            const unsigned char *from = in.data() + 1 + off;
                            unsigned char *to = out.data() + 1 + off;
                            const int r = bulk ? CRYPTO_gcm128_encrypt_ctr32(&ctx, from, to, n, ctr32_stream)
                                               : CRYPTO_gcm128_encrypt(&ctx, from, to, n);
                            ASSERT_EQ(r, 0) << what;
                        }
                        unsigned char tag[16];
                        CRYPTO_gcm128_tag(&ctx, tag, 16);
                        EXPECT_EQ(to_hex(out.data() + 1, len), to_hex(want)) << what;
                        EXPECT_EQ(to_hex(tag, 16), to_hex(want_tag, 16)) << what;
                    }
                }
            }
        }
    }
}

// Every AES form through both GCM paths: its block function, and its own
// bulk CTR routine (several blocks per call, two or four per pass in the
// bitsliced form), over the McGrew-Viega cases and the long message, whole and in
// pieces that leave partial blocks and odd block counts to the bulk loop.
using GcmForms = kvrl_test::FormTest<kvrl::aes::Form>;

TEST_P(GcmForms, BlockAndBulkPaths) {
    const kvrl::aes::Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    std::vector<GcmCase> cases;
    const Json doc = Json::parse_file(vector_path("standards/gcm_mcgrew_viega.json"));
    for (const Json &t : doc["cases"].array()) {
        cases.push_back({t.hex("key"), t.hex("iv"), t.hex("aad"), t.hex("pt"), t.hex("ct"), t.hex("tag"), true});
    }
    const Json t = Json::parse_file(vector_path("kat/gcm_long.json"));
    // The long message goes in last, so it has the highest case number in the failure texts.
    cases.push_back({t.hex("key"), t.hex("iv"), t.hex("aad"), t.hex("pt"), t.hex("ct"), t.hex("tag"), true});
    for (size_t i = 0; i < cases.size(); ++i) {
        // The schedule is expanded for the form under test and is then passed to that form's own
        // functions. Schedules of different forms should not be mixed, so a new form needs its key
        // setup, block function and bulk routine to agree.
        const AesKeys k(cases[i].key, form);
        // 48 bytes is three blocks, an odd count that does not fill a pass of two or four. 5 bytes
        // stays below a block, and 3,100 crosses a chunk boundary and ends 12 bytes into a block.
        for (size_t cut : {0u, 5u, 48u, 3100u}) {
            const std::string what =
                std::string(form.name) + " case " + std::to_string(i) + " cut " + std::to_string(cut);
            check_gcm_with(cases[i], cut, GcmCipher{form.encrypt, &k.enc, nullptr}, what);
            check_gcm_with(cases[i], cut, GcmCipher{form.encrypt, &k.enc, form.ctr}, what + " bulk");
        }
    }
}

// Each AES form's bulk CTR routine against the block path, for every
// message length through two whole passes of sixteen blocks and past
// them, with 12-byte and other IVs, whole and in pieces, sealing and
// opening; a forged tag is refused.
TEST_P(GcmForms, BulkRoutineMatchesTheBlockPath) {
    const kvrl::aes::Form &form = GetParam();
    KVRL_SKIP_ABSENT_FORM(form);
    std::mt19937 rng(0x47434d44u);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<unsigned char>(rng());
        return b;
    };
    std::vector<size_t> lengths;
    // Two passes of sixteen blocks are 512 bytes, so 560 goes three blocks beyond them, with every
    // remainder modulo 16 on the way. The longer lengths below add messages that end at or pass
    // the 3,072-byte chunk.
    for (size_t n = 0; n <= 560; ++n) lengths.push_back(n);
    for (size_t n : {1200u, 1399u, 1452u, 3072u, 3073u, 4100u}) lengths.push_back(n);
    {
        // GCM uses a 12-byte IV directly, while IVs of other lengths go through GHASH to make the
        // first counter block. 8 bytes is less than one hash block and 60 is three blocks and 12
        // bytes. A hashed IV also starts the 32-bit counter at an arbitrary value instead of 1.
        for (size_t iv_len : {12u, 8u, 60u}) {
            const Bytes key = random(16), iv = random(iv_len), aad = random(iv_len == 12 ? 21 : 16);
            const AesKeys k(key, form);
            for (size_t len : lengths) {
                const Bytes pt = random(len);
                GCM128_CONTEXT ref;
                CRYPTO_gcm128_init(&ref, &k.enc, form.encrypt);
                ASSERT_EQ(CRYPTO_gcm128_setiv(&ref, iv.data(), iv.size()), 0);
                ASSERT_EQ(CRYPTO_gcm128_aad(&ref, aad.data(), aad.size()), 0);
                Bytes want(len);
                ASSERT_EQ(CRYPTO_gcm128_encrypt(&ref, pt.data(), want.data(), len), 0);
                unsigned char want_tag[16];
                CRYPTO_gcm128_tag(&ref, want_tag, 16);
                for (size_t cut : {0u, 1u, 17u, 200u}) {
                    // Lengths up to 560 run at all four cuts; the six longer ones run in one call.
                    if (cut != 0 && len > 600) {
                        continue;
                    }
                    {
                        for (bool enc : {true, false}) {
                            const std::string what = std::string(form.name) + " iv " + std::to_string(iv_len) +
                                                     " len " + std::to_string(len) + " cut " + std::to_string(cut);
                            GCM128_CONTEXT ctx;
                            CRYPTO_gcm128_init(&ctx, &k.enc, form.encrypt);
                            ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx, iv.data(), iv.size()), 0) << what;
                            ASSERT_EQ(CRYPTO_gcm128_aad(&ctx, aad.data(), aad.size()), 0) << what;
                            // Opening takes the reference ciphertext, not the output of the
                            // sealing run, so a fault in sealing cannot hide one in opening.
                            const Bytes &in = enc ? pt : want;
                            Bytes out(len);
                            // An empty message gives step 1 and no loop round, so the tag of a
                            // zero-length message is checked without a data call.
                            const size_t step = cut == 0 ? std::max<size_t>(len, 1) : cut;
                            for (size_t off = 0; off < len; off += step) {
                                const size_t n = std::min(step, len - off);
                                const unsigned char *from = in.data() + off;
                                unsigned char *to = out.data() + off;
                                const int r = enc ? CRYPTO_gcm128_encrypt_ctr32(&ctx, from, to, n, form.ctr)
                                                  : CRYPTO_gcm128_decrypt_ctr32(&ctx, from, to, n, form.ctr);
                                ASSERT_EQ(r, 0) << what;
                            }
                            EXPECT_EQ(to_hex(out), to_hex(enc ? want : pt)) << what << (enc ? " seal" : " open");
                            if (enc) {
                                unsigned char tag[16];
                                CRYPTO_gcm128_tag(&ctx, tag, 16);
                                EXPECT_EQ(to_hex(tag, 16), to_hex(want_tag, 16)) << what;
                            } else {
                                unsigned char forged[16];
                                std::memcpy(forged, want_tag, 16);
                                // Changes one bit, in the tag byte picked by the length: byte 0
                                // for 16 bytes of message, byte 5 for 21. Across the lengths each
                                // of the sixteen tag positions is altered at some point, so a
                                // comparison that skipped a byte would be noticed.
                                forged[len % 16] ^= 0x01;
                                // Copied before either finish, so the right and the forged tag are
                                // both judged from the state just after the last data byte.
                                GCM128_CONTEXT copy = ctx;
                                EXPECT_EQ(CRYPTO_gcm128_finish(&ctx, want_tag, 16), 0) << what;
                                EXPECT_NE(CRYPTO_gcm128_finish(&copy, forged, 16), 0) << what;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Makes one run of both parameterised tests for each entry of kForms, with the form's name in the
// test name, so a new entry there is tested without changes here.
INSTANTIATE_TEST_SUITE_P(Forms, GcmForms, ::testing::ValuesIn(kvrl::aes::kForms),
                         kvrl_test::form_name<kvrl::aes::Form>);

// Wycheproof GCM files over each cipher they are written for.
class GcmWycheproof : public kvrl_test::InitedOpenerTest, public ::testing::WithParamInterface<CipherFile> {};

TEST_P(GcmWycheproof, SealAndOpen) {
    const CipherFile &f = GetParam();
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const Bytes iv = t.hex("iv");
            const Bytes tag = t.hex("tag");
            const std::string what = std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer());
            // Handled apart from check_gcm, which requires setiv to succeed. The file must mark
            // such a vector invalid too, and it does not count towards n.
            if (iv.empty()) {
                // Refused here: a zero-length IV.
                const CipherKeys k(f.cipher, t.hex("key"));
                ASSERT_TRUE(k.ok()) << what;
                GCM128_CONTEXT ctx;
                CRYPTO_gcm128_init(&ctx, k.enc, k.encrypt);
                EXPECT_EQ(CRYPTO_gcm128_setiv(&ctx, iv.data(), 0), -1) << what;
                EXPECT_EQ(t["result"].str(), "invalid") << what;
                continue;
            }
            // Any result text other than "valid" sets the flag to false, and the open must then
            // fail.
            const GcmCase c{
                t.hex("key"), iv, t.hex("aad"), t.hex("msg"), t.hex("ct"), tag, t["result"].str() == "valid"};
            check_gcm(c, 0, false, what, f.cipher);
            ++n;
        }
    }
    // Loops over empty arrays would pass without testing anything, so at least one vector must
    // have gone through check_gcm.
    EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, GcmWycheproof,
                         ::testing::Values(CipherFile{"wycheproof/aes_gcm_test.json", BlockCipher::AesTable},
                                           CipherFile{"wycheproof/aria_gcm_test.json", BlockCipher::Aria},
                                           CipherFile{"wycheproof/seed_gcm_test.json", BlockCipher::Seed},
                                           CipherFile{"wycheproof/sm4_gcm_test.json", BlockCipher::Sm4}));

TEST_F(Gcm, Acvp) {
    const Json doc = Json::parse_file(vector_path("acvp/aes_gcm_aft.json"));
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const Json &passed = t["testPassed"];
            // The verdict comes in three shapes: no value, which counts as a pass, a JSON boolean,
            // or a string. For the string exactly "True" is a pass, so "true" or "False" makes the
            // case one that must be refused.
            const bool valid =
                passed.is_null() || (passed.kind() == Json::Kind::Bool ? passed.boolean() : passed.str() == "True");
            // A missing plaintext becomes an empty one. This is harmless for a failing case, where
            // check_gcm does not read it.
            const Bytes pt = t.has("pt") ? t.hex("pt") : Bytes();
            const GcmCase c{t.hex("key"), t.hex("iv"), t.hex("aad"), pt, t.hex("ct"), t.hex("tag"), valid};
            // The direction chooses the cut, not the operation: check_gcm seals and opens every
            // valid case, and just opens the others. The test id is read by its JSON kind because
            // it may be a string or a number.
            if (!valid || g["direction"].str() == "decrypt") {
                // Decrypt groups carry no plaintext when the tag fails.
                GcmCase d = c;
                d.valid = valid;
                check_gcm(d, 0, false,
                          "tcId " + (t["tcId"].kind() == Json::Kind::String ? t["tcId"].str()
                                                                            : std::to_string(t["tcId"].integer())));
            } else {
                // Pieces of seven bytes do not divide a block, so the third piece of a long enough
                // input finishes one block with 2 bytes and starts the next with 5.
                check_gcm(c, 7, false,
                          "tcId " + (t["tcId"].kind() == Json::Kind::String ? t["tcId"].str()
                                                                            : std::to_string(t["tcId"].integer())));
            }
        }
    }
}

// Holds a context that has its key but no IV. gtest builds a new fixture for each test, so a test
// may write into the fields of ctx_ without affecting another. Each test must call setiv itself
// before it uses the context for a message.
class GcmState : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        keys_ = std::make_unique<AesKeys>(Bytes(16, 0));
        CRYPTO_gcm128_init(&ctx_, &keys_->enc, kvrl_aes_encrypt);
    }
    // Owns the schedule whose address is given to init. It has to outlive the use of ctx_, because
    // the later calls take no key.
    std::unique_ptr<AesKeys> keys_;
    GCM128_CONTEXT ctx_;
    const Bytes iv12_ = Bytes(12, 0);
};

TEST_F(GcmState, TwelveByteIvLayout) {
    const Bytes iv = from_hex("cafebabefacedbaddecaf888");
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv.data(), iv.size()), 0);
    EXPECT_EQ(to_hex(ctx_.Yi, 16), "cafebabefacedbaddecaf88800000002");
    // For a 12-byte IV the standard takes the IV followed by 00000001 as the first counter block
    // and reserves its encryption for the tag. The message therefore starts at counter 2, which is
    // the ending expected above. The block is rebuilt by hand here to check the reserved
    // encryption.
    unsigned char j0[16], ek0[16];
    std::memcpy(j0, iv.data(), 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
    kvrl_aes_encrypt(j0, ek0, &keys_->enc);
    EXPECT_EQ(to_hex(ctx_.EK0, 16), to_hex(ek0, 16));
}

TEST_F(GcmState, AadOrderAndLimits) {
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    unsigned char buf[16] = {};
    // An empty call succeeds but does not count as message data, so the AAD call after it is still
    // accepted. Three real bytes close the AAD phase, and the next AAD call gives -2.
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 0), 0);
    EXPECT_EQ(CRYPTO_gcm128_aad(&ctx_, buf, 4), 0);  // still before message data
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 3), 0);
    EXPECT_EQ(CRYPTO_gcm128_aad(&ctx_, buf, 4), -2);

    // The message limit: exactly 2^36 - 32 bytes is accepted, one more refused.
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    // Writes the message byte count directly, since 64 GiB cannot sensibly be fed in. The limit is
    // 2^32 - 2 blocks: a counter that starts at 2 then ends at 2^32 - 1 and does not come round to
    // the block reserved for the tag.
    ctx_.len[1] = (uint64_t(1) << 36) - 32 - 1;
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 1), 0);
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 1), -1);
    // Starts a new message. A message count left over from above could turn the -1 expected below
    // into the -2 of AAD given too late.
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    // The AAD length enters the hash as a 64-bit count of bits, and 2^61 bytes are 2^64 bits. With
    // the count already there, a single further byte must be refused.
    ctx_.len[0] = uint64_t(1) << 61;
    EXPECT_EQ(CRYPTO_gcm128_aad(&ctx_, buf, 1), -1);
}

// An empty encrypt after a partial AAD block finishes the AAD hash; the
// tag is that of a run without the empty call.
TEST_F(GcmState, EmptyEncryptAfterPartialAad) {
    const Bytes aad(5, 0xA5), msg(20, 0x5A);
    Bytes out(20);
    unsigned char t1[16], t2[16];
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    CRYPTO_gcm128_aad(&ctx_, aad.data(), aad.size());
    CRYPTO_gcm128_encrypt(&ctx_, msg.data(), out.data(), msg.size());
    CRYPTO_gcm128_tag(&ctx_, t1, 16);
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    CRYPTO_gcm128_aad(&ctx_, aad.data(), aad.size());
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, msg.data(), out.data(), 0), 0);
    // Five AAD bytes leave a partial block waiting; zero shows that the empty call has hashed it
    // in.
    EXPECT_EQ(ctx_.ares, 0u);
    // AAD only, no message: the tag of the shortened run with an empty message.
    unsigned char t3[16];
    CRYPTO_gcm128_tag(&ctx_, t3, 16);
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    CRYPTO_gcm128_aad(&ctx_, aad.data(), aad.size());
    CRYPTO_gcm128_tag(&ctx_, t2, 16);
    EXPECT_EQ(to_hex(t3, 16), to_hex(t2, 16));
    // Guards against tags that ignore their input: t1 covers 20 message bytes and so must differ
    // from the tag over the AAD alone.
    EXPECT_NE(to_hex(t1, 16), to_hex(t2, 16));
}

TEST_F(GcmState, TagComparisonRules) {
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    unsigned char tag[16];
    CRYPTO_gcm128_tag(&ctx_, tag, 16);
    EXPECT_EQ(to_hex(tag, 16), "58e2fccefa7e3061367f1d57a4e7455a");
    // The three results of finish: 0 for a match, 1 for a mismatch, and -1 for a length or pointer
    // that is not accepted.
    struct Case {
        size_t len;
        bool flip;
        int want;
    };
    // Every prefix length from 1 to 16 is compared; 0 is refused, since a
    // zero-length tag would compare nothing and match, and so is 17.
    const Case cases[] = {{16, false, 0}, {12, false, 0}, {8, false, 0}, {5, false, 0},  {1, false, 0},
                          {16, true, 1},  {12, true, 1},  {3, true, 1},  {0, false, -1}, {17, false, -1}};
    for (const Case &c : cases) {
        // Each case starts from a fresh message, because finish completes the hash in the context.
        ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
        // 17 bytes, so that the case asking for one byte too many still points at a full buffer.
        unsigned char t[17];
        std::memcpy(t, tag, 16);
        t[16] = 0;
        // Alters the last byte that is compared, index 2 for length 3, which shows that the
        // comparison reaches the end of the prefix. The index needs a length of at least 1, so a
        // case with flip set must not have length 0.
        if (c.flip) t[c.len - 1] ^= 0x01;
        EXPECT_EQ(CRYPTO_gcm128_finish(&ctx_, t, c.len), c.want) << c.len;
    }
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    EXPECT_EQ(CRYPTO_gcm128_finish(&ctx_, nullptr, 16), -1);
    unsigned char big[20];
    // The fill shows how far the tag call writes: asked for 20 bytes it delivers 16 and leaves the
    // last four at 0xEE.
    std::memset(big, 0xEE, sizeof big);
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    CRYPTO_gcm128_tag(&ctx_, big, 20);
    EXPECT_EQ(to_hex(big, 20), "58e2fccefa7e3061367f1d57a4e7455aeeeeeeee");
}

TEST_F(GcmState, ZeroLengthIvRefusesTheMessage) {
    unsigned char buf[16] = {};
    EXPECT_EQ(CRYPTO_gcm128_setiv(&ctx_, buf, 0), -1);
    EXPECT_EQ(CRYPTO_gcm128_aad(&ctx_, buf, 4), -1);
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 16), -1);
    EXPECT_EQ(CRYPTO_gcm128_decrypt(&ctx_, buf, buf, 16), -1);
    EXPECT_EQ(CRYPTO_gcm128_finish(&ctx_, buf, 16), -1);
    // The refused encrypt and decrypt calls shared this buffer for input and output, so its
    // unchanged content shows that they wrote nothing.
    EXPECT_EQ(to_hex(buf, 16), std::string(32, '0'));
    unsigned char tag[16];
    // Filled with another value first, so the zeros expected below must have been written by the
    // tag call and cannot be left over.
    std::memset(tag, 0xEE, sizeof tag);
    CRYPTO_gcm128_tag(&ctx_, tag, 16);
    EXPECT_EQ(to_hex(tag, 16), std::string(32, '0'));
    // The refusal lasts until the next good IV; after that the context can be used again without a
    // new init.
    ASSERT_EQ(CRYPTO_gcm128_setiv(&ctx_, iv12_.data(), 12), 0);
    EXPECT_EQ(CRYPTO_gcm128_encrypt(&ctx_, buf, buf, 16), 0);
}

TEST_F(GcmState, NewAndRelease) {
    GCM128_CONTEXT *c = CRYPTO_gcm128_new(&keys_->enc, kvrl_aes_encrypt);
    ASSERT_NE(c, nullptr);
    // The heap context was made from the same schedule as the fixture's, so its table must be the
    // same byte for byte.
    EXPECT_EQ(std::memcmp(c->Htable, ctx_.Htable, sizeof ctx_.Htable), 0);
    CRYPTO_gcm128_release(c);
    CRYPTO_gcm128_release(nullptr);
}

class Ccm : public kvrl_test::OpenerTest {};

// Wycheproof CCM files over each cipher they are written for.
class CcmWycheproof : public kvrl_test::OpenerTest, public ::testing::WithParamInterface<CipherFile> {};

TEST_P(CcmWycheproof, SealAndOpen) {
    const CipherFile &f = GetParam();
    const Json doc = Json::parse_file(vector_path(f.file));
    size_t n = 0;
    for (const Json &g : doc["testGroups"].array()) {
        // These files give the tag size in bits, while CCM takes bytes: 128 becomes 16.
        const size_t m = size_t(g["tagSize"].integer()) / 8;
        for (const Json &t : g["tests"].array()) {
            const std::string what = std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer());
            const Bytes nonce = t.hex("iv"), aad = t.hex("aad"), msg = t.hex("msg"), ct = t.hex("ct"),
                        tag = t.hex("tag");
            const bool valid = t["result"].str() == "valid";
            // CCM allows nonces of 7 to 13 bytes and even tag sizes from 4 to 16. A vector outside
            // these bounds must not be marked valid, and it is skipped before any context is set
            // up with it.
            if (nonce.size() < 7 || nonce.size() > 13 || m < 4 || m > 16 || m % 2 != 0) {
                EXPECT_FALSE(valid) << what;  // outside the RFC 3610 parameters
                continue;
            }
            // The first CCM block holds one flags byte, the nonce and the length field, 16 bytes
            // together. A 12-byte nonce therefore leaves a length field of 3 bytes.
            const unsigned L = 15 - unsigned(nonce.size());
            const CipherKeys k(f.cipher, t.hex("key"));
            ASSERT_TRUE(k.ok()) << what;
            CCM128_CONTEXT ctx;
            CRYPTO_ccm128_init(&ctx, unsigned(m), L, k.enc, k.encrypt);
            if (valid) {
                // The message length is needed before any data, because CCM puts it into the first
                // block it authenticates. The order is setiv, AAD, data, tag, and the data call
                // must bring exactly the length announced here.
                ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), msg.size()), 0) << what;
                CRYPTO_ccm128_aad(&ctx, aad.data(), aad.size());
                Bytes out(msg.size());
                ASSERT_EQ(CRYPTO_ccm128_encrypt(&ctx, msg.data(), out.data(), msg.size()), 0) << what;
                unsigned char got[16];
                EXPECT_EQ(CRYPTO_ccm128_tag(&ctx, got, m), m) << what;
                EXPECT_EQ(to_hex(out), to_hex(ct)) << what;
                EXPECT_EQ(to_hex(got, m), to_hex(tag)) << what;
            }
            ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), ct.size()), 0) << what;
            CRYPTO_ccm128_aad(&ctx, aad.data(), aad.size());
            Bytes out(ct.size());
            ASSERT_EQ(CRYPTO_ccm128_decrypt(&ctx, ct.data(), out.data(), ct.size()), 0) << what;
            unsigned char got[16];
            CRYPTO_ccm128_tag(&ctx, got, m);
            // Decryption returns 0 whether or not the tag is right, since the tag is computed over
            // the recovered plaintext. The verdict comes from this comparison, where 0 means
            // equal, and it must agree with the file.
            EXPECT_EQ(CRYPTO_mem_differ(got, tag.data(), m) == 0, valid) << what;
            if (valid) {
                EXPECT_EQ(to_hex(out), to_hex(msg)) << what;
            }
            ++n;
        }
    }
    EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, CcmWycheproof,
                         ::testing::Values(CipherFile{"wycheproof/aes_ccm_test.json", BlockCipher::AesTable},
                                           CipherFile{"wycheproof/aria_ccm_test.json", BlockCipher::Aria},
                                           CipherFile{"wycheproof/camellia_ccm_test.json", BlockCipher::Camellia},
                                           CipherFile{"wycheproof/seed_ccm_test.json", BlockCipher::Seed},
                                           CipherFile{"wycheproof/sm4_ccm_test.json", BlockCipher::Sm4}));

// The SP 800-38C examples: four tag lengths, nonces of 7 to 13 bytes (L
// from 8 down to 2), and 65,536 bytes of associated data, which take the
// 0xFF 0xFE length form.
TEST_F(Ccm, Sp80038cExamples) {
    const Json doc = Json::parse_file(vector_path("standards/sp800_38c_ccm.json"));
    const AesKeys k(doc.hex("key"));
    size_t n = 0;
    for (const Json &c : doc["cases"].array()) {
        const Bytes nonce = c.hex("nonce"), pt = c.hex("pt"), want = c.hex("ct"), unit = c.hex("aad");
        // Here the tag size is already in bytes, unlike in the Wycheproof files.
        const unsigned m = unsigned(c["tag"].integer());
        const unsigned L = 15 - unsigned(nonce.size());
        Bytes aad;
        // The file stores a short unit and a repeat count, and the associated data is the unit
        // written out that many times.
        for (long long i = 0; i < c["aad_repeat"].integer(); ++i) {
            aad.insert(aad.end(), unit.begin(), unit.end());
        }
        const std::string what = "nonce " + c["nonce"].str();
        CCM128_CONTEXT ctx;
        CRYPTO_ccm128_init(&ctx, m, L, &k.enc, kvrl_aes_encrypt);
        ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), pt.size()), 0) << what;
        CRYPTO_ccm128_aad(&ctx, aad.data(), aad.size());
        // The expected value is the ciphertext followed at once by the tag, so both are written
        // into one buffer and compared together. The opening below finds the tag at offset
        // pt.size() for the same reason.
        Bytes out(pt.size() + m);
        ASSERT_EQ(CRYPTO_ccm128_encrypt(&ctx, pt.data(), out.data(), pt.size()), 0) << what;
        EXPECT_EQ(CRYPTO_ccm128_tag(&ctx, out.data() + pt.size(), m), m) << what;
        EXPECT_EQ(to_hex(out), to_hex(want)) << what;

        ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), pt.size()), 0) << what;
        CRYPTO_ccm128_aad(&ctx, aad.data(), aad.size());
        Bytes back(pt.size());
        ASSERT_EQ(CRYPTO_ccm128_decrypt(&ctx, want.data(), back.data(), pt.size()), 0) << what;
        unsigned char tag[16];
        EXPECT_EQ(CRYPTO_ccm128_tag(&ctx, tag, m), m) << what;
        EXPECT_EQ(to_hex(back), to_hex(pt)) << what;
        EXPECT_EQ(to_hex(tag, m), to_hex(want.data() + pt.size(), m)) << what;
        ++n;
    }
    // Fixes the number of examples, so a shortened vector file fails instead of testing less.
    EXPECT_EQ(n, 4u);
}

// A ccm128_f over the block function: counter in bytes 8-15, CBC-MAC over
// the plaintext.
void ccm64_stream(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                  const unsigned char ivec[16], unsigned char cmac[16], bool enc) {
    // The counter is copied, so the caller's ivec stays as it was. The MAC in cmac is updated in
    // place and carries the state on to the next call.
    unsigned char ctr[16], ks[16];
    std::memcpy(ctr, ivec, 16);
    for (size_t b = 0; b < blocks; ++b) {
        kvrl_aes_encrypt(ctr, ks, key);
        // The same carry as in ctr32_stream but over eight bytes, down to byte 8, so a carry can
        // run through the whole lower half of the block.
        for (int i = 15; i >= 8 && ++ctr[i] == 0; --i) {
        }
        for (int i = 0; i < 16; ++i) {
            // CCM authenticates the plaintext: the input itself when sealing, and the input XOR
            // keystream when opening. It is taken before out is written, so the routine also works
            // in place.
            const unsigned char p = enc ? in[16 * b + i] : static_cast<unsigned char>(in[16 * b + i] ^ ks[i]);
            out[16 * b + i] = static_cast<unsigned char>(in[16 * b + i] ^ ks[i]);
            cmac[i] ^= p;
        }
        kvrl_aes_encrypt(cmac, cmac, key);
    }
}
// The callback type has no argument for the direction, so sealing and opening each need a function
// of their own around the shared loop.
void ccm64_enc(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
               const unsigned char ivec[16], unsigned char cmac[16]) {
    ccm64_stream(in, out, blocks, key, ivec, cmac, true);
}
void ccm64_dec(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
               const unsigned char ivec[16], unsigned char cmac[16]) {
    ccm64_stream(in, out, blocks, key, ivec, cmac, false);
}

TEST_F(Ccm, RulesAndBulkForm) {
    const AesKeys k(Bytes(16, 7));
    CCM128_CONTEXT ctx;
    CRYPTO_ccm128_init(&ctx, 8, 2, &k.enc, kvrl_aes_encrypt);
    // The flags byte for an 8-byte tag and a 2-byte length field is 8 * ((8 - 2) / 2) + (2 - 1) =
    // 25, which is 0x19. The bit that announces associated data, 0x40, is not set yet.
    EXPECT_EQ(ctx.nonce[0], 0x19);
    const Bytes nonce(14, 0x33);
    // With a 2-byte length field the nonce takes 15 - 2 = 13 bytes. A shorter one is refused, and
    // a longer one is accepted.
    EXPECT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), 12, 10), -1);
    EXPECT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), 13, 10), 0);
    EXPECT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), 14, 10), 0);

    // No AAD call and an empty AAD call give the same tag; the bulk form
    // agrees with the block form.
    const Bytes msg(37, 0x42);
    // 37 bytes are two whole blocks and 5 more, so the bulk runs use both the callback and the
    // handling of the last partial block.
    Bytes o1(37), o2(37), o3(37);
    unsigned char t1[8], t2[8], t3[8];
    CRYPTO_ccm128_setiv(&ctx, nonce.data(), 13, msg.size());
    ASSERT_EQ(CRYPTO_ccm128_encrypt(&ctx, msg.data(), o1.data(), msg.size()), 0);
    EXPECT_EQ(CRYPTO_ccm128_tag(&ctx, t1, 8), 8u);
    // The size asked for must be the one given to init, which is 8 here; another size yields a
    // length of 0.
    EXPECT_EQ(CRYPTO_ccm128_tag(&ctx, t1, 16), 0u);
    CRYPTO_ccm128_setiv(&ctx, nonce.data(), 13, msg.size());
    CRYPTO_ccm128_aad(&ctx, nullptr, 0);
    ASSERT_EQ(CRYPTO_ccm128_encrypt_ccm64(&ctx, msg.data(), o2.data(), msg.size(), ccm64_enc), 0);
    CRYPTO_ccm128_tag(&ctx, t2, 8);
    EXPECT_EQ(o1, o2);
    EXPECT_EQ(to_hex(t1, 8), to_hex(t2, 8));
    CRYPTO_ccm128_setiv(&ctx, nonce.data(), 13, msg.size());
    // Opens the ciphertext of the block path with the bulk routine, so the two forms are compared
    // across directions as well.
    ASSERT_EQ(CRYPTO_ccm128_decrypt_ccm64(&ctx, o1.data(), o3.data(), msg.size(), ccm64_dec), 0);
    CRYPTO_ccm128_tag(&ctx, t3, 8);
    EXPECT_EQ(o3, msg);
    EXPECT_EQ(to_hex(t1, 8), to_hex(t3, 8));
    // The whole message in one call: a second call for it fails.
    EXPECT_EQ(CRYPTO_ccm128_decrypt(&ctx, o1.data(), o3.data(), 5), -1);

    // 70,000 bytes do not fit L = 2.
    CRYPTO_ccm128_setiv(&ctx, nonce.data(), 13, 70000);
    EXPECT_EQ(CRYPTO_ccm128_encrypt(&ctx, msg.data(), o1.data(), 70000), -1);  // refused before any byte is read

    // The length field takes the message length as 32 bits, whatever L:
    // with L = 8 bytes 8 to 11 stay zero, and on a 64-bit host a length of
    // 2^32 or more is cut there and refused by the encryption.
    CCM128_CONTEXT wide;
    CRYPTO_ccm128_init(&wide, 8, 8, &k.enc, kvrl_aes_encrypt);
    // The shift is done in uint64_t, because shifting a 32-bit size_t by 32 would be undefined. On
    // a 64-bit host the value is 2^32 + 66,051, and its lower 32 bits are the 00010203 expected
    // below.
    const size_t mlen = sizeof(size_t) > 4 ? size_t(uint64_t(1) << 32 | 0x10203) : size_t{0x10203};
    ASSERT_EQ(CRYPTO_ccm128_setiv(&wide, nonce.data(), 7, mlen), 0);
    ASSERT_EQ(to_hex(wide.nonce + 8, 8), "0000000000010203");
    if (sizeof(size_t) > 4) {
        EXPECT_EQ(CRYPTO_ccm128_encrypt(&wide, msg.data(), o1.data(), mlen), -1);  // before any byte is read
    }
}

// The 2^61 limit on block-cipher calls under one key (SP 800-38C section
// 5.3): B0 counts one call and a message of len bytes ((len + 15) / 8) | 1
// more; reaching the limit exactly is allowed, passing it gives -2.
TEST_F(Ccm, BlockCountLimit) {
    const AesKeys k(Bytes(16, 3));
    const Bytes nonce(13, 0x44), msg(16, 0x55);
    Bytes out(16);
    struct Case {
        uint64_t before;
        int want;
    };
    const uint64_t limit = uint64_t(1) << 61;
    // For 16 bytes the message counts ((16 + 15) / 8) | 1 = 3 calls, and the first block adds one
    // more. limit - 4 thus ends exactly on the limit and passes, while limit - 3 ends one above it
    // and gives -2.
    for (const Case &c : {Case{limit - 4, 0}, Case{limit - 3, -2}}) {
        CCM128_CONTEXT ctx;
        CRYPTO_ccm128_init(&ctx, 16, 2, &k.enc, kvrl_aes_encrypt);
        // Set after init and before the message, as if the key had already been used for that many
        // calls.
        ctx.blocks = c.before;
        ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), msg.size()), 0);
        EXPECT_EQ(CRYPTO_ccm128_encrypt(&ctx, msg.data(), out.data(), msg.size()), c.want) << c.before;
    }
    // Decryption does not count.
    CCM128_CONTEXT ctx;
    CRYPTO_ccm128_init(&ctx, 16, 2, &k.enc, kvrl_aes_encrypt);
    ctx.blocks = limit;
    ASSERT_EQ(CRYPTO_ccm128_setiv(&ctx, nonce.data(), nonce.size(), msg.size()), 0);
    EXPECT_EQ(CRYPTO_ccm128_decrypt(&ctx, msg.data(), out.data(), msg.size()), 0);
    EXPECT_EQ(ctx.blocks, limit);
}

TEST_F(Ccm, AadLengthEncodings) {
    const AesKeys k(Bytes(16, 9));
    // 65,279 bytes take the 2-byte form, 65,280 the 0xFF 0xFE form: the
    // MAC states after the first AAD block differ exactly in the header.
    for (size_t alen : {size_t{65279}, size_t{65280}}) {
        CCM128_CONTEXT a;
        CRYPTO_ccm128_init(&a, 16, 2, &k.enc, kvrl_aes_encrypt);
        const Bytes nonce(13, 1);
        CRYPTO_ccm128_setiv(&a, nonce.data(), 13, 0);
        const Bytes aad(alen, 0);
        CRYPTO_ccm128_aad(&a, aad.data(), aad.size());
        // Recompute the first MAC block by hand.
        unsigned char b0[16], x[16];
        // Taken after the AAD call on purpose: the flags byte of the first block also records
        // whether associated data is present, and setiv is not told that.
        std::memcpy(b0, a.nonce, 16);
        kvrl_aes_encrypt(b0, x, &k.enc);
        unsigned char hdr[6] = {};
        size_t hl;
        // 65,279 is 0xFEFF and is written as FE FF. 65,280 is 0xFF00 and is written as FF FE 00 00
        // FF 00, because a two-byte length starting with FF could not be told from the marker of
        // the longer form.
        if (alen < 0xFF00) {
            hdr[0] = static_cast<unsigned char>(alen >> 8);
            hdr[1] = static_cast<unsigned char>(alen);
            hl = 2;
        } else {
            hdr[0] = 0xFF;
            hdr[1] = 0xFE;
            hdr[2] = static_cast<unsigned char>(alen >> 24);
            hdr[3] = static_cast<unsigned char>(alen >> 16);
            hdr[4] = static_cast<unsigned char>(alen >> 8);
            hdr[5] = static_cast<unsigned char>(alen);
            hl = 6;
        }
        for (size_t i = 0; i < hl; ++i) x[i] ^= hdr[i];
        kvrl_aes_encrypt(x, x, &k.enc);
        // The header shares its block with the first AAD bytes: 14 of them after the short form,
        // 10 after the long one. What is left is 65,265 or 65,270 bytes, which makes 4,080 further
        // blocks in both cases, the last one padded with zeros.
        size_t done = 16 - hl;
        while (done < alen) {
            const size_t n = std::min<size_t>(16, alen - done);
            done += n;
            kvrl_aes_encrypt(x, x, &k.enc);  // zero AAD: XOR changes nothing
        }
        EXPECT_EQ(to_hex(a.cmac, 16), to_hex(x, 16)) << alen;
    }
}

class Ocb : public kvrl_test::OpenerTest {
  protected:
    // Returns the ciphertext with the tag behind it, using a fresh context for each message and
    // the block functions alone, since the stream argument is null. It has a return value, so it
    // must use EXPECT instead of the fatal ASSERT. Here 1 means success, unlike the 0 of the GCM
    // and CCM calls.
    static Bytes seal(const AesKeys &k, const Bytes &nonce, const Bytes &aad, const Bytes &pt, size_t taglen) {
        OCB128_CONTEXT ctx;
        EXPECT_EQ(CRYPTO_ocb128_init(&ctx, &k.enc, &k.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, nullptr), 1);
        EXPECT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), nonce.size(), taglen), 1);
        EXPECT_EQ(CRYPTO_ocb128_aad(&ctx, aad.data(), aad.size()), 1);
        Bytes out(pt.size() + taglen);
        EXPECT_EQ(CRYPTO_ocb128_encrypt(&ctx, pt.data(), out.data(), pt.size()), 1);
        EXPECT_EQ(CRYPTO_ocb128_tag(&ctx, out.data() + pt.size(), taglen), 1);
        // Needed on a stack context too, because the context holds a table that can grow during
        // use.
        CRYPTO_ocb128_cleanup(&ctx);
        return out;
    }
};

TEST_F(Ocb, Rfc7253SampleResults) {
    const Json doc = Json::parse_file(vector_path("standards/rfc7253_ocb.json"));
    const AesKeys k(doc.hex("key"));
    for (const Json &c : doc["cases"].array()) {
        const Bytes pt = c.hex("pt");
        EXPECT_EQ(to_hex(seal(k, c.hex("nonce"), c.hex("aad"), pt, 16)), c["out"].str()) << c["nonce"].str();
        // Open: decrypt and compare the tag.
        const Bytes out = c.hex("out");
        OCB128_CONTEXT ctx;
        CRYPTO_ocb128_init(&ctx, &k.enc, &k.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, nullptr);
        const Bytes nonce = c.hex("nonce"), aad = c.hex("aad");
        CRYPTO_ocb128_setiv(&ctx, nonce.data(), nonce.size(), 16);
        CRYPTO_ocb128_aad(&ctx, aad.data(), aad.size());
        Bytes back(pt.size());
        CRYPTO_ocb128_decrypt(&ctx, out.data(), back.data(), pt.size());
        EXPECT_EQ(back, pt);
        // finish follows the comparison rule instead: 0 is a match and 1 a mismatch. The altered
        // tag is then tried on the same context, so a finish must leave the state fit for another
        // one.
        EXPECT_EQ(CRYPTO_ocb128_finish(&ctx, out.data() + pt.size(), 16), 0);
        Bytes bad(out.begin() + long(pt.size()), out.end());
        bad[0] ^= 0x80;
        EXPECT_EQ(CRYPTO_ocb128_finish(&ctx, bad.data(), 16), 1);
        CRYPTO_ocb128_cleanup(&ctx);
    }
    // A separate sample with its own key and a 12-byte tag. The tag length is part of the nonce
    // block in OCB, so a shorter tag is not merely the start of the longer one.
    const Json &t96 = doc["tag96"];
    EXPECT_EQ(to_hex(seal(AesKeys(t96.hex("key")), t96.hex("nonce"), t96.hex("aad"), t96.hex("pt"), 12)),
              t96["out"].str());
}

// RFC 7253 appendix A: one tag over 384 encryptions of every length 0-127.
TEST_F(Ocb, Rfc7253IteratedTest) {
    const Json doc = Json::parse_file(vector_path("standards/rfc7253_ocb.json"));
    for (const Json &c : doc["iterated"].array()) {
        const size_t keybits = size_t(c["keybits"].integer());
        const size_t taglen = size_t(c["taglen"].integer());
        Bytes key(keybits / 8, 0);
        // The RFC defines the key as zeros with the tag length in bits in the last byte: 16 bytes
        // give 128, and 12 give 96.
        key.back() = static_cast<unsigned char>(taglen * 8);
        const AesKeys k(key);
        Bytes acc;
        // Writes the number big-endian into the last four bytes of a 12-byte nonce.
        auto nonce = [](unsigned n) {
            Bytes v(12, 0);
            v[8] = static_cast<unsigned char>(n >> 24);
            v[9] = static_cast<unsigned char>(n >> 16);
            v[10] = static_cast<unsigned char>(n >> 8);
            v[11] = static_cast<unsigned char>(n);
            return v;
        };
        for (unsigned i = 0; i < 128; ++i) {
            const Bytes s(i, 0);
            // Three messages for each length: data and AAD, data alone, AAD alone. The order is
            // part of the definition, since the outputs are joined and authenticated as one
            // string. The nonces run from 1, 2, 3 for i = 0 to 382, 383, 384 for i = 127, and the
            // final call takes 385.
            for (const Bytes &part :
                 {seal(k, nonce(3 * i + 1), s, s, taglen), seal(k, nonce(3 * i + 2), Bytes(), s, taglen),
                  seal(k, nonce(3 * i + 3), s, Bytes(), taglen)}) {
                acc.insert(acc.end(), part.begin(), part.end());
            }
        }
        // The collected output is the AAD of a message with no plaintext, so the result is a bare
        // tag. For 16-byte tags it covers 2 * 8,128 + 384 * 16 = 22,400 bytes.
        EXPECT_EQ(to_hex(seal(k, nonce(385), acc, Bytes(), taglen)), c["out"].str()) << keybits << "/" << taglen;
    }
}

// An ocb128_f over the AES table family, as RFC 7253 section 4.2 writes
// the block loop; it reads the L values from the table it is given, which
// must already hold every L_ntz(i) its block numbers need.
void ocb_stream(const unsigned char *in, unsigned char *out, size_t blocks, const void *key, size_t start,
                unsigned char offset[16], const unsigned char L[][16], unsigned char checksum[16], bool enc) {
    for (size_t b = 0; b < blocks; ++b) {
        size_t i = start + b, ntz = 0;
        // Counts the trailing zero bits of the block number: 12 is 1100 in binary, so it gives 2
        // and selects L[2]. Numbering starts at 1; a start of 0 would keep this loop from ending.
        for (; (i & 1) == 0; i >>= 1) ++ntz;
        unsigned char t[16];
        for (int j = 0; j < 16; ++j) {
            // The offset is changed in place, so each block builds on the one before and the
            // caller gets back the value that its next call must start from.
            offset[j] ^= L[ntz][j];
            t[j] = static_cast<unsigned char>(in[16 * b + j] ^ offset[j]);
        }
        // The checksum covers the plaintext in both directions. When sealing it is taken from the
        // input before the output is written, which keeps the routine usable in place; when
        // opening it has to wait until the plaintext stands in out.
        if (enc) {
            for (int j = 0; j < 16; ++j) checksum[j] ^= in[16 * b + j];
            kvrl_aes_encrypt(t, t, key);
        } else {
            kvrl_aes_decrypt(t, t, key);
        }
        for (int j = 0; j < 16; ++j) out[16 * b + j] = static_cast<unsigned char>(t[j] ^ offset[j]);
        if (!enc) {
            for (int j = 0; j < 16; ++j) checksum[j] ^= out[16 * b + j];
        }
    }
}
// As with CCM, the callback type has no direction argument, so each direction gets its own
// wrapper.
void ocb_stream_enc(const unsigned char *in, unsigned char *out, size_t blocks, const void *key, size_t start,
                    unsigned char offset[16], const unsigned char L[][16], unsigned char checksum[16]) {
    ocb_stream(in, out, blocks, key, start, offset, L, checksum, true);
}
void ocb_stream_dec(const unsigned char *in, unsigned char *out, size_t blocks, const void *key, size_t start,
                    unsigned char offset[16], const unsigned char L[][16], unsigned char checksum[16]) {
    ocb_stream(in, out, blocks, key, start, offset, L, checksum, false);
}

// The bulk routine takes the whole blocks of every call, numbered on from
// the blocks already processed, with the L table grown first (70 blocks
// need L_6); results equal the block-function path in both directions.
TEST_F(Ocb, BulkRoutineMatchesBlockFunction) {
    const AesKeys k(Bytes(16, 9));
    const Bytes nonce(12, 0x21), aad(40, 0x43);
    Bytes msg(70 * 16 + 9);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i * 13);
    // 3 blocks, 61 blocks, then 105 bytes, which are 6 blocks and 9 bytes. The calls cover blocks
    // 1 to 3, 4 to 64 and 65 to 70, so block 64 with its six trailing zeros falls into the second
    // call. The first two pieces must stay multiples of 16, because just the last one may end
    // inside a block.
    const size_t pieces[] = {48, 61 * 16, msg.size() - 48 - 61 * 16};
    // Processes one message in those pieces. A null stream selects the block functions, which
    // provide the reference. The stream has to suit the direction, as nothing in the lambda checks
    // it.
    auto run = [&](ocb128_f stream, bool enc, const Bytes &in, Bytes &out, unsigned char tag[16]) {
        OCB128_CONTEXT ctx;
        ASSERT_EQ(CRYPTO_ocb128_init(&ctx, &k.enc, &k.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, stream), 1);
        ASSERT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), nonce.size(), 16), 1);
        ASSERT_EQ(CRYPTO_ocb128_aad(&ctx, aad.data(), aad.size()), 1);
        out.assign(in.size(), 0);
        size_t off = 0;
        for (size_t len : pieces) {
            const int r = enc ? CRYPTO_ocb128_encrypt(&ctx, in.data() + off, out.data() + off, len)
                              : CRYPTO_ocb128_decrypt(&ctx, in.data() + off, out.data() + off, len);
            ASSERT_EQ(r, 1);
            off += len;
        }
        EXPECT_GE(ctx.l_index, 6u);
        ASSERT_EQ(CRYPTO_ocb128_tag(&ctx, tag, 16), 1);
        CRYPTO_ocb128_cleanup(&ctx);
    };
    Bytes ref, bulk, back;
    unsigned char t_ref[16], t_bulk[16], t_back[16];
    run(nullptr, true, msg, ref, t_ref);
    run(ocb_stream_enc, true, msg, bulk, t_bulk);
    EXPECT_EQ(to_hex(bulk), to_hex(ref));
    EXPECT_EQ(to_hex(t_bulk, 16), to_hex(t_ref, 16));
    // Opens the reference ciphertext, so the decrypting routine is tested independently of the
    // encrypting one.
    run(ocb_stream_dec, false, ref, back, t_back);
    EXPECT_EQ(back, msg);
    EXPECT_EQ(to_hex(t_back, 16), to_hex(t_ref, 16));
}

TEST_F(Ocb, RefusalsTableGrowthAndCopies) {
    const AesKeys k(Bytes(16, 3));
    OCB128_CONTEXT ctx;
    ASSERT_EQ(CRYPTO_ocb128_init(&ctx, &k.enc, &k.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, nullptr), 1);
    const Bytes nonce(16, 1);
    // OCB takes nonces of 1 to 15 bytes and tags of 1 to 16. The four calls step just outside each
    // end of the two ranges.
    EXPECT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), 0, 16), -1);
    EXPECT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), 16, 16), -1);
    EXPECT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), 12, 0), -1);
    EXPECT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), 12, 17), -1);
    ASSERT_EQ(CRYPTO_ocb128_setiv(&ctx, nonce.data(), 12, 16), 1);
    unsigned char t1[16], t2[16];
    EXPECT_EQ(CRYPTO_ocb128_tag(&ctx, t1, 0), -1);
    EXPECT_EQ(CRYPTO_ocb128_finish(&ctx, t1, 17), -1);

    // 64 blocks need L_6: the table grows from 5 to 9 entries; block-boundary
    // splits give the one-call result.
    const Bytes msg(64 * 16, 0x77);
    Bytes one(msg.size()), split(msg.size());
    CRYPTO_ocb128_aad(&ctx, msg.data(), 20);
    OCB128_CONTEXT copy;
    // Taken after the AAD and before the message, so the copy must bring the AAD hash with it. The
    // null schedules leave it working with those of the source, as the equal results below show.
    ASSERT_EQ(CRYPTO_ocb128_copy_ctx(&copy, &ctx, nullptr, nullptr), 1);
    ASSERT_EQ(CRYPTO_ocb128_encrypt(&ctx, msg.data(), one.data(), msg.size()), 1);
    EXPECT_EQ(ctx.max_l_index, 9u);
    CRYPTO_ocb128_tag(&ctx, t1, 16);
    // Asking for the tag again must not change it, so computing it may not disturb the state.
    CRYPTO_ocb128_tag(&ctx, t2, 16);
    EXPECT_EQ(to_hex(t1, 16), to_hex(t2, 16));
    // 1,024 bytes go in as 21 pieces of three blocks and one of a single block. The copy was made
    // before the source's table grew, so it has to grow its own on the way.
    for (size_t off = 0; off < msg.size(); off += 48) {
        const size_t len = std::min<size_t>(48, msg.size() - off);
        ASSERT_EQ(CRYPTO_ocb128_encrypt(&copy, msg.data() + off, split.data() + off, len), 1);
    }
    EXPECT_EQ(one, split);
    CRYPTO_ocb128_tag(&copy, t2, 16);
    EXPECT_EQ(to_hex(t1, 16), to_hex(t2, 16));
    // Source and copy are cleaned up separately, as each owns its table. A null context is
    // accepted as well.
    CRYPTO_ocb128_cleanup(&copy);
    CRYPTO_ocb128_cleanup(&ctx);
    CRYPTO_ocb128_cleanup(nullptr);

    OCB128_CONTEXT *heap = CRYPTO_ocb128_new(&k.enc, &k.dec, kvrl_aes_encrypt, kvrl_aes_decrypt, nullptr);
    ASSERT_NE(heap, nullptr);
    // Two steps in this order: cleanup frees what the context holds but not the context itself, as
    // its use on stack objects above shows, and the release then returns the memory of the
    // structure.
    CRYPTO_ocb128_cleanup(heap);
    CRYPTO_mem_release(heap, __FILE__, __LINE__);
}

}  // namespace
