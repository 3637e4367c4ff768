// Test support: every AES implementation present in this build, so that
// the same vectors run over each and the results can be compared.
#pragma once

#include "internal/aes.h"
#include "internal/cpu.h"

#include <kovrel/crypto.h>

#include <gtest/gtest.h>

#include "test/support/opener.h"

#include <ostream>
#include <string>
#include <vector>

namespace kvrl_test {

struct AesImpl {
    const char *name;
    int (*set_encrypt_key)(const unsigned char *, int, AES_KEY *);
    int (*set_decrypt_key)(const unsigned char *, int, AES_KEY *);
    block128_f encrypt;
    block128_f decrypt;
    cbc128_f cbc;
    bool needs_altivec;
};

inline void PrintTo(const AesImpl &impl, std::ostream *os) { *os << impl.name; }

inline const std::vector<AesImpl> &aes_impls() {
    static const std::vector<AesImpl> impls = {
        {"table", kvrl_aes_set_encrypt_key, kvrl_aes_set_decrypt_key, kvrl_aes_encrypt, kvrl_aes_decrypt,
         kvrl_aes_cbc_encrypt, false},
        {"vpaes_portable", kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key, kvrl_vpaes_encrypt_portable,
         kvrl_vpaes_decrypt_portable, kvrl_vpaes_cbc_encrypt_portable, false},
        {"vpaes_altivec", kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key, kvrl_vpaes_encrypt_altivec,
         kvrl_vpaes_decrypt_altivec, kvrl_vpaes_cbc_encrypt_altivec, true},
        {"vpaes_dispatch", kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key, kvrl_vpaes_encrypt,
         kvrl_vpaes_decrypt, kvrl_vpaes_cbc_encrypt, false},
    };
    return impls;
}

// True when the implementation can run here (call inside an opener).
inline bool aes_impl_present(const AesImpl &impl) {
    return !impl.needs_altivec || (kvrl_vpaes_altivec_available() != 0 && (kvrl_cpu_caps() & KOVREL_PPC_ALTIVEC) != 0);
}

// An opener whose start-up has run, so that the capability word is set.
class InitedOpenerTest : public OpenerTest {
  protected:
    void SetUp() override { ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)); }
};

inline std::string aes_impl_name(const ::testing::TestParamInfo<AesImpl> &info) { return info.param.name; }

}  // namespace kvrl_test

#define KVRL_SKIP_ABSENT_AES(impl)                                                \
    do {                                                                          \
        if (!kvrl_test::aes_impl_present(impl)) {                                 \
            GTEST_SKIP() << (impl).name << " is not available on this processor"; \
        }                                                                         \
    } while (0)
