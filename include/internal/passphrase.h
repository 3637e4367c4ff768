// The passphrase source of decoder, encoder and store contexts: which of
// the four ways the application gave a passphrase (a fixed text, a
// pem_password_cb, a KVRL_PASSPHRASE_CALLBACK or a UI method), and the
// functions that get one from it in the form providers call, optionally
// answering later requests of one operation from a cache.
//
// The record is embedded in its owner, starts all zero, and belongs to one
// task at a time (nothing is locked).  It owns the fixed passphrase copy
// and the cache; both are wiped before they are freed, and the owner's
// free calls kvrl_pw_clear_passphrase_data.
#pragma once

#include <kovrel/core.h>
#include <kovrel/ui.h>

#include <cstddef>

struct kvrl_passphrase_data {
    enum { kNone = 0, kPassphrase, kPemPassword, kPassphraseCallback, kUiMethod } type;
    union {
        struct {
            char *passphrase_copy;
            size_t passphrase_len;
        } expl_passphrase;
        struct {
            pem_password_cb *password_cb;
            void *password_cbarg;
        } pem_password;
        struct {
            KVRL_PASSPHRASE_CALLBACK passphrase_cb;
            void *passphrase_cbarg;
        } passphrase;
        struct {
            const UI_METHOD *ui_method;
            void *ui_method_data;
        } ui_method;
    } _;
    unsigned int flag_cache_passphrase : 1;
    // With caching on: the source was asked and gave no passphrase; later
    // requests of the operation fail without asking again.
    unsigned int flag_refused : 1;
    char *cached_passphrase;
    size_t cached_passphrase_len;
};

// Setters: each first releases what the record held (the fixed copy and
// the cache wiped) and clears every field, caching included.  1, or 0 with
// "passed a null parameter" for a null record or source.
int kvrl_pw_set_passphrase(kvrl_passphrase_data *data, const unsigned char *passphrase, size_t passphrase_len);
int kvrl_pw_set_pem_password_cb(kvrl_passphrase_data *data, pem_password_cb *cb, void *cbarg);
int kvrl_pw_set_kvrl_passphrase_cb(kvrl_passphrase_data *data, KVRL_PASSPHRASE_CALLBACK cb, void *cbarg);
int kvrl_pw_set_ui_method(kvrl_passphrase_data *data, const UI_METHOD *ui_method, void *ui_data);
// Wipes and frees the fixed copy and the cache, then zeroes the record;
// null is ignored.
void kvrl_pw_clear_passphrase_data(kvrl_passphrase_data *data);
int kvrl_pw_enable_passphrase_caching(kvrl_passphrase_data *data);
int kvrl_pw_disable_passphrase_caching(kvrl_passphrase_data *data);
// Wipes and frees the cache and forgets a refusal (the flag stays).
void kvrl_pw_clear_passphrase_cache(kvrl_passphrase_data *data);

// A passphrase into pass (at most pass_size bytes, not terminated), its
// length in *pass_len; verify asks twice (encryption).  1 or 0.
int kvrl_pw_get_passphrase(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[], int verify,
                           kvrl_passphrase_data *data);

// KVRL_PASSPHRASE_CALLBACK forms over a record (arg): for decoders (asked
// once) and for encoders (verified).
int kvrl_pw_passphrase_callback_dec(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[],
                                    void *arg);
int kvrl_pw_passphrase_callback_enc(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[],
                                    void *arg);
// pem_password_cb forms over a record (u), with the prompt information
// "PEM" or "PVK": the length obtained, or -1.
int kvrl_pw_pem_password(char *buf, int size, int rwflag, void *u);
int kvrl_pw_pvk_passphrase_cb(char *buf, int size, int rwflag, void *u);
