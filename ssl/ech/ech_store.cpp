// The ECH key store: ECHConfigList decoding and encoding (version 0xfe0d),
// the PEM form with an optional private key, new configurations with fresh
// HPKE keys, and selection and pruning of entries.
#include "ech_local.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/rand.h>
#include <kovrel/x509_vfy.h>

#include "internal/core.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"
#include "internal/stack.h"
#include "internal/strings.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

void raise(int reason) { KVRL_RAISE(ERR_LIB_SSL, reason); }

// kvrl_time_now counts nanoseconds, and the integer division rounds down to whole seconds:
// 1,999,999,999 gives 1. Load times and ages in the store all use this unit.
int64_t now_seconds() { return static_cast<int64_t>(kvrl_time_now() / 1000000000u); }

// The library is built without exceptions: the containers' allocation
// failures end the program, as in the rest of the TLS code.
template <class F>
int guarded(F &&f) noexcept {
    return f();
}

// Appends the low 16 bits of v in network byte order, so 0xfe0d goes out as fe, 0d. Higher bits
// are dropped silently, so a caller with a larger value has to check its range first.
void put_u16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A caller-owned copy of a string (KOVREL_free), or none.
char *c_string(const std::string &s) {
    // The extra byte holds the terminating NUL that c_str() supplies, so an empty string still
    // gives a real one-byte allocation and null can only mean that memory ran out.
    auto *p = static_cast<char *>(KVRL_MALLOC(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.c_str(), s.size() + 1);
    }
    return p;
}

// An ECHConfigList of the given ECHConfigs.
std::vector<uint8_t> as_list(std::span<const KVRL_ECHSTORE_ENTRY *const> entries) {
    // Two bytes are set aside for the length prefix, which is filled in last because the total is
    // known only then. Entries of 62 and 70 encoded bytes give a 134-byte result whose prefix
    // reads 132: the prefix does not count itself.
    std::vector<uint8_t> out(2);
    for (const KVRL_ECHSTORE_ENTRY *e : entries) {
        out.insert(out.end(), e->encoded, e->encoded + e->encoded_len);
    }
    kvrl::store_be16(out.data(), static_cast<uint16_t>(out.size() - 2));
    return out;
}

// An owned copy of the bytes (none for none), into *out; false when
// memory ran out.
bool dup_bytes(std::span<const uint8_t> in, unsigned char *&out, uint32_t &out_len) {
    // Both outputs are cleared first, so pointer and length agree on every return. Whatever the
    // pointer held before is overwritten without being freed, so this is meant for fields that are
    // still empty.
    out = nullptr;
    out_len = 0;
    if (in.empty()) {
        return true;
    }
    out = static_cast<unsigned char *>(KVRL_MEMDUP(in.data(), in.size()));
    if (out == nullptr) {
        return false;
    }
    out_len = static_cast<uint32_t>(in.size());
    return true;
}

// The element functions of the entries' and extensions' stacks.
void ext_free(KVRL_ECHSTORE_EXT *x) {
    if (x != nullptr) {
        KVRL_FREE(x->val);
        kvrl::destroy(x);
    }
}

KVRL_ECHSTORE_EXT *ext_dup(const KVRL_ECHSTORE_EXT *o) {
    auto *x = kvrl::create<KVRL_ECHSTORE_EXT>();
    if (x == nullptr) {
        return nullptr;
    }
    x->type = o->type;
    // An extension without a value keeps a null val and a length of 0. The length is set only once
    // the copy exists, so a half-made element never claims bytes it does not have.
    if (o->len != 0) {
        if ((x->val = static_cast<unsigned char *>(KVRL_MEMDUP(o->val, o->len))) == nullptr) {
            kvrl::destroy(x);
            return nullptr;
        }
        x->len = o->len;
    }
    return x;
}

void ext_free_fn(void *p) { ext_free(static_cast<KVRL_ECHSTORE_EXT *>(p)); }
void *ext_copy_fn(const void *p) { return ext_dup(static_cast<const KVRL_ECHSTORE_EXT *>(p)); }
void entry_free_fn(void *p) { kvrl_echstore_entry_free(static_cast<KVRL_ECHSTORE_ENTRY *>(p)); }
void *entry_copy_fn(const void *p) { return kvrl_echstore_entry_dup(static_cast<const KVRL_ECHSTORE_ENTRY *>(p)); }

// Appends the entry to the store, making the stack with the first one; the
// store owns the entry from here, or the entry is freed.
bool add_entry(KVRL_ECHSTORE *es, KVRL_ECHSTORE_ENTRY *e) {
    // The entry is freed here on both failure paths, so a caller hands over a released pointer and
    // must not touch it again, whatever the result.
    if (es->entries == nullptr && (es->entries = kvrl::sk_create_typed()) == nullptr) {
        kvrl_echstore_entry_free(e);
        return false;
    }
    if (KOVREL_sk_append(es->entries, e) == 0) {
        kvrl_echstore_entry_free(e);
        return false;
    }
    return true;
}

