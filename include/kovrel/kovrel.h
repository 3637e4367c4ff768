/*
 * Kovrel: every public header at once, and the interface record.
 *
 * An application that calls the library through its interface defines
 * KOVREL_VIA_INTERFACE before including this header and keeps its
 * interface pointer in IKovrel; every function name then calls through it.
 */
#ifndef KOVREL_KOVREL_H
#define KOVREL_KOVREL_H

#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/lhash.h>
#include <kovrel/stack.h>
#include <kovrel/vossik.h>
#include <kovrel/interface.h>

#endif
