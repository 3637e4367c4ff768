// The key management of the hybrid ML-KEM TLS groups: a record holding an
// ML-KEM key and an elliptic-curve Diffie-Hellman key as two key objects of
// this provider, made, read and written through the envelope layer.  The
// hybrid's public and private keys are the concatenations of the parts'
// encodings in the group's order (the TLS hybrid design draft's share
// layout: ML-KEM first for X25519 and X448, last for the NIST curves).
#include "mlx_kem.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstdarg>
#include <cstring>

namespace {

using kvrl::mlx::kShares;
using kvrl::mlx::mlx_kem_key;
using kvrl::mlx::Share;
using kvrl::pkey::kSelectDomain;
using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;
using kvrl::pkey::kSelectPublic;
using kvrl::pkey::octets_of;
using kvrl::pkey::replace_text;
using kvrl::pkey::SecureBuf;

mlx_kem_key *key_of(void *keydata) { return static_cast<mlx_kem_key *>(keydata); }
const mlx_kem_key *key_of(const void *keydata) { return static_cast<const mlx_kem_key *>(keydata); }

// Builds an empty record for row index of kShares. The propq pointer is stored, not copied: on
// success the key owns it and mlx_free releases it, while on a null return it still belongs to the
// caller. mlx_gen relies on this when it hands over its own string.
mlx_kem_key *new_key(KVRL_LIB_CTX *libctx, char *propq, size_t index) {
    const Share &x = kShares[index];
    const ML_KEM_VARIANT_INFO *m = kvrl_ml_kem_variant_info(x.ml_kem_variant);
    if (m == nullptr) {
        return nullptr;
    }
    return kvrl::create<mlx_kem_key>(mlx_kem_key{libctx, propq, m, &x, nullptr, nullptr, kvrl::mlx::kNoKey});
}

// Returns the record to the empty state, with both pointers and the state changed together.
// Because the pointers are nulled, a later load or mlx_free cannot release the same part twice.
// The record itself, its descriptors and its propq stay usable.
void drop_parts(mlx_kem_key *key) {
    EVP_PKEY_release(key->mkey);
    EVP_PKEY_release(key->xkey);
    key->mkey = key->xkey = nullptr;
    key->state = kvrl::mlx::kNoKey;
}

// The new-key entry receives only the provider context, so the group has to be fixed at compile
// time. Each dispatch table below takes the address of its own instantiation.
template <size_t Index>
void *mlx_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return new_key(kvrl::pkey::libctx_of(provctx), nullptr, Index);
}

void mlx_free(void *keydata) {
    mlx_kem_key *key = key_of(keydata);
    if (key == nullptr) {
        return;
    }
    drop_parts(key);
    KVRL_FREE(key->propq);
    kvrl::destroy(key);
}

// Answers from the state alone, without asking the parts. The first comparison relies on kNoKey
// being the lowest state.
int mlx_has(const void *keydata, int selection) {
    const mlx_kem_key *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    switch (selection & kSelectKeypair) {
    case 0:
        return 1;
    case kSelectPublic:
        return key->state > kvrl::mlx::kNoKey ? 1 : 0;
    // Reached for the private key alone and for the whole pair. One test serves both, since a
    // record in the private state also has its public keys.
    default:
        return key->state == kvrl::mlx::kHavePrivate ? 1 : 0;
    }
}

// Keys of different groups never match, whatever the selection, because the descriptor pointers
// are compared first. Both parts must then agree: two hybrids sharing an ML-KEM key but not the
// elliptic-curve key are different keys.
int mlx_match(const void *keydata1, const void *keydata2, int selection) {
    const mlx_kem_key *a = key_of(keydata1), *b = key_of(keydata2);
    if (a == nullptr || b == nullptr || a->xinfo != b->xinfo) {
        return 0;
    }
    // With no key bits selected, belonging to the same group is all there is to compare.
    if ((selection & kSelectKeypair) == 0) {
        return 1;
    }
    // Testing mkey is enough to tell whether a record has material, since the loaders and the
    // generator leave either both parts or none. Two empty records match; an empty one and a
    // filled one do not.
    const bool ha = a->mkey != nullptr, hb = b->mkey != nullptr;
    if (!ha || !hb) {
        return ha == hb ? 1 : 0;
    }
    // Only 1 is a match: the comparison's negative answers (types differ,
    // cannot compare) are no match either.
    return EVP_PKEY_compare_keys(a->mkey, b->mkey) > 0 && EVP_PKEY_compare_keys(a->xkey, b->xkey) > 0 ? 1 : 0;
}

