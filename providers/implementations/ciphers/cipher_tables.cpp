// The cipher rows of the default and legacy providers, for the ciphers
// built so far, in the providers' table order.
#include "cipher_tables.h"

#include <iterator>

namespace {

using kvrl::ciphers::CipherRow;

// Maps cipher names to the function tables that implement them, as constant data with no set-up at
// run time. Each row joins a colon-separated list of names, which in many rows ends in a dotted
// object identifier, to the property string below, a function table and a null last field. The
// names "AES256" and "2.16.840.1.101.3.4.1.42" thus stand in the same row and both lead to
// kvrl_aes256cbc_functions. The two functions at the end hand the rows out as spans, so a consumer
// gets a pointer and a count and does not own the table.
constexpr const char *kDefault = "provider=default";

// clang-format off
constexpr CipherRow kDefaultRows[] = {
    {"NULL", kDefault, kvrl_null_functions, nullptr},
    {"AES-256-ECB:2.16.840.1.101.3.4.1.41", kDefault, kvrl_aes256ecb_functions, nullptr},
    {"AES-192-ECB:2.16.840.1.101.3.4.1.21", kDefault, kvrl_aes192ecb_functions, nullptr},
    {"AES-128-ECB:2.16.840.1.101.3.4.1.1", kDefault, kvrl_aes128ecb_functions, nullptr},
    {"AES-256-CBC:AES256:2.16.840.1.101.3.4.1.42", kDefault, kvrl_aes256cbc_functions, nullptr},
    {"AES-192-CBC:AES192:2.16.840.1.101.3.4.1.22", kDefault, kvrl_aes192cbc_functions, nullptr},
    {"AES-128-CBC:AES128:2.16.840.1.101.3.4.1.2", kDefault, kvrl_aes128cbc_functions, nullptr},
    {"AES-128-CBC-CTS", kDefault, kvrl_aes128cbc_cts_functions, nullptr},
    {"AES-192-CBC-CTS", kDefault, kvrl_aes192cbc_cts_functions, nullptr},
    {"AES-256-CBC-CTS", kDefault, kvrl_aes256cbc_cts_functions, nullptr},
    {"AES-256-OFB:2.16.840.1.101.3.4.1.43", kDefault, kvrl_aes256ofb_functions, nullptr},
    {"AES-192-OFB:2.16.840.1.101.3.4.1.23", kDefault, kvrl_aes192ofb_functions, nullptr},
    {"AES-128-OFB:2.16.840.1.101.3.4.1.3", kDefault, kvrl_aes128ofb_functions, nullptr},
    {"AES-256-CFB:2.16.840.1.101.3.4.1.44", kDefault, kvrl_aes256cfb_functions, nullptr},
    {"AES-192-CFB:2.16.840.1.101.3.4.1.24", kDefault, kvrl_aes192cfb_functions, nullptr},
    {"AES-128-CFB:2.16.840.1.101.3.4.1.4", kDefault, kvrl_aes128cfb_functions, nullptr},
    {"AES-256-CFB1", kDefault, kvrl_aes256cfb1_functions, nullptr},
    {"AES-192-CFB1", kDefault, kvrl_aes192cfb1_functions, nullptr},
    {"AES-128-CFB1", kDefault, kvrl_aes128cfb1_functions, nullptr},
    {"AES-256-CFB8", kDefault, kvrl_aes256cfb8_functions, nullptr},
    {"AES-192-CFB8", kDefault, kvrl_aes192cfb8_functions, nullptr},
    {"AES-128-CFB8", kDefault, kvrl_aes128cfb8_functions, nullptr},
    {"AES-256-CTR", kDefault, kvrl_aes256ctr_functions, nullptr},
    {"AES-192-CTR", kDefault, kvrl_aes192ctr_functions, nullptr},
    {"AES-128-CTR", kDefault, kvrl_aes128ctr_functions, nullptr},
    {"AES-256-XTS:1.3.111.2.1619.0.1.2", kDefault, kvrl_aes256xts_functions, nullptr},
    {"AES-128-XTS:1.3.111.2.1619.0.1.1", kDefault, kvrl_aes128xts_functions, nullptr},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", kDefault, kvrl_aes256gcm_functions, nullptr},
    {"AES-192-GCM:id-aes192-GCM:2.16.840.1.101.3.4.1.26", kDefault, kvrl_aes192gcm_functions, nullptr},
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", kDefault, kvrl_aes128gcm_functions, nullptr},
    {"AES-256-CCM:id-aes256-CCM:2.16.840.1.101.3.4.1.47", kDefault, kvrl_aes256ccm_functions, nullptr},
    {"AES-192-CCM:id-aes192-CCM:2.16.840.1.101.3.4.1.27", kDefault, kvrl_aes192ccm_functions, nullptr},
    {"AES-128-CCM:id-aes128-CCM:2.16.840.1.101.3.4.1.7", kDefault, kvrl_aes128ccm_functions, nullptr},
    {"AES-256-WRAP:id-aes256-wrap:AES256-WRAP:2.16.840.1.101.3.4.1.45", kDefault, kvrl_aes256wrap_functions, nullptr},
    {"AES-192-WRAP:id-aes192-wrap:AES192-WRAP:2.16.840.1.101.3.4.1.25", kDefault, kvrl_aes192wrap_functions, nullptr},
    {"AES-128-WRAP:id-aes128-wrap:AES128-WRAP:2.16.840.1.101.3.4.1.5", kDefault, kvrl_aes128wrap_functions, nullptr},
    {"AES-256-WRAP-PAD:id-aes256-wrap-pad:AES256-WRAP-PAD:2.16.840.1.101.3.4.1.48", kDefault, kvrl_aes256wrappad_functions, nullptr},
    {"AES-192-WRAP-PAD:id-aes192-wrap-pad:AES192-WRAP-PAD:2.16.840.1.101.3.4.1.28", kDefault, kvrl_aes192wrappad_functions, nullptr},
    {"AES-128-WRAP-PAD:id-aes128-wrap-pad:AES128-WRAP-PAD:2.16.840.1.101.3.4.1.8", kDefault, kvrl_aes128wrappad_functions, nullptr},
    {"AES-256-WRAP-INV:AES256-WRAP-INV", kDefault, kvrl_aes256wrapinv_functions, nullptr},
    {"AES-192-WRAP-INV:AES192-WRAP-INV", kDefault, kvrl_aes192wrapinv_functions, nullptr},
    {"AES-128-WRAP-INV:AES128-WRAP-INV", kDefault, kvrl_aes128wrapinv_functions, nullptr},
    {"AES-256-WRAP-PAD-INV:AES256-WRAP-PAD-INV", kDefault, kvrl_aes256wrappadinv_functions, nullptr},
    {"AES-192-WRAP-PAD-INV:AES192-WRAP-PAD-INV", kDefault, kvrl_aes192wrappadinv_functions, nullptr},
    {"AES-128-WRAP-PAD-INV:AES128-WRAP-PAD-INV", kDefault, kvrl_aes128wrappadinv_functions, nullptr},
    {"ChaCha20", kDefault, kvrl_chacha20_functions, nullptr},
    {"ChaCha20-Poly1305", kDefault, kvrl_chacha20_poly1305_functions, nullptr},
};
// clang-format on

}  // namespace

namespace kvrl::ciphers {

// The span is built from the whole array, so its length follows the initialiser list and a new row
// needs no count to be changed. There is no terminating row: a consumer has to stop at size(), and
// the first entry, named "NULL", is an ordinary cipher row rather than an end marker. The array
// has static storage, so the span and pointers into it stay valid while the program runs.
std::span<const CipherRow> default_cipher_rows() { return kDefaultRows; }
// An empty span has a size of zero, so a loop over it does nothing and a consumer needs no special
// case, but the first element must not be read without looking at the size. Rows added here would
// need an array with static storage, as kDefaultRows has, because a span does not keep its
// elements alive.
std::span<const CipherRow> legacy_cipher_rows() { return {}; }

}  // namespace kvrl::ciphers
