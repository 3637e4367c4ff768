// The intrusive red-black tree.  Inside, everything works on node records;
// the offset of the type converts between elements and nodes at the edges.
#include "internal/rbtree.h"

#include "internal/bridge.h"

namespace {

using Node = KVRL_RB_NODE;

// Null maps to null in both directions, so an absent child or parent comes out as a null element
// instead of a null pointer shifted by the offset.
Node *node_of(const KVRL_RB_TYPE *t, const void *elm) {
    return elm == nullptr ? nullptr
                          : reinterpret_cast<Node *>(static_cast<char *>(const_cast<void *>(elm)) + t->offset);
}

void *elm_of(const KVRL_RB_TYPE *t, const Node *n) {
    return n == nullptr ? nullptr : reinterpret_cast<char *>(const_cast<Node *>(n)) - t->offset;
}

// The key goes first: a negative result sends the search left, a positive one right. The callback
// receives elements, not nodes.
int compare(const KVRL_RB_TYPE *t, const void *key, const Node *n) {
    return kvrl::call_app(t->compare, key, elm_of(t, n));
}

// Null children count as black, which lets the fixups test a missing uncle or nephew without a
// separate check.
bool red(const Node *n) { return n != nullptr && n->colour == KVRL_RB_RED; }

// Puts `to` where `from` hung below `parent` (or at the root).
void replace_child(KVRL_RB_HEAD *head, Node *parent, const Node *from, Node *to) {
    // Changes just the downward link; the caller sets to->parent. If from is not the left child it
    // is taken to be the right one.
    if (parent == nullptr) {
        *head = to;
    } else if (parent->left == from) {
        parent->left = to;
    } else {
        parent->right = to;
    }
}

// Lifts the right child, which must exist, into n's place; its left subtree lies between the two
// in order and becomes n's right one. Colours are left to the caller.
void rotate_left(KVRL_RB_HEAD *head, Node *n) {
    Node *r = n->right;
    n->right = r->left;
    if (r->left != nullptr) {
        r->left->parent = n;
    }
    r->parent = n->parent;
    replace_child(head, n->parent, n, r);
    r->left = n;
    n->parent = r;
}

void rotate_right(KVRL_RB_HEAD *head, Node *n) {
    Node *l = n->left;
    n->left = l->right;
    if (l->right != nullptr) {
        l->right->parent = n;
    }
    l->parent = n->parent;
    replace_child(head, n->parent, n, l);
    l->right = n;
    n->parent = l;
}

// Repairs a red node under a red parent. A red parent cannot be the root, which is black between
// operations, so grand is not null.
void insert_fixup(KVRL_RB_HEAD *head, Node *n) {
    Node *parent;
    while ((parent = n->parent) != nullptr && red(parent)) {
        Node *grand = parent->parent;
        if (parent == grand->left) {
            Node *uncle = grand->right;
            // With a red uncle, recolouring is enough: each path through grand keeps its black
            // count. grand is now red and may clash with its own parent, so the check moves up two
            // levels.
            if (red(uncle)) {
                uncle->colour = KVRL_RB_BLACK;
                parent->colour = KVRL_RB_BLACK;
                grand->colour = KVRL_RB_RED;
                n = grand;
                continue;
            }
            // An inner grandchild is first rotated outwards. Inserting 10, 5, 7 gives 7 as the
            // right child of 5: the first rotation puts 7 above 5, the second puts 7 above 10, and
            // 7 ends as the black root over red 5 and 10.
            if (parent->right == n) {
                rotate_left(head, parent);
                Node *t = parent;
                parent = n;
                n = t;
            }
            parent->colour = KVRL_RB_BLACK;
            grand->colour = KVRL_RB_RED;
            rotate_right(head, grand);
        } else {
            Node *uncle = grand->left;
            if (red(uncle)) {
                uncle->colour = KVRL_RB_BLACK;
                parent->colour = KVRL_RB_BLACK;
                grand->colour = KVRL_RB_RED;
                n = grand;
                continue;
            }
            if (parent->left == n) {
                rotate_right(head, parent);
                Node *t = parent;
                parent = n;
                n = t;
            }
            parent->colour = KVRL_RB_BLACK;
            grand->colour = KVRL_RB_RED;
            rotate_left(head, grand);
        }
    }
    (*head)->colour = KVRL_RB_BLACK;
}

// Restores the black counts after a black node left the tree: n (possibly
// null) took its place below parent.
void remove_fixup(KVRL_RB_HEAD *head, Node *parent, Node *n) {
    // Paths through n are one black node short. A red n ends the loop, since blackening it below
    // pays the debt; at the root the shortage applies to all paths alike and vanishes.
    while (!red(n) && n != *head) {
        // Works for a null n too: the sibling must exist, because its side has one more black
        // node, so just one of the two links can be null.
        if (parent->left == n) {
            Node *s = parent->right;
            // A red sibling is rotated up so that n gets a black one; the cases below rely on
            // that.
            if (red(s)) {
                s->colour = KVRL_RB_BLACK;
                parent->colour = KVRL_RB_RED;
                rotate_left(head, parent);
                s = parent->right;
            }
            // Reddening the sibling evens out both sides and passes the shortage to the parent.
            // Removing 10 from an all-black 20 with children 10 and 30 turns 30 red and ends at
            // the root.
            if (!red(s->left) && !red(s->right)) {
                s->colour = KVRL_RB_RED;
                n = parent;
                parent = n->parent;
            } else {
                // The nephew farther from n must be red for the last rotation, so a red nearer one
                // is first turned into that position.
                if (!red(s->right)) {
                    s->left->colour = KVRL_RB_BLACK;
                    s->colour = KVRL_RB_RED;
                    rotate_right(head, s);
                    s = parent->right;
                }
                // The sibling takes the parent's place and colour, and the blackened parent adds
                // the missing black node on n's side. Nothing above changes, so the loop can stop.
                s->colour = parent->colour;
                parent->colour = KVRL_RB_BLACK;
                if (s->right != nullptr) {
                    s->right->colour = KVRL_RB_BLACK;
                }
                rotate_left(head, parent);
                n = *head;
                break;
            }
        } else {
            Node *s = parent->left;
            if (red(s)) {
                s->colour = KVRL_RB_BLACK;
                parent->colour = KVRL_RB_RED;
                rotate_right(head, parent);
                s = parent->left;
            }
            if (!red(s->left) && !red(s->right)) {
                s->colour = KVRL_RB_RED;
                n = parent;
                parent = n->parent;
            } else {
                if (!red(s->left)) {
                    s->right->colour = KVRL_RB_BLACK;
                    s->colour = KVRL_RB_RED;
                    rotate_left(head, s);
                    s = parent->left;
                }
                s->colour = parent->colour;
                parent->colour = KVRL_RB_BLACK;
                if (s->left != nullptr) {
                    s->left->colour = KVRL_RB_BLACK;
                }
                rotate_right(head, parent);
                n = *head;
                break;
            }
        }
    }
    if (n != nullptr) {
        n->colour = KVRL_RB_BLACK;
    }
}

Node *leftmost(Node *n) {
    while (n != nullptr && n->left != nullptr) {
        n = n->left;
    }
    return n;
}

Node *rightmost(Node *n) {
    while (n != nullptr && n->right != nullptr) {
        n = n->right;
    }
    return n;
}

}  // namespace

