#pragma once

// Handle whose reference count lives inside the object. The object provides the free functions
// intrusivePtrAddRef(T*) and intrusivePtrRelease(T*) (the latter destroys it at zero) and
// intrusivePtrUseCount(const T*). Counting is plain: a handle and its object belong to one thread.

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace valtren {

template <class T> class IntrusivePtr {
public:
  IntrusivePtr() = default;
  IntrusivePtr(std::nullptr_t) {}
  IntrusivePtr(T* ptr) : ptr_(ptr) {
    if(ptr_)
      intrusivePtrAddRef(ptr_);
  }
  IntrusivePtr(const IntrusivePtr& other) : IntrusivePtr(other.ptr_) {}
  IntrusivePtr(IntrusivePtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }

  template <class U, class = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  IntrusivePtr(const IntrusivePtr<U>& other) : IntrusivePtr(other.get()) {}

  ~IntrusivePtr() {
    if(ptr_)
      intrusivePtrRelease(ptr_);
  }

  // By value: self-assignment and assignment from a handle inside the pointee stay safe.
  IntrusivePtr& operator=(IntrusivePtr other) noexcept {
    swap(other);
    return *this;
  }

  void reset() { IntrusivePtr().swap(*this); }
  void reset(T* ptr) { IntrusivePtr(ptr).swap(*this); }
  void swap(IntrusivePtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  T* get() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  std::size_t useCount() const { return ptr_ ? static_cast<std::size_t>(intrusivePtrUseCount(ptr_)) : 0; }

private:
  T* ptr_{nullptr};
};

template <class T, class U> bool operator==(const IntrusivePtr<T>& a, const IntrusivePtr<U>& b) { return a.get() == b.get(); }
template <class T, class U> bool operator!=(const IntrusivePtr<T>& a, const IntrusivePtr<U>& b) { return a.get() != b.get(); }
template <class T> bool operator==(const IntrusivePtr<T>& a, std::nullptr_t) { return !a; }
template <class T> bool operator!=(const IntrusivePtr<T>& a, std::nullptr_t) { return bool(a); }
template <class T> bool operator==(std::nullptr_t, const IntrusivePtr<T>& a) { return !a; }
template <class T> bool operator!=(std::nullptr_t, const IntrusivePtr<T>& a) { return bool(a); }
template <class T> bool operator<(const IntrusivePtr<T>& a, const IntrusivePtr<T>& b) {
  return std::less<T*>()(a.get(), b.get());
}

}  // namespace valtren

namespace std {
template <class T> struct hash<valtren::IntrusivePtr<T>> {
  size_t operator()(const valtren::IntrusivePtr<T>& p) const { return hash<T*>()(p.get()); }
};
}  // namespace std
