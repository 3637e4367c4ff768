/*
 * Kovrel ESS signing-certificate attributes: SigningCertificate (RFC 2634
 * section 5.4) and SigningCertificateV2 (RFC 5035), their building for a
 * signer and the check of a verified chain against them.
 */
#ifndef KOVREL_ESS_H
#define KOVREL_ESS_H

#include <kovrel/asn1.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ESS_issuer_serial ESS_ISSUER_SERIAL;
typedef struct ESS_cert_id ESS_CERT_ID;
typedef struct ESS_signing_cert ESS_SIGNING_CERT;
typedef struct ESS_cert_id_v2_st ESS_CERT_ID_V2;
typedef struct ESS_signing_cert_v2_st ESS_SIGNING_CERT_V2;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ess.h>

#endif
