// A small writer of JSON text for the tool's --json output.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zoexamine {

class CJsonWriter {
public:
    CJsonWriter& BeginObject() { return Open('{'); }
    CJsonWriter& EndObject() { return Close('}'); }
    CJsonWriter& BeginArray() { return Open('['); }
    CJsonWriter& EndArray() { return Close(']'); }
    // The name of the next member of an object.
    CJsonWriter& Key(const std::string& name);
    // Bytes that are not UTF-8 are taken as Latin-1, so any file name gives valid text.
    CJsonWriter& String(const std::string& text);
    CJsonWriter& Number(int64_t value);
    CJsonWriter& Bool(bool value);
    CJsonWriter& Null();

    // Key and value at once.
    template <class T> CJsonWriter& Member(const std::string& name, const T& value);

    const std::string& Text() const { return m_text; }

private:
    CJsonWriter& Open(char bracket);
    CJsonWriter& Close(char bracket);
    void Separate();

    std::string m_text;
    std::vector<bool> m_empty;  // per open bracket: nothing inside yet
    bool m_afterKey = false;
};

template <> inline CJsonWriter& CJsonWriter::Member(const std::string& name, const std::string& value)
{
    return Key(name).String(value);
}
template <> inline CJsonWriter& CJsonWriter::Member(const std::string& name, const bool& value)
{
    return Key(name).Bool(value);
}
template <class T> CJsonWriter& CJsonWriter::Member(const std::string& name, const T& value)
{
    return Key(name).Number(static_cast<int64_t>(value));
}

}  // namespace zoexamine
