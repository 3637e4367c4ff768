// Argon2d, Argon2i and Argon2id (RFC 9106) over the providers' BLAKE2b-512,
// filling the memory on one thread.  The three differ only in the type
// their new-context function stores.
//
// CT: Argon2i's and Argon2id's first half-pass address the memory
// independently of the password; Argon2d's addresses depend on it by
// design.
#include "kdf_common.h"
#include "kdf_tables.h"

#include "internal/endian.h"
#include "internal/handout.h"
#include "internal/owned.h"
#include "internal/strings.h"

#include <bit>

namespace {

using kvrl::kdf::Octets;

// Blocks are 1024 bytes, handled as 128 words of 64 bits. Since a block is exactly 1 KiB, memcost
// in KiB is also the number of blocks asked for.
constexpr uint32_t kBlockBytes = 1024;
constexpr uint32_t kBlockWords = kBlockBytes / 8;
// A pass is cut into four slices. A lane's part of one slice is a segment, and lanes refer to each
// other's blocks only across slice borders.
constexpr uint32_t kSyncPoints = 4;
constexpr uint32_t kAddressesInBlock = 128;
constexpr uint32_t kPrehashBytes = 64;
// The seed is the 64-byte H0 followed by two 4-byte little-endian numbers, the block index and the
// lane, 72 bytes in all.
constexpr uint32_t kSeedBytes = kPrehashBytes + 8;
constexpr uint32_t kMaxLanes = 0xFFFFFF;
constexpr uint32_t kMaxThreads = 0xFFFFFF;
constexpr uint32_t kMinSalt = 8;
constexpr uint32_t kMinOut = 4;
constexpr uint32_t kMinMemory = 8;  // KiB, per lane at derive
constexpr uint32_t kVersion10 = 0x10;
constexpr uint32_t kVersion13 = 0x13;

// These values go into H0 and into the address input, so renumbering them would change every
// derived key.
enum Type : int { kArgon2d = 0, kArgon2i = 1, kArgon2id = 2 };

// The derive casts raw memory to an array of Block, so the type must stay exactly 1024 bytes of
// plain words with no other members.
struct Block {
    uint64_t v[kBlockWords];
};

// This deleter and the next let unique_ptr give back the references that the fetch calls in the
// derive return.
struct EvpMdFree {
    void operator()(EVP_MD *md) const noexcept { EVP_MD_free(md); }
};
struct EvpMacFree {
    void operator()(EVP_MAC *mac) const noexcept { EVP_MAC_free(mac); }
};

// The permutation's mixing step: BLAKE2b's G with the multiplication-
// hardened additions of RFC 9106, section 3.6.
inline uint64_t fbla(uint64_t a, uint64_t b) noexcept { return a + b + 2 * (a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu); }
inline void gb(uint64_t &a, uint64_t &b, uint64_t &c, uint64_t &d) noexcept {
    // Additions go through fbla and the rotations are 32, 24, 16 and 63 bits to the right. The
    // eight steps depend on each other, so their order is part of the algorithm.
    a = fbla(a, b);
    d = std::rotr(d ^ a, 32);
    c = fbla(c, d);
    b = std::rotr(b ^ c, 24);
    a = fbla(a, b);
    d = std::rotr(d ^ a, 16);
    c = fbla(c, d);
    b = std::rotr(b ^ c, 63);
}
// P over sixteen words given by their indexes into v.
inline void permute(uint64_t *v, const uint32_t (&i)[16]) noexcept {
    // The first four calls mix the columns of a 4x4 arrangement of the sixteen words and the last
    // four its diagonals, as in a BLAKE2b round but without message words.
    gb(v[i[0]], v[i[4]], v[i[8]], v[i[12]]);
    gb(v[i[1]], v[i[5]], v[i[9]], v[i[13]]);
    gb(v[i[2]], v[i[6]], v[i[10]], v[i[14]]);
    gb(v[i[3]], v[i[7]], v[i[11]], v[i[15]]);
    gb(v[i[0]], v[i[5]], v[i[10]], v[i[15]]);
    gb(v[i[1]], v[i[6]], v[i[11]], v[i[12]]);
    gb(v[i[2]], v[i[7]], v[i[8]], v[i[13]]);
    gb(v[i[3]], v[i[4]], v[i[9]], v[i[14]]);
}

// The compression G (RFC 9106, section 3.5): next = P(rows, then columns)
// of R = x XOR y, XOR R; XORed into next's old value when xor_into.
void compress(const Block &x, const Block &y, Block &next, bool xor_into) noexcept {
    // All of x and y is read into r before next is written, so next may be the same object as x or
    // y. fill_segment relies on this when it compresses the address block into itself.
    kvrl::Wiped<Block> r, z;
    for (uint32_t k = 0; k < kBlockWords; ++k) {
        r.v.v[k] = x.v[k] ^ y.v[k];
    }
    // r is kept unchanged because it is XORed in again after both rounds of permutations.
    z.v = r.v;
    // Row r covers the sixteen consecutive words from 16 * r, so row 2 is words 32 to 47.
    for (uint32_t row = 0; row < 8; ++row) {
        uint32_t idx[16];
        for (uint32_t k = 0; k < 16; ++k) {
            idx[k] = 16 * row + k;
        }
        permute(z.v.v, idx);
    }
    // A column takes two adjacent words from each of the eight rows: column 1 is words 2, 3, 18,
    // 19 and so on up to 114, 115. The rows must be finished first, as this works on their result.
    for (uint32_t col = 0; col < 8; ++col) {
        uint32_t idx[16];
        for (uint32_t k = 0; k < 8; ++k) {
            idx[2 * k] = 2 * col + 16 * k;
            idx[2 * k + 1] = 2 * col + 16 * k + 1;
        }
        permute(z.v.v, idx);
    }
    for (uint32_t k = 0; k < kBlockWords; ++k) {
        const uint64_t w = z.v.v[k] ^ r.v.v[k];
        // With xor_into the old content of next is folded in; otherwise it is overwritten and its
        // previous value does not matter.
        next.v[k] = xor_into ? next.v[k] ^ w : w;
    }
}

// Blocks are defined as little-endian bytes but computed as native words. Converting here and in
// store_block keeps the result the same on a big-endian machine.
void load_block(Block &b, const unsigned char *bytes) noexcept {
    for (uint32_t k = 0; k < kBlockWords; ++k) {
        b.v[k] = kvrl::load_le64(bytes + 8 * k);
    }
}
void store_block(unsigned char *bytes, const Block &b) noexcept {
    for (uint32_t k = 0; k < kBlockWords; ++k) {
        kvrl::store_le64(bytes + 8 * k, b.v[k]);
    }
}

// BLAKE2b of outlen (1 to 64) bytes over the pieces.
struct Hasher {
    // Both pointers are borrowed: the digest belongs to the Argon2 context and the digest context
    // to the derive. There is one running hash per ctx, so begin a new one only after the previous
    // has been finished.
    const EVP_MD *md;
    EVP_MD_CTX *ctx;

