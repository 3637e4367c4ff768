// Test support: an opener of the library for the calling thread.
//
// Opener is a Session (test/support/session.h) that reports a failed open
// or set-up as a test failure.  OpenerTest is the fixture for tests that
// need one opener.
#pragma once

#include <gtest/gtest.h>

#include "test/support/session.h"

namespace kvrl_test {

class Opener : public Session {
  public:
    explicit Opener(bool setup_task = true) : Session(setup_task) {
        EXPECT_TRUE(ok()) << "cannot open the library or set up the task";
    }
};

class OpenerTest : public ::testing::Test {
  protected:
    Opener opener_;
};

}  // namespace kvrl_test
