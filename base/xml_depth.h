// How deep the XML library will nest while it parses a text, found without parsing:
// its parser descends once per open element, so a deep text exhausts the stack.
#pragma once

namespace zo {

// The deepest nesting of elements that the XML library reaches when it parses text
// in its single-byte mode (TIXML_ENCODING_LEGACY), counting no further than limit + 1.
// The scan takes markup apart where that parser does: comments, CDATA sections,
// declarations, other "<!"/"<?" markup, quoted attribute values and character
// references. -1 when the text runs out inside markup or holds something the
// parser gives up on; the text is then not fit to parse.
int XmlDepth(const char* text, int limit);

}  // namespace zo
