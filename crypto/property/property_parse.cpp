// Parsing property definitions and queries into sorted lists, scoring,
// combining, and writing lists back as text.
#include "internal/property.h"

#include "internal/growable.h"

#include "internal/core.h"
#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr size_t kMaxName = 99;    // characters of a name
constexpr size_t kMaxValue = 999;  // characters of a string value

bool is_space(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_SPACE) != 0; }
bool is_alpha(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_ALPHA) != 0; }
bool is_alnum(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_ALNUM) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_print(char c) { return kvrl_char_class_test(static_cast<unsigned char>(c), KVRL_CHAR_PRINT) != 0; }
char lower(char c) { return static_cast<char>(kvrl_char_to_lower(static_cast<unsigned char>(c))); }

// What may follow a number or a word: a space, "," or the end.
bool ends_token(char c) { return c == '\0' || c == ',' || is_space(c); }

int hex_digit(char c) { return KOVREL_hex_digit_value(static_cast<unsigned char>(c)); }

// The parsed entries of one text, before they become a list.
using Entries = kvrl::Growable<KVRL_PROPERTY_ENTRY>;

KVRL_PROPERTY_LIST *new_list(size_t n) {
    auto *list =
        static_cast<KVRL_PROPERTY_LIST *>(KVRL_ZALLOC(sizeof(KVRL_PROPERTY_LIST) + n * sizeof(KVRL_PROPERTY_ENTRY)));
    if (list != nullptr) {
        list->count = static_cast<int>(n);
    }
    return list;
}

KVRL_PROPERTY_ENTRY *entries_of(KVRL_PROPERTY_LIST *list) { return reinterpret_cast<KVRL_PROPERTY_ENTRY *>(list + 1); }

// A parser over one text.  Every token is followed by skipping spaces.
// Failures raise their reason where they are found and return false.
class Parser {
  public:
    Parser(KVRL_LIB_CTX *ctx, const char *text) : ctx_(ctx), s_(skip(text)) {}

    bool at_end() const { return *s_ == '\0'; }
    const char *pos() const { return s_; }

    bool match(char c) {
        if (*s_ != c) {
            return false;
        }
        s_ = skip(s_ + 1);
        return true;
    }
    bool match(const char *word) {
        const size_t n = std::strlen(word);
        if (std::strncmp(s_, word, n) != 0) {
            return false;
        }
        s_ = skip(s_ + n);
        return true;
    }

