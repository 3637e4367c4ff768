// The random layer inside the library: the entropy pool, the platform's
// entropy and nonce sources, the core's seeding upcalls and the front end's
// per-context chain of generators (seed source, primary, and per thread a
// public and a private generator).
#pragma once

#include <kovrel/core.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include <cstddef>
#include <cstdint>

// The common reason that names the random library (it has no text of its
// own): raised when a pool for a request cannot be made.
constexpr int KVRL_R_RAND_LIB = ERR_LIB_RAND | ERR_REASON_COMMON;

// The most a pool made by kvrl_rand_pool_new holds.
constexpr size_t KVRL_RAND_POOL_MAX_LENGTH = 12288;

// A bounded byte buffer that counts the entropy (in bits) of what went in.
struct RAND_POOL {
    unsigned char *buffer;  // owned unless attached; null after detach
    size_t len;
    int attached;
    int secure;
    size_t min_len;
    size_t max_len;
    size_t alloc_len;
    size_t entropy;
    size_t entropy_requested;
};

RAND_POOL *kvrl_rand_pool_new(int entropy_requested, int secure, size_t min_len, size_t max_len);
RAND_POOL *kvrl_rand_pool_attach(const unsigned char *buffer, size_t len, size_t entropy);
void kvrl_rand_pool_free(RAND_POOL *pool);
const unsigned char *kvrl_rand_pool_buffer(RAND_POOL *pool);
size_t kvrl_rand_pool_length(RAND_POOL *pool);
size_t kvrl_rand_pool_entropy(RAND_POOL *pool);
unsigned char *kvrl_rand_pool_detach(RAND_POOL *pool);
void kvrl_rand_pool_reattach(RAND_POOL *pool, unsigned char *buffer);
size_t kvrl_rand_pool_entropy_available(RAND_POOL *pool);
size_t kvrl_rand_pool_entropy_needed(RAND_POOL *pool);
// factor: data bits per bit of entropy (1: 8 bits per byte).
size_t kvrl_rand_pool_bytes_needed(RAND_POOL *pool, unsigned int entropy_factor);
size_t kvrl_rand_pool_bytes_remaining(RAND_POOL *pool);
int kvrl_rand_pool_add(RAND_POOL *pool, const unsigned char *data, size_t len, size_t entropy);
unsigned char *kvrl_rand_pool_add_begin(RAND_POOL *pool, size_t len);
int kvrl_rand_pool_add_end(RAND_POOL *pool, size_t len, size_t entropy);
int kvrl_rand_pool_adin_mix_in(RAND_POOL *pool, const unsigned char *adin, size_t adin_len);

// Fills the pool from the platform's full-entropy source (the task's
// entropy unit); the entropy available afterwards (0 when none delivered).
size_t kvrl_pool_acquire_entropy(RAND_POOL *pool);
// Adds the 16-byte platform record (task, thread, time) without credit.
int kvrl_pool_add_nonce_data(RAND_POOL *pool);
// 1 when the calling task has its record and its timer device opens.
int kvrl_rand_pool_init(void);
// Nothing to do on this platform: no device is kept open.
void kvrl_rand_pool_cleanup(void);
void kvrl_rand_pool_keep_random_devices_open(int keep);

// The core's seeding upcalls (libctx: the calling provider's context).
size_t kvrl_rand_get_entropy(KVRL_LIB_CTX *libctx, unsigned char **pout, int entropy, size_t min_len, size_t max_len);
size_t kvrl_rand_get_user_entropy(KVRL_LIB_CTX *libctx, unsigned char **pout, int entropy, size_t min_len,
                                  size_t max_len);
void kvrl_rand_cleanup_entropy(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len);
void kvrl_rand_cleanup_user_entropy(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len);
size_t kvrl_rand_get_nonce(KVRL_LIB_CTX *libctx, unsigned char **pout, size_t min_len, size_t max_len, const void *salt,
                           size_t salt_len);
size_t kvrl_rand_get_user_nonce(KVRL_LIB_CTX *libctx, unsigned char **pout, size_t min_len, size_t max_len,
                                const void *salt, size_t salt_len);
void kvrl_rand_cleanup_nonce(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len);
void kvrl_rand_cleanup_user_nonce(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len);

// The random data of a library context and the nonce counter of its
// generators (made and freed with the context).
void *kvrl_rand_ctx_new(void);
void kvrl_rand_ctx_free(void *data);
// The random layer's step of the library clean-up: the default context's
// random data goes first of all.
void kvrl_rand_cleanup(void);
// The random layer's run-once initialiser (the platform source's start).
void rand_init_once(void);
void *kvrl_prov_drbg_nonce_ctx_new(void);
void kvrl_prov_drbg_nonce_ctx_free(void *data);
// Raises the context's nonce counter by one and stores its new value in
// *count; 0 when the context has none.
int kvrl_prov_drbg_nonce_next(KVRL_LIB_CTX *libctx, uint32_t *count);

// The context's seed source: made when missing (rand_get0_seed) or only
// looked at (rand_peek_seed); null when there is none.
EVP_RAND_CTX *rand_get0_seed(KVRL_LIB_CTX *libctx);
EVP_RAND_CTX *rand_peek_seed(KVRL_LIB_CTX *libctx);
int rand_seed_is_strict(KVRL_LIB_CTX *libctx);

// The random provider: adopted when a provider of the awaited name starts,
// forgotten when it is deactivated.  1, or 0 without random data.
int kvrl_rand_adopt_random_provider(KVRL_LIB_CTX *libctx, KVRL_PROVIDER *provider);
int kvrl_rand_forget_random_provider(KVRL_LIB_CTX *libctx, KVRL_PROVIDER *provider);

// Uniform values in [0, upper) and [lower, upper); *err is set to 1 on
// failure (for the range also an empty one) and left alone on success,
// except that a bound of 0 gives 0 and sets it to 0.
uint32_t kvrl_rand_uniform_uint32(KVRL_LIB_CTX *libctx, uint32_t upper, int *err);
uint32_t kvrl_rand_range_uint32(KVRL_LIB_CTX *libctx, uint32_t lower, uint32_t upper, int *err);

// The configuration module "random" (keys "random", "cipher", "digest",
// "properties", "seed", "seed_properties", "seed_strict",
// "random_provider"), registered with the built-in modules.
extern "C" int random_conf_init(CONF_IMODULE *md, const CONF *cnf);
extern "C" void random_conf_deinit(CONF_IMODULE *md);
extern "C" int kvrl_random_add_conf_module(void);
