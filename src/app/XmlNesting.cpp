#include "app/XmlNesting.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The parser's reading, step for step where it matters for nesting: where it skips blanks,
// what ends a name, an attribute value, a text, a comment, a CDATA section, a declaration or
// anything else that begins with "<", and when it takes the text as UTF-8. Everything else
// (what the texts say) is left out. The config fuzz target checks that the parser never
// nests deeper than this counts.
namespace {

enum class Node { Declaration, Comment, Cdata, Unknown, Element };

class Nesting {
  public:
    Nesting(size_t limit, std::vector<XmlReference>* references)
        : limit_(limit), references_(references) {}

    size_t run(const char* p) {
        base_ = p;
        // UTF-8 from a byte-order mark, else from the first declaration, which says so with
        // an encoding of UTF-8 or none: <?xml version="1.0"?> makes the rest UTF-8.
        bool decided = false;
        if (byte(p[0]) == 0xEF && byte(p[1]) == 0xBB && byte(p[2]) == 0xBF) utf8_ = decided = true;
        p = skipBlanks(p);
        while (p && *p && *p == '<' && deepest_ <= limit_) {
            const Node node = identify(p);
            if (node == Node::Declaration) {
                std::string encoding;
                p = declaration(p, decided ? nullptr : &encoding);
                if (!decided) {
                    // Read as the parser reads it: up to a NUL that a reference may have made.
                    const char* e = encoding.c_str();
                    utf8_ = !*e || startsWith(e, "utf-8", true) || startsWith(e, "utf8", true);
                    decided = true;
                }
            } else if (node == Node::Element) {
                p = element(p);
            } else {
                p = other(p, node);
            }
            p = skipBlanks(p);
        }
        return deepest_;
    }

  private:
    size_t limit_;
    std::vector<XmlReference>* references_;
    const char* base_ = nullptr;
    bool utf8_ = false;
    size_t deepest_ = 0;
    std::vector<std::pair<const char*, size_t>> open_;  // names of the open elements