// ---- The parts ---------------------------------------------------------

// The largest private scalar of an elliptic-curve part (P-384's).
constexpr size_t kMaxScalar = 48;

// One part of the hybrid key from the hybrid encoding (name "pub" or
// "priv", selected with the domain parameters as selection says): the
// ML-KEM part at the position the descriptor gives it, at offset position
// times xlen, the elliptic-curve part at the other, at offset position
// times mlen.  The EC and curveSM2 key management reads its private
// scalar as a number, not as octets: the scalar is handed over as the
// unsigned integer of its big-endian bytes.
[[nodiscard]] int mlx_kem_load_share(KVRL_LIB_CTX *libctx, const char *propq, const char *name, int selection,
                                     mlx_kem_key *key, int position, const uint8_t *bytes, size_t mlen, size_t xlen) {
    const Share &x = *key->xinfo;
    const bool ml_kem = position == x.ml_kem_slot;
    // A reference to the record's own pointer, so the assignment at the end installs the new part
    // in the right field.
    EVP_PKEY *&part = ml_kem ? key->mkey : key->xkey;
    const char *type = ml_kem ? key->minfo->name : x.keytype;
    // For X25519 with ML-KEM-768 public keys (slot 0, lengths 1184 and 32), ML-KEM starts at 0 *
    // 32 = 0 and X25519 at (1 - 0) * 1184 = 1184. For P-256 (slot 1, a 65-byte point) ML-KEM
    // starts at 1 * 65 = 65 and the point at (1 - 1) * 1184 = 0.
    const uint8_t *at =
        ml_kem ? bytes + static_cast<size_t>(position) * xlen : bytes + static_cast<size_t>(1 - x.ml_kem_slot) * mlen;
    const size_t len = ml_kem ? mlen : xlen;
    const bool priv = std::strcmp(name, KVRL_PKEY_PARAM_PRIV_KEY) == 0;
    // Only a private key of a part with a named group takes the integer route. Public points,
    // X25519 and X448 keys and ML-KEM keys all go over as octet strings.
    const bool scalar = !ml_kem && x.group != nullptr && priv;
    // Holds the scalar in the form the parameter refers to. It is declared outside the branch
    // because p points into it until the import has run, long after the BIGNUM is gone.
    kvrl::Wiped<uint8_t[kMaxScalar]> native;
    // Room for the longest list: the key entry, the group name and the end marker.
    KVRL_PARAM p[3];
    size_t n = 0;
    if (scalar) {
        kvrl::Owned<BIGNUM, BN_clear_free> d(BN_secure_new());
        p[n] = KVRL_PARAM_make_BN(name, native.v, len);
        // The length test comes first, so nothing is written to native unless it fits; a 48-byte
        // P-384 scalar just does. The fixed-top conversion keeps leading zero words, so its work
        // depends on len and not on the value of the secret.
        if (len > sizeof native.v || !d || kvrl_bn_bin2bn_fixed_top(at, static_cast<int>(len), d.get()) != 1) {
            return 0;
        }
        // The fixed-top number may carry leading zero words, which ordinary BIGNUM functions do
        // not expect. This normalises it without branching on the secret, and so has to precede
        // the parameter call.
        bn_correct_top_consttime(d.get());
        if (!KVRL_PARAM_set_BN(&p[n], d.get())) {
            return 0;
        }
        n++;
    } else {
        // The cast only satisfies the parameter constructor's type; the bytes are an input to the
        // import.
        p[n++] = KVRL_PARAM_make_octet_string(name, const_cast<uint8_t *>(at), len);
    }
    // An elliptic-curve key is meaningless without its curve, so the group name goes with the
    // public point as well as with the private scalar.
    if (!ml_kem && x.group != nullptr) {
        p[n++] = KVRL_PARAM_make_utf8_string("group", const_cast<char *>(x.group), 0);
    }
    p[n] = KVRL_PARAM_make_end();
    kvrl::own::PkeyCtx c(EVP_PKEY_CTX_new_for_name(libctx, type, propq));
    EVP_PKEY *made = nullptr;
    if (!c || EVP_PKEY_init_fromdata(c.get()) != 1 || EVP_PKEY_fromdata(c.get(), &made, selection, p) != 1) {
        return 0;
    }
    // The old part is released only once its replacement exists, so a failed import leaves the
    // field as it was.
    EVP_PKEY_release(part);
    part = made;
    return 1;
}

