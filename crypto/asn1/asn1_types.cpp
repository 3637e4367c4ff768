// The items of the universal types, the leaves of every other item, with
// their families of functions; big-number and native-integer items.
#include "internal/asn1_item.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// clang-format off
constexpr ASN1_ITEM kOctetString    = tpl::primitive(V_ASN1_OCTET_STRING, "ASN1_OCTET_STRING");
constexpr ASN1_ITEM kInteger        = tpl::primitive(V_ASN1_INTEGER, "ASN1_INTEGER");
constexpr ASN1_ITEM kEnumerated     = tpl::primitive(V_ASN1_ENUMERATED, "ASN1_ENUMERATED");
constexpr ASN1_ITEM kBitString      = tpl::primitive(V_ASN1_BIT_STRING, "ASN1_BIT_STRING");
constexpr ASN1_ITEM kUtf8String     = tpl::primitive(V_ASN1_UTF8STRING, "ASN1_UTF8STRING");
constexpr ASN1_ITEM kPrintable      = tpl::primitive(V_ASN1_PRINTABLESTRING, "ASN1_PRINTABLESTRING");
constexpr ASN1_ITEM kT61String      = tpl::primitive(V_ASN1_T61STRING, "ASN1_T61STRING");
constexpr ASN1_ITEM kIa5String      = tpl::primitive(V_ASN1_IA5STRING, "ASN1_IA5STRING");
constexpr ASN1_ITEM kGeneralString  = tpl::primitive(V_ASN1_GENERALSTRING, "ASN1_GENERALSTRING");
constexpr ASN1_ITEM kUtcTime        = tpl::primitive(V_ASN1_UTCTIME, "ASN1_UTCTIME");
constexpr ASN1_ITEM kGeneralized    = tpl::primitive(V_ASN1_GENERALIZEDTIME, "ASN1_GENERALIZEDTIME");
constexpr ASN1_ITEM kVisibleString  = tpl::primitive(V_ASN1_VISIBLESTRING, "ASN1_VISIBLESTRING");
constexpr ASN1_ITEM kUniversal      = tpl::primitive(V_ASN1_UNIVERSALSTRING, "ASN1_UNIVERSALSTRING");
constexpr ASN1_ITEM kBmpString      = tpl::primitive(V_ASN1_BMPSTRING, "ASN1_BMPSTRING");
constexpr ASN1_ITEM kNull           = tpl::primitive(V_ASN1_NULL, "ASN1_NULL");
constexpr ASN1_ITEM kObject         = tpl::primitive(V_ASN1_OBJECT, "ASN1_OBJECT");
constexpr ASN1_ITEM kAny            = tpl::primitive(V_ASN1_ANY, "ASN1_ANY");
constexpr ASN1_ITEM kSequence       = tpl::primitive(V_ASN1_SEQUENCE, "ASN1_SEQUENCE");
// The third argument becomes the item's size, the field that the big-number and integer functions
// below read as flag bits. The three BOOLEAN items share one tag and differ in that number (-1, 1,
// 0) and in their names, so they cannot be swapped for one another.
constexpr ASN1_ITEM kBoolean        = tpl::primitive(V_ASN1_BOOLEAN, "ASN1_BOOLEAN", -1);
constexpr ASN1_ITEM kTBoolean       = tpl::primitive(V_ASN1_BOOLEAN, "ASN1_TBOOLEAN", 1);
constexpr ASN1_ITEM kFBoolean       = tpl::primitive(V_ASN1_BOOLEAN, "ASN1_FBOOLEAN", 0);
// Same tag as kOctetString; what sets it apart is the ASN1_TFLG_NDEF flag carried in size.
constexpr ASN1_ITEM kOctetNdef      = tpl::primitive(V_ASN1_OCTET_STRING, "ASN1_OCTET_STRING_NDEF", ASN1_TFLG_NDEF);
// These four take a B_ mask that admits several string types, where the items above name a single
// V_ type. The value's own type therefore has to say which one it holds.
constexpr ASN1_ITEM kPrintableMs    = tpl::mstring(B_ASN1_PRINTABLE, "ASN1_PRINTABLE");
constexpr ASN1_ITEM kDirectory      = tpl::mstring(B_ASN1_DIRECTORYSTRING, "DIRECTORYSTRING");
constexpr ASN1_ITEM kDisplayText    = tpl::mstring(B_ASN1_DISPLAYTEXT, "DISPLAYTEXT");
constexpr ASN1_ITEM kTime           = tpl::mstring(B_ASN1_TIME, "ASN1_TIME");
// clang-format on

