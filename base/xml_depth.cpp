// The nesting depth of an XML text, found by walking it the way the XML library's
// parser does in its single-byte mode, keeping only the count of open elements.
// Where the walk and the parser part ways, the parser may go deeper than counted,
// so each step follows the parser's own rule, not the XML standard's.
#include "base/xml_depth.h"

#include <ctype.h>
#include <string.h>

namespace zo {
namespace {

// The parser's character classes, from the same C library calls, so that both
// agree under any locale.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r'; }

bool IsNameStart(char c)
{
    const unsigned char b = static_cast<unsigned char>(c);
    return (b < 127 ? isalpha(b) != 0 : true) || c == '_';
}

bool IsNameChar(char c)
{
    const unsigned char b = static_cast<unsigned char>(c);
    return (b < 127 ? isalnum(b) != 0 : true) || c == '_' || c == '-' || c == '.' || c == ':';
}

const char* SkipSpace(const char* p)
{
    while (IsSpace(*p))
        ++p;
    return p;
}

bool StartsWith(const char* p, const char* tag, bool ignoreCase)
{
    for (; *tag; ++p, ++tag) {
        const int a = static_cast<unsigned char>(*p), b = static_cast<unsigned char>(*tag);
        if (!a || (ignoreCase ? tolower(a) != tolower(b) : a != b))
            return false;
    }
    return true;
}

// Past the next end, or null when the text runs out first.
const char* SkipPast(const char* p, const char* end)
{
    p = strstr(p, end);
    return p ? p + strlen(end) : nullptr;
}

// Past the character that '&' at p starts, or null where the parser gives up. A
// numeric reference runs to the first ';' and is checked only back to the nearest
// 'x' or '#', so it may swallow markup ("&#<a>#1;" is one character). Named
// entities hold no markup, so stepping over their '&' alone lands alike.
const char* SkipReference(const char* p)
{
    if (p[1] != '#' || !p[2])
        return p + 1;
    const bool hex = p[2] == 'x';
    if (hex && !p[3])
        return nullptr;
    const char* end = strchr(p + (hex ? 3 : 2), ';');
    if (!end)
        return nullptr;
    for (const char* q = end - 1; *q != (hex ? 'x' : '#'); --q) {
        const bool digit = (*q >= '0' && *q <= '9') ||
                           (hex && ((*q >= 'a' && *q <= 'f') || (*q >= 'A' && *q <= 'F')));
        if (!digit)
            return nullptr;
    }
    return end + 1;
}

// Text read with references up to stop (not consumed); null when the text runs out
// or a reference fails.
const char* SkipText(const char* p, char stop)
{
    while (*p != stop) {
        if (!*p)
            return nullptr;
        p = *p == '&' ? SkipReference(p) : p + 1;
        if (!p)
            return nullptr;
    }
    return p;
}

// One attribute, name = value, with its value in quotes or up to white space, '/'
// or '>'; past it, or null where the parser gives up.
const char* SkipAttribute(const char* p)
{
    p = SkipSpace(p);
    if (!IsNameStart(*p))
        return nullptr;
    while (IsNameChar(*p))
        ++p;
    p = SkipSpace(p);
    if (*p != '=')
        return nullptr;
    p = SkipSpace(p + 1);
    if (*p == '"' || *p == '\'') {
        p = SkipText(p + 1, *p);
        return p ? p + 1 : nullptr;
    }
    if (!*p)
        return nullptr;
    for (; *p && !IsSpace(*p) && *p != '/' && *p != '>'; ++p)
        if (*p == '"' || *p == '\'')
            return nullptr;
    return p;
}

// A start tag after its '<': past its '>', with empty set for "/>"; null where the
// parser gives up.
const char* SkipStartTag(const char* p, bool& empty)
{
    p = SkipSpace(p);
    if (!IsNameStart(*p))
        return nullptr;
    while (IsNameChar(*p))
        ++p;
    for (;;) {
        p = SkipSpace(p);
        if (!*p)
            return nullptr;
        empty = *p == '/';
        if (empty)
            return p[1] == '>' ? p + 2 : nullptr;
        if (*p == '>')
            return p + 1;
        p = SkipAttribute(p);
        if (!p)
            return nullptr;
    }
}

// A declaration after "<?xml": it ends at the first '>' outside the values of
// version, encoding and standalone, which are read as attributes; other words are
// passed over to white space or '>'.
const char* SkipDeclaration(const char* p)
{
    while (*p) {
        if (*p == '>')
            return p + 1;
        p = SkipSpace(p);
        if (!*p)
            return nullptr;
        if (StartsWith(p, "version", true) || StartsWith(p, "encoding", true) || StartsWith(p, "standalone", true)) {
            p = SkipAttribute(p);
            if (!p)
                return nullptr;
        } else {
            while (*p && *p != '>' && !IsSpace(*p))
                ++p;
        }
    }
    return nullptr;
}

}  // namespace

int XmlDepth(const char* p, int limit)
{
    int depth = 0;
    int deepest = 0;
    for (;;) {
        p = SkipSpace(p);
        if (*p != '<') {
            // At the top level anything but markup ends the document: the parser
            // stops reading there. Inside an element it is text.
            if (depth == 0)
                return deepest;
            p = SkipText(p, '<');
            if (!p)
                return -1;
            continue;
        }
        if (depth > 0 && p[1] == '/') {
            // The parser wants the open element's name and '>' here, so the first
            // '>' ends a good end tag; at any other it stops with an error.
            p = SkipPast(p, ">");
            --depth;
        } else if (StartsWith(p, "<?xml", true)) {
            p = SkipDeclaration(p + 5);
        } else if (StartsWith(p, "<!--", false)) {
            p = SkipPast(p + 4, "-->");
        } else if (StartsWith(p, "<![CDATA[", false)) {
            p = SkipPast(p + 9, "]]>");
        } else if (p[1] == '!' || !IsNameStart(p[1])) {
            // Any other "<!", "<?" or stray '<' runs to the first '>', quotes or not.
            p = SkipPast(p + 1, ">");
        } else {
            if (++depth > limit)
                return depth;
            if (depth > deepest)
                deepest = depth;
            bool empty = false;
            p = SkipStartTag(p + 1, empty);
            if (empty)
                --depth;
        }
        if (!p)
            return -1;
    }
}

}  // namespace zo