// Both parts from the private encoding (their public keys follow from
// it; given public bytes are not used), or else from the public one.  A
// failure leaves no part.
[[nodiscard]] int mlx_kem_load_shares(mlx_kem_key *key, const uint8_t *pub, size_t publen, const uint8_t *priv,
                                      size_t privlen) {
    const bool from_priv = priv != nullptr;
    const char *name = from_priv ? KVRL_PKEY_PARAM_PRIV_KEY : KVRL_PKEY_PARAM_PUB_KEY;
    const int selection = (from_priv ? kSelectPrivate : kSelectPublic) | kSelectDomain;
    const uint8_t *bytes = from_priv ? priv : pub;
    // The lengths of the two parts come from different descriptors, but both must be of the same
    // kind, private or public, since each also serves as the other part's offset.
    const size_t mlen = static_cast<size_t>(from_priv ? key->minfo->prvkey_bytes : key->minfo->pubkey_bytes);
    const size_t xlen = from_priv ? key->xinfo->prvkey_bytes : key->xinfo->pubkey_bytes;
    // The whole encoding must have exactly the hybrid length. The part loader does not check its
    // offsets against the input, so this is what keeps its reads inside the buffer.
    if (bytes == nullptr || (from_priv ? privlen != key->prv_len() : publen != key->pub_len())) {
        return 0;
    }
    // Position counts places in the encoding, not kinds of key: position 0 is ML-KEM for some
    // groups and the elliptic-curve part for others.
    for (int position = 0; position < 2; position++) {
        if (!mlx_kem_load_share(key->libctx, key->propq, name, selection, key, position, bytes, mlen, xlen)) {
            // If position 0 loaded and position 1 failed, the record would hold half a key, which
            // the rest of the code does not expect.
            drop_parts(key);
            return 0;
        }
    }
    // Set last, so that a state other than kNoKey implies both parts are present.
    key->state = from_priv ? kvrl::mlx::kHavePrivate : kvrl::mlx::kHavePublic;
    return 1;
}

// Where an export of a part lands: the hybrid buffers (either may be
// null), the part's offsets and lengths in them, and what was copied.
struct Sink {
    const char *type;
    uint8_t *pub;
    size_t pub_off, pub_len;
    uint8_t *priv;
    size_t priv_off, priv_len;
    // A bit mask: 1 for the public key, 2 for the private key, 3 for both. It starts at 0 for each
    // part, and export_parts turns the bits into counts.
    int copied = 0;
};

// Receives one part's exported parameters and copies what the hybrid needs into its place. An
// entry that is absent, or that has no destination buffer, is passed over with success and leaves
// its bit in copied clear; callers notice from the counts, not from a failure here.
int export_sub_cb(const KVRL_PARAM *params, void *arg) {
    auto *s = static_cast<Sink *>(arg);
    const void *v = nullptr;
    size_t len = 0;
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PUB_KEY);
    if (s->pub != nullptr && p != nullptr) {
        if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len)) {
            return 0;
        }
        // The length must match exactly: a longer key would run into the neighbouring part or past
        // the buffer, and a shorter one would leave a gap in the concatenation.
        if (len != s->pub_len) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "Unexpected %s public key length %lu != %lu", s->type,
                            static_cast<unsigned long>(len), static_cast<unsigned long>(s->pub_len));
            return 0;
        }
        std::memcpy(s->pub + s->pub_off, v, len);
        s->copied |= 1;
    }
    p = KVRL_PARAM_find_const(params, KVRL_PKEY_PARAM_PRIV_KEY);
    if (s->priv != nullptr && p != nullptr && p->data_type == KVRL_PARAM_UNSIGNED_INTEGER) {
        // An EC scalar: big-endian, left-padded to the part's length.
        kvrl::Owned<BIGNUM, BN_clear_free> d(BN_secure_new());
        // KVRL_PARAM_get_BN takes the address of a BIGNUM pointer, so a plain copy of the owned
        // pointer is passed. The scalar lands in the number allocated from secure memory.
        BIGNUM *into = d.get();
        if (!d || !KVRL_PARAM_get_BN(p, &into)) {
            return 0;
        }
        // An integer loses its leading zero bytes, while the hybrid layout has fixed widths. A
        // P-256 scalar with 31 significant bytes is written as one zero byte followed by those 31.
        // A number too large for priv_len fails.
        if (kvrl_bn_bn2binpad_ct(d.get(), s->priv + s->priv_off, static_cast<int>(s->priv_len)) != 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "Unexpected %s private key length %zu != %zu", s->type,
                            static_cast<size_t>(BN_num_bytes(d.get())), s->priv_len);
            return 0;
        }
        s->copied |= 2;
    } else if (s->priv != nullptr && p != nullptr) {
        if (!KVRL_PARAM_get_octet_string_ptr(p, &v, &len)) {
            return 0;
        }
        if (len != s->priv_len) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, "Unexpected %s private key length %zu != %zu", s->type,
                            len, s->priv_len);
            return 0;
        }
        std::memcpy(s->priv + s->priv_off, v, len);
        s->copied |= 2;
    }
    return 1;
}

