// General names as text and back: one name from a keyword and a value, the
// subject and issuer alternative-name lists built from configuration (with
// the subject's e-mail addresses copied or moved and the issuer's names
// copied), the name/value rendering and the one-line printed form.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509_name.h"
#include "internal/x509v3.h"

#include <cstring>

namespace {

// Turns configuration pairs into lists of general names, and such names back into name/value pairs
// or printed text. Pairs flow through v2i_GENERAL_NAME_ex, which maps the keyword to a type, and
// a2i_GENERAL_NAME, which parses the value. The two alternative-name builders first pick out their
// copy and move pairs, which draw on the certificates or request in the context instead. Output
// takes two separate paths, i2v_GENERAL_NAME for pairs and GENERAL_NAME_print for text, which
// share the otherName table but treat odd values differently. A list under construction is held by
// an owner until it is complete, so a failing entry discards the names gathered before it.
static_assert(XN_FLAG_ONELINE == 0x82031F, "directory names print in the one-line form");

void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// Stores value as a new IA5String in *slot. The slot is written only after the text has been set,
// so a failure leaves it as it was and the owner frees the half-made string.
bool set_ia5(ASN1_IA5STRING **slot, const char *value) {
    kvrl::Owned<ASN1_IA5STRING, ASN1_IA5STRING_free> s(ASN1_IA5STRING_new());
    if (s == nullptr || ASN1_STRING_set1_text(s.get(), value) == 0) {
        return false;
    }
    *slot = s.release();
    return true;
}

// Parses "oid;value", splitting at the first semicolon, so the value part may itself contain more
// of them. With "1.2.3;UTF8:abc" the OID text is "1.2.3" and "UTF8:abc" goes to ASN1_generate_v3.
// A value with no semicolon fails without an error of its own; a2i_GENERAL_NAME raises one for
// every failure here.
bool do_othername(GENERAL_NAME *gen, const char *value, X509V3_CTX *ctx) {
    const char *semi = std::strchr(value, ';');
    if (semi == nullptr) {
        return false;
    }
    kvrl::Owned<OTHERNAME, OTHERNAME_free> other(OTHERNAME_new());
    if (other == nullptr) {
        return false;
    }
    // The value that came with the new OTHERNAME is freed first because the next line overwrites
    // the pointer. The same is done for type_id below.
    ASN1_TYPE_free(other->value);
    other->value = ASN1_generate_v3(semi + 1, ctx);
    if (other->value == nullptr) {
        return false;
    }
    // The OID part is not terminated in value, so it is copied out: for "1.2.3;..." n is 5 and the
    // block holds 6 bytes, the last for the terminator.
    const size_t n = static_cast<size_t>(semi - value);
    kvrl::OwnedBlock<char> oid(static_cast<char *>(KVRL_MALLOC(n + 1)));
    if (oid == nullptr) {
        return false;
    }
    std::memcpy(oid.get(), value, n);
    oid.get()[n] = '\0';
    ASN1_OBJECT_free(other->type_id);
    other->type_id = OBJ_txt2obj(oid.get(), 0);
    if (other->type_id == nullptr) {
        return false;
    }
    // Ownership passes to gen only here, when both halves are in place; any earlier return frees
    // the whole OTHERNAME through its owner.
    gen->d.otherName = other.release();
    return true;
}

// Here value is the name of a configuration section, not a name in text form; the entries of that
// section become the directory name.
bool do_dirname(GENERAL_NAME *gen, const char *value, X509V3_CTX *ctx) {
    kvrl::Owned<X509_NAME, X509_NAME_free> nm(X509_NAME_new());
    if (nm == nullptr) {
        return false;
    }
    KOVREL_SK *sk = X509V3_get_section(ctx, value);
    if (sk == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_SECTION_NOT_FOUND, "section=%s", value);
        return false;
    }
    // The result is kept in a variable so that the section is handed back to the context on
    // success and failure alike, before the outcome is acted on.
    const bool ok = X509V3_NAME_from_section(nm.get(), sk, MBSTRING_ASC) != 0;
    X509V3_section_free(ctx, sk);
    if (!ok) {
        return false;
    }
    gen->d.directoryName = nm.release();
    return true;
}

