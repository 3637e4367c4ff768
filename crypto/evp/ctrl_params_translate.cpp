// The translation between legacy controls and parameters: a numbered or
// string control on a provider-backed context becomes one parameter of its
// operation, a parameter array on a context without provider operation
// becomes numbered controls, and a parameter request on a legacy key
// object is answered from its key.
//
// Everything is driven by two constant tables: the context table (one row
// per control and the parameter it stands for) and the key table (one row
// per parameter a legacy key answers).  A row's fix-up adapts the value
// between the two forms where the default step cannot (a number the
// parameter carries as a name, an object carried as its name, a control
// whose direction depends on its argument, a value returned through a
// pointer).  Every fix-up runs in the states below; the drivers call it
// before and after the parameter (or control) is applied.
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"
#include "internal/strings.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

// Directions of a row and of a translation.
enum Direction : int { kNone = 0, kGet = 1, kSet = 2 };

// The states a fix-up runs in (they show in error data as "state:%d").
enum State : int {
    kGetFromKey = 0,  // answering a parameter request on a key object
    kPreCtrlToParam = 1,
    kPostCtrlToParam = 2,
    kPreCtrlStr = 4,
    kPostCtrlStr = 5,
    kPreParamToCtrl = 7,
    kPostParamToCtrl = 8,
};

constexpr int kAnyType = -1;
constexpr int kAnyOp = -1;
// Operation masks of the rows.
constexpr int kOpSig = EVP_PKEY_OP_TYPE_SIG;
constexpr int kOpCrypt = EVP_PKEY_OP_TYPE_CRYPT;
constexpr int kOpDerive = EVP_PKEY_OP_DERIVE;
constexpr int kOpParamgen = EVP_PKEY_OP_PARAMGEN;
constexpr int kOpKeygen = EVP_PKEY_OP_KEYGEN;
constexpr int kOpGen = EVP_PKEY_OP_TYPE_GEN;

struct ctrl_translation_ctx;
struct ctrl_translation_row;
using Fixup = int (*)(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w);

// One row of a table.  A search template is a row too: its direction, key
// types, operation mask and one of control number, control string (with
// the same text as hex string) or parameter key.
struct ctrl_translation_row {
    int dir;
    int keytype1;
    int keytype2;  // 0 none; -1 only with keytype1 -1
    int optype;
    int ctrl_num;  // 0 none; -1 only reachable by parameter key
    const char *ctrl_str;
    const char *ctrl_hexstr;
    const char *param_key;
    unsigned param_type;  // 0: the caller's parameter's type (rows with a fix-up)
    Fixup fixup;
};

// The working record of one translation.
struct ctrl_translation_ctx {
    EVP_PKEY_CTX *pctx = nullptr;  // null when a key object is read
    int dir = kNone;
    int ctrl_cmd = 0;
    const char *ctrl_str = nullptr;
    bool ishex = false;
    int p1 = 0;
    void *p2 = nullptr;
    uint32_t sz = 0;
    KVRL_PARAM *params = nullptr;
    void *orig_p2 = nullptr;
    char name_buf[50] = {};
    void *allocated = nullptr;  // freed (cleared) by the driver
    size_t allocated_len = 0;
    void *bufp = nullptr;  // target of octet-pointer reads
    // Two slots beyond the record's fourteen fields, both for a parameter
    // read back through a control: a control that answers an int through
    // p2 (padding mode, salt length) needs somewhere to put it, else it
    // writes through a null p2 or its 1 is taken for the value; and an
    // object parsed for or handed over by a control is owned here, else
    // it would leak.
    int answer = 0;
    ASN1_OBJECT *object = nullptr;  // freed by the driver

    ctrl_translation_ctx() = default;
    ctrl_translation_ctx(const ctrl_translation_ctx &) = delete;
    ctrl_translation_ctx &operator=(const ctrl_translation_ctx &) = delete;
    // The allocated buffer may hold key material: cleared before it goes.
    ~ctrl_translation_ctx() {
        if (allocated != nullptr) {
            KVRL_CLEAR_FREE(allocated, allocated_len);
        }
        ASN1_OBJECT_free(object);
    }
    void keep(void *buf, size_t len) {
        if (allocated != nullptr) {
            KVRL_CLEAR_FREE(allocated, allocated_len);
        }
        allocated = buf;
        allocated_len = len;
    }
};

// ---- Value maps --------------------------------------------------------------

struct Entry {
    int num;
    const char *name;
};

// Mode 7 (the TLS premaster check) has no name: it travels only as a number.
constexpr Entry kRsaPaddings[] = {{1, "pkcs1"}, {3, "none"}, {4, "oaep"}, {4, "oeap"},
                                  {5, "x931"},  {6, "pss"},  {7, nullptr}};
// -4 is the provider's "at most the digest's length" rule, a fourth row the
// three named ones lack: without it a context set to that rule could not
// read its salt length back (the provider answers the name, which is no
// number), so a signature made under it could not write its PSS
// parameters.  Any other length travels as its decimal text.
constexpr Entry kPssSaltLengths[] = {{-1, "digest"}, {-3, "max"}, {-2, "auto"}, {-4, "auto-digestmax"}};
constexpr Entry kHkdfModes[] = {{0, "EXTRACT_AND_EXPAND"}, {1, "EXTRACT_ONLY"}, {2, "EXPAND_ONLY"}};
constexpr Entry kDhKdfTypes[] = {{1, ""}, {2, "X942KDF-ASN1"}};
constexpr Entry kEcdhKdfTypes[] = {{1, ""}, {2, "X963KDF"}};

const Entry *entry_for_num(std::span<const Entry> map, int num) {
    for (const Entry &e : map) {
        if (e.num == num) {
            return &e;
        }
    }
    return nullptr;
}

// ---- Small helpers -----------------------------------------------------------

bool is_string_type(unsigned t) {
    return t == KVRL_PARAM_UTF8_TEXT || t == KVRL_PARAM_OCTETS || t == KVRL_PARAM_UTF8_TEXT_PTR ||
           t == KVRL_PARAM_OCTETS_PTR;
}

// A whole decimal text as an int.
bool decimal(const char *text, int &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    long v = 0;
    if (!kvrl_str_to_long(text, &end, 10, &v) || end == nullptr || *end != '\0' || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The operation of the context already has its provider side.
bool has_provider_side(const EVP_PKEY_CTX *ctx) {
    if (ctx == nullptr) {
        return false;
    }
    if (evp_pkey_ctx_is_gen(ctx) || (ctx->operation & EVP_PKEY_OP_FROMDATA) != 0) {
        return ctx->genctx != nullptr;
    }
    if (evp_pkey_ctx_is_derive(ctx) || evp_pkey_ctx_is_signature(ctx) || evp_pkey_ctx_is_crypt(ctx) ||
        evp_pkey_ctx_is_kem(ctx)) {
        return ctx->algctx != nullptr;
    }
    return false;
}

// ---- The default step ----------------------------------------------------------

int default_check(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    (void)w;
    switch (state) {
    case kPreCtrlToParam:
        if (row == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        if (row->param_key == nullptr || row->param_type == 0) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        return 1;
    case kPreCtrlStr:
        if (row != nullptr && row->dir == kGet) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        if (row != nullptr && (row->param_key == nullptr || row->param_type == 0)) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    case kPreParamToCtrl:
    case kPostParamToCtrl:
        if (row == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        if (row->ctrl_num == 0 || row->param_type == 0) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        return 1;
    default:
        return 1;
    }
}

// State 1: the control's arguments become the parameter.
int build_param_from_ctrl(const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (w->dir == kNone) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_UNSUPPORTED, "[action:%d, state:%d]", w->dir, kPreCtrlToParam);
        return 0;
    }
    if (row->optype != 0 && !has_provider_side(w->pctx)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    const char *key = row->param_key;
    switch (row->param_type) {
    case KVRL_PARAM_SIGNED_INTEGER:
        *w->params = KVRL_PARAM_make_int(key, &w->p1);
        return 1;
    case KVRL_PARAM_UNSIGNED_INTEGER: {
        if (w->p2 == nullptr) {
            *w->params = KVRL_PARAM_make_uint(key, reinterpret_cast<unsigned int *>(&w->p1));
            return 1;
        }
        if (w->dir != kSet) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_UNSUPPORTED,
                            "[action:%d, state:%d] trying to get a BIGNUM via ctrl call", w->dir, kPreCtrlToParam);
            return 0;
        }
        // The number travels unsigned in native byte order, in its own length.
        const auto *bn = static_cast<const BIGNUM *>(w->p2);
        const size_t len = (static_cast<size_t>(BN_num_bits(bn)) + 7) / 8;
        auto *buf = len != 0 ? static_cast<unsigned char *>(KVRL_MALLOC(len)) : nullptr;
        if (buf == nullptr) {
            return 0;
        }
        w->keep(buf, len);
        if (BN_bn2nativepad(bn, buf, static_cast<int>(len)) < 0) {
            return 0;
        }
        *w->params = KVRL_PARAM_make_BN(key, buf, len);
        return 1;
    }
    case KVRL_PARAM_UTF8_TEXT:
        // A size of 0 takes the text's own length.
        *w->params = KVRL_PARAM_make_utf8_string(key, static_cast<char *>(w->p2), w->p1 < 0 ? 0 : w->p1);
        return 1;
    case KVRL_PARAM_OCTETS:
    case KVRL_PARAM_UTF8_TEXT_PTR:
    case KVRL_PARAM_OCTETS_PTR:
        *w->params =
            KVRL_PARAM{key, row->param_type, w->p2, static_cast<uint32_t>(w->p1 < 0 ? 0 : w->p1), KVRL_PARAM_UNSET};
        return 1;
    default:
        return 1;
    }
}

// State 4: the string control's text becomes the parameter, typed by the
// operation's settable list.
int build_param_from_text(const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (w->dir != kSet) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED, "[action:%d, state:%d] only setting allowed", w->dir,
                        kPreCtrlStr);
        return 0;
    }
    const char *key = row != nullptr ? row->param_key : w->ctrl_str;
    if (w->ishex) {
        const int n = std::snprintf(w->name_buf, sizeof w->name_buf, "hex%s", key);
        if (n <= 3 || static_cast<size_t>(n) >= sizeof w->name_buf) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return -1;
        }
        key = w->name_buf;
    }
    const KVRL_PARAM *settable = EVP_PKEY_CTX_list_settable_params(w->pctx);
    int found = 0;
    const auto *value = static_cast<const char *>(w->p2);
    const int r = KVRL_PARAM_from_text(w->params, settable, key, value, static_cast<size_t>(w->p1), &found);
    if (r != 0) {
        w->keep(w->params->data, w->params->data_size);
    }
    if (found == 0) {
        KVRL_RAISE_DATA(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED, "[action:%d, state:%d] name=%s, value=%s", w->dir,
                        kPreCtrlStr, w->ctrl_str, value != nullptr ? value : "");
        return -2;
    }
    return r != 0 ? 1 : 0;
}