extern "C" {

// Returns null when elm was linked in, or the element that compares equal, in which case neither
// the tree nor elm is changed.
void *kvrl_rb_insert(const KVRL_RB_TYPE *type, KVRL_RB_HEAD *head, void *elm) {
    Node *parent = nullptr;
    int c = 0;
    for (Node *n = *head; n != nullptr;) {
        parent = n;
        c = compare(type, elm, n);
        if (c < 0) {
            n = n->left;
        } else if (c > 0) {
            n = n->right;
        } else {
            return elm_of(type, n);
        }
    }
    // All links and the colour are set here, so elm's node needs no preparation. It starts red
    // because that leaves the black counts alone and can break just the red-parent rule.
    Node *n = node_of(type, elm);
    n->parent = parent;
    n->left = n->right = nullptr;
    n->colour = KVRL_RB_RED;
    if (parent == nullptr) {
        *head = n;
    } else if (c < 0) {
        parent->left = n;
    } else {
        parent->right = n;
    }
    insert_fixup(head, n);
    return nullptr;
}

// elm must be in this tree, as it is unlinked without a search. Its own links keep their old
// values; kvrl_rb_node_reset clears them.
void *kvrl_rb_remove(const KVRL_RB_TYPE *type, KVRL_RB_HEAD *head, void *elm) {
    Node *z = node_of(type, elm);
    Node *child, *parent;
    int colour;
    if (z->left == nullptr || z->right == nullptr) {
        child = z->left != nullptr ? z->left : z->right;
        parent = z->parent;
        // Records the colour that really leaves the tree. With two children that is the
        // successor's, since the successor takes over z's colour.
        colour = z->colour;
        if (child != nullptr) {
            child->parent = parent;
        }
        replace_child(head, parent, z, child);
    } else {
        // The successor leaves its own place and takes over z's: its
        // parent, both children and colour.  Nodes are relinked, never copied.
        Node *y = leftmost(z->right);
        child = y->right;
        parent = y->parent;
        colour = y->colour;
        if (child != nullptr) {
            child->parent = parent;
        }
        replace_child(head, parent, y, child);
        // When the successor is z's own right child, the gap lies below the successor itself, not
        // below z, which is about to go.
        if (parent == z) {
            parent = y;
        }
        y->parent = z->parent;
        y->left = z->left;
        y->right = z->right;
        y->colour = z->colour;
        replace_child(head, z->parent, z, y);
        y->left->parent = y;
        // The successor may have been the whole right subtree, leaving nothing here. The left
        // child always exists on this branch.
        if (y->right != nullptr) {
            y->right->parent = y;
        }
    }
    // Losing a red node shortens no path's black count, so just a black one needs repair.
    if (colour == KVRL_RB_BLACK) {
        remove_fixup(head, parent, child);
    }
    return elm;
}

void *kvrl_rb_find(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head, const void *key) {
    for (Node *n = *head; n != nullptr;) {
        const int c = compare(type, key, n);
        if (c == 0) {
            return elm_of(type, n);
        }
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// Finds the smallest element not below key, or null. best remembers the last node where the search
// turned left: among 10, 20, 30 with 20 on top, key 15 notes 20, goes right at 10 and returns 20.
void *kvrl_rb_lower_bound(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head, const void *key) {
    Node *best = nullptr;
    for (Node *n = *head; n != nullptr;) {
        const int c = compare(type, key, n);
        if (c == 0) {
            return elm_of(type, n);
        }
        if (c < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return elm_of(type, best);
}

void *kvrl_rb_min(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head) { return elm_of(type, leftmost(*head)); }
void *kvrl_rb_max(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head) { return elm_of(type, rightmost(*head)); }

// The successor is the leftmost node of the right subtree. Without one it is the first ancestor
// reached from a left child; the last element climbs past the root and gives null.
void *kvrl_rb_next(const KVRL_RB_TYPE *type, void *elm) {
    Node *n = node_of(type, elm);
    if (n->right != nullptr) {
        return elm_of(type, leftmost(n->right));
    }
    while (n->parent != nullptr && n == n->parent->right) {
        n = n->parent;
    }
    return elm_of(type, n->parent);
}

void *kvrl_rb_previous(const KVRL_RB_TYPE *type, void *elm) {
    Node *n = node_of(type, elm);
    if (n->left != nullptr) {
        return elm_of(type, rightmost(n->left));
    }
    while (n->parent != nullptr && n == n->parent->left) {
        n = n->parent;
    }
    return elm_of(type, n->parent);
}

void *kvrl_rb_top(const KVRL_RB_TYPE *type, const KVRL_RB_HEAD *head) { return elm_of(type, *head); }
void *kvrl_rb_up(const KVRL_RB_TYPE *type, void *elm) { return elm_of(type, node_of(type, elm)->parent); }
void *kvrl_rb_down_left(const KVRL_RB_TYPE *type, void *elm) { return elm_of(type, node_of(type, elm)->left); }
void *kvrl_rb_down_right(const KVRL_RB_TYPE *type, void *elm) { return elm_of(type, node_of(type, elm)->right); }
// The three link setters write one pointer in elm's node. The opposite link, the colours and the
// head are not touched, so the caller has to keep them consistent.
void kvrl_rb_link_up(const KVRL_RB_TYPE *type, void *elm, void *other) {
    node_of(type, elm)->parent = node_of(type, other);
}
void kvrl_rb_link_left(const KVRL_RB_TYPE *type, void *elm, void *other) {
    node_of(type, elm)->left = node_of(type, other);
}
void kvrl_rb_link_right(const KVRL_RB_TYPE *type, void *elm, void *other) {
    node_of(type, elm)->right = node_of(type, other);
}

// Clears the links but not the colour, which kvrl_rb_insert sets anyway. Calling it on a linked
// element would cut its subtrees off.
void kvrl_rb_node_reset(const KVRL_RB_TYPE *type, void *elm) {
    Node *n = node_of(type, elm);
    n->parent = n->left = n->right = nullptr;
}

}  // extern "C"