// The subject name a context names: its certificate's, else its request's.
X509_NAME *subject_of(const X509V3_CTX *ctx) {
    if (ctx->subject_cert != nullptr) {
        return ctx->subject_cert->cert_info.subject;
    }
    if (ctx->subject_req != nullptr) {
        return ctx->subject_req->req_info.subject;
    }
    return nullptr;
}

// Appends a copy of each emailAddress entry of the subject (string type
// kept) as an rfc822Name.  Moving also takes each copied entry out of the
// subject name; v2i_subject_alt puts the name back when its build fails
// afterwards, so a failed build loses no address.
bool copy_email(X509V3_CTX *ctx, GENERAL_NAMES *gens, int move) {
    // The null test must come first, as the flags are read through ctx. With the test flag set the
    // pair counts as good and adds nothing, so a configuration can be tried without a subject at
    // hand.
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_SUBJECT_DETAILS);
        return false;
    }
    if ((ctx->flags & X509V3_CTX_TEST) != 0) {
        return true;
    }
    X509_NAME *nm = subject_of(ctx);
    if (nm == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_SUBJECT_DETAILS);
        return false;
    }
    bool moved = false;
    int i = -1;
    // Starting from -1 makes the search begin at the first entry; each later round looks beyond
    // the index found last.
    while ((i = X509_NAME_get_index_by_NID(nm, NID_emailAddress, i)) >= 0) {
        const X509_NAME_ENTRY *ne = X509_NAME_get_entry(nm, i);
        kvrl::Owned<ASN1_STRING, ASN1_STRING_free> email(ASN1_STRING_dup(ne->value));
        // No name is allocated when the string copy failed, so the one null test below covers both
        // allocations.
        kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> gen(email != nullptr ? GENERAL_NAME_new() : nullptr);
        if (gen == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return false;
        }
        gen->type = GEN_EMAIL;
        gen->d.ia5 = email.release();
        // The owner still holds gen during the append and lets go only after it succeeded, so a
        // failed append frees the name and its string.
        if (KOVREL_sk_append(gens, gen.get()) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return false;
        }
        (void)gen.release();
        // The entry is removed only once its copy is in the list. Take a subject of CN, email a,
        // email b, O: a is found at 1 and deleted, b slides to 1, and stepping i back to 0 makes
        // the next search find b. Without the step back, b would be passed over.
        if (move != 0) {
            X509_NAME_ENTRY *gone = X509_NAME_delete_entry(nm, i);
            if (gone == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509_LIB);
                return false;
            }
            X509_NAME_ENTRY_free(gone);
            moved = true;
            --i;  // the next entry now stands at i
        }
    }
    // Marking happens once, after the loop, and only if an entry was really taken out; plain
    // copying leaves the certificate or request unmarked. The certificate is preferred over the
    // request, as in subject_of, so the mark lands on the object whose name was changed.
    if (moved) {
        if (ctx->subject_cert != nullptr) {
            kvrl::x509::mark_modified(ctx->subject_cert);
        } else {
            ctx->subject_req->req_info.enc.modified = 1;
        }
    }
    return true;
}

// Puts back the subject name a failed build moved addresses out of.
void restore_subject(X509V3_CTX *ctx, const X509_NAME *before) {
    // The choice must match subject_of, or the saved name would go into the wrong object. A caller
    // must have found a subject beforehand, since ctx and the request are used without a test.
    if (ctx->subject_cert != nullptr) {
        (void)X509_set_subject_name(ctx->subject_cert, before);
    } else {
        (void)X509_REQ_set_subject_name(ctx->subject_req, before);
    }
}

