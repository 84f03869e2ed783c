// The packed form of a symbol table: the four-section table stream (full or
// minimal) and the container around it (signature, header with version,
// time, checksum and flags, compressed and enciphered payload). Writer and
// reader share this code: the build's host tool writes what the framework
// reads. Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "faxor/debuginfo/map_file.h"

class IDebugSources;

inline constexpr std::string_view kPackedSignature = "FaxorSymTables";  // 14 bytes
inline constexpr uint32_t kPackedFlagMinimal = 1;
// Written by earlier releases: the stream carried an older form of the
// inlined code's table after the entry point. It is passed over (the
// table, its entry point included, loads without inlined code).
inline constexpr uint32_t kPackedFlagInlines = 2;
// The inlined code's table (TMapFile::InlineBlock) follows the payload, at
// the next multiple of 4, and the container is padded to one again. The
// stream is the one without it, so that a reader that knows nothing of the
// block (earlier releases among them) reads the rest of the table as ever.
inline constexpr uint32_t kPackedFlagInlineBlock = 4;

// The table stream: segments, publics, lines, entry point. Addresses are
// written as the table holds them (code-relative for a table built from a
// file); the reader adds the table's BaseOfCode.
std::string WriteTableStream(const TMapFile& table, bool minimal, bool hideUglyItems);
// Reads a stream into the table (replacing its entries), counts capped by
// the bytes left, tables sorted afterwards. False when the stream ended
// before the three sections were complete. With olderInlines (a full
// stream of a container with kPackedFlagInlines) the entry point may be
// followed by more bytes, which are passed over.
bool ReadTableStream(TMapFile& table, std::string_view stream, bool minimal, bool olderInlines = false);

// The cipher key of a payload of the given length.
std::string DeriveStreamKey(int32_t payloadLength);

// The DOS date (high 16 bits) and time (low 16 bits) that a version-3
// container records as its export time.
struct TExportTime {
  uint16_t dosDate = 0, dosTime = 0;
};
TExportTime CurrentExportTime();

// The container of a table; empty when the table is invalid. A version-3
// full container carries the table's inlined code (kPackedFlagInlineBlock).
std::string ExportTable(const TMapFile& table, bool newFormat, bool minDebugInfoOnly,
                        bool hideUglyItems, TExportTime time = CurrentExportTime());

// The identity text of a container: its length, the 32-bit values at
// offsets 22 and 26, each "$" + 8 hexadecimal digits, joined by ", ".
std::string ContainerIdentity(std::string_view container);

// Fills the table from a container. Accepted when the signature, version,
// header size and payload length fit, the identity matches a minimal
// table's MinDebugInfo, and the payload deciphers, inflates and reads as a
// stream. A minimal container first looks for the full .zel file beside the
// module (through sources, when given) when the settings resource names its
// identity; a load made for that purpose (nested) takes only the container
// of that identity and ignores the minimal flag.
bool LoadPackedTable(TMapFile& table, std::string_view container, IDebugSources* sources,
                     bool nested = false);

// The MinDebugInfo identity stored in a settings resource, found by its
// byte pattern; empty when there is none.
std::string MinDebugInfoOfSettings(std::string_view settingsResource);
