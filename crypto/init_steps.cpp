// The subsystems' parts of initialisation and clean-up, in one place.
//
// Each stage and clean-up step belongs to the subsystem it names; a
// subsystem that is not part of the library yet has nothing to set up or
// tear down, and its entry here says so.
#include "internal/init.h"

#include <kovrel/asn1.h>
#include <kovrel/cmp.h>

#include "internal/async.h"
#include "internal/bio.h"
#include "internal/conf.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/handout.h"
#include "internal/lib_ctx.h"
#include "internal/objects.h"
#include "internal/rand.h"
#include "internal/trace.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"
#include "internal/x509v3.h"

#include "internal/opener_data.h"

#include <array>

namespace {
KVRL_OPENER_DATA kvrl::OpenerVar<kvrl_config_loader> g_config_loader;
}  // namespace

extern "C" {

// The configuration stage loads the configuration file once per opener; a
// loader installed in its place (tests do) runs instead.
int kvrl_config_int(const KOVREL_INIT_CONFIG *settings) {
    const kvrl_config_loader loader = *g_config_loader;
    return loader != nullptr ? loader(settings) : kvrl::conf::config_int(settings);
}

int kvrl_config_mark_loaded(int value) { return kvrl::conf::mark_loaded(value); }

void kvrl_config_set_loader(kvrl_config_loader loader) { *g_config_loader = loader; }

// The async layer's start-up stage and its clean-up step.
int kvrl_async_init(void) { return kvrl::async::async_stage_init(); }
void kvrl_async_deinit(void) { kvrl::async::async_stage_cleanup(); }

}  // extern "C"

namespace {
// In the order of the library's clean-up, around the thread-stop
// registry: the random generators' data of the default context, the
// configuration's instances and modules, then the rest of the default
// library context's contents.
// clang-format off
constexpr std::array<kvrl_cleanup_step, 3> kBefore{
    kvrl_rand_cleanup,
    kvrl::conf::kvrl_conf_modules_cleanup,
    kvrl_lib_ctx_default_deinit,
};
// clang-format on
// Then the BIO kinds, the purposes added to the X.509 purpose table, the extension methods added and
// the copies of methods handed out, the name registry (the envelope layer's legacy
// names first, then every other entry, then the added signature triples), the algorithm tables handed out to the
// opener's callers, the object tables with the string-table entries added for them, the error strings, the secure heap,
// the CMP logging and the trace.
// clang-format off
constexpr std::array<kvrl_cleanup_step, 13> kAfter{
    kvrl_bio_cleanup,
    kvrl_x509_purpose_cleanup,
    kvrl_x509v3_ext_cleanup,
    kvrl_x509_trust_cleanup,
    kvrl_x509_vpm_cleanup,
    evp_cleanup_int,
    kvrl::handout::algorithms_cleanup,
    kvrl_obj_cleanup_int,
    ASN1_STRING_TABLE_cleanup,
    kvrl_err_strings_cleanup,
    [] { CRYPTO_secure_heap_done(); },
    KVRL_CMP_log_end,
    kvrl_trace_cleanup,
};
// clang-format on
}  // namespace

std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_before_registry() { return kBefore; }
std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_after_registry() { return kAfter; }
