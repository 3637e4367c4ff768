/*
 * Kovrel user interface: prompts for passphrases and confirmations, and
 * messages, shown by a method.
 *
 * A UI collects UI_STRING records in the order they are added (input,
 * verify, yes/no, information and error strings); UI_process hands them to
 * the UI's UI_METHOD: open the session, write every string, flush, read
 * every string, close.  The built-in method (UI_get_builtin_method) asks
 * through the system's requesters; UI_null has no operations; methods an
 * application builds with UI_create_method may be native or 68k code.
 *
 * Answers go to the caller's result buffers: for input and verify strings
 * the answer and its terminating NUL (at least maximum + 1 bytes), for a
 * yes/no string one character (the first ok or the first cancel character,
 * not terminated; emptied when the answer has neither).  Passphrases typed
 * into them are the caller's to wipe.
 */
#ifndef KOVREL_UI_H
#define KOVREL_UI_H

#include <kovrel/crypto.h>
#include <kovrel/ex_data.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ui_st UI;
typedef struct ui_string_st UI_STRING;
typedef struct ui_method_st UI_METHOD;

/* The passphrase callback of PEM, PKCS#8, PVK and the decoders: fills buf
 * (size bytes, not necessarily terminated) and returns the passphrase
 * length, or a negative value on failure; rwflag is 1 when the passphrase
 * will encrypt (writing) and 0 when it will decrypt (reading). */
typedef int pem_password_cb(char *buf, int size, int rwflag, void *userdata);

/* The operations of a method: above 0 is success; a flusher or reader
 * returning -1 cancels the run. */
typedef int (*UI_open_fn)(UI *ui);
typedef int (*UI_write_fn)(UI *ui, UI_STRING *uis);
typedef int (*UI_flush_fn)(UI *ui);
typedef int (*UI_read_fn)(UI *ui, UI_STRING *uis);
typedef int (*UI_close_fn)(UI *ui);
typedef void *(*UI_dup_data_fn)(UI *ui, void *ui_data);
typedef void (*UI_destroy_data_fn)(UI *ui, void *ui_data);
typedef char *(*UI_prompt_fn)(UI *ui, const char *object_desc, const char *object_name);

/* String types. */
enum UI_string_types { UIT_NONE = 0, UIT_PROMPT, UIT_VERIFY, UIT_BOOLEAN, UIT_INFO, UIT_ERROR };

/* Input flags: echo the typed characters; the passphrase adapter's mark. */
#define UI_INPUT_FLAG_ECHO 0x01
#define UI_INPUT_FLAG_DEFAULT_PWD 0x02
#define UI_INPUT_FLAG_USER_BASE 16

/* UI_ctrl commands: print queued errors before prompting (number non-zero
 * sets, 0 clears; returns the previous state); whether the last answer may
 * be asked again. */
#define UI_CTRL_PRINT_ERRORS 1
#define UI_CTRL_IS_REDOABLE 2

/* The longest answer UI_UTIL_read_pw_string reads, with its terminator. */
#define UI_UTIL_BUFSIZ 8192

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/ui.h>

#endif
