// Version numbers and texts, information texts and the processor
// capability word.
#include <kovrel/crypto.h>

#include "internal/core.h"
#include "internal/cpu.h"
#include "internal/opener_data.h"
#include "internal/platform.h"

#include <cstdio>
#include <cstring>

#ifndef KOVREL_COMPILER_DESCRIPTION
// Must expand to a string literal, since kCompilerText joins it to its prefix at compile time.
#define KOVREL_COMPILER_DESCRIPTION "g++ " __VERSION__
#endif

namespace {

// KOVREL_cpu_probe fills caps; kvrl_info_init builds the texts from it once, under info_once.
struct info_state {
    uint32_t caps;
    CRYPTO_ONCE_WORD info_once;
    char cpu_info[128];
    char seed_source[512];
    const char *seed_source_text;
};

KVRL_OPENER_DATA kvrl::OpenerVar<info_state> g_info;

constexpr char kCompilerText[] = "compiler: " KOVREL_COMPILER_DESCRIPTION;

// Appends one formatted item to the text already in buf, which must be terminated. A non-null arg
// is formatted as a string and num is ignored; a null arg formats num instead. Text that does not
// fit is truncated, and a full buffer is left as it is.
void append(char *buf, size_t size, const char *fmt, const char *arg, unsigned num) {
    size_t used = std::strlen(buf);
    if (used + 1 >= size) {
        return;
    }
    if (arg != nullptr) {
        std::snprintf(buf + used, size - used, fmt, arg);
    } else {
        std::snprintf(buf + used, size - used, fmt, num);
    }
}

}  // namespace

// Runs through info_once, because a second run would append the same texts again. caps is read
// here, so a probe that runs later does not change cpu_info.
extern "C" void kvrl_info_init(void) {
    info_state &s = *g_info;
    append(s.cpu_info, sizeof s.cpu_info, "CPUINFO: KOVREL_ppccap=0x%x", nullptr, s.caps);
    // The variable is only reported: it changes nothing.
    if (const char *env = kvrl_getenv_checked("KOVREL_ppccap")) {
        append(s.cpu_info, sizeof s.cpu_info, " env:%s", env, 0);
    }
    // The separating space is needed only when a source is already listed.
    if (s.seed_source[0] != '\0') {
        append(s.seed_source, sizeof s.seed_source, "%s", " ", 0);
    }
    append(s.seed_source, sizeof s.seed_source, "%s", "os-specific", 0);
    // Null until this point, so readers must run the once first.
    s.seed_source_text = s.seed_source;
}

extern "C" {

// The hex digits split as 4, 01, 00, 01, 0: major 4, minor 1, patch 1. They must agree with the
// three functions below and with the version texts.
unsigned int KOVREL_packed_version_number(void) { return 0x40100010u; }
unsigned int KOVREL_major_version_number(void) { return 4; }
unsigned int KOVREL_minor_version_number(void) { return 1; }
unsigned int KOVREL_patch_version_number(void) { return 1; }
const char *KOVREL_pre_release_text(void) { return ""; }
const char *KOVREL_build_metadata_text(void) { return ""; }

const char *KOVREL_version_text(int type) {
    switch (type) {
    case KOVREL_VERSION_TEXT:
        return "Kovrel 4.1.1 1 Dec 2026";
    case KOVREL_COMPILER_TEXT:
        return kCompilerText;
    case KOVREL_BUILT_ON_TEXT:
        return "built on: Wed Dec  2 18:28:42 2026 UTC";
    case KOVREL_PLATFORM_TEXT:
        return "platform: amiga-os4";
    case KOVREL_DIR_TEXT:
        return "KOVRELDIR: \"Vossik:\"";
    case KOVREL_ENGINES_DIR_TEXT:
        return "ENGINESDIR: N/A";
    case KOVREL_VERSION_STRING_TEXT:
    case KOVREL_FULL_VERSION_STRING_TEXT:
        return "4.1.1";
    case KOVREL_MODULES_DIR_TEXT:
        return "MODULESDIR: \"Vossik:modules\"";
    case KOVREL_CPU_INFO_TEXT: {
        info_state &s = *g_info;
        // Only this case needs the built text; the others return constants.
        CRYPTO_once_run(&s.info_once, kvrl_info_init);
        return s.cpu_info[0] != '\0' ? s.cpu_info : "CPUINFO: N/A";
    }
    case KOVREL_WINCTX_TEXT:
        return "KVRL_WINCTX: Undefined";
    default:
        return "not available";
    }
}

const char *KOVREL_info_text(int type) {
    info_state &s = *g_info;
    // Runs before the switch because both the seed source and the CPU settings depend on it.
    CRYPTO_once_run(&s.info_once, kvrl_info_init);
    switch (type) {
    case KOVREL_INFO_CONFIG_DIR:
        return "Vossik:";
    case KOVREL_INFO_MODULES_DIR:
        return "Vossik:modules";
    case KOVREL_INFO_DSO_EXTENSION:
        return ".so";
    case KOVREL_INFO_DIR_FILENAME_SEPARATOR:
        return "/";
    case KOVREL_INFO_LIST_SEPARATOR:
        return ";";
    case KOVREL_INFO_SEED_SOURCE:
        return s.seed_source_text;
    case KOVREL_INFO_CPU_SETTINGS:
        // Skips the nine characters of the prefix, so "CPUINFO: KOVREL_ppccap=0x3" yields
        // "KOVREL_ppccap=0x3". Unlike KOVREL_version_text, an empty text gives null here.
        return s.cpu_info[0] != '\0' ? s.cpu_info + std::strlen("CPUINFO: ") : nullptr;
    case KOVREL_INFO_WINDOWS_CONTEXT:
        return "Undefined";
    default:
        return nullptr;
    }
}

// The same path appears in KOVREL_version_text and KOVREL_info_text, so a change has to be made in
// all three.
const char *kvrl_default_modules_dir(void) { return "Vossik:modules"; }

// Returns whatever the last KOVREL_cpu_probe stored, without probing.
uint32_t kvrl_cpu_caps(void) { return g_info->caps; }

}  // extern "C"

// Collects the bits in a local word and stores them once at the end, so g_info never holds a
// partly built set.
extern "C" void KOVREL_cpu_probe(void) {
    uint32_t caps = 0;
    uint32_t family = kvrl::sys::cpu_family();
    // Every family except 8 is given the FPU bit; 5 and 7 also get the 64-bit one.
    if (family != 8) {
        caps |= KOVREL_PPC_FPU;
    }
    if (family == 5 || family == 7) {
        caps |= KOVREL_PPC_FPU | KOVREL_PPC_FPU64;
    }
    if (kvrl::sys::cpu_vector_unit() == 1) {
        uint32_t v = kvrl::sys::exec_version(), r = kvrl::sys::exec_revision();
        // AltiVec needs exec 51.12 or later as well as the vector unit: 51.11 fails, while 51.12
        // and 52.0 pass.
        if (v > 51 || (v == 51 && r > 11)) {
            caps |= KOVREL_PPC_ALTIVEC;
        }
    }
    // These bits are added whatever the family and exec version tests decided.
    caps |= kvrl::sys::cpu_host_vector();
    g_info->caps = caps;
}
