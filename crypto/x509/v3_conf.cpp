// Building extensions from configuration text: one name and value into an
// X509_EXTENSION, and a whole section into the extensions of a certificate,
// CRL, request or plain list.  The prefixes "critical,", "DER:" and "ASN1:"
// are handled here; the rest of a value goes to the extension's method.
#include <kovrel/asn1.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/conf.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509_name.h"

#include <cstring>

namespace {

// ---- The two ways a context reads configuration ---------------------------

char *nconf_get_string(void *db, const char *section, const char *name) {
    // NCONF_get_string returns a const pointer into the configuration, and the cast only fits it
    // to the method table's signature. Callers must not write through the result or free it.
    return const_cast<char *>(NCONF_get_string(static_cast<const CONF *>(db), section, name));
}
KOVREL_SK *nconf_get_section(void *db, const char *section) {
    return NCONF_get_section(static_cast<const CONF *>(db), section);
}
char *hash_get_string(void *db, const char *section, const char *name) {
    return const_cast<char *>(CONF_find_string(static_cast<KOVREL_LHASH_TABLE *>(db), section, name));
}
KOVREL_SK *hash_get_section(void *db, const char *section) {
    return CONF_find_section(static_cast<KOVREL_LHASH_TABLE *>(db), section);
}

// The configuration owns what these return: no free functions.
constexpr X509V3_CONF_METHOD kNconfMethod = {nconf_get_string, nconf_get_section, nullptr, nullptr};
// Both tables leave the two free slots null, so X509V3_string_free and X509V3_section_free do
// nothing for a context set up with either one. An application's own table may fill them in, which
// is why callers still have to hand results back.
constexpr X509V3_CONF_METHOD kHashMethod = {hash_get_string, hash_get_section, nullptr, nullptr};

// A configuration object around a bare table for the length of one call;
// the table stays the caller's.
class WrappedHash {
  public:
    explicit WrappedHash(KOVREL_LHASH_TABLE *hash) : conf_(NCONF_new(nullptr)) {
        // The data pointer that NCONF_new set up is kept aside, because the destructor has to put
        // it back before NCONF_free. Otherwise the free would act on the caller's table.
        if (conf_ != nullptr) {
            saved_ = conf_->data;
            conf_->data = hash;
        }
    }
    ~WrappedHash() {
        if (conf_ != nullptr) {
            conf_->data = saved_;
            NCONF_free(conf_);
        }
    }
    // A copy would restore and free the same configuration object twice, so copying is ruled out.
    WrappedHash(const WrappedHash &) = delete;
    WrappedHash &operator=(const WrappedHash &) = delete;
    CONF *get() const { return conf_; }

