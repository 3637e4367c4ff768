// Groups: the generic layer's life cycle, settings, generator and
// comparison; the built-in curves against the published parameters; name
// tables; validation; groups from parameter arrays; EC setting names.
#include "test/crypto/ec/ec_helpers.h"

#include "test/support/json.h"
#include "test/support/task.h"

#include <kovrel/params.h>

#include <atomic>
#include <cstring>

namespace ec_test {
namespace {

using kvrl_test::common;

class EcGroup : public EcTest {};

// The header of every built-in curve's record, as the curve table lists
// them: NID, field kind, seed length, parameter length L, cofactor.
struct Header {
    // Also the key for the whole row: EveryBuiltinCurveIsSound makes the group from this number
    // and expects both the library's list and the finished group to report it.
    int nid;
    int field;
    // Either 20 or 0 in this table; 0 means the curve has no seed, and the group then reports a
    // seed length of 0.
    size_t seed;
    // The larger of the byte lengths of the order and the field, not the field length alone. A
    // 160-bit field takes 20 bytes, but if the curve's order has 161 bits that takes 21, so the
    // row says 21.
    size_t len;
    // Most prime curves have 1 here, but some binary curves have cofactors of 16 bits, such as
    // 0xFF70 = 65392. They still fit one BIGNUM word, which is what lets the test compare them
    // with BN_is_word.
    unsigned cofactor;
};
constexpr int P = EC_FIELD_PRIME;
constexpr int B = EC_FIELD_CHARACTERISTIC_TWO;
// The row order is part of the expectation: row i is compared with entry i of
// EC_GROUP_list_builtin_curves, so a row put in the wrong place fails for the rows after it too.
// The Names test also relies on positions, with 706 at index 2 and 749 at index 65. A new curve
// means changing the count 82 here, in EveryBuiltinCurveIsSound and in Names.
constexpr Header kHeaders[82] = {
    {704, P, 20, 14, 1},     {705, P, 20, 14, 4},     {706, P, 20, 16, 1},     {707, P, 20, 16, 4},
    {708, P, 0, 21, 1},      {709, P, 20, 21, 1},     {710, P, 20, 21, 1},     {711, P, 0, 24, 1},
    {712, P, 0, 29, 1},      {713, P, 20, 28, 1},     {714, P, 0, 32, 1},      {715, P, 20, 48, 1},
    {716, P, 20, 66, 1},     {409, P, 20, 24, 1},     {410, P, 20, 24, 1},     {411, P, 20, 24, 1},
    {412, P, 20, 30, 1},     {413, P, 20, 30, 1},     {414, P, 20, 30, 1},     {415, P, 20, 32, 1},
    {717, B, 20, 15, 2},     {718, B, 20, 15, 2},     {719, B, 20, 17, 2},     {720, B, 20, 17, 2},
    {721, B, 0, 21, 2},      {722, B, 0, 21, 2},      {723, B, 0, 21, 2},      {724, B, 20, 25, 2},
    {725, B, 20, 25, 2},     {726, B, 0, 30, 4},      {727, B, 20, 30, 2},     {728, B, 0, 30, 4},
    {729, B, 0, 36, 4},      {730, B, 20, 36, 2},     {731, B, 0, 52, 4},      {732, B, 20, 52, 2},
    {733, B, 0, 72, 4},      {734, B, 20, 72, 2},     {684, B, 20, 21, 2},     {685, B, 20, 21, 2},
    {686, B, 20, 21, 2},     {687, B, 0, 23, 0xFF6E}, {688, B, 20, 24, 2},     {689, B, 20, 24, 4},
    {690, B, 20, 24, 6},     {693, B, 0, 27, 0xFE48}, {694, B, 20, 30, 4},     {695, B, 20, 30, 6},
    {696, B, 20, 30, 10},    {699, B, 0, 35, 0xFF06}, {700, B, 0, 39, 0xFE2E}, {701, B, 20, 45, 76},
    {702, B, 0, 47, 0xFF70}, {703, B, 0, 54, 0x2760}, {735, B, 0, 15, 2},      {736, B, 0, 21, 2},
    {737, B, 20, 15, 2},     {738, B, 20, 21, 2},     {739, P, 20, 14, 1},     {740, P, 20, 21, 1},
    {741, P, 0, 15, 1},      {742, P, 0, 21, 1},      {743, B, 0, 30, 4},      {744, B, 20, 30, 2},
    {745, P, 0, 28, 1},      {749, B, 0, 20, 3},      {750, B, 0, 24, 2},      {921, P, 0, 20, 1},
    {922, P, 0, 20, 1},      {923, P, 0, 24, 1},      {924, P, 0, 24, 1},      {925, P, 0, 28, 1},
    {926, P, 0, 28, 1},      {927, P, 0, 32, 1},      {928, P, 0, 32, 1},      {929, P, 0, 40, 1},
    {930, P, 0, 40, 1},      {931, P, 0, 48, 1},      {932, P, 0, 48, 1},      {933, P, 0, 64, 1},
    {934, P, 0, 64, 1},      {1172, P, 0, 32, 1},
};

// A group made straight from a method, before a curve or generator is set. The test fixes what the
// getters may be asked at that stage and what they answer.
TEST_F(EcGroup, NewGroupStartsEmpty) {
    Group g(kvrl_ec_group_new_ex(nullptr, "fips=no", kvrl_ec_prime_mont_method_get()));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_EXPLICIT);
    EXPECT_EQ(EC_GROUP_get_point_form(g.get()), EC_POINT_FORM_UNCOMPRESSED);
    // Order and cofactor exist from the start as BIGNUMs of value zero, so they can be read
    // without a null check. The generator differs: its getter returns null until one is set.
    EXPECT_TRUE(BN_is_zero(EC_GROUP_get0_order_bn(g.get())));
    EXPECT_TRUE(BN_is_zero(EC_GROUP_get0_cofactor_bn(g.get())));
    EXPECT_EQ(EC_GROUP_get0_generator_point(g.get()), nullptr);
    EXPECT_EQ(EC_GROUP_get_order_bit_count(g.get()), 0);
    // Without a method there is nothing to build on, so the result is null and an error is raised,
    // with the reason checked on the next line.
    EXPECT_EQ(kvrl_ec_group_new_ex(nullptr, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_SLOT_FULL);
    // Before a curve is set the Montgomery field routines are not ready.
    Bn r(BN_new());
    // Called through the method table to reach the field routine itself. Montgomery multiplication
    // needs values derived from the modulus, and this group has no modulus yet, so the call has to
    // fail with its own reason instead of computing on unset data.
    EXPECT_FALSE(g->method->fe_mul(g.get(), r.get(), BN_value_one(), BN_value_one(), nullptr));
    expect_error(ERR_LIB_EC, EC_R_NOT_INITIALIZED);
}

// Every built-in curve: its header as the table lists it, a sound group
// (EC_GROUP_check, which includes n x G = O) and the named-curve match.
TEST_F(EcGroup, EveryBuiltinCurveIsSound) {
    EC_BUILTIN_CURVE list[82];
    // ASSERT and not EXPECT, because the loop below indexes both list and kHeaders up to 82 and a
    // shorter result would leave entries unfilled.
    ASSERT_EQ(EC_GROUP_list_builtin_curves(list, 82), 82u);
    for (size_t i = 0; i < 82; ++i) {
        const Header &h = kHeaders[i];
        SCOPED_TRACE(h.nid);
        EXPECT_EQ(list[i].nid, h.nid);
        Group g = named(h.nid);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(EC_GROUP_get_field_kind(g.get()), h.field);
        EXPECT_EQ(EC_GROUP_get_seed_length(g.get()), h.seed);
        EXPECT_TRUE(BN_is_word(EC_GROUP_get0_cofactor_bn(g.get()), h.cofactor));
        // BN_num_bytes counts the bytes of the value itself. For a binary curve the field value is
        // the reduction polynomial, which has one bit more than the degree: degree 176 gives 177
        // bits and so 23 bytes, as row 687 lists, although a field element fits in 22.
        const size_t order_len = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_order_bn(g.get())));
        const size_t field_len = static_cast<size_t>(BN_num_bytes(EC_GROUP_get0_field_bn(g.get())));
        EXPECT_EQ(std::max(order_len, field_len), h.len);
        EXPECT_EQ(EC_GROUP_get_curve_nid(g.get()), h.nid);
        EXPECT_EQ(EC_GROUP_check(g.get(), ctx()), 1);
        Point o(EC_POINT_new(g.get()));
        // n x G is computed here once more on its own, using the generator argument with no
        // further point, so that a failure shows apart from the verdict of EC_GROUP_check.
        ASSERT_TRUE(EC_POINT_mul(g.get(), o.get(), EC_GROUP_get0_order_bn(g.get()), nullptr, nullptr, ctx()));
        EXPECT_TRUE(EC_POINT_is_at_infinity(g.get(), o.get()));
        // The 0 admits curves outside the NIST list too. Rows with equal parameters, such as
        // sect163k1 and wtls3, still have to give their own NID here, because the group carries
        // the NID it was made with; MatchAgainstTable shows what happens once that is cleared.
        const int found = EC_GROUP_check_named_curve(g.get(), 0, ctx());
        EXPECT_EQ(found, h.nid);
    }
}

