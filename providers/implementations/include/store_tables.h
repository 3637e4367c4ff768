// The built-in providers' store loader ("file") and the decoders it ends
// its chains with, which no provider lists.
#pragma once

#include <kovrel/core.h>

#include <cstddef>

extern "C" const KVRL_DISPATCH kvrl_file_store_functions[];
// The "obj" decoders of the file loader: DER, MSBLOB, PVK and RAW input,
// in that order, ended by an entry without names.
extern const KVRL_ALGORITHM kvrl_file_store_any2obj_algorithms[];

// Raw input that becomes a symmetric key may be at most this long; longer
// input is refused.
inline constexpr size_t kvrl_file_store_raw_limit = 2048;

// Whether a directory entry passes the search: search_name is the eight
// hexadecimal digits of a subject name hash (empty: every entry passes),
// expected the store info type asked for (0: any).
bool kvrl_file_store_entry_matches(const char *search_name, int expected, const char *entry);

// The URI of a directory entry: the directory's URI and the entry joined
// as the system joins paths (no "/" after a device's ":" or after a "/"),
// or null when memory runs out.
char *kvrl_file_store_entry_uri(const char *dir_uri, const char *entry);
