// Directory offsets of 64-bit file systems do not fit the 32-bit build's
// default readdir: ask for the large-file interface.
#define _FILE_OFFSET_BITS 64

#include "platform/host/dos.h"

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace hostos {
namespace {
thread_local int32_t t_io_err;   // the task's last DOS error, as the system keeps it
}

long dos_get_var(const char *name, char *buf, size_t size) {
    const char *v = std::getenv(name);
    if (v == nullptr) {
        dos_set_io_err(205);   // object not found
        return -1;
    }
    size_t n = std::strlen(v);
    if (size > 0) {
        size_t c = n < size - 1 ? n : size - 1;
        std::memcpy(buf, v, c);
        buf[c] = '\0';
    }
    return static_cast<long>(n);
}

int32_t dos_io_err() { return t_io_err; }
void dos_set_io_err(int32_t code) { t_io_err = code; }

const char *dos_vossik_root() {
    const char *r = std::getenv("KOVREL_HOST_ROOT");
    return (r != nullptr && *r != '\0') ? r : ".";
}

bool dos_host_path(const char *amiga_path, char *buf, size_t size) {
    const char *rest = amiga_path;
    const char *prefix = "";
    if (std::strncmp(amiga_path, "Vossik:", 7) == 0) {
        prefix = dos_vossik_root();
        rest = amiga_path + 7;
    }
    size_t lp = std::strlen(prefix), lr = std::strlen(rest);
    bool slash = lp > 0 && prefix[lp - 1] != '/' && lr > 0;
    size_t need = lp + (slash ? 1 : 0) + lr + 1;
    if (need > size) {
        return false;
    }
    std::memcpy(buf, prefix, lp);
    size_t k = lp;
    if (slash) {
        buf[k++] = '/';
    }
    std::memcpy(buf + k, rest, lr + 1);
    return true;
}

struct DirScan {
    DIR *dir;
};

DirScan *dos_dir_open(const char *amiga_path) {
    char path[PATH_MAX];
    if (!dos_host_path(amiga_path, path, sizeof path)) {
        dos_set_io_err(217);   // invalid component name (too long)
        return nullptr;
    }
    DIR *d = opendir(path);
    if (d == nullptr) {
        switch (errno) {
        case ENOTDIR:
            dos_set_io_err(212);   // object wrong type
            break;
        case EACCES:
            dos_set_io_err(224);   // read protected
            break;
        case ENOMEM:
            dos_set_io_err(103);   // insufficient free store
            break;
        default:
            dos_set_io_err(205);   // object not found
            break;
        }
        return nullptr;
    }
    auto *scan = static_cast<DirScan *>(std::malloc(sizeof(DirScan)));
    if (scan == nullptr) {
        closedir(d);
        dos_set_io_err(103);
        return nullptr;
    }
    scan->dir = d;
    return scan;
}

const char *dos_dir_next(DirScan *scan) {
    for (;;) {
        struct dirent *e = readdir(scan->dir);
        if (e == nullptr) {
            return nullptr;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            return e->d_name;
        }
    }
}

void dos_dir_close(DirScan *scan) {
    closedir(scan->dir);
    std::free(scan);
}

}  // namespace hostos
