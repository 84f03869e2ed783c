// Artwork decoding: the cover text that the media-information library hands
// over is the embedded picture in Base64. Portable; no system calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decodes cover text. Bytes outside the Base64 alphabet (line breaks, blanks,
// bytes of 128 and above) are dropped wherever they stand; "=" is
// significant. Significant characters are decoded four at a time: a group
// ending in "=" yields two bytes, one ending in "==" one byte, a group with
// "=" in its third place yields one byte whatever follows, and a group with
// "=" in its first or second place yields nothing. A final incomplete group
// of two or three characters yields one or two bytes; a lone one nothing.
// Never reads outside the text.
std::vector<uint8_t> DecodeArtworkText(std::string_view text);

// "jpg", "png" or empty, by the first characters of the text itself.
std::string GetArtworkKind(std::string_view coverText);

// The picture extension for a kind: ".jpg", ".png" or empty.
std::u16string ArtworkExtension(std::string_view kind);

// Turns the raw Cover_Data value into the cover text of one picture:
// - several pictures come joined by " / " in file order: the first one that
//   holds Base64 text is taken (decoding the joined text would corrupt the
//   picture, since "/" is a Base64 character; a picture the library could
//   not read leaves an entry that is empty or blank); none gives "";
// - Ogg Vorbis and Opus files deliver a whole FLAC picture block: when the
//   text decodes to a well-formed block, the Base64 of the picture inside it
//   is returned. A truncated or inconsistent block is returned unchanged and
//   so stays unrecognised.
std::string SelectCoverPicture(std::string_view coverData);

// The picture held by a FLAC picture block (big-endian: type, MIME length
// and MIME type, description length and description, width, height, depth,
// colour count, data length and data). False when the block is truncated,
// has bytes after the picture data, an empty picture, a type above 20, or
// refers to the picture by URL (MIME type "-->").
bool UnwrapFlacPicture(const std::vector<uint8_t>& block, std::vector<uint8_t>& picture);
