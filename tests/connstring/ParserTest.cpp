// The two parsers: pairs, their spans in the text, quoting, duplicates and the choice of syntax.

#include "ConnStringParser.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The key is checked twice, as the parsed key and as the text under the key's span, so it has to
// be spelled exactly as in the input, without the blanks around it.
struct Expected {
    const char* key;
    const char* value;
    const char* raw; // the value as written: text.mid(valuePos, valueLength)
};

struct ParseCase {
    ConnSyntax syntax;
    const char* text;
    std::vector<Expected> pairs;
};

TEST(Parser, PairsAndTheirSpans)
{
    // A keyword ends at the first '=', so "Other=x=y" has the value "x=y". Nothing between two
    // semicolons gives no pair, while "Key=" gives one with an empty value. Braces enclose an ODBC
    // value only when they open it: "a{b}" stays as it is.
    const ParseCase cases[] = {
        {ConnSyntax::Odbc, "Driver={SQL Server};Server=h", {{"Driver", "SQL Server", "{SQL Server}"}, {"Server", "h", "h"}}},
        {ConnSyntax::Odbc, "  PWD = {a}}b;c} ; UID=u ", {{"PWD", "a}b;c", "{a}}b;c}"}, {"UID", "u", "u"}}},
        {ConnSyntax::Odbc, "Key=;;Other=x=y;", {{"Key", "", ""}, {"Other", "x=y", "x=y"}}},
        {ConnSyntax::Odbc, "PWD=it's;X=a{b}", {{"PWD", "it's", "it's"}, {"X", "a{b}", "a{b}"}}},
        {ConnSyntax::Odbc, "A=1;a=2", {{"A", "1", "1"}, {"a", "2", "2"}}},
        {ConnSyntax::Odbc, "", {}},
        {ConnSyntax::Ado, R"(Password='it''s';Data Source="h;1")",
         {{"Password", "it's", "'it''s'"}, {"Data Source", "h;1", R"("h;1")"}}},
        {ConnSyntax::Ado, R"( Name = "say ""hi""" ; ;X={a})", {{"Name", R"(say "hi")", R"("say ""hi""")"}, {"X", "{a}", "{a}"}}},
        {ConnSyntax::Ado, "Key= ;Empty=''", {{"Key", "", ""}, {"Empty", "", "''"}}},
    };
    for (const ParseCase& c : cases) {
        const QString text = U(c.text);
        SCOPED_TRACE(c.text);
        // Each parser is called directly, so a wrong choice of syntax cannot disturb these cases.
        const std::vector<ConnPair> pairs = c.syntax == ConnSyntax::Odbc ? ParseOdbc(text) : ParseAdo(text);
        // Stops the test on a mismatch, because the loop indexes both lists with the same i.
        ASSERT_EQ(pairs.size(), c.pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            EXPECT_EQ(pairs[i].key, U(c.pairs[i].key));
            EXPECT_EQ(pairs[i].value, U(c.pairs[i].value));
            EXPECT_EQ(text.mid(pairs[i].keyPos, pairs[i].keyLength), U(c.pairs[i].key));
            EXPECT_EQ(text.mid(pairs[i].valuePos, pairs[i].valueLength), U(c.pairs[i].raw));
            // The end lies past any blanks after the value. In "  PWD = {a}}b;c} ; UID=u " the
            // value covers 8 to 15, and the end is the ';' at 17.
            EXPECT_TRUE(pairs[i].end == text.size() || text[pairs[i].end] == u';');
        }
    }
}

// What encloses a value in one syntax is plain text in the other, so the ';' inside ends the value
// and leaves a fragment that the strict parsers refuse.
TEST(Parser, BracesMeanNothingInAdoAndQuotesNothingInOdbc)
{
    EXPECT_THROW(ParseAdo(U("PWD={a;b}")), EConnectionString);  // "b}" has no '='
    EXPECT_THROW(ParseOdbc(U("PWD='a;b'")), EConnectionString); // "b'" has no '='
}

TEST(Parser, DuplicatesOdbcFirstAdoLast)
{
    const std::vector<ConnPair> odbc = ParseOdbc(U("UID=a;PWD=x;uid=b"));
    ASSERT_EQ(odbc.size(), 3u);
    EXPECT_EQ(FindFirst(odbc, u"UID")->value, U("a"));
    // The second keyword differs in case and has two blanks, yet it must count as the same one, or
    // "a" would be found.
    const std::vector<ConnPair> ado = ParseAdo(U("User ID=a;Password=x;user  id=b"));
    EXPECT_EQ(FindLast(ado, u"User ID")->value, U("b"));
    EXPECT_EQ(FindLast(ado, u"Data Source"), nullptr);
}