  private:
    CONF *conf_;
    KOVREL_LHASH_TABLE *saved_ = nullptr;
};

// A fixed set of blanks, so the result does not depend on the locale and a negative char is no
// problem, as it would be with isspace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "critical," at the start (exactly, letter case included) and the blanks
// after it are skipped: true when it was there.
bool take_critical(const char **value) {
    // The length without the terminating zero, so 9. For "critical, DER:0500" the pointer moves
    // past the comma and the blank and is left at "DER:0500", ready for take_generic. A value of
    // just "critical" has no comma, does not match and stays as it is.
    constexpr size_t n = sizeof("critical,") - 1;
    if (std::strncmp(*value, "critical,", n) != 0) {
        return false;
    }
    const char *p = *value + n;
    while (is_blank(*p)) {
        ++p;
    }
    *value = p;
    return true;
}

enum class Generic { kNone, kDer, kAsn1 };

// Recognises a raw value and moves *value past the prefix and the blanks behind it, so "DER: 0500"
// leaves "0500". It has to run after take_critical, since a prefix is matched only at the very
// start. Without a match *value is not moved.
Generic take_generic(const char **value) {
    Generic kind;
    size_t n;
    if (std::strncmp(*value, "DER:", 4) == 0) {
        kind = Generic::kDer;
        n = 4;
    } else if (std::strncmp(*value, "ASN1:", 5) == 0) {
        kind = Generic::kAsn1;
        n = 5;
    } else {
        return Generic::kNone;
    }
    const char *p = *value + n;
    while (is_blank(*p)) {
        ++p;
    }
    *value = p;
    return kind;
}

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// Any object (short name, long name or dotted number) with the given bytes
// as its content; the bytes are not checked against any method.
X509_EXTENSION *v3_generic_extension(const char *name, const char *value, int crit, Generic kind, X509V3_CTX *ctx) {
    // With 0 as the second argument names are accepted as well as dotted numbers, so an extension
    // that has no registered method can still be written in the generic form.
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_txt2obj(name, 0));
    if (obj == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_EXTENSION_NAME_ERROR, "name=%s", name);
        return nullptr;
    }
    unsigned char *bytes = nullptr;
    long len = 0;
    if (kind == Generic::kDer) {
        bytes = KOVREL_hex_to_buffer(value, &len);
    } else {
        // The text is turned into a typed value first and then encoded. The context goes along
        // because the text may refer to other configuration sections.
        kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> typ(ASN1_generate_v3(value, ctx));
        if (typ != nullptr) {
            const int n = i2d_ASN1_TYPE(typ.get(), &bytes);
            // An encoding error or an empty result is folded into the null check below, so both
            // kinds report a bad value through the same error.
            len = n > 0 ? n : 0;
            if (n <= 0) {
                KVRL_FREE(bytes);
                bytes = nullptr;
            }
        }
    }
    if (bytes == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_EXTENSION_VALUE_ERROR, "value=%s", value);
        return nullptr;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    if (oct == nullptr) {
        KVRL_FREE(bytes);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // From here the octet string owns the bytes, which is why the failure path above frees them by
    // hand and nothing after this line does. The object and the string are both released on
    // return, so the extension has to hold its own copies.
    ASN1_STRING_set0(oct.get(), bytes, static_cast<int>(len));
    return X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), crit, oct.get());
}

// An application's method may name an item accessor handed out to it.
const ASN1_ITEM *item_of(const X509V3_EXT_METHOD *method) { return kvrl::asn1::item_of(method->it); }

// The value built by the NID's method from the text, then encoded.
X509_EXTENSION *do_ext_nconf(CONF *conf, X509V3_CTX *ctx, int nid, int crit, const char *value) {
    // OBJ_sn2nid gives NID_UNDEF for a name it does not know, so an unknown name from
    // X509V3_EXT_nconf_int is reported here. A known NID without a method gets a different error
    // below.
    if (nid == NID_UNDEF) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNKNOWN_EXTENSION_NAME);
        return nullptr;
    }
    const X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(nid);
    if (method == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNKNOWN_EXTENSION);
        return nullptr;
    }
    void *ext_struc;
    // A method is used through the first text hook it has, in the order v2i (a list of pairs), s2i
    // (a plain string), r2i (raw text that needs the configuration).
    if (method->v2i != nullptr) {
        KOVREL_SK *nval;
        bool parsed = false;
        // "@alt" reads the pairs from section alt, while "CA:TRUE,pathlen:0" is parsed in place
        // into two pairs. Only the parsed list belongs to this function, and the flag records that
        // so a section of the configuration is never freed here.
        if (*value == '@') {
            nval = NCONF_get_section(conf, value + 1);  // the configuration's
        } else {
            nval = X509V3_parse_list(value);
            parsed = true;
        }
        if (nval == nullptr || KOVREL_sk_count(nval) <= 0) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_EXTENSION_STRING, "name=%s,section=%s", OBJ_nid2sn(nid),
                            value);
            if (parsed) {
                KOVREL_sk_release_all(nval, free_conf_value);
            }
            return nullptr;
        }
        ext_struc = kvrl::call_app(method->v2i, method, ctx, nval);
        if (parsed) {
            KOVREL_sk_release_all(nval, free_conf_value);
        }
    } else if (method->s2i != nullptr) {
        ext_struc = kvrl::call_app(method->s2i, method, ctx, value);
    } else if (method->r2i != nullptr) {
        // An r2i method looks things up through the context and not through conf. A caller that
        // passes its own context must therefore have attached a configuration to it, even when
        // conf is given.
        if (ctx->db == nullptr || ctx->db_meth == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_CONFIG_DATABASE);
            return nullptr;
        }
        ext_struc = kvrl::call_app(method->r2i, method, ctx, value);
    } else {
        KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_EXTENSION_SETTING_NOT_SUPPORTED, "name=%s", OBJ_nid2sn(nid));
        return nullptr;
    }
    if (ext_struc == nullptr) {
        return nullptr;  // the method raised its own error
    }
    X509_EXTENSION *ext = X509V3_EXT_i2d(nid, crit, ext_struc);
    // The structure was needed only for the encoding and is released whether or not that worked. A
    // method described by an item is freed through the item, an older style one through its
    // ext_free hook.
    if (method->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE *>(ext_struc), item_of(method));
    } else if (method->ext_free != nullptr) {
        kvrl::call_app(method->ext_free, ext_struc);
    }
    return ext;
}

