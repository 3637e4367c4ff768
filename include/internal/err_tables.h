// The reason-string tables generated from crypto/err/reasons.txt.
#pragma once

#include <kovrel/err.h>

struct kvrl_reason_table {
    int library;
    const ERR_STRING_ENTRY *entries;  // ended by {0, null}
};

// Every library's table, ended by {0, null}.
extern const kvrl_reason_table kvrl_err_reason_tables[];
