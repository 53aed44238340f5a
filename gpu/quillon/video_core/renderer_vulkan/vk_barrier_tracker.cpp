/*
 * Keeps sets of disjoint address ranges per buffer and answers whether a queried range overlaps
 * one already recorded for a given access kind. TreeOf hashes the buffer into one of NumTrees
 * trees, with reads in 1 to 32 and writes in 33 to 64. Each tree is a red-black search tree
 * ordered by (buffer, first) and kept in the flat `nodes` vector, with colour, left, right and
 * parent packed into one u64 per record. Record 0 is the null sentinel and record t is the fixed
 * root of tree t, so rotations and removals move ranges between records rather than relinking the
 * root. root_mask marks trees holding ranges and branch_mask marks trees with records below their
 * root. Once no record can be allocated, the tracker saturates and reports every range as found
 * until Clear.
 */
#include "video_core/renderer_vulkan/vk_barrier_tracker.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace Vulkan {
namespace {

// Link layout: bit 0 is the colour (1 = red), then three IndexBits-wide fields for left, right and
// parent. Index 0 means no record.
constexpr u64 kIndexMask = (1ull << BarrierTracker::IndexBits) - 1;
constexpr u32 kLeftShift = 1;
constexpr u32 kRightShift = 1 + BarrierTracker::IndexBits;
constexpr u32 kParentShift = 1 + 2 * BarrierTracker::IndexBits;

u32 Field(u64 links, u32 shift) {
    return static_cast<u32>((links >> shift) & kIndexMask);
}
void SetField(u64& links, u32 shift, u32 value) {
    links = (links & ~(kIndexMask << shift)) | (static_cast<u64>(value) << shift);
}

// Inclusive bounds: [0,9] and [9,20] overlap, while [0,9] and [10,20] do not.
bool Overlaps(const AddressRange& node, const AddressRange& range) {
    return node.buffer == range.buffer && node.last >= range.first && node.first <= range.last;
}

/// True when the walk goes right of the node: the node orders before the range.
bool GoesRight(const AddressRange& node, const AddressRange& range) {
    // Because the ranges in a tree are disjoint, a node that starts before the range and does not
    // overlap it must end before it, so every overlapping range lies to its right.
    return node.buffer < range.buffer || (node.buffer == range.buffer && node.first < range.first);
}

} // namespace

#define NODE(i) nodes[(i)]
#define RED(i) (NODE(i).links & 1u)
#define LEFT(i) Field(NODE(i).links, kLeftShift)
#define RIGHT(i) Field(NODE(i).links, kRightShift)
#define PARENT(i) Field(NODE(i).links, kParentShift)

// Record 0 is pushed first so that the next NumTrees allocations return indices 1 to NumTrees,
// which serve as the roots.
BarrierTracker::BarrierTracker() {
    nodes.push_back(BarrierTreeNode{});
    for (u32 i = 0; i < NumTrees; ++i) {
        AllocateNode();
    }
}

BarrierTracker::~BarrierTracker() = default;

u32 BarrierTracker::TreeOf(u64 buffer, Access access) {
    // Worked example: buffer 1 gives 93887, and 93887 ^ (93887 >> 16) = 93886. 93886 & 31 = 30, so
    // reads of buffer 1 go to tree 31 and writes to tree 63.
    u32 h = static_cast<u32>(buffer) * 93887u;
    h ^= h >> 16;
    return (h & 31) + 1 + (access == Access::Write ? 32 : 0);
}

// Saturation makes the answer conservative: once ranges could not be stored, any range may have
// been accessed.
bool BarrierTracker::FindRange(const AddressRange& range, Access access) const {
    if (saturated) {
        return true;
    }
    return FindNode(range, TreeOf(range.buffer, access)) != 0;
}

