// Parameter records inside the library: the buffer-replacing operations of
// the providers, the set-or-push helpers of key export, and the parts that
// the copies and the builder share.
#pragma once

#include <kovrel/params.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Replaces *buf (wiped over *buf_len and freed) with a new copy of the
// entry's octets, or with null and 0 when the entry has no data or size 0.
// -1 for a null entry, 0 on failure (the caller's buffer untouched), 1.
int kvrl_param_take_octet_string(const KVRL_PARAM *p, void **buf, size_t *buf_len);
// The same after locating the key; -1 when it is absent.
int kvrl_param_find_take_octet_string(const KVRL_PARAM *params, const char *key, void **buf, size_t *buf_len);
// Replaces *buf (wiped and freed) with the concatenated octets of n entries,
// every one of type KVRL_PARAM_OCTETS; n = 0 changes nothing.  A joined
// length of 0 gives a 1-byte zeroed buffer.  0 on failure, nothing raised.
int kvrl_param_join_octet_strings(size_t n, const KVRL_PARAM *const *ps, void **buf, size_t *buf_len);
// Its worker: with out null, *len receives the joined length; otherwise the
// octets are written into out, which holds *len bytes, and *len receives
// what was written.
int kvrl_param_write_octet_strings(size_t n, const KVRL_PARAM *const *ps, unsigned char *out, size_t *len);

// Set-or-push: with a builder, the matching push; without one, the matching
// setter on the template's entry of that key (a key the template lacks is
// success and changes nothing).
int kvrl_param_build_set_int(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, int num);
int kvrl_param_build_set_long(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, long num);
int kvrl_param_build_set_utf8_string(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const char *buf);
int kvrl_param_build_set_octet_string(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const unsigned char *data,
                                      size_t data_len);

int kvrl_param_build_set_bn(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const struct bignum_st *bn);
// Without a builder the template's entry is narrowed to sz and receives
// the number padded to exactly that size.
int kvrl_param_build_set_bn_pad(KVRL_PARAM_BLD *bld, KVRL_PARAM *p, const char *key, const struct bignum_st *bn,
                                size_t sz);

// Value storage is laid out in 8-byte blocks.
constexpr size_t kvrl_param_bytes_to_blocks(size_t n) { return (n + 7) / 8; }
// Writes the owning end entry of an array laid out in one block.
void kvrl_param_set_block_end(KVRL_PARAM *p, void *secure_block, size_t secure_size, size_t main_size);

}  // extern "C"