// State 7 with direction set: the parameter's value becomes the control's
// arguments.
int read_param_into_ctrl(const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    const KVRL_PARAM *p = w->params;
    switch (row->param_type) {
    case KVRL_PARAM_SIGNED_INTEGER:
        return KVRL_PARAM_get_int(p, &w->p1);
    case KVRL_PARAM_UNSIGNED_INTEGER:
        if (w->p2 != nullptr) {
            auto *bn = static_cast<BIGNUM *>(w->p2);
            return KVRL_PARAM_get_BN(p, &bn);
        }
        return KVRL_PARAM_get_uint(p, reinterpret_cast<unsigned int *>(&w->p1));
    case KVRL_PARAM_UTF8_TEXT: {
        // Into the caller's buffer of sz bytes, else a copy of its own.
        auto *buf = static_cast<char *>(w->p2);
        const bool own = buf == nullptr;
        if (!KVRL_PARAM_get_utf8_string(p, &buf, w->sz)) {
            return 0;
        }
        if (own) {
            w->keep(buf, std::strlen(buf) + 1);
        }
        w->p2 = buf;
        return 1;
    }
    case KVRL_PARAM_OCTETS: {
        void *buf = nullptr;
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_string(p, &buf, 0, &len) || len > INT_MAX) {
            KVRL_FREE(buf);
            return 0;
        }
        w->keep(buf, len);
        w->p2 = buf;
        w->p1 = static_cast<int>(len);
        return 1;
    }
    case KVRL_PARAM_OCTETS_PTR: {
        // Into the pointer p2 points at (a fix-up sets p2 to it); without
        // one the read refuses the null target.
        size_t len = 0;
        if (!KVRL_PARAM_get_octet_ptr(p, static_cast<const void **>(w->p2), &len) || len > UINT32_MAX) {
            return 0;
        }
        w->sz = static_cast<uint32_t>(len);
        return 1;
    }
    default:
        KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_UNSUPPORTED, "[action:%d, state:%d] unknown KVRL_PARAM data type %d", w->dir,
                        kPreParamToCtrl, static_cast<int>(row->param_type));
        return 0;
    }
}

// States 0 and 8 with direction get: the value (a control's result, or a
// key's) goes to the caller's parameter.
int write_value_to_param(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    unsigned type = row->param_type;
    if (type == 0) {
        if (row->fixup == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        type = w->params->data_type;
    }
    const size_t len = state == kPostParamToCtrl ? static_cast<size_t>(w->p1 < 0 ? 0 : w->p1) : w->sz;
    switch (type) {
    case KVRL_PARAM_SIGNED_INTEGER:
        return KVRL_PARAM_set_int(w->params, w->p1);
    case KVRL_PARAM_UNSIGNED_INTEGER:
        if (w->p2 != nullptr) {
            return KVRL_PARAM_set_BN(w->params, static_cast<const BIGNUM *>(w->p2));
        }
        return KVRL_PARAM_set_uint(w->params, static_cast<unsigned int>(w->p1));
    case KVRL_PARAM_UTF8_TEXT:
        return KVRL_PARAM_set_utf8_string(w->params, static_cast<const char *>(w->p2));
    case KVRL_PARAM_OCTETS:
        return KVRL_PARAM_set_octet_string(w->params, w->p2, len);
    case KVRL_PARAM_OCTETS_PTR:
        return w->p2 != nullptr && KVRL_PARAM_set_octet_ptr(w->params, *static_cast<void **>(w->p2), len);
    default:
        KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_UNSUPPORTED, "[action:%d, state:%d] unsupported KVRL_PARAM data type %d",
                        w->dir, state, static_cast<int>(type));
        return 0;
    }
}

int default_fixup_args(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    switch (state) {
    case kPreCtrlToParam:
        return build_param_from_ctrl(row, w);
    case kPostCtrlToParam:
        if (w->dir == kGet && is_string_type(row->param_type)) {
            w->p1 = static_cast<int>(w->params->return_size);
        }
        return 1;
    case kPreCtrlStr:
        return build_param_from_text(row, w);
    case kPostCtrlStr:
        return 1;
    case kPreParamToCtrl:
        if (w->dir == kSet) {
            return read_param_into_ctrl(row, w);
        }
        if (w->dir == kGet && row->param_type == KVRL_PARAM_OCTETS_PTR) {
            w->p2 = &w->bufp;  // the control stores its pointer here
        }
        return 1;
    case kGetFromKey:
    case kPostParamToCtrl:
        return w->dir == kGet ? write_value_to_param(state, row, w) : 1;
    default:
        if (state > kPostParamToCtrl) {
            KVRL_RAISE_DATA(ERR_LIB_EVP, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, "[action:%d, state:%d]", w->dir, state);
            return 0;
        }
        return 1;
    }
}

// ---- Fix-ups -------------------------------------------------------------------

// True in the steps where the value travels from a number or an object
// towards a parameter, and in those where it arrives as text.
bool set_before(int state, const ctrl_translation_ctx *w) {
    return (state == kPreCtrlToParam && w->dir == kSet) || (state == kPostParamToCtrl && w->dir == kGet);
}
bool set_after(int state, const ctrl_translation_ctx *w) {
    return (state == kPreParamToCtrl && w->dir == kSet) || (state == kPostCtrlToParam && w->dir == kGet);
}

// An algorithm object (digest, cipher) carried as its name.
template <class T, const char *(*NameOf)(const T *), const T *(*ByName)(KVRL_LIB_CTX *, const char *)>
int fix_algorithm_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && w->dir == kGet) {
        w->orig_p2 = w->p2;  // the control answers through it
        w->p2 = w->name_buf;
        w->p1 = sizeof w->name_buf;
    } else if (state == kPreCtrlToParam && w->dir == kSet) {
        const char *name = w->p2 != nullptr ? NameOf(static_cast<const T *>(w->p2)) : OBJ_nid2sn(w->p1);
        if (name == nullptr) {
            return 0;
        }
        w->p2 = const_cast<char *>(name);
        w->p1 = static_cast<int>(std::strlen(name));
    } else if (state == kPostParamToCtrl && w->dir == kGet) {
        // The control stored its object in the pointer slot (state 7
        // points p2 there: with a null p2 the control would write through
        // it).
        const T *obj = w->p2 != nullptr ? *static_cast<const T *const *>(w->p2) : nullptr;
        const char *name = obj != nullptr ? NameOf(obj) : "";
        w->p2 = const_cast<char *>(name != nullptr ? name : "");
        w->p1 = static_cast<int>(std::strlen(static_cast<const char *>(w->p2)));
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p2 = &w->bufp;
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    KVRL_LIB_CTX *libctx = w->pctx != nullptr ? w->pctx->libctx : nullptr;
    if (state == kPostCtrlToParam && w->dir == kGet) {
        // A name this library cannot find is not reported as success: the
        // caller would be left holding a null object.
        const T *obj = ByName(libctx, w->name_buf);
        if (w->orig_p2 != nullptr) {
            *static_cast<const T **>(w->orig_p2) = obj;
        }
        w->p1 = obj != nullptr ? 1 : 0;
    } else if (state == kPreParamToCtrl && w->dir == kSet) {
        // An unknown name must not reach the control as a null object,
        // which some controls take as "back to the default".
        const T *obj = ByName(libctx, static_cast<const char *>(w->p2));
        if (obj == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
            return 0;
        }
        w->p2 = const_cast<T *>(obj);
        w->p1 = 0;
    }
    return 1;
}

