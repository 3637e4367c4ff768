// The parameter-array decoders of the RSA and RSA-PSS legacy imports: the
// keys each knows, each recording where its entry stands in the caller's
// array, for kvrl::params::decode.  A known key that stands twice refuses
// the import with "repeated parameter", raised under this file.
#pragma once

#include "internal/param_decode.h"
#include "internal/rsa.h"

namespace kvrl::rsa {

// The source a refused repeat in these tables' arrays is raised under.
inline constexpr const char *kParamsSource = __FILE__;

// The entries of a key management's export that an import knows, found
// in one pass over the array (a known key named twice refuses the import
// before anything is read).
struct RsaImportParsed {
    kvrl_rsa_located key{};
    kvrl_rsa_pss_located pss{};
};
using ImportField = kvrl::params::Field<RsaImportParsed>;

template <KVRL_PARAM *kvrl_rsa_located::*Member>
bool at_key(const KVRL_PARAM &p, RsaImportParsed &r) {
    r.key.*Member = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool at_factor(const KVRL_PARAM &p, RsaImportParsed &r) {
    r.key.factors[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool at_exponent(const KVRL_PARAM &p, RsaImportParsed &r) {
    r.key.exponents[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool at_coefficient(const KVRL_PARAM &p, RsaImportParsed &r) {
    r.key.coefficients[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <KVRL_PARAM *kvrl_rsa_pss_located::*Member>
bool at_pss(const KVRL_PARAM &p, RsaImportParsed &r) {
    r.pss.*Member = const_cast<KVRL_PARAM *>(&p);
    return true;
}

#define KVRL_RSA_IMPORT_KEY_FIELDS                                                                                 \
    {"n", at_key<&kvrl_rsa_located::n>}, {"e", at_key<&kvrl_rsa_located::e>}, {"d", at_key<&kvrl_rsa_located::d>}, \
        {"rsa-factor1", at_factor<0>}, {"rsa-factor2", at_factor<1>}, {"rsa-factor3", at_factor<2>},               \
        {"rsa-factor4", at_factor<3>}, {"rsa-factor5", at_factor<4>}, {"rsa-factor6", at_factor<5>},               \
        {"rsa-factor7", at_factor<6>}, {"rsa-factor8", at_factor<7>}, {"rsa-factor9", at_factor<8>},               \
        {"rsa-factor10", at_factor<9>}, {"rsa-exponent1", at_exponent<0>}, {"rsa-exponent2", at_exponent<1>},      \
        {"rsa-exponent3", at_exponent<2>}, {"rsa-exponent4", at_exponent<3>}, {"rsa-exponent5", at_exponent<4>},   \
        {"rsa-exponent6", at_exponent<5>}, {"rsa-exponent7", at_exponent<6>}, {"rsa-exponent8", at_exponent<7>},   \
        {"rsa-exponent9", at_exponent<8>}, {"rsa-exponent10", at_exponent<9>},                                     \
        {"rsa-coefficient1", at_coefficient<0>}, {"rsa-coefficient2", at_coefficient<1>},                          \
        {"rsa-coefficient3", at_coefficient<2>}, {"rsa-coefficient4", at_coefficient<3>},                          \
        {"rsa-coefficient5", at_coefficient<4>}, {"rsa-coefficient6", at_coefficient<5>},                          \
        {"rsa-coefficient7", at_coefficient<6>}, {"rsa-coefficient8", at_coefficient<7>},                          \
        {"rsa-coefficient9", at_coefficient<8>}, {"rsa-derive-from-pq", at_key<&kvrl_rsa_located::derive_from_pq>},

inline constexpr ImportField kRsaImportFields[] = {KVRL_RSA_IMPORT_KEY_FIELDS};
// The RSA-PSS import also knows the restrictions.
inline constexpr ImportField kRsaPssImportFields[] = {
    KVRL_RSA_IMPORT_KEY_FIELDS{"digest", at_pss<&kvrl_rsa_pss_located::digest>},
    {"mgf", at_pss<&kvrl_rsa_pss_located::mgf>},
    {"mgf1-digest", at_pss<&kvrl_rsa_pss_located::mgf1_digest>},
    {"properties", at_pss<&kvrl_rsa_pss_located::properties>},
    {"saltlen", at_pss<&kvrl_rsa_pss_located::saltlen>},
};
#undef KVRL_RSA_IMPORT_KEY_FIELDS

}  // namespace kvrl::rsa