constexpr ASN1_TEMPLATE kSequenceAnyTt = tpl::seq_of(tpl::field(0, "ASN1_SEQUENCE_ANY", ASN1_ANY_it));
// Differs from the template above in set_of against seq_of; the elements are ANY in both.
constexpr ASN1_TEMPLATE kSetAnyTt = tpl::set_of(tpl::field(0, "ASN1_SET_ANY", ASN1_ANY_it));
constexpr ASN1_ITEM kSequenceAny = tpl::template_item(kSequenceAnyTt, "ASN1_SEQUENCE_ANY");
constexpr ASN1_ITEM kSetAny = tpl::template_item(kSetAnyTt, "ASN1_SET_ANY");

// Big numbers: INTEGER content as an unsigned magnitude.
constexpr int32_t kBnSecure = 0x1;

// Returns a reference, so the functions below can both read the number and store a new pointer in
// the caller's slot.
BIGNUM *&bn_slot(ASN1_VALUE **pval) { return *reinterpret_cast<BIGNUM **>(pval); }

// Overwrites the slot without looking at it: a number already there would be lost, so callers pass
// an empty slot, as bn_c2i does. On failure the slot is left null.
extern "C" int bn_new(ASN1_VALUE **pval, const ASN1_ITEM *) {
    bn_slot(pval) = BN_new();
    return bn_slot(pval) != nullptr ? 1 : 0;
}

// The counterpart of bn_new for kCBignum. Its numbers go back through bn_free too, which tells
// them apart by the item.
extern "C" int bn_secure_new(ASN1_VALUE **pval, const ASN1_ITEM *) {
    bn_slot(pval) = BN_secure_new();
    return bn_slot(pval) != nullptr ? 1 : 0;
}

extern "C" void bn_free(ASN1_VALUE **pval, const ASN1_ITEM *it) {
    if (*pval == nullptr) {
        return;
    }
    // The item decides, not the number: kCBignum has kBnSecure in its size, so its values are
    // wiped before release. A private number released through kBignum would take the plain BN_free
    // path.
    if (it->size & kBnSecure) {
        BN_clear_free(bn_slot(pval));
    } else {
        BN_free(bn_slot(pval));
    }
    *pval = nullptr;
}

extern "C" int bn_c2i(ASN1_VALUE **pval, const unsigned char *cont, int len, int, int *, const ASN1_ITEM *it) {
    // INTEGER content is two's complement, so a set top bit means a negative number, which a
    // magnitude cannot hold. The bytes 00 80 are read as 128, while 80 alone (-128) is refused.
    // The length test has to come first, since empty content has no cont[0].
    if (len < 1 || (cont[0] & 0x80)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_VALUE);
        return 0;
    }
    // Records who made the number. On failure a number allocated here is freed again and the slot
    // emptied, while one the caller brought along stays in place and remains the caller's.
    const bool created = *pval == nullptr;
    if (created && !bn_new(pval, it)) {
        return 0;
    }
    if (BN_bin2bn(cont, len, bn_slot(pval)) == nullptr) {
        if (created) {
            bn_free(pval, it);
        }
        return 0;
    }
    return 1;
}

