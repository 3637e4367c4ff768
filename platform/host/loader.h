// Host stand-in for the system loader and elf.library: finds the resident
// records of the library files linked into the program, hands out segment
// lists, and makes private copies of a library's writable data segment.
#pragma once

#include "platform/host/exec.h"

#include <cstddef>

namespace hostos {

const Resident *find_resident(const char *name);
void *loader_segment_list(const Resident *res);
void loader_unload(void *seglist);
// Number of times the loader unloaded a library, for tests.
unsigned loader_unloads();

// elf.library: the ELF handle of a segment list, private handles, and the
// data-segment copies.
struct ElfHandle;
ElfHandle *elf_handle_of_segment(void *seglist);
ElfHandle *elf_open_private(ElfHandle *segment_handle);
void elf_close(ElfHandle *h);
// A fresh copy of the writable data segment as it is now; *offset receives
// the offset of the data base within the copy.
void *elf_copy_data_segment(ElfHandle *h, size_t *offset);
void elf_free_data_segment(ElfHandle *h, void *copy);
// The data segment as loaded (the master's data base).
char *elf_loaded_data_segment();
size_t elf_data_segment_size();

}  // namespace hostos
