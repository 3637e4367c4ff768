// The string tables generated from crypto/err/reasons.txt.
#pragma once

#include <kovrel/err.h>

struct kvrl_reason_table {
    int library;
    const ERR_STRING_ENTRY *entries;  // ended by {0, null}
};

// Every library's table, ended by {0, null}.
extern const kvrl_reason_table kvrl_err_reason_tables[];

// The two built-in tables: the libraries' names (key: library << 23) and
// the reasons every library shares (key: the reason with its flags).
extern const ERR_STRING_ENTRY kvrl_err_library_names[];
extern const ERR_STRING_ENTRY kvrl_err_common_reasons[];
