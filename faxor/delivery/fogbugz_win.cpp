// The FogBugz client of TWinHttp: calls through query-string addresses,
// the tracker's lists, and filing a case with its files in one multipart
// POST.
#include "faxor/delivery/http_win.h"
#include "faxor/delivery/tracker_text.h"
#include "support/text.h"

// Sends one command as a GET to FUrl + FScript, with the names and values handed to
// FogBugzCallUrl. Success needs a reply without an <error element and with a non-empty <response>
// element; reply then holds only that element's text. FLastErrorStr gets the error text, or is set
// empty when there is none; an empty reply from Get leaves it as Get left it.
bool TWinHttp::FogBugzCall(const std::string& command, std::string& reply, const std::vector<std::string>& names,
                           const std::vector<std::u16string>& values) {
  reply = Get(FogBugzCallUrl(FUrl + FScript, command, names, values));
  if (!reply.empty()) {
    FLastErrorStr = Utf8ToText(ExtractXml(reply, "<error"));
    if (!FLastErrorStr.empty()) reply.clear();
    else reply = ExtractXml(reply, "<response>");
  }
  return !reply.empty();
}

bool TWinHttp::InitFogBugz() {
  // Once the server has passed, later calls return the kept logon result without contacting it. A
  // failed logon therefore stays failed for this object, while a failed server check resets
  // FServerOk below and is tried again on the next call.
  if (FServerOk) return FServerOk && FLogonOk;
  std::string reply = Get(FUrl + "/api.xml");
  if (!reply.empty()) {
    std::string minVersion = ExtractXml(reply, "<minversion>");
    // The server is taken only when the number read from <minversion> is at most 8.
    FServerOk = DigitsToInt(false, minVersion.data(), static_cast<int>(minVersion.size())) <= 8;
    FVersion = Utf8ToText(ExtractXml(reply, "<version>"));
    FScript = ExtractXml(reply, "<url>");
    // The last character of the <url> text is dropped and a "/" is put before it below, so FUrl +
    // FScript is the script's path: with FUrl "/fb" and a <url> of "api.asp?" the calls go to
    // "/fb/api.asp".
    if (!FScript.empty()) FScript.pop_back();
  }
  if (!FServerOk || FScript.empty()) {
    FServerOk = false;
    return false;
  }
  SetProgress(111);
  FScript = "/" + FScript;
  std::u16string token;
  if (FogBugzCall("logon", reply, {"email", "password"}, {FBugTrackerUser, FBugTrackerPassword})) {
    SetProgress(222);
    token = Utf8ToText(ExtractXml(reply, "<token>"));
    // Logged on only with a non-empty token. This token serves the lists and is logged off
    // afterwards, so UploadBugToFogBugz logs on again for a token of its own.
    FLogonOk = !token.empty();
  }
  if (FLogonOk && FogBugzCall("listProjects", reply, {"fWrite", "token"}, {u"1", token})) {
    SetProgress(333);
    ExtractXml(reply, "<project>", 0, "sProject", "", false, &FProjects);
    if (!FProjects.empty()) {
      if (FogBugzCall("listAreas", reply, {"fWrite", "token"}, {u"1", token})) {
        SetProgress(444);
        // Both lists are read from the same <area> elements, the area names and the project of
        // each, and CheckDoubleListValue takes them together to match an area within a project.
        ExtractXml(reply, "<area>", 0, "sArea", "", false, &FAreas);
        ExtractXml(reply, "<area>", 0, "sProject", "", false, &FAreaProjects);
      }
      if (FogBugzCall("listCategories", reply, {"token"}, {token}))
        ExtractXml(reply, "<category>", 0, "sCategory", "", false, &FCategories);
      SetProgress(555);
      if (FogBugzCall("listPriorities", reply, {"token"}, {token}))
        ExtractXml(reply, "<priority>", 0, "sPriority", "", false, &FPriorities);
      SetProgress(666);
      if (FogBugzCall("listPeople", reply, {"token"}, {token}))
        ExtractXml(reply, "<person>", 0, "sFullName", "", false, &FUsers);
      SetProgress(777);
    }
    FogBugzCall("logoff", reply, {"token"}, {token});
    SetProgress(888);
  }
  return FServerOk && FLogonOk;
}

bool TWinHttp::UploadBugToFogBugz(std::u16string title, std::u16string description, std::u16string project,
                                  std::u16string area, std::u16string assignTo, std::u16string version,
                                  std::u16string computer, std::u16string email, std::u16string crc,
                                  IFaxorFields* fields, const std::vector<std::u16string>& attachFiles,
                                  const std::vector<std::u16string>& attachSendAs,
                                  const std::vector<std::u16string>&) {
  title = TrackerTitle(title, kFogBugzTitleLimit);
  TAttachmentFiles files;
  if (!OpenFiles(attachFiles, files)) return false;
  bool filed = false;
  std::string reply;
  std::u16string token;
  if (InitFogBugz() && FogBugzCall("logon", reply, {"email", "password"}, {FBugTrackerUser, FBugTrackerPassword}))
    token = Utf8ToText(ExtractXml(reply, "<token>"));
  if (!token.empty() && fields != nullptr) {
    // Only opened files get a field name, numbered without gaps: handles [open, failed, open] give
    // "File1", "", "File2" and nFileCount "2", and InternalPost skips the failed one.
    std::vector<std::u16string> fieldNames(files.handles.size());
    int number = 0;
    for (size_t i = 0; i < files.handles.size(); ++i)
      if (files.handles[i] != INVALID_HANDLE_VALUE) fieldNames[i] = u"File" + DecText(++number);
    if (FPA != nullptr) FPA->AreaDone();
    std::u16string category = u"bug";
    // A project the tracker did not list clears the area too. An area not listed for the project
    // falls back to "not spam" when that one is listed for it, else it is cleared.
    if (!CheckListValue(project, FProjects)) {
      project.clear();
      area.clear();
    } else if (!CheckDoubleListValue(area, FAreas, project, FAreaProjects)) {
      area = u"not spam";
      if (!CheckDoubleListValue(area, FAreas, project, FAreaProjects)) area.clear();
    }
    CheckListValue(category, FCategories);
    if (!CheckListValue(assignTo, FUsers)) assignTo.clear();
    const std::pair<const char16_t*, std::u16string> set[] = {
        {u"cmd", u"new"}, {u"token", token}, {u"sTitle", title}, {u"sEvent", description},
        {u"sProject", project}, {u"sArea", area}, {u"sCategory", category}, {u"sPersonAssignedTo", assignTo},
        {u"sVersion", version}, {u"sComputer", computer}, {u"sCustomerEmail", email}, {u"ixMailbox", email},
        {u"sScoutDescription", crc}, {u"nFileCount", DecText(number)}};
    for (const auto& [name, value] : set) fields->SetContent(name, value);
    // Filing counts only when the post succeeds and the reply holds a <case ixBug= element;
    // redirects to the same server are followed to get that reply.
    filed = InternalPost(FUrl + FScript, u"", files, attachSendAs, fieldNames, fields, reply, true) &&
            reply.find("<case ixBug=") != std::string::npos;
    if (filed)
      for (size_t i = 0; i < files.handles.size(); ++i) NoteSent(files, i);
    FogBugzCall("logoff", reply, {"token"}, {token});
  }
  CloseAttachmentFiles(files);
  return filed;
}