// Appends the issuer's subject alternative names.
bool copy_issuer(X509V3_CTX *ctx, GENERAL_NAMES *gens) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_ISSUER_DETAILS);
        return false;
    }
    if ((ctx->flags & X509V3_CTX_TEST) != 0) {
        return true;
    }
    if (ctx->issuer_cert == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_ISSUER_DETAILS);
        return false;
    }
    const int at = X509_get_ext_by_NID(ctx->issuer_cert, NID_subjectAltName, -1);
    // An issuer without the extension is no error: the pair simply adds nothing. An extension that
    // is present but cannot be decoded does fail, below.
    if (at < 0) {
        return true;
    }
    const X509_EXTENSION *ext = X509_get_ext(ctx->issuer_cert, at);
    auto *ialt = ext != nullptr ? static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(ext)) : nullptr;
    if (ialt == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_ISSUER_DECODE_ERROR);
        return false;
    }
    const int n = KOVREL_sk_count(ialt);
    // Room for the full total is asked for before any name changes hands: with 2 names in gens and
    // 3 from the issuer, 5. The appends that follow then have no need to grow the list, so no
    // failure can strike midway and leave names held by both lists.
    if (KOVREL_sk_reserve(gens, KOVREL_sk_count(gens) + n) == 0) {
        // Nothing has been moved yet, so the names are freed together with their list.
        GENERAL_NAMES_free(ialt);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        (void)KOVREL_sk_append(gens, KOVREL_sk_get(ialt, i));  // room reserved
    }
    // The names now belong to gens, so only the emptied-out list is let go; freeing it with
    // GENERAL_NAMES_free would destroy names still in use.
    KOVREL_sk_release(ialt);
    return true;
}

// The value has to equal word exactly. "Copy" does not match, and such a pair goes on to
// append_name as an ordinary name. Null names and values are tolerated here and left for
// v2i_GENERAL_NAME_ex to report.
bool is_copy_pair(const CONF_VALUE *cnf, const char *keyword, const char *word) {
    return cnf->name != nullptr && kvrl_v3_name_cmp(cnf->name, keyword) == 0 && cnf->value != nullptr &&
           std::strcmp(cnf->value, word) == 0;
}

// Parses one pair and hands the result to gens. Until the append succeeds the name belongs to this
// function, which frees it on failure; errors in the pair itself are raised further down.
bool append_name(GENERAL_NAMES *gens, const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, CONF_VALUE *cnf) {
    GENERAL_NAME *gen = v2i_GENERAL_NAME(method, ctx, cnf);
    if (gen == nullptr) {
        return false;
    }
    if (KOVREL_sk_append(gens, gen) == 0) {
        GENERAL_NAME_free(gen);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return false;
    }
    return true;
}

// Text of an object into buf (at most len - 1 characters): true when made.
bool object_text(char *buf, int len, const ASN1_OBJECT *obj) { return i2t_ASN1_OBJECT(buf, len, obj) > 0; }

// One otherName kind that both output paths know. The rendered text serves as the name of a pair,
// while printed is a prefix with its own closing colon, put directly before the value.
struct OtherForm {
    int nid;
    int type;  // the value type it needs
    const char *rendered;
    const char *printed;
};
// Both output paths read this table through other_form. A new row with a value type other than
// UTF8String also needs the choice of wanted type in GENERAL_NAME_print extended, because that
// function works out the type by itself.
constexpr OtherForm kOtherForms[] = {
    {NID_msUPN, V_ASN1_UTF8STRING, "othername: UPN", "othername:UPN:"},
    {NID_id_on_SmtpUTF8Mailbox, V_ASN1_UTF8STRING, "othername: SmtpUTF8Mailbox", "othername:SmtpUTF8Mailbox:"},
    {NID_id_on_xmppAddr, V_ASN1_UTF8STRING, "othername: XmppAddr", "othername:XmppAddr:"},
    {NID_id_on_dnsSRV, V_ASN1_IA5STRING, "othername: SRVName", "othername:SRVName:"},
    {NID_id_on_NAIRealm, V_ASN1_UTF8STRING, "othername: NAIRealm", "othername:NAIRealm:"},
};