    [[nodiscard]] bool begin(size_t outlen) const {
        // The length is passed to the digest as a parameter, since BLAKE2b mixes its output length
        // into the initial state. A 32-byte hash is therefore not the first half of a 64-byte one.
        size_t size = outlen;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
        return EVP_DigestInit_ex2(ctx, md, params) != 0;
    }
    // An empty piece succeeds without calling the digest, so p may be null when n is 0.
    [[nodiscard]] bool add(const void *p, size_t n) const { return n == 0 || EVP_DigestUpdate(ctx, p, n) != 0; }
    [[nodiscard]] bool add_le32(uint32_t v) const {
        unsigned char b[4];
        kvrl::store_le32(b, v);
        return add(b, sizeof b);
    }
    [[nodiscard]] bool finish(unsigned char *out) const {
        // The written length is dropped because the caller fixed it in begin; out must have room
        // for that many bytes.
        unsigned int n = 0;
        return EVP_DigestFinal_ex(ctx, out, &n) != 0;
    }
};

// H' of RFC 9106, section 3.3: outlen bytes over in.
bool argon2_hash_long(const Hasher &h, unsigned char *out, uint32_t outlen, const unsigned char *in, size_t inlen) {
    if (out == nullptr || outlen == 0) {
        return false;
    }
    const uint32_t first = outlen < kPrehashBytes ? outlen : kPrehashBytes;
    // The full requested length is hashed in front of the input, so outputs of different lengths
    // are unrelated and not prefixes of one another.
    if (!h.begin(first) || !h.add_le32(outlen) || !h.add(in, inlen)) {
        return false;
    }
    // Up to 64 bytes a single hash of exactly that length is the whole answer.
    if (outlen <= kPrehashBytes) {
        return h.finish(out);
    }
    kvrl::Wiped<unsigned char[kPrehashBytes]> v;
    if (!h.finish(v.v)) {
        return false;
    }
    // Longer outputs chain 64-byte hashes and emit the first half of each, with the last hash
    // given out whole. For outlen 100, 32 bytes come from here, 32 from one turn of the loop and
    // 36 from the last hash.
    std::memcpy(out, v.v, kPrehashBytes / 2);
    out += kPrehashBytes / 2;
    uint32_t left = outlen - kPrehashBytes / 2;
    // The loop stops once 33 to 64 bytes are left, which one final hash can supply. For a
    // 1024-byte block it runs 29 times, from 992 down to 64.
    while (left > kPrehashBytes) {
        // Hashing v into itself works because add has consumed the old value before finish
        // overwrites it.
        if (!h.begin(kPrehashBytes) || !h.add(v.v, kPrehashBytes) || !h.finish(v.v)) {
            return false;
        }
        std::memcpy(out, v.v, kPrehashBytes / 2);
        out += kPrehashBytes / 2;
        left -= kPrehashBytes / 2;
    }
    kvrl::Wiped<unsigned char[kPrehashBytes]> last;
    // The last hash is started with the remaining length instead of being cut from 64 bytes, which
    // would give different bytes.
    if (!h.begin(left) || !h.add(v.v, kPrehashBytes) || !h.finish(last.v)) {
        return false;
    }
    std::memcpy(out, last.v, left);
    return true;
}

// The memory of one derive and its geometry.
struct Memory {
    // Borrowed from the derive's allocation. Lanes lie one after another, so column c of lane l is
    // blocks[l * lane_length + c].
    Block *blocks;
    // lane_length is four times segment_length and memory_blocks is lanes times lane_length.
    // memory_blocks can thus be lower than the memcost that was asked for.
    uint32_t lanes, lane_length, segment_length, memory_blocks, passes;
    uint32_t version;
    int type;
};

// The block a pseudo-random value J picks for index i of segment (pass,
// lane, slice): RFC 9106, section 3.4.1.2.
uint32_t reference_index(const Memory &m, uint32_t pass, uint32_t slice, uint32_t i, uint64_t j, bool same_lane) {
    // area counts the blocks that may be referenced. It leaves out the block just before the
    // current one, which is already the other input of the compression.
    uint64_t area;
    if (pass == 0) {
        if (slice == 0) {
            // fill_segment starts at index 2 in the first slice, so area is at least 1 here and
            // the subtraction cannot wrap.
            area = i - 1;
        } else if (same_lane) {
            area = uint64_t{slice} * m.segment_length + i - 1;
        } else {
            // From another lane only finished segments count. At i == 0 the last block of that
            // window is left out as well.
            area = uint64_t{slice} * m.segment_length - (i == 0 ? 1 : 0);
        }
    } else if (same_lane) {
        // Later passes can use the three other segments of the lane, partly from the previous
        // pass, plus what this segment has already written.
        area = uint64_t{m.lane_length} - m.segment_length + i - 1;
    } else {
        area = uint64_t{m.lane_length} - m.segment_length - (i == 0 ? 1 : 0);
    }
    // Squaring the low half of J favours recent blocks. With lane_length 32, segment_length 8,
    // pass 1, slice 1, i 3 and the same lane, area is 26 and start 16. J1 = 0x80000000 gives x =
    // 2^30, y = 6 and relative 19, so the result is (16 + 19) % 32 = 3.
    const uint64_t j1 = j & 0xFFFFFFFFu;
    const uint64_t x = (j1 * j1) >> 32;
    const uint64_t y = (area * x) >> 32;
    const uint64_t relative = area - 1 - y;
    // In later passes the window starts at the oldest segment, the one after the current slice,
    // and wraps around the lane. In the first pass it starts at block 0 because nothing older
    // exists.
    const uint64_t start = pass == 0 || slice == kSyncPoints - 1 ? 0 : uint64_t{slice + 1} * m.segment_length;
    return static_cast<uint32_t>((start + relative) % m.lane_length);
}

void fill_segment(const Memory &m, uint32_t pass, uint32_t lane, uint32_t slice) {
    // Argon2id takes its addresses from a counter for the first two slices of the first pass and
    // from the memory contents after that.
    const bool independent = m.type == kArgon2i || (m.type == kArgon2id && pass == 0 && slice < kSyncPoints / 2);
    // zero must stay all zero, since it is the fixed first input for generating address blocks.
    kvrl::Wiped<Block> zero, input, address;
    auto next_addresses = [&] {
        // The counter is raised before use, so the first address block of a segment has counter 1.
        // One address block serves 128 positions; a segment of 300 blocks needs three.
        ++input.v.v[6];
        compress(zero.v, input.v, address.v, false);
        compress(zero.v, address.v, address.v, false);
    };
    if (independent) {
        // Words 0 to 5 tie the addresses to this segment and the cost settings, and word 6 is the
        // counter. The password does not enter.
        input.v.v[0] = pass;
        input.v.v[1] = lane;
        input.v.v[2] = slice;
        input.v.v[3] = m.memory_blocks;
        input.v.v[4] = m.passes;
        input.v.v[5] = static_cast<uint64_t>(m.type);
    }
    // Blocks 0 and 1 of each lane were written by first_blocks and must not be overwritten. With
    // the smallest segment_length, 2, the first segment has nothing left to fill.
    const uint32_t first = pass == 0 && slice == 0 ? 2 : 0;
    // The loop below generates addresses at multiples of 128. Starting at index 2 skips position
    // 0, so the first address block has to be made here.
    if (independent && first != 0) {
        next_addresses();
    }
    // Version 0x13 XORs new blocks into the old ones from the second pass on, while version 0x10
    // overwrites them. In the first pass there is no old value to keep.
    const bool xor_into = pass != 0 && m.version != kVersion10;
    uint32_t cur = lane * m.lane_length + slice * m.segment_length + first;
    // The predecessor of a lane's first block is that lane's last block, not the last block of the
    // lane before it.
    uint32_t prev = cur % m.lane_length == 0 ? cur + m.lane_length - 1 : cur - 1;
    for (uint32_t i = first; i < m.segment_length; ++i, ++cur, ++prev) {
        // After that wrap prev stands past the end of the lane, so it is brought back to the block
        // just before cur.
        if (cur % m.lane_length == 1) {
            prev = cur - 1;
        }
        uint64_t j;
        if (independent) {
            if (i % kAddressesInBlock == 0) {
                next_addresses();
            }
            j = address.v.v[i % kAddressesInBlock];
        } else {
            // Data-dependent addressing takes J from the first word of the previous block, so this
            // block must already be complete.
            j = m.blocks[prev].v[0];
        }
        // The high half of J picks the lane and the low half, in reference_index, the block within
        // it.
        uint32_t ref_lane = static_cast<uint32_t>((j >> 32) % m.lanes);
        // In the first slice the other lanes have no finished segment to refer to.
        if (pass == 0 && slice == 0) {
            ref_lane = lane;
        }
        const uint32_t ref = reference_index(m, pass, slice, i, j, ref_lane == lane);
        // prev and ref are both only read; cur is written last, after compress has copied its
        // inputs.
        compress(m.blocks[prev], m.blocks[uint64_t{m.lane_length} * ref_lane + ref], m.blocks[cur], xor_into);
    }
}

// Settings persist between derives until they are set again or reset. The destructor frees propq
// by hand, which is why copying is deleted.
struct Argon2 {
    PROV_CTX *provctx;
    int type;
    KVRL_LIB_CTX *libctx;
    // Defaults given here are repeated in reset, so a change to one needs the same change in the
    // other.
    uint32_t outlen = 64;
    Octets pass;
    Octets salt;
    Octets secret;
    Octets ad;
    uint32_t passes = 3;
    uint32_t memcost = 8;
    uint32_t lanes = 1;
    uint32_t threads = 1;
    uint32_t version = kVersion13;
    bool early_clean = false;
    char *propq = nullptr;
    // Fetched by the first derive and reused by later ones. Changing the property query drops both
    // so that they are fetched anew.
    std::unique_ptr<EVP_MD, EvpMdFree> blake2b;
    std::unique_ptr<EVP_MAC, EvpMacFree> blake2bmac;

