/*
 * Keeps one COM reference for as long as a ComPtr holds a pointer. Construction from a raw pointer
 * or a copy goes through InternalAddRef, moves transfer the reference, and the destructor and
 * resets go through InternalRelease. Attach and Detach pass ownership across the boundary without
 * changing the count of the pointer passed.
 */
#pragma once
#pragma GCC system_header  // a platform header: its interfaces have COM's destructor-less shape
// Microsoft::WRL::ComPtr: a reference-holding pointer to a COM interface.
#include <windows.h>

#include <utility>

namespace Microsoft {
namespace WRL {

template <class T>
class ComPtr {
 public:
  typedef T InterfaceType;

  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  template <class U>
  ComPtr(U* other) noexcept : ptr_(other) {
    InternalAddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ptr_(other.ptr_) { InternalAddRef(); }
  template <class U>
  ComPtr(const ComPtr<U>& other) noexcept : ptr_(other.Get()) {
    InternalAddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~ComPtr() { InternalRelease(); }

  ComPtr& operator=(std::nullptr_t) noexcept {
    InternalRelease();
    return *this;
  }
  // Takes a reference of its own, unlike Attach. The temporary gets the new pointer first and
  // after the swap releases the old one, so the new object is referenced before the old one goes.
  ComPtr& operator=(T* other) noexcept {
    if (ptr_ != other) ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(const ComPtr& other) noexcept {
    if (ptr_ != other.ptr_) ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }

  void Swap(ComPtr& other) noexcept { std::swap(ptr_, other.ptr_); }
  T* Get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  // Releases what is held and gives the address to fill.
  T** ReleaseAndGetAddressOf() noexcept {
    InternalRelease();
    return &ptr_;
  }
  // Releases nothing: filling this address while a pointer is held would lose that reference.
  T** GetAddressOf() noexcept { return &ptr_; }
  T* const* GetAddressOf() const noexcept { return &ptr_; }

  // Hands the pointer out without releasing it.
  T* Detach() noexcept {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // Takes over a pointer whose reference the caller owned.
  void Attach(T* other) noexcept {
    InternalRelease();
    ptr_ = other;
  }
  ULONG Reset() noexcept { return InternalRelease(); }

  // An empty pointer copies out as null with S_OK; otherwise the receiver owns the added
  // reference.
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return E_POINTER;
    InternalAddRef();
    *out = ptr_;
    return S_OK;
  }

  template <class U>
  HRESULT As(ComPtr<U>* out) const noexcept {
    if (!out) return E_POINTER;
    // Returns before out is touched, so its old pointer survives this failure.
    if (!ptr_) return E_POINTER;
    return ptr_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out->ReleaseAndGetAddressOf()));
  }

 private:
  void InternalAddRef() const noexcept {
    if (ptr_) ptr_->AddRef();
  }
  ULONG InternalRelease() noexcept {
    ULONG ref = 0;
    T* p = ptr_;
    if (p) {
      // Cleared before Release, so that code run by the object's destruction finds this pointer
      // already empty.
      ptr_ = nullptr;
      ref = p->Release();
    }
    return ref;
  }

  T* ptr_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) {
  return a.Get() == nullptr;
}
template <class T, class U>
bool operator!=(const ComPtr<T>& a, const ComPtr<U>& b) {
  return a.Get() != b.Get();
}
template <class T>
bool operator!=(const ComPtr<T>& a, std::nullptr_t) {
  return a.Get() != nullptr;
}

}  // namespace WRL
}  // namespace Microsoft