// Removes and frees the entry at i.
void drop_entry(KVRL_ECHSTORE *es, int i) {
    kvrl_echstore_entry_free(static_cast<KVRL_ECHSTORE_ENTRY *>(KOVREL_sk_remove_at(es->entries, i)));
}

// An entry freed when the scope ends, unless released.
struct EntryHolder {
    // Allocated on construction, so e is null when memory ran out and each user has to test it
    // before filling it in. The destructor copes with that null, and also with an entry that is
    // only partly filled.
    KVRL_ECHSTORE_ENTRY *e = kvrl::create<KVRL_ECHSTORE_ENTRY>();
    EntryHolder() = default;
    EntryHolder(const EntryHolder &) = delete;
    EntryHolder &operator=(const EntryHolder &) = delete;
    ~EntryHolder() { kvrl_echstore_entry_free(e); }
    // Leaves null behind, so the destructor then frees nothing and the new owner holds the only
    // pointer.
    KVRL_ECHSTORE_ENTRY *release() { return std::exchange(e, nullptr); }
};

// Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) is compared as 'a' (0x61) and
// one range covers both.
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Whether the label reads as a number, so that the name could be taken
// for an IPv4 address.
bool numeric_label(std::string_view label) {
    if (label.empty()) {
        return false;
    }
    // A hexadecimal label needs at least one digit after the prefix. "0x1f" is a number; a bare
    // "0x" drops through to the decimal loop, where the 'x' makes it a plain label.
    if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (size_t i = 2; i < label.size(); ++i) {
            if (!is_hex(label[i])) {
                return false;
            }
        }
        return true;
    }
    for (char c : label) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Decodes the contents of one ECHConfig of version 0xfe0d; the reason of a
// refusal is raised here.
bool decode_contents(kvrl::PacketReader contents, KVRL_ECHSTORE_ENTRY &e) {
    uint16_t kem = 0;
    kvrl::PacketReader pub;
    kvrl::PacketReader suites;
    kvrl::PacketReader name;
    kvrl::PacketReader exts;
    std::span<const uint8_t> bytes;
    // The fields are read strictly in wire order, so the short-circuit chain doubles as the
    // parser. A suite takes four bytes (KDF and AEAD), which is why the suites' length must be a
    // nonzero multiple of 4: 8 bytes are two suites, 6 are refused. Whatever was stored in e
    // before a refusal is freed with the entry by the caller's holder.
    if (!contents.get_u8(e.config_id) || !contents.get_u16(kem) || !contents.get_prefixed(2, pub) ||
        !contents.get_prefixed(2, suites) || suites.empty() || suites.remaining() % 4 != 0 ||
        !contents.get_u8(e.max_name_length) || !contents.get_prefixed(1, name) || name.remaining() < 4) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    if (!pub.get_bytes(pub.remaining(), bytes)) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    if (!dup_bytes(bytes, e.pub, e.pub_len)) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    // At least 1, since an empty suite list was refused above, so the allocation is never for zero
    // elements.
    const size_t nsuites = suites.remaining() / 4;
    e.suites = static_cast<KVRL_HPKE_SUITE_IDS *>(KVRL_MALLOC_ARRAY(nsuites, sizeof(KVRL_HPKE_SUITE_IDS)));
    if (e.suites == nullptr) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    while (!suites.empty()) {
        uint16_t kdf = 0;
        uint16_t aead = 0;
        if (!suites.get_u16(kdf) || !suites.get_u16(aead)) {
            raise(SSL_R_ECH_DECODE_ERROR);
            return false;
        }
        // The wire form names the KEM once per configuration, while an entry keeps full triples,
        // so the same KEM is repeated in each. nsuites grows with each stored element and
        // therefore never counts an unfilled slot.
        e.suites[e.nsuites++] = KVRL_HPKE_SUITE_IDS{kem, kdf, aead};
    }
    // A NUL inside the name is refused because the name is kept as a C string: later code would
    // see only the part before it, while the encoded bytes carried the whole.
    if (!name.get_bytes(name.remaining(), bytes) || std::memchr(bytes.data(), 0, bytes.size()) != nullptr ||
        (e.public_name = KVRL_STRNDUP(reinterpret_cast<const char *>(bytes.data()), bytes.size())) == nullptr) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    if (!contents.get_prefixed(2, exts)) {
        raise(SSL_R_ECH_DECODE_ERROR);
        return false;
    }
    while (!exts.empty()) {
        uint16_t type = 0;
        kvrl::PacketReader value;
        // The value is bounded before it is copied, and that bound also has to keep the length
        // within the 16-bit len field it is narrowed to below.
        if (!exts.get_u16(type) || !exts.get_prefixed(2, value) || value.remaining() > kvrl::ech::kMaxExtensionValue ||
            !value.get_bytes(value.remaining(), bytes)) {
            raise(SSL_R_BAD_ECHCONFIG_EXTENSION);
            return false;
        }
        auto *x = kvrl::create<KVRL_ECHSTORE_EXT>();
        uint32_t len = 0;
        // The value is attached to x before x joins the stack, so ext_free releases both if the
        // append fails. Once appended, x belongs to e.exts, and its type and length are filled in
        // through the same pointer.
        if (x == nullptr || !dup_bytes(bytes, x->val, len) ||
            (e.exts == nullptr && (e.exts = kvrl::sk_create_typed()) == nullptr) || KOVREL_sk_append(e.exts, x) == 0) {
            ext_free(x);
            raise(SSL_R_BAD_ECHCONFIG_EXTENSION);
            return false;
        }
        x->type = type;
        x->len = static_cast<uint16_t>(len);
    }
    // Bytes of the contents after the extensions are left for later
    // versions of the format.
    return true;
}

