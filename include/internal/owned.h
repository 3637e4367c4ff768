// The library's objects owned by a scope (kvrl::Owned, internal/mem.h),
// one name for each, saying what leaving the scope does: a plain name frees
// the object, a Secret name wipes its contents first.
//     kvrl::own::SecretBn k(BN_secure_new());   // BN_clear_free on every exit
//     kvrl::own::BnCtx ctx(BN_CTX_new_ex(libctx));
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/buffer.h>
#include <kovrel/ec.h>
#include <kovrel/encoder.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/rsa.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/mem.h"
#include "internal/rsa.h"

namespace kvrl::own {

// Big numbers.
using Bn = Owned<BIGNUM, BN_free>;
using SecretBn = Owned<BIGNUM, BN_clear_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using MontCtx = Owned<BN_MONT_CTX, BN_MONT_CTX_free>;
using Gencb = Owned<BN_GENCB, BN_GENCB_free>;

// Envelope methods and their contexts.
using Md = Owned<EVP_MD, EVP_MD_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Owned<EVP_MAC, EVP_MAC_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Kdf = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// Keys and key contexts.
using Pkey = Owned<EVP_PKEY, EVP_PKEY_release>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_release>;
using EcPoint = Owned<EC_POINT, EC_POINT_release>;
using SecretEcPoint = Owned<EC_POINT, EC_POINT_wipe_release>;
using EcdsaSig = Owned<ECDSA_SIG_VALUE, ECDSA_SIG_VALUE_release>;
using EcKey = Owned<EC_KEY, EC_KEY_release>;
using Rsa = Owned<RSA, RSA_release>;
using RsaPssParams = Owned<RSA_PSS_PARAMS, RSA_PSS_PARAMS_release>;
using Dsa = Owned<DSA, DSA_release>;
using Dh = Owned<DH, DH_release>;
using Pkcs8Info = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using EncoderCtx = Owned<KVRL_ENCODER_CTX, KVRL_ENCODER_CTX_free>;

// Certificates and their parts.
using Cert = Owned<X509, X509_free>;
using Algor = Owned<X509_ALGOR, X509_ALGOR_free>;
using Attribute = Owned<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using GeneralNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// Parameters: a builder, and a built array whose values are wiped.
using ParamBld = Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release>;
using SecretParams = Owned<KVRL_PARAM, KVRL_PARAM_wipe_release>;

// Streams and encodings.
using Bio = Owned<BIO, BIO_free>;
using BioAddr = Owned<BIO_ADDR, BIO_ADDR_free>;
using BioAddrInfo = Owned<BIO_ADDRINFO, BIO_ADDRINFO_release>;
using Asn1String = Owned<ASN1_STRING, ASN1_STRING_free>;
using SecretAsn1String = Owned<ASN1_STRING, ASN1_STRING_clear_free>;
using BufMem = Owned<BUF_MEM, BUF_MEM_release>;

}  // namespace kvrl::own
