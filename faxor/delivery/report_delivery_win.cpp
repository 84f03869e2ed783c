/*
 * Sends one bug report by the transports the settings enable, trying them in order until one
 * succeeds: HTTP upload or a bug tracker, then SMTP, Simple MAPI and the mailto handler, with a
 * failure box when none worked and the send is not hidden. DeliverBugReport either hands itself to
 * a new suspended thread, whose SendThread calls it again with inBackground set, or does the work
 * itself. It expands subject and body and copies the report, screenshot and minidump into a send
 * folder of its own, adding the extra attachments as given. It then lets PrepareMailAttachments
 * pack archives and open the progress window, and after a success it may delete the original
 * report file. DeliverHook is the entry point from an exception report, which keeps the sending
 * thread's handle.
 */
#include "faxor/delivery/report_delivery_win.h"

#include "faxor/delivery/http_win.h"
#include "faxor/delivery/mapi_win.h"
#include "faxor/delivery/smtp_win.h"
#include "faxor/handling/folders_win.h"
#include "faxor/handling/pipeline_win.h"
#include "faxor/handling/placeholders_win.h"
#include "faxor/handling/sends_win.h"
#include "faxor/handling/threads_win.h"
#include "faxor/report/exception_report.h"
#include "faxor/report/report_file_win.h"
#include "faxor/settings/settings.h"
#include "faxor/ui/nv_bitmap_win.h"
#include "faxor/ui/picture.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/text_win.h"
#include "support/zip_win.h"