// Allocates the secure number before handing over to bn_c2i. That function fills whatever it finds
// in the slot, and with an empty one it would call bn_new and put the private value in an ordinary
// number.
extern "C" int bn_secure_c2i(ASN1_VALUE **pval, const unsigned char *cont, int len, int utype, int *take,
                             const ASN1_ITEM *it) {
    const bool created = *pval == nullptr;
    if (created && !bn_secure_new(pval, it)) {
        return 0;
    }
    if (!bn_c2i(pval, cont, len, utype, take, it)) {
        // bn_c2i saw a filled slot and so took the number for its caller's; the one made above has
        // to be freed here.
        if (created) {
            bn_free(pval, it);
        }
        return 0;
    }
    // Set on a reused number as well as on a new one, so that later arithmetic on the private
    // value chooses the constant-time paths.
    BN_set_flags(bn_slot(pval), BN_FLG_CONSTTIME);
    return 1;
}

extern "C" int bn_i2c(const ASN1_VALUE **pval, unsigned char *cont, int *, const ASN1_ITEM *) {
    if (*pval == nullptr) {
        return -1;
    }
    const auto *bn = reinterpret_cast<const BIGNUM *>(*pval);
    // The length of a private number is public in its DER; the bits of its
    // top word are counted without branching on them, and the bytes
    // written to that length (the zero byte in front comes with them).
    const int len = kvrl::bn::integer_content_length(bn);
    // A null cont asks for the length alone. The writing call computes the same length again, so
    // the number must not change between the two.
    if (cont != nullptr) {
        kvrl::bn::integer_content(bn, cont, static_cast<size_t>(len));
    }
    return len;
}

extern "C" int bn_print(BIO *out, const ASN1_VALUE **pval, const ASN1_ITEM *, int, const ASN1_PCTX *) {
    if (!BN_print(out, reinterpret_cast<const BIGNUM *>(*pval))) {
        return 0;
    }
    // BIO_puts answers with a byte count; it is reduced to the 1 or 0 that a print function
    // returns.
    return BIO_puts(out, "\n") > 0 ? 1 : 0;
}

// The entries after the first two are new, free, clear, c2i, i2c and print. Clear is null here,
// while the integer tables below fill it.
constexpr ASN1_PRIMITIVE_FUNCS kBignumFuncs = {nullptr, 0, bn_new, bn_free, nullptr, bn_c2i, bn_i2c, bn_print};
constexpr ASN1_PRIMITIVE_FUNCS kCBignumFuncs = {nullptr,       0,      bn_secure_new, bn_free, nullptr,
                                                bn_secure_c2i, bn_i2c, bn_print};
constexpr ASN1_ITEM kBignum = tpl::primitive(V_ASN1_INTEGER, "BIGNUM", 0, &kBignumFuncs);
// The flag and the table belong together: kCBignumFuncs allocates secure numbers, and kBnSecure
// makes bn_free wipe them. Setting one without the other would break that pairing.
constexpr ASN1_ITEM kCBignum = tpl::primitive(V_ASN1_INTEGER, "CBIGNUM", kBnSecure, &kCBignumFuncs);

// Native integers in a cell of 4 or 8 bytes.  size: 0x1 zero default,
// 0x2 signed.
constexpr int32_t kZeroDefault = 0x1;
// Bit 0x1 is also kBnSecure. The two do not collide because the item's function table settles
// which functions read its size.
constexpr int32_t kSigned = 0x2;

// The slot holds a pointer to a heap cell, not the integer itself. The cell starts zeroed, so a
// fresh value reads as 0.
template <class Cell>
int cell_new(ASN1_VALUE **pval) {
    *pval = static_cast<ASN1_VALUE *>(KVRL_ZALLOC(sizeof(Cell)));
    return *pval != nullptr ? 1 : 0;
}