// Looks up the row for the name's OID; null means the kind has no row, which the two callers
// handle in different ways.
const OtherForm *other_form(const OTHERNAME *o) {
    const int nid = OBJ_obj2nid(o->type_id);
    for (const OtherForm &f : kOtherForms) {
        if (f.nid == nid) {
            return &f;
        }
    }
    return nullptr;
}

// Passes the bytes with their stored length, so the pair does not depend on a terminator in the
// ASN.1 string.
bool add_string(const char *name, const ASN1_STRING *s, KOVREL_SK **ret) {
    return kvrl_x509v3_add_len_value_uchar(name, s->data, static_cast<size_t>(s->length), ret) != 0;
}

// A kind from the table must carry its listed value type; otherwise this returns false, which
// makes the whole i2v call fail. Kinds outside the table are labelled with their OID, and show an
// IA5String or UTF8String value, or else "<unsupported>".
bool render_othername(const OTHERNAME *o, KOVREL_SK **ret) {
    if (const OtherForm *f = other_form(o)) {
        if (o->value == nullptr || o->value->type != f->type) {
            return false;
        }
        return add_string(f->rendered, o->value->value.asn1_string, ret);
    }
    char oid[256];
    // "othername: " takes 11 characters, the OID text at most 255 and the terminator 1, 267 in
    // all, which fits the 272 bytes.
    char name[sizeof oid + 16];
    if (object_text(oid, sizeof oid, o->type_id)) {
        std::snprintf(name, sizeof name, "othername: %s", oid);
    } else {
        std::strcpy(name, "othername");
    }
    if (o->value != nullptr && o->value->type == V_ASN1_IA5STRING &&
        add_string(name, o->value->value.asn1_string, ret)) {
        return true;
    }
    if (o->value != nullptr && o->value->type == V_ASN1_UTF8STRING &&
        add_string(name, o->value->value.asn1_string, ret)) {
        return true;
    }
    return X509V3_add_value(name, "<unsupported>", ret) != 0;
}

}  // namespace

// The method slots of the alternative-name extensions.
extern "C" KOVREL_SK *kvrl_v3_i2v_general_names(const X509V3_EXT_METHOD *method, void *names, KOVREL_SK *extlist) {
    return i2v_GENERAL_NAMES(method, static_cast<GENERAL_NAMES *>(names), extlist);
}

// Builds the subject's list from the pairs, in their order. The reserved size n is only a starting
// point, as one copy or move pair may add several names or none.
extern "C" void *v2i_subject_alt(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    const int n = KOVREL_sk_count(nval);
    kvrl::own::GeneralNames gens(KOVREL_sk_create_reserved(nullptr, n));
    if (gens == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    kvrl::Owned<X509_NAME, X509_NAME_free> before;  // the subject before the first move
    for (int i = 0; i < n; ++i) {
        auto *cnf = static_cast<CONF_VALUE *>(KOVREL_sk_get(nval, i));
        bool ok;
        if (is_copy_pair(cnf, "email", "copy")) {
            ok = copy_email(ctx, gens.get(), 0);
        } else if (is_copy_pair(cnf, "email", "move")) {
            // The same tests as in copy_email: a null ctx, test mode or an absent subject means
            // that no entry will be moved, so there is nothing to save.
            const X509_NAME *nm = ctx != nullptr && (ctx->flags & X509V3_CTX_TEST) == 0 ? subject_of(ctx) : nullptr;
            // Only the first move pair takes the copy. A second one would save a name whose
            // addresses are already gone.
            if (nm != nullptr && before == nullptr) {
                before.reset(X509_NAME_dup(nm));
                if (before == nullptr) {
                    KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509_LIB);
                    return nullptr;
                }
            }
            ok = copy_email(ctx, gens.get(), 1);
        } else {
            ok = append_name(gens.get(), method, ctx, cnf);
        }
        if (!ok) {
            // Any later pair can trigger this, not just the move itself. With email=move followed
            // by foo=bar, the first pair empties the addresses out of the subject, the second is
            // refused as an unknown keyword, and the saved name is then set again. A non-null copy
            // also implies that ctx and a subject exist, which restore_subject relies on.
            if (before != nullptr) {
                restore_subject(ctx, before.get());
            }
            return nullptr;
        }
    }
    return gens.release();
}