const char *md_name(const EVP_MD *md) { return EVP_MD_get0_name(md); }
const char *cipher_name(const EVP_CIPHER *c) { return EVP_CIPHER_get0_name(c); }

int fix_digest_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return fix_algorithm_name<EVP_MD, md_name, evp_get_digestbyname_ex>(state, row, w);
}
int fix_cipher_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return fix_algorithm_name<EVP_CIPHER, cipher_name, evp_get_cipherbyname_ex>(state, row, w);
}

// The length of the distinguishing identifier (control 17, p2 a size_t):
// read as an octet pointer whose returned size is the length.
int fix_distid_length(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state == kPreCtrlToParam) {
        if (const int r = default_check(state, row, w); r <= 0) {
            return r;
        }
        w->orig_p2 = w->p2;
        w->p2 = &w->bufp;
        w->p1 = 0;
        return default_fixup_args(state, row, w);
    }
    if (state == kPostCtrlToParam && w->dir == kGet) {
        (void)default_fixup_args(state, row, w);
        if (w->orig_p2 == nullptr) {
            return 0;
        }
        *static_cast<size_t *>(w->orig_p2) = w->params->return_size;
        w->p1 = 1;
        return 1;
    }
    return 0;
}

// A KDF type: a number in the control, a name in the parameter; p1 -2
// asks for the current type.
int fix_kdf_type_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w, std::span<const Entry> map) {
    if (state == kPreCtrlToParam) {
        if (w->dir != kNone) {
            return 0;
        }
        if (w->p1 == -2) {
            w->p2 = w->name_buf;
            w->p1 = sizeof w->name_buf;
            w->dir = kGet;
        } else {
            w->dir = kSet;
        }
    }
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (set_before(state, w)) {
        const Entry *e = entry_for_num(map, w->p1);
        if (e == nullptr) {
            return -2;
        }
        w->p2 = const_cast<char *>(e->name);
        w->p1 = static_cast<int>(std::strlen(e->name));
    }
    int ret = default_fixup_args(state, row, w);
    if (ret <= 0) {
        return ret;
    }
    if (set_after(state, w)) {
        const auto *name = static_cast<const char *>(w->p2);
        ret = -1;
        w->p1 = -1;
        for (const Entry &e : map) {
            if (name != nullptr && KOVREL_str_compare_nocase(name, e.name) == 0) {
                w->p1 = e.num;
                ret = 1;
                break;
            }
        }
        w->p2 = nullptr;
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p1 = -2;  // the control then reports the type
    }
    return ret;
}

int fix_dh_kdf_type_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return fix_kdf_type_name(state, row, w, kDhKdfTypes);
}
int fix_ecdh_kdf_type_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return fix_kdf_type_name(state, row, w, kEcdhKdfTypes);
}

// The CMS key-encryption algorithm: an object in the control, its text in
// the parameter.
int fix_object_identifier(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && w->dir == kGet) {
        w->orig_p2 = w->p2;
        w->p2 = w->name_buf;
        w->p1 = sizeof w->name_buf;
    } else if (set_before(state, w)) {
        const auto *obj = static_cast<const ASN1_OBJECT *>(w->p2);
        if (state == kPostParamToCtrl && w->p2 != nullptr) {
            // The control handed over an object of its own.
            w->object = *static_cast<ASN1_OBJECT *const *>(w->p2);
            obj = w->object;
        }
        if (obj == nullptr || OBJ_obj2txt(w->name_buf, sizeof w->name_buf, obj, 0) <= 0) {
            return 0;
        }
        w->p2 = w->name_buf;
        // The parameter takes the length from the text.  After a read p1 is
        // also the walk's result, so there it is the length: 0 would report
        // the text handed back as a failure.
        w->p1 = state == kPreCtrlToParam ? 0 : static_cast<int>(std::strlen(w->name_buf));
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p2 = &w->bufp;
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    if (set_after(state, w)) {
        ASN1_OBJECT *obj = OBJ_txt2obj(static_cast<const char *>(w->p2), 0);
        if (obj == nullptr) {
            return 0;
        }
        if (state == kPostCtrlToParam) {
            // The caller owns the object read.
            if (w->orig_p2 == nullptr) {
                ASN1_OBJECT_free(obj);
                return 0;
            }
            *static_cast<ASN1_OBJECT **>(w->orig_p2) = obj;
            w->p1 = 1;
        } else {
            w->object = obj;
            w->p2 = obj;
        }
    }
    return 1;
}

// ---- DH ------------------------------------------------------------------------

// The prologue of the fix-ups that only set: the check, then 0 for any
// other direction.
int set_only(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    const int r = default_check(state, row, w);
    return r <= 0 ? r : w->dir == kSet ? 1 : 0;
}

// A name becomes the value; no name is "invalid value".  p1 = 0 lets the
// parameter take its length from the text.
int put_name(ctrl_translation_ctx *w, const char *name) {
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
        return 0;
    }
    w->p2 = const_cast<char *>(name);
    w->p1 = 0;
    return 1;
}

// A string control's value as a whole decimal number; a bad one is
// "invalid value".
bool decimal_value(const ctrl_translation_ctx *w, int &out) {
    if (!decimal(static_cast<const char *>(w->p2), out)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
        return false;
    }
    return true;
}

// The group name of a named-group identifier.
const char *ffc_group_name(int uid) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_uid(uid);
    return g != nullptr ? kvrl_ffc_named_group_name(g) : nullptr;
}

// The generation type: the string control's decimal text to its name (a
// numbered control's p1 the same way).
int fix_dh_paramgen_type(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = set_only(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlStr || state == kPreCtrlToParam) {
        int id = w->p1;
        if (state == kPreCtrlStr && !decimal_value(w, id)) {
            return 0;
        }
        if (!put_name(w, kvrl_dh_gen_type_name_for_id(id))) {
            return 0;
        }
        w->p1 = static_cast<int>(std::strlen(static_cast<const char *>(w->p2)));
    }
    return default_fixup_args(state, row, w);
}

// A named group by identifier; the string control names the group itself.
int fix_dh_nid(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = set_only(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && !put_name(w, ffc_group_name(w->p1))) {
        return 0;
    }
    return default_fixup_args(state, row, w);
}

// An RFC 5114 group (1, 2 or 3), by number or decimal text; no text reads
// as 0, which no group carries.
int fix_dh_nid5114(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = set_only(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam || state == kPreCtrlStr) {
        int id = w->p1;
        if (state == kPreCtrlStr) {
            id = 0;
            if (w->p2 != nullptr && !decimal_value(w, id)) {
                return 0;
            }
        }
        if (!put_name(w, ffc_group_name(id))) {
            return 0;
        }
    }
    return default_fixup_args(state, row, w);
}

// ---- EC ------------------------------------------------------------------------

int fix_ec_param_enc(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = set_only(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam) {
        if (w->p1 != 0 && w->p1 != 1) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        (void)put_name(w, w->p1 == 0 ? "explicit" : "named_curve");
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreParamToCtrl) {
        const auto *text = static_cast<const char *>(w->p2);
        w->p2 = nullptr;
        if (text != nullptr && std::strcmp(text, "explicit") == 0) {
            w->p1 = 0;
        } else if (text != nullptr && std::strcmp(text, "named_curve") == 0) {
            w->p1 = 1;
        } else {
            w->p1 = -2;
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
    }
    return 1;
}

int fix_ec_paramgen_curve_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = set_only(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam) {
        // An identifier without a name is refused here rather than sent
        // to the provider as a null group name.
        if (!put_name(w, OBJ_nid2sn(w->p1))) {
            return 0;
        }
    } else if (state == kPreParamToCtrl) {
        w->p2 = w->name_buf;
        w->sz = sizeof w->name_buf;
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreParamToCtrl) {
        w->p1 = OBJ_sn2nid(w->name_buf);
        w->p2 = nullptr;
    }
    return 1;
}

int fix_ecdh_cofactor_mode(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state == kPreCtrlToParam) {
        if (w->dir != kNone) {
            return 0;
        }
        w->dir = w->p1 == -2 ? kGet : kSet;
    } else if (state == kPreCtrlStr) {
        w->dir = kSet;
    } else if (state == kPreParamToCtrl) {
        if (w->dir == kNone) {
            return 0;
        }
    } else if (state == kPostParamToCtrl && w->dir == kNone) {
        w->dir = kGet;
    }
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && w->dir == kSet && (w->p1 < -1 || w->p1 > 1)) {
        return -2;
    }
    int ret = default_fixup_args(state, row, w);
    if (ret <= 0) {
        return ret;
    }
    if (state == kPostCtrlToParam && w->dir == kGet && (w->p1 < 0 || w->p1 > 1)) {
        w->p1 = -1;
        ret = -1;
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p1 = -2;
    }
    return ret;
}

