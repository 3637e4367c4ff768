// The template encoder: DER (or indefinite-length constructions where
// asked for) of a value of any item.  Every encode walks twice: once to
// measure, once to write into a buffer of exactly that length.  A failing
// callback or an ANY DEFINED BY field with no type is an error (-1), never
// an empty encoding.
#include "internal/asn1_item.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kvrl::asn1 {

namespace {

// The caller's request for indefinite lengths travels in the same int as the tag class, so
// wherever class bits are masked off this bit has to survive. It takes effect only where the
// template is marked for it too.
constexpr int kNdef = ASN1_TFLG_NDEF;

int asn1_template_ex_i2d(const ASN1_VALUE *const *pval, unsigned char **out, const ASN1_TEMPLATE *tt, int tag,
                         int iclass) noexcept;

// Content octets of a primitive: length, -1 to omit, -2 streamed.
int asn1_ex_i2c(const ASN1_VALUE *const *pval, unsigned char *cout, int *putype, const ASN1_ITEM *it) noexcept {
    // An item with its own prim_i2c bypasses everything below, the null check included, so that
    // function can be handed a null *pval. It must follow the same return codes and set *putype
    // itself if the type varies.
    if (const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
        pf != nullptr && pf->prim_i2c != nullptr) {
        return kvrl::call_app(pf->prim_i2c, const_cast<const ASN1_VALUE **>(pval), cout, putype, it);
    }
    // A BOOLEAN lives in the slot as an int, not behind a pointer. Testing it against null could
    // take a stored FALSE (0) for an absent value.
    const bool is_bool_item = it->itype == ASN1_ITYPE_PRIMITIVE && it->utype == V_ASN1_BOOLEAN;
    if (!is_bool_item && *pval == nullptr) {
        return -1;
    }
    int utype;
    if (it->itype == ASN1_ITYPE_MSTRING) {
        utype = reinterpret_cast<const ASN1_STRING *>(*pval)->type;
        *putype = utype;
    } else if (it->utype == V_ASN1_ANY) {
        const auto *typ = reinterpret_cast<const ASN1_TYPE *>(*pval);
        utype = typ->type;
        *putype = utype;
        // From here the ANY's inner value is read through pval just as an ordinary field would be,
        // so the switch needs no separate ANY branch.
        pval = const_cast<const ASN1_VALUE *const *>(&typ->value.asn1_value);
        // A type without a value has no content, as a null value has
        // outside an ANY; NULL and BOOLEAN keep theirs in the word itself.
        if (*pval == nullptr && utype != V_ASN1_NULL && utype != V_ASN1_BOOLEAN) {
            return -1;
        }
    } else {
        utype = *putype;
    }
    const unsigned char *cont;
    int len;
    // Declared outside the switch because cont may point at it until the memcpy at the end.
    unsigned char c;
    switch (utype) {
    case V_ASN1_OBJECT: {
        const auto *otmp = reinterpret_cast<const ASN1_OBJECT *>(*pval);
        cont = OBJ_get0_data(otmp);
        len = OBJ_length(otmp);
        // An object without content octets counts as absent; the -1 becomes a length of 0 in the
        // caller.
        if (cont == nullptr || len == 0) {
            return -1;
        }
        break;
    }
    case V_ASN1_NULL:
        cont = nullptr;
        len = 0;
        break;
    case V_ASN1_BOOLEAN: {
        const int tbool = *reinterpret_cast<const int *>(pval);
        if (tbool == -1) {
            return -1;
        }
        // For a BOOLEAN item, size holds the default: above 0 is TRUE, 0 is FALSE, and a negative
        // size has none. With size 0, a stored 0 is omitted while 0xff is written as FF. An ANY
        // has no default, so its FALSE is written.
        if (it->utype != V_ASN1_ANY) {
            // A DEFAULT value is not written.
            if (tbool && it->size > 0) {
                return -1;
            }
            if (!tbool && it->size == 0) {
                return -1;
            }
        }
        c = static_cast<unsigned char>(tbool);
        cont = &c;
        len = 1;
        break;
    }
    case V_ASN1_BIT_STRING: {
        // The content encoder takes a pointer to a pointer, so it gets a local copy. Moving the
        // output on is left to asn1_i2d_ex_primitive.
        unsigned char *p = cout;
        return kvrl_i2c_ASN1_BIT_STRING(reinterpret_cast<const ASN1_BIT_STRING *>(*pval),
                                        cout != nullptr ? &p : nullptr);
    }
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED: {
        unsigned char *p = cout;
        const int n =
            kvrl_i2c_ASN1_INTEGER(reinterpret_cast<const ASN1_INTEGER *>(*pval), cout != nullptr ? &p : nullptr);
        // Zero or a failure turns into "omit", which a template that isn't optional then reports
        // as an error.
        return n > 0 ? n : -1;
    }
    default: {
        auto *strtmp = reinterpret_cast<ASN1_STRING *>(const_cast<ASN1_VALUE *>(*pval));
        // For string types, size serves as a marker that the item may be streamed; the string's
        // own flag must agree. The write pass then changes the string despite the const, pointing
        // data at the place in the output where its content belongs.
        if (it->size == ASN1_TFLG_NDEF && (strtmp->flags & ASN1_STRING_FLAG_NDEF)) {
            if (cout != nullptr) {
                strtmp->data = cout;
                strtmp->length = 0;
            }
            return -2;  // the streaming layer writes the content
        }
        cont = strtmp->data;
        len = strtmp->length;
        break;
    }
    }
    // NULL arrives here with a null cont and length 0, so the length test also keeps memcpy from
    // being given a null source.
    if (cout != nullptr && len > 0) {
        std::memcpy(cout, cont, static_cast<size_t>(len));
    }
    return len;
}

// Adds header and tag to the content octets and returns the total length, 0 for an omitted value
// or -1 on error. An INTEGER 5 has one content octet and gives 02 01 05, so 3.
int asn1_i2d_ex_primitive(const ASN1_VALUE *const *pval, unsigned char **out, const ASN1_ITEM *it, int tag,
                          int aclass) noexcept {
    int utype = it->utype;
    int len = asn1_ex_i2c(pval, nullptr, &utype, it);
    // Whole encodings already carry their header.
    const bool whole = utype == V_ASN1_SEQUENCE || utype == V_ASN1_SET || utype == V_ASN1_OTHER;
    if (len == -1) {
        // Absence isn't judged here: the enclosing template knows whether the field is optional.
        return 0;
    }
    bool ndef = false;
    if (len == -2) {
        ndef = true;
        // A streamed value is counted as empty: only its header and end-of-contents octets are
        // measured and written.
        len = 0;
    }
    if (len < -2) {
        return -1;
    }
    // Without an implicit tag, the type found by asn1_ex_i2c becomes the universal tag. For ANY
    // and MSTRING items it is known only after that call.
    if (tag == -1) {
        tag = utype;
    }
    if (out != nullptr) {
        // A whole encoding gets no second header, so tag and aclass have no effect on it.
        if (!whole) {
            ASN1_put_object(out, ndef ? 2 : 0, len, tag, aclass);
        }
        asn1_ex_i2c(pval, *out, &utype, it);
        if (ndef) {
            ASN1_put_eoc(out);
        } else {
            *out += len;
        }
    }
    return whole ? len : ASN1_object_size(ndef ? 2 : 0, len, tag);
}

// Writes a SET OF or SEQUENCE OF's elements (SET OF in DER order).
bool set_seq_out(KOVREL_SK *sk, unsigned char **out, int skcontlen, const ASN1_ITEM *item, bool do_sort,
                 bool reorder) noexcept {
    const int n = KOVREL_sk_count(sk);
    // With fewer than two elements there is nothing to sort, so they go straight to the output
    // without scratch memory.
    if (!do_sort || n < 2) {
        for (int i = 0; i < n; ++i) {
            const auto *skitem = static_cast<const ASN1_VALUE *>(KOVREL_sk_get(sk, i));
            if (ASN1_item_ex_i2d(&skitem, out, item, -1, 0) < 0) {
                return false;
            }
        }
        return true;
    }
    auto *derlst = static_cast<DER_ENC *>(KVRL_MALLOC_ARRAY(static_cast<size_t>(n), sizeof(DER_ENC)));
    // One scratch buffer takes all the elements back to back. It is sized by the caller's
    // measuring pass, so the elements must still encode to the same lengths. The real output is
    // untouched until each element has succeeded.
    auto *tmpdat = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(skcontlen)));
    if (derlst == nullptr || tmpdat == nullptr) {
        KVRL_FREE(derlst);
        KVRL_FREE(tmpdat);
        return false;
    }
    unsigned char *p = tmpdat;
    for (int i = 0; i < n; ++i) {
        const auto *skitem = static_cast<const ASN1_VALUE *>(KOVREL_sk_get(sk, i));
        // The start must be recorded before the call, which moves p past the element.
        derlst[i].data = p;
        derlst[i].length = ASN1_item_ex_i2d(&skitem, &p, item, -1, 0);
        derlst[i].field = skitem;
        if (derlst[i].length < 1) {
            KVRL_FREE(derlst);
            KVRL_FREE(tmpdat);
            return false;
        }
    }
    // DER wants the elements of a SET OF in ascending order of their encodings: 02 01 05 and 02 01
    // 03 are written with 02 01 03 first.
    std::sort(derlst, derlst + n, [](const DER_ENC &a, const DER_ENC &b) { return der_encoding_cmp(&a, &b) < 0; });
    for (int i = 0; i < n; ++i) {
        std::memcpy(*out, derlst[i].data, static_cast<size_t>(derlst[i].length));
        *out += derlst[i].length;
    }
    // Stores the sorted order back into the caller's stack, so encoding modifies the value here.
    // The total length doesn't depend on the order, so earlier measurements still hold.
    if (reorder) {
        for (int i = 0; i < n; ++i) {
            KOVREL_sk_set(sk, i, derlst[i].field);
        }
    }
    KVRL_FREE(derlst);
    KVRL_FREE(tmpdat);
    return true;
}

