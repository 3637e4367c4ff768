// Two containers of certificates: what one PEM block holds (X509_INFO),
// and Netscape's certificate sequence, an identifier with a list of
// certificates.
#include "internal/x509_crl.h"

#include <kovrel/asn1.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// A new sequence names its type, so that it encodes as one.
int nsseq_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (operation == ASN1_OP_NEW_POST) {
        auto *seq = reinterpret_cast<NETSCAPE_CERT_SEQUENCE *>(*pval);
        seq->type = OBJ_nid2obj(NID_nsCertSequence);
    }
    return 1;
}

constexpr ASN1_AUX kSeqAux = {nullptr, 0, 0, 0, nsseq_cb, 0, nullptr};

// CertificateSequence ::= SEQUENCE { type OBJECT IDENTIFIER,
//     certs [0] EXPLICIT SEQUENCE OF Certificate OPTIONAL }
constexpr ASN1_TEMPLATE kSeqFields[] = {
    KVRL_ASN1_FIELD(NETSCAPE_CERT_SEQUENCE, type, ASN1_OBJECT),
    tpl::optional(tpl::explicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(NETSCAPE_CERT_SEQUENCE, certs, X509)))),
};
constexpr ASN1_ITEM kSeq =
    tpl::sequence(kSeqFields, sizeof(NETSCAPE_CERT_SEQUENCE), "NETSCAPE_CERT_SEQUENCE", &kSeqAux);

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(NETSCAPE_CERT_SEQUENCE, kSeq, kSeqAux)
KVRL_ASN1_FUNCTIONS(NETSCAPE_CERT_SEQUENCE, NETSCAPE_CERT_SEQUENCE)

extern "C" {

X509_INFO *X509_INFO_new(void) { return static_cast<X509_INFO *>(KVRL_ZALLOC(sizeof(X509_INFO))); }

void X509_INFO_free(X509_INFO *x) {
    if (x == nullptr) {
        return;
    }
    X509_free(x->certificate);
    X509_CRL_free(x->crl);
    X509_PKEY_free(x->key_container);
    KVRL_FREE(x->encrypted_data);
    KVRL_FREE(x);
}

}  // extern "C"
