// The template decoder: BER or DER input into a value of any item.  The
// walk is driven by the item and template tables alone.
#include "internal/asn1_item.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace kvrl::asn1 {

namespace {

// The bit that marks an unreadable header in the result of ASN1_get_object. In the same result
// 0x01 means an indefinite length and V_ASN1_CONSTRUCTED a constructed encoding.
constexpr int kHeaderError = 0x80;

// Appends to an error that is already there, so it has to be called after something was raised, by
// the caller or by a decoder below it.
void field_error(const ASN1_TEMPLATE *tt, const ASN1_ITEM *it) noexcept {
    ERR_append_data(4, "Field=", tt->field_name != nullptr ? tt->field_name : "",
                    ", Type=", it->sname != nullptr ? it->sname : "");
}

// Reads and checks one header.  exptag -1: any tag.
int asn1_check_tlen(long *olen, int *otag, unsigned char *oclass, char *oinf, char *ocons, const unsigned char **in,
                    long len, int exptag, int expclass, char opt, ASN1_TLC *ctx) noexcept {
    // There are three results: 1 for a header that fits, with *in moved to the content; -1 for an
    // optional element with another tag; 0 for an error. *in moves only on 1, so after -1 the
    // caller can try the next field on the same bytes.
    const unsigned char *p = *in;
    const unsigned char *q = p;
    int i, ptag, pclass;
    long plen;
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        if (ctx != nullptr) {
            ctx->valid = 0;
        }
        return 0;
    }
    // ctx keeps the last header, so an element tried against several optional fields or choice
    // arms is parsed once. Nothing here compares positions, so the cache has to be invalidated
    // before the input moves on to another header.
    if (ctx != nullptr && ctx->valid) {
        i = ctx->ret;
        plen = ctx->plen;
        pclass = ctx->pclass;
        ptag = ctx->ptag;
        p += ctx->hdrlen;
    } else {
        i = ASN1_get_object(&p, &plen, &ptag, &pclass, len);
        if (ctx != nullptr) {
            ctx->ret = i;
            ctx->plen = plen;
            ctx->pclass = pclass;
            ctx->ptag = ptag;
            ctx->hdrlen = static_cast<int>(p - q);
            ctx->valid = 1;
            // plen counts the content alone, so the header is added: 2 header bytes and a plen of
            // 10 need a len of at least 12. An indefinite length is left out, as its plen says
            // nothing about the size.
            if (!(i & kHeaderError) && !(i & 0x01) && plen + ctx->hdrlen > len) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
                ctx->valid = 0;
                return 0;
            }
        }
    }
    if (i & kHeaderError) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BAD_OBJECT_HEADER);
        if (ctx != nullptr) {
            ctx->valid = 0;
        }
        return 0;
    }
    // With exptag -1 nothing is compared and the cache stays valid, so a caller can look at a tag
    // first and then read the same header again for real.
    if (exptag >= 0) {
        if (exptag != ptag || expclass != pclass) {
            // The cache stays valid here on purpose: the next field to be tried starts at this
            // same header.
            if (opt) {
                return -1;
            }
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_TAG);
            if (ctx != nullptr) {
                ctx->valid = 0;
            }
            return 0;
        }
        if (ctx != nullptr) {
            ctx->valid = 0;  // the header is taken: the cache moves on
        }
    }
    // An indefinite length gives no size, so the content may take all that is left. With a len of
    // 100 and a 2-byte header, plen becomes 98, including the end marker and anything after it.
    if (i & 0x01) {
        plen = len - (p - q);
    }
    if (oinf != nullptr) {
        *oinf = static_cast<char>((i & 0x01) != 0);
    }
    if (ocons != nullptr) {
        *ocons = static_cast<char>((i & V_ASN1_CONSTRUCTED) != 0);
    }
    if (olen != nullptr) {
        *olen = plen;
    }
    if (oclass != nullptr) {
        *oclass = static_cast<unsigned char>(pclass);
    }
    if (otag != nullptr) {
        *otag = ptag;
    }
    *in = p;
    return 1;
}

bool is_eoc(const unsigned char *p, long len) noexcept { return len >= 2 && p[0] == 0 && p[1] == 0; }

