// The groups a server shares with its peer (RFC 8422 section 5.1.1, RFC
// 7919 section 4, RFC 8446 section 4.2.7): the shared-group walk, the
// checks of one group against both lists and the security level, and what
// the suite choice asks of them.
#include "ssl_choose.h"

#include <kovrel/objects.h>

#include "ssl_cert.h"
#include "ssl_groups.h"
#include "ssl_groups_ctx.h"

#include <algorithm>
#include <span>

namespace {

constexpr uint64_t kOptServerPreference = 0x400000;
constexpr uint64_t kOptLegacyEcPointFormats = 0x1000000000ULL;

// The suites of Suite B (RFC 6460 section 3) and their curves.
constexpr uint16_t kSuiteBEcdsaAes128 = 0xC02B, kSuiteBEcdsaAes256 = 0xC02C;
constexpr uint16_t kGroupP256 = 23, kGroupP384 = 24;

// Both ends are part of the range, which RFC 7919 sets apart for finite-field groups: 256 and 511
// pass, 255 and 512 do not.
bool is_finite_field(uint16_t id) { return id >= 256 && id <= 511; }

bool contains(std::span<const uint16_t> list, uint16_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

uint32_t suiteb_flags(const SSL_CONNECTION *s) {
    return s->cert != nullptr ? s->cert->cert_flags & kvrl::ssl::cert_flag_suiteb_mask : 0;
}

uint16_t wire_code(const SSL_CIPHER_SUITE *c) { return static_cast<uint16_t>(c->id & 0xFFFF); }

// The curve a Suite B suite fixes, 0 for any other suite.
uint16_t suiteb_group_of(uint16_t code) {
    return code == kSuiteBEcdsaAes128 ? kGroupP256 : code == kSuiteBEcdsaAes256 ? kGroupP384 : 0;
}

std::span<const uint16_t> own_groups(const SSL_CONNECTION *s) {
    const uint16_t *g = nullptr;
    size_t n = 0;
    tls1_get_configured_groups(s, &g, &n);
    // The span borrows the list and owns nothing. A null pointer gives an empty span whatever n
    // holds, so callers can search the result without a test of their own.
    return g != nullptr ? std::span<const uint16_t>(g, n) : std::span<const uint16_t>();
}

std::span<const uint16_t> peer_groups(const SSL_CONNECTION *s) {
    const SSL_TLS_STATE &st = s->tls_state;
    return st.peer_supported_groups != nullptr
               ? std::span<const uint16_t>(st.peer_supported_groups, st.peer_supported_groups_len)
               : std::span<const uint16_t>();
}

bool admitted(uint16_t id, int family) {
    switch (family) {
    case kGroupsFiniteField:
        return is_finite_field(id);
    case kGroupsCurves:
        return !is_finite_field(id);
    default:
        return true;
    }
}

}  // namespace

int tls1_group_passes_security(const SSL_CONNECTION *s, uint16_t group_id, int op) {
    const TLS_GROUP_RECORD *r = tls1_group_info_by_id(s->base.ctx, group_id);
    if (r == nullptr) {
        return 0;
    }
    // The callback gets the code in network order, so 0x0100 arrives as the bytes 01 00. A group
    // missing from the table has failed above without the callback being asked.
    unsigned char id[2] = {static_cast<unsigned char>(group_id >> 8), static_cast<unsigned char>(group_id)};
    return kvrl::ssl::ssl_run_security_callback(s, op, static_cast<int>(r->security_bits),
                                                tls1_group_id_to_nid(group_id, 0), id);
}

int tls1_find_shared_group(SSL_CONNECTION *s, int nmatch, int family) {
    // A client gets 0 for every nmatch, the count asked for with -1 included.
    if (s->server == 0) {
        return 0;
    }
    // With -2 the caller wants the group to use now. Under Suite B the chosen suite fixes it,
    // 0xC02B giving 23 and 0xC02C giving 24, and neither list is read. Otherwise -2 means the
    // first match.
    if (nmatch == -2) {
        if (family != kGroupsFiniteField && suiteb_flags(s) != 0) {
            const SSL_CIPHER_SUITE *c = s->tls_state.new_suite;
            return c != nullptr ? suiteb_group_of(wire_code(c)) : 0;
        }
        nmatch = 0;
    }
    const bool own_first = (s->options & kOptServerPreference) != 0;
    // The walked list sets the order and the other one only filters. With own groups {29, 23} and
    // peer groups {23, 29}, match 0 is 29 when the option is set and 23 when it is not.
    const std::span<const uint16_t> pref = own_first ? own_groups(s) : peer_groups(s);
    const std::span<const uint16_t> supp = own_first ? peer_groups(s) : own_groups(s);
    int k = 0;
    for (const uint16_t id : pref) {
        // A group of the table is put to the security callback before its
        // version limits are looked at.
        if (!admitted(id, family) || !contains(supp, id) || tls1_group_info_by_id(s->base.ctx, id) == nullptr ||
            tls1_group_passes_security(s, id, kvrl::ssl::secop_curve_shared) == 0 ||
            tls1_check_group_version_range(s, id, s->version, s->version, nullptr, nullptr) == 0) {
            continue;
        }
        if (k == nmatch) {
            return id;
        }
        ++k;
    }
    // With nmatch -1 the counter never equals it, so the walk runs to the end and k is the number
    // of matches. Any other value gets here only when there were too few: two matches and nmatch 2
    // give 0.
    return nmatch == -1 ? k : 0;
}

int tls1_check_group_allowed(const SSL_CONNECTION *s, uint16_t group_id, int check_own) {
    if (group_id == 0) {
        return 0;
    }
    // A chosen suite outside Suite B maps to 0, which no group_id can equal at this point, so it
    // refuses every group. Before a suite is chosen this test is skipped.
    if (suiteb_flags(s) != 0 && s->tls_state.new_suite != nullptr &&
        suiteb_group_of(wire_code(s->tls_state.new_suite)) != group_id) {
        return 0;
    }
    if (check_own != 0 && !contains(own_groups(s), group_id)) {
        return 0;
    }
    if (tls1_group_passes_security(s, group_id, kvrl::ssl::secop_curve_check) == 0) {
        return 0;
    }
    const std::span<const uint16_t> peer = peer_groups(s);
    // Only a server is bound by the peer's list, and an empty list restricts nothing.
    return s->server == 0 || peer.empty() || contains(peer, group_id) ? 1 : 0;
}

int tls1_dhe_group_acceptable(SSL_CONNECTION *s) {
    if (tls1_find_shared_group(s, -1, kGroupsFiniteField) > 0) {
        return 1;
    }
    const std::span<const uint16_t> peer = peer_groups(s);
    // Without a shared finite-field group, DHE is still acceptable if the peer named none at all.
    // A peer list {29, 23} gives 1; {29, 256} with 256 not shared gives 0.
    return std::none_of(peer.begin(), peer.end(), is_finite_field) ? 1 : 0;
}

int tls1_ecdhe_possible(SSL_CONNECTION *s, uint32_t suite_id) {
    if (suiteb_flags(s) == 0) {
        return tls1_find_shared_group(s, -1, kGroupsCurves) > 0 ? 1 : 0;
    }
    const uint16_t g = suiteb_group_of(static_cast<uint16_t>(suite_id & 0xFFFF));
    return g != 0 && tls1_check_group_allowed(s, g, 1) != 0 ? 1 : 0;
}

int ssl_get_pkey_group_nid(const EVP_PKEY *key) {
    char name[80];
    size_t len = 0;
    if (key == nullptr || EVP_PKEY_get_key_group_name(key, name, sizeof name, &len) != 1) {
        return 0;
    }
    const int nid = OBJ_sn2nid(name);
    return nid != NID_UNDEF ? nid : OBJ_ln2nid(name);
}

void tls1_point_format_list(const SSL_CONNECTION *s, const unsigned char **formats, size_t *len) {
    // Uncompressed, compressed over a prime field, compressed over a binary
    // field (RFC 8422 section 5.1.2).
    static constexpr unsigned char kFormats[3] = {0, 1, 2};
    *formats = kFormats;
    // The array is static, so the caller must not free it. Suite B uses prime curves only and
    // therefore leaves off the last entry.
    if ((s->options & kOptLegacyEcPointFormats) == 0) {
        *len = 1;
    } else {
        *len = suiteb_flags(s) != 0 ? 2 : 3;
    }
}
