/*
 * Kovrel core runtime: memory, locks, run-once, task-local keys, locked
 * arithmetic, initialisation, version information and time.
 */
#ifndef KOVREL_CRYPTO_H
#define KOVREL_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Memory hooks: called as hook(size, file, line), hook(block, size, file,
 * line) and hook(block, file, line).  They may be set until the first
 * allocation through the default path. */
typedef void *(*CRYPTO_mem_alloc_fn)(size_t num, const char *file, int line);
typedef void *(*CRYPTO_mem_resize_fn)(void *addr, size_t num, const char *file, int line);
typedef void (*CRYPTO_mem_release_fn)(void *addr, const char *file, int line);

/* A lock: one mutex for shared and exclusive locking alike. */
typedef struct kvrl_lock_st CRYPTO_LOCK;
/* A run-once word: 0 until its step has run. */
typedef uint32_t CRYPTO_ONCE_WORD;
#define CRYPTO_ONCE_INIT 0
/* A task-local key variable. */
typedef struct kvrl_task_local_st *CRYPTO_TASK_LOCAL;
typedef void *CRYPTO_TASK_ID;

typedef struct kvrl_lib_ctx_st KVRL_LIB_CTX;
typedef struct kvrl_init_config_st KOVREL_INIT_CONFIG;

/* Start-up options of KOVREL_init_crypto. */
#define KOVREL_INITOPT_SKIP_ERROR_STRINGS 0x00000001ull
#define KOVREL_INITOPT_ERROR_STRINGS 0x00000002ull
#define KOVREL_INITOPT_CIPHER_NAMES 0x00000004ull
#define KOVREL_INITOPT_DIGEST_NAMES 0x00000008ull
#define KOVREL_INITOPT_SKIP_CIPHER_NAMES 0x00000010ull
#define KOVREL_INITOPT_SKIP_DIGEST_NAMES 0x00000020ull
#define KOVREL_INITOPT_CONFIG 0x00000040ull
#define KOVREL_INITOPT_SKIP_CONFIG 0x00000080ull
#define KOVREL_INITOPT_ASYNC 0x00000100ull
#define KOVREL_INITOPT_UNAVAILABLE 0x00020000ull
#define KOVREL_INITOPT_BASE_ONLY 0x00040000ull
#define KOVREL_INITOPT_SKIP_TLS_STRINGS 0x00100000ull
#define KOVREL_INITOPT_TLS_STRINGS 0x00200000ull

/* Version texts (KOVREL_version_text) and information texts (KOVREL_info_text). */
#define KOVREL_VERSION_TEXT 0
#define KOVREL_COMPILER_TEXT 1
#define KOVREL_BUILT_ON_TEXT 2
#define KOVREL_PLATFORM_TEXT 3
#define KOVREL_DIR_TEXT 4
#define KOVREL_ENGINES_DIR_TEXT 5
#define KOVREL_VERSION_STRING_TEXT 6
#define KOVREL_FULL_VERSION_STRING_TEXT 7
#define KOVREL_MODULES_DIR_TEXT 8
#define KOVREL_CPU_INFO_TEXT 9
#define KOVREL_WINCTX_TEXT 10

#define KOVREL_INFO_CONFIG_DIR 1001
#define KOVREL_INFO_ENGINES_DIR 1002
#define KOVREL_INFO_MODULES_DIR 1003
#define KOVREL_INFO_DSO_EXTENSION 1004
#define KOVREL_INFO_DIR_FILENAME_SEPARATOR 1005
#define KOVREL_INFO_LIST_SEPARATOR 1006
#define KOVREL_INFO_SEED_SOURCE 1007
#define KOVREL_INFO_CPU_SETTINGS 1008
#define KOVREL_INFO_WINDOWS_CONTEXT 1009

/* Processor capability word bits. */
#define KOVREL_PPC_FPU64 0x1
#define KOVREL_PPC_ALTIVEC 0x2
#define KOVREL_PPC_FPU 0x8

/* A directory scan in progress (KOVREL_dir_next, KOVREL_dir_close). */
typedef struct kvrl_dir_ctx_st KOVREL_DIR_CTX;

#define KOVREL_malloc(n) CRYPTO_mem_alloc((n), __FILE__, __LINE__)
#define KOVREL_zalloc(n) CRYPTO_mem_alloc_zero((n), __FILE__, __LINE__)
#define KOVREL_realloc(p, n) CRYPTO_mem_resize((p), (n), __FILE__, __LINE__)
#define KOVREL_free(p) CRYPTO_mem_release((p), __FILE__, __LINE__)
#define KOVREL_clear_free(p, n) CRYPTO_mem_wipe_release((p), (n), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/crypto.h>

#endif