// Same scheme as v2i_subject_alt, but the special pair is issuer=copy. The issuer is only read, so
// there is no state to restore on failure. The e-mail forms have no special meaning here:
// email=copy is parsed as an address reading "copy".
extern "C" void *v2i_issuer_alt(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    const int n = KOVREL_sk_count(nval);
    kvrl::own::GeneralNames gens(KOVREL_sk_create_reserved(nullptr, n));
    if (gens == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        auto *cnf = static_cast<CONF_VALUE *>(KOVREL_sk_get(nval, i));
        const bool ok = is_copy_pair(cnf, "issuer", "copy") ? copy_issuer(ctx, gens.get())
                                                            : append_name(gens.get(), method, ctx, cnf);
        if (!ok) {
            return nullptr;
        }
    }
    return gens.release();
}

extern "C" {

// Parses value as the given kind into out, or into a new name when out is null. The result belongs
// to the caller either way, and null reports a failure. The is_nc flag affects IP addresses alone,
// choosing which of two parsers reads them.
GENERAL_NAME *a2i_GENERAL_NAME(GENERAL_NAME *out, const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, int gen_type,
                               const char *value, int is_nc) {
    (void)method;
    if (value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_MISSING_VALUE);
        return nullptr;
    }
    GENERAL_NAME *gen = out;
    if (gen == nullptr && (gen = GENERAL_NAME_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    bool ok = false;
    // Each case fills its own arm of the union and raises its own error, adding to whatever the
    // helper has raised; the shared code below only cleans up.
    switch (gen_type) {
    case GEN_EMAIL:
    case GEN_URI:
    case GEN_DNS:
        ok = set_ia5(&gen->d.ia5, value);
        if (!ok) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        }
        break;
    case GEN_RID:
        gen->d.registeredID = OBJ_txt2obj(value, 0);
        ok = gen->d.registeredID != nullptr;
        if (!ok) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_BAD_OBJECT, "value=%s", value);
        }
        break;
    case GEN_IPADD:
        gen->d.iPAddress = is_nc != 0 ? a2i_IPADDRESS_NC(value) : a2i_IPADDRESS(value);
        ok = gen->d.iPAddress != nullptr;
        if (!ok) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_BAD_IP_ADDRESS, "value=%s", value);
        }
        break;
    case GEN_DIRNAME:
        ok = do_dirname(gen, value, ctx);
        if (!ok) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_DIRNAME_ERROR);
        }
        break;
    case GEN_OTHERNAME:
        ok = do_othername(gen, value, ctx);
        if (!ok) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_OTHERNAME_ERROR);
        }
        break;
    default:
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_UNSUPPORTED_TYPE);
        break;
    }
    // Only a name allocated here is freed. One passed in through out stays with the caller.
    if (!ok) {
        if (out == nullptr) {
            GENERAL_NAME_free(gen);
        }
        return nullptr;
    }
    // The type is set last, so that it never announces an arm which failed to parse.
    gen->type = gen_type;
    return gen;
}

