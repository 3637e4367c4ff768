// Certificate policies, CRL distribution points, the issuing distribution
// point and the attribute-authority distribution point built from
// configuration text (name/value pairs and sections).
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_name.h"
#include "internal/x509v3.h"

#include <cstring>

namespace {

// Builds the extension values from parsed configuration. The entry points are r2i_certpol,
// v2i_crld, v2i_idp and v2i_aaidp; they walk name/value pairs, open the sections these refer to
// and leave the fields to shared helpers, with set_dist_point_name and set_reasons serving the
// three kinds of distribution point. A partly built value stays with a local owner and is released
// when a step fails, so callers get a complete value or null. Sections are borrowed from the
// context and go back through it, while parsed lists are freed element by element.
void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }
void free_policy(void *v) { POLICYINFO_free(static_cast<POLICYINFO *>(v)); }
void free_general_name(void *v) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(v)); }
void free_dist_point(void *v) { DIST_POINT_free(static_cast<DIST_POINT *>(v)); }
void free_name_entry(void *v) { X509_NAME_ENTRY_free(static_cast<X509_NAME_ENTRY *>(v)); }

// Pairs may lack a section, name or value. Replacing null by empty text lets them be compared with
// strcmp and added to error data.
const char *text_or_empty(const char *s) { return s != nullptr ? s : ""; }

// The offending pair as error data, behind the newest error.
void pair_data(const CONF_VALUE *val) {
    // The leading 6 is the number of strings that follow and must change with them. The error has
    // to be raised before this call, since the data is attached to it.
    ERR_append_data(6, "section:", text_or_empty(val->section), ",name:", text_or_empty(val->name),
                    ",value:", text_or_empty(val->value));
}

void name_value_data(const CONF_VALUE *val) {
    ERR_append_data(4, "name=", text_or_empty(val->name), ", value=", text_or_empty(val->value));
}

const CONF_VALUE *pair_at(const KOVREL_SK *sk, int i) { return static_cast<const CONF_VALUE *>(KOVREL_sk_get(sk, i)); }

// A section fetched through the context, released through it.
class Section {
  public:
    // A section that is not found leaves get() null, which each user has to test. The list may be
    // used only while the object lives.
    Section(X509V3_CTX *ctx, const char *name) : ctx_(ctx), sk_(X509V3_get_section(ctx, name)) {}
    ~Section() {
        if (sk_ != nullptr) {
            X509V3_section_free(ctx_, sk_);
        }
    }
    // Copying is ruled out because two objects would release the same section twice.
    Section(const Section &) = delete;
    Section &operator=(const Section &) = delete;
    KOVREL_SK *get() const { return sk_; }

  private:
    X509V3_CTX *ctx_;
    KOVREL_SK *sk_;
};

// ---- Certificate policies ---------------------------------------------------

bool nref_nos(KOVREL_SK *nnums, const KOVREL_SK *nos) {
    // A list such as "1,2,3" parses into pairs whose text is in the name. Numbers appended before
    // a failure remain in nnums and are released with the notice that owns it.
    for (int i = 0; i < KOVREL_sk_count(nos); ++i) {
        ASN1_INTEGER *aint = s2i_ASN1_INTEGER(nullptr, pair_at(nos, i)->name);
        if (aint == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NUMBER);
            return false;
        }
        if (KOVREL_sk_append(nnums, aint) == 0) {
            ASN1_INTEGER_free(aint);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return false;
        }
    }
    return true;
}

