// The depth scan that guards the XML parser's stack: it must count every level the
// parser descends, however the markup hides an end tag or fakes one, and refuse
// what would make the parser read past the end.
#include <gtest/gtest.h>

#include <string>

#include <tinyxml.h>

#include "base/xml_depth.h"

namespace {

// The deepest element of a parsed tree, counting the top level as 1.
int TreeDepth(const TiXmlNode* node)
{
    int deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        const int depth = TreeDepth(child) + (child->ToElement() ? 1 : 0);
        if (depth > deepest)
            deepest = depth;
    }
    return deepest;
}

std::string Repeat(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

TEST(XmlDepth, CountsEveryLevelTheParserDescendsWhereverMarkupHidesOrFakesAnEndTag)
{
    struct Case {
        const char* what;
        const char* open;   // one level: it opens one element more than it closes
        const char* close;  // closes that element
    } cases[] = {
        {"plain elements", "<a>", "</a>"},
        {"quoted values holding '>' and \"/>\"", "<a x=\"/>\" y='>'>", "</a>"},
        {"a comment holding an end tag", "<a><!-- </a> -->", "</a>"},
        {"CDATA holding an end tag", "<a><![CDATA[</a>]]>", "</a>"},
        {"a declaration whose version holds an end tag", "<a><?xml version=\"?></a>\"?>", "</a>"},
        {"a declaration that ends at a quoted '>' outside its three attributes", "<a><?xml note=\"x>", "\"</a>"},
        {"a processing instruction that ends at its first '>'", "<a><?pi x=\">", "\"?></a>"},
        {"a document type with an internal subset", "<a><!DOCTYPE x [<!ELEMENT y ANY>]>", "</a>"},
        {"a decimal reference swallowing an end tag", "<a>&#</a>#1;", "</a>"},
        {"a hexadecimal reference swallowing an end tag", "<a>x&#x</a>x1;", "</a>"},
        {"a reference in a value swallowing its quote and a fake \"/>\"", "<a x=\"&#x\"/>x1;\">", "</a>"},
        {"an unquoted value holding '<'", "<a x=<b>", "</a>"},
        {"a stray '<' in text", "<a>< b>", "</a>"},
        {"a self-closing child on each level", "<a><b/><c x='1' />", "</a>"},
        {"white space and name characters", "<_a-1.b:c\n\tx\n=\r\"1\"\n>", "</_a-1.b:c>"},
        {"a non-ASCII element name", "<\xC3\xA9l\xC3\xA9ment>", "</\xC3\xA9l\xC3\xA9ment>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shallow = Repeat(c.open, 5) + Repeat(c.close, 5);
        TiXmlDocument document;
        document.Parse(shallow.c_str(), nullptr, TIXML_ENCODING_LEGACY);
        ASSERT_FALSE(document.Error()) << "The parser should take " << shallow << ": " << document.ErrorDesc();
        EXPECT_EQ(zo::XmlDepth(shallow.c_str(), 64), TreeDepth(&document))
            << "The scan should find the depth the parser builds for " << shallow;

        const std::string deep = Repeat(c.open, 50000) + Repeat(c.close, 50000);
        EXPECT_EQ(zo::XmlDepth(deep.c_str(), 64), 65) << "The scan should stop one level past the limit.";
    }
}

TEST(XmlDepth, CountsTheDeepestOfSeveralTopLevelElementsAndStopsWhereTheParserStops)
{
    struct Case {
        const char* text;
        int depth;
    } cases[] = {
        {"", 0},
        {"  \n", 0},
        {"<?xml ?><!-- only --><!DOCTYPE x>", 0},
        {"<a/>", 1},
        {"<a><b/></a><c><d><e/></d></c>", 3},
        {"<a/>text ends the document <b><c><d>", 1},
        {"<a>text &amp; &lt;&#60;&#x3C; more</a>", 1},
        {"<?XML version='1.0'?><a><b></b></a>", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zo::XmlDepth(c.text, 64), c.depth);
    }
    const std::string limit = Repeat("<a>", 64) + Repeat("</a>", 64);
    EXPECT_EQ(zo::XmlDepth(limit.c_str(), 64), 64) << "The limit itself is allowed.";
}

TEST(XmlDepth, RefusesTextThatEndsInsideMarkupOrThatTheParserGivesUpOn)
{
    const char* cases[] = {
        "<a>",
        "<a><b/>",
        "<a>text",
        "<a x=\"1",
        "<a x='1'",
        "<a x",
        "<a x=",
        "<a x=1\"/>",
        "<a /x>",
        "<a><!-- never closed",
        "<a><![CDATA[never closed",
        "<!-- never closed",
        "<?xml ",
        "<?xml version=\"1.0",
        "<?xml version>",
        "<!DOCTYPE never closed",
        "<",
        "<a></a",
        "<a>&#x1g;</a>",
        "<a>&#12</a>",
        "<a x=\"&#x;x&#1a;\"/>",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(zo::XmlDepth(text, 64), -1);
    }
}

}  // namespace
