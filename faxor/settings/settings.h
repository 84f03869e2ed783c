// The settings objects through which every part of the framework reads and
// changes its options: IFaxorSettings (the options), IFaxorModuleSettings
// (adds the module-level options) and the internal IFaxorSettingsEx, all
// implemented by TIFaxorSettings. The object reads a module's property
// table (shared by every copy of the framework in the process through the
// registry, see settings_registry_win.h); options missing there come from
// the built-in defaults, or, for another module than the main one, from
// the main settings object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "faxor/report/fields.h"
#include "faxor/settings/faxor_interface.h"
#include "faxor/settings/property_table.h"

enum TFaxorButton : int32_t {
  bSendBugReport, bSaveBugReport, bPrintBugReport, bShowBugReport,
  bContinueApplication, bRestartApplication, bCloseApplication
};
enum TFaxorShowSetting : int32_t { ssFullBox, ssAssistant, ssDetailBox, ssSimpleBox, ssNothing };
enum TFaxorDupDef : int32_t { ddExceptAddrIdentical, ddCrashStackIdentical, ddAllStacksIdentical };

// An assistant as the `Assistant1`, `Assistant2`, ... options describe it.
struct TAssistantDefinition {
  std::u16string name;
  std::u16string title;
  std::vector<std::u16string> forms;
};

// One element of `AddAttachs` as written (missing parts empty); the
// settings object's attachment list is built from these.
struct TAttachmentSpec {
  std::u16string originalFile, sendAs, zip, field;
};
std::vector<TAttachmentSpec> ParseAdditionalAttachments(std::u16string_view text);
// `AddFields`: name, value pairs in order.
std::vector<std::pair<std::u16string, std::u16string>> ParseAdditionalFields(std::u16string_view text);

// ---- What the form cache needs of an assistant ------------------------------
enum class TFormItemKind : uint8_t { Other, Edit, CheckBox };
class IFormCacheItem {
 public:
  virtual TFormItemKind Kind() = 0;
  virtual std::u16string Name() = 0;
  virtual std::u16string Text() = 0;
  virtual void SetText(const std::u16string& text) = 0;
  virtual bool Checked() = 0;
  virtual void SetChecked(bool checked) = 0;

 protected:
  ~IFormCacheItem() = default;
};
class IFormCacheForm {
 public:
  virtual int32_t ModalResult() = 0;  // 1: completed
  virtual int32_t ItemCount() = 0;
  virtual IFormCacheItem* Item(int32_t index) = 0;
  virtual bool ContinueButtonEnabled() = 0;
  virtual void ActivateContinueButton() = 0;  // makes it the form's active control

 protected:
  ~IFormCacheForm() = default;
};
class IFormCacheAssistant {
 public:
  virtual int32_t FormCount() = 0;
  virtual IFormCacheForm* Form(int32_t index) = 0;

 protected:
  ~IFormCacheAssistant() = default;
};

// ---- Placeholder expansion -------------------------------------------------
// The values of the four report placeholders; a plain settings object
// passes the placeholders themselves.
struct TPlaceholderValues {
  std::u16string exceptClass = u"%exceptClass%";
  std::u16string exceptMsg = u"%exceptMsg%";
  std::u16string bugReport = u"%bugReport%";
  std::u16string errorDetails = u"%errorDetails%";
};
// module is the settings object's module (Module()), for the module's name
// and version placeholders.
using TPlaceholderExpander = std::u16string (*)(uintptr_t module, const std::u16string& text,
                                                const TPlaceholderValues& values);
// Installed by the placeholder expansion; until then texts pass unchanged.
void SetPlaceholderExpander(TPlaceholderExpander expander);

// ---- The interfaces ----------------------------------------------------------
class TIFaxorSettings;

// The operations of the interfaces in their order: the plain accessors
// come from settings_accessors.h, those with logic of their own are these.
#define FAXOR_SPECIAL_Module virtual uintptr_t Module() = 0;
// The lists built on first use from `AddFields` and `AddAttachs`; the object
// is their parent, so changes to them are written back to the options. The
// same list every time.
#define FAXOR_SPECIAL_GetAdditionalFields virtual std::shared_ptr<IFaxorFields> GetAdditionalFields() = 0;
#define FAXOR_SPECIAL_GetAdditionalAttachments \
  virtual std::shared_ptr<IFaxorAttachments> GetAdditionalAttachments() = 0;
