// The providers' policy checks: which key operations an RSA key type
// allows and whether they protect data, and the smallest key sizes
// (SP 800-131A: 112 bits of security to protect, 80 to process what was
// protected before).
#include "internal/prov_der.h"

#include <kovrel/bn.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/err.h"

namespace kvrl::prov_check {

bool rsa_op_protect(int rsa_type, int operation, int &protect) {
    bool pss_may = true;
    switch (operation) {
    case kOpSign:
    case kOpSignMessage:
        protect = 1;
        return true;
    case kOpVerify:
    case kOpVerifyMessage:
        protect = 0;
        return true;
    case kOpVerifyRecover:
    case kOpDecrypt:
    case kOpDecapsulate:
        protect = 0;
        pss_may = false;
        break;
    case kOpEncrypt:
    case kOpEncapsulate:
        protect = 1;
        pss_may = false;
        break;
    default:
        KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "invalid operation: %d", operation);
        return false;
    }
    if (!pss_may && (rsa_type & KVRL_RSA_FLAG_TYPE_MASK) == KVRL_RSA_FLAG_TYPE_PSS) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, "operation: %d", operation);
        return false;
    }
    return true;
}

bool rsa_size_ok(int modulus_bits, bool protect) { return modulus_bits >= (protect ? 2048 : 1024); }

bool ec_strength_ok(int order_bits, bool protect) { return order_bits / 2 >= (protect ? 112 : 80); }

bool dsa_sizes_ok(int p_bits, int q_bits, bool sign) {
    if (p_bits <= 0 || q_bits <= 0) {
        return false;
    }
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

bool dh_sizes_ok(int p_bits, int q_bits, bool named_group) {
    if (p_bits <= 0 || q_bits <= 0 || p_bits < 2048) {
        return false;
    }
    return named_group || (p_bits == 2048 && (q_bits == 224 || q_bits == 256));
}

}  // namespace kvrl::prov_check

int kvrl_sym_key_length_ok(size_t keylen) { return keylen >= 112 / 8 ? 1 : 0; }

int kvrl_dsa_key_ok(const DSA *dsa, int sign) {
    const BIGNUM *p = DSA_get0_prime(dsa), *q = DSA_get0_subgroup_order(dsa);
    if (p == nullptr || q == nullptr) {
        return 0;
    }
    return kvrl::prov_check::dsa_sizes_ok(BN_num_bits(p), BN_num_bits(q), sign != 0) ? 1 : 0;
}

int kvrl_dh_key_ok(const DH *dh) {
    const BIGNUM *p = DH_get0_prime(dh), *q = DH_get0_subgroup_order(dh);
    if (p == nullptr || q == nullptr) {
        return 0;
    }
    return kvrl::prov_check::dh_sizes_ok(BN_num_bits(p), BN_num_bits(q), DH_get_named_group_nid(dh) != 0) ? 1 : 0;
}
