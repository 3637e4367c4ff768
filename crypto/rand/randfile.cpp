// The random seed file and uniform random integers.
//
// On this platform the file-open function opens no stream: loading a
// non-empty count and writing end in "Cannot open file" (writing after it
// has drawn its bytes), while the default name is still worked out.
#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/core.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/rand.h"

#include <cstring>

namespace {

constexpr size_t kWriteBytes = 1024;

}  // namespace

uint32_t kvrl_rand_uniform_uint32(KVRL_LIB_CTX *libctx, uint32_t upper, int *err) {
    if (upper == 0) {
        *err = 0;
        return 0;
    }
    if (upper == 1) {
        return 0;
    }
    uint32_t r;
    if (RAND_bytes_ex(libctx, reinterpret_cast<unsigned char *>(&r), sizeof r, 0) <= 0) {
        *err = 1;
        return 0;
    }
    // upper * r / 2^32, with the fraction f: a carry from the fractions of
    // later draws can reach the integer part only while f > 2^32 - upper.
    uint64_t prod = uint64_t{upper} * r;
    const uint32_t i = static_cast<uint32_t>(prod >> 32);
    uint32_t f = static_cast<uint32_t>(prod);
    if (f <= 0u - upper) {
        return i;
    }
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        if (RAND_bytes_ex(libctx, reinterpret_cast<unsigned char *>(&r), sizeof r, 0) <= 0) {
            *err = 1;
            return 0;
        }
        prod = uint64_t{upper} * r;
        const uint32_t high = static_cast<uint32_t>(prod >> 32);
        const uint32_t s = f + high;
        if (s < high) {
            return i + 1;
        }
        if (s != 0xffffffffu) {
            return i;
        }
        f = static_cast<uint32_t>(prod);
    }
    return i;
}

uint32_t kvrl_rand_range_uint32(KVRL_LIB_CTX *libctx, uint32_t lower, uint32_t upper, int *err) {
    if (lower >= upper) {
        *err = 1;
        return 0;
    }
    int failed = 0;
    const uint32_t v = kvrl_rand_uniform_uint32(libctx, upper - lower, &failed);
    if (failed != 0) {
        *err = 1;
        return lower;
    }
    return lower + v;
}

extern "C" {

int RAND_load_file(const char *file, long bytes) {
    if (bytes == 0) {
        return 0;
    }
    void *stream = kvrl_file_open_stub(file, "rb");
    if (stream == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_RAND, RAND_R_CANNOT_OPEN_FILE, "Filename=%s", file);
        return -1;
    }
    // No stream is ever opened here: what a stream would feed in has no
    // road in yet.
    KVRL_RAISE_DATA(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR, "Filename=%s", file);
    return -1;
}

int RAND_write_file(const char *file) {
    bool is_dir = false;
    if (kvrl::sys::file_status(file, &is_dir) == 0 && is_dir) {
        KVRL_RAISE_DATA(ERR_LIB_RAND, RAND_R_NOT_A_REGULAR_FILE, "Filename=%s", file);
        return -1;
    }
    kvrl::Wiped<unsigned char[kWriteBytes]> buf;
    if (RAND_priv_bytes(buf.v, static_cast<int>(kWriteBytes)) != 1) {
        return -1;
    }
    void *stream = kvrl_file_open_stub(file, "wb");
    if (stream == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_RAND, RAND_R_CANNOT_OPEN_FILE, "Filename=%s", file);
        return -1;
    }
    KVRL_RAISE_DATA(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR, "Filename=%s", file);
    return -1;
}

const char *RAND_file_name(char *buf, size_t size) {
    if (buf == nullptr) {
        return nullptr;
    }
    if (const char *s = kvrl_getenv_checked("RANDFILE"); s != nullptr && *s != '\0') {
        if (std::strlen(s) + 1 >= size) {
            return nullptr;
        }
        std::memcpy(buf, s, std::strlen(s) + 1);
        return buf;
    }
    if (const char *h = kvrl_getenv_checked("HOME"); h != nullptr && *h != '\0') {
        const size_t len = std::strlen(h);
        if (len + 6 >= size) {
            return nullptr;
        }
        std::memcpy(buf, h, len + 1);
        if (!kvrl::sys::path_join(buf, ".rnd", size)) {
            return nullptr;
        }
        return buf;
    }
    return nullptr;
}

}  // extern "C"