// Both parts into the hybrid buffers (pub of pub_len(), priv of
// prv_len(), either null), counting the parts copied into each; false
// when a part's export fails.
[[nodiscard]] bool export_parts(const mlx_kem_key *key, int selection, uint8_t *pub, uint8_t *priv, int &pub_parts,
                                int &priv_parts) {
    const Share &x = *key->xinfo;
    // An EC part exports its scalar only beside its point (and its group);
    // a part's public key is copied only where pub has room for it.
    if ((selection & kSelectPrivate) != 0) {
        selection |= kSelectPublic | kSelectDomain;
    }
    const size_t mpub = static_cast<size_t>(key->minfo->pubkey_bytes);
    const size_t mprv = static_cast<size_t>(key->minfo->prvkey_bytes);
    pub_parts = priv_parts = 0;
    for (int slot = 0; slot < 2; slot++) {
        const bool ml_kem = slot == x.ml_kem_slot;
        // The same arithmetic as when loading: a part starts at slot times the other part's
        // length. The part in slot 0 therefore starts at 0, and the one in slot 1 directly after
        // it, separately for the public and private buffers.
        Sink s{ml_kem ? key->minfo->name : x.keytype,
               pub,
               ml_kem ? static_cast<size_t>(slot) * x.pubkey_bytes : static_cast<size_t>(slot) * mpub,
               ml_kem ? mpub : x.pubkey_bytes,
               priv,
               ml_kem ? static_cast<size_t>(slot) * x.prvkey_bytes : static_cast<size_t>(slot) * mprv,
               ml_kem ? mprv : x.prvkey_bytes};
        if (EVP_PKEY_export(ml_kem ? key->mkey : key->xkey, selection, &export_sub_cb, &s) != 1) {
            return false;
        }
        // A part that delivered both keys has copied equal to 3 and adds 1 to each count. A
        // complete encoding therefore shows a count of 2, and 1 means that half of the buffer was
        // never written.
        pub_parts += s.copied & 1;
        priv_parts += (s.copied >> 1) & 1;
    }
    return true;
}

// ---- Import and export -----------------------------------------------------

struct KeyEntries {
    const KVRL_PARAM *priv = nullptr, *pub = nullptr;
};
constexpr kvrl::params::Field<KeyEntries> kKeyFields[] = {
    kvrl::params::locate<&KeyEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&KeyEntries::pub>(KVRL_PKEY_PARAM_PUB_KEY, KVRL_PARAM_OCTETS),
};
// The advertised type list is derived from the same table the decoder uses, so adding an entry to
// the table changes both together.
constexpr auto kKeyTypes = kvrl::params::describe(kKeyFields);