// Checks the pair, then maps its keyword to a type and leaves the value to a2i_GENERAL_NAME. The
// name is tested before the value, so a pair lacking both reports a null parameter rather than a
// missing value.
GENERAL_NAME *v2i_GENERAL_NAME_ex(GENERAL_NAME *out, const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, CONF_VALUE *cnf,
                                  int is_nc) {
    if (cnf == nullptr || cnf->name == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (cnf->value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_MISSING_VALUE);
        return nullptr;
    }
    struct Keyword {
        const char *word;
        int type;
    };
    static constexpr Keyword kKeywords[] = {
        {"email", GEN_EMAIL},
        {"URI", GEN_URI},
        {"DNS", GEN_DNS},
        {"RID", GEN_RID},
        {"IP", GEN_IPADD},
        {"dirName", GEN_DIRNAME},
        {"otherName", GEN_OTHERNAME},
    };
    // The first matching keyword decides; if its value then fails to parse, no further keyword is
    // tried.
    for (const Keyword &k : kKeywords) {
        if (kvrl_v3_name_cmp(cnf->name, k.word) == 0) {
            return a2i_GENERAL_NAME(out, method, ctx, k.type, cnf->value, is_nc);
        }
    }
    KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_UNSUPPORTED_OPTION, "name=%s", cnf->name);
    return nullptr;
}

// The plain form: it allocates a new name and reads IP addresses without the is_nc variant.
GENERAL_NAME *v2i_GENERAL_NAME(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, CONF_VALUE *cnf) {
    return v2i_GENERAL_NAME_ex(nullptr, method, ctx, cnf, 0);
}

// Builds a list with no special pairs: copy and move are taken as literal values here, unlike in
// the two alternative-name builders. One bad entry drops the whole list.
GENERAL_NAMES *v2i_GENERAL_NAMES(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    const int n = KOVREL_sk_count(nval);
    kvrl::own::GeneralNames gens(KOVREL_sk_create_reserved(nullptr, n));
    if (gens == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        if (!append_name(gens.get(), method, ctx, static_cast<CONF_VALUE *>(KOVREL_sk_get(nval, i)))) {
            return nullptr;
        }
    }
    return gens.release();
}

// Adds the pair for one name to ret and returns the list, which may have been created by the add
// call when ret was null. The caller must therefore go on with the returned pointer. Null reports
// a failure, while a null gen returns the list as it came.
KOVREL_SK *i2v_GENERAL_NAME(const X509V3_EXT_METHOD *method, GENERAL_NAME *gen, KOVREL_SK *ret) {
    (void)method;
    if (gen == nullptr) {
        return ret;
    }
    char text[256];
    bool ok = true;
    switch (gen->type) {
    case GEN_OTHERNAME:
        ok = render_othername(gen->d.otherName, &ret);
        break;
    case GEN_X400:
        ok = X509V3_add_value("X400Name", "<unsupported>", &ret) != 0;
        break;
    case GEN_EDIPARTY:
        ok = X509V3_add_value("EdiPartyName", "<unsupported>", &ret) != 0;
        break;
    case GEN_EMAIL:
        ok = add_string("email", gen->d.ia5, &ret);
        break;
    case GEN_DNS:
        ok = add_string("DNS", gen->d.ia5, &ret);
        break;
    case GEN_URI:
        ok = add_string("URI", gen->d.ia5, &ret);
        break;
    case GEN_DIRNAME:
        // The directory name is written into the fixed 256-byte buffer, in a different form from
        // the one GENERAL_NAME_print uses, so the two texts need not agree.
        ok = X509_NAME_oneline(gen->d.directoryName, text, sizeof text) != nullptr &&
             X509V3_add_value("DirName", text, &ret) != 0;
        break;
    case GEN_IPADD: {
        kvrl::OwnedBlock<char> ip(kvrl_ipaddr_to_asc(gen->d.iPAddress->data, gen->d.iPAddress->length));
        ok = ip != nullptr && X509V3_add_value("IP Address", ip.get(), &ret) != 0;
        break;
    }
    case GEN_RID:
        ok = object_text(text, sizeof text, gen->d.registeredID) && X509V3_add_value("Registered ID", text, &ret) != 0;
        break;
    default:
        break;
    }
    return ok ? ret : nullptr;
}