#define FAXOR_SPECIAL_GetPluginEnabled virtual bool GetPluginEnabled(std::u16string_view plugin) = 0;
#define FAXOR_SPECIAL_SetPluginEnabled virtual bool SetPluginEnabled(std::u16string_view plugin, bool value) = 0;
// The module's version text, read when the object was created.
#define FAXOR_SPECIAL_VersionVar virtual std::u16string VersionVar() = 0;
// The assistant named `name` (without regard to case), its screenshot form
// removed when no screenshot is taken; none when there is no such one. (The
// assistant objects built from it come with the assistant forms.)
#define FAXOR_SPECIAL_GetAssistant \
  virtual std::optional<TAssistantDefinition> GetAssistantDefinition(std::u16string_view name) = 0;
#define FAXOR_SPECIAL_IsValid virtual bool IsValid() = 0;
#define FAXOR_SPECIAL_LinkInSettings virtual bool LinkInSettings() = 0;
#define FAXOR_SPECIAL_LinkInMapFile virtual bool LinkInMapFile() = 0;
#define FAXOR_SPECIAL_CrashOnOverrun virtual bool CrashOnOverrun() = 0;
#define FAXOR_SPECIAL_CrashOnUnderrun virtual bool CrashOnUnderrun() = 0;
#define FAXOR_SPECIAL_Reload virtual void Reload() = 0;

class IFaxorSettings : public virtual IFaxorInterface {
 public:
#define FAXOR_GET_BOOL(op, prop) virtual bool op() = 0;
#define FAXOR_SET_BOOL(op, prop) virtual bool op(bool value) = 0;
#define FAXOR_GET_INT(op, prop) virtual int32_t op() = 0;
#define FAXOR_SET_INT(op, prop) virtual bool op(int32_t value) = 0;
#define FAXOR_GET_DW(op, prop) virtual uint32_t op() = 0;
#define FAXOR_SET_DW(op, prop) virtual bool op(uint32_t value) = 0;
#define FAXOR_GET_ENUM(op, prop, type) virtual type op() = 0;
#define FAXOR_SET_ENUM(op, prop, type) virtual bool op(type value) = 0;
#define FAXOR_GET_STR(op, prop) virtual std::u16string op() = 0;
#define FAXOR_SET_STR(op, prop) virtual bool op(const std::u16string& value) = 0;
#define FAXOR_GET_ANSI(op, prop) virtual std::string op() = 0;
#define FAXOR_SET_ANSI(op, prop) virtual bool op(const std::string& value) = 0;
#define FAXOR_SPECIAL(op) FAXOR_SPECIAL_##op
#define FAXOR_SETTINGS_ACCESSORS
#include "faxor/settings/settings_accessors.h"
#undef FAXOR_SETTINGS_ACCESSORS
};

class IFaxorModuleSettings : public virtual IFaxorSettings {
 public:
#define FAXOR_GET_BOOL(op, prop) virtual bool op() = 0;
#define FAXOR_SET_BOOL(op, prop) virtual bool op(bool value) = 0;
#define FAXOR_GET_DW(op, prop) virtual uint32_t op() = 0;
#define FAXOR_GET_ENUM(op, prop, type) virtual type op() = 0;
#define FAXOR_SET_ENUM(op, prop, type) virtual bool op(type value) = 0;
#define FAXOR_GET_STR(op, prop) virtual std::u16string op() = 0;
#define FAXOR_SET_STR(op, prop) virtual bool op(const std::u16string& value) = 0;
#define FAXOR_SPECIAL(op) FAXOR_SPECIAL_##op
#define FAXOR_MODULE_SETTINGS_ACCESSORS
#include "faxor/settings/settings_accessors.h"
#undef FAXOR_MODULE_SETTINGS_ACCESSORS
};
#undef FAXOR_SPECIAL_Module
#undef FAXOR_SPECIAL_GetAdditionalFields
#undef FAXOR_SPECIAL_GetAdditionalAttachments
#undef FAXOR_SPECIAL_GetPluginEnabled
#undef FAXOR_SPECIAL_SetPluginEnabled
#undef FAXOR_SPECIAL_VersionVar
#undef FAXOR_SPECIAL_GetAssistant
#undef FAXOR_SPECIAL_IsValid
#undef FAXOR_SPECIAL_LinkInSettings
#undef FAXOR_SPECIAL_LinkInMapFile
#undef FAXOR_SPECIAL_CrashOnOverrun
#undef FAXOR_SPECIAL_CrashOnUnderrun
#undef FAXOR_SPECIAL_Reload

