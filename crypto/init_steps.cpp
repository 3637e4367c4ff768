// The subsystems' parts of initialisation and clean-up, in one place.
//
// Each stage and clean-up step belongs to the subsystem it names; a
// subsystem that is not part of the library yet has nothing to set up or
// tear down, and its entry here says so.
#include "internal/init.h"

#include <kovrel/asn1.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/objects.h"
#include "internal/trace.h"

#include "internal/opener_data.h"

#include <array>

namespace {
KVRL_OPENER_DATA kvrl::OpenerVar<kvrl_config_loader> g_config_loader;
}  // namespace

extern "C" {

// No legacy cipher or digest descriptors exist to be named yet.
void kvrl_register_cipher_names(void) {}
void kvrl_register_digest_names(void) {}

// The configuration layer installs its loader here; until it does, asking
// for the configuration fails.
int kvrl_config_int(const KOVREL_INIT_CONFIG *settings) {
    const kvrl_config_loader loader = *g_config_loader;
    return loader != nullptr ? loader(settings) : 0;
}

void kvrl_config_set_loader(kvrl_config_loader loader) { *g_config_loader = loader; }

// The async layer (jobs and wait contexts) keeps its start-up stage: it
// has nothing to set up yet, so the stage succeeds and its clean-up has
// nothing to undo.
int kvrl_async_init(void) { return 1; }
void kvrl_async_deinit(void) {}

}  // extern "C"

namespace {
// The name registry and the added signature triples go with the envelope
// layer's clean-up once there is one; the added objects after them, and
// after them the string-table entries added for them.
constexpr std::array<kvrl_cleanup_step, 4> kBefore{
    kvrl::obj::names_cleanup,
    kvrl::obj::sigid_cleanup,
    kvrl::obj::cleanup,
    ASN1_STRING_TABLE_cleanup,
};
constexpr std::array<kvrl_cleanup_step, 4> kAfter{
    kvrl_bio_cleanup,
    kvrl_err_strings_cleanup,
    [] { CRYPTO_secure_heap_done(); },
    kvrl_trace_cleanup,
};
}  // namespace

std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_before_registry() { return kBefore; }
std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_after_registry() { return kAfter; }
