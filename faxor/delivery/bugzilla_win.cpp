// The BugZilla client of TWinHttp: XML-RPC calls over the request layer,
// the tracker's lists, filing a bug and attaching the files.
#include "faxor/delivery/http_win.h"
#include "faxor/delivery/mail_text.h"
#include "faxor/delivery/tracker_text.h"
#include "support/text.h"

namespace {

// The <string> of the struct member named `name`.
std::u16string MemberString(const std::string& reply, const char* name) {
  return Utf8ToText(ExtractXml(ExtractXml(reply, "<member>", 0, "name", name), "<string>"));
}

// Finds the entry of `field`, takes its "values" member and appends the names in that array to
// `list`. The list is not cleared first, and the result is true whenever it holds anything
// afterwards.
bool FillFieldValues(const std::string& reply, const char* field, std::vector<std::u16string>& list) {
  std::string value = ExtractXml(reply, "<struct>|<array>|<value>|<member>", 3, "name", field, true);
  std::string values = ExtractXml(value, "<member>", 0, "name", "values");
  ExtractXml(values, "<array>|<member>", 0, "name", "", true, &list);
  return !list.empty();
}

}  // namespace

// This is the first half of a call. The head and extraDataSize go back to the caller so that a
// retry can send the same head again. FSendingFile tells FinishBugZillaCall which tail closes the
// body, so a file's bytes go between the two calls.
bool TWinHttp::StartBugZillaCall(const std::string& command, bool logon, const std::string& params,
                                 uint32_t fileSize, std::string& sendData, uint32_t& extraDataSize) {
  TXmlCallHead head = BugZillaCallHead(command, logon, FBugTrackerUser, FBugTrackerPassword, params, fileSize);
  sendData = std::move(head.sendData);
  extraDataSize = head.extraDataSize;
  if (!OpenRequest(FUrl + FScript, "POST")) return false;
  AddHeaderData("Content-Type: text/xml");
  FSendingFile = fileSize > 0;
  return SendRequest(sendData, extraDataSize);
}

// This is the second half of a call. An empty methodResponse value means a fault, whose
// faultString becomes FLastErrorStr; a failed send or receive leaves FLastErrorStr as it was.
bool TWinHttp::FinishBugZillaCall(std::string& reply) {
  reply.clear();
  if (!SendData(BugZillaCallTail(FSendingFile))) return false;
  std::string raw;
  if (!ReceiveResponse(raw) || raw.empty()) return false;
  reply = ExtractXml(raw, "<methodResponse>|<params>|<value>");
  if (!reply.empty()) return true;
  FLastErrorStr = Utf8ToText(ExtractXml(ExtractXml(raw, "<fault>|<member>", 0, "name", "faultString"), "<string>"));
  return false;
}

// Sends a call without a file and finishes it at most four times. After each failed finish,
// including a fault reply, the head is sent again only when FRetrySend is set.
bool TWinHttp::BugZillaCall(const std::string& command, std::string& reply, bool logon, const std::string& params) {
  std::string sendData;
  uint32_t extra = 0;
  if (!StartBugZillaCall(command, logon, params, 0, sendData, extra)) return false;
  for (int round = 0; round < 4; ++round) {
    if (FinishBugZillaCall(reply)) return true;
    if (!FRetrySend || !SendRequest(sendData, extra)) return false;
  }
  return false;
}

bool TWinHttp::InitBugZilla() {
  if (FServerOk) return FServerOk && FLogonOk;
  FScript = "/xmlrpc.cgi";
  std::string reply;
  // The version call needs no logon, and the server counts as reachable only when it returns a
  // non-empty version.
  if (BugZillaCall("Bugzilla.version", reply, false, "")) FVersion = MemberString(reply, "version");
  FServerOk = !FVersion.empty();
  if (FServerOk) {
    SetProgress(167);
    // Logon is tested by repeating the version call with credentials. It is not tried when the
    // user or the password is empty.
    FLogonOk = !FBugTrackerUser.empty() && !FBugTrackerPassword.empty() &&
               BugZillaCall("Bugzilla.version", reply, true, "");
    SetProgress(333);
  }
  std::string products;
  // The struct from the enterable-products reply becomes the parameters of Product.get, so both
  // calls need a working logon.
  if (FLogonOk && BugZillaCall("Product.get_enterable_products", reply, false, "")) {
    SetProgress(500);
    if (BugZillaCall("Product.get", products, false, ExtractXml(reply, "<struct>"))) SetProgress(667);
  }
  // The products' reply is read once for all of them (it may be megabytes).
  const TBugZillaProducts index(products);
  FProjects = index.Names();
  if (!FProjects.empty()) {
    FAreas.clear();
    FAreaProjects.clear();
    FVersions.clear();
    FVersionProjects.clear();
    // Appends to two parallel vectors, where values[i] belongs to projects[i]. A product "A" with
    // components x and y adds x and y to FAreas and A, A to FAreaProjects.
    auto fill = [](std::vector<std::u16string> found, const std::u16string& product,
                   std::vector<std::u16string>& values, std::vector<std::u16string>& projects) {
      for (std::u16string& value : found) {
        values.push_back(std::move(value));
        projects.push_back(product);
      }
    };
    for (const std::u16string& product : FProjects) {
      if (FDeadline.Passed()) break;
      fill(index.Values(product, "components"), product, FAreas, FAreaProjects);
      fill(index.Values(product, "versions"), product, FVersions, FVersionProjects);
    }
    if (BugZillaCall("Bug.fields", reply, false, "")) {
      FillFieldValues(reply, "priority", FPriorities);
      // The "bug_severity" and "rep_platform" names are asked first. The shorter names are tried
      // only when those added nothing.
      if (!FillFieldValues(reply, "bug_severity", FSeverities)) FillFieldValues(reply, "severity", FSeverities);
      FillFieldValues(reply, "op_sys", FOss);
      if (!FillFieldValues(reply, "rep_platform", FPlatforms)) FillFieldValues(reply, "platform", FPlatforms);
      SetProgress(833);
    }
  }
  return FServerOk && FLogonOk;
}