TEST(Parser, QuotedValuesReadBackUnchanged)
{
    const char* values[] = {"plain", "", "a;b", " lead", "trail ", "{x", "a}b", "a};b", "}", "'q", "\"q",
                            "it's \"x\";", "x=y", "Účet;ní"};
    for (const char* v : values) {
        const QString value = U(v);
        SCOPED_TRACE(v);
        // The pair after the value shows where the value ended: a ';' left bare or a '}' left
        // single would change the count or the text of the first pair.
        const std::vector<ConnPair> odbc = ParseOdbc(U("K=") + QuoteOdbcValue(value) + U(";L=1"));
        ASSERT_EQ(odbc.size(), 2u);
        EXPECT_EQ(odbc[0].value, value);
        const std::vector<ConnPair> ado = ParseAdo(U("K=") + QuoteAdoValue(value) + U(";L=1"));
        ASSERT_EQ(ado.size(), 2u);
        EXPECT_EQ(ado[0].value, value);
    }
    // Enclosed only where needed: drivers differ in what they make of braces.
    EXPECT_EQ(QuoteOdbcValue(U("a}b")), U("a}b"));
    EXPECT_EQ(QuoteOdbcValue(U("My Server")), U("My Server"));
}

TEST(Parser, SyntaxChoice)
{
    const std::pair<const char*, ConnSyntax> cases[] = {
        {"Driver={FreeTDS};Server=h", ConnSyntax::Odbc},
        {"DSN=x;UID=y", ConnSyntax::Odbc},
        {"Provider=SQLOLEDB;Password='a;b'", ConnSyntax::Ado},
        {"Data Source=h;PROVIDER=SQLOLEDB", ConnSyntax::Ado},
        {"File Name=/x.udl;Password=\"a;b\"", ConnSyntax::Ado},
        {"Driver={x;Provider=y};Server=s", ConnSyntax::Odbc},  // the provider is inside braces
        {"Provider=SQLOLEDB;Password={abc}", ConnSyntax::Ado}, // braces but a provider either way
    };
    // The quoted passwords hold a ';' and can be read only as ADO, so a choice made too early as
    // ODBC would fail on the fragment after it.
    for (const auto& [text, syntax] : cases)
        EXPECT_EQ(ParseConnectionString(U(text)).syntax, syntax) << text;
}

TEST(Parser, TolerantParseKeepsGoing)
{
    // An unclosed value runs to the end; a fragment without '=' belongs to the value before it.
    const ParsedConnString unclosed = ParseConnectionStringTolerant(U("Provider=SQLOLEDB;Password='a;b"));
    EXPECT_EQ(unclosed.syntax, ConnSyntax::Ado);
    ASSERT_EQ(unclosed.pairs.size(), 2u);
    EXPECT_EQ(unclosed.pairs[1].value, U("a;b"));

    const QString text = U("UID=sa;PWD=ab;cd;Server=h");
    // ParseOdbc would throw here, as "cd" has no '='.
    const ParsedConnString fragment = ParseConnectionStringTolerant(text);
    ASSERT_EQ(fragment.pairs.size(), 3u);
    // The value starts at 11 and takes in the ';' at 13, giving a length of 5, so whoever hides
    // this span hides the whole password.
    EXPECT_EQ(text.mid(fragment.pairs[1].valuePos, fragment.pairs[1].valueLength), U("ab;cd"));
    EXPECT_EQ(fragment.pairs[2].key, U("Server"));
}

// Case does not matter, and containing the word is not enough: "Password Prompt" is no password,
// though "Jet OLEDB:Database Password" is.
TEST(Parser, PasswordKeywords)
{
    for (const char* key : {"PWD", "pwd", "Password", "PASSWORD", "Jet OLEDB:Database Password", "OldPwd", "Passwd"})
        EXPECT_TRUE(IsPasswordKey(U(key))) << key;
    for (const char* key : {"UID", "Persist Security Info", "Password Prompt", "Provider"})
        EXPECT_FALSE(IsPasswordKey(U(key))) << key;
}

} // namespace