// Appends the content of a constructed string's pieces to buf (null: skip).
bool asn1_collect(BUF_MEM *buf, const unsigned char **in, long len, char inf, int tag, int aclass, int depth) noexcept {
    // Each primitive piece adds its content and each constructed piece is entered by recursion.
    // The content of 24 80 04 02 AA BB 04 01 CC 00 00 gathers as AA BB CC. *in moves only on
    // success.
    const unsigned char *p = *in;
    if (buf == nullptr && !inf) {
        *in += len;
        return true;
    }
    while (len > 0) {
        const unsigned char *q = p;
        // The marker ends the loop only if this level has an indefinite length. Clearing inf
        // records that the marker was found, which the test after the loop depends on.
        if (is_eoc(p, len)) {
            p += 2;
            if (inf) {
                inf = 0;
                break;
            }
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC);
            return false;
        }
        long plen;
        char cinf, cst;
        // No cache is passed: the headers read here belong to the pieces and are each used once.
        if (!asn1_check_tlen(&plen, nullptr, nullptr, &cinf, &cst, &p, len, tag, aclass, 0, nullptr)) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return false;
        }
        if (cst) {
            // The input alone decides how deep the pieces nest, and each level is a recursive
            // call, so the depth needs a bound.
            if (depth >= kMaxStringNest) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NESTED_ASN1_STRING);
                return false;
            }
            if (!asn1_collect(buf, &p, plen, cinf, tag, aclass, depth + 1)) {
                return false;
            }
        } else if (plen > 0 && buf != nullptr) {
            // The old length is noted before growing, because the grow call changes buf->length.
            // The copy takes buf->data afresh, since growing may move the buffer.
            const size_t old = buf->length;
            // The total must fit the int length of a string. Subtracting avoids an overflow in the
            // test itself, and old stays within INT_MAX because each earlier piece passed this
            // same check.
            if (static_cast<unsigned long>(plen) > static_cast<unsigned long>(INT_MAX) - old) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_LENGTH_TOO_LONG);
                return false;
            }
            if (BUF_MEM_grow_clean(buf, old + static_cast<size_t>(plen)) == 0) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
                return false;
            }
            std::memcpy(buf->data + old, p, static_cast<size_t>(plen));
            p += plen;
        } else {
            p += plen;
        }
        len -= p - q;
    }
    // inf is still set only when the input ran out before the end marker.
    if (inf) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_EOC);
        return false;
    }
    *in = p;
    return true;
}

// Moves past indefinite-length content up to its matching end of contents.
bool asn1_find_end(const unsigned char **in, long len, char inf) noexcept {
    if (!inf) {
        *in += len;
        return true;
    }
    const unsigned char *p = *in;
    // Nested indefinite lengths are counted, not entered by recursion: each such header adds one
    // and each marker takes one away. Elements of definite length are skipped whole, so zero bytes
    // in their content are not mistaken for a marker.
    uint32_t expected_eoc = 1;
    while (len > 0) {
        if (is_eoc(p, len)) {
            // At the last marker the loop stops with p still on it, which is why the end of the
            // function steps over two more bytes.
            --expected_eoc;
            if (expected_eoc == 0) {
                break;
            }
            len -= 2;
            p += 2;
            continue;
        }
        const unsigned char *q = p;
        long plen;
        char cinf;
        if (!asn1_check_tlen(&plen, nullptr, nullptr, &cinf, nullptr, &p, len, -1, 0, 0, nullptr)) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return false;
        }
        // Only the header of an indefinite element is passed here; its content is walked by the
        // same loop.
        if (cinf) {
            if (expected_eoc == UINT32_MAX) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
                return false;
            }
            ++expected_eoc;
        } else {
            p += plen;
        }
        len -= p - q;
    }
    if (expected_eoc != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_EOC);
        return false;
    }
    *in = p + 2;
    return true;
}

