// Files for the rest of the library: dos.library's buffered file handles,
// and the runtime's descriptor calls, which this platform does not offer.
#include "platform/frame.h"

#include "platform/host/dos.h"

#include "internal/platform.h"
#include "internal/sockets.h"

namespace kvrl::sys {

// file_open hands its mode to the host unchanged, so these values must stay equal; a mismatch
// stops the build.
static_assert(kFileReadWrite == hostos::kModeReadWrite && kFileExisting == hostos::kModeOldFile &&
              kFileNew == hostos::kModeNewFile);
// file_seek likewise passes its mode straight through.
static_assert(kSeekFromStart == hostos::kOffsetBeginning && kSeekFromCurrent == hostos::kOffsetCurrent &&
              kSeekFromEnd == hostos::kOffsetEnd);

namespace {
// A File is the host's file handle under another type, so there is no wrapper object to allocate
// or free.
hostos::FileHandle *fh(File *f) { return reinterpret_cast<hostos::FileHandle *>(f); }
}  // namespace

File *file_open(const char *name, int32_t access_mode, size_t buffer_size) noexcept {
    return reinterpret_cast<File *>(hostos::dos_open(name, access_mode, buffer_size));
}

int file_close(File *f) noexcept { return hostos::dos_close(fh(f)); }

size_t file_read(File *f, void *buf, size_t block_size, size_t count) noexcept {
    // The host call takes 32-bit counts. Without this test a count of 0x100000001 would be cut to
    // 1 by the cast below, and the caller would see a short read instead of an error.
    if (block_size > UINT32_MAX || count > UINT32_MAX) {
        hostos::dos_set_io_err(114);  // bad number
        return 0;
    }
    return hostos::dos_fread(fh(f), buf, static_cast<uint32_t>(block_size), static_cast<uint32_t>(count));
}

size_t file_write(File *f, const void *buf, size_t block_size, size_t count) noexcept {
    // Same limit as in file_read: nothing is written, the result is 0, and dos_error() then
    // reports 114.
    if (block_size > UINT32_MAX || count > UINT32_MAX) {
        hostos::dos_set_io_err(114);
        return 0;
    }
    return hostos::dos_fwrite(fh(f), buf, static_cast<uint32_t>(block_size), static_cast<uint32_t>(count));
}

char *file_gets(File *f, char *buf, size_t size) noexcept {
    // A size beyond 32 bits gives null before the host is called, so the file position and the
    // buffer stay as they were.
    return size > UINT32_MAX ? nullptr : hostos::dos_fgets(fh(f), buf, static_cast<uint32_t>(size));
}

int file_flush(File *f) noexcept { return hostos::dos_flush(fh(f)); }
int64_t file_position(File *f) noexcept { return hostos::dos_get_position(fh(f)); }
int file_seek(File *f, int64_t pos, int32_t mode) noexcept { return hostos::dos_change_position(fh(f), pos, mode); }
int32_t dos_error() noexcept { return hostos::dos_io_err(); }
void set_dos_error(int32_t code) noexcept { hostos::dos_set_io_err(code); }

// Yields 0 while no dos.library base is recorded, so a caller testing for a minimum version sees
// the lowest one.
uint32_t dos_version() noexcept {
    const kvrl_library *dos = kvrl::frame::shared().dos_base;
    return dos != nullptr ? dos->version : 0;
}

// The descriptor calls ignore their arguments and fail with -1. The reason goes into the task's
// errno, not into the dos error that the file_ functions use.
long descriptor_read(int, void *, size_t) noexcept {
    set_task_errno(kvrl::errnum::kEINVAL);
    return -1;
}

long descriptor_write(int, const void *, size_t) noexcept {
    set_task_errno(kvrl::errnum::kEINVAL);
    return -1;
}

// Fails for every offset and mode, so -1 here is never a position.
int64_t descriptor_seek(int, int64_t, int) noexcept {
    set_task_errno(kvrl::errnum::kEINVAL);
    return -1;
}

// Closes nothing; even a descriptor that is valid elsewhere is left untouched.
int descriptor_close(int) noexcept {
    set_task_errno(kvrl::errnum::kEINVAL);
    return -1;
}

}  // namespace kvrl::sys
