// Base64 (RFC 4648 alphabet, "=" padding): the state record of the
// streaming coder behind EVP_ENCODE_CTX and the cores that the streaming
// calls, the block calls and the base64 filter BIO share.
//
// CT: the cores turn bytes into characters and back with arithmetic, not
// tables, so neither the data nor its encoding shows in memory addresses.
// What may leak is where the input holds characters outside the alphabet
// (line ends, whitespace, padding, the end marker) and whether it is valid.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

struct evp_encode_ctx_st {
    int32_t num;                 // encoding: input bytes held (0..47); decoding: characters held (0..63)
    unsigned char enc_data[80];  // those bytes or characters
    int32_t line_num;            // cleared by both init calls
    uint32_t flags;              // EVP_ENCODE_CTX_NO_NEWLINES
};

namespace kvrl::evp {

// The one flag of an encoding state: lines are not ended by newlines.
inline constexpr uint32_t EVP_ENCODE_CTX_NO_NEWLINES = 1;

// Replaces the flag word of a state (after EVP_EncodeInit, which clears it).
inline void evp_encode_ctx_set_flags(EVP_ENCODE_CTX *ctx, uint32_t flags) noexcept { ctx->flags = flags; }

// Encodes n bytes: four characters per three bytes, the last group padded
// with "=".  With a state whose newline flag is clear, a newline follows
// every 48 bytes from the start of in.  Writes a NUL after the output and
// returns the characters written (newlines counted, the NUL not).  out must
// hold 4 * ceil(n / 3) + n / 48 + 1 bytes.
size_t evp_base64_encode_blocks(const EVP_ENCODE_CTX *ctx, unsigned char *out, const unsigned char *in,
                                size_t n) noexcept;

// Decodes n characters, after dropping leading spaces and tabs and (while
// more than three remain) trailing whitespace, line ends and "-".  What is
// left must be whole groups of alphabet characters and "=" (which decodes
// as zero bits wherever it stands).  pad (0..2) is the number of bytes the
// last group does not give; -1 counts the "=" among the last group's last
// two characters.  The state (which may be null) is not read.  Returns the
// bytes written (at most 3 per group), 0 for no group, or -1.
int evp_base64_decode_block(const EVP_ENCODE_CTX *ctx, unsigned char *out, const unsigned char *in, size_t n,
                            int pad) noexcept;

}  // namespace kvrl::evp