// Zeroes the value but keeps the allocation, so *pval must already point to a cell of this width.
template <class Cell>
void cell_clear(ASN1_VALUE **pval) {
    const Cell zero = 0;
    std::memcpy(*pval, &zero, sizeof zero);
}

// A template cannot have C linkage, so each width gets plain functions for its table. The signed
// items use them too, since the cell holds the same bits either way.
extern "C" int uint32_new(ASN1_VALUE **pval, const ASN1_ITEM *) { return cell_new<uint32_t>(pval); }
extern "C" int uint64_new(ASN1_VALUE **pval, const ASN1_ITEM *) { return cell_new<uint64_t>(pval); }
// The slot is emptied so that a later read_integer sees it as missing and allocates a new cell.
template <class Cell>
void cell_free(ASN1_VALUE **pval) {
    KVRL_FREE(*pval);
    *pval = nullptr;
}

extern "C" void uint32_free(ASN1_VALUE **pval, const ASN1_ITEM *) { cell_free<uint32_t>(pval); }
extern "C" void uint64_free(ASN1_VALUE **pval, const ASN1_ITEM *) { cell_free<uint64_t>(pval); }
extern "C" void uint32_clear(ASN1_VALUE **pval, const ASN1_ITEM *) { cell_clear<uint32_t>(pval); }
extern "C" void uint64_clear(ASN1_VALUE **pval, const ASN1_ITEM *) { cell_clear<uint64_t>(pval); }

// The content of an INTEGER as a magnitude and a sign, into a cell that
// is allocated when missing.
template <class Cell>
bool read_integer(ASN1_VALUE **pval, const unsigned char *cont, int len, uint64_t *utmp, int *neg) {
    // Unlike in bn_c2i, a cell made here stays in the slot when a later check fails, and is left
    // to the slot's owner to free.
    if (*pval == nullptr && !cell_new<Cell>(pval)) {
        return false;
    }
    *utmp = 0;
    *neg = 0;
    const unsigned char *p = cont;
    // Empty content is accepted as 0 with no sign, without calling the parser.
    return len <= 0 || kvrl::asn1::kvrl_c2i_uint64_int(utmp, neg, &p, len);
}

extern "C" int uint64_c2i(ASN1_VALUE **pval, const unsigned char *cont, int len, int, int *, const ASN1_ITEM *it) {
    uint64_t utmp;
    int neg;
    if (!read_integer<uint64_t>(pval, cont, len, &utmp, &neg)) {
        return 0;
    }
    if ((it->size & kSigned) == 0 && neg) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_NEGATIVE_VALUE);
        return 0;
    }
    // As a signed cell, a positive magnitude of 2^63 or more would read back as negative.
    if ((it->size & kSigned) && !neg && utmp > INT64_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return 0;
    }
    // A magnitude above 2^63 fits eight bytes but no signed cell: its two's
    // complement would wrap to a positive value.
    if ((it->size & kSigned) && neg && utmp > static_cast<uint64_t>(INT64_MAX) + 1) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return 0;
    }
    if (neg) {
        utmp = 0 - utmp;  // two's complement of the magnitude
    }
    // Reached after every range check, so a refused value leaves the cell's earlier content
    // untouched.
    std::memcpy(*pval, &utmp, sizeof utmp);
    return 1;
}

// Parses in 64 bits and then checks against the 32-bit range, so that a large value is reported
// and not cut short.
extern "C" int uint32_c2i(ASN1_VALUE **pval, const unsigned char *cont, int len, int, int *, const ASN1_ITEM *it) {
    uint64_t utmp;
    int neg;
    if (!read_integer<uint32_t>(pval, cont, len, &utmp, &neg)) {
        return 0;
    }
    if ((it->size & kSigned) == 0) {
        if (neg) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_NEGATIVE_VALUE);
            return 0;
        }
        if (utmp > UINT32_MAX) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
            return 0;
        }
    } else if (neg) {
        // 0x80000000 is the magnitude of the lowest int32: -2147483648 passes, -2147483649 is too
        // small.
        if (utmp > 0x80000000ULL) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
            return 0;
        }
        utmp = 0 - utmp;
    } else if (utmp > INT32_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return 0;
    }
    // The cut loses nothing once the checks have passed. For -5 the 64-bit value is
    // 0xFFFFFFFFFFFFFFFB and the cell gets 0xFFFFFFFB, which is -5 in 32 bits.
    const auto cell = static_cast<uint32_t>(utmp);
    std::memcpy(*pval, &cell, sizeof cell);
    return 1;
}

