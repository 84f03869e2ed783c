// Sending a bug report: the attachments (the bug report file's temporary
// copy, the screenshot, the incident's minidump, the additional
// attachments, ZIP archives), then the transports the settings enable in
// their order (HTTP upload or bug tracker, SMTP directly or through a
// server, MAPI, the shell's mail
// handler), optionally in a thread of its own. Nothing here raises.
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faxor/delivery/report_delivery.h"
#include "faxor/ui/progress_alert_win.h"

class IFaxorSettings;
class INVBitmap;
class TIFaxorException;

// The prepared attachments: parallel lists of files, send-as names and
// field names (ZIP archives packed into the send's temporary folder and
// listed in place of their files; archives that could not be written are
// left out), which of the given attachments each file carries, and the
// sending window that the transports move on.
struct TPreparedAttachments {
  std::vector<std::u16string> files, sendAs, fields;
  std::vector<std::vector<size_t>> sources;
  TProgressAlertPtr progress;
};
// With settings, the sending window titled SendBoxTitle (picture
// FAXORISEND32 of the settings' module) gets the areas of the enabled
// transports and is shown unless the send is hidden (AutoSendBox shows it
// even then): activated and owned by parent, or, in the background, at the
// bottom right without owner or focus. Relative attachment paths are taken
// from the executable's folder; files that are not there or cannot be read
// are left out. Archives go into tempFolder (empty: archived entries are
// left out).
TPreparedAttachments PrepareMailAttachments(IFaxorSettings* settings,
                                            const std::vector<TMailAttachment>& attachments, HWND parent,
                                            bool inBackground, bool hidden, const std::u16string& tempFolder);

// 0 nothing was sent; 1 sent, or a background thread took the send over;
// 2 the user closed the mail program's compose window without sending.
// thread (optional) receives a started thread's handle, which the caller
// closes.
int DeliverBugReport(const std::u16string& bugReport, std::shared_ptr<INVBitmap> screenShot, HWND parent,
                     HANDLE* thread, bool inBackground, IFaxorSettings* settings, bool sendInBackground,
                     bool hidden);

// The mail's subject and body: MailSubj and MailBody as written, their
// placeholders filled in from the report (settings is normally the
// exception report): its header's "exception class" and "exception
// message", its section "error details", and bugReport as the whole
// report. A plain settings object has no report values: those
// placeholders are removed (the message reads "Unknown").
struct TMailTexts {
  std::u16string subject, body;
};
TMailTexts ExpandedMailTexts(IFaxorSettings& settings, const std::u16string& bugReport);

// The size and last-write time of a file now (invalid when unreadable).
TFileStamp FileStampOf(const std::u16string& path);

// The report object's delivery hook: DeliverBugReport with the report's
// screenshot when asked; keeps a started sending thread in the report.
bool DeliverHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow,
                 bool withScreenShot, bool background, bool showFailure);
