// The BLAKE2b and BLAKE2s hash functions of RFC 7693 with the parameter
// block of the BLAKE2 design, for sequential hashing only (fanout 1,
// depth 1): the cores under the BLAKE2 digest and MAC providers.
#pragma once

#include <cstddef>
#include <cstdint>

#define KVRL_BLAKE2B_BLOCKBYTES 128
#define KVRL_BLAKE2B_OUTBYTES 64
#define KVRL_BLAKE2B_KEYBYTES 64
#define KVRL_BLAKE2B_SALTBYTES 16
#define KVRL_BLAKE2B_PERSONALBYTES 16
#define KVRL_BLAKE2S_BLOCKBYTES 64
#define KVRL_BLAKE2S_OUTBYTES 32
#define KVRL_BLAKE2S_KEYBYTES 32
#define KVRL_BLAKE2S_SALTBYTES 8
#define KVRL_BLAKE2S_PERSONALBYTES 8

// The parameter blocks, byte for byte as they are hashed (multi-byte
// fields little-endian).
typedef struct {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint8_t leaf_length[4];
    uint8_t node_offset[8];
    uint8_t node_depth;
    uint8_t inner_length;
    uint8_t reserved[14];
    uint8_t salt[KVRL_BLAKE2B_SALTBYTES];
    uint8_t personal[KVRL_BLAKE2B_PERSONALBYTES];
} BLAKE2B_PARAM;

typedef struct {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint8_t leaf_length[4];
    uint8_t node_offset[6];
    uint8_t node_depth;
    uint8_t inner_length;
    uint8_t salt[KVRL_BLAKE2S_SALTBYTES];
    uint8_t personal[KVRL_BLAKE2S_PERSONALBYTES];
} BLAKE2S_PARAM;

static_assert(sizeof(BLAKE2B_PARAM) == 64 && sizeof(BLAKE2S_PARAM) == 32);

typedef struct {
    uint64_t h[8];  // chaining value
    uint64_t t[2];  // bytes hashed, low word first
    uint64_t f[2];  // finalisation flags
    uint8_t buf[KVRL_BLAKE2B_BLOCKBYTES];
    size_t buflen;
    size_t outlen;
} BLAKE2B_CTX;

typedef struct {
    uint32_t h[8];
    uint32_t t[2];
    uint32_t f[2];
    uint8_t buf[KVRL_BLAKE2S_BLOCKBYTES];
    size_t buflen;
    size_t outlen;
} BLAKE2S_CTX;

// The parameter block setters store without checks: the callers check the
// ranges (digest length 1 .. 64 [32], key length 0 .. 64 [32], at most 16
// [8] bytes of salt or personalisation, the rest of the field zeroed).
// Init, init with a key (the first key-length bytes of key, as one whole
// first block), update and final return 1; a final writes the parameter
// block's digest length and wipes the context.
void kvrl_blake2b_param_init(BLAKE2B_PARAM *p);
void kvrl_blake2b_param_set_digest_length(BLAKE2B_PARAM *p, uint8_t len);
void kvrl_blake2b_param_set_key_length(BLAKE2B_PARAM *p, uint8_t len);
void kvrl_blake2b_param_set_personal(BLAKE2B_PARAM *p, const uint8_t *personal, size_t len);
void kvrl_blake2b_param_set_salt(BLAKE2B_PARAM *p, const uint8_t *salt, size_t len);
int kvrl_blake2b_init(BLAKE2B_CTX *c, const BLAKE2B_PARAM *p);
int kvrl_blake2b_init_key(BLAKE2B_CTX *c, const BLAKE2B_PARAM *p, const void *key);
int kvrl_blake2b_update(BLAKE2B_CTX *c, const void *data, size_t len);
int kvrl_blake2b_final(unsigned char *md, BLAKE2B_CTX *c);

void kvrl_blake2s_param_init(BLAKE2S_PARAM *p);
void kvrl_blake2s_param_set_digest_length(BLAKE2S_PARAM *p, uint8_t len);
void kvrl_blake2s_param_set_key_length(BLAKE2S_PARAM *p, uint8_t len);
void kvrl_blake2s_param_set_personal(BLAKE2S_PARAM *p, const uint8_t *personal, size_t len);
void kvrl_blake2s_param_set_salt(BLAKE2S_PARAM *p, const uint8_t *salt, size_t len);
int kvrl_blake2s_init(BLAKE2S_CTX *c, const BLAKE2S_PARAM *p);
int kvrl_blake2s_init_key(BLAKE2S_CTX *c, const BLAKE2S_PARAM *p, const void *key);
int kvrl_blake2s_update(BLAKE2S_CTX *c, const void *data, size_t len);
int kvrl_blake2s_final(unsigned char *md, BLAKE2S_CTX *c);

namespace kvrl::blake2 {

// The two families as the providers use them.
struct B {
    using Ctx = BLAKE2B_CTX;
    using Param = BLAKE2B_PARAM;
    static constexpr size_t kBlock = KVRL_BLAKE2B_BLOCKBYTES;
    static constexpr size_t kOut = KVRL_BLAKE2B_OUTBYTES;
    static constexpr size_t kKey = KVRL_BLAKE2B_KEYBYTES;
    static constexpr size_t kSalt = KVRL_BLAKE2B_SALTBYTES;
    static constexpr size_t kPersonal = KVRL_BLAKE2B_PERSONALBYTES;
    static constexpr auto param_init = kvrl_blake2b_param_init;
    static constexpr auto set_personal = kvrl_blake2b_param_set_personal;
    static constexpr auto set_salt = kvrl_blake2b_param_set_salt;
    static constexpr auto init = kvrl_blake2b_init;
    static constexpr auto init_key = kvrl_blake2b_init_key;
    static constexpr auto update = kvrl_blake2b_update;
    static constexpr auto final = kvrl_blake2b_final;
};
struct S {
    using Ctx = BLAKE2S_CTX;
    using Param = BLAKE2S_PARAM;
    static constexpr size_t kBlock = KVRL_BLAKE2S_BLOCKBYTES;
    static constexpr size_t kOut = KVRL_BLAKE2S_OUTBYTES;
    static constexpr size_t kKey = KVRL_BLAKE2S_KEYBYTES;
    static constexpr size_t kSalt = KVRL_BLAKE2S_SALTBYTES;
    static constexpr size_t kPersonal = KVRL_BLAKE2S_PERSONALBYTES;
    static constexpr auto param_init = kvrl_blake2s_param_init;
    static constexpr auto set_personal = kvrl_blake2s_param_set_personal;
    static constexpr auto set_salt = kvrl_blake2s_param_set_salt;
    static constexpr auto init = kvrl_blake2s_init;
    static constexpr auto init_key = kvrl_blake2s_init_key;
    static constexpr auto update = kvrl_blake2s_update;
    static constexpr auto final = kvrl_blake2s_final;
};

}  // namespace kvrl::blake2
