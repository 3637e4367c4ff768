/*
 * Kovrel demonstration: two programs' worth of openers in one process.
 *
 * Each opener of vossik.library runs on its own copy of the library's data.
 * The demonstration opens the library twice, sets up this task in each,
 * shows that what one opener changes the other does not see, raises an
 * error and prints the queue, calls primitives directly and through the
 * providers (a digest, an AEAD and a KDF fetched by name), makes an Ed25519
 * signature, an X25519 agreement, an ECDSA P-256 signature and an ML-KEM-768
 * encapsulation through the providers, writes a key as PEM and reads it
 * back, makes a self-signed certificate and checks it, and prints the
 * version texts.
 */
#define KOVREL_VIA_INTERFACE
#include <kovrel/kovrel.h>

#include <hostos/system.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Library calls go through this pointer, so assigning it chooses which opener's copy of the
   library the following lines work on. A block must be released through the same opener that
   allocated it. */
struct KovrelIFace *IKovrel;

/* An application's own allocator: the library's blocks then come from it. */
static void *app_alloc(size_t n, const char *file, int line) {
    (void)file;
    (void)line;
    /* The three hooks must stay a matched set, since a block from malloc here is later passed to
       realloc or free below. */
    return malloc(n);
}

static void *app_resize(void *p, size_t n, const char *file, int line) {
    (void)file;
    (void)line;
    return realloc(p, n);
}

static void app_release(void *p, const char *file, int line) {
    (void)file;
    (void)line;
    free(p);
}

/* The queue printed on this program's output through a file BIO, behind a
 * filter that indents every line. */
static void print_queue(void) {
    /* BIO_push returns the head of the chain, here the filter, so text written to it is indented
       before it reaches the output. BIO_NOCLOSE leaves the program's output open when the chain is
       freed. */
    BIO *indented = BIO_push(BIO_new(BIO_f_prefix()), BIO_new_over_file_handle(kvrl_host_output(), BIO_NOCLOSE));

    BIO_ctrl(indented, BIO_C_SET_PREFIX, 0, "  ");
    ERR_report_to_bio(indented);
    /* Frees the filter and the file BIO together. */
    BIO_free_all(indented);
}

