#pragma once
// Owners of what the Windows code gets from the system and must give back: each frees its handle
// once, however the scope holding it is left, so no path between open and close has to.

#include <windows.h>

#include <utility>

namespace platform {

// One handle of Traits::Type, freed by Traits::Close unless Traits::Empty says there is none.
// Move-only; the interface of std::unique_ptr, whose null cannot stand for INVALID_HANDLE_VALUE.
template <typename Traits>
class Owned {
 public:
  using Type = typename Traits::Type;

  Owned() noexcept = default;
  explicit Owned(Type handle) noexcept : handle_(handle) {}
  Owned(Owned&& other) noexcept : handle_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  explicit operator bool() const noexcept { return !Traits::Empty(handle_); }
  Type get() const noexcept { return handle_; }
  // Hands the handle to an owner of another kind.
  [[nodiscard]] Type release() noexcept { return std::exchange(handle_, Type{}); }
  void reset(Type handle = Type{}) noexcept {
    const Type previous = std::exchange(handle_, handle);
    if (!Traits::Empty(previous)) Traits::Close(previous);
  }

 private:
  Type handle_{};
};

// A kernel object: a file, mapping, event, mutex, process or thread. The calls that make one
// report failure with NULL or with INVALID_HANDLE_VALUE, depending on the call; both hold none.
struct KernelHandleTraits {
  using Type = HANDLE;
  static bool Empty(HANDLE handle) noexcept {
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
  }
  static void Close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueHandle = Owned<KernelHandleTraits>;

// A view of a file mapping (MapViewOfFile). It keeps its mapping object alive by itself.
struct MappedViewTraits {
  using Type = const void*;
  static bool Empty(const void* view) noexcept { return view == nullptr; }
  static void Close(const void* view) noexcept { UnmapViewOfFile(view); }
};
using MappedView = Owned<MappedViewTraits>;

// Memory the system allocated for the caller (FORMAT_MESSAGE_ALLOCATE_BUFFER).
struct LocalMemoryTraits {
  using Type = HLOCAL;
  static bool Empty(HLOCAL memory) noexcept { return memory == nullptr; }
  static void Close(HLOCAL memory) noexcept { LocalFree(memory); }
};
using LocalMemory = Owned<LocalMemoryTraits>;

}  // namespace platform
