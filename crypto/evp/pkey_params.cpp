// A key object's contents as parameter arrays, whatever holds them: the
// two array calls, the typed one-parameter accessors on top of them, the
// raw keys, the encoded public key and the small accessors.
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/namemap.h"
#include "internal/platform.h"
#include "internal/provider.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <climits>
#include <cstring>

namespace {

using kvrl::call_app;

// The largest big number a typed accessor moves on the stack (16384 bits).
constexpr size_t kBnStackBytes = 2048;

// This test picks the road: with a key management the provider answers, without one the legacy key
// or its method does. It says nothing about keydata, so code that needs actual key data has to
// test that as well, as text_query does.
bool provider_backed(const EVP_PKEY *pk) { return pk->keymgmt != nullptr; }
bool holds_key(const EVP_PKEY *pk) { return pk->legacy_key != nullptr || pk->keydata != nullptr; }

// Whether a getter's entry came back filled.
bool filled(const KVRL_PARAM &p) { return p.return_size != KVRL_PARAM_UNSET; }

// Reads one entry (plus the end entry) through EVP_PKEY_get_params: true
// when the call succeeded and the entry was filled.
bool get_one(const EVP_PKEY *pkey, KVRL_PARAM &p) {
    // The entry goes in as a copy and is copied back even when the call fails, because
    // EVP_PKEY_get_bignum_param reads the reported size from a failed attempt.
    KVRL_PARAM params[] = {p, KVRL_PARAM_make_end()};
    const bool ok = EVP_PKEY_get_params(pkey, params) == 1 && filled(params[0]);
    p = params[0];
    return ok;
}

int set_one(EVP_PKEY *pkey, const KVRL_PARAM &p) {
    // The entry points to its value, so what it points to has to live until this call returns. The
    // setters below point at their own arguments or at a stack buffer.
    KVRL_PARAM params[] = {p, KVRL_PARAM_make_end()};
    return EVP_PKEY_set_params(pkey, params);
}

// A big number as a parameter entry reads it: unsigned, in native byte
// order, in its minimal length.  false when it needs more than the buffer.
[[nodiscard]] bool native_bn(const BIGNUM *bn, unsigned char *buf, size_t size, size_t &len) {
    // Zero has length 0, for which the conversion returns 0, hence the test for >= 0 below. A
    // 16384-bit number takes exactly 2048 bytes and fits the buffer of EVP_PKEY_set_bignum_param;
    // one bit more takes 2049 bytes and is refused before anything is written.
    len = static_cast<size_t>(BN_num_bytes(bn));
    if (len > size) {
        return false;
    }
    return BN_bn2nativepad(bn, buf, static_cast<int>(len)) >= 0;
}

// On the provider road a null buf asks for the key's size in *len; otherwise *len holds the room
// in buf on entry and the key's size on success. On the legacy road buf and len go to the method
// unchanged, so the method decides how it treats them.
int get_raw_key(const EVP_PKEY *pkey, unsigned char *buf, size_t *len, bool priv) {
    if (pkey == nullptr || len == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (provider_backed(pkey)) {
        // The record holds the caller's own buf and len pointers, so the reader fills them
        // directly while the export runs.
        kvrl_raw_key_read r{priv ? KVRL_PKEY_PARAM_PRIV_KEY : KVRL_PKEY_PARAM_PUB_KEY, buf, len, false};
        const int selection = priv ? KVRL_KEYMGMT_SELECT_PRIVATE_KEY : KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
        // The reader sets found once it has met the wanted entry, and an export without that mark
        // counts as a failure.
        return evp_keymgmt_util_export_pkey(pkey, selection, evp_pkey_raw_key_reader, &r) && r.found ? 1 : 0;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pkey->legacy_meth;
    // op is null both for a key without a method and for a method without this getter; the two
    // cases raise the same error.
    const auto op = m == nullptr ? nullptr : priv ? m->get_priv_key : m->get_pub_key;
    if (op == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        return 0;
    }
    if (!call_app(op, pkey, buf, len)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_GET_RAW_KEY_FAILED);
        return 0;
    }
    return 1;
}

// A legacy key object of the type, with its raw key set by its method.
EVP_PKEY *legacy_raw_key(int type, const char *name, const unsigned char *key, size_t len, bool priv) {
    EVP_PKEY *pk = EVP_PKEY_new();
    if (pk == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    // The type has to be set first, since the setter is looked up in the object's method
    // afterwards. From here on each failure has to release pk.
    if (!pkey_set_type(pk, type, name, -1, nullptr)) {
        EVP_PKEY_release(pk);
        return nullptr;
    }
    const EVP_PKEY_LEGACY_ASN1_METHOD *m = pk->legacy_meth;
    const auto op = m == nullptr ? nullptr : priv ? m->set_priv_key : m->set_pub_key;
    if (op == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
        EVP_PKEY_release(pk);
        return nullptr;
    }
    if (!call_app(op, pk, key, len)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_KEY_SETUP_FAILED);
        EVP_PKEY_release(pk);
        return nullptr;
    }
    return pk;
}

// Builds a key from data on a context for the type name: the parameters
// with selection "everything"; "key setup failed" when the provider
// refuses.  null also when the context cannot import (the caller then
// tries the legacy road).
EVP_PKEY *key_from_params(EVP_PKEY_CTX *c, KVRL_PARAM *params) {
    EVP_PKEY *pk = nullptr;
    if (EVP_PKEY_fromdata(c, &pk, KVRL_KEYMGMT_SELECT_ALL, params) != 1) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_KEY_SETUP_FAILED);
        return nullptr;
    }
    return pk;
}