// X25519 and X448 generation: the group must be the key type itself.
int fix_group_ecx(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    (void)row;
    if (state == kPreParamToCtrl) {
        if (w->pctx == nullptr || !evp_pkey_ctx_is_gen(w->pctx)) {
            return 0;
        }
        w->dir = kNone;  // no control runs
        return 1;
    }
    if (state == kPostParamToCtrl) {
        const char *value = nullptr;
        if (w->params->data_type == KVRL_PARAM_UTF8_TEXT || w->params->data_type == KVRL_PARAM_UTF8_TEXT_PTR) {
            (void)KVRL_PARAM_get_utf8_string_ptr(w->params, &value);
        }
        if (value != nullptr && w->pctx->keytype != nullptr &&
            KOVREL_str_compare_nocase(value, w->pctx->keytype) == 0) {
            w->p1 = 1;
            return 1;
        }
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_INVALID_ARGUMENT);
        w->p1 = 0;
        return 0;
    }
    return 0;
}

// ---- RSA -----------------------------------------------------------------------

int fix_rsa_padding_mode(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && w->dir == kGet) {
        w->orig_p2 = w->p2;  // an int the mode goes to
        w->p2 = w->name_buf;
        w->p1 = sizeof w->name_buf;
    } else if (state == kPreCtrlToParam && w->dir == kSet) {
        // The number itself is sent: mode 7 has no name.
        *w->params = KVRL_PARAM_make_int(row->param_key, &w->p1);
        return 1;
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p2 = &w->answer;  // the control answers the mode through it
    } else if (state == kPostParamToCtrl && w->dir == kGet) {
        w->p1 = w->answer;
        if (w->params->data_type == KVRL_PARAM_SIGNED_INTEGER || w->params->data_type == KVRL_PARAM_UNSIGNED_INTEGER) {
            return KVRL_PARAM_set_int(w->params, w->p1);
        }
        const Entry *e = entry_for_num(kRsaPaddings, w->p1);
        if (e == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, "[action:%d, state:%d] padding number %d", w->dir,
                            state, w->p1);
            return -2;
        }
        if (e->name == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
            return -2;
        }
        w->p2 = const_cast<char *>(e->name);
        w->p1 = static_cast<int>(std::strlen(e->name));
    }
    int ret = default_fixup_args(state, row, w);
    if (ret <= 0) {
        return ret;
    }
    if (set_after(state, w)) {
        const auto *name = static_cast<const char *>(w->p2);
        const Entry *found = nullptr;
        for (const Entry &e : kRsaPaddings) {
            if (e.name != nullptr && name != nullptr && std::strcmp(name, e.name) == 0) {
                found = &e;
                break;
            }
        }
        if (found == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE, "[action:%d, state:%d] padding name %s", w->dir,
                            state, name != nullptr ? name : "");
            w->p1 = -2;
            ret = -2;
        } else if (state == kPostCtrlToParam) {
            if (w->orig_p2 != nullptr) {
                *static_cast<int *>(w->orig_p2) = found->num;
            }
        } else {
            w->p1 = found->num;
        }
        w->p2 = nullptr;
    }
    return ret;
}

int fix_rsa_pss_saltlen(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (state == kPreCtrlToParam && w->dir == kGet) {
        w->orig_p2 = w->p2;
        w->p2 = w->name_buf;
        w->p1 = sizeof w->name_buf;
    } else if (state == kPreParamToCtrl && w->dir == kGet) {
        w->p2 = &w->answer;  // the control answers the length through it
    } else if (set_before(state, w)) {
        if (state == kPostParamToCtrl) {
            w->p1 = w->answer;
        }
        if (const Entry *e = entry_for_num(kPssSaltLengths, w->p1); e != nullptr) {
            KOVREL_str_copy_bounded(w->name_buf, e->name, sizeof w->name_buf - 1);
        } else {
            std::snprintf(w->name_buf, sizeof w->name_buf, "%d", w->p1);
        }
        w->p2 = w->name_buf;
        w->p1 = static_cast<int>(std::strlen(w->name_buf));
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    if (set_after(state, w)) {
        const auto *text = static_cast<const char *>(w->p2);
        int len = 0;
        const Entry *named = nullptr;
        for (const Entry &e : kPssSaltLengths) {
            if (text != nullptr && std::strcmp(text, e.name) == 0) {
                named = &e;
                break;
            }
        }
        if (named != nullptr) {
            len = named->num;
        } else if (!decimal(text, len)) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
            return 0;
        }
        if (state == kPostCtrlToParam) {
            if (w->orig_p2 != nullptr) {
                *static_cast<int *>(w->orig_p2) = len;
            }
        } else {
            w->p1 = len;
        }
        w->p2 = nullptr;
    }
    return 1;
}

int fix_hkdf_mode_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (const int r = default_check(state, row, w); r <= 0) {
        return r;
    }
    if (set_before(state, w)) {
        const Entry *e = entry_for_num(kHkdfModes, w->p1);
        if (e == nullptr) {
            return 0;
        }
        w->p2 = const_cast<char *>(e->name);
        w->p1 = static_cast<int>(std::strlen(e->name));
    }
    if (const int r = default_fixup_args(state, row, w); r <= 0) {
        return r;
    }
    if (set_after(state, w)) {
        const auto *text = static_cast<const char *>(w->p2);
        const Entry *found = nullptr;
        for (const Entry &e : kHkdfModes) {
            if (text != nullptr && std::strcmp(text, e.name) == 0) {
                found = &e;
            }
        }
        if (found == nullptr) {
            return 0;
        }
        if (state == kPreParamToCtrl) {
            w->p1 = found->num;
        }
        w->p2 = nullptr;
    }
    return 1;
}

// ---- Key getters ---------------------------------------------------------------

const EVP_PKEY *key_of(ctrl_translation_ctx *w) {
    const auto *pkey = static_cast<const EVP_PKEY *>(w->p2);
    w->p2 = nullptr;
    return pkey;
}

// The legacy key the object holds (origin or cached copy), borrowed.
void *legacy_of(const EVP_PKEY *pkey) { return pkey->legacy_key != nullptr ? pkey->legacy_key : pkey->legacy_cache; }

int unsupported_key_type() {
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE);
    return 0;
}

// The value is in place: the default step writes it.
int answer_bn(const ctrl_translation_row *row, ctrl_translation_ctx *w, const BIGNUM *bn) {
    if (bn == nullptr || w->params->data_type != KVRL_PARAM_UNSIGNED_INTEGER) {
        return 0;
    }
    w->p2 = const_cast<BIGNUM *>(bn);
    return default_fixup_args(kGetFromKey, row, w);
}

const EC_KEY *ec_of(const EVP_PKEY *pkey) {
    return EVP_PKEY_get_base_type_id(pkey) == EVP_PKEY_EC ? static_cast<const EC_KEY *>(legacy_of(pkey)) : nullptr;
}

// A buffer made for the answer: the working record frees it after the
// default step has written it.
int answer_buffer(const ctrl_translation_row *row, ctrl_translation_ctx *w, unsigned char *buf, size_t len) {
    if (len == 0 || len > UINT32_MAX) {
        KVRL_FREE(buf);
        return 0;
    }
    w->keep(buf, len);
    w->p2 = buf;
    w->sz = static_cast<uint32_t>(len);
    return default_fixup_args(kGetFromKey, row, w);
}

int get_payload_group_name(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EVP_PKEY *pkey = key_of(w);
    const char *name = nullptr;
    switch (EVP_PKEY_get_base_type_id(pkey)) {
    case EVP_PKEY_DH: {
        const auto *dh = static_cast<const DH *>(legacy_of(pkey));
        if (dh == nullptr) {
            return 0;
        }
        name = ffc_group_name(DH_get_named_group_nid(dh));
        break;
    }
    case EVP_PKEY_EC: {
        const EC_KEY *ec = ec_of(pkey);
        if (ec == nullptr) {
            return 0;
        }
        // A key without a group has no curve to name, like an explicit one.
        const EC_GROUP *group = EC_KEY_get0_curve_group(ec);
        const int nid = group != nullptr ? EC_GROUP_get_curve_nid(group) : NID_UNDEF;
        name = nid != NID_UNDEF ? kvrl_ec_curve_nid_to_name(nid) : nullptr;
        break;
    }
    default:
        return unsupported_key_type();
    }
    if (name == nullptr) {
        return 1;  // no named group: nothing to say
    }
    w->p2 = const_cast<char *>(name);
    w->p1 = static_cast<int>(std::strlen(name));
    return default_fixup_args(state, row, w);
}

