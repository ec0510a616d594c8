#pragma once
// Unicode text helpers on UTF-8 strings (utf8proc underneath).
#include <string>
#include <string_view>

namespace tunvera::text {

// True for the Unicode White_Space set and the separators U+001C..U+001F.
bool is_trim_space(char32_t c);

// Removes trim spaces at both ends. Invalid UTF-8 is left untouched where it stands.
std::string trim(std::string_view s);

bool is_valid_utf8(std::string_view s);

// `s` with each byte that starts no valid UTF-8 sequence shown as U+FFFD, for naming such a
// text to the user.
std::string displayable_utf8(std::string_view s);

// `s` read as Windows-1252 (the superset of Latin-1 that older systems wrote names in), as
// UTF-8. The five bytes that code page leaves undefined become the C1 controls of the same
// number, as web browsers read them.
std::string windows1252_to_utf8(std::string_view s);

// Letters: Lu Ll Lt Lm Lo. Numerals: Nd Nl No.
bool is_letter_or_numeral(char32_t c);

// Whether the name, lower-cased, ends with ".mp3". No character outside ASCII lower-cases
// to one of ".mp3", so comparing the last four bytes ASCII-insensitively is exact.
bool ends_with_mp3_ignoring_case(std::string_view name);

}  // namespace tunvera::text