// The string type an explicit text's prefix selects, and where the text
// after the prefix starts.
int explicit_text_type(const char *value, size_t *skip) {
    *skip = 0;
    // Only the text before the first colon can be a prefix. "UTF8:Hello" has n = 4, matches "UTF8"
    // and sets skip to 5, so the text starts at "Hello". "Note: x" also has n = 4 but matches
    // nothing, so it is kept whole as a visible string.
    const char *colon = std::strchr(value, ':');
    if (colon == nullptr) {
        return V_ASN1_VISIBLESTRING;
    }
    const size_t n = static_cast<size_t>(colon - value);
    const struct {
        const char *word;
        int type;
    } prefixes[] = {
        {"UTF8", V_ASN1_UTF8STRING},     {"UTF8String", V_ASN1_UTF8STRING}, {"BMP", V_ASN1_BMPSTRING},
        {"BMPSTRING", V_ASN1_BMPSTRING}, {"VISIBLE", V_ASN1_VISIBLESTRING}, {"VISIBLESTRING", V_ASN1_VISIBLESTRING},
    };
    for (const auto &p : prefixes) {
        // The length is compared as well, so that "UTF8String" is not taken for "UTF8" nor
        // "BMPSTRING" for "BMP". Case matters in these words.
        if (std::strlen(p.word) == n && std::strncmp(value, p.word, n) == 0) {
            *skip = n + 1;
            return p.type;
        }
    }
    return V_ASN1_VISIBLESTRING;
}

bool set_text(ASN1_STRING *s, const char *text) {
    return ASN1_STRING_set1_data(s, text, static_cast<int>(std::strlen(text))) != 0;
}

// Creates the reference on first use, so that organization and noticeNumbers fill the same one in
// whichever order they appear. Both of its members exist on return, even if configuration gives
// only one. The result belongs to the notice.
NOTICEREF *notice_ref(USERNOTICE *notice) {
    if (notice->noticeref == nullptr) {
        kvrl::Owned<NOTICEREF, NOTICEREF_free> ref(NOTICEREF_new());
        if (ref == nullptr) {
            return nullptr;
        }
        if (ref->organization == nullptr && (ref->organization = ASN1_VISIBLESTRING_new()) == nullptr) {
            return nullptr;
        }
        if (ref->noticenos == nullptr && (ref->noticenos = KOVREL_sk_create()) == nullptr) {
            return nullptr;
        }
        // Attached only when complete: a failure above leaves the notice without a reference
        // instead of with half of one.
        notice->noticeref = ref.release();
    }
    return notice->noticeref;
}

