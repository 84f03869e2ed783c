/*
 * Builds the texts for handing a report to the user's mail program: a Simple MAPI recipient entry
 * split into name and address, and the registered mailto handler's command line, whose URL parts
 * MailtoEncode percent-encodes.
 */
#include "faxor/delivery/shell_mail.h"

#include "faxor/delivery/mail_text.h"
#include "support/text.h"

TMapiRecipient SplitMapiRecipient(std::u16string_view entry) {
  size_t lt = entry.find(u'<');
  if (lt == std::u16string_view::npos) return {std::u16string(entry), std::u16string(entry)};
  std::u16string_view rest = entry.substr(lt + 1);
  size_t gt = rest.find(u'>');
  return {std::u16string(entry.substr(0, lt)), std::u16string(rest.substr(0, gt))};
}

std::string MailtoEncode(std::u16string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Encoding works on UTF-8 bytes, so a blank becomes "%20" and "é" becomes the two escapes
  // "%C3%A9".
  for (unsigned char c : TextToUtf8(text)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::u16string MailtoCommandLine(std::u16string_view command, std::u16string_view recipients,
                                 std::u16string_view subject, std::u16string_view body, bool ntFamily) {
  std::u16string list(recipients);
  CountMailAddresses(list);
  if (TextPosIgnoreCase(u"OUTLOOK", command) > 0)
    for (char16_t& c : list)
      if (c == u',') c = u';';
  std::u16string url = WidenLatin1("mailto:" + MailtoEncode(list) + "?subject=" + MailtoEncode(subject) +
                                   "&body=" + MailtoEncode(body));
  std::u16string line(command);
  if (line.find(u"%1") != std::u16string::npos) {
    ReplaceText(line, u"%1", url);
  } else {
    if (!line.empty() && line.back() != u' ') line += u' ';
    line += url;
  }
  // When the cut would leave "%" or "%X" at the end, it moves before that "%": with line[32765] ==
  // '%' only 32765 characters stay, so no escape is left broken.
  if (ntFamily && line.size() > kMaxCommandLine) {
    size_t cut = kMaxCommandLine;
    if (line[kMaxCommandLine - 1] == u'%') cut = kMaxCommandLine - 1;
    else if (line[kMaxCommandLine - 2] == u'%') cut = kMaxCommandLine - 2;
    line.resize(cut);
  }
  return line;
}