int get_payload_private_key(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EVP_PKEY *pkey = key_of(w);
    if (w->params->data_type != KVRL_PARAM_UNSIGNED_INTEGER) {
        return 0;
    }
    switch (EVP_PKEY_get_base_type_id(pkey)) {
    case EVP_PKEY_DH: {
        const auto *dh = static_cast<const DH *>(legacy_of(pkey));
        const BIGNUM *priv = nullptr;
        if (dh != nullptr) {
            DH_get0_key_pair(dh, nullptr, &priv);
        }
        return answer_bn(row, w, priv);
    }
    case EVP_PKEY_EC: {
        const EC_KEY *ec = ec_of(pkey);
        return answer_bn(row, w, ec != nullptr ? EC_KEY_get0_private_bn(ec) : nullptr);
    }
    default:
        return unsupported_key_type();
    }
}

int get_payload_public_key(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EVP_PKEY *pkey = key_of(w);
    switch (EVP_PKEY_get_base_type_id(pkey)) {
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX: {
        const auto *dh = static_cast<const DH *>(legacy_of(pkey));
        const BIGNUM *pub = nullptr;
        if (dh != nullptr) {
            DH_get0_key_pair(dh, &pub, nullptr);
        }
        if (w->params->data_type == KVRL_PARAM_UNSIGNED_INTEGER) {
            return answer_bn(row, w, pub);
        }
        if (w->params->data_type != KVRL_PARAM_OCTETS || dh == nullptr || pub == nullptr) {
            return 0;
        }
        // Big-endian, padded to the length of p.
        unsigned char *buf = nullptr;
        const size_t len = kvrl_dh_key2buf(dh, &buf, 0, 1);
        return answer_buffer(row, w, buf, len);
    }
    case EVP_PKEY_DSA: {
        const auto *dsa = static_cast<const DSA *>(legacy_of(pkey));
        const BIGNUM *pub = nullptr;
        if (dsa != nullptr) {
            DSA_get0_key_pair(dsa, &pub, nullptr);
        }
        return answer_bn(row, w, pub);
    }
    case EVP_PKEY_EC: {
        const EC_KEY *ec = ec_of(pkey);
        if (w->params->data_type != KVRL_PARAM_OCTETS || ec == nullptr) {
            return 0;
        }
        kvrl::own::BnCtx bnctx(BN_CTX_new_ex(kvrl_ec_key_libctx(ec)));
        if (bnctx == nullptr) {
            return 0;
        }
        // The compressed form.
        unsigned char *buf = nullptr;
        const size_t len = EC_KEY_public_to_buffer(ec, EC_POINT_FORM_COMPRESSED, &buf, bnctx.get());
        return answer_buffer(row, w, buf, len);
    }
    default:
        return unsupported_key_type();
    }
}

int get_payload_public_key_ec(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EC_KEY *ec = ec_of(key_of(w));
    if (ec == nullptr) {
        return unsupported_key_type();
    }
    if (w->params->data_type != KVRL_PARAM_UNSIGNED_INTEGER) {
        return 0;
    }
    const EC_GROUP *group = EC_KEY_get0_curve_group(ec);
    const EC_POINT *point = EC_KEY_get0_public_point(ec);
    if (group == nullptr || point == nullptr) {
        return 0;
    }
    kvrl::own::BnCtx bnctx(BN_CTX_new_ex(kvrl_ec_key_libctx(ec)));
    if (bnctx == nullptr) {
        return 0;
    }
    BN_CTX_start(bnctx.get());
    BIGNUM *x = BN_CTX_get(bnctx.get());
    BIGNUM *y = BN_CTX_get(bnctx.get());
    int ret = 0;
    if (y != nullptr && EC_POINT_get_affine_coordinates(group, point, x, y, bnctx.get())) {
        const char *key = w->params->key;
        if (std::strncmp(key, "qx", 2) == 0) {
            ret = answer_bn(row, w, x);
        } else if (std::strncmp(key, "qy", 2) == 0) {
            ret = answer_bn(row, w, y);
        }
    }
    BN_CTX_end(bnctx.get());
    return ret;
}

// p, g or q of a DH or DSA key.
enum class Ffc { p, g, q };

template <Ffc Which>
int get_dh_dsa_payload(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EVP_PKEY *pkey = key_of(w);
    const FFC_PARAMS *params = nullptr;
    switch (EVP_PKEY_get_base_type_id(pkey)) {
    case EVP_PKEY_DH:
        if (const auto *dh = static_cast<const DH *>(legacy_of(pkey)); dh != nullptr) {
            params = &dh->params;
        }
        break;
    case EVP_PKEY_DSA:
        if (const auto *dsa = static_cast<const DSA *>(legacy_of(pkey)); dsa != nullptr) {
            params = &dsa->params;
        }
        break;
    default:
        if constexpr (Which == Ffc::p) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_KEY_TYPE);
        }
        return 0;
    }
    if (params == nullptr) {
        return 0;
    }
    const BIGNUM *bn = Which == Ffc::p ? params->p : Which == Ffc::g ? params->g : params->q;
    return answer_bn(row, w, bn);
}

int get_dh_dsa_payload_p(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_dh_dsa_payload<Ffc::p>(state, row, w);
}
int get_dh_dsa_payload_generator(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_dh_dsa_payload<Ffc::g>(state, row, w);
}
int get_dh_dsa_payload_subprime(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_dh_dsa_payload<Ffc::q>(state, row, w);
}

const RSA *rsa_of(const EVP_PKEY *pkey) {
    const int base = EVP_PKEY_get_base_type_id(pkey);
    if (base != EVP_PKEY_RSA && base != EVP_PKEY_RSA_PSS) {
        return nullptr;
    }
    return static_cast<const RSA *>(legacy_of(pkey));
}

enum class RsaPart { n, e, d };

template <RsaPart Which>
int get_rsa_payload(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const RSA *rsa = rsa_of(key_of(w));
    if (rsa == nullptr) {
        return 0;
    }
    const BIGNUM *bn = Which == RsaPart::n   ? RSA_get0_modulus(rsa)
                       : Which == RsaPart::e ? RSA_get0_public_exponent(rsa)
                                             : RSA_get0_private_exponent(rsa);
    return answer_bn(row, w, bn);
}

int get_rsa_payload_modulus(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_rsa_payload<RsaPart::n>(state, row, w);
}
int get_rsa_payload_public_exponent(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_rsa_payload<RsaPart::e>(state, row, w);
}
int get_rsa_payload_private_exponent(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    return get_rsa_payload<RsaPart::d>(state, row, w);
}

enum class RsaList { factor, exponent, coefficient };

// The k-th prime, CRT exponent or coefficient of an RSA key, in the order
// of the key's parameters (two-prime values first, then the extra primes).
const BIGNUM *rsa_list_item(const RSA *rsa, RsaList list, int k) {
    const BIGNUM *primes[KVRL_RSA_MAX_PRIME_NUM] = {};
    const BIGNUM *exps[KVRL_RSA_MAX_PRIME_NUM] = {};
    const BIGNUM *coeffs[KVRL_RSA_MAX_PRIME_NUM] = {};
    const int count = RSA_get_extra_prime_count(rsa);
    switch (list) {
    case RsaList::factor:
        if (k < 2) {
            return k == 0 ? RSA_get0_prime_p(rsa) : RSA_get0_prime_q(rsa);
        }
        if (k - 2 >= count || k - 2 >= KVRL_RSA_MAX_PRIME_NUM || RSA_get0_extra_primes(rsa, primes) != count) {
            return nullptr;
        }
        return primes[k - 2];
    case RsaList::exponent:
        if (k < 2) {
            return k == 0 ? RSA_get0_exponent_dp(rsa) : RSA_get0_exponent_dq(rsa);
        }
        if (k - 2 >= count || k - 2 >= KVRL_RSA_MAX_PRIME_NUM ||
            RSA_get0_extra_prime_crt_values(rsa, exps, coeffs) != count) {
            return nullptr;
        }
        return exps[k - 2];
    case RsaList::coefficient:
    default:
        if (k < 1) {
            return RSA_get0_coefficient_qinv(rsa);
        }
        if (k - 1 >= count || k - 1 >= KVRL_RSA_MAX_PRIME_NUM ||
            RSA_get0_extra_prime_crt_values(rsa, exps, coeffs) != count) {
            return nullptr;
        }
        return coeffs[k - 1];
    }
}

// The caller has checked that the key is RSA or RSA-PSS.
int get_rsa_payload_item(const ctrl_translation_row *row, ctrl_translation_ctx *w, RsaList list, size_t k) {
    return answer_bn(row, w, rsa_list_item(static_cast<const RSA *>(legacy_of(key_of(w))), list, static_cast<int>(k)));
}

int get_rsa_payload_factor_at(int, const ctrl_translation_row *row, ctrl_translation_ctx *w, size_t k) {
    return get_rsa_payload_item(row, w, RsaList::factor, k);
}
int get_rsa_payload_exponent_at(int, const ctrl_translation_row *row, ctrl_translation_ctx *w, size_t k) {
    return get_rsa_payload_item(row, w, RsaList::exponent, k);
}
int get_rsa_payload_coefficient_at(int, const ctrl_translation_row *row, ctrl_translation_ctx *w, size_t k) {
    return get_rsa_payload_item(row, w, RsaList::coefficient, k);
}

