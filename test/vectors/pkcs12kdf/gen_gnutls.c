/* Writes pkcs12kdf.json: answers of the PKCS #12 key derivation (RFC 7292,
 * appendix B.2) computed by GnuTLS 3.7 (an independent implementation),
 * through its exported private entry _gnutls_pkcs12_string_to_key.
 *
 *   cc gen_gnutls.c -lgnutls -o gen && ./gen > pkcs12kdf.json
 *
 * GnuTLS takes the password as text and hashes it as a BMPString with its
 * two terminating zero bytes (RFC 7292, appendix B.1); the "pass" written
 * here is that form, as the KDF takes it.  A null password is the empty
 * password (no bytes at all). */
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <string.h>

typedef struct mac_entry_st mac_entry_st;
const mac_entry_st *_gnutls_mac_to_entry(gnutls_mac_algorithm_t c);
int _gnutls_pkcs12_string_to_key(const mac_entry_st *me, unsigned int id, const unsigned char *salt,
                                 unsigned int salt_size, unsigned int iter, const char *pw, unsigned int req_keylen,
                                 unsigned char *keybuf);

struct row {
    const char *digest;
    gnutls_mac_algorithm_t mac;
    unsigned id;
    unsigned iter;
    const char *pw;
    const char *salt_hex;
    unsigned keylen;
};

/* clang-format off */
static const struct row rows[] = {
    {"SHA1", GNUTLS_MAC_SHA1, 1, 1, "smeg", "0a58cf64530d823f", 24},
    {"SHA1", GNUTLS_MAC_SHA1, 2, 1, "smeg", "0a58cf64530d823f", 8},
    {"SHA1", GNUTLS_MAC_SHA1, 1, 1000, "queeg", "1682c0fc5b3f7ec5", 24},
    {"SHA1", GNUTLS_MAC_SHA1, 2, 1000, "queeg", "1682c0fc5b3f7ec5", 8},
    {"SHA1", GNUTLS_MAC_SHA1, 3, 1000, "queeg", "3d83c0e4546ac140", 20},
    {"SHA1", GNUTLS_MAC_SHA1, 3, 2, "password", "0102030405060708", 20},
    {"SHA1", GNUTLS_MAC_SHA1, 1, 3, "a password longer than one sixty-four byte block of the digest, by some", "00112233445566778899aabbccddeeff0011223344556677889900aabbccddeeff01", 72},
    {"SHA1", GNUTLS_MAC_SHA1, 1, 5, NULL, "0a58cf64530d823f", 40},
    {"SHA256", GNUTLS_MAC_SHA256, 1, 2048, "pkcs12 password", "d3b0c4a5f6e7182930415263748596a7", 32},
    {"SHA256", GNUTLS_MAC_SHA256, 2, 2048, "pkcs12 password", "d3b0c4a5f6e7182930415263748596a7", 16},
    {"SHA256", GNUTLS_MAC_SHA256, 3, 1, "x", "ff", 100},
    {"SHA384", GNUTLS_MAC_SHA384, 1, 10, "sha-384 key", "000102030405060708090a0b0c0d0e0f", 48},
    {"SHA512", GNUTLS_MAC_SHA512, 1, 10, "sha-512 key", "000102030405060708090a0b0c0d0e0f", 130},
};
/* clang-format on */

static unsigned unhex(const char *h, unsigned char *out) {
    unsigned n = 0;
    for (; h[0] && h[1]; h += 2) {
        unsigned v;
        sscanf(h, "%2x", &v);
        out[n++] = (unsigned char)v;
    }
    return n;
}

int main(void) {
    printf("{\n  \"source\": \"GnuTLS 3.7.9 _gnutls_pkcs12_string_to_key, by gen_gnutls.c\",\n  \"tests\": [\n");
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const struct row *r = &rows[i];
        unsigned char salt[256], key[256];
        unsigned slen = unhex(r->salt_hex, salt);
        if (_gnutls_pkcs12_string_to_key(_gnutls_mac_to_entry(r->mac), r->id, salt, slen, r->iter, r->pw, r->keylen,
                                         key) != 0) {
            fprintf(stderr, "row %zu failed\n", i);
            return 1;
        }
        printf("    {\"digest\": \"%s\", \"id\": %u, \"iter\": %u, \"pass\": \"", r->digest, r->id, r->iter);
        if (r->pw != NULL) {
            for (const char *c = r->pw; *c; ++c) {
                printf("00%02x", (unsigned char)*c);
            }
            printf("0000");
        }
        printf("\", \"salt\": \"%s\", \"key\": \"", r->salt_hex);
        for (unsigned k = 0; k < r->keylen; ++k) {
            printf("%02x", key[k]);
        }
        printf("\"}%s\n", i + 1 < sizeof rows / sizeof rows[0] ? "," : "");
    }
    printf("  ]\n}\n");
    return 0;
}
