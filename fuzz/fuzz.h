// Fuzz targets: each defines fuzz() over one input.  Outside the fuzzing
// build they are built with replay.cpp into one program that runs every
// file of a target's corpus directory, so the seeds run as a test; a failed
// property aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Inputs longer than this are cut: larger ones find nothing new.
constexpr size_t kFuzzMaxInput = 1 << 16;

// In the replay program, which holds every target, each target's fuzz() is
// renamed (KOVREL_FUZZ_ENTRY, set per target by fuzz/CMakeLists.txt) and
// reached through its table (fuzz/replay_targets.h).
#ifdef KOVREL_FUZZ_ENTRY
#define fuzz KOVREL_FUZZ_ENTRY
#endif

// Runs with an opener of the library set up for the calling task.
void fuzz(std::span<const uint8_t> data);

// Stops the run when a property does not hold.
[[noreturn]] void fuzz_fail(const char *what, const char *file, int line);
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_fail(#cond, __FILE__, __LINE__))

// Strict UTF-8 (for the targets that check the text a conversion gives): shortest forms, nothing above U+10FFFF, and
// no surrogates unless they are allowed.
inline bool valid_utf8(const unsigned char *p, size_t n, bool surrogates_allowed = false) {
    for (size_t i = 0; i < n;) {
        const unsigned c = p[i];
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) {
            return false;
        }
        unsigned cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (!surrogates_allowed && cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}