u32 BarrierTracker::FindNode(const AddressRange& range, u32 root) const {
    // A cleared or empty tree keeps stale links in its root record, so the mask must be checked
    // before the walk.
    if (((root_mask >> (root - 1)) & 1) == 0) {
        return 0;
    }
    u32 node = root;
    while (node != 0) {
        const AddressRange& current = NODE(node).range;
        if (Overlaps(current, range)) {
            return node;
        }
        node = GoesRight(current, range) ? RIGHT(node) : LEFT(node);
    }
    return 0;
}

// Returns an overlapping record without changing anything, or 0 when the range was stored or could
// not be stored. Callers tell these last two apart through `saturated`.
u32 BarrierTracker::InsertNode(const AddressRange& range, u32 root) {
    const u64 bit = 1ull << (root - 1);
    // An empty tree takes the range directly into its fixed root record, as black and unmarked.
    if ((root_mask & bit) == 0) {
        root_mask |= bit;
        NODE(root).links = 0;
        NODE(root).range = range;
        return 0;
    }
    u32 node = root;
    u32 parent = 0;
    bool right = false;
    while (node != 0) {
        const AddressRange& current = NODE(node).range;
        if (Overlaps(current, range)) {
            return node;
        }
        parent = node;
        right = GoesRight(current, range);
        node = right ? RIGHT(node) : LEFT(node);
    }
    const u32 leaf = AllocateNode();
    if (leaf == 0) {
        // No index left: answer conservatively until the next Clear.
        saturated = true;
        return 0;
    }
    SetField(NODE(parent).links, right ? kRightShift : kLeftShift, leaf);
    NODE(leaf).links = 1u; // red
    SetField(NODE(leaf).links, kParentShift, parent);
    NODE(leaf).range = range;
    // The root's colour bit doubles as an "unbalanced" mark set by RemoveNode. A marked tree is no
    // longer rebalanced, and a black root parent needs no fix-up.
    if (parent != root && RED(root) == 0) {
        RebalancePostInsert(leaf, root);
    }
    // Tells Clear that this tree has records below its root to return to the free list.
    branch_mask |= bit;
    return 0;
}

// Merges the range into the tree so that ranges stay disjoint, widening or joining the ranges it
// overlaps.
void BarrierTracker::InsertRange(const AddressRange& range, Access access) {
    if (saturated) {
        return;
    }
    const u32 tree = TreeOf(range.buffer, access);
    u32 n = InsertNode(range, tree);
    if (n == 0) {
        return;
    }
    const AddressRange found = NODE(n).range;
    // A range already fully covered adds nothing.
    if (found.first <= range.first && found.last >= range.last) {
        return;
    }
    // Checks only the parts that stick out past the found range, to see whether they reach other
    // stored ranges.
    bool touches = false;
    if (range.first < found.first) {
        touches = FindNode({range.buffer, range.first, found.first - 1}, tree) != 0;
    }
    if (!touches && range.last > found.last) {
        touches = FindNode({range.buffer, found.last + 1, range.last}, tree) != 0;
    }
    if (!touches) {
        // Nothing else lies in the added parts, so the order stays as it is.
        NODE(n).range.first = std::min(found.first, range.first);
        NODE(n).range.last = std::max(found.last, range.last);
        return;
    }
    // Worked example: with [0,9] and [20,29] stored, inserting [5,25] first finds [0,9]. The part
    // [10,25] touches [20,29], so both are removed and [0,29] is inserted.
    u64 low = range.first;
    u64 high = range.last;
    while (n != 0) {
        low = std::min(low, NODE(n).range.first);
        high = std::max(high, NODE(n).range.last);
        RemoveNode(n, tree);
        // Removals move ranges between records: look the next one up anew.
        n = FindNode(range, tree);
    }
    InsertNode({range.buffer, low, high}, tree);
}

