// The item printer: any value of an item written field by field, indented,
// with field names, under a print context; the print and scan contexts.
#include "internal/asn1_text.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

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

// The context the walkers run under: the caller's words, and how deep the
// walk is.  Only ASN1_item_print starts a walk, so every context a walker
// sees is one of these; callbacks see the words alone.
struct WalkContext : asn1_pctx_st {
    mutable int depth = 0;
};

bool flag(const ASN1_PCTX *pctx, unsigned long f) { return (pctx->flags & f) != 0; }

int asn1_item_print_ctx(BIO *out, const ASN1_VALUE **fld, int indent, const ASN1_ITEM *it, const char *fname,
                        const char *sname, int nohdr, const ASN1_PCTX *pctx);

// Indent, then "field (Item): ", "field: " or "Item: " by the names the
// context lets through; nothing after the indent when none is left.
int asn1_print_fsname(BIO *bio, int indent, const char *fname, const char *sname, const ASN1_PCTX *pctx) {
    const TextOut out{bio};
    if (!out.spaces(indent)) {
        return 0;
    }
    if (flag(pctx, ASN1_PCTX_FLAGS_NO_STRUCT_NAME)) {
        sname = nullptr;
    }
    if (flag(pctx, ASN1_PCTX_FLAGS_NO_FIELD_NAME)) {
        fname = nullptr;
    }
    if (fname == nullptr && sname == nullptr) {
        return 1;
    }
    if (fname != nullptr && !out.put(fname)) {
        return 0;
    }
    if (sname != nullptr) {
        if (fname != nullptr ? !(out.put(" (") && out.put(sname) && out.put(")")) : !out.put(sname)) {
            return 0;
        }
    }
    return out.put(": ") ? 1 : 0;
}

// An INTEGER as people read it: decimal below 128 bits, else hexadecimal.
// An ENUMERATED value takes the ENUMERATED form of the same text: the
// INTEGER one refuses its type, which would fail every print of a field
// such as a CRL reason.
bool print_integer(const TextOut &out, const ASN1_INTEGER *v) {
    kvrl::OwnedBlock<char> text((v->type & ~V_ASN1_NEG) == V_ASN1_ENUMERATED ? i2s_ASN1_ENUMERATED(nullptr, v)
                                                                             : i2s_ASN1_INTEGER(nullptr, v));
    return text != nullptr && out.put(text.get());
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
bool print_primitive_value(const TextOut &out, const ASN1_PCTX *pctx, Value fld, const ASN1_ITEM *it, int indent) {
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
        if (!flag(pctx, ASN1_PCTX_FLAGS_NO_ANY_TYPE)) {
            type_name = ASN1_tag2str(utype);
        }
    } else if (flag(pctx, ASN1_PCTX_FLAGS_SHOW_TYPE)) {
        type_name = ASN1_tag2str(utype);
    }
    if (utype == V_ASN1_NULL) {
        return out.put("NULL\n");
    }
    if (type_name != nullptr && !(out.put(type_name) && out.put(":"))) {
        return false;
    }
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
        return do_print_ex(send_bio_chars, out.bio, pctx->str_flags, str) >= 0 && out.put("\n");
    }
}

bool print_primitive(BIO *bio, const ASN1_PCTX *pctx, Value fld, const ASN1_ITEM *it, int indent, const char *fname,
                     const char *sname) {
    if (!asn1_print_fsname(bio, indent, fname, sname, pctx)) {
        return false;
    }
    const auto *pf = static_cast<const ASN1_PRIMITIVE_FUNCS *>(it->funcs);
    if (pf != nullptr && pf->prim_print != nullptr) {
        return kvrl::call_app(pf->prim_print, bio, const_cast<const ASN1_VALUE **>(fld), it, indent, pctx) != 0;
    }
    return print_primitive_value(TextOut{bio}, pctx, fld, it, indent);
}

int asn1_template_print_ctx(BIO *bio, const ASN1_VALUE **fld, int indent, const ASN1_TEMPLATE *tt,
                            const ASN1_PCTX *pctx) {
    const TextOut out{bio};
    const ASN1_ITEM *item = kvrl::asn1::item_of(tt);
    if (item == nullptr) {
        return false;
    }
    const char *sname = flag(pctx, ASN1_PCTX_FLAGS_SHOW_FIELD_STRUCT_NAME) ? item->sname : nullptr;
    const char *fname = flag(pctx, ASN1_PCTX_FLAGS_NO_FIELD_NAME) ? nullptr : tt->field_name;
    const ASN1_VALUE *embedded;
    if (tt->flags & ASN1_TFLG_EMBED) {
        // The field is the record itself, not a pointer to it.
        embedded = reinterpret_cast<const ASN1_VALUE *>(fld);
        fld = &embedded;
    }
    if (!(tt->flags & ASN1_TFLG_SK_MASK)) {
        return asn1_item_print_ctx(bio, fld, indent, item, fname, sname, 0, pctx);
    }
    const auto *stack = reinterpret_cast<const KOVREL_SK *>(*fld);
    if (fname != nullptr) {
        const bool ok = flag(pctx, ASN1_PCTX_FLAGS_SHOW_SSOF)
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
        if ((i > 0 && !out.put("\n")) ||
            !asn1_item_print_ctx(bio, &element, indent + 2, item, nullptr, nullptr, 1, pctx)) {
            return false;
        }
    }
    if (n == 0 && !(out.spaces(indent + 2) && out.put(stack == nullptr ? "<ABSENT>\n" : "<EMPTY>\n"))) {
        return false;
    }
    return !flag(pctx, ASN1_PCTX_FLAGS_SHOW_SEQUENCE) || (out.spaces(indent) && out.put("}\n"));
}

