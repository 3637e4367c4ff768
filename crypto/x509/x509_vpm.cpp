// Verification parameters: the parameter record, its inheritance rules,
// the expected identities with their syntax checks, and the named sets
// (seven built in, and an application table per opener).  Sets are
// appended to the application table; a lookup sorts it by name when it is
// not in order.  Because that lookup changes the table, changes and
// lookups hold the table's mutex: two tasks looking up at once would
// otherwise sort it under each other.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/strings.h"
#include "internal/threads.h"
#include "internal/x509v3.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

using Identity = kvrl_vpm_identity;

// ---- Identity lists --------------------------------------------------------

void identity_free(void *p) {
    // Frees one identity and the bytes it owns. It accepts null, so error paths can hand over a
    // record that was never made, and list_free passes it to release whole lists.
    auto *id = static_cast<Identity *>(p);
    if (id != nullptr) {
        KVRL_FREE(id->data);
        KVRL_FREE(id);
    }
}

// Length first, then the bytes.
int identity_cmp(const void *a, const void *b) {
    // Stack comparators receive pointers to the stack's elements, which are themselves pointers,
    // hence the double indirection. With length compared first, "b" sorts before "aa". Equal
    // lengths are a precondition for the memcmp below.
    const Identity *x = *static_cast<const Identity *const *>(a);
    const Identity *y = *static_cast<const Identity *const *>(b);
    if (x->len != y->len) {
        return x->len < y->len ? -1 : 1;
    }
    // Two empty identities are equal without calling memcmp on them.
    return x->len == 0 ? 0 : std::memcmp(x->data, y->data, x->len);
}

// A record owning a copy of len bytes, NUL-terminated past them.
Identity *identity_new(const void *data, size_t len) {
    // The result owns both allocations, to be released with identity_free. Null means that nothing
    // was kept. data may be null when len is 0, because the copy is then skipped.
    auto *id = static_cast<Identity *>(KVRL_ZALLOC(sizeof(Identity)));
    if (id == nullptr) {
        return nullptr;
    }
    // The extra byte holds the terminator, so even an empty identity has a non-null buffer. The
    // getters return this buffer directly as a C string; len does not count the terminator.
    id->data = static_cast<unsigned char *>(KVRL_MALLOC(len + 1));
    if (id->data == nullptr) {
        KVRL_FREE(id);
        return nullptr;
    }
    if (len > 0) {
        std::memcpy(id->data, data, len);
    }
    id->data[len] = 0;
    id->len = len;
    return id;
}

// Takes the list by reference so that the field is null afterwards. In this code a null list means
// "unset", both to list_add, which then makes a new one, and to the inheritance rules.
void list_free(KOVREL_SK *&list) {
    KOVREL_sk_release_all(list, identity_free);
    list = nullptr;
}

// Appends a copy; the list is made when needed (and dropped again when
// the append fails).  The list is unchanged on failure.
int list_add(KOVREL_SK *&list, const void *data, size_t len) {
    // Remembers whether this call made the list. Without that, a failed first append would leave
    // an empty but non-null list, which inheritance would take for a set value.
    const bool made = list == nullptr;
    if (made && (list = KOVREL_sk_create_with_cmp(identity_cmp)) == nullptr) {
        return 0;
    }
    Identity *id = identity_new(data, len);
    if (id == nullptr || KOVREL_sk_append(list, id) <= 0) {
        identity_free(id);
        if (made) {
            list_free(list);
        }
        return 0;
    }
    return 1;
}

// A deep copy of src into dst (dst freed first); 0 on failure (dst none).
int list_copy(KOVREL_SK *&dst, const KOVREL_SK *src) {
    // src must not be the same list as dst, since dst is released before src is read.
    list_free(dst);
    if (src == nullptr) {
        return 1;
    }
    // The copy is built in a local and assigned to dst after the last element has been appended,
    // so a failure halfway leaves dst null and not with a partial set of identities. A source list
    // that is empty but not null yields an empty, non-null list.
    KOVREL_SK *out = KOVREL_sk_create_with_cmp(identity_cmp);
    if (out == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(src); ++i) {
        const auto *id = static_cast<const Identity *>(KOVREL_sk_get(src, i));
        Identity *c = identity_new(id->data, id->len);
        if (c == nullptr || KOVREL_sk_append(out, c) <= 0) {
            identity_free(c);
            KOVREL_sk_release_all(out, identity_free);
            return 0;
        }
    }
    dst = out;
    return 1;
}

// ---- Syntax of expected names ----------------------------------------------