    // A name: segments that start with a letter and go on with letters,
    // digits and "_", joined by "."; lower-cased.  A name with a "." is a
    // user name and is interned with create; other names must exist
    // already, else the index is 0.
    [[nodiscard]] bool name(uint32_t *idx) {
        char buf[kMaxName + 1];
        size_t n = 0;
        bool too_long = false, user = false;
        const char *s = s_;
        for (;;) {
            if (!is_alpha(*s)) {
                KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_AN_IDENTIFIER, "HERE-->%s", s_);
                return false;
            }
            do {
                if (n < kMaxName) {
                    buf[n++] = lower(*s);
                } else {
                    too_long = true;
                }
                ++s;
            } while (*s == '_' || is_alnum(*s));
            if (*s != '.') {
                break;
            }
            user = true;
            if (n < kMaxName) {
                buf[n++] = '.';
            } else {
                too_long = true;
            }
            ++s;
        }
        buf[n] = '\0';
        if (too_long) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NAME_TOO_LONG, "HERE-->%s", s_);
            return false;
        }
        s_ = skip(s);
        *idx = kvrl_property_intern_name(ctx_, buf, user ? 1 : 0);
        return true;
    }

    // A value into e (kind and value).  When a quoted string or a number
    // fails the position stays; an unquoted word is passed over even when it
    // fails.  Anything that starts no value fails without a reason.
    [[nodiscard]] bool value(KVRL_PROPERTY_ENTRY *e, bool create) {
        const char *s = s_;
        if (*s == '"' || *s == '\'') {
            return quoted(e, create);
        }
        if (is_alpha(*s)) {
            return word(e, create);
        }
        // Numbers: +decimal, -decimal, 0x hexadecimal, 0 octal, decimal.
        const char *digits = s;
        int base = 10;
        if (*s == '+' || *s == '-') {
            digits = s + 1;
        } else if (s[0] == '0' && s[1] == 'x') {
            digits = s + 2;
            base = 16;
        } else if (s[0] == '0' && is_digit(s[1])) {
            digits = s + 1;
            base = 8;
        } else if (!is_digit(*s)) {
            return false;
        }
        int64_t v;
        if (!number(&digits, base, &v)) {
            return false;
        }
        e->kind = PROP_NUMBER;
        e->value.number = *s == '-' ? -v : v;
        s_ = skip(digits);
        return true;
    }

  private:
    static const char *skip(const char *s) {
        while (is_space(*s)) {
            ++s;
        }
        return s;
    }

    // Digits of a base from *t, which the reasons point at; *t moves past
    // them on success.
    [[nodiscard]] static bool number(const char **t, int base, int64_t *out) {
        const char *s = *t;
        const int first = base == 16 ? hex_digit(*s) : is_digit(*s) ? *s - '0' : -1;
        if (first < 0 || first >= base) {
            bad_digit(base, *t, s == *t && base == 16);
            return false;
        }
        int64_t v = 0;
        for (;;) {
            const int d = base == 16 ? hex_digit(*s) : is_digit(*s) ? *s - '0' : -1;
            if (d < 0) {
                break;
            }
            if (d >= base) {
                bad_digit(base, *t, false);
                return false;
            }
            if (v > (std::numeric_limits<int64_t>::max() - d) / base) {
                KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_PARSE_FAILED, "Property %s overflows", *t);
                return false;
            }
            v = v * base + d;
            ++s;
        }
        if (!ends_token(*s)) {
            bad_digit(base, *t, false);
            return false;
        }
        *out = v;
        *t = s;
        return true;
    }

    static void bad_digit(int base, const char *at, bool no_digits) {
        switch (base) {
        case 16:
            if (no_digits) {
                KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_AN_HEXADECIMAL_DIGIT, "%s", at);
            } else {
                KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_AN_HEXADECIMAL_DIGIT, "HERE-->%s", at);
            }
            break;
        case 8:
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_AN_OCTAL_DIGIT, "HERE-->%s", at);
            break;
        default:
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_A_DECIMAL_DIGIT, "HERE-->%s", at);
            break;
        }
    }

    // A string in single or double quotes, taken verbatim.
    [[nodiscard]] bool quoted(KVRL_PROPERTY_ENTRY *e, bool create) {
        const char q = *s_;
        const char *start = s_ + 1;
        const char *end = std::strchr(start, q);
        if (end == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NO_MATCHING_STRING_DELIMITER, "HERE-->%c%s", q, start);
            return false;
        }
        if (static_cast<size_t>(end - start) > kMaxValue) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_STRING_TOO_LONG, "HERE-->%s", start);
            return false;
        }
        char buf[kMaxValue + 1];
        std::memcpy(buf, start, static_cast<size_t>(end - start));
        buf[end - start] = '\0';
        // A string that is not interned (and not to be made) leaves the
        // position on its opening quote.
        if (!intern_text(e, buf, create)) {
            return false;
        }
        s_ = skip(end + 1);
        return true;
    }

    // An unquoted word: printable characters up to a space, "," or the end,
    // lower-cased.  The position passes the word even when it fails.
    [[nodiscard]] bool word(KVRL_PROPERTY_ENTRY *e, bool create) {
        const char *start = s_;
        const char *s = s_;
        char buf[kMaxValue + 1];
        size_t n = 0;
        bool too_long = false;
        while (is_print(*s) && !ends_token(*s)) {
            if (n < kMaxValue) {
                buf[n++] = lower(*s);
            } else {
                too_long = true;
            }
            ++s;
        }
        buf[n] = '\0';
        s_ = skip(s);
        if (!ends_token(*s)) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NOT_AN_ASCII_CHARACTER, "HERE-->%s", s);
            return false;
        }
        if (too_long) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_STRING_TOO_LONG, "HERE-->%s", start);
            return false;
        }
        return intern_text(e, buf, create);
    }

    [[nodiscard]] bool intern_text(KVRL_PROPERTY_ENTRY *e, const char *text, bool create) {
        const uint32_t idx = kvrl_property_intern_value(ctx_, text, create ? 1 : 0);
        if (idx == 0) {
            return false;
        }
        e->kind = PROP_TEXT;
        e->value.number = 0;
        e->value.text = idx;
        return true;
    }

    KVRL_LIB_CTX *ctx_;
    const char *s_;
};

