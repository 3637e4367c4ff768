// Store results: a loader's description of one object ("type",
// "data-type", "data", "data-structure", "input-type", "reference",
// "desc") becomes a store info.
//
// The interpretations are tried in a fixed order (name, key, certificate,
// CRL, PKCS#12, symmetric key), each while nothing was made yet, each
// inside an error mark that is unwound afterwards, so that the guesses that
// fail leave no errors; an interpretation that fails outright keeps its
// errors and ends the callback with 0.  Decrypted bytes and passphrases
// are wiped.
#include "internal/store.h"

#include <kovrel/asn1.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/provider.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_skey.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/provider.h"

#include <climits>
#include <cstring>

namespace {

using kvrl::call_app;
using kvrl::store::InfoType;
using kvrl::store::ObjectType;

// Size of the stack buffer that key_without_decoders hands to the passphrase callback; the same
// constant bounds the wipe afterwards through sizeof.
constexpr size_t kPassphraseSize = 1024;

// The object description, as read from the parameters.
struct Description {
    // Left at kUnknown when no type entry is given, which lets the key, certificate, CRL and
    // PKCS#12 steps guess; a name or a symmetric key is tried for its own stated type alone.
    ObjectType type = ObjectType::kUnknown;
    const char *data_type = nullptr;
    const char *data_structure = nullptr;
    const char *input_type = nullptr;
    const char *desc = nullptr;
    // Set for both octet and text data, so the decoders see either form. Like the other pointers
    // here it is borrowed: nothing in this struct is freed, and what must outlast the callback has
    // to be copied, as try_name does.
    const unsigned char *data = nullptr;
    size_t data_len = 0;
    const char *text = nullptr;  // "data" given as text
    const void *ref = nullptr;
    size_t ref_len = 0;
};

// An absent entry counts as success and leaves *out as it was, so the null default in Description
// means "not given". False is kept for an entry that is there but cannot be read as text.
bool utf8_entry(const KVRL_PARAM params[], const char *key, const char **out) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
    return p == nullptr || KVRL_PARAM_get_utf8_string_ptr(p, out) != 0;
}

// False when an entry that is present has the wrong type.
bool read_description(const KVRL_PARAM params[], Description *d) {
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_TYPE);
    if (p != nullptr) {
        int v = 0;
        // A number that maps to no object type refuses the whole description instead of falling
        // back to guessing.
        if (!KVRL_PARAM_get_int(p, &v) || !kvrl::store::object_type_from_int(v, &d->type)) {
            return false;
        }
    }
    if (!utf8_entry(params, KVRL_OBJECT_PARAM_DATA_TYPE, &d->data_type) ||
        !utf8_entry(params, KVRL_OBJECT_PARAM_DATA_STRUCTURE, &d->data_structure) ||
        !utf8_entry(params, KVRL_OBJECT_PARAM_INPUT_TYPE, &d->input_type) || !utf8_entry(params, "desc", &d->desc)) {
        return false;
    }
    p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA);
    if (p != nullptr) {
        const void *bytes = nullptr;
        // The type is checked first so that text does not end up as octets: d->text must be set
        // for text, because try_name accepts nothing else.
        if (p->data_type == KVRL_PARAM_OCTETS && KVRL_PARAM_get_octet_string_ptr(p, &bytes, &d->data_len)) {
            d->data = static_cast<const unsigned char *>(bytes);
        } else if (KVRL_PARAM_get_utf8_string_ptr(p, &d->text)) {
            d->data = reinterpret_cast<const unsigned char *>(d->text);
            // The length leaves out the terminator: the text "abc" gives data_len 3.
            d->data_len = std::strlen(d->text);
        } else {
            return false;
        }
    }
    p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_REFERENCE);
    if (p != nullptr && !KVRL_PARAM_get_octet_string_ptr(p, &d->ref, &d->ref_len)) {
        return false;
    }
    return true;
}

// What the callback works with.
struct Env {
    KVRL_STORE_CTX *ctx;
    KVRL_LIB_CTX *libctx;
    const char *propq;
    KVRL_PROVIDER *prov;  // the loader's
};

// ---- 1. Name -----------------------------------------------------------------

