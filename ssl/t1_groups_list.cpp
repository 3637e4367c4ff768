// The group-list grammar.
//
//   list    = tuple *( "/" tuple )        tuples of equal preference
//   tuple   = element *( ":" element )
//   element = *prefix name                 white space around it ignored
//   prefix  = "*"  send a key share for this group
//           | "-"  remove the group from what was listed before
//           | "?"  skip the element when the name is unknown
//
// Each prefix may come once, in any order.  A name is a group's name or
// internal name in the table (ignoring case), one of the GOST aliases, or a
// pseudo name ("DEFAULT", "DEFAULT_SUITE_B") whose expansion is parsed in
// place: its first tuple joins what came before it in the same tuple, its
// last the elements after it.  A "*" before a pseudo name is put in front
// of its expansion unless that already starts with "*" (so "*DEFAULT",
// whose expansion starts "?*", marks its first element twice: an error).
// At most four key shares.  A "*" on an unknown group skipped by "?" hands
// the key share to the first group of its tuple when the tuple closes.
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/growable.h"
#include "internal/mem.h"

#include <cstring>
#include <string_view>

namespace {

struct Pseudo {
    const char *name;
    const char *expansion;
};
constexpr Pseudo kPseudo[] = {
    {"DEFAULT", kDefaultGroupList},
    {"DEFAULT_SUITE_B", "?secp256r1:?secp384r1"},
};

struct Alias {
    const char *name;
    uint16_t id;
};
constexpr Alias kAliases[] = {
    {"GC256A", 34}, {"GC256B", 35}, {"GC256C", 36}, {"GC256D", 37}, {"GC512A", 38}, {"GC512B", 39}, {"GC512C", 40},
};

constexpr size_t kMaxName = 63;
// A pseudo name's expansion with a "*" in front fits this buffer.
constexpr size_t kExpansionRoom = 256;
static_assert(std::string_view(kDefaultGroupList).size() + 2 <= kExpansionRoom);

enum class Fault { none, syntax, empty, unknown, memory };

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool equal_nocase(std::string_view a, const char *b) {
    const size_t n = std::strlen(b);
    return a.size() == n && KOVREL_str_compare_nocase_n(a.data(), b, n) == 0;
}

// The lists of a parse grow by 32 entries whenever they are full.
template <class T>
using ParseList = kvrl::Growable<T>;
constexpr size_t kParseListStep = 32;

template <class T>
[[nodiscard]] bool push32(ParseList<T> &list, const T &x) {
    if (!list.reserve_one_by(kParseListStep)) {
        return false;
    }
    list.push_reserved(x);
    return true;
}

// The state of one parse: the context, the lists being built (the last
// tuple is the open one), the key-share fallback marker and whether a
// pseudo name is being expanded.
class group_list_parse_state {
  public:
    explicit group_list_parse_state(const SSL_CTX &ctx) : ctx_(ctx) {}

    [[nodiscard]] Fault start() { return push32(tuples_, uint32_t(0)) ? Fault::none : Fault::memory; }

    Fault parse(std::string_view text, bool top) {
        size_t t = 0;
        for (;;) {
            const size_t slash = text.find('/');
            const std::string_view tuple = text.substr(0, slash);
            if (!top && t > 0) {
                if (Fault f = close_tuple(); f != Fault::none) {
                    return f;
                }
            }
            if (Fault f = parse_tuple(tuple); f != Fault::none) {
                return f;
            }
            if (top) {
                if (Fault f = close_tuple(); f != Fault::none) {
                    return f;
                }
            }
            if (slash == std::string_view::npos) {
                return Fault::none;
            }
            text.remove_prefix(slash + 1);
            ++t;
        }
    }

    // The lists once the whole text is read: the closed tuples without
    // empty ones, and {0} as key shares when groups were marked none.
    Fault finish(TLS_GROUP_LISTS &out, bool &too_many) {
        too_many = false;
        tuples_.erase(tuples_.size() - 1);  // the open tuple, empty after the last close
        for (size_t i = tuples_.size(); i-- > 0;) {
            if (tuples_[i] == 0) {
                tuples_.erase(i);
            }
        }
        if (keyshares_.size() > kMaxKeyShares) {
            too_many = true;
            return Fault::none;
        }
        if (!groups_.empty() && keyshares_.empty() && !push32(keyshares_, uint16_t(0))) {
            return Fault::memory;
        }
        if (!copy_out(out.groups, groups_) || !copy_out(out.keyshares, keyshares_) || !copy_out(out.tuples, tuples_)) {
            ssl_release_group_lists(&out);
            return Fault::memory;
        }
        out.groups_len = groups_.size();
        out.keyshares_len = keyshares_.size();
        out.tuples_len = tuples_.size();
        return Fault::none;
    }

