// Certificate policy processing (RFC 5280 section 6.1): the policy cache
// each certificate keeps of its policy extensions, and the policy tree
// built over a chain with its authority- and user-constrained sets.
#include "internal/x509_cert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/threads.h"
#include "internal/x509_print.h"

#include <cstdint>

namespace {

// Works out which policies hold along a certificate chain. Extensions are decoded once per
// certificate into a cache attached to it. X509_policy_tree_build then lays out one level per
// certificate below the trust anchor, links each level's policies to parents in the level above,
// prunes branches that died out and derives the authority and user sets. Nodes point at policy
// data owned by those caches or by the tree's extra_data, so the tree holds a reference on its
// certificates. A cache has to be created before it is read, and a tree has to be fully linked
// before its sets are computed.
constexpr int kNidCertPolicies = 89, kNidPolicyConstraints = 401, kNidAnyPolicy = 746, kNidPolicyMappings = 747,
              kNidInhibitAnyPolicy = 748;

// The two mapped bits tell where a mapping's source came from: kDataMapped marks a policy already
// in the cache when it was mapped, kDataMappedAny one created on the strength of anyPolicy.
// kDataExtraNode marks data whose node sits in no level and is therefore freed through
// user_policies.
constexpr uint32_t kDataMapped = 0x1, kDataMappedAny = 0x2, kDataSharedQualifiers = 0x4, kDataExtraNode = 0x8,
                   kDataCritical = 0x10, kDataMapMask = kDataMapped | kDataMappedAny;

// The user-constrained set is anyPolicy: it is the authority set.
constexpr uint32_t kTreeAnyPolicy = 0x2;

// Node growth is bounded so that policies combined with mappings over a
// long chain cannot make the tree explode.
constexpr uint32_t kNodeMaximum = 1000;

}  // namespace

// One policy as a certificate states it, or as the tree derives it. expected_policy_set stays
// empty unless a mapping fills it; without a mapping the policy is matched by valid_policy itself.
struct X509_POLICY_DATA {
    uint32_t flags;
    ASN1_OBJECT *valid_policy;
    KOVREL_SK *qualifier_set;        // of POLICYQUALINFO; owned unless shared
    KOVREL_SK *expected_policy_set;  // of ASN1_OBJECT, owned
};

// What one certificate says about policies. A skip of -1 means no such constraint; 0 or more is
// the number of further non-self-issued certificates before it takes effect. data stays null when
// the certificate has no policies, but is an empty list when it names anyPolicy alone, and the
// tree builder relies on that difference.
struct X509_POLICY_CACHE_st {
    X509_POLICY_DATA *any_policy;
    KOVREL_SK *data;  // of X509_POLICY_DATA, ordered by identifier
    int32_t any_skip;
    int32_t explicit_skip;
    int32_t map_skip;
};

// A policy at one level of the tree. child_count counts the nodes in the next level that name this
// one as parent; pruning removes a node when it falls to zero, so it must change together with the
// links.
struct X509_POLICY_NODE_st {
    X509_POLICY_DATA *data;  // a cache's or the tree's extra data
    X509_POLICY_NODE *parent;
    int32_t child_count;
};

// The anyPolicy node is kept apart from nodes, so a level can hold at most one and loops over
// nodes never meet it. The certificate reference keeps alive the cache that the nodes' data points
// into.
struct X509_POLICY_LEVEL_st {
    X509 *cert;        // held; null at level 0
    KOVREL_SK *nodes;  // of X509_POLICY_NODE, owned
    X509_POLICY_NODE *any_policy_node;
    uint32_t flags;  // X509_V_FLAG_INHIBIT_ANY, X509_V_FLAG_INHIBIT_MAP
};

// levels[0] is the root, holding just anyPolicy, and the last level belongs to the leaf
// certificate. node_count counts successful additions and is not lowered by pruning, so the
// maximum limits the work done and not the size left.
struct X509_POLICY_TREE_st {
    uint32_t node_count;
    uint32_t node_maximum;
    X509_POLICY_LEVEL *levels;
    int32_t level_count;
    KOVREL_SK *extra_data;     // of X509_POLICY_DATA, owned
    KOVREL_SK *auth_policies;  // of X509_POLICY_NODE, not owned
    KOVREL_SK *user_policies;  // of X509_POLICY_NODE, owning the extra nodes
    uint32_t flags;
};

namespace {

// ------------------------------------------------------------------------
// Policy data.

void free_qualifiers(KOVREL_SK *q) {
    KOVREL_sk_release_all(q, [](void *p) { POLICYQUALINFO_free(static_cast<POLICYQUALINFO *>(p)); });
}
void free_objects(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *p) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(p)); });
}

void kvrl_policy_data_free(X509_POLICY_DATA *d) {
    if (d == nullptr) {
        return;
    }
    ASN1_OBJECT_free(d->valid_policy);
    // Shared qualifiers belong to an anyPolicy entry, which releases them itself; freeing them
    // here as well would free them twice.
    if ((d->flags & kDataSharedQualifiers) == 0) {
        free_qualifiers(d->qualifier_set);
    }
    free_objects(d->expected_policy_set);
    KVRL_FREE(d);
}

void data_free_void(void *d) { kvrl_policy_data_free(static_cast<X509_POLICY_DATA *>(d)); }

