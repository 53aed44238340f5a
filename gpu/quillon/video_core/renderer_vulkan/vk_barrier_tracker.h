#pragma once

#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

/// A closed byte range of one buffer. `buffer` is the identity of the buffer (the address of its
/// object): only compared and hashed, never followed.
struct AddressRange {
    u64 buffer;
    u64 first;
    u64 last; ///< Inclusive.
};

/// The access kind; only Write is told apart, any other value counts as Read.
enum class Access : u32 {
    Read = 1,
    Write = 2,
};

struct BarrierTreeNode {
    /// Bit 0 red; bits 1-21 left child; bits 22-42 right child; bits 43-63 parent (0 = none).
    u64 links;
    AddressRange range;
};

/// Remembers which byte ranges of which buffers recorded GPU work has read or written since the
/// last barrier flush, so that a transfer can tell whether it collides with a pending access.
/// Ranges live in 64 red-black trees (32 for reads, 32 for writes, chosen by a hash of the
/// buffer) kept in one node array linked by 21-bit indices; records 1 to 64 are the trees' fixed
/// roots. Ranges of one buffer and kind never overlap: an insert merges what it overlaps. A
/// merge that removes a black node stops rebalancing that tree until the next Clear.
///
/// When the node array is full (2^21 records) an insert that needs a new record is not stored;
/// the tracker then answers every FindRange with true until Clear, so callers flush barriers
/// (and clear) rather than miss a hazard.
///
/// Not thread-safe: its owner serialises the calls.
class BarrierTracker {
public:
    static constexpr u32 NumTrees = 64;
    static constexpr u32 IndexBits = 21;
    static constexpr u32 MaxNodes = 1u << IndexBits;

    BarrierTracker();
    ~BarrierTracker();

    /// True when a remembered range of the same buffer and kind overlaps the range.
    bool FindRange(const AddressRange& range, Access access) const;
    /// Remembers the range, merged with the overlapping ranges of the same buffer and kind.
    void InsertRange(const AddressRange& range, Access access);
    /// Forgets every range.
    void Clear();

    /// The tree (1 to 64) that holds ranges of the buffer and kind.
    static u32 TreeOf(u64 buffer, Access access);

    // Test support.
    std::size_t NodeCount() const {
        return nodes.size();
    }
    bool Saturated() const {
        return saturated;
    }
    /// Lowers the record limit (the real one takes 100 MiB of nodes to reach).
    void SetNodeLimitForTesting(u32 limit) {
        node_limit = limit;
    }
    /// The ranges of a tree in order.
    std::vector<AddressRange> Ranges(u32 tree) const;
    /// True while the tree is kept balanced (its root record is black).
    bool IsBalanced(u32 tree) const;
    /// Height of a tree in nodes (0 when empty).
    u32 Height(u32 tree) const;
    /// Checks order, non-overlap, parent links and, for balanced trees, the red-black rules;
    /// the first violation is described in `error`.
    bool CheckInvariants(std::string* error) const;

private:
    u32 FindNode(const AddressRange& range, u32 root) const;
    u32 InsertNode(const AddressRange& range, u32 root);
    void RemoveNode(u32 node, u32 root);
    u32 AllocateNode();
    void FreeNode(u32 index);
    void RebalancePostInsert(u32 node, u32 root);
    void RotateLeft(u32 node, u32 root);
    void RotateRight(u32 node, u32 root);

    bool CheckTree(u32 tree, std::string* error) const;

    u64 root_mask = 0;
    u64 branch_mask = 0;
    std::vector<BarrierTreeNode> nodes;
    std::vector<u32> free_nodes;
    u32 node_limit = MaxNodes;
    bool saturated = false;
};

} // namespace Vulkan
