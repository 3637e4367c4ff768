// The item printer: any value of an item written field by field, indented,
// with field names, under a print context; the print and scan contexts.
#include "internal/asn1_text.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstdio>
#include <cstring>

struct asn1_pctx_st {
    unsigned long flags;       // ASN1_PCTX_FLAGS_*
    unsigned long nm_flags;    // kept for the caller's name printing
    unsigned long cert_flags;  // kept for the caller's certificate printing
    unsigned long oid_flags;   // kept for the caller
    unsigned long str_flags;   // ASN1_STRFLGS_* for string fields
};

struct asn1_sctx_st {
    const ASN1_ITEM *it;
    const ASN1_TEMPLATE *tt;
    unsigned long flags;
    ASN1_SCTX_CB *scan_cb;
    void *app_data;
};

namespace {

using kvrl::asn1::TextOut;
using Value = const ASN1_VALUE *const *;

constexpr asn1_pctx_st kDefaultContext = {ASN1_PCTX_FLAGS_SHOW_ABSENT, 0, 0, 0, 0};

// The walkers' shared settings.
struct Printer {
    TextOut out;
    const ASN1_PCTX *pctx;

    bool flag(unsigned long f) const { return (pctx->flags & f) != 0; }
};

bool print_item(const Printer &pr, Value fld, int indent, const ASN1_ITEM *it, const char *fname, const char *sname,
                bool nohdr, int depth);

// Indent, then "field (Item): ", "field: " or "Item: " by the names the
// context lets through; nothing after the indent when none is left.
bool print_names(const Printer &pr, int indent, const char *fname, const char *sname) {
    if (!pr.out.spaces(indent)) {
        return false;
    }
    if (pr.flag(ASN1_PCTX_FLAGS_NO_STRUCT_NAME)) {
        sname = nullptr;
    }
    if (pr.flag(ASN1_PCTX_FLAGS_NO_FIELD_NAME)) {
        fname = nullptr;
    }
    if (fname == nullptr && sname == nullptr) {
        return true;
    }
    if (fname != nullptr && !pr.out.put(fname)) {
        return false;
    }
    if (sname != nullptr) {
        if (fname != nullptr ? !(pr.out.put(" (") && pr.out.put(sname) && pr.out.put(")")) : !pr.out.put(sname)) {
            return false;
        }
    }
    return pr.out.put(": ");
}

// An INTEGER as people read it: decimal below 128 bits, else hexadecimal
// after "0x"; a minus sign before a negative value.
bool print_integer(const TextOut &out, const ASN1_INTEGER *v) {
    const bool negative = (v->type & V_ASN1_NEG) != 0;
    kvrl::Owned<BIGNUM, BN_free> bn(BN_bin2bn(v->data, v->length > 0 ? v->length : 0, nullptr));
    if (bn == nullptr) {
        return false;
    }
    if (BN_num_bits(bn.get()) < 128) {
        BN_set_negative(bn.get(), negative ? 1 : 0);
        kvrl::OwnedBlock<char> text(BN_bn2dec(bn.get()));
        return text != nullptr && out.put(text.get());
    }
    kvrl::OwnedBlock<char> text(BN_bn2hex(bn.get()));
    return text != nullptr && out.put(negative ? "-0x" : "0x") && out.put(text.get());
}

bool print_object(const TextOut &out, const ASN1_OBJECT *o) {
    const char *ln = OBJ_nid2ln(OBJ_obj2nid(o));
    char dotted[80];
    if (OBJ_obj2txt(dotted, sizeof dotted, o, 1) < 0) {
        return false;
    }
    return out.put(ln != nullptr ? ln : "") && out.put(" (") && out.put(dotted) && out.put(")");
}

// BIT STRING and OCTET STRING: the unused bits or a line end, then a hex
// dump of the bytes (which ends its own lines).
bool print_bytes(const TextOut &out, const ASN1_STRING *str, int indent) {
    if (str->type == V_ASN1_BIT_STRING) {
        if (!out.format(" (%ld unused bits)\n", static_cast<long>(str->flags & 0x07))) {
            return false;
        }
    } else if (!out.put("\n")) {
        return false;
    }
    return str->length <= 0 || BIO_dump_indent(out.bio, str->data, str->length, indent + 2) > 0;
}

// The value of a PRIMITIVE or MSTRING item (the names already written).
bool print_primitive_value(const Printer &pr, Value fld, const ASN1_ITEM *it, int indent) {
    int utype;
    if (it->itype == ASN1_ITYPE_MSTRING) {
        utype = reinterpret_cast<const ASN1_STRING *>(*fld)->type & ~V_ASN1_NEG;
    } else {
        utype = it->utype;
    }
    const char *type_name = nullptr;
    if (utype == V_ASN1_ANY) {
        const auto *any = reinterpret_cast<const ASN1_TYPE *>(*fld);
        utype = any->type;
        fld = reinterpret_cast<Value>(&any->value.asn1_value);
        if (!pr.flag(ASN1_PCTX_FLAGS_NO_ANY_TYPE)) {
            type_name = ASN1_tag2str(utype);
        }
    } else if (pr.flag(ASN1_PCTX_FLAGS_SHOW_TYPE)) {
        type_name = ASN1_tag2str(utype);
    }
    if (utype == V_ASN1_NULL) {
        return pr.out.put("NULL\n");
    }
    if (type_name != nullptr && !(pr.out.put(type_name) && pr.out.put(":"))) {
        return false;
    }
    const TextOut &out = pr.out;
    if (utype == V_ASN1_BOOLEAN) {
        int b;
        std::memcpy(&b, fld, sizeof b);  // the slot holds the int itself
        if (b == -1) {
            b = it->size;  // the item's default
        }
        return out.put(b == -1 ? "BOOL ABSENT" : b == 0 ? "FALSE" : "TRUE") && out.put("\n");
    }
    if (*fld == nullptr) {
        return false;  // an ANY that names a type but holds no value
    }
    const auto *str = reinterpret_cast<const ASN1_STRING *>(*fld);
    switch (utype) {
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED:
        return print_integer(out, str) && out.put("\n");
    case V_ASN1_OBJECT:
        return print_object(out, reinterpret_cast<const ASN1_OBJECT *>(*fld)) && out.put("\n");
    case V_ASN1_BIT_STRING:
    case V_ASN1_OCTET_STRING:
        return print_bytes(out, str, indent);
    case V_ASN1_UTCTIME:
        return ASN1_UTCTIME_print(out.bio, str) && out.put("\n");
    case V_ASN1_GENERALIZEDTIME:
        return ASN1_GENERALIZEDTIME_print(out.bio, str) && out.put("\n");
    case V_ASN1_SEQUENCE:
    case V_ASN1_SET:
    case V_ASN1_OTHER:
        // Kept as whole encodings: their structure dump.
        return out.put("\n") && ASN1_parse_dump(out.bio, str->data, str->length, indent, 0) > 0;
    default:
        // An empty string prints nothing and is no failure.
        return kvrl::asn1::string_print_ex(out.bio, str, pr.pctx->str_flags) >= 0 && out.put("\n");
    }
}

bool print_primitive(const Printer &pr, Value fld, const ASN1_ITEM *it, int indent, const char *fname,
                     const char *sname) {
    if (!print_names(pr, indent, fname, sname)) {
        return false;
    }
    const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
    if (pf != nullptr && pf->prim_print != nullptr) {
        return kvrl::call_app(pf->prim_print, pr.out.bio, const_cast<const ASN1_VALUE **>(fld), it, indent, pr.pctx) !=
               0;
    }
    return print_primitive_value(pr, fld, it, indent);
}

bool print_template(const Printer &pr, Value fld, int indent, const ASN1_TEMPLATE *tt, int depth) {
    const ASN1_ITEM *item = kvrl::asn1::item_of(tt);
    if (item == nullptr) {
        return false;
    }
    const char *sname = pr.flag(ASN1_PCTX_FLAGS_SHOW_FIELD_STRUCT_NAME) ? item->sname : nullptr;
    const char *fname = pr.flag(ASN1_PCTX_FLAGS_NO_FIELD_NAME) ? nullptr : tt->field_name;
    const ASN1_VALUE *embedded;
    if (tt->flags & ASN1_TFLG_EMBED) {
        // The field is the record itself, not a pointer to it.
        embedded = reinterpret_cast<const ASN1_VALUE *>(fld);
        fld = &embedded;
    }
    if (!(tt->flags & ASN1_TFLG_SK_MASK)) {
        return print_item(pr, fld, indent, item, fname, sname, false, depth);
    }
    const auto *stack = reinterpret_cast<const KOVREL_SK *>(*fld);
    const TextOut &out = pr.out;
    if (fname != nullptr) {
        const bool ok = pr.flag(ASN1_PCTX_FLAGS_SHOW_SSOF)
                            ? out.spaces(indent) && out.put((tt->flags & ASN1_TFLG_SET_OF) ? "SET" : "SEQUENCE") &&
                                  out.put(" OF ") && out.put(tt->field_name) && out.put(" {\n")
                            : out.spaces(indent) && out.put(fname) && out.put(":\n");
        if (!ok) {
            return false;
        }
    }
    const int n = stack != nullptr ? KOVREL_sk_count(stack) : 0;
    for (int i = 0; i < n; ++i) {
        const auto *element = static_cast<const ASN1_VALUE *>(KOVREL_sk_get(stack, i));
        if ((i > 0 && !out.put("\n")) || !print_item(pr, &element, indent + 2, item, nullptr, nullptr, true, depth)) {
            return false;
        }
    }
    if (n == 0 && !(out.spaces(indent + 2) && out.put(stack == nullptr ? "<ABSENT>\n" : "<EMPTY>\n"))) {
        return false;
    }
    return !pr.flag(ASN1_PCTX_FLAGS_SHOW_SEQUENCE) || (out.spaces(indent) && out.put("}\n"));
}

bool print_sequence(const Printer &pr, Value fld, int indent, const ASN1_ITEM *it, const char *fname, const char *sname,
                    bool nohdr, int depth) {
    const TextOut &out = pr.out;
    if (!nohdr && !print_names(pr, indent, fname, sname)) {
        return false;
    }
    if ((fname != nullptr || sname != nullptr) && !out.put(pr.flag(ASN1_PCTX_FLAGS_SHOW_SEQUENCE) ? " {\n" : "\n")) {
        return false;
    }
    ASN1_PRINT_ARG arg{out.bio, indent, pr.pctx};
    auto **pval = const_cast<ASN1_VALUE **>(fld);
    const int pre = kvrl::asn1::asn1_aux_callback(kvrl::asn1::aux_of(it), ASN1_OP_PRINT_PRE, pval, it, &arg);
    if (pre == 0) {
        return false;
    }
    if (pre == 2) {
        return true;  // the callback printed the value
    }
    for (int i = 0; i < it->tcount; ++i) {
        const ASN1_TEMPLATE *tt = kvrl::asn1::kvrl_asn1_do_adb(*fld, &it->templates[i], true);
        if (tt == nullptr) {
            return false;
        }
        if (!print_template(pr, kvrl::asn1::kvrl_asn1_get_const_field_ptr(fld, tt), indent + 2, tt, depth)) {
            return false;
        }
    }
    if (pr.flag(ASN1_PCTX_FLAGS_SHOW_SEQUENCE) && !(out.spaces(indent) && out.put("}\n"))) {
        return false;
    }
    return kvrl::asn1::asn1_aux_callback(kvrl::asn1::aux_of(it), ASN1_OP_PRINT_POST, pval, it, &arg) != 0;
}

bool print_item(const Printer &pr, Value fld, int indent, const ASN1_ITEM *it, const char *fname, const char *sname,
                bool nohdr, int depth) {
    const TextOut &out = pr.out;
    if ((it->itype != ASN1_ITYPE_PRIMITIVE || it->utype != V_ASN1_BOOLEAN) && *fld == nullptr) {
        if (pr.flag(ASN1_PCTX_FLAGS_SHOW_ABSENT)) {
            return (nohdr || print_names(pr, indent, fname, sname)) && out.put("<ABSENT>\n");
        }
        return true;
    }
    // Values deeper than the decoder accepts come from no encoding; the
    // limit keeps a long hand-made chain from exhausting the stack.
    if (++depth > kvrl::asn1::kMaxConstructedNest) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_NESTED_TOO_DEEP, "Type=%s", it->sname);
        return false;
    }
    switch (it->itype) {
    case ASN1_ITYPE_PRIMITIVE:
        if (it->templates != nullptr) {
            return print_template(pr, fld, indent, it->templates, depth);
        }
        return print_primitive(pr, fld, it, indent, fname, sname);
    case ASN1_ITYPE_MSTRING:
        return print_primitive(pr, fld, it, indent, fname, sname);
    case ASN1_ITYPE_EXTERN: {
        if (!nohdr && !print_names(pr, indent, fname, sname)) {
            return false;
        }
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        if (ef != nullptr && ef->asn1_ex_print != nullptr) {
            const int r =
                kvrl::call_app(ef->asn1_ex_print, out.bio, const_cast<const ASN1_VALUE **>(fld), indent, "", pr.pctx);
            return r != 0 && (r != 2 || out.put("\n"));
        }
        return sname == nullptr || (out.put(":EXTERNAL TYPE ") && out.put(sname) && out.put("\n"));
    }
    case ASN1_ITYPE_CHOICE: {
        const int i = kvrl::asn1::kvrl_asn1_get_choice_selector_const(fld, it);
        if (i < 0 || i >= it->tcount) {
            return out.format("ERROR: selector [%d] invalid\n", i);
        }
        const ASN1_TEMPLATE *tt = &it->templates[i];
        return print_template(pr, kvrl::asn1::kvrl_asn1_get_const_field_ptr(fld, tt), indent, tt, depth);
    }
    case ASN1_ITYPE_SEQUENCE:
    case ASN1_ITYPE_NDEF_SEQUENCE:
        return print_sequence(pr, fld, indent, it, fname, sname, nohdr, depth);
    default:
        (void)out.format("Unprocessed type %d\n", it->itype);
        return false;
    }
}

}  // namespace