// New data from a policy (taking over its identifier and qualifiers) or
// for a copy of id.
X509_POLICY_DATA *kvrl_policy_data_new(POLICYINFO *policy, const ASN1_OBJECT *id, bool critical) {
    // At least one source is needed. When both are given, the copy of id becomes the identifier
    // and the policy gives up just its qualifiers.
    if (policy == nullptr && id == nullptr) {
        return nullptr;
    }
    ASN1_OBJECT *copy = nullptr;
    if (id != nullptr && (copy = OBJ_dup(id)) == nullptr) {
        return nullptr;
    }
    auto *d = static_cast<X509_POLICY_DATA *>(KVRL_ZALLOC(sizeof(X509_POLICY_DATA)));
    if (d == nullptr) {
        ASN1_OBJECT_free(copy);
        return nullptr;
    }
    // Allocations come before anything is taken from policy, so after a failure the policy still
    // owns its identifier and qualifiers and the caller can free it as usual.
    if ((d->expected_policy_set = KOVREL_sk_create()) == nullptr) {
        KVRL_FREE(d);
        ASN1_OBJECT_free(copy);
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    d->flags = critical ? kDataCritical : 0;
    if (copy != nullptr) {
        d->valid_policy = copy;
    } else {
        d->valid_policy = policy->policyid;
        // Cleared because the caller later frees the whole POLICYINFO list; a pointer left behind
        // would release the identifier this data now owns.
        policy->policyid = nullptr;
    }
    if (policy != nullptr) {
        d->qualifier_set = policy->qualifiers;
        policy->qualifiers = nullptr;
    }
    return d;
}

// The list passes pointers to its elements, and the elements are pointers themselves, hence the
// double dereference.
int data_cmp(const void *a, const void *b) {
    return OBJ_cmp((*static_cast<const X509_POLICY_DATA *const *>(a))->valid_policy,
                   (*static_cast<const X509_POLICY_DATA *const *>(b))->valid_policy);
}

X509_POLICY_DATA *data_at(const KOVREL_SK *sk, int i) { return static_cast<X509_POLICY_DATA *>(KOVREL_sk_get(sk, i)); }

// The cache's data of an identifier (searched by halving while the list is
// sorted, one by one once a mapping has appended data to it).
X509_POLICY_DATA *find_data(const X509_POLICY_CACHE *cache, const ASN1_OBJECT *id) {
    // The comparison looks at valid_policy alone, so a zeroed key on the stack is enough. The cast
    // drops const for the field's type; the identifier is not changed or freed.
    X509_POLICY_DATA key{};
    key.valid_policy = const_cast<ASN1_OBJECT *>(id);
    const int i = KOVREL_sk_search(cache->data, &key);
    return i >= 0 ? data_at(cache->data, i) : nullptr;
}

// ------------------------------------------------------------------------
// The cache.

// Adds the certificate's policy mappings to its cache: 1 ok, 0 no memory,
// -1 invalid.  The mapping list is freed in every case.
int kvrl_policy_cache_set_mapping(X509 *x, POLICY_MAPPINGS *maps) {
    auto *cache = static_cast<X509_POLICY_CACHE *>(x->policy_cache);
    int ret = 1;
    // A mapping extension that is present but lists nothing is invalid, not a no-op.
    if (KOVREL_sk_count(maps) <= 0) {
        ret = -1;
    }
    for (int i = 0; ret == 1 && i < KOVREL_sk_count(maps); ++i) {
        auto *map = static_cast<POLICY_MAPPING *>(KOVREL_sk_get(maps, i));
        // RFC 5280 section 4.2.1.5: anyPolicy is never mapped.
        if (OBJ_obj2nid(map->subjectDomainPolicy) == kNidAnyPolicy ||
            OBJ_obj2nid(map->issuerDomainPolicy) == kNidAnyPolicy) {
            ret = -1;
            break;
        }
        X509_POLICY_DATA *data = find_data(cache, map->issuerDomainPolicy);
        // The issuer policy is neither listed nor covered by anyPolicy, so the mapping has nothing
        // to apply to and is skipped without error.
        if (data == nullptr && cache->any_policy == nullptr) {
            continue;
        }
        if (data == nullptr) {
            // The certificate does not list this policy but asserts anyPolicy, which covers it. An
            // entry is made with anyPolicy's criticality and qualifiers so that the mapping has
            // somewhere to live.
            data =
                kvrl_policy_data_new(nullptr, map->issuerDomainPolicy, (cache->any_policy->flags & kDataCritical) != 0);
            if (data == nullptr) {
                ret = 0;
                break;
            }
            // The pointer is borrowed, so the shared flag must be set before any path can free
            // this data, including the failed append just below.
            data->qualifier_set = cache->any_policy->qualifier_set;
            data->flags |= kDataMappedAny | kDataSharedQualifiers;
            if (KOVREL_sk_append(cache->data, data) == 0) {
                kvrl_policy_data_free(data);
                ret = 0;
                break;
            }
        } else {
            // Several mappings may start from the same issuer policy. For A to X and A to Y, the
            // second pass finds A again and its expected set becomes X, Y.
            data->flags |= kDataMapped;
        }
        if (KOVREL_sk_append(data->expected_policy_set, map->subjectDomainPolicy) == 0) {
            ret = 0;
            break;
        }
        // The expected set owns the identifier now; clearing the field keeps the release of the
        // mapping list below from freeing it.
        map->subjectDomainPolicy = nullptr;
    }
    KOVREL_sk_release_all(maps, [](void *p) { POLICY_MAPPING_free(static_cast<POLICY_MAPPING *>(p)); });
    return ret;
}

// Reads the certificate policies: false on a bad or invalid extension
// (the caller marks the certificate), true otherwise.
bool read_policies(X509_POLICY_CACHE *cache, KOVREL_SK *policies, bool critical) {
    if (KOVREL_sk_count(policies) == 0) {
        return true;
    }
    // Created even if anyPolicy turns out to be the sole policy: a null list would make the tree
    // builder treat the certificate as having no policies.
    if ((cache->data = KOVREL_sk_create_with_cmp(data_cmp)) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(policies); ++i) {
        auto *policy = static_cast<POLICYINFO *>(KOVREL_sk_get(policies, i));
        X509_POLICY_DATA *data = kvrl_policy_data_new(policy, nullptr, critical);
        if (data == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509_LIB);
            ok = false;
        } else if (OBJ_obj2nid(data->valid_policy) == kNidAnyPolicy) {
            // RFC 5280 section 4.2.1.4: a policy appears at most once.
            if (cache->any_policy != nullptr) {
                kvrl_policy_data_free(data);
                ok = false;
            } else {
                cache->any_policy = data;
            }
        } else if (KOVREL_sk_search(cache->data, data) >= 0) {
            kvrl_policy_data_free(data);
            ok = false;
        } else if (KOVREL_sk_append(cache->data, data) == 0) {
            kvrl_policy_data_free(data);
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            ok = false;
        }
    }
    if (ok) {
        // Sorting waits until the list is complete, so that later lookups can search by halving.
        // The duplicate checks above run on the still unsorted list.
        KOVREL_sk_order(cache->data);
    }
    if (!ok) {
        // Drops the entries read so far. An anyPolicy entry already stored stays in the cache and
        // is released with it.
        KOVREL_sk_release_all(cache->data, data_free_void);
        cache->data = nullptr;
    }
    return ok;
}

