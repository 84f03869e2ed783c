// Reference-counted interfaces of the framework. An object starts with a
// count of 0; TFaxorPtr holds one reference and frees the object with the
// last one.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class IFaxorInterface {
 public:
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IFaxorInterface() = default;
};

template <class T>
class TFaxorPtr {
 public:
  TFaxorPtr() = default;
  TFaxorPtr(std::nullptr_t) {}
  TFaxorPtr(T* object) : p_(object) {
    if (p_ != nullptr) p_->AddRef();
  }
  TFaxorPtr(const TFaxorPtr& other) : TFaxorPtr(other.p_) {}
  template <class U>
  TFaxorPtr(const TFaxorPtr<U>& other) : TFaxorPtr(other.get()) {}
  TFaxorPtr(TFaxorPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~TFaxorPtr() { reset(); }
  TFaxorPtr& operator=(TFaxorPtr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  void reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The reference count of an implementing class.
class TFaxorRefCounted : public virtual IFaxorInterface {
 public:
  uint32_t AddRef() override { return ++refs_; }
  uint32_t Release() override {
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // The references held at this moment.
  uint32_t RefCount() const { return refs_.load(); }

 private:
  std::atomic<uint32_t> refs_{0};
};
