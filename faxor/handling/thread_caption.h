// The caption of a thread in bug reports.
#pragma once

#include <cstdint>
#include <string>

// The framework's own threads (and threads named "-") have no caption
// unless forced. Named threads read "name ($id)", others "thread $id",
// followed by " (class)" when the runtime class of the thread is known.
std::u16string ThreadCaptionText(uint32_t threadId, const std::u16string& name,
                                 const std::u16string& className, bool force);

// Whether a thread of that name is left out of reports unless forced.
bool IsHiddenThreadName(const std::u16string& name);
