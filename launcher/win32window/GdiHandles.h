/*
 * Traits teach platform::Owned each handle kind's empty value and its release call: DeleteObject,
 * DeleteDC, DestroyIcon or DestroyMenu. Selected keeps an object selected into a DC for a scope,
 * and MakeDib makes the 32-bit top-down bitmaps the window copies its pixels into.
 */
#pragma once
// Owners of the GDI and user handles the window uses.

#include <windows.h>

#include "win32/Handles.h"

namespace kestrune {

struct GdiObjectTraits {
  using Type = HGDIOBJ;
  static bool Empty(HGDIOBJ object) noexcept { return object == nullptr; }
  static void Close(HGDIOBJ object) noexcept { DeleteObject(object); }
};
using GdiObject = platform::Owned<GdiObjectTraits>;

struct MemoryDcTraits {
  using Type = HDC;
  static bool Empty(HDC dc) noexcept { return dc == nullptr; }
  // DeleteDC suits DCs from CreateCompatibleDC, as the window's frame DC is; a DC from GetDC is
  // given back with ReleaseDC instead.
  static void Close(HDC dc) noexcept { DeleteDC(dc); }
};
using MemoryDc = platform::Owned<MemoryDcTraits>;

struct IconTraits {
  using Type = HICON;
  static bool Empty(HICON icon) noexcept { return icon == nullptr; }
  static void Close(HICON icon) noexcept { DestroyIcon(icon); }
};
using Icon = platform::Owned<IconTraits>;

struct MenuTraits {
  using Type = HMENU;
  static bool Empty(HMENU menu) noexcept { return menu == nullptr; }
  static void Close(HMENU menu) noexcept { DestroyMenu(menu); }
};
using Menu = platform::Owned<MenuTraits>;

// Selects `object` into `dc` for its lifetime.
class Selected {
 public:
  // previous_ is what SelectObject swapped out; putting it back in the destructor leaves `object`
  // no longer selected, so it can be deleted.
  Selected(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  ~Selected() { SelectObject(dc_, previous_); }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// A top-down 32-bit DIB section of `width` x `height`; `bits` receives its pixels.
inline GdiObject MakeDib(int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height makes the section top-down: row 0 is first in `bits`, as in a Canvas.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return GdiObject(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0));
}

}  // namespace kestrune
