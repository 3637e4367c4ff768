// The providers' cipher implementations as the algorithm tables take them:
// each cipher's dispatch table, and the rows (names with their aliases and
// object identifiers, property, dispatch table, description) that the
// default and legacy providers offer for the ciphers built so far, in the
// providers' table order.
#pragma once

#include <kovrel/core.h>

#include <span>

extern "C" {
// A const array at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern. KVRL_CIPHER_DISPATCH_TABLE defines its array without extern, so a module has to include
// these declarations before it uses the macro; otherwise the symbol stays local to that module and
// references through this header fail to link. The bounds are left open, so sizeof does not work
// on these names, and a reader walks the rows until it meets identifier 0.
extern const KVRL_DISPATCH kvrl_null_functions[];
extern const KVRL_DISPATCH kvrl_aes256ecb_functions[];
extern const KVRL_DISPATCH kvrl_aes192ecb_functions[];
extern const KVRL_DISPATCH kvrl_aes128ecb_functions[];
extern const KVRL_DISPATCH kvrl_aes256cbc_functions[];
extern const KVRL_DISPATCH kvrl_aes192cbc_functions[];
extern const KVRL_DISPATCH kvrl_aes128cbc_functions[];
// A table built from kCtsEntries shares the context and routine table of its CBC module G but has
// its own initialisers, update, final and parameter functions. cts_einit and cts_dinit pass null
// parameters to the generic initialiser and then give the caller's array to the CTS setter. The
// record names no opaque-key initialisers, so those rows are absent from the table.
extern const KVRL_DISPATCH kvrl_aes128cbc_cts_functions[];
extern const KVRL_DISPATCH kvrl_aes192cbc_cts_functions[];
extern const KVRL_DISPATCH kvrl_aes256cbc_cts_functions[];
// OFB produces a keystream, so output is as long as input and no padding is needed. The context's
// num keeps the position between calls: with 16-byte blocks, after 20 bytes it is 4, and the next
// call goes on from byte 4 of the second keystream block.
extern const KVRL_DISPATCH kvrl_aes256ofb_functions[];
extern const KVRL_DISPATCH kvrl_aes192ofb_functions[];
extern const KVRL_DISPATCH kvrl_aes128ofb_functions[];
extern const KVRL_DISPATCH kvrl_aes256cfb_functions[];
extern const KVRL_DISPATCH kvrl_aes192cfb_functions[];
extern const KVRL_DISPATCH kvrl_aes128cfb_functions[];
// CFB1 feeds back one bit at a time. With use_bits set in the context, the length given to the hw
// cipher routine counts bits, so 16 then means two bytes of data.
extern const KVRL_DISPATCH kvrl_aes256cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aes192cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aes128cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aes256cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aes192cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aes128cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aes256ctr_functions[];
extern const KVRL_DISPATCH kvrl_aes192ctr_functions[];
extern const KVRL_DISPATCH kvrl_aes128ctr_functions[];
// XTS is standardised for AES-128 and AES-256 but not for AES-192, hence two tables. It takes two
// AES keys joined together, so the 256-bit form needs 64 bytes of key.
extern const KVRL_DISPATCH kvrl_aes256xts_functions[];
extern const KVRL_DISPATCH kvrl_aes128xts_functions[];
extern const KVRL_DISPATCH kvrl_aes256gcm_functions[];
extern const KVRL_DISPATCH kvrl_aes192gcm_functions[];
extern const KVRL_DISPATCH kvrl_aes128gcm_functions[];
extern const KVRL_DISPATCH kvrl_aes256ccm_functions[];
extern const KVRL_DISPATCH kvrl_aes192ccm_functions[];
extern const KVRL_DISPATCH kvrl_aes128ccm_functions[];
// Key wrap adds an 8-byte integrity block, so a 32-byte key wraps to 40 bytes; output buffers must
// allow for it.
extern const KVRL_DISPATCH kvrl_aes256wrap_functions[];
extern const KVRL_DISPATCH kvrl_aes192wrap_functions[];
extern const KVRL_DISPATCH kvrl_aes128wrap_functions[];
// The padded form of key wrap also takes lengths that are not a multiple of 8: 20 bytes are padded
// to 24 and wrap to 32.
extern const KVRL_DISPATCH kvrl_aes256wrappad_functions[];
extern const KVRL_DISPATCH kvrl_aes192wrappad_functions[];
extern const KVRL_DISPATCH kvrl_aes128wrappad_functions[];
extern const KVRL_DISPATCH kvrl_aes256wrapinv_functions[];
extern const KVRL_DISPATCH kvrl_aes192wrapinv_functions[];
extern const KVRL_DISPATCH kvrl_aes128wrapinv_functions[];
extern const KVRL_DISPATCH kvrl_aes256wrappadinv_functions[];
extern const KVRL_DISPATCH kvrl_aes192wrappadinv_functions[];
extern const KVRL_DISPATCH kvrl_aes128wrappadinv_functions[];
extern const KVRL_DISPATCH kvrl_aria256gcm_functions[];
extern const KVRL_DISPATCH kvrl_aria192gcm_functions[];
extern const KVRL_DISPATCH kvrl_aria128gcm_functions[];
extern const KVRL_DISPATCH kvrl_aria256ccm_functions[];
extern const KVRL_DISPATCH kvrl_aria192ccm_functions[];
extern const KVRL_DISPATCH kvrl_aria128ccm_functions[];
extern const KVRL_DISPATCH kvrl_aria256ecb_functions[];
extern const KVRL_DISPATCH kvrl_aria192ecb_functions[];
extern const KVRL_DISPATCH kvrl_aria128ecb_functions[];
// AriaDesc has a null kCbc, so CBC has no bulk routine from it and runs over the block function.
// That function is the same for both directions; the direction lies in the key schedule alone.
extern const KVRL_DISPATCH kvrl_aria256cbc_functions[];
extern const KVRL_DISPATCH kvrl_aria192cbc_functions[];
extern const KVRL_DISPATCH kvrl_aria128cbc_functions[];
extern const KVRL_DISPATCH kvrl_aria256ofb_functions[];
extern const KVRL_DISPATCH kvrl_aria192ofb_functions[];
extern const KVRL_DISPATCH kvrl_aria128ofb_functions[];
extern const KVRL_DISPATCH kvrl_aria256cfb_functions[];
extern const KVRL_DISPATCH kvrl_aria192cfb_functions[];
extern const KVRL_DISPATCH kvrl_aria128cfb_functions[];
extern const KVRL_DISPATCH kvrl_aria256cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aria192cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aria128cfb1_functions[];
extern const KVRL_DISPATCH kvrl_aria256cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aria192cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aria128cfb8_functions[];
extern const KVRL_DISPATCH kvrl_aria256ctr_functions[];
extern const KVRL_DISPATCH kvrl_aria192ctr_functions[];
extern const KVRL_DISPATCH kvrl_aria128ctr_functions[];
extern const KVRL_DISPATCH kvrl_camellia256ecb_functions[];
extern const KVRL_DISPATCH kvrl_camellia192ecb_functions[];
extern const KVRL_DISPATCH kvrl_camellia128ecb_functions[];
// CamelliaDesc, unlike the ARIA and SM4 descriptions, supplies its own CBC routine. Its set_key
// ignores the direction, because one schedule serves both encrypt and decrypt.
extern const KVRL_DISPATCH kvrl_camellia256cbc_functions[];
extern const KVRL_DISPATCH kvrl_camellia192cbc_functions[];
extern const KVRL_DISPATCH kvrl_camellia128cbc_functions[];
extern const KVRL_DISPATCH kvrl_camellia128cbc_cts_functions[];
extern const KVRL_DISPATCH kvrl_camellia192cbc_cts_functions[];
extern const KVRL_DISPATCH kvrl_camellia256cbc_cts_functions[];
extern const KVRL_DISPATCH kvrl_camellia256ofb_functions[];
extern const KVRL_DISPATCH kvrl_camellia192ofb_functions[];
extern const KVRL_DISPATCH kvrl_camellia128ofb_functions[];
extern const KVRL_DISPATCH kvrl_camellia256cfb_functions[];
extern const KVRL_DISPATCH kvrl_camellia192cfb_functions[];
extern const KVRL_DISPATCH kvrl_camellia128cfb_functions[];
extern const KVRL_DISPATCH kvrl_camellia256cfb1_functions[];
extern const KVRL_DISPATCH kvrl_camellia192cfb1_functions[];
extern const KVRL_DISPATCH kvrl_camellia128cfb1_functions[];
extern const KVRL_DISPATCH kvrl_camellia256cfb8_functions[];
extern const KVRL_DISPATCH kvrl_camellia192cfb8_functions[];
extern const KVRL_DISPATCH kvrl_camellia128cfb8_functions[];
extern const KVRL_DISPATCH kvrl_camellia256ctr_functions[];
extern const KVRL_DISPATCH kvrl_camellia192ctr_functions[];
extern const KVRL_DISPATCH kvrl_camellia128ctr_functions[];
// SM4 has one key size: Sm4Desc::set_key fails unless keylen is 16, which is why there are no 192
// or 256 variants.
extern const KVRL_DISPATCH kvrl_sm4128gcm_functions[];
extern const KVRL_DISPATCH kvrl_sm4128ccm_functions[];
extern const KVRL_DISPATCH kvrl_sm4128ecb_functions[];
extern const KVRL_DISPATCH kvrl_sm4128cbc_functions[];
extern const KVRL_DISPATCH kvrl_sm4128ctr_functions[];
extern const KVRL_DISPATCH kvrl_sm4128ofb128_functions[];
extern const KVRL_DISPATCH kvrl_sm4128cfb128_functions[];
extern const KVRL_DISPATCH kvrl_sm4128xts_functions[];
extern const KVRL_DISPATCH kvrl_chacha20_functions[];
extern const KVRL_DISPATCH kvrl_chacha20_poly1305_functions[];
// CAST5 works in 8-byte blocks, half of kMaxBlock, so code that handles these contexts must use
// block_size and not assume 16.
extern const KVRL_DISPATCH kvrl_cast5128ecb_functions[];
extern const KVRL_DISPATCH kvrl_cast5128cbc_functions[];
extern const KVRL_DISPATCH kvrl_cast5128ofb64_functions[];
extern const KVRL_DISPATCH kvrl_cast5128cfb64_functions[];
extern const KVRL_DISPATCH kvrl_bf128ecb_functions[];
extern const KVRL_DISPATCH kvrl_bf128cbc_functions[];
extern const KVRL_DISPATCH kvrl_bf128ofb64_functions[];
extern const KVRL_DISPATCH kvrl_bf128cfb64_functions[];
extern const KVRL_DISPATCH kvrl_idea128ecb_functions[];
extern const KVRL_DISPATCH kvrl_idea128cbc_functions[];
extern const KVRL_DISPATCH kvrl_idea128ofb64_functions[];
extern const KVRL_DISPATCH kvrl_idea128cfb64_functions[];
extern const KVRL_DISPATCH kvrl_seed128ecb_functions[];
extern const KVRL_DISPATCH kvrl_seed128cbc_functions[];
extern const KVRL_DISPATCH kvrl_seed128ofb128_functions[];
extern const KVRL_DISPATCH kvrl_seed128cfb128_functions[];
extern const KVRL_DISPATCH kvrl_rc2128ecb_functions[];
extern const KVRL_DISPATCH kvrl_rc2128cbc_functions[];
extern const KVRL_DISPATCH kvrl_rc240cbc_functions[];
extern const KVRL_DISPATCH kvrl_rc264cbc_functions[];
extern const KVRL_DISPATCH kvrl_rc2128cfb64_functions[];
extern const KVRL_DISPATCH kvrl_rc2128ofb64_functions[];
// RC4 takes no IV and its state moves on with the data, so repeating a keystream means setting the
// key again.
extern const KVRL_DISPATCH kvrl_rc4128_functions[];
extern const KVRL_DISPATCH kvrl_rc440_functions[];
extern const KVRL_DISPATCH kvrl_rc4_hmac_md5_functions[];
}

namespace kvrl::ciphers {

// One row of a provider's cipher table.
struct CipherRow {
    // All the names of a cipher share this one string, so a lookup has to match against its parts
    // and not compare the whole.
    const char *names;  // primary name first, then aliases and dotted object identifiers
    const char *properties;
    // Points at one of the static arrays declared above; the row does not own it, and its length
    // is found from the end entry.
    const KVRL_DISPATCH *dispatch;
    // Code that prints or copies the description has to allow for null.
    const char *description;  // null in every row
};

// The rows of the default provider's and the legacy provider's cipher
// tables for the ciphers built so far (no end entry).
std::span<const CipherRow> default_cipher_rows();
// The span carries the row count, so loop by its size and do not look for a closing row as with a
// dispatch table. It is a view that owns nothing, so the rows behind it must outlive its users.
std::span<const CipherRow> legacy_cipher_rows();

}  // namespace kvrl::ciphers