// Removes the range held in `node`. The record that is actually freed may be a successor or child
// whose range was moved up, so record indices held by callers become stale.
void BarrierTracker::RemoveNode(u32 node, u32 root) {
    u32 x = node;
    // Copies successor ranges downward until x has at most one child. Order is kept because the
    // successor is the next range in order.
    while (LEFT(x) != 0 && RIGHT(x) != 0) {
        u32 successor = RIGHT(x);
        while (LEFT(successor) != 0) {
            successor = LEFT(successor);
        }
        NODE(x).range = NODE(successor).range;
        x = successor;
    }
    // No delete fix-up is done. Removing a black record breaks equal black heights, so the tree is
    // marked instead.
    if (x != root && RED(x) == 0) {
        NODE(root).links |= 1u; // marked: no longer kept balanced
    }
    // One child: the child's range and links are pulled up into x, and x keeps its parent link.
    // This way the root record is never freed while the tree still holds ranges.
    const u32 child = LEFT(x) != 0 ? LEFT(x) : RIGHT(x);
    if (child != 0) {
        const u64 parent_part = NODE(x).links & (kIndexMask << kParentShift);
        const u64 colour = x == root ? (NODE(x).links & 1u) : (NODE(child).links & 1u);
        const u64 child_links =
            NODE(child).links & ((kIndexMask << kLeftShift) | (kIndexMask << kRightShift));
        NODE(x).range = NODE(child).range;
        NODE(x).links = parent_part | child_links | colour;
        if (const u32 l = LEFT(x); l != 0) {
            SetField(NODE(l).links, kParentShift, x);
        }
        if (const u32 r = RIGHT(x); r != 0) {
            SetField(NODE(r).links, kParentShift, x);
        }
        NODE(child).links = 0;
        FreeNode(child);
        return;
    }
    // The last range of the tree is gone, so it is marked empty.
    if (x == root) {
        const u64 bit = ~(1ull << (root - 1));
        root_mask &= bit;
        branch_mask &= bit;
        return;
    }
    const u32 parent = PARENT(x);
    if (LEFT(parent) == x) {
        SetField(NODE(parent).links, kLeftShift, 0);
    } else {
        SetField(NODE(parent).links, kRightShift, 0);
    }
    NODE(x).links = 0;
    FreeNode(x);
}

// Returns 0 once `nodes` reaches node_limit with nothing free. A reused record pushes its children
// onto the free list, which is how Clear hands back whole subtrees lazily, one level per reuse.
u32 BarrierTracker::AllocateNode() {
    if (free_nodes.empty()) {
        if (nodes.size() >= node_limit) {
            return 0;
        }
        nodes.push_back(BarrierTreeNode{});
        return static_cast<u32>(nodes.size() - 1);
    }
    const u32 index = free_nodes.back();
    free_nodes.pop_back();
    if (const u32 l = LEFT(index); l != 0) {
        free_nodes.push_back(l);
    }
    if (const u32 r = RIGHT(index); r != 0) {
        free_nodes.push_back(r);
    }
    NODE(index).links = 0;
    return index;
}

// Ignores the sentinel. Callers zero the links before freeing so that AllocateNode does not push
// live children.
void BarrierTracker::FreeNode(u32 index) {
    if (index != 0) {
        free_nodes.push_back(index);
    }
}

// Standard red-black insert fix-up. The loop stops at the fixed root record, and the root is
// forced black at the end.
void BarrierTracker::RebalancePostInsert(u32 x, u32 root) {
    while (x != root) {
        const u32 p = PARENT(x);
        if (RED(p) == 0) {
            break;
        }
        const u32 g = PARENT(p);
        const bool p_is_right = RIGHT(g) == p;
        const u32 u = p_is_right ? LEFT(g) : RIGHT(g);
        if (u != 0 && RED(u) != 0) {
            NODE(p).links &= ~u64{1};
            NODE(u).links &= ~u64{1};
            NODE(g).links |= 1u;
            x = g;
            continue;
        }
        if (p_is_right) {
            if (LEFT(p) == x) {
                RotateRight(p, root);
            }
            NODE(p).links &= ~u64{1};
            NODE(g).links |= 1u;
            RotateLeft(g, root);
        } else {
            if (RIGHT(p) == x) {
                RotateLeft(p, root);
            }
            NODE(p).links &= ~u64{1};
            NODE(g).links |= 1u;
            RotateRight(g, root);
        }
    }
    NODE(root).links &= ~u64{1};
}