// The EC queries of a provider key: its text parameter against a table.
struct TextValue {
    const char *text;
    int value;
};

// Answers 0 for a null or legacy key, for a key without key data, for a text that cannot be read
// and for one not in the table, so no table value may be 0. The comparison is exact: "compressed"
// gives 2, "Compressed" gives 0.
template <size_t N>
int text_query(const EVP_PKEY *pkey, const char *name, const TextValue (&table)[N]) {
    if (pkey == nullptr || !provider_backed(pkey) || pkey->keydata == nullptr) {
        return 0;
    }
    // Room for 79 characters and the terminating zero. A longer text makes EVP_PKEY_get_text_param
    // fail, so a cut text is never compared.
    char buf[80];
    size_t len = 0;
    if (!EVP_PKEY_get_text_param(pkey, name, buf, sizeof buf, &len)) {
        return 0;
    }
    for (const TextValue &t : table) {
        if (std::strcmp(buf, t.text) == 0) {
            return t.value;
        }
    }
    return 0;
}

constexpr TextValue kPointForms[] = {{"uncompressed", 4}, {"compressed", 2}, {"hybrid", 6}};
constexpr TextValue kFieldKinds[] = {{"prime-field", 406}, {"characteristic-two-field", 407}};

// The legacy key's control operation (-2 without a legacy method: the
// provider road's answer for these numbers); 0 without control.
int legacy_control(EVP_PKEY *pkey, int cmd, long arg, void *ptr) {
    // Both callers in this file arrive with a key that has no key management, for which the
    // translation answers 0. They treat 0 and negative answers alike as failure.
    if (pkey->legacy_meth == nullptr) {
        return evp_pkey_legacy_control_to_param(pkey, cmd, static_cast<int>(arg), ptr);
    }
    if (pkey->legacy_meth->pkey_ctrl == nullptr) {
        return 0;
    }
    return call_app(pkey->legacy_meth->pkey_ctrl, pkey, cmd, arg, ptr);
}

// The numeric object identifier of a name: the first name of its number
// in the name map with an object short name, else one with a long name.
struct NameToNid {
    // NID_UNDEF also serves as the mark for "nothing found yet", which first_nid tests.
    int nid = NID_UNDEF;
};

// The callback has no way to stop the walk, so after a hit it passes over the remaining names.
// Each name is tried as a short name and then as a long name before the next one is looked at, so
// an early name known only as a long name wins over a later short name.
void first_nid(const char *name, void *arg) {
    auto *n = static_cast<NameToNid *>(arg);
    if (n->nid != NID_UNDEF) {
        return;
    }
    if ((n->nid = OBJ_sn2nid(name)) == NID_UNDEF) {
        n->nid = OBJ_ln2nid(name);
    }
}

}  // namespace