// Content octets into a value.  take_over: the content is a gathered
// buffer the value may keep (set to 0 when it did).
int asn1_ex_c2i(ASN1_VALUE **pval, const unsigned char *cont, long len, int utype, int *take_over,
                const ASN1_ITEM *it) noexcept {
    // An item with its own content reader bypasses everything below. That reader takes an int
    // length, hence the bound.
    if (const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
        pf != nullptr && pf->prim_c2i != nullptr) {
        if (len > INT_MAX) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
            return 0;
        }
        return kvrl::call_app(pf->prim_c2i, pval, cont, static_cast<int>(len), utype, take_over, it) != 0 ? 1 : 0;
    }
    ASN1_VALUE **opval = nullptr;
    ASN1_TYPE *typ = nullptr;
    // An ANY is held in an ASN1_TYPE. pval is redirected to the union inside it, so the cases
    // below fill it like a plain field, while opval keeps the outer pointer for the cleanup on
    // failure.
    if (it->utype == V_ASN1_ANY) {
        if (*pval == nullptr) {
            typ = static_cast<ASN1_TYPE *>(KVRL_ZALLOC(sizeof(ASN1_TYPE)));
            if (typ == nullptr) {
                return 0;
            }
            // A starting type that differs from the one read makes the ASN1_TYPE_set below run for
            // a new wrapper too.
            typ->type = -1;
            *pval = reinterpret_cast<ASN1_VALUE *>(typ);
        } else {
            typ = reinterpret_cast<ASN1_TYPE *>(*pval);
        }
        // A reused wrapper of the same type keeps its value, which is then refilled. For another
        // type the old value is released first, since the union member would be read as the wrong
        // kind.
        if (utype != typ->type) {
            ASN1_TYPE_set(typ, utype, nullptr);
        }
        opval = pval;
        pval = &typ->value.asn1_value;
    }
    bool ok = false;
    switch (utype) {
    case V_ASN1_OBJECT:
        ok = kvrl_c2i_ASN1_OBJECT(reinterpret_cast<ASN1_OBJECT **>(pval), &cont, len) != nullptr;
        break;
    case V_ASN1_NULL:
        // NULL has no content to store. Outside an ANY the pointer becomes 1, so that the field
        // counts as present; within one the type says it, and the pointer stays null.
        if (len != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NULL_IS_WRONG_LENGTH);
            break;
        }
        *pval = typ != nullptr ? nullptr : reinterpret_cast<ASN1_VALUE *>(1);
        ok = true;
        break;
    case V_ASN1_BOOLEAN:
        if (len != 1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BOOLEAN_IS_WRONG_LENGTH);
            break;
        }
        // Within an ANY the whole pointer is cleared before the narrower boolean is written.
        // Elsewhere the field itself is an int, so pval is written through as one.
        if (typ != nullptr) {
            typ->value.ptr = nullptr;
            typ->value.boolean = cont[0];
        } else {
            *reinterpret_cast<int *>(pval) = cont[0];
        }
        ok = true;
        break;
    case V_ASN1_BIT_STRING:
        ok = kvrl_c2i_ASN1_BIT_STRING(reinterpret_cast<ASN1_BIT_STRING **>(pval), &cont, len) != nullptr;
        break;
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED: {
        auto **tint = reinterpret_cast<ASN1_INTEGER **>(pval);
        // The reader reports the sign in the type. The assignment after it puts in the wanted type
        // and keeps V_ASN1_NEG, so a negative ENUMERATED does not lose its sign.
        ok = kvrl_c2i_ASN1_INTEGER(tint, &cont, len) != nullptr;
        if (ok) {
            (*tint)->type = utype | ((*tint)->type & V_ASN1_NEG);
        }
        break;
    }
    default: {
        // Characters take two bytes in a BMPString and four in a UniversalString, so other lengths
        // cannot be whole text. The minimum lengths of the times below match YYMMDDHHMMSSZ (13)
        // and YYYYMMDDHHMMSSZ (15); only the length is checked here.
        if (utype == V_ASN1_BMPSTRING && (len & 1)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BMPSTRING_IS_WRONG_LENGTH);
            break;
        }
        if (utype == V_ASN1_UNIVERSALSTRING && (len & 3)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNIVERSALSTRING_IS_WRONG_LENGTH);
            break;
        }
        if (utype == V_ASN1_GENERALIZEDTIME && len < 15) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_GENERALIZEDTIME_IS_TOO_SHORT);
            break;
        }
        if (utype == V_ASN1_UTCTIME && len < 13) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UTCTIME_IS_TOO_SHORT);
            break;
        }
        if (len > INT_MAX) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
            break;
        }
        ASN1_STRING *stmp;
        if (*pval == nullptr) {
            stmp = ASN1_STRING_type_new(utype);
            if (stmp == nullptr) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
                break;
            }
            *pval = reinterpret_cast<ASN1_VALUE *>(stmp);
        } else {
            stmp = reinterpret_cast<ASN1_STRING *>(*pval);
            stmp->type = utype;
        }
        // A gathered buffer goes to the string without a copy, and clearing take_over tells the
        // caller not to free it. Content that still lies in the input is copied, as the input is
        // not ours to give away.
        if (take_over != nullptr && *take_over) {
            ASN1_STRING_set0(stmp, const_cast<unsigned char *>(cont), static_cast<int>(len));
            *take_over = 0;
        } else if (!kvrl_asn1_string_set1_data(stmp, cont, static_cast<int>(len))) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
            // The string may have come from a reused value, so the field is set to null along with
            // the free; otherwise a later cleanup would free it again.
            ASN1_STRING_free(stmp);
            *pval = nullptr;
            break;
        }
        ok = true;
        break;
    }
    }
    if (typ != nullptr && utype == V_ASN1_NULL) {
        typ->value.ptr = nullptr;
    }
    // Frees the wrapper together with whatever was stored in it, and clears the outer pointer, so
    // a failed ANY never leaves a half-set value.
    if (!ok && opval != nullptr) {
        ASN1_TYPE_free(reinterpret_cast<ASN1_TYPE *>(*opval));
        *opval = nullptr;
    }
    return ok ? 1 : 0;
}

// Universal types an ANY reads as they are when constructed: SEQUENCE and
// SET, the strings that BER may send in pieces (X.690 8.6, 8.7, 8.23), and
// the types that must be primitive, which are refused as such.
bool constructed_universal(int tag) noexcept {
    switch (tag) {
    case V_ASN1_BOOLEAN:
    case V_ASN1_INTEGER:
    case V_ASN1_NULL:
    case V_ASN1_OBJECT:
    case V_ASN1_ENUMERATED:
    case V_ASN1_BIT_STRING:
    case V_ASN1_OCTET_STRING:
    case V_ASN1_OBJECT_DESCRIPTOR:
    case V_ASN1_UTF8STRING:
    case V_ASN1_SEQUENCE:
    case V_ASN1_SET:
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_BMPSTRING:
        return true;
    default:
        return tag >= V_ASN1_NUMERICSTRING && tag <= V_ASN1_GENERALSTRING;
    }
}