// The context a call without one works in: no certificates, the
// configuration object as the database.
X509V3_CTX temporary_context(CONF *conf) {
    X509V3_CTX ctx{};
    X509V3_set_nconf(&ctx, conf);
    return ctx;
}

// Common path for a named extension: strip "critical,", then take the generic form or the NID's
// method. The section serves only the error text. A context from the caller is used as it stands,
// and conf is not attached to it.
X509_EXTENSION *X509V3_EXT_nconf_int(CONF *conf, X509V3_CTX *ctx, const char *section, const char *name,
                                     const char *value) {
    // Declared at function level because ctx may point to it until the return.
    X509V3_CTX own;
    if (ctx == nullptr) {
        own = temporary_context(conf);
        ctx = &own;
    }
    if (name == nullptr || value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const int crit = take_critical(&value) ? 1 : 0;
    const Generic kind = take_generic(&value);
    if (kind != Generic::kNone) {
        return v3_generic_extension(name, value, crit, kind, ctx);
    }
    // Only a short name is looked up here, whereas the generic branch above also takes long names
    // and dotted numbers. By this point value has lost its "critical," prefix, so the error text
    // below shows it without.
    X509_EXTENSION *ext = do_ext_nconf(conf, ctx, OBJ_sn2nid(name), crit, value);
    if (ext == nullptr) {
        if (section != nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_ERROR_IN_EXTENSION, "section=%s, name=%s, value=%s", section, name,
                            value);
        } else {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_ERROR_IN_EXTENSION, "name=%s, value=%s", name, value);
        }
    }
    return ext;
}

void free_ext(void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); }

// Takes every extension of obj out of *sk.
void delete_same_object(KOVREL_SK **sk, const ASN1_OBJECT *obj) {
    int at;
    // The search starts over from the front after each removal, because deleting an entry shifts
    // the later ones down. X509v3_delete_ext hands back the entry it took out, which is then freed
    // here.
    while (*sk != nullptr && (at = X509v3_get_ext_by_OBJ(*sk, obj, -1)) >= 0) {
        X509_EXTENSION_free(X509v3_delete_ext(sk, at));
    }
}

}  // namespace

extern "C" {

// The context only borrows these pointers, so the objects must outlive its use. Configuration and
// issuer key are cleared, so X509V3_set_nconf, X509V3_set_conf_lhash and X509V3_set_issuer_pkey
// have to be called after this function, not before.
int X509V3_set_ctx(X509V3_CTX *ctx, X509 *issuer, X509 *subject, X509_REQ *req, X509_CRL *crl, int flags) {
    if (ctx == nullptr) {
        return 0;
    }
    ctx->flags = flags;
    ctx->issuer_cert = issuer;
    ctx->subject_cert = subject;
    ctx->subject_req = req;
    ctx->crl = crl;
    ctx->db_meth = nullptr;
    ctx->db = nullptr;
    ctx->issuer_pkey = nullptr;
    return 1;
}

void X509V3_set_nconf(X509V3_CTX *ctx, CONF *conf) {
    if (ctx == nullptr) {
        return;
    }
    // The context's field is not const but the table is a constant, so nothing may write through
    // db_meth.
    ctx->db_meth = const_cast<X509V3_CONF_METHOD *>(&kNconfMethod);
    ctx->db = conf;
}

void X509V3_set_conf_lhash(X509V3_CTX *ctx, KOVREL_LHASH_TABLE *lhash) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return;
    }
    ctx->db_meth = const_cast<X509V3_CONF_METHOD *>(&kHashMethod);
    ctx->db = lhash;
}

