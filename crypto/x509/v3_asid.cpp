// AS identifier delegation (RFC 3779 section 3.2.3): the value records,
// the canonical form, subsets, validation over a chain and the text forms.
#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"
#include "internal/x509v3.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

namespace tpl = kvrl::asn1::tpl;

// ASRange ::= SEQUENCE { min ASId, max ASId }
constexpr ASN1_TEMPLATE kRangeFields[] = {
    KVRL_ASN1_FIELD(ASRange, min, ASN1_INTEGER),
    KVRL_ASN1_FIELD(ASRange, max, ASN1_INTEGER),
};
// Both fields are mandatory, but nothing in the template puts min at or below max; a decoded range
// may be reversed, and the canonical-form functions below test for that.
constexpr ASN1_ITEM kRange = tpl::sequence(kRangeFields, sizeof(ASRange), "ASRange");

// ASIdOrRange ::= CHOICE { id ASId, range ASRange }
constexpr ASN1_TEMPLATE kIdOrRangeFields[] = {
    KVRL_ASN1_FIELD(ASIdOrRange, u.id, ASN1_INTEGER),
    KVRL_ASN1_FIELD(ASIdOrRange, u.range, ASRange),
};
// The template is given the offset of type because that field tells which member of u is in use;
// the code below tests type before it touches u.id or u.range.
constexpr ASN1_ITEM kIdOrRange =
    tpl::choice(kIdOrRangeFields, offsetof(ASIdOrRange, type), sizeof(ASIdOrRange), "ASIdOrRange");

// ASIdentifierChoice ::= CHOICE { inherit NULL, asIdsOrRanges SEQUENCE OF ASIdOrRange }
constexpr ASN1_TEMPLATE kChoiceFields[] = {
    KVRL_ASN1_FIELD(ASIdentifierChoice, u.inherit, ASN1_NULL),
    tpl::seq_of(KVRL_ASN1_FIELD(ASIdentifierChoice, u.asIdsOrRanges, ASIdOrRange)),
};
constexpr ASN1_ITEM kChoice =
    tpl::choice(kChoiceFields, offsetof(ASIdentifierChoice, type), sizeof(ASIdentifierChoice), "ASIdentifierChoice");

// ASIdentifiers ::= SEQUENCE { asnum [0] EXPLICIT ASIdentifierChoice OPTIONAL,
//     rdi [1] EXPLICIT ASIdentifierChoice OPTIONAL }
constexpr ASN1_TEMPLATE kIdentifiersFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(ASIdentifiers, asnum, ASIdentifierChoice))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(ASIdentifiers, rdi, ASIdentifierChoice))),
};
// The two fields share one type, so without the [0] and [1] tags a lone rdi could not be told from
// a lone asnum. An absent choice is a null pointer, which the functions below treat as nothing
// claimed.
constexpr ASN1_ITEM kIdentifiers = tpl::sequence(kIdentifiersFields, sizeof(ASIdentifiers), "ASIdentifiers");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(ASRange, kRange)
KVRL_ASN1_FUNCTIONS(ASRange, ASRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdOrRange, kIdOrRange)
KVRL_ASN1_FUNCTIONS(ASIdOrRange, ASIdOrRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdentifierChoice, kChoice)
KVRL_ASN1_FUNCTIONS(ASIdentifierChoice, ASIdentifierChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdentifiers, kIdentifiers)
KVRL_ASN1_FUNCTIONS(ASIdentifiers, ASIdentifiers)

// ------------------------------------------------------------------------
// Canonical form, containment and validation.