POLICYQUALINFO *notice_section(const KOVREL_SK *unot, bool ia5org) {
    kvrl::Owned<POLICYQUALINFO, POLICYQUALINFO_free> qual(POLICYQUALINFO_new());
    if (qual == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // A new qualifier may already hold an identifier, so that one is released before being
    // replaced. The new identifier must match the union member set below, since readers choose the
    // member by it.
    ASN1_OBJECT_free(qual->pqualid);
    if ((qual->pqualid = OBJ_nid2obj(NID_id_qt_unotice)) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    USERNOTICE *notice = USERNOTICE_new();
    if (notice == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // From here the qualifier owns the notice, so the error returns in the loop need no cleanup of
    // their own.
    qual->d.usernotice = notice;
    for (int i = 0; i < KOVREL_sk_count(unot); ++i) {
        const CONF_VALUE *cnf = pair_at(unot, i);
        const char *name = text_or_empty(cnf->name);
        const char *value = text_or_empty(cnf->value);
        if (std::strcmp(name, "explicitText") == 0) {
            // Also protects the first text: a second assignment would lose the only pointer to it.
            if (notice->exptext != nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", name);
                return nullptr;
            }
            size_t skip = 0;
            const int type = explicit_text_type(value, &skip);
            notice->exptext = ASN1_STRING_type_new(type);
            if (notice->exptext == nullptr || !set_text(notice->exptext, value + skip)) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
        } else if (std::strcmp(name, "organization") == 0) {
            NOTICEREF *ref = notice_ref(notice);
            if (ref == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
            // The organization is created as a visible string and only relabelled here. ia5org
            // comes from the policy list and does not affect the explicit text, whose type follows
            // its prefix.
            ref->organization->type = ia5org ? V_ASN1_IA5STRING : V_ASN1_VISIBLESTRING;
            if (!set_text(ref->organization, value)) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
        } else if (std::strcmp(name, "noticeNumbers") == 0) {
            NOTICEREF *ref = notice_ref(notice);
            if (ref == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
            KOVREL_SK *nos = X509V3_parse_list(value);
            if (nos == nullptr || KOVREL_sk_count(nos) == 0) {
                KOVREL_sk_release_all(nos, free_conf_value);
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NUMBERS);
                name_value_data(cnf);
                return nullptr;
            }
            // The result is kept so that the parsed list is freed on both outcomes before the
            // return.
            const bool ok = nref_nos(ref->noticenos, nos);
            KOVREL_sk_release_all(nos, free_conf_value);
            if (!ok) {
                return nullptr;
            }
        } else {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_OPTION);
            name_value_data(cnf);
            return nullptr;
        }
    }
    return qual.release();
}

// Takes qual over in either case: it goes into the policy's list or is freed on failure. Callers
// must not free or use it after a false result.
bool add_qualifier(POLICYINFO *pol, POLICYQUALINFO *qual) {
    if (pol->qualifiers == nullptr && (pol->qualifiers = KOVREL_sk_create()) == nullptr) {
        POLICYQUALINFO_free(qual);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return false;
    }
    if (KOVREL_sk_append(pol->qualifiers, qual) == 0) {
        POLICYQUALINFO_free(qual);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return false;
    }
    return true;
}

POLICYINFO *policy_section(X509V3_CTX *ctx, const KOVREL_SK *polstrs, bool ia5org) {
    kvrl::Owned<POLICYINFO, POLICYINFO_free> pol(POLICYINFO_new());
    if (pol == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // A new policy may hold a placeholder identifier: whether one was
    // given is tracked here.
    bool have_id = false;
    for (int i = 0; i < KOVREL_sk_count(polstrs); ++i) {
        const CONF_VALUE *cnf = pair_at(polstrs, i);
        const char *name = text_or_empty(cnf->name);
        const char *value = text_or_empty(cnf->value);
        if (std::strcmp(name, "policyIdentifier") == 0) {
            if (have_id) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", name);
                return nullptr;
            }
            // The new identifier is made before the old one is released, so a bad text leaves the
            // policy intact for its owner to free.
            ASN1_OBJECT *pobj = OBJ_txt2obj(value, 0);
            if (pobj == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
                pair_data(cnf);
                return nullptr;
            }
            ASN1_OBJECT_free(pol->policyid);
            pol->policyid = pobj;
            have_id = true;
        } else if (kvrl_v3_name_cmp(name, "CPS") == 0) {
            POLICYQUALINFO *qual = POLICYQUALINFO_new();
            if (qual == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
            if (!add_qualifier(pol.get(), qual)) {
                return nullptr;
            }
            // The qualifier is already in the policy's list and is filled in through the pointer
            // kept here. A failure from this point on is cleaned up by releasing the policy;
            // freeing qual as well would free it twice.
            ASN1_OBJECT_free(qual->pqualid);
            if ((qual->pqualid = OBJ_nid2obj(NID_id_qt_cps)) == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_INTERNAL_ERROR);
                return nullptr;
            }
            if ((qual->d.cpsuri = ASN1_IA5STRING_new()) == nullptr || !set_text(qual->d.cpsuri, value)) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                return nullptr;
            }
        } else if (kvrl_v3_name_cmp(name, "userNotice") == 0) {
            // A notice can be given only as a section reference. An empty value fails here too,
            // because its first character is the terminator.
            if (value[0] != '@') {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXPECTED_A_SECTION_NAME);
                pair_data(cnf);
                return nullptr;
            }
            Section unot(ctx, value + 1);
            if (unot.get() == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_SECTION);
                pair_data(cnf);
                return nullptr;
            }
            POLICYQUALINFO *qual = notice_section(unot.get(), ia5org);
            if (qual == nullptr || !add_qualifier(pol.get(), qual)) {
                return nullptr;
            }
        } else {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_OPTION);
            pair_data(cnf);
            return nullptr;
        }
    }
    // The identifier may stand anywhere in the section, so its absence is known only after the
    // loop. An empty section ends here as well.
    if (!have_id) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_POLICY_IDENTIFIER);
        return nullptr;
    }
    return pol.release();
}

// ---- Distribution points ------------------------------------------------------