void set_yes(KVRL_PROPERTY_ENTRY *e) {
    e->kind = PROP_TEXT;
    e->value.number = 0;
    e->value.text = KVRL_PROPERTY_VALUE_YES;
}

// Sorts the entries by name index into one list.  A known name twice is an
// error; entries of unknown names (index 0) may repeat, since they stand
// for different names that no definition has.
KVRL_PROPERTY_LIST *to_list(KVRL_LIB_CTX *ctx, Entries &entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const KVRL_PROPERTY_ENTRY &a, const KVRL_PROPERTY_ENTRY &b) {
        return a.name_idx < b.name_idx;
    });
    // Indices, not pointers: an empty list has no storage, and a null
    // pointer plus one is undefined.
    for (size_t i = 1; i < entries.size(); ++i) {
        const KVRL_PROPERTY_ENTRY *e = &entries.begin()[i - 1];
        if (e->name_idx != 0 && e->name_idx == e[1].name_idx) {
            const char *name = kvrl_property_name_text(ctx, e->name_idx);
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_PARSE_FAILED, "Duplicated name `%s'", name != nullptr ? name : "");
            return nullptr;
        }
    }
    KVRL_PROPERTY_LIST *list = new_list(entries.size());
    if (list == nullptr) {
        return nullptr;
    }
    std::copy(entries.begin(), entries.end(), entries_of(list));
    list->has_optional = std::any_of(entries.begin(), entries.end(), [](const auto &e) { return e.optional; });
    return list;
}

// A comma-separated list of entries, each parsed by one(parser, entry),
// which the text must end after.
template <class One>
KVRL_PROPERTY_LIST *parse_list(KVRL_LIB_CTX *ctx, const char *text, One one) {
    if (text == nullptr) {
        return nullptr;
    }
    Parser p(ctx, text);
    Entries entries;
    if (!p.at_end()) {
        do {
            KVRL_PROPERTY_ENTRY e{};
            if (!one(p, &e) || !entries.push(e)) {
                return nullptr;
            }
        } while (p.match(','));
    }
    if (!p.at_end()) {
        KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_TRAILING_CHARACTERS, "HERE-->%s", p.pos());
        return nullptr;
    }
    return to_list(ctx, entries);
}

}  // namespace

// name [= value]: every entry is PROP_EQUAL, a bare name means yes, and
// values are always interned.
KVRL_PROPERTY_LIST *kvrl_parse_property(KVRL_LIB_CTX *ctx, const char *defn) {
    return parse_list(ctx, defn, [](Parser &p, KVRL_PROPERTY_ENTRY *e) {
        const char *start = p.pos();
        if (!p.name(&e->name_idx)) {
            return false;
        }
        if (e->name_idx == 0) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_PARSE_FAILED, "Unknown name HERE-->%s", start);
            return false;
        }
        e->oper = PROP_EQUAL;
        if (!p.match('=')) {
            set_yes(e);
            return true;
        }
        if (!p.value(e, true)) {
            KVRL_RAISE_DATA(ERR_LIB_PROP, PROP_R_NO_VALUE, "HERE-->%s", start);
            return false;
        }
        return true;
    });
}

// -name | [?] name [= value | != value]: a value that does not parse
// leaves the entry without one.
KVRL_PROPERTY_LIST *kvrl_parse_query(KVRL_LIB_CTX *ctx, const char *query, int create_values) {
    return parse_list(ctx, query, [create_values](Parser &p, KVRL_PROPERTY_ENTRY *e) {
        if (p.match('-')) {
            e->oper = PROP_REMOVE;
            e->kind = PROP_NO_VALUE;
            return p.name(&e->name_idx);
        }
        e->optional = p.match('?');
        if (!p.name(&e->name_idx)) {
            return false;
        }
        if (p.match('=')) {
            e->oper = PROP_EQUAL;
        } else if (p.match("!=")) {
            e->oper = PROP_NOT_EQUAL;
        } else {
            e->oper = PROP_EQUAL;
            set_yes(e);
            return true;
        }
        if (!p.value(e, create_values != 0)) {
            e->kind = PROP_NO_VALUE;
        }
        return true;
    });
}