class IFaxorSettingsEx : public virtual IFaxorInterface {
 public:
  virtual bool GetPropBool(std::string_view name) = 0;
  virtual int32_t GetPropInt(std::string_view name) = 0;
  virtual std::u16string GetPropStr(std::string_view name) = 0;
  virtual uint32_t GetPropDw(std::string_view name) = 0;
  virtual void FillFormCache(IFormCacheAssistant& assistant) = 0;
  virtual void ReadFormCache(IFormCacheAssistant& assistant) = 0;
  virtual TIFaxorSettings* GetSelf() = 0;
};

// ---- Where tables come from ------------------------------------------------
// The registry of module tables (the process-wide one on Windows).
class ISettingsTableSource {
 public:
  // The module's table, referenced once more; none when the module has no
  // settings resource or the registry cannot be had.
  virtual TFaxorSettingsModule* ReferenceTable(uintptr_t module) = 0;
  virtual void ReleaseTable(TFaxorSettingsModule* table) = 0;
  // Parses the module's resource again into the table.
  virtual void ReloadTable(TFaxorSettingsModule* table) = 0;
  // The 8-bit NUL-terminated text that the pointer at module + offset
  // points to; empty when that memory cannot be read.
  virtual std::string ReadVersionText(uintptr_t module, int32_t offset) = 0;

 protected:
  ~ISettingsTableSource() = default;
};

// ---- The settings object -----------------------------------------------------
class TIFaxorSettings : public TFaxorRefCounted, public IFaxorModuleSettings, public IFaxorSettingsEx {
 public:
  // With init, references the module's table through `source`; the object
  // is valid when that succeeds. Without init (exception reports) nothing is
  // referenced.
  TIFaxorSettings(ISettingsTableSource* source, uintptr_t module, bool init);
  ~TIFaxorSettings() override;
  TIFaxorSettings(const TIFaxorSettings&) = delete;
  TIFaxorSettings& operator=(const TIFaxorSettings&) = delete;

  // Lookup: own table (creating the entry when `write`), then, when
  // allowed, the built-in defaults. None when absent.
  virtual TFaxorProperty* FindProp(std::string_view name, bool allowDefault, bool write,
                                   TPropertyType createTyp);

  // A text option without placeholder expansion (same fallbacks).
  std::u16string GetPropRawStr(std::string_view name);
  bool SetPropBool(std::string_view name, bool value);
  bool SetPropInt(std::string_view name, int32_t value);
  bool SetPropDw(std::string_view name, uint32_t value);
  bool SetPropStr(std::string_view name, const std::u16string& value);
  TFaxorSettingsModule* SettingsRecord() const { return FSettings; }
  // The form cache (none before the first FillFormCache).
  std::shared_ptr<IFaxorFields> FormCache() const { return FFormCache; }

