// The progress window: a small top-most tool window with an optional 32x32
// picture, the current step's text and a progress bar, shown while a report
// is completed or sent. Work is divided into weighted areas (see
// progress_areas.h). Shown activated it is centred; shown without
// activation it stands at the bottom right of the work area, stacked above
// other such windows (eight screen slots, named events shared by all
// processes of the session). The window belongs to the thread that showed
// it and has no message loop of its own; other threads may set positions
// (posted), change areas and close it. Nothing here raises.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "faxor/settings/faxor_interface.h"
#include "faxor/ui/progress_areas.h"

class IProgressAlert : public virtual IFaxorInterface {
 public:
  virtual std::u16string GetTitle() = 0;
  virtual void SetTitle(const std::u16string& title) = 0;
  // Position 0 to 1000 within the current area.
  virtual int32_t GetPosition() = 0;
  virtual void SetPosition(int32_t value) = 0;
  virtual void AddArea(int64_t weight, const std::u16string& text) = 0;
  virtual void ClearAreas() = 0;
  virtual void AreaDone() = 0;
  virtual int32_t GetCurrentArea() = 0;
  virtual void SetCurrentArea(int32_t value) = 0;
  // Handles the waiting messages of the window's thread (only there).
  virtual void ProcessMessages() = 0;
  // Creates and shows the window: true when this call created it. A parent
  // window is disabled until Close.
  virtual bool Show(HWND parentWindow, bool activate) = 0;
  virtual void Close() = 0;
};

using TProgressAlertPtr = TFaxorPtr<IProgressAlert>;

// The window class and the slot events' names ("zelProgressAlertPos" + n).
inline constexpr wchar_t kProgressAlertClass[] = L"prgrAlertWndClass";
inline constexpr char kProgressSlotEvent[] = "zelProgressAlertPos";
inline constexpr int kProgressSlots = 8;

class TIProgressAlert : public TFaxorRefCounted, public IProgressAlert {
 public:
  // bmpName names an RT_BITMAP resource of bmpModule (a 40-byte header and
  // 32x32 pixels with alpha, 4136 bytes); empty for none.
  TIProgressAlert(const std::u16string& title, HMODULE bmpModule, const std::u16string& bmpName);
  ~TIProgressAlert() override;

  std::u16string GetTitle() override;
  void SetTitle(const std::u16string& title) override;
  int32_t GetPosition() override;
  void SetPosition(int32_t value) override;
  void AddArea(int64_t weight, const std::u16string& text) override;
  void ClearAreas() override;
  void AreaDone() override;
  int32_t GetCurrentArea() override;
  void SetCurrentArea(int32_t value) override;
  void ProcessMessages() override;
  bool Show(HWND parentWindow, bool activate) override;
  void Close() override;

  // The window and its controls (0 when not shown), for tests and owners.
  HWND MainWindow() const { return FMainWnd; }
  HWND Label() const { return FLabel; }
  HWND Bar() const { return FBar; }
  HWND PictureControl() const { return FBmpWnd; }
  // The screen slot taken without activation (-1: none).
  int32_t Slot() const { return FSlot; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  bool OwnThread() const;
  void ShowCurrentText();
  const uint8_t* Picture() const;
  void DrawPicture(const DRAWITEMSTRUCT& item);
  bool ShowWindowNow(HWND parentWindow, bool activate);

  HWND FParentWindow = nullptr;
  std::u16string FTitle;
  HDC FTmpDC = nullptr;
  HFONT FFont = nullptr;
  HGDIOBJ FOldFont = nullptr;
  HWND FMainWnd = nullptr;
  HWND FBmpWnd = nullptr;
  HWND FLabel = nullptr;
  HWND FBar = nullptr;
  TProgressAreas FAreas;  // the areas, their sum, the current area and position
  HMODULE FBmpModule = nullptr;
  std::u16string FBmpName;
  HANDLE FPosEvent = nullptr;
  int32_t FSlot = -1;
};

// A progress window object (no window until Show).
TProgressAlertPtr NewProgressWindow(const std::u16string& title, HMODULE bmpModule, const std::u16string& bmpName);

// The size of a picture resource that the progress window and the exception
// box use: 40-byte header, 32x32 pixels of 32 bits.
inline constexpr uint32_t kAlphaPictureSize = 40 + 4 * 32 * 32;

// The picture resource's bytes when it exists and has exactly that size.
const uint8_t* FindAlphaPicture(HMODULE module, const std::u16string& name);

// Draws a 32x32 alpha picture blended over a background colour at (x, y).
bool DrawAlphaPicture(HDC dc, int32_t x, int32_t y, const uint8_t* picture, COLORREF background);
