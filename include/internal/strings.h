// String, number and hexadecimal helpers of the core runtime.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>

#define KVRL_STRDUP(s) KOVREL_str_clone((s), __FILE__, __LINE__)
#define KVRL_STRNDUP(s, n) KOVREL_str_clone_n((s), (n), __FILE__, __LINE__)
#define KVRL_MEMDUP(p, n) KOVREL_mem_clone((p), (n), __FILE__, __LINE__)

extern "C" {

// The signed form of KOVREL_str_to_ulong: 1 with *value set, else 0 with
// *value untouched.
int kvrl_str_to_long(const char *str, char **endptr, int base, long *value);

// Writes the two upper-case hexadecimal digits of a byte; returns 2.
int kvrl_byte_to_hex(char *buf, unsigned char byte);

// Parses hexadecimal text (sep between bytes is skipped; 0 means none) into
// a new buffer of the parsed bytes; *buflen (may be null) gets their count.
// Null, with an error raised, on text under two characters, an odd number
// of digits or a character that is not a digit.
unsigned char *kvrl_hexstr2buf_sep(const char *str, long *buflen, char sep);

// Formats n bytes as upper-case hexadecimal pairs, each followed by sep
// except the last (0: no separator), into new text.  Null for negative n.
char *kvrl_buf2hexstr_sep(const unsigned char *buf, long n, char sep);

// Copies the runtime's text for an error number into buf (cut to size - 1
// characters); 0 when size is below 2 or the number has no text.
int kvrl_strerror_copy(int errnum, char *buf, size_t size);

}  // extern "C"
