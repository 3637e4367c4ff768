// Removing a TLS 1.0-1.2 CBC record's padding and MAC after decryption, in
// constant time: the one routine both the provider block ciphers in TLS
// mode and the record layer use (it lives with the providers, below the
// TLS layer, so both can reach it) (RFC 5246 section 6.2.3.2; the Lucky
// Thirteen attack is why every step is free of secret-dependent branches and
// addresses).
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>

// rec holds *reclen decrypted bytes (data, MAC, padding, and for block
// ciphers the padding-length byte); origreclen is the record's length as
// received (the same bytes, before anything was stripped).  On return
// *reclen is the data's length and *mac points at macsize bytes of MAC:
// for a stream cipher (block_size 1) in place (*alloced 0), for a block
// cipher a fresh allocation the caller frees (*alloced 1) holding the MAC
// when the padding was good and random bytes (from libctx's generator)
// when it was not, so a bad padding shows only as a MAC that fails to
// compare.  aead says the padding was checked already (composite ciphers).
// Result 1, or 0 for a record too short for its MAC and padding, a MAC
// size above 64 or above origreclen, an origreclen of 2^31 or more, a bad
// padding when there is no MAC, or a failing allocation or random source.
// CT: only *reclen's bounds, origreclen, block_size and macsize leak; the
// padding length, its verdict and the MAC's position do not.
int tls_rl_strip_cbc_padding_and_mac(size_t *reclen, size_t origreclen, unsigned char *rec, unsigned char **mac,
                                     int *alloced, size_t block_size, size_t macsize, int aead, KVRL_LIB_CTX *libctx);