// The prime-order curves of SEC 2, FIPS 186-5 and RFC 5639 against the
// published parameters (Wycheproof's ec_prime_order_curves_test).
TEST_F(EcGroup, PublishedPrimeCurves) {
    // The vector file is read at run time, and its hex values are turned into BIGNUMs before
    // comparing, so leading zeros in the file make no difference.
    const auto doc = kvrl_test::Json::parse_file(kvrl_test::vector_path("wycheproof/ec_prime_order_curves_test.json"));
    size_t checked = 0;
    for (const auto &group : doc["testGroups"].array()) {
        for (const auto &t : group["tests"].array()) {
            std::string name = t["name"].str();
            // The file uses the SEC 2 names for these two curves, which are looked up here under
            // their X9.62 names. Without the renaming a lookup that returns 0 would skip the curve
            // silently, and just the count at the end would tell.
            if (name == "secp256r1") {
                name = "prime256v1";
            } else if (name == "secp192r1") {
                name = "prime192v1";
            }
            const int nid = kvrl_ec_curve_name_to_nid(name.c_str());
            if (nid == 0) {
                continue;  // a curve that is not built in (FRP256v1)
            }
            SCOPED_TRACE(name);
            Group g = named(nid);
            ASSERT_NE(g, nullptr);
            Bn p(BN_new()), a(BN_new()), b(BN_new());
            ASSERT_TRUE(EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx()));
            EXPECT_EQ(BN_cmp(p.get(), bytes(t.hex("p")).get()), 0);
            EXPECT_EQ(BN_cmp(a.get(), bytes(t.hex("a")).get()), 0);
            EXPECT_EQ(BN_cmp(b.get(), bytes(t.hex("b")).get()), 0);
            EXPECT_EQ(BN_cmp(EC_GROUP_get0_order_bn(g.get()), bytes(t.hex("n")).get()), 0);
            EXPECT_TRUE(BN_is_word(EC_GROUP_get0_cofactor_bn(g.get()), static_cast<BN_ULONG>(t["h"].integer())));
            // The generator is compared in affine coordinates, and both sides pass through hex_of,
            // so the two strings have the same form whatever the coordinates look like inside the
            // point.
            const auto [x, y] = affine(g.get(), EC_GROUP_get0_generator_point(g.get()));
            EXPECT_EQ(x, hex_of(bytes(t.hex("gx")).get()));
            EXPECT_EQ(y, hex_of(bytes(t.hex("gy")).get()));
            ++checked;
        }
    }
    // Guards against a test that passes by skipping: a name that no longer resolves to a NID takes
    // the continue above and would otherwise go unnoticed.
    EXPECT_EQ(checked, 25u);
}

TEST_F(EcGroup, NamedP256) {
    Group g = named(kP256);
    EXPECT_EQ(EC_GROUP_get_field_kind(g.get()), EC_FIELD_PRIME);
    // P-256 runs on the general Montgomery method for prime fields, the same one
    // NewGroupStartsEmpty passes in by hand. A dedicated method for this curve would make this
    // line fail.
    EXPECT_EQ(g->method, kvrl_ec_prime_mont_method_get());
    EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_NAMED_CURVE);
    EXPECT_EQ(EC_GROUP_get_point_form(g.get()), EC_POINT_FORM_UNCOMPRESSED);
    EXPECT_EQ(EC_GROUP_get_degree(g.get()), 256);
    EXPECT_EQ(EC_GROUP_get_order_bit_count(g.get()), 256);
    EXPECT_EQ(EC_GROUP_get_security_strength(g.get()), 128);
    // The basis kind is a property of binary fields; for a prime field the answer is 0. BasisKinds
    // covers the two other answers.
    EXPECT_EQ(EC_GROUP_get_basis_kind(g.get()), 0);
    // The context exists because the order is odd. DerivedCofactor shows the other case, an even
    // order, where this getter returns null.
    EXPECT_NE(EC_GROUP_get_order_mont_ctx(g.get()), nullptr);
    const unsigned char seed[20] = {0xC4, 0x9D, 0x36, 0x08, 0x86, 0xE7, 0x04, 0x93, 0x6A, 0x66,
                                    0x78, 0xE1, 0x13, 0x9D, 0x26, 0xB7, 0x81, 0x9F, 0x7E, 0x90};
    // Has to stop the test on a mismatch, since the memcmp below reads 20 bytes from the group's
    // seed.
    ASSERT_EQ(EC_GROUP_get_seed_length(g.get()), 20u);
    EXPECT_EQ(std::memcmp(EC_GROUP_get0_seed_bytes(g.get()), seed, 20), 0);
    // The Oakley curves have no object identifier: their encoding is explicit.
    Group oakley = named(749);
    EXPECT_EQ(EC_GROUP_get_encoding_flag(oakley.get()), EC_ENCODING_EXPLICIT);
    // The explicit encoding doesn't mean that the group has forgotten its curve: the NID is still
    // recorded.
    EXPECT_EQ(EC_GROUP_get_curve_nid(oakley.get()), 749);
}

// Every call hands out a group of its own, though a context builds each
// curve once: a group changed after the fact (another generator) leaves the
// next one as it was, and is matched against the table again instead of
// being taken for the curve it was made as.  A group keeps the context it
// was asked for, and a freed context takes its groups along.
TEST_F(EcGroup, NamedGroupsAreOwnCopies) {
    Group a = named(kP256);
    Group b = named(kP256);
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(EC_GROUP_check_named_curve(a.get(), 0, ctx()), kP256);
    // 2G has the same order n as G, because n is an odd prime. The changed group is therefore
    // still sound with the old order and cofactor, and differs from the built-in curve in its
    // generator alone.
    Point twice(EC_POINT_new(a.get()));
    ASSERT_TRUE(EC_POINT_mul(a.get(), twice.get(), word(2).get(), nullptr, nullptr, ctx()));
    ASSERT_TRUE(EC_GROUP_set_generator(a.get(), twice.get(), EC_GROUP_get0_order_bn(b.get()),
                                       EC_GROUP_get0_cofactor_bn(b.get())));
    // The recorded NID is just a label and survives the change, while EC_GROUP_check_named_curve
    // on the next line looks at the data and answers 0. Code that must know whether a group really
    // is the named curve has to use the second call.
    EXPECT_EQ(EC_GROUP_get_curve_nid(a.get()), kP256);
    EXPECT_EQ(EC_GROUP_check_named_curve(a.get(), 0, ctx()), 0);
    Group c = named(kP256);
    EXPECT_EQ(EC_GROUP_compare(b.get(), c.get(), ctx()), 0);
    EXPECT_EQ(EC_GROUP_check_named_curve(c.get(), 0, ctx()), kP256);
    EXPECT_EQ(EC_GROUP_check(c.get(), ctx()), 1);
    // A new curve on a copy: the copy is no named group any more.
    Bn p(BN_new()), ca(BN_new()), cb(BN_new());
    ASSERT_TRUE(EC_GROUP_get_curve(c.get(), p.get(), ca.get(), cb.get(), ctx()));
    // Raising b by one while p and a stay the same is enough to leave the table. The untouched
    // group b is checked afterwards to show that the new curve reached the one group only.
    ASSERT_TRUE(BN_add_word(cb.get(), 1));
    ASSERT_TRUE(EC_GROUP_set_curve(c.get(), p.get(), ca.get(), cb.get(), ctx()));
    EXPECT_EQ(EC_GROUP_check_named_curve(c.get(), 0, ctx()), 0);
    EXPECT_EQ(EC_GROUP_check_named_curve(b.get(), 0, ctx()), kP256);

    // Groups from named() belong to the default context, which is recorded as null.
    EXPECT_EQ(b->lib_context, nullptr);
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    // P-256 comes twice so that the last round asks this context for a curve it has already made,
    // while the first two rounds ask for new ones.
    for (const int nid : {kP256, kP384, kP256}) {
        Group in(EC_GROUP_new_by_curve_name_ex(libctx, nullptr, nid));
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(in->lib_context, libctx);
        EXPECT_EQ(EC_GROUP_check_named_curve(in.get(), 0, ctx()), nid);
        // The comparison crosses contexts: groups of the same curve are equal even if one belongs
        // to libctx and the other to the default context. The temporary from named(kP384) lives
        // until the end of the full expression, so its raw pointer stays valid during the call.
        EXPECT_EQ(EC_GROUP_compare(in.get(), nid == kP256 ? b.get() : named(kP384).get(), ctx()), 0);
    }
    // The groups made in the loop are gone by now, as each ended with its own round. The opposite
    // order, context first and groups later, is the subject of
    // CopiesOutliveTheContextTheyCameFrom.
    KVRL_LIB_CTX_free(libctx);
}

