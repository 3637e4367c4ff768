// Raising errors inside the library: one call puts a whole record (code,
// place, optional formatted data) on the calling task's queue, with one
// lookup of the queue.
//
// Raise once, where the fault is found: the helper that finds it raises and
// returns false (or null); its callers pass the failure up without raising
// again, and the exported function turns it into its documented value.
#pragma once

#include <kovrel/err.h>

// The source a raise names: a file whose errors carry another source name
// than its path defines it before its includes.
#ifndef KVRL_SOURCE_FILE
#define KVRL_SOURCE_FILE __FILE__
#endif

// The fault's library and reason, with the caller's file, line and function.
#define KVRL_RAISE(lib, reason) kvrl_err_raise((lib), (reason), KVRL_SOURCE_FILE, __LINE__, __func__, nullptr)
// The same with a data text, formatted as printf does.
#define KVRL_RAISE_DATA(lib, reason, ...) \
    kvrl_err_raise((lib), (reason), KVRL_SOURCE_FILE, __LINE__, __func__, __VA_ARGS__)

// One record: what ERR_begin_record, ERR_record_location and
// ERR_record_reason do in turn.  file and func may be null (none); fmt may
// be null (no data text).
void kvrl_err_raise(int lib, int reason, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));

// Flags the newest record to be dropped unread when clear is non-zero, and
// leaves it standing when it is 0, with the same path either way: the
// constant-time checks raise first and decide afterwards.
void ERR_flag_newest_cleared(int clear);

namespace kvrl::err {

// A mark on the calling task's error queue for one scope.  On leaving the
// scope it unwinds to the mark (removing what was raised since), unless
// keep() was called, which leaves those records standing and drops the
// mark.  Marks nest: each guard removes only what came after its own.
class Mark {
  public:
    Mark() noexcept { (void)ERR_place_mark(); }
    ~Mark() {
        if (armed_) {
            (void)ERR_unwind_to_mark();
        }
    }
    Mark(const Mark &) = delete;
    Mark &operator=(const Mark &) = delete;

    // What was raised since the mark stays; the mark goes.
    void keep() noexcept {
        if (armed_) {
            armed_ = false;
            (void)ERR_drop_last_mark();
        }
    }
    // Removes what was raised since the mark now, and the mark with it.
    void unwind() noexcept {
        if (armed_) {
            armed_ = false;
            (void)ERR_unwind_to_mark();
        }
    }
    // Removes what was raised since the mark and places it again: the
    // guard stays armed for what comes next.
    void clear_to_mark() noexcept {
        if (armed_) {
            (void)ERR_unwind_to_mark();
            (void)ERR_place_mark();
        }
    }
    // The number of records raised since the mark.
    int count() const noexcept { return ERR_count_since_mark(); }

  private:
    bool armed_ = true;
};

// Calls f() with a mark around it: whatever f raises is removed; f's result.
template <class F>
auto quietly(F &&f) {
    Mark mark;
    return f();
}

}  // namespace kvrl::err

// Internal to the error queue and its users.
struct kvrl_err_queue_st;
extern "C" {
kvrl_err_queue_st *kvrl_err_get_queue(int keep_errno);
int kvrl_err_shelve_queue(void **parked);
void kvrl_err_unshelve_queue(void *parked);
void kvrl_err_delete_thread_queue(void *arg);
// Frees a task's queue as it stands in the task's slot (null and the
// place-holder of a queue being made are left alone): for a task whose
// stop handler no longer runs.
void kvrl_err_free_queue(void *slot_value);
// Error strings.
int ERR_load_common_strings(void);
void ERR_format_code(uint32_t e, const char *func, char *buf, size_t len);
// The line writer of ERR_report_to_bio: BIO_write of the line to the BIO
// given as the user argument; its result (0 or less stops the printing).
int kvrl_err_print_to_bio_cb(const char *str, size_t len, void *bio);
void kvrl_err_strings_cleanup(void);
// The string set-up (run once), and the hash and comparison of the entries
// in the one hash.
void kvrl_err_strings_init(void);
uint32_t kvrl_err_string_hash(const void *entry);
int kvrl_err_string_cmp(const void *a, const void *b);
// Each crypto library's reason table, loaded when its first code has no
// text yet; 1 either way.
int kvrl_err_load_bn_strings(void);
int kvrl_err_load_rsa_strings(void);
int kvrl_err_load_dh_strings(void);
int kvrl_err_load_evp_strings(void);
int kvrl_err_load_buf_strings(void);
int kvrl_err_load_obj_strings(void);
int kvrl_err_load_pem_strings(void);
int kvrl_err_load_dsa_strings(void);
int kvrl_err_load_x509_strings(void);
int kvrl_err_load_asn1_strings(void);
int kvrl_err_load_conf_strings(void);
int kvrl_err_load_crypto_strings(void);
int kvrl_err_load_ec_strings(void);
int kvrl_err_load_bio_strings(void);
int kvrl_err_load_pkcs7_strings(void);
int kvrl_err_load_x509v3_strings(void);
int kvrl_err_load_pkcs12_strings(void);
int kvrl_err_load_rand_strings(void);
int kvrl_err_load_dso_strings(void);
int kvrl_err_load_ts_strings(void);
int kvrl_err_load_http_strings(void);
int kvrl_err_load_ocsp_strings(void);
int kvrl_err_load_ui_strings(void);
int kvrl_err_load_cms_strings(void);
int kvrl_err_load_crmf_strings(void);
int kvrl_err_load_cmp_strings(void);
int kvrl_err_load_ct_strings(void);
int kvrl_err_load_ess_strings(void);
int kvrl_err_load_async_strings(void);
int kvrl_err_load_sm2_strings(void);
int kvrl_err_load_store_strings(void);
int kvrl_err_load_property_strings(void);
int kvrl_err_load_provider_strings(void);
// ERR_append_data with the texts in an array.
void kvrl_err_append_data_array(int num, const char *const *texts);
}
