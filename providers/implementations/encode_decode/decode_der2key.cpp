// The DER-to-key decoders: one step of a decoding chain that reads one DER
// object, tries the readers of its key type for the parts of a key the
// caller selected, checks the key fits the row, and hands it over by
// reference to the object callback (the key management's load takes it).
//
// Every row runs the same code over a constant descriptor of its key type;
// the descriptor is the whole difference between rows.  The readers map
// the structures onto the key types' own codecs: a PrivateKeyInfo record
// handed to the key type's PKCS#8 converter, a SubjectPublicKeyInfo read
// by the key type's typed reader, the type-specific DER codecs, the
// SLH-DSA key's raw forms.
#include <kovrel/asn1.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"
#include "internal/asn1_item.h"
#include "internal/bridge.h"
#include "internal/der_reader.h"
#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/slh_dsa.h"
#include "internal/x509.h"
#include "decoder_tables.h"
#include "endecoder_common.h"
#include "ml_codecs.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <climits>
#include <cstring>
#include <span>

namespace {

using kvrl::call_app;

// These numbers are compared with what OBJ_obj2nid returns for a decoded algorithm identifier, so
// they must equal the library's object numbers; a wrong one makes its rows turn down every key.
constexpr int kNidRsa = 6, kNidDh = 28, kNidDsa = 116, kNidEc = 408, kNidRsaPss = 912, kNidDhx = 920;
constexpr int kNidX25519 = 1034, kNidX448 = 1035, kNidEd25519 = 1087, kNidEd448 = 1088, kNidSm2 = 1172;
constexpr int kNidMlKem512 = 1454, kNidMlKem768 = 1455, kNidMlKem1024 = 1456;
constexpr int kNidMlDsa44 = 1457, kNidMlDsa65 = 1458, kNidMlDsa87 = 1459;
// The SLH-DSA sets are numbered one after another from here, and slh() adds the set's index to it.
constexpr int kNidSlhDsaFirst = 1460;
constexpr int kSelPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY, kSelPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelParams = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
// Used where no narrower choice exists: as the mask of the type-specific DSA form, and as the
// selection for an export after a decode with selection 0.
constexpr int kEverything = 0x87;
constexpr unsigned kEcFlagSm2 = 0x4;

// Declared ahead because the reader types and the descriptor take a context, while the context in
// turn points at its descriptor.
struct der2key_ctx;

// A type-specific reader: (object slot, always null; input cursor, length)
// -> a new key or null.
using TsReader = void *(*)(void **slot, const unsigned char **in, long len);
// A whole structure (input cursor, its length) -> a new key or null; the
// cursor is advanced past what was read.
using DerReader = void *(*)(const unsigned char **in, long len, const der2key_ctx &ctx);

// The builders below fill this by position, so the order of the members is part of their contract.
// A null function pointer means that the key type has no such form or needs no such step.
struct der2key_desc {
    // Names the key type to the object callback and in error messages; the SLH-DSA readers also
    // create their key by it.
    const char *keytype;
    // Used to find the key management's export function in der2key_export_object.
    const KVRL_DISPATCH *keymgmt;
    const char *structure_name;  // informational
    // The algorithm a PrivateKeyInfo must carry, and what the EC and RSA checks compare the key's
    // own type with.
    int nid;
    // The parts of a key the row can yield, as selection bits. It answers does_selection and
    // stands in for the caller's selection when that is 0.
    int mask;
    // Tried only when the matching whole-structure reader is null, see read_key; parameters have
    // no other reader.
    TsReader ts_private, ts_public, ts_params;
    DerReader pkcs8, spki;
    // Runs on a key that was read without error and may still turn it down as belonging to another
    // row.
    bool (*check)(const void *key, const der2key_ctx &ctx);
    // Attaches the library context to a key whose reader had no way of receiving one.
    void (*adjust)(void *key, const der2key_ctx &ctx);
    void (*free_key)(void *key);
};

// Made zeroed by der2key_newctx, so a new context has an empty property query and selection 0. It
// holds no key between calls.
struct der2key_ctx {
    PROV_CTX *provctx;
    kvrl::decoders::TextBuffer<256> propq;
    const der2key_desc *desc;
    // Kept as given, 0 included, because der2key_export_object runs later and has no selection
    // argument.
    int selection;  // the caller's, of the latest decode call
};

KVRL_LIB_CTX *libctx_of(const der2key_ctx &ctx) { return kvrl_prov_ctx_get0_libctx(ctx.provctx); }
// An unset query is passed on as null and not as an empty string.
const char *propq_of(const der2key_ctx &ctx) { return ctx.propq.text[0] != '\0' ? ctx.propq.text : nullptr; }

// A PrivateKeyInfo of id-ecPublicKey may hold an SM2 key.
bool algorithm_fits(int nid, const der2key_desc &d) { return nid == d.nid || (nid == kNidEc && d.nid == kNidSm2); }

// ---- PrivateKeyInfo and SubjectPublicKeyInfo ---------------------------------

// A PrivateKeyInfo of the row's algorithm, converted by the key type's
// PKCS#8 converter; another algorithm's belongs to another key type.
template <auto Convert>
void *der2key_decode_p8(const unsigned char **in, long len, const der2key_ctx &ctx) {
    // The holder frees the record on every way out, including the early returns.
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8inf(d2i_PKCS8_PRIV_KEY_INFO(nullptr, in, len));
    const X509_ALGOR *alg = nullptr;
    // alg points into the record, so p8inf has to outlive each use of it below.
    if (p8inf == nullptr || !PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, p8inf.get())) {
        return nullptr;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // A mismatch returns null without raising an error here: the input may be perfectly good for
    // another row.
    if (!algorithm_fits(OBJ_obj2nid(obj), *ctx.desc)) {
        return nullptr;
    }
    // The converter gets the library context and property query directly, unlike the typed
    // readers, which depend on the later adjust step.
    return Convert(p8inf.get(), libctx_of(ctx), propq_of(ctx));
}

// A SubjectPublicKeyInfo through the key type's typed reader.
template <class K, K *(*D2i)(K **, const unsigned char **, long)>
void *spki_reader(const unsigned char **in, long len, const der2key_ctx &) {
    // The typed readers take no library context, so the context is ignored here and the
    // descriptor's adjust function supplies it once the key has passed its check.
    return D2i(nullptr, in, len);
}

// ---- EC and SM2 ----------------------------------------------------------------

bool ec_is_sm2(const void *key) { return (EC_KEY_get_flag_bits(static_cast<const EC_KEY *>(key)) & kEcFlagSm2) != 0; }

// An SM2 key is read by the EC and the SM2 rows, a plain EC key by the EC
// rows only.
bool ec_key_type_check(const void *key, const der2key_ctx &ctx) {
    // Together with algorithm_fits this sorts keys of the shared id-ecPublicKey: a PrivateKeyInfo
    // with that identifier gets as far as the SM2 row, and is then kept only if the key itself is
    // flagged as SM2.
    const int nid = ctx.desc->nid;
    return ec_is_sm2(key) ? (nid == kNidSm2 || nid == kNidEc) : nid != kNidSm2;
}

// ---- RSA -------------------------------------------------------------------------

bool rsa_key_type_check(const void *key, const der2key_ctx &ctx) {
    const auto *rsa = static_cast<const RSA *>(key);
    // The key's own type flag decides, not the structure it came from, so an RSA-PSS key read by
    // an RSA row is refused, and a plain RSA key by an RSA-PSS row.
    const uint32_t type = RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK);
    const bool fits = (type == KVRL_RSA_FLAG_TYPE_RSA && ctx.desc->nid == kNidRsa) ||
                      (type == KVRL_RSA_FLAG_TYPE_PSS && ctx.desc->nid == kNidRsaPss);
    // The factor check runs only for a key of the right type; either failure makes der2key_decode
    // drop the key.
    return fits && kvrl_rsa_check_factor_set(rsa) != 0;
}

