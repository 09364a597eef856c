/*
 * Appends a JSON document to m_text piece by piece, with no tree in between. m_empty keeps one
 * flag per open array or object, true until its first element, and m_afterKey says that a key
 * awaits its value; Separate reads both to place the commas. Callers must match each Open with a
 * Close and follow each Key with one value.
 */
#include "tools/examine/json_writer.h"

#include <stdio.h>

namespace {

// The length of the UTF-8 sequence at text[at], or 0 when none starts there.
size_t Utf8Length(const std::string& text, size_t at)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // Comes before any read past the lead byte; at lies inside the text, so the subtraction cannot
    // wrap.
    if (text.size() - at < length)
        return 0;
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    // Examples are E0 80, ED A0 (U+D800) and F4 90 (U+110000).
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    return length;
}

}  // namespace

namespace zoexamine {

void CJsonWriter::Separate()
{
    // In {"a":1,"b":2} the comma is written before "b", so the 2 must not get another.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_empty.empty()) {
        if (!m_empty.back())
            m_text += ',';
        m_empty.back() = false;
    }
}

CJsonWriter& CJsonWriter::Open(char bracket)
{
    Separate();
    m_text += bracket;
    m_empty.push_back(true);
    return *this;
}

CJsonWriter& CJsonWriter::Close(char bracket)
{
    m_text += bracket;
    m_empty.pop_back();
    if (m_empty.empty())
        m_text += '\n';
    return *this;
}

CJsonWriter& CJsonWriter::Key(const std::string& name)
{
    String(name);
    m_text += ':';
    // Set after String, whose own Separate would otherwise use it up.
    m_afterKey = true;
    return *this;
}

CJsonWriter& CJsonWriter::String(const std::string& text)
{
    Separate();
    m_text += '"';
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            m_text += '\\';
            m_text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            m_text += static_cast<char>(c);
        } else if (const size_t length = c >= 0x80 ? Utf8Length(text, at) : 0) {
            m_text.append(text, at, length);
            // The loop adds the last step.
            at += length - 1;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            m_text += escaped;
        }
    }
    m_text += '"';
    return *this;
}

CJsonWriter& CJsonWriter::Number(int64_t value)
{
    Separate();
    m_text += std::to_string(value);
    return *this;
}

CJsonWriter& CJsonWriter::Bool(bool value)
{
    Separate();
    m_text += value ? "true" : "false";
    return *this;
}

CJsonWriter& CJsonWriter::Null()
{
    Separate();
    m_text += "null";
    return *this;
}

}  // namespace zoexamine
