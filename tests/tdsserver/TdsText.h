#pragma once
// Text helpers of the test server: UTF-8/UTF-16 conversion and name comparison as on SQL Server's
// default collation (SQL_Latin1_General_CP1_CI_AS: case-insensitive, accent-sensitive).

#include <string>
#include <string_view>

namespace tds {

std::u16string FromUtf8(std::string_view text);
std::string ToUtf8(std::u16string_view text);

// Simple lower-case mapping of one UTF-16 code unit (surrogates map to themselves).
char16_t FoldCase(char16_t c);
std::u16string Folded(std::u16string_view text);

// Equality of two names as the server's collation sees them.
bool NamesEqual(std::u16string_view a, std::u16string_view b);
// Whether text starts with prefix, case-insensitively.
bool StartsWithFolded(std::u16string_view text, std::u16string_view prefix);
// ORDER BY name under the default collation: letters by base letter first, then accents, then case.
bool CollationLess(std::u16string_view a, std::u16string_view b);

} // namespace tds