int X509V3_set_issuer_pkey(X509V3_CTX *ctx, EVP_PKEY *pkey) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A key is accepted only once the context has a subject certificate, so X509V3_set_ctx comes
    // first. Passing a null key to clear the field works without one.
    if (ctx->subject_cert == nullptr && pkey != nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    ctx->issuer_pkey = pkey;
    return 1;
}

// Reads through whichever table the context carries, and so works for both configuration forms and
// for an application's own. The result should go back through X509V3_string_free, because only the
// table knows whether it needs freeing.
char *X509V3_get_string(X509V3_CTX *ctx, const char *section, const char *name) {
    if (ctx == nullptr || ctx->db == nullptr || ctx->db_meth == nullptr || ctx->db_meth->get_string == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_OPERATION_NOT_DEFINED);
        return nullptr;
    }
    return kvrl::call_app(ctx->db_meth->get_string, ctx->db, section, name);
}

KOVREL_SK *X509V3_get_section(X509V3_CTX *ctx, const char *section) {
    if (ctx == nullptr || ctx->db == nullptr || ctx->db_meth == nullptr || ctx->db_meth->get_section == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_OPERATION_NOT_DEFINED);
        return nullptr;
    }
    return kvrl::call_app(ctx->db_meth->get_section, ctx->db, section);
}

void X509V3_string_free(X509V3_CTX *ctx, char *str) {
    if (ctx == nullptr || str == nullptr || ctx->db_meth == nullptr || ctx->db_meth->free_string == nullptr) {
        return;
    }
    kvrl::call_app(ctx->db_meth->free_string, ctx->db, str);
}

void X509V3_section_free(X509V3_CTX *ctx, KOVREL_SK *section) {
    if (ctx == nullptr || section == nullptr || ctx->db_meth == nullptr || ctx->db_meth->free_section == nullptr) {
        return;
    }
    kvrl::call_app(ctx->db_meth->free_section, ctx->db, section);
}

X509_EXTENSION *X509V3_EXT_nconf(CONF *conf, X509V3_CTX *ctx, const char *name, const char *value) {
    return X509V3_EXT_nconf_int(conf, ctx, nullptr, name, value);
}

// Like X509V3_EXT_nconf_int but for a known NID, so no name has to be looked up, and a failure
// keeps just the errors raised further down, without the added line that quotes name and value.
X509_EXTENSION *X509V3_EXT_nconf_nid(CONF *conf, X509V3_CTX *ctx, int ext_nid, const char *value) {
    X509V3_CTX own;
    if (ctx == nullptr) {
        own = temporary_context(conf);
        ctx = &own;
    }
    if (value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const int crit = take_critical(&value) ? 1 : 0;
    const Generic kind = take_generic(&value);
    if (kind != Generic::kNone) {
        // The generic builder takes a name, so the NID is turned into its short name, which
        // OBJ_txt2obj then resolves back to the object.
        const char *sn = OBJ_nid2sn(ext_nid);
        if (sn == nullptr) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_EXTENSION_NAME_ERROR, "name=%d", ext_nid);
            return nullptr;
        }
        return v3_generic_extension(sn, value, crit, kind, ctx);
    }
    return do_ext_nconf(conf, ctx, ext_nid, crit, value);
}

X509_EXTENSION *X509V3_EXT_conf(KOVREL_LHASH_TABLE *conf, X509V3_CTX *ctx, const char *name, const char *value) {
    // The wrapper lives until the call below has returned, so a temporary context made there may
    // point at it. A context passed in by the caller keeps its own database and is not redirected
    // to the wrapper.
    const WrappedHash wrapped(conf);
    if (wrapped.get() == nullptr) {
        return nullptr;
    }
    return X509V3_EXT_nconf(wrapped.get(), ctx, name, value);
}

