// Shared by the RSA tests: keys from the published vectors (number fields,
// RSAPrivateKey, PKCS #8, SubjectPublicKeyInfo), digests by the names the
// vector sets use, and the one loader of the Wycheproof RSA files.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/mem.h"
#include "internal/rsa.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rsa_test {

using Bytes = std::vector<uint8_t>;
using Key = kvrl::Owned<RSA, RSA_release>;
using Bn = kvrl::Owned<BIGNUM, BN_free>;
using Json = kvrl_test::Json;

Bytes hex(const std::string &h);
std::string hex_of(const Bytes &b);
Bn bn(const std::string &hex_text);
Bytes bytes_of(const BIGNUM *b);

// A key from hex fields; empty strings are left out.
struct Parts {
    std::string n, e, d, p, q, dp, dq, qinv;
};
Key key_of(const Parts &parts);
// A Wycheproof "privateKey" or "publicKey" object (with otherPrimeInfos
// for multi-prime keys).
Key key_of(const Json &obj);
// RFC 8017 RSAPrivateKey / RSAPublicKey DER.
Key private_key_der(const Bytes &der);
Key public_key_der(const Bytes &der);
// The RSAPrivateKey inside a PKCS #8 PrivateKeyInfo, and the algorithm's
// object NID.
Bytes rsa_private_key_of_pkcs8(const Bytes &pkcs8, int *algorithm_nid = nullptr);
Bytes pkcs8_of(const Bytes &rsa_private_key);
// The RSAPublicKey inside a SubjectPublicKeyInfo, with the DER of the
// algorithm's parameters (empty when absent) and its NID.
Bytes rsa_public_key_of_spki(const Bytes &spki, Bytes *params = nullptr, int *algorithm_nid = nullptr);
Bytes spki_of(const Bytes &rsa_public_key);

// A digest fetched by a vector set's name ("SHA-256", "SHA-512/224",
// "SHA3-256", "SHA2-256" ...); null for none.
using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;
Md digest(const std::string &name);
Bytes digest_of(const EVP_MD *md, const Bytes &msg);

// Every case of a Wycheproof file: its group and the case.
void wycheproof(const std::string &file, const std::function<void(const Json &group, const Json &test)> &f);
// The private key of the first group of a Wycheproof file: fixed test keys
// ("rsa_pkcs1_2048_test.json" has a 2048-bit key with its CRT values,
// "rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json" a three-prime one).
Key wycheproof_key(const std::string &file);

// The key of a group, made once for all its cases.
class GroupKey {
  public:
    template <class Make>
    RSA *get(const Json &group, Make make) {
        if (&group != group_) {
            key_ = make();
            group_ = &group;
        }
        return key_.get();
    }

  private:
    const Json *group_ = nullptr;
    Key key_;
};

// "valid" / "invalid" / "acceptable"
inline bool valid(const Json &t) { return t["result"].str() == "valid"; }
inline bool acceptable(const Json &t) { return t["result"].str() == "acceptable"; }
std::string label(const std::string &file, const Json &t);

// Takes the errors off the queue, oldest first, as (library, reason).
std::vector<std::pair<int, int>> errors();
// The same as "reason in function" texts ("4/106 rsa_kvrl_public_encrypt").
std::vector<std::string> errors_in_functions();

class RsaTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    void TearDown() override { ERR_clear_all(); }
    // The oldest error is lib/reason; the queue is cleared.
    void expect_error(int lib, int reason);
    void expect_no_error();
};

}  // namespace rsa_test
