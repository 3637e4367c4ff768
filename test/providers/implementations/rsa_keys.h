// Test support for the RSA provider tests: provider keys (through EVP, by
// name) of the records crypto/rsa reads from the published vectors.
#pragma once

#include "test/crypto/rsa/rsa_test_util.h"
#include "test/providers/pkey_harness.h"

namespace kvrl_test::rsa_keys {

// A provider key of the type from a record of crypto/rsa, with the
// private part when it has one; null on failure.
inline pkey::Key evp_of(const RSA *rsa, const char *type = "RSA") {
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    const bool priv = RSA_get0_private_exponent(rsa) != nullptr;
    if (bld == nullptr || !rsa_key_todata_decoder(rsa, bld.get(), nullptr, priv ? 1 : 0)) {
        return nullptr;
    }
    pkey::Params p(KVRL_PARAM_BLD_to_param(bld.get()));
    return p != nullptr
               ? pkey::from_params(type, priv ? KVRL_KEYMGMT_SELECT_KEYPAIR : KVRL_KEYMGMT_SELECT_PUBLIC_KEY, p.get())
               : nullptr;
}

// The 2048-bit test key of the Wycheproof PKCS#1 set.
inline pkey::Key key2048() {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    return rsa != nullptr ? evp_of(rsa.get()) : nullptr;
}

}  // namespace kvrl_test::rsa_keys