bool print_sequence(BIO *bio, const ASN1_PCTX *pctx, Value fld, int indent, const ASN1_ITEM *it, const char *fname,
                    const char *sname, bool nohdr) {
    const TextOut out{bio};
    if (!nohdr && !asn1_print_fsname(bio, indent, fname, sname, pctx)) {
        return false;
    }
    if ((fname != nullptr || sname != nullptr) && !out.put(flag(pctx, ASN1_PCTX_FLAGS_SHOW_SEQUENCE) ? " {\n" : "\n")) {
        return false;
    }
    ASN1_PRINT_ARG arg{bio, indent, pctx};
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
        if (!asn1_template_print_ctx(
                bio, const_cast<const ASN1_VALUE **>(kvrl::asn1::kvrl_asn1_get_const_field_ptr(fld, tt)), indent + 2,
                tt, pctx)) {
            return false;
        }
    }
    if (flag(pctx, ASN1_PCTX_FLAGS_SHOW_SEQUENCE) && !(out.spaces(indent) && out.put("}\n"))) {
        return false;
    }
    return kvrl::asn1::asn1_aux_callback(kvrl::asn1::aux_of(it), ASN1_OP_PRINT_POST, pval, it, &arg) != 0;
}

// The depth of the walk for as long as one value is being printed.
class DepthStep {
  public:
    explicit DepthStep(const ASN1_PCTX *pctx) : depth_(static_cast<const WalkContext *>(pctx)->depth) { ++depth_; }
    ~DepthStep() { --depth_; }
    DepthStep(const DepthStep &) = delete;
    DepthStep &operator=(const DepthStep &) = delete;
    bool too_deep() const { return depth_ > kvrl::asn1::kMaxConstructedNest; }

  private:
    int &depth_;
};

int asn1_item_print_ctx(BIO *bio, const ASN1_VALUE **fld, int indent, const ASN1_ITEM *it, const char *fname,
                        const char *sname, int nohdr, const ASN1_PCTX *pctx) {
    const TextOut out{bio};
    if ((it->itype != ASN1_ITYPE_PRIMITIVE || it->utype != V_ASN1_BOOLEAN) && *fld == nullptr) {
        if (flag(pctx, ASN1_PCTX_FLAGS_SHOW_ABSENT)) {
            return (nohdr || asn1_print_fsname(bio, indent, fname, sname, pctx)) && out.put("<ABSENT>\n");
        }
        return true;
    }
    // Values deeper than the decoder accepts come from no encoding; the
    // limit keeps a long hand-made chain from exhausting the stack.
    const DepthStep step(pctx);
    if (step.too_deep()) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_NESTED_TOO_DEEP, "Type=%s", it->sname);
        return false;
    }
    switch (it->itype) {
    case ASN1_ITYPE_PRIMITIVE:
        if (it->templates != nullptr) {
            return asn1_template_print_ctx(bio, fld, indent, it->templates, pctx);
        }
        return print_primitive(bio, pctx, fld, it, indent, fname, sname);
    case ASN1_ITYPE_MSTRING:
        return print_primitive(bio, pctx, fld, it, indent, fname, sname);
    case ASN1_ITYPE_EXTERN: {
        if (!nohdr && !asn1_print_fsname(bio, indent, fname, sname, pctx)) {
            return false;
        }
        const auto *ef = static_cast<const ASN1_EXTERN_FUNCS *>(it->funcs);
        if (ef != nullptr && ef->asn1_ex_print != nullptr) {
            const int r =
                kvrl::call_app(ef->asn1_ex_print, bio, const_cast<const ASN1_VALUE **>(fld), indent, "", pctx);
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
        return asn1_template_print_ctx(
            bio, const_cast<const ASN1_VALUE **>(kvrl::asn1::kvrl_asn1_get_const_field_ptr(fld, tt)), indent, tt, pctx);
    }
    case ASN1_ITYPE_SEQUENCE:
    case ASN1_ITYPE_NDEF_SEQUENCE:
        return print_sequence(bio, pctx, fld, indent, it, fname, sname, nohdr != 0);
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
    WalkContext walk;
    static_cast<asn1_pctx_st &>(walk) = *pctx;
    const char *sname = flag(pctx, ASN1_PCTX_FLAGS_NO_STRUCT_NAME) ? nullptr : it->sname;
    return asn1_item_print_ctx(out, &ifld, indent, it, nullptr, sname, 0, &walk) ? 1 : 0;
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
