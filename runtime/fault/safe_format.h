#pragma once

// Formatting for signal handlers: no allocation, no locks, output through write(2).

#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace runtime_fault {

class SafeLine {
public:
    explicit SafeLine(int fd) : fd_(fd) {}
    ~SafeLine() {
        flush();
    }
    SafeLine(const SafeLine&) = delete;
    SafeLine& operator=(const SafeLine&) = delete;

    SafeLine& str(const char* text) {
        while (text && *text) {
            put(*text++);
        }
        return *this;
    }
    // Lower-case hex, zero-padded to width digits (0: as few as needed).
    SafeLine& hex(std::uint64_t value, int width = 0) {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        for (int i = n; i < width; ++i) {
            put('0');
        }
        while (n > 0) {
            put(digits[--n]);
        }
        return *this;
    }
    // "%#llx": "0x" and hex, or "0" for zero.
    SafeLine& alt_hex(std::uint64_t value) {
        if (value == 0) {
            return str("0");
        }
        return str("0x").hex(value);
    }
    // "%p": "0x" and hex, or "(nil)" for null.
    SafeLine& ptr(std::uint64_t value) {
        if (value == 0) {
            return str("(nil)");
        }
        return str("0x").hex(value);
    }
    SafeLine& dec(std::uint64_t value) {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) {
            put(digits[--n]);
        }
        return *this;
    }
    SafeLine& sdec(std::int64_t value) {
        if (value < 0) {
            put('-');
            return dec(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
        }
        return dec(static_cast<std::uint64_t>(value));
    }
    // "%.3f" of a non-negative value given in thousandths.
    SafeLine& milli(std::uint64_t thousandths) {
        dec(thousandths / 1000);
        put('.');
        std::uint64_t f = thousandths % 1000;
        put(static_cast<char>('0' + f / 100));
        put(static_cast<char>('0' + f / 10 % 10));
        put(static_cast<char>('0' + f % 10));
        return *this;
    }
    void flush() {
        std::size_t done = 0;
        while (done < n_) {
            ssize_t w = ::write(fd_, buffer_ + done, n_ - done);
            if (w <= 0) {
                break;
            }
            done += static_cast<std::size_t>(w);
        }
        n_ = 0;
    }

private:
    void put(char c) {
        if (n_ == sizeof(buffer_)) {
            flush();
        }
        buffer_[n_++] = c;
    }
    int fd_;
    std::size_t n_ = 0;
    char buffer_[512];
};

// Copies a C string into a bounded buffer (always terminated).
inline void copy_text(char* out, std::size_t size, const char* text) {
    std::size_t i = 0;
    while (text && text[i] && i + 1 < size) {
        out[i] = text[i];
        ++i;
    }
    out[i] = 0;
}

} // namespace runtime_fault