// What a group shows of itself: its settings and its curve data.
struct Shown {
    // nid is the label the group carries and named is the result of matching its data with the
    // table. They can differ: with 2G as generator P-256 keeps nid 415 while named becomes 0.
    int form, flag, nid, named;
    std::string seed, gx, gy, order, p, a, b;
    // The defaulted comparison covers each member, so a field added to Shown takes part in the
    // tests without further work, provided shown() fills it in.
    bool operator==(const Shown &) const = default;
};

// Reads a group through its getters into plain values, which stay usable after the group is
// changed or freed. The group must have a generator, since its affine coordinates are taken. The
// failure check is an EXPECT because a fatal ASSERT can't be used in a function that returns a
// value.
Shown shown(const EC_GROUP *g, BN_CTX *ctx) {
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EXPECT_TRUE(EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx));
    const auto [gx, gy] = affine(g, EC_GROUP_get0_generator_point(g));
    const unsigned char *seed = EC_GROUP_get0_seed_bytes(g);
    return {EC_GROUP_get_point_form(g),
            EC_GROUP_get_encoding_flag(g),
            EC_GROUP_get_curve_nid(g),
            EC_GROUP_check_named_curve(g, 0, ctx),
            seed != nullptr ? kvrl_test::to_hex(seed, EC_GROUP_get_seed_length(g)) : "",
            gx,
            gy,
            hex_of(EC_GROUP_get0_order_bn(g)),
            hex_of(p.get()),
            hex_of(a.get()),
            hex_of(b.get())};
}

// Copies of a named group are groups of their own: a change to one (a
// setting, or its curve data) shows in it and in the copies made from it
// afterwards, never in the copies made before, the next named group or the
// copies of those.
TEST_F(EcGroup, ChangesToACopyStayInTheCopy) {
    // One row per way of changing a group. The lambdas capture nothing, which is what allows them
    // to be stored as plain function pointers; whatever a change needs has to come in through g
    // and ctx.
    struct Change {
        const char *what;
        // False marks a call that must succeed yet leave the values of Shown as they were. It is
        // not an expected failure: apply has to return true in either case.
        bool shows;  // in what the group shows of itself
        bool (*apply)(EC_GROUP *g, BN_CTX *ctx);
    };
    static const Change kChanges[] = {
        {"point form", true,
         [](EC_GROUP *g, BN_CTX *) {
             EC_GROUP_set_point_form(g, EC_POINT_FORM_COMPRESSED);
             return true;
         }},
        {"ASN.1 flag", true,
         [](EC_GROUP *g, BN_CTX *) {
             EC_GROUP_set_encoding_flag(g, EC_ENCODING_EXPLICIT);
             return true;
         }},
        {"curve name", true,
         [](EC_GROUP *g, BN_CTX *) {
             // Clearing the NID also turns the encoding flag to explicit, so this row alters more
             // than one member of Shown.
             EC_GROUP_assign_curve_nid(g, 0);
             return true;
         }},
        {"generator table", false, [](EC_GROUP *g, BN_CTX *ctx) { return EC_GROUP_precompute_generator(g, ctx) == 1; }},
        {"seed", true,
         [](EC_GROUP *g, BN_CTX *) {
             // The other 17 bytes are zero. For P-256 this replaces a seed of the same length, for
             // sect163k1 it adds one where there was none.
             const unsigned char seed[20] = {9, 8, 7};
             return EC_GROUP_store_seed(g, seed, sizeof seed) == sizeof seed;
         }},
        {"generator", true,
         [](EC_GROUP *g, BN_CTX *ctx) {
             Point twice(EC_POINT_new(g));
             return EC_POINT_mul(g, twice.get(), word(2).get(), nullptr, nullptr, ctx) == 1 &&
                    EC_GROUP_set_generator(g, twice.get(), EC_GROUP_get0_order_bn(g), EC_GROUP_get0_cofactor_bn(g)) ==
                        1;
         }},
        {"generator from its own numbers", false,
         [](EC_GROUP *g, BN_CTX *) {
             // The arguments point into the data the call replaces.
             return EC_GROUP_set_generator(g, EC_GROUP_get0_generator_point(g), EC_GROUP_get0_order_bn(g), nullptr) ==
                        1 &&
                    EC_GROUP_store_seed(g, EC_GROUP_get0_seed_bytes(g), EC_GROUP_get_seed_length(g)) != 0;
         }},
        {"curve", true,
         [](EC_GROUP *g, BN_CTX *ctx) {
             Bn p(BN_new()), a(BN_new()), b(BN_new());
             return EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx) == 1 && BN_add_word(b.get(), 1) == 1 &&
                    EC_GROUP_set_curve(g, p.get(), a.get(), b.get(), ctx) == 1;
         }},
    };
    // One prime and one binary curve, so that both kinds of field method go through the changes.
    // They also differ in having a seed and having none.
    for (const int nid : {kP256, kSect163k1}) {
        for (const Change &c : kChanges) {
            SCOPED_TRACE(std::to_string(nid) + ": " + c.what);
            Group before = named(nid);
            Group changed = named(nid);
            // Has to be made before the change is applied, since it stands for the copies that
            // must not see it.
            Group copy_before(EC_GROUP_duplicate(changed.get()));
            ASSERT_NE(copy_before, nullptr);
            const Shown original = shown(before.get(), ctx());
            ASSERT_TRUE(c.apply(changed.get(), ctx()));
            const Shown now = shown(changed.get(), ctx());
            // Ties the change to its row: a change with shows set must be visible, or the checks
            // on the other groups below would prove nothing.
            EXPECT_EQ(now != original, c.shows);
            Group after = named(nid);
            // Three ways to share data with the changed group: made by name before it, duplicated
            // from it before the change, and made by name after the change. The last would reveal
            // a change that had leaked into what the context hands out.
            for (const EC_GROUP *other : {before.get(), copy_before.get(), after.get()}) {
                EXPECT_EQ(shown(other, ctx()), original);
                EXPECT_EQ(EC_GROUP_check(other, ctx()), 1);
                // Shown can't reveal a generator table, so the "generator table" row depends on
                // this line to prove that the precomputed data stayed with its group.
                EXPECT_EQ(other->precomp, nullptr);
            }
            // Copies of the changed group, by either call, carry the change.
            Group dup(EC_GROUP_duplicate(changed.get()));
            ASSERT_NE(dup, nullptr);
            EXPECT_EQ(shown(dup.get(), ctx()), now);
            // EC_GROUP_copy writes over a group that already has settings and a curve. Copying the
            // change in and then the original back shows that both directions replace the old
            // contents in full, with nothing left of the former group.
            ASSERT_TRUE(EC_GROUP_copy(after.get(), changed.get()));
            EXPECT_EQ(shown(after.get(), ctx()), now);
            ASSERT_TRUE(EC_GROUP_copy(after.get(), before.get()));
            EXPECT_EQ(shown(after.get(), ctx()), original);
        }
    }
}