bool host_char(unsigned char c) {
    // Explicit ranges keep the test independent of the locale. Callers cast to unsigned char
    // first, so bytes from 0x80 up fall outside every range and are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The host name syntax: 2 to 256 bytes of labels of 1 to 63 letters,
// digits, '-' and '_', no label starting or ending with '-', an empty
// label only as one leading '.'.
bool valid_host(const char *name, size_t len) {
    // For "a-b.example" the loop checks label "a-b", steps over the dot and checks "example".
    // "a..b" fails because the second label has length 0, and "-a.b" fails on its first byte.
    if (len < 2 || len > 256) {
        return false;
    }
    // One leading dot is skipped here, so ".example.com" is checked as "example.com". With "..com"
    // the second dot gives an empty label and the name is refused.
    size_t i = name[0] == '.' ? 1 : 0;
    if (i == len) {
        return false;
    }
    while (i < len) {
        const size_t start = i;
        while (i < len && name[i] != '.') {
            if (!host_char(static_cast<unsigned char>(name[i]))) {
                return false;
            }
            ++i;
        }
        const size_t label = i - start;
        // The order matters: label == 0 is tested first, so that name[start] and name[i - 1] are
        // read for a label with at least one byte.
        if (label == 0 || label > 63 || name[start] == '-' || name[i - 1] == '-') {
            return false;
        }
        if (i < len) {
            ++i;  // the '.'
            if (i == len) {
                return false;  // a name ends with '.'
            }
        }
    }
    return true;
}

// The domain of an e-mail address: 2 to 256 bytes, labels of at most 63
// bytes, no label starting with '-', no '.' after '-', an empty label only
// at the very start, no '.' or '-' at the end.  ascii: label bytes are
// letters, digits, '-' and '_'.
bool valid_email_domain(const char *d, size_t len, bool ascii) {
    // The last byte is tested up front. That is why the loop can step over a dot without checking
    // whether the name ends there, as valid_host has to do.
    if (len < 2 || len > 256 || d[len - 1] == '.' || d[len - 1] == '-') {
        return false;
    }
    size_t i = d[0] == '.' ? 1 : 0;
    while (i < len) {
        const size_t start = i;
        while (i < len && d[i] != '.') {
            const auto c = static_cast<unsigned char>(d[i]);
            // With ascii false, any byte other than a dot is accepted within a label; the limits
            // on length and on '-' still apply.
            if (ascii && !host_char(c)) {
                return false;
            }
            ++i;
        }
        const size_t label = i - start;
        if (label == 0 || label > 63 || d[start] == '-' || d[i - 1] == '-') {
            return false;
        }
        if (i < len) {
            ++i;
        }
    }
    return true;
}

// 1 when the address is valid for its list: an ASCII local part for
// rfc822Name identities (ascii), one with a non-ASCII byte for
// SmtpUTF8Mailbox ones.
int validate_email_name(const char *email, size_t len, bool ascii) {
    // An upper bound on the whole address, tested before any scanning. The local part and the
    // domain have their own limits further down.
    if (len > 320) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const char *at = nullptr;
    for (size_t i = len; i > 0; --i) {
        if (email[i - 1] == '@') {
            at = email + i - 1;
            break;
        }
    }
    if (at == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const size_t local = static_cast<size_t>(at - email);
    bool non_ascii = false;
    bool has_nul = false;
    for (size_t i = 0; i < local; ++i) {
        const auto c = static_cast<unsigned char>(email[i]);
        non_ascii = non_ascii || c >= 0x80;
        has_nul = has_nul || c == 0;
    }
    if (local > 64 || has_nul || (ascii ? non_ascii : !non_ascii)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // A bad domain returns 0 without raising an error here, unlike the checks above. The length
    // passed is what remains after the local part and the '@'.
    return valid_email_domain(at + 1, len - local - 1, ascii) ? 1 : 0;
}

// The common front of the identity adders: the text's length (0: its
// string length), a trailing NUL dropped; false for an empty text or one
// with a NUL inside.
bool trim_text(const char *text, size_t &len) {
    // len is both input and output: callers must use the updated value. With "abc\0" and a length
    // of 4, it becomes 3. One trailing NUL is dropped, so "abc\0\0" with length 5 still has a NUL
    // inside and is refused, as is a lone NUL.
    if (len == 0) {
        len = std::strlen(text);
    }
    if (len > 0 && text[len - 1] == '\0') {
        --len;
        if (len == 0) {
            return false;
        }
    }
    return len > 0 && std::memchr(text, '\0', len) == nullptr;
}

// Shared by both e-mail adders, which differ in the list, the callback and the ascii rule they
// pass. It returns 1 only when a copy of the address was appended; a null or empty address returns
// 0, unlike add1_host, which treats both as nothing to do.
int add_email(X509_VERIFY_PARAM *param, KOVREL_SK *&list, X509_VERIFY_PARAM_text_validate_fn cb, const char *email,
              size_t len, bool ascii) {
    if (email == nullptr) {
        return 0;
    }
    if (len == 0) {
        len = std::strlen(email);
    }
    if (len == 0 || !trim_text(email, len)) {
        return 0;
    }
    (void)param;
    // An application callback replaces the built-in syntax check entirely. It sees the trimmed
    // length, and its result of 0 means refusal; any other value accepts.
    if (cb != nullptr ? kvrl::call_app(cb, email, len) == 0 : validate_email_name(email, len, ascii) != 1) {
        return 0;
    }
    return list_add(list, email, len);
}

// ---- The named sets ----------------------------------------------------------

constexpr int kBuiltinSets = 7;

// Being constexpr, it lets the whole table be a constant initializer. The names are string
// literals behind a const_cast, so these records must not be passed to X509_VERIFY_PARAM_free or
// set1_name. Fields not given here stay zero or null, which inheritance reads as unset; auth_level
// needs -1 for that.
constexpr X509_VERIFY_PARAM builtin_set(const char *name, unsigned long flags, int purpose, int trust, int depth) {
    X509_VERIFY_PARAM p{};
    p.name = const_cast<char *>(name);
    p.flags = flags;
    p.purpose = purpose;
    p.trust = trust;
    p.depth = depth;
    p.auth_level = -1;
    return p;
}

// The state behind the named sets. The mutex guards the added list, whose order can change even
// during a lookup; the built-in array is read without it. The stack owns the records added to it.
struct VpmTable {
    X509_VERIFY_PARAM builtin[kBuiltinSets];  // by name, read only
    KOVREL_SK *added;                         // of X509_VERIFY_PARAM, by name
    CRYPTO_ONCE_WORD once;
    CRYPTO_LOCK *lock;
};

// Sorted by name (byte order): the lookup's binary search reads them so.
constexpr VpmTable kInitialVpm{
    {
        builtin_set("code_sign", 0, X509_PURPOSE_CODE_SIGN, X509_TRUST_OBJECT_SIGN, -1),
        builtin_set("default", X509_V_FLAG_TRUSTED_FIRST, 0, X509_TRUST_DEFAULT, 100),
        builtin_set("pkcs7", 0, X509_PURPOSE_SMIME_SIGN, X509_TRUST_EMAIL, -1),
        builtin_set("smime_encrypt", 0, X509_PURPOSE_SMIME_ENCRYPT, X509_TRUST_EMAIL, -1),
        builtin_set("smime_sign", 0, X509_PURPOSE_SMIME_SIGN, X509_TRUST_EMAIL, -1),
        builtin_set("ssl_client", 0, X509_PURPOSE_SSL_CLIENT, X509_TRUST_SSL_CLIENT, -1),
        builtin_set("ssl_server", 0, X509_PURPOSE_SSL_SERVER, X509_TRUST_SSL_SERVER, -1),
    },
    nullptr,
    CRYPTO_ONCE_INIT,
    nullptr,
};

// Each opener starts from its own copy of the initial table, so sets added by one are not seen by
// another.
KVRL_OPENER_DATA kvrl::OpenerVar<VpmTable> g_vpm{kInitialVpm};

// The library's clean-up, which frees the lock, runs once the base stage
// has; without it the lock would outlive the opener.
void vpm_lock_setup() {
    if (KOVREL_init_crypto(KOVREL_INITOPT_BASE_ONLY, nullptr)) {
        g_vpm->lock = CRYPTO_lock_create();
    }
}

// Holds the table's mutex for the lifetime of the object. The first use creates the lock through
// the once word, so no separate set-up call is needed. Functions that hold it must not call others
// here that take it, such as get_count.
class VpmLock {
  public:
    VpmLock() noexcept : lock_(mutex()) {}

  private:
    static kvrl::sys::Mutex *mutex() noexcept {
        CRYPTO_once_run(&g_vpm->once, vpm_lock_setup);
        return kvrl::mutex_of(g_vpm->lock);
    }
    kvrl::MutexLock lock_;
};

// A null name sorts before any other and equals another null. Sets without a name can therefore be
// added to the table, but they all share one slot, each replacing the one before.
int name_cmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return std::strcmp(a, b);
}

// The application table's order: by name, byte-wise.
int param_cmp(const void *a, const void *b) {
    return name_cmp((*static_cast<const X509_VERIFY_PARAM *const *>(a))->name,
                    (*static_cast<const X509_VERIFY_PARAM *const *>(b))->name);
}

// Callers hold VpmLock, since an index has a meaning only while the order cannot change.
X509_VERIFY_PARAM *added_at(int i) { return static_cast<X509_VERIFY_PARAM *>(KOVREL_sk_get(g_vpm->added, i)); }

// A negative count, which stands for no list, is turned into 0 so that callers can add it to
// kBuiltinSets.
int added_count() {
    const int n = KOVREL_sk_count(g_vpm->added);
    return n < 0 ? 0 : n;
}

// Copies when overwriting, or when the source is set and either the
// destination is not or set values give way.
template <class T, class U>
bool take(bool overwrite, bool to_default, const T &dst, const T &src, const U &unset) {
    // With depth, where -1 is unset: dst 5 and src 10 keep 5 normally and become 10 with
    // to_default. dst 5 and src -1 keep 5 in both cases, but overwrite gives -1, so overwrite can
    // also clear a value.
    return overwrite || (src != unset && (to_default || dst == unset));
}

}  // namespace

extern "C" {

// Zero memory already means unset for the other inherited fields; depth and auth_level use -1,
// because 0 is a real value for them. Leaving them at 0 would stop inheritance from filling them
// in.
X509_VERIFY_PARAM *X509_VERIFY_PARAM_new(void) {
    auto *p = static_cast<X509_VERIFY_PARAM *>(KVRL_ZALLOC(sizeof(X509_VERIFY_PARAM)));
    if (p == nullptr) {
        return nullptr;
    }
    p->depth = -1;
    p->auth_level = -1;
    return p;
}

// Releases everything the record owns, including the policies, the identity lists and the peer
// name. A set held by the application table must not be freed here directly, as the table would
// free it again.
void X509_VERIFY_PARAM_free(X509_VERIFY_PARAM *param) {
    if (param == nullptr) {
        return;
    }
    KOVREL_sk_release_all(param->policies, [](void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); });
    list_free(param->hosts);
    list_free(param->ips);
    list_free(param->emails);
    list_free(param->smtputf8_emails);
    KVRL_FREE(param->peername);
    KVRL_FREE(param->name);
    KVRL_FREE(param);
}

// Stores a copy of name, which must not point at the current name, since that is freed first. A
// null name clears the field and returns 0, the same result as a failed copy. Do not rename a set
// once it is in the table: the table's order depends on the name.
int X509_VERIFY_PARAM_set1_name(X509_VERIFY_PARAM *param, const char *name) {
    KVRL_FREE(param->name);
    param->name = name != nullptr ? KVRL_STRDUP(name) : nullptr;
    return param->name != nullptr ? 1 : 0;
}

const char *X509_VERIFY_PARAM_get0_name(const X509_VERIFY_PARAM *param) { return param->name; }

// Adds to the flags already present. Any bit from the policy mask also turns on policy checking;
// clearing that bit later with clear_flags does not turn the checking off again.
int X509_VERIFY_PARAM_set_flags(X509_VERIFY_PARAM *param, unsigned long flags) {
    param->flags |= flags;
    if ((flags & X509_V_FLAG_POLICY_MASK) != 0) {
        param->flags |= X509_V_FLAG_POLICY_CHECK;
    }
    return 1;
}

int X509_VERIFY_PARAM_clear_flags(X509_VERIFY_PARAM *param, unsigned long flags) {
    param->flags &= ~flags;
    return 1;
}

unsigned long X509_VERIFY_PARAM_get_flags(const X509_VERIFY_PARAM *param) { return param->flags; }

uint32_t X509_VERIFY_PARAM_get_inh_flags(const X509_VERIFY_PARAM *param) { return param->inh_flags; }

int X509_VERIFY_PARAM_set_inh_flags(X509_VERIFY_PARAM *param, uint32_t flags) {
    param->inh_flags = flags;
    return 1;
}

int X509_VERIFY_PARAM_set_purpose(X509_VERIFY_PARAM *param, int purpose) {
    return X509_PURPOSE_set(&param->purpose, purpose);
}

int X509_VERIFY_PARAM_get_purpose(const X509_VERIFY_PARAM *param) { return param->purpose; }

int X509_VERIFY_PARAM_set_trust(X509_VERIFY_PARAM *param, int trust) { return X509_TRUST_set(&param->trust, trust); }

void X509_VERIFY_PARAM_set_depth(X509_VERIFY_PARAM *param, int depth) { param->depth = depth; }

int X509_VERIFY_PARAM_get_depth(const X509_VERIFY_PARAM *param) { return param->depth; }

void X509_VERIFY_PARAM_set_auth_level(X509_VERIFY_PARAM *param, int auth_level) { param->auth_level = auth_level; }

int X509_VERIFY_PARAM_get_auth_level(const X509_VERIFY_PARAM *param) { return param->auth_level; }

// The flag marks the time as chosen, so a time of 0 is still distinct from no time. Inheritance
// tests the flag and not the value.
void X509_VERIFY_PARAM_set_time(X509_VERIFY_PARAM *param, uint32_t t) {
    param->check_time = static_cast<int64_t>(t);
    param->flags |= X509_V_FLAG_USE_CHECK_TIME;
}

// Keeps the low 32 bits of the stored 64-bit time. The step through uint64_t makes the narrowing
// well defined for negative values too.
uint32_t X509_VERIFY_PARAM_get_time(const X509_VERIFY_PARAM *param) {
    return static_cast<uint32_t>(static_cast<uint64_t>(param->check_time));
}

void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM *param, unsigned int flags) { param->hostflags = flags; }