// An absent optional field counts as not negative, so callers can test it without a null check.
bool negative(const ASN1_INTEGER *i) { return i != nullptr && i->type == V_ASN1_NEG_INTEGER; }

// Fills the cache attached to the certificate; false when the extensions
// are bad or invalid.
bool fill_cache(X509 *x) {
    auto *cache = static_cast<X509_POLICY_CACHE *>(x->policy_cache);
    int crit = -1;
    auto *pcons = static_cast<POLICY_CONSTRAINTS *>(X509_get_ext_d2i(x, kNidPolicyConstraints, &crit, nullptr));
    // crit stays at -1 when the extension is absent. A null result with any other value means it
    // is present but could not be decoded or occurs more than once, which makes the certificate's
    // policies invalid. The same test is used for the other extensions below.
    if (pcons == nullptr && crit != -1) {
        return false;
    }
    if (pcons != nullptr) {
        // A constraints extension must carry at least one of its two fields, and neither may be
        // negative. The verdict is kept in a variable so that the structure is freed on both
        // paths.
        const bool bad = (pcons->requireExplicitPolicy == nullptr && pcons->inhibitPolicyMapping == nullptr) ||
                         negative(pcons->requireExplicitPolicy) || negative(pcons->inhibitPolicyMapping);
        if (!bad) {
            if (pcons->requireExplicitPolicy != nullptr) {
                cache->explicit_skip = static_cast<int32_t>(ASN1_INTEGER_get(pcons->requireExplicitPolicy));
            }
            if (pcons->inhibitPolicyMapping != nullptr) {
                cache->map_skip = static_cast<int32_t>(ASN1_INTEGER_get(pcons->inhibitPolicyMapping));
            }
        }
        POLICY_CONSTRAINTS_free(pcons);
        if (bad) {
            return false;
        }
    }
    crit = -1;
    auto *policies = static_cast<KOVREL_SK *>(X509_get_ext_d2i(x, kNidCertPolicies, &crit, nullptr));
    if (policies == nullptr) {
        // Without certificate policies the mappings and the anyPolicy inhibition are not read:
        // cache->data stays null, and the builder then ends without a tree. Policy constraints
        // were read first because they count even for such a certificate.
        return crit == -1;
    }
    const bool empty = KOVREL_sk_count(policies) == 0;
    const bool ok = read_policies(cache, policies, crit != 0);
    KOVREL_sk_release_all(policies, [](void *p) { POLICYINFO_free(static_cast<POLICYINFO *>(p)); });
    // An extension with an empty list is handled like an absent one: data stays null and the
    // certificate is not marked invalid.
    if (empty) {
        return true;
    }
    if (!ok) {
        return false;
    }
    crit = -1;
    auto *maps = static_cast<KOVREL_SK *>(X509_get_ext_d2i(x, kNidPolicyMappings, &crit, nullptr));
    if (maps == nullptr && crit != -1) {
        return false;
    }
    // Must follow read_policies, since a mapping looks up its issuer policy in cache->data. Lack
    // of memory (0) and an invalid mapping (-1) both end as an invalid cache.
    if (maps != nullptr && kvrl_policy_cache_set_mapping(x, maps) != 1) {
        return false;
    }
    crit = -1;
    auto *inhibit = static_cast<ASN1_INTEGER *>(X509_get_ext_d2i(x, kNidInhibitAnyPolicy, &crit, nullptr));
    if (inhibit == nullptr && crit != -1) {
        return false;
    }
    if (inhibit != nullptr) {
        const bool bad = negative(inhibit);
        if (!bad) {
            cache->any_skip = static_cast<int32_t>(ASN1_INTEGER_get(inhibit));
        }
        ASN1_INTEGER_free(inhibit);
        if (bad) {
            return false;
        }
    }
    return true;
}

// The certificate's policy cache, built on first use and kept for the
// certificate's life (a bad one too: its verdict is EXFLAG_INVALID_POLICY);
// null only when the lock cannot be taken or the record not allocated.
//
// The cache is attached before it is filled, so it is looked for under the
// lock only: a task that found it attached without the lock could read it
// half-built.
const X509_POLICY_CACHE *policy_cache_create(X509 *x) {
    if (x->lock == nullptr) {
        return nullptr;
    }
    // Held through the whole fill, so a second caller waits and then receives the finished cache.
    kvrl::MutexLock guard(kvrl::mutex_of(x->lock));
    if (x->policy_cache != nullptr) {
        return static_cast<const X509_POLICY_CACHE *>(x->policy_cache);
    }
    auto *cache = static_cast<X509_POLICY_CACHE *>(KVRL_ZALLOC(sizeof(X509_POLICY_CACHE)));
    if (cache == nullptr) {
        return nullptr;
    }
    // Zeroed memory would mean a skip of 0, that is, constraints in force from the next
    // certificate on; -1 stands for no constraint.
    cache->any_skip = -1;
    cache->explicit_skip = -1;
    cache->map_skip = -1;
    // Has to precede fill_cache, which reaches the cache through the certificate, as does the
    // mapping step it calls.
    x->policy_cache = cache;
    if (!fill_cache(x)) {
        // The flag is set while the lock is still held, so a caller that gets the cache from here
        // also sees the verdict. The half-filled cache stays attached and is freed like any other.
        kvrl::x509::ext_flags_add(x, EXFLAG_INVALID_POLICY);
    }
    return cache;
}

