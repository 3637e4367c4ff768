// The integrity MAC of a container: an HMAC over the content of the
// authenticated safe, its key derived from the password either with the
// PKCS#12 KDF (RFC 7292 appendix B; PBKDF2 for GOST digests) or with PBKDF2
// under PBMAC1 (RFC 9579).
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/rand.h>

#include "internal/core.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_pbe.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"

#include <cstdio>
#include <cstring>

namespace {

using Md = kvrl::Owned<EVP_MD, EVP_MD_free>;

using kvrl::pkcs12::MacKeyGen;

// The MAC key: as large as the largest digest the MAC takes, from the
// library's allocator and wiped before it goes back.
class MacKey {
  public:
    // The allocation can fail, so get() may be null and has to be tested before use, as
    // pkcs12_gen_mac does.
    MacKey() noexcept : p_(static_cast<unsigned char *>(KVRL_ZALLOC(kvrl::pkcs12::kMacKeyMax))) {}
    ~MacKey() { KVRL_CLEAR_FREE(p_, kvrl::pkcs12::kMacKeyMax); }
    MacKey(const MacKey &) = delete;
    MacKey &operator=(const MacKey &) = delete;
    unsigned char *get() const noexcept { return p_; }

  private:
    unsigned char *p_;
};

bool is_gost(int nid) { return nid == NID_md_gost94 || nid == NID_md_gost12_256 || nid == NID_md_gost12_512; }

// Returns the octet string that the MAC covers, still owned by p12. The type is checked first
// because d.data is the member that belongs to type data. A non-null result also proves that
// authsafes is not null, which pkcs12_gen_mac relies on.
const ASN1_OCTET_STRING *content_of(const PKCS12 *p12) {
    if (p12->authsafes == nullptr || p12->authsafes->type == nullptr ||
        OBJ_obj2nid(p12->authsafes->type) != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_CONTENT_TYPE_NOT_DATA);
        return nullptr;
    }
    if (p12->authsafes->d.data == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_DECODE_ERROR);
        return nullptr;
    }
    return p12->authsafes->d.data;
}

// The PBMAC1 key: PBKDF2 with the parameters of the MAC algorithm.
bool pbmac1_key(const X509_ALGOR *macalg, const char *pass, int passlen, unsigned char *key, int *keylen,
                KVRL_LIB_CTX *libctx, const char *propq) {
    kvrl::Owned<PBKDF2PARAM, PBKDF2PARAM_free> kdf(PBMAC1_get1_pbkdf2_param(macalg));
    if (kdf == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_UNSUPPORTED);
        return false;
    }
    // The PRF field is optional in the PBKDF2 parameters and HMAC-SHA1 is its default, so a
    // missing one is not an error. The derivation takes the bare digest: hmacWithSHA256 becomes
    // SHA256.
    const int prf_hmac = kdf->prf != nullptr ? OBJ_obj2nid(kdf->prf->algorithm) : NID_hmacWithSHA1;
    Md prf(EVP_MD_fetch(libctx, OBJ_nid2sn(kvrl_hmac2mdnid(prf_hmac)), propq));
    if (prf == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_FETCH_FAILED);
        return false;
    }
    if (kdf->salt == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING) {
        KVRL_RAISE_DATA(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR, "Invalid Salt");
        return false;
    }
    // A missing length counts as 0 and so fails the range test. The upper bound protects key,
    // which holds kMacKeyMax bytes. A length of 32 passes, 16 does not.
    const long len = kdf->keylength != nullptr ? ASN1_INTEGER_get(kdf->keylength) : 0;
    if (len < 20 || len > kvrl::pkcs12::kMacKeyMax) {
        KVRL_RAISE_DATA(ERR_LIB_PKCS12, PKCS12_R_PARSE_ERROR, "Invalid Key length (%ld is not in the range 20..64)",
                        len);
        return false;
    }
    const int iter = static_cast<int>(ASN1_INTEGER_get(kdf->iter));
    const ASN1_OCTET_STRING *salt = kdf->salt->value.octet_string;
    // The derivation runs in the container's context, as the making of
    // this MAC did: in the default context a container made in the
    // application's own context would fail to verify whenever the default
    // one cannot give PBKDF2 (for instance with only "null" active there).
    if (kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt->data, salt->length, iter, prf.get(), static_cast<int>(len), key,
                                  libctx, propq) != 1) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_INTERNAL_ERROR);
        return false;
    }
    *keylen = static_cast<int>(len);
    return true;
}

