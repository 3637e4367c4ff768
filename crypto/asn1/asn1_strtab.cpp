// The string table: for each name attribute the limits in characters and
// the string types its values may take, and the library-wide mask of
// permitted types that strings made by attribute follow.
#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/gen/nids.h>
#include <kovrel/stack.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// clang-format off
constexpr ASN1_STRING_TABLE tbl_standard[] = {
    {NID_CN,                    1,    64, DIRSTRING_TYPE, 0},
    {NID_C,                     2,     2, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
    {NID_L,                     1,   128, DIRSTRING_TYPE, 0},
    {NID_ST,                    1,   128, DIRSTRING_TYPE, 0},
    {NID_O,                     1,    64, DIRSTRING_TYPE, 0},
    {NID_OU,                    1,    64, DIRSTRING_TYPE, 0},
    {NID_emailAddress,          1,   128, B_ASN1_IA5STRING, STABLE_NO_MASK},
    {NID_unstructuredName,      1,    -1, DIRSTRING_TYPE | B_ASN1_IA5STRING, 0},
    {NID_challengePassword,     1,    -1, DIRSTRING_TYPE | B_ASN1_IA5STRING, 0},
    {NID_unstructuredAddress,   1,    -1, DIRSTRING_TYPE, 0},
    {NID_GN,                    1, 32768, DIRSTRING_TYPE, 0},
    {NID_SN,                    1, 32768, DIRSTRING_TYPE, 0},
    {NID_initials,              1, 32768, DIRSTRING_TYPE, 0},
    {NID_serialNumber,          1,    64, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
    {NID_friendlyName,         -1,    -1, B_ASN1_BMPSTRING, STABLE_NO_MASK},
    {NID_name,                  1, 32768, DIRSTRING_TYPE, 0},
    {NID_dnQualifier,          -1,    -1, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
    {NID_DC,                    1,    -1, B_ASN1_IA5STRING, STABLE_NO_MASK},
    {NID_CSPName,              -1,    -1, B_ASN1_BMPSTRING, STABLE_NO_MASK},
    {NID_mail,                  1,   256, B_ASN1_IA5STRING, STABLE_NO_MASK},
    {NID_jurisdictionC,         2,     2, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
    {NID_INN,                   1,    12, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {NID_OGRN,                  1,    13, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {NID_SNILS,                 1,    11, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {NID_c3,                    3,     3, B_ASN1_PRINTABLESTRING, STABLE_NO_MASK},
    {NID_n3,                    3,     3, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {NID_dnsName,               0,    -1, B_ASN1_UTF8STRING, STABLE_NO_MASK},
    {NID_id_on_SmtpUTF8Mailbox, 1,   128, B_ASN1_UTF8STRING, STABLE_NO_MASK},
};
// clang-format on

constexpr bool sorted_by_nid() {
    for (size_t i = 1; i < std::size(tbl_standard); ++i) {
        // Equal neighbours count as unsorted too, so a new row needs a nid of its own and its
        // place in nid order, or the build stops at the assertion below.
        if (tbl_standard[i - 1].nid >= tbl_standard[i].nid) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_by_nid(), "the built-in rows are searched by binary search");

// The opener's mask and added entries.  They carry no lock: they are set
// while the library is configured, before strings are made by several tasks.
struct table_state {
    unsigned long global_mask;
    KOVREL_SK *added;  // ASN1_STRING_TABLE *, ordered by nid; null until the first add
};
KVRL_OPENER_DATA kvrl::OpenerVar<table_state> g_table{table_state{B_ASN1_UTF8STRING, nullptr}};

// The search stops at the first row whose nid is not below the wanted one. That may be the end or
// a row of a larger nid, so both are ruled out before a row is returned; a miss gives null.
const ASN1_STRING_TABLE *standard_row(int nid) {
    const auto *end = std::end(tbl_standard);
    const auto *row = std::lower_bound(std::begin(tbl_standard), end, nid,
                                       [](const ASN1_STRING_TABLE &r, int n) { return r.nid < n; });
    return row != end && row->nid == nid ? row : nullptr;
}

ASN1_STRING_TABLE *added_at(const KOVREL_SK *sk, int i) {
    return static_cast<ASN1_STRING_TABLE *>(KOVREL_sk_get(sk, i));
}

// The position of the first added entry whose nid is not below nid.
int added_lower_bound(const KOVREL_SK *sk, int nid) {
    // The answer stays within lo..hi, and hi starts at the count, so a nid above every entry
    // yields the count, the place for appending. With nids 3, 7, 9 and a wanted 8, mid is 1, then
    // 2, and the result is 2: the position of 9, where 8 has to go in.
    int lo = 0;
    int hi = KOVREL_sk_count(sk);
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (added_at(sk, mid)->nid < nid) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Unlike lookup, this does not load the configuration, so ASN1_STRING_TABLE_add can use it while a
// configuration module is adding entries.
ASN1_STRING_TABLE *added_entry(int nid) {
    const KOVREL_SK *sk = g_table->added;
    if (sk == nullptr) {
        return nullptr;
    }
    const int i = added_lower_bound(sk, nid);
    return i < KOVREL_sk_count(sk) && added_at(sk, i)->nid == nid ? added_at(sk, i) : nullptr;
}

// The entry of nid, added ones first; the configuration, whose modules may
// add entries, is loaded first.
const ASN1_STRING_TABLE *lookup(int nid) {
    (void)KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr);
    // An added entry hides the built-in row of the same nid completely. ASN1_STRING_TABLE_add
    // starts from a copy of that row, so whatever it was not given carries over.
    if (const ASN1_STRING_TABLE *e = added_entry(nid)) {
        return e;
    }
    return standard_row(nid);
}

// Reads a whole unsigned number in C notation (0x hexadecimal, a leading
// 0 octal, else decimal); false for an empty text, a stray character or a
// value past the range.
bool parse_number(const char *p, unsigned long *out) {
    // A lone 0 takes the octal branch without skipping a character, so the digit is still read and
    // gives 0. After 0x both characters are skipped, which is why 0x alone is then found empty.
    // 010 gives 8, 0x10 gives 16, and 09 fails at the 9.
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    if (*p == '\0') {
        return false;
    }
    unsigned long v = 0;
    for (; *p != '\0'; ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // The range is tested before multiplying, since unsigned arithmetic would wrap unnoticed.
        // A hexadecimal letter in a decimal or octal number falls to the first test, as its d is
        // at least 10.
        if (d >= base || v > (~0UL - d) / base) {
            return false;
        }
        v = v * base + d;
    }
    *out = v;
    return true;
}

}  // namespace

extern "C" {

void ASN1_STRING_set_default_mask(unsigned long mask) { g_table->global_mask = mask; }

unsigned long ASN1_STRING_get_default_mask(void) { return g_table->global_mask; }

// An unknown name, a bad number or null returns 0 before the setter is reached, so the mask in
// force stays. Names are matched whole and by case.
int ASN1_STRING_set_default_mask_asc(const char *p) {
    if (p == nullptr) {
        return 0;
    }
    unsigned long mask;
    if (std::strncmp(p, "MASK:", 5) == 0) {
        if (!parse_number(p + 5, &mask)) {
            return 0;
        }
    } else if (std::strcmp(p, "nombstr") == 0) {
        mask = ~static_cast<unsigned long>(B_ASN1_BMPSTRING | B_ASN1_UTF8STRING);
    } else if (std::strcmp(p, "pkix") == 0) {
        mask = ~static_cast<unsigned long>(B_ASN1_T61STRING);
    } else if (std::strcmp(p, "utf8only") == 0) {
        mask = B_ASN1_UTF8STRING;
    } else if (std::strcmp(p, "default") == 0) {
        mask = ~0UL;
    } else {
        return 0;
    }
    ASN1_STRING_set_default_mask(mask);
    return 1;
}

// Null without a raised error means that there is no entry; a bad nid raises one. An added entry
// is returned itself, not a copy, so the pointer is good until ASN1_STRING_TABLE_cleanup, and a
// later add for the same nid changes what it shows.
ASN1_STRING_TABLE *ASN1_STRING_TABLE_get(int nid) {
    if (nid <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // Built-in rows are constant: the caller reads them only.
    return const_cast<ASN1_STRING_TABLE *>(lookup(nid));
}

// A negative limit, a zero mask or zero flags keep what is there. A first call for NID_C with
// limits -1 and 5 and zeros for the rest copies the built-in row and ends with limits 2 and 5, its
// PrintableString mask and STABLE_NO_MASK.
int ASN1_STRING_TABLE_add(int nid, long minsize, long maxsize, unsigned long mask, unsigned long flags) {
    if (nid < 1 || (minsize >= 0 && maxsize >= 0 && maxsize < minsize)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    if (g_table->added == nullptr) {
        g_table->added = KOVREL_sk_create();
        if (g_table->added == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    ASN1_STRING_TABLE *e = added_entry(nid);
    if (e == nullptr) {
        e = static_cast<ASN1_STRING_TABLE *>(KVRL_ZALLOC(sizeof(ASN1_STRING_TABLE)));
        if (e == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return 0;
        }
        if (const ASN1_STRING_TABLE *row = standard_row(nid)) {
            *e = *row;
            e->flags |= STABLE_FLAGS_MALLOC;
        } else {
            *e = ASN1_STRING_TABLE{nid, -1, -1, 0, STABLE_FLAGS_MALLOC};
        }
        KOVREL_SK *sk = g_table->added;
        // Inserting at the lower bound keeps the order that the binary search depends on. Until
        // this succeeds the entry belongs to this function, hence the free on failure.
        if (KOVREL_sk_insert(sk, e, added_lower_bound(sk, nid)) <= 0) {
            KVRL_FREE(e);
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    if (minsize >= 0) {
        e->minsize = minsize;
    }
    if (maxsize >= 0) {
        e->maxsize = maxsize;
    }
    if (mask != 0) {
        e->mask = mask;
    }
    // Flags are replaced, not merged: the STABLE_NO_MASK of a copied row is lost unless it is
    // passed again. STABLE_FLAGS_MALLOC is put back because the cleanup frees just the entries
    // that carry it.
    if (flags != 0) {
        e->flags = flags | STABLE_FLAGS_MALLOC;
    }
    return 1;
}

void ASN1_STRING_TABLE_cleanup(void) {
    KOVREL_SK *sk = g_table->added;
    if (sk == nullptr) {
        return;
    }
    // Once the stack is detached, lookups fall back to the built-in rows, a second cleanup returns
    // early and the next add builds a new stack.
    g_table->added = nullptr;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        ASN1_STRING_TABLE *e = added_at(sk, i);
        if (e->flags & STABLE_FLAGS_MALLOC) {
            KVRL_FREE(e);
        }
    }
    KOVREL_sk_release(sk);
}

ASN1_STRING *ASN1_STRING_set_by_NID(ASN1_STRING **out, const unsigned char *in, int inlen, int inform, int nid) {
    ASN1_STRING *made = nullptr;
    ASN1_STRING **slot = out != nullptr ? out : &made;
    const ASN1_STRING_TABLE *e = nid > 0 ? lookup(nid) : nullptr;
    const unsigned long global = g_table->global_mask;  // after the lookup, which may load the configuration
    int ret;
    if (e != nullptr) {
        // With the initial UTF8String mask a value for NID_C may still be a PrintableString, as
        // its row carries STABLE_NO_MASK. A row without that flag is cut down to the types both
        // masks share.
        const unsigned long mask = (e->flags & STABLE_NO_MASK) ? e->mask : e->mask & global;
        ret = ASN1_mbstring_ncopy(slot, in, inlen, inform, mask, e->minsize, e->maxsize);
    } else {
        ret = ASN1_mbstring_copy(slot, in, inlen, inform, DIRSTRING_TYPE & global);
    }
    // Reading through slot covers both cases, the caller's *out and the local made. In the second
    // case the return value is the one handle the caller gets.
    return ret > 0 ? *slot : nullptr;
}

}  // extern "C"