// ---- SLH-DSA -----------------------------------------------------------------------

void *slh_dsa_d2i_PKCS8(const unsigned char **in, long len, const der2key_ctx &ctx) {
    kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8inf(d2i_PKCS8_PRIV_KEY_INFO(nullptr, in, len));
    const unsigned char *keybytes = nullptr;
    int keylen = 0;
    const X509_ALGOR *alg = nullptr;
    if (p8inf == nullptr || !PKCS8_pkey_get0(nullptr, &keybytes, &keylen, &alg, p8inf.get())) {
        return nullptr;
    }
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    // V_ASN1_UNDEF means the parameters field is absent, so even an explicit NULL is turned down.
    if (ptype != V_ASN1_UNDEF) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_UNEXPECTED_KEY_PARAMETERS,
                        "unexpected parameters with a PKCS#8 %s private key", ctx.desc->keytype);
        return nullptr;
    }
    if (OBJ_obj2nid(obj) != ctx.desc->nid) {
        return nullptr;
    }
    SLH_DSA_KEY *key = kvrl_slh_dsa_key_create(libctx_of(ctx), propq_of(ctx), ctx.desc->keytype);
    // The sign is tested before the cast, since a negative int would turn into a huge size_t.
    if (key == nullptr || keylen < 0 || !kvrl_slh_dsa_key_load_private(key, keybytes, static_cast<size_t>(keylen))) {
        kvrl_slh_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

// A SubjectPublicKeyInfo whose AlgorithmIdentifier carries no parameters
// field at all: BARE_ALGOR ::= SEQUENCE { oid OBJECT IDENTIFIER },
// BARE_PUBKEY ::= SEQUENCE { algor BARE_ALGOR, pubkey BIT STRING }.
struct BARE_ALGOR {
    ASN1_OBJECT *oid;
};
struct BARE_PUBKEY {
    // Held by value, not by pointer, which is why the template below wraps this field in
    // tpl::embed; the two must change together.
    BARE_ALGOR algor;
    ASN1_BIT_STRING *pubkey;
};

namespace tpl = kvrl::asn1::tpl;

constexpr ASN1_TEMPLATE kBareAlgorFields[] = {KVRL_ASN1_FIELD(BARE_ALGOR, oid, ASN1_OBJECT)};
// The size given here and in kBarePubkey must be that of the C++ struct, because the decoder's
// result is used as that struct through a cast.
constexpr ASN1_ITEM kBareAlgor = tpl::sequence(kBareAlgorFields, sizeof(BARE_ALGOR), "BARE_ALGOR");
const ASN1_ITEM *BARE_ALGOR_it() { return &kBareAlgor; }
constexpr ASN1_TEMPLATE kBarePubkeyFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(BARE_PUBKEY, algor, BARE_ALGOR)),
    KVRL_ASN1_FIELD(BARE_PUBKEY, pubkey, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kBarePubkey = tpl::sequence(kBarePubkeyFields, sizeof(BARE_PUBKEY), "BARE_PUBKEY");

// A SubjectPublicKeyInfo of exactly 2n + 18 bytes (short-form lengths)
// whose AlgorithmIdentifier carries no parameters field.
void *slh_dsa_d2i_PUBKEY(const unsigned char **in, long len, const der2key_ctx &ctx) {
    // The key is created before any input is looked at, because the public key length of the row's
    // set comes from it.
    SLH_DSA_KEY *key = kvrl_slh_dsa_key_create(libctx_of(ctx), propq_of(ctx), ctx.desc->keytype);
    if (key == nullptr) {
        return nullptr;
    }
    // The 18 bytes are the outer SEQUENCE header (2), the AlgorithmIdentifier header (2), the
    // object identifier (11), and the BIT STRING header with its unused-bits byte (3). A 32-byte
    // public key therefore needs exactly 50 bytes and a 64-byte one 82, both small enough for
    // one-byte lengths.
    const long expected = static_cast<long>(kvrl_slh_dsa_key_public_length(key)) + 18;
    if (len != expected) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_ENCODING, "unexpected %s public key length: %ld != %ld",
                        ctx.desc->keytype, len, expected);
        kvrl_slh_dsa_key_release(key);
        return nullptr;
    }
    // The name comes from the key, so the error below is raised before the key is released.
    const char *name = kvrl_slh_dsa_key_alg_name(key);
    // Decoding moves this copy, which leaves *in as the fixed start for the test that all the
    // expected bytes were used.
    const unsigned char *p = *in;
    auto *spki =
        reinterpret_cast<BARE_PUBKEY *>(ASN1_item_d2i_ex(nullptr, &p, expected, &kBarePubkey, nullptr, nullptr));
    const char *fault = nullptr;
    // The null test comes first because the others dereference spki. A bit string with unused bits
    // is refused, since the key is whole bytes, and so is an encoding that ends before the
    // expected length.
    if (spki == nullptr ||
        ((spki->pubkey->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (spki->pubkey->flags & 0x07) != 0) ||
        p != *in + expected) {
        // Each fault text is a format with one %s, filled with the set's name where the error is
        // raised; a new text must keep that shape.
        fault = "malformed %s public key ASN.1 encoding";
    } else if (OBJ_cmp(spki->algor.oid, OBJ_nid2obj(ctx.desc->nid)) != 0) {
        fault = "unexpected algorithm OID for an %s public key";
    } else if (!kvrl_slh_dsa_key_load_public(key, spki->pubkey->data, static_cast<size_t>(spki->pubkey->length))) {
        fault = "failed to parse %s public key from the input data";
    }
    // The bit string's bytes belong to spki, so it is freed only after the key has loaded them,
    // and on the failing paths as well.
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(spki), &kBarePubkey);
    if (fault != nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_ENCODING, fault, name);
        kvrl_slh_dsa_key_release(key);
        return nullptr;
    }
    return key;
}

