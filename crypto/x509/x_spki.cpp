// The signed public key and challenge (SPKAC) that browsers produced for
// enrolment: its items, key access, the base64 text form and the printer.
// The signature covers the DER of the inner SPKAC.
#include "internal/x509.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// PublicKeyAndChallenge ::= SEQUENCE { spki SubjectPublicKeyInfo,
//     challenge IA5String }
constexpr ASN1_TEMPLATE kSpkacFields[] = {
    KVRL_ASN1_FIELD(NETSCAPE_SPKAC, pubkey, X509_PUBKEY),
    KVRL_ASN1_FIELD(NETSCAPE_SPKAC, challenge, ASN1_IA5STRING),
};
// NETSCAPE_SPKI_sign and NETSCAPE_SPKI_verify both name this item, so its field order fixes the
// bytes that a signature covers.
constexpr ASN1_ITEM kSpkac = tpl::sequence(kSpkacFields, sizeof(NETSCAPE_SPKAC), "NETSCAPE_SPKAC");

// SignedPublicKeyAndChallenge ::= SEQUENCE { publicKeyAndChallenge
//     PublicKeyAndChallenge, signatureAlgorithm AlgorithmIdentifier,
//     signature BIT STRING }
constexpr ASN1_TEMPLATE kSpkiFields[] = {
    KVRL_ASN1_FIELD(NETSCAPE_SPKI, spkac, NETSCAPE_SPKAC),
    tpl::embed(KVRL_ASN1_FIELD(NETSCAPE_SPKI, sig_algor, X509_ALGOR)),
    KVRL_ASN1_FIELD(NETSCAPE_SPKI, signature, ASN1_BIT_STRING),
};
// The algorithm is embedded in the struct, while spkac and signature are pointers. The code below
// therefore takes the address of sig_algor but tests spkac for null before reading through it.
constexpr ASN1_ITEM kSpki = tpl::sequence(kSpkiFields, sizeof(NETSCAPE_SPKI), "NETSCAPE_SPKI");

// An identifier that maps to no NID gives "UNKNOWN", so the printer still has text for an
// algorithm the object table lacks.
const char *long_name_or_unknown(const ASN1_OBJECT *obj) {
    const int nid = OBJ_obj2nid(obj);
    return nid == NID_UNDEF ? "UNKNOWN" : OBJ_nid2ln(nid);
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(NETSCAPE_SPKAC, kSpkac)
KVRL_ASN1_FUNCTIONS(NETSCAPE_SPKAC, NETSCAPE_SPKAC)
KVRL_ASN1_HANDED_ITEM_EXPORT(NETSCAPE_SPKI, kSpki)
KVRL_ASN1_FUNCTIONS(NETSCAPE_SPKI, NETSCAPE_SPKI)

extern "C" {

// The address of the field is passed, so X509_PUBKEY_set can replace the stored key. A missing
// inner part gives 0 and raises no error here.
int NETSCAPE_SPKI_set_pubkey(NETSCAPE_SPKI *x, EVP_PKEY *pkey) {
    if (x == nullptr || x->spkac == nullptr) {
        return 0;
    }
    return X509_PUBKEY_set(&x->spkac->pubkey, pkey);
}

// The caller owes an EVP_PKEY_release for the result, as NETSCAPE_SPKI_print does for the key it
// gets from the same call.
EVP_PKEY *NETSCAPE_SPKI_get_pubkey(NETSCAPE_SPKI *x) {
    if (x == nullptr || x->spkac == nullptr) {
        return nullptr;
    }
    return X509_PUBKEY_get(x->spkac->pubkey);
}

NETSCAPE_SPKI *NETSCAPE_SPKI_b64_decode(const char *str, int len) {
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // A length of zero or less means that str ends in a NUL and is measured here; a positive
    // length lets the text go without one.
    size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(str);
    // EVP_DecodeBlock takes its length as an int, so a longer text must be refused before the cast
    // below.
    if (n > INT_MAX - 1) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_BASE64_DECODE_ERROR);
        return nullptr;
    }
    // Four characters decode to three bytes, so 400 characters need 300 bytes and n is ample. The
    // extra byte keeps the request above zero for an empty text.
    kvrl::OwnedBlock<unsigned char> der(static_cast<unsigned char *>(KVRL_MALLOC(n + 1)));
    if (der == nullptr) {
        return nullptr;
    }
    const int derlen = EVP_DecodeBlock(der.get(), reinterpret_cast<const unsigned char *>(str), static_cast<int>(n));
    if (derlen < 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_BASE64_DECODE_ERROR);
        return nullptr;
    }
    // The decoder moves the pointer it is given; der keeps the start of the block for freeing.
    const unsigned char *p = der.get();
    return d2i_NETSCAPE_SPKI(nullptr, &p, derlen);
}