X509_EXTENSION *X509V3_EXT_conf_nid(KOVREL_LHASH_TABLE *conf, X509V3_CTX *ctx, int ext_nid, const char *value) {
    const WrappedHash wrapped(conf);
    if (wrapped.get() == nullptr) {
        return nullptr;
    }
    return X509V3_EXT_nconf_nid(wrapped.get(), ctx, ext_nid, value);
}

// Builds every entry of the section and adds it to *sk. With a null sk the results are dropped,
// which makes the call a check of the section. The first failure returns 0, and entries added
// before it stay in the list.
int X509V3_EXT_add_nconf_sk(CONF *conf, X509V3_CTX *ctx, const char *section, KOVREL_SK **sk) {
    KOVREL_SK *nval = NCONF_get_section(conf, section);
    if (nval == nullptr) {
        return 0;
    }
    const int n = KOVREL_sk_count(nval);
    // The subject key identifier is built before the authority one, which
    // may copy it from a self-signed certificate being built.
    int akid = -1, skid = -1;
    for (int i = 0; i < n; ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(nval, i));
        if (std::strcmp(v->name, "authorityKeyIdentifier") == 0) {
            akid = i;
        } else if (std::strcmp(v->name, "subjectKeyIdentifier") == 0) {
            skid = i;
        }
    }
    // The two positions trade places only when the authority entry comes first. With four entries,
    // akid 1 and skid 3, the build order is 0, 3, 2, 1; the other entries keep their places. If a
    // name is repeated, its last position counts.
    const bool swap = akid >= 0 && skid > akid;
    // Only a context whose flags are exactly the replace flag replaces: a
    // test context (flags 3) adds beside what is there.
    const bool replace = ctx != nullptr && ctx->flags == X509V3_CTX_REPLACE;
    for (int i = 0; i < n; ++i) {
        int at = i;
        if (swap && i == akid) {
            at = skid;
        } else if (swap && i == skid) {
            at = akid;
        }
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(nval, at));
        kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
            X509V3_EXT_nconf_int(conf, ctx, v->section, v->name, v->value));
        if (ext == nullptr) {
            return 0;
        }
        // Building the extension was the whole test, so there is nothing to store.
        if (sk == nullptr) {
            continue;
        }
        // The old ones go only after the new one has been built, so an entry that fails to build
        // removes nothing. Within one section this also means that a later entry replaces an
        // earlier one with the same object.
        if (replace) {
            delete_same_object(sk, ext->object);
        }
        // ext is still released at the end of the pass, so the list has to hold a copy of its own.
        // Position -1 appends.
        if (X509v3_add_ext(sk, ext.get(), -1) == nullptr) {
            return 0;
        }
    }
    // An empty list is turned into no list at all, so that an optional extensions field is left
    // out and not encoded as an empty sequence.
    if (sk != nullptr && *sk != nullptr && KOVREL_sk_count(*sk) == 0) {
        KOVREL_sk_release(*sk);
        *sk = nullptr;
    }
    return 1;
}

int X509V3_EXT_add_nconf(CONF *conf, X509V3_CTX *ctx, const char *section, X509 *cert) {
    if (cert == nullptr) {
        return X509V3_EXT_add_nconf_sk(conf, ctx, section, nullptr);
    }
    // The mark is set before the list is touched, so it also covers a section that fails after
    // some of its entries were added.
    kvrl::x509::mark_modified(cert);
    return X509V3_EXT_add_nconf_sk(conf, ctx, section, &cert->cert_info.extensions);
}

int X509V3_EXT_CRL_add_nconf(CONF *conf, X509V3_CTX *ctx, const char *section, X509_CRL *crl) {
    if (crl == nullptr) {
        return X509V3_EXT_add_nconf_sk(conf, ctx, section, nullptr);
    }
    // Tells the encoder that the stored encoding no longer matches the fields and must be made
    // again.
    crl->crl.enc.modified = 1;
    return X509V3_EXT_add_nconf_sk(conf, ctx, section, &crl->crl.extensions);
}