void kvrl_property_free(KVRL_PROPERTY_LIST *list) { KVRL_FREE(list); }

int kvrl_property_score(const KVRL_PROPERTY_LIST *query, const KVRL_PROPERTY_LIST *defn) {
    if (query == nullptr) {
        return 0;
    }
    std::span<const KVRL_PROPERTY_ENTRY> d;
    if (defn != nullptr) {
        d = defn->entries();
    }
    size_t j = 0;
    int matches = 0;
    for (const KVRL_PROPERTY_ENTRY &q : query->entries()) {
        if (q.oper == PROP_REMOVE) {
            continue;
        }
        while (j < d.size() && d[j].name_idx < q.name_idx) {
            ++j;
        }
        bool ok;
        if (j < d.size() && d[j].name_idx == q.name_idx) {
            const KVRL_PROPERTY_ENTRY &v = d[j++];
            const bool equal = q.kind == v.kind && (q.kind == PROP_NUMBER ? q.value.number == v.value.number
                                                    : q.kind == PROP_TEXT ? q.value.text == v.value.text
                                                                          : true);
            ok = q.oper == PROP_EQUAL ? equal : !equal;
        } else {
            // Absent from the definition: the property counts as "no".
            switch (q.kind) {
            case PROP_NO_VALUE:
                ok = q.oper == PROP_NOT_EQUAL;
                break;
            case PROP_TEXT:
                ok = (q.value.text == KVRL_PROPERTY_VALUE_NO) == (q.oper == PROP_EQUAL);
                break;
            default:
                ok = false;
                break;
            }
        }
        if (ok) {
            ++matches;
        } else if (!q.optional) {
            return -1;
        }
    }
    return matches;
}

KVRL_PROPERTY_LIST *kvrl_property_combine(const KVRL_PROPERTY_LIST *a, const KVRL_PROPERTY_LIST *b) {
    std::span<const KVRL_PROPERTY_ENTRY> x, y;
    if (a != nullptr) {
        x = a->entries();
    }
    if (b != nullptr) {
        y = b->entries();
    }
    KVRL_PROPERTY_LIST *list = new_list(x.size() + y.size());
    if (list == nullptr) {
        return nullptr;
    }
    KVRL_PROPERTY_ENTRY *out = entries_of(list);
    size_t i = 0, j = 0, n = 0;
    while (i < x.size() || j < y.size()) {
        if (j == y.size() || (i < x.size() && x[i].name_idx < y[j].name_idx)) {
            out[n++] = x[i++];
        } else if (i == x.size() || y[j].name_idx < x[i].name_idx) {
            out[n++] = y[j++];
        } else {
            out[n++] = x[i++];  // both hold the name: a's entry wins
            ++j;
        }
        list->has_optional = list->has_optional || out[n - 1].optional;
    }
    list->count = static_cast<int>(n);
    return list;
}

namespace {

// Output into a bounded buffer that counts the full length regardless.
class TextOut {
  public:
    TextOut(char *buf, size_t size) : buf_(buf), size_(size) {}
    void put(char c) {
        if (used_ + 1 < size_) {
            buf_[used_] = c;
        }
        ++used_;
    }
    void put(const char *s) {
        while (*s != '\0') {
            put(*s++);
        }
    }
    // A value text, quoted unless it holds only letters, digits, "." and
    // "_": in single quotes, or in double quotes when it holds one.  An
    // empty text is quoted too: written bare it would not parse back.
    void put_value(const char *s) {
        bool plain = *s != '\0';
        for (const char *c = s; *c != '\0'; ++c) {
            plain = plain && (is_alnum(*c) || *c == '.' || *c == '_');
        }
        const char q = std::strchr(s, '\'') != nullptr ? '"' : '\'';
        if (!plain) {
            put(q);
        }
        put(s);
        if (!plain) {
            put(q);
        }
    }
    size_t finish() {
        if (size_ > 0) {
            buf_[used_ < size_ ? used_ : size_ - 1] = '\0';
        }
        return used_ + 1;
    }