unsigned int X509_VERIFY_PARAM_get_hostflags(const X509_VERIFY_PARAM *param) { return param->hostflags; }

const char *X509_VERIFY_PARAM_get0_peername(const X509_VERIFY_PARAM *param) { return param->peername; }

// Hands over the string without copying, so exactly one record owns it afterwards. A null from
// frees and clears the name in to.
void X509_VERIFY_PARAM_move_peername(X509_VERIFY_PARAM *to, X509_VERIFY_PARAM *from) {
    char *peername = from != nullptr ? from->peername : nullptr;
    if (to->peername != peername) {
        KVRL_FREE(to->peername);
        to->peername = peername;
    }
    if (from != nullptr) {
        from->peername = nullptr;
    }
}

void X509_VERIFY_PARAM_set_host_validate_cb(X509_VERIFY_PARAM *param, X509_VERIFY_PARAM_text_validate_fn cb) {
    param->validate_host = cb;
}

void X509_VERIFY_PARAM_set_ip_validate_cb(X509_VERIFY_PARAM *param, X509_VERIFY_PARAM_ip_validate_fn cb) {
    param->validate_ip = cb;
}

void X509_VERIFY_PARAM_set_email_validate_cb(X509_VERIFY_PARAM *param, X509_VERIFY_PARAM_text_validate_fn cb) {
    param->validate_email = cb;
}