template <class Cell>
int cell_i2c(const ASN1_VALUE **pval, unsigned char *cont, const ASN1_ITEM *it) {
    if (*pval == nullptr) {
        return -1;
    }
    Cell v;
    std::memcpy(&v, *pval, sizeof v);
    // With kZeroDefault a zero gets the same -1 as a missing cell, instead of a content length.
    // ZINT32 holding 0 thus yields no content, whereas INT32 holding 0 is encoded.
    if ((it->size & kZeroDefault) && v == 0) {
        return -1;
    }
    int neg = 0;
    uint64_t mag = v;
    if (it->size & kSigned) {
        using S = std::make_signed_t<Cell>;
        const auto sv = static_cast<S>(v);
        if (sv < 0) {
            neg = 1;
            // Widens with the sign first and negates as unsigned, because negating the lowest
            // value in its own width would overflow. The cell 0xFFFFFFFB becomes -5 and then
            // magnitude 5; 0x80000000 gives 2^31.
            mag = 0 - static_cast<uint64_t>(static_cast<int64_t>(sv));
        }
    }
    return static_cast<int>(kvrl::asn1::kvrl_i2c_uint64_int(cont, mag, neg));
}

extern "C" int uint32_i2c(const ASN1_VALUE **pval, unsigned char *cont, int *, const ASN1_ITEM *it) {
    return cell_i2c<uint32_t>(pval, cont, it);
}
extern "C" int uint64_i2c(const ASN1_VALUE **pval, unsigned char *cont, int *, const ASN1_ITEM *it) {
    return cell_i2c<uint64_t>(pval, cont, it);
}

extern "C" int uint32_print(BIO *out, const ASN1_VALUE **pval, const ASN1_ITEM *it, int, const ASN1_PCTX *) {
    uint32_t v;
    std::memcpy(&v, *pval, sizeof v);
    // The flag decides how the same bits are shown: 0xFFFFFFFB prints as -5 for a signed item and
    // as 4294967291 for an unsigned one.
    return (it->size & kSigned) ? BIO_printf(out, "%d\n", static_cast<int>(v)) : BIO_printf(out, "%u\n", v);
}
extern "C" int uint64_print(BIO *out, const ASN1_VALUE **pval, const ASN1_ITEM *it, int, const ASN1_PCTX *) {
    uint64_t v;
    std::memcpy(&v, *pval, sizeof v);
    // The casts match the arguments to %lld and %llu, whichever type the platform uses for
    // uint64_t.
    return (it->size & kSigned) ? BIO_printf(out, "%lld\n", static_cast<long long>(v))
                                : BIO_printf(out, "%llu\n", static_cast<unsigned long long>(v));
}

// One table serves all four 32-bit items. Signedness and the zero default come from the item's
// size, so these functions depend on the item they are given.
constexpr ASN1_PRIMITIVE_FUNCS kUint32Funcs = {nullptr,      0,          uint32_new, uint32_free,
                                               uint32_clear, uint32_c2i, uint32_i2c, uint32_print};
constexpr ASN1_PRIMITIVE_FUNCS kUint64Funcs = {nullptr,      0,          uint64_new, uint64_free,
                                               uint64_clear, uint64_c2i, uint64_i2c, uint64_print};

