// The Mantis client of TWinHttp: SOAP calls over the request layer, the
// tracker's lists, filing an issue and attaching the files.
#include "faxor/delivery/http_win.h"
#include "faxor/delivery/mail_text.h"
#include "faxor/delivery/tracker_text.h"
#include "support/text.h"

// Builds the SOAP head with the tracker's user and password, opens a POST to the script's URL with
// the command appended, and sends the head. sendData and extraDataSize go back to the caller, so
// the same request can be sent again on a retry. A fileSize above zero announces file bytes, which
// the caller sends before FinishMantisCall.
bool TWinHttp::StartMantisCall(const std::string& command, bool logon, const std::string& paramsNs1,
                               const std::string& paramsNs2, uint32_t fileSize, std::string& sendData,
                               uint32_t& extraDataSize) {
  TXmlCallHead head =
      MantisCallHead(command, logon, FBugTrackerUser, FBugTrackerPassword, paramsNs1, paramsNs2, fileSize);
  sendData = std::move(head.sendData);
  extraDataSize = head.extraDataSize;
  if (!OpenRequest(FUrl + FScript + "/" + command, "POST")) return false;
  AddHeaderData("Content-Type: text/xml");
  // FinishMantisCall reads this flag to pick the matching tail, so each StartMantisCall must be
  // paired with one FinishMantisCall.
  FSendingFile = fileSize > 0;
  return SendRequest(sendData, extraDataSize);
}

// Sends the tail and reads the answer, and counts the call as done only when the answer has a
// non-empty return element. Otherwise the reply is emptied and the text of a SOAP fault, if any,
// becomes FLastErrorStr. A failed receive or an empty reply leaves FLastErrorStr as it was.
bool TWinHttp::FinishMantisCall(std::string& reply) {
  reply.clear();
  if (!SendData(MantisCallTail(FSendingFile))) return false;
  if (!ReceiveResponse(reply) || reply.empty()) return false;
  if (!ExtractXml(reply, "<return").empty()) return true;
  FLastErrorStr = Utf8ToText(ExtractXml(reply, "<faultstring"));
  reply.clear();
  return false;
}

// Runs a call without a file. Finish is tried at most four times; after a failed try the request
// is sent again only when FRetrySend is set, and a failed resend ends the call at once.
bool TWinHttp::MantisCall(const std::string& command, std::string& reply, bool logon, const std::string& paramsNs1,
                          const std::string& paramsNs2) {
  std::string sendData;
  uint32_t extra = 0;
  if (!StartMantisCall(command, logon, paramsNs1, paramsNs2, 0, sendData, extra)) return false;
  for (int round = 0; round < 4; ++round) {
    if (FinishMantisCall(reply)) return true;
    if (!FRetrySend || !SendRequest(sendData, extra)) return false;
  }
  return false;
}

// Loads everything the issue form is checked against: the server version, then with logon the
// accessible projects, each project's categories, versions and users, and finally priorities and
// severities. Progress is reported from 50 up to 950.
bool TWinHttp::InitMantis() {
  // Once a server has answered, nothing is loaded again and the earlier logon result is returned;
  // a server that never answered is tried again on the next call.
  if (FServerOk) return FServerOk && FLogonOk;
  FScript = std::string(kMantisScript);
  std::string reply;
  // The version call needs no logon; an empty version ends the load with false.
  if (MantisCall("mc_version", reply, false)) FVersion = Utf8ToText(ExtractXml(reply, "<return"));
  FServerOk = !FVersion.empty();
  if (!FServerOk) return false;
  SetProgress(50);
  // The first call with logon alone decides FLogonOk.
  if (MantisCall("mc_projects_get_user_accessible", reply, true)) {
    SetProgress(100);
    FLogonOk = true;
    ExtractXml(reply, "<item", 0, "name", "", false, &FProjects);
    ExtractXml(reply, "<item", 0, "id", "", false, &FProjectIds);
  }
  std::string access;
  // Finds the id of the access level named developer, which is sent as the access element of each
  // users request; when no such level is found, that request goes without one.
  if (MantisCall("mc_enum_access_levels", reply, true)) {
    std::vector<std::u16string> names, ids;
    ExtractXml(reply, "<item", 0, "name", "", false, &names);
    ExtractXml(reply, "<item", 0, "id", "", false, &ids);
    for (size_t i = 0; i < names.size() && i < ids.size(); ++i)
      if (TextEquals(names[i], u"developer")) {
        access = "<access xsi:type=\"xsd:integer\">" + XmlEscape(TextToUtf8(ids[i])) + "</access>";
        break;
      }
  }
  SetProgress(150);
  // Names and ids are paired by index, so only as many projects are read as both lists have.
  size_t n = std::min(FProjects.size(), FProjectIds.size());
  for (size_t i = 0; i < n; ++i) {
    // 700 progress units are shared over three calls per project with integer division. With two
    // projects, step is 700 / 2 / 3 = 116, so progress goes 266, 382, 498, 614, 730, 846. n is at
    // least 1 inside the loop.
    int32_t step = static_cast<int32_t>(700 / n / 3);
    std::string p = "<project_id xsi:type=\"xsd:integer\">" + XmlEscape(TextToUtf8(FProjectIds[i])) + "</project_id>";
    std::vector<std::u16string> list, ids;
    if (MantisCall("mc_project_get_categories", reply, true, p)) {
      ExtractXml(reply, "<return|<item", 0, "", "", false, &list);
      for (auto& c : list) {
        FAreas.push_back(std::move(c));
        // Each category gets its project's name in the parallel list, so CheckDoubleListValue can
        // match an area together with its project.
        FAreaProjects.push_back(FProjects[i]);
      }
    }
    SetProgress(150 + step * static_cast<int32_t>(3 * i + 1));
    if (MantisCall("mc_project_get_versions", reply, true, p)) {
      ExtractXml(reply, "<item", 0, "name", "", false, &list);
      for (auto& v : list) {
        FVersions.push_back(std::move(v));
        FVersionProjects.push_back(FProjects[i]);
      }
    }
    SetProgress(150 + step * static_cast<int32_t>(3 * i + 2));
    if (MantisCall("mc_project_get_users", reply, true, p + access)) {
      ExtractXml(reply, "<item", 0, "name", "", false, &list);
      ExtractXml(reply, "<item", 0, "id", "", false, &ids);
      // Users are paired with ids up to the end of the shorter list.
      for (size_t u = 0; u < list.size() && u < ids.size(); ++u) {
        FUsers.push_back(list[u]);
        FUserIds.push_back(ids[u]);
        FUserProjects.push_back(FProjects[i]);
      }
    }
    SetProgress(150 + step * static_cast<int32_t>(3 * i + 3));
  }
  // Priorities and severities are read once for the whole server, not per project.
  if (MantisCall("mc_enum_priorities", reply, true)) {
    ExtractXml(reply, "<item", 0, "name", "", false, &FPriorities);
    ExtractXml(reply, "<item", 0, "id", "", false, &FPriorityIds);
  }
  SetProgress(900);
  if (MantisCall("mc_enum_severities", reply, true)) {
    ExtractXml(reply, "<item", 0, "name", "", false, &FSeverities);
    ExtractXml(reply, "<item", 0, "id", "", false, &FSeverityIds);
  }
  SetProgress(950);
  return FServerOk && FLogonOk;
}

