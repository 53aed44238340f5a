#pragma once

// A list of objects ordered by the tick of their last use, oldest first. Items never move once
// made (they live in a double-ended queue), so the list links them by pointer and an item is
// named by its index; freed indices are reused oldest-freed first.

#include <deque>
#include <type_traits>

#include "common/types.h"

namespace Common {

template <typename ObjectType, typename TickType>
class LeastRecentlyUsedCache {
    struct Item {
        ObjectType obj;
        TickType tick;
        Item* next{};
        Item* prev{};
    };

public:
    LeastRecentlyUsedCache() = default;
    ~LeastRecentlyUsedCache() = default;

    LeastRecentlyUsedCache(const LeastRecentlyUsedCache&) = delete;
    LeastRecentlyUsedCache& operator=(const LeastRecentlyUsedCache&) = delete;

    /// A fresh item: a freed one (oldest freed first) or a new one at the end.
    u64 Build() {
        if (free_items.empty()) {
            const u64 index = item_pool.size();
            auto& item = item_pool.emplace_back();
            item.obj = NewObject();
            item.tick = TickType{};
            item.next = nullptr;
            item.prev = nullptr;
            return index;
        }
        const u64 index = free_items.front();
        free_items.pop_front();
        auto& item = item_pool[index];
        item.next = nullptr;
        item.prev = nullptr;
        return index;
    }

    /// Makes a new newest item for the object and returns its index.
    u64 Insert(ObjectType obj, TickType tick) {
        const u64 index = Build();
        auto& item = item_pool[index];
        item.obj = obj;
        item.tick = tick;
        Attach(item);
        return index;
    }

    /// Makes the item the newest when its tick is older than `tick`.
    void Touch(u64 index, TickType tick) {
        auto& item = item_pool[index];
        if (item.tick >= tick) {
            return;
        }
        item.tick = tick;
        if (&item == last_item) {
            return;
        }
        Detach(item);
        Attach(item);
    }

    void Free(u64 index) {
        auto& item = item_pool[index];
        Detach(item);
        item.prev = nullptr;
        item.next = nullptr;
        free_items.push_back(index);
    }

    /// Calls `func` with the object of every item, oldest first, while the item's tick is at
    /// most `tick` (signed comparison). `func` may free the item it is given.
    template <typename Func>
    void ForEachItemBelow(TickType tick, Func&& func) {
        static constexpr bool RETURNS_BOOL =
            std::is_same_v<std::invoke_result_t<Func, ObjectType>, bool>;
        Item* iterator = first_item;
        while (iterator != nullptr) {
            if (static_cast<s64>(tick) < static_cast<s64>(iterator->tick)) {
                break;
            }
            Item* next = iterator->next;
            if constexpr (RETURNS_BOOL) {
                if (func(iterator->obj)) {
                    return;
                }
            } else {
                func(iterator->obj);
            }
            iterator = next;
        }
    }

    /// Inspection (tests): the object and tick of an item, the oldest and newest items.
    const ObjectType& ObjectAt(u64 index) const {
        return item_pool[index].obj;
    }
    TickType TickAt(u64 index) const {
        return item_pool[index].tick;
    }
    u64 ItemCount() const {
        return item_pool.size();
    }

private:
    /// A new item's object: 0 for integers, the invalid id (all ones) for slot ids.
    static ObjectType NewObject() {
        return ObjectType{};
    }

    void Attach(Item& item) {
        item.next = nullptr;
        item.prev = nullptr;
        if (first_item == nullptr) {
            first_item = &item;
        }
        if (last_item == nullptr) {
            last_item = &item;
        } else {
            item.prev = last_item;
            last_item->next = &item;
            last_item = &item;
        }
    }

    void Detach(Item& item) {
        if (item.prev != nullptr) {
            item.prev->next = item.next;
        }
        if (item.next != nullptr) {
            item.next->prev = item.prev;
        }
        if (&item == first_item) {
            first_item = item.next;
            if (first_item != nullptr) {
                first_item->prev = nullptr;
            }
        }
        if (&item == last_item) {
            last_item = item.prev;
            if (last_item != nullptr) {
                last_item->next = nullptr;
            }
        }
    }

    std::deque<Item> item_pool;
    std::deque<u64> free_items;
    Item* first_item{};
    Item* last_item{};
};

} // namespace Common
