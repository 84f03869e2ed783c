// Form resources as a damaged or hand-made module could hold them: the
// form reader builds a description from whatever the stream gives, and the
// layout rules run over the items it made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "faxor/ui/form_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TFormDescription form = NewFormDescription();
  const TFormReadResult result = ReadFormResource(std::span<const uint8_t>(data, size), form);
  if (form.items.size() < 3) std::abort();  // the main buttons always stay
  if (!result.read && form.items.size() != 3) std::abort();
  if (result.invalidType) InvalidAssistantResourceText(result.type);
  FormIsValid(form);
  std::vector<const TFormItem*> items;
  for (size_t i = 3; i < form.items.size(); ++i) items.push_back(&form.items[i]);
  const std::vector<bool> oneLine(items.size(), true);
  for (size_t i = 0; i < items.size(); ++i) GapAfter(items, oneLine, i);
  const int32_t widths[3] = {80, 70, 90};
  PlaceMainButtons(form, FormWidth(form, widths, 100, 3), widths);
  FormResourceName(form.name);
  FormHandlerOf(form.onAction);
  return 0;
}
