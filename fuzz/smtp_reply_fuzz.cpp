// SMTP replies come from the network: any bytes, in pieces of any size,
// end as complete, pending or too long within the caps, and the EHLO
// offers read them without leaving the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "faxor/delivery/mail_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  TSmtpReply reply;
  for (size_t at = 0; at < input.size() && reply.State() == TSmtpReply::TState::rsMore; at += step)
    reply.Add(input.substr(at, step));
  if (reply.Text().size() > kSmtpReplyMaxBytes + step) std::abort();
  (void)reply.Is("250");
  (void)reply.FirstLine();
  (void)EhloOffersStartTls(input);
  (void)EhloOffersAuth(input);
  (void)EhloOffersAuthLogin(input);
  return 0;
}
