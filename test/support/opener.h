// Test support: an opener of the library for the calling thread.
//
// Opener opens vossik.library, sets up the calling task and installs the
// opener's data base, so that a test can call the library's functions
// directly, as an entry would.  OpenerTest is the fixture for tests that
// need one opener.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/interface.h>

#include <cstdint>

namespace kvrl_test {

class Opener {
  public:
    explicit Opener(bool setup_task = true);
    ~Opener();
    Opener(const Opener &) = delete;
    Opener &operator=(const Opener &) = delete;

    kvrl_library *base() const { return base_; }
    KovrelIFace *iface() const { return iface_; }
    int32_t errnum = 0;

    // Runs f with this opener's data base installed (as an entry would).
    template <class F>
    auto run(F f) {
        Install in(*this);
        return f();
    }

    // Installs this opener's data base for the scope.
    class Install {
      public:
        explicit Install(const Opener &o);
        ~Install();

      private:
        char *saved_;
    };

  private:
    kvrl_library *base_ = nullptr;
    KovrelIFace *iface_ = nullptr;
    bool task_ = false;
    char *saved_ = nullptr;
};

class OpenerTest : public ::testing::Test {
  protected:
    Opener opener_;
};

}  // namespace kvrl_test