// The key generator of PBMAC1 when the MAC is made: PBKDF2-HMAC with the
// PRF digest.
int pbkdf2_keygen(const char *pass, int passlen, unsigned char *salt, int slen, int, int iter, int keylen,
                  unsigned char *key, const EVP_MD *md, KVRL_LIB_CTX *libctx, const char *propq) {
    // The unnamed argument is the purpose id, which the shared keygen signature carries but PBKDF2
    // has no use for.
    return kvrl_pkcs5_pbkdf2_hmac_ex(pass, passlen, salt, slen, iter, md, keylen, key, libctx, propq);
}

}  // namespace

using kvrl::pkcs12::kMacKeyMax;
using kvrl::pkcs12::kMacSaltLen;

// Replaces the MacData with a fresh one that has the count, salt and algorithm but no MAC value
// yet; that comes from pkcs12_gen_mac, which reads these fields back. nid is the digest, or
// NID_PBMAC1.
int pkcs12_setup_mac(PKCS12 *p12, int iter, const unsigned char *salt, int saltlen, int nid) {
    // The old MacData goes first, so pointers obtained earlier through PKCS12_get0_mac are no
    // longer valid, and a failure further down does not bring it back.
    PKCS12_MAC_DATA_free(p12->mac);
    p12->mac = PKCS12_MAC_DATA_new();
    if (p12->mac == nullptr) {
        return 0;
    }
    // A count of 1 is the default in MacData and is left out; pkcs12_gen_mac reads a missing count
    // as 1. With 2048 the integer is created and stored.
    if (iter > 1) {
        if ((p12->mac->iter = ASN1_INTEGER_new()) == nullptr || !ASN1_INTEGER_set(p12->mac->iter, iter)) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
            return 0;
        }
    }
    if (saltlen == 0) {
        saltlen = kMacSaltLen;
    } else if (saltlen < 0) {
        return 0;
    }
    // A heap block of its own is needed because ASN1_STRING_set0 takes it over without copying;
    // before that call a failure has to free it here.
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(saltlen)));
    if (buf == nullptr) {
        return 0;
    }
    if (salt != nullptr) {
        std::memcpy(buf, salt, static_cast<size_t>(saltlen));
    } else if (RAND_bytes_ex(p12->authsafes != nullptr ? p12->authsafes->ctx.libctx : nullptr, buf,
                             static_cast<size_t>(saltlen), 0) <= 0) {
        KVRL_FREE(buf);
        return 0;
    }
    ASN1_STRING_set0(p12->mac->salt, buf, saltlen);
    // The parameter is NULL for a plain digest; PKCS12_set_pbmac1_pbkdf2 later replaces it with
    // the packed PBMAC1 parameters.
    if (!X509_ALGOR_set0(p12->mac->dinfo->algor, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr)) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