void X509_VERIFY_PARAM_set_smtputf8_email_validate_cb(X509_VERIFY_PARAM *param, X509_VERIFY_PARAM_text_validate_fn cb) {
    param->validate_smtputf8_email = cb;
}

// ---- Policies ------------------------------------------------------------------

int X509_VERIFY_PARAM_set1_policies(X509_VERIFY_PARAM *param, KOVREL_SK *policies) {
    if (param == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The old policies go first, so policies must not be the list that param already holds. A null
    // argument just clears them and leaves the flags alone.
    KOVREL_sk_release_all(param->policies, [](void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); });
    param->policies = nullptr;
    if (policies == nullptr) {
        return 1;
    }
    if ((param->policies = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(policies); ++i) {
        ASN1_OBJECT *dup = OBJ_dup(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(policies, i)));
        // On failure the copy that was not stored is freed here, while those already appended stay
        // in param and are freed along with it.
        if (dup == nullptr || KOVREL_sk_append(param->policies, dup) <= 0) {
            ASN1_OBJECT_free(dup);
            return 0;
        }
    }
    param->flags |= X509_V_FLAG_POLICY_CHECK;
    return 1;
}

// Stores the pointer itself, so param owns the policy after a result of 1, and the caller still
// owns it after 0. Unlike set1_policies, it leaves the policy-check flag as it is.
int X509_VERIFY_PARAM_add0_policy(X509_VERIFY_PARAM *param, ASN1_OBJECT *policy) {
    if (param->policies == nullptr && (param->policies = KOVREL_sk_create()) == nullptr) {
        return 0;
    }
    return KOVREL_sk_append(param->policies, policy) > 0 ? 1 : 0;
}

