// An opener of the library for the calling thread, without GoogleTest, for
// tests, benchmarks and fuzz replay alike.
//
// A Session opens vossik.library, gets its interface, sets up the calling
// task (unless asked not to) and installs the opener's data base, so that
// its owner can call the library's functions directly, as an entry would.
// The destructor cleans the task up, restores the previous data base and
// closes the library.
#pragma once

#include <kovrel/interface.h>

#include <cstdint>

namespace kvrl_test {

class Session {
  public:
    explicit Session(bool setup_task = true) noexcept;
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The library opened, its interface found and (when asked) the task set up.
    bool ok() const noexcept { return iface_ != nullptr && task_ == setup_task_; }
    kvrl_library *base() const noexcept { return base_; }
    KovrelIFace *iface() const noexcept { return iface_; }
    // The error number the task's set-up pointed the library at.
    int32_t errnum = 0;

    // Installs this opener's data base for the scope.
    class Install {
      public:
        explicit Install(const Session &s) noexcept;
        ~Install();
        Install(const Install &) = delete;
        Install &operator=(const Install &) = delete;

      private:
        char *saved_;
    };

    // Runs f with this opener's data base installed.
    template <class F>
    auto run(F f) {
        Install in(*this);
        return f();
    }

  private:
    kvrl_library *base_ = nullptr;
    KovrelIFace *iface_ = nullptr;
    bool setup_task_;
    bool task_ = false;
    char *saved_ = nullptr;
};

// Sets the calling task up again with other tags (a socket library, say):
// the record of its earlier set-up is cleaned up first, since a second
// set-up adds a record that look-ups would not find behind the first.
// The session's destructor cleans up the new record.
uint32_t set_up_task_again(const Session &s, const kvrl_tag_item *tags) noexcept;

}  // namespace kvrl_test
