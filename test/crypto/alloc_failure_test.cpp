// A failed allocation is reported once: the allocator raises "malloc
// failure" and the callers that see the null pass the failure up without
// raising again.  An opener of its own whose allocator refuses chosen
// requests, then the queue after a few operations that meet the refusal.
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/hpke.h>
#include <kovrel/params.h>
#include <kovrel/vossik.h>

#include "internal/ecdsa.h"
#include "internal/sm2.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Requests of this size are refused (0: none; SIZE_MAX: every one).
size_t g_refused_size = 0;
int g_refusals = 0;

bool refused(size_t n) {
    if (g_refused_size == SIZE_MAX || (g_refused_size != 0 && n == g_refused_size)) {
        ++g_refusals;
        return true;
    }
    return false;
}
void *refusing_alloc(size_t n, const char *, int) { return refused(n) ? nullptr : std::malloc(n); }
void *refusing_resize(void *p, size_t n, const char *, int) { return refused(n) ? nullptr : std::realloc(p, n); }
void refusing_release(void *p, const char *, int) { std::free(p); }

// While it lives, requests of one size (or all) are refused.
class Refusal {
  public:
    explicit Refusal(size_t n) {
        g_refusals = 0;
        g_refused_size = n;
    }
    ~Refusal() { g_refused_size = 0; }
    Refusal(const Refusal &) = delete;
    Refusal &operator=(const Refusal &) = delete;
};

// The queue's records, oldest first; empties it.
std::vector<uint32_t> drain() {
    std::vector<uint32_t> out;
    for (uint32_t e; (e = ERR_take_oldest_code()) != 0 && out.size() < 20;) {
        out.push_back(e);
    }
    return out;
}

const std::vector<uint32_t> kOneMallocFailure = {ERR_PACK(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE)};

struct KeyFree {
    void operator()(EC_KEY *k) const { EC_KEY_release(k); }
};
struct MdFree {
    void operator()(EVP_MD *m) const { EVP_MD_free(m); }
};

TEST(AllocationFailure, IsReportedOnceByTheAllocator) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        // The task is set up after the hooks: its set-up allocates.
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};
        // The task's queue exists before anything is refused.
        ERR_begin_record();
        ERR_record_location("t.c", 1, "t");
        ERR_record_reason(ERR_LIB_EC, 1, nullptr);
        ERR_clear_all();

        {
            // The record of a signature value.
            Refusal all(SIZE_MAX);
            EXPECT_EQ(nullptr, ECDSA_SIG_VALUE_create());
            EXPECT_GT(g_refusals, 0);
        }
        EXPECT_EQ(kOneMallocFailure, drain());

        // SM2's mask buffer, as long as the message: an unusual length, so
        // that nothing else of the operation asks for as much.
        constexpr size_t kMessage = 777;
        std::unique_ptr<EC_KEY, KeyFree> key(EC_KEY_for_curve_nid(1172));
        ASSERT_NE(nullptr, key);
        ASSERT_EQ(1, EC_KEY_generate_key(key.get()));
        std::unique_ptr<EVP_MD, MdFree> sm3(EVP_MD_fetch(nullptr, "SM3", nullptr));
        ASSERT_NE(nullptr, sm3);
        const std::vector<uint8_t> msg(kMessage, 0x5A);
        size_t max = 0;
        ASSERT_EQ(1, kvrl_sm2_ciphertext_size(key.get(), sm3.get(), msg.size(), &max));
        std::vector<uint8_t> ct(max);
        size_t ct_len = ct.size();
        ASSERT_EQ(1, kvrl_sm2_encrypt(key.get(), sm3.get(), msg.data(), msg.size(), ct.data(), &ct_len));
        ct.resize(ct_len);
        {
            Refusal mask(kMessage);
            std::vector<uint8_t> again(max);
            size_t again_len = again.size();
            EXPECT_EQ(0, kvrl_sm2_encrypt(key.get(), sm3.get(), msg.data(), msg.size(), again.data(), &again_len));
            EXPECT_EQ(1, g_refusals);
        }
        EXPECT_EQ(kOneMallocFailure, drain());
        {
            Refusal mask(kMessage);
            std::vector<uint8_t> pt(kMessage);
            size_t pt_len = pt.size();
            EXPECT_EQ(0, kvrl_sm2_decrypt(key.get(), sm3.get(), ct.data(), ct.size(), pt.data(), &pt_len));
            EXPECT_EQ(1, g_refusals);
        }
        EXPECT_EQ(kOneMallocFailure, drain());

        // scrypt's working memory, one block: B (128·r·p bytes), then X, T and
        // V (128·r·(N + 2) bytes).
        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
        ASSERT_NE(nullptr, kdf);
        EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
        EVP_KDF_free(kdf);
        ASSERT_NE(nullptr, kctx);
        unsigned char pass[] = "password", salt[] = "NaCl";
        uint64_t n = 16, r = 1, p = 1;
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("pass", pass, sizeof pass - 1),
                               KVRL_PARAM_make_octet_string("salt", salt, sizeof salt - 1),
                               KVRL_PARAM_make_uint64("n", &n),
                               KVRL_PARAM_make_uint64("r", &r),
                               KVRL_PARAM_make_uint64("p", &p),
                               KVRL_PARAM_make_end()};
        unsigned char out[64];
        ASSERT_EQ(1, EVP_KDF_derive(kctx, out, sizeof out, params));
        {
            Refusal memory(128 * r * p + 128 * r * (n + 2));
            EXPECT_EQ(0, EVP_KDF_derive(kctx, out, sizeof out, params));
            EXPECT_EQ(1, g_refusals);
        }
        EVP_KDF_CTX_free(kctx);
        EXPECT_EQ(kOneMallocFailure, drain());

        // The copy of an HPKE suite text that the parser splits: an
        // unusual length again (36 characters and the terminator).
        const char suite_text[] = "x25519,hkdf-sha256,chacha20-poly1305";
        KVRL_HPKE_SUITE_IDS suite{};
        {
            Refusal copy(sizeof suite_text);
            EXPECT_EQ(0, KVRL_HPKE_parse_suite(suite_text, &suite));
            EXPECT_EQ(1, g_refusals);
        }
        EXPECT_EQ(kOneMallocFailure, drain());
        EXPECT_EQ(0, suite.kem_id);
    });
}

}  // namespace