char *NETSCAPE_SPKI_b64_encode(NETSCAPE_SPKI *spki) {
    const int derlen = i2d_NETSCAPE_SPKI(spki, nullptr);
    if (derlen <= 0) {
        return nullptr;
    }
    // Base64 of n bytes takes 4 * ceil(n / 3) characters and a NUL, which
    // twice n bounds from 2 bytes on; the smallest SPKI is far larger.
    if (derlen > INT_MAX / 2) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    // Both blocks are requested before either is tested, and the owners free whichever was
    // obtained. For 300 bytes of DER the text takes 401 characters with its NUL, out of 600.
    kvrl::OwnedBlock<unsigned char> der(static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(derlen))));
    kvrl::OwnedBlock<char> text(static_cast<char *>(KVRL_MALLOC(static_cast<size_t>(derlen) * 2)));
    if (der == nullptr || text == nullptr) {
        return nullptr;
    }
    unsigned char *p = der.get();
    // The buffer was sized by the measuring pass, so a second pass that gives another length is
    // treated as a failure.
    if (i2d_NETSCAPE_SPKI(spki, &p) != derlen) {
        return nullptr;
    }
    if (EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.get()), der.get(), derlen) < 0) {
        return nullptr;
    }
    // Ownership passes to the caller, who must free the text.
    return text.release();
}

int NETSCAPE_SPKI_sign(NETSCAPE_SPKI *x, EVP_PKEY *pkey, const EVP_MD *md) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Set the key and challenge before signing, since a later change to spkac no longer matches
    // the signature. The null argument is the place of a second algorithm field, which this
    // structure does not have.
    return ASN1_item_sign(NETSCAPE_SPKAC_it(), &x->sig_algor, nullptr, x->signature, x->spkac, pkey, md);
}

int NETSCAPE_SPKI_verify(NETSCAPE_SPKI *x, EVP_PKEY *pkey) {
    if (x == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        // Misuse gives -1, which is also nonzero, so a caller must compare the result with 1 and
        // not test it as a boolean.
        return -1;
    }
    return ASN1_item_verify(NETSCAPE_SPKAC_it(), &x->sig_algor, x->signature, x->spkac, pkey);
}

int NETSCAPE_SPKI_print(BIO *out, NETSCAPE_SPKI *spki) {
    // The writes' results are not checked: the printer answers 1 whatever
    // they gave, so a short output is the stream's to report.
    if (spki == nullptr || spki->spkac == nullptr) {
        return 1;
    }
    (void)BIO_printf(out, "Netscape SPKI:\n");
    ASN1_OBJECT *keyalg = nullptr;
    (void)X509_PUBKEY_get0_components(&keyalg, nullptr, nullptr, nullptr, spki->spkac->pubkey);
    (void)BIO_printf(out, "  Public Key Algorithm: %s\n", long_name_or_unknown(keyalg));
    if (EVP_PKEY *pkey = X509_PUBKEY_get(spki->spkac->pubkey)) {
        (void)EVP_PKEY_print_public_part(out, pkey, 4, nullptr);
        EVP_PKEY_release(pkey);
    } else {
        (void)BIO_printf(out, "  Unable to load public key\n");
    }
    const ASN1_IA5STRING *chal = spki->spkac->challenge;
    // The stored length bounds the output, so the challenge needs no terminating NUL.
    if (chal != nullptr && chal->length > 0) {
        (void)BIO_printf(out, "  Challenge String: %.*s\n", chal->length, reinterpret_cast<const char *>(chal->data));
    }
    (void)BIO_printf(out, "  Signature Algorithm: %s", long_name_or_unknown(spki->sig_algor.algorithm));
    const ASN1_BIT_STRING *sig = spki->signature;
    const int n = sig != nullptr ? sig->length : 0;
    // A line holds 24 bytes, so a 64-byte signature prints as 24, 24 and 16. The break at i = 0
    // ends the algorithm line, and the last byte gets no colon.
    for (int i = 0; i < n; ++i) {
        if (i % 24 == 0) {
            (void)BIO_printf(out, "\n      ");
        }
        (void)BIO_printf(out, "%02x%s", sig->data[i], i + 1 == n ? "" : ":");
    }
    (void)BIO_printf(out, "\n");
    return 1;
}

}  // extern "C"