bool set_reasons(ASN1_BIT_STRING **pbs, const char *value) {
    // Refuses to replace reasons that are already set, which makes a repeated field an error. *pbs
    // is written only after every word has been accepted.
    if (*pbs != nullptr || value == nullptr) {
        return false;
    }
    KOVREL_SK *rsns = X509V3_parse_list(value);
    if (rsns == nullptr) {
        return false;
    }
    kvrl::Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bs(ASN1_BIT_STRING_new());
    bool ok = bs != nullptr;
    // One unknown word clears ok and ends the loop, so the whole list is refused.
    // "keyCompromise,superseded" sets bits 1 and 4 by way of the short names in reason_flags.
    for (int i = 0; ok && i < KOVREL_sk_count(rsns); ++i) {
        const char *word = text_or_empty(pair_at(rsns, i)->name);
        bool known = false;
        for (const BIT_STRING_BITNAME *r = reason_flags; r->lname != nullptr; ++r) {
            if (std::strcmp(word, r->sname) == 0) {
                known = ASN1_BIT_STRING_set_bit(bs.get(), r->bitnum, 1) != 0;
                break;
            }
        }
        ok = known;
    }
    KOVREL_sk_release_all(rsns, free_conf_value);
    if (!ok) {
        return false;
    }
    *pbs = bs.release();
    return true;
}

// A leading '@' names a section of general names; other text is itself the list. sect must not be
// null, which the callers ensure by letting set_dist_point_name refuse pairs without a value
// first.
GENERAL_NAMES *gnames_from_sectname(X509V3_CTX *ctx, const char *sect) {
    KOVREL_SK *gnsect;
    const bool from_section = sect[0] == '@';
    if (from_section) {
        gnsect = X509V3_get_section(ctx, sect + 1);
    } else {
        gnsect = X509V3_parse_list(sect);
    }
    if (gnsect == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_SECTION_NOT_FOUND);
        return nullptr;
    }
    GENERAL_NAMES *gens = v2i_GENERAL_NAMES(nullptr, ctx, gnsect);
    // The release has to match the source: a section belongs to the context, while a parsed list
    // and its pairs belong to this function. It happens whether or not the conversion succeeded.
    if (from_section) {
        X509V3_section_free(ctx, gnsect);
    } else {
        KOVREL_sk_release_all(gnsect, free_conf_value);
    }
    return gens;
}

// 1: the pair named the point's name; 0: not a name pair; -1: error.
int set_dist_point_name(DIST_POINT_NAME **pdp, X509V3_CTX *ctx, const CONF_VALUE *cnf) {
    // Tested before the name is looked at, so a pair without a value is an error for other fields
    // too. After a result of 0, callers can count on cnf->value being non-null.
    if (cnf->value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_MISSING_VALUE);
        return -1;
    }
    const char *name = text_or_empty(cnf->name);
    GENERAL_NAMES *fnm = nullptr;
    KOVREL_SK *rnm = nullptr;
    // Compares only the first 8 characters, so a name such as "fullname.1" is accepted as well;
    // "relativename" must match in full.
    if (std::strncmp(name, "fullname", 8) == 0) {
        if ((fnm = gnames_from_sectname(ctx, cnf->value)) == nullptr) {
            return -1;
        }
    } else if (std::strcmp(name, "relativename") == 0) {
        Section dnsect(ctx, cnf->value);
        if (dnsect.get() == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_SECTION_NOT_FOUND);
            return -1;
        }
        kvrl::Owned<X509_NAME, X509_NAME_free> nm(X509_NAME_new());
        if (nm == nullptr || X509V3_NAME_from_section(nm.get(), dnsect.get(), MBSTRING_ASC) == 0) {
            return -1;
        }
        const int n = X509_NAME_entry_count(nm.get());
        if (n <= 0) {
            return -1;
        }
        // Entries carry the number of the component they belong to, counted from 0. If the last
        // one is 0, all are in a single component, as a relative name requires; a second component
        // would make it 1.
        if (X509_NAME_get_entry(nm.get(), n - 1)->set != 0) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_MULTIPLE_RDNS);
            return -1;
        }
        if ((rnm = KOVREL_sk_create()) == nullptr) {
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            // The entries are duplicated because nm and its own entries are released at the end of
            // this block, while the list lives on in the point.
            X509_NAME_ENTRY *ne = X509_NAME_ENTRY_dup(X509_NAME_get_entry(nm.get(), i));
            if (ne == nullptr || KOVREL_sk_append(rnm, ne) == 0) {
                X509_NAME_ENTRY_free(ne);
                KOVREL_sk_release_all(rnm, free_name_entry);
                return -1;
            }
        }
    } else {
        return 0;
    }
    // The target is tested after the new name is built, so that name must be released here. It
    // also means that fullname and relativename exclude each other within one point.
    if (*pdp != nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_DISTPOINT_ALREADY_SET);
        KOVREL_sk_release_all(fnm, free_general_name);
        KOVREL_sk_release_all(rnm, free_name_entry);
        return -1;
    }
    DIST_POINT_NAME *dpn = DIST_POINT_NAME_new();
    if (dpn == nullptr) {
        KOVREL_sk_release_all(fnm, free_general_name);
        KOVREL_sk_release_all(rnm, free_name_entry);
        return -1;
    }
    // One of the two lists is set by now, and it decides the type that print_distpoint later uses
    // to read the union. The lists change owner here and must not be freed afterwards.
    if (fnm != nullptr) {
        dpn->type = 0;
        dpn->name.fullname = fnm;
    } else {
        dpn->type = 1;
        dpn->name.relativename = rnm;
    }
    *pdp = dpn;
    return 1;
}

