// libFuzzer's entry points (the KOVREL_FUZZ build, tools/build.sh fuzz):
// one opener of the library for the whole run, then fuzz() on each input.
#include "fuzz/fuzz.h"

#include "test/support/session.h"

#include <cstdio>
#include <cstdlib>

void fuzz_fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

namespace {

kvrl_test::Session *g_session;  // the fuzzing program's own state, not the library's

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_session = new kvrl_test::Session;
    if (!g_session->ok()) {
        std::fprintf(stderr, "cannot open the library or set up the task\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kFuzzMaxInput) {
        return -1;  // not kept in the corpus
    }
    fuzz(std::span<const uint8_t>(data, size));
    return 0;
}
