/* Writes the EncryptedPrivateKeyInfo fixtures of the PKCS#5 v1 (PBES1,
 * RFC 8018 section 6.1) and PKCS#12 (RFC 7292 appendix C) algorithms that
 * no tool at hand writes with a small iteration count: the derivations and
 * ciphers are Nettle's (an independent implementation), the DER is written
 * here by hand.  GnuTLS's certtool reads back the ones it knows (README.md).
 *
 *   cc gen_nettle.c -lnettle -o gen && ./gen plain.der
 *
 * The password is "pw", the salt 8 bytes from the table below. */
#include <nettle/arcfour.h>
#include <nettle/arctwo.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The PBKDF1 kinds take key and IV from one digest; PKCS12 runs its derivation separately for
   each. */
enum kdf { PBKDF1_MD5, PBKDF1_SHA1, PKCS12 };
/* DES2 is triple DES with a two-part key. RC4 is the one stream cipher here, so its rows get no
   derived IV and no padding. */
enum cipher { DES, RC2, DES3, DES2, RC4 };

struct row {
    const char *file;
    const unsigned char oid[11]; /* content of the OBJECT IDENTIFIER */
    size_t oid_len;
    enum kdf kdf;
    enum cipher cipher;
    /* key_len is in bytes and may not exceed the 24-byte key buffer in main. ekb is RC2's
       effective key size in bits, which is set apart from the key's length, and is 0 for the other
       ciphers. */
    unsigned key_len, ekb;
    unsigned iter;
    unsigned char salt[8];
};

/* Expands to two initialisers, the braced bytes for oid and their count for oid_len. n must stay
   below 128 to fit in one byte of the identifier. */
#define PKCS5(n) {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, n}, 9
#define PKCS12(n) {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, n}, 10

/* clang-format off */
static const struct row rows[] = {
    {"pbes1-md5-des.der", PKCS5(3), PBKDF1_MD5, DES, 8, 0, 2048, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"pbes1-sha1-des.der", PKCS5(10), PBKDF1_SHA1, DES, 8, 0, 2048, {9, 8, 7, 6, 5, 4, 3, 2}},
    {"pbes1-sha1-rc2-64.der", PKCS5(11), PBKDF1_SHA1, RC2, 8, 64, 1000, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}},
    {"pkcs12-sha1-3des.der", PKCS12(3), PKCS12, DES3, 24, 0, 2048, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
    {"pkcs12-sha1-2des.der", PKCS12(4), PKCS12, DES2, 16, 0, 2048, {0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89}},
    {"pkcs12-sha1-rc2-40.der", PKCS12(6), PKCS12, RC2, 5, 40, 2048, {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87}},
    {"pkcs12-sha1-rc2-128.der", PKCS12(5), PKCS12, RC2, 16, 128, 2048, {0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0D, 0x15}},
    {"pkcs12-sha1-rc4-128.der", PKCS12(1), PKCS12, RC4, 16, 0, 2048, {0x21, 0x34, 0x55, 0x89, 0x90, 0x01, 0x23, 0x45}},
    {"pkcs12-sha1-rc4-40.der", PKCS12(2), PKCS12, RC4, 5, 0, 2048, {0x31, 0x41, 0x59, 0x26, 0x53, 0x58, 0x97, 0x93}},
};
/* clang-format on */

static const char password[] = "pw";

/* PBKDF1: the digest of password || salt, then of the digest, iter times. */
static void pbkdf1(enum kdf kdf, const unsigned char *salt, unsigned iter, unsigned char out[20]) {
    /* With MD5 only the first 16 bytes of out are filled, which is just what main takes for key
       and IV. */
    size_t n = kdf == PBKDF1_MD5 ? 16 : 20;
    unsigned char buf[64];
    size_t len = strlen(password);
    memcpy(buf, password, len);
    memcpy(buf + len, salt, 8);
    len += 8;
    /* The first pass hashes the 2 + 8 = 10 bytes of password and salt; later passes hash the n
       bytes of the previous digest. iter must be at least 1, or out is never written. */
    for (unsigned i = 0; i < iter; ++i) {
        if (kdf == PBKDF1_MD5) {
            struct md5_ctx c;
            md5_init(&c);
            md5_update(&c, len, buf);
            md5_digest(&c, 16, out);
        } else {
            struct sha1_ctx c;
            sha1_init(&c);
            sha1_update(&c, len, buf);
            sha1_digest(&c, 20, out);
        }
        memcpy(buf, out, n);
        len = n;
    }
}