DIST_POINT *crldp_from_section(X509V3_CTX *ctx, const KOVREL_SK *nval) {
    kvrl::Owned<DIST_POINT, DIST_POINT_free> point(DIST_POINT_new());
    if (point == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(nval); ++i) {
        const CONF_VALUE *cnf = pair_at(nval, i);
        const int ret = set_dist_point_name(&point->distpoint, ctx, cnf);
        // A positive result means that the pair is used up, and a negative one ends the build.
        // Only 0 goes on to the field names below.
        if (ret > 0) {
            continue;
        }
        if (ret < 0) {
            return nullptr;
        }
        const char *name = text_or_empty(cnf->name);
        if (std::strcmp(name, "reasons") == 0) {
            if (!set_reasons(&point->reasons, cnf->value)) {
                return nullptr;
            }
        } else if (std::strcmp(name, "CRLissuer") == 0) {
            if (point->CRLissuer != nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", name);
                return nullptr;
            }
            if ((point->CRLissuer = gnames_from_sectname(ctx, cnf->value)) == nullptr) {
                return nullptr;
            }
        }
    }
    return point.release();
}

// A full name of the one general name a pair with a value gives; its
// errors are raised under the name of the builder that asked (func).
DIST_POINT_NAME *full_name_of(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, CONF_VALUE *cnf, const char *func) {
    // Raises with the name passed in as func, since __func__ in here would name this helper's code
    // instead of the builder the user called.
    auto raise = [func](int reason) { kvrl_err_raise(ERR_LIB_X509V3, reason, __FILE__, __LINE__, func, nullptr); };
    GENERAL_NAME *gen = v2i_GENERAL_NAME(method, ctx, cnf);
    if (gen == nullptr) {
        return nullptr;
    }
    KOVREL_SK *gens = KOVREL_sk_create();
    if (gens == nullptr) {
        GENERAL_NAME_free(gen);
        raise(ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (KOVREL_sk_append(gens, gen) == 0) {
        GENERAL_NAME_free(gen);
        // The append failed, so the list does not hold gen: it was freed alone and only the empty
        // list is released. Once the append has succeeded, freeing the list with its elements
        // covers both.
        KOVREL_sk_release(gens);
        raise(ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    DIST_POINT_NAME *dpn = DIST_POINT_NAME_new();
    if (dpn == nullptr) {
        KOVREL_sk_release_all(gens, free_general_name);
        raise(ERR_R_ASN1_LIB);
        return nullptr;
    }
    dpn->type = 0;
    dpn->name.fullname = gens;
    return dpn;
}

bool set_bool(const CONF_VALUE *cnf, int *field) { return X509V3_get_value_bool(cnf, field) != 0; }

}  // namespace

extern "C" {

void *r2i_certpol(const X509V3_EXT_METHOD *, X509V3_CTX *ctx, const char *value) {
    KOVREL_SK *vals = X509V3_parse_list(value);
    if (vals == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
        return nullptr;
    }
    KOVREL_SK *pols = KOVREL_sk_create();
    // Failures in the loop clear this flag instead of returning, so that the parsed list and the
    // policies are released in one place below.
    bool ok = pols != nullptr;
    if (!ok) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
    }
    bool ia5org = false;
    for (int i = 0; ok && i < KOVREL_sk_count(vals); ++i) {
        const CONF_VALUE *cnf = pair_at(vals, i);
        // Each element must be a bare word: a policy identifier, a section reference or the ia5org
        // switch. An element with a value is refused.
        if (cnf->value != nullptr || cnf->name == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_POLICY_IDENTIFIER);
            name_value_data(cnf);
            ok = false;
            break;
        }
        const char *pstr = cnf->name;
        if (std::strcmp(pstr, "ia5org") == 0) {
            // The switch acts from its position onwards. In "ia5org,@a" the section a is read with
            // it on, while in "@a,ia5org" that section has already been read with it off.
            ia5org = true;
            continue;
        }
        POLICYINFO *pol;
        if (pstr[0] == '@') {
            // The section stays open until the end of this block, which covers the call to
            // policy_section that reads it.
            Section polsect(ctx, pstr + 1);
            if (polsect.get() == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_SECTION, "%s", pstr);
                ok = false;
                break;
            }
            pol = policy_section(ctx, polsect.get(), ia5org);
            if (pol == nullptr) {
                ok = false;
                break;
            }
        } else {
            ASN1_OBJECT *pobj = OBJ_txt2obj(pstr, 0);
            if (pobj == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER, "%s", pstr);
                ok = false;
                break;
            }
            pol = POLICYINFO_new();
            if (pol == nullptr) {
                ASN1_OBJECT_free(pobj);
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
                ok = false;
                break;
            }
            // The new policy may come with an identifier already in place; it is released so that
            // the assignment does not leak it.
            ASN1_OBJECT_free(pol->policyid);
            pol->policyid = pobj;
        }
        if (KOVREL_sk_append(pols, pol) == 0) {
            POLICYINFO_free(pol);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            ok = false;
        }
    }
    KOVREL_sk_release_all(vals, free_conf_value);
    if (!ok) {
        KOVREL_sk_release_all(pols, free_policy);
        return nullptr;
    }
    return pols;
}

