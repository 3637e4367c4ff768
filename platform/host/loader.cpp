#include "platform/host/loader.h"

#include <cstdlib>
#include <cstring>

// The per-opener data segment: every mutable library global is placed in
// this section (include/internal/opener_data.h); the linker marks its ends.
extern "C" char __start_kvrl_data[];
extern "C" char __stop_kvrl_data[];

// The library files linked into this program ("LIBS:").
extern "C" const hostos::Resident kvrl_vossik_resident;

namespace hostos {
namespace {

constexpr size_t kSegmentAlign = 64;

struct Segment {
    const Resident *res;
};

unsigned &unload_count() {
    static unsigned n;  // the system's counter
    return n;
}

// Copying the data segment reads every byte of the section, including the
// padding that AddressSanitizer places between globals.
[[gnu::no_sanitize_address]] void copy_bytes(char *dst, const char *src, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[i];
    }
}

}  // namespace

struct ElfHandle {
    bool is_private;
};

const Resident *find_resident(const char *name) {
    const Resident *const all[] = {&kvrl_vossik_resident};
    for (const Resident *r : all) {
        if (r->match_word == 0x4AFC && r->match_tag == r && std::strcmp(r->name, name) == 0) {
            return r;
        }
    }
    return nullptr;
}

void *loader_segment_list(const Resident *res) {
    auto *s = static_cast<Segment *>(std::malloc(sizeof(Segment)));
    if (s != nullptr) {
        s->res = res;
    }
    return s;
}

void loader_unload(void *seglist) {
    ++unload_count();
    std::free(seglist);
}

unsigned loader_unloads() { return unload_count(); }

ElfHandle *elf_handle_of_segment(void *seglist) {
    if (seglist == nullptr) {
        return nullptr;
    }
    static ElfHandle segment_handle{false};  // owned by the loader
    return &segment_handle;
}

ElfHandle *elf_open_private(ElfHandle *segment_handle) {
    if (segment_handle == nullptr) {
        return nullptr;
    }
    auto *h = static_cast<ElfHandle *>(std::malloc(sizeof(ElfHandle)));
    if (h != nullptr) {
        h->is_private = true;
    }
    return h;
}

void elf_close(ElfHandle *h) {
    if (h != nullptr && h->is_private) {
        std::free(h);
    }
}

char *elf_loaded_data_segment() { return __start_kvrl_data; }

size_t elf_data_segment_size() { return static_cast<size_t>(__stop_kvrl_data - __start_kvrl_data); }

void *elf_copy_data_segment(ElfHandle *h, size_t *offset) {
    if (h == nullptr) {
        return nullptr;
    }
    size_t n = elf_data_segment_size();
    size_t rounded = (n + kSegmentAlign - 1) / kSegmentAlign * kSegmentAlign;
    void *copy = std::aligned_alloc(kSegmentAlign, rounded == 0 ? kSegmentAlign : rounded);
    if (copy == nullptr) {
        return nullptr;
    }
    copy_bytes(static_cast<char *>(copy), __start_kvrl_data, n);
    if (offset != nullptr) {
        *offset = 0;
    }
    return copy;
}

void elf_free_data_segment(ElfHandle *, void *copy) { std::free(copy); }

}  // namespace hostos
