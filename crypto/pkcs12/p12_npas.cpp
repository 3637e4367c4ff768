// Re-encrypting a container under a new password: its safes, its
// shrouded keys and its MAC.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"

#include <cstring>

namespace {

using kvrl::pkcs12::free_bags;
using kvrl::pkcs12::free_safes;
using kvrl::pkcs12::pass_len;

// Re-encrypts every shrouded key of the bags under the new password, with
// the algorithm each had; keys in nested safe contents too, or they would
// stay under the old password in a container that claims the new one.
bool rekey_bags(KOVREL_SK *bags, const char *oldpass, const char *newpass, KVRL_LIB_CTX *libctx, const char *propq) {
    // The bags are changed in place, so a failure part way leaves some keys under the new password
    // and some under the old. The caller must then drop the whole list, as rekey_safes does.
    for (int i = 0; i < KOVREL_sk_count(bags); ++i) {
        auto *bag = static_cast<PKCS12_SAFEBAG *>(KOVREL_sk_get(bags, i));
        if (PKCS12_SAFEBAG_get_nid(bag) == NID_safeContentsBag) {
            if (!rekey_bags(bag->value.safes, oldpass, newpass, libctx, propq)) {
                return false;
            }
            continue;
        }
        // Plain keys, certificates, CRLs and secrets carry no encryption of their own. They move
        // to the new password only through the encryption of the safe around them, where it has
        // one.
        if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) {
            continue;
        }
        kvrl::own::Pkcs8Info p8(PKCS12_decrypt_skey_ex(bag, oldpass, pass_len(oldpass), libctx, propq));
        if (p8 == nullptr) {
            return false;
        }
        kvrl::pkcs12::PbeParams params;
        // The parameters come from the old shrouded key's algorithm, so they have to be read
        // before that structure is freed further down.
        if (!kvrl::pkcs12::read_pbe_params(bag->value.shkeybag->algor, &params)) {
            return false;
        }
        kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher;
        // A zero cipher means the algorithm's own NID settles the cipher, and the null pointer
        // goes on to PKCS8_encrypt_ex. A non-zero one means PBES2, where params.nid is the PRF and
        // PKCS8_encrypt_ex refuses a null cipher.
        if (params.cipher != 0) {
            cipher.reset(EVP_CIPHER_fetch(libctx, OBJ_nid2sn(params.cipher), propq));
            if (cipher == nullptr) {
                return false;
            }
        }
        // The null salt asks for a new one of the old length; the iteration count is kept.
        X509_SIG *p8new = PKCS8_encrypt_ex(params.nid, cipher.get(), newpass, pass_len(newpass), nullptr,
                                           params.saltlen, params.iter, p8.get(), libctx, propq);
        if (p8new == nullptr) {
            return false;
        }
        // The old value goes only once its replacement exists, so the bag holds a valid key at
        // every exit and can be freed normally.
        X509_SIG_free(bag->value.shkeybag);
        bag->value.shkeybag = p8new;
    }
    return true;
}

// The new list of safes, each re-encrypted under the new password.
KOVREL_SK *rekey_safes(PKCS12 *p12, const char *oldpass, const char *newpass) {
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> safes(PKCS12_unpack_authsafes(p12));
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> out(KOVREL_sk_create());
    if (safes == nullptr || out == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(safes.get()); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes.get(), i));
        const int type = OBJ_obj2nid(p7->type);
        kvrl::Owned<KOVREL_SK, free_bags> bags;
        // Filled only for an encrypted safe. A plain data safe is repacked without looking at it.
        kvrl::pkcs12::PbeParams params;
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(p7));
        } else if (type == NID_pkcs7_encryptedData) {
            bags.reset(PKCS12_unpack_p7encdata(p7, oldpass, pass_len(oldpass)));
            // Tested after the unpacking, so the algorithm is read only from a safe that the old
            // password opened.
            if (bags != nullptr && !kvrl::pkcs12::read_pbe_params(p7->d.encrypted->enc_data->algorithm, &params)) {
                return nullptr;
            }
        } else {
            continue;
        }
        // Plain data safes go through here too: their shrouded keys are encrypted one by one,
        // whatever the safe itself does.
        if (bags == nullptr || !rekey_bags(bags.get(), oldpass, newpass, p7->ctx.libctx, p7->ctx.propq)) {
            return nullptr;
        }
        kvrl::Owned<PKCS7, PKCS7_free> repacked;
        if (type == NID_pkcs7_data) {
            repacked.reset(PKCS12_pack_p7data(bags.get()));
        } else if (params.cipher != 0) {
            // PBES2: the same cipher, PRF, count and salt length, with a new
            // salt and IV.
            kvrl::Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(
                EVP_CIPHER_fetch(p7->ctx.libctx, OBJ_nid2sn(params.cipher), p7->ctx.propq));
            if (cipher == nullptr) {
                return nullptr;
            }
            X509_ALGOR *pbe = PKCS5_pbe2_set_iv_ex(cipher.get(), params.iter, nullptr, params.saltlen, nullptr,
                                                   params.nid, p7->ctx.libctx);
            repacked.reset(
                kvrl::pkcs12::pack_encdata(pbe, newpass, pass_len(newpass), bags.get(), p7->ctx.libctx, p7->ctx.propq));
        } else {
            repacked.reset(PKCS12_pack_p7encdata_ex(params.nid, newpass, pass_len(newpass), nullptr, params.saltlen,
                                                    params.iter, bags.get(), p7->ctx.libctx, p7->ctx.propq));
        }
        // The list holds a bare pointer, so ownership passes to it only after the append has
        // worked. Releasing earlier would leak the safe on a failed append, and not releasing
        // would free it twice.
        if (repacked == nullptr || KOVREL_sk_append(out.get(), repacked.get()) == 0) {
            return nullptr;
        }
        (void)repacked.release();
    }
    return out.release();
}

}  // namespace

extern "C" {

int PKCS12_newpass(PKCS12 *p12, const char *oldpass, const char *newpass) {
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    // A container without a MAC skips this check, and a wrong old password then shows up only when
    // a safe or key fails to decrypt.
    if (PKCS12_has_mac(p12) && !PKCS12_verify_mac(p12, oldpass, pass_len(oldpass))) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
        return 0;
    }
    // Everything is decrypted and encrypted again before p12 is touched, so a failure up to here
    // leaves the container as it was.
    kvrl::Owned<KOVREL_SK, kvrl::pkcs12::free_safes> safes(rekey_safes(p12, oldpass, newpass));
    if (safes == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        return 0;
    }
    // The new content replaces the old only when its MAC is made too.
    ASN1_OCTET_STRING *old = p12->authsafes->d.data;
    // The packing gets a fresh string to write into while the old content stays aside for the
    // error path.
    p12->authsafes->d.data = ASN1_OCTET_STRING_new();
    bool ok = p12->authsafes->d.data != nullptr && PKCS12_pack_authsafes(p12, safes.get());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    if (ok && PKCS12_has_mac(p12)) {
        // The MAC covers the packed safes, so it must be computed after the packing, and with the
        // new password. A container that had no MAC gets none.
        ok = pkcs12_gen_mac(p12, newpass, pass_len(newpass), mac, &maclen, 0, 0, nullptr) &&
             ASN1_OCTET_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen));
    }
    // Any failed step since the swap ends here: the partial content, possibly null, is freed and
    // the old string put back.
    if (!ok) {
        ASN1_OCTET_STRING_free(p12->authsafes->d.data);
        p12->authsafes->d.data = old;
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR);
        return 0;
    }
    ASN1_OCTET_STRING_free(old);
    return 1;
}

}  // extern "C"
