/*
 * Encrypted Client Hello (ECH): a key store of ECHConfig records (the
 * ECHConfigList wire form, version 0xfe0d, its PEM form labelled
 * "ECHCONFIG" with an optional private key, new configurations with fresh
 * HPKE keys), and the calls that attach stores, outer names and GREASE
 * settings to contexts and connections and read the outcome.
 *
 * A store has no lock: one thread uses it at a time.  Attaching a store to
 * a context or connection takes a deep copy, so the caller may change or
 * destroy its own store afterwards.  Strings and byte arrays handed out
 * (names, text forms, retry configurations) are the caller's to free with
 * KOVREL_free.
 */
#ifndef KOVREL_SSL_ECH_H
#define KOVREL_SSL_ECH_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/hpke.h>
#include <kovrel/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_echstore_st KVRL_ECHSTORE;

/* The only ECHConfig version decoded or made. */
#define KVRL_ECH_CURRENT_VERSION 0xfe0d
/* write_pem index: every entry, as one list without keys. */
#define KVRL_ECHSTORE_ALL -2
/* write_pem and downselect index: the last entry. */
#define KVRL_ECHSTORE_LAST -1
/* Retry flag of the readers: offer the configurations read back to
 * clients whose ECH was refused. */
#define KVRL_ECH_FOR_RETRY 1
#define KVRL_ECH_NO_RETRY 0

/* Status values of SSL_ech_get1_status. */
#define SSL_ECH_STATUS_BACKEND 4
#define SSL_ECH_STATUS_GREASE_ECH 3
#define SSL_ECH_STATUS_GREASE 2
#define SSL_ECH_STATUS_SUCCESS 1
#define SSL_ECH_STATUS_FAILED 0
#define SSL_ECH_STATUS_NOT_TRIED -101
#define SSL_ECH_STATUS_BAD_NAME -102
#define SSL_ECH_STATUS_NOT_CONFIGURED -103
#define SSL_ECH_STATUS_FAILED_ECH -105
#define SSL_ECH_STATUS_FAILED_ECH_BAD_NAME -106

/* Option bits of the 64-bit option word (SSL_CTX_set_options). */
#define SSL_OPTION_ECH_GREASE 0x2000000000ULL
#define SSL_OPTION_ECH_TRIAL_DECRYPT 0x4000000000ULL
#define SSL_OPTION_ECH_IGNORE_CID 0x8000000000ULL

/* Called with the connection and a NUL-terminated status text; 1 lets the
 * handshake go on, anything else fails it. */
typedef unsigned int (*SSL_ech_cb_func)(SSL *s, const char *str);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ssl_ech.h>

#endif
