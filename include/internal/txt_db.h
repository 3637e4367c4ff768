// The text database's reader and writer over line sources of the library's
// own: the BIO forms pass BIO_gets and BIO_write.
#pragma once

#include <kovrel/txt_db.h>

// Reads one line as BIO_gets does: at most size - 1 bytes, up to and
// including a line feed, terminated; the count read, 0 at the end, below 0
// on failure.
using kvrl_txt_db_read_line = int (*)(void *src, char *buf, int size);
// Writes len bytes; the count written, below 0 on failure.
using kvrl_txt_db_write = int (*)(void *dst, const void *data, int len);

extern "C" {
TEXT_DB *kvrl_txt_db_load(kvrl_txt_db_read_line read_line, void *src, int num);
long kvrl_txt_db_save(kvrl_txt_db_write write, void *dst, TEXT_DB *db);
}