// ---- Descriptors -------------------------------------------------------------------

template <class K, K *(*D2i)(K **, const unsigned char **, long)>
void *ts(void **slot, const unsigned char **in, long len) {
    // Gives a typed codec the untyped signature of TsReader, so that one descriptor type serves
    // all key types.
    return D2i(reinterpret_cast<K **>(slot), in, len);
}

template <class K, void (*Set)(K *, KVRL_LIB_CTX *)>
void adjust(void *key, const der2key_ctx &ctx) {
    Set(static_cast<K *>(key), libctx_of(ctx));
}

template <class K, void (*Free)(K *)>
void free_as(void *key) {
    // The descriptor's free function must be the one for the type its readers produce, as nothing
    // checks the void pointer on the way.
    Free(static_cast<K *>(key));
}

// Builds the finite-field rows. The type argument only chooses between the two DH public key
// readers and has no effect when dsa is true.
constexpr der2key_desc ffc(const char *name, const KVRL_DISPATCH *km, int nid, int ts_mask, int type, TsReader priv,
                           TsReader pub, TsReader params, bool dsa) {
    // DH and DHX share one PKCS#8 converter and are told apart by nid, 28 against 920, in
    // algorithm_fits before it runs. The structure name is left null for pki, spki or
    // type_specific to fill in.
    return {name, km, nullptr, nid, ts_mask, priv, pub, params,
            dsa ? der2key_decode_p8<kvrl_dsa_key_from_pkcs8> : der2key_decode_p8<kvrl_dh_key_from_pkcs8>,
            // A DSA key whose certificate leaves its domain parameters out
            // is read without them: certification path validation gives it
            // those of the next key up the chain (RFC 5280 6.1.4 (e)),
            // which it could not do if such a key never came to be.
            dsa ? spki_reader<DSA, d2i_DSA_PUBKEY>
                : (type == EVP_PKEY_DHX ? spki_reader<DH, kvrl_d2i_DHx_PUBKEY> : spki_reader<DH, kvrl_d2i_DH_PUBKEY>),
            nullptr, dsa ? adjust<DSA, kvrl_dsa_set_libctx> : adjust<DH, kvrl_dh_set_libctx>,
            dsa ? free_as<DSA, DSA_release> : free_as<DH, DH_release>};
}

