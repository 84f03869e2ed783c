// What vontrell.exe's settings resource must give through the accessors:
// its own values, and the built-in defaults for the options it leaves out.
// Shared by the host test of the resource text and the Windows test of the
// compiled resource.
#pragma once

#include <gtest/gtest.h>

#include "faxor/settings/settings.h"

// Reads each option through its accessor and expects either the resource's value or the built-in
// default. EXPECT lets every mismatch show in one run, while the ASSERT checks stop before an
// absent assistant is dereferenced.
inline void ExpectVontrellSettings(IFaxorModuleSettings& s) {
  // General
  EXPECT_TRUE(s.IsValid());
  EXPECT_TRUE(s.Enabled());
  EXPECT_TRUE(s.LinkInSettings());
  EXPECT_TRUE(s.CheckFileCrc());
  EXPECT_FALSE(s.CheckForFreeze());
  // The timeout still reads 60000 though freeze checking is off, so the two options are read
  // independently.
  EXPECT_EQ(s.FreezeTimeout(), 60000u);
  EXPECT_FALSE(s.GetWindowsLogo());
  EXPECT_FALSE(s.ReportLeaks());
  EXPECT_FALSE(s.CrashOnOverrun());
  EXPECT_FALSE(s.CrashOnUnderrun());
  EXPECT_TRUE(s.LinkInMapFile());  // MinDebugInfo absent
  EXPECT_EQ(s.VersionVar(), u"");  // VersionVar absent
  // Automatic actions
  EXPECT_TRUE(s.GetAutoSave());
  EXPECT_TRUE(s.GetAutoSaveIfNotSent());
  EXPECT_FALSE(s.GetAutoSend());
  EXPECT_FALSE(s.GetAutoSendPrgrBox());
  // The built-in default is true, so this checks that the resource's false overrides it.
  EXPECT_FALSE(s.GetAutoClipboard());  // default true
  EXPECT_FALSE(s.GetSuspendThreads());
  EXPECT_TRUE(s.GetShowPleaseWaitBox());
  EXPECT_FALSE(s.GetAutoContinue());
  EXPECT_EQ(s.GetAutoRestart(), 0u);
  EXPECT_EQ(s.GetAutoClose(), 0u);
  EXPECT_EQ(s.GetAutoDelay(), 60u);  // absent: default
  // Buttons and assistants
  EXPECT_TRUE(s.GetSendBtnVisible());
  EXPECT_FALSE(s.GetSaveBtnVisible());
  EXPECT_FALSE(s.GetPrintBtnVisible());
  EXPECT_TRUE(s.GetShowBtnVisible());
  EXPECT_TRUE(s.GetContinueBtnVisible());
  EXPECT_TRUE(s.GetRestartBtnVisible());
  EXPECT_TRUE(s.GetCloseBtnVisible());
  // The focused button is an enum value, not a caption; send is focused while the save and print
  // buttons are hidden.
  EXPECT_EQ(s.GetFocusedButton(), bSendBugReport);
  EXPECT_EQ(s.GetSendAssistant(), u"SendAssistant");
  EXPECT_EQ(s.GetSaveAssistant(), u"SaveAssistant");
  EXPECT_EQ(s.GetPrintAssistant(), u"PrintAssistant");
  EXPECT_TRUE(s.GetAutoShowBugReport());
  EXPECT_FALSE(s.GetNoOwnerDrawButtons());
  // Filters
  EXPECT_EQ(s.GetFilter1Classes(), u"EDBEditError");
  EXPECT_TRUE(s.GetFilter1NoBugReport());
  EXPECT_TRUE(s.GetFilter1NoScreenShot());
  EXPECT_TRUE(s.GetFilter1NoHandlers());
  EXPECT_TRUE(s.GetFilter1NoSuspend());
  // Filter 1 catches the listed class with a simple box and no report, screenshot, handlers or
  // suspension; filter 2 and the general case keep the full box with everything on.
  EXPECT_EQ(s.GetFilter1ShowSetting(), ssSimpleBox);
  EXPECT_EQ(s.GetFilter1Assistant(), u"");
  EXPECT_EQ(s.GetFilter2Classes(), u"");
  EXPECT_FALSE(s.GetFilter2NoBugReport());
  EXPECT_FALSE(s.GetFilter2NoScreenShot());
  EXPECT_FALSE(s.GetFilter2NoHandlers());
  EXPECT_FALSE(s.GetFilter2NoSuspend());
  EXPECT_EQ(s.GetFilter2ShowSetting(), ssFullBox);
  EXPECT_EQ(s.GetFilter2Assistant(), u"");
  EXPECT_FALSE(s.GetGeneralNoBugReport());
  EXPECT_FALSE(s.GetGeneralNoScreenShot());
  EXPECT_FALSE(s.GetGeneralNoHandlers());
  EXPECT_FALSE(s.GetGeneralNoSuspend());
  EXPECT_EQ(s.GetGeneralShowSetting(), ssFullBox);
  EXPECT_EQ(s.GetGeneralAssistant(), u"");
  // Assistants
  const auto send = s.GetAssistantDefinition(u"SendAssistant");
  // Ends the test here if the definition is missing, before send is dereferenced.
  ASSERT_TRUE(send.has_value());
  EXPECT_EQ(send->title, u"Send Assistant");
  // The vector comparison also checks that the forms keep their order.
  EXPECT_EQ(send->forms, (std::vector<std::u16string>{u"ContactForm", u"DetailsForm", u"ScrShotForm"}));
  // The save assistant only has to exist; its fields are not checked.
  ASSERT_TRUE(s.GetAssistantDefinition(u"SaveAssistant").has_value());
  EXPECT_EQ(s.GetAssistantDefinition(u"PrintAssistant")->title, u"Print Assistant");
  // A name the resource does not define gives an empty optional.
  EXPECT_FALSE(s.GetAssistantDefinition(u"OtherAssistant").has_value());
  // Mail
  EXPECT_TRUE(s.GetSendInBackground());
  EXPECT_EQ(s.GetMailAddr(), u"");
  EXPECT_EQ(s.GetMailFrom(), u"");
  EXPECT_FALSE(s.GetMailAsSmtpServer());
  EXPECT_FALSE(s.GetMailAsSmtpClient());
  // Server names are compared with narrow literals, unlike the UTF-16 texts around them.
  EXPECT_EQ(s.GetSmtpServer(), "");
  EXPECT_FALSE(s.GetSmtpSsl());
  EXPECT_FALSE(s.GetSmtpTls());
  EXPECT_EQ(s.GetSmtpPort(), 25u);  // the first of 25 and 0
  EXPECT_EQ(s.GetSmtpAccount(), u"");
  EXPECT_EQ(s.GetSmtpPassword(), u"");
  // Both SMTP modes are off, while MAPI and mailto stay on as mail routes.
  EXPECT_TRUE(s.GetMailViaMapi());
  EXPECT_TRUE(s.GetMailViaMailto());
  // HTTP and bug trackers
  EXPECT_FALSE(s.GetUploadToCustomScript());
  EXPECT_EQ(s.GetHttpServer(), "");
  EXPECT_FALSE(s.GetHttpSsl());
  EXPECT_EQ(s.GetHttpPort(), 80u);
  EXPECT_EQ(s.GetHttpAccount(), u"");
  EXPECT_EQ(s.GetHttpPassword(), u"");
  EXPECT_FALSE(s.GetUploadToFogBugz());
  EXPECT_FALSE(s.GetUploadToBugZilla());
  EXPECT_FALSE(s.GetUploadToMantis());
  EXPECT_EQ(s.GetBugTrackerAccount(), u"");
  EXPECT_EQ(s.GetBugTrackerPassword(), u"");
  EXPECT_EQ(s.GetBugTrackerProject(), u"");
  EXPECT_EQ(s.GetBugTrackerArea(), u"");
  EXPECT_EQ(s.GetBugTrackerAssignTo(), u"");
  // Attachments and files
  EXPECT_TRUE(s.GetAttachBugReport());
  EXPECT_TRUE(s.GetAttachBugReportFile());
  EXPECT_TRUE(s.GetDeleteBugReportFile());
  EXPECT_EQ(s.GetBugReportSendAs(), u"bugreport.txt");
  EXPECT_EQ(s.GetBugReportZip(), u"");
  EXPECT_EQ(s.GetScreenShotDepth(), 8);
  EXPECT_FALSE(s.GetScreenShotAppOnly());
  EXPECT_EQ(s.GetScreenShotSendAs(), u"screenshot.png");
  EXPECT_EQ(s.GetScreenShotZip(), u"");
  // Attachment and field lists are reached through a pointer and must hold no items.
  EXPECT_EQ(s.GetAdditionalAttachments()->GetItemCount(), 0);
  EXPECT_EQ(s.GetBugReportFile(), u"bugreport.txt");
  EXPECT_TRUE(s.GetAppendBugReports());
  EXPECT_EQ(s.GetBugReportFileSize(), 100000u);
  EXPECT_TRUE(s.GetNoDupExcepts());
  EXPECT_TRUE(s.GetNoDupFreezes());
  // The two duplicate rules differ: exceptions compare the crash stack, freezes compare all
  // stacks.
  EXPECT_EQ(s.GetDupExceptDef(), ddCrashStackIdentical);
  EXPECT_EQ(s.GetDupFreezeDef(), ddAllStacksIdentical);
  // Report content
  EXPECT_TRUE(s.GetListThreads());
  EXPECT_TRUE(s.GetShowCpuRegisters());
  EXPECT_TRUE(s.GetShowStackDump());
  EXPECT_TRUE(s.GetShowDisAsm());
  EXPECT_FALSE(s.GetHideUglyItems());
  EXPECT_TRUE(s.GetShowRelativeAddrs());
  EXPECT_TRUE(s.GetShowRelativeLines());
  EXPECT_FALSE(s.GetFormatDisassembly());
  EXPECT_EQ(s.GetLimitDisassembly(), 5);
  EXPECT_TRUE(s.GetPluginEnabled(u"Modules"));
  // A name that is only part of an enabled plugin's name, as "module" against "Modules", reads as
  // disabled.
  EXPECT_FALSE(s.GetPluginEnabled(u"module"));
  EXPECT_TRUE(s.GetPluginEnabled(u"processes"));
  EXPECT_TRUE(s.GetPluginEnabled(u"hardware"));
  EXPECT_EQ(s.GetAdditionalFields()->GetItemCount(), 0);
  // Texts as stored: the process's placeholders are filled in on reading
  // where the expansion is installed (on Windows), so compare raw texts
  // where they hold one.
  TIFaxorSettings& self = *dynamic_cast<IFaxorSettingsEx&>(s).GetSelf();
  // A raw read bypasses placeholder filling, so %appname% compares as stored on every platform.
  EXPECT_EQ(self.GetPropRawStr("TitleBar"), u"%appname%");
  // Texts without placeholders go through the plain accessors, since filling leaves them as
  // stored.
  EXPECT_EQ(s.GetExceptMsg(), u"An error occurred in the application.");
  EXPECT_EQ(s.GetFrozenMsg(), u"The application seems to be frozen.");
  EXPECT_EQ(self.GetPropRawStr("BitFaultMsg"), u"The file \"%modname%\" seems to be corrupt!");
  EXPECT_EQ(s.GetSendBtnCaption(), u"send bug report");
  EXPECT_EQ(s.GetSaveBtnCaption(), u"save bug report");
  EXPECT_EQ(s.GetPrintBtnCaption(), u"print bug report");
  EXPECT_EQ(s.GetShowBtnCaption(), u"show bug report");
  EXPECT_EQ(s.GetContinueBtnCaption(), u"continue application");
  EXPECT_EQ(s.GetRestartBtnCaption(), u"restart application");
  EXPECT_EQ(s.GetCloseBtnCaption(), u"close application");
  EXPECT_EQ(s.GetOkBtnCaption(), u"&OK");
  EXPECT_EQ(s.GetDetailsBtnCaption(), u"&Details");
  EXPECT_EQ(s.GetPleaseWaitTitle(), u"Information");
  EXPECT_EQ(s.GetPleaseWaitText(), u"Please wait a moment...");
  EXPECT_EQ(self.GetPropRawStr("BugTrTitle"), u"%appname%, %exceptMsg%");
  // %errorDetails% comes back unfilled through the accessor, so it is not among the placeholders
  // filled on reading.
  EXPECT_EQ(s.GetBugTrackerDescription(), u"error details: \r\n%errorDetails%");
  EXPECT_EQ(s.GetMailSubject(), u"bug report");
  EXPECT_EQ(s.GetMailBody(), u"please find the bug report attached");
  EXPECT_EQ(s.GetSendBoxTitle(), u"Sending bug report...");
  EXPECT_EQ(s.GetPrepareAttachMsg(), u"Preparing attachments...");
  EXPECT_EQ(s.GetMxLookupMsg(), u"Searching for mail server...");
  EXPECT_EQ(s.GetConnectMsg(), u"Connecting to server...");
  EXPECT_EQ(s.GetSendMailMsg(), u"Sending mail...");
  EXPECT_EQ(s.GetFieldsMsg(), u"Setting fields...");
  EXPECT_EQ(s.GetSendAttachMsg(), u"Sending attachments...");
  EXPECT_EQ(s.GetSendFinalizeMsg(), u"Finalizing...");
  EXPECT_EQ(s.GetSendFailureMsg(), u"Sorry, sending the bug report didn't work.");
}
