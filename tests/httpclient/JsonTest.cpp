/*
 * Checks TJSONObject's text forms: members keep insertion order with no whitespace, non-ASCII text
 * stays UTF-8, quotes, backslashes, newlines and control characters are escaped while '/' is not,
 * and a repeated name overwrites the value where it first stood.
 */
#include <gtest/gtest.h>

#include "JSON.h"

TEST(JsonTest, MembersKeepTheirOrderInCompactUtf8Text)
{
    TJSONObject json;
    json.AddPair(u"zeta", u"1")->AddPair(u"alpha", u"")->AddPair(u"名字", u"张三");
    EXPECT_EQ(json.Count(), 3);
    EXPECT_EQ(json.ToUTF8(), u8R"({"zeta":"1","alpha":"","名字":"张三"})");
    EXPECT_EQ(json.ToJSON(), u"{\"zeta\":\"1\",\"alpha\":\"\",\"名字\":\"张三\"}");
    EXPECT_EQ(json.ToString(), json.ToJSON());
    EXPECT_EQ(json.GetValue(u"名字"), u"张三");
    // A name never added reads back as an empty string rather than raising.
    EXPECT_EQ(json.GetValue(u"missing"), u"");
}

TEST(JsonTest, TextIsEscapedAsJsonRequires)
{
    TJSONObject json;
    json.AddPair(u"s", u"a\"b\\c\nd\x01/é😀");
    EXPECT_EQ(json.ToUTF8(), u8"{\"s\":\"a\\\"b\\\\c\\nd\\u0001/é😀\"}");
}

TEST(JsonTest, SecondMemberOfTheSameNameReplacesTheValueInPlace)
{
    TJSONObject json;
    json.AddPair(u"a", u"1")->AddPair(u"b", u"2")->AddPair(u"a", u"3");
    EXPECT_EQ(json.ToUTF8(), R"({"a":"3","b":"2"})");
}