// Finds the content in one of three ways and hands it to asn1_ex_c2i: the whole element with its
// header for SEQUENCE, SET and V_ASN1_OTHER, the joined pieces for a constructed string, and the
// input itself for a primitive encoding. *in moves only once the value is stored.
int asn1_d2i_ex_primitive(ASN1_VALUE **pval, const unsigned char **in, long inlen, const ASN1_ITEM *it, int tag,
                          int aclass, char opt, ASN1_TLC *ctx) noexcept {
    if (pval == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_NULL);
        return 0;
    }
    int utype;
    // For an MSTRING, tag is the universal type that the caller has already read, and not an
    // implicit tag. It moves to utype, and the -1 makes the code below expect that type's
    // universal tag.
    if (it->itype == ASN1_ITYPE_MSTRING) {
        utype = tag;
        tag = -1;
    } else {
        utype = it->utype;
    }
    const unsigned char *p = *in;
    long plen;
    char inf, cst;
    unsigned char oclass;
    int ret;
    if (utype == V_ASN1_ANY) {
        // An ANY accepts whatever tag comes, so an implicit tag would hide the real type, and an
        // optional one could never be seen as absent.
        if (tag >= 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_TAGGED_ANY);
            return 0;
        }
        if (opt) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OPTIONAL_ANY);
            return 0;
        }
        const unsigned char *peek = p;
        int ptag;
        char pcst;
        // Only looks ahead: peek moves while p stays, and the header remains cached for the real
        // read further down.
        ret = asn1_check_tlen(nullptr, &ptag, &oclass, nullptr, &pcst, &peek, inlen, -1, 0, 0, ctx);
        if (!ret) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return 0;
        }
        // Other classes, and the structured universal types that are no
        // string (EXTERNAL, EMBEDDED PDV, CHARACTER STRING, ...), are kept
        // whole: read as string pieces they would lose their structure.
        // Universal tag 0 marks the end of an indefinite length: no value an
        // ANY can hold (re-encoded, it would end the value around it).
        if (oclass == V_ASN1_UNIVERSAL && ptag == V_ASN1_EOC) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC);
            return 0;
        }
        // A context tag [0] gives V_ASN1_OTHER, while an OCTET STRING keeps its own tag 4 as the
        // type, in primitive and constructed form alike.
        utype = oclass != V_ASN1_UNIVERSAL || (pcst && !constructed_universal(ptag)) ? V_ASN1_OTHER : ptag;
    }
    if (tag == -1) {
        tag = utype;
        aclass = V_ASN1_UNIVERSAL;
    }
    const unsigned char *start = p;
    ret = asn1_check_tlen(&plen, nullptr, nullptr, &inf, &cst, &p, inlen, tag, aclass, opt, ctx);
    if (!ret) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    if (ret == -1) {
        return -1;
    }
    const unsigned char *cont;
    long len;
    BUF_MEM buf{};
    int take_over = 0;
    if (utype == V_ASN1_SEQUENCE || utype == V_ASN1_SET || utype == V_ASN1_OTHER) {
        if (utype == V_ASN1_OTHER) {
            // The header was checked as any tag: read it again as it is.
            if (ctx != nullptr) {
                ctx->valid = 0;
            }
        } else if (!cst) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TYPE_NOT_CONSTRUCTED);
            return 0;
        }
        // The content starts at the header, so the value keeps a complete encoding that
        // ASN1_TYPE_unpack_sequence can decode later. For 30 03 02 01 05, p - cont is 2 and plen
        // is 3, which gives a len of 5.
        cont = start;
        if (inf) {
            if (!asn1_find_end(&p, plen, inf)) {
                return 0;
            }
            len = p - cont;
        } else {
            len = p - cont + plen;
            p += plen;
        }
    } else if (cst) {
        // These types have no form in pieces. What gets past this test is treated as a string and
        // joined.
        if (utype == V_ASN1_NULL || utype == V_ASN1_BOOLEAN || utype == V_ASN1_OBJECT || utype == V_ASN1_INTEGER ||
            utype == V_ASN1_ENUMERATED) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TYPE_NOT_PRIMITIVE);
            return 0;
        }
        take_over = 1;
        // Tag -1 lets the pieces carry any tag, so they are not held to the type of the string
        // around them.
        if (!asn1_collect(&buf, &p, plen, inf, -1, V_ASN1_UNIVERSAL, 0)) {
            KVRL_FREE(buf.data);
            return 0;
        }
        // Makes room for a zero byte after the data, which len does not count. It also ensures a
        // buffer when there were no pieces, so the write below has somewhere to go.
        if (BUF_MEM_grow_clean(&buf, buf.length + 1) == 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_BUF_LIB);
            KVRL_FREE(buf.data);
            return 0;
        }
        len = static_cast<long>(buf.length) - 1;
        buf.data[len] = 0;
        cont = reinterpret_cast<const unsigned char *>(buf.data);
    } else {
        cont = p;
        len = plen;
        p += plen;
    }
    const bool ok = asn1_ex_c2i(pval, cont, len, utype, &take_over, it) != 0;
    // Still set means that the value did not take the buffer, either because it failed or because
    // its reader made a copy. For content read straight from the input it was 0 from the start.
    if (take_over) {
        KVRL_FREE(buf.data);
    }
    if (!ok) {
        return 0;
    }
    *in = p;
    return 1;
}

