// Tracker replies come from the network: the element search reads any
// bytes along the paths the clients use, without leaving the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/delivery/http_text.h"
#include "faxor/delivery/tracker_text.h"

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
  return 0;
}