// A key table row's getter of the k-th item of a list.
template <RsaList List, size_t K>
int get_rsa_payload_at(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    if (rsa_of(static_cast<const EVP_PKEY *>(w->p2)) == nullptr) {
        w->p2 = nullptr;
        return 0;
    }
    switch (List) {
    case RsaList::factor:
        return get_rsa_payload_factor_at(state, row, w, K);
    case RsaList::exponent:
        return get_rsa_payload_exponent_at(state, row, w, K);
    case RsaList::coefficient:
    default:
        return get_rsa_payload_coefficient_at(state, row, w, K);
    }
}

int get_ec_decoded_from_explicit_params(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EC_KEY *ec = ec_of(key_of(w));
    if (ec == nullptr) {
        return unsupported_key_type();
    }
    const int explicit_group = EC_KEY_group_came_from_explicit(ec);
    if (explicit_group < 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY);
        return 0;
    }
    if (w->params->data_type != KVRL_PARAM_SIGNED_INTEGER) {
        return 0;
    }
    w->p1 = explicit_group;
    return default_fixup_args(state, row, w);
}

int get_ec_field_degree(int state, const ctrl_translation_row *row, ctrl_translation_ctx *w) {
    if (state != kGetFromKey) {
        return 0;
    }
    const EVP_PKEY *pkey = key_of(w);
    if (EVP_PKEY_get_base_type_id(pkey) != EVP_PKEY_EC) {
        return unsupported_key_type();
    }
    const EC_KEY *ec = ec_of(pkey);
    const EC_GROUP *group = ec != nullptr ? EC_KEY_get0_curve_group(ec) : nullptr;
    if (group == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY);
        return 0;
    }
    if (w->params->data_type != KVRL_PARAM_SIGNED_INTEGER) {
        return 0;
    }
    w->p1 = EC_GROUP_get_degree(group);
    return default_fixup_args(state, row, w);
}

// ---- The tables ----------------------------------------------------------------

constexpr unsigned kInt = KVRL_PARAM_SIGNED_INTEGER;
constexpr unsigned kUint = KVRL_PARAM_UNSIGNED_INTEGER;
constexpr unsigned kUtf8 = KVRL_PARAM_UTF8_TEXT;
constexpr unsigned kOctets = KVRL_PARAM_OCTETS;
constexpr unsigned kOctetPtr = KVRL_PARAM_OCTETS_PTR;
constexpr int kAlg = EVP_PKEY_ALG_CTRL;

// The EC rows, for a key type (EC and SM2 share them).
constexpr std::array<ctrl_translation_row, 10> ec_rows(int type) {
    return {{
        {kSet, type, 0, kOpGen, kAlg + 2, "ec_param_enc", nullptr, "encoding", kUtf8, fix_ec_param_enc},
        {kSet, type, 0, kOpGen, kAlg + 1, "ec_paramgen_curve", nullptr, "group", kUtf8, fix_ec_paramgen_curve_name},
        {kNone, type, 0, kOpDerive, kAlg + 3, "ecdh_cofactor_mode", nullptr, "ecdh-cofactor-mode", kInt,
         fix_ecdh_cofactor_mode},
        {kNone, type, 0, kOpDerive, kAlg + 4, nullptr, nullptr, "kdf-type", kUtf8, fix_ecdh_kdf_type_name},
        {kSet, type, 0, kOpDerive, kAlg + 5, "ecdh_kdf_md", nullptr, "kdf-digest", kUtf8, fix_digest_name},
        {kGet, type, 0, kOpDerive, kAlg + 6, nullptr, nullptr, "kdf-digest", kUtf8, fix_digest_name},
        {kSet, type, 0, kOpDerive, kAlg + 7, nullptr, nullptr, "kdf-outlen", kUint, nullptr},
        {kGet, type, 0, kOpDerive, kAlg + 8, nullptr, nullptr, "kdf-outlen", kUint, nullptr},
        {kSet, type, 0, kOpDerive, kAlg + 9, nullptr, nullptr, "kdf-ukm", kOctets, nullptr},
        {kGet, type, 0, kOpDerive, kAlg + 10, nullptr, nullptr, "kdf-ukm", kOctetPtr, nullptr},
    }};
}

constexpr int kDH = EVP_PKEY_DH;
constexpr int kDHX = EVP_PKEY_DHX;
constexpr int kDSA = EVP_PKEY_DSA;
constexpr int kRSA = EVP_PKEY_RSA;
constexpr int kPSS = EVP_PKEY_RSA_PSS;

constexpr std::array<ctrl_translation_row, 26> kHeadRows = {{
    {kSet, kAnyType, kAnyType, kOpSig, EVP_PKEY_CTRL_SET1_ID, "distid", "hexdistid", "distid", kOctets, nullptr},
    {kGet, kAnyType, kAnyType, kAnyOp, EVP_PKEY_CTRL_GET1_ID, "distid", "hexdistid", "distid", kOctetPtr, nullptr},
    {kGet, kAnyType, kAnyType, kAnyOp, EVP_PKEY_CTRL_GET1_ID_LEN, nullptr, nullptr, "distid", kOctetPtr,
     fix_distid_length},
    // The X9.42 KDF of DHX key exchange.
    {kNone, kDHX, 0, kOpDerive, kAlg + 6, nullptr, nullptr, "kdf-type", kUtf8, fix_dh_kdf_type_name},
    {kSet, kDHX, 0, kOpDerive, kAlg + 7, nullptr, nullptr, "kdf-digest", kUtf8, fix_digest_name},
    {kGet, kDHX, 0, kOpDerive, kAlg + 8, nullptr, nullptr, "kdf-digest", kUtf8, fix_digest_name},
    {kSet, kDHX, 0, kOpDerive, kAlg + 9, nullptr, nullptr, "kdf-outlen", kUint, nullptr},
    {kGet, kDHX, 0, kOpDerive, kAlg + 10, nullptr, nullptr, "kdf-outlen", kUint, nullptr},
    {kSet, kDHX, 0, kOpDerive, kAlg + 11, nullptr, nullptr, "kdf-ukm", kOctets, nullptr},
    {kGet, kDHX, 0, kOpDerive, kAlg + 12, nullptr, nullptr, "kdf-ukm", kOctetPtr, nullptr},
    {kSet, kDHX, 0, kOpDerive, kAlg + 13, nullptr, nullptr, "cekalg", kUtf8, fix_object_identifier},
    {kGet, kDHX, 0, kOpDerive, kAlg + 14, nullptr, nullptr, "cekalg", kUtf8, fix_object_identifier},
    // DH and DHX parameter generation.
    {kSet, kDHX, 0, kOpParamgen, kAlg + 5, "dh_paramgen_type", nullptr, "type", kUtf8, fix_dh_paramgen_type},
    {kSet, kDHX, 0, kOpParamgen, kAlg + 1, "dh_paramgen_prime_len", nullptr, "pbits", kUint, nullptr},
    {kSet, kDHX, 0, kOpGen, kAlg + 15, "dh_param", nullptr, "group", kUtf8, fix_dh_nid},
    {kSet, kDHX, 0, kOpGen, kAlg + 3, "dh_rfc5114", nullptr, "group", kUtf8, fix_dh_nid5114},
    {kSet, kDH, 0, kOpParamgen, kAlg + 5, "dh_paramgen_type", nullptr, "type", kUtf8, fix_dh_paramgen_type},
    {kSet, kDH, 0, kOpParamgen, kAlg + 1, "dh_paramgen_prime_len", nullptr, "pbits", kUint, nullptr},
    {kSet, kDH, 0, kOpGen, kAlg + 15, "dh_param", nullptr, "group", kUtf8, fix_dh_nid},
    {kSet, kDH, 0, kOpGen, kAlg + 3, "dh_rfc5114", nullptr, "group", kUtf8, fix_dh_nid5114},
    {kSet, kDH, 0, kOpParamgen, kAlg + 2, "dh_paramgen_generator", nullptr, "safeprime-generator", kInt, nullptr},
    {kSet, kDHX, 0, kOpParamgen, kAlg + 4, "dh_paramgen_subprime_len", nullptr, "qbits", kUint, nullptr},
    {kSet, kDH, 0, kOpDerive, kAlg + 16, "dh_pad", nullptr, "pad", kUint, nullptr},
    // DSA parameter generation.
    {kSet, kDSA, 0, kOpParamgen, kAlg + 1, "dsa_paramgen_bits", nullptr, "pbits", kUint, nullptr},
    {kSet, kDSA, 0, kOpParamgen, kAlg + 2, "dsa_paramgen_q_bits", nullptr, "qbits", kUint, nullptr},
    {kSet, kDSA, 0, kOpParamgen, kAlg + 3, "dsa_paramgen_md", nullptr, "digest", kUtf8, fix_digest_name},
}};