void *v2i_crld(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    KOVREL_SK *crld = KOVREL_sk_create();
    if (crld == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(nval); ++i) {
        auto *cnf = static_cast<CONF_VALUE *>(KOVREL_sk_get(nval, i));
        DIST_POINT *point = nullptr;
        // An element without a value names the section describing a whole point. One with a value
        // is a single general name and gives a point with only a full name. Each element adds one
        // point, in list order.
        if (cnf->value == nullptr) {
            Section dpsect(ctx, cnf->name);
            if (dpsect.get() != nullptr) {
                point = crldp_from_section(ctx, dpsect.get());
            }
        } else if (DIST_POINT_NAME *dpn = full_name_of(method, ctx, cnf, __func__)) {
            if ((point = DIST_POINT_new()) == nullptr) {
                DIST_POINT_NAME_free(dpn);
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            } else {
                point->distpoint = dpn;
            }
        }
        if (point == nullptr || KOVREL_sk_append(crld, point) == 0) {
            // A point that exists here was built but not appended, so it is freed separately and
            // the error is raised. If it is null, building it failed earlier. Both cases discard
            // the whole list.
            if (point != nullptr) {
                DIST_POINT_free(point);
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            }
            KOVREL_sk_release_all(crld, free_dist_point);
            return nullptr;
        }
    }
    return crld;
}