int try_name(const Description &d, KVRL_STORE_INFO **info) {
    // A name has to come as text. Octet data under a name type ends the callback with 0, since the
    // step treats this 0 as an outright failure.
    if (d.text == nullptr) {
        return 0;
    }
    // Both strings are copied because the info keeps them, while d points at the caller's
    // parameters.
    char *name = KVRL_STRDUP(d.text);
    char *desc = d.desc != nullptr ? KVRL_STRDUP(d.desc) : nullptr;
    // One exit serves three failures: no name copy, no copy of a description that was given, or no
    // info. In each the two copies still belong to this function and are freed here; once the info
    // exists it owns them.
    if (name == nullptr || (d.desc != nullptr && desc == nullptr) ||
        (*info = kvrl_store_info_new(InfoType::kName, name)) == nullptr) {
        KVRL_FREE(name);
        KVRL_FREE(desc);
        return 0;
    }
    (*info)->description = desc;
    return 1;
}

// ---- 2. Key --------------------------------------------------------------------

EVP_PKEY *key_by_reference(const Env &env, const Description &d) {
    // The data type is the algorithm name to fetch by, so a reference without one cannot be
    // resolved.
    if (d.data_type == nullptr) {
        return nullptr;
    }
    KVRL_STORE_LOADER *loader = env.ctx->loader;
    EVP_KEYMGMT *keymgmt = EVP_KEYMGMT_fetch_named(env.libctx, d.data_type, env.propq);
    bool held = false;  // a provider fetch's reference is the library's own
    void *keydata = nullptr;
    kvrl::err::Mark mark;
    // The first pass uses whatever key management the library context and properties select. If
    // that gives no key data, the second uses the one from the loader's own provider, which can
    // read the reference directly.
    for (int attempt = 0; attempt < 2 && keydata == nullptr; ++attempt) {
        if (keymgmt != nullptr) {
            // A reference has meaning only inside the provider that issued it, so it is loaded
            // directly just when the key management is from that provider. The break follows
            // success and failure alike: a second pass would ask the same provider again.
            if (EVP_KEYMGMT_get0_prov(keymgmt) == env.prov) {
                keydata = evp_keymgmt_load_reference(keymgmt, d.ref, d.ref_len);
                break;
            }
            // With a foreign key management the loader exports the object behind the reference,
            // and the callback imports it into keymgmt. The outcome is read from import.keydata,
            // not from the return value of the call; it stays null if nothing was imported.
            if (loader->export_object != nullptr) {
                kvrl_keymgmt_import_state import{keymgmt, nullptr, KVRL_KEYMGMT_SELECT_ALL};
                const KVRL_CALLBACK cb = evp_keymgmt_handed_callback(
                    keymgmt, reinterpret_cast<const void *>(loader->export_object), &evp_keymgmt_util_try_import);
                if (cb != nullptr) {
                    (void)call_app(loader->export_object, env.ctx->loader_ctx, d.ref, d.ref_len, cb,
                                   static_cast<void *>(&import));
                }
                keydata = import.keydata;
            }
        }
        if (keydata == nullptr && attempt == 0) {
            // The two ways of fetching need two ways of giving the reference back, and held
            // records which applies. It is still false here, on the first pass, and becomes true
            // for the rest of the function.
            if (held) {
                evp_keymgmt_drop(keymgmt);
            } else {
                EVP_KEYMGMT_release(keymgmt);
            }
            keymgmt = env.prov != nullptr ? evp_keymgmt_fetch_from_provider(env.prov, d.data_type, env.propq) : nullptr;
            held = true;
            if (keymgmt == nullptr) {
                break;
            }
            // Drops the errors of the first attempt but leaves the mark in place, so that if the
            // second one fails too, its errors alone are reported.
            mark.clear_to_mark();
        }
    }
    EVP_PKEY *pkey = nullptr;
    if (keydata != nullptr) {
        mark.unwind();
        // On success the new key owns keydata. On failure it is still owned here and must be freed
        // through the same key management, before that is given back below.
        if ((pkey = evp_keymgmt_util_wrap_keydata(keymgmt, keydata)) == nullptr) {
            evp_keymgmt_free_keydata(keymgmt, keydata);
        }
    } else {
        // Keeps the errors of the last attempt. try_key then returns 0, and the enclosing step
        // keeps them as well, so they reach the caller.
        mark.keep();
    }
    if (held) {
        evp_keymgmt_drop(keymgmt);
    } else {
        EVP_KEYMGMT_release(keymgmt);
    }
    return pkey;
}