namespace {

ASIdOrRange *aor_at(const KOVREL_SK *sk, int i) { return static_cast<ASIdOrRange *>(KOVREL_sk_get(sk, i)); }

// Sort order for the list: lowest number first, then highest when both elements are ranges. An id
// and a range with the same minimum, such as 5 and 5-9, compare equal; their relative order does
// not matter, because canonizing rejects them as overlapping either way.
int id_or_range_cmp_raw(const ASIdOrRange *a, const ASIdOrRange *b) {
    const ASN1_INTEGER *amin = a->type == ASIdOrRange_id ? a->u.id : a->u.range->min;
    const ASN1_INTEGER *bmin = b->type == ASIdOrRange_id ? b->u.id : b->u.range->min;
    const int r = ASN1_INTEGER_cmp(amin, bmin);
    if (r != 0 || a->type != ASIdOrRange_range || b->type != ASIdOrRange_range) {
        return r;
    }
    return ASN1_INTEGER_cmp(a->u.range->max, b->u.range->max);
}

// The stack hands its comparator pointers to the slots, not the elements, hence the extra
// dereference.
int ASIdOrRange_cmp(const void *a, const void *b) {
    return id_or_range_cmp_raw(*static_cast<const ASIdOrRange *const *>(a),
                               *static_cast<const ASIdOrRange *const *>(b));
}

// Gives an element's bounds as borrowed pointers. For a single id both outputs are the same
// object, so a caller that moves one of them elsewhere must not free the other. False means a null
// element, an unknown type or a missing integer, and the outputs are then not to be used.
bool extract_min_max(const ASIdOrRange *aor, ASN1_INTEGER **min, ASN1_INTEGER **max) {
    if (aor == nullptr) {
        return false;
    }
    switch (aor->type) {
    case ASIdOrRange_id:
        *min = *max = aor->u.id;
        return *min != nullptr;
    case ASIdOrRange_range:
        if (aor->u.range == nullptr) {
            return false;
        }
        *min = aor->u.range->min;
        *max = aor->u.range->max;
        return *min != nullptr && *max != nullptr;
    default:
        return false;
    }
}

// max + 1 as an INTEGER, reusing the scratch number and integer.
bool plus_one(const ASN1_INTEGER *max, BIGNUM *&bn, ASN1_INTEGER *&out) {
    // The number is allocated on first use and kept by the caller, so a loop over many elements
    // reuses one BIGNUM.
    if (bn == nullptr && (bn = BN_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_BN_LIB);
        return false;
    }
    // The sum is made on a BIGNUM, so there is no wrap at a machine word: 4294967295 gives
    // 4294967296, not 0.
    if (ASN1_INTEGER_to_BN(max, bn) == nullptr || BN_add_word(bn, 1) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_BN_LIB);
        return false;
    }
    // With out null a new integer is allocated, otherwise the existing one is overwritten. On
    // failure out keeps its former value, so its owner can still free it.
    ASN1_INTEGER *r = BN_to_ASN1_INTEGER(bn, out);
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return false;
    }
    out = r;
    return true;
}

// Owns the two temporaries that plus_one fills in, so that early returns and breaks in the callers
// release them. Copying is deleted because two copies would free the same pointers.
struct Scratch {
    BIGNUM *bn = nullptr;
    ASN1_INTEGER *aint = nullptr;
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() {
        BN_free(bn);
        ASN1_INTEGER_free(aint);
    }
};

// Canonical means ascending, without overlap, and with neighbours that touch already merged. An
// absent or inheriting choice has no list to check and passes; an empty list does not. Errors
// while computing also give 0, so 0 does not by itself prove a bad order.
int ASIdentifierChoice_is_canonical(const ASIdentifierChoice *choice) {
    if (choice == nullptr || choice->type == ASIdentifierChoice_inherit) {
        return 1;
    }
    if (choice->type != ASIdentifierChoice_asIdsOrRanges || KOVREL_sk_count(choice->u.asIdsOrRanges) <= 0) {
        return 0;
    }
    const KOVREL_SK *list = choice->u.asIdsOrRanges;
    Scratch s;
    const int n = KOVREL_sk_count(list);
    // Looks at neighbouring pairs, which is enough because ascending order carries over from pair
    // to pair. With one element the loop body does not run.
    for (int i = 0; i + 1 < n; ++i) {
        ASN1_INTEGER *a_min = nullptr, *a_max = nullptr, *b_min = nullptr, *b_max = nullptr;
        if (!extract_min_max(aor_at(list, i), &a_min, &a_max) ||
            !extract_min_max(aor_at(list, i + 1), &b_min, &b_max)) {
            return 0;
        }
        if (ASN1_INTEGER_cmp(a_min, b_min) >= 0 || ASN1_INTEGER_cmp(a_min, a_max) > 0 ||
            ASN1_INTEGER_cmp(b_min, b_max) > 0) {
            return 0;
        }
        // A gap of at least one number must lie between neighbours. After 1-5, an element starting
        // at 6 fails (6 >= 6) since it should be part of 1-6, while one starting at 7 passes (6 <
        // 7).
        if (!plus_one(a_max, s.bn, s.aint) || ASN1_INTEGER_cmp(s.aint, b_min) >= 0) {
            return 0;
        }
    }
    // The loop covers the last element only as the second of a pair, so a list holding just one
    // range, say 9-3, is caught here.
    const ASIdOrRange *last = aor_at(list, n - 1);
    if (last != nullptr && last->type == ASIdOrRange_range) {
        ASN1_INTEGER *a_min = nullptr, *a_max = nullptr;
        if (!extract_min_max(last, &a_min, &a_max) || ASN1_INTEGER_cmp(a_min, a_max) > 0) {
            return 0;
        }
    }
    return 1;
}

