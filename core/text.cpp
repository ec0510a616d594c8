/*
 * Walks UTF-8 text one code point at a time through utf8proc, to answer questions about its
 * characters or to rewrite it. decode_at is the step that the forward loops share: its length
 * moves the position on, and 0 marks bytes that do not decode, which each caller treats in its own
 * way. trim stops there, is_valid_utf8 answers false and displayable_utf8 puts in a replacement.
 * No state is kept between calls.
 */
#include "core/text.hpp"

#include <utf8proc.h>

namespace tunvera::text {

bool is_trim_space(char32_t c) {
    switch (c) {
        // The Unicode White_Space property (PropList.txt).
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        // Information separators, which Python-style trimming also removes.
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
            return true;
        default:
            // U+2000..U+200A are eleven spaces of various widths; U+200B, the zero-width space,
            // lacks the property and so is not trimmed.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Decodes the code point starting at `pos`; returns its length, or 0 when invalid.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& out) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // utf8proc_iterate gives a negative code for bytes that do not decode and 0 for empty input;
    // both become 0, and `out` is then left as it was.
    if (n <= 0)
        return 0;
    out = static_cast<char32_t>(cp);
    return static_cast<std::size_t>(n);
}

// Length of the code point that ends at `end` (exclusive), or 0 when invalid.
std::size_t decode_before(std::string_view s, std::size_t end, char32_t& out) {
    std::size_t start = end;
    // Steps back over continuation bytes (10xxxxxx) to a lead byte, at most four bytes since no
    // UTF-8 sequence is longer.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80)
            break;
    }
    std::size_t n = decode_at(s, start, out);
    // The sequence must end exactly at `end`. For 'A' followed by a stray 0x80 the search stops at
    // 'A', which decodes with length 1 where 2 is needed, so the result is 0.
    return start + n == end ? n : 0;
}

}  // namespace

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    char32_t c = 0;
    while (begin < end) {
        std::size_t n = decode_at(s.substr(0, end), begin, c);
        if (n == 0 || !is_trim_space(c))
            break;
        begin += n;
    }
    while (end > begin) {
        std::size_t n = decode_before(s.substr(begin), end - begin, c);
        if (n == 0 || !is_trim_space(c))
            break;
        end -= n;
    }
    return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < s.size()) {
        std::size_t n = decode_at(s, pos, c);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

std::string displayable_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    char32_t c = 0;
    while (pos < s.size()) {
        std::size_t n = decode_at(s, pos, c);
        if (n == 0) {
            // U+FFFD in UTF-8. Going on by a single byte means that a cut-off sequence such as E2
            // 82 gives two of them, and that a valid character right after it is still found.
            out += "\xEF\xBF\xBD";
            pos += 1;
        } else {
            out.append(s.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::string windows1252_to_utf8(std::string_view s) {
    // 0x80..0x9F, where Windows-1252 differs from Latin-1.
    static constexpr char32_t HIGH[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char byte : s) {
        // Byte 0x93 takes HIGH[19], U+201C, which becomes three UTF-8 bytes; 0xE9 is its own code
        // point and becomes two. The unsigned loop variable keeps bytes from 0x80 up from turning
        // negative.
        const char32_t c = byte >= 0x80 && byte < 0xA0 ? HIGH[byte - 0x80] : byte;
        utf8proc_uint8_t buffer[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    }
    return out;
}

bool is_letter_or_numeral(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool ends_with_mp3_ignoring_case(std::string_view name) {
    if (name.size() < 4)
        return false;
    std::string_view tail = name.substr(name.size() - 4);
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
    return tail[0] == '.' && lower(tail[1]) == 'm' && lower(tail[2]) == 'p' && tail[3] == '3';
}

}  // namespace tunvera::text