    Argon2(PROV_CTX *p, int t) : provctx(p), type(t), libctx(kvrl::kdf::libctx_of(p)) {}
    ~Argon2() { KVRL_FREE(propq); }
    Argon2(const Argon2 &) = delete;
    Argon2 &operator=(const Argon2 &) = delete;

    // Everything back to the defaults; the provider context and the type
    // stay.
    void reset() {
        outlen = 64;
        pass.clear();
        salt.clear();
        secret.clear();
        ad.clear();
        passes = 3;
        memcost = 8;
        lanes = 1;
        threads = 1;
        version = kVersion13;
        early_clean = false;
        KVRL_FREE(propq);
        propq = nullptr;
        blake2b.reset();
        blake2bmac.reset();
    }

    struct Entries {
        // A null pointer means the caller's array had no such entry, and the matching setting is
        // then left alone.
        const KVRL_PARAM *pass = nullptr, *salt = nullptr, *secret = nullptr, *ad = nullptr, *size = nullptr,
                         *iter = nullptr, *threads = nullptr, *lanes = nullptr, *memcost = nullptr,
                         *early_clean = nullptr, *version = nullptr, *propq = nullptr;
    };

    // An octet string with data (an entry without any is refused).
    static bool take(const KVRL_PARAM *e, Octets &field) {
        // Lengths are hashed as 32-bit numbers, so an octet string whose length does not fit is
        // refused rather than shortened.
        const void *v = nullptr;
        size_t n = 0;
        if (KVRL_PARAM_get_octet_string_ptr(e, &v, &n) == 0 || v == nullptr || !kvrl::kdf::fits_u32(n)) {
            return false;
        }
        return field.assign(v, n);
    }
    static bool read32(const KVRL_PARAM *e, uint32_t &out) { return kvrl::kdf::read(e, out); }
    static constexpr kvrl::params::Field<Entries> kSet[] = {
        kvrl::params::locate<&Entries::pass>("pass", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::salt>("salt", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::secret>("secret", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::ad>("ad", KVRL_PARAM_OCTETS),
        kvrl::params::locate<&Entries::size>("size", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::iter>("iter", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::threads>("threads", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::lanes>("lanes", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::memcost>("memcost", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::early_clean>("early_clean", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::version>("version", KVRL_PARAM_UNSIGNED_INTEGER, 4),
        kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT),
    };
    static constexpr auto kSetList = kvrl::params::describe(kSet);
    static constexpr const KVRL_PARAM *kSettable = kSetList.data();
    static constexpr const KVRL_PARAM *kGettable = kvrl::kdf::kSizeOnly;
};

// The output length T, at least 4 bytes; 1 or 0.
int kdf_argon2_ctx_set_out_length(Argon2 *c, uint32_t outlen) {
    if (outlen < kMinOut) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_OUTPUT_LENGTH, "min: %u", kMinOut);
        return 0;
    }
    c->outlen = outlen;
    return 1;
}

int kdf_argon2_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<Argon2 *>(vctx);
    if (c == nullptr) {
        return 0;
    }
    Argon2::Entries e;
    // A null array is valid and changes nothing, which lets the derive pass its own params through
    // without a check.
    if (params == nullptr) {
        return 1;
    }
    if (!kvrl::params::decode(params, Argon2::kSet, e, "argon2_set_ctx_params_decoder")) {
        return 0;
    }
    // Entries are applied one after another and nothing is rolled back: if the salt is refused, a
    // password from the same array has already been stored.
    if (e.pass != nullptr) {
        if (!Argon2::take(e.pass, c->pass)) {
            return false;
        }
    }
    if (e.salt != nullptr) {
        if (!Argon2::take(e.salt, c->salt)) {
            return false;
        }
        // The salt has been copied by now, so a short one is cleared again. A derive after this
        // failure reports a missing salt unless a new one is set.
        if (c->salt.size() < kMinSalt) {
            c->salt.clear();
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_SALT_LENGTH, "min: %u", kMinSalt);
            return false;
        }
    }
    if ((e.secret != nullptr && !Argon2::take(e.secret, c->secret)) ||
        (e.ad != nullptr && !Argon2::take(e.ad, c->ad))) {
        return false;
    }
    uint32_t v = 0;
    if (e.size != nullptr && (!Argon2::read32(e.size, v) || kdf_argon2_ctx_set_out_length(c, v) == 0)) {
        return false;
    }
    if (e.iter != nullptr) {
        if (!Argon2::read32(e.iter, v)) {
            return false;
        }
        if (v < 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_ITERATION_COUNT, "min: %u", 1u);
            return false;
        }
        c->passes = v;
    }
    // The range is checked here, but the derive accepts just one thread. The thread count is not
    // hashed and so does not affect the output, unlike the number of lanes.
    if (e.threads != nullptr) {
        if (!Argon2::read32(e.threads, v)) {
            return false;
        }
        if (v < 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_THREAD_POOL_SIZE, "min threads: %u", 1u);
            return false;
        }
        if (v > kMaxThreads) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_THREAD_POOL_SIZE, "max threads: %u", kMaxThreads);
            return false;
        }
        c->threads = v;
    }
    if (e.lanes != nullptr) {
        if (!Argon2::read32(e.lanes, v)) {
            return false;
        }
        if (v > kMaxLanes) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER, "max lanes: %u", kMaxLanes);
            return false;
        }
        if (v < 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER, "min lanes: %u", 1u);
            return false;
        }
        c->lanes = v;
    }
    if (e.memcost != nullptr) {
        if (!Argon2::read32(e.memcost, v)) {
            return false;
        }
        // This is the absolute minimum. The limit of 8 KiB per lane is left to the derive because
        // lanes may still be changed by a later call.
        if (v < kMinMemory) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_MEMORY_SIZE, "min: %u", kMinMemory);
            return false;
        }
        c->memcost = v;
    }
    if (e.early_clean != nullptr) {
        if (!Argon2::read32(e.early_clean, v)) {
            return false;
        }
        c->early_clean = v != 0;
    }
    if (e.version != nullptr) {
        if (!Argon2::read32(e.version, v)) {
            return false;
        }
        // The version is hashed into H0 and also decides whether later passes XOR or overwrite.
        if (v != kVersion10 && v != kVersion13) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_MODE, "invalid Argon2 version");
            return false;
        }
        c->version = v;
    }
    if (e.propq != nullptr) {
        if (e.propq->data_type != KVRL_PARAM_UTF8_TEXT) {
            return false;
        }
        // The old query goes first, so a null data pointer simply clears it and a failed copy
        // leaves none.
        KVRL_FREE(c->propq);
        c->propq = nullptr;
        if (e.propq->data != nullptr) {
            c->propq = KVRL_STRDUP(static_cast<const char *>(e.propq->data));
            if (c->propq == nullptr) {
                return false;
            }
        }
        // Algorithms fetched under the old query must not be used with the new one; the next
        // derive fetches again.
        c->blake2b.reset();
        c->blake2bmac.reset();
    }
    return true;
}

