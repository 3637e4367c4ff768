// Reading the names of a directory's entries one at a time.
#include <kovrel/crypto.h>

#include "internal/mem.h"
#include "internal/platform.h"

namespace {
constexpr size_t kNameSize = 1025;  // names are cut to 1024 characters
constexpr int kEINVAL = 22;
constexpr int kENOMEM = 12;
}  // namespace

struct kvrl_dir_ctx_st {
    kvrl::sys::DirHandle *dir;
    char name[kNameSize];
};

extern "C" {

const char *KOVREL_dir_next(KOVREL_DIR_CTX **ctx, const char *directory) {
    if (ctx == nullptr || directory == nullptr) {
        set_task_errno(kEINVAL);
        return nullptr;
    }
    set_task_errno(0);
    if (*ctx == nullptr) {
        // No source location: running out of memory is told through the
        // error number, as the other failures of this call are.
        auto *c = static_cast<KOVREL_DIR_CTX *>(CRYPTO_mem_alloc_zero(sizeof(KOVREL_DIR_CTX), nullptr, 0));
        if (c == nullptr) {
            set_task_errno(kENOMEM);
            return nullptr;
        }
        c->dir = kvrl::sys::dir_open(directory);
        if (c->dir == nullptr) {
            KVRL_FREE(c);
            return nullptr;
        }
        *ctx = c;
    }
    const char *name = kvrl::sys::dir_read((*ctx)->dir);
    if (name == nullptr) {
        return nullptr;
    }
    KOVREL_str_copy_bounded((*ctx)->name, name, kNameSize);
    return (*ctx)->name;
}

int KOVREL_dir_close(KOVREL_DIR_CTX **ctx) {
    if (ctx == nullptr || *ctx == nullptr) {
        set_task_errno(kEINVAL);
        return 0;
    }
    const int r = kvrl::sys::dir_close((*ctx)->dir);
    // The caller's pointer is left as it is: a scan is closed once, by the
    // code that holds the pointer, which forgets it afterwards.
    KVRL_FREE(*ctx);
    if (r == 0) {
        return 1;
    }
    if (r != -1) {
        set_task_errno(kEINVAL);
    }
    return 0;
}

}  // extern "C"