// ---- Host names ------------------------------------------------------------------

int X509_VERIFY_PARAM_add1_host(X509_VERIFY_PARAM *param, const char *name, size_t namelen) {
    // A null or empty name succeeds without adding anything. A name that is refused, such as one
    // with a NUL inside, returns 0 and leaves the list as it was.
    if (name == nullptr) {
        return 1;
    }
    if (namelen == 0) {
        namelen = std::strlen(name);
        if (namelen == 0) {
            return 1;
        }
    }
    if (!trim_text(name, namelen)) {
        return 0;
    }
    // As with e-mail, a callback takes the place of valid_host and is not an extra test.
    if (param->validate_host != nullptr ? kvrl::call_app(param->validate_host, name, namelen) == 0
                                        : !valid_host(name, namelen)) {
        return 0;
    }
    return list_add(param->hosts, name, namelen);
}

int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM *param, const char *name, size_t namelen) {
    // The old names are dropped before the new one is checked, so a refused name leaves no
    // expected host at all. name must not point into this list, for instance at a string from
    // get0_host.
    list_free(param->hosts);
    if (name == nullptr || (namelen == 0 && name[0] == '\0')) {
        return 1;
    }
    return X509_VERIFY_PARAM_add1_host(param, name, namelen);
}

// The string belongs to param and lasts until its host list is changed or freed. It ends in the
// NUL that identity_new adds.
char *X509_VERIFY_PARAM_get0_host(X509_VERIFY_PARAM *param, int idx) {
    const auto *id = static_cast<const Identity *>(KOVREL_sk_get(param->hosts, idx));
    return id != nullptr ? reinterpret_cast<char *>(id->data) : nullptr;
}