// H0 and the first two blocks of every lane.
bool first_blocks(Argon2 *c, const Hasher &h, const Memory &m) {
    kvrl::Wiped<unsigned char[kSeedBytes]> seed;
    // Each field is preceded by its length, so moving a byte from the password to the salt changes
    // H0. An empty field still adds its four-byte zero length.
    const auto piece = [&h](const Octets &b) {
        return h.add_le32(static_cast<uint32_t>(b.size())) && h.add(b.data(), b.size());
    };
    // The order of these fields is fixed by the standard. memcost is hashed as requested, not
    // rounded down to the blocks really used.
    if (!h.begin(kPrehashBytes) || !h.add_le32(c->lanes) || !h.add_le32(c->outlen) || !h.add_le32(c->memcost) ||
        !h.add_le32(c->passes) || !h.add_le32(c->version) || !h.add_le32(static_cast<uint32_t>(c->type)) ||
        !piece(c->pass)) {
        return false;
    }
    // An early clean leaves the buffers allocated, wiped and of length
    // 0: a later derive without new values hashes them as empty.
    if (c->early_clean) {
        c->pass.wipe_keep();
    }
    // The secret is still needed here, so its wipe has to wait until after this step, just as the
    // password's follows its own hashing.
    if (!piece(c->salt) || !piece(c->secret)) {
        return false;
    }
    if (c->early_clean) {
        c->secret.wipe_keep();
    }
    if (!piece(c->ad) || !h.finish(seed.v)) {
        return false;
    }
    kvrl::Wiped<unsigned char[kBlockBytes]> staging;
    for (uint32_t l = 0; l < m.lanes; ++l) {
        for (uint32_t k = 0; k < 2; ++k) {
            // Only the last eight bytes of the seed change per block; H0 in front stays. Lane 2,
            // block 1 is seeded by H0, then 1, then 2, little-endian.
            kvrl::store_le32(seed.v + kPrehashBytes, k);
            kvrl::store_le32(seed.v + kPrehashBytes + 4, l);
            if (!argon2_hash_long(h, staging.v, kBlockBytes, seed.v, kSeedBytes)) {
                return false;
            }
            load_block(m.blocks[uint64_t{l} * m.lane_length + k], staging.v);
        }
    }
    return true;
}

