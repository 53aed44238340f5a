#pragma once

// A two-level table of entries per page of guest memory. The traits give the entry type and
// the address bits: pages of 2^PageBits bytes, a first level of 2^FirstLevelBits block
// pointers and blocks of 2^(AddressSpaceBits - PageBits - FirstLevelBits) entries. A block is
// made the first time one of its pages is indexed for writing; read-only walks skip pages
// whose block does not exist and create nothing. Blocks live until the table is destroyed.

#include <array>
#include <memory>
#include <utility>

#include "common/assert.h"
#include "common/types.h"

namespace VideoCore {

template <class Traits>
class MultiLevelPageTable {
    using Entry = typename Traits::Entry;

    static constexpr u64 AddressSpaceBits = Traits::AddressSpaceBits;
    static constexpr u64 PageBits = Traits::PageBits;
    static constexpr u64 FirstLevelBits = Traits::FirstLevelBits;
    static constexpr u64 NumFirstLevelEntries = 1ull << FirstLevelBits;
    static constexpr u64 SecondLevelBits = AddressSpaceBits - PageBits - FirstLevelBits;
    static constexpr u64 NumEntriesPerBlock = 1ull << SecondLevelBits;

    struct Block {
        std::array<Entry, NumEntriesPerBlock> entries{};
    };

public:
    /// Pages the table covers.
    static constexpr u64 NumPages = 1ull << (AddressSpaceBits - PageBits);

    MultiLevelPageTable() = default;
    ~MultiLevelPageTable() = default;

    MultiLevelPageTable(const MultiLevelPageTable&) = delete;
    MultiLevelPageTable& operator=(const MultiLevelPageTable&) = delete;

    /// The page's entry, creating its block on first use. The page must be below NumPages.
    Entry& operator[](u64 page) {
        ASSERT_MSG(page < NumPages, "Page {:#x} lies outside the table", page);
        const u64 l1 = page >> SecondLevelBits;
        auto& block = first_level[l1];
        if (!block) {
            block = std::make_unique<Block>();
            ++num_blocks;
        }
        return block->entries[page & (NumEntriesPerBlock - 1)];
    }

    /// The page's entry, or null when its block was never made (or the page is out of range).
    const Entry* Find(u64 page) const {
        if (page >= NumPages) {
            return nullptr;
        }
        const auto& block = first_level[page >> SecondLevelBits];
        return block ? &block->entries[page & (NumEntriesPerBlock - 1)] : nullptr;
    }
    Entry* Find(u64 page) {
        return const_cast<Entry*>(std::as_const(*this).Find(page));
    }

    /// Blocks made so far (tests).
    u64 NumBlocks() const {
        return num_blocks;
    }

private:
    std::array<std::unique_ptr<Block>, NumFirstLevelEntries> first_level{};
    u64 num_blocks = 0;
};

} // namespace VideoCore
