// Test support: a task of an opener on the calling thread, as a program's
// own task sets itself up: set-up through the interface, the opener's data
// base installed, clean-up at the end.
#pragma once

#include "test/support/session.h"

#include <kovrel/vossik.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kvrl_test {

class Task {
  public:
    explicit Task(const Session &s) : s_(s), in_(s) {
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum_)}, {KVRL_TAG_END, 0}};
        ok_ = s.iface()->vossik_init_task(s.iface(), tags) == 0;
    }
    ~Task() { s_.iface()->vossik_cleanup_task(s_.iface(), nullptr); }
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    bool ok() const { return ok_; }

  private:
    const Session &s_;
    Session::Install in_;
    int32_t errnum_ = 0;
    bool ok_ = false;
};

// Starts n threads running f(i) together and waits for them.
template <class F>
void at_once(int n, F f) {
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < n; ++i) {
        ts.emplace_back([&go, &f, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            f(i);
        });
    }
    go = true;
    for (auto &t : ts) {
        t.join();
    }
}

}  // namespace kvrl_test