/* RFC 7292 appendix B.2 with SHA-1 (u = 20, v = 64) over the BMPString of
 * the password with its two terminating zero bytes. */
static void pkcs12_kdf(unsigned id, const unsigned char *salt, unsigned iter, unsigned char *out, size_t n) {
    /* sizeof counts the terminating zero, so "pw" gets 6 bytes: 00 70 00 77 00 00. */
    unsigned char pass[2 * sizeof password];
    size_t plen = 0;
    for (const char *p = password;; ++p) {
        pass[plen++] = 0;
        pass[plen++] = (unsigned char)*p;
        /* Tested after the store, so that the terminator goes in as two zero bytes too. */
        if (*p == '\0') {
            break;
        }
    }
    unsigned char d[64], i[128], a[20], b[64];
    /* The id fills the whole first block and separates the outputs: main passes 1 for a key and 2
       for an IV. */
    memset(d, (int)id, 64);
    /* Salt and password are each repeated to fill one 64-byte block: the salt 8 times, the 6
       password bytes 10 times and then 4 bytes more. One block is enough only while the password
       form is at most 64 bytes. */
    for (size_t k = 0; k < 64; ++k) {
        i[k] = salt[k % 8];
        i[64 + k] = pass[k % plen];
    }
    for (;;) {
        struct sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, 64, d);
        sha1_update(&c, 128, i);
        sha1_digest(&c, 20, a);
        /* Starts at 1 because the hash above was the first iteration. */
        for (unsigned r = 1; r < iter; ++r) {
            sha1_init(&c);
            sha1_update(&c, 20, a);
            sha1_digest(&c, 20, a);
        }
        /* A 24-byte key takes 20 bytes from the first round and 4 from a second. */
        size_t take = n < 20 ? n : 20;
        memcpy(out, a, take);
        out += take;
        n -= take;
        if (n == 0) {
            return;
        }
        for (size_t k = 0; k < 64; ++k) {
            b[k] = a[k % 20];
        }
        /* Adds b + 1 to each 64-byte half of i as a big-endian number, so the next round hashes a
           different input. The carry starts at 1 to supply the + 1, and a carry out of the top
           byte is dropped (mod 2^512). For example FF + 01 with carry 1 is 0x101: the byte becomes
           01 and 1 is carried. */
        for (size_t j = 0; j < 128; j += 64) {
            unsigned carry = 1;
            for (size_t k = 64; k-- > 0;) {
                carry += i[j + k] + b[k];
                i[j + k] = (unsigned char)carry;
                carry >>= 8;
            }
        }
    }
}

/* A DER header for a value of len bytes. */
static size_t header(unsigned char *out, unsigned char tag, size_t len) {
    out[0] = tag;
    if (len < 128) {
        out[1] = (unsigned char)len;
        return 2;
    }
    /* DER demands the shortest length form, so 200 is written 81 C8 and 1000 is written 82 03 E8.
       Two length bytes reach 65535, well above the 4096-byte data buffer plus its headers. */
    if (len < 256) {
        out[1] = 0x81;
        out[2] = (unsigned char)len;
        return 3;
    }
    out[1] = 0x82;
    out[2] = (unsigned char)(len >> 8);
    out[3] = (unsigned char)len;
    return 4;
}

/* Encrypts data in place. For the block ciphers len must already be a multiple of 8, which main's
   padding ensures. */