extern "C" {

int ASN1_item_print(BIO *out, const ASN1_VALUE *ifld, int indent, const ASN1_ITEM *it, const ASN1_PCTX *pctx) {
    if (out == nullptr || it == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (pctx == nullptr) {
        pctx = &kDefaultContext;
    }
    const Printer pr{TextOut{out}, pctx};
    const char *sname = pr.flag(ASN1_PCTX_FLAGS_NO_STRUCT_NAME) ? nullptr : it->sname;
    return print_item(pr, &ifld, indent, it, nullptr, sname, false, 0) ? 1 : 0;
}

ASN1_PCTX *ASN1_PCTX_new(void) { return static_cast<ASN1_PCTX *>(KVRL_ZALLOC(sizeof(ASN1_PCTX))); }
void ASN1_PCTX_free(ASN1_PCTX *p) { KVRL_FREE(p); }

}  // extern "C"

namespace {

// The accessors of one word of a context: 0 from a null context, and a
// null context is left alone.
template <class C, unsigned long C::*Word>
unsigned long get_word(const C *p) {
    return p != nullptr ? p->*Word : 0;
}
template <class C, unsigned long C::*Word>
void set_word(C *p, unsigned long v) {
    if (p != nullptr) {
        p->*Word = v;
    }
}

}  // namespace

extern "C" {

// clang-format off
unsigned long ASN1_PCTX_get_flags(const ASN1_PCTX *p)      { return get_word<ASN1_PCTX, &ASN1_PCTX::flags>(p); }
unsigned long ASN1_PCTX_get_nm_flags(const ASN1_PCTX *p)   { return get_word<ASN1_PCTX, &ASN1_PCTX::nm_flags>(p); }
unsigned long ASN1_PCTX_get_cert_flags(const ASN1_PCTX *p) { return get_word<ASN1_PCTX, &ASN1_PCTX::cert_flags>(p); }
unsigned long ASN1_PCTX_get_oid_flags(const ASN1_PCTX *p)  { return get_word<ASN1_PCTX, &ASN1_PCTX::oid_flags>(p); }
unsigned long ASN1_PCTX_get_str_flags(const ASN1_PCTX *p)  { return get_word<ASN1_PCTX, &ASN1_PCTX::str_flags>(p); }
void ASN1_PCTX_set_flags(ASN1_PCTX *p, unsigned long v)      { set_word<ASN1_PCTX, &ASN1_PCTX::flags>(p, v); }
void ASN1_PCTX_set_nm_flags(ASN1_PCTX *p, unsigned long v)   { set_word<ASN1_PCTX, &ASN1_PCTX::nm_flags>(p, v); }
void ASN1_PCTX_set_cert_flags(ASN1_PCTX *p, unsigned long v) { set_word<ASN1_PCTX, &ASN1_PCTX::cert_flags>(p, v); }
void ASN1_PCTX_set_oid_flags(ASN1_PCTX *p, unsigned long v)  { set_word<ASN1_PCTX, &ASN1_PCTX::oid_flags>(p, v); }
void ASN1_PCTX_set_str_flags(ASN1_PCTX *p, unsigned long v)  { set_word<ASN1_PCTX, &ASN1_PCTX::str_flags>(p, v); }
// clang-format on

ASN1_SCTX *ASN1_SCTX_new(ASN1_SCTX_CB *scan_cb) {
    auto *p = static_cast<ASN1_SCTX *>(KVRL_ZALLOC(sizeof(ASN1_SCTX)));
    if (p != nullptr) {
        p->scan_cb = scan_cb;
    }
    return p;
}
void ASN1_SCTX_free(ASN1_SCTX *p) { KVRL_FREE(p); }
const ASN1_ITEM *ASN1_SCTX_get_item(ASN1_SCTX *p) { return p != nullptr ? p->it : nullptr; }
const ASN1_TEMPLATE *ASN1_SCTX_get_template(ASN1_SCTX *p) { return p != nullptr ? p->tt : nullptr; }
unsigned long ASN1_SCTX_get_flags(ASN1_SCTX *p) { return get_word<ASN1_SCTX, &ASN1_SCTX::flags>(p); }
void ASN1_SCTX_set_app_data(ASN1_SCTX *p, void *data) {
    if (p != nullptr) {
        p->app_data = data;
    }
}
void *ASN1_SCTX_get_app_data(ASN1_SCTX *p) { return p != nullptr ? p->app_data : nullptr; }

}  // extern "C"