int asn1_template_ex_d2i(ASN1_VALUE **pval, const unsigned char **in, long inlen, const ASN1_TEMPLATE *tt, char opt,
                         ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept;

// Decodes a field whose explicit tag, if it has one, is already dealt with: a SEQUENCE OF or SET
// OF, an implicitly tagged item, or a plain item. Results are 1, 0 and -1, as for asn1_check_tlen.
int asn1_template_noexp_d2i(ASN1_VALUE **val, const unsigned char **in, long len, const ASN1_TEMPLATE *tt, char opt,
                            ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    const uint32_t flags = tt->flags;
    const int aclass = static_cast<int>(flags & ASN1_TFLG_TAG_CLASS);
    const unsigned char *p = *in;
    ASN1_VALUE *tval;
    // An embedded field is the struct itself and not a pointer to one. The item decoder expects
    // the address of a pointer, so it gets that of a local pointer to the struct.
    if (flags & ASN1_TFLG_EMBED) {
        tval = reinterpret_cast<ASN1_VALUE *>(val);
        val = &tval;
    }
    int ret;
    if (flags & ASN1_TFLG_SK_MASK) {
        int sktag, skaclass;
        // An implicit tag replaces the SEQUENCE or SET tag of the list as a whole; the elements
        // inside keep their own tags.
        if (flags & ASN1_TFLG_IMPTAG) {
            sktag = tt->tag;
            skaclass = aclass;
        } else {
            skaclass = V_ASN1_UNIVERSAL;
            sktag = (flags & ASN1_TFLG_SET_OF) ? V_ASN1_SET : V_ASN1_SEQUENCE;
        }
        long plen;
        char sk_eoc, sk_cons;
        ret = asn1_check_tlen(&plen, nullptr, nullptr, &sk_eoc, &sk_cons, &p, len, sktag, skaclass, opt, ctx);
        if (!ret) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return 0;
        }
        if (ret == -1) {
            return -1;
        }
        // X.690 8.10.1, 8.12.1: the encoding of a SEQUENCE OF or SET OF is
        // constructed, and so is an implicitly tagged one (8.14.4).
        if (!sk_cons) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TYPE_NOT_CONSTRUCTED);
            return 0;
        }
        const ASN1_ITEM *it = item_of(tt);
        // A list from a reused value is emptied and filled again, so that old elements do not mix
        // with the new ones.
        auto *sk = reinterpret_cast<KOVREL_SK *>(*val);
        if (sk == nullptr) {
            sk = KOVREL_sk_create();
            if (sk == nullptr) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
                return 0;
            }
            *val = reinterpret_cast<ASN1_VALUE *>(sk);
        } else {
            while (KOVREL_sk_count(sk) > 0) {
                auto *v = static_cast<ASN1_VALUE *>(KOVREL_sk_take_last(sk));
                ASN1_item_ex_free(&v, it);
            }
        }
        while (plen > 0) {
            const unsigned char *q = p;
            // An end marker is valid only when the list has an indefinite length. It is tested
            // before the element, because the element decoder would take the zero bytes for a
            // header.
            if (is_eoc(p, plen)) {
                if (!sk_eoc) {
                    KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC);
                    return 0;
                }
                p += 2;
                plen -= 2;
                sk_eoc = 0;
                break;
            }
            ASN1_VALUE *skfield = nullptr;
            // An element is not optional, so a result that is not positive counts as a failure.
            // skfield is not in the list yet, so freeing the list would miss it and it has to be
            // freed here.
            if (asn1_item_embed_d2i(&skfield, &p, plen, it, -1, 0, 0, ctx, depth, libctx, propq) <= 0) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
                ASN1_item_ex_free(&skfield, it);
                return 0;
            }
            plen -= p - q;
            if (KOVREL_sk_append(sk, skfield) == 0) {
                KVRL_RAISE(ERR_LIB_ASN1, ERR_R_CRYPTO_LIB);
                ASN1_item_ex_free(&skfield, it);
                return 0;
            }
        }
        // The content ran out before the end marker of an indefinite length.
        if (sk_eoc) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_EOC);
            return 0;
        }
    } else if (flags & ASN1_TFLG_IMPTAG) {
        ret = asn1_item_embed_d2i(val, &p, len, item_of(tt), tt->tag, aclass, opt, ctx, depth, libctx, propq);
        if (!ret) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return 0;
        }
        if (ret == -1) {
            return -1;
        }
    } else {
        ret = asn1_item_embed_d2i(val, &p, len, item_of(tt), -1, 0, opt, ctx, depth, libctx, propq);
        if (!ret) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return 0;
        }
        if (ret == -1) {
            return -1;
        }
    }
    *in = p;
    return 1;
}

// An explicit tag is a constructed wrapper around the plain field, which has to fill it exactly.
// For A0 03 02 01 05, len is 3 after the wrapper's header and 0 after the field. Without an
// explicit tag the call goes straight on to asn1_template_noexp_d2i.
int asn1_template_ex_d2i(ASN1_VALUE **val, const unsigned char **in, long inlen, const ASN1_TEMPLATE *tt, char opt,
                         ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (val == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const uint32_t flags = tt->flags;
    if (!(flags & ASN1_TFLG_EXPTAG)) {
        return asn1_template_noexp_d2i(val, in, inlen, tt, opt, ctx, depth, libctx, propq);
    }
    const int aclass = static_cast<int>(flags & ASN1_TFLG_TAG_CLASS);
    const unsigned char *p = *in;
    long len;
    char exp_eoc, cst;
    int ret = asn1_check_tlen(&len, nullptr, nullptr, &exp_eoc, &cst, &p, inlen, tt->tag, aclass, opt, ctx);
    const unsigned char *q = p;
    if (!ret) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    if (ret == -1) {
        return -1;
    }
    if (!cst) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_EXPLICIT_TAG_NOT_CONSTRUCTED);
        return 0;
    }
    // opt is 0 even for an optional field: once the outer tag is there, the field inside must be
    // too.
    ret = asn1_template_noexp_d2i(val, &p, len, tt, 0, ctx, depth, libctx, propq);
    if (!ret) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        return 0;
    }
    // q marks the start of the wrapper's content, so this takes off what the field used. An
    // indefinite wrapper must now be at its end marker, and a definite one must have nothing left.
    len -= p - q;
    if (exp_eoc) {
        if (!is_eoc(p, len)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_EOC);
            return 0;
        }
        p += 2;
    } else if (len != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_EXPLICIT_LENGTH_MISMATCH);
        return 0;
    }
    *in = p;
    return 1;
}