// Answers only the default-digest question. The result is -2 for another command, 0 without a key
// management or when the digest's name has no number, and otherwise whatever the key management's
// helper returned. parg must point to an int, and it is written only once the names have been
// walked.
int evp_pkey_legacy_control_to_param(EVP_PKEY *pkey, int cmd, int, void *parg) {
    if (pkey == nullptr || pkey->keymgmt == nullptr) {
        return 0;
    }
    if (cmd != EVP_PKEY_CTRL_DEFAULT_MD_NID) {
        return -2;
    }
    char mdname[80] = {};
    const int rv = evp_keymgmt_util_default_digest_name(pkey->keymgmt, pkey->keydata, mdname, sizeof mdname);
    if (rv <= 0) {
        return rv;
    }
    // The digest is fetched and its name looked up in the library context of the key's own
    // provider, so both steps use the same name map.
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(EVP_KEYMGMT_get0_prov(pkey->keymgmt));
    // The fetch only enters the digest's names in the name map.
    kvrl::err::quietly([&] { EVP_MD_free(EVP_MD_fetch(libctx, mdname, nullptr)); });
    // Read after the fetch, because a digest name met for the first time gets its number there.
    // The fetch result is not tested: a name that still has no number ends in the 0 below.
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(libctx);
    const int number = map != nullptr ? kvrl_namemap_name2num(map, mdname) : 0;
    if (number == 0) {
        return 0;
    }
    NameToNid found;
    if (!kvrl_namemap_doall_names(map, number, first_nid, &found)) {
        return 0;
    }
    *static_cast<int *>(parg) = found.nid;
    // When none of the names is a known object, NID_UNDEF has been stored and the helper's
    // positive result is still returned.
    return rv;
}

// Callers that go by identifier pass a null name and get the short name of type; callers that go
// by name pass EVP_PKEY_NONE as type. priv selects the parameter name on the provider road and the
// setter on the legacy road. The caller owns the returned key.
EVP_PKEY *new_raw_key_int(KVRL_LIB_CTX *libctx, const char *name, const char *propq, int type, const unsigned char *key,
                          size_t len, int priv) {
    if (name == nullptr) {
        name = OBJ_nid2sn(type);
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(libctx, name, propq);
    // Only a context that exists but cannot import leads to the legacy road; without a context
    // there is no key at all.
    if (c == nullptr) {
        return nullptr;
    }
    EVP_PKEY *pk = nullptr;
    kvrl::err::Mark mark;
    // A failure here merely means that the legacy road is to be tried, so its errors are taken
    // back. Once it succeeds the errors stay, and a provider that refuses the key has the last
    // word: the legacy road is not tried after that.
    if (EVP_PKEY_init_fromdata(c) == 1) {
        mark.keep();
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(priv ? KVRL_PKEY_PARAM_PRIV_KEY : KVRL_PKEY_PARAM_PUB_KEY,
                                                            const_cast<unsigned char *>(key), len),
                               KVRL_PARAM_make_end()};
        pk = key_from_params(c, params);
    } else {
        mark.unwind();
        pk = legacy_raw_key(type, name, key, len, priv != 0);
    }
    EVP_PKEY_CTX_release(c);
    return pk;
}

// An engine is refused without raising an error. There is no legacy road as in new_raw_key_int, so
// a context that is missing or cannot import ends in "key setup failed". The cipher reaches the
// provider by name only, which is why one without a name cannot be used.
EVP_PKEY *new_cmac_key_int(const ENGINE *e, const unsigned char *key, size_t len, const EVP_CIPHER *cipher) {
    if (e != nullptr) {
        return nullptr;
    }
    const char *cipher_name = cipher != nullptr ? EVP_CIPHER_get0_name(cipher) : nullptr;
    if (cipher_name == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_KEY_SETUP_FAILED);
        return nullptr;
    }
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(nullptr, "CMAC", nullptr);
    EVP_PKEY *pk = nullptr;
    if (c != nullptr && EVP_PKEY_init_fromdata(c) == 1) {
        KVRL_PARAM params[] = {
            KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, const_cast<unsigned char *>(key), len),
            KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_CIPHER, const_cast<char *>(cipher_name), 0),
            KVRL_PARAM_make_end()};
        pk = key_from_params(c, params);
    } else {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_KEY_SETUP_FAILED);
    }
    EVP_PKEY_CTX_release(c);
    return pk;
}