constexpr std::array<ctrl_translation_row, 40> kTailRows = {{
    // RSA and RSA-PSS.
    {kSet, kRSA, kPSS, kOpSig | kOpCrypt, kAlg + 1, "rsa_padding_mode", nullptr, "pad-mode", kUtf8,
     fix_rsa_padding_mode},
    {kGet, kRSA, kPSS, kOpSig | kOpCrypt, kAlg + 6, nullptr, nullptr, "pad-mode", kUtf8, fix_rsa_padding_mode},
    {kSet, kRSA, kPSS, kOpSig | kOpCrypt, kAlg + 5, "rsa_mgf1_md", nullptr, "mgf1-digest", kUtf8, fix_digest_name},
    {kGet, kRSA, kPSS, kOpSig | kOpCrypt, kAlg + 8, nullptr, nullptr, "mgf1-digest", kUtf8, fix_digest_name},
    {kSet, kRSA, kPSS, kOpSig, kAlg + 2, "rsa_pss_saltlen", nullptr, "saltlen", kUtf8, fix_rsa_pss_saltlen},
    {kGet, kRSA, kPSS, kOpSig, kAlg + 7, nullptr, nullptr, "saltlen", kUtf8, fix_rsa_pss_saltlen},
    {kSet, kRSA, 0, kOpCrypt, kAlg + 9, "rsa_oaep_md", nullptr, "digest", kUtf8, fix_digest_name},
    {kGet, kRSA, 0, kOpCrypt, kAlg + 11, nullptr, nullptr, "digest", kUtf8, fix_digest_name},
    {kSet, kRSA, 0, kOpCrypt, kAlg + 10, nullptr, "rsa_oaep_label", "oaep-label", kOctets, nullptr},
    {kGet, kRSA, 0, kOpCrypt, kAlg + 12, nullptr, nullptr, "oaep-label", kOctetPtr, nullptr},
    {kSet, kRSA, 0, kOpCrypt, kAlg + 14, nullptr, "rsa_pkcs1_implicit_rejection", "implicit-rejection", kUint, nullptr},
    {kSet, kPSS, 0, kOpGen, EVP_PKEY_CTRL_MD, "rsa_pss_keygen_md", nullptr, "digest", kUtf8, fix_digest_name},
    {kSet, kPSS, 0, kOpGen, kAlg + 5, "rsa_pss_keygen_mgf1_md", nullptr, "mgf1-digest", kUtf8, fix_digest_name},
    {kSet, kPSS, 0, kOpGen, kAlg + 2, "rsa_pss_keygen_saltlen", nullptr, "saltlen", kInt, nullptr},
    {kSet, kRSA, kPSS, kOpKeygen, kAlg + 3, "rsa_keygen_bits", nullptr, "bits", kUint, nullptr},
    {kSet, kRSA, kPSS, kOpKeygen, kAlg + 4, "rsa_keygen_pubexp", nullptr, "e", kUint, nullptr},
    {kSet, kRSA, kPSS, kOpKeygen, kAlg + 13, "rsa_keygen_primes", nullptr, "primes", kUint, nullptr},
    // Any key type.
    {kSet, kAnyType, kAnyType, kOpSig, 14, "digestsize", nullptr, "size", kUint, nullptr},
    // The TLS 1.0-1.2 PRF.
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 0, "md", nullptr, "digest", kUtf8, fix_digest_name},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 1, "secret", "hexsecret", "secret", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 2, "seed", "hexseed", "seed", kOctets, nullptr},
    // HKDF.  The mode travels as its name, which the fix-up makes.
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 3, "md", nullptr, "digest", kUtf8, fix_digest_name},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 4, "salt", "hexsalt", "salt", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 5, "key", "hexkey", "key", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 6, "info", "hexinfo", "info", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 7, "mode", nullptr, "mode", kUtf8, fix_hkdf_mode_name},
    // scrypt.
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 8, "pass", "hexpass", "pass", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 9, "salt", "hexsalt", "salt", kOctets, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 10, "N", nullptr, "n", kUint, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 11, "r", nullptr, "r", kUint, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 12, "p", nullptr, "p", kUint, nullptr},
    {kSet, kAnyType, kAnyType, kOpDerive, kAlg + 13, "maxmem_bytes", nullptr, "maxmem_bytes", kUint, nullptr},
    // MAC key generation.
    {kSet, kAnyType, kAnyType, kOpKeygen | kOpCrypt, 12, nullptr, nullptr, "cipher", kUtf8, fix_cipher_name},
    {kSet, kAnyType, kAnyType, kOpKeygen, EVP_PKEY_CTRL_SET_MAC_KEY, "key", "hexkey", "priv", kOctets, nullptr},
    // The signature digest.
    {kSet, kAnyType, kAnyType, kOpSig, EVP_PKEY_CTRL_MD, nullptr, nullptr, "digest", kUtf8, fix_digest_name},
    {kGet, kAnyType, kAnyType, kOpSig, EVP_PKEY_CTRL_GET_MD, nullptr, nullptr, "digest", kUtf8, fix_digest_name},
    // Reached only by the parameter key, on a legacy generation context.
    {kSet, EVP_PKEY_X25519, 0, kOpKeygen, -1, nullptr, nullptr, "group", kUtf8, fix_group_ecx},
    {kSet, EVP_PKEY_X25519, 0, kOpParamgen, -1, nullptr, nullptr, "group", kUtf8, fix_group_ecx},
    {kSet, EVP_PKEY_X448, 0, kOpKeygen, -1, nullptr, nullptr, "group", kUtf8, fix_group_ecx},
    {kSet, EVP_PKEY_X448, 0, kOpParamgen, -1, nullptr, nullptr, "group", kUtf8, fix_group_ecx},
}};

template <size_t A, size_t B>
constexpr std::array<ctrl_translation_row, A + B> join(const std::array<ctrl_translation_row, A> &a,
                                                       const std::array<ctrl_translation_row, B> &b) {
    std::array<ctrl_translation_row, A + B> out{};
    for (size_t i = 0; i < A; ++i) {
        out[i] = a[i];
    }
    for (size_t i = 0; i < B; ++i) {
        out[A + i] = b[i];
    }
    return out;
}

// The context table: 86 rows, searched in order.
constexpr auto kCtxTable = join(join(join(kHeadRows, ec_rows(EVP_PKEY_EC)), ec_rows(EVP_PKEY_SM2)), kTailRows);
static_assert(kCtxTable.size() == 86);

template <size_t... I>
constexpr std::array<ctrl_translation_row, sizeof...(I)> indexed_rows(std::index_sequence<I...>,
                                                                      const char *const *keys, RsaList list) {
    Fixup fixups[3][sizeof...(I)] = {{&get_rsa_payload_at<RsaList::factor, I>...},
                                     {&get_rsa_payload_at<RsaList::exponent, I>...},
                                     {&get_rsa_payload_at<RsaList::coefficient, I>...}};
    return {{ctrl_translation_row{kGet, kAnyType, kAnyType, kAnyOp, 0, nullptr, nullptr, keys[I], kUint,
                                  fixups[static_cast<int>(list)][I]}...}};
}

constexpr const char *kFactorKeys[] = {"rsa-factor1", "rsa-factor2", "rsa-factor3", "rsa-factor4", "rsa-factor5",
                                       "rsa-factor6", "rsa-factor7", "rsa-factor8", "rsa-factor9", "rsa-factor10"};
constexpr const char *kExponentKeys[] = {"rsa-exponent1", "rsa-exponent2", "rsa-exponent3", "rsa-exponent4",
                                         "rsa-exponent5", "rsa-exponent6", "rsa-exponent7", "rsa-exponent8",
                                         "rsa-exponent9", "rsa-exponent10"};
constexpr const char *kCoefficientKeys[] = {"rsa-coefficient1", "rsa-coefficient2", "rsa-coefficient3",
                                            "rsa-coefficient4", "rsa-coefficient5", "rsa-coefficient6",
                                            "rsa-coefficient7", "rsa-coefficient8", "rsa-coefficient9"};

constexpr ctrl_translation_row key_row(const char *key, unsigned type, Fixup fixup) {
    return {kGet, kAnyType, kAnyType, kAnyOp, 0, nullptr, nullptr, key, type, fixup};
}

constexpr std::array<ctrl_translation_row, 11> kKeyHead = {{
    key_row("group", kUtf8, get_payload_group_name),
    key_row("priv", kUint, get_payload_private_key),
    key_row("pub", 0, get_payload_public_key),
    key_row("qx", kUint, get_payload_public_key_ec),
    key_row("qy", kUint, get_payload_public_key_ec),
    key_row("p", kUint, get_dh_dsa_payload_p),
    key_row("g", kUint, get_dh_dsa_payload_generator),
    key_row("q", kUint, get_dh_dsa_payload_subprime),
    key_row("n", kUint, get_rsa_payload_modulus),
    key_row("e", kUint, get_rsa_payload_public_exponent),
    key_row("d", kUint, get_rsa_payload_private_exponent),
}};
constexpr std::array<ctrl_translation_row, 2> kKeyTail = {{
    key_row("decoded-from-explicit", kInt, get_ec_decoded_from_explicit_params),
    key_row("field-degree", kInt, get_ec_field_degree),
}};

