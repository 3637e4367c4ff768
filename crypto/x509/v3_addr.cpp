// IP address delegation (RFC 3779 section 2.2.3): the value records, the
// canonical form, subsets, validation over a chain and the text forms.
#include "internal/x509v3.h"

#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <tuple>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IPAddressRange ::= SEQUENCE { min IPAddress, max IPAddress }
constexpr ASN1_TEMPLATE kRangeFields[] = {
    KVRL_ASN1_FIELD(IPAddressRange, min, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(IPAddressRange, max, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kRange = tpl::sequence(kRangeFields, sizeof(IPAddressRange), "IPAddressRange");

// IPAddressOrRange ::= CHOICE { addressPrefix IPAddress, addressRange IPAddressRange }
constexpr ASN1_TEMPLATE kOrRangeFields[] = {
    KVRL_ASN1_FIELD(IPAddressOrRange, u.addressPrefix, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(IPAddressOrRange, u.addressRange, IPAddressRange),
};
// The offset of type tells the template where the selector of the choice lives. It is the same
// member that extract_min_max, the comparator and the printer switch on, so a decoded value and
// one built by make_addressPrefix are read alike.
constexpr ASN1_ITEM kOrRange =
    tpl::choice(kOrRangeFields, offsetof(IPAddressOrRange, type), sizeof(IPAddressOrRange), "IPAddressOrRange");

// IPAddressChoice ::= CHOICE { inherit NULL,
//     addressesOrRanges SEQUENCE OF IPAddressOrRange }
constexpr ASN1_TEMPLATE kChoiceFields[] = {
    KVRL_ASN1_FIELD(IPAddressChoice, u.inherit, ASN1_NULL),
    tpl::seq_of(KVRL_ASN1_FIELD(IPAddressChoice, u.addressesOrRanges, IPAddressOrRange)),
};
// The selector of this choice can also hold -1, set by make_IPAddressFamily for a family whose
// form is not yet decided. Neither family_inherits nor family_list matches that value.
constexpr ASN1_ITEM kChoice =
    tpl::choice(kChoiceFields, offsetof(IPAddressChoice, type), sizeof(IPAddressChoice), "IPAddressChoice");

// IPAddressFamily ::= SEQUENCE { addressFamily OCTET STRING (SIZE (2..3)),
//     ipAddressChoice IPAddressChoice }
constexpr ASN1_TEMPLATE kFamilyFields[] = {
    KVRL_ASN1_FIELD(IPAddressFamily, addressFamily, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(IPAddressFamily, ipAddressChoice, IPAddressChoice),
};
constexpr ASN1_ITEM kFamily = tpl::sequence(kFamilyFields, sizeof(IPAddressFamily), "IPAddressFamily");

// IPAddrBlocks ::= SEQUENCE OF IPAddressFamily
constexpr ASN1_TEMPLATE kBlocksTt = tpl::seq_of(tpl::field(0, "IPAddrBlocks", IPAddressFamily_it));
constexpr ASN1_ITEM kBlocks = tpl::template_item(kBlocksTt, "IPAddrBlocks");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressRange, kRange)
KVRL_ASN1_FUNCTIONS(IPAddressRange, IPAddressRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressOrRange, kOrRange)
KVRL_ASN1_FUNCTIONS(IPAddressOrRange, IPAddressOrRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressChoice, kChoice)
KVRL_ASN1_FUNCTIONS(IPAddressChoice, IPAddressChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressFamily, kFamily)
KVRL_ASN1_FUNCTIONS(IPAddressFamily, IPAddressFamily)
// The list item is internal (the registry's method of sbgp-ipAddrBlock).
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddrBlocks, kBlocks)

// ------------------------------------------------------------------------
// Addresses, elements and families.

namespace {

// Size in bytes of an IPv6 address, the longest form handled here. The local address buffers have
// this size, so a length passed to the helpers below must not exceed it.
constexpr int kAddrMax = 16;

// A result of 0 means an address family of unknown size. With length 0, addr_expand accepts
// nothing but empty bit strings, so a list of such a family that carries address bytes fails as
// soon as it is expanded.
int length_from_afi(unsigned afi) {
    switch (afi) {
    case IANA_AFI_IPV4:
        return 4;
    case IANA_AFI_IPV6:
        return 16;
    default:
        return 0;
    }
}

// The addressFamily string holds a two-byte AFI and, optionally, a third byte with the SAFI. Code
// that compares families or reads their lists during validation calls this first, because
// family_cmp_raw dereferences the string without a check.
bool family_well_formed(const IPAddressFamily *f) {
    return f != nullptr && f->addressFamily != nullptr && f->addressFamily->data != nullptr &&
           (f->addressFamily->length == 2 || f->addressFamily->length == 3);
}

unsigned afi_of(const IPAddressFamily *f) { return X509v3_addr_get_afi(f); }

// The low three bits of flags hold the count of unused bits in the last byte, so the result lies
// between 0 and 7.
int unused_bits(const ASN1_BIT_STRING *bs) { return static_cast<int>(bs->flags & 0x07); }

// Expands a bit string into a full address: the unused bits and the
// missing bytes become fill (0x00 for the lower end, 0xFF for the upper).
bool addr_expand(unsigned char *out, const ASN1_BIT_STRING *bs, int length, unsigned char fill) {
    // A string longer than the address size is refused before the copy below, which keeps the
    // write inside the caller's buffer.
    if (bs == nullptr || bs->length < 0 || bs->length > length) {
        return false;
    }
    if (bs->length > 0) {
        std::memcpy(out, bs->data, static_cast<size_t>(bs->length));
        const unsigned char mask = static_cast<unsigned char>((1u << unused_bits(bs)) - 1);
        if (fill == 0) {
            out[bs->length - 1] &= static_cast<unsigned char>(~mask);
        } else {
            out[bs->length - 1] |= mask;
        }
    }
    std::memset(out + bs->length, fill, static_cast<size_t>(length - bs->length));
    return true;
}

// A prefix yields both ends from one bit string by expanding it twice with different fills, while
// a range has a string for each end. The order of the two ends is not checked here, so callers
// that need min <= max compare them afterwards. On failure the output buffers may be partly
// written.
bool extract_min_max(const IPAddressOrRange *aor, unsigned char *min, unsigned char *max, int length) {
    if (aor == nullptr) {
        return false;
    }
    switch (aor->type) {
    case IPAddressOrRange_addressPrefix:
        return addr_expand(min, aor->u.addressPrefix, length, 0x00) &&
               addr_expand(max, aor->u.addressPrefix, length, 0xFF);
    case IPAddressOrRange_addressRange:
        return aor->u.addressRange != nullptr && addr_expand(min, aor->u.addressRange->min, length, 0x00) &&
               addr_expand(max, aor->u.addressRange->max, length, 0xFF);
    default:
        return false;
    }
}

// Addresses are stored most significant byte first, so memcmp gives their numeric order. Length 0
// compares as equal.
int addr_cmp(const unsigned char *a, const unsigned char *b, int length) {
    return length == 0 ? 0 : std::memcmp(a, b, static_cast<size_t>(length));
}

int IPAddressOrRange_cmp(const IPAddressOrRange *a, const IPAddressOrRange *b, int length) {
    unsigned char addr_a[kAddrMax], addr_b[kAddrMax];
    int prefixlen_a = 0, prefixlen_b = 0;
    for (auto [aor, addr, plen] : {std::tuple{a, addr_a, &prefixlen_a}, std::tuple{b, addr_b, &prefixlen_b}}) {
        if (aor->type == IPAddressOrRange_addressPrefix) {
            if (!addr_expand(addr, aor->u.addressPrefix, length, 0x00)) {
                return -1;
            }
            *plen = aor->u.addressPrefix->length * 8 - unused_bits(aor->u.addressPrefix);
        } else if (aor->type == IPAddressOrRange_addressRange) {
            if (!addr_expand(addr, aor->u.addressRange->min, length, 0x00)) {
                return -1;
            }
            *plen = length * 8;
        } else {
            return -1;
        }
    }
    const int r = addr_cmp(addr_a, addr_b, length);
    return r != 0 ? r : prefixlen_a - prefixlen_b;
}

// The stack's comparator receives pointers to the slots, hence the double indirection. It has no
// parameter for the address length, which is why IPv4 and IPv6 need a function each.
int v4_cmp(const void *a, const void *b) {
    return IPAddressOrRange_cmp(*static_cast<const IPAddressOrRange *const *>(a),
                                *static_cast<const IPAddressOrRange *const *>(b), 4);
}
int v6_cmp(const void *a, const void *b) {
    return IPAddressOrRange_cmp(*static_cast<const IPAddressOrRange *const *>(a),
                                *static_cast<const IPAddressOrRange *const *>(b), 16);
}

// Compares the shared leading bytes, then the lengths, so a family without a SAFI sorts directly
// before the same AFI with one: 00 01, then 00 01 01, then 00 02. The result is 0 only when AFI
// and SAFI presence and value all agree.
int family_cmp_raw(const IPAddressFamily *a, const IPAddressFamily *b) {
    const ASN1_OCTET_STRING *as = a->addressFamily, *bs = b->addressFamily;
    const int len = std::min(as->length, bs->length);
    const int r = len > 0 ? std::memcmp(as->data, bs->data, static_cast<size_t>(len)) : 0;
    return r != 0 ? r : as->length - bs->length;
}

int IPAddressFamily_cmp(const void *a, const void *b) {
    return family_cmp_raw(*static_cast<const IPAddressFamily *const *>(a),
                          *static_cast<const IPAddressFamily *const *>(b));
}

IPAddressFamily *family_at(const KOVREL_SK *sk, int i) { return static_cast<IPAddressFamily *>(KOVREL_sk_get(sk, i)); }
IPAddressOrRange *aor_at(const KOVREL_SK *sk, int i) { return static_cast<IPAddressOrRange *>(KOVREL_sk_get(sk, i)); }

// The prefix length a range stands for, or -1 when it is no prefix.
int range_should_be_prefix(const unsigned char *min, const unsigned char *max, int length) {
    // From the left, i stops at the first byte where the ends differ. From the right, j skips the
    // bytes that run from 0x00 to 0xFF, which a prefix leaves wholly free. What lies between
    // decides whether the range is a prefix.
    int i = 0;
    while (i < length && min[i] == max[i]) {
        ++i;
    }
    int j = length - 1;
    while (j >= 0 && min[j] == 0x00 && max[j] == 0xFF) {
        --j;
    }
    // More than one byte is neither shared nor wholly free, so no single prefix covers exactly
    // this range.
    if (i < j) {
        return -1;
    }
    if (i > j) {
        return i * 8;
    }
    const unsigned char mask = min[i] ^ max[i];
    int bits;
    switch (mask) {
    case 0x01:
        bits = 7;
        break;
    case 0x03:
        bits = 6;
        break;
    case 0x07:
        bits = 5;
        break;
    case 0x0F:
        bits = 4;
        break;
    case 0x1F:
        bits = 3;
        break;
    case 0x3F:
        bits = 2;
        break;
    case 0x7F:
        bits = 1;
        break;
    default:
        return -1;
    }
    // The right mask alone is not enough, because the minimum must have zeros there and the
    // maximum ones. The bytes 0x01 and 0x02 differ by 0x03, yet they cover just two of the four
    // values and are no prefix.
    if ((min[i] & mask) != 0 || (max[i] & mask) != mask) {
        return -1;
    }
    return i * 8 + bits;
}

// Builds a new prefix element that the caller owns. *out is written on success alone. A prefix
// length beyond the address size is refused, which also keeps the copy below within buf.
int make_addressPrefix(IPAddressOrRange **out, const unsigned char *addr, int prefixlen, int afilen) {
    if (prefixlen < 0 || prefixlen > afilen * 8) {
        return 0;
    }
    // For a length of 12 this gives 2 bytes with 4 bits used in the last one, so the string is
    // stored with 4 unused bits.
    const int bytelen = (prefixlen + 7) / 8;
    const int bitlen = prefixlen % 8;
    IPAddressOrRange *aor = IPAddressOrRange_new();
    if (aor == nullptr) {
        return 0;
    }
    aor->type = IPAddressOrRange_addressPrefix;
    if ((aor->u.addressPrefix = ASN1_BIT_STRING_new()) == nullptr) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    unsigned char buf[kAddrMax] = {};
    if (bytelen > 0) {
        std::memcpy(buf, addr, static_cast<size_t>(bytelen));
    }
    if (bitlen != 0) {
        buf[bytelen - 1] &= static_cast<unsigned char>(0xFF << (8 - bitlen));
    }
    if (ASN1_BIT_STRING_set1(aor->u.addressPrefix, buf, static_cast<size_t>(bytelen), bitlen != 0 ? 8 - bitlen : 0) ==
        0) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    *out = aor;
    return 1;
}

// Stores one end of a range with its redundant trailing bytes dropped:
// 0x00 bytes of the minimum, 0xFF bytes of the maximum, and the trailing
// zero (minimum) or one (maximum) bits of the last byte counted as unused
// (DER keeps unused bits zero; expansion fills them back).
bool set_range_end(ASN1_BIT_STRING *bs, const unsigned char *a, int length, bool is_max) {
    const unsigned char pad = is_max ? 0xFF : 0x00;
    // Whole bytes equal to the padding go first, since addr_expand restores them with the same
    // fill. If nothing remains, the string is stored empty: an all-zero minimum or an all-ones
    // maximum.
    int i = length;
    while (i > 0 && a[i - 1] == pad) {
        --i;
    }
    unsigned char buf[kAddrMax];
    if (i > 0) {
        std::memcpy(buf, a, static_cast<size_t>(i));
    }
    int unused = 0;
    if (i > 0) {
        // The last byte kept differs from the padding, so at least one of its bits has to stay.
        // That is why j, the number of bits kept, starts at 1, and why unused never exceeds 7.
        const unsigned char b = buf[i - 1];
        int j = 1;
        if (is_max) {
            while (j < 8 && (b & (0xFFu >> j)) != (0xFFu >> j)) {
                ++j;
            }
        } else {
            while (j < 8 && (b & (0xFFu >> j)) != 0) {
                ++j;
            }
        }
        unused = 8 - j;
        buf[i - 1] &= static_cast<unsigned char>(0xFFu << unused);
    }
    return ASN1_BIT_STRING_set1(bs, buf, static_cast<size_t>(i), unused) != 0;
}

// Builds the element for a pair of addresses, both included. An inverted pair is refused, equal
// ends are accepted, and *out is set on success alone.
int make_addressRange(IPAddressOrRange **out, const unsigned char *min, const unsigned char *max, int length) {
    if (addr_cmp(min, max, length) > 0) {
        return 0;
    }
    // A range that equals a prefix must be encoded as that prefix, and family_canonical rejects
    // one that is not. The merge in canonize_or_ranges relies on this too, as two halves may join
    // into a prefix.
    if (const int prefixlen = range_should_be_prefix(min, max, length); prefixlen >= 0) {
        return make_addressPrefix(out, min, prefixlen, length);
    }
    IPAddressOrRange *aor = IPAddressOrRange_new();
    if (aor == nullptr) {
        return 0;
    }
    aor->type = IPAddressOrRange_addressRange;
    if ((aor->u.addressRange = IPAddressRange_new()) == nullptr) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    IPAddressRange *r = aor->u.addressRange;
    // The ends are reused if IPAddressRange_new has already made them and are created otherwise.
    // They hang on the element before they are filled, so freeing the element covers every failure
    // here.
    if ((r->min == nullptr && (r->min = ASN1_BIT_STRING_new()) == nullptr) ||
        (r->max == nullptr && (r->max = ASN1_BIT_STRING_new()) == nullptr) ||
        !set_range_end(r->min, min, length, false) || !set_range_end(r->max, max, length, true)) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    *out = aor;
    return 1;
}

// Finds the family with exactly this key, or appends a new one. The returned pointer is borrowed,
// since the family belongs to addr. New families go to the end of the list, which therefore stays
// unsorted until X509v3_addr_canonize runs.
IPAddressFamily *make_IPAddressFamily(IPAddrBlocks *addr, unsigned afi, const unsigned *safi) {
    unsigned char key[3];
    key[0] = static_cast<unsigned char>((afi >> 8) & 0xFF);
    key[1] = static_cast<unsigned char>(afi & 0xFF);
    int keylen = 2;
    if (safi != nullptr) {
        key[2] = static_cast<unsigned char>(*safi & 0xFF);
        keylen = 3;
    }
    // The key length is part of the match, so IPv4 without a SAFI and IPv4 with SAFI 1 are two
    // separate families with separate lists.
    for (int i = 0; i < KOVREL_sk_count(addr); ++i) {
        IPAddressFamily *f = family_at(addr, i);
        if (f->addressFamily != nullptr && f->addressFamily->length == keylen &&
            std::memcmp(f->addressFamily->data, key, static_cast<size_t>(keylen)) == 0) {
            return f;
        }
    }
    IPAddressFamily *f = IPAddressFamily_new();
    if (f == nullptr) {
        return nullptr;
    }
    // The append comes last. Until it succeeds the family is still owned here and can be freed,
    // and afterwards addr owns it.
    if ((f->ipAddressChoice == nullptr && (f->ipAddressChoice = IPAddressChoice_new()) == nullptr) ||
        (f->addressFamily == nullptr && (f->addressFamily = ASN1_OCTET_STRING_new()) == nullptr) ||
        ASN1_OCTET_STRING_set(f->addressFamily, key, keylen) == 0 || KOVREL_sk_append(addr, f) == 0) {
        IPAddressFamily_free(f);
        return nullptr;
    }
    // Marks the choice as undecided, so that the caller can turn it into either inherit or a list.
    // Both adders look at this type to learn whether the family already has content.
    f->ipAddressChoice->type = -1;
    return f;
}

// The type alone does not settle a family as inheriting here: the NULL value must be present as
// well. The adders use this stricter test, while validation uses family_inherits, which looks at
// the type alone.
bool inherits_with_null(const IPAddressChoice *c) {
    return c->type == IPAddressChoice_inherit && c->u.inherit != nullptr;
}

// Returns the list to which a new element can be appended, creating it on first use. The list
// stays owned by its family.
KOVREL_SK *make_IPAddressOrRanges(IPAddrBlocks *addr, unsigned afi, const unsigned *safi) {
    IPAddressFamily *f = make_IPAddressFamily(addr, afi, safi);
    // A family that already inherits cannot also hold addresses, so adding to it fails.
    // X509v3_addr_add_inherit refuses the opposite mix.
    if (f == nullptr || f->ipAddressChoice == nullptr || inherits_with_null(f->ipAddressChoice)) {
        return nullptr;
    }
    IPAddressChoice *c = f->ipAddressChoice;
    if (c->type == IPAddressChoice_addressesOrRanges && c->u.addressesOrRanges != nullptr) {
        return c->u.addressesOrRanges;
    }
    // The comparator is attached when the list is made, because canonize_or_ranges sorts without
    // setting one. An AFI of unknown size gets none.
    KOVREL_SK_COMPFUNC cmp = afi == IANA_AFI_IPV4 ? v4_cmp : afi == IANA_AFI_IPV6 ? v6_cmp : nullptr;
    KOVREL_SK *aors = KOVREL_sk_create_with_cmp(cmp);
    if (aors == nullptr) {
        return nullptr;
    }
    // The choice members share a union, so the old value has to be released before the list
    // pointer is stored over it.
    if (c->type == IPAddressChoice_inherit) {
        ASN1_NULL_free(c->u.inherit);
    }
    c->type = IPAddressChoice_addressesOrRanges;
    c->u.addressesOrRanges = aors;
    return aors;
}

// a's maximum is less than b's minimum minus one: neither overlap nor touch.
bool gap_between(const unsigned char *a_max, const unsigned char *b_min, int length) {
    unsigned char b_min_1[kAddrMax];
    std::memcpy(b_min_1, b_min, static_cast<size_t>(length));
    for (int k = length - 1; k >= 0; --k) {
        if (b_min_1[k]-- != 0x00) {
            break;
        }
    }
    return addr_cmp(a_max, b_min_1, length) < 0;
}

bool family_canonical(const IPAddressFamily *f) {
    const IPAddressChoice *c = f->ipAddressChoice;
    if (c == nullptr) {
        return false;
    }
    // An inheriting family has no list to inspect, so it is accepted before the tests on the key
    // and the list.
    if (c->type == IPAddressChoice_inherit) {
        return true;
    }
    // An empty list is not canonical: a family without addresses has to be left out altogether.
    if (c->type != IPAddressChoice_addressesOrRanges || !family_well_formed(f) ||
        KOVREL_sk_count(c->u.addressesOrRanges) <= 0) {
        return false;
    }
    const int length = length_from_afi(afi_of(f));
    const KOVREL_SK *aors = c->u.addressesOrRanges;
    unsigned char a_min[kAddrMax], a_max[kAddrMax], b_min[kAddrMax], b_max[kAddrMax];
    const int n = KOVREL_sk_count(aors);
    for (int j = 0; j + 1 < n; ++j) {
        const IPAddressOrRange *a = aor_at(aors, j), *b = aor_at(aors, j + 1);
        if (!extract_min_max(a, a_min, a_max, length) || !extract_min_max(b, b_min, b_max, length)) {
            return false;
        }
        if (addr_cmp(a_min, b_min, length) >= 0 || addr_cmp(a_min, a_max, length) > 0 ||
            addr_cmp(b_min, b_max, length) > 0 || !gap_between(a_max, b_min, length)) {
            return false;
        }
        if (a->type == IPAddressOrRange_addressRange && range_should_be_prefix(a_min, a_max, length) >= 0) {
            return false;
        }
    }
    // The loop tests the first element of each pair for being a disguised prefix, so the last
    // element still needs that test. With a single element the loop does not run at all, and this
    // is also where its ends are compared.
    const IPAddressOrRange *last = aor_at(aors, n - 1);
    if (last != nullptr && last->type == IPAddressOrRange_addressRange) {
        if (!extract_min_max(last, a_min, a_max, length) || addr_cmp(a_min, a_max, length) > 0 ||
            range_should_be_prefix(a_min, a_max, length) >= 0) {
            return false;
        }
    }
    return true;
}

// Absent blocks count as canonical. The families must be in strictly rising order, so the same AFI
// and SAFI may not appear twice.
bool blocks_canonical(const IPAddrBlocks *addr) {
    if (addr == nullptr) {
        return true;
    }
    const int n = KOVREL_sk_count(addr);
    for (int i = 0; i + 1 < n; ++i) {
        const IPAddressFamily *a = family_at(addr, i), *b = family_at(addr, i + 1);
        if (!family_well_formed(a) || !family_well_formed(b) || family_cmp_raw(a, b) >= 0) {
            return false;
        }
    }
    for (int i = 0; i < n; ++i) {
        if (!family_canonical(family_at(addr, i))) {
            return false;
        }
    }
    return true;
}

// Sorts, merges touching neighbours and compacts one family's list; the
// list never keeps a hole, even when the walk fails.
bool canonize_or_ranges(KOVREL_SK *aors, int length) {
    // After sorting, touching or overlapping elements are neighbours, so one pass that looks back
    // at the last element kept is enough.
    KOVREL_sk_order(aors);
    const int n = KOVREL_sk_count(aors);
    // Counts the elements kept. At the top of each round the slots below j hold the finished,
    // non-touching elements, the slots from j up to i are null, and those from i on have not been
    // visited.
    int j = 0;
    bool ok = true;
    unsigned char a_min[kAddrMax], a_max[kAddrMax], p_min[kAddrMax], p_max[kAddrMax];
    for (int i = 0; i < n; ++i) {
        IPAddressOrRange *a = aor_at(aors, i);
        if (!extract_min_max(a, a_min, a_max, length) || addr_cmp(a_min, a_max, length) > 0) {
            ok = false;
            break;
        }
        if (j > 0) {
            IPAddressOrRange *p = aor_at(aors, j - 1);
            if (!extract_min_max(p, p_min, p_max, length) || addr_cmp(p_max, a_min, length) >= 0) {
                ok = false;
                break;
            }
            if (!gap_between(p_max, a_min, length)) {
                IPAddressOrRange *merged = nullptr;
                if (make_addressRange(&merged, p_min, a_max, length) == 0) {
                    ok = false;
                    break;
                }
                // The slots are rewritten before the old elements are freed, so the list does not
                // point at released memory. j stays the same, which lets the next element be
                // compared with the merged one and a whole run collapse step by step.
                KOVREL_sk_set(aors, j - 1, merged);
                KOVREL_sk_set(aors, i, nullptr);
                IPAddressOrRange_free(p);
                IPAddressOrRange_free(a);
                continue;
            }
        }
        // Earlier merges left null slots, so the element moves down to j. Its old slot is cleared,
        // otherwise the compaction below would find the same pointer twice.
        if (i != j) {
            KOVREL_sk_set(aors, j, a);
            KOVREL_sk_set(aors, i, nullptr);
        }
        ++j;
    }
    // Compact: the elements kept, then those the walk did not reach.
    int w = 0;
    // Closes the gap that remains when the walk stops early. With slots A, null, C, D the list
    // becomes A, C, D, D and w is 3.
    for (int r = 0; r < n; ++r) {
        if (void *e = KOVREL_sk_get(aors, r)) {
            KOVREL_sk_set(aors, w++, e);
        }
    }
    // The slots past w hold nulls or second copies of pointers already moved down. They are
    // dropped without freeing, as the elements still belong to the list.
    while (KOVREL_sk_count(aors) > w) {
        KOVREL_sk_take_last(aors);
    }
    return ok;
}

// The child list lies inside the parent list (both in canonical order).
bool addr_contains(const KOVREL_SK *parent, const KOVREL_SK *child, int length) {
    // No child list means nothing to cover, and a list always covers itself.
    if (child == nullptr || parent == child) {
        return true;
    }
    if (parent == nullptr) {
        return false;
    }
    unsigned char p_min[kAddrMax], p_max[kAddrMax], c_min[kAddrMax], c_max[kAddrMax];
    // p moves forward and never back, because the child's elements rise in order too. It stays in
    // place after a match, since one parent element may cover several child elements.
    int p = 0;
    const int np = KOVREL_sk_count(parent);
    for (int c = 0; c < KOVREL_sk_count(child); ++c) {
        if (!extract_min_max(aor_at(child, c), c_min, c_max, length)) {
            return false;
        }
        for (;;) {
            if (p >= np || !extract_min_max(aor_at(parent, p), p_min, p_max, length)) {
                return false;
            }
            // This parent element ends before the child element does, so it cannot cover it, and
            // the next one is tried.
            if (addr_cmp(p_max, c_max, length) < 0) {
                ++p;
                continue;
            }
            if (addr_cmp(p_min, c_min, length) > 0) {
                return false;
            }
            break;
        }
    }
    return true;
}

bool family_inherits(const IPAddressFamily *f) {
    return f->ipAddressChoice != nullptr && f->ipAddressChoice->type == IPAddressChoice_inherit;
}
// Returns null for an inheriting or undecided family. The chain walk reads a null from the issuer
// as having nothing of its own to compare with.
KOVREL_SK *family_list(const IPAddressFamily *f) {
    return f->ipAddressChoice != nullptr && f->ipAddressChoice->type == IPAddressChoice_addressesOrRanges
               ? f->ipAddressChoice->u.addressesOrRanges
               : nullptr;
}

X509 *cert_at(const KOVREL_SK *chain, int i) { return static_cast<X509 *>(KOVREL_sk_get(chain, i)); }

// A certificate's family list sorted by family.  The certificate's own
// list is never reordered: certificates (trust anchors above all) are
// shared by tasks verifying at the same time, and sorting them in place
// would race; the walk sorts a shallow copy instead.
KOVREL_SK *sorted_families(const IPAddrBlocks *addr) {
    // The copy has its own slots but shares the families, so sorting it leaves the source order
    // alone. The comparator set below also serves the later KOVREL_sk_search calls. A null result
    // means that the copy failed.
    KOVREL_SK *copy = KOVREL_sk_copy(addr);
    if (copy != nullptr) {
        KOVREL_sk_set_comparator(copy, IPAddressFamily_cmp);
        KOVREL_sk_order(copy);
    }
    return copy;
}

// Frees the stack but not its families, which belong to the certificates or to the caller's
// blocks. kvrl::rfc3779::free_blocks is the counterpart that frees both.
void release_list(KOVREL_SK *sk) { KOVREL_sk_release(sk); }

// The walk of a chain's address blocks, from the given blocks (their
// issuer the chain's first certificate) or from the first certificate's.
// Failures go to the context's callback; without a context the first one
// ends the walk with 0.
int addr_validate_path_internal(X509_STORE_CTX *ctx, KOVREL_SK *chain, IPAddrBlocks *ext) {
    // There must be a starting point: either a context with a callback, or blocks given by the
    // caller. The two public entry points pass exactly one of them.
    if (chain == nullptr || KOVREL_sk_count(chain) == 0 || (ctx == nullptr && ext == nullptr) ||
        (ctx != nullptr && ctx->verify_cb == nullptr)) {
        if (ctx != nullptr) {
            ctx->error = X509_V_ERR_UNSPECIFIED;
        }
        return 0;
    }
    int i;
    X509 *x = nullptr;
    // A failure: false ends the walk (with 0).
    auto report = [&](int code) -> bool {
        if (ctx == nullptr) {
            return false;
        }
        // The context is filled in before the callback runs, so the callback sees the error, its
        // depth and the certificate. A nonzero answer accepts the failure and the walk goes on,
        // which means that the code after a successful report must still cope with the bad data.
        ctx->error = code;
        ctx->error_depth = i;
        ctx->current_cert = x;
        return kvrl::call_app(ctx->verify_cb, 0, ctx) != 0;
    };
    auto out_of_memory = [&] {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        if (ctx != nullptr) {
            ctx->error = X509_V_ERR_OUT_OF_MEM;
        }
        return 0;
    };
    // With blocks from the caller, depth -1 makes the loop start at certificate 0, their issuer.
    // Otherwise certificate 0 supplies the blocks and the loop starts at its issuer, certificate
    // 1.
    if (ext != nullptr) {
        i = -1;
    } else {
        i = 0;
        x = cert_at(chain, 0);
        // The result is not used. The call stands before the read of ip_addr_blocks here and in
        // the loop, and that order should be kept.
        X509_check_purpose(x, -1, 0);
        // Without address blocks in the first certificate there is nothing to check, so the walk
        // succeeds.
        if ((ext = x->ip_addr_blocks) == nullptr) {
            return 1;
        }
    }
    if (X509v3_addr_is_canonical(ext) == 0 && !report(X509_V_ERR_INVALID_EXTENSION)) {
        return 0;
    }
    // Holds, for each family, the blocks that the next certificate up has to cover. Entries are
    // replaced by the issuer's as the walk climbs, and the family objects remain borrowed.
    kvrl::Owned<KOVREL_SK, release_list> child(sorted_families(ext));
    if (child == nullptr) {
        return out_of_memory();
    }
    const int n = KOVREL_sk_count(chain);
    for (++i; i < n; ++i) {
        x = cert_at(chain, i);
        if (x == nullptr) {
            if (ctx != nullptr) {
                ctx->error = X509_V_ERR_UNSPECIFIED;
            }
            return 0;
        }
        X509_check_purpose(x, -1, 0);
        KOVREL_SK *blocks = x->ip_addr_blocks;
        if (blocks != nullptr && X509v3_addr_is_canonical(blocks) == 0 && !report(X509_V_ERR_INVALID_EXTENSION)) {
            return 0;
        }
        // A certificate without blocks cannot cover a family that lists addresses, though an
        // inheriting family may pass on to the next issuer. One report per certificate is enough,
        // hence the break.
        if (blocks == nullptr) {
            for (int j = 0; j < KOVREL_sk_count(child.get()); ++j) {
                const IPAddressFamily *fc = family_at(child.get(), j);
                if (!family_well_formed(fc)) {
                    return 0;
                }
                if (!family_inherits(fc)) {
                    if (!report(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                        return 0;
                    }
                    break;
                }
            }
            continue;
        }
        kvrl::Owned<KOVREL_SK, release_list> parent(sorted_families(blocks));
        if (parent == nullptr) {
            return out_of_memory();
        }
        for (int j = 0; j < KOVREL_sk_count(child.get()); ++j) {
            IPAddressFamily *fc = family_at(child.get(), j);
            // The search needs the parent list sorted by the same comparator, which
            // sorted_families has done. It compares AFI and SAFI together, so IPv4 with a SAFI
            // does not match plain IPv4.
            const int k = KOVREL_sk_search(parent.get(), fc);
            if (k < 0) {
                if (!family_inherits(fc)) {
                    if (!report(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                        return 0;
                    }
                    break;
                }
                // An inheriting family that this issuer does not mention stays in child and is
                // looked up again one certificate higher.
                continue;
            }
            IPAddressFamily *fp = family_at(parent.get(), k);
            if (!family_well_formed(fc) || !family_well_formed(fp)) {
                return 0;
            }
            if (family_list(fp) != nullptr) {
                if (family_inherits(fc) ||
                    addr_contains(family_list(fp), family_list(fc), length_from_afi(X509v3_addr_get_afi(fc)))) {
                    KOVREL_sk_set(child.get(), j, fp);
                } else if (!report(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                    return 0;
                }
            }
        }
    }
    // The trust anchor cannot inherit.
    if (KOVREL_SK *blocks = x->ip_addr_blocks; blocks != nullptr) {
        // The loop left i at n, but report uses it as the error depth, so it is set back to the
        // last certificate, which x still points to.
        i = n - 1;
        for (int k = 0; k < KOVREL_sk_count(blocks); ++k) {
            const IPAddressFamily *fp = family_at(blocks, k);
            if (!family_well_formed(fp)) {
                return 0;
            }
            // Inheritance in the last certificate matters only for a family that the walk still
            // carries. Other families there are ignored.
            if (family_inherits(fp) && KOVREL_sk_search(child.get(), fp) >= 0 &&
                !report(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                return 0;
            }
        }
    }
    return 1;
}

// ------------------------------------------------------------------------
// Text forms.

int i2r_address(BIO *out, const unsigned afi, const unsigned char fill, const ASN1_BIT_STRING *bs) {
    unsigned char addr[kAddrMax];
    switch (afi) {
    case IANA_AFI_IPV4:
        if (!addr_expand(addr, bs, 4, fill)) {
            return 0;
        }
        return BIO_printf(out, "%d.%d.%d.%d", addr[0], addr[1], addr[2], addr[3]) > 0 ? 1 : 0;
    case IANA_AFI_IPV6: {
        if (!addr_expand(addr, bs, 16, fill)) {
            return 0;
        }
        // Drops trailing zero groups two bytes at a time, so n stays even. Zero groups further
        // forward are printed in full.
        int n = 16;
        while (n > 1 && addr[n - 1] == 0x00 && addr[n - 2] == 0x00) {
            n -= 2;
        }
        // Each group but the eighth is followed by a colon. For 2001:db8:: n is 4, so this prints
        // "2001:db8:" and the next step adds the second colon.
        for (int i = 0; i < n; i += 2) {
            if (BIO_printf(out, "%x%s", (addr[i] << 8) | addr[i + 1], i < 14 ? ":" : "") <= 0) {
                return 0;
            }
        }
        if (n < 16 && BIO_puts(out, ":") <= 0) {
            return 0;
        }
        // For the all-zero address no group was printed, so a second colon is needed to form "::".
        if (n == 0 && BIO_puts(out, ":") <= 0) {
            return 0;
        }
        return 1;
    }
    // The address size is unknown, so the stored bytes are shown in hex with the count of unused
    // bits behind them: 0A 80 with 7 unused bits prints as 0a:80[7].
    default:
        for (int i = 0; i < bs->length; ++i) {
            if (BIO_printf(out, "%s%02x", i > 0 ? ":" : "", bs->data[i]) <= 0) {
                return 0;
            }
        }
        return BIO_printf(out, "[%d]", unused_bits(bs)) > 0 ? 1 : 0;
    }
}

bool print_or_ranges(BIO *out, int indent, const KOVREL_SK *aors, const IPAddressFamily *f) {
    for (int i = 0; i < KOVREL_sk_count(aors); ++i) {
        const IPAddressOrRange *aor = aor_at(aors, i);
        // An indent of 0 prints no characters, so a result of 0 is not an error here, unlike in
        // the other checks.
        if (BIO_printf(out, "%*s", indent, "") < 0) {
            return false;
        }
        switch (aor->type) {
        // The number after the slash comes from the size of the bit string: 2 bytes with 4 unused
        // bits print as /12.
        case IPAddressOrRange_addressPrefix:
            if (i2r_address(out, afi_of(f), 0x00, aor->u.addressPrefix) == 0 ||
                BIO_printf(out, "/%d\n", aor->u.addressPrefix->length * 8 - unused_bits(aor->u.addressPrefix)) <= 0) {
                return false;
            }
            break;
        case IPAddressOrRange_addressRange:
            if (i2r_address(out, afi_of(f), 0x00, aor->u.addressRange->min) == 0 || BIO_puts(out, "-") <= 0 ||
                i2r_address(out, afi_of(f), 0xFF, aor->u.addressRange->max) == 0 || BIO_puts(out, "\n") <= 0) {
                return false;
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

// Returns null for a number without an entry, and the caller then prints the number itself.
const char *safi_name(unsigned safi) {
    switch (safi) {
    case 1:
        return " (Unicast)";
    case 2:
        return " (Multicast)";
    case 3:
        return " (Unicast/Multicast)";
    case 4:
        return " (MPLS)";
    case 64:
        return " (Tunnel)";
    case 65:
        return " (VPLS)";
    case 66:
        return " (BGP MDT)";
    case 128:
        return " (MPLS-labeled VPN)";
    default:
        return nullptr;
    }
}

}  // namespace

// Prints a heading per family and its elements two columns further in, for example "IPv4
// (Unicast): inherit". It stops with 0 at the first failed write or at a choice that is neither
// inherit nor a list, so the output may already hold part of the text.
extern "C" int i2r_IPAddrBlocks(const X509V3_EXT_METHOD *, void *ext, BIO *out, int indent) {
    const auto *addr = static_cast<const IPAddrBlocks *>(ext);
    for (int i = 0; i < KOVREL_sk_count(addr); ++i) {
        const IPAddressFamily *f = family_at(addr, i);
        const unsigned afi = afi_of(f);
        int r;
        switch (afi) {
        case IANA_AFI_IPV4:
            r = BIO_printf(out, "%*sIPv4", indent, "");
            break;
        case IANA_AFI_IPV6:
            r = BIO_printf(out, "%*sIPv6", indent, "");
            break;
        default:
            r = BIO_printf(out, "%*sUnknown AFI %u", indent, "", afi);
            break;
        }
        if (r <= 0) {
            return 0;
        }
        // A third byte in addressFamily is the SAFI. Without it the heading shows the address
        // family alone.
        if (f->addressFamily != nullptr && f->addressFamily->length > 2) {
            const unsigned safi = f->addressFamily->data[2];
            const char *name = safi_name(safi);
            if ((name != nullptr ? BIO_puts(out, name) : BIO_printf(out, " (Unknown SAFI %u)", safi)) <= 0) {
                return 0;
            }
        }
        const IPAddressChoice *c = f->ipAddressChoice;
        if (c == nullptr) {
            return 0;
        }
        if (c->type == IPAddressChoice_inherit) {
            if (BIO_puts(out, ": inherit\n") <= 0) {
                return 0;
            }
        } else if (c->type == IPAddressChoice_addressesOrRanges) {
            if (BIO_puts(out, ":\n") <= 0 || !print_or_ranges(out, indent + 2, c->u.addressesOrRanges, f)) {
                return 0;
            }
        } else {
            return 0;
        }
    }
    return 1;
}

// Turns name and value pairs into address blocks. Entries of the same family and SAFI collect in
// one list through the adders, whatever their order. The result belongs to the caller, and on an
// early return the owner object frees what was built so far.
extern "C" void *v2i_IPAddrBlocks(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    static constexpr char kV4Chars[] = "0123456789.";
    static constexpr char kV6Chars[] = "0123456789.:abcdefABCDEF";
    kvrl::Owned<KOVREL_SK, kvrl::rfc3779::free_blocks> addr(KOVREL_sk_create_with_cmp(IPAddressFamily_cmp));
    if (addr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        const char *name = val->name != nullptr ? val->name : "";
        unsigned afi;
        unsigned safi = 0;
        bool has_safi = false;
        if (kvrl_v3_name_cmp(name, "IPv4") == 0) {
            afi = IANA_AFI_IPV4;
        } else if (kvrl_v3_name_cmp(name, "IPv6") == 0) {
            afi = IANA_AFI_IPV6;
        } else if (kvrl_v3_name_cmp(name, "IPv4-SAFI") == 0) {
            afi = IANA_AFI_IPV4;
            has_safi = true;
        } else if (kvrl_v3_name_cmp(name, "IPv6-SAFI") == 0) {
            afi = IANA_AFI_IPV6;
            has_safi = true;
        } else {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_EXTENSION_NAME_ERROR, "%s", name);
            return nullptr;
        }
        const int length = length_from_afi(afi);
        const char *addr_chars = afi == IANA_AFI_IPV4 ? kV4Chars : kV6Chars;
        auto value_error = [&](int reason) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, reason, "name=%s, value=%s", name, val->value != nullptr ? val->value : "");
        };
        const char *text = val->value;
        if (has_safi) {
            if (text == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_MISSING_VALUE);
                return nullptr;
            }
            char *end = nullptr;
            errno = 0;
            const unsigned long s = std::strtoul(text, &end, 0);
            const char *p = end;
            while (*p == ' ' || *p == '\t') {
                ++p;
            }
            if (end == text || errno != 0 || s > 0xFF || *p != ':') {
                value_error(X509V3_R_INVALID_SAFI);
                return nullptr;
            }
            safi = static_cast<unsigned>(s);
            ++p;
            while (*p == ' ' || *p == '\t') {
                ++p;
            }
            text = p;
        }
        if (text == nullptr) {
            return nullptr;
        }
        // The parser writes a terminator into the text, so it works on its own copy and leaves the
        // configuration value unchanged.
        kvrl::OwnedBlock<char> s(KVRL_STRDUP(text));
        if (s == nullptr) {
            return nullptr;
        }
        const unsigned *safi_p = has_safi ? &safi : nullptr;
        // The word must match exactly, including its case and without trailing blanks.
        if (std::strcmp(s.get(), "inherit") == 0) {
            if (X509v3_addr_add_inherit(addr.get(), afi, safi_p) == 0) {
                value_error(X509V3_R_INVALID_INHERITANCE);
                return nullptr;
            }
            continue;
        }
        char *t = s.get();
        size_t i1 = std::strspn(t, addr_chars);
        size_t i2 = i1 + std::strspn(t + i1, " \t");
        // The delimiter must be read before the terminator is written, because without blanks both
        // are the same character.
        const char delim = t[i2++];
        t[i1] = '\0';
        unsigned char min[kAddrMax], max[kAddrMax];
        // The returned size must fit the family, so an IPv4 address under the name IPv6 is
        // refused: its characters pass the filter, but it yields 4 and not 16.
        if (a2i_ipadd(min, t) != length) {
            value_error(X509V3_R_INVALID_IPADDRESS);
            return nullptr;
        }
        switch (delim) {
        case '/': {
            const char *digits = t + i2;
            // strtoul would also accept a sign, leading blanks or trailing text, so the rest of
            // the value is first required to be digits alone.
            if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits)) {
                value_error(X509V3_R_EXTENSION_VALUE_ERROR);
                return nullptr;
            }
            errno = 0;
            const unsigned long plen = std::strtoul(digits, nullptr, 10);
            // The limit is checked on the unsigned long, before the cast to int further down could
            // cut off a large value.
            if (errno != 0 || plen > static_cast<unsigned long>(length) * 8) {
                value_error(X509V3_R_EXTENSION_VALUE_ERROR);
                return nullptr;
            }
            if (X509v3_addr_add_prefix(addr.get(), afi, safi_p, min, static_cast<int>(plen)) == 0) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
                return nullptr;
            }
            break;
        }
        case '-': {
            i1 = i2 + std::strspn(t + i2, " \t");
            i2 = i1 + std::strspn(t + i1, addr_chars);
            if (i1 == i2 || t[i2] != '\0') {
                value_error(X509V3_R_EXTENSION_VALUE_ERROR);
                return nullptr;
            }
            if (a2i_ipadd(max, t + i1) != length) {
                value_error(X509V3_R_INVALID_IPADDRESS);
                return nullptr;
            }
            if (addr_cmp(min, max, length) > 0) {
                value_error(X509V3_R_EXTENSION_VALUE_ERROR);
                return nullptr;
            }
            if (X509v3_addr_add_range(addr.get(), afi, safi_p, min, max) == 0) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
                return nullptr;
            }
            break;
        }
        // An address on its own becomes a prefix of full length, /32 for IPv4 or /128 for IPv6.
        case '\0':
            if (X509v3_addr_add_prefix(addr.get(), afi, safi_p, min, length * 8) == 0) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
                return nullptr;
            }
            break;
        default:
            value_error(X509V3_R_EXTENSION_VALUE_ERROR);
            return nullptr;
        }
    }
    if (X509v3_addr_canonize(addr.get()) == 0) {
        return nullptr;
    }
    return addr.release();
}

void kvrl::rfc3779::free_blocks(KOVREL_SK *addr) {
    KOVREL_sk_release_all(addr, [](void *f) { IPAddressFamily_free(static_cast<IPAddressFamily *>(f)); });
}

extern "C" {

// Joins the first two bytes, high byte first. A missing or too short string gives 0, which the
// callers here treat like an unknown family, so no separate test is needed before printing.
unsigned int X509v3_addr_get_afi(const IPAddressFamily *f) {
    if (f == nullptr || f->addressFamily == nullptr || f->addressFamily->data == nullptr ||
        f->addressFamily->length < 2) {
        return 0;
    }
    return (static_cast<unsigned>(f->addressFamily->data[0]) << 8) | f->addressFamily->data[1];
}

int X509v3_addr_inherits(IPAddrBlocks *addr) {
    for (int i = 0; i < KOVREL_sk_count(addr); ++i) {
        const IPAddressFamily *f = family_at(addr, i);
        if (f != nullptr && family_inherits(f)) {
            return 1;
        }
    }
    return 0;
}

int X509v3_addr_add_inherit(IPAddrBlocks *addr, const unsigned int afi, const unsigned int *safi) {
    if (addr == nullptr) {
        return 0;
    }
    IPAddressFamily *f = make_IPAddressFamily(addr, afi, safi);
    // A family that already has a list cannot be switched to inherit. An undecided one can, and
    // adding inherit a second time succeeds without a change.
    if (f == nullptr || f->ipAddressChoice == nullptr ||
        (f->ipAddressChoice->type == IPAddressChoice_addressesOrRanges &&
         f->ipAddressChoice->u.addressesOrRanges != nullptr)) {
        return 0;
    }
    if (inherits_with_null(f->ipAddressChoice)) {
        return 1;
    }
    if (f->ipAddressChoice->u.inherit == nullptr || f->ipAddressChoice->type != IPAddressChoice_inherit) {
        if ((f->ipAddressChoice->u.inherit = ASN1_NULL_new()) == nullptr) {
            return 0;
        }
    }
    f->ipAddressChoice->type = IPAddressChoice_inherit;
    return 1;
}

// Bits of the address behind the prefix length are ignored, as make_addressPrefix clears them in
// its copy. The element goes to the end of the list, so overlaps and order are dealt with later,
// by X509v3_addr_canonize.
int X509v3_addr_add_prefix(IPAddrBlocks *addr, const unsigned int afi, const unsigned int *safi, unsigned char *a,
                           const int prefixlen) {
    if (addr == nullptr || a == nullptr) {
        return 0;
    }
    KOVREL_SK *aors = make_IPAddressOrRanges(addr, afi, safi);
    IPAddressOrRange *aor = nullptr;
    if (aors == nullptr || make_addressPrefix(&aor, a, prefixlen, length_from_afi(afi)) == 0) {
        return 0;
    }
    // The list owns the element once the append succeeds. If it fails, the element is still owned
    // here and has to be freed.
    if (KOVREL_sk_append(aors, aor) == 0) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    return 1;
}

// Both ends are included, and an inverted pair fails. A pair that spans exactly a prefix is stored
// as a prefix, so the element added need not be a range.
int X509v3_addr_add_range(IPAddrBlocks *addr, const unsigned int afi, const unsigned int *safi, unsigned char *min,
                          unsigned char *max) {
    if (addr == nullptr || min == nullptr || max == nullptr) {
        return 0;
    }
    KOVREL_SK *aors = make_IPAddressOrRanges(addr, afi, safi);
    const int length = length_from_afi(afi);
    IPAddressOrRange *aor = nullptr;
    if (aors == nullptr || make_addressRange(&aor, min, max, length) == 0) {
        return 0;
    }
    if (KOVREL_sk_append(aors, aor) == 0) {
        IPAddressOrRange_free(aor);
        return 0;
    }
    return 1;
}

// length is the size of each of the two output buffers, which may be larger than needed. The
// result is the number of bytes that make up an address of this family, 4 or 16, or 0 on failure.
int X509v3_addr_get_range(IPAddressOrRange *aor, const unsigned int afi, unsigned char *min, unsigned char *max,
                          const int length) {
    const int afi_length = length_from_afi(afi);
    if (aor == nullptr || min == nullptr || max == nullptr || afi_length == 0 || length < afi_length ||
        (aor->type != IPAddressOrRange_addressPrefix && aor->type != IPAddressOrRange_addressRange) ||
        !extract_min_max(aor, min, max, afi_length)) {
        return 0;
    }
    return afi_length;
}

int X509v3_addr_is_canonical(IPAddrBlocks *addr) { return blocks_canonical(addr) ? 1 : 0; }

// Brings the lists of the families into order first and then the families themselves, all in
// place. A failure may leave part of the work done, but the lists remain valid to free.
int X509v3_addr_canonize(IPAddrBlocks *addr) {
    if (addr == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(addr); ++i) {
        IPAddressFamily *f = family_at(addr, i);
        if (!family_well_formed(f) || f->ipAddressChoice == nullptr) {
            return 0;
        }
        if (f->ipAddressChoice->type == IPAddressChoice_addressesOrRanges &&
            !canonize_or_ranges(f->ipAddressChoice->u.addressesOrRanges, length_from_afi(afi_of(f)))) {
            return 0;
        }
    }
    KOVREL_sk_set_comparator(addr, IPAddressFamily_cmp);
    KOVREL_sk_order(addr);
    // Sorting cannot repair everything, so the result is checked once more. Two families with the
    // same key, or a family with an empty list, are caught here.
    return blocks_canonical(addr) ? 1 : 0;
}

// Tests whether a lies within b. Null a counts as empty and is a subset of anything. Inheriting
// blocks have no addresses to compare, so inheritance on either side gives 0.
int X509v3_addr_subset(IPAddrBlocks *a, IPAddrBlocks *b) {
    if (a == nullptr || a == b) {
        return 1;
    }
    if (b == nullptr || X509v3_addr_inherits(a) || X509v3_addr_inherits(b)) {
        return 0;
    }
    // Sorts the caller's b in place for the search below, so b may come back in a different order.
    // The element lists inside are not touched, and addr_contains expects them to be canonical
    // already.
    KOVREL_sk_set_comparator(b, IPAddressFamily_cmp);
    KOVREL_sk_order(b);
    for (int i = 0; i < KOVREL_sk_count(a); ++i) {
        const IPAddressFamily *fa = family_at(a, i);
        const int k = KOVREL_sk_search(b, fa);
        const IPAddressFamily *fb = k >= 0 ? family_at(b, k) : nullptr;
        if (fb == nullptr || !family_well_formed(fa) || !family_well_formed(fb) ||
            !addr_contains(family_list(fb), family_list(fa), length_from_afi(afi_of(fb)))) {
            return 0;
        }
    }
    return 1;
}

// Checks the chain in the context, starting with the blocks of its first certificate. Unusable
// input sets an unspecified error without a callback, while failures found in the walk go through
// verify_cb.
int X509v3_addr_validate_path(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    if (ctx->chain == nullptr || KOVREL_sk_count(ctx->chain) == 0 || ctx->verify_cb == nullptr) {
        ctx->error = X509_V_ERR_UNSPECIFIED;
        return 0;
    }
    return addr_validate_path_internal(ctx, ctx->chain, nullptr);
}

// Checks blocks supplied by the caller against a chain whose first certificate is their issuer.
// There is no context, so the first failure gives 0 and no error code says why. Null blocks ask
// for nothing and succeed even with an empty chain.
int X509v3_addr_validate_resource_set(KOVREL_SK *chain, IPAddrBlocks *ext, int allow_inheritance) {
    if (ext == nullptr) {
        return 1;
    }
    if (chain == nullptr || KOVREL_sk_count(chain) == 0) {
        return 0;
    }
    // The ban on inheritance covers the given blocks alone. Certificates in the chain may still
    // inherit, subject to the test on the last one.
    if (allow_inheritance == 0 && X509v3_addr_inherits(ext)) {
        return 0;
    }
    return addr_validate_path_internal(nullptr, chain, ext);
}

}  // extern "C"
