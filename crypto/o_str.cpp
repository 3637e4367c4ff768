// Bounded string copies and clones.
#include <kovrel/crypto.h>

#include "internal/strings.h"

#include <cstring>

extern "C" {

char *KOVREL_str_clone(const char *str, const char *file, int line) {
    if (str == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(str) + 1;
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n, file, line));
    if (p != nullptr) {
        std::memcpy(p, str, n);
    }
    return p;
}

char *KOVREL_str_clone_n(const char *str, size_t s, const char *file, int line) {
    if (str == nullptr) {
        return nullptr;
    }
    size_t n = strnlen(str, s);
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n + 1, file, line));
    if (p != nullptr) {
        std::memcpy(p, str, n);
        p[n] = '\0';
    }
    return p;
}

size_t KOVREL_str_copy_bounded(char *dst, const char *src, size_t size) {
    size_t l = 0;
    for (; size > 1 && *src != '\0'; --size) {
        *dst++ = *src++;
        ++l;
    }
    if (size != 0) {
        *dst = '\0';
    }
    return l + std::strlen(src);
}

size_t KOVREL_str_append_bounded(char *dst, const char *src, size_t size) {
    size_t l = 0;
    for (; size > 0 && *dst != '\0'; --size, ++dst) {
        ++l;
    }
    return l + KOVREL_str_copy_bounded(dst, src, size);
}

}  // extern "C"
