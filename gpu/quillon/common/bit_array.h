#pragma once

// A fixed set of N bits stored as N / 64 words (bit i in word i / 64 at position i % 64), with
// scans for runs of set bits. Runs are [start, end) with end exclusive.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/types.h"

namespace Common {

template <std::size_t N>
class BitArray {
    static_assert(N % 64 == 0 && N > 0);

public:
    static constexpr std::size_t Bits = N;
    static constexpr std::size_t Words = N / 64;
    using Range = std::pair<std::size_t, std::size_t>;

    constexpr BitArray() = default;

    /// Bits [start, end) set, the rest clear (empty when end <= start; clipped to N).
    static constexpr BitArray Span(std::size_t start, std::size_t end) {
        BitArray out;
        out.SetRange(start, end);
        return out;
    }
    static constexpr BitArray AllOnes() {
        BitArray out;
        out.words.fill(~u64{0});
        return out;
    }

    constexpr bool Get(std::size_t i) const {
        return (words[i / 64] >> (i % 64)) & 1;
    }
    constexpr void Set(std::size_t i) {
        words[i / 64] |= u64{1} << (i % 64);
    }
    constexpr void Clear(std::size_t i) {
        words[i / 64] &= ~(u64{1} << (i % 64));
    }
    constexpr void SetRange(std::size_t start, std::size_t end) {
        ApplyRange(start, end, true);
    }
    constexpr void ClearRange(std::size_t start, std::size_t end) {
        ApplyRange(start, end, false);
    }
    constexpr void Fill(bool value) {
        words.fill(value ? ~u64{0} : 0);
    }

    constexpr bool Any() const {
        for (u64 w : words) {
            if (w != 0) {
                return true;
            }
        }
        return false;
    }
    constexpr bool None() const {
        return !Any();
    }
    constexpr std::size_t Count() const {
        std::size_t n = 0;
        for (u64 w : words) {
            n += static_cast<std::size_t>(std::popcount(w));
        }
        return n;
    }

    /// The first run that starts at or after bit n (a run that contains bit n starts at n);
    /// (N, N) when none.
    constexpr Range FirstRangeFrom(std::size_t n) const {
        const std::size_t start = FindFrom(n, true);
        if (start >= N) {
            return {N, N};
        }
        return {start, FindFrom(start, false)};
    }
    /// The lowest run, (N, N) when none.
    constexpr Range FirstRange() const {
        return FirstRangeFrom(0);
    }
    /// The highest run, (0, 0) when none.
    constexpr Range LastRange() const {
        std::size_t w = Words;
        while (w > 0 && words[w - 1] == 0) {
            --w;
        }
        if (w == 0) {
            return {0, 0};
        }
        const std::size_t end =
            (w - 1) * 64 + 64 - static_cast<std::size_t>(std::countl_zero(words[w - 1]));
        // Walk down to the first clear bit below end.
        std::size_t i = end;
        while (i > 0) {
            const std::size_t word = (i - 1) / 64;
            const std::size_t bit = (i - 1) % 64;
            // Bits at and below `bit` of this word, inverted: the highest clear one ends the run.
            const u64 below = ~words[word] & (bit == 63 ? ~u64{0} : ((u64{1} << (bit + 1)) - 1));
            if (below != 0) {
                return {word * 64 + 64 - static_cast<std::size_t>(std::countl_zero(below)), end};
            }
            i = word * 64;
        }
        return {0, end};
    }

    /// Calls f(start, end) for every run, in ascending order.
    template <typename F>
    constexpr void ForEachRange(F&& f) const {
        for (Range r = FirstRange(); r.first < N; r = FirstRangeFrom(r.second)) {
            f(r.first, r.second);
        }
    }

    constexpr BitArray operator&(const BitArray& o) const {
        BitArray out;
        for (std::size_t i = 0; i < Words; ++i) {
            out.words[i] = words[i] & o.words[i];
        }
        return out;
    }
    constexpr BitArray operator|(const BitArray& o) const {
        BitArray out;
        for (std::size_t i = 0; i < Words; ++i) {
            out.words[i] = words[i] | o.words[i];
        }
        return out;
    }
    constexpr BitArray operator^(const BitArray& o) const {
        BitArray out;
        for (std::size_t i = 0; i < Words; ++i) {
            out.words[i] = words[i] ^ o.words[i];
        }
        return out;
    }
    constexpr BitArray operator~() const {
        BitArray out;
        for (std::size_t i = 0; i < Words; ++i) {
            out.words[i] = ~words[i];
        }
        return out;
    }
    constexpr BitArray& operator&=(const BitArray& o) {
        return *this = *this & o;
    }
    constexpr BitArray& operator|=(const BitArray& o) {
        return *this = *this | o;
    }
    constexpr BitArray& operator^=(const BitArray& o) {
        return *this = *this ^ o;
    }
    constexpr bool operator==(const BitArray&) const = default;

    /// Whether any bit of [start, end) is set, reading each word with a relaxed atomic load, so
    /// that a reader without the owner's lock sees either the old or the new word.
    bool AnyInRangeRelaxed(std::size_t start, std::size_t end) const {
        if (end > N) {
            end = N;
        }
        for (std::size_t w = start / 64; start < end; ++w) {
            const std::size_t lo = start % 64;
            const std::size_t hi = std::min<std::size_t>(64, end - w * 64);
            const u64 mask = (hi == 64 ? ~u64{0} : ((u64{1} << hi) - 1)) & ~((u64{1} << lo) - 1);
            const u64 value = std::atomic_ref<const u64>(words[w]).load(std::memory_order_relaxed);
            if (value & mask) {
                return true;
            }
            start = (w + 1) * 64;
        }
        return false;
    }
    /// Replaces the words one by one with relaxed atomic stores (the writer's side of
    /// AnyInRangeRelaxed).
    void StoreRelaxed(const BitArray& value) {
        for (std::size_t i = 0; i < Words; ++i) {
            std::atomic_ref<u64>(words[i]).store(value.words[i], std::memory_order_relaxed);
        }
    }

    std::array<u64, Words> words{};

private:
    constexpr void ApplyRange(std::size_t start, std::size_t end, bool value) {
        if (end > N) {
            end = N;
        }
        while (start < end) {
            const std::size_t w = start / 64;
            const std::size_t lo = start % 64;
            const std::size_t hi = std::min<std::size_t>(64, end - w * 64);
            const u64 mask = (hi == 64 ? ~u64{0} : ((u64{1} << hi) - 1)) & ~((u64{1} << lo) - 1);
            if (value) {
                words[w] |= mask;
            } else {
                words[w] &= ~mask;
            }
            start = (w + 1) * 64;
        }
    }
    /// The first bit at or after n whose value is `value`; N when none.
    constexpr std::size_t FindFrom(std::size_t n, bool value) const {
        if (n >= N) {
            return N;
        }
        std::size_t w = n / 64;
        u64 word = value ? words[w] : ~words[w];
        word &= ~u64{0} << (n % 64);
        for (;;) {
            if (word != 0) {
                return w * 64 + static_cast<std::size_t>(std::countr_zero(word));
            }
            if (++w == Words) {
                return N;
            }
            word = value ? words[w] : ~words[w];
        }
    }
};

} // namespace Common