// Encodes one field as its template describes: a SET OF or SEQUENCE OF, an explicitly tagged
// value, or a plain or implicitly tagged one. Returns the full length, 0 if the field is absent,
// or -1.
int asn1_template_ex_i2d(const ASN1_VALUE *const *pval, unsigned char **out, const ASN1_TEMPLATE *tt, int tag,
                         int iclass) noexcept {
    const uint32_t flags = tt->flags;
    const ASN1_VALUE *tval;
    // An embedded field is the structure itself rather than a pointer to it. A local pointer
    // supplies the extra level of indirection that the code below expects.
    if (flags & ASN1_TFLG_EMBED) {
        tval = reinterpret_cast<const ASN1_VALUE *>(pval);
        pval = &tval;
    }
    int ttag, tclass;
    if (flags & ASN1_TFLG_TAG_MASK) {
        if (tag != -1) {
            return -1;  // a tagged template cannot be tagged again
        }
        ttag = tt->tag;
        tclass = static_cast<int>(flags & ASN1_TFLG_TAG_CLASS);
    } else if (tag != -1) {
        ttag = tag;
        tclass = iclass & ASN1_TFLG_TAG_CLASS;
    } else {
        ttag = -1;
        tclass = 0;
    }
    // The class belongs to this field's tag and is now held in tclass. Left in iclass, it would
    // reach the nested items; the NDEF bit stays and is passed down.
    iclass &= ~ASN1_TFLG_TAG_CLASS;
    // These are the values ASN1_put_object takes: 1 for constructed with a definite length, 2 for
    // constructed with an indefinite one.
    const int ndef = ((flags & ASN1_TFLG_NDEF) && (iclass & kNdef)) ? 2 : 1;
    const bool optional = (flags & ASN1_TFLG_OPTIONAL) != 0;

    if (flags & ASN1_TFLG_SK_MASK) {
        auto *sk = reinterpret_cast<KOVREL_SK *>(const_cast<ASN1_VALUE *>(*pval));
        // A null stack is an absent field, while an empty one is present and encodes as a bare
        // header, such as 30 00.
        if (sk == nullptr) {
            return 0;
        }
        const bool isset = (flags & ASN1_TFLG_SET_OF) != 0;
        const bool reorder = (flags & ASN1_TFLG_SET_ORDER) == ASN1_TFLG_SET_ORDER;
        int sktag, skaclass;
        // An implicit tag replaces the SET or SEQUENCE tag. An explicit one leaves that tag in
        // place and is wrapped around it below.
        if (ttag != -1 && !(flags & ASN1_TFLG_EXPTAG)) {
            sktag = ttag;
            skaclass = tclass;
        } else {
            skaclass = V_ASN1_UNIVERSAL;
            sktag = isset ? V_ASN1_SET : V_ASN1_SEQUENCE;
        }
        const ASN1_ITEM *item = item_of(tt);
        // Wider than int, so the sum can be compared with INT_MAX before it is narrowed for the
        // header.
        long long skcontlen = 0;
        for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
            const auto *skitem = static_cast<const ASN1_VALUE *>(KOVREL_sk_get(sk, i));
            const int len = ASN1_item_ex_i2d(&skitem, nullptr, item, -1, iclass);
            if (len == -1 || skcontlen + len > INT_MAX) {
                return -1;
            }
            if (len == 0 && !optional) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_ZERO_CONTENT);
                return -1;
            }
            skcontlen += len;
        }
        const int sklen = ASN1_object_size(ndef, static_cast<int>(skcontlen), sktag);
        if (sklen == -1) {
            return -1;
        }
        // With an explicit tag the inner encoding is the content of the outer one: 3 content
        // octets make 5 with the inner header and 7 with both.
        int ret = (flags & ASN1_TFLG_EXPTAG) ? ASN1_object_size(ndef, sklen, ttag) : sklen;
        if (ret == -1 || out == nullptr) {
            return ret;
        }
        if (flags & ASN1_TFLG_EXPTAG) {
            ASN1_put_object(out, ndef, sklen, ttag, tclass);
        }
        ASN1_put_object(out, ndef, static_cast<int>(skcontlen), sktag, skaclass);
        if (!set_seq_out(sk, out, static_cast<int>(skcontlen), item, isset, reorder)) {
            return -1;
        }
        // Each header opened with an indefinite length needs its own end-of-contents marker, hence
        // two when there is an explicit tag.
        if (ndef == 2) {
            ASN1_put_eoc(out);
            if (flags & ASN1_TFLG_EXPTAG) {
                ASN1_put_eoc(out);
            }
        }
        return ret;
    }
    if (flags & ASN1_TFLG_EXPTAG) {
        // The inner value has to be measured even when writing, because the explicit header in
        // front of it states its length.
        const int i = ASN1_item_ex_i2d(const_cast<const ASN1_VALUE **>(pval), nullptr, item_of(tt), -1, iclass);
        if (i == 0) {
            // An absent optional value drops its explicit tag as well, rather than leaving an
            // empty wrapper.
            if (optional) {
                return 0;
            }
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_ZERO_CONTENT);
            return -1;
        }
        if (i < 0) {
            return -1;
        }
        const int ret = ASN1_object_size(ndef, i, ttag);
        if (out != nullptr && ret != -1) {
            ASN1_put_object(out, ndef, i, ttag, tclass);
            const unsigned char *before = *out;
            // The header already promises i octets. Both the returned length and the actual
            // movement of the output must match it, or the encoding would be malformed.
            if (ASN1_item_ex_i2d(const_cast<const ASN1_VALUE **>(pval), out, item_of(tt), -1, iclass) != i ||
                *out - before != i) {
                return -1;
            }
            if (ndef == 2) {
                ASN1_put_eoc(out);
            }
        }
        return ret;
    }
    // The implicit tag, or -1 for none, is passed down for the item to use in place of its own,
    // with the class and the NDEF bit joined again.
    const int ret = ASN1_item_ex_i2d(const_cast<const ASN1_VALUE **>(pval), out, item_of(tt), ttag, tclass | iclass);
    if (ret == 0 && !optional) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_ZERO_CONTENT);
        return -1;
    }
    return ret;
}

}  // namespace