// Files a new issue and then attaches each file; the unnamed text and the field names are not
// used. Returns true only when the issue was filed and every attachment that was started went out.
bool TWinHttp::UploadBugToMantis(std::u16string title, std::u16string description, std::u16string project,
                                 std::u16string area, std::u16string assignTo, std::u16string version,
                                 std::u16string os, std::u16string, const std::vector<std::u16string>& attachFiles,
                                 const std::vector<std::u16string>& attachSendAs,
                                 const std::vector<std::u16string>&) {
  // The title is cut to the Mantis summary limit before anything else.
  title = TrackerTitle(title, kMantisSummaryLimit);
  TAttachmentFiles files;
  // All files are opened before the server is asked anything; if that fails, nothing is sent.
  if (!OpenFiles(attachFiles, files)) return false;
  bool result = false;
  if (InitMantis()) {
    // The issue always gets priority normal and severity crash, turned into the server's values by
    // the list check; a value the server does not list is sent empty.
    std::u16string priority = u"normal", severity = u"crash";
    // A version is kept only when the server lists it for the chosen project.
    if (!version.empty() && !CheckDoubleListValue(version, FVersions, project, FVersionProjects)) version.clear();
    if (!assignTo.empty()) {
      std::u16string user = assignTo;
      // A user known in the project is sent as the value the check returns, with FUserIds passed
      // along; an unknown user is cleared.
      if (CheckDoubleListValue(user, FUsers, project, FUserProjects, &FUserIds)) assignTo = user;
      else assignTo.clear();
    }
    if (!CheckListValue(priority, FPriorities, &FPriorityIds)) priority.clear();
    if (!CheckListValue(severity, FSeverities, &FSeverityIds)) severity.clear();
    // These results are not checked, so area and project are filed as the checks leave them.
    CheckDoubleListValue(area, FAreas, project, FAreaProjects);
    CheckListValue(project, FProjects, &FProjectIds);
    TMantisIssue issue{title, description, area, os, version, TextToUtf8(project), TextToUtf8(assignTo),
                       TextToUtf8(priority), TextToUtf8(severity)};
    std::string reply;
    // The issue element points at the issue data sent as the second parameter block. The reply's
    // return element holds the new issue's id, which is used for each attachment.
    if (MantisCall("mc_issue_add", reply, true, "<issue href=\"#1\"/>", MantisIssueData(issue))) {
      if (FPA != nullptr) FPA->AreaDone();
      std::string id = ExtractXml(reply, "<return");
      if (!id.empty()) {
        result = true;
        for (size_t i = 0; i < files.handles.size() && result; ++i) {
          // Files that could not be opened, or are empty, are skipped without changing the result.
          if (files.handles[i] == INVALID_HANDLE_VALUE || files.sizes[i] == 0) continue;
          // A file without a send-as name goes with an empty name, and its MIME type is taken from
          // that name.
          std::u16string name = i < attachSendAs.size() ? attachSendAs[i] : u"";
          std::string p = "<issue_id xsi:type=\"xsd:long\">" + XmlEscape(id) + "</issue_id><name xsi:type=\"xsd:string\">" +
                          XmlEscape(TextToUtf8(name)) + "</name><file_type xsi:type=\"xsd:string\">" +
                          MimeTypeOfFile(name) + "</file_type>";
          std::string sendData;
          uint32_t extra = 0;
          // If the attachment call cannot be started, that file is skipped and the result stays
          // true.
          if (!StartMantisCall("mc_issue_attachment_add", true, p, "", files.sizes[i], sendData, extra)) continue;
          // The file's bytes follow the head, then FinishMantisCall ends the call. The first
          // failed attachment stops the loop, and each success is noted with NoteSent.
          if (!SendAttachmentCall(files.handles[i], files.sizes[i], sendData, extra,
                                  [&] { return FinishMantisCall(reply); }))
            result = false;
          else
            NoteSent(files, i);
        }
      }
    }
  }
  // Reached on every path after the files were opened, whether or not the server answered.
  CloseAttachmentFiles(files);
  return result;
}