// Whether the key's public half is the entry's public key.
bool key_matches(EVP_PKEY *key, const KVRL_ECHSTORE_ENTRY &e, bool &failed) {
    // The result has three outcomes: a match returns true, a different key returns false, and a
    // key that cannot give its public encoding, or one too long for the buffer, returns false with
    // failed set. failed is never cleared here, so the caller must start it at false.
    unsigned char buf[kvrl::ech::kMaxPublicKey];
    size_t len = 0;
    if (EVP_PKEY_get_octets_param(key, "encoded-pub-key", buf, sizeof(buf), &len) != 1) {
        failed = true;
        return false;
    }
    return len == e.pub_len && (len == 0 || std::memcmp(buf, e.pub, len) == 0);
}

}  // namespace

// Frees an entry in any state of completion, since decoding, copying and key generation all drop
// half-filled ones through it. The key is reference counted: only this entry's reference goes, and
// copies that share the key keep theirs.
void kvrl_echstore_entry_free(KVRL_ECHSTORE_ENTRY *ee) {
    if (ee == nullptr) {
        return;
    }
    KVRL_FREE(ee->public_name);
    KVRL_FREE(ee->pub);
    KVRL_FREE(ee->suites);
    KOVREL_sk_release_all(ee->exts, ext_free_fn);
    EVP_PKEY_release(ee->keyshare);
    KVRL_FREE(ee->encoded);
    kvrl::destroy(ee);
}

// Makes a deep copy of all but the private key, which both entries then share by reference count.
// Null comes back for a null original as well as for exhausted memory, and each early return lets
// the holder free what was copied so far.
KVRL_ECHSTORE_ENTRY *kvrl_echstore_entry_dup(const KVRL_ECHSTORE_ENTRY *orig) {
    if (orig == nullptr) {
        return nullptr;
    }
    EntryHolder h;
    KVRL_ECHSTORE_ENTRY *e = h.e;
    if (e == nullptr) {
        return nullptr;
    }
    e->version = orig->version;
    e->max_name_length = orig->max_name_length;
    e->config_id = orig->config_id;
    e->loadtime = orig->loadtime;
    e->for_retry = orig->for_retry;
    if ((orig->public_name != nullptr && (e->public_name = KVRL_STRDUP(orig->public_name)) == nullptr) ||
        !dup_bytes({orig->pub, orig->pub_len}, e->pub, e->pub_len) ||
        !dup_bytes({orig->encoded, orig->encoded_len}, e->encoded, e->encoded_len)) {
        return nullptr;
    }
    if (orig->nsuites != 0) {
        e->suites =
            static_cast<KVRL_HPKE_SUITE_IDS *>(KVRL_MEMDUP(orig->suites, orig->nsuites * sizeof(*orig->suites)));
        if (e->suites == nullptr) {
            return nullptr;
        }
        // Set only after the array has been copied, so the count never runs ahead of the memory
        // behind it.
        e->nsuites = orig->nsuites;
    }
    if (orig->exts != nullptr && (e->exts = KOVREL_sk_clone_deep(orig->exts, ext_copy_fn, ext_free_fn)) == nullptr) {
        return nullptr;
    }
    if (orig->keyshare != nullptr) {
        // The reference is taken before the pointer is stored. The other way round, a failure here
        // would make the holder release a reference that was never added.
        if (EVP_PKEY_add_ref(orig->keyshare) != 1) {
            return nullptr;
        }
        e->keyshare = orig->keyshare;
    }
    return h.release();
}

KVRL_ECHSTORE *kvrl_echstore_dup(const KVRL_ECHSTORE *es) {
    if (es == nullptr) {
        return nullptr;
    }
    auto *copy = new (std::nothrow) KVRL_ECHSTORE();
    if (copy == nullptr) {
        return nullptr;
    }
    // The library context is shared, not copied, while the property string and the entries become
    // the copy's own.
    copy->libctx = es->libctx;
    if ((es->propq != nullptr && (copy->propq = KVRL_STRDUP(es->propq)) == nullptr) ||
        (es->entries != nullptr &&
         (copy->entries = KOVREL_sk_clone_deep(es->entries, entry_copy_fn, entry_free_fn)) == nullptr)) {
        // Destroying a store copes with missing parts, so one call cleans up whichever of the two
        // copies failed.
        KVRL_ECHSTORE_destroy(copy);
        return nullptr;
    }
    return copy;
}