int kdf_argon2_derive(void *vctx, unsigned char *out, size_t len, const KVRL_PARAM params[]) {
    auto *c = static_cast<Argon2 *>(vctx);
    // Parameters passed to the derive are stored in the context as if set beforehand, and they
    // stay for later derives.
    if (!kvrl_prov_is_running() || c == nullptr || kdf_argon2_set_ctx_params(c, params) == 0) {
        return 0;
    }
    // Whether this array set the output length itself.
    const bool size_given = params != nullptr && KVRL_PARAM_find_const(params, "size") != nullptr;
    if (c->blake2bmac == nullptr) {
        c->blake2bmac.reset(EVP_MAC_fetch(c->libctx, "blake2bmac", c->propq));
        if (c->blake2bmac == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_MISSING_MAC, "cannot fetch blake2bmac");
            return false;
        }
    }
    if (c->blake2b == nullptr) {
        c->blake2b.reset(EVP_MD_fetch(c->libctx, "blake2b512", c->propq));
        if (c->blake2b == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_MISSING_MESSAGE_DIGEST, "cannot fetch blake2b512");
            return false;
        }
    }
    if (!c->salt.present() || c->salt.size() == 0) {
        return KVRL_KDF_FAIL(PROV_R_MISSING_SALT);
    }
    // A buffer length that differs from the configured size is an error if this call named the
    // size itself. Otherwise the buffer wins and becomes the new outlen, which also changes H0.
    if (len != c->outlen) {
        if (size_given) {
            return KVRL_KDF_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        }
        if (!kvrl::kdf::fits_u32(len)) {
            return KVRL_KDF_FAIL(PROV_R_INVALID_OUTPUT_LENGTH);
        }
        if (kdf_argon2_ctx_set_out_length(c, static_cast<uint32_t>(len)) == 0) {
            return false;
        }
    }
    if (c->type < kArgon2d || c->type > kArgon2id) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_MODE, "invalid Argon2 type");
        return false;
    }
    if (c->threads > 1) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_THREAD_POOL_SIZE,
                        "requested %u threads, single-threaded mode supported only", c->threads);
        return false;
    }
    // Eight blocks per lane give segments of at least two blocks, which the two seeded blocks per
    // lane need. Lanes are capped at 0xFFFFFF, so the product fits 32 bits.
    if (c->memcost < kMinMemory * c->lanes || uint64_t{kMinMemory} * c->lanes > UINT32_MAX) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_MEMORY_SIZE,
                        "m_cost must be greater or equal than 8 times the number of lanes");
        return false;
    }
    Memory m{};
    m.lanes = c->lanes;
    // Rounds down to whole segments. With memcost 70 and 2 lanes a segment has 70 / 8 = 8 blocks,
    // a lane 32, and 64 blocks are used.
    m.segment_length = c->memcost / (kSyncPoints * c->lanes);
    m.lane_length = kSyncPoints * m.segment_length;
    m.memory_blocks = c->lanes * m.lane_length;
    m.passes = c->passes;
    m.version = c->version;
    m.type = c->type;
    // 4 GiB of blocks and more cannot be addressed on the target.
    const uint64_t bytes = uint64_t{m.memory_blocks} * kBlockBytes;
    // The largest accepted count is 4194303 blocks; 4194304 would be exactly 4 GiB. Checking
    // before the allocation keeps the cast to size_t from cutting the value.
    if (bytes > UINT32_MAX || bytes > SIZE_MAX) {
        return false;
    }
    kvrl::kdf::WipedBlock mem(static_cast<size_t>(bytes), c->type != kArgon2d);
    if (!mem) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_MEMORY_SIZE, "cannot allocate required memory");
        return false;
    }
    m.blocks = reinterpret_cast<Block *>(mem.get());
    kvrl::own::MdCtx mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        return false;
    }
    // h borrows from mctx and the context, both of which outlive it in this function.
    const Hasher h{c->blake2b.get(), mctx.get()};
    if (!first_blocks(c, h, m)) {
        return false;
    }
    // Every lane must finish a slice before any lane starts the next, because reference_index lets
    // a segment read the completed segments of other lanes. Swapping the two inner loops would
    // read blocks not yet filled.
    for (uint32_t r = 0; r < m.passes; ++r) {
        for (uint32_t s = 0; s < kSyncPoints; ++s) {
            for (uint32_t l = 0; l < m.lanes; ++l) {
                fill_segment(m, r, l, s);
            }
        }
    }
    kvrl::Wiped<Block> fin;
    // The result is the XOR of the last block of each lane. It starts with lane 0, so the loop
    // begins at lane 1.
    fin.v = m.blocks[m.lane_length - 1];
    for (uint32_t l = 1; l < m.lanes; ++l) {
        const Block &b = m.blocks[uint64_t{l} * m.lane_length + m.lane_length - 1];
        for (uint32_t k = 0; k < kBlockWords; ++k) {
            fin.v.v[k] ^= b.v[k];
        }
    }
    kvrl::Wiped<unsigned char[kBlockBytes]> bytes_out;
    store_block(bytes_out.v, fin.v);
    // len equals outlen by now, so the wipe on failure covers whatever part of the output was
    // already written.
    return argon2_hash_long(h, out, c->outlen, bytes_out.v, kBlockBytes) || (KOVREL_mem_wipe(out, len), false);
}