// Writes the MAC of the content to mac in three steps: find the digest, derive the key by one of
// four routes, run HMAC. The stored MAC value is neither read nor changed, so making and verifying
// share this code. A keygen is given when a PBMAC1 is made; a prf_md of 0 leaves the derivation
// with the MAC digest.
int pkcs12_gen_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac, unsigned int *maclen, int pbmac1_md,
                   int prf_md, MacKeyGen keygen) {
    const ASN1_OCTET_STRING *content = content_of(p12);
    if (content == nullptr) {
        return 0;
    }
    if (p12->mac == nullptr || p12->mac->salt == nullptr || p12->mac->dinfo == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_ABSENT);
        return 0;
    }
    unsigned char *salt = p12->mac->salt->data;
    const int saltlen = p12->mac->salt->length;
    const int iter = p12->mac->iter != nullptr ? static_cast<int>(ASN1_INTEGER_get(p12->mac->iter)) : 1;
    const X509_ALGOR *macalg = p12->mac->dinfo->algor;
    const int macnid = OBJ_obj2nid(macalg->algorithm);
    const ASN1_OBJECT *mdobj = macalg->algorithm;
    // For PBMAC1 the algorithm field names the scheme and not a digest, so the caller supplies the
    // digest; otherwise the field itself is the digest and pbmac1_md is unused.
    if (macnid == NID_PBMAC1) {
        mdobj = OBJ_nid2obj(pbmac1_md);
    }
    // An identifier with no text (PBMAC1 handed no HMAC digest) is not a
    // failure to write it: its empty name finds no digest below.
    char md_name[80];
    if (mdobj == nullptr || OBJ_obj2txt(md_name, sizeof md_name, mdobj, 0) < 0) {
        return 0;
    }
    KVRL_LIB_CTX *libctx = p12->authsafes->ctx.libctx;
    const char *propq = p12->authsafes->ctx.propq;
    Md md(EVP_MD_fetch(libctx, md_name, propq));
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM);
        return 0;
    }
    // This size is the key length, unless a branch below changes it, and the length of the MAC,
    // for which mac must have room: 32 bytes for SHA-256.
    const int mdsize = EVP_MD_get_size(md.get());
    if (mdsize <= 0) {
        return 0;
    }
    // The key and the MAC are as long as the digest's output: a digest that
    // does not fit the key buffer is refused before anything is derived.
    if (mdsize > kMacKeyMax) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_DIGEST_TOO_LONG);
        return 0;
    }
    MacKey key;
    if (key.get() == nullptr) {
        return 0;
    }
    int keylen = mdsize;
    const int mdnid = EVP_MD_get_type(md.get());
    // Verifying a PBMAC1: salt, count, PRF and key length all come from its parameters and not
    // from MacData, and keylen is overwritten with the stored length, which may differ from
    // mdsize.
    if (macnid == NID_PBMAC1 && keygen == nullptr) {
        if (!pbmac1_key(macalg, pass, passlen, key.get(), &keylen, libctx, propq)) {
            return 0;
        }
    } else if (is_gost(mdnid) && kvrl_getenv_checked("LEGACY_GOST_PKCS12") == nullptr) {
        // GOST R 34.11 (R 50.1.112-2016): 96 bytes of PBKDF2, the key the last 32.
        kvrl::pbe::SecretBlock<96> out;
        if (!out || PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, md.get(), 96, out.get()) != 1) {
            KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
            return 0;
        }
        // Bytes 64 to 95 of the output form the key, so keylen is 32 even for a digest of 64
        // bytes.
        std::memcpy(key.get(), out.get() + 64, 32);
        keylen = 32;
    } else {
        Md prf;
        if (prf_md != 0) {
            char prf_name[128];
            if (OBJ_obj2txt(prf_name, sizeof prf_name, OBJ_nid2obj(prf_md), 0) <= 0) {
                return 0;
            }
            prf.reset(EVP_MD_fetch(libctx, prf_name, propq));
            if (prf == nullptr) {
                return 0;
            }
        }
        const EVP_MD *kdf_md = prf != nullptr ? prf.get() : md.get();
        if (keygen != nullptr) {
            if (keygen(pass, passlen, salt, saltlen, PKCS12_MAC_ID, iter, keylen, key.get(), kdf_md, libctx, propq) !=
                1) {
                KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
                return 0;
            }
        } else if (!PKCS12_key_gen_utf8_ex(pass, passlen, salt, saltlen, PKCS12_MAC_ID, iter, keylen, key.get(),
                                           md.get(), libctx, propq)) {
            KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_KEY_GEN_ERROR);
            return 0;
        }
    }
    size_t outlen = 0;
    // HMAC runs over the content octets alone, without the tag and length of the octet string
    // around them.
    if (EVP_Q_mac(libctx, "HMAC", propq, EVP_MD_get0_name(md.get()), nullptr, key.get(), static_cast<size_t>(keylen),
                  content->data, static_cast<size_t>(content->length), mac, static_cast<size_t>(mdsize),
                  &outlen) == nullptr) {
        return 0;
    }
    *maclen = static_cast<unsigned int>(outlen);
    return 1;
}