// Imports raw hybrid encodings into an empty record. The lengths are settled here with specific
// errors, and mlx_kem_load_shares then splits the bytes and sets the state.
int mlx_kem_key_fromdata(void *keydata, int selection, const KVRL_PARAM params[]) {
    mlx_kem_key *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    // Key material is set once.
    if (key->state != kvrl::mlx::kNoKey) {
        return 0;
    }
    KeyEntries e;
    if (!kvrl::params::decode(params, kKeyFields, e, "ml_kem_import_export_decoder")) {
        return 0;
    }
    const uint8_t *pub = nullptr, *priv = nullptr;
    size_t publen = 0, privlen = 0;
    // The private entry is read only if the private key was selected. Otherwise privlen stays 0,
    // and the import goes by the public key even if the caller also supplied a private one.
    if (!octets_of(e.pub, pub, publen) || ((selection & kSelectPrivate) != 0 && !octets_of(e.priv, priv, privlen))) {
        return 0;
    }
    // A zero length counts as absent and passes here; the next test rejects the case where both
    // are zero.
    if ((publen != 0 && publen != key->pub_len()) || (privlen != 0 && privlen != key->prv_len())) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return 0;
    }
    if (publen == 0 && privlen == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    // With a private key the parts' public keys follow from their private
    // keys; a public key given beside it is not used.
    return mlx_kem_load_shares(key, publen != 0 ? pub : nullptr, publen, privlen != 0 ? priv : nullptr, privlen);
}

const KVRL_PARAM *mlx_imexport_types(int selection) {
    return (selection & kSelectKeypair) != 0 ? kKeyTypes.data() : nullptr;
}

// Assembles the hybrid encodings in temporary buffers, then gives them to the callback as one
// parameter list. The parts are not exposed as separate keys.
int mlx_kem_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const mlx_kem_key *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectKeypair) == 0) {
        return 0;
    }
    if (key->state == kvrl::mlx::kNoKey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const bool want_pub = (selection & kSelectPublic) != 0;
    // Asking a public-only key for its private key is not an error: the private entry is simply
    // left out.
    const bool want_priv = (selection & kSelectPrivate) != 0 && key->state == kvrl::mlx::kHavePrivate;
    kvrl::OwnedBlock<uint8_t> pub(want_pub ? static_cast<uint8_t *>(KVRL_MALLOC(key->pub_len())) : nullptr);
    // The private encoding gets a buffer type of its own, unlike the public one above. When it is
    // not wanted the length is 0, and export_parts is given an explicit null instead of this
    // buffer's pointer.
    SecureBuf priv(want_priv ? key->prv_len() : 0);
    if ((want_pub && !pub) || (want_priv && !priv)) {
        return 0;
    }
    const int sub = (want_pub ? kSelectPublic : 0) | (want_priv ? kSelectPrivate : 0) | kSelectDomain;
    int pub_parts = 0, priv_parts = 0;
    if (!export_parts(key, sub, pub.get(), want_priv ? priv.get() : nullptr, pub_parts, priv_parts)) {
        return 0;
    }
    // An encoding goes out only when both parts filled it.
    const bool put_pub = want_pub && pub_parts == 2, put_priv = want_priv && priv_parts == 2;
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    // The builder is declared after both buffers, so it is destroyed before them, and the buffers
    // outlive the export call below.
    if (!bld ||
        (put_pub && !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, pub.get(), key->pub_len())) ||
        (put_priv &&
         !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, priv.get(), key->prv_len()))) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Parameters -------------------------------------------------------------