static void encrypt(const struct row *r, const unsigned char *key, const unsigned char *iv, unsigned char *data,
                    size_t len) {
    unsigned char chain[8];
    /* cbc_encrypt overwrites the chaining block as it goes, so it works on a copy and iv stays
       unchanged. */
    memcpy(chain, iv, 8);
    if (r->cipher == DES) {
        struct des_ctx c;
        des_set_key(&c, key);
        cbc_encrypt(&c, (nettle_cipher_func *)des_encrypt, 8, chain, len, data, data);
    } else if (r->cipher == DES3 || r->cipher == DES2) {
        unsigned char k3[24];
        memcpy(k3, key, 16);
        /* Two-key triple DES uses its first key again as the third. A DES2 row derives only 16 key
           bytes, so key + 16 holds nothing to read there. */
        memcpy(k3 + 16, r->cipher == DES2 ? key : key + 16, 8);
        struct des3_ctx c;
        des3_set_key(&c, k3);
        cbc_encrypt(&c, (nettle_cipher_func *)des3_encrypt, 8, chain, len, data, data);
    } else if (r->cipher == RC2) {
        struct arctwo_ctx c;
        /* The key length and the effective bits are given separately: 5 bytes with 40 bits, or 16
           bytes with 128. */
        arctwo_set_key_ekb(&c, r->key_len, key, r->ekb);
        cbc_encrypt(&c, (nettle_cipher_func *)arctwo_encrypt, 8, chain, len, data, data);
    } else {
        struct arcfour_ctx c;
        arcfour_set_key(&c, r->key_len, key);
        arcfour_crypt(&c, len, data, data);
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s plain.der\n", argv[0]);
        return 2;
    }
    FILE *f = fopen(argv[1], "rb");
    unsigned char plain[4096];
    /* Reads at most 4088 bytes, which leaves room in the 4096-byte data buffer for the longest
       padding, 8 bytes. */
    size_t plain_len = f != NULL ? fread(plain, 1, sizeof plain - 8, f) : 0;
    if (f == NULL || plain_len == 0) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    fclose(f);
    for (size_t n = 0; n < sizeof rows / sizeof rows[0]; ++n) {
        const struct row *r = &rows[n];
        unsigned char key[24], iv[8] = {0};
        if (r->kdf == PKCS12) {
            pkcs12_kdf(1, r->salt, r->iter, key, r->key_len);
            if (r->cipher != RC4) {
                pkcs12_kdf(2, r->salt, r->iter, iv, 8);
            }
        } else {
            /* Key from bytes 0-7, IV from bytes 8-15 of the digest. */
            unsigned char block[20];
            pbkdf1(r->kdf, r->salt, r->iter, block);
            memcpy(key, block, 8);
            memcpy(iv, block + 8, 8);
        }
        unsigned char data[4096];
        size_t len = plain_len;
        memcpy(data, plain, len);
        if (r->cipher != RC4) {
            /* pad runs from 1 to 8 and is also the value of the bytes added: 121 bytes get seven
               bytes of 07, and a length already divisible by 8 gets a whole block of 08. */
            size_t pad = 8 - len % 8;
            memset(data + len, (int)pad, pad);
            len += pad;
        }
        encrypt(r, key, iv, data, len);

        /* PBEParameter ::= SEQUENCE { salt OCTET STRING (8), iterationCount INTEGER } */
        unsigned char param[32];
        size_t p = 0;
        unsigned char count[3] = {(unsigned char)(r->iter >> 8), (unsigned char)r->iter};
        size_t count_len = 2;
        /* The count is written as a two-byte INTEGER, 2048 as 08 00 and 1000 as 03 E8. From 0x8000
           the top bit would be set and DER would read it as negative. */
        if (r->iter >= 0x8000) {
            fprintf(stderr, "count too large for this writer\n");
            return 1;
        }
        /* The content is 10 bytes of salt with its header and 4 of count with its header, 14 in
           all, so param ends up 16 bytes long. */
        p += header(param + p, 0x30, 10 + 2 + count_len);
        p += header(param + p, 0x04, 8);
        memcpy(param + p, r->salt, 8);
        p += 8;
        p += header(param + p, 0x02, count_len);
        memcpy(param + p, count, count_len);
        p += count_len;

        unsigned char alg[64];
        size_t a = 0;
        /* Built after param because the outer length must be known first: a PKCS5 row has 2 + 9 +
           16 = 27 bytes of content. */
        a += header(alg + a, 0x30, 2 + r->oid_len + p);
        a += header(alg + a, 0x06, r->oid_len);
        memcpy(alg + a, r->oid, r->oid_len);
        a += r->oid_len;
        memcpy(alg + a, param, p);
        a += p;

        /* octets and top hold headers alone; the values they cover are written from alg and data. */
        unsigned char octets[8];
        size_t o = header(octets, 0x04, len);
        unsigned char top[8];
        size_t t = header(top, 0x30, a + o + len);

        FILE *out = fopen(r->file, "wb");
        /* The writes run in DER order and stop at the first failure. fclose is part of the test
           because buffered output may fail only when it is flushed. */
        if (out == NULL || fwrite(top, 1, t, out) != t || fwrite(alg, 1, a, out) != a ||
            fwrite(octets, 1, o, out) != o || fwrite(data, 1, len, out) != len || fclose(out) != 0) {
            fprintf(stderr, "cannot write %s\n", r->file);
            return 1;
        }
    }
    return 0;
}