// Called back during the export that get_raw_key starts. For a 32-byte key, a null buf sets *len
// to 32; a 64-byte buffer receives 32 bytes and *len drops from 64 to 32; with *len at 16 the
// answer is 0 and *len stays 16.
int evp_pkey_raw_key_reader(const KVRL_PARAM params[], void *arg) {
    auto *r = static_cast<kvrl_raw_key_read *>(arg);
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, r->name);
    if (p == nullptr) {
        return 0;
    }
    if (r->buf == nullptr) {
        *r->len = p->data_size;
        r->found = true;
        return 1;
    }
    // A buffer too small for the whole key is a failure, not a cut key.
    if (p->data == nullptr || p->data_size > *r->len) {
        return 0;
    }
    std::memcpy(r->buf, p->data, p->data_size);
    *r->len = p->data_size;
    r->found = true;
    return 1;
}

extern "C" {

// A null key and an object without a type raise an error here; a failure further down returns 0
// with whatever that road raised. Negative results are folded into 0, so callers can compare with
// 1.
int EVP_PKEY_get_params(const EVP_PKEY *pkey, KVRL_PARAM *params) {
    int r = 0;
    if (pkey != nullptr && provider_backed(pkey)) {
        r = evp_keymgmt_read_params(pkey->keymgmt, pkey->keydata, params);
    } else if (pkey != nullptr && pkey->type != EVP_PKEY_NONE) {
        r = evp_pkey_get_params_by_translation(pkey, params);
    } else {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY);
        return 0;
    }
    return r > 0 ? 1 : 0;
}

int EVP_PKEY_set_params(EVP_PKEY *pkey, KVRL_PARAM *params) {
    if (pkey == nullptr || !provider_backed(pkey)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY);
        return 0;
    }
    // Without a setter nothing can change, so the key is not marked dirty. The call still returns
    // 1, which means that success does not prove a parameter was taken.
    if (pkey->keymgmt->set_params == nullptr) {
        return 1;
    }
    // A key whose information could not be read at attaching reports the
    // sizes of the key as it was before this change.
    evp_pkey_settle_key_info(pkey);
    const int r = evp_keymgmt_write_params(pkey->keymgmt, pkey->keydata, params);
    // The key may have changed whatever the provider answered: copies made
    // for other key managements are stale from now on.
    {
        // The lock guards the count, which mac_key compares under the same lock to decide whether
        // its copy is still current.
        kvrl::MutexLock lock(pkey->lock);
        ++pkey->dirty_cnt;
    }
    return r;
}

// A legacy key has no list, although EVP_PKEY_get_params can still answer for it by translation.
const KVRL_PARAM *EVP_PKEY_gettable_list(const EVP_PKEY *pkey) {
    return pkey != nullptr && provider_backed(pkey) ? EVP_KEYMGMT_gettable_list(pkey->keymgmt) : nullptr;
}

const KVRL_PARAM *EVP_PKEY_settable_list(const EVP_PKEY *pkey) {
    return pkey != nullptr && provider_backed(pkey) ? EVP_KEYMGMT_settable_list(pkey->keymgmt) : nullptr;
}

// The value is read into a local first, so *out keeps its old content on failure.
int EVP_PKEY_get_integer_param(const EVP_PKEY *pkey, const char *name, int *out) {
    if (name == nullptr || out == nullptr) {
        return 0;
    }
    int v = 0;
    KVRL_PARAM p = KVRL_PARAM_make_int(name, &v);
    if (!get_one(pkey, p)) {
        return 0;
    }
    *out = v;
    return 1;
}

