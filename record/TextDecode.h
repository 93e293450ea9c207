// Texts of the board and of files are bytes, not UTF-8. The record keeps
// them as the Windows window shows such a text: a text that is valid UTF-8
// as UTF-8, any other in the ANSI code page of the board's home system,
// Windows-1252. The result is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace record {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as the system's strict UTF-8 decoding takes them.
bool IsValidUtf8(std::string_view bytes);

// Every byte as its Windows-1252 character, in UTF-8. The five bytes that
// code page leaves unassigned (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the
// control characters of the same number, as the system's conversion gives
// them, so no byte is lost.
std::string FromWindows1252(std::string_view bytes);

// The text as the window shows it: valid UTF-8 unchanged, otherwise
// FromWindows1252.
std::string WindowText(std::string_view bytes);

}  // namespace record