  private:
    char *buf_;
    size_t size_;
    size_t used_ = 0;
};

}  // namespace

size_t kvrl_property_list_text(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_LIST *list, char *buf, size_t size) {
    TextOut out(buf, size);
    if (list == nullptr) {
        return out.finish();
    }
    const std::span<const KVRL_PROPERTY_ENTRY> e = list->entries();
    bool first = true;
    for (size_t k = e.size(); k-- > 0;) {
        const KVRL_PROPERTY_ENTRY &p = e[k];
        if (p.name_idx == 0) {
            continue;
        }
        const char *name = kvrl_property_name_text(ctx, p.name_idx);
        if (name == nullptr) {
            return 0;
        }
        if (!first) {
            out.put(',');
        }
        first = false;
        if (p.optional) {
            out.put('?');
        } else if (p.oper == PROP_REMOVE) {
            out.put('-');
        }
        out.put(name);
        if (p.oper == PROP_REMOVE) {
            continue;
        }
        out.put(p.oper == PROP_EQUAL ? "=" : "!=");
        switch (p.kind) {
        case PROP_TEXT: {
            const char *v = kvrl_property_value_text(ctx, p.value.text);
            if (v == nullptr) {
                return 0;
            }
            out.put_value(v);
            break;
        }
        case PROP_NUMBER: {
            char num[24];
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(p.value.number));
            out.put(num);
            break;
        }
        default:
            return 0;  // a value that did not parse cannot be written back
        }
    }
    return out.finish();
}

namespace {

int compare_name_index(const void *a, const void *b) {
    const uint32_t x = static_cast<const KVRL_PROPERTY_ENTRY *>(a)->name_idx;
    const uint32_t y = static_cast<const KVRL_PROPERTY_ENTRY *>(b)->name_idx;
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

const KVRL_PROPERTY_ENTRY *kvrl_property_find_property(const KVRL_PROPERTY_LIST *list, KVRL_LIB_CTX *ctx,
                                                       const char *name) {
    if (list == nullptr || name == nullptr) {
        return nullptr;
    }
    const uint32_t idx = kvrl_property_intern_name(ctx, name, 0);
    if (idx == 0) {
        return nullptr;
    }
    const KVRL_PROPERTY_ENTRY probe{idx, PROP_TEXT, PROP_EQUAL, false, {0}};
    return static_cast<const KVRL_PROPERTY_ENTRY *>(kvrl_binary_search(
        &probe, list->entries().data(), list->count, sizeof(KVRL_PROPERTY_ENTRY), compare_name_index, nullptr, 0));
}

kvrl_property_kind kvrl_property_value_kind(const KVRL_PROPERTY_ENTRY *entry) {
    return entry != nullptr ? entry->kind : PROP_NO_VALUE;
}

const char *kvrl_property_get_string_value(KVRL_LIB_CTX *ctx, const KVRL_PROPERTY_ENTRY *entry) {
    return entry != nullptr && entry->kind == PROP_TEXT ? kvrl_property_value_text(ctx, entry->value.text) : nullptr;
}

int64_t kvrl_property_get_number(const KVRL_PROPERTY_ENTRY *entry) {
    return entry != nullptr && entry->kind == PROP_NUMBER ? entry->value.number : 0;
}

int kvrl_property_any_optional(const KVRL_PROPERTY_LIST *list) { return list != nullptr && list->has_optional; }

int kvrl_property_is_true(KVRL_LIB_CTX *ctx, const char *name, const KVRL_PROPERTY_LIST *list) {
    const KVRL_PROPERTY_ENTRY *e = kvrl_property_find_property(list, ctx, name);
    if (e == nullptr || e->optional || e->oper == PROP_REMOVE || e->kind != PROP_TEXT) {
        return 0;
    }
    const bool yes = e->value.text == KVRL_PROPERTY_VALUE_YES;
    return e->oper == PROP_EQUAL ? yes : !yes;
}