// Orders encodings by unsigned octets; when one is a prefix of the other, the shorter comes first.
// So 02 01 sorts before 02 01 05, and only identical encodings compare equal.
int der_encoding_cmp(const DER_ENC *a, const DER_ENC *b) noexcept {
    const int cmplen = std::min(a->length, b->length);
    const int c = cmplen > 0 ? std::memcmp(a->data, b->data, static_cast<size_t>(cmplen)) : 0;
    if (c != 0) {
        return c;
    }
    return a->length < b->length ? -1 : (a->length > b->length ? 1 : 0);
}

// The walker itself (C linkage: it is also the exported call).
extern "C" int ASN1_item_ex_i2d(const ASN1_VALUE **pval, unsigned char **out, const ASN1_ITEM *it, int tag,
                                int aclass) {
    if (pval == nullptr || it == nullptr) {
        return -1;
    }
    // Primitives are let through with a null *pval because a BOOLEAN's slot holds the value
    // itself; asn1_ex_i2c decides about absence for them.
    if (it->itype != ASN1_ITYPE_PRIMITIVE && *pval == nullptr) {
        return 0;
    }
    auto **mpval = const_cast<ASN1_VALUE **>(pval);
    switch (it->itype) {
    case ASN1_ITYPE_PRIMITIVE:
        // A primitive item with a template is only a shell around that template, for instance a
        // SEQUENCE OF used as an item in its own right.
        if (it->templates != nullptr) {
            return asn1_template_ex_i2d(pval, out, it->templates, tag, aclass);
        }
        return asn1_i2d_ex_primitive(pval, out, it, tag, aclass);
    case ASN1_ITYPE_MSTRING:
        // The tag is what tells a reader which string type was chosen, so an implicit tag would
        // lose that information.
        if (tag != -1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE);
            return -1;
        }
        return asn1_i2d_ex_primitive(pval, out, it, -1, aclass);
    case ASN1_ITYPE_CHOICE: {
        // As with a multi-string, the alternative is recognised by its tag, so a CHOICE can't be
        // tagged implicitly.
        if (tag != -1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BAD_TEMPLATE);
            return -1;
        }
        // A refusing callback is an error, not an empty encoding that a
        // caller would take for a value written.
        if (asn1_aux_callback(aux_of(it), ASN1_OP_I2D_PRE, mpval, it, nullptr) == 0) {
            return -1;
        }
        // A selector outside the template range means that no alternative is set, and nothing is
        // written for it.
        const int i = kvrl_asn1_get_choice_selector_const(pval, it);
        if (i >= 0 && i < it->tcount) {
            const ASN1_TEMPLATE *chtt = &it->templates[i];
            return asn1_template_ex_i2d(kvrl_asn1_get_const_field_ptr(pval, chtt), out, chtt, -1, aclass);
        }
        if (asn1_aux_callback(aux_of(it), ASN1_OP_I2D_POST, mpval, it, nullptr) == 0) {
            return -1;
        }
        return 0;
    }
    case ASN1_ITYPE_EXTERN: {
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        return kvrl::call_app(ef->asn1_ex_i2d, const_cast<const ASN1_VALUE **>(pval), out, it, tag, aclass);
    }
    case ASN1_ITYPE_NDEF_SEQUENCE:
    case ASN1_ITYPE_SEQUENCE: {
        int cached;
        // If a saved encoding is available it is used as it stands, before any callback runs or
        // any field is looked at.
        if (kvrl_asn1_enc_restore(&cached, out, pval, it)) {
            return cached;
        }
        const int ndef = (it->itype == ASN1_ITYPE_NDEF_SEQUENCE && (aclass & ASN1_TFLG_NDEF)) ? 2 : 1;
        // Only the class bits are replaced, so an NDEF request still reaches the fields.
        if (tag == -1) {
            tag = V_ASN1_SEQUENCE;
            aclass = (aclass & ~ASN1_TFLG_TAG_CLASS) | V_ASN1_UNIVERSAL;
        }
        // A refusing callback, or a field whose ANY DEFINED BY selector
        // names no template (the error is raised), fails the encoding
        // rather than leaving the SEQUENCE out as if it were absent.
        if (asn1_aux_callback(aux_of(it), ASN1_OP_I2D_PRE, mpval, it, nullptr) == 0) {
            return -1;
        }
        long long seqcontlen = 0;
        for (int i = 0; i < it->tcount; ++i) {
            // For an ANY DEFINED BY field the template depends on another field's value, so it is
            // looked up on each walk. Passing true makes a failed lookup raise the error.
            const ASN1_TEMPLATE *seqtt = kvrl_asn1_do_adb(*pval, &it->templates[i], true);
            if (seqtt == nullptr) {
                return -1;
            }
            const int tmplen =
                asn1_template_ex_i2d(kvrl_asn1_get_const_field_ptr(pval, seqtt), nullptr, seqtt, -1, aclass);
            // Compares against the room left before adding, so the total never passes INT_MAX and
            // can be narrowed to int below.
            if (tmplen == -1 || tmplen > INT_MAX - seqcontlen) {
                return -1;
            }
            seqcontlen += tmplen;
        }
        const int seqlen = ASN1_object_size(ndef, static_cast<int>(seqcontlen), tag);
        // A measuring call ends here, so the PRE callback runs on both walks but the POST callback
        // only after writing.
        if (out == nullptr || seqlen == -1) {
            return seqlen;
        }
        ASN1_put_object(out, ndef, static_cast<int>(seqcontlen), tag, aclass);
        // The second walk relies on the fields being unchanged since the first, as the header just
        // written already states their total length.
        for (int i = 0; i < it->tcount; ++i) {
            const ASN1_TEMPLATE *seqtt = kvrl_asn1_do_adb(*pval, &it->templates[i], true);
            if (seqtt == nullptr ||
                asn1_template_ex_i2d(kvrl_asn1_get_const_field_ptr(pval, seqtt), out, seqtt, -1, aclass) < 0) {
                return -1;
            }
        }
        if (ndef == 2) {
            ASN1_put_eoc(out);
        }
        if (asn1_aux_callback(aux_of(it), ASN1_OP_I2D_POST, mpval, it, nullptr) == 0) {
            return -1;
        }
        return seqlen;
    }
    default:
        return 0;
    }
}