// Threads the growing list through i2v_GENERAL_NAME, one name at a time.
KOVREL_SK *i2v_GENERAL_NAMES(const X509V3_EXT_METHOD *method, GENERAL_NAMES *gens, KOVREL_SK *extlist) {
    KOVREL_SK *ret = extlist;
    for (int i = 0; i < KOVREL_sk_count(gens); ++i) {
        KOVREL_SK *tmp = i2v_GENERAL_NAME(method, static_cast<GENERAL_NAME *>(KOVREL_sk_get(gens, i)), ret);
        if (tmp == nullptr) {
            // Only a list started here is freed, with its pairs. A list passed in as extlist
            // remains the caller's, including the pairs added before the failure.
            if (extlist == nullptr) {
                KOVREL_sk_release_all(ret, free_conf_value);
            }
            return nullptr;
        }
        ret = tmp;
    }
    // With no names and no extlist there is still no list; an empty one is made because null would
    // read as a failure.
    if (ret == nullptr) {
        ret = KOVREL_sk_create();
    }
    return ret;
}

// Prints one name without a line end. A null name or an unknown type prints nothing and still
// returns 1; an IP address that cannot be turned into text returns 0.
int GENERAL_NAME_print(BIO *out, const GENERAL_NAME *gen) {
    if (gen == nullptr) {
        return 1;
    }
    switch (gen->type) {
    case GEN_OTHERNAME: {
        const OTHERNAME *o = gen->d.otherName;
        const int nid = OBJ_obj2nid(o->type_id);
        const int wanted = nid == NID_id_on_dnsSRV ? V_ASN1_IA5STRING : V_ASN1_UTF8STRING;
        const OtherForm *f = other_form(o);
        // A wrong value type or a kind outside the table prints as unsupported and the call still
        // succeeds. This is more lenient than render_othername for listed kinds, but it shows less
        // for others, whose string values are not printed.
        if (o->value == nullptr || o->value->type != wanted || f == nullptr) {
            (void)BIO_printf(out, "othername:<unsupported>");
            break;
        }
        // The string is counted, so its length is passed as the precision of the format rather
        // than relying on a terminator.
        const ASN1_STRING *s = o->value->value.asn1_string;
        (void)BIO_printf(out, "%s%.*s", f->printed, s->length, reinterpret_cast<const char *>(s->data));
        break;
    }
    case GEN_X400:
        (void)BIO_printf(out, "X400Name:<unsupported>");
        break;
    case GEN_EDIPARTY:
        (void)BIO_printf(out, "EdiPartyName:<unsupported>");
        break;
    case GEN_EMAIL:
        (void)BIO_printf(out, "email:");
        (void)ASN1_STRING_print(out, gen->d.ia5);
        break;
    case GEN_DNS:
        (void)BIO_printf(out, "DNS:");
        (void)ASN1_STRING_print(out, gen->d.ia5);
        break;
    case GEN_URI:
        (void)BIO_printf(out, "URI:");
        (void)ASN1_STRING_print(out, gen->d.ia5);
        break;
    // The output follows XN_FLAG_ONELINE, whose value is pinned by the assertion at the top, so a
    // change to the flag stops the build instead of silently altering this text.
    case GEN_DIRNAME:
        (void)BIO_printf(out, "DirName:");
        (void)X509_NAME_print_ex(out, gen->d.directoryName, 0, XN_FLAG_ONELINE);
        break;
    case GEN_IPADD: {
        kvrl::OwnedBlock<char> ip(kvrl_ipaddr_to_asc(gen->d.iPAddress->data, gen->d.iPAddress->length));
        if (ip == nullptr) {
            return 0;
        }
        (void)BIO_printf(out, "IP Address:%s", ip.get());
        break;
    }
    case GEN_RID:
        (void)BIO_printf(out, "Registered ID:");
        (void)i2a_ASN1_OBJECT(out, gen->d.registeredID);
        break;
    default:
        break;
    }
    return 1;
}

}  // extern "C"