int EVP_PKEY_get_size_param(const EVP_PKEY *pkey, const char *name, size_t *out) {
    if (name == nullptr || out == nullptr) {
        return 0;
    }
    size_t v = 0;
    KVRL_PARAM p = KVRL_PARAM_make_size_t(name, &v);
    if (!get_one(pkey, p)) {
        return 0;
    }
    *out = v;
    return 1;
}

int EVP_PKEY_get_bignum_param(const EVP_PKEY *pkey, const char *name, BIGNUM **out) {
    if (name == nullptr || out == nullptr) {
        return 0;
    }
    unsigned char stack_buf[kBnStackBytes] = {};
    KVRL_PARAM p = KVRL_PARAM_make_BN(name, stack_buf, sizeof stack_buf);
    unsigned char *heap_buf = nullptr;
    size_t heap_size = 0;
    bool ok = get_one(pkey, p);
    // A failed call that left the size unset or reported 0 gives nothing to retry with. If the
    // provider reports 2500 for a 20000-bit number, the second call gets a heap buffer of 2500
    // bytes.
    if (!ok && p.return_size != 0 && filled(p)) {
        // Larger than the stack buffer: once more into one of the size the
        // provider reported.
        heap_size = p.return_size;
        heap_buf = static_cast<unsigned char *>(KVRL_ZALLOC(heap_size));
        if (heap_buf == nullptr) {
            return 0;
        }
        // The entry is built anew so that its size starts out unset; the size left from the first
        // attempt would make a failed second call look filled.
        p = KVRL_PARAM_make_BN(name, heap_buf, heap_size);
        ok = get_one(pkey, p);
    }
    const bool got = ok && KVRL_PARAM_get_BN(&p, out);
    // The number may be private, so a buffer whose entry was filled is wiped even when the
    // conversion failed. This has to wait until KVRL_PARAM_get_BN has read the bytes.
    if (heap_buf != nullptr) {
        if (filled(p)) {
            KVRL_CLEAR_FREE(heap_buf, heap_size);
        } else {
            KVRL_FREE(heap_buf);
        }
    } else if (filled(p)) {
        KOVREL_mem_wipe(stack_buf, p.data_size);
    }
    return got ? 1 : 0;
}

// max_len includes the terminating zero: with 8, a text of 7 characters passes. One of 8 is
// refused even if the provider could write it, and *out_len then already holds 8. When the read
// itself fails, *out_len is not touched.
int EVP_PKEY_get_text_param(const EVP_PKEY *pkey, const char *name, char *str, size_t max_len, size_t *out_len) {
    if (name == nullptr || str == nullptr) {
        return 0;
    }
    KVRL_PARAM p = KVRL_PARAM_make_utf8_string(name, str, max_len);
    if (!get_one(pkey, p)) {
        return 0;
    }
    if (out_len != nullptr) {
        *out_len = p.return_size;
    }
    // No room for the terminating zero.
    if (p.return_size >= max_len) {
        return 0;
    }
    str[p.return_size] = '\0';
    return 1;
}

int EVP_PKEY_get_key_group_name(const EVP_PKEY *pkey, char *name, size_t name_sz, size_t *out_len) {
    return EVP_PKEY_get_text_param(pkey, KVRL_PKEY_PARAM_GROUP_NAME, name, name_sz, out_len);
}

// A null buf with size 0 asks for the length alone, as EVP_PKEY_get1_encoded_pubkey does. *out_len
// is written only on success.
int EVP_PKEY_get_octets_param(const EVP_PKEY *pkey, const char *name, unsigned char *buf, size_t max_buf_sz,
                              size_t *out_len) {
    if (name == nullptr) {
        return 0;
    }
    KVRL_PARAM p = KVRL_PARAM_make_octet_string(name, buf, max_buf_sz);
    if (!get_one(pkey, p)) {
        return 0;
    }
    if (out_len != nullptr) {
        *out_len = p.return_size;
    }
    return 1;
}

int EVP_PKEY_set_integer_param(EVP_PKEY *pkey, const char *name, int in) {
    if (name == nullptr) {
        return 0;
    }
    return set_one(pkey, KVRL_PARAM_make_int(name, &in));
}

