// Raising errors: the sequence begin, location, reason in one macro.
#pragma once

#include <kovrel/err.h>

#define KVRL_RAISE(lib, reason) \
    (ERR_begin_record(), ERR_record_location(__FILE__, __LINE__, __func__), ERR_record_reason((lib), (reason), nullptr))

#define KVRL_RAISE_DATA(lib, reason, ...)                                   \
    (ERR_begin_record(), ERR_record_location(__FILE__, __LINE__, __func__), \
     ERR_record_reason((lib), (reason), __VA_ARGS__))

// Internal to the error queue and its users.
struct kvrl_err_queue_st;
extern "C" {
kvrl_err_queue_st *kvrl_err_get_queue(int keep_errno);
void ERR_flag_newest_cleared(int clear);
int kvrl_err_shelve_queue(void **parked);
void kvrl_err_unshelve_queue(void *parked);
void kvrl_err_delete_thread_queue(void *arg);
// Error strings.
int ERR_load_common_strings(void);
void ERR_format_code(uint32_t e, const char *func, char *buf, size_t len);
// The line writer of ERR_report_to_bio: BIO_write of the line to the BIO
// given as the user argument; its result (0 or less stops the printing).
int kvrl_err_print_to_bio_cb(const char *str, size_t len, void *bio);
void kvrl_err_strings_cleanup(void);
// ERR_append_data with the texts in an array.
void kvrl_err_append_data_array(int num, const char *const *texts);
uint32_t kvrl_err_get_values(int mode, const char **file, int *line, const char **func, const char **data, int *flags);
}