extern "C" {

int PKCS12_has_mac(const PKCS12 *p12) { return p12 != nullptr && p12->mac != nullptr ? 1 : 0; }

// Hands out pointers into p12, which stay its property. Without a MAC the wanted outputs are set
// to null, so the caller does not read stale values; a null *piter with a MAC present means a
// count of 1.
void PKCS12_get0_mac(const ASN1_OCTET_STRING **pmac, const X509_ALGOR **pmacalg, const ASN1_OCTET_STRING **psalt,
                     const ASN1_INTEGER **piter, const PKCS12 *p12) {
    const PKCS12_MAC_DATA *m = p12 != nullptr ? p12->mac : nullptr;
    if (m != nullptr) {
        X509_SIG_get0(m->dinfo, pmacalg, pmac);
    } else {
        if (pmac != nullptr) {
            *pmac = nullptr;
        }
        if (pmacalg != nullptr) {
            *pmacalg = nullptr;
        }
    }
    if (psalt != nullptr) {
        *psalt = m != nullptr ? m->salt : nullptr;
    }
    if (piter != nullptr) {
        *piter = m != nullptr ? m->iter : nullptr;
    }
}

int PKCS12_setup_mac(PKCS12 *p12, int iter, unsigned char *salt, int saltlen, const EVP_MD *md_type) {
    if (p12 == nullptr || md_type == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return pkcs12_setup_mac(p12, iter, salt, saltlen, EVP_MD_get_type(md_type));
}

int PKCS12_gen_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac, unsigned int *maclen) {
    if (p12 == nullptr || mac == nullptr || maclen == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // With pbmac1_md 0 this serves a MAC named by a plain digest; for PBMAC1 the digest lookup
    // finds nothing and the call fails.
    return pkcs12_gen_mac(p12, pass, passlen, mac, maclen, 0, 0, nullptr);
}

// Recomputes the MAC with the given password and compares it with the stored one. 1 means equal; 0
// covers a mismatch, a missing MAC and a failed computation alike. A mismatch itself raises no
// error here, so PKCS12_parse adds MAC_VERIFY_FAILURE.
int PKCS12_verify_mac(PKCS12 *p12, const char *pass, int passlen) {
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    if (p12->mac == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_ABSENT);
        return 0;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    const X509_ALGOR *macalg = p12->mac->dinfo->algor;
    int ok = 0;
    if (OBJ_obj2nid(macalg->algorithm) == NID_PBMAC1) {
        // A PBMAC1 names its HMAC inside the packed parameters, so they are unpacked here to learn
        // the digest; pbmac1_key has them unpacked again for the key derivation.
        kvrl::Owned<PBMAC1PARAM, PBMAC1PARAM_free> param(
            static_cast<PBMAC1PARAM *>(ASN1_TYPE_unpack_sequence(PBMAC1PARAM_it(), macalg->parameter)));
        if (param == nullptr || param->messageAuthScheme == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_UNSUPPORTED);
            return 0;
        }
        const int md = kvrl_hmac2mdnid(OBJ_obj2nid(param->messageAuthScheme->algorithm));
        ok = pkcs12_gen_mac(p12, pass, passlen, mac, &maclen, md, 0, nullptr);
    } else {
        ok = pkcs12_gen_mac(p12, pass, passlen, mac, &maclen, 0, 0, nullptr);
    }
    if (!ok) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return 0;
    }
    const ASN1_OCTET_STRING *stored = p12->mac->dinfo->digest;
    // The lengths are public; the bytes are compared without a branch on them.
    int same = 0;
    // The lengths must match in full: a stored value cut to 16 bytes does not pass against a
    // 32-byte SHA-256 MAC, even if those 16 agree.
    if (stored != nullptr && stored->length == static_cast<int>(maclen)) {
        same = kvrl::ct::equal(stored->data, mac, maclen).if_set(1);
    }
    KOVREL_mem_wipe(mac, sizeof mac);
    return same;
}

// The order matters: pkcs12_gen_mac takes salt, count and digest from the MacData that
// pkcs12_setup_mac has just filled, and its result is then stored there. The content must be final
// by now, since a later change to it makes the MAC wrong.
int PKCS12_set_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *salt, int saltlen, int iter,
                   const EVP_MD *md_type) {
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    // Must happen before the setup, which would leave a 0 out of MacData and so turn it into a
    // count of 1.
    if (iter == 0) {
        iter = kvrl::pkcs12::kDefaultIter;
    }
    const int nid = md_type != nullptr ? EVP_MD_get_type(md_type) : NID_SHA256;
    if (!pkcs12_setup_mac(p12, iter, salt, saltlen, nid)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_SETUP_ERROR);
        return 0;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    if (!pkcs12_gen_mac(p12, pass, passlen, mac, &maclen, 0, 0, nullptr)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return 0;
    }
    if (!ASN1_OCTET_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen))) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_STRING_SET_ERROR);
        return 0;
    }
    return 1;
}