// Reads the header, then the fields in template order, then clears the optional fields for which
// no input was left, and last saves the encoding. On an error *pval may be half filled; it is
// freed by asn1_item_ex_d2i_intern, or as part of the value around it.
int sequence_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, int aclass,
                 char opt, ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    const unsigned char *p = *in;
    const unsigned char *q = p;
    // Without an implicit tag, the universal SEQUENCE tag is expected.
    if (tag == -1) {
        tag = V_ASN1_SEQUENCE;
        aclass = V_ASN1_UNIVERSAL;
    }
    long seqlen;
    char seq_eoc, cst;
    int ret = asn1_check_tlen(&seqlen, nullptr, nullptr, &seq_eoc, &cst, &p, len, tag, aclass, opt, ctx);
    if (!ret) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        ERR_append_data(2, "Type=", it->sname);
        return 0;
    }
    if (ret == -1) {
        return -1;
    }
    const auto *aux = static_cast<const ASN1_AUX *>(it->funcs);
    bool seq_nolen;
    // For items with this flag the stated length is ignored: the fields may use all the remaining
    // input, and bytes left over after them are no error.
    if (aux != nullptr && (aux->flags & ASN1_AFLG_BROKEN)) {
        seqlen = len - (p - q);
        seq_nolen = true;
    } else {
        seq_nolen = seq_eoc;
    }
    if (!cst) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_SEQUENCE_NOT_CONSTRUCTED, "Type=%s", it->sname);
        return 0;
    }
    // A value passed in is reused and its fields are refilled; only a null one is allocated.
    if (*pval == nullptr && !kvrl_asn1_item_ex_new_intern(pval, it, libctx, propq)) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "Type=%s", it->sname);
        return 0;
    }
    if (call_aux_cb(it, ASN1_OP_D2I_PRE, pval, nullptr) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return 0;
    }
    // Clear what a reused value's ANY DEFINED BY fields hold: their
    // selectors are about to change.
    for (int i = 0; i < it->tcount; ++i) {
        const ASN1_TEMPLATE *tt = &it->templates[i];
        if (tt->flags & ASN1_TFLG_ADB_MASK) {
            // A selector that matches nothing is simply skipped here, while the two loops below
            // treat it as an error.
            if (const ASN1_TEMPLATE *seqtt = kvrl_asn1_do_adb(*pval, tt, false)) {
                asn1_template_free(kvrl_asn1_get_field_ptr(pval, seqtt), seqtt);
            }
        }
    }
    int i = 0;
    for (; i < it->tcount; ++i) {
        // The template is resolved just before its field is read, because the type of an ANY
        // DEFINED BY field depends on a field decoded earlier in this loop.
        const ASN1_TEMPLATE *seqtt = kvrl_asn1_do_adb(*pval, &it->templates[i], true);
        if (seqtt == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "Type=%s", it->sname);
            return 0;
        }
        ASN1_VALUE **pseqval = kvrl_asn1_get_field_ptr(pval, seqtt);
        // The input may end before the templates do. The loop stops with i at the first field not
        // read, and the loop further down decides whether the rest may be missing.
        if (seqlen == 0) {
            break;
        }
        const unsigned char *r = p;
        if (is_eoc(p, seqlen)) {
            if (!seq_eoc) {
                KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_UNEXPECTED_EOC, "Type=%s", it->sname);
                return 0;
            }
            p += 2;
            seqlen -= 2;
            seq_eoc = 0;
            break;
        }
        // The last field is never optional: leftover bytes must be it.
        const bool isopt = i != it->tcount - 1 && (seqtt->flags & ASN1_TFLG_OPTIONAL);
        ret = asn1_template_ex_d2i(pseqval, &p, seqlen, seqtt, isopt, ctx, depth, libctx, propq);
        if (!ret) {
            field_error(seqtt, it);
            return 0;
        }
        // The field is absent. What a reused value held there is freed, and the next template is
        // tried on the same bytes, with seqlen unchanged.
        if (ret == -1) {
            asn1_template_free(pseqval, seqtt);
            continue;
        }
        seqlen -= p - r;
    }
    // A marker met inside the loop has already cleared seq_eoc. This case is for the marker that
    // follows the last field.
    if (seq_eoc && !is_eoc(p, seqlen)) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_MISSING_EOC, "Type=%s", it->sname);
        return 0;
    }
    if (seq_eoc) {
        p += 2;
    } else if (!seq_nolen && seqlen != 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_SEQUENCE_LENGTH_MISMATCH, "Type=%s", it->sname);
        return 0;
    }
    // Goes on from where the reading stopped. Fields left over must be optional, and are freed so
    // that a reused value shows nothing from its earlier content.
    for (; i < it->tcount; ++i) {
        const ASN1_TEMPLATE *seqtt = kvrl_asn1_do_adb(*pval, &it->templates[i], true);
        if (seqtt == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "Type=%s", it->sname);
            return 0;
        }
        if (!(seqtt->flags & ASN1_TFLG_OPTIONAL)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_FIELD_MISSING);
            field_error(seqtt, it);
            return 0;
        }
        asn1_template_free(kvrl_asn1_get_field_ptr(pval, seqtt), seqtt);
    }
    // *in still points at the header here, so p - *in covers the complete element. That is why *in
    // is moved only at the very end.
    if (!kvrl_asn1_enc_save(pval, *in, p - *in, it)) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return 0;
    }
    // The hook sees the finished value, with its fields set and its encoding saved, and can still
    // reject it by returning 0.
    if (call_aux_cb(it, ASN1_OP_D2I_POST, pval, nullptr) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return 0;
    }
    *in = p;
    return 1;
}

