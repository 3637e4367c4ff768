// The algorithm tables of the built-in providers: what each offers, per
// operation, as data.  A row names an implementation by its names (the
// first is the main one), its property definition, its dispatch table and
// a description.  Rows join a table when the library builds their
// implementation; every name of a row joins the name map when its
// provider's methods are constructed, and the test
// EveryNameRegisteredAtStartUpFitsUnderTheCeiling counts them all.
//
// Notes for the rows to come:
// - default, ciphers: the exported table is the full list filtered by
//   each row's availability test (KVRL_CAPABLE_ALGORITHM); the
//   AES-CBC-HMAC-SHA rows carry a test that answers 0.
#include "internal/providers.h"

#include "internal/handout.h"
#include "internal/opener_data.h"
#include "internal/prov_common.h"
#include "internal/prov_digests.h"
#include "cipher_tables.h"
#include "decoder_tables.h"
#include "encoder_tables.h"
#include "kdf_tables.h"
#include "mac_tables.h"
#include "pkey_tables.h"
#include "rand_tables.h"
#include "skeymgmt_tables.h"
#include "store_tables.h"
#include "text_blob_encoders.h"

#include <kovrel/crypto.h>

#include <array>

namespace {

// Serves the built-in providers' algorithm lists as constant rows, each holding colon-separated
// names, a property definition, a dispatch table and an optional description. A query function per
// provider maps an operation number to the first row of one table; no length goes with it, so this
// row of four null pointers closes each table. The default provider's ciphers take a detour: their
// rows carry availability tests, and a filtered copy is built once per opener in g_exported, which
// default_prov_exported_ciphers must do before a cipher query can return it. Separately, kTables
// describes the tables as spans without their end rows, for algorithm_tables.
constexpr KVRL_ALGORITHM kEnd = {nullptr, nullptr, nullptr, nullptr};

// The default provider ("provider=default").
// clang-format off
constexpr KVRL_ALGORITHM kDefaultDigests[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26",                        "provider=default", kvrl_sha1_functions, nullptr},
    {"SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4",             "provider=default", kvrl_sha224_functions, nullptr},
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1",             "provider=default", kvrl_sha256_functions, nullptr},
    {"SHA2-256/192:SHA-256/192:SHA256-192",                        "provider=default", kvrl_sha256_192_functions, nullptr},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2",             "provider=default", kvrl_sha384_functions, nullptr},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3",             "provider=default", kvrl_sha512_functions, nullptr},
    {"SHA2-512/224:SHA-512/224:SHA512-224:2.16.840.1.101.3.4.2.5", "provider=default", kvrl_sha512_224_functions, nullptr},
    {"SHA2-512/256:SHA-512/256:SHA512-256:2.16.840.1.101.3.4.2.6", "provider=default", kvrl_sha512_256_functions, nullptr},
    {"SHA3-224:2.16.840.1.101.3.4.2.7",                            "provider=default", kvrl_sha3_224_functions, nullptr},
    {"SHA3-256:2.16.840.1.101.3.4.2.8",                            "provider=default", kvrl_sha3_256_functions, nullptr},
    {"SHA3-384:2.16.840.1.101.3.4.2.9",                            "provider=default", kvrl_sha3_384_functions, nullptr},
    {"SHA3-512:2.16.840.1.101.3.4.2.10",                           "provider=default", kvrl_sha3_512_functions, nullptr},
    {"KECCAK-224",                                                 "provider=default", kvrl_keccak_224_functions, nullptr},
    {"KECCAK-256",                                                 "provider=default", kvrl_keccak_256_functions, nullptr},
    {"KECCAK-384",                                                 "provider=default", kvrl_keccak_384_functions, nullptr},
    {"KECCAK-512",                                                 "provider=default", kvrl_keccak_512_functions, nullptr},
    {"CSHAKE-KECCAK-128:KECCAK-KMAC-128:KECCAK-KMAC128",           "provider=default", kvrl_keccak_kmac_128_functions, nullptr},
    {"CSHAKE-KECCAK-256:KECCAK-KMAC-256:KECCAK-KMAC256",           "provider=default", kvrl_keccak_kmac_256_functions, nullptr},
    {"SHAKE-128:SHAKE128:2.16.840.1.101.3.4.2.11",                 "provider=default", kvrl_shake_128_functions, nullptr},
    {"SHAKE-256:SHAKE256:2.16.840.1.101.3.4.2.12",                 "provider=default", kvrl_shake_256_functions, nullptr},
    {"CSHAKE-128:CSHAKE128",                                       "provider=default", kvrl_cshake_128_functions, nullptr},
    {"CSHAKE-256:CSHAKE256",                                       "provider=default", kvrl_cshake_256_functions, nullptr},
    {"BLAKE2S-256:BLAKE2s256:1.3.6.1.4.1.1722.12.2.2.8",           "provider=default", kvrl_blake2s256_functions, nullptr},
    {"BLAKE2B-512:BLAKE2b512:1.3.6.1.4.1.1722.12.2.1.16",          "provider=default", kvrl_blake2b512_functions, nullptr},
    {"SM3:1.2.156.10197.1.401",                                    "provider=default", kvrl_sm3_functions, nullptr},
    {"MD5:SSL3-MD5:1.2.840.113549.2.5",                            "provider=default", kvrl_md5_functions, nullptr},
    {"MD5-SHA1",                                                   "provider=default", kvrl_md5_sha1_functions, nullptr},
    {"RIPEMD-160:RIPEMD160:RIPEMD:RMD160:1.3.36.3.2.1",            "provider=default", kvrl_ripemd160_functions, nullptr},
    {"NULL",                                                       "provider=default", kvrl_nullmd_functions, nullptr},
    {"ML-DSA-MU",                                                  "provider=default", kvrl_ml_dsa_mu_functions, nullptr},
    kEnd,
};
// clang-format on
// The ciphers.  The stitched AES-CBC-HMAC ciphers have no implementation:
// their rows answer 0 to the availability test, so the provider never
// offers them (their names are in the table, but fetching one finds
// nothing), and their dispatch table is empty.
int cipher_capable_aes_cbc_hmac() { return 0; }
// Holds nothing but its terminating entry, so a walk over it stops at once and finds no function.
// The 13 AES-CBC-HMAC rows of kDefaultCiphers point here, which gives them a valid dispatch
// pointer instead of a null one. That matters because those rows remain visible through
// kAllDefaultCiphers and algorithm_tables even though the availability test keeps them out of the
// offered list. A row that gains an implementation needs both its own dispatch table and a
// different test; changing one alone is not enough.
const KVRL_DISPATCH kNoCipherFunctions[] = {{0, nullptr}};
// The zero-length array agrees with the table above, which has no entry ahead of its terminator.
// If functions are ever added to kNoCipherFunctions, this list has to be looked at together with
// it, as the two describe the same table.
KVRL_DISPATCH_HANDOUT(kNoCipherFunctions, std::array<kvrl::handout::RowEntries, 0>{});

