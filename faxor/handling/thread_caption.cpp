#include "faxor/handling/thread_caption.h"

#include "support/text.h"

bool IsHiddenThreadName(const std::u16string& name) {
  // Every thread of the framework is named "Faxor - " and its role (the
  // stack-overflow helper among them).
  return name == u"-" || name.rfind(u"Faxor - ", 0) == 0;
}

std::u16string ThreadCaptionText(uint32_t threadId, const std::u16string& name,
                                 const std::u16string& className, bool force) {
  if (!force && IsHiddenThreadName(name)) return {};
  if (!name.empty() && name != u"-") return name + u" (" + HexText(threadId) + u")";
  std::u16string caption = u"thread " + HexText(threadId);
  if (!className.empty()) caption += u" (" + className + u")";
  return caption;
}
