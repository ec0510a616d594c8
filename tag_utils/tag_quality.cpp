#include "tag_utils/tag_quality.hpp"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>

namespace tunvera::tag_utils {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values
    // that UTF-8 bytes have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The result is a view into `text`, so it must not outlive the caller's string.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool only_digits_and_marks(std::string_view text) {
    bool digit = false;
    for (unsigned char c : text) {
        if (std::isdigit(c) != 0)
            digit = true;
        else if (std::isspace(c) == 0 && std::ispunct(c) == 0)
            return false;
    }
    return digit;
}

// "track 01", "audio track 7": a stand-in word and a number.
bool word_and_number(const std::string& lower, std::string_view word) {
    if (lower.rfind(word, 0) != 0)
        return false;
    std::string_view rest(lower);
    rest.remove_prefix(word.size());
    rest = trimmed(rest);
    // A bare "track" leaves nothing and counts too; "tracks of my tears" leaves "s of my tears",
    // whose letters rule it out.
    return rest.empty() || only_digits_and_marks(rest);
}

// A host name ending in a common top-level domain, anywhere in the text.
bool has_site_name(const std::string& lower) {
    static constexpr std::array<std::string_view, 22> domains = {
        "com", "net", "org", "ru", "info", "biz", "fm", "me", "io", "co", "tv",
        "us",  "uk",  "de",  "pl", "ua",   "su",  "by", "kz", "in", "to", "cc"};
    if (lower.find("://") != std::string::npos || lower.find("www.") != std::string::npos)
        return true;
    for (std::size_t dot = lower.find('.'); dot != std::string::npos;
         dot = lower.find('.', dot + 1)) {
        // A dot must follow a letter or digit, so an ellipsis or a leading dot does not start a
        // domain.
        if (dot == 0 || std::isalnum(static_cast<unsigned char>(lower[dot - 1])) == 0)
            continue;
        std::size_t end = dot + 1;
        while (end < lower.size() && std::isalpha(static_cast<unsigned char>(lower[end])) != 0)
            ++end;
        const std::string_view tld(lower.data() + dot + 1, end - dot - 1);
        // The letters after the dot must end as a word: "song.com/x" stops at the slash and
        // matches, while in "track.mp3" the run "mp" is followed by a digit and does not.
        const bool word_ends =
            end == lower.size() || std::isalnum(static_cast<unsigned char>(lower[end])) == 0;
        if (word_ends && std::find(domains.begin(), domains.end(), tld) != domains.end())
            return true;
    }
    return false;
}

