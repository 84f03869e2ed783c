// A BugZilla Product.get reply as the tracker's XML-RPC encodes it, with a
// given number of products (each with two components, two versions and
// nested structs that carry ids and names of their own).
#pragma once

#include <string>

inline std::string BugZillaProductsReply(int products) {
  std::string r = "<struct><member><name>products</name><value><array><data>";
  auto entry = [](const std::string& name, int id) {
    return "<value><struct><member><name>id</name><value><int>" + std::to_string(id) +
           "</int></value></member><member><name>name</name><value><string>" + name +
           "</string></value></member><member><name>is_active</name><value><boolean>1</boolean></value>"
           "</member></struct></value>";
  };
  for (int i = 0; i < products; ++i) {
    const std::string p = "Product " + std::to_string(i);
    r += "<value><struct><member><name>id</name><value><int>" + std::to_string(i) + "</int></value></member>";
    r += "<member><name>description</name><value><string>The product named " + p +
         " &amp; its parts</string></value></member>";
    r += "<member><name>components</name><value><array><data>" + entry(p + " Core", 10 * i) +
         entry(p + " UI", 10 * i + 1) + "</data></array></value></member>";
    r += "<member><name>name</name><value><string>" + p + "</string></value></member>";
    r += "<member><name>versions</name><value><array><data>" + entry("1." + std::to_string(i), 10 * i + 2) +
         entry("unspecified", 10 * i + 3) + "</data></array></value></member>";
    r += "</struct></value>";
  }
  r += "</data></array></value></member></struct>";
  return r;
}