// Sorts the list and merges touching elements in place. For 3, 1-2, 7 the sort gives 1-2, 3, 7;
// then 3 is absorbed to make 1-3, and 7 moves down into slot 1. Overlaps are an error and are not
// merged. On failure the list may already be reordered and partly merged, but it can still be
// freed.
int ASIdentifierChoice_canonize(ASIdentifierChoice *choice) {
    if (choice == nullptr || choice->type == ASIdentifierChoice_inherit) {
        return 1;
    }
    if (choice->type != ASIdentifierChoice_asIdsOrRanges || KOVREL_sk_count(choice->u.asIdsOrRanges) <= 0) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_VALUE_ERROR);
        return 0;
    }
    KOVREL_SK *list = choice->u.asIdsOrRanges;
    KOVREL_sk_order(list);
    Scratch s;
    bool ok = true;
    const int n = KOVREL_sk_count(list);
    // Slots below j hold the finished elements; slots from j up to i are null, their contents
    // having been moved or absorbed.
    int j = 0;
    for (int i = 0; i < n; ++i) {
        ASIdOrRange *a = aor_at(list, i);
        ASN1_INTEGER *a_min = nullptr, *a_max = nullptr;
        if (!extract_min_max(a, &a_min, &a_max) || ASN1_INTEGER_cmp(a_min, a_max) > 0) {
            ok = false;
            break;
        }
        if (j > 0) {
            // p is the last finished element, the one that a may extend. If the list is still out
            // of order at this point, the comparison of minimums refuses it.
            ASIdOrRange *p = aor_at(list, j - 1);
            ASN1_INTEGER *p_min = nullptr, *p_max = nullptr;
            if (!extract_min_max(p, &p_min, &p_max) || ASN1_INTEGER_cmp(p_min, a_min) > 0) {
                ok = false;
                break;
            }
            // Equality counts as overlap too, so the same number listed twice is rejected here.
            if (ASN1_INTEGER_cmp(p_max, a_min) >= 0) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_VALUE_ERROR);
                ok = false;
                break;
            }
            if (!plus_one(p_max, s.bn, s.aint)) {
                ok = false;
                break;
            }
            if (ASN1_INTEGER_cmp(s.aint, a_min) == 0) {
                // Adjacent: p grows to the element's maximum.
                if (p->type == ASIdOrRange_id) {
                    // A single id cannot hold two bounds, so p becomes a range. The integers that
                    // came with the new range are freed first, then p's id becomes its minimum;
                    // u.id is read before u.range is assigned.
                    ASRange *r = ASRange_new();
                    if (r == nullptr) {
                        ok = false;
                        break;
                    }
                    ASN1_INTEGER_free(r->min);
                    ASN1_INTEGER_free(r->max);
                    r->min = p->u.id;
                    // a_max still belongs to a here; ownership moves to p, and a's own pointer is
                    // cleared below before a is freed.
                    r->max = a_max;
                    p->type = ASIdOrRange_range;
                    p->u.range = r;
                } else {
                    ASN1_INTEGER_free(p->u.range->max);
                    p->u.range->max = a_max;
                }
                // Without this, freeing a would also free the maximum that p now holds. For an id
                // that was its one integer; for a range the minimum remains and goes with a.
                if (a->type == ASIdOrRange_id) {
                    a->u.id = nullptr;
                } else {
                    a->u.range->max = nullptr;
                }
                ASIdOrRange_free(a);
                // The slot is emptied because a is gone, and j stays put so that the next element
                // is compared with the grown p.
                KOVREL_sk_set(list, i, nullptr);
                continue;
            }
        }
        // Closes the gap left by absorbed elements. The old slot is cleared so that no element
        // sits in two slots.
        if (i != j) {
            KOVREL_sk_set(list, j, a);
            KOVREL_sk_set(list, i, nullptr);
        }
        ++j;
    }
    // Packs the elements that remain to the front. This also runs after a break, when nulls may
    // lie between the finished elements and those not yet reached.
    int w = 0;
    for (int r = 0; r < n; ++r) {
        if (void *e = KOVREL_sk_get(list, r)) {
            KOVREL_sk_set(list, w++, e);
        }
    }
    while (KOVREL_sk_count(list) > w) {
        // Slots past w hold nulls or second copies of pointers already moved down, so they are
        // dropped without freeing what they point to.
        KOVREL_sk_take_last(list);
    }
    // The result is judged by the same test that validation uses, so success here means the list
    // will be accepted there.
    return ok ? ASIdentifierChoice_is_canonical(choice) : 0;
}

