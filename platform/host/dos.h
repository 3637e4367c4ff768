// Host stand-in for dos.library: environment variables, the last error,
// and "Vossik:" names resolved under a configurable root directory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostos {

// Copies the variable's value into buf (cut to size - 1, terminated);
// returns its full length, or -1 when it is not set.
long dos_get_var(const char *name, char *buf, size_t size);
int32_t dos_io_err();
void dos_set_io_err(int32_t code);

// The directory that "Vossik:" stands for: $KOVREL_HOST_ROOT, else the
// current directory.
const char *dos_vossik_root();
// Joins an Amiga-style path ("Vossik:certs/x") into a host path; returns
// false when buf is too small.
bool dos_host_path(const char *amiga_path, char *buf, size_t size);

// AddPart: appends name to the path in buf (size bytes), with a "/"
// between them unless the path is empty or ends in ":" or "/"; a name with
// a device part ("Vossik:x") replaces the path.  False, with buf unchanged,
// when the result does not fit.
bool dos_add_part(char *buf, const char *name, size_t size);
// Examines a file or directory: true with *is_dir set, or false with the
// DOS error set (205, object not found, for a missing one).
bool dos_examine(const char *amiga_path, bool *is_dir);

// Date stamps as the system keeps them: days since 1 January 1978, minutes
// past midnight and ticks (1/50 s) past the minute, all in local time.
struct DateStamp {
    int32_t days;
    int32_t minutes;
    int32_t ticks;
};
constexpr int32_t kTicksPerSecond = 50;
// Now.
void dos_date_stamp(DateStamp *ds);
// The time a file or directory was last changed; false (with the DOS error
// 205, object not found) when there is none.
bool dos_file_date(const char *amiga_path, DateStamp *ds);

// Directory scanning, as the system examines a directory: the names of its
// entries in the order the file system gives them (there are no "." and
// ".." entries).  A failed open sets the DOS error and gives null; the
// names stay valid until the next call on the same scan.
struct DirScan;
DirScan *dos_dir_open(const char *amiga_path);
const char *dos_dir_next(DirScan *scan);
void dos_dir_close(DirScan *scan);

// Buffered file handles.  Access modes: kModeOldFile opens an existing file
// (for reading, and for writing where the file allows it), kModeNewFile
// creates a file or empties an old one, kModeReadWrite opens a file for
// both and creates it when missing.  Every failure sets the DOS error.
constexpr int32_t kModeReadWrite = 1004;
constexpr int32_t kModeOldFile = 1005;
constexpr int32_t kModeNewFile = 1006;
// Position modes.
constexpr int32_t kOffsetBeginning = -1;
constexpr int32_t kOffsetCurrent = 0;
constexpr int32_t kOffsetEnd = 1;
struct FileHandle;
FileHandle *dos_open(const char *amiga_path, int32_t mode, size_t buffer_size);
// The program's output handle, as the system's Output() gives it: the
// host's standard output.  It belongs to the program and is never closed.
FileHandle *dos_output();
// 1 when the handle was flushed and closed, 0 otherwise; the handle is gone either way.
int32_t dos_close(FileHandle *fh);
// Reads or writes count blocks of block bytes; the number of whole blocks
// moved.  A read that meets the end of the file leaves the DOS error at 0.
uint32_t dos_fread(FileHandle *fh, void *buf, uint32_t block, uint32_t count);
uint32_t dos_fwrite(FileHandle *fh, const void *buf, uint32_t block, uint32_t count);
// Reads one line (newline included) of at most size - 1 bytes into buf and
// terminates it; buf, or null at the end of the file or on failure.
char *dos_fgets(FileHandle *fh, char *buf, uint32_t size);
int32_t dos_flush(FileHandle *fh);
// The position, or -1 (with the DOS error) on failure.
int64_t dos_get_position(FileHandle *fh);
// 1 when the handle now stands at pos counted as mode says, else 0.
int32_t dos_change_position(FileHandle *fh, int64_t pos, int32_t mode);

namespace testing {
// File handles open in the system (every task's together).
size_t open_file_count();
}  // namespace testing

}  // namespace hostos