  private:
    template <class T>
    static bool copy_out(T *&dst, const ParseList<T> &src) {
        dst = nullptr;
        if (src.empty()) {
            return true;
        }
        dst = static_cast<T *>(KVRL_MALLOC_ARRAY(src.size(), sizeof(T)));
        if (dst == nullptr) {
            return false;
        }
        std::memcpy(dst, src.begin(), src.size() * sizeof(T));
        return true;
    }

    Fault parse_tuple(std::string_view tuple) {
        for (;;) {
            const size_t colon = tuple.find(':');
            const std::string_view elem = trim(tuple.substr(0, colon));
            if (elem.empty()) {
                return Fault::empty;
            }
            if (Fault f = parse_element(elem); f != Fault::none) {
                return f;
            }
            if (colon == std::string_view::npos) {
                return Fault::none;
            }
            tuple.remove_prefix(colon + 1);
        }
    }

    Fault parse_element(std::string_view elem) {
        bool star = false, minus = false, question = false;
        for (; !elem.empty(); elem.remove_prefix(1)) {
            bool *flag = elem[0] == '*' ? &star : elem[0] == '-' ? &minus : elem[0] == '?' ? &question : nullptr;
            if (flag == nullptr) {
                break;
            }
            if (*flag) {
                return Fault::syntax;
            }
            *flag = true;
        }
        if (elem.empty()) {
            return Fault::syntax;
        }
        if (elem[0] == 'D' || elem[0] == 'd') {
            for (const Pseudo &p : kPseudo) {
                if (equal_nocase(elem, p.name)) {
                    return expand(p, star, minus || question);
                }
            }
        }
        if (elem.size() > kMaxName) {
            return Fault::syntax;
        }
        const uint16_t id = lookup(elem);
        if (id == 0) {
            if (!question) {
                return Fault::unknown;
            }
            if (star && !minus && fallback_ == 0) {
                fallback_ = 1;
            }
            return Fault::none;
        }
        return minus ? remove(id) : add(id, star);
    }

    Fault expand(const Pseudo &p, bool star, bool refused_prefix) {
        if (refused_prefix || expanding_) {
            return Fault::syntax;
        }
        char buf[kExpansionRoom];
        const std::string_view e = p.expansion;
        // A "*" goes in front unless the expansion already begins with one.
        // "DEFAULT" begins "?*", so "*DEFAULT" repeats the prefix on its
        // first element and is refused as a syntax error.
        size_t n = 0;
        if (star && !e.starts_with("*")) {
            buf[n++] = '*';
        }
        std::memcpy(buf + n, e.data(), e.size());
        n += e.size();
        expanding_ = true;
        const Fault f = parse(std::string_view(buf, n), false);
        expanding_ = false;
        return f;
    }

    uint16_t lookup(std::string_view name) const {
        char z[kMaxName + 1];
        std::memcpy(z, name.data(), name.size());
        z[name.size()] = '\0';
        uint16_t id = 0;
        for (size_t i = 0; i < ctx_.group_list_len; ++i) {
            const TLS_GROUP_RECORD &r = ctx_.group_list[i];
            if ((r.name != nullptr && KOVREL_str_compare_nocase(z, r.name) == 0) ||
                (r.internal_name != nullptr && KOVREL_str_compare_nocase(z, r.internal_name) == 0)) {
                id = r.group_id;
                break;
            }
        }
        if (id == 0) {
            for (const Alias &a : kAliases) {
                if (KOVREL_str_compare_nocase(z, a.name) == 0) {
                    id = a.id;
                    break;
                }
            }
        }
        return id != 0 && tls1_group_info_by_id(&ctx_, id) != nullptr ? id : 0;
    }