namespace kvrl::ech {

// Walks the suites in the order the configuration lists them, so the earliest usable one wins.
// Export-only suites are passed over because HPKE cannot encrypt with them. When nothing fits, out
// is left as it was.
bool first_supported_suite(const KVRL_ECHSTORE_ENTRY &e, KVRL_HPKE_SUITE_IDS &out) {
    for (uint32_t i = 0; i < e.nsuites; ++i) {
        const KVRL_HPKE_SUITE_IDS &s = e.suites[i];
        if (s.aead_id != KVRL_HPKE_AEAD_ID_EXPORTONLY && KVRL_HPKE_suite_is_supported(s) == 1) {
            out = s;
            return true;
        }
    }
    return false;
}

}  // namespace kvrl::ech

// The last gate before an entry joins a store, used for decoded and freshly generated
// configurations alike. It reads the finished entry, so suites, extensions and public name must
// already be in place. Refusals over the suites or extensions raise an error, while those over the
// name just return 0.
int ech_final_config_checks(const KVRL_ECHSTORE_ENTRY *ee) {
    if (ee == nullptr) {
        return 0;
    }
    const KVRL_ECHSTORE_ENTRY &e = *ee;
    KVRL_HPKE_SUITE_IDS suite{};
    // Only the existence of a usable suite matters here; the one found is discarded.
    if (!kvrl::ech::first_supported_suite(e, suite)) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    for (int i = 0; i < kvrl::ech::ext_count(e); ++i) {
        if ((kvrl::ech::ext_at(e, i)->type & 0x8000) != 0) {
            // A mandatory extension we cannot know: the configuration must
            // not be used (RFC 9849, section 4.2).
            raise(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
    }
    const std::string_view name = e.public_name != nullptr ? std::string_view(e.public_name) : std::string_view();
    // The dots at either end are turned away first, as they would leave an empty label, and taking
    // front() or back() relies on the empty test standing before them.
    if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == '.') {
        return 0;
    }
    // The parameter object exists only to borrow the X.509 code's check of a host name; it is
    // freed at once and the result alone is kept.
    X509_VERIFY_PARAM *param = X509_VERIFY_PARAM_new();
    if (param == nullptr) {
        return 0;
    }
    const int host_ok = X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    X509_VERIFY_PARAM_free(param);
    if (host_ok != 1) {
        return 0;
    }
    // A name without a dot is its own last label and needs at least two characters: "a" is
    // refused.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos && name.size() < 2) {
        return 0;
    }
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    // An IPv4 address is no public name (RFC 9849, section 6.1.7).
    return numeric_label(last) ? 0 : 1;
}

// Splits a binary list into entries and adds the acceptable ones to es. Entries of another version
// are skipped without an error, so a result of 1 does not promise that anything was added. On 0
// the store may already have grown by the configurations that came earlier in the list.
int ech_decode_and_flatten(const unsigned char *list, size_t list_len, EVP_PKEY *priv, int for_retry,
                           KVRL_ECHSTORE *es) {
    using kvrl::PacketReader;
    if (list == nullptr || es == nullptr || list_len < kvrl::ech::kMinListLength ||
        list_len > kvrl::ech::kMaxListLength) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const std::span<const uint8_t> whole(list, list_len);
    PacketReader all(whole);
    PacketReader configs;
    uint16_t configs_len = 0;
    if (!all.get_u16(configs_len) || !all.sub(configs_len, configs)) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Each configuration joins the store as soon as it has passed, so the
    // ones ahead of a refused configuration stay.
    while (!configs.empty()) {
        // Must be taken before the reader moves on, as it marks the first byte of this ECHConfig.
        // The 2 skips the list's own length: with configs_len 132, the first entry starts at
        // offset 2, and after a 62-byte entry 70 bytes remain, which puts the next at 2 + 62 = 64.
        const uint8_t *start = list + 2 + (configs_len - configs.remaining());
        uint16_t version = 0;
        PacketReader contents;
        if (!configs.get_u16(version) || !configs.get_prefixed(2, contents)) {
            raise(SSL_R_ECH_DECODE_ERROR);
            return 0;
        }
        // The contents have been consumed by now, so continuing lands exactly on the next
        // configuration.
        if (version != KVRL_ECH_CURRENT_VERSION) {
            continue;
        }
        EntryHolder h;
        if (h.e == nullptr) {
            raise(SSL_R_ECH_DECODE_ERROR);
            return 0;
        }
        KVRL_ECHSTORE_ENTRY &e = *h.e;
        e.version = version;
        // The reader is passed by value, so the decoder advances its own copy and contents still
        // spans the full contents afterwards.
        if (!decode_contents(contents, e)) {
            return 0;
        }
        // The copy keeps the whole ECHConfig, bytes after the extensions
        // included: it is what the length field inside it counts, what a
        // written list must carry and what a client puts in the HPKE info.
        if (!dup_bytes({start, 4 + contents.remaining()}, e.encoded, e.encoded_len)) {
            raise(SSL_R_ECH_DECODE_ERROR);
            return 0;
        }
        if (priv != nullptr) {
            bool failed = false;
            // A key that does not match is no error at this point: the entry is stored without
            // one, and a list may well hold configurations for several keys. for_retry is recorded
            // only together with a matching key.
            if (key_matches(priv, e, failed)) {
                // The entry gets a reference of its own, so the caller still has to release the
                // one it passed in.
                if (EVP_PKEY_add_ref(priv) != 1) {
                    raise(ERR_R_INTERNAL_ERROR);
                    return 0;
                }
                e.keyshare = priv;
                e.for_retry = for_retry;
            } else if (failed) {
                raise(SSL_R_ECH_DECODE_ERROR);
                return 0;
            }
        }
        e.loadtime = now_seconds();
        if (ech_final_config_checks(&e) != 1) {
            return 0;
        }
        // Releasing before the call is what prevents a double free, because add_entry frees the
        // entry itself when it fails.
        if (!add_entry(es, h.release())) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
    }
    return 1;
}