// With a null out it only measures. With *out set it writes there and moves *out past the
// encoding. With *out null it allocates the buffer, leaves *out at its start and hands ownership
// to the caller.
int asn1_item_flags_i2d(const ASN1_VALUE *val, unsigned char **out, const ASN1_ITEM *it, int flags) noexcept {
    if (out != nullptr && *out == nullptr) {
        const int len = ASN1_item_ex_i2d(&val, nullptr, it, -1, flags);
        // An empty encoding returns 0 without allocating, so *out stays null and there is nothing
        // to free.
        if (len <= 0) {
            return len;
        }
        auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len)));
        if (buf == nullptr) {
            return -1;
        }
        // A second pointer does the moving, so buf still marks the start for the check, the free
        // and the caller.
        unsigned char *p = buf;
        if (ASN1_item_ex_i2d(&val, &p, it, -1, flags) != len || p != buf + len) {
            // What was written may hold a secret (a session's master key).
            KVRL_CLEAR_FREE(buf, static_cast<size_t>(len));
            return -1;
        }
        *out = buf;
        return len;
    }
    return ASN1_item_ex_i2d(&val, out, it, -1, flags);
}

}  // namespace kvrl::asn1

extern "C" {

int ASN1_item_i2d(const ASN1_VALUE *val, unsigned char **out, const ASN1_ITEM *it) {
    return it == nullptr ? -1 : kvrl::asn1::asn1_item_flags_i2d(val, out, it, 0);
}

// The flag is only a request: sequences and templates not marked for indefinite length still get
// definite ones.
int ASN1_item_ndef_i2d(const ASN1_VALUE *val, unsigned char **out, const ASN1_ITEM *it) {
    return it == nullptr ? -1 : kvrl::asn1::asn1_item_flags_i2d(val, out, it, ASN1_TFLG_NDEF);
}

}  // extern "C"