    static ptrdiff_t index_of(const ParseList<uint16_t> &v, uint16_t id) {
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == id) {
                return static_cast<ptrdiff_t>(i);
            }
        }
        return -1;
    }

    Fault add(uint16_t id, bool star) {
        if (index_of(groups_, id) >= 0) {
            return Fault::none;  // listed before: the element, "*" too, is ignored
        }
        if (!groups_.reserve_one_by(kParseListStep) || !keyshares_.reserve_one_by(kParseListStep)) {
            return Fault::memory;
        }
        groups_.push_reserved(id);
        ++tuples_[tuples_.size() - 1];
        if (star) {
            fallback_ = -1;
            keyshares_.push_reserved(id);
        }
        return Fault::none;
    }

    Fault remove(uint16_t id) {
        const ptrdiff_t found = index_of(groups_, id);
        if (found < 0) {
            return Fault::none;
        }
        const size_t gi = static_cast<size_t>(found);
        size_t ti = 0, start = 0;
        while (start + tuples_[ti] <= gi) {
            start += tuples_[ti++];
        }
        groups_.erase(gi);
        --tuples_[ti];
        const bool open = ti == tuples_.size() - 1;
        const ptrdiff_t ks = index_of(keyshares_, id);
        if (ks >= 0) {
            const size_t ki = static_cast<size_t>(ks);
            const size_t end = start + tuples_[ti];
            auto in_tuple = [&](uint16_t g, size_t from, size_t to) {
                const ptrdiff_t at = index_of(groups_, g);
                return at >= 0 && static_cast<size_t>(at) >= from && static_cast<size_t>(at) < to;
            };
            bool earlier = false;
            for (size_t k = 0; k < keyshares_.size(); ++k) {
                earlier = earlier || (k != ki && in_tuple(keyshares_[k], start, gi));
            }
            const bool next_later = ki + 1 < keyshares_.size() && in_tuple(keyshares_[ki + 1], start, end);
            if (!earlier && !open && tuples_[ti] > 0 && !next_later && index_of(keyshares_, groups_[start]) < 0) {
                keyshares_[ki] = groups_[start];  // the share moves to the tuple's first member
            } else {
                keyshares_.erase(ki);
            }
        }
        if (tuples_[ti] == 0 && !open) {
            tuples_.erase(ti);
        }
        return Fault::none;
    }

    Fault close_tuple() {
        const uint32_t open = tuples_[tuples_.size() - 1];
        if (open != 0 && fallback_ == 1 && !push32(keyshares_, groups_[groups_.size() - open])) {
            return Fault::memory;
        }
        fallback_ = 0;
        if (open != 0 && !push32(tuples_, uint32_t(0))) {
            return Fault::memory;
        }
        return Fault::none;
    }

    const SSL_CTX &ctx_;
    ParseList<uint16_t> groups_, keyshares_;
    ParseList<uint32_t> tuples_;  // the last one is the open tuple
    int fallback_ = 0;            // 0 none, 1 pending, -1 satisfied
    bool expanding_ = false;
};

}  // namespace

int tls1_set_groups_list(const SSL_CTX *ctx, uint16_t **grpext, size_t *grpextlen, uint16_t **ksext, size_t *ksextlen,
                         uint32_t **tplext, size_t *tplextlen, const char *str) {
    if (ctx == nullptr || str == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const std::string_view all = trim(str);
    TLS_GROUP_LISTS lists{};
    if (!all.empty()) {
        group_list_parse_state p(*ctx);
        Fault f = p.start();
        if (f == Fault::none) {
            f = p.parse(all, true);
        }
        bool too_many = false;
        if (f == Fault::none) {
            f = p.finish(lists, too_many);
        }
        switch (f) {
        case Fault::none:
            break;
        case Fault::syntax:
            KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT, "Syntax error in '%s'", str);
            return 0;
        case Fault::empty:
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_UNSUPPORTED_CONFIG_VALUE);
            return 0;
        case Fault::memory:
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_MALLOC_FAILURE);
            return 0;
        case Fault::unknown:
        default:
            return 0;  // an unknown name has no message of its own
        }
        if (too_many) {
            KVRL_RAISE_DATA(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT,
                            "To many keyshares requested in '%s' (max = %d)", str, int(kMaxKeyShares));
            return 0;
        }
    }
    if (grpext == nullptr || grpextlen == nullptr || ksext == nullptr || ksextlen == nullptr || tplext == nullptr ||
        tplextlen == nullptr) {
        ssl_release_group_lists(&lists);  // only checked
        return 1;
    }
    KVRL_FREE(*grpext);
    KVRL_FREE(*ksext);
    KVRL_FREE(*tplext);
    *grpext = lists.groups;
    *grpextlen = lists.groups_len;
    *ksext = lists.keyshares;
    *ksextlen = lists.keyshares_len;
    *tplext = lists.tuples;
    *tplextlen = lists.tuples_len;
    return 1;
}
