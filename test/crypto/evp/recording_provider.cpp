// Test support: the recording provider (recording_provider.h).
#include "test/crypto/evp/recording_provider.h"

#include "test/support/test_provider.h"

#include <kovrel/pkey.h>

#include <cstring>
#include <new>

namespace kvrl_test::recorder {

// Implements a provider whose operation and generation contexts are all Record objects, so a test
// can see exactly which parameters reached it. Parameters come in through set_params, called
// directly or by op_init and gen_init, and are copied into the record under their key; get_params,
// Record::text and Record::number read them back. The same few functions fill the key management,
// signature and key exchange tables, and the algorithm rows tie those tables to key type names.
// Signing, verifying and deriving report failure, so the contexts serve for their parameters
// alone. Set hidden before a parameter list is asked for, since the lists consult it as they are
// built.
const char *hidden = nullptr;

namespace {

// Every key the translation tables set or read, with the type a provider
// would declare for it.
struct Known {
    const char *key;
    uint32_t settable;
    uint32_t gettable;
};

constexpr uint32_t kI = KVRL_PARAM_SIGNED_INTEGER;
constexpr uint32_t kU = KVRL_PARAM_UNSIGNED_INTEGER;
constexpr uint32_t kT = KVRL_PARAM_UTF8_TEXT;
constexpr uint32_t kO = KVRL_PARAM_OCTETS;
constexpr uint32_t kP = KVRL_PARAM_OCTETS_PTR;

// Where the two types differ (distid, kdf-ukm, oaep-label), the value is set as plain octets but
// read through a pointer, which sends get_params down its OCTETS_PTR case.
constexpr Known kKnown[] = {
    {"distid", kO, kP},
    {"kdf-type", kT, kT},
    {"kdf-digest", kT, kT},
    {"kdf-outlen", kU, kU},
    {"kdf-ukm", kO, kP},
    {"cekalg", kT, kT},
    {"type", kT, kT},
    {"pbits", kU, kU},
    {"qbits", kU, kU},
    {"group", kT, kT},
    {"safeprime-generator", kI, kI},
    {"gindex", kI, kI},
    {"seed", kO, kO},
    {"pad", kU, kU},
    {"encoding", kT, kT},
    {"ecdh-cofactor-mode", kI, kI},
    {"pad-mode", kT, kT},
    {"mgf1-digest", kT, kT},
    {"mgf1-properties", kT, kT},
    {"saltlen", kT, kT},
    {"digest", kT, kT},
    {"digest-props", kT, kT},
    {"properties", kT, kT},
    {"oaep-label", kO, kP},
    {"implicit-rejection", kU, kU},
    {"bits", kU, kU},
    {"e", kU, kU},
    {"primes", kU, kU},
    {"size", kU, kU},
    {"secret", kO, kO},
    {"salt", kO, kO},
    {"key", kO, kO},
    {"info", kO, kO},
    {"mode", kT, kT},
    {"pass", kO, kO},
    {"n", kU, kU},
    {"r", kU, kU},
    {"p", kU, kU},
    {"maxmem_bytes", kU, kU},
    {"cipher", kT, kT},
    {"priv", kO, kO},
    {"rec-extra", kT, kT},
};

// Taken from the table, so a new row enlarges both lists by itself. The arrays have one slot more,
// for the terminator.
constexpr size_t kCount = sizeof kKnown / sizeof kKnown[0];

// The lists are rebuilt at each call, so that hidden takes effect.
thread_local KVRL_PARAM g_settable[kCount + 1];
// Separate from g_settable so that asking for one list leaves the other intact. A returned list
// belongs to the calling thread and is overwritten by that thread's next request for the same
// list.
thread_local KVRL_PARAM g_gettable[kCount + 1];

// Packs the entries without a gap: with nothing hidden, the 42 rows fill slots 0 to 41 and the
// terminator takes slot 42; with "pad" hidden, 41 entries remain and the terminator moves to slot
// 41. A hidden name that matches no row changes nothing.
const KVRL_PARAM *make_list(KVRL_PARAM *list, bool settable) {
    size_t n = 0;
    for (const Known &k : kKnown) {
        if (hidden != nullptr && std::strcmp(hidden, k.key) == 0) {
            continue;
        }
        list[n++] = {k.key, settable ? k.settable : k.gettable, nullptr, 0, KVRL_PARAM_UNSET};
    }
    // Written at each call because the array is reused: after a longer list, the slots past n
    // still hold old entries, and the null key is what stops a reader before them.
    list[n] = {nullptr, 0, nullptr, 0, 0};
    return list;
}

const KVRL_PARAM *settable(void *, void *) { return make_list(g_settable, true); }
const KVRL_PARAM *gettable(void *, void *) { return make_list(g_gettable, false); }

// Copies each entry into the record and accepts everything, known key or not. ctx must be a
// Record. If a key occurs twice, the later value replaces the earlier one.
int set_params(void *ctx, const KVRL_PARAM params[]) {
    auto *rec = static_cast<Record *>(ctx);
    // Counted before the list is looked at, so a call with a null or empty list still adds one.
    ++rec->sets;
    for (const KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        Value v;
        v.type = p->data_type;
        const auto *data = static_cast<const unsigned char *>(p->data);
        size_t len = p->data_size;
        // For pointer types, data holds the address of a pointer to the bytes, so one more step is
        // needed to reach them; data_size is then taken as the length of the bytes pointed at.
        if (p->data_type == KVRL_PARAM_UTF8_TEXT_PTR || p->data_type == KVRL_PARAM_OCTETS_PTR) {
            data = data != nullptr ? *reinterpret_cast<const unsigned char *const *>(data) : nullptr;
        }
        // The size of a text may be that of its whole buffer. Stopping at the first NUL stores 3
        // bytes for "abc" in a 32-byte buffer; without a NUL, all len bytes are kept.
        if (p->data_type == KVRL_PARAM_UTF8_TEXT && data != nullptr) {
            len = strnlen(reinterpret_cast<const char *>(data), len);
        }
        // A null value is still recorded, with its type and no bytes, so has() reports the key.
        if (data != nullptr) {
            v.bytes.assign(data, data + len);
        }
        rec->values[p->key] = std::move(v);
    }
    return 1;
}

// A stored value as a parameter of its own type.
KVRL_PARAM as_param(const char *key, Value &v) {
    // The result borrows both key and v.bytes: use it while both live and before the bytes are
    // changed.
    return {key, v.type, v.bytes.data(), static_cast<uint32_t>(v.bytes.size()), KVRL_PARAM_UNSET};
}

// The type in each request picks the conversion. A key that was never set is skipped with its
// entry untouched, and that is no failure; the first conversion that fails ends the call with 0,
// leaving earlier entries filled in.
int get_params(void *ctx, KVRL_PARAM params[]) {
    auto *rec = static_cast<Record *>(ctx);
    for (KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        auto it = rec->values.find(p->key);
        if (it == rec->values.end()) {
            continue;
        }
        Value &v = it->second;
        const KVRL_PARAM stored = as_param(p->key, v);
        // Stays 0 for a requested type without a case below, so such a request fails the call.
        int ok = 0;
        switch (p->data_type) {
        case KVRL_PARAM_SIGNED_INTEGER: {
            int64_t n = 0;
            ok = KVRL_PARAM_get_int64(&stored, &n) && KVRL_PARAM_set_int64(p, n);
            break;
        }
        case KVRL_PARAM_UNSIGNED_INTEGER: {
            uint64_t n = 0;
            ok = KVRL_PARAM_get_uint64(&stored, &n) && KVRL_PARAM_set_uint64(p, n);
            break;
        }
        case KVRL_PARAM_UTF8_TEXT: {
            // The stored bytes carry no terminator; the string adds the one that c_str() needs.
            std::string s(v.bytes.begin(), v.bytes.end());
            ok = KVRL_PARAM_set_utf8_string(p, s.c_str());
            break;
        }
        case KVRL_PARAM_OCTETS:
            ok = KVRL_PARAM_set_octet_string(p, v.bytes.data(), v.bytes.size());
            break;
        case KVRL_PARAM_OCTETS_PTR:
            // Hands out the record's own buffer, so the caller's pointer is good until the key is
            // set again or the record is freed.
            ok = KVRL_PARAM_set_octet_ptr(p, v.bytes.data(), v.bytes.size());
            break;
        default:
            break;
        }
        if (!ok) {
            return 0;
        }
    }
    return 1;
}

void *new_record() { return new (std::nothrow) Record; }
void *newctx(void *, const char *) { return new_record(); }
void *newctx_exch(void *) { return new_record(); }
void freectx(void *ctx) { delete static_cast<Record *>(ctx); }
// A deep copy, values and call count alike: later sets on either context do not show in the other.
void *dupctx(void *ctx) { return new (std::nothrow) Record(*static_cast<const Record *>(ctx)); }

// Ignores the key and records the parameters. Each init therefore raises sets by one, even with
// null params.
int op_init(void *ctx, void *, const KVRL_PARAM params[]) { return set_params(ctx, params); }
int sign(void *, unsigned char *, size_t *siglen, size_t, const unsigned char *, size_t) {
    *siglen = 0;
    return 0;
}
int verify(void *, const unsigned char *, size_t, const unsigned char *, size_t) { return 0; }
int derive(void *, unsigned char *, size_t *, size_t) { return 0; }
int set_peer(void *, void *) { return 1; }

// ---- Key management ------------------------------------------------------------

struct KeyData {
    // Holds nothing of use; it gives every key its own non-null address to pass around and free.
    int unused = 0;
};

void *key_new(void *) { return new (std::nothrow) KeyData; }
void key_free(void *k) { delete static_cast<KeyData *>(k); }
// Claims every component for a key that has none, so a check for key parts does not stop a test
// before its parameters are delivered.
int key_has(const void *, int) { return 1; }
int key_import(void *, int, const KVRL_PARAM[]) { return 1; }
int key_export(void *, int, KVRL_CALLBACK, void *) { return 0; }
const KVRL_PARAM *key_types(int) {
    static const KVRL_PARAM none[] = {{nullptr, 0, nullptr, 0, 0}};
    return none;
}
void *key_dup(const void *, int) { return new (std::nothrow) KeyData; }

// Unlike op_init, a null list is not passed on, so sets stays 0 here until parameters really
// arrive.
void *gen_init(void *, int, const KVRL_PARAM params[]) {
    auto *rec = new (std::nothrow) Record;
    if (rec != nullptr && params != nullptr) {
        (void)set_params(rec, params);
    }
    return rec;
}
void *gen(void *, KVRL_CALLBACK, void *) { return new (std::nothrow) KeyData; }

// The generation slots can take set_params, get_params and freectx because gen_init returns a
// Record; another context type there would break their casts.
const auto kKeymgmt =
    fns(fn(KVRL_FUNC_KEYMGMT_NEW, &key_new), fn(KVRL_FUNC_KEYMGMT_FREE, &key_free), fn(KVRL_FUNC_KEYMGMT_HAS, &key_has),
        fn(KVRL_FUNC_KEYMGMT_IMPORT, &key_import), fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &key_types),
        fn(KVRL_FUNC_KEYMGMT_EXPORT, &key_export), fn(KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &key_types),
        fn(KVRL_FUNC_KEYMGMT_DUP, &key_dup), fn(KVRL_FUNC_KEYMGMT_GEN_INIT, &gen_init),
        fn(KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &set_params), fn(KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &settable),
        fn(KVRL_FUNC_KEYMGMT_GEN_GET_PARAMS, &get_params), fn(KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, &gettable),
        fn(KVRL_FUNC_KEYMGMT_GEN, &gen), fn(KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &freectx));

const auto kSignature =
    fns(fn(KVRL_FUNC_SIGNATURE_NEWCTX, &newctx), fn(KVRL_FUNC_SIGNATURE_FREECTX, &freectx),
        fn(KVRL_FUNC_SIGNATURE_DUPCTX, &dupctx), fn(KVRL_FUNC_SIGNATURE_SIGN_INIT, &op_init),
        fn(KVRL_FUNC_SIGNATURE_SIGN, &sign), fn(KVRL_FUNC_SIGNATURE_VERIFY_INIT, &op_init),
        fn(KVRL_FUNC_SIGNATURE_VERIFY, &verify), fn(KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &set_params),
        fn(KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &settable), fn(KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &get_params),
        fn(KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &gettable));

const auto kExchange =
    fns(fn(KVRL_FUNC_KEYEXCH_NEWCTX, &newctx_exch), fn(KVRL_FUNC_KEYEXCH_INIT, &op_init),
        fn(KVRL_FUNC_KEYEXCH_DERIVE, &derive), fn(KVRL_FUNC_KEYEXCH_SET_PEER, &set_peer),
        fn(KVRL_FUNC_KEYEXCH_FREECTX, &freectx), fn(KVRL_FUNC_KEYEXCH_DUPCTX, &dupctx),
        fn(KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, &set_params), fn(KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, &settable),
        fn(KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, &get_params), fn(KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, &gettable));

#define KEYMGMT_ROW(name) \
    KVRL_ALGORITHM { name, kQuery, kKeymgmt.data(), nullptr }
// Each key type also answers to the short name of its legacy id, which
// the context asks for.
const auto kKeymgmts =
    algorithms(KEYMGMT_ROW("RSA:rsaEncryption"), KEYMGMT_ROW("RSA-PSS:RSASSA-PSS"), KEYMGMT_ROW("DH:dhKeyAgreement"),
               KEYMGMT_ROW("DHX:dhpublicnumber"), KEYMGMT_ROW("DSA"), KEYMGMT_ROW("EC:id-ecPublicKey"),
               KEYMGMT_ROW("SM2"), KEYMGMT_ROW("X25519"), KEYMGMT_ROW("X448"), KEYMGMT_ROW("TLS1-PRF"));
#undef KEYMGMT_ROW
#define SIG_ROW(name) \
    KVRL_ALGORITHM { name, kQuery, kSignature.data(), nullptr }
const auto kSignatures = algorithms(SIG_ROW("RSA:rsaEncryption"), SIG_ROW("RSA-PSS:RSASSA-PSS"), SIG_ROW("DSA"),
                                    SIG_ROW("EC:id-ecPublicKey"), SIG_ROW("SM2"));
#undef SIG_ROW
#define EXCH_ROW(name) \
    KVRL_ALGORITHM { name, kQuery, kExchange.data(), nullptr }
const auto kExchanges =
    algorithms(EXCH_ROW("DH:dhKeyAgreement"), EXCH_ROW("DHX:dhpublicnumber"), EXCH_ROW("EC:id-ecPublicKey"),
               EXCH_ROW("SM2"), EXCH_ROW("X25519"), EXCH_ROW("X448"), EXCH_ROW("TLS1-PRF"));
#undef EXCH_ROW

// Defined after the tables it points to, since objects in one file are initialised in order of
// definition.
TestProvider g_recorder{kProvider,
                        {{KVRL_OP_KEYMGMT, kKeymgmts.data()},
                         {KVRL_OP_SIGNATURE, kSignatures.data()},
                         {KVRL_OP_KEYEXCH, kExchanges.data()}}};

}  // namespace

// Returns the bytes as stored, whatever their type. A key never set makes at() throw
// std::out_of_range, so test has() first where it may be missing.
std::string Record::text(const std::string &key) const {
    const Value &v = at(key);
    return std::string(v.bytes.begin(), v.bytes.end());
}

// Works on a copy because as_param needs a Value it may modify, while at() gives a const one.
int64_t Record::number(const std::string &key) const {
    Value v = at(key);
    const KVRL_PARAM p = as_param(key.c_str(), v);
    int64_t n = 0;
    // Unsigned values are read as such and then cast, so one above the int64_t maximum comes back
    // negative: 2^64 - 1 gives -1.
    if (v.type == KVRL_PARAM_UNSIGNED_INTEGER) {
        uint64_t u = 0;
        (void)KVRL_PARAM_get_uint64(&p, &u);
        return static_cast<int64_t>(u);
    }
    (void)KVRL_PARAM_get_int64(&p, &n);
    return n;
}

bool add_provider(KVRL_LIB_CTX *ctx) { return add_builtin<g_recorder>(ctx); }

}  // namespace kvrl_test::recorder