// "size" is answered, but the call as a whole reports -2 whether or
// not it was asked for; 0 only when the array or the answer fails.
int kdf_argon2_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    const auto unbounded = [](size_t &v) {
        v = kvrl::kdf::kUnbounded;
        return true;
    };
    return kvrl::kdf::get_size(params, unbounded) == 0 ? 0 : -2;
}

// The three types share one record; the new-context entry fixes the type.
void *argon2_new(void *provctx, int type) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // A failed allocation is reported and the null is passed on to the caller.
    auto *c = kvrl::create<Argon2>(static_cast<PROV_CTX *>(provctx), type);
    if (c == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_MALLOC_FAILURE);
    }
    return c;
}
void *kdf_argon2d_new(void *provctx) { return argon2_new(provctx, kArgon2d); }
void *kdf_argon2i_new(void *provctx) { return argon2_new(provctx, kArgon2i); }
void *kdf_argon2id_new(void *provctx) { return argon2_new(provctx, kArgon2id); }

using Fns = kvrl::kdf::Functions<Argon2>;

}  // namespace

// The three tables differ in their new-context entry alone; all other entries read the type from
// the context.
#define ARGON2_TABLE(name, newctx)                                                                      \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_KDF_NEWCTX, &newctx), (KVRL_FUNC_KDF_FREECTX, &Fns::freectx),  \
                        (KVRL_FUNC_KDF_RESET, &Fns::reset), (KVRL_FUNC_KDF_DERIVE, &kdf_argon2_derive), \
                        (KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS, &Fns::settable),                            \
                        (KVRL_FUNC_KDF_SET_CTX_PARAMS, &kdf_argon2_set_ctx_params),                     \
                        (KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS, &Fns::gettable),                            \
                        (KVRL_FUNC_KDF_GET_CTX_PARAMS, &kdf_argon2_get_ctx_params))
ARGON2_TABLE(kvrl_argon2d_functions, kdf_argon2d_new);
ARGON2_TABLE(kvrl_argon2i_functions, kdf_argon2i_new);
ARGON2_TABLE(kvrl_argon2id_functions, kdf_argon2id_new);