bool TWinHttp::UploadBugToBugZilla(std::u16string title, std::u16string description, std::u16string project,
                                   std::u16string area, std::u16string assignTo, std::u16string version,
                                   std::u16string os, std::u16string crc,
                                   const std::vector<std::u16string>& attachFiles,
                                   const std::vector<std::u16string>& attachSendAs,
                                   const std::vector<std::u16string>&) {
  title = TrackerTitle(title, kBugZillaSummaryLimit);
  TAttachmentFiles files;
  if (!OpenFiles(attachFiles, files)) return false;
  bool result = false;
  if (InitBugZilla()) {
    std::u16string priority = u"P2", severity = u"normal", platform = u"PC";
    CheckListValue(project, FProjects);
    CheckDoubleListValue(area, FAreas, project, FAreaProjects);
    CheckDoubleListValue(version, FVersions, project, FVersionProjects);
    if (!CheckListValue(os, FOss)) {
      os = u"other";
      CheckListValue(os, FOss);
    }
    CheckListValue(priority, FPriorities);
    CheckListValue(severity, FSeverities);
    CheckListValue(platform, FPlatforms);
    // When Bug.create fails and this alias is not empty, the bug carrying the alias is looked up
    // below.
    std::u16string alias = WidenLatin1(BugZillaAlias(crc));
    std::string params = EncodeBugZillaParams({{"product", "string", project},
                                               {"component", "string", area},
                                               {"summary", "string", title},
                                               {"version", "string", version},
                                               {"description", "string", description},
                                               {"op_sys", "string", os},
                                               {"alias", "string", alias},
                                               {"priority", "string", priority},
                                               {"severity", "string", severity},
                                               {"platform", "string", platform},
                                               {"assigned_to", "string", assignTo}});
    std::string reply;
    std::u16string id;
    if (BugZillaCall("Bug.create", reply, true, params)) {
      id = Utf8ToText(ExtractXml(ExtractXml(reply, "<member>", 0, "name", "id"), "<int>"));
    } else if (!alias.empty()) {
      // The alias is taken: the same crash was filed before. The report
      // goes to that bug as a comment, with its files.
      const std::u16string createError = FLastErrorStr;
      std::string found;
      if (BugZillaCall("Bug.get", found, true, EncodeBugZillaParams({{"ids", "string", alias, true}}))) {
        // The first entry of the reply's "bugs" gives the existing bug's number, and the
        // description is added to that bug as a comment.
        const std::string bug = ExtractXml(ExtractXml(found, "<member>", 0, "name", "bugs"), "<struct>");
        const std::u16string existing = Utf8ToText(ExtractXml(ExtractXml(bug, "<member>", 0, "name", "id"), "<int>"));
        std::string commented;
        if (!existing.empty() &&
            BugZillaCall("Bug.add_comment", commented, true,
                         EncodeBugZillaParams({{"id", "int", existing}, {"comment", "string", description}})))
          id = existing;
      }
      if (id.empty()) FLastErrorStr = createError;
    }
    if (!id.empty()) {
      if (FPA != nullptr) FPA->AreaDone();
      result = true;
      for (size_t i = 0; i < files.handles.size() && result; ++i) {
        // Files with an invalid handle and empty files are passed over. The name a file is sent
        // under is its attachSendAs entry of the same index, or empty.
        if (files.handles[i] == INVALID_HANDLE_VALUE || files.sizes[i] == 0) continue;
        std::u16string name = i < attachSendAs.size() ? attachSendAs[i] : u"";
        // Excluding "data" keeps the file's content out of the reply, and the content type comes
        // from the name the file is sent under.
        std::string p = EncodeBugZillaParams({{"exclude_fields", "string", u"data", true},
                                              {"ids", "int", id, true},
                                              {"file_name", "string", name},
                                              {"summary", "string", name},
                                              {"content_type", "string", WidenLatin1(MimeTypeOfFile(name))}});
        std::string sendData;
        uint32_t extra = 0;
        // A call that cannot be started skips that file without making the upload fail; a failed
        // send stops the loop.
        if (!StartBugZillaCall("Bug.add_attachment", true, p, files.sizes[i], sendData, extra)) continue;
        // SendAttachmentCall writes the file's bytes after the head and then runs the finish,
        // whose reply decides success.
        if (!SendAttachmentCall(files.handles[i], files.sizes[i], sendData, extra,
                                [&] { return FinishBugZillaCall(reply); }))
          result = false;
        else
          NoteSent(files, i);
      }
    }
  }
  CloseAttachmentFiles(files);
  return result;
}
