// What the initialisation stages and the library clean-up call in the other
// subsystems.  crypto/init_steps.cpp is the one place that wires them up.
#pragma once

#include <kovrel/crypto.h>

#include <span>

using kvrl_cleanup_step = void (*)();

// Reads the configuration and runs its modules for the configuration
// stage; 1 on success.  The modules may create objects, whose lookups ask
// for the configuration again: the stage is marked while it runs, so such a
// request returns at once.
using kvrl_config_loader = int (*)(const KOVREL_INIT_CONFIG *settings);

extern "C" {
// Stages of KOVREL_init_crypto.
int kvrl_err_load_all_strings(void);
int kvrl_err_load_tls_strings(void);
void kvrl_register_legacy_cipher_names(void);
void kvrl_register_legacy_digest_names(void);
int kvrl_config_int(const KOVREL_INIT_CONFIG *settings);
// Marks the configuration loaded without loading it; returns value.
int kvrl_config_mark_loaded(int value);
// Installs the configuration stage's loader (null: none).
void kvrl_config_set_loader(kvrl_config_loader loader);
int kvrl_async_init(void);
void kvrl_async_deinit(void);
}

// The clean-up steps of the subsystems, in their order: those that run
// before the thread-stop registry goes, and those after it.
std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_before_registry();
std::span<const kvrl_cleanup_step> kvrl_cleanup_steps_after_registry();