// ------------------------------------------------------------------------
// The tree.

X509_POLICY_NODE *node_at(const KOVREL_SK *sk, int i) { return static_cast<X509_POLICY_NODE *>(KOVREL_sk_get(sk, i)); }

// Derived nodes take their criticality from the node they extend, and this reads it for them.
bool node_critical(const X509_POLICY_NODE *n) { return (n->data->flags & kDataCritical) != 0; }

// Tells whether a policy in the next level continues this node. With no mapping, or with mapping
// inhibited at the node's level, the identifiers must be equal. Otherwise the expected set
// decides: if A is mapped to X and Y, then X and Y match, and A does not unless it is in the set
// too.
bool kvrl_policy_node_match(const X509_POLICY_LEVEL *lvl, const X509_POLICY_NODE *node, const ASN1_OBJECT *id) {
    const X509_POLICY_DATA *x = node->data;
    if ((lvl->flags & X509_V_FLAG_INHIBIT_MAP) != 0 || (x->flags & kDataMapMask) == 0) {
        return OBJ_cmp(x->valid_policy, id) == 0;
    }
    for (int i = 0; i < KOVREL_sk_count(x->expected_policy_set); ++i) {
        if (OBJ_cmp(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(x->expected_policy_set, i)), id) == 0) {
            return true;
        }
    }
    return false;
}

// Looks for a child of one given parent. The parent is compared too because a level may hold the
// same policy several times, once under each parent it continues.
X509_POLICY_NODE *level_find_node(const X509_POLICY_LEVEL *lvl, const X509_POLICY_NODE *parent, const ASN1_OBJECT *id) {
    for (int i = 0; i < KOVREL_sk_count(lvl->nodes); ++i) {
        X509_POLICY_NODE *n = node_at(lvl->nodes, i);
        if (n->parent == parent && OBJ_cmp(n->data->valid_policy, id) == 0) {
            return n;
        }
    }
    return nullptr;
}

// Adds one node and keeps the counts in step. A null lvl makes a node outside the levels, which
// the caller must own. With extra set, the tree takes over data, but just on success; after a null
// result the caller still has to free it.
X509_POLICY_NODE *kvrl_policy_level_add_node(X509_POLICY_LEVEL *lvl, X509_POLICY_DATA *data, X509_POLICY_NODE *parent,
                                             X509_POLICY_TREE *tree, bool extra) {
    // A maximum of 0 means no limit. With 1000, the addition after the thousandth node fails, and
    // the build reports that like a lack of memory.
    if (tree->node_maximum > 0 && tree->node_count >= tree->node_maximum) {
        return nullptr;
    }
    auto *node = static_cast<X509_POLICY_NODE *>(KVRL_ZALLOC(sizeof(X509_POLICY_NODE)));
    if (node == nullptr) {
        return nullptr;
    }
    node->data = data;
    node->parent = parent;
    bool in_nodes = false;
    if (lvl != nullptr) {
        if (OBJ_obj2nid(data->valid_policy) == kNidAnyPolicy) {
            // A second anyPolicy node would overwrite the first, which would then leak while still
            // being counted by its parent.
            if (lvl->any_policy_node != nullptr) {
                KVRL_FREE(node);
                return nullptr;
            }
            lvl->any_policy_node = node;
        } else {
            if (lvl->nodes == nullptr && (lvl->nodes = KOVREL_sk_create()) == nullptr) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509_LIB);
                KVRL_FREE(node);
                return nullptr;
            }
            if (KOVREL_sk_append(lvl->nodes, node) == 0) {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
                KVRL_FREE(node);
                return nullptr;
            }
            in_nodes = true;
        }
    }
    if (extra) {
        if ((tree->extra_data == nullptr && (tree->extra_data = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_append(tree->extra_data, data) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            // Takes back the insertion made above; otherwise the level would keep a pointer to the
            // node freed next.
            if (in_nodes) {
                KOVREL_sk_take_last(lvl->nodes);
            } else if (lvl != nullptr) {
                lvl->any_policy_node = nullptr;
            }
            KVRL_FREE(node);
            return nullptr;
        }
    }
    // Counted once nothing can fail any more, so the error paths have no counts to restore.
    ++tree->node_count;
    if (parent != nullptr) {
        ++parent->child_count;
    }
    return node;
}

// Attaches one policy of the current certificate to the level above. It gets a separate node under
// each parent it matches, so one policy may appear several times. If no parent matches, it falls
// back to that level's anyPolicy node; if there is none, the policy is dropped, which is not an
// error.
bool link_matching(X509_POLICY_LEVEL *curr, X509_POLICY_DATA *data, X509_POLICY_TREE *tree) {
    // Levels lie next to each other in one array, so curr must not be level 0.
    const X509_POLICY_LEVEL *last = curr - 1;
    bool matched = false;
    for (int i = 0; i < KOVREL_sk_count(last->nodes); ++i) {
        X509_POLICY_NODE *node = node_at(last->nodes, i);
        if (kvrl_policy_node_match(last, node, data->valid_policy)) {
            if (kvrl_policy_level_add_node(curr, data, node, tree, false) == nullptr) {
                return false;
            }
            matched = true;
        }
    }
    if (!matched && last->any_policy_node != nullptr &&
        kvrl_policy_level_add_node(curr, data, last->any_policy_node, tree, false) == nullptr) {
        return false;
    }
    return true;
}

// Makes a node for a policy the certificate does not list but covers by anyPolicy.
// cache->any_policy must not be null, which holds because the builder inhibits anyPolicy on levels
// whose certificate lacks it.
bool add_unmatched(X509_POLICY_LEVEL *curr, const X509_POLICY_CACHE *cache, const ASN1_OBJECT *id,
                   X509_POLICY_NODE *node, X509_POLICY_TREE *tree) {
    X509_POLICY_DATA *data = kvrl_policy_data_new(nullptr, id, node_critical(node));
    if (data == nullptr) {
        return false;
    }
    // Borrowed from the certificate's cache; the reference held by the level keeps it valid for
    // the tree's life.
    data->qualifier_set = cache->any_policy->qualifier_set;
    data->flags |= kDataSharedQualifiers;
    if (kvrl_policy_level_add_node(curr, data, node, tree, true) == nullptr) {
        kvrl_policy_data_free(data);
        return false;
    }
    return true;
}

// Lets a node from the level above live on through the current certificate's anyPolicy wherever no
// listed policy continued it. It must run after link_matching, since child_count and the nodes
// already in curr show what is still open.
bool link_unmatched(X509_POLICY_LEVEL *curr, const X509_POLICY_CACHE *cache, X509_POLICY_NODE *node,
                    X509_POLICY_TREE *tree) {
    const X509_POLICY_LEVEL *last = curr - 1;
    if ((last->flags & X509_V_FLAG_INHIBIT_MAP) != 0 || (node->data->flags & kDataMapped) == 0) {
        // Not mapped, or mapping inhibited: one child is enough, so a derived one with the same
        // identifier is added just when there is none.
        return node->child_count != 0 || add_unmatched(curr, cache, node->data->valid_policy, node, tree);
    }
    const KOVREL_SK *expected = node->data->expected_policy_set;
    if (node->child_count == KOVREL_sk_count(expected)) {
        return true;
    }
    // Fills in the expected policies that have no child yet. With an expected set of X and Y where
    // the certificate lists X, child_count is 1 against 2, so the loop skips X and adds Y.
    for (int i = 0; i < KOVREL_sk_count(expected); ++i) {
        const auto *id = static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(expected, i));
        if (level_find_node(curr, node, id) == nullptr && !add_unmatched(curr, cache, id, node, tree)) {
            return false;
        }
    }
    return true;
}