struct GetEntries {
    KVRL_PARAM *bits = nullptr, *security_bits = nullptr, *max_size = nullptr, *category = nullptr;
    KVRL_PARAM *encoded = nullptr, *priv = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::bits>(KVRL_PKEY_PARAM_BITS, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::security_bits>(KVRL_PKEY_PARAM_SECURITY_BITS, KVRL_PARAM_SIGNED_INTEGER,
                                                     sizeof(int)),
    kvrl::params::locate<&GetEntries::max_size>(KVRL_PKEY_PARAM_MAX_SIZE, KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    kvrl::params::locate<&GetEntries::category>(KVRL_PKEY_PARAM_SECURITY_CATEGORY, KVRL_PARAM_SIGNED_INTEGER,
                                                sizeof(int)),
    kvrl::params::locate<&GetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

// A null entry means the caller did not ask for this value, which counts as success and lets the
// calls be chained.
[[nodiscard]] bool put_int(KVRL_PARAM *p, int v) { return p == nullptr || KVRL_PARAM_set_int(p, v) != 0; }

// Tells an octet entry its length; true when it has a buffer of at least
// that length (fill then set), false for a short one ("output buffer too
// small" with what text names).
[[nodiscard]] bool size_entry(KVRL_PARAM *p, size_t len, bool &fill, const char *text) {
    fill = false;
    if (p == nullptr) {
        return true;
    }
    if (p->data_type != KVRL_PARAM_OCTETS) {
        return false;
    }
    // The needed length is reported before the buffer is looked at, so a caller learns it from a
    // pure size query and also from a failed call with a short buffer.
    p->return_size = static_cast<uint32_t>(len);
    // A null buffer is a size query: success, but fill stays false, so no key is exported for it.
    if (p->data == nullptr) {
        return true;
    }
    if (p->data_size < len) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, text, static_cast<unsigned long>(p->data_size),
                        static_cast<unsigned long>(len));
        return false;
    }
    fill = true;
    return true;
}

// Answers in two stages: numbers from the descriptors, which need no key material, then the
// encodings, exported straight into the caller's buffers.
int mlx_get_params(void *keydata, KVRL_PARAM params[]) {
    const mlx_kem_key *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "mlx_get_params_decoder")) {
        return 0;
    }
    const ML_KEM_VARIANT_INFO &m = *key->minfo;
    if (!put_int(e.bits, m.bits) || !put_int(e.security_bits, m.secbits) || !put_int(e.category, m.security_category) ||
        (e.max_size != nullptr && KVRL_PARAM_set_size_t(e.max_size, key->ctext_len()) == 0)) {
        return 0;
    }
    // A record without a key still answers the size and strength queries above. The encoding
    // entries are left untouched, and the call succeeds.
    if (key->state == kvrl::mlx::kNoKey) {
        return 1;
    }
    bool fill_pub = false, fill_priv = false;
    if (!size_entry(e.encoded, key->pub_len(), fill_pub, "public key output buffer too short: %lu < %lu")) {
        return 0;
    }
    // For a public-only key the private entry is skipped without an error, so its return size is
    // not set.
    if (key->state == kvrl::mlx::kHavePrivate &&
        !size_entry(e.priv, key->prv_len(), fill_priv, "private key output buffer too short: %lu < %lu")) {
        return 0;
    }
    // Nothing to write, either because no encoding was asked for or because only lengths were; the
    // costlier export is avoided.
    if (!fill_pub && !fill_priv) {
        return 1;
    }
    const int sub = (fill_pub ? kSelectPublic : 0) | (fill_priv ? kSelectPrivate : 0) |
                    (key->xinfo->group != nullptr ? kSelectDomain : 0);
    auto *pub = fill_pub ? static_cast<uint8_t *>(e.encoded->data) : nullptr;
    auto *priv = fill_priv ? static_cast<uint8_t *>(e.priv->data) : nullptr;
    int pub_parts = 0, priv_parts = 0;
    if (!export_parts(key, sub, pub, priv, pub_parts, priv_parts) || (pub != nullptr && pub_parts != 2) ||
        (priv != nullptr && priv_parts != 2)) {
        // The output went directly to the caller, so a failure at the second part may leave the
        // first part's key there. The full encoding length is wiped, whichever part failed.
        if (pub != nullptr) {
            KOVREL_mem_wipe(pub, key->pub_len());
        }
        if (priv != nullptr) {
            KOVREL_mem_wipe(priv, key->prv_len());
        }
        return 0;
    }
    return 1;
}

const KVRL_PARAM *mlx_gettable_params(void *) { return kGettable.data(); }

struct SetEntries {
    const KVRL_PARAM *encoded = nullptr, *propq = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::encoded>(KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::propq>(KVRL_PKEY_PARAM_PROPERTIES, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

int mlx_set_params(void *keydata, const KVRL_PARAM params[]) {
    mlx_kem_key *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "mlx_set_params_decoder")) {
        return 0;
    }
    // The property query is replaced before any key is loaded, because loading passes it on when
    // it creates the contexts for the parts. One call carrying both entries thus loads the key
    // under the new query.
    if (e.propq != nullptr && !replace_text(key->propq, *e.propq)) {
        return 0;
    }
    if (e.encoded == nullptr) {
        return 1;
    }
    // Refuses to overwrite existing material, private or public. This is reached only when an
    // encoded key was given, so the properties of a filled key can still be changed.
    if (key->state != kvrl::mlx::kNoKey) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, "keys cannot be mutated");
        return 0;
    }
    const void *buf = nullptr;
    size_t len = 0;
    if (!KVRL_PARAM_get_octet_string_ptr(e.encoded, &buf, &len) || len != key->pub_len()) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        return 0;
    }
    // The length was checked above and no private bytes are passed, so the record ends in the
    // public-only state.
    return mlx_kem_load_shares(key, static_cast<const uint8_t *>(buf), len, nullptr, 0);
}