// The key table: 42 rows.
constexpr auto kKeyTable =
    join(join(join(join(kKeyHead, indexed_rows(std::make_index_sequence<10>{}, kFactorKeys, RsaList::factor)),
                   indexed_rows(std::make_index_sequence<10>{}, kExponentKeys, RsaList::exponent)),
              indexed_rows(std::make_index_sequence<9>{}, kCoefficientKeys, RsaList::coefficient)),
         kKeyTail);
static_assert(kKeyTable.size() == 42);

// ---- The matcher ---------------------------------------------------------------

bool same_nocase(const char *a, const char *b) {
    return a != nullptr && b != nullptr && KOVREL_str_compare_nocase(a, b) == 0;
}

// The first row that serves the template.  A string template learns which
// of its two names matched: the other is cleared.
const ctrl_translation_row *find_translation(ctrl_translation_row *tmpl, const ctrl_translation_row *table, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const ctrl_translation_row &row = table[i];
        if ((row.keytype1 == kAnyType) != (row.keytype2 == kAnyType)) {
            continue;
        }
        if (row.optype != kAnyOp && (tmpl->optype & row.optype) == 0) {
            continue;
        }
        if (row.keytype1 != kAnyType && tmpl->keytype1 != row.keytype1 && tmpl->keytype2 != row.keytype2) {
            continue;
        }
        if (tmpl->ctrl_num != 0) {
            if (row.ctrl_num != tmpl->ctrl_num) {
                continue;
            }
        } else if (tmpl->ctrl_str != nullptr) {
            if (row.dir != kNone && row.dir != kSet) {
                continue;
            }
            if (same_nocase(row.ctrl_str, tmpl->ctrl_str)) {
                tmpl->ctrl_hexstr = nullptr;
            } else if (same_nocase(row.ctrl_hexstr, tmpl->ctrl_hexstr)) {
                tmpl->ctrl_str = nullptr;
            } else {
                continue;
            }
        } else if (tmpl->param_key != nullptr) {
            if (row.dir != kNone && row.dir != tmpl->dir) {
                continue;
            }
            if (row.param_key != nullptr && !same_nocase(row.param_key, tmpl->param_key)) {
                continue;
            }
        } else {
            return nullptr;
        }
        return &row;
    }
    return nullptr;
}

ctrl_translation_row search_template(int dir, int keytype, int optype) {
    return ctrl_translation_row{dir, keytype, keytype, optype, 0, nullptr, nullptr, nullptr, 0, nullptr};
}

int ctx_optype(const EVP_PKEY_CTX *ctx) { return ctx->operation != EVP_PKEY_OP_UNDEFINED ? ctx->operation : kAnyOp; }

Fixup fixup_of(const ctrl_translation_row *row) {
    return row != nullptr && row->fixup != nullptr ? row->fixup : default_fixup_args;
}

}  // namespace

int evp_pkey_ctx_ctrl_to_param(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    // A control for any operation addresses the context's own: matched
    // against every operation, a number shared by two families (RSA-PSS
    // key generation's salt length and signing's) would find the row of an
    // operation the context is not in and send the wrong parameter.
    ctrl_translation_row tmpl = search_template(kNone, keytype == -1 ? ctx->legacy_keytype : keytype,
                                                optype == kAnyOp ? ctx_optype(ctx) : optype);
    tmpl.ctrl_num = cmd;
    const ctrl_translation_row *row = find_translation(&tmpl, kCtxTable.data(), kCtxTable.size());
    if (row == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    KVRL_PARAM params[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    ctrl_translation_ctx w;
    w.pctx = ctx;
    w.dir = row->dir;
    w.ctrl_cmd = cmd;
    w.p1 = p1;
    w.p2 = p2;
    w.params = params;
    const Fixup fix = fixup_of(row);
    int ret = fix(kPreCtrlToParam, row, &w);
    if (ret > 0) {
        switch (w.dir) {
        case kGet:
            ret = evp_pkey_ctx_read_gettable_params(ctx, params);
            break;
        case kSet:
            ret = evp_pkey_ctx_apply_settable_params(ctx, params);
            break;
        default:
            break;
        }
    }
    if (ret > 0) {
        // A number read into p1 is the control's answer (overwritten by
        // the result, every integer read would answer 1, and the after
        // steps that check the value read, such as the cofactor mode's,
        // would check the 1); otherwise the result is, and the after step
        // may change it.
        const bool read_into_p1 = w.dir == kGet && params[0].data == &w.p1;
        if (!read_into_p1) {
            w.p1 = ret;
        }
        const int after = fix(kPostCtrlToParam, row, &w);
        // A failed after step stays a failure whatever p1 holds.
        ret = after <= 0 ? after : w.p1;
    }
    return ret;
}

int evp_pkey_ctx_ctrl_str_translate(EVP_PKEY_CTX *ctx, const char *name, const char *value) {
    if (ctx == nullptr || name == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return -2;
    }
    ctrl_translation_row tmpl = search_template(kSet, ctx->legacy_keytype, ctx_optype(ctx));
    tmpl.ctrl_str = name;
    tmpl.ctrl_hexstr = name;
    const ctrl_translation_row *row = find_translation(&tmpl, kCtxTable.data(), kCtxTable.size());
    KVRL_PARAM params[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    ctrl_translation_ctx w;
    w.pctx = ctx;
    w.dir = row != nullptr ? row->dir : kSet;
    w.ishex = row != nullptr && tmpl.ctrl_hexstr != nullptr;
    w.ctrl_str = name;
    w.p2 = const_cast<char *>(value);
    const size_t len = value != nullptr ? std::strlen(value) : 0;
    w.p1 = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    w.params = params;
    const Fixup fix = fixup_of(row);
    int ret = fix(kPreCtrlStr, row, &w);
    if (ret > 0 && w.dir == kSet) {
        ret = evp_pkey_ctx_apply_settable_params(ctx, params);
    }
    if (ret > 0) {
        ret = fix(kPostCtrlStr, row, &w);
    }
    return ret;
}

int evp_pkey_ctx_params_to_ctrl(EVP_PKEY_CTX *ctx, int dir, KVRL_PARAM *params) {
    if (ctx == nullptr || params == nullptr) {
        return 0;
    }
    for (KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        ctrl_translation_row tmpl = search_template(dir, ctx->legacy_keytype, ctx_optype(ctx));
        tmpl.param_key = p->key;
        const ctrl_translation_row *row = find_translation(&tmpl, kCtxTable.data(), kCtxTable.size());
        ctrl_translation_ctx w;
        w.pctx = ctx;
        w.dir = dir;
        w.ctrl_cmd = row != nullptr ? row->ctrl_num : 0;
        w.params = p;
        const Fixup fix = fixup_of(row);
        int ret = fix(kPreParamToCtrl, row, &w);
        if (ret > 0 && w.dir != kNone) {
            ret = EVP_PKEY_CTX_ctrl(ctx, ctx->legacy_keytype, tmpl.optype, w.ctrl_cmd, w.p1, w.p2);
        }
        // A control may answer 0 as a value.
        if (ret >= 0) {
            w.p1 = ret;
            const int after = fix(kPostParamToCtrl, row, &w);
            // A failed after step stays a failure whatever p1 holds.
            ret = after <= 0 ? after : w.p1;
        }
        if (ret <= 0) {
            return 0;
        }
    }
    return 1;
}

int evp_pkey_ctx_set_params_via_ctrl(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params) {
    if (ctx == nullptr || ctx->keymgmt != nullptr) {
        return 0;
    }
    return evp_pkey_ctx_params_to_ctrl(ctx, kSet, const_cast<KVRL_PARAM *>(params));
}

int evp_pkey_ctx_get_params_via_ctrl(EVP_PKEY_CTX *ctx, KVRL_PARAM *params) {
    if (ctx == nullptr || ctx->keymgmt != nullptr) {
        return 0;
    }
    return evp_pkey_ctx_params_to_ctrl(ctx, kGet, params);
}

int evp_pkey_get_params_by_translation(const EVP_PKEY *pkey, KVRL_PARAM *params) {
    if (params == nullptr) {
        return 1;
    }
    if (pkey == nullptr) {
        return 0;
    }
    // Every parameter is answered, but the request fails when any of them
    // failed: taking only the last one's result would report success for a
    // request whose earlier parameters were left unanswered.
    int result = 1;
    for (KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        ctrl_translation_row tmpl = search_template(kGet, kAnyType, kAnyOp);
        tmpl.param_key = p->key;
        const ctrl_translation_row *row = find_translation(&tmpl, kKeyTable.data(), kKeyTable.size());
        if (row == nullptr || row->dir != kGet || row->fixup == nullptr) {
            return -2;
        }
        ctrl_translation_ctx w;
        w.dir = kGet;
        w.p2 = const_cast<EVP_PKEY *>(pkey);
        w.params = p;
        if (row->fixup(kGetFromKey, row, &w) <= 0) {
            result = 0;
        }
    }
    return result;
}
