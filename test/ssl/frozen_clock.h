// The platform clock held still for a test whose DTLS timers must run
// out on cue: they read the current time, which here stands at the
// moment the clock was made and moves only by advance().
#pragma once

#include "platform/host/timer.h"

#include <cstdint>
#include <ctime>

namespace ssl_test {

class FrozenClock {
  public:
    FrozenClock() {
        // The platform counts seconds from 1978.
        constexpr uint64_t kSeconds1970To1978 = 252460800;
        seconds_ = static_cast<uint64_t>(std::time(nullptr)) - kSeconds1970To1978;
        hostos::testing::set_system_time(seconds_, 0);
    }
    ~FrozenClock() { hostos::testing::clear_system_time(); }
    FrozenClock(const FrozenClock &) = delete;
    FrozenClock &operator=(const FrozenClock &) = delete;
    void advance(uint64_t nanos) {
        moved_ += nanos;
        hostos::testing::set_system_time(seconds_ + moved_ / 1000000000u,
                                         static_cast<uint32_t>(moved_ % 1000000000u / 1000u));
    }

  private:
    uint64_t seconds_ = 0;
    uint64_t moved_ = 0;
};

}  // namespace ssl_test