// Applies the current certificate's anyPolicy: open nodes above are continued first, then the
// anyPolicy node itself is carried down. A level that does not get here ends the anyPolicy line.
bool link_any(X509_POLICY_LEVEL *curr, const X509_POLICY_CACHE *cache, X509_POLICY_TREE *tree) {
    X509_POLICY_LEVEL *last = curr - 1;
    for (int i = 0; i < KOVREL_sk_count(last->nodes); ++i) {
        if (!link_unmatched(curr, cache, node_at(last->nodes, i), tree)) {
            return false;
        }
    }
    return last->any_policy_node == nullptr ||
           kvrl_policy_level_add_node(curr, cache->any_policy, last->any_policy_node, tree, false) != nullptr;
}

// Frees the node but not its data, which belongs to a cache or to extra_data. The caller must
// already have removed it from its list or be about to clear the level's pointer.
void unlink_node(X509_POLICY_NODE *node) {
    if (node->parent != nullptr) {
        --node->parent->child_count;
    }
    KVRL_FREE(node);
}

// Prunes the tree after the level curr was added; false when the tree
// became empty (level 0 lost its anyPolicy node).
bool prune(X509_POLICY_TREE *tree, X509_POLICY_LEVEL *curr) {
    if ((curr->flags & X509_V_FLAG_INHIBIT_MAP) != 0) {
        // With mapping inhibited, policies this certificate maps are deleted. The walk goes
        // backwards so that a removal does not shift entries still to be visited.
        for (int i = KOVREL_sk_count(curr->nodes) - 1; i >= 0; --i) {
            X509_POLICY_NODE *node = node_at(curr->nodes, i);
            if ((node->data->flags & kDataMapMask) != 0) {
                KOVREL_sk_remove_at(curr->nodes, i);
                unlink_node(node);
            }
        }
    }
    for (;;) {
        // Starts one level above the new one, whose nodes have no children yet and would otherwise
        // be removed. Going up matters: removing a node lowers its parent's count, so a dead
        // branch disappears in a single pass towards the root.
        --curr;
        for (int i = KOVREL_sk_count(curr->nodes) - 1; i >= 0; --i) {
            X509_POLICY_NODE *node = node_at(curr->nodes, i);
            if (node->child_count == 0) {
                KOVREL_sk_remove_at(curr->nodes, i);
                unlink_node(node);
            }
        }
        if (curr->any_policy_node != nullptr && curr->any_policy_node->child_count == 0) {
            unlink_node(curr->any_policy_node);
            curr->any_policy_node = nullptr;
        }
        if (curr == tree->levels) {
            return curr->any_policy_node != nullptr;
        }
    }
}

int node_cmp(const void *a, const void *b) {
    return OBJ_cmp((*static_cast<const X509_POLICY_NODE *const *>(a))->data->valid_policy,
                   (*static_cast<const X509_POLICY_NODE *const *>(b))->data->valid_policy);
}

// Wraps the identifier in a temporary node and data because the list compares whole nodes. The
// list must have been created with node_cmp.
X509_POLICY_NODE *find_node(const KOVREL_SK *sk, const ASN1_OBJECT *id) {
    X509_POLICY_DATA d{};
    d.valid_policy = const_cast<ASN1_OBJECT *>(id);
    X509_POLICY_NODE n{};
    n.data = &d;
    const int i = KOVREL_sk_search(const_cast<KOVREL_SK *>(sk), &n);
    return i >= 0 ? node_at(sk, i) : nullptr;
}

// Adds the node unless the list already has its policy; the first node found for a policy stays.
// The list is created on first need and does not own its nodes.
bool add_auth_node(KOVREL_SK **list, X509_POLICY_NODE *node) {
    if (*list == nullptr && (*list = KOVREL_sk_create_with_cmp(node_cmp)) == nullptr) {
        return false;
    }
    if (find_node(*list, node->data->valid_policy) != nullptr) {
        return true;
    }
    return KOVREL_sk_append(*list, node) != 0;
}