// clang-format off
constexpr ASN1_ITEM kInt32   = tpl::primitive(V_ASN1_INTEGER, "INT32", kSigned, &kUint32Funcs);
constexpr ASN1_ITEM kUint32  = tpl::primitive(V_ASN1_INTEGER, "UINT32", 0, &kUint32Funcs);
constexpr ASN1_ITEM kZint32  = tpl::primitive(V_ASN1_INTEGER, "ZINT32", kSigned | kZeroDefault, &kUint32Funcs);
constexpr ASN1_ITEM kZuint32 = tpl::primitive(V_ASN1_INTEGER, "ZUINT32", kZeroDefault, &kUint32Funcs);
constexpr ASN1_ITEM kInt64   = tpl::primitive(V_ASN1_INTEGER, "INT64", kSigned, &kUint64Funcs);
constexpr ASN1_ITEM kUint64  = tpl::primitive(V_ASN1_INTEGER, "UINT64", 0, &kUint64Funcs);
constexpr ASN1_ITEM kZint64  = tpl::primitive(V_ASN1_INTEGER, "ZINT64", kSigned | kZeroDefault, &kUint64Funcs);
constexpr ASN1_ITEM kZuint64 = tpl::primitive(V_ASN1_INTEGER, "ZUINT64", kZeroDefault, &kUint64Funcs);
// clang-format on

}  // namespace

// The string types: _new and _free are the string record's own.
#define KVRL_ASN1_STRING_FAMILY(Name, type, item)                                   \
    KVRL_ASN1_ITEM_EXPORT(Name, item)                                               \
    extern "C" ASN1_STRING *Name##_new(void) { return ASN1_STRING_type_new(type); } \
    extern "C" void Name##_free(ASN1_STRING *a) { ASN1_STRING_free(a); }            \
    KVRL_ASN1_ENCODE_FUNCTIONS(ASN1_STRING, Name)

// The tag in each use has to match the one its item was built with: _new makes the string from
// this argument, the item carries its own, and nothing here compares the two.
KVRL_ASN1_STRING_FAMILY(ASN1_OCTET_STRING, V_ASN1_OCTET_STRING, kOctetString)
KVRL_ASN1_STRING_FAMILY(ASN1_INTEGER, V_ASN1_INTEGER, kInteger)
KVRL_ASN1_STRING_FAMILY(ASN1_ENUMERATED, V_ASN1_ENUMERATED, kEnumerated)
KVRL_ASN1_STRING_FAMILY(ASN1_BIT_STRING, V_ASN1_BIT_STRING, kBitString)
KVRL_ASN1_STRING_FAMILY(ASN1_UTF8STRING, V_ASN1_UTF8STRING, kUtf8String)
KVRL_ASN1_STRING_FAMILY(ASN1_PRINTABLESTRING, V_ASN1_PRINTABLESTRING, kPrintable)
KVRL_ASN1_STRING_FAMILY(ASN1_T61STRING, V_ASN1_T61STRING, kT61String)
KVRL_ASN1_STRING_FAMILY(ASN1_IA5STRING, V_ASN1_IA5STRING, kIa5String)
KVRL_ASN1_STRING_FAMILY(ASN1_GENERALSTRING, V_ASN1_GENERALSTRING, kGeneralString)
KVRL_ASN1_STRING_FAMILY(ASN1_UTCTIME, V_ASN1_UTCTIME, kUtcTime)
KVRL_ASN1_STRING_FAMILY(ASN1_GENERALIZEDTIME, V_ASN1_GENERALIZEDTIME, kGeneralized)
KVRL_ASN1_STRING_FAMILY(ASN1_VISIBLESTRING, V_ASN1_VISIBLESTRING, kVisibleString)
KVRL_ASN1_STRING_FAMILY(ASN1_UNIVERSALSTRING, V_ASN1_UNIVERSALSTRING, kUniversal)
KVRL_ASN1_STRING_FAMILY(ASN1_BMPSTRING, V_ASN1_BMPSTRING, kBmpString)