// Tries the arms in table order and keeps the first that fits. A choice has no tag of its own, so
// an implicit tag on it is an error in the tables and not in the input.
int choice_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, char opt,
               ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (tag != -1) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE, "Type=%s", it->sname);
        return 0;
    }
    if (call_aux_cb(it, ASN1_OP_D2I_PRE, pval, nullptr) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return 0;
    }
    if (*pval != nullptr) {
        const int sel = kvrl_asn1_get_choice_selector(pval, it);
        // A reused value may hold another arm. It has to be freed by the template of the old
        // selector, before that selector is reset to -1.
        if (sel >= 0 && sel < it->tcount) {
            const ASN1_TEMPLATE *tt = &it->templates[sel];
            asn1_template_free(kvrl_asn1_get_field_ptr(pval, tt), tt);
            kvrl_asn1_set_choice_selector(pval, -1, it);
        }
    } else if (!kvrl_asn1_item_ex_new_intern(pval, it, libctx, propq)) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "Type=%s", it->sname);
        return 0;
    }
    const unsigned char *p = *in;
    int i = 0;
    for (; i < it->tcount; ++i) {
        const ASN1_TEMPLATE *tt = &it->templates[i];
        ASN1_VALUE **pchptr = kvrl_asn1_get_field_ptr(pval, tt);
        // Each arm is read as optional, so a tag that does not fit gives -1 and leaves p alone.
        // The header stays in ctx, so the arms share one parse.
        const int ret = asn1_template_ex_d2i(pchptr, &p, len, tt, 1, ctx, depth, libctx, propq);
        if (ret == -1) {
            continue;
        }
        if (ret > 0) {
            break;
        }
        // The selector does not name this arm yet, so a later free of the whole choice would miss
        // what the arm had built.
        asn1_template_free(pchptr, tt);
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
        field_error(tt, it);
        return 0;
    }
    if (i == it->tcount) {
        // An absent optional choice is freed as a whole before -1 is returned, including one that
        // was passed in for reuse.
        if (opt) {
            ASN1_item_ex_free(pval, it);
            return -1;
        }
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_NO_MATCHING_CHOICE_TYPE, "Type=%s", it->sname);
        return 0;
    }
    // Set only after the arm is decoded, and before the hook, so that the hook and any later free
    // find the right arm.
    kvrl_asn1_set_choice_selector(pval, i, it);
    if (call_aux_cb(it, ASN1_OP_D2I_POST, pval, nullptr) == 0) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_AUX_ERROR, "Type=%s", it->sname);
        return 0;
    }
    *in = p;
    return 1;
}

}  // namespace

