// Host program behind the Python checks of the delivery texts:
//   delivery_probe mail latin|wide FILE...   writes the DATA of a mail with
//       the files attached, plus one ZIP archive of them, to standard output
//   delivery_probe dns                        reads "name type id hexreply"
//       lines and prints what the reply reader took from each
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "faxor/delivery/dns_message.h"
#include "faxor/delivery/mail_text.h"
#include "support/text.h"
#include "support/zip.h"

namespace {

// Reads the whole file as bytes; a path that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only '/' separates folders; a path without one is returned whole.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the part head, then one line per kAttachmentPiece-byte slice; the last slice may be
// shorter, and empty bytes give only the head.
void SendAttachment(std::string& out, std::u16string_view name, std::string_view bytes) {
  out += AttachmentPartHead(name);
  for (size_t at = 0; at < bytes.size(); at += kAttachmentPiece)
    out += AttachmentLine(bytes.substr(at, kAttachmentPiece));
}

int Mail(bool wide, const std::vector<std::string>& files) {
  TMailHead head;
  // Every head field is fixed, the message id comes from a constant, and so two runs write the
  // same text.
  head.to = wide ? u"\u0418\u0432\u0430\u043d \u041f. <ivan@example.org>" : u"Support Team <support@example.org>";
  head.from = u"reporter@example.com";
  head.subject = wide ? u"\u041e\u0442\u0447\u0451\u0442: crash \u20ac" : u"Bug report: Stra\u00dfe / 100%";
  head.date = MailDateText(2026, 12, 12, 8, 30, 5);
  head.messageId = NewMessageId(0x01DC6B2A3F4E5D6Cull);
  // The latin body mixes CRLF, bare LF and bare CR endings with a lone-dot line and a line that
  // starts with two dots.
  std::u16string body = wide ? u"\u041f\u0440\u0438\u0432\u0435\u0442\n.\n" : u"first line\r\n.\r\n..two dots\nbare LF\r.cr only\r\n";
  if (wide)
    for (int i = 0; i < 200; ++i) body += u"\u0416\u0436 line \u2116 ";
  // Both bodies end in a line holding a single dot, with no line ending after it.
  body += u"\n.";
  std::string out = MailMessageText(head, body);
  std::string zip;
  TZipWriter writer([&](const void* data, size_t size) {
    zip.append(static_cast<const char*>(data), size);
    return true;
  });
  for (const std::string& f : files) {
    std::string bytes = ReadFile(f);
    std::u16string name = Utf8ToText(BaseName(f));
    SendAttachment(out, name, bytes);
    // Each file becomes its own mail part and also an archive entry under its base name.
    writer.AddFile({BaseName(f), 0, 0x21, 0x20}, bytes);
  }
  // The archive is complete only after Finish, so it is attached last, after every file.
  writer.Finish();
  SendAttachment(out, wide ? u"\u0430\u0440\u0445\u0438\u0432.zip" : u"report.zip", zip);
  out += MailClosing();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Dns() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string name, hex;
    unsigned type = 0, id = 0;
    in >> name >> type >> id >> hex;
    std::string packet;
    // Hex digits are taken in pairs; an odd last digit is dropped, and std::stoi throws on a pair
    // that is not hex.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) packet += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The query is rebuilt from the line's id, name and type, so the reply reader can check the
    // reply against it.
    std::string query = BuildDnsQuery(static_cast<uint16_t>(id), name, static_cast<uint16_t>(type));
    TDnsReply reply;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    if (!ParseDnsReply(bytes, query, static_cast<uint16_t>(type), reply)) {
      std::cout << "refused\n";
      continue;
    }
    // Prints ok or error, then the answers and the authorities, each group after a bar.
    std::cout << (reply.errorCode ? "error" : "ok") << " |";
    for (const auto& a : reply.answers) std::cout << ' ' << a;
    std::cout << " |";
    for (const auto& a : reply.authorities) std::cout << ' ' << a;
    std::cout << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Any mode other than wide is taken as latin; the list of files may be empty.
  if (args.size() >= 2 && args[0] == "mail") return Mail(args[1] == "wide", {args.begin() + 2, args.end()});
  if (args.size() == 1 && args[0] == "dns") return Dns();
  std::cerr << "usage: delivery_probe mail latin|wide FILE... | delivery_probe dns\n";
  return 2;
}