// Rotates by exchanging ranges rather than records: record n stays on top holding c's range, and
// record c moves down holding n's range. This keeps tree roots at fixed indices.
void BarrierTracker::RotateLeft(u32 n, u32 root) {
    const u32 c = RIGHT(n);
    const u64 n_links = NODE(n).links;
    const u64 c_links = NODE(c).links;
    const AddressRange n_range = NODE(n).range;
    const u32 n_left = Field(n_links, kLeftShift);
    const u32 c_left = Field(c_links, kLeftShift);
    const u32 c_right = Field(c_links, kRightShift);

    u64 upper = 0;
    SetField(upper, kLeftShift, c);
    SetField(upper, kRightShift, c_right);
    SetField(upper, kParentShift, Field(n_links, kParentShift));
    // Colours travel with the ranges, except that the root record is written with 0 so that it
    // stays black and unmarked.
    upper |= n == root ? 0 : (c_links & 1u);
    NODE(n).range = NODE(c).range;
    NODE(n).links = upper;

    u64 lower = 0;
    SetField(lower, kLeftShift, n_left);
    SetField(lower, kRightShift, c_left);
    SetField(lower, kParentShift, n);
    lower |= n_links & 1u;
    NODE(c).range = n_range;
    NODE(c).links = lower;

    SetField(NODE(n_left).links, kParentShift, c); // record 0 takes the write when missing
    SetField(NODE(c_right).links, kParentShift, n);
}

// Mirror of RotateLeft: record n takes c's range and c's left subtree, and record c takes n's
// range with c's right subtree and n's right subtree.
void BarrierTracker::RotateRight(u32 n, u32 root) {
    const u32 c = LEFT(n);
    const u64 n_links = NODE(n).links;
    const u64 c_links = NODE(c).links;
    const AddressRange n_range = NODE(n).range;
    const u32 n_right = Field(n_links, kRightShift);
    const u32 c_left = Field(c_links, kLeftShift);
    const u32 c_right = Field(c_links, kRightShift);

    u64 upper = 0;
    SetField(upper, kRightShift, c);
    SetField(upper, kLeftShift, c_left);
    SetField(upper, kParentShift, Field(n_links, kParentShift));
    upper |= n == root ? 0 : (c_links & 1u);
    NODE(n).range = NODE(c).range;
    NODE(n).links = upper;

    u64 lower = 0;
    SetField(lower, kRightShift, n_right);
    SetField(lower, kLeftShift, c_right);
    SetField(lower, kParentShift, n);
    lower |= n_links & 1u;
    NODE(c).range = n_range;
    NODE(c).links = lower;

    // As in RotateLeft, a missing child makes these writes land in record 0.
    SetField(NODE(n_right).links, kParentShift, c);
    SetField(NODE(c_left).links, kParentShift, n);
}

// Clearing root_mask alone empties every tree for lookups. The loop only returns storage and
// resets the root links, colour mark included.
void BarrierTracker::Clear() {
    root_mask = 0;
    saturated = false;
    u64 mask = branch_mask;
    while (mask != 0) {
        const u32 t = static_cast<u32>(std::countr_zero(mask)) + 1;
        mask &= mask - 1;
        // Only the root's direct children are pushed; deeper records are released when those are
        // reused.
        if (NODE(t).links != 0) {
            if (const u32 l = LEFT(t); l != 0) {
                free_nodes.push_back(l);
            }
            if (const u32 r = RIGHT(t); r != 0) {
                free_nodes.push_back(r);
            }
            NODE(t).links = 0;
        }
    }
    branch_mask = 0;
}

// Test support.