// A request keeps its extensions encoded inside an attribute, so they are decoded into a separate
// list, extended there, encoded again and put back in place of the old attribute. Until the new
// encoding exists the request is not changed, so a bad section leaves it as it was.
int X509V3_EXT_REQ_add_nconf(CONF *conf, X509V3_CTX *ctx, const char *section, X509_REQ *req) {
    const int *nids = X509_REQ_get_extension_nids();
    KOVREL_SK *exts = nullptr;
    int found_nid = NID_UNDEF;
    if (req != nullptr) {
        // The first attribute that holds extensions is the one extended.
        for (const int *p = nids; *p != NID_UNDEF; ++p) {
            KOVREL_SK *got = kvrl_x509_req_get1_extensions_by_nid(req, *p);
            if (got != nullptr && KOVREL_sk_count(got) > 0) {
                exts = got;
                found_nid = *p;
                break;
            }
            KOVREL_sk_release_all(got, free_ext);
        }
    }
    // The guard holds the address of the list pointer and not its value, because
    // X509V3_EXT_add_nconf_sk may create the list or set the pointer to null.
    struct ListGuard {
        KOVREL_SK **list;
        ~ListGuard() { KOVREL_sk_release_all(*list, free_ext); }
    } guard{&exts};
    if (X509V3_EXT_add_nconf_sk(conf, ctx, section, &exts) == 0) {
        return 0;
    }
    if (req == nullptr) {
        return 1;
    }
    // Extensions go back under the attribute type they were found in. A request that had none gets
    // the first type in the list.
    const int nid = found_nid != NID_UNDEF ? found_nid : nids[0];
    unsigned char *der = nullptr;
    int len = 0;
    // No list means no entries in the section and none in the request; der then stays null and len
    // 0, and the function goes on to the early return below.
    if (exts != nullptr && (len = i2d_X509_EXTENSIONS(exts, &der)) <= 0) {
        KVRL_FREE(der);
        return 0;
    }
    const kvrl::OwnedBlock<> der_guard(der);
    const int loc = X509_REQ_get_attr_by_NID(req, nid, -1);
    if (loc >= 0) {
        X509_ATTRIBUTE *old = X509_REQ_delete_attr(req, loc);
        if (old == nullptr) {
            return 0;
        }
        X509_ATTRIBUTE_free(old);
    }
    if (exts == nullptr || KOVREL_sk_count(exts) == 0) {
        return 1;
    }
    // der already holds the whole encoded sequence, and the type only labels it. The attribute
    // takes a copy, since der_guard frees the buffer on return.
    return X509_REQ_add1_attr_by_NID(req, nid, V_ASN1_SEQUENCE, der, len);
}

int X509V3_EXT_add_conf(KOVREL_LHASH_TABLE *conf, X509V3_CTX *ctx, const char *section, X509 *cert) {
    // If the wrapper cannot be allocated the answer is 0, the same as for a failed section.
    const WrappedHash wrapped(conf);
    return wrapped.get() != nullptr ? X509V3_EXT_add_nconf(wrapped.get(), ctx, section, cert) : 0;
}

int X509V3_EXT_CRL_add_conf(KOVREL_LHASH_TABLE *conf, X509V3_CTX *ctx, const char *section, X509_CRL *crl) {
    const WrappedHash wrapped(conf);
    return wrapped.get() != nullptr ? X509V3_EXT_CRL_add_nconf(wrapped.get(), ctx, section, crl) : 0;
}

int X509V3_EXT_REQ_add_conf(KOVREL_LHASH_TABLE *conf, X509V3_CTX *ctx, const char *section, X509_REQ *req) {
    const WrappedHash wrapped(conf);
    return wrapped.get() != nullptr ? X509V3_EXT_REQ_add_nconf(wrapped.get(), ctx, section, req) : 0;
}

}  // extern "C"
