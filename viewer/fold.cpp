// UTF-8 to the ASCII the on-screen font can draw: Latin-1 and Latin Extended-A letters lose
// their accents, typographic quotes, dashes and the ellipsis become plain ones, everything
// else is dropped, and runs of spaces collapse. Malformed bytes show as "?".
#include <string>

#include "viewer/scope.h"

namespace viewer {

namespace {

// Indexed by code point minus 0xC0, for code points up to 0xFF that appendCode does not handle
// before reaching it.
const char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
const char kLatinExtA[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIiJjJjKkkLlLlLlLlLlNnNnNnnNnOoOoOoOoRrRrRrSsSsSsSsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";

// Appends the ASCII for one decoded code point; a code that matches no branch, such as one from
// 0x80 to 0xBF, appends nothing.
void appendCode(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0xC0) {
    } else if (code == 0xC6) {
        out += "AE";
    } else if (code == 0xDF) {
        out += "ss";
    } else if (code == 0xE6) {
        out += "ae";
    } else if (code == 0xD7 || code == 0xF7) {
    } else if (code <= 0xFF) {
        out += kLatin1[code - 0xC0];
    } else if (code <= 0x17F) {
        out += kLatinExtA[code - 0x100];
    } else if (code == 0x2018 || code == 0x2019) {
        out += '\'';
    } else if (code == 0x201C || code == 0x201D) {
        out += '"';
    } else if (code == 0x2013 || code == 0x2014) {
        out += '-';
    } else if (code == 0x2026) {
        out += "...";
    }
}

}  // namespace

std::string foldToAscii(const std::string& text) {
    std::string folded;
    folded.reserve(text.size());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        const size_t left = n - i - 1;
        auto low6 = [&](size_t k) { return unsigned(static_cast<unsigned char>(text[i + k]) & 0x3F); };
        if (b < 0x80) {
            folded += char(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && left >= 1) {
            // Continuation bytes are not checked; only their low six bits count. For example, C3
            // A9 gives 3 * 64 + 0x29 = 0xE9, which reads kLatin1[0x29].
            appendCode(folded, (b & 0x1Fu) * 64 + low6(1));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && left >= 2) {
            appendCode(folded, (b & 0x0Fu) * 4096 + low6(1) * 64 + low6(2));
            i += 3;
        } else if ((b & 0xF8) == 0xF0 && left >= 3) {
            // A four-byte sequence is skipped whole, so nothing above U+FFFF appears.
            i += 4;
        } else {
            // A stray continuation byte, or a lead byte with too few bytes after it, becomes one
            // '?' and only that byte is consumed.
            folded += '?';
            i += 1;
        }
    }
    std::string out;
    out.reserve(folded.size());
    // Collapsing after folding also joins spaces that became neighbours once the characters
    // between them were dropped.
    for (char c : folded) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

}  // namespace viewer
