// Every cipher of the default and legacy providers refuses to create,
// duplicate, initialise, process or finish while the providers are out of
// service, quietly (nothing on the error queue), and works again once they
// are back.
#include "test/providers/implementations/ciphers/cipher_support.h"

#include <kovrel/core.h>
#include <kovrel/err.h>

#include "internal/providers.h"
#include "test/support/opener.h"

#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::CipherCtx;
using kvrl_test::dispatch_fn;

// Takes the providers out of service for its lifetime.
class OutOfService {
  public:
    OutOfService() { kvrl::providers::set_running(false); }
    ~OutOfService() { kvrl::providers::set_running(true); }
    OutOfService(const OutOfService &) = delete;
    OutOfService &operator=(const OutOfService &) = delete;
};

struct Lengths {
    size_t key = 0, iv = 0;
};

Lengths lengths(const KVRL_DISPATCH *t) {
    Lengths l;
    KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("keylen", &l.key), KVRL_PARAM_make_size_t("ivlen", &l.iv),
                      KVRL_PARAM_make_end()};
    EXPECT_EQ(dispatch_fn<kvrl_test::GetParams>(t, KVRL_FUNC_CIPHER_GET_PARAMS)(p), 1);
    return l;
}

// A key whose halves differ (XTS refuses equal ones) and whose bytes have
// odd parity (the DES family's).
Bytes key_of(size_t n) {
    Bytes k(n);
    for (size_t i = 0; i < n; ++i) {
        k[i] = static_cast<unsigned char>(0x01 + 2 * i);
        k[i] = static_cast<unsigned char>(k[i] | (__builtin_parity(k[i]) ? 0 : 0x80));
    }
    return k;
}

class ProvidersOutOfService : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
};

TEST_F(ProvidersOutOfService, EveryCipherRefusesQuietly) {
    kvrl::providers::fill_exported_ciphers();
    int no_cache = 0;
    for (const KVRL_ALGORITHM *table : {kvrl::providers::default_query(nullptr, KVRL_OP_CIPHER, &no_cache),
                                        kvrl::providers::legacy_query(nullptr, KVRL_OP_CIPHER, &no_cache)}) {
        ASSERT_NE(table, nullptr);
        ASSERT_NE(table->algorithm_names, nullptr) << "an empty table";
        for (const KVRL_ALGORITHM *a = table; a->algorithm_names != nullptr; ++a) {
            const std::string what = a->algorithm_names;
            const KVRL_DISPATCH *t = a->implementation;
            const Lengths l = lengths(t);
            CipherCtx c(t);
            ASSERT_NE(c.get(), nullptr) << what;
            // The context's IV length (CCM's nonce is shorter than the
            // IV length the algorithm reports).
            const size_t ivlen = l.iv == 0 ? 0 : c.get_size("ivlen");
            const Bytes key = key_of(l.key), iv(ivlen, 0x24), msg(64, 0x5A);
            ASSERT_EQ(c.init(true, key, iv), 1) << what;
            ERR_clear_all();
            const auto has = [t](int id) { return kvrl::dispatch::find(t, id) != nullptr; };
            {
                OutOfService off;
                // Each refusal alone: nothing may be queued by any of them.
                const auto quiet = [&what](const char *call) {
                    EXPECT_EQ(ERR_peek_oldest_code(), 0u) << what << ": " << call << " queued an error";
                    ERR_clear_all();
                };
                EXPECT_EQ(dispatch_fn<kvrl_test::NewCtx>(t, KVRL_FUNC_CIPHER_NEWCTX)(nullptr), nullptr) << what;
                quiet("new");
                if (has(KVRL_FUNC_CIPHER_DUPCTX)) {
                    EXPECT_EQ(dispatch_fn<kvrl_test::DupCtx>(t, KVRL_FUNC_CIPHER_DUPCTX)(c.get()), nullptr) << what;
                    quiet("duplicate");
                }
                EXPECT_EQ(c.init(true, key, iv), 0) << what << " encrypt init";
                quiet("encrypt init");
                EXPECT_EQ(c.init(false, key, iv), 0) << what << " decrypt init";
                quiet("decrypt init");
                Bytes out(msg.size() + 64);
                size_t outl = 0;
                EXPECT_EQ(c.update(out.data(), &outl, out.size(), msg.data(), msg.size()), 0) << what << " update";
                quiet("update");
                EXPECT_EQ(c.final(out.data(), &outl, out.size()), 0) << what << " final";
                quiet("final");
                if (has(KVRL_FUNC_CIPHER_CIPHER)) {
                    EXPECT_EQ(c.cipher(out.data(), &outl, out.size(), msg.data(), msg.size()), 0) << what << " cipher";
                    quiet("cipher");
                }
            }
            // Back in service, the same context takes a message.
            ASSERT_EQ(c.init(true, key, iv), 1) << what;
            if (has(KVRL_FUNC_CIPHER_DUPCTX)) {
                CipherCtx d = c.dup();
                EXPECT_NE(d.get(), nullptr) << what;
            }
            ERR_clear_all();
        }
    }
}

}  // namespace