// The rows' descriptors: for each key type its type-specific form, and
// its PrivateKeyInfo and SubjectPublicKeyInfo forms, which differ only in
// the parts they can decode.
constexpr der2key_desc kDh = ffc("DH", kvrl_dh_keymgmt_functions, kNidDh, kSelParams, EVP_PKEY_DH, nullptr, nullptr,
                                 ts<DH, d2i_DH_domain_params>, false);
// As with kDh, the only type-specific form is the domain parameters, so the mask names the
// parameters and the key readers are null.
constexpr der2key_desc kDhx = ffc("DHX", kvrl_dhx_keymgmt_functions, kNidDhx, kSelParams, EVP_PKEY_DHX, nullptr,
                                  nullptr, ts<DH, d2i_DH_x942_params>, false);
// DSA has type-specific readers for all three kinds, so with selection 0 the private key, the
// public key and the parameters are tried in that order.
constexpr der2key_desc kDsa =
    ffc("DSA", kvrl_dsa_keymgmt_functions, kNidDsa, kEverything, EVP_PKEY_DSA, ts<DSA, d2i_DSA_private_key>,
        ts<DSA, d2i_DSA_public_key>, ts<DSA, d2i_DSA_params>, true);

// There is no type-specific public form, so the mask leaves the public key out and does_selection
// answers 0 for it on the type-specific rows.
constexpr der2key_desc ec_like(const char *name, const KVRL_DISPATCH *km, int nid) {
    return {name,
            km,
            nullptr,
            nid,
            kSelPriv | kSelParams,
            ts<EC_KEY, d2i_ECPrivateKey>,
            nullptr,
            ts<EC_KEY, d2i_ECParameters>,
            der2key_decode_p8<kvrl_ec_key_from_pkcs8>,
            spki_reader<EC_KEY, d2i_EC_PUBKEY>,
            ec_key_type_check,
            adjust<EC_KEY, kvrl_ec_key_set_libctx>,
            free_as<EC_KEY, EC_KEY_release>};
}
constexpr der2key_desc kEc = ec_like("EC", kvrl_ec_keymgmt_functions, kNidEc);
// Uses the same readers as EC; only the nid, through algorithm_fits and ec_key_type_check, makes
// the row accept SM2 keys alone.
constexpr der2key_desc kSm2 = ec_like("SM2", kvrl_sm2_keymgmt_functions, kNidSm2);

// These key types have no type-specific form, hence the mask of 0. The descriptor is usable only
// after pki() or spki() has given it a mask, since der2key_decode would refuse every selection.
template <int Type, ECX_KEY *(*D2i)(ECX_KEY **, const unsigned char **, long)>
constexpr der2key_desc ecx(const char *name, const KVRL_DISPATCH *km) {
    return {name,
            km,
            nullptr,
            Type,
            0,
            nullptr,
            nullptr,
            nullptr,
            der2key_decode_p8<kvrl_ecx_key_from_pkcs8>,
            spki_reader<ECX_KEY, D2i>,
            nullptr,
            adjust<ECX_KEY, kvrl_ecx_key_set_libctx>,
            free_as<ECX_KEY, kvrl_ecx_key_release>};
}
constexpr der2key_desc kEd25519 = ecx<kNidEd25519, kvrl_d2i_ED25519_PUBKEY>("ED25519", kvrl_ed25519_keymgmt_functions);
constexpr der2key_desc kEd448 = ecx<kNidEd448, kvrl_d2i_ED448_PUBKEY>("ED448", kvrl_ed448_keymgmt_functions);
constexpr der2key_desc kX25519 = ecx<kNidX25519, kvrl_d2i_X25519_PUBKEY>("X25519", kvrl_x25519_keymgmt_functions);
constexpr der2key_desc kX448 = ecx<kNidX448, kvrl_d2i_X448_PUBKEY>("X448", kvrl_x448_keymgmt_functions);