// b: the key decoders.  1 with *pkey or without (go on), 0 on a hard error.
int key_by_decoders(const Env &env, const Description &d, EVP_PKEY **pkey) {
    int selection = 0;
    // Narrows the decoders to what the caller expects. A public key request also asks for the
    // parameters, which belong to it; with nothing expected the selection stays 0 and key_info
    // finds out later what was decoded.
    switch (env.ctx->expected_type) {
    case InfoType::kNone:
        selection = 0;
        break;
    case InfoType::kParams:
        selection = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
        break;
    case InfoType::kPubkey:
        selection = KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
        break;
    case InfoType::kPkey:
        selection = KVRL_KEYMGMT_SELECT_ALL;
        break;
    default:
        // Something other than a key is expected, such as a certificate. That is no error: 1 with
        // *pkey still null lets the later interpretations run.
        return 1;
    }
    KVRL_DECODER_CTX *dctx = KVRL_DECODER_CTX_new_for_pkey(pkey, d.input_type, d.data_structure, d.data_type, selection,
                                                           env.libctx, env.propq);
    if (dctx == nullptr) {
        return 1;
    }
    int hard = 0;
    if (KVRL_DECODER_CTX_set_passphrase_cb(dctx, &kvrl_pw_passphrase_callback_dec, &env.ctx->pwdata)) {
        // The decoder gets copies of the pointer and length, because it moves them as it reads; d
        // must stay whole for key_without_decoders and the later steps.
        const unsigned char *p = d.data;
        size_t len = d.data_len;
        (void)KVRL_DECODER_from_data(dctx, &p, &len);
        // A hard error separates input that was recognised but could not be finished from input
        // that is simply no key. The return value of the decoding is dropped, since *pkey and this
        // flag tell all that is needed.
        hard = kvrl_decoder_ctx_get_harderr(dctx);
    }
    KVRL_DECODER_CTX_free(dctx);
    // A decoded key wins over a hard error: 0 is returned only when there is no key and the flag
    // is set.
    return *pkey == nullptr && hard ? 0 : 1;
}

// c: without decoders: a SubjectPublicKeyInfo, else a PrivateKeyInfo,
// encrypted or not.
KVRL_STORE_INFO *key_without_decoders(const Env &env, const Description &d) {
    const InfoType expected = env.ctx->expected_type;
    // The d2i functions take a long, so a greater length is turned away before the cast could
    // change it.
    if (d.data_len > LONG_MAX) {
        return nullptr;
    }
    const long len = static_cast<long>(d.data_len);
    if (expected == InfoType::kNone || expected == InfoType::kPubkey) {
        // Each decode starts from its own copy of the pointer, because d2i moves it past what it
        // has read.
        const unsigned char *p = d.data;
        EVP_PKEY *pkey = d2i_PUBKEY_ex(nullptr, &p, len, env.libctx, env.propq);
        if (pkey != nullptr) {
            KVRL_STORE_INFO *info = kvrl_store_info_new(InfoType::kPubkey, pkey);
            if (info == nullptr) {
                EVP_PKEY_release(pkey);
            }
            return info;
        }
    }
    // From here on only private keys are tried, so a caller who expects a public key stops after
    // the attempt above.
    if (expected != InfoType::kNone && expected != InfoType::kPkey) {
        return nullptr;
    }
    const unsigned char *der = d.data;
    long der_len = len;
    unsigned char *decrypted = nullptr;
    int decrypted_len = 0;
    const unsigned char *p = d.data;
    // The encrypted form is tried first. The two forms cannot be confused: an encrypted key starts
    // with an algorithm identifier, a plain PrivateKeyInfo with an integer version.
    X509_SIG *p8 = d2i_X509_SIG(nullptr, &p, len);
    if (p8 != nullptr) {
        // Once the bytes prove to be encrypted they must not be read as a plain key. der stays
        // null unless decryption supplies a buffer, and a null der skips the decode below.
        der = nullptr;
        char pass[kPassphraseSize];
        size_t pass_len = 0;
        if (!kvrl_pw_passphrase_callback_dec(pass, sizeof pass, &pass_len, nullptr, &env.ctx->pwdata)) {
            KVRL_RAISE(ERR_LIB_STORE, STORE_R_BAD_PASSWORD_READ);
        } else if (p8->digest->length >= 0 && pass_len <= INT_MAX) {
            (void)PKCS12_pbe_crypt_ex(p8->algor, pass, static_cast<int>(pass_len), p8->digest->data, p8->digest->length,
                                      &decrypted, &decrypted_len, 0, env.libctx, env.propq);
            der = decrypted;
            der_len = decrypted_len;
        }
        // Runs whether or not the callback succeeded, as a failed one may have written part of a
        // passphrase.
        KOVREL_mem_wipe(pass, sizeof pass);
        X509_SIG_free(p8);
    }
    KVRL_STORE_INFO *info = nullptr;
    if (der != nullptr) {
        PKCS8_PRIV_KEY_INFO *pki = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &der, der_len);
        EVP_PKEY *pkey = pki != nullptr ? EVP_PKEY_from_pkcs8_in_ctx(pki, env.libctx, env.propq) : nullptr;
        // The key has been built from pki by now, so the intermediate structure goes in both
        // cases.
        PKCS8_PRIV_KEY_INFO_free(pki);
        if (pkey != nullptr && (info = kvrl_store_info_new(InfoType::kPkey, pkey)) == nullptr) {
            EVP_PKEY_release(pkey);
        }
    }
    // The decrypted key is wiped as it is freed. der was moved by the decode and cannot be used
    // for this, and a length that is not positive is turned into 0 before the cast to size_t.
    KVRL_CLEAR_FREE(decrypted, static_cast<size_t>(decrypted_len > 0 ? decrypted_len : 0));
    return info;
}

