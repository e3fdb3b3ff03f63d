#pragma once
// A fixed-size byte ring. Read and write positions alone cannot tell a full ring
// from an empty one, so a full flag settles it. Not thread-safe: its owner locks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace krt::serial {

class ByteRing {
public:
    explicit ByteRing(std::size_t capacity = 0) : data_(capacity) {}

    [[nodiscard]] std::size_t capacity() const { return data_.size(); }
    [[nodiscard]] bool full() const { return full_; }
    [[nodiscard]] bool empty() const { return !full_ && read_ == write_; }
    [[nodiscard]] std::size_t size() const {
        if (full_) {
            return data_.size();
        }
        return write_ >= read_ ? write_ - read_ : data_.size() - read_ + write_;
    }
    [[nodiscard]] std::size_t room() const { return data_.size() - size(); }

    // Appends as many of the n bytes as fit; returns how many did.
    std::size_t write(const std::uint8_t* bytes, std::size_t n) {
        n = std::min(n, room());
        for (std::size_t i = 0; i < n; ++i) {
            data_[write_] = bytes[i];
            write_ = (write_ + 1) % data_.size();
        }
        if (n > 0 && write_ == read_) {
            full_ = true;
        }
        return n;
    }

    // Copies up to n of the oldest bytes without taking them.
    std::size_t peek(std::uint8_t* out, std::size_t n) const {
        n = std::min(n, size());
        for (std::size_t i = 0, pos = read_; i < n; ++i, pos = (pos + 1) % data_.size()) {
            out[i] = data_[pos];
        }
        return n;
    }

    // Takes up to n of the oldest bytes.
    void drop(std::size_t n) {
        n = std::min(n, size());
        if (n > 0) {
            read_ = (read_ + n) % data_.size();
            full_ = false;
        }
    }

    // Precondition: not empty.
    std::uint8_t pop() {
        std::uint8_t byte = data_[read_];
        drop(1);
        return byte;
    }

    void clear() {
        read_ = write_ = 0;
        full_ = false;
    }

private:
    std::vector<std::uint8_t> data_;
    std::size_t read_ = 0;
    std::size_t write_ = 0;
    bool full_ = false;
};

} // namespace krt::serial