// Reads the whole input, works out whether it is a binary list or base64 text, and passes the
// binary form to ech_decode_and_flatten. With a key, success also requires that some entry in the
// store holds that key.
int ech_read_priv_echconfiglist(BIO *in, EVP_PKEY *priv, int for_retry, KVRL_ECHSTORE *es) {
    if (es == nullptr || in == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The cap is 33 chunks of 512 bytes. It is tested after each append, so the buffer stops
    // growing there even if the input never ends.
    constexpr size_t kReadCap = 16896;
    std::vector<uint8_t> buf;
    if (BIO_eof(in) == 1) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    unsigned char chunk[512];
    for (;;) {
        const int n = BIO_read(in, chunk, sizeof(chunk));
        if (n < 0 && BIO_eof(in) != 1) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        if (n > 0) {
            buf.insert(buf.end(), chunk, chunk + n);
        }
        if (buf.size() >= kReadCap) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // A short read ends the loop whether or not the input is finished; the end-of-input test
        // that follows turns a source that merely paused into an error, so a partial list is never
        // decoded.
        if (n < static_cast<int>(sizeof(chunk)) || BIO_eof(in) == 1) {
            break;
        }
    }
    if (BIO_eof(in) != 1 || buf.size() > kvrl::ech::kMaxListLength) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    std::vector<uint8_t> binary;
    // Binary: one 2-byte-prefixed list that is the whole input, its first
    // entry of our version.
    kvrl::PacketReader whole(buf);
    kvrl::PacketReader list;
    uint16_t first_version = 0;
    // Five bytes are the least that can hold the list length, a version and something more. The
    // prefix must span the input exactly, which keeps text from being taken for binary by
    // accident. A binary list that starts with another version also goes on to the text test.
    if (buf.size() >= 5 && whole.whole_prefixed(2, list) && list.get_u16(first_version) &&
        first_version == KVRL_ECH_CURRENT_VERSION) {
        binary = std::move(buf);
    } else {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=;";
        bool text = buf.size() >= 5;
        for (uint8_t c : buf) {
            // The zero byte needs its own test because strchr also finds the terminating NUL of
            // the alphabet and would accept it. Line breaks are not in the alphabet, so the text
            // has to be one unbroken line.
            if (c == 0 || std::strchr(kAlphabet, c) == nullptr) {
                text = false;
                break;
            }
        }
        if (!text) {
            raise(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        BIO *mem = BIO_new_mem_buf(buf.data(), static_cast<int>(buf.size()));
        BIO *b64 = BIO_new(BIO_f_base64());
        if (mem == nullptr || b64 == nullptr) {
            BIO_free(mem);
            BIO_free(b64);
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // Tells the base64 filter to expect all the data on one line, which the alphabet test has
        // just established. Without it the decoder looks for line ends.
        BIO_set_flags(b64, BIO_FLAG_BASE64_NO_NL);
        BIO_push(b64, mem);
        for (;;) {
            const int n = BIO_read(b64, chunk, sizeof(chunk));
            if (n <= 0) {
                break;
            }
            binary.insert(binary.end(), chunk, chunk + n);
        }
        // Frees the whole chain, so mem goes with the filter and must not be freed separately.
        BIO_free_all(b64);
    }
    if (ech_decode_and_flatten(binary.data(), binary.size(), priv, for_retry, es) != 1) {
        raise(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (priv == nullptr) {
        return 1;
    }
    // The key must now belong to some entry of the store; the entries just
    // decoded stay either way.
    for (int i = 0; i < kvrl::ech::entry_count(es); ++i) {
        const KVRL_ECHSTORE_ENTRY *e = kvrl::ech::entry_at(es, i);
        if (e == nullptr) {
            raise(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        if (e->keyshare != nullptr && EVP_PKEY_compare_keys(e->keyshare, priv) == 1) {
            return 1;
        }
    }
    return 0;
}

namespace kvrl::ech {

// Builds the one-line text returned by KVRL_ECHSTORE_get1_info, with the numbers in hexadecimal.
// An entry with one suite and no extensions reads like "[fe0d,2a,example.com,[0020,0001,0001],<key
// bytes>,00,00]", the last two fields being the maximum name length and the number of extensions.
std::string entry_text(const KVRL_ECHSTORE_ENTRY &e) {
    // Only pieces of bounded length are formatted here; the public name and the key bytes grow the
    // string directly, so neither can be cut short by the buffer.
    char buf[64];
    if (e.version != KVRL_ECH_CURRENT_VERSION) {
        std::snprintf(buf, sizeof(buf), "[Unsupported version (%04x)]", e.version);
        return buf;
    }
    std::snprintf(buf, sizeof(buf), "[%04x,%02x,", e.version, e.config_id);
    std::string out = buf;
    out += e.public_name == nullptr ? "NULL" : e.public_name;
    out += ",[";
    for (uint32_t i = 0; i < e.nsuites; ++i) {
        std::snprintf(buf, sizeof(buf), "%s%04x,%04x,%04x", i == 0 ? "" : ",", e.suites[i].kem_id, e.suites[i].kdf_id,
                      e.suites[i].aead_id);
        out += buf;
    }
    out += "],";
    for (uint32_t i = 0; i < e.pub_len; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", e.pub[i]);
        out += buf;
    }
    std::snprintf(buf, sizeof(buf), ",%02x,%02x]", e.max_name_length, static_cast<unsigned>(kvrl::ech::ext_count(e)));
    out += buf;
    return out;
}

}  // namespace kvrl::ech

// Writes the label "tls ech", a zero byte and then the encoded ECHConfig. On entry *info_len is
// the room in info, on success the bytes used: a 62-byte configuration needs 70. On failure
// neither is changed.
int ech_make_hpke_info(const unsigned char *encoding, size_t encoding_length, unsigned char *info, size_t *info_len) {
    static constexpr char kLabel[] = "tls ech";
    if (encoding == nullptr || info == nullptr || info_len == nullptr || *info_len < 8 + encoding_length) {
        return 0;
    }
    std::memcpy(info, kLabel, 7);
    info[7] = 0;
    std::memcpy(info + 8, encoding, encoding_length);
    *info_len = 8 + encoding_length;
    return 1;
}

extern "C" {

// The store keeps the context pointer without owning it, so the context must outlive later calls
// that generate or read keys. The property string is copied.
KVRL_ECHSTORE *KVRL_ECHSTORE_create(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *es = new (std::nothrow) KVRL_ECHSTORE();
    if (es == nullptr) {
        raise(ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    es->libctx = libctx;
    if (propq != nullptr && (es->propq = KVRL_STRDUP(propq)) == nullptr) {
        delete es;
        raise(ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    return es;
}

void KVRL_ECHSTORE_destroy(KVRL_ECHSTORE *es) {
    if (es == nullptr) {
        return;
    }
    KOVREL_sk_release_all(es->entries, entry_free_fn);
    KVRL_FREE(es->propq);
    delete es;
}

// Generates a key pair, writes the matching ECHConfig and adds both as one entry. The store
// changes only in the last step, so a failure anywhere leaves its existing entries alone.
int KVRL_ECHSTORE_new_config(KVRL_ECHSTORE *es, uint16_t echversion, uint8_t max_name_length, const char *public_name,
                             KVRL_HPKE_SUITE_IDS suite) {
    if (es == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const size_t name_len = public_name != nullptr ? std::strlen(public_name) : 0;
    if (name_len == 0 || name_len > 255 || echversion != KVRL_ECH_CURRENT_VERSION) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return guarded([&] {
        unsigned char cid = 0;
        // The id is a random byte that is not compared with those already in the store, so two
        // entries can share one, and nothing may treat it as a unique key.
        if (RAND_bytes_ex(es->libctx, &cid, 1, 0) != 1) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        unsigned char pub[kvrl::ech::kMaxPublicKey];
        size_t publen = sizeof(pub);
        EVP_PKEY *priv = nullptr;
        if (KVRL_HPKE_keygen(suite, pub, &publen, &priv, nullptr, 0, es->libctx, es->propq) != 1) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        EntryHolder h;
        if (h.e == nullptr) {
            // No entry exists yet to own the key, so it has to be released by hand on this path
            // alone.
            EVP_PKEY_release(priv);
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        KVRL_ECHSTORE_ENTRY &e = *h.e;
        e.keyshare = priv;  // the entry owns it from here
        e.version = echversion;
        e.max_name_length = max_name_length;
        e.config_id = cid;
        e.loadtime = now_seconds();
        std::vector<uint8_t> enc;
        enc.reserve(1500);
        put_u16(enc, echversion);
        put_u16(enc, 0);  // contents length, filled in below
        enc.push_back(cid);
        put_u16(enc, suite.kem_id);
        put_u16(enc, static_cast<unsigned>(publen));
        enc.insert(enc.end(), pub, pub + publen);
        // The byte length of the suite list: one KDF and AEAD pair.
        put_u16(enc, 4);
        put_u16(enc, suite.kdf_id);
        put_u16(enc, suite.aead_id);
        enc.push_back(max_name_length);
        enc.push_back(static_cast<uint8_t>(name_len));
        enc.insert(enc.end(), public_name, public_name + name_len);
        put_u16(enc, 0);  // no extensions
        // The version and the length field itself are not counted. With a 32-byte key and the name
        // "example.com" the contents are 58 bytes and the whole ECHConfig 62.
        const size_t contents = enc.size() - 4;
        if (contents > 0xffff) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        kvrl::store_be16(enc.data() + 2, static_cast<uint16_t>(contents));
        e.suites = static_cast<KVRL_HPKE_SUITE_IDS *>(KVRL_MEMDUP(&suite, sizeof(suite)));
        if ((e.public_name = KVRL_STRNDUP(public_name, name_len)) == nullptr || e.suites == nullptr ||
            !dup_bytes({pub, publen}, e.pub, e.pub_len) || !dup_bytes(enc, e.encoded, e.encoded_len)) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        // The count is raised only after the suite copy is known to exist, and before the final
        // checks, which would find no suite at a count of 0.
        e.nsuites = 1;
        if (ech_final_config_checks(&e) != 1) {
            return 0;
        }
        if (!add_entry(es, h.release())) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    });
}

// Writes one entry, or with KVRL_ECHSTORE_ALL the whole store, as a single ECHCONFIG block.
// Private keys are written only when one entry is chosen; the form for all entries carries the
// public configurations alone.
int KVRL_ECHSTORE_write_pem(KVRL_ECHSTORE *es, int index, BIO *out) {
    const int count = kvrl::ech::entry_count(es);
    if (es == nullptr || count == 0 || index < KVRL_ECHSTORE_ALL || index >= count || out == nullptr) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return guarded([&] {
        std::vector<const KVRL_ECHSTORE_ENTRY *> chosen;
        if (index == KVRL_ECHSTORE_ALL) {
            for (int i = 0; i < count; ++i) {
                const KVRL_ECHSTORE_ENTRY *e = kvrl::ech::entry_at(es, i);
                if (e == nullptr || e->encoded_len == 0) {
                    raise(ERR_R_PASSED_INVALID_ARGUMENT);
                    return 0;
                }
                chosen.push_back(e);
            }
        } else {
            const KVRL_ECHSTORE_ENTRY &e = *kvrl::ech::entry_at(es, index == KVRL_ECHSTORE_LAST ? count - 1 : index);
            // The key goes ahead of the configuration because KVRL_ECHSTORE_read_pem looks for a
            // key first. An entry without a key writes just the ECHCONFIG block.
            if (e.keyshare != nullptr &&
                PEM_write_bio_PrivateKey(out, e.keyshare, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
                raise(ERR_R_INTERNAL_ERROR);
                return 0;
            }
            chosen.push_back(&e);
        }
        const std::vector<uint8_t> list = as_list(chosen);
        if (PEM_write_bio(out, "ECHCONFIG", "", list.data(), static_cast<long>(list.size())) <= 0) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    });
}

// Takes the next PEM block from the input, which must be labelled ECHCONFIG; other blocks are not
// skipped over. priv may be null, and then the entries are added without a key. The caller keeps
// its own reference to priv.
int KVRL_ECHSTORE_set1_key_and_read_pem(KVRL_ECHSTORE *es, EVP_PKEY *priv, BIO *in, int for_retry) {
    if (es == nullptr || in == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return guarded([&] {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        if (PEM_read_bio(in, &name, &header, &data, &len) <= 0) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        const bool labelled = name != nullptr && std::strcmp(name, "ECHCONFIG") == 0;
        int ok = 0;
        if (!labelled) {
            raise(ERR_R_INTERNAL_ERROR);
        } else {
            BIO *mem = BIO_new_mem_buf(data, static_cast<int>(len));
            if (mem == nullptr || ech_read_priv_echconfiglist(mem, priv, for_retry, es) != 1) {
                raise(ERR_R_INTERNAL_ERROR);
            } else {
                ok = 1;
            }
            // The memory BIO reads from data, so it is freed before the PEM buffers. Both outcomes
            // meet below, which is why failures set no early return once the block has been read.
            BIO_free(mem);
        }
        KVRL_FREE(name);
        KVRL_FREE(header);
        KVRL_FREE(data);
        return ok;
    });
}

// Accepts a private key followed by an ECHCONFIG block, or the ECHCONFIG block alone, and leaves
// the input BIO with the caller.
int KVRL_ECHSTORE_read_pem(KVRL_ECHSTORE *es, BIO *in, int for_retry) {
    if (es == nullptr || in == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A reading buffer keeps what the key reader consumed, so that the
    // input can be read again from its start when it holds no key.
    BIO *fbio = BIO_new(BIO_f_readbuffer());
    if (fbio == nullptr || BIO_push(fbio, in) == nullptr) {
        BIO_free(fbio);
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    EVP_PKEY *key = nullptr;
    {
        kvrl::err::Mark mark;  // a missing key is no error here
        key = PEM_read_bio_PrivateKey_ex(fbio, nullptr, nullptr, nullptr, es->libctx, es->propq);
    }
    int ok = 0;
    // Rewinding is needed only if no key was found, since the search has then already consumed the
    // configuration block. After a key, reading simply goes on behind it.
    if (key == nullptr && BIO_ctrl(fbio, BIO_C_SEEK, 0, nullptr) <= 0) {
        raise(ERR_R_INTERNAL_ERROR);
    } else {
        ok = KVRL_ECHSTORE_set1_key_and_read_pem(es, key, fbio, for_retry);
    }
    // Matching entries hold references of their own, so this drops only the one obtained by
    // reading.
    EVP_PKEY_release(key);
    // Detaches the caller's BIO first, so that freeing the buffer leaves it alone.
    BIO_pop(fbio);
    BIO_free(fbio);
    return ok;
}

int KVRL_ECHSTORE_read_echconfiglist(KVRL_ECHSTORE *es, BIO *in) {
    // Null arguments are caught by the called function. Without a key its final ownership search
    // is skipped, and the entries carry neither a key nor the retry mark.
    return guarded([&] { return ech_read_priv_echconfiglist(in, nullptr, 0, es); });
}

int KVRL_ECHSTORE_num_entries(const KVRL_ECHSTORE *es, int *numentries) {
    if (es == nullptr || numentries == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *numentries = kvrl::ech::entry_count(es);
    return 1;
}

int KVRL_ECHSTORE_num_keys(KVRL_ECHSTORE *es, int *numkeys) {
    if (es == nullptr || numkeys == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Counted in a local, so numkeys is written only if the whole walk succeeds.
    int n = 0;
    for (int i = 0; i < kvrl::ech::entry_count(es); ++i) {
        const KVRL_ECHSTORE_ENTRY *e = kvrl::ech::entry_at(es, i);
        if (e == nullptr) {
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        n += e->keyshare != nullptr ? 1 : 0;
    }
    *numkeys = n;
    return 1;
}

// Reports on one entry, which must be named by its actual index; negative values are refused here.
// All outputs are written together after both strings have been allocated, so a failure changes
// none of them. loaded_secs is an age, not a point in time: loaded at 1000 and asked at 1060 gives
// 60. The caller frees the two strings.
int KVRL_ECHSTORE_get1_info(KVRL_ECHSTORE *es, int index, int64_t *loaded_secs, char **public_name, char **echconfig,
                            int *has_private_key, int *for_retry) {
    if (es == nullptr || loaded_secs == nullptr || public_name == nullptr || echconfig == nullptr ||
        has_private_key == nullptr || for_retry == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (index < 0 || index >= kvrl::ech::entry_count(es)) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    return guarded([&] {
        const KVRL_ECHSTORE_ENTRY &e = *kvrl::ech::entry_at(es, index);
        // A missing name is reported as an empty string, so null can only mean a failed
        // allocation.
        char *name = c_string(e.public_name != nullptr ? e.public_name : "");
        char *text = c_string(kvrl::ech::entry_text(e));
        if (name == nullptr || text == nullptr) {
            KVRL_FREE(name);
            KVRL_FREE(text);
            raise(ERR_R_INTERNAL_ERROR);
            return 0;
        }
        *loaded_secs = now_seconds() - e.loadtime;
        *public_name = name;
        *echconfig = text;
        *has_private_key = e.keyshare != nullptr ? 1 : 0;
        *for_retry = e.for_retry;
        return 1;
    });
}

// Keeps one entry and frees the others, together with their references to keys. The index is
// checked before anything is removed, so a refused call leaves the store whole.
int KVRL_ECHSTORE_downselect(KVRL_ECHSTORE *es, int index) {
    if (es == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const int count = kvrl::ech::entry_count(es);
    if (count == 0 || index < KVRL_ECHSTORE_LAST || index >= count) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const int keep = index == KVRL_ECHSTORE_LAST ? count - 1 : index;
    // Runs from the end because each removal shifts only the later entries, so keep stays valid
    // until it is reached. With three entries and keep 1, entry 2 goes, then entry 0, and the kept
    // one ends up at index 0.
    for (int i = count; i-- > 0;) {
        if (i != keep) {
            drop_entry(es, i);
        }
    }
    return 1;
}

// Removes entries that hold a private key and have reached the given age in seconds. Entries
// without a key stay however old they are, and an empty store counts as an error.
int KVRL_ECHSTORE_flush_keys(KVRL_ECHSTORE *es, int64_t age) {
    if (es == nullptr) {
        raise(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (kvrl::ech::entry_count(es) == 0) {
        raise(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const int64_t now = now_seconds();
    // Going downwards means a removal never makes the loop skip the neighbour that moves into the
    // gap.
    for (int i = kvrl::ech::entry_count(es); i-- > 0;) {
        const KVRL_ECHSTORE_ENTRY *e = kvrl::ech::entry_at(es, i);
        // The limit is inclusive: loaded at 1000 with age 600, an entry survives at 1599 and goes
        // at 1600. An age of 0 therefore drops every keyed entry whose load time is not in the
        // future.
        if (e->keyshare != nullptr && e->loadtime + age <= now) {
            drop_entry(es, i);
        }
    }
    return 1;
}

}  // extern "C"
