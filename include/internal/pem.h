// What the PEM envelope (crypto/pem/) shares with the library's other PEM
// users: the key readers and the PEM-to-DER decoder.
#pragma once

#include <kovrel/pem.h>

// The length of the leading part when label is a non-empty part, a blank
// and exactly suffix ("RSA PRIVATE KEY" with "PRIVATE KEY" gives 3); else 0.
int kvrl_pem_check_suffix(const char *label, const char *suffix);

// PEM_bytes_read_bio with the reader flags of PEM_read_bio_ex: reads blocks
// until one whose label satisfies name, decrypts it as its header says and
// gives its bytes (and its label, when pnm is not null).  1 or 0.
int pem_bytes_read_bio_flags(unsigned char **pdata, long *plen, char **pnm, const char *name, BIO *bp,
                             pem_password_cb *cb, void *u, unsigned flags);

// ---- Microsoft key blobs and PVK files (crypto/pem/pvkfmt.cpp) -------------
//
// The tri-state flags isdss and ispub are -1 (either), 0 or 1 on the way
// in; the parsers check them against the data and set them.

struct dsa_st;
struct rsa_st;

// A 16-byte blob header at *in (length bytes there): 1 with the magic and
// bit length out and the cursor past the header; 0 for a short header or
// an unknown blob type (no error), or with PEM "expecting private key
// blob", "expecting public key blob", "bad version number", "expecting dss
// key blob" or "expecting rsa key blob"; -1 with "bad magic number".
int kvrl_do_blob_header(const unsigned char **in, unsigned length, unsigned *pmagic, unsigned *pbitlen, int *pisdss,
                        int *pispub);
// A 24-byte PVK header (20 with skip_magic, the magic not in the data): 1
// with the salt and key lengths out and the cursor past it; 0 with PEM
// "pvk too short", "bad magic number", "expecting rsa key blob" (key type
// 1, isdss 1), "expecting dss key blob" (key type 2, isdss 0), "unsupported
// pvk key type", "inconsistent header" (encrypted without salt), or
// without an error for a key above 102,400 or a salt above 10,240 bytes.
int kvrl_do_PVK_header(const unsigned char **in, unsigned length, int skip_magic, int *isdss, unsigned *psaltlen,
                       unsigned *pkeylen);
// The body length of a blob: RSA public 4 + n, private 4 + 2n + 5h; DSA
// public 44 + 3n, private 64 + 2n (n = (bitlen + 7) / 8, h = (bitlen + 15)
// / 16).
unsigned kvrl_blob_length(unsigned bitlen, int isdss, int ispub);
// A body after its header into a new key (the cursor advances), or null
// ("RSA lib", "DSA lib", "BN lib").  The caller has checked the length.  A
// DSA private blob's public value is computed (g^x mod p), p at most
// 10,000 bits there.
struct rsa_st *kvrl_b2i_RSA_after_header(const unsigned char **in, unsigned bitlen, int ispub);
struct dsa_st *kvrl_b2i_DSA_after_header(const unsigned char **in, unsigned bitlen, int ispub);
// A whole blob from memory or from a BIO into a key object (RSA or DSA);
// null with the errors above, "keyblob header parse error", "keyblob too
// short", "header too long" (a BIO body above 102,400 bytes) or
// "unsupported public key type".
EVP_PKEY *kvrl_b2i(const unsigned char **in, unsigned length, int *ispub);
EVP_PKEY *kvrl_b2i_bio(BIO *in, int *ispub);
// The blob of an RSA or DSA key: its length or -1 (no error for another key
// type; "unsupported key components" for numbers the layout cannot hold).
// out null: the length only; *out null: a new block (the caller frees it,
// wiped for a private blob) in *out; else written at *out, which advances.
int do_i2b_key(unsigned char **out, const EVP_PKEY *pk, int ispub);

extern "C" {
// The key structure of a PVK file of that type (an RSA file for the RSA
// reader, a DSA file for the DSA one: "expecting dss key blob" / "expecting
// rsa key blob" otherwise), RC4 and the key derivation fetched from libctx
// with propq; the caller releases it.  The PVK decoders read with these;
// applications use b2i_PVK_bio, which hands out a key object.
struct rsa_st *b2i_RSA_PVK_bio_ex(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq);
struct rsa_st *b2i_RSA_PVK_bio(BIO *in, pem_password_cb *cb, void *u);
struct dsa_st *b2i_DSA_PVK_bio_ex(BIO *in, pem_password_cb *cb, void *u, KVRL_LIB_CTX *libctx, const char *propq);
struct dsa_st *b2i_DSA_PVK_bio(BIO *in, pem_password_cb *cb, void *u);
}
