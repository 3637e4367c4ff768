// Group lists, parsed against the table the built-in providers give:
// whatever is accepted is a consistent set of lists (every group once and
// in the table, tuples that cover the groups exactly, at most four key
// shares, each of them a listed group, or the single 0), checking alone
// agrees with setting, and the lists written back as a list text parse to
// the same lists.  A refusal leaves the lists in force and raises nothing
// or one of the list's reasons.
#include "fuzz/fuzz.h"

#include "ssl/ssl_groups.h"
#include "ssl/ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<uint16_t> v16(const uint16_t *p, size_t n) {
    return p == nullptr ? std::vector<uint16_t>{} : std::vector<uint16_t>(p, p + n);
}

// The lists as a list text: tuples by "/", key shares marked "*".
std::string render(const SSL_CTX *t, const TLS_GROUP_LISTS &l) {
    const std::vector<uint16_t> ks = v16(l.keyshares, l.keyshares_len);
    const bool marked = !(ks.size() == 1 && ks[0] == 0);
    std::string out;
    size_t g = 0;
    for (size_t i = 0; i < l.tuples_len; ++i) {
        if (i != 0) {
            out += '/';
        }
        for (uint32_t k = 0; k < l.tuples[i]; ++k, ++g) {
            if (k != 0) {
                out += ':';
            }
            if (marked && std::find(ks.begin(), ks.end(), l.groups[g]) != ks.end()) {
                out += '*';
            }
            out += tls1_group_id_to_name(t, l.groups[g]);
        }
    }
    return out;
}

void check_lists(const SSL_CTX *t, const TLS_GROUP_LISTS &l) {
    size_t covered = 0;
    for (size_t i = 0; i < l.tuples_len; ++i) {
        FUZZ_CHECK(l.tuples[i] > 0);
        covered += l.tuples[i];
    }
    FUZZ_CHECK(covered == l.groups_len);
    for (size_t i = 0; i < l.groups_len; ++i) {
        FUZZ_CHECK(tls1_group_info_by_id(t, l.groups[i]) != nullptr);
        FUZZ_CHECK(std::count(l.groups, l.groups + l.groups_len, l.groups[i]) == 1);
    }
    if (l.groups_len == 0) {
        FUZZ_CHECK(l.keyshares_len == 0 && l.tuples_len == 0);
        return;
    }
    FUZZ_CHECK(l.keyshares_len >= 1 && l.keyshares_len <= kMaxKeyShares);
    if (l.keyshares_len == 1 && l.keyshares[0] == 0) {
        return;
    }
    for (size_t i = 0; i < l.keyshares_len; ++i) {
        FUZZ_CHECK(std::count(l.groups, l.groups + l.groups_len, l.keyshares[i]) == 1);
        FUZZ_CHECK(std::count(l.keyshares, l.keyshares + l.keyshares_len, l.keyshares[i]) == 1);
    }
}

int set_list(const SSL_CTX *ctx, TLS_GROUP_LISTS &l, const char *text) {
    return tls1_set_groups_list(ctx, &l.groups, &l.groups_len, &l.keyshares, &l.keyshares_len, &l.tuples, &l.tuples_len,
                                text);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 4096) {
        return;
    }
    std::string text(reinterpret_cast<const char *>(data.data()), data.size());
    text = text.substr(0, text.find('\0'));
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    TLS_GROUP_LISTS lists{};
    FUZZ_CHECK(set_list(ctx, lists, kDefaultGroupList) == 1);
    const std::vector<uint16_t> before = v16(lists.groups, lists.groups_len);
    ERR_clear_all();
    const int ok = set_list(ctx, lists, text.c_str());
    const uint32_t code = ERR_peek_oldest_code();
    if (ok) {
        FUZZ_CHECK(code == 0);
        check_lists(ctx, lists);
        const std::string again = render(ctx, lists);
        TLS_GROUP_LISTS second{};
        FUZZ_CHECK(set_list(ctx, second, again.c_str()) == 1);
        FUZZ_CHECK(v16(second.groups, second.groups_len) == v16(lists.groups, lists.groups_len));
        FUZZ_CHECK(std::vector<uint32_t>(second.tuples, second.tuples + second.tuples_len) ==
                   std::vector<uint32_t>(lists.tuples, lists.tuples + lists.tuples_len));
        std::vector<uint16_t> a = v16(second.keyshares, second.keyshares_len),
                              b = v16(lists.keyshares, lists.keyshares_len);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        FUZZ_CHECK(a == b);
        ssl_release_group_lists(&second);
    } else {
        FUZZ_CHECK(v16(lists.groups, lists.groups_len) == before);
        FUZZ_CHECK(code == 0 || ERR_CODE_LIB(code) == ERR_LIB_SSL);
        const int reason = ERR_CODE_REASON(code) & 0xFFF;
        FUZZ_CHECK(code == 0 || reason == (ERR_R_PASSED_INVALID_ARGUMENT & 0xFFF) ||
                   reason == SSL_R_UNSUPPORTED_CONFIG_VALUE || reason == (ERR_R_MALLOC_FAILURE & 0xFFF));
    }
    ERR_clear_all();
    FUZZ_CHECK(tls1_set_groups_list(ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, text.c_str()) == ok);
    ERR_clear_all();
    ssl_release_group_lists(&lists);
    SSL_CTX_release(ctx);
}