int EVP_PKEY_set_size_param(EVP_PKEY *pkey, const char *name, size_t in) {
    if (name == nullptr) {
        return 0;
    }
    return set_one(pkey, KVRL_PARAM_make_size_t(name, &in));
}

int EVP_PKEY_set_bignum_param(EVP_PKEY *pkey, const char *name, const BIGNUM *bn) {
    // An empty key object fails here silently. A legacy key passes this test but is then refused
    // by EVP_PKEY_set_params, which raises an error.
    if (name == nullptr || bn == nullptr || pkey == nullptr || !holds_key(pkey)) {
        return 0;
    }
    unsigned char buf[kBnStackBytes];
    size_t len = 0;
    if (!native_bn(bn, buf, sizeof buf, len)) {
        return 0;
    }
    const int r = set_one(pkey, KVRL_PARAM_make_BN(name, buf, len));
    // The number may be private, so its bytes are wiped whatever the result was; only the first
    // len bytes were written.
    KOVREL_mem_wipe(buf, len);
    return r;
}

int EVP_PKEY_set_text_param(EVP_PKEY *pkey, const char *name, const char *str) {
    if (name == nullptr || str == nullptr) {
        return 0;
    }
    return set_one(pkey, KVRL_PARAM_make_utf8_string(name, const_cast<char *>(str), 0));
}

int EVP_PKEY_set_octets_param(EVP_PKEY *pkey, const char *name, const unsigned char *buf, size_t bsize) {
    if (name == nullptr) {
        return 0;
    }
    return set_one(pkey, KVRL_PARAM_make_octet_string(name, const_cast<unsigned char *>(buf), bsize));
}

// A legacy key answers from its EC key, which only EC keys have.
static const EC_KEY *legacy_ec_key(const EVP_PKEY *pkey) {
    return pkey != nullptr && !provider_backed(pkey) && pkey->type != EVP_PKEY_NONE ? evp_pkey_get0_EC_KEY_int(pkey)
                                                                                    : nullptr;
}

int EVP_PKEY_get_ec_point_form(const EVP_PKEY *pkey) {
    // A legacy key of another type than EC gets 0 and an error raised by the EC accessor. A null
    // key or one without a type goes on to text_query, which answers 0 without raising anything.
    if (pkey != nullptr && !provider_backed(pkey) && pkey->type != EVP_PKEY_NONE) {
        const EC_KEY *key = legacy_ec_key(pkey);
        return key != nullptr ? EC_KEY_get_point_form(key) : 0;
    }
    return text_query(pkey, KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, kPointForms);
}

int EVP_PKEY_get_ec_field_kind(const EVP_PKEY *pkey) {
    if (pkey != nullptr && !provider_backed(pkey) && pkey->type != EVP_PKEY_NONE) {
        const EC_KEY *key = legacy_ec_key(pkey);
        // A key that has no curve group yet answers 0, the same as a key that is not EC.
        const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
        return group != nullptr ? EC_GROUP_get_field_kind(group) : 0;
    }
    return text_query(pkey, KVRL_PKEY_PARAM_EC_FIELD_TYPE, kFieldKinds);
}

int EVP_PKEY_get_raw_private_key(const EVP_PKEY *pkey, unsigned char *priv, size_t *len) {
    return get_raw_key(pkey, priv, len, true);
}

int EVP_PKEY_get_raw_public_key(const EVP_PKEY *pkey, unsigned char *pub, size_t *len) {
    return get_raw_key(pkey, pub, len, false);
}

EVP_PKEY *EVP_PKEY_from_raw_private_bytes(KVRL_LIB_CTX *libctx, const char *keytype, const char *propq,
                                          const unsigned char *priv, size_t len) {
    return new_raw_key_int(libctx, keytype, propq, EVP_PKEY_NONE, priv, len, 1);
}

EVP_PKEY *EVP_PKEY_from_raw_public_bytes(KVRL_LIB_CTX *libctx, const char *keytype, const char *propq,
                                         const unsigned char *pub, size_t len) {
    return new_raw_key_int(libctx, keytype, propq, EVP_PKEY_NONE, pub, len, 0);
}