  // IFaxorSettings
  uintptr_t Module() override { return FModule; }
#define FAXOR_GET_BOOL(op, prop) bool op() override { return GetPropBool(prop); }
#define FAXOR_SET_BOOL(op, prop) bool op(bool value) override { return SetPropBool(prop, value); }
#define FAXOR_GET_INT(op, prop) int32_t op() override { return GetPropInt(prop); }
#define FAXOR_SET_INT(op, prop) bool op(int32_t value) override { return SetPropInt(prop, value); }
#define FAXOR_GET_DW(op, prop) uint32_t op() override { return GetPropDw(prop); }
#define FAXOR_SET_DW(op, prop) bool op(uint32_t value) override { return SetPropDw(prop, value); }
#define FAXOR_GET_ENUM(op, prop, type) type op() override { return static_cast<type>(GetPropInt(prop)); }
#define FAXOR_SET_ENUM(op, prop, type) bool op(type value) override { return SetPropInt(prop, value); }
#define FAXOR_GET_STR(op, prop) std::u16string op() override { return GetPropStr(prop); }
#define FAXOR_SET_STR(op, prop) bool op(const std::u16string& value) override { return SetPropStr(prop, value); }
#define FAXOR_GET_ANSI(op, prop) std::string op() override { return SettingsAnsiText(GetPropStr(prop)); }
#define FAXOR_SET_ANSI(op, prop) bool op(const std::string& value) override { return SetPropStr(prop, SettingsTextOfAnsi(value)); }
#define FAXOR_SETTINGS_ACCESSORS
#define FAXOR_MODULE_SETTINGS_ACCESSORS
#include "faxor/settings/settings_accessors.h"
#undef FAXOR_SETTINGS_ACCESSORS
#undef FAXOR_MODULE_SETTINGS_ACCESSORS
  std::shared_ptr<IFaxorFields> GetAdditionalFields() override;
  std::shared_ptr<IFaxorAttachments> GetAdditionalAttachments() override;
  bool GetPluginEnabled(std::u16string_view plugin) override;
  bool SetPluginEnabled(std::u16string_view plugin, bool value) override;
  std::u16string VersionVar() override { return FVersionVar; }
  std::optional<TAssistantDefinition> GetAssistantDefinition(std::u16string_view name) override;

  // IFaxorModuleSettings
  bool IsValid() override { return FValid; }
  bool LinkInSettings() override { return !GetPropBool("NoSettings"); }
  bool LinkInMapFile() override { return GetPropRawStr("MinDebugInfo").empty(); }
  bool CrashOnOverrun() override { return GetPropBool("CrashOnBuffer") && !GetPropBool("CrashOnUnderrun"); }
  bool CrashOnUnderrun() override { return GetPropBool("CrashOnBuffer") && GetPropBool("CrashOnUnderrun"); }
  void Reload() override;

  // IFaxorSettingsEx
  bool GetPropBool(std::string_view name) override;
  int32_t GetPropInt(std::string_view name) override;
  std::u16string GetPropStr(std::string_view name) override;
  uint32_t GetPropDw(std::string_view name) override { return static_cast<uint32_t>(GetPropInt(name)); }
  void FillFormCache(IFormCacheAssistant& assistant) override;
  void ReadFormCache(IFormCacheAssistant& assistant) override;
  TIFaxorSettings* GetSelf() override { return this; }

 protected:
  // The values for the report placeholders of texts (an exception report
  // gives its own).
  virtual TPlaceholderValues PlaceholderValues() { return {}; }
  // Whether a screenshot is taken (an exception report also asks its
  // filters): a depth of 0 or less takes none.
  virtual bool TakesScreenShot() { return GetPropInt("ScrShotDepth") > 0; }

  bool FValid = false;
  uintptr_t FModule = 0;
  TFaxorSettingsModule* FSettings = nullptr;
  std::u16string FVersionVar;
  std::shared_ptr<TIFaxorAttachments> FAddAttachs;
  std::shared_ptr<TIFaxorFields> FAddFields;
  std::shared_ptr<TIFaxorFields> FFormCache;

 private:
  bool IsLocal();
  // The entry that answers a read, or none; `viaMain` set when the main
  // settings object has to answer instead.
  const TFaxorProperty* ReadProp(std::string_view name, bool& viaMain);
  bool StoreProp(std::string_view name, TPropertyType typ, const TFaxorProperty& value, const std::u16string* text);

  // How the lists write themselves back: into the option once the list
  // is filled from it.
  class TListOwner : public IFaxorSettingsOwner {
   public:
    explicit TListOwner(TIFaxorSettings& settings) : settings_(settings) {}
    void SetPropStr(std::u16string_view name, const std::u16string& value) override;
    bool attached = false;

   private:
    TIFaxorSettings& settings_;
  };

  ISettingsTableSource* FSource = nullptr;
  TListOwner FAttachsOwner{*this};
  TListOwner FFieldsOwner{*this};
  std::mutex FListLock;
};

// The process's main settings object of this copy of the framework (set at
// start-up); another module's settings fall back to it.
void SetMainSettings(TFaxorPtr<IFaxorModuleSettings> settings);
TFaxorPtr<IFaxorModuleSettings> MainSettings();
