// How deep the XML parser of config.xml would nest elements, found without it. The parser
// reads an element's children by calling itself, so a document of 200,000 nested elements
// overflows the stack: such a document is refused before the parser sees it.
#pragma once

#include <cstddef>
#include <vector>

// The deepest nesting of elements the parser reaches in `text` (NUL-terminated, with at least
// three more NUL bytes behind the first, as the parser may step over one): the elements open
// around an element as it is read, plus one. Counting stops once it passes `limit`.
//   "<a><b/><c><d/></c></a>" -> 3 (d inside c inside a)
// It follows the parser's own reading: text in comments, CDATA sections, declarations and
// attribute values is not markup, a multi-byte UTF-8 sequence (once the parser reads UTF-8)
// or a character reference may hide a "<", and an element closes only at its own end tag.
// Where the parser would stop at an error, counting stops too.
//
// With `references`, also lists every reference in a text or an attribute value that the
// parser does not read as written, in the order of the text, as far as counting went.
size_t xmlNestingDepth(const char* text, size_t limit,
                       std::vector<struct XmlReference>* references = nullptr);

// A reference the parser changes or drops, where a character of the text was meant:
//   "R&D"        the "&" begins no reference: the parser drops it ("RD")
//   "&nbsp;"     no entity of XML: the "&" is dropped ("nbsp;")
//   "&#0;"       no character XML allows: a NUL ends the text there
//   "&#233;"     in a file read as ASCII (no UTF-8 declaration): one byte, not "é"
struct XmlReference {
    enum class Kind { LoneAmpersand, UnknownEntity, NotAllowed, NotAscii };
    Kind kind;
    size_t offset;  // of its "&" in the text
    size_t length;  // to its ";" (1 for a lone "&")
};
