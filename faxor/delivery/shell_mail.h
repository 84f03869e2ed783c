// The texts of handing a report to the user's own mail program, portable:
// the Simple MAPI recipient split and the command line of the registered
// mailto handler. Nothing here raises.
#pragma once

#include <string>
#include <string_view>

struct TMapiRecipient {
  std::u16string name, address;  // the address without "SMTP:"
};
// Without "<": the whole entry as name and address. Otherwise the name is
// the text before "<" (unchanged) and the address the text after it up to
// the first ">".
TMapiRecipient SplitMapiRecipient(std::u16string_view entry);

// UTF-8 with every byte but ASCII letters, digits, "." and "@" written as
// "%" and two upper-case hexadecimal digits.
std::string MailtoEncode(std::u16string_view text);

// The longest command line of the NT family.
inline constexpr size_t kMaxCommandLine = 32766;

// The handler's command with the mailto URL for recipients (normalised;
// ";" between them when the command names OUTLOOK), subject and body: in
// place of every "%1", or appended after one blank. On the NT family cut
// to 32766 characters, never inside a percent escape.
std::u16string MailtoCommandLine(std::u16string_view command, std::u16string_view recipients,
                                 std::u16string_view subject, std::u16string_view body, bool ntFamily);