// The authority-constrained set; *working receives the policy nodes the
// user set is chosen from (the authority list itself, or a separate list
// the caller frees when the leaf level has an anyPolicy node).
bool authority_set(X509_POLICY_TREE *tree, KOVREL_SK **working, bool &separate) {
    X509_POLICY_LEVEL *curr = tree->levels + tree->level_count - 1;
    KOVREL_SK **addnodes = &tree->auth_policies;
    separate = false;
    // If anyPolicy reaches the leaf, the authority set is that one node. The specific policies
    // still matter for the user set, so they are collected in a separate list.
    if (curr->any_policy_node != nullptr) {
        if (!add_auth_node(&tree->auth_policies, curr->any_policy_node)) {
            return false;
        }
        addnodes = working;
        separate = true;
    }
    curr = tree->levels;
    // Follows the anyPolicy nodes down from the root and collects their direct children, the
    // points where a specific policy first appears. Deeper descendants are left out because an
    // ancestor already stands for them. Below a level without anyPolicy there can be no more such
    // children, so the walk stops.
    for (int i = 1; i < tree->level_count; ++i) {
        const X509_POLICY_NODE *anyptr = curr->any_policy_node;
        if (anyptr == nullptr) {
            break;
        }
        ++curr;
        for (int j = 0; j < KOVREL_sk_count(curr->nodes); ++j) {
            X509_POLICY_NODE *node = node_at(curr->nodes, j);
            if (node->parent == anyptr && !add_auth_node(addnodes, node)) {
                return false;
            }
        }
    }
    if (!separate) {
        *working = tree->auth_policies;
    }
    // Sorted for the lookups user_set makes, one for each requested policy.
    KOVREL_sk_order(*working);
    return true;
}

bool user_set(X509_POLICY_TREE *tree, const KOVREL_SK *policy_oids, const KOVREL_SK *working) {
    // No initial policies: RFC 5280 section 6.1.1 (c) takes anyPolicy.  An
    // empty user set instead would fail every chain, however well its
    // policies agree, whenever an explicit policy is required.
    if (KOVREL_sk_count(policy_oids) <= 0) {
        tree->flags |= kTreeAnyPolicy;
        return true;
    }
    // anyPolicy anywhere among the requested policies accepts the whole authority set, so this is
    // settled before any node is made.
    for (int i = 0; i < KOVREL_sk_count(policy_oids); ++i) {
        if (OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(policy_oids, i))) == kNidAnyPolicy) {
            tree->flags |= kTreeAnyPolicy;
            return true;
        }
    }
    X509_POLICY_NODE *any = tree->levels[tree->level_count - 1].any_policy_node;
    for (int i = 0; i < KOVREL_sk_count(policy_oids); ++i) {
        const auto *oid = static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(policy_oids, i));
        X509_POLICY_NODE *node = working != nullptr ? find_node(working, oid) : nullptr;
        if (node == nullptr) {
            // The requested policy is not in the tree and the leaf has no anyPolicy to cover it,
            // so it is left out of the user set.
            if (any == nullptr) {
                continue;
            }
            X509_POLICY_DATA *extra = kvrl_policy_data_new(nullptr, oid, node_critical(any));
            if (extra == nullptr) {
                return false;
            }
            extra->qualifier_set = any->data->qualifier_set;
            // The extra flag is what lets user_policies free this node later, as it belongs to no
            // level. For example, with B requested and just A and anyPolicy at the leaf, B gets
            // such a node with anyPolicy's qualifiers.
            extra->flags |= kDataSharedQualifiers | kDataExtraNode;
            if ((node = kvrl_policy_level_add_node(nullptr, extra, any->parent, tree, true)) == nullptr) {
                kvrl_policy_data_free(extra);
                return false;
            }
        }
        if ((tree->user_policies == nullptr && (tree->user_policies = KOVREL_sk_create()) == nullptr) ||
            KOVREL_sk_append(tree->user_policies, node) == 0) {
            // The node reached no list, so it is freed here. Its data is already in extra_data and
            // goes with the tree; a node that belongs to a level must be left alone.
            if ((node->data->flags & kDataExtraNode) != 0) {
                KVRL_FREE(node);
            }
            return false;
        }
    }
    return true;
}

X509 *cert_at(const KOVREL_SK *chain, int i) { return static_cast<X509 *>(KOVREL_sk_get(chain, i)); }

// The cache of a certificate whose cache policy_cache_create has returned
// (it is never rebuilt).
const X509_POLICY_CACHE *cache_of(const X509 *x) { return static_cast<const X509_POLICY_CACHE *>(x->policy_cache); }

}  // namespace