template <int Type>
constexpr der2key_desc rsa_like(const char *name, const KVRL_DISPATCH *km, int ts_mask) {
    return {name,
            km,
            nullptr,
            Type,
            ts_mask,
            ts<RSA, d2i_RSA_private_key>,
            ts<RSA, d2i_RSA_public_key>,
            nullptr,
            der2key_decode_p8<kvrl_rsa_key_from_pkcs8>,
            spki_reader<RSA, d2i_RSA_PUBKEY>,
            rsa_key_type_check,
            adjust<RSA, kvrl_rsa_set_libctx>,
            free_as<RSA, RSA_release>};
}
// The mask covers private and public because both PKCS#1 readers exist; RSA has no parameters
// reader.
constexpr der2key_desc kRsa = rsa_like<kNidRsa>("RSA", kvrl_rsa_keymgmt_functions, kSelPriv | kSelPub);
// The mask of 0 takes the type-specific form out of use: this descriptor appears in the row list
// only through pki() and spki(), which set their own.
constexpr der2key_desc kRsaPss = rsa_like<kNidRsaPss>("RSA-PSS", kvrl_rsapss_keymgmt_functions, 0);

// The index selects the name and the nid at once, so kSlhDsaSets must be in the order of the
// object numbers: index 0 gives 1460, index 3 gives 1463.
constexpr der2key_desc slh(size_t index, const KVRL_DISPATCH *km) {
    der2key_desc d = {kvrl::pkey::kSlhDsaSets[index],
                      km,
                      nullptr,
                      kNidSlhDsaFirst + static_cast<int>(index),
                      0,
                      nullptr,
                      nullptr,
                      nullptr,
                      slh_dsa_d2i_PKCS8,
                      slh_dsa_d2i_PUBKEY,
                      nullptr,
                      nullptr,
                      free_as<SLH_DSA_KEY, kvrl_slh_dsa_key_release>};
    return d;
}

// ---- ML-KEM and ML-DSA ---------------------------------------------------------------

// The codecs read a whole PrivateKeyInfo or SubjectPublicKeyInfo of the
// row's set; on success the cursor moves past all of it.
template <auto Reader>
void *ml_whole(const unsigned char **in, long len, const der2key_ctx &ctx) {
    // The codecs take an int length, so anything that would not survive the cast is refused first.
    if (len < 0 || len > INT_MAX) {
        return nullptr;
    }
    // The codec gets the start of the input, not the cursor, so the cursor has to be moved here,
    // and only when a key came out.
    void *key = Reader(*in, static_cast<int>(len), ctx.desc->nid, ctx.provctx, propq_of(ctx));
    if (key != nullptr) {
        *in += len;
    }
    return key;
}

// No adjust function is needed, because the provider context and property query go to the codec
// itself.
template <auto Pkcs8, auto Spki, auto Release>
constexpr der2key_desc ml(const char *name, const KVRL_DISPATCH *km, int nid) {
    return {name,           km,      nullptr, nid,    0, nullptr, nullptr, nullptr, ml_whole<Pkcs8>,
            ml_whole<Spki>, nullptr, nullptr, Release};
}
constexpr auto kMlKemRelease = free_as<ML_KEM_KEY, kvrl_ml_kem_key_release>;
constexpr auto kMlDsaRelease = free_as<ML_DSA_KEY, kvrl_ml_dsa_key_release>;
constexpr der2key_desc kMlKem512 = ml<kvrl_ml_kem_d2i_PKCS8, kvrl_ml_kem_d2i_PUBKEY, kMlKemRelease>(
    "ML-KEM-512", kvrl_ml_kem_512_keymgmt_functions, kNidMlKem512);
constexpr der2key_desc kMlKem768 = ml<kvrl_ml_kem_d2i_PKCS8, kvrl_ml_kem_d2i_PUBKEY, kMlKemRelease>(
    "ML-KEM-768", kvrl_ml_kem_768_keymgmt_functions, kNidMlKem768);
constexpr der2key_desc kMlKem1024 = ml<kvrl_ml_kem_d2i_PKCS8, kvrl_ml_kem_d2i_PUBKEY, kMlKemRelease>(
    "ML-KEM-1024", kvrl_ml_kem_1024_keymgmt_functions, kNidMlKem1024);
constexpr der2key_desc kMlDsa44 = ml<kvrl_ml_dsa_d2i_PKCS8, kvrl_ml_dsa_d2i_PUBKEY, kMlDsaRelease>(
    "ML-DSA-44", kvrl_ml_dsa_44_keymgmt_functions, kNidMlDsa44);
constexpr der2key_desc kMlDsa65 = ml<kvrl_ml_dsa_d2i_PKCS8, kvrl_ml_dsa_d2i_PUBKEY, kMlDsaRelease>(
    "ML-DSA-65", kvrl_ml_dsa_65_keymgmt_functions, kNidMlDsa65);
constexpr der2key_desc kMlDsa87 = ml<kvrl_ml_dsa_d2i_PKCS8, kvrl_ml_dsa_d2i_PUBKEY, kMlDsaRelease>(
    "ML-DSA-87", kvrl_ml_dsa_87_keymgmt_functions, kNidMlDsa87);