// clang-format off
constexpr KVRL_CAPABLE_ALGORITHM kDefaultCiphers[] = {
    {{"NULL", "provider=default", kvrl_null_functions, nullptr}, nullptr},
    {{"AES-256-ECB:2.16.840.1.101.3.4.1.41", "provider=default", kvrl_aes256ecb_functions, nullptr}, nullptr},
    {{"AES-192-ECB:2.16.840.1.101.3.4.1.21", "provider=default", kvrl_aes192ecb_functions, nullptr}, nullptr},
    {{"AES-128-ECB:2.16.840.1.101.3.4.1.1", "provider=default", kvrl_aes128ecb_functions, nullptr}, nullptr},
    {{"AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42", "provider=default", kvrl_aes256cbc_functions, nullptr}, nullptr},
    {{"AES-192-CBC:AES192:2.16.840.1.101.3.4.1.22", "provider=default", kvrl_aes192cbc_functions, nullptr}, nullptr},
    {{"AES-128-CBC:AES128:2.16.840.1.101.3.4.1.2", "provider=default", kvrl_aes128cbc_functions, nullptr}, nullptr},
    {{"AES-128-CBC-CTS", "provider=default", kvrl_aes128cbc_cts_functions, nullptr}, nullptr},
    {{"AES-192-CBC-CTS", "provider=default", kvrl_aes192cbc_cts_functions, nullptr}, nullptr},
    {{"AES-256-CBC-CTS", "provider=default", kvrl_aes256cbc_cts_functions, nullptr}, nullptr},
    {{"AES-256-OFB:2.16.840.1.101.3.4.1.43", "provider=default", kvrl_aes256ofb_functions, nullptr}, nullptr},
    {{"AES-192-OFB:2.16.840.1.101.3.4.1.23", "provider=default", kvrl_aes192ofb_functions, nullptr}, nullptr},
    {{"AES-128-OFB:2.16.840.1.101.3.4.1.3", "provider=default", kvrl_aes128ofb_functions, nullptr}, nullptr},
    {{"AES-256-CFB:2.16.840.1.101.3.4.1.44", "provider=default", kvrl_aes256cfb_functions, nullptr}, nullptr},
    {{"AES-192-CFB:2.16.840.1.101.3.4.1.24", "provider=default", kvrl_aes192cfb_functions, nullptr}, nullptr},
    {{"AES-128-CFB:2.16.840.1.101.3.4.1.4", "provider=default", kvrl_aes128cfb_functions, nullptr}, nullptr},
    {{"AES-256-CFB1", "provider=default", kvrl_aes256cfb1_functions, nullptr}, nullptr},
    {{"AES-192-CFB1", "provider=default", kvrl_aes192cfb1_functions, nullptr}, nullptr},
    {{"AES-128-CFB1", "provider=default", kvrl_aes128cfb1_functions, nullptr}, nullptr},
    {{"AES-256-CFB8", "provider=default", kvrl_aes256cfb8_functions, nullptr}, nullptr},
    {{"AES-192-CFB8", "provider=default", kvrl_aes192cfb8_functions, nullptr}, nullptr},
    {{"AES-128-CFB8", "provider=default", kvrl_aes128cfb8_functions, nullptr}, nullptr},
    {{"AES-256-CTR", "provider=default", kvrl_aes256ctr_functions, nullptr}, nullptr},
    {{"AES-192-CTR", "provider=default", kvrl_aes192ctr_functions, nullptr}, nullptr},
    {{"AES-128-CTR", "provider=default", kvrl_aes128ctr_functions, nullptr}, nullptr},
    {{"AES-256-XTS:1.3.111.2.1619.0.1.2", "provider=default", kvrl_aes256xts_functions, nullptr}, nullptr},
    {{"AES-128-XTS:1.3.111.2.1619.0.1.1", "provider=default", kvrl_aes128xts_functions, nullptr}, nullptr},
    {{"AES-256-OCB", "provider=default", kvrl_aes256ocb_functions, nullptr}, nullptr},
    {{"AES-192-OCB", "provider=default", kvrl_aes192ocb_functions, nullptr}, nullptr},
    {{"AES-128-OCB", "provider=default", kvrl_aes128ocb_functions, nullptr}, nullptr},
    {{"AES-128-SIV", "provider=default", kvrl_aes128siv_functions, nullptr}, nullptr},
    {{"AES-192-SIV", "provider=default", kvrl_aes192siv_functions, nullptr}, nullptr},
    {{"AES-256-SIV", "provider=default", kvrl_aes256siv_functions, nullptr}, nullptr},
    {{"AES-128-GCM-SIV", "provider=default", kvrl_aes128gcm_siv_functions, nullptr}, nullptr},
    {{"AES-192-GCM-SIV", "provider=default", kvrl_aes192gcm_siv_functions, nullptr}, nullptr},
    {{"AES-256-GCM-SIV", "provider=default", kvrl_aes256gcm_siv_functions, nullptr}, nullptr},
    {{"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=default", kvrl_aes256gcm_functions, nullptr}, nullptr},
    {{"AES-192-GCM:id-aes192-GCM:2.16.840.1.101.3.4.1.26", "provider=default", kvrl_aes192gcm_functions, nullptr}, nullptr},
    {{"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=default", kvrl_aes128gcm_functions, nullptr}, nullptr},
    {{"AES-256-CCM:id-aes256-CCM:2.16.840.1.101.3.4.1.47", "provider=default", kvrl_aes256ccm_functions, nullptr}, nullptr},
    {{"AES-192-CCM:id-aes192-CCM:2.16.840.1.101.3.4.1.27", "provider=default", kvrl_aes192ccm_functions, nullptr}, nullptr},
    {{"AES-128-CCM:id-aes128-CCM:2.16.840.1.101.3.4.1.7", "provider=default", kvrl_aes128ccm_functions, nullptr}, nullptr},
    {{"AES-256-WRAP:id-aes256-wrap:AES256-WRAP:2.16.840.1.101.3.4.1.45", "provider=default", kvrl_aes256wrap_functions, nullptr}, nullptr},
    {{"AES-192-WRAP:id-aes192-wrap:AES192-WRAP:2.16.840.1.101.3.4.1.25", "provider=default", kvrl_aes192wrap_functions, nullptr}, nullptr},
    {{"AES-128-WRAP:id-aes128-wrap:AES128-WRAP:2.16.840.1.101.3.4.1.5", "provider=default", kvrl_aes128wrap_functions, nullptr}, nullptr},
    {{"AES-256-WRAP-PAD:id-aes256-wrap-pad:AES256-WRAP-PAD:2.16.840.1.101.3.4.1.48", "provider=default", kvrl_aes256wrappad_functions, nullptr}, nullptr},
    {{"AES-192-WRAP-PAD:id-aes192-wrap-pad:AES192-WRAP-PAD:2.16.840.1.101.3.4.1.28", "provider=default", kvrl_aes192wrappad_functions, nullptr}, nullptr},
    {{"AES-128-WRAP-PAD:id-aes128-wrap-pad:AES128-WRAP-PAD:2.16.840.1.101.3.4.1.8", "provider=default", kvrl_aes128wrappad_functions, nullptr}, nullptr},
    {{"AES-256-WRAP-INV:AES256-WRAP-INV", "provider=default", kvrl_aes256wrapinv_functions, nullptr}, nullptr},
    {{"AES-192-WRAP-INV:AES192-WRAP-INV", "provider=default", kvrl_aes192wrapinv_functions, nullptr}, nullptr},
    {{"AES-128-WRAP-INV:AES128-WRAP-INV", "provider=default", kvrl_aes128wrapinv_functions, nullptr}, nullptr},
    {{"AES-256-WRAP-PAD-INV:AES256-WRAP-PAD-INV", "provider=default", kvrl_aes256wrappadinv_functions, nullptr}, nullptr},
    {{"AES-192-WRAP-PAD-INV:AES192-WRAP-PAD-INV", "provider=default", kvrl_aes192wrappadinv_functions, nullptr}, nullptr},
    {{"AES-128-WRAP-PAD-INV:AES128-WRAP-PAD-INV", "provider=default", kvrl_aes128wrappadinv_functions, nullptr}, nullptr},
    {{"AES-128-CBC-HMAC-SHA1", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-256-CBC-HMAC-SHA1", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-128-CBC-HMAC-SHA256", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-256-CBC-HMAC-SHA256", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-128-CBC-HMAC-SHA1-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-192-CBC-HMAC-SHA1-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-256-CBC-HMAC-SHA1-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-128-CBC-HMAC-SHA256-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-192-CBC-HMAC-SHA256-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-256-CBC-HMAC-SHA256-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-128-CBC-HMAC-SHA512-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-192-CBC-HMAC-SHA512-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"AES-256-CBC-HMAC-SHA512-ETM", "provider=default", kNoCipherFunctions, nullptr}, cipher_capable_aes_cbc_hmac},
    {{"ARIA-256-GCM:1.2.410.200046.1.1.36", "provider=default", kvrl_aria256gcm_functions, nullptr}, nullptr},
    {{"ARIA-192-GCM:1.2.410.200046.1.1.35", "provider=default", kvrl_aria192gcm_functions, nullptr}, nullptr},
    {{"ARIA-128-GCM:1.2.410.200046.1.1.34", "provider=default", kvrl_aria128gcm_functions, nullptr}, nullptr},
    {{"ARIA-256-CCM:1.2.410.200046.1.1.39", "provider=default", kvrl_aria256ccm_functions, nullptr}, nullptr},
    {{"ARIA-192-CCM:1.2.410.200046.1.1.38", "provider=default", kvrl_aria192ccm_functions, nullptr}, nullptr},
    {{"ARIA-128-CCM:1.2.410.200046.1.1.37", "provider=default", kvrl_aria128ccm_functions, nullptr}, nullptr},
    {{"ARIA-256-ECB:1.2.410.200046.1.1.11", "provider=default", kvrl_aria256ecb_functions, nullptr}, nullptr},
    {{"ARIA-192-ECB:1.2.410.200046.1.1.6", "provider=default", kvrl_aria192ecb_functions, nullptr}, nullptr},
    {{"ARIA-128-ECB:1.2.410.200046.1.1.1", "provider=default", kvrl_aria128ecb_functions, nullptr}, nullptr},
    {{"ARIA-256-CBC:ARIA256:1.2.410.200046.1.1.12", "provider=default", kvrl_aria256cbc_functions, nullptr}, nullptr},
    {{"ARIA-192-CBC:ARIA192:1.2.410.200046.1.1.7", "provider=default", kvrl_aria192cbc_functions, nullptr}, nullptr},
    {{"ARIA-128-CBC:ARIA128:1.2.410.200046.1.1.2", "provider=default", kvrl_aria128cbc_functions, nullptr}, nullptr},
    {{"ARIA-256-OFB:1.2.410.200046.1.1.14", "provider=default", kvrl_aria256ofb_functions, nullptr}, nullptr},
    {{"ARIA-192-OFB:1.2.410.200046.1.1.9", "provider=default", kvrl_aria192ofb_functions, nullptr}, nullptr},
    {{"ARIA-128-OFB:1.2.410.200046.1.1.4", "provider=default", kvrl_aria128ofb_functions, nullptr}, nullptr},
    {{"ARIA-256-CFB:1.2.410.200046.1.1.13", "provider=default", kvrl_aria256cfb_functions, nullptr}, nullptr},
    {{"ARIA-192-CFB:1.2.410.200046.1.1.8", "provider=default", kvrl_aria192cfb_functions, nullptr}, nullptr},
    {{"ARIA-128-CFB:1.2.410.200046.1.1.3", "provider=default", kvrl_aria128cfb_functions, nullptr}, nullptr},
    {{"ARIA-256-CFB1", "provider=default", kvrl_aria256cfb1_functions, nullptr}, nullptr},
    {{"ARIA-192-CFB1", "provider=default", kvrl_aria192cfb1_functions, nullptr}, nullptr},
    {{"ARIA-128-CFB1", "provider=default", kvrl_aria128cfb1_functions, nullptr}, nullptr},
    {{"ARIA-256-CFB8", "provider=default", kvrl_aria256cfb8_functions, nullptr}, nullptr},
    {{"ARIA-192-CFB8", "provider=default", kvrl_aria192cfb8_functions, nullptr}, nullptr},
    {{"ARIA-128-CFB8", "provider=default", kvrl_aria128cfb8_functions, nullptr}, nullptr},
    {{"ARIA-256-CTR:1.2.410.200046.1.1.15", "provider=default", kvrl_aria256ctr_functions, nullptr}, nullptr},
    {{"ARIA-192-CTR:1.2.410.200046.1.1.10", "provider=default", kvrl_aria192ctr_functions, nullptr}, nullptr},
    {{"ARIA-128-CTR:1.2.410.200046.1.1.5", "provider=default", kvrl_aria128ctr_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-ECB:0.3.4401.5.3.1.9.41", "provider=default", kvrl_camellia256ecb_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-ECB:0.3.4401.5.3.1.9.21", "provider=default", kvrl_camellia192ecb_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-ECB:0.3.4401.5.3.1.9.1", "provider=default", kvrl_camellia128ecb_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CBC:CAMELLIA256:1.2.392.200011.61.1.1.1.4", "provider=default", kvrl_camellia256cbc_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CBC:CAMELLIA192:1.2.392.200011.61.1.1.1.3", "provider=default", kvrl_camellia192cbc_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CBC:CAMELLIA128:1.2.392.200011.61.1.1.1.2", "provider=default", kvrl_camellia128cbc_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CBC-CTS", "provider=default", kvrl_camellia128cbc_cts_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CBC-CTS", "provider=default", kvrl_camellia192cbc_cts_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CBC-CTS", "provider=default", kvrl_camellia256cbc_cts_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-OFB:0.3.4401.5.3.1.9.43", "provider=default", kvrl_camellia256ofb_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-OFB:0.3.4401.5.3.1.9.23", "provider=default", kvrl_camellia192ofb_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-OFB:0.3.4401.5.3.1.9.3", "provider=default", kvrl_camellia128ofb_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CFB:0.3.4401.5.3.1.9.44", "provider=default", kvrl_camellia256cfb_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CFB:0.3.4401.5.3.1.9.24", "provider=default", kvrl_camellia192cfb_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CFB:0.3.4401.5.3.1.9.4", "provider=default", kvrl_camellia128cfb_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CFB1", "provider=default", kvrl_camellia256cfb1_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CFB1", "provider=default", kvrl_camellia192cfb1_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CFB1", "provider=default", kvrl_camellia128cfb1_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CFB8", "provider=default", kvrl_camellia256cfb8_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CFB8", "provider=default", kvrl_camellia192cfb8_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CFB8", "provider=default", kvrl_camellia128cfb8_functions, nullptr}, nullptr},
    {{"CAMELLIA-256-CTR:0.3.4401.5.3.1.9.49", "provider=default", kvrl_camellia256ctr_functions, nullptr}, nullptr},
    {{"CAMELLIA-192-CTR:0.3.4401.5.3.1.9.29", "provider=default", kvrl_camellia192ctr_functions, nullptr}, nullptr},
    {{"CAMELLIA-128-CTR:0.3.4401.5.3.1.9.9", "provider=default", kvrl_camellia128ctr_functions, nullptr}, nullptr},
    {{"DES-EDE3-ECB:DES-EDE3", "provider=default", kvrl_tdes_ede3_ecb_functions, nullptr}, nullptr},
    {{"DES-EDE3-CBC:DES3:1.2.840.113549.3.7", "provider=default", kvrl_tdes_ede3_cbc_functions, nullptr}, nullptr},
    {{"DES-EDE3-OFB", "provider=default", kvrl_tdes_ede3_ofb_functions, nullptr}, nullptr},
    {{"DES-EDE3-CFB", "provider=default", kvrl_tdes_ede3_cfb_functions, nullptr}, nullptr},
    {{"DES-EDE3-CFB8", "provider=default", kvrl_tdes_ede3_cfb8_functions, nullptr}, nullptr},
    {{"DES-EDE3-CFB1", "provider=default", kvrl_tdes_ede3_cfb1_functions, nullptr}, nullptr},
    {{"DES3-WRAP:id-smime-alg-CMS3DESwrap:1.2.840.113549.1.9.16.3.6", "provider=default", kvrl_tdes_wrap_cbc_functions, nullptr}, nullptr},
    {{"DES-EDE-ECB:DES-EDE:1.3.14.3.2.17", "provider=default", kvrl_tdes_ede2_ecb_functions, nullptr}, nullptr},
    {{"DES-EDE-CBC", "provider=default", kvrl_tdes_ede2_cbc_functions, nullptr}, nullptr},
    {{"DES-EDE-OFB", "provider=default", kvrl_tdes_ede2_ofb_functions, nullptr}, nullptr},
    {{"DES-EDE-CFB", "provider=default", kvrl_tdes_ede2_cfb_functions, nullptr}, nullptr},
    {{"SM4-GCM:1.2.156.10197.1.104.8", "provider=default", kvrl_sm4128gcm_functions, nullptr}, nullptr},
    {{"SM4-CCM:1.2.156.10197.1.104.9", "provider=default", kvrl_sm4128ccm_functions, nullptr}, nullptr},
    {{"SM4-ECB:1.2.156.10197.1.104.1", "provider=default", kvrl_sm4128ecb_functions, nullptr}, nullptr},
    {{"SM4-CBC:SM4:1.2.156.10197.1.104.2", "provider=default", kvrl_sm4128cbc_functions, nullptr}, nullptr},
    {{"SM4-CTR:1.2.156.10197.1.104.7", "provider=default", kvrl_sm4128ctr_functions, nullptr}, nullptr},
    {{"SM4-OFB:SM4-OFB128:1.2.156.10197.1.104.3", "provider=default", kvrl_sm4128ofb128_functions, nullptr}, nullptr},
    {{"SM4-CFB:SM4-CFB128:1.2.156.10197.1.104.4", "provider=default", kvrl_sm4128cfb128_functions, nullptr}, nullptr},
    {{"SM4-XTS:1.2.156.10197.1.104.10", "provider=default", kvrl_sm4128xts_functions, nullptr}, nullptr},
    {{"ChaCha20", "provider=default", kvrl_chacha20_functions, nullptr}, nullptr},
    {{"ChaCha20-Poly1305", "provider=default", kvrl_chacha20_poly1305_functions, nullptr}, nullptr},
    {kEnd, nullptr},
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultMacs[] = {
    {"BLAKE2BMAC:1.3.6.1.4.1.1722.12.2.1",       "provider=default", kvrl_blake2bmac_functions, nullptr},
    {"BLAKE2SMAC:1.3.6.1.4.1.1722.12.2.2",       "provider=default", kvrl_blake2smac_functions, nullptr},
    {"CMAC",                                     "provider=default", kvrl_cmac_functions, nullptr},
    {"GMAC:1.0.9797.3.4",                        "provider=default", kvrl_gmac_functions, nullptr},
    {"HMAC",                                     "provider=default", kvrl_hmac_functions, nullptr},
    {"KMAC-128:KMAC128:2.16.840.1.101.3.4.2.19", "provider=default", kvrl_kmac128_functions, nullptr},
    {"KMAC-256:KMAC256:2.16.840.1.101.3.4.2.20", "provider=default", kvrl_kmac256_functions, nullptr},
    {"SIPHASH",                                  "provider=default", kvrl_siphash_functions, nullptr},
    {"POLY1305",                                 "provider=default", kvrl_poly1305_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultKdfs[] = {
    {"HKDF",                  "provider=default", kvrl_hkdf_functions, nullptr},
    {"HKDF-SHA256:id-alg-hkdf-with-sha256:1.2.840.113549.1.9.16.3.28", "provider=default", kvrl_hkdf_sha256_functions, nullptr},
    {"HKDF-SHA384:id-alg-hkdf-with-sha384:1.2.840.113549.1.9.16.3.29", "provider=default", kvrl_hkdf_sha384_functions, nullptr},
    {"HKDF-SHA512:id-alg-hkdf-with-sha512:1.2.840.113549.1.9.16.3.30", "provider=default", kvrl_hkdf_sha512_functions, nullptr},
    {"TLS13-KDF",             "provider=default", kvrl_tls13_kdf_functions, nullptr},
    {"TLS1-PRF",              "provider=default", kvrl_tls1_prf_functions, nullptr},
    {"PBKDF2:1.2.840.113549.1.5.12", "provider=default", kvrl_pbkdf2_functions, nullptr},
    {"PKCS12KDF",             "provider=default", kvrl_pkcs12kdf_functions, nullptr},
    {"IKEV2KDF",              "provider=default", kvrl_ikev2_kdf_functions, nullptr},
    {"SSKDF",                 "provider=default", kvrl_sskdf_functions, nullptr},
    {"SNMPKDF",               "provider=default", kvrl_snmpkdf_functions, nullptr},
    {"SRTPKDF",               "provider=default", kvrl_srtpkdf_functions, nullptr},
    {"SSHKDF",                "provider=default", kvrl_sshkdf_functions, nullptr},
    {"X963KDF:X942KDF-CONCAT", "provider=default", kvrl_x963_kdf_functions, nullptr},
    {"KBKDF",                 "provider=default", kvrl_kbkdf_functions, nullptr},
    {"X942KDF-ASN1:X942KDF",  "provider=default", kvrl_x942_kdf_functions, nullptr},
    {"SCRYPT:id-scrypt:1.3.6.1.4.1.11591.4.11", "provider=default", kvrl_scrypt_functions, nullptr},
    {"KRB5KDF",               "provider=default", kvrl_krb5kdf_functions, nullptr},
    {"HMAC-DRBG-KDF",         "provider=default", kvrl_hmac_drbg_kdf_functions, nullptr},
    {"ARGON2I",               "provider=default", kvrl_argon2i_functions, nullptr},
    {"ARGON2D",               "provider=default", kvrl_argon2d_functions, nullptr},
    {"ARGON2ID",              "provider=default", kvrl_argon2id_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultRands[] = {
    {"CTR-DRBG",  "provider=default",          kvrl_drbg_ctr_functions,  nullptr},
    {"HASH-DRBG", "provider=default",          kvrl_drbg_hash_functions, nullptr},
    {"HMAC-DRBG", "provider=default",          kvrl_drbg_hmac_functions, nullptr},
    {"SEED-SRC",  "provider=default",          kvrl_seed_src_functions,  nullptr},
    {"TEST-RAND", "provider=default",          kvrl_test_rng_functions,  nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultKeymgmt[] = {
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1",        "provider=default", kvrl_dh_keymgmt_functions,  "Kovrel PKCS#3 DH implementation"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=default", kvrl_dhx_keymgmt_functions, "Kovrel X9.42 DH implementation"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1",           "provider=default", kvrl_dsa_keymgmt_functions, "Kovrel DSA implementation"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default", kvrl_rsa_keymgmt_functions, "Kovrel RSA implementation"},
    {"RSA-PSS:RSASSA-PSS:rsassaPss:1.2.840.113549.1.1.10", "provider=default", kvrl_rsapss_keymgmt_functions, "Kovrel RSA-PSS implementation"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default", kvrl_ec_keymgmt_functions, "Kovrel EC implementation"},
    {"X25519:1.3.101.110",  "provider=default", kvrl_x25519_keymgmt_functions,  "Kovrel X25519 implementation"},
    {"X448:1.3.101.111",    "provider=default", kvrl_x448_keymgmt_functions,    "Kovrel X448 implementation"},
    {"ED25519:1.3.101.112", "provider=default", kvrl_ed25519_keymgmt_functions, "Kovrel ED25519 implementation"},
    {"ED448:1.3.101.113",   "provider=default", kvrl_ed448_keymgmt_functions,   "Kovrel ED448 implementation"},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=default", kvrl_ml_dsa_44_keymgmt_functions, "Kovrel ML-DSA-44 implementation"},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=default", kvrl_ml_dsa_65_keymgmt_functions, "Kovrel ML-DSA-65 implementation"},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=default", kvrl_ml_dsa_87_keymgmt_functions, "Kovrel ML-DSA-87 implementation"},
    {"TLS1-PRF",            "provider=default", kvrl_kdf_keymgmt_functions,     "Kovrel TLS1_PRF via EVP_PKEY implementation"},
    {"HKDF",                "provider=default", kvrl_kdf_keymgmt_functions,     "Kovrel HKDF via EVP_PKEY implementation"},
    {"SCRYPT:id-scrypt:1.3.6.1.4.1.11591.4.11", "provider=default", kvrl_kdf_keymgmt_functions, "Kovrel SCRYPT via EVP_PKEY implementation"},
    {"HMAC",                "provider=default", kvrl_mac_legacy_keymgmt_functions,  "Kovrel HMAC via EVP_PKEY implementation"},
    {"SIPHASH",             "provider=default", kvrl_mac_legacy_keymgmt_functions,  "Kovrel SIPHASH via EVP_PKEY implementation"},
    {"POLY1305",            "provider=default", kvrl_mac_legacy_keymgmt_functions,  "Kovrel POLY1305 via EVP_PKEY implementation"},
    {"CMAC",                "provider=default", kvrl_cmac_legacy_keymgmt_functions, "Kovrel CMAC via EVP_PKEY implementation"},
    {"SM2:1.2.156.10197.1.301", "provider=default", kvrl_sm2_keymgmt_functions, "Kovrel SM2 implementation"},
    {"curveSM2", "provider=default", kvrl_curve_sm2_keymgmt_functions, "Kovrel curveSM2 implementation"},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1",    "provider=default", kvrl_ml_kem_512_keymgmt_functions,  "Kovrel ML-KEM-512 implementation"},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2",    "provider=default", kvrl_ml_kem_768_keymgmt_functions,  "Kovrel ML-KEM-768 implementation"},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=default", kvrl_ml_kem_1024_keymgmt_functions, "Kovrel ML-KEM-1024 implementation"},
    {"X25519MLKEM768", "provider=default", kvrl_x25519_mlkem768_keymgmt_functions, "X25519+ML-KEM-768 TLS hybrid implementation"},
    {"X448MLKEM1024",  "provider=default", kvrl_x448_mlkem1024_keymgmt_functions,  "X448+ML-KEM-1024 TLS hybrid implementation"},
    {"SecP256r1MLKEM768",  "provider=default", kvrl_secp256r1_mlkem768_keymgmt_functions,  "P-256+ML-KEM-768 TLS hybrid implementation"},
    {"SecP384r1MLKEM1024", "provider=default", kvrl_secp384r1_mlkem1024_keymgmt_functions, "P-384+ML-KEM-1024 TLS hybrid implementation"},
    {"curveSM2MLKEM768",   "provider=default", kvrl_curve_sm2_mlkem768_keymgmt_functions,  "curveSM2+ML-KEM-768 TLS hybrid implementation"},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=default", kvrl_slh_dsa_sha2_128s_keymgmt_functions, "Kovrel SLH-DSA-SHA2-128s implementation"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=default", kvrl_slh_dsa_sha2_128f_keymgmt_functions, "Kovrel SLH-DSA-SHA2-128f implementation"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=default", kvrl_slh_dsa_sha2_192s_keymgmt_functions, "Kovrel SLH-DSA-SHA2-192s implementation"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=default", kvrl_slh_dsa_sha2_192f_keymgmt_functions, "Kovrel SLH-DSA-SHA2-192f implementation"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=default", kvrl_slh_dsa_sha2_256s_keymgmt_functions, "Kovrel SLH-DSA-SHA2-256s implementation"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=default", kvrl_slh_dsa_sha2_256f_keymgmt_functions, "Kovrel SLH-DSA-SHA2-256f implementation"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=default", kvrl_slh_dsa_shake_128s_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-128s implementation"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=default", kvrl_slh_dsa_shake_128f_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-128f implementation"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=default", kvrl_slh_dsa_shake_192s_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-192s implementation"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=default", kvrl_slh_dsa_shake_192f_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-192f implementation"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=default", kvrl_slh_dsa_shake_256s_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-256s implementation"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=default", kvrl_slh_dsa_shake_256f_keymgmt_functions, "Kovrel SLH-DSA-SHAKE-256f implementation"},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultKeyexch[] = {
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=default", kvrl_dh_keyexch_functions, nullptr},
    {"ECDH", "provider=default", kvrl_ecdh_keyexch_functions, nullptr},
    {"X25519:1.3.101.110", "provider=default", kvrl_x25519_keyexch_functions, nullptr},
    {"X448:1.3.101.111",   "provider=default", kvrl_x448_keyexch_functions,   nullptr},
    {"TLS1-PRF",           "provider=default", kvrl_kdf_tls1_prf_keyexch_functions, nullptr},
    {"HKDF",               "provider=default", kvrl_kdf_hkdf_keyexch_functions,     nullptr},
    {"SCRYPT:id-scrypt:1.3.6.1.4.1.11591.4.11", "provider=default", kvrl_kdf_scrypt_keyexch_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultSignature[] = {
    {"DSA:dsaEncryption:1.2.840.10040.4.1",                                      "provider=default", kvrl_dsa_signature_functions,          nullptr},
    {"DSA-SHA1:DSA-SHA-1:dsaWithSHA1:1.2.840.10040.4.3",                         "provider=default", kvrl_dsa_sha1_signature_functions,     nullptr},
    {"DSA-SHA2-224:DSA-SHA224:dsa_with_SHA224:2.16.840.1.101.3.4.3.1",            "provider=default", kvrl_dsa_sha224_signature_functions,   nullptr},
    {"DSA-SHA2-256:DSA-SHA256:dsa_with_SHA256:2.16.840.1.101.3.4.3.2",            "provider=default", kvrl_dsa_sha256_signature_functions,   nullptr},
    // The DSA with SHA-384 and SHA-512 identifiers are the NIST arcs
    // 2.16.840.1.101.3.4.3.3 and .4; a 1.2.840.1 arc names nothing.
    {"DSA-SHA2-384:DSA-SHA384:dsa_with_SHA384:id-dsa-with-sha384:2.16.840.1.101.3.4.3.3", "provider=default", kvrl_dsa_sha384_signature_functions, nullptr},
    {"DSA-SHA2-512:DSA-SHA512:dsa_with_SHA512:id-dsa-with-sha512:2.16.840.1.101.3.4.3.4", "provider=default", kvrl_dsa_sha512_signature_functions, nullptr},
    {"DSA-SHA3-224:dsa_with_SHA3-224:id-dsa-with-sha3-224:2.16.840.1.101.3.4.3.5", "provider=default", kvrl_dsa_sha3_224_signature_functions, nullptr},
    {"DSA-SHA3-256:dsa_with_SHA3-256:id-dsa-with-sha3-256:2.16.840.1.101.3.4.3.6", "provider=default", kvrl_dsa_sha3_256_signature_functions, nullptr},
    {"DSA-SHA3-384:dsa_with_SHA3-384:id-dsa-with-sha3-384:2.16.840.1.101.3.4.3.7", "provider=default", kvrl_dsa_sha3_384_signature_functions, nullptr},
    {"DSA-SHA3-512:dsa_with_SHA3-512:id-dsa-with-sha3-512:2.16.840.1.101.3.4.3.8", "provider=default", kvrl_dsa_sha3_512_signature_functions, nullptr},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default", kvrl_rsa_signature_functions, nullptr},
    {"RSA-RIPEMD160:ripemd160WithRSA:1.3.36.3.3.1.2", "provider=default", kvrl_rsa_ripemd160_signature_functions, nullptr},
    {"RSA-SHA1:RSA-SHA-1:sha1WithRSAEncryption:1.2.840.113549.1.1.5", "provider=default", kvrl_rsa_sha1_signature_functions, nullptr},
    {"RSA-SHA2-224:RSA-SHA224:sha224WithRSAEncryption:1.2.840.113549.1.1.14", "provider=default", kvrl_rsa_sha224_signature_functions, nullptr},
    {"RSA-SHA2-256:RSA-SHA256:sha256WithRSAEncryption:1.2.840.113549.1.1.11", "provider=default", kvrl_rsa_sha256_signature_functions, nullptr},
    {"RSA-SHA2-384:RSA-SHA384:sha384WithRSAEncryption:1.2.840.113549.1.1.12", "provider=default", kvrl_rsa_sha384_signature_functions, nullptr},
    {"RSA-SHA2-512:RSA-SHA512:sha512WithRSAEncryption:1.2.840.113549.1.1.13", "provider=default", kvrl_rsa_sha512_signature_functions, nullptr},
    {"RSA-SHA2-512/224:RSA-SHA512-224:sha512-224WithRSAEncryption:1.2.840.113549.1.1.15", "provider=default", kvrl_rsa_sha512_224_signature_functions, nullptr},
    {"RSA-SHA2-512/256:RSA-SHA512-256:sha512-256WithRSAEncryption:1.2.840.113549.1.1.16", "provider=default", kvrl_rsa_sha512_256_signature_functions, nullptr},
    {"RSA-SHA3-224:id-rsassa-pkcs1-v1_5-with-sha3-224:2.16.840.1.101.3.4.3.13", "provider=default", kvrl_rsa_sha3_224_signature_functions, nullptr},
    {"RSA-SHA3-256:id-rsassa-pkcs1-v1_5-with-sha3-256:2.16.840.1.101.3.4.3.14", "provider=default", kvrl_rsa_sha3_256_signature_functions, nullptr},
    {"RSA-SHA3-384:id-rsassa-pkcs1-v1_5-with-sha3-384:2.16.840.1.101.3.4.3.15", "provider=default", kvrl_rsa_sha3_384_signature_functions, nullptr},
    {"RSA-SHA3-512:id-rsassa-pkcs1-v1_5-with-sha3-512:2.16.840.1.101.3.4.3.16", "provider=default", kvrl_rsa_sha3_512_signature_functions, nullptr},
    {"RSA-SM3:sm3WithRSAEncryption:1.2.156.10197.1.504", "provider=default", kvrl_rsa_sm3_signature_functions, nullptr},
    {"ED25519:1.3.101.112", "provider=default", kvrl_ed25519_signature_functions,    nullptr},
    {"ED25519ph",           "provider=default", kvrl_ed25519ph_signature_functions,  nullptr},
    {"ED25519ctx",          "provider=default", kvrl_ed25519ctx_signature_functions, nullptr},
    {"ED448:1.3.101.113",   "provider=default", kvrl_ed448_signature_functions,      nullptr},
    {"ED448ph",             "provider=default", kvrl_ed448ph_signature_functions,    nullptr},
    {"ECDSA", "provider=default", kvrl_ecdsa_signature_functions, nullptr},
    {"ECDSA-SHA1:ECDSA-SHA-1:ecdsa-with-SHA1:1.2.840.10045.4.1", "provider=default", kvrl_ecdsa_sha1_signature_functions, nullptr},
    {"ECDSA-SHA2-224:ECDSA-SHA224:ecdsa-with-SHA224:1.2.840.10045.4.3.1", "provider=default", kvrl_ecdsa_sha224_signature_functions, nullptr},
    {"ECDSA-SHA2-256:ECDSA-SHA256:ecdsa-with-SHA256:1.2.840.10045.4.3.2", "provider=default", kvrl_ecdsa_sha256_signature_functions, nullptr},
    {"ECDSA-SHA2-384:ECDSA-SHA384:ecdsa-with-SHA384:1.2.840.10045.4.3.3", "provider=default", kvrl_ecdsa_sha384_signature_functions, nullptr},
    {"ECDSA-SHA2-512:ECDSA-SHA512:ecdsa-with-SHA512:1.2.840.10045.4.3.4", "provider=default", kvrl_ecdsa_sha512_signature_functions, nullptr},
    {"ECDSA-SHA3-224:ecdsa_with_SHA3-224:id-ecdsa-with-sha3-224:2.16.840.1.101.3.4.3.9", "provider=default", kvrl_ecdsa_sha3_224_signature_functions, nullptr},
    {"ECDSA-SHA3-256:ecdsa_with_SHA3-256:id-ecdsa-with-sha3-256:2.16.840.1.101.3.4.3.10", "provider=default", kvrl_ecdsa_sha3_256_signature_functions, nullptr},
    {"ECDSA-SHA3-384:ecdsa_with_SHA3-384:id-ecdsa-with-sha3-384:2.16.840.1.101.3.4.3.11", "provider=default", kvrl_ecdsa_sha3_384_signature_functions, nullptr},
    {"ECDSA-SHA3-512:ecdsa_with_SHA3-512:id-ecdsa-with-sha3-512:2.16.840.1.101.3.4.3.12", "provider=default", kvrl_ecdsa_sha3_512_signature_functions, nullptr},
    {"SM2:1.2.156.10197.1.301", "provider=default", kvrl_sm2_signature_functions, nullptr},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=default", kvrl_ml_dsa_44_signature_functions, nullptr},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=default", kvrl_ml_dsa_65_signature_functions, nullptr},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=default", kvrl_ml_dsa_87_signature_functions, nullptr},
    {"HMAC",                "provider=default", kvrl_mac_legacy_hmac_signature_functions,     nullptr},
    {"SIPHASH",             "provider=default", kvrl_mac_legacy_siphash_signature_functions,  nullptr},
    {"POLY1305",            "provider=default", kvrl_mac_legacy_poly1305_signature_functions, nullptr},
    {"CMAC",                "provider=default", kvrl_mac_legacy_cmac_signature_functions,     nullptr},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=default", kvrl_slh_dsa_sha2_128s_signature_functions, "Kovrel SLH-DSA-SHA2-128s implementation"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=default", kvrl_slh_dsa_sha2_128f_signature_functions, "Kovrel SLH-DSA-SHA2-128f implementation"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=default", kvrl_slh_dsa_sha2_192s_signature_functions, "Kovrel SLH-DSA-SHA2-192s implementation"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=default", kvrl_slh_dsa_sha2_192f_signature_functions, "Kovrel SLH-DSA-SHA2-192f implementation"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=default", kvrl_slh_dsa_sha2_256s_signature_functions, "Kovrel SLH-DSA-SHA2-256s implementation"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=default", kvrl_slh_dsa_sha2_256f_signature_functions, "Kovrel SLH-DSA-SHA2-256f implementation"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=default", kvrl_slh_dsa_shake_128s_signature_functions, "Kovrel SLH-DSA-SHAKE-128s implementation"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=default", kvrl_slh_dsa_shake_128f_signature_functions, "Kovrel SLH-DSA-SHAKE-128f implementation"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=default", kvrl_slh_dsa_shake_192s_signature_functions, "Kovrel SLH-DSA-SHAKE-192s implementation"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=default", kvrl_slh_dsa_shake_192f_signature_functions, "Kovrel SLH-DSA-SHAKE-192f implementation"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=default", kvrl_slh_dsa_shake_256s_signature_functions, "Kovrel SLH-DSA-SHAKE-256s implementation"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=default", kvrl_slh_dsa_shake_256f_signature_functions, "Kovrel SLH-DSA-SHAKE-256f implementation"},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultAsymCipher[] = {
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default", kvrl_rsa_asym_cipher_functions, nullptr},
    {"SM2:1.2.156.10197.1.301", "provider=default", kvrl_sm2_asym_cipher_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultKem[] = {
    // RSA-SVE, DHKEM over X25519, X448 and the NIST curves, ML-KEM, the ML-KEM hybrids
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default", kvrl_rsa_kem_functions, nullptr},
    {"X25519:1.3.101.110", "provider=default", kvrl_ecx_kem_functions, nullptr},
    {"X448:1.3.101.111",   "provider=default", kvrl_ecx_kem_functions, nullptr},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default", kvrl_ec_kem_functions, nullptr},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1",    "provider=default", kvrl_ml_kem_kem_functions, nullptr},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2",    "provider=default", kvrl_ml_kem_kem_functions, nullptr},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=default", kvrl_ml_kem_kem_functions, nullptr},
    {"X25519MLKEM768", "provider=default", kvrl_mlx_kem_functions, nullptr},
    {"X448MLKEM1024",  "provider=default", kvrl_mlx_kem_functions, nullptr},
    {"SecP256r1MLKEM768",  "provider=default", kvrl_mlx_kem_functions, nullptr},
    {"SecP384r1MLKEM1024", "provider=default", kvrl_mlx_kem_functions, nullptr},
    {"curveSM2MLKEM768",   "provider=default", kvrl_mlx_kem_functions, nullptr},
    kEnd,
};
// clang-format on
constexpr KVRL_ALGORITHM kDefaultSkeymgmt[] = {
    {"AES:2.16.840.1.101.3.4.1", "provider=default", kvrl_aes_skeymgmt_functions, "Kovrel AES opaque secret key"},
    {"GENERIC-SECRET", "provider=default", kvrl_generic_skeymgmt_functions, "Kovrel generic opaque secret key"},
    kEnd,
};
// clang-format off
constexpr KVRL_ALGORITHM kDefaultEncoder[] = {
    // The key text forms, then the traditional structures with the raw EC and
    // SM2 points and the Microsoft blob and PVK rows among them, then the
    // standard containers and the alternative structure names.
#define KVRL_KEY2ANY_DEFAULT(...) KVRL_KEY2ANY_ALGORITHM("default", __VA_ARGS__)
    {"RSA", "provider=default,fips=yes,output=text", kvrl_rsa_to_text_encoder_functions, nullptr},
    {"RSA-PSS", "provider=default,fips=yes,output=text", kvrl_rsapss_to_text_encoder_functions, nullptr},
    {"DH", "provider=default,fips=yes,output=text", kvrl_dh_to_text_encoder_functions, nullptr},
    {"DHX", "provider=default,fips=yes,output=text", kvrl_dhx_to_text_encoder_functions, nullptr},
    {"DSA", "provider=default,fips=yes,output=text", kvrl_dsa_to_text_encoder_functions, nullptr},
    {"EC", "provider=default,fips=yes,output=text", kvrl_ec_to_text_encoder_functions, nullptr},
    {"ED25519", "provider=default,fips=yes,output=text", kvrl_ed25519_to_text_encoder_functions, nullptr},
    {"ED448", "provider=default,fips=yes,output=text", kvrl_ed448_to_text_encoder_functions, nullptr},
    {"X25519", "provider=default,fips=yes,output=text", kvrl_x25519_to_text_encoder_functions, nullptr},
    {"X448", "provider=default,fips=yes,output=text", kvrl_x448_to_text_encoder_functions, nullptr},
    {"SM2", "provider=default,fips=no,output=text", kvrl_sm2_to_text_encoder_functions, nullptr},
    {"ML-KEM-512", "provider=default,fips=yes,output=text", kvrl_ml_kem_512_to_text_encoder_functions, nullptr},
    {"ML-KEM-768", "provider=default,fips=yes,output=text", kvrl_ml_kem_768_to_text_encoder_functions, nullptr},
    {"ML-KEM-1024", "provider=default,fips=yes,output=text", kvrl_ml_kem_1024_to_text_encoder_functions, nullptr},
    {"ML-DSA-44", "provider=default,fips=yes,output=text", kvrl_ml_dsa_44_to_text_encoder_functions, nullptr},
    {"ML-DSA-65", "provider=default,fips=yes,output=text", kvrl_ml_dsa_65_to_text_encoder_functions, nullptr},
    {"ML-DSA-87", "provider=default,fips=yes,output=text", kvrl_ml_dsa_87_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-128s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_128s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-128f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_128f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-192s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_192s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-192f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_192f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-256s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_256s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-256f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_sha2_256f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-128s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_128s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-128f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_128f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-192s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_192s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-192f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_192f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-256s", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_256s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-256f", "provider=default,fips=yes,output=text", kvrl_slh_dsa_shake_256f_to_text_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_TYPE_SPECIFIC(KVRL_KEY2ANY_DEFAULT)
    {"EC", "provider=default,fips=yes,output=blob", kvrl_ec_to_blob_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_SM2_TYPE_SPECIFIC(KVRL_KEY2ANY_DEFAULT)
    {"SM2", "provider=default,fips=no,output=blob", kvrl_sm2_to_blob_encoder_functions, nullptr},
    {"RSA", "provider=default,fips=yes,output=msblob", kvrl_rsa_to_msblob_encoder_functions, nullptr},
    {"RSA", "provider=default,fips=yes,output=pvk", kvrl_rsa_to_pvk_encoder_functions, nullptr},
    {"DSA", "provider=default,fips=yes,output=msblob", kvrl_dsa_to_msblob_encoder_functions, nullptr},
    {"DSA", "provider=default,fips=yes,output=pvk", kvrl_dsa_to_pvk_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_CONTAINERS(KVRL_KEY2ANY_DEFAULT)
#undef KVRL_KEY2ANY_DEFAULT
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kDefaultDecoder[] = {
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dh_PrivateKeyInfo_der2key_functions, "PKItoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dh_SubjectPublicKeyInfo_der2key_functions, "SPKItoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=default,fips=yes,input=der,structure=type-specific", kvrl_dh_type_specific_der2key_functions, "TStoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=default,fips=yes,input=der,structure=dh", kvrl_dh_DH_der2key_functions, "DERtoDH"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dhx_PrivateKeyInfo_der2key_functions, "PKItoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dhx_SubjectPublicKeyInfo_der2key_functions, "SPKItoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=default,fips=yes,input=der,structure=type-specific", kvrl_dhx_type_specific_der2key_functions, "TStoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=default,fips=yes,input=der,structure=dhx", kvrl_dhx_DHX_der2key_functions, "DERtoDHX"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dsa_PrivateKeyInfo_der2key_functions, "PKItoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dsa_SubjectPublicKeyInfo_der2key_functions, "SPKItoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=der,structure=type-specific", kvrl_dsa_type_specific_der2key_functions, "TStoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=der,structure=dsa", kvrl_dsa_DSA_der2key_functions, "DERtoDSA"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=msblob", kvrl_msblob_to_dsa_decoder_functions, "MSBLOBtoDSA"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=default,fips=yes,input=pvk", kvrl_pvk_to_dsa_decoder_functions, "PVKtoDSA"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ec_PrivateKeyInfo_der2key_functions, "PKItoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ec_SubjectPublicKeyInfo_der2key_functions, "SPKItoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default,fips=yes,input=der,structure=type-specific", kvrl_ec_type_specific_der2key_functions, "TStoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=default,fips=yes,input=der,structure=ec", kvrl_ec_EC_der2key_functions, "DERtoEC"},
    {"ED25519:1.3.101.112", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ed25519_PrivateKeyInfo_der2key_functions, "PKItoED25519-DER"},
    {"ED25519:1.3.101.112", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ed25519_SubjectPublicKeyInfo_der2key_functions, "SPKItoED25519-DER"},
    {"ED448:1.3.101.113", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ed448_PrivateKeyInfo_der2key_functions, "PKItoED448-DER"},
    {"ED448:1.3.101.113", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ed448_SubjectPublicKeyInfo_der2key_functions, "SPKItoED448-DER"},
    {"X25519:1.3.101.110", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_x25519_PrivateKeyInfo_der2key_functions, "PKItoX25519-DER"},
    {"X25519:1.3.101.110", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_x25519_SubjectPublicKeyInfo_der2key_functions, "SPKItoX25519-DER"},
    {"X448:1.3.101.111", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_x448_PrivateKeyInfo_der2key_functions, "PKItoX448-DER"},
    {"X448:1.3.101.111", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_x448_SubjectPublicKeyInfo_der2key_functions, "SPKItoX448-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=default,fips=no,input=der,structure=PrivateKeyInfo", kvrl_sm2_PrivateKeyInfo_der2key_functions, "PKItoSM2-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=default,fips=no,input=der,structure=SubjectPublicKeyInfo", kvrl_sm2_SubjectPublicKeyInfo_der2key_functions, "SPKItoSM2-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=default,fips=no,input=der,structure=type-specific", kvrl_sm2_type_specific_der2key_functions, "TStoSM2-DER"},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_512_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-512-DER"},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_512_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-512-DER"},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_768_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-768-DER"},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_768_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-768-DER"},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_1024_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-1024-DER"},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_1024_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-1024-DER"},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_128s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-128s"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_128f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-128f"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_192s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-192s"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_192f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-192f"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_256s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-256s"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_256f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-256f"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_128s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-128s"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_128f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-128f"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_192s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-192s"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_192f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-192f"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_256s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-256s"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_256f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-256f"},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_128s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-128s"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_128f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-128f"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_192s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-192s"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_192f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-192f"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_256s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-256s"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_256f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-256f"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_128s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-128s"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_128f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-128f"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_192s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-192s"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_192f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-192f"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_256s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-256s"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_256f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-256f"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_rsa_PrivateKeyInfo_der2key_functions, "PKItoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_rsa_SubjectPublicKeyInfo_der2key_functions, "SPKItoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=der,structure=type-specific", kvrl_rsa_type_specific_der2key_functions, "TStoKEYPAIRtoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=der,structure=rsa", kvrl_rsa_RSA_der2key_functions, "DERtoRSA"},
    {"RSA-PSS:RSASSA-PSS:rsassaPss:1.2.840.113549.1.1.10", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_rsapss_PrivateKeyInfo_der2key_functions, "PKItoRSA-PSS-DER"},
    {"RSA-PSS:RSASSA-PSS:rsassaPss:1.2.840.113549.1.1.10", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_rsapss_SubjectPublicKeyInfo_der2key_functions, "SPKItoRSA-PSS-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=msblob", kvrl_msblob_to_rsa_decoder_functions, "MSBLOBtoRSA"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=default,fips=yes,input=pvk", kvrl_pvk_to_rsa_decoder_functions, "PVKtoRSA"},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_44_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-44-DER"},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_65_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-65-DER"},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=default,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_87_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-87-DER"},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_44_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-44-DER"},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_65_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-65-DER"},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_87_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-87-DER"},
    {"DER", "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_SubjectPublicKeyInfo_der2der_functions, "SPKItoDER"},
    {"DER", "provider=default,fips=yes,input=pem", kvrl_pem_to_der_decoder_functions, "PEMtoDER"},
    {"DER", "provider=default,fips=yes,input=der,structure=EncryptedPrivateKeyInfo", kvrl_EncryptedPrivateKeyInfo_der2der_functions, "EPKItoDER"},
    kEnd,
};
// clang-format on
constexpr KVRL_ALGORITHM kDefaultStore[] = {
    {"file", "provider=default,fips=yes", kvrl_file_store_functions, nullptr},
    kEnd,
};

// The base provider ("provider=base").
constexpr KVRL_ALGORITHM kBaseRands[] = {
    {"SEED-SRC", "provider=base", kvrl_seed_src_functions, nullptr},
    kEnd,
};
// The same encoders, under the base provider's name.
// clang-format off
constexpr KVRL_ALGORITHM kBaseEncoder[] = {
    // The key text forms, then the traditional structures with the raw EC and
    // SM2 points and the Microsoft blob and PVK rows among them, then the
    // standard containers and the alternative structure names.
#define KVRL_KEY2ANY_BASE(...) KVRL_KEY2ANY_ALGORITHM("base", __VA_ARGS__)
    {"RSA", "provider=base,fips=yes,output=text", kvrl_rsa_to_text_encoder_functions, nullptr},
    {"RSA-PSS", "provider=base,fips=yes,output=text", kvrl_rsapss_to_text_encoder_functions, nullptr},
    {"DH", "provider=base,fips=yes,output=text", kvrl_dh_to_text_encoder_functions, nullptr},
    {"DHX", "provider=base,fips=yes,output=text", kvrl_dhx_to_text_encoder_functions, nullptr},
    {"DSA", "provider=base,fips=yes,output=text", kvrl_dsa_to_text_encoder_functions, nullptr},
    {"EC", "provider=base,fips=yes,output=text", kvrl_ec_to_text_encoder_functions, nullptr},
    {"ED25519", "provider=base,fips=yes,output=text", kvrl_ed25519_to_text_encoder_functions, nullptr},
    {"ED448", "provider=base,fips=yes,output=text", kvrl_ed448_to_text_encoder_functions, nullptr},
    {"X25519", "provider=base,fips=yes,output=text", kvrl_x25519_to_text_encoder_functions, nullptr},
    {"X448", "provider=base,fips=yes,output=text", kvrl_x448_to_text_encoder_functions, nullptr},
    {"SM2", "provider=base,fips=no,output=text", kvrl_sm2_to_text_encoder_functions, nullptr},
    {"ML-KEM-512", "provider=base,fips=yes,output=text", kvrl_ml_kem_512_to_text_encoder_functions, nullptr},
    {"ML-KEM-768", "provider=base,fips=yes,output=text", kvrl_ml_kem_768_to_text_encoder_functions, nullptr},
    {"ML-KEM-1024", "provider=base,fips=yes,output=text", kvrl_ml_kem_1024_to_text_encoder_functions, nullptr},
    {"ML-DSA-44", "provider=base,fips=yes,output=text", kvrl_ml_dsa_44_to_text_encoder_functions, nullptr},
    {"ML-DSA-65", "provider=base,fips=yes,output=text", kvrl_ml_dsa_65_to_text_encoder_functions, nullptr},
    {"ML-DSA-87", "provider=base,fips=yes,output=text", kvrl_ml_dsa_87_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-128s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_128s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-128f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_128f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-192s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_192s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-192f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_192f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-256s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_256s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHA2-256f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_sha2_256f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-128s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_128s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-128f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_128f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-192s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_192s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-192f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_192f_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-256s", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_256s_to_text_encoder_functions, nullptr},
    {"SLH-DSA-SHAKE-256f", "provider=base,fips=yes,output=text", kvrl_slh_dsa_shake_256f_to_text_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_TYPE_SPECIFIC(KVRL_KEY2ANY_BASE)
    {"EC", "provider=base,fips=yes,output=blob", kvrl_ec_to_blob_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_SM2_TYPE_SPECIFIC(KVRL_KEY2ANY_BASE)
    {"SM2", "provider=base,fips=no,output=blob", kvrl_sm2_to_blob_encoder_functions, nullptr},
    {"RSA", "provider=base,fips=yes,output=msblob", kvrl_rsa_to_msblob_encoder_functions, nullptr},
    {"RSA", "provider=base,fips=yes,output=pvk", kvrl_rsa_to_pvk_encoder_functions, nullptr},
    {"DSA", "provider=base,fips=yes,output=msblob", kvrl_dsa_to_msblob_encoder_functions, nullptr},
    {"DSA", "provider=base,fips=yes,output=pvk", kvrl_dsa_to_pvk_encoder_functions, nullptr},
    KVRL_KEY2ANY_ROWS_CONTAINERS(KVRL_KEY2ANY_BASE)
#undef KVRL_KEY2ANY_BASE
    kEnd,
};
// clang-format on
// The same decoders, under the base provider's name.
// clang-format off
constexpr KVRL_ALGORITHM kBaseDecoder[] = {
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dh_PrivateKeyInfo_der2key_functions, "PKItoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dh_SubjectPublicKeyInfo_der2key_functions, "SPKItoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=base,fips=yes,input=der,structure=type-specific", kvrl_dh_type_specific_der2key_functions, "TStoDH-DER"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", "provider=base,fips=yes,input=der,structure=dh", kvrl_dh_DH_der2key_functions, "DERtoDH"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dhx_PrivateKeyInfo_der2key_functions, "PKItoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dhx_SubjectPublicKeyInfo_der2key_functions, "SPKItoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=base,fips=yes,input=der,structure=type-specific", kvrl_dhx_type_specific_der2key_functions, "TStoDHX-DER"},
    {"DHX:X9.42 DH:dhpublicnumber:1.2.840.10046.2.1", "provider=base,fips=yes,input=der,structure=dhx", kvrl_dhx_DHX_der2key_functions, "DERtoDHX"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_dsa_PrivateKeyInfo_der2key_functions, "PKItoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_dsa_SubjectPublicKeyInfo_der2key_functions, "SPKItoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=der,structure=type-specific", kvrl_dsa_type_specific_der2key_functions, "TStoDSA-DER"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=der,structure=dsa", kvrl_dsa_DSA_der2key_functions, "DERtoDSA"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=msblob", kvrl_msblob_to_dsa_decoder_functions, "MSBLOBtoDSA"},
    {"DSA:dsaEncryption:1.2.840.10040.4.1", "provider=base,fips=yes,input=pvk", kvrl_pvk_to_dsa_decoder_functions, "PVKtoDSA"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ec_PrivateKeyInfo_der2key_functions, "PKItoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ec_SubjectPublicKeyInfo_der2key_functions, "SPKItoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=base,fips=yes,input=der,structure=type-specific", kvrl_ec_type_specific_der2key_functions, "TStoEC-DER"},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=base,fips=yes,input=der,structure=ec", kvrl_ec_EC_der2key_functions, "DERtoEC"},
    {"ED25519:1.3.101.112", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ed25519_PrivateKeyInfo_der2key_functions, "PKItoED25519-DER"},
    {"ED25519:1.3.101.112", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ed25519_SubjectPublicKeyInfo_der2key_functions, "SPKItoED25519-DER"},
    {"ED448:1.3.101.113", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ed448_PrivateKeyInfo_der2key_functions, "PKItoED448-DER"},
    {"ED448:1.3.101.113", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ed448_SubjectPublicKeyInfo_der2key_functions, "SPKItoED448-DER"},
    {"X25519:1.3.101.110", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_x25519_PrivateKeyInfo_der2key_functions, "PKItoX25519-DER"},
    {"X25519:1.3.101.110", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_x25519_SubjectPublicKeyInfo_der2key_functions, "SPKItoX25519-DER"},
    {"X448:1.3.101.111", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_x448_PrivateKeyInfo_der2key_functions, "PKItoX448-DER"},
    {"X448:1.3.101.111", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_x448_SubjectPublicKeyInfo_der2key_functions, "SPKItoX448-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=base,fips=no,input=der,structure=PrivateKeyInfo", kvrl_sm2_PrivateKeyInfo_der2key_functions, "PKItoSM2-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=base,fips=no,input=der,structure=SubjectPublicKeyInfo", kvrl_sm2_SubjectPublicKeyInfo_der2key_functions, "SPKItoSM2-DER"},
    {"SM2:1.2.156.10197.1.301", "provider=base,fips=no,input=der,structure=type-specific", kvrl_sm2_type_specific_der2key_functions, "TStoSM2-DER"},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_512_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-512-DER"},
    {"ML-KEM-512:MLKEM512:id-alg-ml-kem-512:2.16.840.1.101.3.4.4.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_512_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-512-DER"},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_768_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-768-DER"},
    {"ML-KEM-768:MLKEM768:id-alg-ml-kem-768:2.16.840.1.101.3.4.4.2", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_768_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-768-DER"},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_kem_1024_PrivateKeyInfo_der2key_functions, "PKItoML-KEM-1024-DER"},
    {"ML-KEM-1024:MLKEM1024:id-alg-ml-kem-1024:2.16.840.1.101.3.4.4.3", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_kem_1024_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-KEM-1024-DER"},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_128s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-128s"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_128f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-128f"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_192s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-192s"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_192f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-192f"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_256s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-256s"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_sha2_256f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHA2-256f"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_128s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-128s"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_128f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-128f"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_192s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-192s"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_192f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-192f"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_256s_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-256s"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_slh_dsa_shake_256f_PrivateKeyInfo_der2key_functions, "PKItoSLH-DSA-SHAKE-256f"},
    {"SLH-DSA-SHA2-128s:id-slh-dsa-sha2-128s:2.16.840.1.101.3.4.3.20", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_128s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-128s"},
    {"SLH-DSA-SHA2-128f:id-slh-dsa-sha2-128f:2.16.840.1.101.3.4.3.21", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_128f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-128f"},
    {"SLH-DSA-SHA2-192s:id-slh-dsa-sha2-192s:2.16.840.1.101.3.4.3.22", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_192s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-192s"},
    {"SLH-DSA-SHA2-192f:id-slh-dsa-sha2-192f:2.16.840.1.101.3.4.3.23", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_192f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-192f"},
    {"SLH-DSA-SHA2-256s:id-slh-dsa-sha2-256s:2.16.840.1.101.3.4.3.24", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_256s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-256s"},
    {"SLH-DSA-SHA2-256f:id-slh-dsa-sha2-256f:2.16.840.1.101.3.4.3.25", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_sha2_256f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHA2-256f"},
    {"SLH-DSA-SHAKE-128s:id-slh-dsa-shake-128s:2.16.840.1.101.3.4.3.26", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_128s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-128s"},
    {"SLH-DSA-SHAKE-128f:id-slh-dsa-shake-128f:2.16.840.1.101.3.4.3.27", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_128f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-128f"},
    {"SLH-DSA-SHAKE-192s:id-slh-dsa-shake-192s:2.16.840.1.101.3.4.3.28", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_192s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-192s"},
    {"SLH-DSA-SHAKE-192f:id-slh-dsa-shake-192f:2.16.840.1.101.3.4.3.29", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_192f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-192f"},
    {"SLH-DSA-SHAKE-256s:id-slh-dsa-shake-256s:2.16.840.1.101.3.4.3.30", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_256s_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-256s"},
    {"SLH-DSA-SHAKE-256f:id-slh-dsa-shake-256f:2.16.840.1.101.3.4.3.31", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_slh_dsa_shake_256f_SubjectPublicKeyInfo_der2key_functions, "SPKItoSLH-DSA-SHAKE-256f"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_rsa_PrivateKeyInfo_der2key_functions, "PKItoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_rsa_SubjectPublicKeyInfo_der2key_functions, "SPKItoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=der,structure=type-specific", kvrl_rsa_type_specific_der2key_functions, "TStoKEYPAIRtoRSA-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=der,structure=rsa", kvrl_rsa_RSA_der2key_functions, "DERtoRSA"},
    {"RSA-PSS:RSASSA-PSS:rsassaPss:1.2.840.113549.1.1.10", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_rsapss_PrivateKeyInfo_der2key_functions, "PKItoRSA-PSS-DER"},
    {"RSA-PSS:RSASSA-PSS:rsassaPss:1.2.840.113549.1.1.10", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_rsapss_SubjectPublicKeyInfo_der2key_functions, "SPKItoRSA-PSS-DER"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=msblob", kvrl_msblob_to_rsa_decoder_functions, "MSBLOBtoRSA"},
    {"RSA:rsaEncryption:1.2.840.113549.1.1.1", "provider=base,fips=yes,input=pvk", kvrl_pvk_to_rsa_decoder_functions, "PVKtoRSA"},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_44_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-44-DER"},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_65_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-65-DER"},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=base,fips=yes,input=der,structure=PrivateKeyInfo", kvrl_ml_dsa_87_PrivateKeyInfo_der2key_functions, "PKItoML-DSA-87-DER"},
    {"ML-DSA-44:MLDSA44:2.16.840.1.101.3.4.3.17:id-ml-dsa-44", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_44_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-44-DER"},
    {"ML-DSA-65:MLDSA65:2.16.840.1.101.3.4.3.18:id-ml-dsa-65", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_65_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-65-DER"},
    {"ML-DSA-87:MLDSA87:2.16.840.1.101.3.4.3.19:id-ml-dsa-87", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_ml_dsa_87_SubjectPublicKeyInfo_der2key_functions, "SPKItoML-DSA-87-DER"},
    {"DER", "provider=base,fips=yes,input=der,structure=SubjectPublicKeyInfo", kvrl_SubjectPublicKeyInfo_der2der_functions, "SPKItoDER"},
    {"DER", "provider=base,fips=yes,input=pem", kvrl_pem_to_der_decoder_functions, "PEMtoDER"},
    {"DER", "provider=base,fips=yes,input=der,structure=EncryptedPrivateKeyInfo", kvrl_EncryptedPrivateKeyInfo_der2der_functions, "EPKItoDER"},
    kEnd,
};
// clang-format on
constexpr KVRL_ALGORITHM kBaseStore[] = {
    {"file", "provider=base,fips=yes", kvrl_file_store_functions, nullptr},
    kEnd,
};

// The legacy provider ("provider=legacy").
// clang-format off
constexpr KVRL_ALGORITHM kLegacyDigests[] = {
    {"MD4:1.2.840.113549.2.4",                          "provider=legacy", kvrl_md4_functions, nullptr},
    {"MDC2:2.5.8.3.101",                                "provider=legacy", kvrl_mdc2_functions, nullptr},
    {"WHIRLPOOL:1.0.10118.3.0.55",                      "provider=legacy", kvrl_whirlpool_functions, nullptr},
    {"RIPEMD-160:RIPEMD160:RIPEMD:RMD160:1.3.36.3.2.1", "provider=legacy", kvrl_ripemd160_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kLegacyCiphers[] = {
    {"CAST5-ECB", "provider=legacy", kvrl_cast5128ecb_functions, nullptr},
    {"CAST5-CBC:CAST-CBC:CAST:1.2.840.113533.7.66.10", "provider=legacy", kvrl_cast5128cbc_functions, nullptr},
    {"CAST5-OFB", "provider=legacy", kvrl_cast5128ofb64_functions, nullptr},
    {"CAST5-CFB", "provider=legacy", kvrl_cast5128cfb64_functions, nullptr},
    {"BF-ECB", "provider=legacy", kvrl_bf128ecb_functions, nullptr},
    {"BF-CBC:BF:BLOWFISH:1.3.6.1.4.1.3029.1.1.2:1.3.6.1.4.1.3029.1.2", "provider=legacy", kvrl_bf128cbc_functions, nullptr},
    {"BF-OFB", "provider=legacy", kvrl_bf128ofb64_functions, nullptr},
    {"BF-CFB", "provider=legacy", kvrl_bf128cfb64_functions, nullptr},
    {"IDEA-ECB", "provider=legacy", kvrl_idea128ecb_functions, nullptr},
    {"IDEA-CBC:IDEA:1.3.6.1.4.1.188.7.1.1.2", "provider=legacy", kvrl_idea128cbc_functions, nullptr},
    {"IDEA-OFB:IDEA-OFB64", "provider=legacy", kvrl_idea128ofb64_functions, nullptr},
    {"IDEA-CFB:IDEA-CFB64", "provider=legacy", kvrl_idea128cfb64_functions, nullptr},
    {"SEED-ECB:1.2.410.200004.1.3", "provider=legacy", kvrl_seed128ecb_functions, nullptr},
    {"SEED-CBC:SEED:1.2.410.200004.1.4", "provider=legacy", kvrl_seed128cbc_functions, nullptr},
    {"SEED-OFB:SEED-OFB128:1.2.410.200004.1.6", "provider=legacy", kvrl_seed128ofb128_functions, nullptr},
    {"SEED-CFB:SEED-CFB128:1.2.410.200004.1.5", "provider=legacy", kvrl_seed128cfb128_functions, nullptr},
    {"RC2-ECB", "provider=legacy", kvrl_rc2128ecb_functions, nullptr},
    {"RC2-CBC:RC2:RC2-128:1.2.840.113549.3.2", "provider=legacy", kvrl_rc2128cbc_functions, nullptr},
    {"RC2-40-CBC:RC2-40", "provider=legacy", kvrl_rc240cbc_functions, nullptr},
    {"RC2-64-CBC:RC2-64", "provider=legacy", kvrl_rc264cbc_functions, nullptr},
    {"RC2-CFB", "provider=legacy", kvrl_rc2128cfb64_functions, nullptr},
    {"RC2-OFB", "provider=legacy", kvrl_rc2128ofb64_functions, nullptr},
    {"RC4:1.2.840.113549.3.4", "provider=legacy", kvrl_rc4128_functions, nullptr},
    {"RC4-40", "provider=legacy", kvrl_rc440_functions, nullptr},
    {"RC4-HMAC-MD5", "provider=legacy", kvrl_rc4_hmac_md5_functions, nullptr},
    {"DESX-CBC:DESX", "provider=legacy", kvrl_tdes_desx_cbc_functions, nullptr},
    {"DES-ECB:1.3.14.3.2.6", "provider=legacy", kvrl_des_ecb_functions, nullptr},
    {"DES-CBC:DES:1.3.14.3.2.7", "provider=legacy", kvrl_des_cbc_functions, nullptr},
    {"DES-OFB:1.3.14.3.2.8", "provider=legacy", kvrl_des_ofb64_functions, nullptr},
    {"DES-CFB:1.3.14.3.2.9", "provider=legacy", kvrl_des_cfb64_functions, nullptr},
    {"DES-CFB1", "provider=legacy", kvrl_des_cfb1_functions, nullptr},
    {"DES-CFB8", "provider=legacy", kvrl_des_cfb8_functions, nullptr},
    kEnd,
};
// clang-format on
// clang-format off
constexpr KVRL_ALGORITHM kLegacyKdfs[] = {
    {"PBKDF1", "provider=legacy", kvrl_pbkdf1_functions, nullptr},
    {"PVKKDF", "provider=legacy", kvrl_pvkkdf_functions, nullptr},
    kEnd,
};
// clang-format on
constexpr KVRL_ALGORITHM kLegacySkeymgmt[] = {
    {"GENERIC-SECRET", "provider=legacy", kvrl_generic_skeymgmt_functions, nullptr},
    kEnd,
};

// The default provider's ciphers that may be offered, filled once, at its
// first start in the opener.
struct exported_ciphers {
    // Sized from the unfiltered list, end row included, because filtering can drop rows but not
    // add any. kDefaultCiphers has 139 cipher rows and one end row, so there is room for 140; with
    // the 13 AES-CBC-HMAC rows left out, 126 ciphers and the end row take 127 places. Adding a row
    // to kDefaultCiphers enlarges this array by itself. The fill is handed only a pointer to it,
    // so this size is what keeps the fill within bounds.
    std::array<KVRL_ALGORITHM, std::size(kDefaultCiphers)> table;
    // Guards the filling of the table beside it. Keeping the two in one structure ties them to the
    // same opener: each opener's copy has its own table and its own record of whether that table
    // was filled. A single guard shared by several openers would let the first one fill its table
    // and leave the others' tables unfilled, because their runs would be skipped.
    CRYPTO_ONCE_WORD once;
};
// The one writable object among these tables; the rows themselves are constants that can be
// shared. It is reached through the arrow operator, which leads to the instance in the opener's
// data, so the code using it must run with that opener's data in place. The fill, the once guard
// and the cipher query go through this same variable and therefore have to run for the same opener
// to see the same table.
KVRL_OPENER_DATA kvrl::OpenerVar<exported_ciphers> g_exported;

// Copies the offered ciphers from the constant list into the opener's table. It takes no arguments
// because it is the callback given to CRYPTO_once_run, so both source and destination are found
// through names at namespace scope. Neither length is passed: the end of the source is marked by
// its closing end row, and the destination is large enough because it was sized from the same
// list. Call it through default_prov_exported_ciphers, not directly, or the table could be
// rewritten while a reader is walking it.
void fill_once() { kvrl_prov_filter_capable_algorithms(kDefaultCiphers, g_exported->table.data()); }

// Turns a terminated table into a span of its real rows by taking the array length from the
// parameter type and leaving off the last element. kLegacyKdfs, for example, has three elements,
// PBKDF1, PVKKDF and the end row, and yields a span of two. The precondition is that the last
// element is kEnd: in a table written without it, the last real algorithm would silently be
// missing from the span. Passing a pointer instead of an array does not compile, since no length
// could be deduced.
template <size_t N>
constexpr std::span<const KVRL_ALGORITHM> rows(const KVRL_ALGORITHM (&t)[N]) {
    // Only a pointer and a count are stored; no row is copied. The span therefore lasts as long as
    // the array it was made from, which is why the tables passed here are constants at namespace
    // scope. The subtraction cannot wrap below zero, since an array has at least one element; a
    // table made of the end row alone would give an empty span.
    return {t, N - 1};
}

// Strips the availability tests from a cipher list, so that it has the same row type as the other
// tables and can be described by the same kind of span. No test is called: a row whose test
// answers 0 comes through like the rest. The result is thus the full list of ciphers named in the
// source, not the list of ciphers offered, and it must not be returned from a provider query in
// place of the filtered table.
template <size_t N>
constexpr std::array<KVRL_ALGORITHM, N> cipher_rows(const KVRL_CAPABLE_ALGORITHM (&t)[N]) {
    // Begins as N rows of null pointers, and the loop then overwrites each of them. Were the loop
    // ever shortened, the rows it did not reach would look like end rows and not hold undefined
    // values.
    std::array<KVRL_ALGORITHM, N> out{};
    // Runs over all N elements, end row included, so the copy is terminated just like its source.
    // For kDefaultCiphers that means indices 0 to 139, with the end row landing at 139. Stopping
    // at N - 1 would still leave a null row there because of the initialization above, but the
    // length has to stay N for the size() - 1 in kTables to come out right.
    for (size_t i = 0; i < N; ++i) {
        // Takes the plain row and leaves the test pointer behind. The copy is shallow: names,
        // properties and dispatch table are the same strings and arrays as in the source. At index
        // 54, for example, the row for AES-128-CBC-HMAC-SHA1 arrives with its name and the empty
        // kNoCipherFunctions table, and nothing in the copy shows any longer that its test answers
        // 0.
        out[i] = t[i].alg;
    }
    // Returned by value, so the result owns its rows. Since the whole function can be evaluated
    // during compilation, kAllDefaultCiphers becomes constant data and needs no code at start-up.
    return out;
}
// The complete default cipher list, 139 rows and the end row, including the 13 that are not
// offered. It needs a name of its own at namespace scope because kTables keeps a pointer into it;
// a temporary returned by cipher_rows would be gone by the time the span was read. Compare it with
// g_exported: this one is constant and answers which names exist in the source, while the other is
// filled at run time and answers which ciphers the provider hands out.
constexpr auto kAllDefaultCiphers = cipher_rows(kDefaultCiphers);

// clang-format off
constexpr kvrl::providers::AlgorithmTable kTables[] = {
    {"default digests",                  rows(kDefaultDigests)},
    {"default ciphers",                  {kAllDefaultCiphers.data(), kAllDefaultCiphers.size() - 1}},
    {"default MACs",                     rows(kDefaultMacs)},
    {"default KDFs",                     rows(kDefaultKdfs)},
    {"default random generators",        rows(kDefaultRands)},
    {"default key management",           rows(kDefaultKeymgmt)},
    {"default key exchange",             rows(kDefaultKeyexch)},
    {"default signatures",               rows(kDefaultSignature)},
    {"default asymmetric ciphers",       rows(kDefaultAsymCipher)},
    {"default KEMs",                     rows(kDefaultKem)},
    {"default symmetric key management", rows(kDefaultSkeymgmt)},
    {"default encoders",                 rows(kDefaultEncoder)},
    {"default decoders",                 rows(kDefaultDecoder)},
    {"default store loaders",            rows(kDefaultStore)},
    {"base random generators",           rows(kBaseRands)},
    {"base encoders",                    rows(kBaseEncoder)},
    {"base decoders",                    rows(kBaseDecoder)},
    {"base store loaders",               rows(kBaseStore)},
    {"legacy digests",                   rows(kLegacyDigests)},
    {"legacy ciphers",                   rows(kLegacyCiphers)},
    {"legacy KDFs",                      rows(kLegacyKdfs)},
    {"legacy symmetric key management",  rows(kLegacySkeymgmt)},
};
// clang-format on

}  // namespace

namespace kvrl::providers {

// Prepares the default provider's cipher table for the current opener, and must have run before
// default_prov_query is asked for ciphers, because the query returns the table without checking
// that it was filled. Calling it again is harmless: the once guard lets fill_once run a single
// time per opener, so a second start of the provider finds the table as the first one left it.
// Since the guard sits in the opener's data, a different opener gets its own fill.
void default_prov_exported_ciphers() { CRYPTO_once_run(&g_exported->once, fill_once); }

// Every built-in table is cached in the main method stores.
const KVRL_ALGORITHM *default_prov_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    // Each case hands out a pointer to the first row of a table, and the caller walks from there
    // to the null end row. The pointers stay valid after the call: they lead to constants or to
    // the opener's own data, and nothing is allocated that the caller would have to release. The
    // same name may occur under several operations with different dispatch tables; HMAC, for
    // instance, is a MAC, a key management and a signature row, so the operation number decides
    // which implementation is meant. The provider context is not used.
    switch (operation) {
    case KVRL_OP_DIGEST:
        // Thirty digests, among them a few that are not ordinary hash functions, such as NULL and
        // MD5-SHA1. The colon is the separator within a name string, so the SHA2-256 row registers
        // four names: SHA2-256, SHA-256, SHA256 and its object identifier. RIPEMD-160 is also
        // offered by the legacy provider with the same names and the same dispatch table; only the
        // property string tells the two rows apart.
        return kDefaultDigests;
    case KVRL_OP_CIPHER:
        // The one table here that is not a constant. It comes from the opener's data and holds the
        // result of filtering kDefaultCiphers, so default_prov_exported_ciphers must have run for
        // this opener first. Returning kDefaultCiphers itself is not possible, because its
        // elements are larger: each carries a test pointer after the row, and a caller stepping by
        // the size of a plain row would read the wrong fields. Returning kAllDefaultCiphers would
        // compile, but would offer the 13 AES-CBC-HMAC rows that have no functions.
        return g_exported->table.data();
    case KVRL_OP_MAC:
        // Nine MACs. HMAC, CMAC, SIPHASH and POLY1305 are listed again in the key management and
        // signature tables, with separate dispatch tables that present the MAC through the key
        // interface. A change to the names of one of these rows has to be made in all three
        // places, or the MAC would be known by different names depending on the operation.
        return kDefaultMacs;
    case KVRL_OP_KDF:
        // Twenty-two key derivation functions. Two rows have names that are easy to confuse:
        // X942KDF-CONCAT is an alias of X963KDF, while plain X942KDF is an alias of X942KDF-ASN1,
        // so the two X9.42 names lead to different implementations. HKDF has a general row and
        // three more with a digest in the name, each with its own dispatch table. TLS1-PRF, HKDF
        // and SCRYPT also appear under key management and key exchange.
        return kDefaultKdfs;
    case KVRL_OP_RAND:
        // Five random sources: three DRBG mechanisms, the seed source and a test generator. The
        // seed source uses the same dispatch table as the row in kBaseRands, so a change to its
        // functions shows in both providers. The test generator is listed on the same footing as
        // the others and is told apart by its name alone, since the five rows have identical
        // property strings.
        return kDefaultRands;
    case KVRL_OP_KEYMGMT:
        // Forty-two key types, each with a description. Several rows share a dispatch table:
        // TLS1-PRF, HKDF and SCRYPT use the one for KDF keys, and HMAC, SIPHASH and POLY1305 use
        // the one for MAC keys, whereas CMAC has its own. The names matter beyond this table,
        // since the signature, key exchange, KEM and cipher tables repeat them for the same keys;
        // RSA, for example, stands here and in three of those with an identical name string.
        return kDefaultKeymgmt;
    case KVRL_OP_KEYEXCH:
        // Seven key exchanges. X25519, X448 and DH repeat the names of their key types, while ECDH
        // has a name of its own and no key management row to match; the elliptic curve keys are
        // listed there as EC. The three KDF rows differ from their key management counterparts:
        // there TLS1-PRF, HKDF and SCRYPT share one dispatch table, here each has a separate one,
        // because the derivation to run has to follow from the row.
        return kDefaultKeyexch;
    case KVRL_OP_SIGNATURE:
        // Fifty-nine signature rows. RSA, DSA and ECDSA each have a plain row and further rows
        // that fix the digest, such as RSA-SHA2-256, and every one of these has its own dispatch
        // table and object identifier. Fetching by a combined name or identifier therefore leads
        // straight to one row. ECDSA has no key type of that name; its keys are EC. RSA-PSS is the
        // opposite case, with a key management row but no signature row under that name. The MAC
        // rows let a MAC be used through the signature interface.
        return kDefaultSignature;
    case KVRL_OP_ASYM_CIPHER:
        // Only RSA and SM2 offer public-key encryption. Both use the same name strings as in the
        // key management and signature tables, so one key type name finds its row in each of the
        // three.
        return kDefaultAsymCipher;
    case KVRL_OP_KEM:
        // Twelve rows served by five dispatch tables: X25519 and X448 share one, the three ML-KEM
        // sizes share another and the five hybrids a third, while RSA and EC have their own. The
        // functions behind a shared table cannot learn from the row which variant is in use and
        // must get it from the key. A change made for one size, say ML-KEM-512, thus reaches
        // ML-KEM-768 and ML-KEM-1024 as well.
        return kDefaultKem;
    case KVRL_OP_SKEYMGMT:
        // Two kinds of opaque secret key: AES and a generic one. The generic row uses the same
        // dispatch table as kLegacySkeymgmt, where it carries no description, so code that prints
        // descriptions has to accept a null one. The AES row is named with the identifier
        // 2.16.840.1.101.3.4.1, the arc under which the identifiers of the AES ciphers lie, and
        // not with that of a single mode.
        return kDefaultSkeymgmt;
    case KVRL_OP_ENCODER:
        // The names repeat on purpose: the name says which key type is written and the output
        // property says in which form. RSA, for example, has separate rows for output=text,
        // output=msblob and output=pvk, so a choice needs name and properties together. The rows
        // written out here carry the main name without aliases or identifiers. Part of the table
        // comes from row macros that receive a local macro with the provider name filled in; that
        // helper is undefined again after its use.
        return kDefaultEncoder;
    case KVRL_OP_DECODER:
        // Seventy-six rows. Here the name tells what comes out, and the input and structure
        // properties tell what goes in. The rows named DER yield DER and not a key: one turns PEM
        // into DER, and others unwrap or pass on a DER structure, after which a key row can take
        // over. PEM holding an RSA public key, for example, can go through PEMtoDER and then
        // SPKItoRSA-DER. The descriptions follow that pattern of source and result, and RSA alone
        // has six rows.
        return kDefaultDecoder;
    case KVRL_OP_STORE:
        // A single loader, for the name file. Its property string has fips=yes beside the provider
        // name, as the encoder and decoder rows have a fips setting, whereas the digest, cipher
        // and key tables of this provider give the provider name alone. The base provider lists
        // the same loader functions in kBaseStore.
        return kDefaultStore;
    default:
        // An operation this provider does not know yields a null pointer, not a pointer to an
        // empty table, so the caller has to test the result before reading a row. The no_cache
        // flag has been written by then, so it is defined in this case too. A new operation number
        // falls in here until it is given a case of its own.
        return nullptr;
    }
}

// Offers the part of the default provider's range that works on containers and sources, not on
// cryptographic operations: random seed, encoders, decoders and store. The dispatch tables are the
// default provider's own; just the property strings say provider=base. An application can
// therefore load this provider beside another one that lacks these operations, and select its rows
// by property. The flag pointer is written without a test, so it must not be null.
const KVRL_ALGORITHM *base_prov_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    // Four operations, each answered with a constant table, so unlike the default provider this
    // one has no table to prepare before its first query. Digests, ciphers and the key operations
    // are absent and reach the default branch; decoding a key through this provider needs another
    // provider to supply the matching key management.
    switch (operation) {
    case KVRL_OP_RAND:
        // Just the seed source, out of the five rows the default provider has. The DRBG mechanisms
        // and the test generator are not offered here, so a caller wanting CTR-DRBG, for example,
        // has to find it in another provider and can at most draw its seed from this one.
        return kBaseRands;
    case KVRL_OP_ENCODER:
        // Repeats the default provider's encoder rows with the other provider name. The two lists
        // are written out separately, and only the rows made by the KVRL_KEY2ANY_ROWS macros have
        // a common source. A text or blob encoder added to one list therefore has to be added to
        // the other by hand, with the same dispatch table and the right provider name in the
        // property string; a row copied with provider=default unchanged would be matched under the
        // wrong provider.
        return kBaseEncoder;
    case KVRL_OP_DECODER:
        // The same seventy-six decoders in the same order as kDefaultDecoder, differing just in
        // the provider name. As no macro joins the two lists, a row added, removed or corrected in
        // one has to be treated likewise in the other. When both providers are loaded, a decoder
        // name and input form match a row in each, and the provider property is what separates
        // them.
        return kBaseDecoder;
    case KVRL_OP_STORE:
        // The file loader again, under provider=base. Together with the decoders above it lets
        // this provider both open a file and take apart what is found in it, without the default
        // provider's rows.
        return kBaseStore;
    default:
        // This is the answer for the larger part of the operations, digests and ciphers among
        // them. A null result means that the provider has nothing for the operation; it is an
        // ordinary answer and not an error, and no error is raised here.
        return nullptr;
    }
}

// Offers older algorithms under provider=legacy, so that they are found only where this provider
// is loaded. Its tables are constants and its ciphers carry no availability tests, which is why
// there is no counterpart to default_prov_exported_ciphers and no required call before the first
// query. As in the other queries, the context is ignored and the flag pointer must be valid.
const KVRL_ALGORITHM *legacy_prov_query(void *, int operation, int *no_cache) {
    *no_cache = 0;
    // Four operations only. There are no key types, signatures or random sources here, so a
    // program using this provider normally needs a second one for those. RIPEMD-160 and
    // GENERIC-SECRET are the names it has in common with the default provider under the same
    // operation; with both loaded, a fetch that gives no provider property can match either.
    switch (operation) {
    case KVRL_OP_DIGEST:
        // Four digests. RIPEMD-160 points to the same functions as in kDefaultDigests, so both
        // providers compute it with the same code, whereas MD4, MDC2 and WHIRLPOOL are not in the
        // default table. A name added to the RIPEMD-160 row belongs in both tables, or an alias
        // would work with one provider and fail with the other.
        return kLegacyDigests;
    case KVRL_OP_CIPHER:
        // Thirty-two ciphers, returned without filtering because the rows are already of the plain
        // type. In several families the short name belongs to the CBC row: BF, CAST, IDEA, SEED,
        // RC2, DES and DESX are each an alias there. Single DES is found here, while the DES-EDE
        // and DES-EDE3 ciphers are in the default table. The BF-CBC row shows that a row may carry
        // more than one object identifier, in this case two.
        return kLegacyCiphers;
    case KVRL_OP_KDF:
        // PBKDF1 and PVKKDF, neither of which is in kDefaultKdfs. The decoders for input=pvk, on
        // the other hand, belong to the default and base providers, so work on such key files can
        // involve rows from more than one provider.
        return kLegacyKdfs;
    case KVRL_OP_SKEYMGMT:
        // The generic secret key alone, through the same functions as the default provider's row.
        // It lets the legacy provider manage opaque keys itself; there is no AES row, in keeping
        // with a cipher table that holds no AES.
        return kLegacySkeymgmt;
    default:
        // Key management, signatures, MACs, encoders and every other operation not named above end
        // here. The null pointer tells the caller to look at other providers; it must not be
        // treated as the start of a table.
        return nullptr;
    }
}

// The query of a provider that offers nothing. Neither the context nor the operation number is
// looked at, so a new operation needs no change here. It still writes the flag, as the other three
// queries do, so a caller can read it after the call without asking which provider answered.
const KVRL_ALGORITHM *null_prov_query(void *, int, int *no_cache) {
    *no_cache = 0;
    // The same answer the other queries give for an operation they lack. Callers that handle that
    // case need no special treatment for this provider, and there is no entry for it in kTables
    // because it has no rows to describe.
    return nullptr;
}

// Gives a view of the built-in tables for code that needs to go over the rows themselves, such as
// a count of their names. There are 22 entries: 14 for the default provider, 4 for base and 4 for
// legacy. The cipher entry covers the full list of 139, so such a count includes names the
// provider never offers. The queries do not read kTables, so a new table has to be entered both in
// its provider's switch and there; if the second is forgotten, the algorithms work but go
// uncounted.
std::span<const AlgorithmTable> algorithm_tables() { return kTables; }

}  // namespace kvrl::providers
