/*
 * Kovrel PEM envelope (RFC 7468, with the RFC 1421 encryption header).
 *
 * A block is "-----BEGIN <label>-----", optional header lines ended by an
 * empty line, the base64 text of the data in lines of 64 characters, and
 * "-----END <label>-----".  The one header the library reads is the
 * legacy encryption header:
 *
 *     Proc-Type: 4,ENCRYPTED
 *     DEK-Info: AES-128-CBC,<IV in hexadecimal>
 *
 * whose key is EVP_BytesToKey with MD5, the first 8 IV bytes as salt and
 * one iteration.  PEM_read_bio_ex takes one block from a BIO;
 * PEM_bytes_read_bio reads blocks until one whose label fits the wanted
 * one and decrypts it; PEM_ASN1_read_bio and PEM_ASN1_write_bio join them
 * to a DER decoder or encoder.  Passphrases come from a pem_password_cb
 * (<kovrel/ui.h>), PEM_def_callback when none is given; they and the keys
 * derived from them are wiped on every exit.
 *
 * Records by type (PEM_read_bio_X509, PEM_write_bio_X509_CRL, ...) join
 * one label to one DER codec; PEM_X509_INFO_read_bio reads a bundle of
 * certificates, CRLs and keys into X509_INFO records.
 */
#ifndef KOVREL_PEM_H
#define KOVREL_PEM_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/dh.h>
#include <kovrel/dsa.h>
#include <kovrel/ec.h>
#include <kovrel/evp.h>
#include <kovrel/rsa.h>
#include <kovrel/stack.h>
#include <kovrel/ui.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The passphrase buffer, and the header buffer written blocks build. */
#define PEM_BUFSIZE 1024

/* Proc-Type numbers (only ENCRYPTED is written). */
#define PEM_TYPE_ENCRYPTED 10
#define PEM_TYPE_MIC_ONLY 20
#define PEM_TYPE_MIC_CLEAR 30

/* PEM_read_bio_ex flags: buffers from secure memory (wiped when freed);
 * lines only stripped of trailing bytes 0x00-0x20; body lines cut at the
 * first byte outside the base64 alphabet.  The last two exclude each other. */
#define PEM_FLAG_SECURE 0x1
#define PEM_FLAG_LENIENT_LINES 0x2
#define PEM_FLAG_ONLY_BASE64 0x4

/* The DER encoder of PEM_ASN1_write_bio_ctx, with its context. */
typedef int KVRL_I2D_CTX_FN(const void *value, unsigned char **out, void *vctx);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/pem.h>

#endif
