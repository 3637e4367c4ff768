/*
 * Holds the state and callbacks behind the deterministic sources, plus small helpers that make,
 * print and check numbers. Constructing a Sources resets the file-level state and installs the two
 * callbacks; the library then calls back into them, and they advance the generator, count bytes
 * and record digest inputs for the static accessors to read. That state is shared by the whole
 * process, so a second Sources resets what the first has gathered, and destroying either removes
 * the callbacks. The fixture creates one for each test and drops it before the context.
 */
#include "test/crypto/bn/bn_helpers.h"

#include "test/support/json.h"

#include <fstream>
#include <sstream>

namespace bn_test {

namespace {

uint64_t g_state;
size_t g_public, g_private;
bool g_fail;
// Negative means draw from the stream; 0 to 255 is the byte handed out instead.
int g_constant = -1;
std::vector<std::vector<uint8_t>> g_digest_inputs;

uint64_t next() {
    // xorshift64*
    g_state ^= g_state >> 12;
    g_state ^= g_state << 25;
    g_state ^= g_state >> 27;
    return g_state * 0x2545F4914F6CDD1DULL;
}

int stand_in_rand(KVRL_LIB_CTX *, int priv, unsigned char *buf, size_t len, unsigned int) {
    // A refused draw returns before the counters move, so they count delivered bytes only.
    if (g_fail) {
        return 0;
    }
    (priv ? g_private : g_public) += len;
    for (size_t i = 0; i < len; ++i) {
        // Uses the top byte of one generator step per output byte. Constant mode takes no step, so
        // the stream later resumes where it stopped.
        buf[i] = g_constant >= 0 ? static_cast<unsigned char>(g_constant) : static_cast<unsigned char>(next() >> 56);
    }
    return 1;
}

int stand_in_digest(KVRL_LIB_CTX *, const unsigned char *const *parts, const size_t *lens, size_t count,
                    unsigned char out[64]) {
    std::vector<uint8_t> all;
    for (size_t i = 0; i < count; ++i) {
        all.insert(all.end(), parts[i], parts[i] + lens[i]);
    }
    // The parts are joined first, so {1},{2,3} and {1,2,3} are recorded alike.
    g_digest_inputs.push_back(all);
    uint64_t h[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (size_t i = 0; i < all.size(); ++i) {
        uint64_t &x = h[i % 8];
        x = (x ^ all[i]) * 0x100000001B3ULL;
        x ^= x >> 29;
    }
    // Mixes neighbouring lanes; without these rounds an input byte would change only the eight
    // output bytes of its own lane.
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 8; ++i) {
            h[i] = (h[i] ^ h[(i + 1) % 8]) * 0x9E3779B97F4A7C15ULL;
            h[i] ^= h[i] >> 31;
        }
    }
    for (int i = 0; i < 64; ++i) {
        out[i] = static_cast<unsigned char>(h[i / 8] >> (8 * (i % 8)));
    }
    return 1;
}

}  // namespace

Sources::Sources(uint64_t seed, bool with_digest) {
    // The added 1 gives seed 0 a nonzero state; the shift and xor steps can never leave zero.
    g_state = seed * 0x9E3779B97F4A7C15ULL + 1;
    g_public = g_private = 0;
    g_fail = false;
    g_constant = -1;
    g_digest_inputs.clear();
    kvrl_bn_set_sources(stand_in_rand, with_digest ? stand_in_digest : nullptr);
}

Sources::~Sources() { kvrl_bn_set_sources(nullptr, nullptr); }

size_t Sources::public_bytes() { return g_public; }
size_t Sources::private_bytes() { return g_private; }
const std::vector<std::vector<uint8_t>> &Sources::digest_inputs() { return g_digest_inputs; }
void Sources::fail_draws(bool fail) { g_fail = fail; }
void Sources::constant_bytes(int value) { g_constant = value; }

Bn hex(const std::string &s) {
    BIGNUM *b = BN_new();
    if (!s.empty() && s != "0") {
        BN_hex2bn(&b, s.c_str());
    }
    return Bn(b);
}

std::string hex_of(const BIGNUM *a) {
    char *p = BN_bn2hex(a);
    std::string s = p != nullptr ? p : "(null)";
    CRYPTO_mem_release(p, __FILE__, __LINE__);
    // BN_bn2hex keeps whole bytes: drop one leading zero digit.
    size_t at = (s[0] == '-') ? 1 : 0;
    // "0A" becomes "A" and "-0100" becomes "-100", while a lone "0" is kept by the size test.
    if (s.size() > at + 1 && s[at] == '0') {
        s.erase(at, 1);
    }
    return s;
}

Bn word(BN_ULONG w) {
    Bn b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

Bn new_bn() { return Bn(BN_new()); }

void expect_error(int lib, int reason) {
    uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), lib) << "code 0x" << std::hex << code;
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason & 0xFFF) << "code 0x" << std::hex << code;
    ERR_clear_all();
}

void expect_no_error() {
    EXPECT_EQ(ERR_peek_newest_code(), 0u);
    ERR_clear_all();
}

const std::vector<Case> &arith_cases() {
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        std::ifstream f(kvrl_test::vector_path("bn/arith.txt"));
        std::string line;
        int n = 0;
        while (std::getline(f, line)) {
            // Counts skipped lines too, so Case::line matches the position in the file.
            ++n;
            if (line.empty() || line[0] == '#') {
                continue;
            }
            std::istringstream ss(line);
            Case c;
            c.line = n;
            ss >> c.op;
            std::string tok;
            bool right = false;
            while (ss >> tok) {
                if (tok == "=") {
                    right = true;
                } else {
                    (right ? c.out : c.in).push_back(tok);
                }
            }
            out.push_back(c);
        }
        return out;
    }();
    return cases;
}

void BnTest::SetUp() {
    ctx_.reset(BN_CTX_new());
    ASSERT_NE(ctx_, nullptr);
    sources_ = std::make_unique<Sources>();
    ERR_clear_all();
}

void BnTest::TearDown() {
    // Already empty under BnLiveTest, where this reset does nothing.
    sources_.reset();
    ctx_.reset();
    ERR_clear_all();
}

}  // namespace bn_test