// ---- IP addresses ------------------------------------------------------------------

int X509_VERIFY_PARAM_add1_ip(X509_VERIFY_PARAM *param, const unsigned char *ip, size_t iplen) {
    // With a callback, the length rule of 4 or 16 bytes is left to the callback. Without one,
    // those are the two lengths accepted.
    if (param->validate_ip != nullptr) {
        if (kvrl::call_app(param->validate_ip, ip, iplen) == 0) {
            return 0;
        }
    } else if (ip == nullptr || (iplen != 4 && iplen != 16)) {
        return 0;
    }
    // A callback may have accepted a null address. With a length of 0 it is stored as an empty
    // identity; with any other length the copy would read through null.
    if (ip == nullptr && iplen != 0) {
        return 0;
    }
    return list_add(param->ips, ip, iplen);
}

int X509_VERIFY_PARAM_set1_ip(X509_VERIFY_PARAM *param, const unsigned char *ip, size_t iplen) {
    list_free(param->ips);
    if (ip == nullptr) {
        return 1;
    }
    return X509_VERIFY_PARAM_add1_ip(param, ip, iplen);
}

// Converts the text to raw bytes and passes them to add1_ip, so an installed callback sees the
// binary form. A length of 0 stands for text that did not parse.
int X509_VERIFY_PARAM_add1_ip_asc(X509_VERIFY_PARAM *param, const char *ipasc) {
    unsigned char ipout[16];
    const int iplen = ipasc != nullptr ? a2i_ipadd(ipout, ipasc) : 0;
    if (iplen == 0) {
        return 0;
    }
    return X509_VERIFY_PARAM_add1_ip(param, ipout, static_cast<size_t>(iplen));
}

int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM *param, const char *ipasc) {
    if (ipasc == nullptr) {
        list_free(param->ips);
        return 1;
    }
    unsigned char ipout[16];
    // Parsing comes before the list is released, so text that does not parse leaves the existing
    // addresses in place. Once it parses, set1_ip drops them even if a callback then refuses the
    // new address.
    const int iplen = a2i_ipadd(ipout, ipasc);
    if (iplen == 0) {
        return 0;
    }
    return X509_VERIFY_PARAM_set1_ip(param, ipout, static_cast<size_t>(iplen));
}

