// The core's dispatch table, offered to every provider's init function:
// the functions through which a provider reaches the library (its own
// object's parameters, the error queue, memory, thread-stop handlers, the
// application's BIOs, seed material, object identifiers, the callback
// slots and the child-provider upcalls).  The provider object is the core
// handle: every function that takes a handle gets the provider back.
//
// The library's own providers get the table of the functions themselves
// (CoreTable::own); an application's provider, which calls them from
// outside every entry and may be 68k code, gets the calling opener's row
// of entries (CoreTable::handed_out), which install the opener's data
// base first.
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>
#include <kovrel/self_test.h>

#include "internal/bio_core.h"
#include "internal/dispatch_table.h"
#include "internal/m68k.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The 68k forms of the functions that take a 68k argument list or hand
// out a table (platform/m68k_lists.cpp).
extern "C" {
kvrl_m68k_reg kvrl_m68k_core_vset_error(kvrl_m68k_reg *regs);
kvrl_m68k_reg kvrl_m68k_core_bio_vprintf(kvrl_m68k_reg *regs);
kvrl_m68k_reg kvrl_m68k_core_bio_vsnprintf(kvrl_m68k_reg *regs);
kvrl_m68k_reg kvrl_m68k_core_provider_get0_dispatch(kvrl_m68k_reg *regs);
}

