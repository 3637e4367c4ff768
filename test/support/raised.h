// Test support: a look at the error a call left on the calling task's
// queue.
#pragma once

#include <kovrel/err.h>

#include <cstdint>
#include <string>

namespace kvrl_test {

struct Raised {
    int lib = 0;
    int reason = 0;
    std::string data;
};

// The oldest error on the queue (the first one raised), or all zero.
inline Raised oldest_error() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) {
        return {};
    }
    return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF, data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
}

// The function that refused a repeated parameter, from the error queue
// (empty when no "repeated parameter" was raised); the queue is emptied.
inline std::string repeat_refused_by() {
    std::string by;
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    while (const uint32_t code = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) {
        if (by.empty() && ERR_CODE_LIB(code) == ERR_LIB_PROV && ERR_CODE_REASON(code) == PROV_R_REPEATED_PARAMETER) {
            by = func != nullptr ? func : "";
        }
    }
    return by;
}

// The reason number of a common reason, without its flags.
constexpr int common(int reason) { return reason & 0xFFF; }

}  // namespace kvrl_test