namespace {

// Handed to the sending thread, which frees it.
struct TSendBugReportExRec {
  std::u16string bugReport;
  std::shared_ptr<INVBitmap> screenShot;
  bool hidden = false;
  TFaxorPtr<IFaxorSettings> settings;
  // Registered by the starting thread, so that no wait misses the send.
  std::unique_ptr<TSendInProgress> inProgress;
};

// The send the sending thread runs (none outside it).
thread_local TSendInProgress* tThreadSend = nullptr;

// The thread owns the record for its whole run. tThreadSend lets DeliverBugReport use the send
// that the starting thread registered, and inBackground true keeps it from starting yet another
// thread. Any exception is swallowed and the record is still freed.
DWORD WINAPI SendThread(void* parameter) {
  std::unique_ptr<TSendBugReportExRec> rec(static_cast<TSendBugReportExRec*>(parameter));
  tThreadSend = rec->inProgress.get();
  try {
    DeliverBugReport(rec->bugReport, rec->screenShot, nullptr, nullptr, true, rec->settings.get(), true,
                     rec->hidden);
  } catch (...) {
  }
  tThreadSend = nullptr;
  return 0;
}

// An empty path counts as missing without a system call.
bool FileExists(const std::u16string& path) {
  return !path.empty() && GetFileAttributesW(WideText(path)) != INVALID_FILE_ATTRIBUTES;
}

// Can be opened for reading now (as the transports and the archive writer
// open it).
bool Readable(const std::u16string& path) {
  // Write sharing is allowed, so a file still held open for writing by another program counts as
  // readable.
  HANDLE file = CreateFileW(WideText(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

void DeleteIfThere(const std::u16string& path) {
  if (FileExists(path)) {
    // Attributes are reset first, since a read-only file cannot be deleted.
    SetFileAttributesW(WideText(path), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(WideText(path));
  }
}

// Whether a sent file carried the given attachment.
bool CarriesSent(const TPreparedAttachments& prepared, const std::vector<bool>& sent, size_t attachment) {
  for (size_t i = 0; i < prepared.sources.size() && i < sent.size(); ++i)
    if (sent[i])
      for (size_t source : prepared.sources[i])
        if (source == attachment) return true;
  return false;
}

std::u16string HeaderValue(TIFaxorException* report, std::u16string_view name) {
  if (report == nullptr) return {};
  std::shared_ptr<IFaxorFields> header = report->GetBugReportHeader();
  return header ? header->GetContent(name) : std::u16string();
}

std::u16string SectionValue(TIFaxorException* report, std::u16string_view name) {
  if (report == nullptr) return {};
  std::shared_ptr<IFaxorFields> sections = report->GetBugReportSections();
  return sections ? sections->GetContent(name) : std::u16string();
}

// A text option as written, before the settings fill in placeholders.
std::u16string OptionAsWritten(IFaxorSettings& settings, std::string_view name) {
  // Settings without IFaxorSettingsEx give an empty text.
  auto* ex = dynamic_cast<IFaxorSettingsEx*>(&settings);
  return ex != nullptr ? ex->GetSelf()->GetPropRawStr(name) : std::u16string();
}

}  // namespace

// Runs a send for an exception report, with showFailure passed on inverted as hidden. A handle
// kept from an earlier send is closed before the new one, or null, is stored. Only result 1 counts
// as success, and any exception gives false.
bool DeliverHook(TIFaxorException& report, const std::u16string& text, uintptr_t parentWindow,
                 bool withScreenShot, bool background, bool showFailure) {
  try {
    std::shared_ptr<INVBitmap> shot = withScreenShot ? report.GetScreenShot() : nullptr;
    HANDLE thread = nullptr;
    const int result =
        DeliverBugReport(text, shot, reinterpret_cast<HWND>(parentWindow), &thread, false, &report, background,
                         !showFailure);
    uintptr_t* sendThread = report.PSendThread();
    if (*sendThread != 0) CloseHandle(reinterpret_cast<HANDLE>(*sendThread));
    *sendThread = reinterpret_cast<uintptr_t>(thread);
    return result == 1;
  } catch (...) {
    return false;
  }
}

// A missing file or a failed query gives an invalid stamp, which MayDeleteAfterSend never accepts.
TFileStamp FileStampOf(const std::u16string& path) {
  TFileStamp stamp;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(WideText(path), GetFileExInfoStandard, &data)) return stamp;
  stamp.valid = true;
  // Size and write time are each joined from two 32-bit halves into one 64-bit value.
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  stamp.writeTime = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                    data.ftLastWriteTime.dwLowDateTime;
  return stamp;
}

TMailTexts ExpandedMailTexts(IFaxorSettings& settings, const std::u16string& bugReport) {
  TMailTexts texts{OptionAsWritten(settings, "MailSubj"), OptionAsWritten(settings, "MailBody")};
  // Settings that are not an exception report fill no exception texts, and the message
  // placeholders then get null.
  auto* report = dynamic_cast<TIFaxorException*>(&settings);
  const std::u16string exceptClass = HeaderValue(report, u"exception class");
  const std::u16string exceptMessage = HeaderValue(report, u"exception message");
  const std::u16string errorDetails = SectionValue(report, u"error details");
  const std::u16string* message = report != nullptr ? &exceptMessage : nullptr;
  // The subject is one line: the header's form of the message, line breaks
  // made blanks. The body gets the message as the exception gave it.
  std::u16string fullMessage = exceptMessage;
  // The report of a frozen application keeps the header's form of the message in the body too.
  if (report != nullptr && !exceptMessage.empty() && report->GetExceptType() != etFrozen)
    fullMessage = FinishMessageText(report->GetExceptMessage());
  const HMODULE module = reinterpret_cast<HMODULE>(settings.Module());
  ExpandPlaceholders(module, texts.subject, exceptClass, errorDetails, bugReport, message);
  ExpandPlaceholders(module, texts.body, exceptClass, errorDetails, bugReport,
                     report != nullptr ? &fullMessage : nullptr);
  return texts;
}

// Opens the progress window with one area for each step the enabled transports will go through. It
// keeps only attachments that can be read, packs the archives, and returns parallel lists of what
// can be sent, with each file's original attachment indexes. An exception returns whatever was
// prepared up to then.
TPreparedAttachments PrepareMailAttachments(IFaxorSettings* settings,
                                            const std::vector<TMailAttachment>& attachments, HWND parent,
                                            bool inBackground, bool hidden, const std::u16string& tempFolder) {
  TPreparedAttachments prepared;
  try {
    if (settings != nullptr) {
      IFaxorSettings& s = *settings;
      TProgressAlertPtr pa = NewProgressWindow(s.GetSendBoxTitle(), reinterpret_cast<HMODULE>(s.Module()),
                                               u"FAXORISEND32");
      pa->AddArea(100, s.GetPrepareAttachMsg());
      const bool smtpServer = s.GetMailAsSmtpServer(), smtpClient = s.GetMailAsSmtpClient();
      // Areas beyond preparation exist only when one of these transports is enabled; MAPI and
      // mailto are not among them.
      if (smtpServer || smtpClient || s.GetUploadToCustomScript() || s.GetUploadToFogBugz() ||
          s.GetUploadToBugZilla() || s.GetUploadToMantis()) {
        if (smtpServer) pa->AddArea(100, s.GetMxLookupMsg());
        pa->AddArea(100, s.GetConnectMsg());
        if (smtpServer || smtpClient) pa->AddArea(100, s.GetSendMailMsg());
        if (!attachments.empty()) pa->AddArea(100, s.GetSendAttachMsg());
        pa->AddArea(100, s.GetSendFinalizeMsg());
      }
      // A hidden send shows the window only when AutoSendPrgrBox is set; in the background it is
      // shown without a parent.
      if (!hidden || s.GetAutoSendPrgrBox()) {
        if (inBackground) pa->Show(nullptr, false);
        else pa->Show(parent, true);
      }
      prepared.progress = pa;
    }
    // Only files that are there and readable: a relative name means the
    // file beside the executable, never one of the current folder.
    std::vector<TMailAttachment> present;
    std::vector<size_t> origin;
    for (size_t i = 0; i < attachments.size(); ++i) {
      TMailAttachment entry = attachments[i];
      if (entry.file.empty()) continue;
      entry.file = AbsolutePath(entry.file);
      if (!Readable(entry.file)) continue;
      present.push_back(entry);
      origin.push_back(i);
    }
    // The plan's sources index the present list; origin turns them back into indexes of the given
    // attachments.
    const TMailAttachmentPlan plan = PlanMailAttachments(present, tempFolder);
    std::vector<std::u16string> failed;
    for (const TZipArchivePlan& archive : plan.archives) {
      // A leftover archive of the same path is removed before packing.
      DeleteIfThere(archive.path);
      if (!ZipFiles(archive.path, archive.files, archive.names)) failed.push_back(archive.path);
    }
    for (size_t i = 0; i < plan.files.size(); ++i) {
      bool skip = false;
      // An entry whose archive could not be written is dropped, together with the attachments it
      // would carry.
      for (const std::u16string& bad : failed) skip = skip || bad == plan.files[i];
      if (skip) continue;
      prepared.files.push_back(plan.files[i]);
      prepared.sendAs.push_back(plan.sendAs[i]);
      prepared.fields.push_back(plan.fields[i]);
      std::vector<size_t> sources;
      for (size_t source : plan.sources[i]) sources.push_back(origin[source]);
      prepared.sources.push_back(sources);
    }
  } catch (...) {
  }
  return prepared;
}

// Returns 1 when sent or handed to a background thread, 2 when the user closed MAPI's compose
// window without sending, and 0 otherwise. thread, when given, receives the background thread's
// handle.
int DeliverBugReport(const std::u16string& bugReport, std::shared_ptr<INVBitmap> screenShot, HWND parent,
                     HANDLE* thread, bool inBackground, IFaxorSettings* settings, bool sendInBackground,
                     bool hidden) {
  if (thread != nullptr) *thread = nullptr;
  // thread is cleared first; with no report text or no settings the result is 0 and nothing else
  // happens.
  if (bugReport.empty() || settings == nullptr) return 0;
  try {
    // A background send is started only from a foreground call and only while
    // ProcessIsBlocked(250) reports false; otherwise the send runs in this thread.
    if (sendInBackground && !inBackground && !ProcessIsBlocked(250)) {
      if (parent != nullptr)
        SetWindowPos(parent, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      auto* rec = new TSendBugReportExRec{bugReport, screenShot, hidden, TFaxorPtr<IFaxorSettings>(settings),
                                          std::make_unique<TSendInProgress>()};
      DWORD id = 0;
      // The send is the sending thread's before it runs: the thread that
      // starts it (a worker thread whose incident it reports) may end at
      // once, and the waits for sends must not take the send for over.
      HANDLE handle = CreateThread(nullptr, 0, SendThread, rec, CREATE_SUSPENDED, &id);
      if (handle != nullptr) {
        rec->inProgress->HandTo(id);
        ResumeThread(handle);
        if (thread != nullptr) *thread = handle;
        else CloseHandle(handle);
        return 1;
      }
      // If the thread could not be created, the record is freed and the send runs here instead.
      delete rec;
    }

    // This send is in progress until it returns; each way of sending gets
    // its own deadline.
    std::unique_ptr<TSendInProgress> ownSend;
    // Inside SendThread the registered send is used; a direct call registers its own for as long
    // as it runs.
    TSendInProgress* inProgress = tThreadSend;
    if (inProgress == nullptr) {
      ownSend = std::make_unique<TSendInProgress>();
      inProgress = ownSend.get();
    }

    auto* report = dynamic_cast<TIFaxorException*>(settings);
    const TMailTexts mailTexts = ExpandedMailTexts(*settings, bugReport);
    const std::u16string& subject = mailTexts.subject;
    const std::u16string& body = mailTexts.body;
    const std::u16string recipient = settings->GetMailAddr();
    const std::u16string sender = BugReportSender(settings->GetMailFrom(), recipient);

    // Attachments. Every send has a temporary folder of its own, so that
    // no other send (of this process or another instance) deletes or holds
    // its files; the receiver sees the send-as names all the same.
    std::vector<TMailAttachment> list;
    std::u16string original, sendFolder;
    TFileStamp originalStamp;
    bool deleteOriginal = false;
    // Index in list of the copy that holds the original file's contents.
    size_t originalCopy = SIZE_MAX;
    // MAPI counts here although it has no progress area, since it too carries files.
    const bool anyAttachingTransport =
        settings->GetMailAsSmtpServer() || settings->GetMailAsSmtpClient() ||
        settings->GetUploadToCustomScript() || settings->GetUploadToFogBugz() ||
        settings->GetUploadToBugZilla() || settings->GetUploadToMantis() || settings->GetMailViaMapi();
    // Removes the send folder on every way out, exceptions included. It is declared after
    // sendFolder, so the reference is still valid when it runs.
    struct TRemoveFolder {
      std::u16string& folder;
      ~TRemoveFolder() { RemoveSendFolder(folder); }
    } removeSendFolder{sendFolder};
    TPreparedAttachments attachments;
    if (anyAttachingTransport) {
      sendFolder = NewSendFolder();
      const std::u16string& temp = sendFolder;
      if (settings->GetAttachBugReport()) {
        const std::u16string configured = settings->GetBugReportFile();
        original = ResolvedBugReportFile(*settings);
        // A bare configured name that resolves to no file is looked for under the executable's
        // name, in the folder that SpecialFolder gives.
        if (!FileExists(original) && configured.find(u'\\') == std::u16string::npos && !configured.empty()) {
          // (The configured name is filled in already: not again.)
          original = SpecialFolder(0x1A, true) + WithoutExtension(FileNameOf(ModuleFileName(nullptr))) + u"\\" +
                     configured;
        }
        if (!temp.empty()) {
          // The copy keeps the original's file name inside the send folder.
          std::u16string copy = temp + FileNameOf(original);
          bool copied = false;
          if (settings->GetAttachBugReportFile() && FileExists(original)) {
            originalStamp = FileStampOf(original);
            copied = CopyFileW(WideText(original), WideText(copy), FALSE) != FALSE;
            // A file that changed while it was copied is not the one sent.
            if (copied && !(FileStampOf(original) == originalStamp)) originalStamp = {};
          }
          bool holdsOriginal = copied;
          // The report text is saved to the copy when there is no copy, when the settings are not
          // an exception report, or when the report says it was not saved to the file.
          if (!copied || report == nullptr || !report->GetMailWasSaved()) {
            if (!copied) DeleteIfThere(copy);
            if (!SaveBugReportToFile(copy, bugReport, nullptr, settings, true)) {
              // The second name holds this report alone, not the file's.
              holdsOriginal = false;
              DeleteIfThere(copy);
              // The fallback name puts the tick count before the file name, for example
              // 123456BugReport.txt.
              copy = temp + WidenLatin1(std::to_string(GetTickCount())) + FileNameOf(original);
              if (!SaveBugReportToFile(copy, bugReport, nullptr, settings, true)) DeleteIfThere(copy);
            }
          }
          if (FileExists(copy)) {
            if (holdsOriginal) {
              originalCopy = list.size();
              // Only a copy of the original may lead to deleting the original, and only when the
              // settings ask for it.
              deleteOriginal = settings->GetDeleteBugReportFile();
            }
            list.push_back({copy, settings->GetBugReportSendAs(), settings->GetBugReportZip(), u"BugReport"});
          }
        }
      }
      if (screenShot && !temp.empty()) {
        const std::u16string screenShotFile = temp + u"screenShot.png";
        // The screenshot is saved as PNG at the configured depth; a failed save just leaves it
        // out.
        if (screenShot->SavePng(screenShotFile, ScreenShotFormat(settings->GetScreenShotDepth())))
          list.push_back({screenShotFile, settings->GetScreenShotSendAs(), settings->GetScreenShotZip(),
                          u"ScreenShot"});
      }
      // The incident's minidump, copied so that a later incident's dump
      // cannot replace it during the send.
      if (report != nullptr && !report->GetMiniDumpFile().empty() && !temp.empty()) {
        const std::u16string& dump = report->GetMiniDumpFile();
        const std::u16string dumpCopy = temp + FileNameOf(dump);
        // A failed copy leaves the minidump out.
        if (CopyFileW(WideText(dump), WideText(dumpCopy), FALSE))
          list.push_back({dumpCopy, settings->GetMiniDumpSendAs(), settings->GetMiniDumpZip(), u"MiniDump"});
      }
      if (std::shared_ptr<IFaxorAttachments> extra = settings->GetAdditionalAttachments()) {
        const int32_t count = extra->GetItemCount();
        for (int32_t i = 0; i < count; ++i) {
          TMailAttachment entry;
          // Extra attachments are taken as given, without copying; an item for which GetItem
          // returns false is skipped.
          if (extra->GetItem(i, entry.file, entry.sendAs, entry.zip, entry.field)) list.push_back(entry);
        }
      }
      attachments = PrepareMailAttachments(settings, list, parent, inBackground, hidden, temp);
    }
    // Which prepared files went out with the transport that succeeded.
    std::vector<bool> sentFiles;
    const TMailProgressTexts texts = {settings->GetPrepareAttachMsg(), settings->GetMxLookupMsg(),
                                      settings->GetConnectMsg(),       settings->GetSendMailMsg(),
                                      settings->GetSendAttachMsg(),    settings->GetSendFinalizeMsg()};

    // Fields sent along with an upload.
    std::shared_ptr<IFaxorFields> fields;
    // A clone is used, so the settings' own field list is not changed by the mail fields set
    // below.
    if (std::shared_ptr<IFaxorFields> add = settings->GetAdditionalFields()) fields = add->Clone();
    if (fields) {
      if (!sender.empty()) fields->SetContent(u"MailFrom", sender);
      if (!subject.empty()) fields->SetContent(u"MailSubject", subject);
      if (!body.empty()) fields->SetContent(u"MailBody", body);
      if (!recipient.empty()) fields->SetContent(u"MailAddr", recipient);
    }
    int result = 0;

    // HTTP upload or bug tracker.
    const bool fogBugz = settings->GetUploadToFogBugz(), bugZilla = settings->GetUploadToBugZilla(),
               mantis = settings->GetUploadToMantis(), script = settings->GetUploadToCustomScript();
    std::string server = settings->GetHttpServer();
    // At most one upload is made, chosen in the order FogBugz, Bugzilla, Mantis, custom script,
    // and only when a server is set.
    if ((fogBugz || bugZilla || mantis || script) && !server.empty()) {
      const bool tracker = fogBugz || bugZilla || mantis;
      // Trackers get the server without a trailing slash; the custom script keeps it as written.
      if (tracker && !server.empty() && server.back() == '/') server.pop_back();
      inProgress->Renew();
      // A hidden send never opens a browser on a redirect.
      TWinHttp http(server, settings->GetHttpSsl(), static_cast<uint16_t>(settings->GetHttpPort()), hidden,
                    settings->GetHttpAccount(), settings->GetHttpPassword(), settings->GetBugTrackerAccount(),
                    settings->GetBugTrackerPassword(), attachments.progress.get(), texts);
      const std::u16string title = settings->GetBugTrackerTitle(), descr = settings->GetBugTrackerDescription(),
                           project = settings->GetBugTrackerProject(), area = settings->GetBugTrackerArea(),
                           assignTo = settings->GetBugTrackerAssignTo();
      bool ok = false;
      if (fogBugz) {
        ok = http.UploadBugToFogBugz(title, descr, project, area, assignTo, HeaderValue(report, u"version"),
                                     HeaderValue(report, u"computer name"), sender,
                                     HeaderValue(report, u"callstack crc"), fields.get(), attachments.files,
                                     attachments.sendAs, attachments.fields);
      } else if (bugZilla) {
        ok = http.UploadBugToBugZilla(title, descr, project, area, assignTo, HeaderValue(report, u"version"),
                                      HeaderValue(report, u"operating system"),
                                      HeaderValue(report, u"callstack crc"), attachments.files,
                                      attachments.sendAs, attachments.fields);
      } else if (mantis) {
        ok = http.UploadBugToMantis(title, descr, project, area, assignTo, HeaderValue(report, u"version"),
                                    HeaderValue(report, u"operating system"),
                                    HeaderValue(report, u"callstack crc"), attachments.files,
                                    attachments.sendAs, attachments.fields);
      } else {
        ok = http.Post(sender, fields.get(), attachments.files, attachments.sendAs, attachments.fields);
      }
      // Only a successful upload reports its sent files; after a failure the list stays empty for
      // the next transport.
      result = ok ? 1 : 0;
      if (ok) sentFiles = http.SentFiles();
    }

    // SMTP.
    if (result == 0 && !recipient.empty()) {
      TSmtpDelivery mail;
      mail.sender = sender;
      mail.recipients = recipient;
      mail.subject = subject;
      mail.body = body;
      mail.files = attachments.files;
      mail.sendAs = attachments.sendAs;
      mail.pa = attachments.progress.get();
      mail.texts = texts;
      mail.sent = &sentFiles;
      bool go = false;
      if (settings->GetMailAsSmtpServer()) {
        // Server mode sets only port 25 here, with no server or account.
        mail.port = 25;
        go = true;
      } else if (settings->GetMailAsSmtpClient() && !settings->GetSmtpServer().empty()) {
        mail.server = settings->GetSmtpServer();
        mail.ssl = settings->GetSmtpSsl();
        mail.tls = settings->GetSmtpTls();
        mail.port = static_cast<uint16_t>(settings->GetSmtpPort());
        mail.userName = settings->GetSmtpAccount();
        mail.password = settings->GetSmtpPassword();
        go = true;
      }
      if (go) {
        inProgress->Renew();
        result = DeliverBySmtp(mail) ? 1 : 0;
      }
    }

    // The progress window closes before MAPI and mailto, which have no progress area.
    if (attachments.progress) attachments.progress->Close();

    // MAPI gets the prepared send-as names and files. Its result 2 stops the later ways too, since
    // each of them needs result 0.
    if (result == 0 && settings->GetMailViaMapi()) {
      inProgress->Renew();
      result = SendByMapi(recipient, subject, body, hidden, parent, attachments.sendAs, attachments.files);
      // The mail program takes every file or sends nothing.
      if (result == 1) sentFiles.assign(attachments.files.size(), true);
    }
    // Mailto is never used for a hidden send. It carries no files, so the original is kept, and
    // its body is the raw report text rather than the expanded mail body.
    if (result == 0 && settings->GetMailViaMailto() && !hidden) {
      deleteOriginal = false;
      if (parent != nullptr)
        SetWindowPos(parent, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
      result = SendByMailtoHandler(recipient, subject, bugReport) ? 1 : 0;
    }
    // Only result 0 shows the box; a closed MAPI compose window, which gives result 2, does not.
    if (result == 0 && !hidden) {
      THandlingBeat beat;  // the stall watch hears the box while it is open
      MessageBoxW(parent, WideText(settings->GetSendFailureMsg()), L"", MB_ICONERROR);
    }

    if (result == 1) {
      if (report != nullptr) report->SetMailWasSent(true);
      // Only when the copy of the file went out (its archive written, the
      // copy read by the transport) and only the file that was copied: a
      // report appended since then stays.
      if (deleteOriginal && CarriesSent(attachments, sentFiles, originalCopy) &&
          MayDeleteAfterSend(originalStamp, FileStampOf(original)))
        DeleteIfThere(original);
    }
    return result;
  } catch (...) {
    return 0;
  }
}

