// The progress window as the delivery code sees it: areas of work with
// weights, a position of 0 to 1000 inside the current area. The window
// itself lives in the user interface; a sender without one passes none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class IProgressAlert {
 public:
  virtual ~IProgressAlert() = default;
  virtual int32_t GetPosition() = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual void AddArea(int64_t weight, std::u16string_view text) = 0;
  virtual void ClearAreas() = 0;
  virtual void AreaDone() = 0;
  virtual int32_t GetCurrentArea() = 0;
  virtual void SetCurrentArea(int32_t area) = 0;
  virtual void Close() = 0;
};