// A group and its copies outlive the context they were made in.
TEST_F(EcGroup, CopiesOutliveTheContextTheyCameFrom) {
    // The expected values come from a group of the default context, which doesn't depend on the
    // context that is about to be freed.
    const Shown want = shown(named(kP384).get(), ctx());
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    Group g(EC_GROUP_new_by_curve_name_ex(libctx, nullptr, kP384));
    ASSERT_NE(g, nullptr);
    Group second(EC_GROUP_duplicate(g.get()));
    ASSERT_NE(second, nullptr);
    KVRL_LIB_CTX_free(libctx);
    // The field would otherwise still point to the freed context. It is cleared by hand in both
    // groups before anything reads them again.
    g->lib_context = nullptr;
    second->lib_context = nullptr;
    EXPECT_EQ(shown(g.get(), ctx()), want);
    // Freeing the source first shows that the duplicate doesn't lean on it either, on top of
    // having lost the context.
    g.reset();
    EXPECT_EQ(shown(second.get(), ctx()), want);
    EXPECT_EQ(EC_GROUP_check(second.get(), ctx()), 1);
}

TEST_F(EcGroup, UnknownCurves) {
    // The short name comes from the object table, which raises its own
    // error first for a NID it does not know; the last error is ours.
    for (int nid : {0, -1, 1, 100000, 416}) {
        EXPECT_EQ(EC_GROUP_new_by_curve_nid(nid), nullptr) << nid;
        const char *data = nullptr;
        int flags = 0;
        // Looks at the newest entry because the object table may have put its own error in the
        // queue before this one.
        const uint32_t code = ERR_peek_newest_with_data(&data, &flags);
        EXPECT_EQ(ERR_CODE_LIB(code), ERR_LIB_EC);
        EXPECT_EQ(ERR_CODE_REASON(code), EC_R_UNKNOWN_GROUP);
        // Stops the test here on null, since the next line builds a std::string from the pointer.
        ASSERT_NE(data, nullptr);
        // With a start position of 0, rfind can match at the very beginning or not at all, so this
        // is a prefix test. The rest of the text differs with the NID and is left open.
        EXPECT_EQ(std::string(data).rfind("name=", 0), 0u) << data;
        ERR_clear_all();
    }
    EXPECT_EQ(EC_GROUP_new_by_curve_nid(416), nullptr);
    expect_error(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
}

// The strength follows from the bit length of the order. Between the listed sizes it falls to the
// next lower step, as 255 bits give 112 and not 127; below 160 bits it is half the length rounded
// down, so 159 gives 79.
TEST_F(EcGroup, SecurityStrength) {
    const struct {
        int bits, strength;
    } rows[] = {{521, 256}, {384, 192}, {256, 128}, {255, 112}, {224, 112}, {160, 80}, {159, 79}};
    Group g = named(kP256);
    for (auto r : rows) {
        Bn n(BN_new());
        // Setting bit n - 1 gives a number of exactly n bits: for 521 that is 2^520.
        ASSERT_TRUE(BN_set_bit(n.get(), r.bits - 1));
        // The order is written straight into the group, past EC_GROUP_set_generator. That call
        // refuses orders too long for the field, and a 521-bit order on P-256 would be one.
        ASSERT_NE(BN_copy(g->order, n.get()), nullptr);
        EXPECT_EQ(EC_GROUP_get_security_strength(g.get()), r.strength) << r.bits;
    }
}

TEST_F(EcGroup, SettingsAndSeed) {
    Group g = named(kP384);
    // The NID setter also decides the encoding flag: 0 makes it explicit, a curve NID makes it
    // named. A caller who wants another flag must set it after the NID.
    EC_GROUP_assign_curve_nid(g.get(), 0);
    EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_EXPLICIT);
    EC_GROUP_assign_curve_nid(g.get(), kP384);
    EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_NAMED_CURVE);
    // The setter takes the number as it is, without checking that it is a known form.
    EC_GROUP_set_point_form(g.get(), 99);
    EXPECT_EQ(EC_GROUP_get_point_form(g.get()), 99);
    const unsigned char seed[20] = {1, 2, 3};
    EXPECT_EQ(EC_GROUP_store_seed(g.get(), seed, 20), 20u);
    EXPECT_EQ(EC_GROUP_get_seed_length(g.get()), 20u);
    // The group now holds its data itself: its own seed stored again is
    // read before the old one goes.
    EXPECT_EQ(EC_GROUP_store_seed(g.get(), EC_GROUP_get0_seed_bytes(g.get()), 20), 20u);
    ASSERT_NE(EC_GROUP_get0_seed_bytes(g.get()), nullptr);
    EXPECT_EQ(std::memcmp(EC_GROUP_get0_seed_bytes(g.get()), seed, 20), 0);
    // Length 0 removes the seed even though the pointer is valid, and reports success as 1, so
    // that the result can't be mistaken for a failure's 0.
    EXPECT_EQ(EC_GROUP_store_seed(g.get(), seed, 0), 1u);
    EXPECT_EQ(EC_GROUP_get0_seed_bytes(g.get()), nullptr);
    EXPECT_EQ(EC_GROUP_get_seed_length(g.get()), 0u);
}