namespace kvrl::core {

// The version every provider is told ("kovrel-version").
inline constexpr const char *kVersion = "4.1.1";

const KVRL_PARAM *gettable_params(const KVRL_CORE_HANDLE *handle);
int get_params(const KVRL_CORE_HANDLE *handle, KVRL_PARAM params[]);
KVRL_CORE_CTX *get_libctx(const KVRL_CORE_HANDLE *handle);
int thread_start(const KVRL_CORE_HANDLE *handle, KVRL_thread_stop_handler_fn handler, void *arg);
void new_error(const KVRL_CORE_HANDLE *handle);
void set_error_debug(const KVRL_CORE_HANDLE *handle, const char *file, int line, const char *func);
void vset_error(const KVRL_CORE_HANDLE *handle, uint32_t reason, const char *fmt, va_list args);
// The reason of vset_error with its text already formatted (null: none).
void set_error_text(const KVRL_CORE_HANDLE *handle, uint32_t reason, const char *text);
int set_error_mark(const KVRL_CORE_HANDLE *handle);
int clear_last_error_mark(const KVRL_CORE_HANDLE *handle);
int pop_error_to_mark(const KVRL_CORE_HANDLE *handle);
int count_to_mark(const KVRL_CORE_HANDLE *handle);
int obj_add_sigid(const KVRL_CORE_HANDLE *handle, const char *sign_name, const char *digest_name,
                  const char *pkey_name);
int obj_create(const KVRL_CORE_HANDLE *handle, const char *oid, const char *sn, const char *ln);
int secure_allocated(const void *ptr);
void self_test_cb(KVRL_CORE_CTX *ctx, KVRL_CALLBACK *cb, void **cbarg);
void indicator_cb(KVRL_CORE_CTX *ctx, KVRL_INDICATOR_CALLBACK *cb);
size_t get_entropy(const KVRL_CORE_HANDLE *handle, unsigned char **pout, int entropy, size_t min_len, size_t max_len);
size_t get_user_entropy(const KVRL_CORE_HANDLE *handle, unsigned char **pout, int entropy, size_t min_len,
                        size_t max_len);
void cleanup_entropy(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len);
void cleanup_user_entropy(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len);
size_t get_nonce(const KVRL_CORE_HANDLE *handle, unsigned char **pout, size_t min_len, size_t max_len, const void *salt,
                 size_t salt_len);
size_t get_user_nonce(const KVRL_CORE_HANDLE *handle, unsigned char **pout, size_t min_len, size_t max_len,
                      const void *salt, size_t salt_len);
void cleanup_nonce(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len);
void cleanup_user_nonce(const KVRL_CORE_HANDLE *handle, unsigned char *buf, size_t len);
int register_child_cb(const KVRL_CORE_HANDLE *handle, int (*create)(const KVRL_CORE_HANDLE *, void *),
                      int (*remove)(const KVRL_CORE_HANDLE *, void *), int (*global_props)(const char *, void *),
                      void *cbdata);
void deregister_child_cb(const KVRL_CORE_HANDLE *handle);
const char *provider_name(const KVRL_CORE_HANDLE *prov);
void *provider_get0_provider_ctx(const KVRL_CORE_HANDLE *prov);
const KVRL_DISPATCH *provider_get0_dispatch(const KVRL_CORE_HANDLE *prov);
// The same for a caller outside the library: a built-in provider's table
// as the calling opener's entries (its 68k entries for a 68k caller).
const KVRL_DISPATCH *provider_get0_dispatch_handed(const KVRL_CORE_HANDLE *prov, bool for_m68k);
const KVRL_DISPATCH *provider_get0_dispatch_app(const KVRL_CORE_HANDLE *prov);
int provider_up_ref(const KVRL_CORE_HANDLE *prov, int activate);
int provider_free(const KVRL_CORE_HANDLE *prov, int deactivate);

// The application's BIOs lent to providers (crypto/core_bio.cpp).
// bio_ctrl for a provider outside the library: the callbacks of the ASN.1
// filter's prefix and suffix records are the opener's entries
// (kvrl::asn1::HandedCtrl), for a 68k provider its 68k entries.
int bio_ctrl_app(KVRL_CORE_BIO *cb, int cmd, long larg, void *parg);
kvrl_m68k_reg bio_ctrl_m68k(kvrl_m68k_reg *regs) noexcept;
// Writes text already formatted (len bytes); the bytes written or -1.
int bio_write_text(KVRL_CORE_BIO *cb, const char *text, int len);
int bio_vsnprintf(char *buf, size_t n, const char *fmt, va_list args);

template <int Id, auto Fn, auto AppFn = Fn, auto M68kFn = nullptr>
using S = dispatch::Slot<Id, Fn, AppFn, M68kFn>;

// The table, in its order.
using CoreTable = dispatch::Table<
    S<KVRL_FUNC_CORE_GETTABLE_PARAMS, &gettable_params>, S<KVRL_FUNC_CORE_GET_PARAMS, &get_params>,
    S<KVRL_FUNC_CORE_GET_LIBCTX, &get_libctx>, S<KVRL_FUNC_CORE_THREAD_START, &thread_start>,
    S<KVRL_FUNC_CORE_NEW_ERROR, &new_error>, S<KVRL_FUNC_CORE_SET_ERROR_DEBUG, &set_error_debug>,
    S<KVRL_FUNC_CORE_VSET_ERROR, &vset_error, &vset_error, &kvrl_m68k_core_vset_error>,
    S<KVRL_FUNC_CORE_SET_ERROR_MARK, &set_error_mark>, S<KVRL_FUNC_CORE_CLEAR_LAST_ERROR_MARK, &clear_last_error_mark>,
    S<KVRL_FUNC_CORE_POP_ERROR_TO_MARK, &pop_error_to_mark>, S<KVRL_FUNC_CORE_COUNT_TO_MARK, &count_to_mark>,
    S<KVRL_FUNC_BIO_NEW_FILE, &::kvrl_core_bio_new_file>, S<KVRL_FUNC_BIO_NEW_MEMBUF, &::kvrl_core_bio_new_membuf>,
    S<KVRL_FUNC_BIO_READ_EX, &::kvrl_core_bio_read_ex>, S<KVRL_FUNC_BIO_WRITE_EX, &::kvrl_core_bio_write_ex>,
    S<KVRL_FUNC_BIO_GETS, &::kvrl_core_bio_gets>, S<KVRL_FUNC_BIO_PUTS, &::kvrl_core_bio_puts>,
    S<KVRL_FUNC_BIO_CTRL, &::kvrl_core_bio_ctrl, &bio_ctrl_app, &bio_ctrl_m68k>,
    S<KVRL_FUNC_BIO_UP_REF, &::kvrl_core_bio_up_ref>, S<KVRL_FUNC_BIO_FREE, &::kvrl_core_bio_free>,
    S<KVRL_FUNC_BIO_VPRINTF, &::kvrl_core_bio_vprintf, &::kvrl_core_bio_vprintf, &kvrl_m68k_core_bio_vprintf>,
    S<KVRL_FUNC_BIO_VSNPRINTF, &bio_vsnprintf, &bio_vsnprintf, &kvrl_m68k_core_bio_vsnprintf>,
    S<KVRL_FUNC_SELF_TEST_CB, &self_test_cb>, S<KVRL_FUNC_INDICATOR_CB, &indicator_cb>,
    S<KVRL_FUNC_GET_ENTROPY, &get_entropy>, S<KVRL_FUNC_GET_USER_ENTROPY, &get_user_entropy>,
    S<KVRL_FUNC_CLEANUP_ENTROPY, &cleanup_entropy>, S<KVRL_FUNC_CLEANUP_USER_ENTROPY, &cleanup_user_entropy>,
    S<KVRL_FUNC_GET_NONCE, &get_nonce>, S<KVRL_FUNC_GET_USER_NONCE, &get_user_nonce>,
    S<KVRL_FUNC_CLEANUP_NONCE, &cleanup_nonce>, S<KVRL_FUNC_CLEANUP_USER_NONCE, &cleanup_user_nonce>,
    S<KVRL_FUNC_CRYPTO_MALLOC, &CRYPTO_mem_alloc>, S<KVRL_FUNC_CRYPTO_ZALLOC, &CRYPTO_mem_alloc_zero>,
    S<KVRL_FUNC_CRYPTO_FREE, &CRYPTO_mem_release>, S<KVRL_FUNC_CRYPTO_CLEAR_FREE, &CRYPTO_mem_wipe_release>,
    S<KVRL_FUNC_CRYPTO_REALLOC, &CRYPTO_mem_resize>, S<KVRL_FUNC_CRYPTO_CLEAR_REALLOC, &CRYPTO_mem_resize_wipe>,
    S<KVRL_FUNC_CRYPTO_SECURE_MALLOC, &CRYPTO_secure_mem_alloc>,
    S<KVRL_FUNC_CRYPTO_SECURE_ZALLOC, &CRYPTO_secure_mem_alloc_zero>,
    S<KVRL_FUNC_CRYPTO_SECURE_FREE, &CRYPTO_secure_mem_release>,
    S<KVRL_FUNC_CRYPTO_SECURE_CLEAR_FREE, &CRYPTO_secure_mem_wipe_release>,
    S<KVRL_FUNC_CRYPTO_SECURE_ALLOCATED, &secure_allocated>, S<KVRL_FUNC_KOVREL_CLEANSE, &KOVREL_mem_wipe>,
    S<KVRL_FUNC_PROVIDER_REGISTER_CHILD_CB, &register_child_cb>,
    S<KVRL_FUNC_PROVIDER_DEREGISTER_CHILD_CB, &deregister_child_cb>, S<KVRL_FUNC_PROVIDER_NAME, &provider_name>,
    S<KVRL_FUNC_PROVIDER_GET0_PROVIDER_CTX, &provider_get0_provider_ctx>,
    S<KVRL_FUNC_PROVIDER_GET0_DISPATCH, &provider_get0_dispatch, &provider_get0_dispatch_app,
      &kvrl_m68k_core_provider_get0_dispatch>,
    S<KVRL_FUNC_PROVIDER_UP_REF, &provider_up_ref>, S<KVRL_FUNC_PROVIDER_FREE, &provider_free>,
    S<KVRL_FUNC_CORE_OBJ_ADD_SIGID, &obj_add_sigid>, S<KVRL_FUNC_CORE_OBJ_CREATE, &obj_create>>;

static_assert(CoreTable::size == 53, "the core offers 53 functions");

// The table for a provider: the functions themselves for the library's
// own providers; for an application's, the calling opener's entries
// (68k entries for a 68k init function), or an empty table when the
// opener has no entries.
const KVRL_DISPATCH *table_for(bool application, bool m68k);

// A dispatch table of the library (the core's or a built-in provider's)
// as a caller outside the library must get it; any other table as it is.
const KVRL_DISPATCH *hand_out(const KVRL_DISPATCH *table, bool for_m68k);

}  // namespace kvrl::core

template <>
const KVRL_DISPATCH *kvrl::core::CoreTable::handed_out(bool for_m68k) noexcept;