extern "C" {

void kvrl_policy_cache_free(X509_POLICY_CACHE *cache) {
    if (cache == nullptr) {
        return;
    }
    kvrl_policy_data_free(cache->any_policy);
    KOVREL_sk_release_all(cache->data, data_free_void);
    KVRL_FREE(cache);
}

void X509_policy_tree_free(X509_POLICY_TREE *tree) {
    if (tree == nullptr) {
        return;
    }
    KOVREL_sk_release(tree->auth_policies);
    // Must run before the levels go: the callback reads each node's data flags, which may lie in a
    // certificate's cache or in extra_data. Other nodes in the list belong to a level and are
    // freed below.
    KOVREL_sk_release_all(tree->user_policies, [](void *p) {
        auto *node = static_cast<X509_POLICY_NODE *>(p);
        if ((node->data->flags & kDataExtraNode) != 0) {
            KVRL_FREE(node);
        }
    });
    for (int i = 0; i < tree->level_count; ++i) {
        X509_POLICY_LEVEL *lvl = tree->levels + i;
        X509_free(lvl->cert);
        KOVREL_sk_release_all(lvl->nodes, [](void *p) { KVRL_FREE(p); });
        KVRL_FREE(lvl->any_policy_node);
    }
    KOVREL_sk_release_all(tree->extra_data, data_free_void);
    KVRL_FREE(tree->levels);
    KVRL_FREE(tree);
}

// Builds the tree for a chain ordered leaf first and trust anchor last. Returns 1 on success, 0 on
// an internal failure, -1 on an invalid policy extension and -2 when an explicit policy is
// required but none is left. A result of 1 may come with a null tree, when there are no policies
// to report. A returned tree belongs to the caller.
int X509_policy_tree_build(X509_POLICY_TREE **ptree, int *pexplicit_policy, KOVREL_SK *certs, KOVREL_SK *policy_oids,
                           unsigned int flags) {
    *ptree = nullptr;
    *pexplicit_policy = 0;
    const int count = KOVREL_sk_count(certs);
    if (count <= 0) {
        return 0;
    }
    if (count == 1) {
        return 1;
    }
    const int n = count - 1;  // the trust anchor does not count
    // The three counters hold how many more certificates may pass before a rule applies. A flag
    // from the caller starts one at 0, in force at once; n + 1 is more than the chain can use up.
    // With three certificates n is 2, the counter starts at 3 and ends no lower than 1 unless a
    // constraint lowers it.
    int explicit_policy = (flags & X509_V_FLAG_EXPLICIT_POLICY) != 0 ? 0 : n + 1;
    int any_skip = (flags & X509_V_FLAG_INHIBIT_ANY) != 0 ? 0 : n + 1;
    int map_skip = (flags & X509_V_FLAG_INHIBIT_MAP) != 0 ? 0 : n + 1;
    for (int i = n - 1; i >= 0; --i) {
        X509 *x = cert_at(certs, i);
        // The result is dropped: the call is made so that the certificate's extension flags, such
        // as EXFLAG_SI, are set before they are read below.
        X509_check_purpose(x, -1, 0);
        if (policy_cache_create(x) == nullptr) {
            return 0;
        }
    }
    bool empty = false;
    // Goes from the anchor's side to the leaf, and may stop early once an explicit policy is
    // required and a certificate without policies was seen, as the result is then fixed.
    for (int i = n - 1; i >= 0 && (explicit_policy > 0 || !empty); --i) {
        X509 *x = cert_at(certs, i);
        const X509_POLICY_CACHE *cache = cache_of(x);
        if ((kvrl::x509::ext_flags_of(x) & EXFLAG_INVALID_POLICY) != 0) {
            return -1;
        }
        if (cache->data == nullptr) {
            empty = true;
        }
        if (explicit_policy > 0) {
            // Self-issued certificates do not use up the count. A certificate's own constraint is
            // applied after its decrement and can just lower the counter: with a counter of 2 and
            // a skip of 0 it becomes 0, while a skip of 5 changes nothing.
            if ((kvrl::x509::ext_flags_of(x) & EXFLAG_SI) == 0) {
                --explicit_policy;
            }
            if (cache->explicit_skip >= 0 && cache->explicit_skip < explicit_policy) {
                explicit_policy = cache->explicit_skip;
            }
        }
    }
    if (explicit_policy == 0) {
        *pexplicit_policy = 1;
        // A certificate without policies leaves no valid policy for the chain, which is a failure
        // just when an explicit one is required.
        if (empty) {
            return -2;
        }
    }
    if (empty) {
        return 1;
    }
    auto *tree = static_cast<X509_POLICY_TREE *>(KVRL_ZALLOC(sizeof(X509_POLICY_TREE)));
    if (tree == nullptr) {
        return 0;
    }
    tree->node_maximum = kNodeMaximum;
    tree->levels =
        static_cast<X509_POLICY_LEVEL *>(KVRL_ZALLOC_ARRAY(static_cast<size_t>(n + 1), sizeof(X509_POLICY_LEVEL)));
    if (tree->levels == nullptr) {
        KVRL_FREE(tree);
        return 0;
    }
    // Set as soon as the array exists, because X509_policy_tree_free uses it to walk the levels;
    // the array is zeroed, so levels not yet filled are empty.
    tree->level_count = n + 1;
    auto fail = [&](int r) {
        X509_policy_tree_free(tree);
        return r;
    };
    {
        X509_POLICY_DATA *any = kvrl_policy_data_new(nullptr, OBJ_nid2obj(kNidAnyPolicy), false);
        if (any == nullptr) {
            return fail(0);
        }
        // The root is anyPolicy, from which the policies of the first certificate descend. Its
        // data comes from no certificate, so the tree owns it as extra data.
        if (kvrl_policy_level_add_node(tree->levels, any, nullptr, tree, true) == nullptr) {
            kvrl_policy_data_free(any);
            return fail(0);
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        // Chain and levels run in opposite directions: with n at 2, certs[1] becomes level 1 and
        // the leaf certs[0] level 2.
        X509_POLICY_LEVEL *lvl = tree->levels + (n - i);
        X509 *x = cert_at(certs, i);
        const X509_POLICY_CACHE *cache = cache_of(x);
        if (X509_up_ref(x) == 0) {
            return fail(0);
        }
        // Stored after the reference was taken, since freeing the tree releases whatever is stored
        // here.
        lvl->cert = x;
        const bool self_issued = (kvrl::x509::ext_flags_of(x) & EXFLAG_SI) != 0;
        // Without an anyPolicy entry there is nothing for link_any to use, and it would
        // dereference a null pointer.
        if (cache->any_policy == nullptr) {
            lvl->flags |= X509_V_FLAG_INHIBIT_ANY;
        }
        if (any_skip == 0) {
            // A self-issued intermediate does not count (RFC 5280 6.1.4 (j)).
            if (!self_issued || i == 0) {
                lvl->flags |= X509_V_FLAG_INHIBIT_ANY;
            }
        } else {
            if (!self_issued) {
                --any_skip;
            }
            // The certificate's own limit is applied after its level was judged, so it affects the
            // levels below and not itself. A skip of 0 at level 1 inhibits anyPolicy from level 2
            // on.
            if (cache->any_skip >= 0 && cache->any_skip < any_skip) {
                any_skip = cache->any_skip;
            }
        }
        if (map_skip == 0) {
            // Unlike the anyPolicy rule above, a mapping count that has run out makes no exception
            // for self-issued certificates.
            lvl->flags |= X509_V_FLAG_INHIBIT_MAP;
        } else {
            if (!self_issued) {
                --map_skip;
            }
            if (cache->map_skip >= 0 && cache->map_skip < map_skip) {
                map_skip = cache->map_skip;
            }
        }
    }
    for (int l = 1; l < tree->level_count; ++l) {
        X509_POLICY_LEVEL *curr = tree->levels + l;
        const X509_POLICY_CACHE *cache = static_cast<const X509_POLICY_CACHE *>(curr->cert->policy_cache);
        // Listed policies are linked before link_any, which fills in what they left open. Pruning
        // comes last, when the child counts for this level are final.
        for (int i = 0; i < KOVREL_sk_count(cache->data); ++i) {
            if (!link_matching(curr, data_at(cache->data, i), tree)) {
                return fail(0);
            }
        }
        if ((curr->flags & X509_V_FLAG_INHIBIT_ANY) == 0 && !link_any(curr, cache, tree)) {
            return fail(0);
        }
        if (!prune(tree, curr)) {
            // An empty tree is an accepted outcome with no tree returned, unless an explicit
            // policy is required.
            return fail(*pexplicit_policy != 0 ? -2 : 1);
        }
    }
    KOVREL_SK *working = nullptr;
    bool separate = false;
    const bool ok = authority_set(tree, &working, separate) && user_set(tree, policy_oids, working);
    // Just the list is released; its nodes belong to the levels. This happens on failure too,
    // since the list may have been partly filled.
    if (separate) {
        KOVREL_sk_release(working);
    }
    if (!ok) {
        return fail(0);
    }
    // Asks through the accessor so that an accepted anyPolicy counts the authority set, and not
    // the user list, which is null in that case.
    if (*pexplicit_policy != 0 && KOVREL_sk_count(X509_policy_tree_get0_user_policies(tree)) <= 0) {
        return fail(-2);
    }
    *ptree = tree;
    return 1;
}

int X509_policy_tree_level_count(const X509_POLICY_TREE *tree) { return tree != nullptr ? tree->level_count : 0; }

// Level 0 is the root and has no certificate; an index out of range gives null. The level belongs
// to the tree.
X509_POLICY_LEVEL *X509_policy_tree_get0_level(const X509_POLICY_TREE *tree, int i) {
    if (tree == nullptr || i < 0 || i >= tree->level_count) {
        return nullptr;
    }
    return tree->levels + i;
}

KOVREL_SK *X509_policy_tree_get0_policies(const X509_POLICY_TREE *tree) {
    return tree != nullptr ? tree->auth_policies : nullptr;
}

// Returns the authority list itself when the user set is anyPolicy, so both accessors may give the
// same list. The caller must not free it.
KOVREL_SK *X509_policy_tree_get0_user_policies(const X509_POLICY_TREE *tree) {
    if (tree == nullptr) {
        return nullptr;
    }
    return (tree->flags & kTreeAnyPolicy) != 0 ? tree->auth_policies : tree->user_policies;
}

int X509_policy_level_node_count(X509_POLICY_LEVEL *level) {
    if (level == nullptr) {
        return 0;
    }
    // A negative count from the list is taken as no nodes, so it cannot cancel out the anyPolicy
    // node.
    const int n = KOVREL_sk_count(level->nodes);
    return (n < 0 ? 0 : n) + (level->any_policy_node != nullptr ? 1 : 0);
}

X509_POLICY_NODE *X509_policy_level_get0_node(const X509_POLICY_LEVEL *level, int i) {
    if (level == nullptr) {
        return nullptr;
    }
    // The anyPolicy node, if there is one, takes index 0 and moves the others up by one: with two
    // further nodes, indexes 1 and 2 give list entries 0 and 1. This agrees with
    // X509_policy_level_node_count.
    if (level->any_policy_node != nullptr) {
        if (i == 0) {
            return level->any_policy_node;
        }
        --i;
    }
    return static_cast<X509_POLICY_NODE *>(KOVREL_sk_get(level->nodes, i));
}

const ASN1_OBJECT *X509_policy_node_get0_policy(const X509_POLICY_NODE *node) {
    return node != nullptr ? node->data->valid_policy : nullptr;
}

// The list still belongs to the policy data and may be shared with anyPolicy; it is null when the
// policy has no qualifiers.
KOVREL_SK *X509_policy_node_get0_qualifiers(const X509_POLICY_NODE *node) {
    return node != nullptr ? node->data->qualifier_set : nullptr;
}

const X509_POLICY_NODE *X509_policy_node_get0_parent(const X509_POLICY_NODE *node) {
    return node != nullptr ? node->parent : nullptr;
}

void X509_POLICY_NODE_print(BIO *out, X509_POLICY_NODE *node, int indent) {
    if (out == nullptr || node == nullptr || node->data == nullptr) {
        return;
    }
    const X509_POLICY_DATA *dat = node->data;
    // Printing an empty string with a width of indent writes that many spaces. Details below are
    // indented by two more.
    BIO_printf(out, "%*sPolicy: ", indent, "");
    i2a_ASN1_OBJECT(out, dat->valid_policy);
    BIO_puts(out, "\n");
    BIO_printf(out, "%*s%s\n", indent + 2, "", (dat->flags & kDataCritical) != 0 ? "Critical" : "Non Critical");
    if (dat->qualifier_set != nullptr) {
        kvrl::x509::print_qualifiers(out, dat->qualifier_set, indent + 2);
        BIO_puts(out, "\n");
    } else {
        BIO_printf(out, "%*sNo Qualifiers\n", indent + 2, "");
    }
}

}  // extern "C"
