// Fuzz targets: each defines fuzz() over one input.  Under GCC they are
// built with replay.cpp into a program that runs every file of a corpus
// directory, so the seeds run as a test; a failed property aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Inputs longer than this are cut: larger ones find nothing new.
constexpr size_t kFuzzMaxInput = 1 << 16;

// Runs with an opener of the library set up for the calling task.
void fuzz(std::span<const uint8_t> data);

// Stops the run when a property does not hold.
[[noreturn]] void fuzz_fail(const char *what, const char *file, int line);
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzz_fail(#cond, __FILE__, __LINE__))
