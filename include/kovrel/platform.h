/*
 * Kovrel: the records every caller of the library's interface sees.
 *
 * An application opens "vossik.library", obtains the interface "main" of
 * the base it got, and calls every function through that interface.  The
 * interface record starts with kvrl_interface_data and continues with one
 * function pointer per slot (<kovrel/interface.h>, generated from the
 * interface description).
 */
#ifndef KOVREL_PLATFORM_H
#define KOVREL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The system's record of a library (opaque to callers). */
struct kvrl_library;

/* Head of every interface record. */
struct kvrl_interface_data {
    struct kvrl_library *lib_base; /* the library the interface belongs to */
    void *environment;             /* the opener's data base, installed by every entry */
    uint32_t ref_count;
    uint32_t version;
    uint32_t flags;
    const char *name;
};

/* A tag list entry.  Lists end with KVRL_TAG_END. */
typedef uint32_t kvrl_tag;
typedef uintptr_t kvrl_tag_data;
struct kvrl_tag_item {
    kvrl_tag tag;
    kvrl_tag_data data;
};
#define KVRL_TAG_END 0u    /* ends the list */
#define KVRL_TAG_IGNORE 1u /* this entry is skipped */
#define KVRL_TAG_MORE 2u   /* the list continues at data */
#define KVRL_TAG_SKIP 3u   /* this entry and the next data entries are skipped */
#define KVRL_TAG_USER 0x80000000u

/* Tag values passed through variable-argument forms must be pointer-wide. */
#define KVRL_TAG_DATA(x) ((kvrl_tag_data)(x))

/* One word of an argument block (see the block-maker slots). */
typedef uintptr_t kvrl_block_word;

#ifdef __cplusplus
}
#endif
#endif
