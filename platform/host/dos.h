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

// Directory scanning, as the system examines a directory: the names of its
// entries in the order the file system gives them (there are no "." and
// ".." entries).  A failed open sets the DOS error and gives null; the
// names stay valid until the next call on the same scan.
struct DirScan;
DirScan *dos_dir_open(const char *amiga_path);
const char *dos_dir_next(DirScan *scan);
void dos_dir_close(DirScan *scan);

}  // namespace hostos
