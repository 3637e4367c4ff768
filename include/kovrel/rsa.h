/*
 * Kovrel RSA: the padding modes and PSS salt-length rules that the key
 * contexts and providers share, and the RSASSA-PSS and RSAES-OAEP algorithm
 * parameters (RFC 8017 appendix A.2, RFC 4055) with their codec.  RSA keys
 * are reached through EVP_PKEY; the key record itself is the library's own,
 * handed out by the typed getters and readers with a reference that
 * RSA_release drops.
 */
#ifndef KOVREL_RSA_H
#define KOVREL_RSA_H

#include <kovrel/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An RSA key (opaque). */
typedef struct rsa_st RSA;

/* Padding modes. */
#define KVRL_RSA_PAD_PKCS1 1       /* PKCS #1 v1.5; decryption with implicit rejection */
#define KVRL_RSA_PAD_NONE 3        /* raw */
#define KVRL_RSA_PAD_OAEP 4        /* RSAES-OAEP */
#define KVRL_RSA_PAD_X931 5        /* ANSI X9.31 signatures */
#define KVRL_RSA_PAD_PSS 6         /* RSASSA-PSS */
#define KVRL_RSA_PAD_PKCS1_NO_IR 8 /* PKCS #1 v1.5 decryption without implicit rejection */

/* PSS salt lengths below zero: rules rather than lengths. */
#define KVRL_RSA_PSS_SALTLEN_DIGEST (-1)          /* the digest's length */
#define KVRL_RSA_PSS_SALTLEN_AUTO (-2)            /* signing: the maximum; verifying: any */
#define KVRL_RSA_PSS_SALTLEN_MAX (-3)             /* the maximum, both ways */
#define KVRL_RSA_PSS_SALTLEN_AUTO_DIGEST_MAX (-4) /* signing: at most the digest's length; verifying: any */

/* RSASSA-PSS-params: every field optional (absent means the RFC 8017
 * default); maskHash is the hash inside an MGF1 maskGenAlgorithm, filled by
 * the code that reads the parameters and never encoded. */
typedef struct rsa_pss_params_st {
    X509_ALGOR *hashAlgorithm;    /* [0] */
    X509_ALGOR *maskGenAlgorithm; /* [1] */
    ASN1_INTEGER *saltLength;     /* [2] */
    ASN1_INTEGER *trailerField;   /* [3] */
    X509_ALGOR *maskHash;
} RSA_PSS_PARAMS;

/* RSAES-OAEP-params, the same way. */
typedef struct rsa_oaep_params_st {
    X509_ALGOR *hashFunc;    /* [0] */
    X509_ALGOR *maskGenFunc; /* [1] */
    X509_ALGOR *pSourceFunc; /* [2] */
    X509_ALGOR *maskHash;
} RSA_OAEP_PARAMS;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/rsa.h>

#endif