    static unsigned char byte(char c) { return static_cast<unsigned char>(c); }
    static bool isBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
    // Every byte from 127 on counts as a letter.
    static bool isLetter(char c) {
        const unsigned char b = byte(c);
        return b >= 127 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    }
    static bool isLetterOrDigit(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

    // Whether `tag` begins at p (ASCII case ignored when asked).
    static bool startsWith(const char* p, const char* tag, bool ignoreCase = false) {
        if (!p || !*p) return false;
        for (; *tag; ++p, ++tag) {
            if (!*p || (ignoreCase ? lower(*p) != lower(*tag) : *p != *tag)) return false;
        }
        return true;
    }

    // Blanks; in UTF-8, byte-order marks (and EF BF BE, EF BF BF) too. Null at the end.
    const char* skipBlanks(const char* p) const {
        if (!p || !*p) return nullptr;
        while (*p) {
            if (utf8_ && byte(p[0]) == 0xEF &&
                ((byte(p[1]) == 0xBB && byte(p[2]) == 0xBF) ||
                 (byte(p[1]) == 0xBF && (byte(p[2]) == 0xBE || byte(p[2]) == 0xBF)))) {
                p += 3;
            } else if (isBlank(*p)) {
                ++p;
            } else {
                break;
            }
        }
        return p;
    }

    // The bytes the parser takes as one character in UTF-8, by the first one.
    static size_t sequenceLength(unsigned char b) {
        if (b >= 0xC2 && b <= 0xDF) return 2;
        if (b >= 0xE0 && b <= 0xEF) return 3;
        if (b >= 0xF0 && b <= 0xF4) return 4;
        return 1;
    }

    static const char* name(const char* p) {
        if (!p || !*p || !(isLetter(*p) || *p == '_')) return nullptr;
        while (*p && (isLetterOrDigit(*p) || *p == '_' || *p == '-' || *p == '.' || *p == ':')) ++p;
        return p;
    }

    // One character of a text or an attribute value: in UTF-8 a lead byte takes its whole
    // sequence, whatever follows it ("\xF0<a>" is one character); a character reference runs
    // to its ";" ("&#x<a>x1;" is one); null where the parser gives up.
    const char* character(const char* p, std::string* value) const {
        const size_t length = utf8_ ? sequenceLength(byte(*p)) : 1;
        if (length > 1) return p + length;  // the NUL bytes behind the text keep this inside
        if (*p != '&') {
            if (value) *value += *p;
            return p + 1;
        }
        if (p[1] == '#' && p[2]) {
            const bool hex = p[2] == 'x';
            if (hex && !p[3]) return nullptr;
            const char* end = std::strchr(p + (hex ? 3 : 2), ';');
            if (!end) return nullptr;
            unsigned long code = 0, scale = 1;
            // The value the text means, whatever the parser's arithmetic makes of it: past
            // the last character of Unicode it is only "too large".
            //   "&#4294967305;" -> the parser's 9 (a tab); meant: no character
            unsigned long meant = 0, meantScale = 1;
            bool tooLarge = false;
            for (const char* q = end - 1; *q != (hex ? 'x' : '#'); --q) {
                unsigned digit;
                if (*q >= '0' && *q <= '9')
                    digit = static_cast<unsigned>(*q - '0');
                else if (hex && *q >= 'a' && *q <= 'f')
                    digit = static_cast<unsigned>(*q - 'a' + 10);
                else if (hex && *q >= 'A' && *q <= 'F')
                    digit = static_cast<unsigned>(*q - 'A' + 10);
                else
                    return nullptr;
                if (digit != 0 && meantScale > 0x10FFFF) tooLarge = true;
                if (!tooLarge) meant += meantScale * digit;
                if (meant > 0x10FFFF) tooLarge = true;
                if (meantScale <= 0x10FFFF) meantScale *= hex ? 16 : 10;
                code += scale * digit;
                scale *= hex ? 16 : 10;
            }
            if (tooLarge || !isXmlCharacter(meant)) {
                note(XmlReference::Kind::NotAllowed, p, end + 1);
            } else if (!utf8_ && meant > 0x7F) {
                note(XmlReference::Kind::NotAscii, p, end + 1);
            }
            if (value) *value += static_cast<char>(code);
            return end + 1;
        }
        static const struct {
            const char* text;
            char c;
        } kNamed[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& named : kNamed) {
            if (std::strncmp(p, named.text, std::strlen(named.text)) == 0) {
                if (value) *value += named.c;
                return p + std::strlen(named.text);
            }
        }
        // The parser drops the "&" and reads on: "&nbsp;" gives "nbsp;", "R&D" gives "RD".
        const char* afterName = name(p + 1);
        if (afterName && *afterName == ';') {
            note(XmlReference::Kind::UnknownEntity, p, afterName + 1);
        } else {
            note(XmlReference::Kind::LoneAmpersand, p, p + 1);
        }
        if (value) *value += '&';
        return p + 1;
    }

    // The characters XML allows: tab, line feed, carriage return, and from the space on,
    // less the surrogates and U+FFFE, U+FFFF.
    static bool isXmlCharacter(unsigned long c) {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
               (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    }

    void note(XmlReference::Kind kind, const char* begin, const char* end) const {
        if (!references_) return;
        references_->push_back(XmlReference{kind, static_cast<size_t>(begin - base_),
                                            static_cast<size_t>(end - begin)});
    }

    // A text up to `end`, past it; null when `end` does not come (or nothing follows it).
    // A text between elements first loses its leading blanks.
    const char* text(const char* p, const char* end, bool trim, std::string* value) const {
        if (trim) p = skipBlanks(p);
        while (p && *p && !startsWith(p, end))
            p = trim && isBlank(*p) ? p + 1 : character(p, value);
        if (p && *p) p += std::strlen(end);
        return p && *p ? p : nullptr;
    }

    static const char* until(const char* p, const char* end) {
        while (*p && !startsWith(p, end)) ++p;
        return p;
    }

    Node identify(const char* p) const {
        if (startsWith(p, "<?xml", true)) return Node::Declaration;
        if (startsWith(p, "<!--")) return Node::Comment;
        if (startsWith(p, "<![CDATA[")) return Node::Cdata;
        if (startsWith(p, "<!")) return Node::Unknown;
        if (isLetter(p[1]) || p[1] == '_') return Node::Element;
        return Node::Unknown;
    }

    // A comment, a CDATA section or anything else that begins with "<" but is no element.
    const char* other(const char* p, Node node) const {
        if (node == Node::Comment) {
            p = until(p + 4, "-->");
            return *p ? p + 3 : p;
        }
        if (node == Node::Cdata) return text(until(p + 9, "]]>"), "]]>", false, nullptr);
        p = until(p + 1, ">");
        return *p ? p + 1 : p;
    }

    // name = value, the value in quotes or up to a blank, "/" or ">".
    const char* attribute(const char* p, std::string* value) const {
        p = name(skipBlanks(p));
        p = skipBlanks(p);
        if (!p || *p != '=') return nullptr;
        p = skipBlanks(p + 1);
        if (!p) return nullptr;
        if (*p == '\'' || *p == '"') {
            const char quote[2] = {*p, '\0'};
            return text(p + 1, quote, false, value);
        }
        for (; *p && !isBlank(*p) && *p != '/' && *p != '>'; ++p) {
            if (*p == '\'' || *p == '"') return nullptr;
            if (value) *value += *p;
        }
        return p;
    }

    // <?xml ...>: only version, encoding and standalone are read as attributes; the rest is
    // passed over word by word up to ">".
    const char* declaration(const char* p, std::string* encoding) const {
        p += 5;
        while (p && *p) {
            if (*p == '>') return p + 1;
            p = skipBlanks(p);
            if (startsWith(p, "version", true) || startsWith(p, "standalone", true)) {
                p = attribute(p, nullptr);
            } else if (startsWith(p, "encoding", true)) {
                if (encoding) encoding->clear();
                p = attribute(p, encoding);
            } else {
                while (p && *p && *p != '>' && !isBlank(*p)) ++p;
            }
        }
        return nullptr;
    }

    // The start tag of an element, past it; `opened` when its content follows (not "/>").
    const char* startTag(const char* p, bool& opened) {
        deepest_ = std::max(deepest_, open_.size() + 1);
        opened = false;
        p = skipBlanks(p + 1);
        const char* begin = p;
        p = name(p);
        if (!p || !*p) return nullptr;
        const size_t length = static_cast<size_t>(p - begin);
        for (;;) {
            p = skipBlanks(p);
            if (!p) return nullptr;
            if (*p == '/') return p[1] == '>' ? p + 2 : nullptr;
            if (*p == '>') {
                open_.emplace_back(begin, length);
                opened = true;
                return p + 1;
            }
            p = attribute(p, nullptr);
            if (!p || !*p) return nullptr;
        }
    }

    // An element with all it holds; null where the parser stops.
    const char* element(const char* p) {
        bool opened = false;
        p = startTag(p, opened);
        if (!p || !opened) return p;
        p = skipBlanks(p);
        while (!open_.empty()) {
            if (!p || !*p || deepest_ > limit_) return nullptr;
            if (*p != '<') {
                p = text(p, "<", true, nullptr);
                if (p) --p;
            } else if (startsWith(p, "</")) {
                // Only the element's own end tag closes it: "</a >" does, "</ab>" does not.
                const auto& own = open_.back();
                if (std::strncmp(p + 2, own.first, own.second) != 0) return nullptr;
                p = skipBlanks(p + 2 + own.second);
                if (!p || *p != '>') return nullptr;
                ++p;
                open_.pop_back();
                if (open_.empty()) return p;
            } else {
                const Node node = identify(p);
                if (node == Node::Element) {
                    p = startTag(p, opened);
                    if (p && opened) {
                        p = skipBlanks(p);
                        continue;
                    }
                } else if (node == Node::Declaration) {
                    p = declaration(p, nullptr);
                } else {
                    p = other(p, node);
                }
            }
            p = skipBlanks(p);
        }
        return p;
    }
};

}  // namespace

size_t xmlNestingDepth(const char* text, size_t limit, std::vector<XmlReference>* references) {
    return Nesting(limit, references).run(text);
}