TEST_F(EcGroup, BasisKinds) {
    Group tri = named(kSect233k1);  // z^233 + z^74 + 1
    EXPECT_EQ(EC_GROUP_get_basis_kind(tri.get()), EC_BASIS_TRINOMIAL);
    unsigned k = 0, k1 = 0, k2 = 0, k3 = 0;
    // k is the middle exponent, the one that varies; the top exponent is the degree and the last
    // term is 1.
    EXPECT_TRUE(EC_GROUP_get_trinomial_basis(tri.get(), &k));
    EXPECT_EQ(k, 74u);
    EXPECT_FALSE(EC_GROUP_get_pentanomial_basis(tri.get(), &k1, &k2, &k3));
    expect_error(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    Group penta = named(kSect163k1);  // z^163 + z^7 + z^6 + z^3 + 1
    EXPECT_EQ(EC_GROUP_get_basis_kind(penta.get()), EC_BASIS_PENTANOMIAL);
    EXPECT_TRUE(EC_GROUP_get_pentanomial_basis(penta.get(), &k1, &k2, &k3));
    // The three middle exponents come back in ascending order, the reverse of how the polynomial
    // is usually written.
    EXPECT_EQ(k1, 3u);
    EXPECT_EQ(k2, 6u);
    EXPECT_EQ(k3, 7u);
    EXPECT_FALSE(EC_GROUP_get_trinomial_basis(penta.get(), &k));
    expect_error(ERR_LIB_EC, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
    // A null group is refused without an error in the queue, unlike the wrong basis kind above. A
    // caller can tell the two apart by the queue alone.
    EXPECT_FALSE(EC_GROUP_get_trinomial_basis(nullptr, &k));
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    // The degree is 163 although the polynomial as a number has 164 bits.
    EXPECT_EQ(EC_GROUP_get_degree(penta.get()), 163);
}

// The cofactor derived from the Hasse bound, and left zero when the order is
// too short to fix it.
TEST_F(EcGroup, DerivedCofactor) {
    // With a null cofactor the call works it out from the field size and the order. The curve has
    // about q points, so h is close to q / n: for sect163k1 q is 2^163 and n is just above 2^162,
    // and the nearest whole number is 2. P-256 gives 1 in the same way.
    for (int nid : {kP256, kSect163k1, kSect283r1}) {
        SCOPED_TRACE(nid);
        Group g = named(nid);
        Bn want(BN_dup(EC_GROUP_get0_cofactor_bn(g.get())));
        Bn n(BN_dup(EC_GROUP_get0_order_bn(g.get())));
        Point gen(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
        ASSERT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), n.get(), nullptr));
        EXPECT_EQ(BN_cmp(EC_GROUP_get0_cofactor_bn(g.get()), want.get()), 0);
    }
    Group g = named(kP256);
    Point gen(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
    Bn short_order(BN_new());
    // The order becomes 2^119 + 1, which has 120 bits. Over a 256-bit field the Hasse interval is
    // about 2^130 wide and holds some 2^11 multiples of such an order, so no single cofactor
    // follows. The call still succeeds and stores zero, which readers of the cofactor must take as
    // unknown.
    ASSERT_TRUE(BN_set_bit(short_order.get(), 119));
    ASSERT_TRUE(BN_add_word(short_order.get(), 1));
    EXPECT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), short_order.get(), nullptr));
    EXPECT_TRUE(BN_is_zero(EC_GROUP_get0_cofactor_bn(g.get())));
    // An even order has no Montgomery context, and no inversion modulo it.
    ASSERT_TRUE(BN_add_word(short_order.get(), 1));
    // The order is now 2^119 + 2. Montgomery reduction needs an odd modulus, so the group is
    // accepted but goes without that context.
    EXPECT_TRUE(EC_GROUP_set_generator(g.get(), gen.get(), short_order.get(), nullptr));
    EXPECT_EQ(EC_GROUP_get_order_mont_ctx(g.get()), nullptr);
    Bn r(BN_new());
    // Returns 0 with an empty error queue, so the return value is the sole sign that there was no
    // inverse.
    EXPECT_EQ(kvrl_ec_group_inverse_mod_order(g.get(), r.get(), BN_value_one(), ctx()), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

TEST_F(EcGroup, SetGeneratorRefusals) {
    Group g = named(kP256);
    // Generator and order are taken as copies first, so the later calls have valid arguments that
    // don't belong to the group being set.
    Point gen(EC_POINT_duplicate(EC_GROUP_get0_generator_point(g.get()), g.get()));
    Bn n(BN_dup(EC_GROUP_get0_order_bn(g.get())));
    EXPECT_FALSE(EC_GROUP_set_generator(g.get(), nullptr, n.get(), nullptr));
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    Bn big(BN_new());
    // 2^258 has 259 bits. A curve over a 256-bit field has at most q + 1 + 2 sqrt(q) points, which
    // fits in 257 bits, so this can't be an order on it.
    ASSERT_TRUE(BN_set_bit(big.get(), 258));
    // The cast gives both entries the type BIGNUM *, without which the braced list would have no
    // common element type. A missing order and an oversized one share one error reason.
    for (BIGNUM *order : {static_cast<BIGNUM *>(nullptr), big.get()}) {
        EXPECT_FALSE(EC_GROUP_set_generator(g.get(), gen.get(), order, nullptr));
        expect_error(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
    }
    // A negative cofactor is an error, whereas a null one asks for it to be derived, as
    // DerivedCofactor does.
    Bn neg(BN_dup(BN_value_one()));
    BN_set_negative(neg.get(), 1);
    EXPECT_FALSE(EC_GROUP_set_generator(g.get(), gen.get(), n.get(), neg.get()));
    expect_error(ERR_LIB_EC, EC_R_UNKNOWN_COFACTOR);
}

TEST_F(EcGroup, CopyAndCompare) {
    Group a = named(kP256);
    Group b(EC_GROUP_duplicate(a.get()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(EC_GROUP_compare(a.get(), b.get(), ctx()), 0);
    // The copy outlives the source.
    a.reset();
    Group c = named(kP256);
    // Comparing and checking also work with a null BN_CTX here and on the next line.
    EXPECT_EQ(EC_GROUP_compare(b.get(), c.get(), nullptr), 0);
    EXPECT_EQ(EC_GROUP_check(b.get(), nullptr), 1);
    // A zero cofactor matches any cofactor; no generator is an error.
    BN_zero(c->cofactor);
    EXPECT_EQ(EC_GROUP_compare(b.get(), c.get(), ctx()), 0);
    // Same field as b but a = b = 1. This group has no generator either, yet the comparison below
    // answers 1 for different and not -1 for error: the coefficients already settle it.
    Group empty(EC_GROUP_new_prime_curve(EC_GROUP_get0_field_bn(b.get()), BN_value_one(), BN_value_one(), ctx()));
    Bn p(BN_new()), ca(BN_new()), cb(BN_new());
    ASSERT_TRUE(EC_GROUP_get_curve(b.get(), p.get(), ca.get(), cb.get(), ctx()));
    // The very curve of b, without a generator. Nothing before the generator tells the two groups
    // apart, so the comparison reaches the missing point and answers -1. Callers must not treat a
    // nonzero result as simply "different".
    Group nogen(EC_GROUP_new_prime_curve(p.get(), ca.get(), cb.get(), ctx()));
    EXPECT_EQ(EC_GROUP_compare(b.get(), nogen.get(), ctx()), -1);
    EXPECT_EQ(EC_GROUP_compare(b.get(), empty.get(), ctx()), 1);
    // Same parameters, different curve NIDs; the generators keep their
    // group's NID, so clearing the group's own NID still leaves them apart.
    Group k163 = named(kSect163k1), wtls3 = named(kWtls3);
    // Equal numbers are not enough for equality here: two different NIDs keep the groups apart,
    // although both describe the same curve.
    EXPECT_EQ(EC_GROUP_compare(k163.get(), wtls3.get(), ctx()), 1);
    EC_GROUP_assign_curve_nid(wtls3.get(), 0);
    EXPECT_EQ(EC_GROUP_compare(k163.get(), wtls3.get(), ctx()), 1);
    EXPECT_EQ(EC_GROUP_compare(k163.get(), b.get(), ctx()), 1);
    // Copies between methods are refused.
    EXPECT_FALSE(EC_GROUP_copy(k163.get(), b.get()));
    expect_error(ERR_LIB_EC, EC_R_INCOMPATIBLE_OBJECTS);
    // Copying a group onto itself must succeed, and so must not release data before reading it.
    EXPECT_TRUE(EC_GROUP_copy(b.get(), b.get()));
}

TEST_F(EcGroup, MatchAgainstTable) {
    // An explicit copy of secp384r1 without seed and curve NID is secp384r1;
    // with another cofactor it is no built-in curve.
    Group g = named(kP384);
    EC_GROUP_assign_curve_nid(g.get(), 0);
    // With no seed in the group the seed in the curve's record isn't held against it. A seed that
    // is present has to agree, as the case with {9} below shows.
    EC_GROUP_store_seed(g.get(), nullptr, 0);
    EXPECT_EQ(kvrl_ec_curve_nid_for_group(g.get(), ctx()), kP384);
    // Unlike a zero cofactor, which CopyAndCompare treats as matching, a wrong one of 2 rules the
    // curve out.
    ASSERT_TRUE(BN_set_word(g->cofactor, 2));
    EXPECT_EQ(kvrl_ec_curve_nid_for_group(g.get(), ctx()), 0);
    // The first matching row wins: sect163k1 before wap-wsg-idm-ecid-wtls3.
    Group k = named(kWtls3);
    EC_GROUP_assign_curve_nid(k.get(), 0);
    EXPECT_EQ(kvrl_ec_curve_nid_for_group(k.get(), ctx()), kSect163k1);
    // A seed that differs from the record's rules a row out.
    Group s = named(kP256);
    EC_GROUP_assign_curve_nid(s.get(), 0);
    const unsigned char seed[20] = {9};
    EC_GROUP_store_seed(s.get(), seed, 20);
    EXPECT_EQ(kvrl_ec_curve_nid_for_group(s.get(), ctx()), 0);
    Group bp = named(kBrainpoolP256r1);
    // The second argument 1 limits the answer to NIST curves. Brainpool curves aren't among them,
    // so the same group gives 0 here and its NID on the next line.
    EXPECT_EQ(EC_GROUP_check_named_curve(bp.get(), 1, ctx()), 0);
    EXPECT_EQ(EC_GROUP_check_named_curve(bp.get(), 0, ctx()), kBrainpoolP256r1);
    EXPECT_EQ(EC_GROUP_check_named_curve(nullptr, 0, ctx()), 0);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
}

TEST_F(EcGroup, CheckRefusals) {
    Group g = named(kSecp256k1);
    EXPECT_EQ(EC_GROUP_check(g.get(), ctx()), 1);
    // A generator off the curve (its coordinates written directly).
    ASSERT_TRUE(BN_add_word(g->generator->y, 1));
    EXPECT_EQ(EC_GROUP_check(g.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    // A wrong order.
    Group h = named(kP256);
    // Adding 2 keeps the order odd and of the same length, so the fault lies in the value alone:
    // (n + 2) x G is 2G and not the point at infinity.
    ASSERT_TRUE(BN_add_word(h->order, 2));
    EXPECT_EQ(EC_GROUP_check(h.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
    // A singular curve: y^2 = x^3 over the field of P-256.
    Bn p(BN_dup(EC_GROUP_get0_field_bn(h.get())));
    Bn zero(BN_new());
    // With a = b = 0 the discriminant term 4a^3 + 27b^2 is zero. The group can still be created;
    // the test for singular curves comes with the check. That check reports the discriminant
    // although a generator is missing too, so the discriminant is looked at first.
    Group sing(EC_GROUP_new_prime_curve(p.get(), zero.get(), zero.get(), ctx()));
    ASSERT_NE(sing, nullptr);
    EXPECT_EQ(EC_GROUP_check_discriminant(sing.get(), ctx()), 0);
    EXPECT_EQ(EC_GROUP_check(sing.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_DISCRIMINANT_IS_ZERO);
    // For a = b = 1 the term is 4 + 27 = 31, nonzero modulo p, so the check gets past the curve
    // and stops at the missing generator.
    Group nogen(EC_GROUP_new_prime_curve(p.get(), BN_value_one(), BN_value_one(), ctx()));
    EXPECT_EQ(EC_GROUP_check(nogen.get(), ctx()), 0);
    expect_error(ERR_LIB_EC, EC_R_UNDEFINED_GENERATOR);
    EXPECT_EQ(EC_GROUP_check(nullptr, ctx()), 0);
    expect_error(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
}

TEST_F(EcGroup, CurveSetting) {
    // p of 2 bits, or even, is no field; a = p - 3 and a = -3 set the flag.
    for (BN_ULONG p : {3u, 4u}) {
        Group g(EC_GROUP_new_prime_curve(word(p).get(), BN_value_one(), BN_value_one(), ctx()));
        EXPECT_EQ(g, nullptr) << p;
        ERR_clear_all();
    }
    // 5 has 3 bits and is odd, which makes it the smallest modulus that passes both conditions.
    Group five(EC_GROUP_new_prime_curve(word(5).get(), BN_value_one(), BN_value_one(), ctx()));
    EXPECT_NE(five, nullptr);
    Group g = named(kP256);
    Bn p(BN_dup(EC_GROUP_get0_field_bn(g.get())));
    Bn a(BN_new()), b(BN_new());
    // A null output is skipped, so a caller can ask for just the values it needs.
    ASSERT_TRUE(EC_GROUP_get_curve(g.get(), nullptr, a.get(), b.get(), ctx()));
    EXPECT_TRUE(g->a_minus_3);
    // The same curve is set again with a given as the plain number -3, where the built-in one
    // reads back as p - 3. Both must end up with the flag set and the same a.
    Bn minus3 = word(3);
    BN_set_negative(minus3.get(), 1);
    Group h(EC_GROUP_new_prime_curve(p.get(), minus3.get(), b.get(), ctx()));
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->a_minus_3);
    Bn a2(BN_new());
    ASSERT_TRUE(EC_GROUP_get_curve(h.get(), nullptr, a2.get(), nullptr, ctx()));
    EXPECT_EQ(BN_cmp(a2.get(), a.get()), 0);  // returned reduced and plain
    // The even p fails in the Montgomery set-up, first.
    Bn even(BN_dup(p.get()));
    ASSERT_TRUE(BN_add_word(even.get(), 1));
    Group e(EC_GROUP_new_prime_curve(even.get(), a.get(), b.get(), ctx()));
    EXPECT_EQ(e, nullptr);
    expect_newest_error(ERR_LIB_EC, ERR_R_BN_LIB);
    // Binary: only trinomials and pentanomials.
    Bn poly(BN_new());
    // The bits make z^163 + z^7 + z^6 + 1, four terms, which is neither a trinomial (three) nor a
    // pentanomial (five).
    for (int e2 : {163, 7, 6, 0}) {
        ASSERT_TRUE(BN_set_bit(poly.get(), e2));
    }
    EXPECT_EQ(EC_GROUP_new_binary_curve(poly.get(), BN_value_one(), BN_value_one(), ctx()), nullptr);
    expect_error(ERR_LIB_EC, EC_R_UNSUPPORTED_FIELD);
}

TEST_F(EcGroup, Names) {
    // Two kinds of names meet in this lookup. NIST names such as P-256 must match in case, while
    // the other curve names don't depend on it, as PRIME256V1 shows.
    EXPECT_EQ(kvrl_ec_curve_name_to_nid("P-256"), kP256);
    EXPECT_EQ(kvrl_ec_curve_name_to_nid("p-256"), 0);
    EXPECT_EQ(kvrl_ec_curve_name_to_nid("PRIME256V1"), kP256);
    EXPECT_EQ(kvrl_ec_curve_name_to_nid("sm2"), kSm2);
    EXPECT_EQ(kvrl_ec_curve_name_to_nid(nullptr), 0);
    EXPECT_STREQ(kvrl_ec_curve_nid_to_name(kSect163r2), "sect163r2");
    EXPECT_EQ(kvrl_ec_curve_nid_to_name(0), nullptr);
    const struct {
        const char *name;
        int nid;
    } nist[] = {{"B-163", 723}, {"B-233", 727}, {"B-283", 730}, {"B-409", 732}, {"B-571", 734},
                {"K-163", 721}, {"K-233", 726}, {"K-283", 729}, {"K-409", 731}, {"K-571", 733},
                {"P-192", 409}, {"P-224", 713}, {"P-256", 415}, {"P-384", 715}, {"P-521", 716}};
    for (auto n : nist) {
        EXPECT_STREQ(EC_curve_nid_to_nist_name(n.nid), n.name);
        EXPECT_EQ(EC_curve_nist_name_to_nid(n.name), n.nid);
    }
    // A built-in curve without a NIST name gives null, so the result needs a check before it is
    // used as a string.
    EXPECT_EQ(EC_curve_nid_to_nist_name(kSecp256k1), nullptr);
    EXPECT_EQ(EC_curve_nist_name_to_nid("p-384"), 0);
    EC_BUILTIN_CURVE list[3] = {};
    // The result is the total number of curves whatever the room given, so a first call with null
    // and 0 tells how large an array to provide.
    EXPECT_EQ(EC_GROUP_list_builtin_curves(nullptr, 0), 82u);
    // Only as many entries as the array holds may be written; the return value stays 82 and
    // mustn't be taken as the number filled in.
    EXPECT_EQ(EC_GROUP_list_builtin_curves(list, 3), 82u);
    EXPECT_EQ(list[2].nid, 706);
    EXPECT_STREQ(list[0].comment, "SECG/WTLS curve over a 112 bit prime field");
    EC_BUILTIN_CURVE all[200] = {};
    EXPECT_EQ(EC_GROUP_list_builtin_curves(all, 200), 82u);
    EXPECT_STREQ(all[65].comment,
                 "\n\tIPSec/IKE/Oakley curve #3 over a 155 bit binary field.\n\tNot suitable for ECDSA."
                 "\n\tQuestionable extension field!");
    // The array has more room than there are curves. Entry 82 is the first past the list and keeps
    // the zero from its initialiser.
    EXPECT_EQ(all[82].nid, 0);
}

// ---------------------------------------------------------------------------
// Groups from parameter arrays and the setting names.

KVRL_PARAM utf8(const char *key, const char *v) { return KVRL_PARAM_make_utf8_string(key, const_cast<char *>(v), 0); }
// Passes on the vector's own storage, so callers keep the vector alive and unresized until the
// array has been read. The vectors in Explicit serve this purpose.
KVRL_PARAM octets(const char *key, std::vector<uint8_t> &v) {
    return KVRL_PARAM_make_octet_string(key, v.data(), v.size());
}

struct Explicit {
    // p, a, b, n and h are integers in native byte order, g is an encoded point and seed is raw
    // bytes, empty if the curve has none. Tests swap a single member to make one faulty array.
    std::vector<uint8_t> p, a, b, g, n, h, seed;
};

// Takes a group apart into the buffers an explicit parameter array needs. Form decides how the
// generator is encoded, which lets a test pass a compressed point that the reader must expand.
Explicit explicit_of(const EC_GROUP *group, int form = EC_POINT_FORM_UNCOMPRESSED) {
    Explicit e;
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    EXPECT_TRUE(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr));
    // One byte more than the value needs is reserved. It stays zero at the high end, and it keeps
    // the buffer non-empty for the value 0, whose byte length is 0. The 32-byte p of P-256 thus
    // becomes a 33-byte entry.
    auto native = [](const BIGNUM *v) {
        // Integer entries are native-order unsigned numbers.
        std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(v)) + 1);
        EXPECT_GT(BN_bn2nativepad(v, out.data(), static_cast<int>(out.size())), 0);
        return out;
    };
    e.p = native(p.get());
    e.a = native(a.get());
    e.b = native(b.get());
    e.n = native(EC_GROUP_get0_order_bn(group));
    e.h = native(EC_GROUP_get0_cofactor_bn(group));
    // The first call with a null buffer returns the length, the second fills the buffer. For P-256
    // that is 65 bytes uncompressed or 33 compressed.
    e.g.resize(EC_POINT_point2oct(group, EC_GROUP_get0_generator_point(group), form, nullptr, 0, nullptr));
    EXPECT_GT(EC_POINT_point2oct(group, EC_GROUP_get0_generator_point(group), form, e.g.data(), e.g.size(), nullptr),
              0u);
    // Guards the pointer arithmetic, as a group without a seed returns null for it.
    if (EC_GROUP_get_seed_length(group) != 0) {
        e.seed.assign(EC_GROUP_get0_seed_bytes(group),
                      EC_GROUP_get0_seed_bytes(group) + EC_GROUP_get_seed_length(group));
    }
    return e;
}

KVRL_PARAM integer(const char *key, std::vector<uint8_t> &v) { return KVRL_PARAM_make_BN(key, v.data(), v.size()); }

TEST_F(EcGroup, FromParamsNamed) {
    // A repeated "point-format" is accepted, in contrast to the repeated "a" at the end of this
    // test. The form name is matched without regard to case.
    KVRL_PARAM params[] = {utf8("group", "P-256"), utf8("point-format", "COMPRESSED"), utf8("point-format", "hybrid"),
                           KVRL_PARAM_make_end()};
    Group g(EC_GROUP_new_from_param_array(params, nullptr, nullptr));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_nid(g.get()), kP256);
    EXPECT_EQ(EC_GROUP_get_point_form(g.get()), EC_POINT_FORM_COMPRESSED);  // the first entry wins
    EXPECT_EQ(g->from_explicit, 0);

    KVRL_PARAM lower[] = {utf8("group", "p-256"), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(lower, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_INVALID_CURVE);

    std::vector<uint8_t> raw = {'P', '-', '2', '5', '6'};
    // An entry of the wrong type makes the call fail without raising an error, so callers can't
    // count on finding a reason in the queue.
    KVRL_PARAM wrong_type[] = {octets("group", raw), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(wrong_type, nullptr, nullptr), nullptr);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    // The flag is normalised to 0 or 1: the positive 5 is stored as 1 and the negative -1 as 0.
    int five = 5, minus = -1;
    KVRL_PARAM from5[] = {utf8("group", "secp384r1"), KVRL_PARAM_make_int("decoded-from-explicit", &five),
                          KVRL_PARAM_make_end()};
    Group e5(EC_GROUP_new_from_param_array(from5, nullptr, nullptr));
    ASSERT_NE(e5, nullptr);
    EXPECT_EQ(e5->from_explicit, 1);
    KVRL_PARAM from_neg[] = {utf8("group", "secp384r1"), KVRL_PARAM_make_int("decoded-from-explicit", &minus),
                             KVRL_PARAM_make_end()};
    Group en(EC_GROUP_new_from_param_array(from_neg, nullptr, nullptr));
    ASSERT_NE(en, nullptr);
    EXPECT_EQ(en->from_explicit, 0);

    std::vector<uint8_t> x = {1};
    // The group name alone would settle the curve, yet the repeated "a" is still refused. The
    // error comes from the provider library and not from the EC library, and names the repeated
    // key.
    KVRL_PARAM twice[] = {utf8("group", "P-256"), octets("a", x), octets("a", x), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(twice, nullptr, nullptr), nullptr);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, ERR_LIB_PROV);
    EXPECT_EQ(e.reason, PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(e.data, "param a is repeated");
    EXPECT_EQ(kvrl_test::repeat_refused_by(), "ec_group_fromdata_decoder");
}

TEST_F(EcGroup, FromParamsExplicit) {
    Group ref = named(kP256);
    // The compressed form carries x and one bit of y, so the reader has to compute y on the curve
    // it has just built.
    Explicit e = explicit_of(ref.get(), EC_POINT_FORM_COMPRESSED);
    KVRL_PARAM params[] = {utf8("field-type", "Prime-Field"),
                           integer("p", e.p),
                           integer("a", e.a),
                           integer("b", e.b),
                           octets("generator", e.g),
                           integer("order", e.n),
                           integer("cofactor", e.h),
                           octets("seed", e.seed),
                           KVRL_PARAM_make_end()};
    Group g(EC_GROUP_new_from_param_array(params, nullptr, nullptr));
    ASSERT_NE(g, nullptr);
    // The array holds no curve name. The NID comes from recognising the numbers in the table,
    // while the explicit encoding and from_explicit still record how the group arrived.
    EXPECT_EQ(EC_GROUP_get_curve_nid(g.get()), kP256);
    EXPECT_EQ(EC_GROUP_get_encoding_flag(g.get()), EC_ENCODING_EXPLICIT);
    EXPECT_EQ(g->from_explicit, 1);
    EXPECT_EQ(EC_GROUP_get_seed_length(g.get()), 20u);
    // Without the seed the named group keeps none.
    KVRL_PARAM noseed[] = {
        utf8("field-type", "prime-field"), integer("p", e.p),     integer("a", e.a),    integer("b", e.b),
        octets("generator", e.g),          integer("order", e.n), KVRL_PARAM_make_end()};
    Group h(EC_GROUP_new_from_param_array(noseed, nullptr, nullptr));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(EC_GROUP_get_seed_length(h.get()), 0u);
    // Binary: an explicit sect283r1.
    Group k = named(kSect283r1);
    Explicit eb = explicit_of(k.get());
    KVRL_PARAM bin[] = {utf8("field-type", "characteristic-two-field"),
                        integer("p", eb.p),
                        integer("a", eb.a),
                        integer("b", eb.b),
                        octets("generator", eb.g),
                        integer("order", eb.n),
                        KVRL_PARAM_make_end()};
    // Cofactor and seed are both missing here, though the built-in curve has them, and the numbers
    // are still recognised as sect283r1.
    Group kb(EC_GROUP_new_from_param_array(bin, nullptr, nullptr));
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_nid(kb.get()), kSect283r1);
}

TEST_F(EcGroup, FromParamsRefusals) {
    Group ref = named(kP256);
    Explicit e = explicit_of(ref.get());
    // A curve in no table: b changed, with a point of the new curve
    // (x = 0, y = sqrt(b')) is not needed: the generator already fails.
    Bn bb(BN_new());
    ASSERT_TRUE(EC_GROUP_get_curve(ref.get(), nullptr, nullptr, bb.get(), ctx()) && BN_add_word(bb.get(), 1));
    // The spare high byte from explicit_of leaves room for b + 1 at the same length.
    std::vector<uint8_t> b2(e.b.size());
    ASSERT_GT(BN_bn2nativepad(bb.get(), b2.data(), static_cast<int>(b2.size())), 0);
    KVRL_PARAM other[] = {
        utf8("field-type", "prime-field"), integer("p", e.p),     integer("a", e.a),    integer("b", b2),
        octets("generator", e.g),          integer("order", e.n), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(other, nullptr, nullptr), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_INVALID_GENERATOR);
    // A sound curve of no table: P-256 with another order (the generator
    // still lies on the curve) is refused.
    // (The entries are native-order numbers: change bit 1 of the value,
    // whichever byte holds it.)
    Bn order2(BN_dup(EC_GROUP_get0_order_bn(ref.get())));
    // Flipping bit 1 changes the order by 2 and leaves it odd and of the same length. The checks
    // on size and generator still pass, so the refusal comes from the table lookup.
    ASSERT_TRUE(BN_is_bit_set(order2.get(), 1) ? BN_clear_bit(order2.get(), 1) : BN_set_bit(order2.get(), 1));
    std::vector<uint8_t> n2(e.n.size());
    ASSERT_GT(BN_bn2nativepad(order2.get(), n2.data(), static_cast<int>(n2.size())), 0);
    KVRL_PARAM unknown[] = {
        utf8("field-type", "prime-field"), integer("p", e.p),    integer("a", e.a),    integer("b", e.b),
        octets("generator", e.g),          integer("order", n2), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(unknown, nullptr, nullptr), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_UNKNOWN_GROUP);
    // A missing field type and an unknown one are told apart: the first is an invalid field, the
    // second an unsupported one.
    KVRL_PARAM nofield[] = {integer("p", e.p), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(nofield, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_INVALID_FIELD);
    KVRL_PARAM badfield[] = {utf8("field-type", "tower"), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(badfield, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_UNSUPPORTED_FIELD);
    KVRL_PARAM noa[] = {utf8("field-type", "prime-field"), integer("p", e.p), integer("b", e.b), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(noa, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_INVALID_A);
    // 84 bytes of 0xFF are 672 one bits, more than the 571 bits of the largest fields named in the
    // NIST list. As the bytes are equal, the value is the same in either byte order and needs no
    // conversion.
    std::vector<uint8_t> huge(84, 0xFF);
    KVRL_PARAM toolarge[] = {utf8("field-type", "prime-field"), integer("p", huge), integer("a", e.a),
                             integer("b", e.b), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(toolarge, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_FIELD_TOO_LARGE);
    // Room for 272 bits, enough for 2^258 with its 259 bits. It is the same oversized order that
    // SetGeneratorRefusals uses, now arriving through the array.
    std::vector<uint8_t> longorder(34, 0);
    Bn lo(BN_new());
    ASSERT_TRUE(BN_set_bit(lo.get(), 258));
    ASSERT_GT(BN_bn2nativepad(lo.get(), longorder.data(), 34), 0);
    KVRL_PARAM badorder[] = {
        utf8("field-type", "prime-field"), integer("p", e.p),           integer("a", e.a),    integer("b", e.b),
        octets("generator", e.g),          integer("order", longorder), KVRL_PARAM_make_end()};
    EXPECT_EQ(EC_GROUP_new_from_param_array(badorder, nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
}

TEST_F(EcGroup, SettingNames) {
    EXPECT_EQ(kvrl_ec_point_form_id_for_name("cOmPrEsSeD"), EC_POINT_FORM_COMPRESSED);
    EXPECT_EQ(kvrl_ec_encoding_id_for_name("NAMED_CURVE"), EC_ENCODING_NAMED_CURVE);
    EXPECT_EQ(kvrl_ec_encoding_id_for_name("explicit"), EC_ENCODING_EXPLICIT);
    // Null stands for "not given" and selects the default: uncompressed points, and encoding by
    // name.
    EXPECT_EQ(kvrl_ec_point_form_id_for_name(nullptr), EC_POINT_FORM_UNCOMPRESSED);
    EXPECT_EQ(kvrl_ec_encoding_id_for_name(nullptr), EC_ENCODING_NAMED_CURVE);
    EXPECT_EQ(kvrl_ec_point_form_id_for_name(""), -1);
    EXPECT_EQ(kvrl_ec_encoding_id_for_name(""), -1);
    EXPECT_STREQ(kvrl_ec_point_form_name(EC_POINT_FORM_HYBRID), "hybrid");
    EXPECT_EQ(kvrl_ec_point_form_name(5), nullptr);
    EXPECT_STREQ(kvrl_ec_group_check_type_name(0x4000), "named-nist");
    EXPECT_EQ(kvrl_ec_group_check_type_name(1), nullptr);
    std::vector<uint8_t> raw = {'e', 'x'};
    // The setting must be text; an octet string is refused even though the key is right.
    KVRL_PARAM oct = KVRL_PARAM_make_octet_string("encoding", raw.data(), raw.size());
    int v = 7;
    EXPECT_EQ(kvrl_ec_encoding_from_param(&oct, &v), 0);
    const char *nul = nullptr;
    // Here the entry has the right type but points to a null string. That counts as not given, so
    // the call succeeds and replaces v with the default form.
    KVRL_PARAM ptr = KVRL_PARAM_make_utf8_ptr("point-format", const_cast<char **>(&nul), 0);
    EXPECT_EQ(kvrl_ec_point_form_from_param(&ptr, &v), 1);
    EXPECT_EQ(v, EC_POINT_FORM_UNCOMPRESSED);
}

// A suite of its own lets the test with concurrent tasks be selected or left out by name.
class EcGroupConcurrency : public EcTest {};

// Tasks make groups of one fresh context at once, change their own copies
// (settings, and for some a generator of their own), decode a point on
// them and release them; the last copies go after the context.  Each copy
// shows its own settings and the curve's data.
TEST_F(EcGroupConcurrency, TasksMakeGroupsOfOneContext) {
    // The context is fresh so that the tasks also compete for the first construction of the curve
    // in it, not just for later copies.
    KVRL_LIB_CTX *libctx = KVRL_LIB_CTX_new();
    ASSERT_NE(libctx, nullptr);
    Group reference = named(kP256);
    const EC_POINT *gen = EC_GROUP_get0_generator_point(reference.get());
    // Filled before the tasks start and only read by them, as are gen and the reference group.
    std::vector<uint8_t> octets(
        EC_POINT_point2oct(reference.get(), gen, EC_POINT_FORM_UNCOMPRESSED, nullptr, 0, ctx()));
    ASSERT_EQ(EC_POINT_point2oct(reference.get(), gen, EC_POINT_FORM_UNCOMPRESSED, octets.data(), octets.size(), ctx()),
              octets.size());
    constexpr int kTasks = 4;
    constexpr int kRounds = 24;
    // Sized beforehand with one slot per task. The tasks write to different elements and the
    // vector doesn't grow, so no lock is needed.
    std::vector<Group> kept(kTasks);
    // The tasks count failures here, and the test asserts on the total once they are done.
    std::atomic<int> failures{0};
    kvrl_test::at_once(kTasks, [&](int i) {
        kvrl_test::Task t(opener_);
        // A BN_CTX holds scratch values and can't be shared between threads, so each task has its
        // own.
        Ctx bn(BN_CTX_new());
        for (int n = 0; n < kRounds; ++n) {
            Group g(EC_GROUP_new_by_curve_name_ex(libctx, nullptr, kP256));
            // A failure travels down the chain: a null g gives a null d, and that a null q, so the
            // single check on q covers the three of them. The declaration order also means that
            // the point is released before its group.
            Group d(g != nullptr ? EC_GROUP_duplicate(g.get()) : nullptr);
            Point q(d != nullptr ? EC_POINT_new(d.get()) : nullptr);
            if (q == nullptr || bn == nullptr) {
                ++failures;
                continue;
            }
            // The form alternates with the round and is set on g after d was duplicated. d must
            // therefore still say uncompressed, and the check below tests both groups.
            const int form = n % 2 == 0 ? EC_POINT_FORM_COMPRESSED : EC_POINT_FORM_HYBRID;
            EC_GROUP_set_point_form(g.get(), form);
            bool ok = EC_POINT_oct2point(d.get(), q.get(), octets.data(), octets.size(), bn.get()) == 1 &&
                      EC_POINT_cmp(d.get(), q.get(), gen, bn.get()) == 0 &&
                      EC_GROUP_get_point_form(d.get()) == EC_POINT_FORM_UNCOMPRESSED &&
                      EC_GROUP_get_point_form(g.get()) == form;
            // In any round one of the four tasks also changes the generator: task i does so in
            // rounds i, i + 4 and so on, 6 of the 24. The other three work with unchanged copies
            // at the same time.
            if (n % kTasks == i) {
                Point twice(EC_POINT_new(d.get()));
                ok = ok && twice != nullptr && EC_POINT_dbl(d.get(), twice.get(), q.get(), bn.get()) == 1 &&
                     EC_GROUP_set_generator(d.get(), twice.get(), EC_GROUP_get0_order_bn(g.get()),
                                            EC_GROUP_get0_cofactor_bn(g.get())) == 1 &&
                     EC_GROUP_check_named_curve(d.get(), 0, bn.get()) == 0;
            }
            // g must still be the named curve even in the rounds where d, its duplicate, was given
            // 2G as generator.
            ok = ok && EC_GROUP_check_named_curve(g.get(), 0, bn.get()) == kP256;
            if (!ok) {
                ++failures;
            }
            // Keeps g from the last round for use after the context is gone. If that round failed
            // early the slot stays null, which the ASSERT below reports.
            if (n + 1 == kRounds) {
                kept[static_cast<size_t>(i)] = std::move(g);
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
    KVRL_LIB_CTX_free(libctx);
    for (Group &g : kept) {
        ASSERT_NE(g, nullptr);
        // The pointer refers to the freed context, so it is cleared before the group is used
        // again.
        g->lib_context = nullptr;
        // The kept groups come from round 23, which is odd, so their point form is hybrid while
        // the reference has the uncompressed form. They still compare as equal: the form is a
        // setting and takes no part in the comparison.
        EXPECT_EQ(EC_GROUP_compare(g.get(), reference.get(), ctx()), 0);
        EXPECT_EQ(EC_GROUP_check_named_curve(g.get(), 0, ctx()), kP256);
    }
}

}  // namespace
}  // namespace ec_test