// The rows' descriptors: each key type's descriptor cut to one structure
// (a PrivateKeyInfo row reads PrivateKeyInfo only, and so on).
constexpr der2key_desc pki(der2key_desc d) {
    // The descriptor is taken by value, so cutting it down leaves the key type's shared one as it
    // was.
    d.structure_name = "PrivateKeyInfo";
    d.ts_private = d.ts_public = d.ts_params = nullptr;
    d.spki = nullptr;
    // Overwrites the type-specific mask: from kRsa, which has private and public, the result
    // offers only the private key.
    d.mask = kSelPriv;
    return d;
}
constexpr der2key_desc spki(der2key_desc d) {
    d.structure_name = "SubjectPublicKeyInfo";
    d.ts_private = d.ts_public = d.ts_params = nullptr;
    d.pkcs8 = nullptr;
    // With only the public bit left, a caller asking for a private key is told by does_selection
    // that this row cannot help.
    d.mask = kSelPub;
    return d;
}
// The mask is not touched, so the one given to the key type's builder takes effect here.
constexpr der2key_desc type_specific(der2key_desc d, const char *structure = "type-specific") {
    d.structure_name = structure;
    // These must be cleared because read_key prefers them to the type-specific readers; left in
    // place, they would be tried instead.
    d.pkcs8 = d.spki = nullptr;
    return d;
}

// ---- The decoder's functions ---------------------------------------------------------

template <const der2key_desc &D>
void *der2key_newctx(void *provctx) {
    auto *ctx = static_cast<der2key_ctx *>(KVRL_ZALLOC(sizeof(der2key_ctx)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
        // Only the address of the row's constant is stored, so the decode and export functions can
        // be shared by all rows and find their row through the context.
        ctx->desc = &D;
    }
    return ctx;
}

// Frees the context alone, as a decoded key is either taken by the callback's receiver or freed
// within the decode call.
void der2key_freectx(void *vctx) { KVRL_FREE(vctx); }

// The property query is the one setting; it is stored in the context and stays in force for later
// decode calls.
constexpr kvrl::params::Field<der2key_ctx> kSettable[] = {
    {KVRL_DECODER_PARAM_PROPERTIES,
     [](const KVRL_PARAM &p, der2key_ctx &c) { return kvrl::decoders::set_text(p, c.propq); }, 1, nullptr,
     KVRL_PARAM_UTF8_TEXT, 0},
};
constexpr auto kSettableList = kvrl::params::describe(kSettable);

const KVRL_PARAM *der2key_settable_ctx_params(void *) { return kSettableList.data(); }

int der2key_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<der2key_ctx *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    return kvrl::params::decode(params, kSettable, *ctx, "der2key_set_ctx_params_decoder") ? 1 : 0;
}

// Selection 0 can be guessed; otherwise the first level the selection
// names (private key, public key, parameters) decides.
template <const der2key_desc &D>
int der2key_does_selection(void *, int selection) {
    if (selection == 0) {
        return 1;
    }
    // Only the first level found counts. Private and public together on a SubjectPublicKeyInfo row
    // give 0, because private is looked at first and the mask lacks it, while public and
    // parameters together give 1.
    for (int level : {kSelPriv, kSelPub, kSelParams}) {
        if ((selection & level) != 0) {
            return (D.mask & level) != 0 ? 1 : 0;
        }
    }
    // Reached when the selection is not 0 but has none of the three levels in it.
    return 0;
}

// The key of the first kind the selection names that a reader yields;
// with the caller's own selection only the first named kind is tried.
void *read_key(const der2key_ctx &ctx, const unsigned char *der, long len, int selection, bool guessing) {
    const der2key_desc &d = *ctx.desc;
    for (int kind : {kSelPriv, kSelPub, kSelParams}) {
        if ((selection & kind) == 0) {
            continue;
        }
        // Each attempt starts from the beginning again, since a failed reader may have moved the
        // cursor.
        const unsigned char *p = der;
        void *key = nullptr;
        if (kind == kSelPriv) {
            // A whole-structure reader shuts out the type-specific one even when it fails; the
            // builders of the rows leave only one of the two in place.
            key = d.pkcs8 != nullptr        ? d.pkcs8(&p, len, ctx)
                  : d.ts_private != nullptr ? d.ts_private(nullptr, &p, len)
                                            : nullptr;
        } else if (kind == kSelPub) {
            key = d.spki != nullptr        ? d.spki(&p, len, ctx)
                  : d.ts_public != nullptr ? d.ts_public(nullptr, &p, len)
                                           : nullptr;
        } else if (d.ts_params != nullptr) {
            key = d.ts_params(nullptr, &p, len);
        }
        // When guessing, a failure moves on to the next kind: a type-specific RSA row given
        // selection 0 tries the private form, then the public one. If the caller named private and
        // public itself, a failed private read ends the search.
        if (key != nullptr || !guessing) {
            return key;
        }
    }
    return nullptr;
}

