// The providers' policy checks: which key operations an RSA key type
// allows and whether they protect data, and the smallest key sizes
// (SP 800-131A: 112 bits of security to protect, 80 to process what was
// protected before).
#include "internal/prov_der.h"

#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/evp.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/err.h"

#include <iterator>

namespace {

using namespace kvrl::prov_check;

// Answers policy questions about digests, RSA operations and key sizes from tables and bit counts,
// changing no key. The digest functions return a nid or 0, the others 1 or 0. The RSA operation
// check also yields a protect flag, the kind of value that the RSA and EC size checks take to
// choose their stricter limit. The DSA check is stricter for signing: 1024/160 bits passes for
// verifying only.
bool dsa_sizes_ok(int p_bits, int q_bits, bool sign) {
    if (!sign) {
        if (p_bits < 512 || q_bits < 160) {
            return false;
        }
        if (p_bits < 2048 || q_bits < 224) {
            return true;  // legacy sizes, to verify old signatures
        }
    }
    return (p_bits == 2048 && (q_bits == 224 || q_bits == 256)) || (p_bits == 3072 && q_bits == 256);
}

}  // namespace

int kvrl_digest_find_nid_in(const EVP_MD *md, const KVRL_DIGEST_ROW *table, size_t count) {
    if (md == nullptr) {
        return 0;
    }
    // The first matching row wins, and 0 is kept for no match, so a table row must not use nid 0.
    for (size_t i = 0; i < count; ++i) {
        if (EVP_MD_is_a(md, table[i].name) != 0) {
            return table[i].nid;
        }
    }
    return 0;
}

int kvrl_digest_get_approved_nid(const EVP_MD *md) {
    return kvrl_digest_find_nid_in(md, kApprovedDigests, std::size(kApprovedDigests));
}

int kvrl_digest_rsa_sign_get_md_nid(const EVP_MD *md) {
    const int nid = kvrl_digest_get_approved_nid(md);
    // The approved table has priority; the RSA signature table is searched only for digests it
    // lacks.
    return nid != 0 ? nid : kvrl_digest_find_nid_in(md, kRsaSignDigests, std::size(kRsaSignDigests));
}

// Sets *protect to 1 for signing, encrypting and encapsulating, and to 0 for the operations that
// process existing data. On failure *protect is not written.
int kvrl_rsa_key_op_get_protect(const RSA *rsa, int operation, int *protect) {
    bool pss_may = true;
    int p = 0;
    switch (operation) {
    case kOpSign:
    case kOpSignMessage:
        p = 1;
        break;
    case kOpVerify:
    case kOpVerifyMessage:
        break;
    case kOpVerifyRecover:
    case kOpDecrypt:
    case kOpDecapsulate:
        pss_may = false;
        break;
    case kOpEncrypt:
    case kOpEncapsulate:
        p = 1;
        pss_may = false;
        break;
    default:
        KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "invalid operation: %d", operation);
        return 0;
    }
    // RSASSA-PSS keys are for signatures only, so recovery, encryption and encapsulation, in both
    // directions, are refused for them.
    if (!pss_may && RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK) == KVRL_RSA_FLAG_TYPE_PSS) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, "operation: %d", operation);
        return 0;
    }
    *protect = p;
    return 1;
}

int kvrl_rsa_key_size_ok(const RSA *rsa, int protect) {
    const BIGNUM *n = RSA_get0_modulus(rsa);
    const int bits = n != nullptr ? BN_num_bits(n) : 0;
    // A missing modulus counts as 0 bits and fails. 2048 bits stand for 112 bits of security, 1024
    // for 80.
    return bits >= (protect != 0 ? 2048 : 1024) ? 1 : 0;
}

int kvrl_ec_curve_is_approved(const EC_GROUP *group) {
    const int nid = group != nullptr ? EC_GROUP_get_curve_nid(group) : 0;
    return nid != 0 && EC_curve_nid_to_nist_name(nid) != nullptr ? 1 : 0;
}

int kvrl_ec_strength_ok(const EC_GROUP *group, int protect) {
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    // A curve's strength is about half the bit length of its order: 256 bits give 128, and 224
    // just reach the 112 needed to protect.
    const int strength = order != nullptr ? BN_num_bits(order) / 2 : 0;
    return strength >= (protect != 0 ? 112 : 80) ? 1 : 0;
}

int kvrl_sym_key_length_ok(size_t keylen) { return keylen >= 112 / 8 ? 1 : 0; }

int kvrl_dsa_key_ok(const DSA *dsa, int sign) {
    const BIGNUM *p = DSA_get0_prime(dsa), *q = DSA_get0_subgroup_order(dsa);
    const int l = p != nullptr ? BN_num_bits(p) : 0, n = q != nullptr ? BN_num_bits(q) : 0;
    return dsa_sizes_ok(l, n, sign != 0) ? 1 : 0;
}

int kvrl_dh_key_ok(const DH *dh) {
    const BIGNUM *p = DH_get0_prime(dh), *q = DH_get0_subgroup_order(dh);
    if (p == nullptr || q == nullptr || BN_num_bits(p) < 2048) {
        return 0;
    }
    // Belonging to a named group settles the matter; only other parameters need the exact 2048-bit
    // p with a q of 224 or 256 bits.
    if (DH_get_named_group_nid(dh) != 0) {
        return 1;
    }
    const int n = BN_num_bits(q);
    return BN_num_bits(p) == 2048 && (n == 224 || n == 256) ? 1 : 0;
}