// Every nested item comes back through this function, which picks the decoder by item kind. It
// returns 1 for a decoded value, -1 for an optional one that is absent, and 0 for an error;
// freeing a partial value is left to the callers.
int asn1_item_embed_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, int aclass,
                        char opt, ASN1_TLC *ctx, int depth, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (pval == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return 0;
    }
    // Counts the nesting of items on the way down. depth is passed by value, so fields beside each
    // other start from the same count.
    if (++depth > kMaxConstructedNest) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_NESTED_TOO_DEEP);
        return 0;
    }
    switch (it->itype) {
    case ASN1_ITYPE_PRIMITIVE:
        // The item only wraps a template, and the template brings its own tagging and options. A
        // tag or opt from outside would have no place to apply.
        if (it->templates != nullptr) {
            if (tag != -1 || opt) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_OPTIONS_ON_ITEM_TEMPLATE);
                return 0;
            }
            return asn1_template_ex_d2i(pval, in, len, it->templates, 0, ctx, depth, libctx, propq);
        }
        return asn1_d2i_ex_primitive(pval, in, len, it, tag, aclass, opt, ctx);
    case ASN1_ITYPE_MSTRING: {
        if (tag != -1) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE, "Type=%s", it->sname);
            return 0;
        }
        const unsigned char *p = *in;
        int otag;
        unsigned char oclass;
        // Reads the tag without moving *in. The header stays cached, and asn1_d2i_ex_primitive
        // picks it up again.
        if (!asn1_check_tlen(nullptr, &otag, &oclass, nullptr, nullptr, &p, len, -1, 0, 1, ctx)) {
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR, "Type=%s", it->sname);
            return 0;
        }
        if (oclass != V_ASN1_UNIVERSAL) {
            if (opt) {
                return -1;
            }
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_MSTRING_NOT_UNIVERSAL, "Type=%s", it->sname);
            return 0;
        }
        // For an MSTRING, utype is a mask of the permitted types and not a tag. ASN1_tag2bit turns
        // the tag into its bit, and a tag without one gives 0, which matches no mask.
        if (!(ASN1_tag2bit(otag) & static_cast<unsigned long>(it->utype))) {
            if (opt) {
                return -1;
            }
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_MSTRING_WRONG_TAG, "Type=%s", it->sname);
            return 0;
        }
        // The tag found is passed on as the type to store. opt is 0 because the element is now
        // known to be there.
        return asn1_d2i_ex_primitive(pval, in, len, it, otag, 0, 0, ctx);
    }
    case ASN1_ITYPE_EXTERN: {
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        // Prefers the variant that takes the library context; with the other one libctx and propq
        // are not used.
        if (ef->asn1_ex_d2i_ex != nullptr) {
            return kvrl::call_app(ef->asn1_ex_d2i_ex, pval, in, len, it, tag, aclass, opt ? 1 : 0, ctx, libctx, propq);
        }
        return kvrl::call_app(ef->asn1_ex_d2i, pval, in, len, it, tag, aclass, opt ? 1 : 0, ctx);
    }
    case ASN1_ITYPE_CHOICE:
        return choice_d2i(pval, in, len, it, tag, opt, ctx, depth, libctx, propq);
    case ASN1_ITYPE_NDEF_SEQUENCE:
    case ASN1_ITYPE_SEQUENCE:
        return sequence_d2i(pval, in, len, it, tag, aclass, opt, ctx, depth, libctx, propq);
    default:
        return 0;
    }
}

// The outermost call, where the depth starts at 0. When the result is not success, the whole value
// is freed, even one the caller passed in for reuse, and this includes -1 for an absent optional
// item.
int asn1_item_ex_d2i_intern(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag,
                            int aclass, char opt, ASN1_TLC *ctx, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (pval == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const int rv = asn1_item_embed_d2i(pval, in, len, it, tag, aclass, opt, ctx, 0, libctx, propq);
    if (rv <= 0) {
        ASN1_item_ex_free(pval, it);
    }
    return rv;
}

}  // namespace kvrl::asn1

extern "C" {

// With a null pval the new value is available only as the return value. The context starts zeroed,
// so no header counts as cached. A null result means failure, and a value passed in has then been
// freed.
ASN1_VALUE *ASN1_item_d2i_ex(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it,
                             KVRL_LIB_CTX *libctx, const char *propq) {
    ASN1_VALUE *ptmpval = nullptr;
    if (pval == nullptr) {
        pval = &ptmpval;
    }
    ASN1_TLC c{};
    if (kvrl::asn1::asn1_item_ex_d2i_intern(pval, in, len, it, -1, 0, 0, &c, libctx, propq) > 0) {
        return *pval;
    }
    return nullptr;
}

ASN1_VALUE *ASN1_item_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it) {
    return ASN1_item_d2i_ex(pval, in, len, it, nullptr, nullptr);
}

// Lets the caller choose the tag, the optional flag and the header cache, and passes the three-way
// result on, so -1 must be told apart from an error.
int ASN1_item_ex_d2i(ASN1_VALUE **pval, const unsigned char **in, long len, const ASN1_ITEM *it, int tag, int aclass,
                     int opt, ASN1_TLC *ctx) {
    return kvrl::asn1::asn1_item_ex_d2i_intern(pval, in, len, it, tag, aclass, static_cast<char>(opt != 0), ctx,
                                               nullptr, nullptr);
}

// Gives the mask bit of a universal tag for the test on MSTRING items. Tags outside 0 to 30 give
// 0, as do those in the table without a bit, so neither can match a mask.
unsigned long ASN1_tag2bit(int tag) {
    // clang-format off
    static constexpr unsigned long kBits[31] = {
        0, 0, 0, B_ASN1_BIT_STRING, B_ASN1_OCTET_STRING, 0, 0, B_ASN1_UNKNOWN, B_ASN1_UNKNOWN, B_ASN1_UNKNOWN,
        0, B_ASN1_UNKNOWN, B_ASN1_UTF8STRING, B_ASN1_UNKNOWN, B_ASN1_UNKNOWN, B_ASN1_UNKNOWN, B_ASN1_SEQUENCE, 0,
        B_ASN1_NUMERICSTRING, B_ASN1_PRINTABLESTRING, B_ASN1_T61STRING, B_ASN1_VIDEOTEXSTRING, B_ASN1_IA5STRING,
        B_ASN1_UTCTIME, B_ASN1_GENERALIZEDTIME, B_ASN1_GRAPHICSTRING, B_ASN1_ISO64STRING, B_ASN1_GENERALSTRING,
        B_ASN1_UNIVERSALSTRING, B_ASN1_UNKNOWN, B_ASN1_BMPSTRING,
    };
    // clang-format on
    return tag < 0 || tag > 30 ? 0 : kBits[tag];
}

}  // extern "C"