int main(void) {
    struct kvrl_library *base[2];
    struct KovrelIFace *iface[2];
    /* One error number for each opener. The library is given their addresses during set-up, so
       they must live until the clean-up at the end of main. */
    int32_t errnum[2] = {0, 0};
    int i;

    for (i = 0; i < 2; ++i) {
        base[i] = kvrl_host_open_library(VOSSIK_LIBRARY_NAME, VOSSIK_LIBRARY_VERSION);
        if (base[i] == NULL) {
            fprintf(stderr, "cannot open %s\n", VOSSIK_LIBRARY_NAME);
            return 1;
        }
        iface[i] = kvrl_host_get_interface(base[i], "main", 1);
        /* The pointer has to be set before the set-up call below, which already goes through it. */
        IKovrel = iface[i];
        if (vossik_init_task_varargs(VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum[i]), KVRL_TAG_END) != 0) {
            fprintf(stderr, "task set-up failed\n");
            return 1;
        }
        printf("opener %d: base %p, interface %p\n", i + 1, (void *)base[i], (void *)iface[i]);
    }

    printf("\nIsolation:\n");
    /* The loop left opener 2 selected, so opener 1 is chosen again before it allocates. */
    IKovrel = iface[0];
    /* With this block outstanding, opener 1 is expected to refuse new hooks: its release would
       otherwise go to an allocator that did not make it. */
    void *block = CRYPTO_mem_alloc(64, __FILE__, __LINE__);
    printf("  opener 1 allocated a block; may it change its memory hooks now? %s\n",
           CRYPTO_mem_set_hooks(app_alloc, app_resize, app_release) ? "yes" : "no");
    /* The same request is expected to succeed here, because the block above was taken from opener
       1's data and not from this one's. */
    IKovrel = iface[1];
    printf("  opener 2 has allocated nothing; may it change its hooks? %s\n",
           CRYPTO_mem_set_hooks(app_alloc, app_resize, app_release) ? "yes" : "no");
    CRYPTO_mem_alloc_fn hook;
    CRYPTO_mem_get_hooks(&hook, NULL, NULL);
    printf("  opener 2 now allocates through its own hook: %s\n", hook == app_alloc ? "yes" : "no");
    /* The hooks just installed belong to opener 2, so this copy should still report a different
       allocation function. */
    IKovrel = iface[0];
    CRYPTO_mem_get_hooks(&hook, NULL, NULL);
    printf("  opener 1 still uses the default allocator: %s\n", hook != app_alloc ? "yes" : "no");
    /* Opener 1 is still selected, so the block returns to the copy that allocated it. */
    CRYPTO_mem_release(block, __FILE__, __LINE__);

    printf("\nAn error raised through opener 1, and the queue printed:\n");
    /* An error is recorded in three steps: a new entry, then its place, then its library, reason
       and text. The text here becomes "demonstration value 42". */
    ERR_begin_record();
    ERR_record_location(__FILE__, __LINE__, "main");
    ERR_record_reason(ERR_LIB_CRYPTO, ERR_R_PASSED_INVALID_ARGUMENT, "demonstration value %d", 42);
    /* The product is 2^32, or 4294967296, one more than a 32-bit size_t can hold. Where size_t has
       that width the array allocation must fail instead of wrapping to a size of 0. */
    CRYPTO_mem_alloc_array(0x10000, 0x10000, __FILE__, __LINE__);
    print_queue();
    /* Opener 2 stays selected from here until the clean-up loop, so its own allocation hooks serve
       the sections that follow. */
    IKovrel = iface[1];
    printf("  opener 2's queue for this task is empty: %s\n", ERR_peek_oldest_code() == 0 ? "yes" : "no");

    printf("\nPrimitives, called through opener 2's interface:\n");
    {
        unsigned char md[32];
        SHA256((const unsigned char *)"abc", 3, md);
        printf("  SHA-256(\"abc\") = ");
        for (i = 0; i < 32; ++i) printf("%02x", md[i]);
        printf("\n");

        /* 2^127 - 1 is a Mersenne prime: 3^(p-1) mod p is 1. */
        BIGNUM *p = NULL, *g = BN_new(), *e = BN_new(), *r = BN_new();
        BN_CTX *ctx = BN_CTX_new();
        /* The number is allocated by this call because p starts as NULL, so p is freed below with
           the others. */
        BN_dec2bn(&p, "170141183460469231731687303715884105727");
        BN_set_word(g, 3);
        /* The exponent is made from a copy of p, since p itself is still needed unchanged as the
           modulus. */
        BN_copy(e, p);
        BN_sub_word(e, 1);
        BN_mod_exp(r, g, e, p, ctx);
        char *hex = BN_bn2hex(r);
        printf("  3^(2^127 - 2) mod (2^127 - 1) = %s\n", hex);
        /* The text was allocated by the library and goes back through the library's own free, not
           through the C library's. */
        KOVREL_free(hex);
        BN_free(p);
        BN_free(g);
        BN_free(e);
        BN_free(r);
        BN_CTX_free(ctx);
    }

    printf("\nThrough the providers, each algorithm fetched by name:\n");
    {
        static const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
        /* Twelve bytes is the usual nonce length for GCM. Encryption and both decryptions must use
           the same key and nonce. */
        static const unsigned char iv[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
        static const char message[] = "two openers, one library";
        /* The message has 24 characters and sizeof counts its NUL, so each buffer has 25 bytes.
           GCM output is as long as its input, which leaves one byte in opened for a terminator. */
        unsigned char md[64], sealed[sizeof message], opened[sizeof message], tag[16], okm[42];
        unsigned int mdlen = 0;
        int n = 0, total = 0, ok;

        EVP_MD *sha3 = EVP_MD_fetch(NULL, "SHA3-256", NULL);
        /* The digest call sets mdlen to the length it produced, 32 for SHA3-256, and the loop
           below prints that many of the 64 bytes available. */
        EVP_Digest("abc", 3, md, &mdlen, sha3, NULL);
        printf("  SHA3-256(\"abc\") = ");
        for (i = 0; i < (int)mdlen; ++i) printf("%02x", md[i]);
        printf("\n");
        EVP_MD_free(sha3);

        /* AES-256-GCM: sealed, then opened with its tag, then a changed tag refused. */
        EVP_CIPHER *gcm = EVP_CIPHER_fetch(NULL, "AES-256-GCM", NULL);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(c, gcm, key, iv, NULL);
        EVP_EncryptUpdate(c, sealed, &n, (const unsigned char *)message, (int)sizeof message - 1);
        total = n;
        /* GCM adds no padding, so this step writes no further ciphertext, but it completes the
           tag. The tag can be read only after it. */
        EVP_EncryptFinal_ex(c, sealed + total, &n);
        total += n;
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag);
        printf("  AES-256-GCM sealed %d bytes, tag ", total);
        for (i = 0; i < (int)sizeof tag; ++i) printf("%02x", tag[i]);
        printf("\n");
        /* The same ciphertext is opened twice. Round 0 uses the true tag, and round 1 flips the
           lowest bit of its first byte. */
        for (int round = 0; round < 2; ++round) {
            if (round == 1) tag[0] ^= 1;
            EVP_DecryptInit_ex2(c, gcm, key, iv, NULL);
            /* This already writes plaintext, which must not be relied on before the final step has
               accepted the tag. For that reason the text is printed only when ok is 1. */
            EVP_DecryptUpdate(c, opened, &n, sealed, total);
            /* The expected tag has to be in place before the final step, which does the
               comparison. */
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, sizeof tag, tag);
            ok = EVP_DecryptFinal_ex(c, opened + n, &n);
            /* The message was sealed without its NUL, so one is added after the 24 bytes to make
               opened printable as a string. */
            opened[total] = 0;
            if (round == 0) {
                printf("  opened with its tag: %s \"%s\"\n", ok == 1 ? "yes," : "no", ok == 1 ? (char *)opened : "");
            } else {
                printf("  opened with one tag bit changed: %s\n", ok == 1 ? "yes (wrong!)" : "no, refused");
                /* The refusal is expected, so the errors it left are dropped and do not linger in
                   this task's queue. */
                ERR_clear_all();
            }
        }
        EVP_CIPHER_CTX_free(c);
        EVP_CIPHER_free(gcm);

        /* HKDF-SHA256 over RFC 5869's first test case. */
        unsigned char ikm[22], salt[13], info[10];
        /* These loops build the inputs of the test case: 22 bytes of 0x0b, a salt running from
           0x00 to 0x0c, and info running from 0xf0 to 0xf9. */
        for (i = 0; i < 22; ++i) ikm[i] = 0x0b;
        for (i = 0; i < 13; ++i) salt[i] = (unsigned char)i;
        for (i = 0; i < 10; ++i) info[i] = (unsigned char)(0xf0 + i);
        char digest_name[] = "SHA256";
        /* The parameters are found by name, and the end entry stops the list. They refer to the
           local arrays, which must live until the derivation has run. */
        KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest_name, 0),
                               KVRL_PARAM_make_octet_string("key", ikm, sizeof ikm),
                               KVRL_PARAM_make_octet_string("salt", salt, sizeof salt),
                               KVRL_PARAM_make_octet_string("info", info, sizeof info), KVRL_PARAM_make_end()};
        EVP_KDF *hkdf = EVP_KDF_fetch(NULL, "HKDF", NULL);
        EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(hkdf);
        /* The 42 bytes take two rounds of HMAC-SHA256 in the expand step: all 32 bytes of the
           first and 10 of the second. */
        ok = EVP_KDF_derive(kctx, okm, sizeof okm, params);
        printf("  HKDF-SHA256 (RFC 5869 case 1) = ");
        /* Testing ok in the loop condition keeps unset bytes from being printed after a failure. */
        for (i = 0; ok == 1 && i < (int)sizeof okm; ++i) printf("%02x", okm[i]);
        printf("%s\n", ok == 1 ? "" : "failed");
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(hkdf);
    }

    printf("\nPublic keys through the providers:\n");
    {
        static const unsigned char message[] = "signed by opener 2";
        unsigned char sig[64], secret[2][32];
        size_t siglen = sizeof sig, len;
        EVP_PKEY *ed = NULL, *x[2] = {NULL, NULL};
        EVP_PKEY_CTX *kc;

        /* Ed25519: a key generated, a message signed and verified, a changed message refused. */
        kc = EVP_PKEY_CTX_new_for_name(NULL, "ED25519", NULL);
        EVP_PKEY_init_keygen(kc);
        EVP_PKEY_keygen(kc, &ed);
        EVP_PKEY_CTX_release(kc);
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        /* No digest is named, because Ed25519 does its own hashing as part of the scheme. It also
           signs the message in one call and not in pieces. */
        EVP_DigestSignInit_by_name(md, NULL, NULL, NULL, NULL, ed, NULL);
        /* siglen goes in as the room available and comes back as the length written, 64 for
           Ed25519. */
        EVP_DigestSign(md, sig, &siglen, message, sizeof message - 1);
        printf("  Ed25519 signature (%u bytes) ", (unsigned)siglen);
        for (i = 0; i < 8; ++i) printf("%02x", sig[i]);
        printf("...\n");
        for (int round = 0; round < 2; ++round) {
            unsigned char copy[sizeof message];
            memcpy(copy, message, sizeof message);
            /* Round 0 leaves the copy as it was. Round 1 turns the first letter from 's' (0x73)
               into 'r' (0x72), so the signature should no longer match. */
            copy[0] ^= (unsigned char)round;
            /* The signing context is used again, so it must be initialised for verification before
               each round. */
            EVP_DigestVerifyInit_by_name(md, NULL, NULL, NULL, NULL, ed, NULL);
            int ok = EVP_DigestVerify(md, sig, siglen, copy, sizeof message - 1);
            printf("  %s: %s\n", round == 0 ? "verified" : "verified with one message bit changed",
                   ok == 1 ? (round == 0 ? "yes" : "yes (wrong!)") : (round == 0 ? "no (wrong!)" : "no, refused"));
        }
        EVP_MD_CTX_free(md);
        EVP_PKEY_release(ed);

        /* X25519: two keys agree on one secret from either side. */
        for (i = 0; i < 2; ++i) {
            kc = EVP_PKEY_CTX_new_for_name(NULL, "X25519", NULL);
            EVP_PKEY_init_keygen(kc);
            EVP_PKEY_keygen(kc, &x[i]);
            EVP_PKEY_CTX_release(kc);
        }
        /* Each side combines its own private key with the other's public key: x[1 - i] is key 1
           when i is 0, and key 0 when i is 1. */
        for (i = 0; i < 2; ++i) {
            kc = EVP_PKEY_CTX_new_for_key(NULL, x[i], NULL);
            EVP_PKEY_derive_init_noparams(kc);
            EVP_PKEY_derive_set_peer_validated(kc, x[1 - i]);
            /* The length is both input and output, so it is set to the full 32 bytes again before
               each derivation. */
            len = sizeof secret[i];
            EVP_PKEY_derive(kc, secret[i], &len);
            EVP_PKEY_CTX_release(kc);
        }
        EVP_PKEY_release(x[0]);
        EVP_PKEY_release(x[1]);
        printf("  X25519 secret ");
        for (i = 0; i < 8; ++i) printf("%02x", secret[0][i]);
        /* The two results are computed independently, and their equality is what shows that the
           agreement worked. */
        printf("..., the same on both sides: %s\n", memcmp(secret[0], secret[1], 32) == 0 ? "yes" : "no");

        /* ECDSA on P-256: a key on the named curve, a DER signature that verifies. */
        {
            char group[] = "P-256";
            KVRL_PARAM gen[] = {KVRL_PARAM_make_utf8_string("group", group, 0), KVRL_PARAM_make_end()};
            /* A DER signature holds two integers of at most 33 bytes, each with a 2-byte header,
               inside a sequence with another 2. That makes at most 72 bytes, so 80 is enough. The
               length varies with the leading bits of the integers. */
            unsigned char der[80];
            size_t derlen = sizeof der;
            EVP_PKEY *ec = NULL;
            kc = EVP_PKEY_CTX_new_for_name(NULL, "EC", NULL);
            EVP_PKEY_init_keygen(kc);
            /* The curve must be chosen after the key generation is initialised and before the key
               is made. */
            EVP_PKEY_CTX_apply_params(kc, gen);
            EVP_PKEY_keygen(kc, &ec);
            EVP_PKEY_CTX_release(kc);
            md = EVP_MD_CTX_new();
            EVP_DigestSignInit_by_name(md, NULL, "SHA2-256", NULL, NULL, ec, NULL);
            int signed_ok = EVP_DigestSign(md, der, &derlen, message, sizeof message - 1);
            EVP_DigestVerifyInit_by_name(md, NULL, "SHA2-256", NULL, NULL, ec, NULL);
            /* Verification is attempted only after a successful signature, as derlen would
               otherwise still hold the buffer size. */
            int ok = signed_ok == 1 && EVP_DigestVerify(md, der, derlen, message, sizeof message - 1) == 1;
            printf("  ECDSA P-256 with SHA2-256: a %u-byte DER signature, verified: %s\n", (unsigned)derlen,
                   ok ? "yes" : "no (wrong!)");
            EVP_MD_CTX_free(md);
            EVP_PKEY_release(ec);
        }

        /* ML-KEM-768: a secret encapsulated to a key and recovered with it. */
        {
            EVP_PKEY *kem = NULL;
            /* An ML-KEM-768 ciphertext is 1088 bytes long, and the shared secret is 32. */
            unsigned char enc[1088], shared[2][32];
            size_t enclen = sizeof enc, slen = sizeof shared[0], dlen = sizeof shared[1];
            kc = EVP_PKEY_CTX_new_for_name(NULL, "ML-KEM-768", NULL);
            EVP_PKEY_init_keygen(kc);
            EVP_PKEY_keygen(kc, &kem);
            EVP_PKEY_CTX_release(kc);
            kc = EVP_PKEY_CTX_new_for_key(NULL, kem, NULL);
            EVP_PKEY_init_encapsulate(kc, NULL);
            int ok = EVP_PKEY_encapsulate(kc, enc, &enclen, shared[0], &slen) == 1;
            EVP_PKEY_CTX_release(kc);
            kc = EVP_PKEY_CTX_new_for_key(NULL, kem, NULL);
            EVP_PKEY_init_decapsulate(kc, NULL);
            /* Decapsulation does not report a wrong ciphertext. It gives a different secret
               instead, so a result of 1 is not enough and the two secrets are compared below. */
            ok = ok && EVP_PKEY_decapsulate(kc, shared[1], &dlen, enc, enclen) == 1;
            EVP_PKEY_CTX_release(kc);
            EVP_PKEY_release(kem);
            printf("  ML-KEM-768: a %u-byte ciphertext, secret ", (unsigned)enclen);
            for (i = 0; i < 8; ++i) printf("%02x", shared[0][i]);
            printf("..., recovered by decapsulation: %s\n", ok && memcmp(shared[0], shared[1], 32) == 0 ? "yes" : "no");
        }
    }

    printf("\nKeys and certificates:\n");
    {
        char group[] = "P-256";
        KVRL_PARAM gen[] = {KVRL_PARAM_make_utf8_string("group", group, 0), KVRL_PARAM_make_end()};
        EVP_PKEY *key = NULL, *back = NULL;
        EVP_PKEY_CTX *kc = EVP_PKEY_CTX_new_for_name(NULL, "EC", NULL);
        EVP_PKEY_init_keygen(kc);
        EVP_PKEY_CTX_apply_params(kc, gen);
        EVP_PKEY_keygen(kc, &key);
        EVP_PKEY_CTX_release(kc);

        /* The key written as PEM PKCS#8 through the encoders, read back through the decoders. */
        BIO *mem = BIO_new(BIO_s_mem());
        int written = PEM_write_bio_PrivateKey(mem, key, NULL, NULL, 0, NULL, NULL);
        char *pem = NULL;
        /* This gives a pointer into the memory BIO and not a copy, so pem must be used before the
           BIO is read or freed. */
        long pemlen = BIO_ctrl(mem, BIO_C_INFO, 0, &pem);
        /* Only the text before the first newline is printed, which is the PEM header line and none
           of the key itself. The data has no terminating NUL, so both the search and the print are
           bounded by a length. */
        const char *eol = pem != NULL ? memchr(pem, '\n', (size_t)pemlen) : NULL;
        printf("  a P-256 key as PEM (%ld bytes, written: %s): %.*s\n", pemlen, written == 1 ? "yes" : "no",
               eol != NULL ? (int)(eol - pem) : 0, pem != NULL ? pem : "");
        /* Reading takes its input from the same BIO, so it has to come after the look at the first
           line. */
        back = PEM_read_bio_PrivateKey(mem, NULL, NULL, NULL);
        printf("  read back, the same key: %s\n", back != NULL && EVP_PKEY_compare_keys(key, back) == 1 ? "yes" : "no");
        EVP_PKEY_release(back);
        BIO_free(mem);

        /* A self-signed certificate made and signed, encoded, decoded and checked. */
        X509 *cert = X509_new();
        X509_NAME *name = X509_NAME_new();
        EVP_MD *sha256 = EVP_MD_fetch(NULL, "SHA2-256", NULL);
        /* The version field counts from zero, so 2 means an X.509 version 3 certificate. */
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *)"demo.vossik", -1, -1, 0);
        X509_set_subject_name(cert, name);
        /* The issuer is the same name as the subject, which together with signing by its own key
           makes the certificate self-signed. */
        X509_set_issuer_name(cert, name);
        X509_time_adj_now(X509_getm_notBefore(cert), 0);
        /* The validity starts now and lasts 30 days, or 30 * 86400 = 2592000 seconds. */
        X509_time_adj_now(X509_getm_notAfter(cert), 30L * 86400);
        X509_set_pubkey(cert, key);
        /* Signing comes last, because the signature covers the names, dates and key set above. A
           change made after this line would invalidate it. */
        int signed_ok = X509_sign(cert, key, sha256) > 0;
        unsigned char *der = NULL;
        /* With der at NULL the encoder allocates the buffer, which is freed at the end of this
           block. */
        int derlen = i2d_X509(cert, &der);
        /* The decoder moves p along the input, so der still marks the block to be freed. */
        const unsigned char *p = der;
        /* The checks below run on this decoded copy, so they test the encoded bytes and not just
           the object in memory. */
        X509 *read = derlen > 0 ? d2i_X509(NULL, &p, derlen) : NULL;
        /* Starts as an empty string so that the line below can be printed even when decoding
           fails. */
        char subject[128] = "";
        if (read != NULL) X509_NAME_oneline(X509_get0_subject(read), subject, sizeof subject);
        printf("  a self-signed certificate of %d bytes (signed: %s), subject %s\n", derlen, signed_ok ? "yes" : "no",
               subject);
        printf("  decoded, signature verified: %s, self-signed: %s, host demo.vossik matches its common name: %s\n",
               read != NULL && X509_verify(read, key) == 1 ? "yes" : "no",
               read != NULL && X509_self_signed(read, 1) == 1 ? "yes" : "no",
               read != NULL && X509_check_host(read, "demo.vossik", 0, X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT, NULL) == 1
                   ? "yes"
                   : "no");
        /* A CMS SignedData over a short text, signed with that key and
           certificate, then verified with the certificate as the trusted
           one and its content read back. */
        static const char text[] = "Kovrel says hello";
        BIO *msg = BIO_new_mem_buf(text, (int)(sizeof text - 1));
        /* CMS_BINARY keeps the content byte for byte, without line ending conversion. The content
           is carried inside the message, so the verification below passes NULL for detached data. */
        CMS_ContentInfo *cms = CMS_sign_ex(cert, key, NULL, msg, CMS_BINARY, NULL, NULL);
        unsigned char *cmsder = NULL;
        int cmslen = cms != NULL ? i2d_CMS_ContentInfo(cms, &cmsder) : 0;
        X509_STORE *trust = X509_STORE_new();
        /* The certificate is its own issuer, so trusting it directly is enough to complete the
           chain. */
        X509_STORE_add_cert(trust, cert);
        BIO *content = BIO_new(BIO_s_mem());
        int cms_ok = cms != NULL && CMS_verify(cms, NULL, trust, NULL, content, CMS_BINARY) == 1;
        char *got = NULL;
        /* The bytes belong to the content BIO and have no NUL, so they are printed by length
           before the BIO is freed. */
        long gotlen = BIO_ctrl(content, BIO_C_INFO, 0, &got);
        printf("  a CMS SignedData of %d bytes over \"%s\"; verified: %s, its content \"%.*s\"\n", cmslen, text,
               cms_ok ? "yes" : "no", got != NULL ? (int)gotlen : 0, got != NULL ? got : "");
        KOVREL_free(cmsder);
        CMS_ContentInfo_free(cms);
        BIO_free(content);
        BIO_free(msg);
        X509_STORE_free(trust);

        /* The same text as CMS EncryptedData under a fresh AES-128 key,
           opened again with that key. */
        {
            unsigned char aes[16];
            BIO *plain = BIO_new_mem_buf(text, (int)(sizeof text - 1));
            BIO *opened = BIO_new(BIO_s_mem());
            CMS_ContentInfo *enc =
                RAND_bytes(aes, sizeof aes) == 1
                    ? CMS_EncryptedData_encrypt(plain, EVP_aes_128_cbc(), aes, sizeof aes, CMS_BINARY)
                    : NULL;
            unsigned char *encder = NULL;
            int enclen = enc != NULL ? i2d_CMS_ContentInfo(enc, &encder) : 0;
            int ok = enc != NULL && CMS_EncryptedData_decrypt(enc, aes, sizeof aes, NULL, opened, CMS_BINARY) == 1;
            char *back = NULL;
            long backlen = BIO_ctrl(opened, BIO_C_INFO, 0, &back);
            printf("  a CMS EncryptedData of %d bytes (AES-128-CBC); opened with its key: %s, \"%.*s\"\n", enclen,
                   ok ? "yes" : "no", back != NULL ? (int)backlen : 0, back != NULL ? back : "");
            /* The key is wiped as soon as the decryption is over; the library's wipe is meant to
               stay even though the array is not read again. */
            KOVREL_mem_wipe(aes, sizeof aes);
            KOVREL_free(encder);
            CMS_ContentInfo_free(enc);
            BIO_free(opened);
            BIO_free(plain);
        }

        /* The key and certificate in a PKCS#12 file under a password, read
           back with it; a wrong password is refused. */
        {
            PKCS12 *p12 = PKCS12_create("demo password", "demo", key, cert, NULL, 0, 0, 0, 0, 0);
            unsigned char *p12der = NULL;
            int p12len = p12 != NULL ? i2d_PKCS12(p12, &p12der) : 0;
            const unsigned char *q = p12der;
            PKCS12 *p12back = p12len > 0 ? d2i_PKCS12(NULL, &q, p12len) : NULL;
            EVP_PKEY *k2 = NULL;
            X509 *c2 = NULL;
            /* Success needs all three: the right password, an equal key and an equal certificate.
               The two comparisons differ in their convention, with 1 for equal keys and 0 for
               equal certificates. */
            int ok = p12back != NULL && PKCS12_parse(p12back, "demo password", &k2, &c2, NULL) == 1 &&
                     EVP_PKEY_compare_keys(key, k2) == 1 && X509_compare(cert, c2) == 0;
            EVP_PKEY_release(k2);
            X509_free(c2);
            /* Both pointers were just freed. If the refused call below leaves them untouched, NULL
               keeps the second pair of releases from freeing the same objects again. */
            k2 = NULL;
            c2 = NULL;
            int refused = p12back != NULL && PKCS12_parse(p12back, "wrong", &k2, &c2, NULL) != 1;
            ERR_clear_all();
            printf(
                "  a PKCS#12 file of %d bytes with the key and certificate; read back: %s, wrong password "
                "refused: %s\n",
                p12len, ok ? "yes" : "no", refused ? "yes" : "no");
            EVP_PKEY_release(k2);
            X509_free(c2);
            PKCS12_free(p12back);
            KOVREL_free(p12der);
            PKCS12_free(p12);
        }

        /* An OCSP request asking after the certificate, with a nonce. */
        {
            OCSP_REQUEST *req = OCSP_REQUEST_new();
            /* The identifier is built from a certificate and its issuer. This one issued itself,
               so it is passed as both. */
            OCSP_CERTID *id = OCSP_cert_id_from_cert(NULL, cert, cert);
            int ok = req != NULL && id != NULL && OCSP_request_add0_certid(req, id) != NULL;
            /* Adding the identifier hands it to the request, so it is freed here only when that
               did not happen. The test must come before ok is reused for the nonce: after a nonce
               failure the request already owns the identifier. */
            if (!ok) OCSP_CERTID_free(id);
            ok = ok && OCSP_request_add1_nonce(req, NULL, 0) == 1;
            unsigned char *reqder = NULL;
            int reqlen = ok ? i2d_OCSP_REQUEST(req, &reqder) : 0;
            printf("  an OCSP request for serial number 1 with a nonce: %d bytes\n", reqlen);
            KOVREL_free(reqder);
            OCSP_REQUEST_free(req);
        }
        KOVREL_free(der);
        X509_free(read);
        X509_free(cert);
        X509_NAME_free(name);
        EVP_MD_free(sha256);
        EVP_PKEY_release(key);
    }

    printf("\nTLS objects:\n");
    {
        /* The calls below depend on one another, so a NULL context gives a NULL connection and the
           printed lines fall back to "(none)" and "no". No network is used; these are objects in
           memory. */
        SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
        /* This list belongs to the context and is therefore not freed here. */
        KOVREL_SK *suites = tls != NULL ? SSL_CTX_get_cipher_stack(tls) : NULL;
        SSL *conn = tls != NULL ? SSL_new(tls) : NULL;
        const char *first = conn != NULL ? SSL_get_cipher_name_at(conn, 0) : NULL;
        printf("  a TLS context (TLS 1.0 to 1.3) with %d suites in its default order, the first %s\n",
               suites != NULL ? KOVREL_sk_count(suites) : 0, first != NULL ? first : "(none)");
        printf("  a connection made from it: %s\n", conn != NULL ? "yes" : "no");
        if (conn != NULL) {
            /* A client verifies its peer and the name it expects. */
            SSL_set_peer_verify(conn, SSL_VERIFY_PEER, NULL);
            printf(
                "  it verifies its peer as www.example.com: %s\n",
                SSL_set_expected_host(conn, "www.example.com") == 1 && SSL_get_peer_verify_mode(conn) == SSL_VERIFY_PEER
                    ? "yes"
                    : "no");
        }
        /* The connection goes before the context it was made from. */
        SSL_release(conn);
        SSL_CTX_release(tls);
    }

    printf("\nVersion texts:\n");
    for (i = 0; i <= 10; ++i) printf("  %2d: %s\n", i, KOVREL_version_text(i));
    printf("  packed version 0x%08X\n", KOVREL_packed_version_number());

    /* Openers are closed in the reverse of the order in which they were opened. Each must be
       selected before its task clean-up, which runs through its interface, and the interface is
       dropped before its library is closed. */
    for (i = 1; i >= 0; --i) {
        IKovrel = iface[i];
        vossik_cleanup_task_varargs(KVRL_TAG_END);
        kvrl_host_drop_interface(iface[i]);
        kvrl_host_close_library(base[i]);
    }
    return 0;
}