int der2key_decode(void *vctx, KVRL_CORE_BIO *cin, int selection, KVRL_CALLBACK data_cb, void *data_cbarg,
                   KVRL_PASSPHRASE_CALLBACK, void *) {
    auto *ctx = static_cast<der2key_ctx *>(vctx);
    const der2key_desc &d = *ctx->desc;
    ctx->selection = selection;
    // Selection 0 widens to all the row can read, and is also passed to read_key below as leave to
    // guess.
    const int effective = selection != 0 ? selection : d.mask;
    // A selection the row cannot serve at all is a misuse and the one failure raised here with a
    // result of 0, unlike input that does not decode.
    if ((effective & d.mask) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    unsigned char *copy = nullptr;
    long len = 0;
    // Input that cannot be read as DER is no failure of this step: it returns 1 without calling
    // the callback, so the chain can go on to other decoders.
    if (!kvrl_read_der(ctx->provctx, cin, &copy, &len)) {
        return 1;
    }
    const unsigned char *der = copy;
    // Set before the readers run, so that errors from failed guesses can be dropped if a later one
    // yields a key, and are kept for the caller if none does.
    kvrl::err::Mark mark;
    void *key = read_key(*ctx, der, len, effective, selection == 0);
    if (key != nullptr) {
        mark.unwind();
    } else {
        mark.keep();
    }
    // The buffer may hold a private key, so it is wiped as it is freed, and this happens before
    // the callback runs.
    KVRL_CLEAR_FREE(copy, static_cast<size_t>(len));
    // A key of the wrong kind is freed and forgotten, and the call then ends like one that found
    // nothing: result 1, no callback.
    if (key != nullptr && d.check != nullptr && !d.check(key, *ctx)) {
        d.free_key(key);
        key = nullptr;
    }
    // Comes after the check, so only a key that is going to be handed over gets the library
    // context.
    if (key != nullptr && d.adjust != nullptr) {
        d.adjust(key, *ctx);
    }
    // Stays 1 when there is no key, since coming up empty is not an error; otherwise the
    // callback's answer replaces it.
    int ok = 1;
    if (key != nullptr) {
        int object_type = KVRL_OBJECT_PKEY;
        // The EC rows may have read an SM2 key, which must be announced under its own name so that
        // the receiver picks the SM2 key management. On the other rows the nid test keeps
        // ec_is_sm2 from being applied to a key that is no EC_KEY.
        const char *name = d.nid == kNidEc && ec_is_sm2(key) ? "SM2" : d.keytype;
        // The reference is the address of the local variable key, not the key itself, so a
        // receiver can take ownership by setting it to null. It is valid only while the callback
        // runs.
        const KVRL_PARAM params[] = {
            KVRL_PARAM_make_int(KVRL_OBJECT_PARAM_TYPE, &object_type),
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(name), 0),
            KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_REFERENCE, &key, sizeof key),
            KVRL_PARAM_make_end(),
        };
        ok = call_app(data_cb, static_cast<const KVRL_PARAM *>(params), data_cbarg);
    }
    // Tested again because the callback may have cleared the variable; a key still here belongs to
    // this function whatever the callback answered.
    if (key != nullptr) {
        d.free_key(key);  // nothing when the receiver took it
    }
    return ok;
}

int der2key_export_object(void *vctx, const void *reference, size_t reference_sz, KVRL_CALLBACK export_cb,
                          void *export_cbarg) {
    auto *ctx = static_cast<der2key_ctx *>(vctx);
    kvrl_prov_keymgmt_export_fn *export_fn = kvrl_prov_get_keymgmt_export(ctx->desc->keymgmt);
    // The reference must have the size of a pointer, matching what der2key_decode hands out,
    // before its bytes are read as one.
    if (reference_sz != sizeof(void *) || export_fn == nullptr || reference == nullptr) {
        return 0;
    }
    void *keydata = nullptr;
    // Copies the pointer out without assuming any alignment of the reference. The reference is not
    // cleared, so the key remains its owner's.
    std::memcpy(&keydata, reference, sizeof keydata);
    // Exports the parts asked for in the latest decode call; a decode with selection 0 left the
    // choice open, so everything is exported.
    return export_fn(keydata, ctx->selection != 0 ? ctx->selection : kEverything, export_cb, export_cbarg);
}

