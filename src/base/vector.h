// The vector of shared records: three pointers (first element, one past the last, one past
// the storage) with its storage on the process heap, the same layout in every module.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/heap.h"

namespace talvex::base {

template <class T>
class Vector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;

  constexpr Vector() noexcept = default;
  Vector(std::initializer_list<T> values) { Build(values.begin(), values.end()); }
  Vector(const Vector& other) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      // Records are copied whole at every capture: plain elements go in one block copy.
      const size_type n = other.size();
      if (n == 0) return;
      first_ = HeapAllocator<T>().allocate(n);
      std::memcpy(static_cast<void*>(first_), other.first_, n * sizeof(T));
      last_ = end_ = first_ + n;
    } else {
      Build(other.begin(), other.end());
    }
  }
  Vector(Vector&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        end_(std::exchange(other.end_, nullptr)) {}
  ~Vector() { Release(); }

  Vector& operator=(const Vector& other) {
    if (this != &other) {
      Vector copy(other);
      swap(copy);
    }
    return *this;
  }
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      Release();
      first_ = std::exchange(other.first_, nullptr);
      last_ = std::exchange(other.last_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }

  template <class It>
  void assign(It first, It last) {
    clear();
    reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }

  T* data() noexcept { return first_; }
  const T* data() const noexcept { return first_; }
  iterator begin() noexcept { return first_; }
  iterator end() noexcept { return last_; }
  const_iterator begin() const noexcept { return first_; }
  const_iterator end() const noexcept { return last_; }
  size_type size() const noexcept { return static_cast<size_type>(last_ - first_); }
  size_type capacity() const noexcept { return static_cast<size_type>(end_ - first_); }
  bool empty() const noexcept { return first_ == last_; }

  T& operator[](size_type i) noexcept { return first_[i]; }
  const T& operator[](size_type i) const noexcept { return first_[i]; }
  T& at(size_type i) {
    if (i >= size()) throw std::out_of_range("base::Vector::at");
    return first_[i];
  }
  const T& at(size_type i) const { return const_cast<Vector*>(this)->at(i); }
  T& front() noexcept { return *first_; }
  const T& front() const noexcept { return *first_; }
  T& back() noexcept { return last_[-1]; }
  const T& back() const noexcept { return last_[-1]; }

  void reserve(size_type n) {
    if (n > capacity()) Reallocate(n);
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (last_ == end_) {
      // Built first, so an argument that refers into this vector survives the move.
      T value(std::forward<Args>(args)...);
      Reallocate(Grown(size() + 1));
      ::new (static_cast<void*>(last_)) T(std::move(value));
    } else {
      ::new (static_cast<void*>(last_)) T(std::forward<Args>(args)...);
    }
    return *last_++;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept { (--last_)->~T(); }

  void resize(size_type n) {
    if (n < size()) {
      Destroy(first_ + n, last_);
      last_ = first_ + n;
      return;
    }
    reserve(n);
    while (size() < n) emplace_back();
  }
  void resize(size_type n, const T& value) {
    if (n < size()) {
      resize(n);
      return;
    }
    const T copy(value);  // value may be an element that reserve moves away
    reserve(n);
    while (size() < n) emplace_back(copy);
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* f = first_ + (first - first_);
    T* l = first_ + (last - first_);
    if (f != l) {
      T* new_last = std::move(l, last_, f);
      Destroy(new_last, last_);
      last_ = new_last;
    }
    return f;
  }

  void clear() noexcept {
    Destroy(first_, last_);
    last_ = first_;
  }

  void swap(Vector& other) noexcept {
    std::swap(first_, other.first_);
    std::swap(last_, other.last_);
    std::swap(end_, other.end_);
  }

  friend bool operator==(const Vector& a, const Vector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  // A constructor's fill: no destructor runs for a constructor that throws, so a copy that
  // fails part-way gives back what it built and its storage here.
  template <class It>
  void Build(It first, It last) {
    try {
      assign(first, last);
    } catch (...) {
      Release();
      throw;
    }
  }

  size_type Grown(size_type needed) const {
    return std::max<size_type>(needed, capacity() == 0 ? 4 : capacity() * 2);
  }

  void Reallocate(size_type n) {
    T* storage = HeapAllocator<T>().allocate(n);
    T* out = storage;
    try {
      for (T* p = first_; p != last_; ++p, ++out)
        ::new (static_cast<void*>(out)) T(std::move_if_noexcept(*p));
    } catch (...) {
      Destroy(storage, out);
      HeapRelease(storage);
      throw;
    }
    const size_type count = size();
    Release();
    first_ = storage;
    last_ = storage + count;
    end_ = storage + n;
  }

  static void Destroy(T* first, T* last) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (; first != last; ++first) first->~T();
  }

  void Release() noexcept {
    // Most vectors of a record are empty: the heap is not called for them.
    if (first_ == nullptr) return;
    Destroy(first_, last_);
    HeapRelease(first_);
    first_ = last_ = end_ = nullptr;
  }

  T* first_ = nullptr;
  T* last_ = nullptr;
  T* end_ = nullptr;
};

static_assert(sizeof(Vector<int>) == 24 && alignof(Vector<int>) == 8);

// Removes every element equal to `value`; returns how many went.
template <class T, class U>
std::size_t EraseValue(Vector<T>& v, const U& value) {
  T* new_end = std::remove(v.begin(), v.end(), value);
  const std::size_t removed = static_cast<std::size_t>(v.end() - new_end);
  v.erase(new_end, v.end());
  return removed;
}

}  // namespace talvex::base
