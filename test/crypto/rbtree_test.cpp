// The red-black tree against a set, with its invariants checked after
// every change.
#include "test/support/opener.h"

#include "internal/rbtree.h"

#include <cstddef>
#include <random>
#include <set>
#include <vector>

namespace {

// A caller's record with the node inside it, not at its start.
struct item {
    long key;
    int payload;
    KVRL_RB_NODE node;
};

// Gets whole records, not nodes. The two comparisons give 1, 0 or -1 without the overflow that
// subtracting two longs could cause.
int cmp_items(const void *a, const void *b) {
    const long x = static_cast<const item *>(a)->key, y = static_cast<const item *>(b)->key;
    return (x > y) - (x < y);
}

// The offset lets the tree step between a record and the node inside it, so the calls below pass
// and return records while the links join nodes.
const KVRL_RB_TYPE kType = {cmp_items, offsetof(item, node)};

// Black height of the subtree, checking colours, links and order on the way.
int check_subtree(const KVRL_RB_NODE *n, const KVRL_RB_NODE *parent, std::vector<long> &inorder) {
    // An empty subtree counts as one black leaf.
    if (n == nullptr) {
        return 1;
    }
    EXPECT_EQ(parent, n->parent);
    if (n->colour == KVRL_RB_RED) {
        EXPECT_TRUE(n->left == nullptr || n->left->colour == KVRL_RB_BLACK) << "red node with a red child";
        EXPECT_TRUE(n->right == nullptr || n->right->colour == KVRL_RB_BLACK) << "red node with a red child";
    }
    const int l = check_subtree(n->left, n, inorder);
    // Steps back from the node to the start of its record. Visiting between the two subtrees makes
    // the list ascending if the tree is in order.
    inorder.push_back(reinterpret_cast<const item *>(reinterpret_cast<const char *>(n) - offsetof(item, node))->key);
    const int r = check_subtree(n->right, n, inorder);
    EXPECT_EQ(l, r) << "black counts differ";
    // A black root with two red children gets 1 from each of them and returns 2.
    return l + (n->colour == KVRL_RB_BLACK ? 1 : 0);
}

void check_tree(const KVRL_RB_HEAD &head, const std::set<long> &model) {
    if (head != nullptr) {
        ASSERT_EQ(KVRL_RB_BLACK, head->colour);
    }
    std::vector<long> inorder;
    check_subtree(head, nullptr, inorder);
    ASSERT_EQ(std::vector<long>(model.begin(), model.end()), inorder);
    // Walking by successor and predecessor gives the same order.
    std::vector<long> fwd, back;
    for (void *e = kvrl_rb_min(&kType, &head); e != nullptr; e = kvrl_rb_next(&kType, e)) {
        fwd.push_back(static_cast<item *>(e)->key);
    }
    for (void *e = kvrl_rb_max(&kType, &head); e != nullptr; e = kvrl_rb_previous(&kType, e)) {
        // This walk runs from the largest down, so each key goes in front to leave an ascending
        // list.
        back.insert(back.begin(), static_cast<item *>(e)->key);
    }
    ASSERT_EQ(inorder, fwd);
    ASSERT_EQ(inorder, back);
}

TEST(RbTree, AgainstASet) {
    // A fixed seed makes a failing step repeatable.
    const unsigned seed = 977;
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    // The tree links point into this vector, so it must not grow once an item is inserted.
    std::vector<item> items(400);
    for (size_t i = 0; i < items.size(); ++i) {
        // Multiples of 3 from 0 to 1197 leave gaps for the probes to fall into.
        items[i].key = static_cast<long>(i) * 3;
    }
    std::set<long> model;
    KVRL_RB_HEAD head = nullptr;
    for (int step = 0; step < 3000; ++step) {
        item &it = items[rng() % items.size()];
        if (model.count(it.key) == 0) {
            ASSERT_EQ(nullptr, kvrl_rb_insert(&kType, &head, &it));
            model.insert(it.key);
        } else if (rng() % 3 != 0) {
            // An item already in the tree is removed about two times in three; otherwise a
            // duplicate is tried.
            ASSERT_EQ(&it, kvrl_rb_remove(&kType, &head, &it));
            model.erase(it.key);
        } else {
            // An equal element is refused and the tree stays as it was.
            item twin{it.key, 0, {}};
            // The element already there is returned. The twin lives only in this block, so linking
            // it would leave the tree pointing at a dead record.
            ASSERT_EQ(&it, kvrl_rb_insert(&kType, &head, &twin));
        }
        // A fatal failure inside the helper returns only from the helper; this wrapper makes it
        // end the test too.
        ASSERT_NO_FATAL_FAILURE(check_tree(head, model));
        // Probes reach 1299, beyond the largest key. A probe of 4 has the lower bound 6 if that
        // key is present; one of 1198 has none, which the comparison below writes as -1, a value
        // no key has.
        item probe{static_cast<long>(rng() % 1300), 0, {}};
        auto lb = model.lower_bound(probe.key);
        void *got = kvrl_rb_lower_bound(&kType, &head, &probe);
        ASSERT_EQ(lb == model.end() ? -1 : *lb, got == nullptr ? -1 : static_cast<item *>(got)->key) << probe.key;
        void *found = kvrl_rb_find(&kType, &head, &probe);
        ASSERT_EQ(model.count(probe.key) != 0, found != nullptr);
    }
}

TEST(RbTree, SmallCases) {
    item a{10, 1, {}}, b{20, 2, {}}, c{30, 3, {}};
    KVRL_RB_HEAD head = nullptr;
    EXPECT_EQ(nullptr, kvrl_rb_min(&kType, &head));
    EXPECT_EQ(nullptr, kvrl_rb_max(&kType, &head));
    EXPECT_EQ(nullptr, kvrl_rb_top(&kType, &head));
    EXPECT_EQ(nullptr, kvrl_rb_insert(&kType, &head, &b));
    EXPECT_EQ(&b, kvrl_rb_top(&kType, &head));
    kvrl_rb_remove(&kType, &head, &b);  // the root of a one-element tree
    EXPECT_EQ(nullptr, head);
    EXPECT_EQ(nullptr, kvrl_rb_find(&kType, &head, &b));
    EXPECT_EQ(nullptr, kvrl_rb_min(&kType, &head));

    for (item *i : {&a, &b, &c}) {
        EXPECT_EQ(nullptr, kvrl_rb_insert(&kType, &head, i));
    }
    // Without a rotation the first one in, 10, would still be on top with the others in a chain to
    // its right.
    EXPECT_EQ(&b, kvrl_rb_top(&kType, &head));  // three in order: rotated to balance
    EXPECT_EQ(&a, kvrl_rb_down_left(&kType, &b));
    EXPECT_EQ(&c, kvrl_rb_down_right(&kType, &b));
    EXPECT_EQ(&b, kvrl_rb_up(&kType, &a));
    EXPECT_EQ(nullptr, kvrl_rb_up(&kType, &b));
    EXPECT_EQ(nullptr, kvrl_rb_next(&kType, &c));
    EXPECT_EQ(nullptr, kvrl_rb_previous(&kType, &a));
    item key{25, 0, {}};
    // No element equals 25, so the next larger one, 30, is the answer; 31 lies past the end and 5
    // before the start.
    EXPECT_EQ(&c, kvrl_rb_lower_bound(&kType, &head, &key));
    key.key = 31;
    EXPECT_EQ(nullptr, kvrl_rb_lower_bound(&kType, &head, &key));
    key.key = 5;
    EXPECT_EQ(&a, kvrl_rb_lower_bound(&kType, &head, &key));
    // Removing the element with two children keeps the others, relinked.
    EXPECT_EQ(&b, kvrl_rb_remove(&kType, &head, &b));
    // The search goes by key, so the removed record can still serve as the probe.
    EXPECT_EQ(nullptr, kvrl_rb_find(&kType, &head, &b));
    EXPECT_EQ(&c, kvrl_rb_next(&kType, &a));
    EXPECT_EQ(2, a.payload + 1);  // the records themselves are never touched
    ASSERT_NO_FATAL_FAILURE(check_tree(head, {10, 30}));

    kvrl_rb_node_reset(&kType, &b);
    EXPECT_EQ(nullptr, b.node.parent);
    // The link calls set single fields of b with no tree and no balancing involved. They take
    // records but store the addresses of their nodes, as the checks below show.
    kvrl_rb_link_left(&kType, &b, &a);
    kvrl_rb_link_right(&kType, &b, &c);
    kvrl_rb_link_up(&kType, &b, nullptr);
    EXPECT_EQ(&a.node, b.node.left);
    EXPECT_EQ(&c.node, b.node.right);
    EXPECT_EQ(nullptr, b.node.parent);
}

}  // namespace