// Each row's descriptor.
// clang-format off
#define KVRL_DER2KEY_ROWS(X) \
    X(dh, PrivateKeyInfo, pki(kDh))                   \
    X(dh, SubjectPublicKeyInfo, spki(kDh))            \
    X(dh, type_specific, type_specific(kDh))          \
    X(dh, DH, type_specific(kDh, "DH"))                     \
    X(dhx, PrivateKeyInfo, pki(kDhx))                 \
    X(dhx, SubjectPublicKeyInfo, spki(kDhx))          \
    X(dhx, type_specific, type_specific(kDhx))        \
    X(dhx, DHX, type_specific(kDhx, "DHX"))                  \
    X(dsa, PrivateKeyInfo, pki(kDsa))                 \
    X(dsa, SubjectPublicKeyInfo, spki(kDsa))          \
    X(dsa, type_specific, type_specific(kDsa))        \
    X(dsa, DSA, type_specific(kDsa, "DSA"))                  \
    X(ec, PrivateKeyInfo, pki(kEc))                   \
    X(ec, SubjectPublicKeyInfo, spki(kEc))            \
    X(ec, type_specific, type_specific(kEc))          \
    X(ec, EC, type_specific(kEc, "EC"))                     \
    X(ed25519, PrivateKeyInfo, pki(kEd25519))         \
    X(ed25519, SubjectPublicKeyInfo, spki(kEd25519))  \
    X(ed448, PrivateKeyInfo, pki(kEd448))             \
    X(ed448, SubjectPublicKeyInfo, spki(kEd448))      \
    X(x25519, PrivateKeyInfo, pki(kX25519))           \
    X(x25519, SubjectPublicKeyInfo, spki(kX25519))    \
    X(x448, PrivateKeyInfo, pki(kX448))               \
    X(x448, SubjectPublicKeyInfo, spki(kX448))        \
    X(sm2, PrivateKeyInfo, pki(kSm2))                 \
    X(sm2, SubjectPublicKeyInfo, spki(kSm2))          \
    X(sm2, type_specific, type_specific(kSm2))        \
    X(rsa, PrivateKeyInfo, pki(kRsa))                 \
    X(rsa, SubjectPublicKeyInfo, spki(kRsa))          \
    X(rsa, type_specific, type_specific(kRsa))        \
    X(rsa, RSA, type_specific(kRsa, "RSA"))                  \
    X(rsapss, PrivateKeyInfo, pki(kRsaPss))           \
    X(rsapss, SubjectPublicKeyInfo, spki(kRsaPss))    \
    X(ml_kem_512, PrivateKeyInfo, pki(kMlKem512))     \
    X(ml_kem_512, SubjectPublicKeyInfo, spki(kMlKem512)) \
    X(ml_kem_768, PrivateKeyInfo, pki(kMlKem768))     \
    X(ml_kem_768, SubjectPublicKeyInfo, spki(kMlKem768)) \
    X(ml_kem_1024, PrivateKeyInfo, pki(kMlKem1024))   \
    X(ml_kem_1024, SubjectPublicKeyInfo, spki(kMlKem1024)) \
    X(ml_dsa_44, PrivateKeyInfo, pki(kMlDsa44))       \
    X(ml_dsa_65, PrivateKeyInfo, pki(kMlDsa65))       \
    X(ml_dsa_87, PrivateKeyInfo, pki(kMlDsa87))       \
    X(ml_dsa_44, SubjectPublicKeyInfo, spki(kMlDsa44)) \
    X(ml_dsa_65, SubjectPublicKeyInfo, spki(kMlDsa65)) \
    X(ml_dsa_87, SubjectPublicKeyInfo, spki(kMlDsa87))
// clang-format on

#define KVRL_DER2KEY_DESC(type, structure, desc) constexpr der2key_desc k_##type##_##structure = desc;
// The first of two passes over the row list, which defines one constant per row. Named constants
// are needed because the templates below take a descriptor by reference as an argument.
KVRL_DER2KEY_ROWS(KVRL_DER2KEY_DESC)
#undef KVRL_DER2KEY_DESC

#define KVRL_SLH_DSA_DESC(set, index)                                                                   \
    constexpr der2key_desc k_slh_##set##_pki = pki(slh(index, kvrl_slh_dsa_##set##_keymgmt_functions)); \
    constexpr der2key_desc k_slh_##set##_spki = spki(slh(index, kvrl_slh_dsa_##set##_keymgmt_functions));
KVRL_SLH_DSA_DECODER_SETS(KVRL_SLH_DSA_DESC)
#undef KVRL_SLH_DSA_DESC

}  // namespace

// Only newctx and does_selection are made anew for each row. The first plants the descriptor in
// the context and the second is called without one, so both need the row at compile time.
#define KVRL_DER2KEY_FUNCTIONS(name, desc)                                                                      \
    KVRL_DISPATCH_TABLE(                                                                                        \
        name, (KVRL_FUNC_DECODER_NEWCTX, &der2key_newctx<desc>), (KVRL_FUNC_DECODER_FREECTX, &der2key_freectx), \
        (KVRL_FUNC_DECODER_DOES_SELECTION, &der2key_does_selection<desc>),                                      \
        (KVRL_FUNC_DECODER_DECODE, &der2key_decode), (KVRL_FUNC_DECODER_EXPORT_OBJECT, &der2key_export_object), \
        (KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS, &der2key_settable_ctx_params),                                  \
        (KVRL_FUNC_DECODER_SET_CTX_PARAMS, &der2key_set_ctx_params))

// The third argument is not used in this pass; the constant made from it in the first pass is
// found again by its pasted name, so both macros must build that name the same way.
#define KVRL_DER2KEY_TABLE(type, structure, desc) \
    KVRL_DER2KEY_FUNCTIONS(kvrl_##type##_##structure##_der2key_functions, k_##type##_##structure);
// The second pass makes one dispatch table per row. With one list behind both passes, a new line
// there yields the descriptor and the table together.
KVRL_DER2KEY_ROWS(KVRL_DER2KEY_TABLE)
#undef KVRL_DER2KEY_TABLE

#define KVRL_SLH_DSA_TABLE(set, index)                                                                \
    KVRL_DER2KEY_FUNCTIONS(kvrl_slh_dsa_##set##_PrivateKeyInfo_der2key_functions, k_slh_##set##_pki); \
    KVRL_DER2KEY_FUNCTIONS(kvrl_slh_dsa_##set##_SubjectPublicKeyInfo_der2key_functions, k_slh_##set##_spki);
KVRL_SLH_DSA_DECODER_SETS(KVRL_SLH_DSA_TABLE)
#undef KVRL_SLH_DSA_TABLE
