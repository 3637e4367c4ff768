/* A qemu-user plugin that counts how often each translated block runs and
 * writes every block at exit, one line each:
 *
 *     <guest address, hex> <instructions> <executions> <isync> <sync> <larx>
 *
 * The last three count the block's PowerPC instructions of those kinds
 * (larx: lwarx and the other load-and-reserve forms; sync: sync and
 * lwsync).  They matter under qemu beyond their number: qemu ends the
 * block at every isync and goes back to its main loop, which costs some
 * hundred host instructions where a chained block costs none.
 *
 * bench/qemu_profile.py maps the addresses to the program's functions
 * (a static program: nm) and turns the lines into instructions per
 * function.  qemu's own hotblocks plugin prints only the twenty busiest
 * blocks; a profile needs all of them.
 *
 *     qemu-ppc -plugin libblocks.so,out=<file> ./program
 *
 * With start=<hex address> and stop=<hex address> the counts cover only
 * the stretch between the last run of the block at start and the next run
 * of the block at stop (a benchmark's timed loop: Google Benchmark's
 * State::StartKeepRunning and FinishKeepRunning), so that work done before
 * it, such as making a key, is left out.
 *
 * One vCPU (qemu-user running a single-threaded program): the counters are
 * added to inline, without locks.  A block translated again (the same
 * address, the same length) shares its counter; the same address with
 * another length (a block cut at a page end, say) gets one of its own.
 */
#include <inttypes.h>
#include <pthread.h>
#include <qemu-plugin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

typedef struct {
    uint64_t vaddr;
    uint64_t insns;
    uint64_t execs;
    uint64_t kept; /* execs when the block at stop last ran */
    unsigned isync, sync, larx;
} Block;

/* Open addressing on (address, length); the table doubles at half full.
 * Blocks are allocated one by one because qemu keeps a pointer to each
 * counter in the translated code: they never move. */
static Block **table;
static size_t capacity;
static size_t used;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char *out_path;
static uint64_t start_at, stop_at;
static int windowed, stopped;

static size_t slot_of(Block *const *t, size_t cap, uint64_t vaddr, uint64_t insns) {
    uint64_t h = (vaddr * 4096u + insns) * 0x9E3779B97F4A7C15ull;
    size_t i = (size_t)(h >> 17) & (cap - 1);
    while (t[i] != NULL && (t[i]->vaddr != vaddr || t[i]->insns != insns)) {
        i = (i + 1) & (cap - 1);
    }
    return i;
}

static void grow(void) {
    const size_t cap = capacity != 0 ? capacity * 2 : 1u << 16;
    Block **t = calloc(cap, sizeof *t);
    if (t == NULL) {
        abort();
    }
    for (size_t i = 0; i < capacity; i++) {
        if (table[i] != NULL) {
            t[slot_of(t, cap, table[i]->vaddr, table[i]->insns)] = table[i];
        }
    }
    free(table);
    table = t;
    capacity = cap;
}

/* Every counter from zero, at the start of the stretch counted. */
static void at_start(unsigned int vcpu, void *p) {
    (void)vcpu;
    (void)p;
    for (size_t i = 0; i < capacity; i++) {
        if (table[i] != NULL) {
            table[i]->execs = 0;
        }
    }
    stopped = 0;
}

static void at_stop(unsigned int vcpu, void *p) {
    (void)vcpu;
    (void)p;
    if (stopped) {
        return;
    }
    for (size_t i = 0; i < capacity; i++) {
        if (table[i] != NULL) {
            table[i]->kept = table[i]->execs;
        }
    }
    stopped = 1;
}

static int cmp_addr(const void *a, const void *b) {
    const Block *x = *(Block *const *)a;
    const Block *y = *(Block *const *)b;
    if (x->vaddr != y->vaddr) {
        return x->vaddr < y->vaddr ? -1 : 1;
    }
    return x->insns < y->insns ? -1 : x->insns > y->insns;
}

static void plugin_exit(qemu_plugin_id_t id, void *p) {
    (void)id;
    (void)p;
    pthread_mutex_lock(&lock);
    Block **all = calloc(used + 1, sizeof *all);
    size_t n = 0;
    for (size_t i = 0; i < capacity; i++) {
        if (table[i] != NULL) {
            all[n++] = table[i];
        }
    }
    qsort(all, n, sizeof *all, cmp_addr);
    FILE *f = out_path != NULL ? fopen(out_path, "w") : NULL;
    if (f == NULL) {
        f = stderr;
    }
    for (size_t i = 0; i < n; i++) {
        const uint64_t execs = windowed ? all[i]->kept : all[i]->execs;
        if (execs != 0) {
            fprintf(f, "%" PRIx64 " %" PRIu64 " %" PRIu64 " %u %u %u\n", all[i]->vaddr, all[i]->insns, execs,
                    all[i]->isync, all[i]->sync, all[i]->larx);
        }
    }
    if (f != stderr) {
        fclose(f);
    }
    free(all);
    pthread_mutex_unlock(&lock);
}

static void tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    const uint64_t vaddr = qemu_plugin_tb_vaddr(tb);
    const uint64_t n = qemu_plugin_tb_n_insns(tb);
    pthread_mutex_lock(&lock);
    if (2 * (used + 1) > capacity) {
        grow();
    }
    const size_t i = slot_of(table, capacity, vaddr, n);
    if (table[i] == NULL) {
        Block *b = calloc(1, sizeof *b);
        if (b == NULL) {
            abort();
        }
        b->vaddr = vaddr;
        b->insns = n;
        for (size_t k = 0; k < n; k++) {
            const struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, k);
            if (qemu_plugin_insn_size(insn) != 4) {
                continue;
            }
            const unsigned char *d = qemu_plugin_insn_data(insn);
            /* PowerPC words are big-endian in guest memory. */
            const uint32_t w = (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3];
            if (w == 0x4c00012cu) {
                b->isync++;
            } else if ((w & 0xff9fffffu) == 0x7c0004acu) {
                b->sync++;
            } else if ((w & 0xfc0007feu) == 0x7c000028u || (w & 0xfc0007feu) == 0x7c000068u ||
                       (w & 0xfc0007feu) == 0x7c0000e8u || (w & 0xfc0007feu) == 0x7c0000a8u) {
                b->larx++; /* lwarx, lbarx, lharx, ldarx */
            }
        }
        table[i] = b;
        used++;
    }
    Block *b = table[i];
    pthread_mutex_unlock(&lock);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->execs, 1);
    if (windowed && vaddr == start_at) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, at_start, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
    if (windowed && vaddr == stop_at) {
        qemu_plugin_register_vcpu_tb_exec_cb(tb, at_stop, QEMU_PLUGIN_CB_NO_REGS, NULL);
    }
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0) {
            out_path = strdup(argv[i] + 4);
        } else if (strncmp(argv[i], "start=", 6) == 0) {
            start_at = strtoull(argv[i] + 6, NULL, 16);
            windowed = 1;
        } else if (strncmp(argv[i], "stop=", 5) == 0) {
            stop_at = strtoull(argv[i] + 5, NULL, 16);
            windowed = 1;
        } else {
            fprintf(stderr, "blocks plugin: unknown argument %s\n", argv[i]);
            return -1;
        }
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, tb_trans);
    qemu_plugin_register_atexit_cb(id, plugin_exit, NULL);
    return 0;
}
