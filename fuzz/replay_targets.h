// The replay program's table of fuzz targets (made by fuzz/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct FuzzTarget {
    const char *name;
    void (*run)(std::span<const uint8_t> data);
};

extern const FuzzTarget kFuzzTargets[];
extern const size_t kFuzzTargetCount;