// Formats the first address in the list; further ones are not reported. A missing list raises an
// error, whereas an empty list gives null without one here.
char *X509_VERIFY_PARAM_get1_ip_asc(X509_VERIFY_PARAM *param) {
    if (param == nullptr || param->ips == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const auto *id = static_cast<const Identity *>(KOVREL_sk_get(param->ips, 0));
    return id != nullptr ? kvrl_ipaddr_to_asc(id->data, static_cast<int>(id->len)) : nullptr;
}

// ---- E-mail addresses ------------------------------------------------------------

int X509_VERIFY_PARAM_add1_rfc822_email(X509_VERIFY_PARAM *param, const char *email, size_t emaillen) {
    return add_email(param, param->emails, param->validate_email, email, emaillen, true);
}

int X509_VERIFY_PARAM_add1_smtputf8_email(X509_VERIFY_PARAM *param, const char *email, size_t emaillen) {
    return add_email(param, param->smtputf8_emails, param->validate_smtputf8_email, email, emaillen, false);
}

int X509_VERIFY_PARAM_set1_rfc822_email(X509_VERIFY_PARAM *param, const char *email, size_t emaillen) {
    // The previous addresses are gone even when the new one is refused. A null email is the way to
    // clear the list.
    list_free(param->emails);
    return email == nullptr ? 1 : X509_VERIFY_PARAM_add1_rfc822_email(param, email, emaillen);
}

int X509_VERIFY_PARAM_set1_smtputf8_email(X509_VERIFY_PARAM *param, const char *email, size_t emaillen) {
    list_free(param->smtputf8_emails);
    return email == nullptr ? 1 : X509_VERIFY_PARAM_add1_smtputf8_email(param, email, emaillen);
}

int X509_VERIFY_PARAM_set1_email(X509_VERIFY_PARAM *param, const char *email, size_t emaillen) {
    // The address goes to whichever list takes it.
    const int utf8 = X509_VERIFY_PARAM_set1_smtputf8_email(param, email, emaillen);
    const int ascii = X509_VERIFY_PARAM_set1_rfc822_email(param, email, emaillen);
    return ascii == 1 ? 1 : utf8;
}

// Looks at the rfc822 list first and returns its first entry, then falls back to the other list.
// The string stays owned by param.
char *X509_VERIFY_PARAM_get0_email(X509_VERIFY_PARAM *param) {
    for (KOVREL_SK *list : {param->emails, param->smtputf8_emails}) {
        const auto *id = static_cast<const Identity *>(KOVREL_sk_get(list, 0));
        if (id != nullptr) {
            return reinterpret_cast<char *>(id->data);
        }
    }
    return nullptr;
}

// ---- Inheritance -------------------------------------------------------------------

int X509_VERIFY_PARAM_inherit(X509_VERIFY_PARAM *dest, const X509_VERIFY_PARAM *src) {
    if (src == nullptr) {
        return 1;
    }
    // The flags of both sides count, so either record can lock, overwrite or reset. The combined
    // value is taken before ONCE clears dest's flags, so they still govern this call, and clearing
    // happens even when LOCKED stops the rest.
    const uint32_t inh = dest->inh_flags | src->inh_flags;
    if ((inh & X509_VP_FLAG_ONCE) != 0) {
        dest->inh_flags = 0;
    }
    if ((inh & X509_VP_FLAG_LOCKED) != 0) {
        return 1;
    }
    const bool ow = (inh & X509_VP_FLAG_OVERWRITE) != 0;
    const bool td = (inh & X509_VP_FLAG_DEFAULT) != 0;
    if (take(ow, td, dest->purpose, src->purpose, 0)) {
        dest->purpose = src->purpose;
    }
    if (take(ow, td, dest->trust, src->trust, 0)) {
        dest->trust = src->trust;
    }
    if (take(ow, td, dest->depth, src->depth, -1)) {
        dest->depth = src->depth;
    }
    if (take(ow, td, dest->auth_level, src->auth_level, -1)) {
        dest->auth_level = src->auth_level;
    }
    // A time already chosen in dest stays unless overwriting. Otherwise the value is copied and
    // the flag dropped; the merge of src's flags below sets it again if src had chosen a time.
    // DEFAULT does not make a chosen time give way.
    if (ow || (dest->flags & X509_V_FLAG_USE_CHECK_TIME) == 0) {
        dest->check_time = src->check_time;
        dest->flags &= ~static_cast<unsigned long>(X509_V_FLAG_USE_CHECK_TIME);
    }
    // Must come before the merge, so that the result is src's flags alone rather than nothing.
    if ((inh & X509_VP_FLAG_RESET_FLAGS) != 0) {
        dest->flags = 0;
    }
    dest->flags |= src->flags;
    // When policies are copied, set1_policies also turns on policy checking in dest. When
    // overwriting with a null source, it clears dest's policies and succeeds. A failure here or in
    // a later list copy returns 0 with the earlier fields already changed.
    if (take(ow, td, dest->policies, src->policies, nullptr) && !X509_VERIFY_PARAM_set1_policies(dest, src->policies)) {
        return 0;
    }
    if (take(ow, td, dest->hostflags, src->hostflags, 0u)) {
        dest->hostflags = src->hostflags;
    }
    // Lists are replaced whole, not merged: if dest expects "a.org" and src "b.org", dest ends
    // with one or the other, depending on the rules in take. The copy is deep, so the two records
    // can be freed independently.
    if (take(ow, td, dest->hosts, src->hosts, nullptr) && !list_copy(dest->hosts, src->hosts)) {
        return 0;
    }
    if (take(ow, td, dest->validate_host, src->validate_host, nullptr)) {
        dest->validate_host = src->validate_host;
    }
    if (take(ow, td, dest->ips, src->ips, nullptr) && !list_copy(dest->ips, src->ips)) {
        return 0;
    }
    if (take(ow, td, dest->validate_ip, src->validate_ip, nullptr)) {
        dest->validate_ip = src->validate_ip;
    }
    if (take(ow, td, dest->emails, src->emails, nullptr) && !list_copy(dest->emails, src->emails)) {
        return 0;
    }
    if (take(ow, td, dest->validate_email, src->validate_email, nullptr)) {
        dest->validate_email = src->validate_email;
    }
    if (take(ow, td, dest->smtputf8_emails, src->smtputf8_emails, nullptr) &&
        !list_copy(dest->smtputf8_emails, src->smtputf8_emails)) {
        return 0;
    }
    if (take(ow, td, dest->validate_smtputf8_email, src->validate_smtputf8_email, nullptr)) {
        dest->validate_smtputf8_email = src->validate_smtputf8_email;
    }
    return 1;
}

int X509_VERIFY_PARAM_set1(X509_VERIFY_PARAM *to, const X509_VERIFY_PARAM *from) {
    if (to == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // DEFAULT lets the set values of from replace those of to, while unset ones leave them alone.
    // Restoring the saved flags also undoes the clearing that ONCE causes. LOCKED still applies:
    // the call then returns 1 with nothing copied.
    const uint32_t save = to->inh_flags;
    to->inh_flags |= X509_VP_FLAG_DEFAULT;
    const int ret = X509_VERIFY_PARAM_inherit(to, from);
    to->inh_flags = save;
    return ret;
}

// ---- The table of named sets -------------------------------------------------------

int X509_VERIFY_PARAM_add0_table(X509_VERIFY_PARAM *param) {
    // On success the table takes ownership of param, and the caller must not free it. On failure
    // the caller still owns it. An earlier added set of the same name is freed, so pointers to it
    // obtained from lookup or get0 become invalid.
    VpmLock lock;
    if (g_vpm->added == nullptr && (g_vpm->added = KOVREL_sk_create_with_cmp(param_cmp)) == nullptr) {
        return 0;
    }
    const int at = KOVREL_sk_search(g_vpm->added, param);
    if (at >= 0) {
        X509_VERIFY_PARAM *old = added_at(at);
        // Adding a set the table already holds must not free it.
        if (old == param) {
            return 1;
        }
        KOVREL_sk_remove_at(g_vpm->added, at);
        X509_VERIFY_PARAM_free(old);
    }
    // The new set goes at the end, not at its sorted place; the lookup restores the order before
    // it searches.
    return KOVREL_sk_append(g_vpm->added, param) > 0 ? 1 : 0;
}

int X509_VERIFY_PARAM_get_count(void) {
    VpmLock lock;
    return kBuiltinSets + added_count();
}

const X509_VERIFY_PARAM *X509_VERIFY_PARAM_get0(int id) {
    if (id < 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // Built-in sets have the ids 0 to 6 and are constant, so no lock is taken. Id 9 reads entry 2
    // of the added list. Such ids are not stable, because adding a set or looking one up can
    // change the order.
    if (id < kBuiltinSets) {
        return &g_vpm->builtin[id];
    }
    VpmLock lock;
    return added_at(id - kBuiltinSets);
}

const X509_VERIFY_PARAM *X509_VERIFY_PARAM_lookup(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    {
        VpmLock lock;
        // A stack record with just the name filled in is enough as a search key, since param_cmp
        // compares names alone. It owns nothing and is not freed.
        X509_VERIFY_PARAM key{};
        key.name = const_cast<char *>(name);
        KOVREL_sk_order(g_vpm->added);
        const int at = KOVREL_sk_search(g_vpm->added, &key);
        // The added sets are searched first, so an application set called "default" hides the
        // built-in one. The returned record still belongs to the table. The block ends the lock
        // before the search of the built-in array, which does not need it.
        if (at >= 0) {
            return added_at(at);
        }
    }
    const X509_VERIFY_PARAM *first = g_vpm->builtin, *last = g_vpm->builtin + kBuiltinSets;
    // Binary search in the sorted array. For "pkcs7" it compares "smime_encrypt", "default" and
    // "pkcs7", and stops at index 2. It returns the first name not below the one sought, so the
    // equality test after it is needed: "ssl" would land on "ssl_client".
    const X509_VERIFY_PARAM *it = std::lower_bound(
        first, last, name, [](const X509_VERIFY_PARAM &p, const char *n) { return std::strcmp(p.name, n) < 0; });
    return it != last && std::strcmp(it->name, name) == 0 ? it : nullptr;
}

void X509_VERIFY_PARAM_table_cleanup(void) {
    VpmLock lock;
    // Frees the added sets as well as the list, so pointers returned for them are no longer valid.
    // With the field null, a later add0_table starts a new list.
    KOVREL_sk_release_all(g_vpm->added, [](void *p) { X509_VERIFY_PARAM_free(static_cast<X509_VERIFY_PARAM *>(p)); });
    g_vpm->added = nullptr;
}

void kvrl_x509_vpm_cleanup(void) {
    // The sets go first because freeing them takes the lock, which is released again on return and
    // can then be destroyed. Resetting the once word lets a later use create a new lock instead of
    // finding the null left here.
    X509_VERIFY_PARAM_table_cleanup();
    CRYPTO_lock_destroy(g_vpm->lock);
    g_vpm->lock = nullptr;
    g_vpm->once = CRYPTO_ONCE_INIT;
}

}  // extern "C"
