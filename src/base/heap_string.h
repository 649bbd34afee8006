// The text of shared records: 32 bytes (pointer, size, then a 16-byte inline buffer whose
// first 8 bytes hold the capacity once the text lives on the process heap), the same layout
// in every module. Short texts stay inline; longer ones take a process-heap block.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/heap.h"

namespace talvex::base {

// Owns its text: data_ points either at inline_ or at a heap block that this object frees. The
// text is kept null-terminated in both forms, which c_str relies on.
class HeapString {
 public:
  HeapString() noexcept { Reset(); }
  explicit HeapString(std::string_view text) {
    Reset();
    Assign(text);
  }
  HeapString(const HeapString& other) : HeapString(other.view()) {}
  HeapString(HeapString&& other) noexcept {
    // The move assignment starts by releasing the old text, so data_ must hold a valid value
    // first.
    Reset();
    *this = std::move(other);
  }
  ~HeapString() { Release(); }

  HeapString& operator=(const HeapString& other) {
    if (this != &other) Assign(other.view());
    return *this;
  }
  HeapString& operator=(HeapString&& other) noexcept {
    if (this == &other) return *this;
    Release();
    if (other.IsInline()) {
      std::memcpy(inline_, other.inline_, sizeof(inline_));
      size_ = other.size_;
      // The pointer cannot be taken over here, as it would point into the other object's own
      // buffer.
      data_ = inline_;
    } else {
      data_ = other.data_;
      size_ = other.size_;
      // For a heap text these bytes carry the capacity along with the block.
      std::memcpy(inline_, other.inline_, sizeof(inline_));
    }
    // Drops the other's pointer without freeing it, since the block now belongs here.
    other.Reset();
    return *this;
  }
  HeapString& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }

  std::string_view view() const noexcept { return {data_, size_}; }
  const char* c_str() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  // 15 characters and the terminator fill the 16 inline bytes.
  static constexpr std::size_t kInline = 15;

  bool IsInline() const noexcept { return data_ == inline_; }
  void Reset() noexcept {
    data_ = inline_;
    size_ = 0;
    std::memset(inline_, 0, sizeof(inline_));
  }
  void Release() noexcept {
    if (!IsInline()) HeapRelease(data_);
    Reset();
  }
  void Assign(std::string_view text) {
    if (text.size() <= kInline) {
      // The text may be a view into this very string, so it is copied aside before Release wipes
      // the buffer or frees the block.
      char copy[kInline + 1] = {};
      std::memcpy(copy, text.data(), text.size());
      Release();
      std::memcpy(inline_, copy, sizeof(copy));
      size_ = text.size();
      return;
    }
    // Allocated and filled before the old text goes, so a throw keeps the old value and a view of
    // it can still be read. A text of 20 characters takes 21 bytes and records a capacity of 20.
    char* block = HeapAllocator<char>().allocate(text.size() + 1);
    std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    Release();
    data_ = block;
    size_ = text.size();
    const std::size_t capacity = text.size();
    std::memcpy(inline_, &capacity, sizeof(capacity));
  }

  char* data_;
  std::size_t size_;
  char inline_[16];
};

static_assert(sizeof(HeapString) == 32 && alignof(HeapString) == 8);

}  // namespace talvex::base
