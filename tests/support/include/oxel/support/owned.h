#pragma once

// Releases an object that is given back with Release() (the stand-in MT5 server's) at the end of a
// scope.

namespace oxel::testing {

template <typename T>
struct Owned {
  explicit Owned(T* object) : object(object) {}
  ~Owned() {
    if (object) object->Release();
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T* get() const { return object; }
  T* operator->() const { return object; }
  T* object;
};

}  // namespace oxel::testing
