// Core runtime internals shared across the library: initialisation and
// clean-up, time, internal-error stops and small services.  Threads and
// locks are in internal/threads.h, the capability word in internal/cpu.h.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>
#include <cstdint>

typedef uint64_t KVRL_TIME_VALUE;

extern "C" {

// The allocator's per-opener state (the sizes of secure blocks).
int kvrl_mem_open(void);
void kvrl_mem_close(void);

// Initialisation and clean-up.
void kvrl_library_cleanup(void);
void kvrl_init_base(void);

// Time, pauses and the fatal stop.
KVRL_TIME_VALUE kvrl_time_now(void);
[[noreturn]] void kvrl_fatal_internal_error(const char *message, const char *file, int line);
void kvrl_internal_error_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *kvrl_getenv_checked(const char *name);
const void *kvrl_binary_search(const void *key, const void *base, int count, int size,
                               int (*cmp)(const void *, const void *),
                               int (*adapter)(int (*)(const void *, const void *), const void *, const void *),
                               int flags);
void *kvrl_builtin_compressions(void);
void kvrl_compression_list_release(struct kvrl_stack_st *list);
void *kvrl_file_open_stub(const char *path, const char *mode);

const char *kvrl_default_modules_dir(void);

}  // extern "C"

// Internal consistency checks: a broken invariant stops the task.
#define KVRL_ASSERT(cond) ((cond) ? (void)0 : kvrl_fatal_internal_error("assertion failed: " #cond, __FILE__, __LINE__))
