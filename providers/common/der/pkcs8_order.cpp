// The order in which the post-quantum key codecs try their PKCS#8
// private-key formats, from a list of format names.
#include "internal/prov_der.h"

#include <kovrel/crypto.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns a list of format names into a heap array of formats in the order to try them, ended by a
// slot with a null fmt. A null list keeps every format in table order; a list that selects none is
// an error. The caller owns the array.
constexpr int kSlots = KVRL_ML_PKCS8_FORMATS + 1;  // the formats and the end

bool is_separator(char c) { return c == '\t' || c == ' ' || c == ','; }

// Selected formats first, by their preference; the others after them.
bool before(const ML_PKCS8_FORMAT_PREF &a, const ML_PKCS8_FORMAT_PREF &b) {
    // A pref of 0 means not selected and must sort last, although 0 is the smallest number.
    if (a.pref == 0 || b.pref == 0) {
        return a.pref != 0 && b.pref == 0;
    }
    return a.pref < b.pref;
}

}  // namespace

ML_PKCS8_FORMAT_PREF *kvrl_ml_common_pkcs8_fmt_order(const char *algorithm_name, const ML_PKCS8_FORMAT *p8fmt,
                                                     const char *direction, const char *formats) {
    // Zeroed memory matters: each pref starts as not selected, and the extra last slot already has
    // the null fmt that ends the array.
    kvrl::OwnedBlock<ML_PKCS8_FORMAT_PREF> order(
        static_cast<ML_PKCS8_FORMAT_PREF *>(KVRL_ZALLOC_ARRAY(kSlots, sizeof(ML_PKCS8_FORMAT_PREF))));
    if (order == nullptr) {
        return nullptr;
    }
    ML_PKCS8_FORMAT_PREF *slots = order.get();
    for (int i = 0; i < KVRL_ML_PKCS8_FORMATS; ++i) {
        slots[i].fmt = &p8fmt[i];
    }
    if (formats == nullptr) {
        return order.release();
    }
    int selected = 0;
    for (const char *p = formats; selected < KVRL_ML_PKCS8_FORMATS;) {
        while (is_separator(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        size_t len = 0;
        while (p[len] != '\0' && !is_separator(p[len])) {
            ++len;
        }
        for (ML_PKCS8_FORMAT_PREF *s = slots; s != slots + KVRL_ML_PKCS8_FORMATS; ++s) {
            // A format that already has a rank is passed over and keeps it.
            if (s->pref == 0 && KOVREL_str_compare_nocase_n(s->fmt->p8_name, p, len) == 0) {
                s->pref = ++selected;
                break;
            }
        }
        p += len;
    }
    if (selected == 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_ML_DSA_NO_FORMAT, "no %s private key %s formats are enabled",
                        algorithm_name, direction);
        return nullptr;
    }
    std::sort(slots, slots + KVRL_ML_PKCS8_FORMATS, before);
    // For formats A, B, C and the list "C,A" the ranks are 2, 0, 1. Sorting gives C, A, B, and
    // clearing slot 2 drops B.
    slots[selected].fmt = nullptr;
    return order.release();
}