// Takes over pkey: it ends up in the info or is released. The test for a private part comes first
// because a key pair has both parts: it becomes kPkey, a key with just the public part kPubkey,
// and one with neither kParams.
KVRL_STORE_INFO *key_info(EVP_PKEY *pkey) {
    InfoType type = InfoType::kParams;
    if (evp_keymgmt_util_has_selection(pkey, KVRL_KEYMGMT_SELECT_PRIVATE_KEY)) {
        type = InfoType::kPkey;
    } else if (evp_keymgmt_util_has_selection(pkey, KVRL_KEYMGMT_SELECT_PUBLIC_KEY)) {
        type = InfoType::kPubkey;
    }
    KVRL_STORE_INFO *info = kvrl_store_info_new(type, pkey);
    if (info == nullptr) {
        EVP_PKEY_release(pkey);
    }
    return info;
}

// 1 with or without an info, 0 when the callback must end with 0.
int try_key(const Env &env, Description *d, KVRL_STORE_INFO **info) {
    EVP_PKEY *pkey = nullptr;
    // A reference is followed only if the loader said the object is a key, and failure then ends
    // the callback: there was no guess to take back. A key type with data but no reference goes
    // through the decoders.
    if (d->type == ObjectType::kKey && d->ref != nullptr) {
        if ((pkey = key_by_reference(env, *d)) == nullptr) {
            return 0;
        }
    } else if (d->data != nullptr) {
        if (!key_by_decoders(env, *d, &pkey)) {
            return 0;
        }
        if (pkey == nullptr) {
            *info = key_without_decoders(env, *d);
            return 1;
        }
    }
    if (pkey != nullptr) {
        // Fixes the type before the info is made. Should key_info return null, the certificate,
        // CRL and PKCS#12 steps are then skipped and the callback ends with 0.
        d->type = ObjectType::kKey;
        *info = key_info(pkey);
    }
    return 1;
}

// ---- 6. Symmetric key -------------------------------------------------------------

// Null with *no_method set when the loader's provider has no symmetric key
// management of the name: that ends the callback without more said.
KVRL_STORE_INFO *try_skey(const Env &env, const Description &d, bool *no_method) {
    // Without a data type the bytes are taken as a generic secret, a key with no algorithm
    // attached.
    const char *name = d.data_type != nullptr ? d.data_type : "GENERIC-SECRET";
    EVP_SKEY *skey = nullptr;
    // Raw bytes are preferred over a reference when both are present. A reference needs the
    // loader's provider, so without one skey stays null and the caller reports the object as
    // unsupported.
    if (d.data != nullptr) {
        skey = EVP_SKEY_from_raw_bytes(env.libctx, name, d.data, d.data_len, env.propq);
    } else if (d.ref != nullptr && env.prov != nullptr) {
        EVP_SKEYMGMT *skeymgmt = evp_skeymgmt_fetch_from_provider(env.prov, name, env.propq);
        if (skeymgmt == nullptr) {
            *no_method = true;
            return nullptr;
        }
        KVRL_PARAM params[2] = {
            KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_REFERENCE, const_cast<void *>(d.ref), d.ref_len),
            KVRL_PARAM_make_end()};
        // The reference is passed as an import parameter, and the provider that issued it resolves
        // it. The method is dropped straight afterwards, whatever the result.
        skey = EVP_SKEY_import_with_method(env.libctx, skeymgmt, KVRL_KEYMGMT_SELECT_KEYPAIR, params);
        evp_skeymgmt_drop(skeymgmt);
    }
    if (skey == nullptr) {
        return nullptr;
    }
    KVRL_STORE_INFO *info = kvrl_store_info_new(InfoType::kSkey, skey);
    if (info == nullptr) {
        EVP_SKEY_release(skey);
    }
    return info;
}

}  // namespace