KVRL_ASN1_ITEM_EXPORT(ASN1_NULL, kNull)
KVRL_ASN1_FUNCTIONS(ASN1_NULL, ASN1_NULL)
KVRL_ASN1_ITEM_EXPORT(ASN1_PRINTABLE, kPrintableMs)
KVRL_ASN1_FUNCTIONS(ASN1_STRING, ASN1_PRINTABLE)
KVRL_ASN1_ITEM_EXPORT(DIRECTORYSTRING, kDirectory)
KVRL_ASN1_FUNCTIONS(ASN1_STRING, DIRECTORYSTRING)
KVRL_ASN1_ITEM_EXPORT(DISPLAYTEXT, kDisplayText)
KVRL_ASN1_FUNCTIONS(ASN1_STRING, DISPLAYTEXT)
KVRL_ASN1_ITEM_EXPORT(ASN1_TIME, kTime)
KVRL_ASN1_FUNCTIONS(ASN1_TIME, ASN1_TIME)

KVRL_ASN1_ITEM_EXPORT(ASN1_ANY, kAny)
extern "C" ASN1_TYPE *ASN1_TYPE_new(void) { return reinterpret_cast<ASN1_TYPE *>(ASN1_item_new(&kAny)); }
// Frees through kAny, the item ASN1_TYPE_new allocates with; the two must keep naming the same
// item.
extern "C" void ASN1_TYPE_free(ASN1_TYPE *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), &kAny); }
extern "C" ASN1_TYPE *d2i_ASN1_TYPE(ASN1_TYPE **a, const unsigned char **in, long len) {
    return reinterpret_cast<ASN1_TYPE *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, &kAny));
}
extern "C" int i2d_ASN1_TYPE(const ASN1_TYPE *a, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, &kAny);
}

// The SEQUENCE and SET forms share the C type ASN1_SEQUENCE_ANY, so the compiler cannot tell a
// list meant for one from the other. The function called decides which encoding comes out.
KVRL_ASN1_HANDED_ITEM_EXPORT(ASN1_SEQUENCE_ANY, kSequenceAny)
KVRL_ASN1_ENCODE_FUNCTIONS(ASN1_SEQUENCE_ANY, ASN1_SEQUENCE_ANY)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASN1_SET_ANY, kSetAny)
KVRL_ASN1_ENCODE_FUNCTIONS(ASN1_SEQUENCE_ANY, ASN1_SET_ANY)

KVRL_ASN1_ITEM_EXPORT(ASN1_OBJECT, kObject)
KVRL_ASN1_ITEM_EXPORT(ASN1_SEQUENCE, kSequence)
KVRL_ASN1_ITEM_EXPORT(ASN1_BOOLEAN, kBoolean)
KVRL_ASN1_ITEM_EXPORT(ASN1_TBOOLEAN, kTBoolean)
KVRL_ASN1_ITEM_EXPORT(ASN1_FBOOLEAN, kFBoolean)
KVRL_ASN1_ITEM_EXPORT(ASN1_OCTET_STRING_NDEF, kOctetNdef)
KVRL_ASN1_HANDED_ITEM_EXPORT(BIGNUM, kBignum, kBignumFuncs)
KVRL_ASN1_HANDED_ITEM_EXPORT(CBIGNUM, kCBignum, kCBignumFuncs)
KVRL_ASN1_HANDED_ITEM_EXPORT(INT32, kInt32, kUint32Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(UINT32, kUint32, kUint32Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(ZINT32, kZint32, kUint32Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(ZUINT32, kZuint32, kUint32Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(INT64, kInt64, kUint64Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(UINT64, kUint64, kUint64Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(ZINT64, kZint64, kUint64Funcs)
KVRL_ASN1_HANDED_ITEM_EXPORT(ZUINT64, kZuint64, kUint64Funcs)