const KVRL_PARAM *mlx_settable_params(void *) { return kSettable.data(); }

// ---- Generation -------------------------------------------------------------

struct mlx_kem_gen_ctx {
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    int selection;
    size_t index;

    mlx_kem_gen_ctx(KVRL_LIB_CTX *l, int s, size_t i) noexcept : libctx(l), selection(s), index(i) {}
    ~mlx_kem_gen_ctx() { KVRL_FREE(propq); }
    // Copying is ruled out because two contexts would hold, and free, the same propq.
    mlx_kem_gen_ctx(const mlx_kem_gen_ctx &) = delete;
    mlx_kem_gen_ctx &operator=(const mlx_kem_gen_ctx &) = delete;
};

struct GenEntries {
    const KVRL_PARAM *propq = nullptr;
};
constexpr kvrl::params::Field<GenEntries> kGenFields[] = {
    kvrl::params::locate<&GenEntries::propq>(KVRL_PKEY_PARAM_PROPERTIES, KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGenSettable = kvrl::params::describe(kGenFields);

int mlx_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<mlx_kem_gen_ctx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    GenEntries e;
    if (!kvrl::params::decode(params, kGenFields, e, "mlx_gen_set_params_decoder")) {
        return 0;
    }
    return e.propq == nullptr || replace_text(g->propq, *e.propq) ? 1 : 0;
}

const KVRL_PARAM *mlx_gen_settable_params(void *, void *) { return kGenSettable.data(); }

template <size_t Index>
void *mlx_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    // A selection with neither the private key nor the domain parameters gives nothing to
    // generate, so a public key alone is refused here.
    if (!kvrl_prov_is_running() || (selection & (kSelectPrivate | kSelectDomain)) == 0) {
        return nullptr;
    }
    auto *g = kvrl::create<mlx_kem_gen_ctx>(kvrl::pkey::libctx_of(provctx), selection, Index);
    // Parameters given at init take the same route as those set later. On failure the context,
    // with a propq it may already hold, is destroyed here since the caller never sees it.
    if (g != nullptr && !mlx_gen_set_params(g, params)) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

void mlx_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<mlx_kem_gen_ctx *>(genctx)); }

// A key of the type by quick generation (an "EC" type takes its group
// name as the variable argument), or null.
EVP_PKEY *quick_keygen(KVRL_LIB_CTX *libctx, const char *propq, const char *type, ...) {
    va_list args;
    va_start(args, type);
    EVP_PKEY *key = EVP_PKEY_Q_vkeygen(libctx, propq, type, args);
    va_end(args);
    return key;
}

void *mlx_gen(void *genctx, KVRL_CALLBACK, void *) {
    auto *g = static_cast<mlx_kem_gen_ctx *>(genctx);
    // Public plus domain parameters passes mlx_gen_init but stops here, as a public key cannot be
    // generated without its private key.
    if (!kvrl_prov_is_running() || g == nullptr || (g->selection & kSelectKeypair) == kSelectPublic) {
        return nullptr;
    }
    mlx_kem_key *key = new_key(g->libctx, g->propq, g->index);
    if (key == nullptr) {
        return nullptr;
    }
    // Cleared only after new_key succeeded. Before that the context still owns the string, and
    // from here on its destructor must not free what the key uses.
    g->propq = nullptr;  // the key's now
    // A selection of domain parameters only gives an empty record of the right group, which can
    // later take a peer's public key through mlx_set_params.
    if ((g->selection & kSelectKeypair) == 0) {
        return key;
    }
    key->mkey = quick_keygen(key->libctx, key->propq, key->minfo->name);
    key->xkey =
        key->mkey != nullptr ? quick_keygen(key->libctx, key->propq, key->xinfo->keytype, key->xinfo->group) : nullptr;
    // One test covers both failures, since xkey stays null when the ML-KEM key was not made.
    // mlx_free also releases the propq that was moved into the key.
    if (key->xkey == nullptr) {
        mlx_free(key);
        return nullptr;
    }
    key->state = kvrl::mlx::kHavePrivate;
    return key;
}