std::vector<AddressRange> BarrierTracker::Ranges(u32 tree) const {
    std::vector<AddressRange> out;
    if (((root_mask >> (tree - 1)) & 1) == 0) {
        return out;
    }
    // In-order walk with an explicit stack.
    std::vector<u32> stack;
    u32 node = tree;
    while (node != 0 || !stack.empty()) {
        while (node != 0) {
            stack.push_back(node);
            node = LEFT(node);
        }
        node = stack.back();
        stack.pop_back();
        out.push_back(NODE(node).range);
        node = RIGHT(node);
    }
    return out;
}

// A tree is unbalanced once RemoveNode has set the colour bit of its root record.
bool BarrierTracker::IsBalanced(u32 tree) const {
    return RED(tree) == 0;
}

// Counts records on the longest root-to-leaf path, with a lone root giving 1 and an empty tree 0.
u32 BarrierTracker::Height(u32 tree) const {
    if (((root_mask >> (tree - 1)) & 1) == 0) {
        return 0;
    }
    u32 best = 0;
    std::vector<std::pair<u32, u32>> stack{{tree, 1}};
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        best = std::max(best, depth);
        if (LEFT(node) != 0) {
            stack.emplace_back(LEFT(node), depth + 1);
        }
        if (RIGHT(node) != 0) {
            stack.emplace_back(RIGHT(node), depth + 1);
        }
    }
    return best;
}

// Checks the in-order sequence (non-empty, hashed to this tree, strictly ordered, disjoint), then
// every parent link. For unmarked trees it also checks that no red record has a red child and that
// every path has the same black count.
bool BarrierTracker::CheckTree(u32 tree, std::string* error) const {
    const auto fail = [&](std::string text) {
        if (error != nullptr) {
            *error = fmt::format("tree {}: {}", tree, text);
        }
        return false;
    };
    const std::vector<AddressRange> ranges = Ranges(tree);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const AddressRange& r = ranges[i];
        if (r.first > r.last) {
            return fail(fmt::format("range {} is empty", i));
        }
        // Trees above 32 are the write trees, so the hash is recomputed with the matching access.
        if (TreeOf(r.buffer, tree > 32 ? Access::Write : Access::Read) != tree) {
            return fail(fmt::format("range {} belongs to another tree", i));
        }
        if (i > 0) {
            const AddressRange& p = ranges[i - 1];
            if (p.buffer > r.buffer || (p.buffer == r.buffer && p.first >= r.first)) {
                return fail(fmt::format("ranges {} and {} out of order", i - 1, i));
            }
            if (p.buffer == r.buffer && p.last >= r.first) {
                return fail(fmt::format("ranges {} and {} overlap", i - 1, i));
            }
        }
    }
    if (ranges.empty()) {
        return true;
    }
    // Parent links and, while balanced, the red-black rules.
    const bool balanced = RED(tree) == 0;
    // Stays -1 until the first null child sets the black count that every later path must match.
    s32 black_height = -1;
    std::vector<std::pair<u32, s32>> stack{{tree, 0}};
    while (!stack.empty()) {
        const auto [node, blacks_above] = stack.back();
        stack.pop_back();
        const s32 blacks = blacks_above + (RED(node) == 0 ? 1 : 0);
        for (const u32 child : {LEFT(node), RIGHT(node)}) {
            if (child == 0) {
                if (balanced) {
                    if (black_height < 0) {
                        black_height = blacks;
                    } else if (black_height != blacks) {
                        return fail("black heights differ");
                    }
                }
                continue;
            }
            if (PARENT(child) != node) {
                return fail(fmt::format("record {} has a wrong parent link", child));
            }
            if (balanced && RED(node) != 0 && RED(child) != 0) {
                return fail(fmt::format("red record {} has a red child", node));
            }
            stack.emplace_back(child, blacks);
        }
    }
    return true;
}

// Stops at the first failing tree, whose message is left in `error`.
bool BarrierTracker::CheckInvariants(std::string* error) const {
    for (u32 tree = 1; tree <= NumTrees; ++tree) {
        if (!CheckTree(tree, error)) {
            return false;
        }
    }
    return true;
}

#undef NODE
#undef RED
#undef LEFT
#undef RIGHT
#undef PARENT

} // namespace Vulkan
