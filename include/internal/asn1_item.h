// The template codec's own vocabulary: the notation in which item and
// template tables are written, and the walkers' shared steps.
//
// A table reads as the ASN.1 it describes:
//
//     constexpr ASN1_TEMPLATE kAlgorFields[] = {
//         KVRL_ASN1_FIELD(X509_ALGOR, algorithm, ASN1_OBJECT),
//         tpl::optional(KVRL_ASN1_FIELD(X509_ALGOR, parameter, ASN1_ANY)),
//     };
//     constexpr ASN1_ITEM kAlgor = tpl::sequence(kAlgorFields, sizeof(X509_ALGOR), "X509_ALGOR");
//     KVRL_ASN1_HANDED_ITEM_EXPORT(X509_ALGOR, kAlgor)
//
// Modifiers wrap a field: optional, implicit_tag / explicit_tag (context
// class unless a class is given), seq_of / set_of / set_order, embed, ndef.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>

#include "internal/asn1_handout.h"

#include <kovrel/bio.h>
#include <kovrel/buffer.h>

#include <cstddef>
#include <cstdint>

namespace kvrl::asn1 {

namespace tpl {

constexpr ASN1_TEMPLATE field(uint32_t offset, const char *name, ASN1_ITEM_EXP *item) {
    return ASN1_TEMPLATE{0, 0, offset, name, item};
}
constexpr ASN1_TEMPLATE optional(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_OPTIONAL;
    return t;
}
constexpr ASN1_TEMPLATE implicit_tag(int32_t tag, ASN1_TEMPLATE t, uint32_t cls = ASN1_TFLG_CONTEXT) {
    t.flags = (t.flags & ~(ASN1_TFLG_TAG_MASK | ASN1_TFLG_TAG_CLASS)) | ASN1_TFLG_IMPTAG | cls;
    t.tag = tag;
    return t;
}
constexpr ASN1_TEMPLATE explicit_tag(int32_t tag, ASN1_TEMPLATE t, uint32_t cls = ASN1_TFLG_CONTEXT) {
    t.flags = (t.flags & ~(ASN1_TFLG_TAG_MASK | ASN1_TFLG_TAG_CLASS)) | ASN1_TFLG_EXPTAG | cls;
    t.tag = tag;
    return t;
}
constexpr ASN1_TEMPLATE seq_of(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_SEQUENCE_OF;
    return t;
}
constexpr ASN1_TEMPLATE set_of(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_SET_OF;
    return t;
}
constexpr ASN1_TEMPLATE set_order(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_SET_ORDER;
    return t;
}
constexpr ASN1_TEMPLATE embed(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_EMBED;
    return t;
}
constexpr ASN1_TEMPLATE ndef(ASN1_TEMPLATE t) {
    t.flags |= ASN1_TFLG_NDEF;
    return t;
}

constexpr ASN1_ITEM primitive(int32_t utype, const char *sname, int32_t size = 0, const void *funcs = nullptr) {
    return ASN1_ITEM{ASN1_ITYPE_PRIMITIVE, utype, nullptr, 0, funcs, size, sname};
}
constexpr ASN1_ITEM mstring(int32_t mask, const char *sname) {
    return ASN1_ITEM{ASN1_ITYPE_MSTRING, mask, nullptr, 0, nullptr, static_cast<int32_t>(sizeof(ASN1_STRING)), sname};
}
// A template item: the value is what its one template describes.
constexpr ASN1_ITEM template_item(const ASN1_TEMPLATE &t, const char *sname) {
    return ASN1_ITEM{ASN1_ITYPE_PRIMITIVE, V_ASN1_UNDEF, &t, 0, nullptr, 0, sname};
}
template <size_t N>
constexpr ASN1_ITEM sequence(const ASN1_TEMPLATE (&t)[N], size_t size, const char *sname, const ASN1_AUX *aux = nullptr,
                             char kind = ASN1_ITYPE_SEQUENCE) {
    return ASN1_ITEM{kind, V_ASN1_SEQUENCE, t, static_cast<int32_t>(N), aux, static_cast<int32_t>(size), sname};
}
template <size_t N>
constexpr ASN1_ITEM choice(const ASN1_TEMPLATE (&t)[N], size_t selector_offset, size_t size, const char *sname,
                           const ASN1_AUX *aux = nullptr) {
    return ASN1_ITEM{ASN1_ITYPE_CHOICE,
                     static_cast<int32_t>(selector_offset),
                     t,
                     static_cast<int32_t>(N),
                     aux,
                     static_cast<int32_t>(size),
                     sname};
}

}  // namespace tpl

// Limits of the decoder.
inline constexpr int kMaxConstructedNest = 30;  // item levels
inline constexpr int kMaxStringNest = 5;        // constructed pieces of a string

// Template utilities.
ASN1_VALUE **kvrl_asn1_get_field_ptr(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt) noexcept;
const ASN1_VALUE *const *kvrl_asn1_get_const_field_ptr(const ASN1_VALUE *const *pval, const ASN1_TEMPLATE *tt) noexcept;
int kvrl_asn1_get_choice_selector(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept;
int kvrl_asn1_get_choice_selector_const(const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept;
int kvrl_asn1_set_choice_selector(ASN1_VALUE **pval, int value, const ASN1_ITEM *it) noexcept;
const ASN1_TEMPLATE *kvrl_asn1_do_adb(const ASN1_VALUE *val, const ASN1_TEMPLATE *tt, bool report) noexcept;
int kvrl_asn1_do_lock(ASN1_VALUE **pval, int op, const ASN1_ITEM *it) noexcept;
void kvrl_asn1_enc_init(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept;
void kvrl_asn1_enc_free(ASN1_VALUE **pval, const ASN1_ITEM *it) noexcept;
[[nodiscard]] bool kvrl_asn1_enc_save(ASN1_VALUE **pval, const unsigned char *in, long len,
                                      const ASN1_ITEM *it) noexcept;
// Copies a value's cached encoding out (advancing *out when given): true
// and its length when the cache was used.
bool kvrl_asn1_enc_restore(int *len, unsigned char **out, const ASN1_VALUE *const *pval, const ASN1_ITEM *it) noexcept;
// The aux record of a SEQUENCE, NDEF SEQUENCE or CHOICE item, else null.
const ASN1_AUX *aux_of(const ASN1_ITEM *it) noexcept;
// The callback of the read-only walkers (encoder, printer): the read-only
// callback under ASN1_AFLG_CONST_CB, else aux_cb; 1 without one.
int asn1_aux_callback(const ASN1_AUX *aux, int op, ASN1_VALUE **pval, const ASN1_ITEM *it, void *arg) noexcept;
// The callback that may change the value (aux_cb only), for the decoder,
// the constructor, the freer and the callers outside the walkers; 1
// without one.
int call_aux_cb(const ASN1_ITEM *it, int op, ASN1_VALUE **pval, void *arg) noexcept;
// True when the item has an aux callback (the one that may change the
// value, which the streaming operations need).
bool has_aux_callback(const ASN1_ITEM *it) noexcept;
// The item of a template (through the bridge: accessors may be the
// application's, and return an item handed out to it, which is the
// library's item again here).
const ASN1_ITEM *item_of(const ASN1_TEMPLATE *tt) noexcept;
const ASN1_ITEM *item_of(ASN1_ITEM_EXP *accessor) noexcept;

// Construction and release.
[[nodiscard]] bool asn1_item_embed_new(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed, KVRL_LIB_CTX *libctx,
                                       const char *propq) noexcept;
[[nodiscard]] bool asn1_template_new(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt, KVRL_LIB_CTX *libctx,
                                     const char *propq) noexcept;
// Constructs into the slot with a library context (for the decoder).
[[nodiscard]] bool kvrl_asn1_item_ex_new_intern(ASN1_VALUE **pval, const ASN1_ITEM *it, KVRL_LIB_CTX *libctx,
                                                const char *propq) noexcept;
void asn1_item_embed_free(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed) noexcept;
void asn1_template_free(ASN1_VALUE **pval, const ASN1_TEMPLATE *tt) noexcept;
void asn1_primitive_free(ASN1_VALUE **pval, const ASN1_ITEM *it, bool embed) noexcept;

// Decoding.  1 decoded, -1 absent (optional), 0 error raised.
int asn1_item_embed_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, int aclass,
                        char opt, ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept;
// One decode with an implicit tag (-1: none) and a header cache; the
// slot's value is freed when the result is not positive.
int asn1_item_ex_d2i_intern(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag,
                            int aclass, char opt, ASN1_TLC *ctx, KVRL_LIB_CTX *libctx, const char *propq) noexcept;

// Encoding.  Length, 0 for nothing, -1 on error.
int asn1_item_flags_i2d(const ASN1_VALUE *val, unsigned char **out, const ASN1_ITEM *it, int flags) noexcept;
// A SET OF element's encoding while the elements are put in order.
struct DER_ENC {
    unsigned char *data;
    int length;
    const ASN1_VALUE *field;
};
// The order of SET OF encodings: the bytes over the shorter length, then
// the shorter first.
int der_encoding_cmp(const DER_ENC *a, const DER_ENC *b) noexcept;

// Content converters of the primitive types.
ASN1_INTEGER *kvrl_c2i_ASN1_INTEGER(ASN1_INTEGER **slot, const unsigned char **pp, long len) noexcept;
int kvrl_i2c_ASN1_INTEGER(const ASN1_INTEGER *a, unsigned char **pp) noexcept;
[[nodiscard]] bool kvrl_c2i_uint64_int(uint64_t *ret, int *neg, const unsigned char **pp, long len) noexcept;
size_t kvrl_i2c_uint64_int(unsigned char *p, uint64_t r, int neg) noexcept;

// The UTF-8 character width code of a universal string type (-1: none).
int tag_to_width(int type) noexcept;

}  // namespace kvrl::asn1

// BIT STRING contents: the unused-bit count, then the bits.
int kvrl_i2c_ASN1_BIT_STRING(const ASN1_BIT_STRING *a, unsigned char **pp) noexcept;
ASN1_BIT_STRING *kvrl_c2i_ASN1_BIT_STRING(ASN1_BIT_STRING **slot, const unsigned char **pp, long len) noexcept;

// Time values and the calendar under them (UTC, years 0001 to 9999).
// Parses and validates d into tm (may be null): 1 when valid, else 0.
int kvrl_asn1_time_to_tm(struct tm *tm, const ASN1_TIME *d) noexcept;
// Writes ts as text into s (or a new value) of type 23, 24, or -1 for
// "choose"; the value, or null.
ASN1_TIME *kvrl_asn1_time_from_tm(ASN1_TIME *s, const struct tm *ts, int type) noexcept;
// Printing of time values: 1, 0 on a failed write, -1 for a bad value.
int kvrl_asn1_time_print_ex(BIO *bp, const ASN1_TIME *tm, unsigned long flags) noexcept;
// The civil calendar against seconds since 1970: 1, or 0 out of range.
int kvrl_tm_fields_to_posix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                            int64_t *out) noexcept;
int kvrl_posix_to_tm_fields(int64_t t, int64_t *year, int64_t *month, int64_t *day, int64_t *hour, int64_t *minute,
                            int64_t *second) noexcept;
// Sets *s to a time value of the type chosen for the instant; 1 or 0.
int kvrl_asn1_time_from_posix(int64_t t, ASN1_TIME **s) noexcept;
// kvrl_asn1_time_to_tm of a UTCTime only.
int kvrl_asn1_utctime_to_tm(struct tm *tm, const ASN1_UTCTIME *d) noexcept;
// The same as KOVREL_timegm and KOVREL_gmtime, answering 1 or 0.
int kvrl_timegm(const struct tm *tm, KOVREL_TIME_T *out) noexcept;
int kvrl_gmtime(const KOVREL_TIME_T *timer, struct tm *result) noexcept;

// A field of a record: its offset, its name and its item's accessor.
#define KVRL_ASN1_FIELD(Type, member, Item) \
    ::kvrl::asn1::tpl::field(static_cast<uint32_t>(offsetof(Type, member)), #member, Item##_it)

// The accessors of items, exported (KVRL_ASN1_ITEM_EXPORT for items that
// hold no library function, KVRL_ASN1_HANDED_ITEM_EXPORT for the others):
// internal/asn1_handout.h.

// The item's family: Name_new, Name_free, d2i_Name, i2d_Name over Type.
#define KVRL_ASN1_FUNCTIONS(Type, Name)                                                                      \
    extern "C" Type *Name##_new(void) { return reinterpret_cast<Type *>(ASN1_item_new(Name##_it())); }       \
    extern "C" void Name##_free(Type *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), Name##_it()); } \
    KVRL_ASN1_ENCODE_FUNCTIONS(Type, Name)

#define KVRL_ASN1_ENCODE_FUNCTIONS(Type, Name)                                                                    \
    extern "C" Type *d2i_##Name(Type **a, const unsigned char **in, long len) {                                   \
        return reinterpret_cast<Type *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, Name##_it())); \
    }                                                                                                             \
    extern "C" int i2d_##Name(const Type *a, unsigned char **out) {                                               \
        return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, Name##_it());                          \
    }