// ---- Duplicate ------------------------------------------------------------------

void *mlx_kem_dup(const void *keydata, int selection) {
    const mlx_kem_key *src = key_of(keydata);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    if (src->mkey == nullptr && src->xkey != nullptr) {
        return nullptr;
    }
    const int pair = selection & kSelectKeypair;
    // Half a pair cannot be copied, because the parts are duplicated as whole key objects. An
    // empty source is exempt, having nothing to split.
    if (src->mkey != nullptr && pair != 0 && pair != kSelectKeypair) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_UNSUPPORTED_SELECTION,
                        "duplication of partial key material not supported");
        return nullptr;
    }
    char *propq = nullptr;
    if (src->propq != nullptr && (propq = KVRL_STRDUP(src->propq)) == nullptr) {
        return nullptr;
    }
    mlx_kem_key *dup = kvrl::create<mlx_kem_key>(
        mlx_kem_key{src->libctx, propq, src->minfo, src->xinfo, nullptr, nullptr, src->state});
    if (dup == nullptr) {
        // The duplicate was never made, so the copied string has no other owner yet.
        KVRL_FREE(propq);
        return nullptr;
    }
    if (src->mkey == nullptr) {
        return dup;
    }
    // The record was created with the source's state. With no parts copied it must go back to
    // kNoKey, or mlx_has would report a key that is not there.
    if (pair == 0) {
        dup->state = kvrl::mlx::kNoKey;
        return dup;
    }
    dup->mkey = EVP_PKEY_dup(src->mkey);
    dup->xkey = dup->mkey != nullptr ? EVP_PKEY_dup(src->xkey) : nullptr;
    // Covers a failure of either copy, as in mlx_gen. The state already claims a key at this
    // point, so a half-filled duplicate must not be returned.
    if (dup->xkey == nullptr) {
        mlx_free(dup);
        return nullptr;
    }
    return dup;
}

}  // namespace

// Only the new and generation-init entries depend on the group. The others are shared by all
// tables and find the group through the record's descriptor or the generation context. Import and
// export also share one type list.
#define KVRL_MLX_KEYMGMT_TABLE(name, Index)                                                                          \
    KVRL_DISPATCH_TABLE(                                                                                             \
        name, (KVRL_FUNC_KEYMGMT_NEW, &mlx_new<Index>), (KVRL_FUNC_KEYMGMT_FREE, &mlx_free),                         \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &mlx_get_params), (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &mlx_gettable_params),  \
        (KVRL_FUNC_KEYMGMT_SET_PARAMS, &mlx_set_params), (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &mlx_settable_params),  \
        (KVRL_FUNC_KEYMGMT_HAS, &mlx_has), (KVRL_FUNC_KEYMGMT_MATCH, &mlx_match),                                    \
        (KVRL_FUNC_KEYMGMT_GEN_INIT, &mlx_gen_init<Index>), (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &mlx_gen_set_params), \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &mlx_gen_settable_params), (KVRL_FUNC_KEYMGMT_GEN, &mlx_gen),        \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &mlx_gen_cleanup), (KVRL_FUNC_KEYMGMT_DUP, &mlx_kem_dup),                    \
        (KVRL_FUNC_KEYMGMT_IMPORT, &mlx_kem_key_fromdata), (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &mlx_imexport_types),    \
        (KVRL_FUNC_KEYMGMT_EXPORT, &mlx_kem_export), (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &mlx_imexport_types))

// The index chosen here selects the row of kShares, and with it the ML-KEM variant, the curve and
// the order of the parts, for keys made through this table.
KVRL_MLX_KEYMGMT_TABLE(kvrl_x25519_mlkem768_keymgmt_functions, kvrl::mlx::kX25519);
KVRL_MLX_KEYMGMT_TABLE(kvrl_x448_mlkem1024_keymgmt_functions, kvrl::mlx::kX448);
KVRL_MLX_KEYMGMT_TABLE(kvrl_secp256r1_mlkem768_keymgmt_functions, kvrl::mlx::kP256);
KVRL_MLX_KEYMGMT_TABLE(kvrl_secp384r1_mlkem1024_keymgmt_functions, kvrl::mlx::kP384);
KVRL_MLX_KEYMGMT_TABLE(kvrl_curve_sm2_mlkem768_keymgmt_functions, kvrl::mlx::kCurveSm2);