EVP_PKEY *EVP_PKEY_from_raw_private_id(int type, ENGINE *e, const unsigned char *priv, size_t len) {
    // An engine is refused with null and no error raised.
    return e != nullptr ? nullptr : new_raw_key_int(nullptr, nullptr, nullptr, type, priv, len, 1);
}

EVP_PKEY *EVP_PKEY_from_raw_public_id(int type, ENGINE *e, const unsigned char *pub, size_t len) {
    return e != nullptr ? nullptr : new_raw_key_int(nullptr, nullptr, nullptr, type, pub, len, 0);
}

int EVP_PKEY_set1_encoded_pubkey(EVP_PKEY *pkey, const unsigned char *pub, size_t publen) {
    if (pkey == nullptr) {
        return 0;
    }
    if (provider_backed(pkey)) {
        return EVP_PKEY_set_octets_param(pkey, KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub, publen);
    }
    // The length travels as a long, and the control translation narrows it to int, so a larger one
    // is refused instead of being cut.
    if (publen > INT_MAX) {
        return 0;
    }
    return legacy_control(pkey, EVP_PKEY_CTRL_SET1_TLS_ENCPT, static_cast<long>(publen),
                          const_cast<unsigned char *>(pub)) > 0
               ? 1
               : 0;
}

// On success the caller owns the buffer put in *ppub and the result is its length; 0 means
// failure.
size_t EVP_PKEY_get1_encoded_pubkey(EVP_PKEY *pkey, unsigned char **ppub) {
    if (pkey == nullptr || ppub == nullptr) {
        return 0;
    }
    if (provider_backed(pkey)) {
        size_t len = 0;
        // The first call has no buffer and only asks for the length. *ppub is left alone if even
        // that fails.
        if (!EVP_PKEY_get_octets_param(pkey, KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len)) {
            return 0;
        }
        *ppub = nullptr;
        // A length of 0 still allocates one byte, so that a null result can only mean that memory
        // ran out.
        auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(len != 0 ? len : 1));
        if (buf == nullptr) {
            return 0;
        }
        // len goes in as the room available and comes back as the length the provider reported
        // with the data, and that second value is the one returned.
        if (!EVP_PKEY_get_octets_param(pkey, KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, len, &len)) {
            KVRL_FREE(buf);
            return 0;
        }
        *ppub = buf;
        return len;
    }
    const int r = legacy_control(pkey, EVP_PKEY_CTRL_GET1_TLS_ENCPT, 0, ppub);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

// Returns the setting as it was before the call. With 1 stored, mode 0 returns 1 and stores 0,
// while a negative mode only reads. The result 0 is ambiguous: it also stands for a null key and
// for types other than DSA and EC.
int EVP_PKEY_keep_parameters(EVP_PKEY *pkey, int mode) {
    if (pkey == nullptr) {
        return 0;
    }
    const int type = pkey->type;
    if (type != EVP_PKEY_DSA && type != EVP_PKEY_EC) {
        return 0;
    }
    const int was = pkey->save_parameters;
    if (mode >= 0) {
        pkey->save_parameters = mode;
    }
    return was;
}

int EVP_PKEY_set_app_data(EVP_PKEY *pkey, int idx, void *arg) {
    return pkey != nullptr ? CRYPTO_set_ex_data(&pkey->ex_data, idx, arg) : 0;
}

void *EVP_PKEY_get_app_data(const EVP_PKEY *pkey, int idx) {
    return pkey != nullptr ? CRYPTO_fetch_ex_data(&pkey->ex_data, idx) : nullptr;
}

// The key management's description comes first; a key management without one falls through to the
// legacy method's text. An object that holds no key gets null even if its type is already set. The
// string is borrowed and must not be freed.
const char *EVP_PKEY_get0_descr(const EVP_PKEY *pkey) {
    if (pkey == nullptr || !holds_key(pkey)) {
        return nullptr;
    }
    if (pkey->keymgmt != nullptr && EVP_KEYMGMT_get0_descr(pkey->keymgmt) != nullptr) {
        return EVP_KEYMGMT_get0_descr(pkey->keymgmt);
    }
    return pkey->legacy_meth != nullptr ? pkey->legacy_meth->info : nullptr;
}

}  // extern "C"