int PKCS12_set_pbmac1_pbkdf2(PKCS12 *p12, const char *pass, int passlen, unsigned char *salt, int saltlen, int iter,
                             const EVP_MD *md_type, const char *prf_md_name) {
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_NULL_PKCS12_POINTER);
        return 0;
    }
    // Owned at function level so that md_type, which may point to it, stays valid to the end.
    Md sha256;
    if (md_type == nullptr) {
        sha256.reset(EVP_MD_fetch(p12->authsafes != nullptr ? p12->authsafes->ctx.libctx : nullptr, "SHA256",
                                  p12->authsafes != nullptr ? p12->authsafes->ctx.propq : nullptr));
        if (sha256 == nullptr) {
            KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM);
            return 0;
        }
        md_type = sha256.get();
    }
    const int md_nid = EVP_MD_get_type(md_type);
    // Without a name the PRF uses the MAC digest, so SHA-256 then serves both the HMAC and the
    // PRF.
    const int prf_md_nid = prf_md_name != nullptr ? OBJ_txt2nid(prf_md_name) : md_nid;
    if (iter == 0) {
        iter = kvrl::pkcs12::kDefaultIter;
    }
    const int keylen = EVP_MD_get_size(md_type);
    const int hmac_nid = kvrl_md2hmacnid(md_nid);
    const int prf_nid = kvrl_md2hmacnid(prf_md_nid);
    if (hmac_nid <= 0 || prf_nid <= 0) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_UNKNOWN_DIGEST_ALGORITHM);
        return 0;
    }
    // One salt serves the PBKDF2 parameters and MacData alike: the MAC is
    // computed with one and verified with the other.
    kvrl::Owned<unsigned char, kvrl::free_block> made_salt;
    if (salt == nullptr) {
        if (saltlen < 0) {
            KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_INVALID_SALT_LENGTH);
            return 0;
        }
        if (saltlen == 0) {
            saltlen = kvrl::pkcs12::kMacSaltLen;
        }
        made_salt.reset(static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(saltlen))));
        if (made_salt == nullptr) {
            return 0;
        }
        if (RAND_bytes_ex(p12->authsafes != nullptr ? p12->authsafes->ctx.libctx : nullptr, made_salt.get(),
                          static_cast<size_t>(saltlen), 0) <= 0) {
            KVRL_RAISE(ERR_LIB_PKCS12, ERR_LIB_RAND | ERR_REASON_COMMON);
            return 0;
        }
        salt = made_salt.get();
    }
    // These objects are built before pkcs12_setup_mac discards the old MAC, so a failure here
    // leaves the container as it was.
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> kdf(
        PKCS5_pbkdf2_set_ex(iter, salt, saltlen, prf_nid, keylen, p12->authsafes->ctx.libctx));
    kvrl::Owned<PBMAC1PARAM, PBMAC1PARAM_free> param(PBMAC1PARAM_new());
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> hmac(X509_ALGOR_new());
    if (kdf == nullptr || param == nullptr || hmac == nullptr) {
        return 0;
    }
    if (!pkcs12_setup_mac(p12, iter, salt, saltlen, NID_PBMAC1)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_SETUP_ERROR);
        return 0;
    }
    if (!X509_ALGOR_set0(hmac.get(), OBJ_nid2obj(hmac_nid), V_ASN1_NULL, nullptr)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_SETUP_ERROR);
        return 0;
    }
    // The members already in param are freed before being replaced, else they would leak. After
    // release() param owns both new algorithms and frees them on return.
    X509_ALGOR_free(param->keyDerivationFunc);
    X509_ALGOR_free(param->messageAuthScheme);
    param->keyDerivationFunc = kdf.release();
    param->messageAuthScheme = hmac.release();
    X509_ALGOR *macalg = p12->mac->dinfo->algor;
    ASN1_TYPE *packed = ASN1_TYPE_pack_sequence(PBMAC1PARAM_it(), param.get(), nullptr);
    if (packed == nullptr) {
        return 0;
    }
    ASN1_TYPE_free(macalg->parameter);
    macalg->parameter = packed;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    // A keygen keeps pkcs12_gen_mac from unpacking the parameters just written: it works from the
    // salt and count in MacData and from the digest size, which is also the keylen put into kdf.
    // Verification reads kdf instead and depends on the two agreeing.
    if (!pkcs12_gen_mac(p12, pass, passlen, mac, &maclen, md_nid, prf_md_nid, pbkdf2_keygen)) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_GENERATION_ERROR);
        return 0;
    }
    if (!ASN1_OCTET_STRING_set(p12->mac->dinfo->digest, mac, static_cast<int>(maclen))) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_MAC_STRING_SET_ERROR);
        return 0;
    }
    return 1;
}

// Unpacks two layers: the PBMAC1 parameters first, then the PBKDF2 parameters inside them. The
// result is a new object that the caller frees, and it outlives param. Null comes back if a layer
// does not decode or the key derivation is not PBKDF2.
PBKDF2PARAM *PBMAC1_get1_pbkdf2_param(const X509_ALGOR *macalg) {
    kvrl::Owned<PBMAC1PARAM, PBMAC1PARAM_free> param(
        macalg != nullptr ? static_cast<PBMAC1PARAM *>(ASN1_TYPE_unpack_sequence(PBMAC1PARAM_it(), macalg->parameter))
                          : nullptr);
    if (param == nullptr || param->keyDerivationFunc == nullptr ||
        OBJ_obj2nid(param->keyDerivationFunc->algorithm) != NID_PBKDF2) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    return static_cast<PBKDF2PARAM *>(ASN1_TYPE_unpack_sequence(PBKDF2PARAM_it(), param->keyDerivationFunc->parameter));
}

}  // extern "C"