// Tells whether each child element lies within a single parent element. Both lists are walked
// once, side by side, which relies on both being canonical: with unmerged parents 1-5 and 6-10, a
// child 4-7 would be refused although its numbers are covered.
bool asid_contains(const KOVREL_SK *parent, const KOVREL_SK *child) {
    // No child list means nothing to cover, so it is contained even in an absent parent; this test
    // therefore has to come before the one on parent.
    if (child == nullptr || child == parent) {
        return true;
    }
    if (parent == nullptr) {
        return false;
    }
    // p is not reset between children. Later children have higher maximums, so a parent passed
    // over for one cannot hold the next.
    int p = 0;
    const int np = KOVREL_sk_count(parent);
    for (int c = 0; c < KOVREL_sk_count(child); ++c) {
        ASN1_INTEGER *c_min = nullptr, *c_max = nullptr;
        if (!extract_min_max(aor_at(child, c), &c_min, &c_max)) {
            return false;
        }
        for (;;) {
            ASN1_INTEGER *p_min = nullptr, *p_max = nullptr;
            if (p >= np || !extract_min_max(aor_at(parent, p), &p_min, &p_max)) {
                return false;
            }
            // This parent ends too early. With parents 1-10 and 20-30, child 22-25 skips the first
            // (10 < 25) and fits the second.
            if (ASN1_INTEGER_cmp(p_max, c_max) < 0) {
                ++p;
                continue;
            }
            // This is the first parent reaching far enough, and it starts too late. Child 8-22
            // against 1-10 and 20-30 ends here, as 20 > 8, and later parents start higher still.
            if (ASN1_INTEGER_cmp(p_min, c_min) > 0) {
                return false;
            }
            break;
        }
    }
    return true;
}

bool choice_inherits(const ASIdentifierChoice *c) { return c != nullptr && c->type == ASIdentifierChoice_inherit; }
// Null stands for an absent choice as well as an inheriting one; callers that must tell them apart
// also ask choice_inherits. The list stays owned by the choice.
KOVREL_SK *choice_list(const ASIdentifierChoice *c) {
    return c != nullptr && c->type == ASIdentifierChoice_asIdsOrRanges ? c->u.asIdsOrRanges : nullptr;
}

bool ids_canonical(const ASIdentifiers *asid) {
    return asid == nullptr ||
           (ASIdentifierChoice_is_canonical(asid->asnum) && ASIdentifierChoice_is_canonical(asid->rdi));
}

X509 *cert_at(const KOVREL_SK *chain, int i) { return static_cast<X509 *>(KOVREL_sk_get(chain, i)); }

// X509_check_purpose is called before as_ids is read, and its result is dropped. The returned set
// belongs to the certificate, so lists taken from it are valid only while the chain is held.
const ASIdentifiers *cert_ids(X509 *x) {
    X509_check_purpose(x, -1, 0);
    return static_cast<const ASIdentifiers *>(x->as_ids);
}

// The state of one choice along the chain: the list the next issuer must
// cover, and whether the certificates so far inherited.
struct Track {
    // Borrowed from the given set or from a certificate in the chain. Null means there is nothing
    // at the moment that an issuer has to cover.
    KOVREL_SK *child = nullptr;
    bool inherit = false;
};