int kvrl_store_handle_load_result(const KVRL_PARAM params[], void *arg) {
    auto *result = static_cast<kvrl_store_load_result *>(arg);
    // Checks what is followed below; result->info is not touched on this or any other path that
    // returns 0.
    if (result == nullptr || result->ctx == nullptr || params == nullptr) {
        return 0;
    }
    KVRL_STORE_CTX *ctx = result->ctx;
    Description d;
    if (!read_description(params, &d)) {
        return 0;
    }
    KVRL_PROVIDER *prov = ctx->loader != nullptr ? ctx->loader->prov : nullptr;
    // The library context is that of the loader's provider, so fetches happen where the loader
    // lives; without a provider it is null.
    const Env env{ctx, prov != nullptr ? kvrl_provider_libctx(prov) : nullptr, ctx->properties, prov};
    KVRL_STORE_INFO *info = nullptr;

    // Each step runs inside a mark: a guess that fails is unwound, a step
    // that fails outright keeps its errors and ends the callback.
    auto step = [&](auto &&fn) -> bool {
        // An info made by an earlier step turns the remaining ones into successes that do nothing,
        // which is how the first match wins.
        if (info != nullptr) {
            return true;
        }
        kvrl::err::Mark mark;
        if (!fn()) {
            mark.keep();
            return false;
        }
        mark.unwind();
        return true;
    };
    // The && chain stops at the first step that returns false. For data of unknown type that is no
    // key but a CRL, the name step is passed over, the key and certificate steps return true
    // without an info, the CRL step makes one, and the PKCS#12 step does nothing.
    const bool ok =
        step([&] { return d.type != ObjectType::kName || try_name(d, &info); }) && step([&] {
            return (d.type != ObjectType::kUnknown && d.type != ObjectType::kKey) || try_key(env, &d, &info);
        }) &&
        step([&] {
            if ((d.type != ObjectType::kUnknown && d.type != ObjectType::kCert) || d.data == nullptr) {
                return true;
            }
            return kvrl::store::interpret_certificate(env.libctx, env.propq, d.data_type, d.data, d.data_len, d.type,
                                                      &info) != 0;
        }) &&
        step([&] {
            if ((d.type != ObjectType::kUnknown && d.type != ObjectType::kCrl) || d.data == nullptr) {
                return true;
            }
            return kvrl::store::interpret_crl(env.libctx, env.propq, d.data, d.data_len, d.type, &info) != 0;
        }) &&
        step([&] {
            // PKCS#12 has no object type of its own in these tests, so it is tried just for data
            // of unknown type.
            if (d.type != ObjectType::kUnknown || d.data == nullptr) {
                return true;
            }
            return kvrl::store::interpret_pkcs12(ctx, env.libctx, env.propq, d.data, d.data_len, &info) != 0;
        });
    if (!ok) {
        return 0;
    }
    if (info == nullptr) {
        // Nothing matched. For any type but a symmetric key this is the end, and the errors of the
        // failed guesses are already unwound.
        if (d.type != ObjectType::kSkey) {
            return 0;
        }
        kvrl::err::Mark mark;
        bool no_method = false;
        info = try_skey(env, d, &no_method);
        if (info == nullptr) {
            mark.keep();
            if (no_method) {
                return 0;
            }
            // The hint is empty or complete with its leading colon, so it can be appended to the
            // provider name: "provider=x" becomes "provider=x:maybe need to load the default
            // provider?".
            const char *hint =
                KVRL_PROVIDER_available(env.libctx, "default") ? "" : ":maybe need to load the default provider?";
            if (prov != nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_STORE, ERR_R_UNSUPPORTED, "provider=%s%s", KVRL_PROVIDER_get0_name(prov), hint);
            } else if (*hint != '\0') {
                KVRL_RAISE_DATA(ERR_LIB_STORE, ERR_R_UNSUPPORTED, "%s", hint);
            } else {
                KVRL_RAISE(ERR_LIB_STORE, ERR_R_UNSUPPORTED);
            }
            return 0;
        }
        mark.unwind();
    }
    // Written last, so a caller sees an info only together with a return of 1, and owns it from
    // then on.
    result->info = info;
    return 1;
}
