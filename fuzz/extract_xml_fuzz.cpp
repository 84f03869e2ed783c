// Tracker replies come from the network: the element search reads any
// bytes along the paths the clients use, without leaving the reply; the
// products' index reads a reply once and finds what the search finds; the
// escaping of values for requests always gives well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/delivery/http_text.h"
#include "faxor/delivery/tracker_text.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  DecodeReplyEntities(reply);
  (void)IsOpenableRedirect(reply);
  std::vector<std::u16string> names;
  if (ExtractXml(reply, "<struct>|<struct>|<member>", 0, "name", "", true, &names).size() > size)
    std::abort();
  (void)ExtractXml(reply, "<methodResponse>|<params>|<value>");
  (void)ExtractXml(reply, "<fault>|<member>", 0, "name", "faultString");
  (void)ExtractXml(reply, "<struct>|<array>|<value>|<member>", 3, "name", "priority", true);
  (void)ExtractXml(reply, "<return|<item", 0, "name", "", false, &names);
  (void)ExtractXml(reply, "<response>|<projects>|<project>", 0, "sProject", "", false, &names);
  (void)ExtractXml(reply, "<a>|<a>", 1);

  const TBugZillaProducts products(reply);
  for (const std::u16string& product : products.Names()) {
    if (products.Values(product, "components").size() > size) std::abort();
  }
  if (products.Names().size() > size) std::abort();
  for (std::string_view element : XmlElements(reply, "<member>"))
    if (element.data() < reply.data() || element.data() + element.size() > reply.data() + reply.size())
      std::abort();

  const std::string escaped = XmlEscape(reply);
  if (TextToUtf8(Utf8ToText(escaped)) != escaped) std::abort();
  if (escaped.find("\xEF\xBF\xBE") != std::string::npos || escaped.find("\xEF\xBF\xBF") != std::string::npos ||
      escaped.find('<') != std::string::npos)
    std::abort();
  return 0;
}