// The walk of a chain's AS identifiers, from the given set (its issuer the
// chain's first certificate) or from the first certificate's.  Failures
// go to the context's callback; without a context the first one ends the
// walk with 0.  The result is 1, or the last nonzero answer of the
// callback after failures it let pass.
int asid_validate_path_internal(X509_STORE_CTX *ctx, KOVREL_SK *chain, const ASIdentifiers *ext) {
    // A usable call has a nonempty chain and either a set or a context, and a context must have a
    // callback, since fail calls it without a further test.
    if (chain == nullptr || KOVREL_sk_count(chain) == 0 || (ctx == nullptr && ext == nullptr) ||
        (ctx != nullptr && ctx->verify_cb == nullptr)) {
        if (ctx != nullptr) {
            ctx->error = X509_V_ERR_UNSPECIFIED;
        }
        return 0;
    }
    int ret = 1;
    int i;
    X509 *x = nullptr;
    // Reports one failure and tells whether to go on. It captures i and x by reference, so both
    // must already describe the certificate at fault when it is called. Once the callback lets a
    // failure pass, ret holds its answer and the walk continues.
    auto fail = [&](int code) -> bool {
        if (ctx == nullptr) {
            ret = 0;
            return false;
        }
        ctx->error = code;
        ctx->error_depth = i;
        ctx->current_cert = x;
        ret = kvrl::call_app(ctx->verify_cb, 0, ctx);
        return ret != 0;
    };
    // A given set acts as a subject below the chain, so i starts at -1 and the loop begins with
    // certificate 0. Otherwise certificate 0 is the subject and the loop begins with 1.
    if (ext != nullptr) {
        i = -1;
    } else {
        i = 0;
        x = cert_at(chain, 0);
        // A first certificate without AS identifiers claims nothing, so the rest of the chain is
        // not looked at.
        if ((ext = cert_ids(x)) == nullptr) {
            return 1;
        }
    }
    if (!ids_canonical(ext) && !fail(X509_V_ERR_INVALID_EXTENSION)) {
        return ret;
    }
    Track as, rdi;
    // AS numbers and routing domain identifiers are followed independently by the same code, each
    // in its own Track.
    for (auto [t, c] : {std::pair{&as, ext->asnum}, std::pair{&rdi, ext->rdi}}) {
        t->inherit = choice_inherits(c);
        t->child = choice_list(c);
    }
    const int n = KOVREL_sk_count(chain);
    for (++i; i < n; ++i) {
        x = cert_at(chain, i);
        if (x == nullptr) {
            if (ctx != nullptr) {
                ctx->error = X509_V_ERR_UNSPECIFIED;
            }
            return 0;
        }
        const ASIdentifiers *ids = cert_ids(x);
        if (ids == nullptr) {
            // An issuer without the extension can cover nothing, which is a failure if either list
            // is pending. If the callback lets it pass, the pending lists stay and are tested
            // against the next issuer.
            if ((as.child != nullptr || rdi.child != nullptr) && !fail(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                return ret;
            }
            continue;
        }
        if (!ids_canonical(ids) && !fail(X509_V_ERR_INVALID_EXTENSION)) {
            return ret;
        }
        for (auto [t, c] : {std::pair{&as, ids->asnum}, std::pair{&rdi, ids->rdi}}) {
            // The issuer has the extension but not this choice. After a tolerated failure the
            // track is cleared, so the same gap is not reported again higher up.
            if (c == nullptr && t->child != nullptr) {
                if (!fail(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                    return ret;
                }
                t->child = nullptr;
                t->inherit = false;
            }
            // An inheriting issuer has no list and skips this block, leaving the child's list
            // pending for the certificate above it.
            if (KOVREL_SK *list = choice_list(c)) {
                // When the subject inherited, it takes whatever this issuer lists, so there is
                // nothing to compare. Otherwise the issuer must cover the child. Either way its
                // list becomes the next one to be covered: child 5 under 1-10 means that the next
                // issuer must cover 1-10.
                if (t->inherit || asid_contains(list, t->child)) {
                    t->child = list;
                    t->inherit = false;
                } else if (!fail(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
                    return ret;
                }
            }
        }
    }
    // The trust anchor cannot inherit.
    i = n - 1;
    if (x == nullptr) {
        if (ctx != nullptr) {
            ctx->error = X509_V_ERR_UNSPECIFIED;
        }
        return 0;
    }
    // x is now the last certificate of the chain, with i set back to its index for error_depth.
    // Inheriting needs an issuer above to take from, and there is none here. This also catches a
    // chain of one certificate that inherits.
    if (const ASIdentifiers *ids = cert_ids(x)) {
        if (choice_inherits(ids->asnum) && !fail(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
            return ret;
        }
        if (choice_inherits(ids->rdi) && !fail(X509_V_ERR_RESOURCE_NOT_SUBSET)) {
            return ret;
        }
    }
    return ret;
}

// Prints a title line and then one line per element, two columns further in; a range 64496 to
// 64511 comes out as "64496-64511". An absent choice prints nothing and succeeds. After a failed
// write, earlier lines stay in the output.
int i2r_ASIdentifierChoice(BIO *out, const ASIdentifierChoice *choice, int indent, const char *title) {
    if (choice == nullptr) {
        return 1;
    }
    if (BIO_printf(out, "%*s%s:\n", indent, "", title) <= 0) {
        return 0;
    }
    switch (choice->type) {
    case ASIdentifierChoice_inherit:
        return BIO_printf(out, "%*sinherit\n", indent + 2, "") > 0 ? 1 : 0;
    case ASIdentifierChoice_asIdsOrRanges:
        for (int i = 0; i < KOVREL_sk_count(choice->u.asIdsOrRanges); ++i) {
            const ASIdOrRange *aor = aor_at(choice->u.asIdsOrRanges, i);
            if (aor->type == ASIdOrRange_id) {
                kvrl::OwnedBlock<char> s(i2s_ASN1_INTEGER(nullptr, aor->u.id));
                if (s == nullptr || BIO_printf(out, "%*s%s\n", indent + 2, "", s.get()) <= 0) {
                    return 0;
                }
            } else if (aor->type == ASIdOrRange_range) {
                kvrl::OwnedBlock<char> lo(i2s_ASN1_INTEGER(nullptr, aor->u.range->min));
                if (lo == nullptr || BIO_printf(out, "%*s%s-", indent + 2, "", lo.get()) <= 0) {
                    return 0;
                }
                kvrl::OwnedBlock<char> hi(i2s_ASN1_INTEGER(nullptr, aor->u.range->max));
                if (hi == nullptr || BIO_printf(out, "%s\n", hi.get()) <= 0) {
                    return 0;
                }
            } else {
                return 0;
            }
        }
        return 1;
    default:
        return 0;
    }
}

// Returns the address of the field, not its value, so that the add functions can store a newly
// made choice there. An unknown selector gives null, which they turn into 0.
ASIdentifierChoice **choice_slot(ASIdentifiers *asid, int which) {
    switch (which) {
    case V3_ASID_ASNUM:
        return &asid->asnum;
    case V3_ASID_RDI:
        return &asid->rdi;
    default:
        return nullptr;
    }
}

}  // namespace

extern "C" int i2r_ASIdentifiers(const X509V3_EXT_METHOD *, void *ext, BIO *out, int indent) {
    const auto *asid = static_cast<const ASIdentifiers *>(ext);
    return i2r_ASIdentifierChoice(out, asid->asnum, indent, "Autonomous System Numbers") &&
                   i2r_ASIdentifierChoice(out, asid->rdi, indent, "Routing Domain Identifiers")
               ? 1
               : 0;
}

extern "C" void *v2i_ASIdentifiers(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    // The set is owned here until the final release, so the error returns below free whatever has
    // been built.
    kvrl::Owned<ASIdentifiers, ASIdentifiers_free> asid(ASIdentifiers_new());
    if (asid == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        const char *name = val->name != nullptr ? val->name : "";
        const char *value = val->value;
        auto data_error = [&](int reason) {
            KVRL_RAISE_DATA(ERR_LIB_X509V3, reason, "name=%s, value=%s", name, value != nullptr ? value : "");
        };
        int which;
        if (kvrl_v3_name_cmp(name, "AS") == 0) {
            which = V3_ASID_ASNUM;
        } else if (kvrl_v3_name_cmp(name, "RDI") == 0) {
            which = V3_ASID_RDI;
        } else {
            data_error(X509V3_R_EXTENSION_NAME_ERROR);
            return nullptr;
        }
        // The lines below read the string without a null test, so a missing value has to be
        // refused first.
        if (value == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_VALUE_ERROR);
            return nullptr;
        }
        // The match is exact and case-sensitive. Inheriting is refused if this choice already has
        // numbers, and numbers given after it are refused in turn by X509v3_asid_add_id_or_range.
        if (std::strcmp(value, "inherit") == 0) {
            if (X509v3_asid_add_inherit(asid.get(), which) == 0) {
                data_error(X509V3_R_INVALID_INHERITANCE);
                return nullptr;
            }
            continue;
        }
        // Splits forms such as "64496 - 64511": i1 is 5, the dash is found at 6, i2 ends at 8 on
        // the second number, and i3 is 5, which must land exactly on the end of the string.
        const size_t i1 = std::strspn(value, "0123456789");
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> min, max;
        if (value[i1] == '\0') {
            ASN1_INTEGER *m = nullptr;
            if (X509V3_get_value_int(val, &m) == 0) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
                return nullptr;
            }
            min.reset(m);
        } else {
            // Text after the first number that is not a dash, as in "12a", is an invalid number; a
            // dash without a clean number after it, as in "12-x", is an invalid range.
            size_t i2 = i1 + std::strspn(value + i1, " \t");
            if (value[i2] != '-') {
                data_error(X509V3_R_INVALID_ASNUMBER);
                return nullptr;
            }
            ++i2;
            i2 += std::strspn(value + i2, " \t");
            const size_t i3 = std::strspn(value + i2, "0123456789");
            if (i3 == 0 || value[i2 + i3] != '\0') {
                data_error(X509V3_R_INVALID_ASRANGE);
                return nullptr;
            }
            // The configuration value is const, so a copy is cut in two at i1. The second number
            // starts at the same offset i2 in the copy.
            kvrl::OwnedBlock<char> s(KVRL_STRDUP(value));
            if (s == nullptr) {
                return nullptr;
            }
            s.get()[i1] = '\0';
            min.reset(s2i_ASN1_INTEGER(nullptr, s.get()));
            max.reset(s2i_ASN1_INTEGER(nullptr, s.get() + i2));
            if (min == nullptr || max == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
                return nullptr;
            }
            // Canonizing would refuse a reversed range as well, but without raising an error of
            // its own for it.
            if (ASN1_INTEGER_cmp(min.get(), max.get()) > 0) {
                KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_EXTENSION_VALUE_ERROR);
                return nullptr;
            }
        }
        // For a single number max is empty, and the null makes it an id. The owners let go only
        // after success; on failure the integers are still theirs to free.
        if (X509v3_asid_add_id_or_range(asid.get(), which, min.get(), max.get()) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
            return nullptr;
        }
        (void)min.release();
        (void)max.release();
    }
    // Elements were added in the order written, so sorting, merging and the overlap check happen
    // once at the end. "AS" given as 5 and again as 5 fails here.
    if (X509v3_asid_canonize(asid.get()) == 0) {
        return nullptr;
    }
    return asid.release();
}