void *v2i_idp(const X509V3_EXT_METHOD *, X509V3_CTX *ctx, KOVREL_SK *nval) {
    kvrl::Owned<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> idp(ISSUING_DIST_POINT_new());
    if (idp == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(nval); ++i) {
        const CONF_VALUE *cnf = pair_at(nval, i);
        // The name is tried first for each pair. Because the target is the same field every time,
        // a second name in the list is refused.
        const int ret = set_dist_point_name(&idp->distpoint, ctx, cnf);
        if (ret > 0) {
            continue;
        }
        if (ret < 0) {
            return nullptr;
        }
        // A list a caller built may hold a value without a name: no
        // field of that name, so "invalid name" (not a read through null).
        const char *name = text_or_empty(cnf->name);
        bool ok;
        if (std::strcmp(name, "onlyuser") == 0) {
            ok = set_bool(cnf, &idp->onlyuser);
        } else if (std::strcmp(name, "onlyCA") == 0) {
            ok = set_bool(cnf, &idp->onlyCA);
        } else if (std::strcmp(name, "onlyAA") == 0) {
            ok = set_bool(cnf, &idp->onlyattr);
        } else if (std::strcmp(name, "indirectCRL") == 0) {
            ok = set_bool(cnf, &idp->indirectCRL);
        } else if (std::strcmp(name, "onlysomereasons") == 0) {
            ok = set_reasons(&idp->onlysomereasons, cnf->value);
        } else {
            // An unknown name is an error here, while the section readers of v2i_crld and
            // v2i_aaidp pass over names they do not know.
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NAME);
            name_value_data(cnf);
            ok = false;
        }
        if (!ok) {
            return nullptr;
        }
    }
    return idp.release();
}

void *v2i_aaidp(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *nval) {
    // The value is a single point, so only the first pair is read. It gives either a general name
    // directly or the name of the section describing the point.
    if (KOVREL_sk_count(nval) <= 0) {
        return nullptr;
    }
    auto *cnf = static_cast<CONF_VALUE *>(KOVREL_sk_get(nval, 0));
    if (cnf->value != nullptr) {
        DIST_POINT_NAME *dpn = full_name_of(method, ctx, cnf, __func__);
        if (dpn == nullptr) {
            return nullptr;
        }
        KVRL_AA_DIST_POINT *point = KVRL_AA_DIST_POINT_new();
        if (point == nullptr) {
            DIST_POINT_NAME_free(dpn);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
        point->distpoint = dpn;
        return point;
    }
    // Stays open until the function returns, so the loop below can borrow its pairs.
    Section sect(ctx, cnf->name);
    if (sect.get() == nullptr) {
        return nullptr;
    }
    kvrl::Owned<KVRL_AA_DIST_POINT, KVRL_AA_DIST_POINT_free> point(KVRL_AA_DIST_POINT_new());
    if (point == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(sect.get()); ++i) {
        const CONF_VALUE *c = pair_at(sect.get(), i);
        const int ret = set_dist_point_name(&point->distpoint, ctx, c);
        if (ret > 0) {
            continue;
        }
        if (ret < 0) {
            return nullptr;
        }
        const char *name = text_or_empty(c->name);
        // Starts as true so that a name matching none of the fields leaves it unchanged and the
        // loop goes on.
        bool ok = true;
        if (std::strcmp(name, "reasons") == 0) {
            ok = set_reasons(&point->reasons, c->value);
        } else if (std::strcmp(name, "indirectCRL") == 0) {
            ok = set_bool(c, &point->indirectCRL);
        } else if (std::strcmp(name, "containsUserAttributeCerts") == 0) {
            ok = set_bool(c, &point->containsUserAttributeCerts);
        } else if (std::strcmp(name, "containsAACerts") == 0) {
            ok = set_bool(c, &point->containsAACerts);
        } else if (std::strcmp(name, "containsSOAPublicKeyCerts") == 0) {
            ok = set_bool(c, &point->containsSOAPublicKeyCerts);
        }
        if (!ok) {
            return nullptr;
        }
    }
    return point.release();
}

}  // extern "C"
