// The subsystems' parts of initialisation and clean-up, in one place.
//
// Each stage and clean-up step belongs to the subsystem it names; a
// subsystem that is not part of the library yet has nothing to set up or
// tear down, and its entry here says so.
#include "internal/init.h"

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/trace.h"

#include <array>

extern "C" {

// No legacy cipher or digest descriptors exist to be named yet.
void kvrl_register_cipher_names(void) {}
void kvrl_register_digest_names(void) {}

// There is no configuration reader yet.  Without settings the stage loads
// the default configuration file, whose absence is no failure: it loads
// nothing and succeeds, so that the default context's fetches, which run
// this stage first, work.  Settings name a file to load, which cannot be
// read: the stage fails.
int kvrl_config_int(const KOVREL_INIT_CONFIG *settings) { return settings == nullptr ? 1 : 0; }

// The async layer (jobs and wait contexts) keeps its start-up stage: it
// has nothing to set up yet, so the stage succeeds and its clean-up has
// nothing to undo.
int kvrl_async_init(void) { return 1; }
void kvrl_async_deinit(void) {}

}  // extern "C"

namespace {
// The random generators and the configuration modules, which would come
// first, are not part of the library yet.
constexpr std::array<kvrl_cleanup_step, 1> kBefore{
    kvrl_lib_ctx_default_deinit,
};
// The envelope layer's name tables, the object tables and the CMP log,
// between these, are not part of the library yet.
constexpr std::array<kvrl_cleanup_step, 4> kAfter{
    kvrl_bio_cleanup,
    kvrl_err_strings_cleanup,
    [] { CRYPTO_secure_heap_done(); },
    kvrl_trace_cleanup,
};
}  // namespace

std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_before_registry() { return kBefore; }
std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_after_registry() { return kAfter; }