extern "C" {

// Repeating the call is harmless and returns 1. A choice that already lists numbers is left alone
// and gives 0, as one choice cannot be both.
int X509v3_asid_add_inherit(ASIdentifiers *asid, int which) {
    ASIdentifierChoice **slot = asid != nullptr ? choice_slot(asid, which) : nullptr;
    if (slot == nullptr) {
        return 0;
    }
    if (*slot == nullptr) {
        ASIdentifierChoice *c = ASIdentifierChoice_new();
        if (c == nullptr) {
            return 0;
        }
        // The type is set after the NULL value exists, and the choice goes into the slot last, so
        // a failure leaves asid unchanged.
        if ((c->u.inherit = ASN1_NULL_new()) == nullptr) {
            ASIdentifierChoice_free(c);
            return 0;
        }
        c->type = ASIdentifierChoice_inherit;
        *slot = c;
        return 1;
    }
    return (*slot)->type == ASIdentifierChoice_inherit ? 1 : 0;
}

// Takes ownership of min and max only when it returns 1. A null max makes a single id. Order and
// overlap are not checked here, so the set needs X509v3_asid_canonize once everything has been
// added.
int X509v3_asid_add_id_or_range(ASIdentifiers *asid, int which, ASN1_INTEGER *min, ASN1_INTEGER *max) {
    ASIdentifierChoice **slot = asid != nullptr ? choice_slot(asid, which) : nullptr;
    // An element without a value could not be compared, sorted or written.
    if (slot == nullptr || min == nullptr) {
        return 0;
    }
    if (*slot != nullptr && (*slot)->type != ASIdentifierChoice_asIdsOrRanges) {
        return 0;
    }
    if (*slot == nullptr) {
        ASIdentifierChoice *c = ASIdentifierChoice_new();
        if (c == nullptr) {
            return 0;
        }
        // The comparator is attached when the list is made, for the sort in
        // ASIdentifierChoice_canonize.
        if ((c->u.asIdsOrRanges = KOVREL_sk_create_with_cmp(ASIdOrRange_cmp)) == nullptr) {
            ASIdentifierChoice_free(c);
            return 0;
        }
        c->type = ASIdentifierChoice_asIdsOrRanges;
        *slot = c;
    }
    KOVREL_SK *list = (*slot)->u.asIdsOrRanges;
    ASIdOrRange *aor = ASIdOrRange_new();
    if (aor == nullptr) {
        return 0;
    }
    // Space is secured while aor is still empty, so this failure path can free it without touching
    // min or max.
    if (KOVREL_sk_reserve(list, KOVREL_sk_count(list) + 1) == 0) {
        ASIdOrRange_free(aor);
        return 0;
    }
    if (max == nullptr) {
        aor->type = ASIdOrRange_id;
        aor->u.id = min;
    } else {
        aor->type = ASIdOrRange_range;
        if ((aor->u.range = ASRange_new()) == nullptr) {
            ASIdOrRange_free(aor);
            return 0;
        }
        // The integers already in the new range would be lost when the caller's are stored over
        // them.
        ASN1_INTEGER_free(aor->u.range->min);
        ASN1_INTEGER_free(aor->u.range->max);
        aor->u.range->min = min;
        aor->u.range->max = max;
    }
    if (KOVREL_sk_append(list, aor) == 0) {
        // The caller keeps min and max.
        if (aor->type == ASIdOrRange_id) {
            aor->u.id = nullptr;
        } else {
            aor->u.range->min = aor->u.range->max = nullptr;
        }
        ASIdOrRange_free(aor);
        return 0;
    }
    return 1;
}

int X509v3_asid_inherits(ASIdentifiers *asid) {
    return asid != nullptr && (choice_inherits(asid->asnum) || choice_inherits(asid->rdi)) ? 1 : 0;
}

int X509v3_asid_is_canonical(ASIdentifiers *asid) { return ids_canonical(asid) ? 1 : 0; }

int X509v3_asid_canonize(ASIdentifiers *asid) {
    if (asid == nullptr) {
        return 1;
    }
    return ASIdentifierChoice_canonize(asid->asnum) && ASIdentifierChoice_canonize(asid->rdi) ? 1 : 0;
}

// Tells whether a lies within b, choice by choice. An absent a is within anything, and a set is
// within itself even if it inherits, as that test comes first. Otherwise inheritance on either
// side gives 0, because the actual numbers are not known here. Canonical form is assumed, not
// checked.
int X509v3_asid_subset(ASIdentifiers *a, ASIdentifiers *b) {
    if (a == nullptr || a == b) {
        return 1;
    }
    if (b == nullptr || X509v3_asid_inherits(a) || X509v3_asid_inherits(b)) {
        return 0;
    }
    // The null test on b's choice is what refuses a choice that b lacks altogether.
    if (a->asnum != nullptr && (b->asnum == nullptr || !asid_contains(choice_list(b->asnum), choice_list(a->asnum)))) {
        return 0;
    }
    if (a->rdi != nullptr && (b->rdi == nullptr || !asid_contains(choice_list(b->rdi), choice_list(a->rdi)))) {
        return 0;
    }
    return 1;
}

int X509v3_asid_validate_path(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        return 0;
    }
    if (ctx->chain == nullptr || KOVREL_sk_count(ctx->chain) == 0 || ctx->verify_cb == nullptr) {
        ctx->error = X509_V_ERR_UNSPECIFIED;
        return 0;
    }
    return asid_validate_path_internal(ctx, ctx->chain, nullptr);
}

// Checks a set against a chain whose first certificate is its issuer. With no context there is no
// callback to tolerate anything, so the first failure gives 0. An absent set claims nothing and
// passes, even with an empty chain.
int X509v3_asid_validate_resource_set(KOVREL_SK *chain, ASIdentifiers *ext, int allow_inheritance) {
    if (ext == nullptr) {
        return 1;
    }
    if (chain == nullptr || KOVREL_sk_count(chain) == 0) {
        return 0;
    }
    // With inheritance disallowed, one inheriting choice is enough to refuse the whole set.
    if (allow_inheritance == 0 && X509v3_asid_inherits(ext)) {
        return 0;
    }
    return asid_validate_path_internal(nullptr, chain, ext);
}

}  // extern "C"