// The code points of valid UTF-8 text (invalid bytes as U+FFFD).
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the number of bytes that follow; -1 marks a stray
        // continuation byte or one that cannot begin a sequence.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence cut off by the end of the text is treated like a bad lead byte. Only one byte
        // is skipped, so decoding resumes at the very next one.
        if (extra < 0 ||
            i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: for C3 A9, C3 & 1F is 3, and 3 << 6 | 29 gives
        // E9, "é".
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Encodings of scripts other than Latin, as uchardet names them; a Latin encoding (the
// ISO-8859 and windows-125x Latin ones) is taken as the ISO-8859-1 the frame says.
bool non_latin(const std::string& charset) {
    static constexpr std::array<std::string_view, 24> names = {
        "WINDOWS-1251", "KOI8-R",     "KOI8-U",       "ISO-8859-5", "IBM855",       "IBM866",
        "MAC-CYRILLIC", "ISO-8859-7", "WINDOWS-1253", "ISO-8859-8", "WINDOWS-1255", "ISO-8859-6",
        "WINDOWS-1256", "TIS-620",    "WINDOWS-874",  "SHIFT_JIS",  "EUC-JP",       "ISO-2022-JP",
        "GB18030",      "EUC-KR",     "BIG5",         "EUC-TW",     "UHC",          "VISCII"};
    return std::find(names.begin(), names.end(), charset) != names.end();
}

std::optional<std::string> convert(const std::string& bytes, const std::string& from) {
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    // iconv_open's failure value is (iconv_t)-1.
    if (reinterpret_cast<std::intptr_t>(cd) == -1)
        return std::nullopt;
    // Closes the descriptor on every return below.
    std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
    std::string in = bytes;
    // Four output bytes for each input byte leave room for the longest UTF-8 character.
    std::string out(bytes.size() * 4 + 4, '\0');
    char* inp = in.data();
    std::size_t inleft = in.size();
    char* outp = out.data();
    std::size_t outleft = out.size();
    // An invalid or incomplete sequence fails the whole conversion, so a wrongly guessed charset
    // often shows itself here.
    if (::iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    // iconv lowers `outleft` by what it writes: six windows-1251 Cyrillic letters get a buffer of
    // 28, leave 16 and so yield 12 bytes.
    out.resize(out.size() - outleft);
    return out;
}

// The ISO-8859-1 bytes of UTF-8 text whose characters all lie in ISO-8859-1.
std::optional<std::string> latin1_bytes(std::string_view utf8) {
    std::string out;
    for (char32_t cp : code_points(utf8)) {
        // U+FFFD is above this limit as well, so text that code_points found invalid is refused
        // too.
        if (cp > 0xFF)
            return std::nullopt;
        out += static_cast<char>(cp);
    }
    return out;
}

}  // namespace

bool is_placeholder(std::string_view text) {
    const std::string lower = lower_ascii(trimmed(text));
    if (lower.empty() || only_digits_and_marks(lower))
        return true;
    static constexpr std::array<std::string_view, 9> names = {
        "unknown artist", "unknown",  "artist",  "title",        "unknown title",
        "untitled",       "no title", "various", "unknown album"};
    if (std::find(names.begin(), names.end(), lower) != names.end())
        return true;
    if (word_and_number(lower, "track") || word_and_number(lower, "audio track") ||
        word_and_number(lower, "audiotrack"))
        return true;
    return has_site_name(lower);
}

bool looks_garbled(std::string_view text) {
    const std::vector<char32_t> cps = code_points(text);
    int letters = 0;
    int accented = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0xFFFD)
            return true;
        // A UTF-8 lead byte read as ISO-8859-1 (Ã, Â, Ð, Ñ...) before a continuation byte.
        if (cp >= 0xC2 && cp <= 0xDF && i + 1 < cps.size() && cps[i + 1] >= 0x80 &&
            cps[i + 1] <= 0xBF)
            return true;
        // Characters above U+00FF count as letters but not as accented, so properly decoded
        // Cyrillic or Japanese does not look garbled by the ratio below.
        if (cp < 0x80) {
            letters += std::isalpha(static_cast<int>(cp)) != 0 ? 1 : 0;
        } else if (cp >= 0xC0 && cp <= 0xFF && cp != 0xD7 && cp != 0xF7) {
            ++letters;
            ++accented;
        } else if (cp > 0xFF) {
            ++letters;
        }
    }
    // Latin names have a few accented letters among plain ones; "Óòåêàé" has nothing else.
    return accented >= 3 && accented * 2 > letters;
}

// Returns one decoded text for each field, in the same order, or nothing if any field fails. All
// fields are taken to share one charset.
std::optional<Legacy> decode_legacy(const std::vector<std::string>& latin1_fields) {
    std::string joined;
    std::vector<std::string> bytes;
    bool high = false;
    for (const auto& field : latin1_fields) {
        auto b = latin1_bytes(field);
        if (!b)
            return std::nullopt;
        high = high || std::any_of(b->begin(), b->end(),
                                   [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        // The detector judges by byte statistics, so the fields are joined to give it more to go
        // on than one short title.
        if (!joined.empty())
            joined += ' ';
        joined += *b;
        bytes.push_back(std::move(*b));
    }
    // Pure ASCII reads the same either way, so there is nothing to repair.
    if (!high)
        return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(
        uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), joined.data(), joined.size()) != 0)
        return std::nullopt;
    // Must come before the charset is asked for, as it makes the detector settle on its answer.
    uchardet_data_end(detector.get());
    const std::string charset = uchardet_get_charset(detector.get());
    if (!non_latin(charset))
        return std::nullopt;
    // The name is lowered only for the result; non_latin and convert work with uchardet's own
    // spelling.
    Legacy legacy{lower_ascii(charset), {}};
    for (const auto& b : bytes) {
        auto decoded = convert(b, charset);
        if (!decoded)
            return std::nullopt;
        legacy.decoded.push_back(std::move(*decoded));
    }
    return legacy;
}

// Falls back to the field as given when it holds characters beyond ISO-8859-1 or does not convert
// from `encoding`.
std::string decode_as(const std::string& latin1_field, const std::string& encoding) {
    auto bytes = latin1_bytes(latin1_field);
    if (!bytes)
        return latin1_field;
    return convert(*bytes, encoding).value_or(latin1_field);
}

// Both texts must pass both tests; an empty title or artist already fails as a placeholder.
bool is_usable(const std::string& title, const std::string& artist) {
    return !is_placeholder(title) && !is_placeholder(artist) && !looks_garbled(title) &&
           !looks_garbled(artist);
}

}  // namespace tunvera::tag_utils
